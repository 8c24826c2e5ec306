"""Fixtures shared by the script-level tests: the bus simulator in a process of its own, a bare
pseudo-terminal, and a look at this process's open descriptors.

VARNSIM names the simulator's binary. PYVARN_TEST_DEVICE, when set, names a real device: the tests
that need the simulator's exact answers are skipped then, the others use that device.
PYVARN_TEST_SHUFFLE, when set, is a seed: each suite that imports load_tests from here then runs its
classes, and the tests inside each class, in an order drawn from it (the stress runner sets it)."""

import os
import random
import sys
import shutil
import signal
import subprocess
import tempfile
import termios
import time
import unittest

VARNSIM = os.environ.get("VARNSIM")
REAL_DEVICE = os.environ.get("PYVARN_TEST_DEVICE")
SCRIPT_BUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "script-bus.json")

# The answer window of tests that check answers rather than timing: a module on a real bus answers
# within 10 ms, a simulator on a busy machine sometimes only later.
ANSWER_WINDOW = 0.25

needs_simulator = unittest.skipIf(REAL_DEVICE, "needs the simulator's exact answers")


def load_tests(loader, tests, pattern):
    """unittest's hook for a module's tests: unchanged, or in random order under PYVARN_TEST_SHUFFLE.
    A class's tests stay together, so its class-level fixtures are set up once."""
    seed = os.environ.get("PYVARN_TEST_SHUFFLE")
    if not seed:
        return tests
    print("tests in random order, seed %s" % seed, file=sys.stderr)
    rng = random.Random(seed)

    def shuffled(suite):
        items = [shuffled(item) if isinstance(item, unittest.TestSuite) else item for item in suite]
        rng.shuffle(items)
        return unittest.TestSuite(items)

    return shuffled(tests)


def crc8(data):
    """CRC-8/SMBUS: polynomial 0x07, initial value 0, no reflection, no final XOR."""
    r = 0
    for b in data:
        r ^= b
        for _ in range(8):
            r = ((r << 1) ^ 0x07) & 0xFF if r & 0x80 else (r << 1) & 0xFF
    return r


def request_of(wire):
    """The request bytes (address, command id, payload) of one frame in wire form, checked."""
    assert wire[-1] == 0xC0, wire.hex(" ")
    raw = bytearray()
    escaped = False
    for b in wire[:-1]:
        if b == 0xDB:
            escaped = True
            continue
        raw.append({0xDC: 0xC0, 0xDD: 0xDB}.get(b, b) if escaped else b)
        escaped = False
    assert crc8(raw) == 0, "bad CRC in " + wire.hex(" ")
    return bytes(raw[:-1])


def answer_promptly():
    """Runs in the simulator's process before it starts: a bus module answers in real time,
    whatever else the machine is busy with, so the simulator gets the processor first when it is
    allowed to (as root)."""
    try:
        os.nice(-10)
    except PermissionError:
        pass


def ctrl_c_raises(test):
    """Makes SIGINT raise KeyboardInterrupt for the test, as it does in an interactive script. A run
    started as a background job of a shell begins with SIGINT ignored, which CPython keeps."""
    test.addCleanup(signal.signal, signal.SIGINT, signal.signal(signal.SIGINT, signal.default_int_handler))


def end_process(process):
    """Ends a helper process the tests started: SIGTERM, and SIGKILL when it takes over 5 s."""
    process.terminate()
    try:
        process.wait(timeout=5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class Simulator:
    """varnsim serving a bus description in a process of its own (an exchange holds the interpreter
    lock, so the peer cannot live in this one), recording every request frame it receives."""

    def __init__(self, description=SCRIPT_BUS, unsolicited=False, options=()):
        if not VARNSIM:
            raise RuntimeError("VARNSIM must name the varnsim binary (ctest sets it)")
        # The record is written before each answer: in memory, a busy disk cannot delay answers.
        memory = "/dev/shm" if os.path.isdir("/dev/shm") else None
        self.folder = tempfile.mkdtemp(prefix="pyvarn-test-", dir=memory)
        self.record = os.path.join(self.folder, "requests")
        self.errors = open(os.path.join(self.folder, "stderr"), "w+")
        # It stops at the end of its input, so it goes with this process however this one ends.
        self.process = subprocess.Popen(
            [VARNSIM, "--quiet", "--stdin-eof", "--record", self.record, *options, description]
            + ([] if unsolicited else ["--no-unsolicited"]),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.errors, text=True,
            preexec_fn=answer_promptly)
        self.path = self.process.stdout.readline().strip()
        if not self.path:
            self.stop()
            raise RuntimeError("varnsim did not start")
        self.seen = 0

    def skip_recorded(self):
        time.sleep(0.05)  # let a frame that is still arriving be recorded first
        with open(self.record) as record:
            self.seen = len(record.read().splitlines())

    def requests(self, count, timeout=5.0):
        """The next count requests the simulator received, as bytes without CRC or framing. The
        simulator records a frame as it ends, which may be after the caller has given up waiting."""
        deadline = time.monotonic() + timeout
        while True:
            with open(self.record) as record:
                lines = record.read().splitlines()
            if len(lines) >= self.seen + count or time.monotonic() > deadline:
                break
            time.sleep(0.005)
        fresh = lines[self.seen:self.seen + count]
        self.seen += len(fresh)
        return [request_of(bytes.fromhex(line)) for line in fresh]

    def stop(self):
        end_process(self.process)
        self.process.stdin.close()
        self.process.stdout.close()
        self.errors.seek(0)
        complaints = self.errors.read()
        self.errors.close()
        shutil.rmtree(self.folder)
        return complaints


class BusOnSimulator(unittest.TestCase):
    """Each test with a simulator of its own and an RS485 object on it, given the answer window of
    tests that check answers rather than timing."""

    def setUp(self):
        import pyvarn  # the module under test; the fixtures above do without it
        self.sim = Simulator()
        self.addCleanup(self.sim.stop)
        self.bus = pyvarn.RS485(self.sim.path, 115)
        self.addCleanup(self.bus.close)
        self.bus.timeout = ANSWER_WINDOW


class BareLine:
    """A pseudo-terminal pair with nobody answering: the slave path is a real terminal for RS485 to
    open, and the test holds the master to see whatever RS485 writes to the line."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)
        os.set_blocking(self.master, False)

    def written(self):
        """Everything written to the line since the last call."""
        chunks = []
        while True:
            try:
                chunk = os.read(self.master, 4096)
            except BlockingIOError:
                break
            if not chunk:
                break
            chunks.append(chunk)
        return b"".join(chunks)

    def close(self):
        os.close(self.master)
        os.close(self.slave)


class DeviceUnderTest:
    """The terminal the lifetime tests open: the device PYVARN_TEST_DEVICE names, or a bare
    pseudo-terminal. fd is this process's own descriptor on it, for looking at its settings, which
    close() puts back as they were found."""

    def __init__(self):
        self.line = None if REAL_DEVICE else BareLine()
        if self.line:
            self.path, self.fd = self.line.path, self.line.slave
        else:
            self.path = REAL_DEVICE
            self.fd = os.open(REAL_DEVICE, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.found = termios.tcgetattr(self.fd)

    def close(self):
        termios.tcsetattr(self.fd, termios.TCSANOW, self.found)
        if self.line:
            self.line.close()
        else:
            os.close(self.fd)


def descriptors_on(path):
    """How many descriptors of this process are open on path."""
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(os.path.join("/proc/self/fd", fd)) == path:
                count += 1
        except OSError:  # the descriptor listdir itself used, gone by now
            pass
    return count


class HeldDevice:
    """Another program that holds the device: a process with an exclusive flock on its own open of
    the path, as serial tools take to claim a port, until stop()."""

    def __init__(self, path):
        self.process = subprocess.Popen(
            [sys.executable, "-c",
             "import fcntl, os, sys\n"
             "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)\n"
             "fcntl.flock(fd, fcntl.LOCK_EX)\n"
             "print('held', flush=True)\n"
             "sys.stdin.read()\n", path],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.process.stdout.readline().strip() != "held":
            self.stop()
            raise RuntimeError("the holder did not take the device")
        self.pid = self.process.pid

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            self.process.wait(timeout=10)
        self.process.stdout.close()


def run_script(source, *args, timeout=30):
    """Runs source in a fresh interpreter of the kind under test (with this suite's environment)
    and returns its CompletedProcess; a script that hangs fails the test instead of the suite."""
    return subprocess.run([sys.executable, "-c", source] + [str(a) for a in args], capture_output=True,
                          text=True, timeout=timeout)
