"""One adapter, several users: objects and processes on one device take turns and each gets its own
answers at its own rate; the line ends as it was found, also when objects are collected or the
interpreter exits without close()."""

import gc
import os
import subprocess
import sys
import termios
import textwrap
import threading
import unittest
import warnings

import pyvarn
from support import ANSWER_WINDOW, BareLine, Simulator, load_tests, needs_simulator

# Two calls with different answers, so that a call given the other's answer shows.
ASK_LOW = (0x14, -8388608)
ASK_HIGH = (0x15, 8388607)


def poll(bus, command, expected, rounds, wrong):
    for _ in range(rounds):
        try:
            result = bus.askLong(5, command)
        except RuntimeError as error:
            result = "%s: %s" % (type(error).__name__, error)
        if result != expected:
            wrong.append((command, result))


def line_settings(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        return termios.tcgetattr(fd)
    finally:
        os.close(fd)


def open_bus(path, rate=115):
    bus = pyvarn.RS485(path, rate)
    bus.timeout = ANSWER_WINDOW
    return bus


@needs_simulator
class SharedDevice(unittest.TestCase):
    def setUp(self):
        self.sim = Simulator()
        self.addCleanup(self.sim.stop)

    def test_two_objects_in_two_threads_get_their_own_answers(self):
        buses = [open_bus(self.sim.path) for _ in range(2)]
        for bus in buses:
            self.addCleanup(bus.close)
        wrong = []
        threads = [threading.Thread(target=poll, args=(bus, command, expected, 1000, wrong))
                   for bus, (command, expected) in zip(buses, [ASK_LOW, ASK_HIGH])]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(wrong, [])
        self.assertEqual([bus.errCount for bus in buses], [0, 0])

    def test_two_processes_polling_one_device_get_their_own_answers(self):
        rounds = 500
        child = subprocess.Popen(
            [sys.executable, "-c", textwrap.dedent("""
                import sys, pyvarn
                bus = pyvarn.RS485(sys.argv[1], 115)
                bus.timeout = float(sys.argv[2])
                wrong = []
                for _ in range(int(sys.argv[3])):
                    try:
                        result = bus.askLong(5, 0x15)
                    except RuntimeError as error:
                        result = str(error)
                    if result != 8388607:
                        wrong.append(result)
                bus.close()
                print(repr(wrong))
            """), self.sim.path, str(ANSWER_WINDOW), str(rounds)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        bus = open_bus(self.sim.path)
        self.addCleanup(bus.close)
        wrong = []
        poll(bus, *ASK_LOW, rounds, wrong)
        out, err = child.communicate(timeout=120)
        self.assertEqual(child.returncode, 0, err)
        self.assertEqual(out.strip(), "[]", "the other process got wrong outcomes")
        self.assertEqual(wrong, [])

    def test_objects_at_different_rates_each_exchange_at_their_own(self):
        slow = open_bus(self.sim.path, 115)
        self.addCleanup(slow.close)
        fast = open_bus(self.sim.path, 460)
        self.addCleanup(fast.close)
        for _ in range(5):
            self.assertEqual(slow.askLong(5, ASK_LOW[0]), ASK_LOW[1])
            self.assertEqual(line_settings(self.sim.path)[4], termios.B115200)
            self.assertEqual(fast.askLong(5, ASK_HIGH[0]), ASK_HIGH[1])
            self.assertEqual(line_settings(self.sim.path)[4], termios.B460800)

    def test_object_collected_unclosed_leaves_the_other_working_and_the_line_as_found(self):
        found = line_settings(self.sim.path)
        dropped = open_bus(self.sim.path)
        live = open_bus(self.sim.path)
        self.addCleanup(live.close)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            del dropped
            gc.collect()
            gc.collect()  # PyPy frees the object's C++ side on a later pass
        self.assertIn("unclosed RS485 device %r" % self.sim.path,
                      [str(w.message) for w in caught if w.category is ResourceWarning])
        wrong = []
        poll(live, *ASK_HIGH, 50, wrong)
        self.assertEqual(wrong, [])
        live.close()
        self.assertEqual(line_settings(self.sim.path), found)


class ExitWithoutClose(unittest.TestCase):
    def test_line_is_put_back_when_the_interpreter_exits(self):
        line = BareLine()
        self.addCleanup(line.close)
        found = termios.tcgetattr(line.slave)
        # Objects still referenced at exit, one of them in a cycle that no collection frees first.
        child = subprocess.run(
            [sys.executable, "-W", "error::ResourceWarning", "-c", textwrap.dedent("""
                import sys, pyvarn
                first = pyvarn.RS485(sys.argv[1], 115)
                second = pyvarn.RS485(sys.argv[1], 460)
                holder = {"bus": second}
                holder["self"] = holder
                print("open")
            """), line.path],
            capture_output=True, text=True, timeout=60)
        self.assertEqual((child.returncode, child.stdout, child.stderr), (0, "open\n", ""))
        self.assertEqual(termios.tcgetattr(line.slave), found)


if __name__ == "__main__":
    unittest.main()
