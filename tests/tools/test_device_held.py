"""varnctl while another program holds the device with flock(2), as a program that claims a port
for good does: a call kept waiting a second says on standard error who holds it, and goes on once
the device is let go; doctor names the holder without waiting."""

import json
import os
import signal
import subprocess
import sys
import unittest

from tools_support import ANSWER_WINDOW, SimulatorTest, load_tests, tool_command, varnctl  # noqa: F401

# Holds an exclusive flock on the device from "held" on standard output until its input ends.
HOLDER = """
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
if sys.argv[2] == "wait":
    sys.stdin.readline()
fcntl.flock(fd, fcntl.LOCK_EX)
print("held", flush=True)
sys.stdin.read()
"""

# Takes the lock, forks a child that keeps the device (and so the lock) open, prints the child's pid
# and exits.
HANDOVER = """
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
fcntl.flock(fd, fcntl.LOCK_EX)
child = os.fork()
if child == 0:
    time.sleep(120)
    os._exit(0)
print(child, flush=True)
"""


class Holder:
    """A process of its own holding the device; let_go() ends it, which drops the lock."""

    def __init__(self, path, wait=False):
        self.process = subprocess.Popen([sys.executable, "-c", HOLDER, path, "wait" if wait else "now"],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if not wait:
            self.take()
        with open("/proc/%d/comm" % self.process.pid) as comm:
            self.name = "%d (%s)" % (self.process.pid, comm.read().strip())

    def take(self):
        if self.process.args[-1] == "wait":
            self.process.stdin.write("take\n")
            self.process.stdin.flush()
        assert self.process.stdout.readline() == "held\n"

    def let_go(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            self.process.wait(timeout=10)
            self.process.stdout.close()


class HeldDeviceTest(SimulatorTest):
    def holder(self, wait=False):
        holder = Holder(self.sim.path, wait)
        self.addCleanup(holder.let_go)
        return holder

    def test_a_waiting_open_names_the_holder_and_goes_on(self):
        holder = self.holder()
        process = subprocess.Popen(tool_command() + ["--device", self.sim.path, "--timeout", ANSWER_WINDOW, "ask",
                                                     "word", "5", "0x11"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        notice = process.stderr.readline()
        holder.let_go()
        out, err = process.communicate(timeout=30)
        self.assertEqual(notice, "varnctl: waiting for %s, held by %s\n" % (self.sim.path, holder.name))
        self.assertEqual((process.returncode, out, err), (0, "4660 (0x1234)\n", ""))

    def test_a_waiting_exchange_names_the_holder(self):
        # poll has the device open when the holder takes it: the next round's exchange waits.
        holder = self.holder(wait=True)
        process = subprocess.Popen(tool_command() + ["--device", self.sim.path, "--timeout", ANSWER_WINDOW, "--json",
                                                     "poll", "--interval", "0.1", "byte:5:0x10"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        first = process.stdout.readline()
        holder.take()
        notice = process.stderr.readline()
        holder.let_go()
        after = process.stdout.readline()
        process.send_signal(signal.SIGINT)
        rest, err = process.communicate(timeout=30)
        self.assertEqual(notice, "varnctl: waiting for %s, held by %s\n" % (self.sim.path, holder.name))
        for line in (first, after):
            self.assertEqual(json.loads(line)["values"], {"byte:5:0x10": 42})
        self.assertEqual((process.returncode, err), (0, ""))

    def test_doctor_names_the_holder_without_waiting(self):
        holder = self.holder()
        # The holder never lets go during the run: a doctor that waited would end in the timeout.
        run = varnctl("--device", self.sim.path, "doctor")
        self.assertEqual(run.status, 3, run)
        self.assertIn("held by       %s\n" % holder.name, run.out)
        self.assertTrue(run.out.endswith("verdict       in use: held by %s; pyvarn's calls wait until it lets go\n"
                                         % holder.name), run)
        report = varnctl("--device", self.sim.path, "--json", "doctor").json()
        self.assertEqual((report["held_by"], report["usable"]), (holder.name, False))
        holder.let_go()
        self.assertEqual(varnctl("--device", self.sim.path, "doctor").status, 0)

    def test_a_holder_that_handed_the_device_to_a_child_and_exited(self):
        # The kernel keeps the locker's pid in /proc/locks after it exited: the child that still has
        # the device open, with the lock on the same open file, is the one to name.
        handover = subprocess.Popen([sys.executable, "-c", HANDOVER, self.sim.path], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, text=True)
        child = int(handover.stdout.readline())
        handover.wait(timeout=10)
        self.addCleanup(lambda: (handover.stdin.close(), os.kill(child, signal.SIGTERM)))
        with open("/proc/%d/comm" % child) as comm:
            name = "%d (%s)" % (child, comm.read().strip())
        run = varnctl("--device", self.sim.path, "doctor")
        self.assertEqual(run.status, 3, run)
        held_by = [line for line in run.out.splitlines() if line.startswith("held by ")]
        self.assertEqual(len(held_by), 1, run)
        self.assertIn(name, held_by[0])  # beside the simulator, which has the device open too
        self.assertNotIn(str(handover.pid), held_by[0])

    def test_no_notice_for_a_long_answer_window(self):
        # The tool's own exchange holds the device while it waits 1.5 s for silence: nothing to say.
        run = varnctl("--device", self.sim.path, "--timeout", "1.5", "ask", "byte", "3", "0x10")
        self.assertEqual(run.status, 1, run)
        self.assertNotIn("waiting", run.err)


if __name__ == "__main__":
    unittest.main()
