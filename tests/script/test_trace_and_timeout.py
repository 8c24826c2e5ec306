"""What an object tells about its exchanges (logstr, txCount, errCount) and the answer window a
script sets (timeout)."""

import math
import time
import unittest

import pyvarn
from support import BareLine, BusOnSimulator, Simulator, load_tests, needs_simulator


@needs_simulator
class TraceAndCounters(BusOnSimulator):
    def test_each_exchange_leaves_its_trace_and_counts(self):
        bus = self.bus
        self.assertEqual((bus.logstr, bus.txCount, bus.errCount), ("", 0, 0))
        steps = [
            (lambda: bus.askByte(5, 0x10), "-> 05 10 <- ff ", 1, 0),
            (lambda: bus.askData(5, 0x23), "-> 05 23 <- 00 c0 db ff ", 2, 0),
            (lambda: bus.sendWordCommand(9, 7, 0x1234), "-> 09 07 34 12 <- ACK ", 3, 0),
            (lambda: bus.askByte(5, 0x18), "-> 05 18 <- NOD ", 4, 0),  # the module's own signal
            (lambda: bus.askByte(3, 0x10), "-> 03 10 <- DSC ", 5, 1),  # no answer
            (lambda: bus.askByte(5, 0x11), "-> 05 11 <- 01 02 ", 6, 1),  # refused, but well formed
            (lambda: bus.sendData(9, bytes(125)), "-> 05 11 <- 01 02 ", 6, 1),  # never sent
        ]
        for call, trace, sent, failed in steps:
            with self.subTest(trace=trace, sent=sent):
                try:
                    call()
                except RuntimeError:
                    pass
                self.assertEqual((bus.logstr, bus.txCount, bus.errCount), (trace, sent, failed))

    def test_attributes_are_read_only(self):
        for attribute in ["logstr", "txCount", "errCount"]:
            with self.subTest(attribute):
                with self.assertRaises(AttributeError):
                    setattr(self.bus, attribute, 0)


class TimeoutSetting(unittest.TestCase):
    def setUp(self):
        self.line = BareLine()
        self.addCleanup(self.line.close)
        self.bus = pyvarn.RS485(self.line.path, 115)
        self.addCleanup(self.bus.close)

    def test_default_is_the_protocol_window_and_values_read_back(self):
        self.assertEqual(self.bus.timeout, 0.01)
        for value, read_back in [(0.25, 0.25), (10, 10.0), (1e-6, 1e-6), (1e-9, 1e-6), (0.0123456, 0.012346)]:
            with self.subTest(value=value):
                self.bus.timeout = value
                self.assertEqual(self.bus.timeout, read_back)

    def test_refused_values(self):
        self.bus.timeout = 0.5
        for value, error in [(0, ValueError), (-0.01, ValueError), (10.000001, ValueError),
                             (math.inf, ValueError), (math.nan, ValueError), ("1", TypeError),
                             (None, TypeError)]:
            with self.subTest(value=value):
                with self.assertRaises(error):
                    self.bus.timeout = value
                self.assertEqual(self.bus.timeout, 0.5)

    def test_no_answer_waits_for_the_window_set(self):
        self.bus.timeout = 0.3
        start = time.monotonic()
        with self.assertRaisesRegex(pyvarn.ErrSignal, "^DSC$"):
            self.bus.askByte(5, 0x10)
        self.assertGreaterEqual(time.monotonic() - start, 0.29)


@needs_simulator
class SlowModules(unittest.TestCase):
    """The window covers the start of an answer and every gap inside it."""

    def setUp(self):
        self.sim = Simulator()
        self.addCleanup(self.sim.stop)
        self.bus = pyvarn.RS485(self.sim.path, 115)
        self.addCleanup(self.bus.close)

    def test_a_longer_window_hears_slow_answers(self):
        # A quarter of a second is far longer than any stall of this process between reading the
        # line and waiting on it, which would let a late answer through a 10 ms window.
        # The answer given up on comes last: a simulator held back on a busy machine may send the
        # first piece of 0x31's answer only after the 10 ms, onto the line of the next exchange.
        # (A late 0x30 answer is dropped by the module when the next request arrives.)
        for command, what in [(0x30, "answer starts after 250 ms"), (0x31, "250 ms gap inside the answer")]:
            with self.subTest(what):
                self.bus.timeout = 2.0
                self.assertEqual(self.bus.askWord(5, command), 777)
                self.bus.timeout = 0.01
                with self.assertRaisesRegex(pyvarn.ErrSignal, "^DSC$"):
                    self.bus.askWord(5, command)
                self.assertEqual(self.sim.requests(2), [bytes([5, command])] * 2)


if __name__ == "__main__":
    unittest.main()
