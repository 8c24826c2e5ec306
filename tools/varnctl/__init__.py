"""varnctl: talk to the modules on an RS-485 bus from the shell, through pyvarn.

Every request is one pyvarn call, so the tool sees the bus exactly as a script does: the same
framing, the same 10 ms answer window, the same signals. Runs under pypy3 (the interpreter pyvarn
is built for) and under CPython 3 wherever a pyvarn for it can be imported.

The package by job: cli reads the command line, commands talk to the bus (doctor and ports look at
devices), bus opens the device and runs the calls, output writes what the person or the pipeline
reads.
"""

from varnctl.cli import main  # noqa: F401 (the installed command's entry point)
