"""Fixtures of the command-line tool's tests: the bus simulator in a process of its own (the script
suite's, serving the tools' bus), and a way to run varnctl and see what it printed and exited with.

VARNSIM names the simulator's binary and VARNCTL the tool's package folder, tools/varnctl (ctest sets
both), or an installed varnctl command, which runs as it is."""

import importlib
import json
import os
import subprocess
import sys
import unittest

import support  # the script suite's fixtures; tests/script is on the path
from support import load_tests  # noqa: F401 (unittest looks for it in the test module)

VARNSIM = os.environ.get("VARNSIM")
VARNCTL = os.environ.get("VARNCTL")
TOOLS_BUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tools-bus.json")

# The answer window the tests give modules (--timeout, seconds), ten times the default 10 ms: on a
# busy machine either process may stall past 10 ms now and then. Tests of the window itself use
# the default and modules that answer far outside it.
ANSWER_WINDOW = "0.1"


class Simulator(support.Simulator):
    """varnsim serving the tools' bus, recording every request it gets."""

    def __init__(self, description=TOOLS_BUS, options=()):
        super().__init__(description, options=options)


class SimulatorTest(unittest.TestCase):
    """One simulator for the whole class; each test sees only the requests it caused."""

    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator()

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def setUp(self):
        self.sim.skip_recorded()


def tool_from_source():
    return os.path.isdir(VARNCTL or "")


def load_tool(part):
    """A module of the tool's package (cli, commands, ...), for looking at its parser and helpers:
    from the folder VARNCTL names, or, where VARNCTL is the launcher of an installed package, the
    package installed with it."""
    if tool_from_source():
        folder = os.path.dirname(os.path.abspath(VARNCTL))
        if folder not in sys.path:
            sys.path.insert(0, folder)
    return importlib.import_module("varnctl." + part)


def tool_command():
    """The command line that runs the tool: its package folder under this interpreter, or the
    installed launcher."""
    if not VARNCTL:
        raise RuntimeError("VARNCTL must name the tool's folder tools/varnctl (ctest sets it)")
    return [sys.executable, VARNCTL] if tool_from_source() else [VARNCTL]


class Run:
    """What one varnctl run printed and exited with."""

    def __init__(self, completed):
        self.status = completed.returncode
        self.out = completed.stdout
        self.err = completed.stderr

    def json(self):
        return json.loads(self.out)

    def __repr__(self):
        return "exit %d, stdout %r, stderr %r" % (self.status, self.out, self.err)


def varnctl(*args, command=None, env=None, preexec_fn=None, cwd=None):
    """Runs the tool (by default its source under this interpreter) with the given arguments."""
    if command is None:
        command = tool_command()
    environment = dict(os.environ)
    environment.pop("VARNCTL_DEVICE", None)
    environment.update(env or {})
    completed = subprocess.run(command + [str(a) for a in args], env=environment, capture_output=True,
                               text=True, timeout=60, preexec_fn=preexec_fn, cwd=cwd)
    return Run(completed)
