"""The bus simulator program that comes with the pyvarn package, for trying scripts and varnctl
without hardware. The `varnsim` command of the environment runs main(), which replaces the process
with the program (`varnsim --help` lists its options); program() is the program's path."""

import os
import signal
import sys


def program():
    """The simulator program installed with this package."""
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), "varnsim")


def main():
    path = program()
    # The interpreter ignores these; an ignored signal stays ignored across exec, and the program
    # starts as if run directly.
    for name in ("SIGPIPE", "SIGXFSZ"):
        signal.signal(getattr(signal, name), signal.SIG_DFL)
    try:
        os.execv(path, [path] + sys.argv[1:])
    except OSError as e:
        sys.exit("varnsim: cannot run %s (%s)" % (path, e.strerror))


if __name__ == "__main__":
    main()
