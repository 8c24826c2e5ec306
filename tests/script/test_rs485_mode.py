"""The kernel's RS-485 mode (rs485) on a driver that has it: the stand-in of tests/rs485_standin,
preloaded by ctest, answers TIOCSRS485 and TIOCGRS485 on a pseudo-terminal as the kernel does while
PYVARN_RS485_STANDIN_DIR names its folder. Without that variable a pseudo-terminal has no mode, as
a USB adapter has none."""

import asyncio
import errno
import fcntl
import os
import shutil
import struct
import tempfile
import termios
import unittest

import pyvarn
from support import ANSWER_WINDOW, REAL_DEVICE, Simulator, load_tests  # noqa: F401
from test_unattended import UNATTENDED_BUS, Plug

TIOCGRS485, TIOCSRS485 = 0x542E, 0x542F
ENABLED, RTS_ON_SEND, RTS_AFTER_SEND, RX_DURING_TX = 1, 2, 4, 16
SERIAL_RS485 = struct.Struct("=III20x")
DEFAULTS = {"rtsOnSend": True, "rtsAfterSend": False, "delayBeforeSend": 0, "delayAfterSend": 0,
            "rxDuringTx": False}

needs_standin = unittest.skipIf(REAL_DEVICE or "rs485_standin" not in os.environ.get("LD_PRELOAD", ""),
                                "needs the stand-in preloaded on the simulator's pseudo-terminal")


def driver_mode(path):
    """What the device's driver holds now, as (flags, delay before, delay after)."""
    fd = os.open(path, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        buffer = bytearray(SERIAL_RS485.size)
        fcntl.ioctl(fd, TIOCGRS485, buffer)
        return SERIAL_RS485.unpack(buffer)
    finally:
        os.close(fd)


def set_driver_mode(path, flags, before=0, after=0):
    """Another program switching the mode."""
    fd = os.open(path, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        fcntl.ioctl(fd, TIOCSRS485, bytearray(SERIAL_RS485.pack(flags, before, after)))
    finally:
        os.close(fd)


class StandIn:
    """The stand-in switched on for this process and its children, with a folder of its own."""

    def __init__(self, test, lacks=""):
        self.folder = tempfile.mkdtemp(prefix="pyvarn-rs485-")
        test.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        for name, value in (("PYVARN_RS485_STANDIN_DIR", self.folder), ("PYVARN_RS485_STANDIN_LACKS", lacks)):
            test.addCleanup(self.restore, name, os.environ.get(name))
            os.environ[name] = value

    @staticmethod
    def restore(name, value):
        if value is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = value

    def sets(self):
        """The TIOCSRS485 calls the driver was given, as (given flags, before, after)."""
        try:
            with open(os.path.join(self.folder, "log")) as log:
                return [tuple(int(word, 0) for word in line.split()[3:6]) for line in log]
        except FileNotFoundError:
            return []


class WithSimulator(unittest.TestCase):
    def setUp(self):
        self.sim = Simulator(UNATTENDED_BUS)
        self.addCleanup(self.sim.stop)

    def open(self, path=None):
        bus = pyvarn.RS485(path or self.sim.path, 230)
        self.addCleanup(bus.close)
        bus.timeout = ANSWER_WINDOW
        return bus


@needs_standin
class AppliedByTheDriver(WithSimulator):
    def test_read_back_as_the_driver_applied_it_and_put_back_at_close(self):
        # what the driver lacks, what is set, what it applied (on top of the defaults)
        cases = [
            ("", {}, {}),
            ("", {"rtsOnSend": False}, {}),  # neither RTS flag: the kernel forces RTS on send
            ("", {"rtsAfterSend": True}, {}),  # both: the same
            ("", {"rtsOnSend": False, "rtsAfterSend": True}, {"rtsOnSend": False, "rtsAfterSend": True}),
            ("", {"delayBeforeSend": 250, "delayAfterSend": 3}, {"delayBeforeSend": 100, "delayAfterSend": 3}),
            ("", {"rxDuringTx": True}, {"rxDuringTx": True}),
            ("rxDuringTx", {"rxDuringTx": True}, {}),
            ("delayAfterSend", {"delayBeforeSend": 2, "delayAfterSend": 5}, {"delayBeforeSend": 2}),
            ("rtsOnSend", {}, {"rtsOnSend": False, "rtsAfterSend": True}),
        ]
        for lacks, given, changed in cases:
            with self.subTest(lacks=lacks, given=given):
                StandIn(self, lacks)
                bus = self.open()
                self.assertIsNone(bus.rs485)
                bus.rs485 = given
                applied = {**DEFAULTS, **changed}
                self.assertEqual(bus.rs485, applied)
                flags, before, after = driver_mode(self.sim.path)
                self.assertTrue(flags & ENABLED)
                self.assertEqual((bool(flags & RTS_ON_SEND), bool(flags & RTS_AFTER_SEND), before, after,
                                  bool(flags & RX_DURING_TX)), tuple(applied.values()))
                self.assertEqual(bus.askByte(5, 0x10), 42)
                bus.close()
                self.assertEqual(driver_mode(self.sim.path), (0, 0, 0))

    def test_none_and_close_put_back_the_mode_found_at_open(self):
        StandIn(self)
        found = (ENABLED | RTS_AFTER_SEND, 7, 9)
        set_driver_mode(self.sim.path, *found)
        bus = self.open()
        bus.rs485 = {"delayBeforeSend": 1}
        self.assertEqual(driver_mode(self.sim.path), (ENABLED | RTS_ON_SEND, 1, 0))
        bus.rs485 = None
        self.assertIsNone(bus.rs485)
        self.assertEqual(driver_mode(self.sim.path), found)
        bus.rs485 = {"rxDuringTx": True}
        bus.close()
        self.assertEqual(driver_mode(self.sim.path), found)

    def test_another_user_changes_it_and_the_next_call_sets_it_again(self):
        StandIn(self)
        bus = self.open()
        bus.rs485 = {"delayAfterSend": 4}
        other = pyvarn.RS485(self.sim.path, 230)  # another object leaves the mode alone
        self.assertEqual(other.askByte(5, 0x10), 42)
        other.close()
        self.assertEqual(driver_mode(self.sim.path), (ENABLED | RTS_ON_SEND, 0, 4))
        set_driver_mode(self.sim.path, 0)  # another program switches it off
        self.assertEqual(bus.askByte(5, 0x10), 42)
        self.assertEqual(driver_mode(self.sim.path), (ENABLED | RTS_ON_SEND, 0, 4))

    def test_awaited_object(self):
        standin = StandIn(self)

        async def scenario():
            async with pyvarn.AsyncRS485(self.sim.path, 230) as bus:
                bus.timeout = ANSWER_WINDOW
                bus.rs485 = {"rtsOnSend": False, "rtsAfterSend": True, "delayBeforeSend": 3}
                held = driver_mode(self.sim.path)
                self.assertEqual(await bus.askByte(5, 0x10), 42)
                return bus.rs485, held

        applied, held = asyncio.run(scenario())
        self.assertEqual(applied, {**DEFAULTS, "rtsOnSend": False, "rtsAfterSend": True, "delayBeforeSend": 3})
        self.assertEqual(held, (ENABLED | RTS_AFTER_SEND, 3, 0))
        self.assertEqual(driver_mode(self.sim.path), (0, 0, 0))
        self.assertEqual(len(standin.sets()), 2)  # the mode, then the one found


@needs_standin
class Refused(WithSimulator):
    def test_unknown_keys_and_wrong_types_apply_nothing(self):
        standin = StandIn(self)
        bus = self.open()
        cases = [
            ({"rtsOnSend": True, "termination": True}, ValueError),
            ({"delayBeforeSend": -1}, ValueError),
            ({"delayBeforeSend": 2 ** 32}, ValueError),
            ({"rtsOnSend": 1}, TypeError),
            ({"delayAfterSend": True}, TypeError),
            ({"delayAfterSend": 1.5}, TypeError),
            ({1: True}, TypeError),
            ([("rtsOnSend", True)], TypeError),
            ("on", TypeError),
        ]
        for value, error in cases:
            with self.subTest(value=value):
                with self.assertRaises(error):
                    bus.rs485 = value
                self.assertIsNone(bus.rs485)
                self.assertEqual(standin.sets(), [])
                self.assertEqual(driver_mode(self.sim.path), (0, 0, 0))


@unittest.skipIf(REAL_DEVICE, "needs a pseudo-terminal")
class NoModeInTheDriver(WithSimulator):
    def test_a_pseudo_terminal_has_none_and_the_line_stays(self):
        os.environ.pop("PYVARN_RS485_STANDIN_DIR", None)
        bus = self.open()
        fd = os.open(self.sim.path, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
        self.addCleanup(os.close, fd)
        line = termios.tcgetattr(fd)
        with self.assertRaises(pyvarn.ErrFatal) as caught:
            bus.rs485 = {"rtsOnSend": True}
        self.assertEqual(caught.exception.errno, errno.ENOTTY)
        self.assertEqual(str(caught.exception), "no RS-485 mode in the driver of %s: USB adapters turn the line "
                         "themselves (leave rs485 unset)" % self.sim.path)
        self.assertEqual(caught.exception.device, self.sim.path)
        self.assertIsNone(bus.rs485)
        self.assertEqual(termios.tcgetattr(fd), line)
        self.assertEqual(bus.askByte(5, 0x10), 42)


@needs_standin
class AfterAReconnect(unittest.TestCase):
    def test_set_again_on_the_device_that_came_back(self):
        standin = StandIn(self)
        plug = Plug(0.3)
        self.addCleanup(plug.stop)
        bus = pyvarn.RS485(plug.link, 230)
        self.addCleanup(bus.close)
        bus.timeout = ANSWER_WINDOW
        bus.reconnect = 10
        bus.rs485 = {"delayBeforeSend": 6}
        plug.unplug()
        with self.assertRaises(pyvarn.ErrFatal):  # the call that finds it gone
            bus.askByte(5, 0x10)
        self.assertEqual(driver_mode(plug.replugged()), (0, 0, 0))  # a new device starts with it off
        self.assertEqual(bus.askByte(5, 0x10), 42)
        self.assertEqual(driver_mode(plug.path), (ENABLED | RTS_ON_SEND, 6, 0))
        self.assertEqual(bus.rs485, {**DEFAULTS, "delayBeforeSend": 6})
        self.assertEqual(standin.sets(), [(ENABLED | RTS_ON_SEND, 6, 0)] * 2)
        bus.close()
        self.assertEqual(driver_mode(plug.path), (0, 0, 0))


if __name__ == "__main__":
    unittest.main()
