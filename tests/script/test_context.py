"""What a script learns about an exchange beyond its result: the context its exceptions carry, the
trace hook that sees every exchange, and repr."""

import errno
import gc
import os
import sys
import threading
import unittest
import warnings
import weakref

import pyvarn
from support import BareLine, BusOnSimulator, load_tests, needs_simulator


@needs_simulator
class ExceptionContext(BusOnSimulator):
    def test_signal_and_fatal_carry_the_exchange(self):
        bus = self.bus
        cases = [
            # call, class, text, address, command, trace
            (lambda: bus.askByte(5, 0x18), pyvarn.ErrSignal, "NOD", 5, 0x18, "-> 05 18 <- NOD "),
            (lambda: bus.askByte(5, 0x11), pyvarn.ErrSignal, "EER", 5, 0x11, "-> 05 11 <- 01 02 "),
            (lambda: bus.sendSimpleCommand(5, 0x10), pyvarn.ErrSignal, "EER", 5, 0x10, "-> 05 10 <- ff "),
            (lambda: bus.sendData(5, b"\x01\x02\x03"), pyvarn.ErrSignal, "ACN", 5, 3,
             "-> 05 03 01 02 03 <- ACN "),
            (lambda: bus.askRaw(b"\x05"), pyvarn.ErrSignal, "DSC", 5, None, "-> 05 <- DSC "),
            (lambda: bus.askRaw(b""), pyvarn.ErrSignal, "DSC", None, None, "-> <- DSC "),
            # Refused before the line: no trace of its own, and logstr keeps the last exchange's.
            (lambda: bus.sendData(9, bytes(125)), pyvarn.ErrFatal, "Request too long", 9, 125, ""),
        ]
        for call, kind, text, address, command, trace in cases:
            with self.subTest(trace=trace, text=text):
                before = bus.logstr
                with self.assertRaises(kind) as caught:
                    call()
                e = caught.exception
                self.assertIs(type(e), kind)
                self.assertEqual((str(e), e.args), (text, (text,)))
                self.assertEqual((e.address, e.command, e.trace, e.device),
                                 (address, command, trace, self.sim.path))
                self.assertEqual(bus.logstr, trace or before)
                if kind is pyvarn.ErrFatal:
                    self.assertIsNone(e.errno)
                else:
                    self.assertFalse(hasattr(e, "errno"))

    def test_closed_object(self):
        self.bus.close()
        with self.assertRaises(pyvarn.ErrFatal) as caught:
            self.bus.askByte(5, 0x10)
        e = caught.exception
        self.assertEqual((str(e), e.address, e.command, e.trace, e.device, e.errno),
                         ("Device is closed", 5, 0x10, "", self.sim.path, None))

    def test_failing_system_call_carries_errno(self):
        self.sim.process.terminate()  # the other end of the line goes away
        self.sim.process.wait()
        with self.assertRaises(pyvarn.ErrFatal) as caught:
            self.bus.askByte(5, 0x10)
        e = caught.exception
        self.assertEqual(e.errno, errno.EIO)
        self.assertEqual((str(e), e.address, e.command, e.device), (os.strerror(errno.EIO), 5, 0x10, self.sim.path))

    def test_two_threads_each_get_their_own_trace(self):
        # Each thread's exceptions name its own exchange, however the two interleave.
        failures = []

        def ask(command, expected):
            for _ in range(150):
                try:
                    self.bus.askByte(5, command)
                except pyvarn.ErrSignal as e:
                    if (e.address, e.command, e.trace) != (5, command, expected):
                        failures.append((command, e.address, e.command, e.trace))
                else:
                    failures.append((command, "no exception"))

        threads = [threading.Thread(target=ask, args=(0x18, "-> 05 18 <- NOD ")),
                   threading.Thread(target=ask, args=(0x19, "-> 05 19 <- ACN "))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])


class OpeningErrors(unittest.TestCase):
    def test_missing_device(self):
        path = "/dev/pyvarn-no-such-device"
        with self.assertRaises(pyvarn.ErrFatal) as caught:
            pyvarn.RS485(path.encode(), 115)
        e = caught.exception
        self.assertEqual((str(e), e.errno, e.device), (os.strerror(errno.ENOENT), errno.ENOENT, path))

    def test_unsupported_rate(self):
        line = BareLine()
        self.addCleanup(line.close)
        with self.assertRaises(pyvarn.ErrFatal) as caught:
            pyvarn.RS485(line.path, 1000)
        e = caught.exception
        self.assertEqual((str(e), e.errno, e.device), ("Unsupported exchange rate", None, line.path))


class Repr(unittest.TestCase):
    def test_names_device_rate_and_state(self):
        line = BareLine()
        self.addCleanup(line.close)
        bus = pyvarn.RS485(line.path, 230)
        self.assertEqual(repr(bus), "<pyvarn.RS485 device=%r rate=230 open>" % line.path)
        bus.close()
        self.assertEqual(repr(bus), "<pyvarn.RS485 device=%r rate=230 closed>" % line.path)


class Failing(Exception):
    pass


@needs_simulator
class TraceHook(BusOnSimulator):
    def setUp(self):
        super().setUp()
        self.seen = []

    def record(self, trace, outcome):
        # The object is free again when the hook runs: it may look at it, or use it.
        self.seen.append((trace, outcome, self.bus.logstr))

    def test_sees_every_exchange_in_order_with_its_outcome(self):
        bus = self.bus
        self.assertIsNone(bus.traceHook)
        bus.traceHook = self.record
        self.assertEqual(bus.askByte(5, 0x10), 255)
        self.assertEqual(bus.askData(5, 0x11), b"\x01\x02")
        self.assertEqual(bus.sendSimpleCommand(5, 0x1c), pyvarn.RS485.BUSY)
        with self.assertRaises(pyvarn.ErrSignal) as caught:
            bus.askByte(5, 0x18)
        bus.traceHook = None
        bus.askByte(5, 0x10)  # not seen
        self.assertEqual([(t, o) for t, o, _ in self.seen], [
            ("-> 05 10 <- ff ", 255),
            ("-> 05 11 <- 01 02 ", b"\x01\x02"),
            ("-> 05 1c <- ACW ", 1),
            ("-> 05 18 <- NOD ", caught.exception),
        ])
        self.assertEqual([t for t, _, _ in self.seen], [logstr for _, _, logstr in self.seen])

    def test_exception_from_the_hook_reaches_the_caller_after_the_exchange(self):
        def failing(trace, outcome):
            raise Failing(trace)

        self.bus.traceHook = failing
        with self.assertRaises(Failing) as caught:
            self.bus.askByte(5, 0x10)
        self.assertEqual(caught.exception.args, ("-> 05 10 <- ff ",))
        self.assertIsNone(caught.exception.__context__)
        self.assertEqual(self.sim.requests(1), [b"\x05\x10"])  # the exchange took place

        with self.assertRaises(Failing) as caught:
            self.bus.askByte(5, 0x18)
        context = caught.exception.__context__
        self.assertIsInstance(context, pyvarn.ErrSignal)
        self.assertEqual((str(context), context.trace), ("NOD", "-> 05 18 <- NOD "))

    def test_a_hook_raising_an_exception_with_a_context_leaks_no_reference(self):
        held = Failing("held")

        def failing(trace, outcome):
            try:
                raise held
            except Failing:
                raise Failing("from the hook")  # its __context__ is held

        self.bus.traceHook = failing
        if not hasattr(sys, "getrefcount"):
            self.skipTest("reference counts are the interpreter's own business here")
        # A call that fails ("NOD"), so that the hook's exception meets the exchange's own.
        for _ in range(3):  # warm up whatever the first calls allocate
            with self.assertRaises(Failing):
                self.bus.askByte(5, 0x18)
        before = sys.getrefcount(held)
        for _ in range(20):
            with self.assertRaises(Failing):
                self.bus.askByte(5, 0x18)
        self.assertEqual(sys.getrefcount(held), before)

    @unittest.skipIf(sys.implementation.name == "pypy",
                     "PyPy collects no cycle that passes through an extension's object")
    def test_a_hook_that_refers_to_its_own_object_lets_it_be_collected(self):
        class Hook:
            def __call__(self, trace, outcome):
                self.bus.logstr

        hook = Hook()
        hook.bus = pyvarn.RS485(self.sim.path, 115)
        hook.bus.traceHook = hook
        gone = weakref.ref(hook.bus)
        del hook
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ResourceWarning)
            for _ in range(3):
                gc.collect()
        self.assertIsNone(gone(), "the cycle through traceHook kept the object, and its device")

    def test_refuses_what_cannot_be_called(self):
        with self.assertRaises(TypeError):
            self.bus.traceHook = 5
        self.assertIsNone(self.bus.traceHook)


if __name__ == "__main__":
    unittest.main()
