"""Fixtures of the command-line tool's tests: the bus simulator in a process of its own, and a way
to run varnctl and see what it printed, what it exited with and which requests reached the bus.

VARNSIM names the simulator's binary and VARNCTL the tool's source (ctest sets both)."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

VARNSIM = os.environ.get("VARNSIM")
VARNCTL = os.environ.get("VARNCTL")
TOOLS_BUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tools-bus.json")

# The answer window the tests give modules (--timeout, seconds), ten times the default 10 ms: on a
# busy machine either process may stall past 10 ms now and then. Tests of the window itself use
# the default and modules that answer far outside it.
ANSWER_WINDOW = "0.1"


def request_of(line):
    """The request bytes (address, command id, payload) of one recorded wire frame, without the
    check byte and the framing."""
    wire = bytes.fromhex(line)
    raw = bytearray()
    escaped = False
    for b in wire[:-1]:
        if b == 0xDB:
            escaped = True
            continue
        raw.append({0xDC: 0xC0, 0xDD: 0xDB}.get(b, b) if escaped else b)
        escaped = False
    return bytes(raw[:-1])


def answer_promptly():
    """Runs in the simulator's process before it starts: a bus module answers in real time, so the
    simulator gets the processor first where it is allowed to (as root)."""
    try:
        os.nice(-10)
    except PermissionError:
        pass


class Simulator:
    """varnsim serving a bus description on a pseudo-terminal, recording every request it gets."""

    def __init__(self, description=TOOLS_BUS):
        if not VARNSIM:
            raise RuntimeError("VARNSIM must name the varnsim binary (ctest sets it)")
        self.folder = tempfile.mkdtemp(prefix="varnctl-test-")
        self.record = os.path.join(self.folder, "requests")
        self.process = subprocess.Popen(
            [VARNSIM, "--quiet", "--record", self.record, description],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
            preexec_fn=answer_promptly)
        self.path = self.process.stdout.readline().strip()
        if not self.path:
            self.stop()
            raise RuntimeError("varnsim did not start")
        self.seen = 0

    def requests(self, count, timeout=5.0):
        """The next count requests the simulator received. It records a frame as the frame ends,
        which may be a moment after the tool has exited."""
        deadline = time.monotonic() + timeout
        while True:
            lines = self._lines()
            if len(lines) >= self.seen + count or time.monotonic() > deadline:
                break
            time.sleep(0.005)
        fresh = lines[self.seen:self.seen + count]
        self.seen += len(fresh)
        return [request_of(line) for line in fresh]

    def skip_recorded(self):
        time.sleep(0.05)  # let a frame that is still arriving be recorded first
        self.seen = len(self._lines())

    def _lines(self):
        try:
            with open(self.record) as record:
                return record.read().splitlines()
        except FileNotFoundError:
            return []

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        shutil.rmtree(self.folder)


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


def varnctl(*args, command=None, env=None, preexec_fn=None):
    """Runs the tool (by default its source under this interpreter) with the given arguments."""
    if command is None:
        if not VARNCTL:
            raise RuntimeError("VARNCTL must name tools/varnctl.py (ctest sets it)")
        command = [sys.executable, VARNCTL]
    environment = dict(os.environ)
    environment.pop("VARNCTL_DEVICE", None)
    environment.update(env or {})
    completed = subprocess.run(command + [str(a) for a in args], env=environment, capture_output=True,
                               text=True, timeout=60, preexec_fn=preexec_fn)
    return Run(completed)
