"""An adapter that hears its own requests (local echo), played by varnsim --echo: with echo on, every
operation takes the copy off the line and answers right; a damaged copy ends in COL, a missing one
in DSC; with echo off, the copy never passes for an answer, while a module's answer identical to
its request still does."""

import asyncio
import unittest

import pyvarn
from support import ANSWER_WINDOW, Simulator, load_tests, needs_simulator  # noqa: F401

ECHOED = "The adapter echoes requests: set echo"

# The nine operations against the script bus, and what each must give. 5:0x22 answers a data frame
# without data, so askRaw(05 22)'s answer is identical to its request, as the copy is; module 9
# acknowledges everything.
OPERATIONS = [
    ("askByte", (5, 0x10), 255),
    ("askWord", (5, 0x12), 0x1234),
    ("askLong", (5, 0x15), 8388607),
    ("askData", (5, 0x20), bytes(range(1, 32))),
    ("askRaw", (b"\x05\x22",), b""),
    ("sendSimpleCommand", (5, 0x1C), pyvarn.RS485.BUSY),
    ("sendByteCommand", (9, 0x01, 0x41), pyvarn.RS485.DONE),
    ("sendWordCommand", (9, 0x01, 0x1234), pyvarn.RS485.DONE),
    ("sendData", (9, b"\xc0\xdb\x01"), pyvarn.RS485.DONE),  # bytes that need escapes on the line
]


class EchoingAdapter:
    """A simulator that echoes with `options`, and an RS485 object on it with echo set to `echo`."""

    options = ("--echo",)

    def open(self, echo, options=None):
        self.sim = Simulator(options=self.options if options is None else options)
        self.addCleanup(self.sim.stop)
        bus = pyvarn.RS485(self.sim.path, 115)
        self.addCleanup(bus.close)
        bus.timeout = ANSWER_WINDOW
        bus.echo = echo
        return bus


@needs_simulator
class EchoOn(EchoingAdapter, unittest.TestCase):
    def test_every_operation_answers_right_and_counts_once(self):
        bus = self.open(True)
        self.assertIs(bus.echo, True)
        for method, arguments, expected in OPERATIONS:
            with self.subTest(method=method):
                self.assertEqual(getattr(bus, method)(*arguments), expected)
                self.assertIn(" <= echo <- ", bus.logstr)
        self.assertEqual((bus.txCount, bus.errCount, bus.strayCount), (len(OPERATIONS), 0, 0))
        self.assertEqual(bus.logstr, "-> 09 03 c0 db 01 <= echo <- ACK ")

    def test_a_damaged_copy_ends_in_col_and_the_next_exchange_is_whole(self):
        bus = self.open(True, ("--echo", "--echo-damage", "2"))
        self.assertEqual(bus.askByte(5, 0x10), 255)
        with self.assertRaisesRegex(pyvarn.ErrSignal, "^COL$") as caught:
            bus.askByte(5, 0x10)
        # The copy as it came: the address's lowest bit flipped.
        self.assertEqual(caught.exception.trace, "-> 05 10 <= bad echo (04 10 31) <- COL ")
        self.assertEqual(bus.askWord(5, 0x12), 0x1234)
        self.assertEqual((bus.txCount, bus.errCount, bus.strayCount), (3, 1, 0))

    def test_an_adapter_that_does_not_echo(self):
        bus = self.open(True, ())  # a simulator that does not echo
        # Nothing at all came: the trace says the copy never did.
        with self.assertRaisesRegex(pyvarn.ErrSignal, "^DSC$") as caught:
            bus.askByte(5, 0x1D)
        self.assertEqual(caught.exception.trace, "-> 05 1d <= no echo <- DSC ")
        # The module's answer came first: not the copy.
        with self.assertRaisesRegex(pyvarn.ErrSignal, "^COL$") as caught:
            bus.askByte(5, 0x10)
        self.assertEqual(caught.exception.trace, "-> 05 10 <= bad echo (05 10 ff 64) <- COL ")
        self.assertEqual((bus.txCount, bus.errCount), (2, 2))

    def test_the_awaited_object_takes_the_copy_the_same_way(self):
        self.open(True)  # the simulator; the awaited object opens the device itself

        async def exchanges():
            async with pyvarn.AsyncRS485(self.sim.path, 115) as bus:
                bus.timeout = ANSWER_WINDOW
                self.assertIs(bus.echo, False)
                with self.assertRaisesRegex(pyvarn.ErrFatal, ECHOED):
                    await bus.askData(5, 0x20)
                bus.echo = True
                got = [await bus.askData(5, 0x22), await bus.askWord(5, 0x12), await bus.sendData(9, b"\xc0")]
                return got, bus.logstr

        got, trace = asyncio.run(exchanges())
        self.assertEqual(got, [b"", 0x1234, pyvarn.RS485.DONE])
        self.assertEqual(trace, "-> 09 01 c0 <= echo <- ACK ")


@needs_simulator
class EchoOff(EchoingAdapter, unittest.TestCase):
    def test_the_copy_is_never_taken_for_the_answer(self):
        bus = self.open(False)
        for method, arguments, expected in OPERATIONS:
            with self.subTest(method=method):
                if method == "askRaw":
                    # The copy and an answer identical to it: the same data whichever is taken.
                    self.assertEqual(bus.askRaw(*arguments), expected)
                    continue
                with self.assertRaises(pyvarn.ErrFatal) as caught:
                    getattr(bus, method)(*arguments)
                self.assertEqual(str(caught.exception), ECHOED)
                self.assertIn(" <= echo <- ", caught.exception.trace)
        # askData's copy is a well-formed answer without data: never returned in place of the data.
        with self.assertRaisesRegex(pyvarn.ErrFatal, ECHOED) as caught:
            bus.askData(5, 0x14)
        self.assertEqual(caught.exception.trace, "-> 05 14 <= echo <- 00 00 80 ")
        self.assertEqual(bus.askData(5, 0x22), b"")  # the module's own empty answer behind the copy
        self.assertEqual(bus.strayCount, 0)

    def test_an_answer_identical_to_its_request_is_still_the_answer(self):
        bus = self.open(False, ())  # a simulator that does not echo
        self.assertEqual(bus.askData(5, 0x22), b"")
        self.assertEqual(bus.askRaw(b"\x05\x22"), b"")
        self.assertEqual(bus.logstr, "-> 05 22 <- ")
        self.assertEqual(bus.askByte(5, 0x10), 255)
        self.assertEqual((bus.txCount, bus.errCount), (3, 0))


if __name__ == "__main__":
    unittest.main()
