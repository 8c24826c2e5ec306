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
from support import BareLine, HeldDevice, load_tests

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


if __name__ == "__main__":
    unittest.main()
