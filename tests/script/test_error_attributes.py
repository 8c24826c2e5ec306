"""Every exception pyvarn raises has the attributes a script reads to explain it: address,
command, trace and device (and errno on ErrFatal), None where they do not apply. A script's except
clause may read them whatever raised the exception, RS485 or AsyncRS485, an exchange or not."""

import asyncio
import errno
import os
import tempfile
import unittest

import pyvarn
from support import BareLine, load_tests  # noqa: F401

ATTRIBUTES = ("address", "command", "trace", "device")


class ErrorAttributesTest(unittest.TestCase):
    def setUp(self):
        self.line = BareLine()
        self.addCleanup(self.line.close)
        self.missing = os.path.join(tempfile.gettempdir(), "pyvarn-no-such-device-%d" % os.getpid())

    def caught(self, call, kind):
        with self.assertRaises(kind) as caught:
            call()
        return caught.exception

    def closed_bus(self):
        bus = pyvarn.RS485(self.line.path, 115)
        bus.close()
        return bus

    def run_async(self, call):
        async def attempt():
            await call()
        return lambda: asyncio.run(attempt())

    async def closed_async_bus(self):
        bus = pyvarn.AsyncRS485(self.line.path, 115)
        await bus.open()
        await bus.close()
        return bus

    def test_every_exception_has_the_documented_attributes(self):
        line, missing = self.line.path, self.missing

        async def async_closed_call():
            await (await self.closed_async_bus()).askByte(5, 0x10)

        async def async_closed_reception():
            await (await self.closed_async_bus()).readData()

        async def async_closed_member():
            (await self.closed_async_bus()).logstr

        async def async_missing():
            await pyvarn.AsyncRS485(missing, 115).open()

        async def async_silent():
            async with pyvarn.AsyncRS485(line, 115) as bus:
                await bus.askWord(5, 0x11)

        def silent():
            with pyvarn.RS485(line, 115) as bus:
                bus.askWord(5, 0x11)

        # (what raises, the class, the attributes it must have; "*" where any value of that type)
        cases = [
            ("RS485 on a missing device", lambda: pyvarn.RS485(missing, 115), pyvarn.ErrFatal,
             dict(address=None, command=None, trace=None, device=missing, errno=errno.ENOENT)),
            ("RS485 at an unsupported rate", lambda: pyvarn.RS485(line, 115200), pyvarn.ErrFatal,
             dict(address=None, command=None, trace=None, device=line, errno=None)),
            ("an exchange nobody answers", silent, pyvarn.ErrSignal,
             dict(address=5, command=0x11, trace="-> 05 11 <- DSC ", device=line)),
            ("an exchange of a closed object", lambda: self.closed_bus().askByte(5, 0x10), pyvarn.ErrFatal,
             dict(address=5, command=0x10, trace="", device=line, errno=None)),
            ("a member of a closed object", lambda: self.closed_bus().logstr, pyvarn.ErrFatal,
             dict(address=None, command=None, trace=None, device=line, errno=None)),
            ("readData of a closed object", lambda: self.closed_bus().readData(), pyvarn.ErrFatal,
             dict(address=None, command=None, trace=None, device=line, errno=None)),
            ("AsyncRS485 on a missing device", self.run_async(async_missing), pyvarn.ErrFatal,
             dict(address=None, command=None, trace=None, device=missing, errno=errno.ENOENT)),
            ("an awaited exchange nobody answers", self.run_async(async_silent), pyvarn.ErrSignal,
             dict(address=5, command=0x11, trace="-> 05 11 <- DSC ", device=line)),
            ("an awaited call of a closed object", self.run_async(async_closed_call), pyvarn.ErrFatal,
             dict(address=5, command=0x10, trace="", device=line, errno=None)),
            ("awaited readData of a closed object", self.run_async(async_closed_reception), pyvarn.ErrFatal,
             dict(address=None, command=None, trace=None, device=line, errno=None)),
            ("a member of a closed AsyncRS485", self.run_async(async_closed_member), pyvarn.ErrFatal,
             dict(address=None, command=None, trace=None, device=line, errno=None)),
            # Made by a script (or never raised, as ErrDriver): the attributes are there, None.
            ("ErrSignal made by a script", lambda: self.raise_(pyvarn.ErrSignal("DSC")), pyvarn.ErrSignal,
             dict(address=None, command=None, trace=None, device=None)),
            ("ErrDriver", lambda: self.raise_(pyvarn.ErrDriver("driver")), pyvarn.ErrDriver,
             dict(address=None, command=None, trace=None, device=None)),
            ("ErrFatal made by a script", lambda: self.raise_(pyvarn.ErrFatal("x")), pyvarn.ErrFatal,
             dict(address=None, command=None, trace=None, device=None, errno=None)),
        ]
        for what, call, kind, expected in cases:
            with self.subTest(what):
                error = self.caught(call, kind)
                self.assertIs(type(error), kind)
                got = {name: getattr(error, name) for name in expected}
                self.assertEqual(got, expected)
                self.assertTrue(all(hasattr(error, name) for name in ATTRIBUTES))

    @staticmethod
    def raise_(error):
        raise error

    def test_a_file_that_is_no_terminal_raises_a_plain_runtime_error(self):
        # The README's advice: catching RuntimeError catches this and every ErrFatal alike.
        with self.assertRaises(RuntimeError) as caught:
            pyvarn.RS485(os.devnull, 115)
        self.assertIs(type(caught.exception), RuntimeError)
        self.assertEqual(str(caught.exception), "Device file is neither tty nor legacy rs485 device")


if __name__ == "__main__":
    unittest.main()
