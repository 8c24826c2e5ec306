"""Waiting for a device that another program holds: every wait is bounded and says who holds the
device, Ctrl-C and close() end it, looking for frames does not wait, and a close or a collection
never changes the line under the holder's turn nor holds up the script's other threads."""

import errno
import gc
import signal
import subprocess
import sys
import termios
import textwrap
import threading
import time
import unittest
import warnings

import pyvarn
from support import BareLine, HeldDevice, ctrl_c_raises, load_tests

BUSY = "Device busy: %s held by pid %d ("


class HeldByAnotherProgram(unittest.TestCase):
    def setUp(self):
        self.line = BareLine()
        self.addCleanup(self.line.close)
        self.bus = pyvarn.RS485(self.line.path, 115)
        self.addCleanup(self.bus.close)
        self.raw = termios.tcgetattr(self.line.slave)
        self.holder = HeldDevice(self.line.path)
        self.addCleanup(self.holder.stop)

    def test_the_wait_ends_naming_the_device_and_its_holder_with_nothing_sent(self):
        for timeout in (0.3, 0):
            with self.subTest(lockTimeout=timeout):
                self.bus.lockTimeout = timeout
                self.assertEqual(self.bus.lockTimeout, timeout)
                with self.assertRaises(pyvarn.ErrFatal) as caught:
                    self.bus.askWord(5, 0x10)
                error = caught.exception
                self.assertTrue(str(error).startswith(BUSY % (self.line.path, self.holder.pid)), str(error))
                self.assertEqual(error.errno, errno.EBUSY)
                self.assertEqual(error.device, self.line.path)
                self.assertEqual(error.trace, "")
        self.assertEqual(self.bus.logstr, "", "a request that never went out left a trace")
        self.assertEqual(self.bus.txCount, 0)
        self.assertEqual(self.line.written(), b"")

    def test_lock_timeout_is_checked(self):
        self.assertEqual(self.bus.lockTimeout, 10.5)
        for wrong in (-0.1, 3600.5, float("nan")):
            with self.assertRaises(ValueError):
                self.bus.lockTimeout = wrong
        self.assertEqual(self.bus.lockTimeout, 10.5)

    def test_looking_for_frames_does_not_wait_for_the_device(self):
        start = time.monotonic()
        self.assertIsNone(self.bus.readData(timeout=0.0))
        self.assertIsNone(self.bus.readData(timeout=0.2))
        # Far above what was asked for, far below the lock timeout.
        self.assertLess(time.monotonic() - start, 5)

    def test_ctrl_c_ends_the_wait(self):
        ctrl_c_raises(self)
        timer = threading.Timer(0.2, signal.pthread_kill, (threading.main_thread().ident, signal.SIGINT))
        timer.start()
        try:
            with self.assertRaises(KeyboardInterrupt):
                self.bus.askWord(5, 0x10)
        finally:
            timer.join()
        self.assertEqual(self.bus.logstr, "")
        self.assertEqual(self.line.written(), b"")

    def test_close_ends_a_call_still_waiting_and_leaves_the_line_as_it_is(self):
        outcome = []

        def call():
            try:
                outcome.append(self.bus.askWord(5, 0x10))
            except pyvarn.ErrFatal as error:
                outcome.append(str(error))

        self.bus.lockTimeout = 60  # the call must end because of the close, not of its own timeout
        caller = threading.Thread(target=call)
        caller.start()
        time.sleep(0.3)  # the caller waits for the device by now
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            self.bus.close()
        caller.join(timeout=30)
        self.assertFalse(caller.is_alive())
        self.assertEqual(outcome, ["Device is closed"])
        self.assertTrue(self.bus.closed)
        self.assertEqual(termios.tcgetattr(self.line.slave), self.raw,
                         "the line was changed under the holder's turn")
        self.assertEqual([str(w.message) for w in caught if w.category is RuntimeWarning],
                         ["line settings of %r not put back: another user kept the device" % self.line.path])


class Collection(unittest.TestCase):
    def test_a_collection_waits_for_the_device_without_holding_up_other_threads(self):
        line = BareLine()
        self.addCleanup(line.close)
        bus = pyvarn.RS485(line.path, 115)
        holder = HeldDevice(line.path)
        self.addCleanup(holder.stop)
        ticks = []
        stop = threading.Event()

        def tick():
            while not stop.is_set():
                ticks.append(time.monotonic())
                time.sleep(0.01)

        ticker = threading.Thread(target=tick)
        ticker.start()
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                started = time.monotonic()
                del bus  # closes, waiting up to 2 s for the device the holder keeps
                gc.collect()
                ended = time.monotonic()
        finally:
            stop.set()
            ticker.join()
        during = [t for t in ticks if started < t < ended]
        self.assertGreater(ended - started, 1.0, "the collection did not wait for the device")
        self.assertGreater(len(during), 10, "other threads stood still while the object was collected")


class ExitWhileWaiting(unittest.TestCase):
    def test_the_interpreter_exits_while_a_thread_waits_for_the_device(self):
        line = BareLine()
        self.addCleanup(line.close)
        script = subprocess.Popen([sys.executable, "-c", textwrap.dedent("""
            import sys, threading, time, pyvarn
            bus = pyvarn.RS485(sys.argv[1], 115)
            print("open", flush=True)
            sys.stdin.readline()  # until another program holds the device
            threading.Thread(target=bus.askWord, args=(5, 16), daemon=True).start()
            time.sleep(0.3)
            print("exiting", flush=True)
        """), line.path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertEqual(script.stdout.readline(), "open\n")
        holder = HeldDevice(line.path)
        self.addCleanup(holder.stop)
        try:
            out, err = script.communicate("go\n", timeout=60)
        finally:
            script.kill()
        self.assertEqual(script.returncode, 0, err)
        self.assertEqual(out, "exiting\n")
        self.assertNotIn("terminate called", err)



class WakeSignal(unittest.TestCase):
    """What a script does to the real-time signal at the top of the range, the one the first
    wait for the device may have used: no case kills the process, calls the script's handler or
    stretches the wait beyond lockTimeout."""

    SCRIPT = textwrap.dedent("""
        import fcntl, os, signal, sys, threading, time, pyvarn
        path, case = sys.argv[1], sys.argv[2]
        bus = pyvarn.RS485(path, 115)
        other = os.open(path, os.O_RDWR | os.O_NOCTTY)  # another user, who keeps the device
        fcntl.flock(other, fcntl.LOCK_EX)

        def timed_wait():
            start = time.monotonic()
            try:
                bus.askWord(5, 0x10)
                ended = "answered"
            except RuntimeError as error:  # "Device busy", or DSC from a wait that outlasted it
                ended = str(error).split(":")[0].replace(" ", "-")
            return time.monotonic() - start, ended

        bus.lockTimeout = 0.3
        timed_wait()
        calls = []
        if case == "restored":
            saved = signal.signal(signal.SIGRTMAX, lambda *_: calls.append(1))
            signal.signal(signal.SIGRTMAX, saved)
        elif case == "handled":
            signal.signal(signal.SIGRTMAX, lambda *_: calls.append(1))
        elif case == "ignored":
            signal.signal(signal.SIGRTMAX, signal.SIG_IGN)
        bus.lockTimeout = 1.0
        # A wait that nothing bounds ends when the other user lets go, after 4 s.
        threading.Timer(4.0, fcntl.flock, (other, fcntl.LOCK_UN)).start()
        took = []
        if case == "blocked":
            def blocked():
                signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGRTMAX})
                took.append(timed_wait())
            waiter = threading.Thread(target=blocked)
            waiter.start()
            waiter.join()
        else:
            took.append(timed_wait())
        time.sleep(0.1)  # a handler still due would run now
        print("%.3f %s %d" % (took[0][0], took[0][1], len(calls)))
        os._exit(0)
    """)

    def test_the_wait_keeps_its_bound_whatever_the_script_does_to_the_signal(self):
        line = BareLine()
        self.addCleanup(line.close)
        for case in ("restored", "handled", "ignored", "blocked"):
            with self.subTest(case=case):
                done = subprocess.run([sys.executable, "-c", self.SCRIPT, line.path, case],
                                      capture_output=True, text=True, timeout=30)
                self.assertEqual(done.returncode, 0, done.stderr)
                took, ended, calls = done.stdout.split()
                self.assertEqual((ended, calls), ("Device-busy", "0"), "the script's handler was called")
                self.assertGreaterEqual(float(took), 1.0)
                self.assertLess(float(took), 1.2)


class HolderNamed(unittest.TestCase):
    def test_a_holder_that_handed_the_device_to_a_child_and_exited(self):
        line = BareLine()
        self.addCleanup(line.close)
        bus = pyvarn.RS485(line.path, 115)
        self.addCleanup(bus.close)
        # Takes the flock, forks a child that keeps the descriptor, and exits: /proc/locks keeps
        # naming the process that took it.
        locker = subprocess.Popen([sys.executable, "-c", textwrap.dedent("""
            import fcntl, os, sys
            fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
            fcntl.flock(fd, fcntl.LOCK_EX)
            if os.fork() == 0:
                print(os.getpid(), flush=True)
                sys.stdin.read()
            os._exit(0)
        """), line.path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(locker.stdout.close)
        self.addCleanup(locker.stdin.close)
        child = int(locker.stdout.readline())
        locker.wait(timeout=10)
        bus.lockTimeout = 0
        with self.assertRaises(pyvarn.ErrFatal) as caught:
            bus.askWord(5, 0x10)
        self.assertTrue(str(caught.exception).startswith(BUSY % (line.path, child)), str(caught.exception))


if __name__ == "__main__":
    unittest.main()
