"""Unattended operation: a device that goes away and comes back (an unplugged adapter, a restarted
serial server) and modules that fall silent. The simulator plays the unplug: it closes its
pseudo-terminal as a pulled adapter goes, removes its link, and serves the same bus on a new one."""

import asyncio
import errno
import logging
import os
import re
import shutil
import signal
import subprocess
import tempfile
import termios
import threading
import time
import unittest

import pyvarn
from fake_sysfs import FakeSysfs
from serial_server import RAW, TELNET, ResettingServer, Ser2net
from support import ANSWER_WINDOW, REAL_DEVICE, HeldDevice, Simulator, load_tests  # noqa: F401

UNATTENDED_BUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "unattended-bus.json")
# The errors of a call that finds its device gone: the line hung up or failed, or a server left.
VANISHED = {errno.EIO, errno.ENXIO, errno.ENODEV, errno.EPIPE, errno.ECONNRESET, None}

skip_on_real_device = unittest.skipIf(REAL_DEVICE, "unplugs the simulator")


def wait_for(condition, timeout=5.0, what="a condition"):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for %s" % what)
        time.sleep(0.01)


def close_while_asking(bus, settle):
    """Closes the bus while another thread waits in askByte, settle seconds after the call began.
    Returns (the messages of what the call raised, the seconds the close took, the seconds from the
    close until the call ended)."""
    ended = []

    def call():
        try:
            bus.askByte(5, 0x10)
        except pyvarn.ErrFatal as e:
            ended.append(str(e))

    waiter = threading.Thread(target=call)
    waiter.start()
    time.sleep(settle)
    start = time.monotonic()
    bus.close()
    closed = time.monotonic() - start
    waiter.join(20)
    if waiter.is_alive():
        raise AssertionError("the call still waits 20 s after the close")
    return ended, closed, time.monotonic() - start


class Plug(Simulator):
    """varnsim under a link name in a folder of its own, unplugged and plugged in again through its
    control pipe, recording every request frame it receives."""

    def __init__(self, pause=0.3, unsolicited=False):
        self.place = tempfile.mkdtemp(prefix="pyvarn-plug-")
        self.link = os.path.join(self.place, "bus")
        self.control = os.path.join(self.place, "control")
        super().__init__(UNATTENDED_BUS, unsolicited, options=["--link", self.link, "--control", self.control,
                                                  "--replug-after", str(pause)])
        self.errors_path = self.errors.name

    def command(self, text, answer=None):
        """Sends a control command; waits for the simulator's answer on standard error, if given."""
        said = open(self.errors_path).read().count(answer) if answer else 0
        with open(self.control, "w") as pipe:
            pipe.write(text + "\n")
        if answer:
            wait_for(lambda: open(self.errors_path).read().count(answer) > said, what=answer)

    def silence(self, address):
        self.command("silent %d" % address, "module %d switched silent" % address)

    def wake(self, address):
        self.command("answer %d" % address, "module %d answers again" % address)

    def unplug(self, pause=None):
        """Pulls the adapter: returns once its link is gone."""
        self.command("unplug" if pause is None else "unplug %g" % pause)
        wait_for(lambda: not os.path.lexists(self.link), what="the unplug")

    def replugged(self):
        """Waits for the new device and returns its path."""
        self.path = self.process.stdout.readline().strip()
        wait_for(lambda: os.path.lexists(self.link), what="the link")
        return self.path

    def sent(self):
        """The number of request frames received so far."""
        time.sleep(0.05)  # a frame still arriving is recorded first
        with open(self.record) as record:
            return len(record.read().splitlines())

    def stop(self):
        super().stop()
        shutil.rmtree(self.place, ignore_errors=True)


class LinkEvents(logging.Handler):
    """The events the logger "pyvarn" reports, as (event, device)."""

    def __init__(self, test):
        super().__init__()
        self.seen = []
        logger = logging.getLogger("pyvarn")
        logger.addHandler(self)
        logger.setLevel(logging.INFO)
        test.addCleanup(logger.removeHandler, self)

    def emit(self, record):
        self.seen.append((record.pyvarn_event, record.pyvarn_device))


class WithPlug(unittest.TestCase):
    pause = 0.3
    unsolicited = False  # module 8's frames

    def setUp(self):
        self.plug = Plug(self.pause, self.unsolicited)
        self.addCleanup(self.plug.stop)
        self.events = LinkEvents(self)

    def open(self, path=None, rate=230):
        bus = pyvarn.RS485(path or self.plug.link, rate)
        self.addCleanup(bus.close)
        bus.timeout = ANSWER_WINDOW
        return bus


@skip_on_real_device
class SimulatorUnplugTest(WithPlug):
    def test_unplug_and_replug(self):
        old = self.plug.path
        fd = os.open(old, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.addCleanup(os.close, fd)
        self.plug.unplug()
        # The line hangs up, as a pulled adapter's does: reads end or fail, the link is gone.
        try:
            self.assertEqual(os.read(fd, 1), b"")
        except OSError as e:
            self.assertEqual(e.errno, errno.EIO)
        self.assertFalse(os.path.lexists(self.plug.link))
        new = self.plug.replugged()
        self.assertEqual(os.readlink(self.plug.link), new)
        bus = self.open()
        self.assertEqual(bus.askByte(5, 0x10), 42)

    def test_module_switched_silent_and_back(self):
        bus = self.open()
        self.plug.silence(6)
        with self.assertRaisesRegex(pyvarn.ErrSignal, "^DSC$"):
            bus.askByte(6, 0x10)
        self.assertEqual(bus.askByte(7, 0x10), 7)
        self.plug.wake(6)
        self.assertEqual(bus.askByte(6, 0x10), 6)


@skip_on_real_device
class SimulatorUnplugFramesTest(WithPlug):
    unsolicited = True

    def test_the_modules_frames_go_on_across_the_replug(self):
        # Module 8 counts its frames up from 100: after the replug it goes on from where it was, as
        # a module on the bus does while the adapter is out, rather than starting again.
        def values(count):
            bus = self.open()
            frames = []
            while len(frames) < count:
                frame = bus.readData(2.0)
                self.assertIsNotNone(frame, "no frame from module 8 in 2 s")
                frames.append(frame[2][0])
            bus.close()
            return frames

        before = values(3)
        self.plug.unplug()
        self.plug.replugged()
        after = values(3)
        self.assertGreater(after[0], before[-1], (before, after))


@skip_on_real_device
class ReconnectTest(WithPlug):
    def saw_it_go(self, bus):
        """The call that finds the device gone raises ErrFatal, as without reconnect."""
        with self.assertRaises(pyvarn.ErrFatal) as seen:
            bus.askByte(5, 0x10)
        self.assertIn(seen.exception.errno, VANISHED, seen.exception)
        return seen.exception

    def test_off_the_object_stays_failed(self):
        bus = self.open()
        self.assertEqual(bus.reconnect, 0)
        self.plug.unplug()
        self.saw_it_go(bus)
        self.plug.replugged()
        with self.assertRaises(pyvarn.ErrFatal):
            bus.askByte(5, 0x10)
        self.assertIsNone(bus.away)
        self.assertEqual(self.events.seen, [])

    def test_on_the_next_call_after_the_replug_answers(self):
        bus = self.open()
        bus.reconnect = 10
        self.assertEqual(bus.askByte(5, 0x10), 42)
        sent = bus.txCount
        self.plug.unplug()
        self.saw_it_go(bus)
        self.assertIsNotNone(bus.away)
        self.assertFalse(bus.closed)
        new = self.plug.replugged()
        self.assertEqual(bus.askByte(5, 0x10), 42)
        self.assertIsNone(bus.away)
        self.assertFalse(bus.closed)
        self.assertGreater(bus.txCount, sent)  # counters go on
        self.assertEqual(bus.timeout, ANSWER_WINDOW)
        # The new device is in raw mode at the object's rate.
        fd = os.open(new, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            attributes = termios.tcgetattr(fd)
        finally:
            os.close(fd)
        self.assertEqual((attributes[4], attributes[5]), (termios.B230400, termios.B230400))
        self.assertFalse(attributes[3] & (termios.ICANON | termios.ECHO | termios.ISIG))
        self.assertFalse(attributes[1] & termios.OPOST)
        self.assertEqual(self.events.seen, [("lost", self.plug.link), ("back", self.plug.link)])

    def test_the_wait_while_away_is_bounded(self):
        bus = self.open()
        bus.reconnect = 0.5
        self.plug.unplug(pause=60)
        self.saw_it_go(bus)
        start = time.monotonic()
        with self.assertRaises(pyvarn.ErrFatal) as gone:
            bus.askByte(5, 0x10)
        self.assertLess(time.monotonic() - start, 5)
        self.assertRegex(str(gone.exception),
                         r"^%s is gone since \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \(unplugged\?\); waited 0\.5 s$" %
                         re.escape(self.plug.link))
        went = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(int(bus.away)))
        self.assertIn(" since %s " % went, str(gone.exception))
        self.assertEqual(gone.exception.errno, errno.ENODEV)
        self.assertIsNotNone(bus.away)

    def test_close_ends_the_wait(self):
        bus = self.open()
        bus.reconnect = 60
        self.plug.unplug(pause=60)
        self.saw_it_go(bus)
        ended, _, took = close_while_asking(bus, 0.3)
        self.assertLess(took, 5)
        self.assertEqual(ended, ["Device is closed"])

    def test_a_signal_handler_that_raises_ends_the_wait(self):
        # As Ctrl-C does with KeyboardInterrupt.
        class Stop(Exception):
            pass

        def stop(signum, frame):
            raise Stop()

        bus = self.open()
        bus.reconnect = 60
        self.plug.unplug(pause=60)
        self.saw_it_go(bus)
        previous = signal.signal(signal.SIGALRM, stop)
        self.addCleanup(signal.signal, signal.SIGALRM, previous)
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        start = time.monotonic()
        with self.assertRaises(Stop):
            bus.askByte(5, 0x10)
        self.assertLess(time.monotonic() - start, 5)
        self.assertIsNotNone(bus.away)

    def test_readData_waits_for_the_device_too(self):
        bus = self.open()
        bus.reconnect = 10
        self.plug.unplug()
        with self.assertRaises(pyvarn.ErrFatal):
            bus.readData(0.5)
        self.plug.replugged()
        self.assertIsNone(bus.readData(0.05))
        self.assertEqual(bus.askByte(5, 0x10), 42)


@skip_on_real_device
class KernelNameTest(WithPlug):
    """A device named by its kernel name (not a link), as /dev/ttyUSB0 is: reopened
    only while the same adapter is behind it, as the fake sysfs tree tells."""

    def node(self):
        """The simulator's current terminal under a name of the test's own that is no link, as
        /dev/ttyUSB0 is: a bind mount of it (a device node made elsewhere would not open a
        pseudo-terminal)."""
        path = os.path.join(self.folder, "ttyUSB0")
        if os.path.ismount(path):
            subprocess.run(["umount", "--lazy", path], check=True)
        open(path, "a").close()
        if subprocess.run(["mount", "--bind", self.plug.path, path], stderr=subprocess.DEVNULL).returncode:
            raise PermissionError("mount --bind")
        return path

    def setUp(self):
        super().setUp()
        self.folder = tempfile.mkdtemp(prefix="pyvarn-node-")
        self.addCleanup(shutil.rmtree, self.folder)
        try:
            self.node()
        except (PermissionError, FileNotFoundError):
            self.skipTest("a bind mount needs root")
        self.addCleanup(lambda: os.path.ismount(self.folder + "/ttyUSB0") and
                        subprocess.run(["umount", "--lazy", self.folder + "/ttyUSB0"]))
        self.trees = []
        self.addCleanup(lambda: [tree.remove() for tree in self.trees])
        previous = os.environ.get("PYVARN_SYSFS_ROOT")
        self.addCleanup(lambda: os.environ.pop("PYVARN_SYSFS_ROOT") if previous is None
                        else os.environ.__setitem__("PYVARN_SYSFS_ROOT", previous))

    def adapter(self, serial):
        """The fake sysfs tree in use from now on: ttyUSB0 is the FTDI adapter with this serial
        number, or no USB device at all for None."""
        tree = FakeSysfs()
        self.trees.append(tree)
        if serial:
            tree.ftdi(serial)
        os.environ["PYVARN_SYSFS_ROOT"] = tree.sys

    def test_the_same_adapter_or_none(self):
        cases = [
            # identity at open, identity after the replug, outcome
            ("A10K1234", "A10K1234", 42),
            ("A10K1234", "B20X9999", "a different adapter is now {node} (usb 0403:6001 serial B20X9999 port "
                                     "1-2, not usb 0403:6001 serial A10K1234 port 1-2): not reopened"),
            (None, None, 42),  # no USB identity (a pseudo-terminal, a built-in port): by name
        ]
        for before, after, outcome in cases:
            with self.subTest(before=before, after=after):
                self.adapter(before)
                node = self.node()
                bus = self.open(node)
                bus.reconnect = 10
                self.assertEqual(bus.askByte(5, 0x10), 42)
                self.plug.unplug()
                with self.assertRaises(pyvarn.ErrFatal):
                    bus.askByte(5, 0x10)
                self.plug.replugged()
                self.node()
                self.adapter(after)
                del self.events.seen[:]
                if outcome == 42:
                    self.assertEqual(bus.askByte(5, 0x10), 42)
                    self.assertEqual([event for event, _ in self.events.seen], ["back"])
                else:
                    with self.assertRaises(pyvarn.ErrFatal) as refused:
                        bus.askByte(5, 0x10)
                    self.assertEqual(str(refused.exception), outcome.format(node=node))
                    self.assertEqual(self.events.seen, [("refused", node)])
                    self.assertIsNotNone(bus.away)
                bus.close()


@skip_on_real_device
class OtherAdapterTest(WithPlug):
    """Without root: the simulator's own terminal, a kernel name as /dev/ttyUSB0 is, given a USB
    identity by a fake sysfs tree. Another adapter found under the name is refused before any
    open."""

    def test_refused_with_the_text(self):
        name = os.path.basename(self.plug.path)
        trees = []
        self.addCleanup(lambda: [tree.remove() for tree in trees])
        previous = os.environ.get("PYVARN_SYSFS_ROOT")
        self.addCleanup(lambda: os.environ.pop("PYVARN_SYSFS_ROOT") if previous is None
                        else os.environ.__setitem__("PYVARN_SYSFS_ROOT", previous))
        for serial in ("A10K1234", "B20X9999"):
            trees.append(FakeSysfs())
            trees[-1].ftdi(serial, name)
        os.environ["PYVARN_SYSFS_ROOT"] = trees[0].sys
        bus = self.open(self.plug.path)
        bus.reconnect = 10
        self.assertEqual(bus.askByte(5, 0x10), 42)
        self.plug.unplug()
        with self.assertRaises(pyvarn.ErrFatal):
            bus.askByte(5, 0x10)
        os.environ["PYVARN_SYSFS_ROOT"] = trees[1].sys
        with self.assertRaises(pyvarn.ErrFatal) as refused:
            bus.askByte(5, 0x10)
        self.assertEqual(str(refused.exception), "a different adapter is now %s (usb 0403:6001 serial B20X9999 "
                         "port 1-2, not usb 0403:6001 serial A10K1234 port 1-2): not reopened" % self.plug.path)
        self.assertEqual(self.events.seen[-1], ("refused", self.plug.path))
        self.assertIsNotNone(bus.away)


@skip_on_real_device
class ServerRestartTest(unittest.TestCase):
    """ser2net stopped and started again on the same port."""

    def test_the_next_call_after_the_restart_answers(self):
        for kind in (RAW, TELNET):
            with self.subTest(kind=kind):
                sim = Simulator()
                self.addCleanup(sim.stop)
                server = Ser2net(sim.path, kind)
                self.addCleanup(server.close)
                bus = pyvarn.RS485(server.url, 115)
                self.addCleanup(bus.close)
                bus.timeout = ANSWER_WINDOW
                bus.reconnect = 0.5
                self.assertEqual(bus.askByte(5, 0x10), 255)
                server.stop()
                with self.assertRaises(pyvarn.ErrFatal) as seen:
                    bus.askByte(5, 0x10)
                self.assertIn(seen.exception.errno, VANISHED, seen.exception)
                # While the server is down: its connect error, after the bounded wait.
                with self.assertRaises(pyvarn.ErrFatal) as refused:
                    bus.askByte(5, 0x10)
                self.assertEqual(refused.exception.errno, errno.ECONNREFUSED, refused.exception)
                self.assertIn("waited", str(refused.exception))
                bus.reconnect = 10
                server.start(server.port)
                self.assertEqual(bus.askByte(5, 0x10), 255)
                self.assertIsNone(bus.away)


@skip_on_real_device
class ServerDyingOnRestartTest(unittest.TestCase):
    """ser2net restarting: the server on its way down still accepts a connection and resets it at
    once, then the new one serves. One restart is one loss, for both drivers."""

    def test_a_connection_that_dies_right_after_the_reconnect_is_the_same_absence(self):
        for awaited in (False, True):
            with self.subTest(awaited=awaited):
                events = LinkEvents(self)
                sim = Simulator()
                self.addCleanup(sim.stop)
                server = Ser2net(sim.path, RAW)
                self.addCleanup(server.close)
                outcome = (self.awaited if awaited else self.blocking)(server)
                self.assertEqual(outcome["first"], 255)
                self.assertIn(outcome["found gone"], VANISHED)
                # The call after the restart waited through the dying server and answered.
                self.assertEqual(outcome["after"], 255)
                self.assertIsNone(outcome["away after"])
                self.assertTrue(outcome["away while waiting"])
                self.assertEqual(set(outcome["away while waiting"]), {outcome["lost at"]})
                self.assertEqual([event for event, _ in events.seen], ["lost", "back"])

    def restart(self, server, resetting):
        """The dying server gives way to ser2net again, on the same port, 1.5 s from now."""
        def back():
            resetting.close()
            server.start(server.port)

        timer = threading.Timer(1.5, back)
        timer.start()
        self.addCleanup(timer.join)
        return timer

    def blocking(self, server):
        bus = pyvarn.RS485(server.url, 115)
        self.addCleanup(bus.close)
        bus.timeout = ANSWER_WINDOW
        bus.reconnect = 20
        outcome = {"first": bus.askByte(5, 0x10)}
        server.stop()
        resetting = ResettingServer(server.port)
        self.addCleanup(resetting.close)
        with self.assertRaises(pyvarn.ErrFatal) as seen:
            bus.askByte(5, 0x10)
        outcome["found gone"] = seen.exception.errno
        outcome["lost at"] = bus.away
        self.restart(server, resetting)
        outcome["away while waiting"] = [bus.away]  # a blocking call holds the object meanwhile
        outcome["after"] = bus.askByte(5, 0x10)
        outcome["away after"] = bus.away
        return outcome

    def awaited(self, server):
        async def scenario():
            async with pyvarn.AsyncRS485(server.url, 115) as bus:
                bus.timeout = ANSWER_WINDOW
                bus.reconnect = 20
                outcome = {"first": await bus.askByte(5, 0x10)}
                server.stop()
                resetting = ResettingServer(server.port)
                self.addCleanup(resetting.close)
                with self.assertRaises(pyvarn.ErrFatal) as seen:
                    await bus.askByte(5, 0x10)
                outcome["found gone"] = seen.exception.errno
                outcome["lost at"] = bus.away
                self.restart(server, resetting)
                call = asyncio.ensure_future(bus.askByte(5, 0x10))
                seen_away = []
                while not call.done():
                    seen_away.append(bus.away)
                    await asyncio.sleep(0.05)
                outcome["away while waiting"] = seen_away
                outcome["after"] = await call
                outcome["away after"] = bus.away
                return outcome

        return asyncio.run(scenario())


@skip_on_real_device
class ReopenWhileHeldTest(WithPlug):
    """The adapter comes back while another program holds it: the reopen waits for the device's
    turn, and a close ends that wait at once."""

    def test_close_ends_the_wait_for_the_turn_inside_a_reopen(self):
        for awaited in (False, True):
            with self.subTest(awaited=awaited):
                ended, took = (self.awaited if awaited else self.blocking)()
                self.holder.stop()
                self.assertEqual(ended, "Device is closed")
                self.assertLess(took, 3)  # the lock timeout is 8 s

    def held_after_the_replug(self):
        """Waits for the adapter to come back; another program takes it then."""
        self.plug.replugged()
        self.holder = HeldDevice(self.plug.link)
        self.addCleanup(self.holder.stop)

    def blocking(self):
        bus = self.open()
        bus.reconnect = 60
        bus.lockTimeout = 8
        self.plug.unplug()
        with self.assertRaises(pyvarn.ErrFatal):
            bus.askByte(5, 0x10)
        self.held_after_the_replug()
        ended, took, _ = close_while_asking(bus, 0.5)
        return ended[0], took

    def awaited(self):
        async def scenario():
            bus = pyvarn.AsyncRS485(self.plug.link, 230)
            await bus.open()
            bus.reconnect = 60
            bus.lockTimeout = 8
            self.plug.unplug()
            with self.assertRaises(pyvarn.ErrFatal):
                await bus.askByte(5, 0x10)
            self.held_after_the_replug()
            waiting = asyncio.ensure_future(bus.askByte(5, 0x10))
            await asyncio.sleep(0.5)
            start = time.monotonic()
            await bus.close()
            took = time.monotonic() - start
            with self.assertRaises(pyvarn.ErrFatal) as ended:
                await waiting
            return str(ended.exception), took

        return asyncio.run(scenario())


@skip_on_real_device
class AwaitedReconnectTest(WithPlug):
    pause = 1.0

    def test_the_loop_keeps_ticking_while_the_device_is_away(self):
        async def scenario():
            bus = pyvarn.AsyncRS485(self.plug.link, 230)
            async with bus:
                bus.timeout = ANSWER_WINDOW
                bus.reconnect = 10
                self.assertEqual(await bus.askByte(5, 0x10), 42)
                self.plug.unplug()
                with self.assertRaises(pyvarn.ErrFatal):
                    await bus.askByte(5, 0x10)
                self.assertIsNotNone(bus.away)
                ticks = 0

                async def tick():
                    nonlocal ticks
                    while True:
                        ticks += 1
                        await asyncio.sleep(0.01)

                ticker = asyncio.ensure_future(tick())
                start = time.monotonic()
                value = await bus.askByte(5, 0x10)
                waited = time.monotonic() - start
                ticker.cancel()
                self.assertEqual(value, 42)
                self.assertGreater(waited, 0.5)  # it did wait for the replug
                # A loop blocked by the wait would have ticked once or twice.
                self.assertGreater(ticks, 10)
                self.assertIsNone(bus.away)

        asyncio.run(scenario())
        self.assertEqual([event for event, _ in self.events.seen], ["lost", "back"])

    def test_attributes_read_while_the_helper_opens_the_device_again(self):
        # The loop copies the trace over and over while the helper swaps in a fresh transport, many
        # times: a copy from the transport that went shows in the sanitized build. The trace is long
        # (every try of a refused request) so that each copy takes a while; readData's failure
        # leaves it as it is.
        async def scenario():
            async with pyvarn.AsyncRS485(self.plug.link, 230) as bus:
                bus.timeout = ANSWER_WINDOW
                bus.reconnect = 10
                bus.retries = 100
                with self.assertRaises(pyvarn.ErrSignal):
                    await bus.askByte(5, 0x11)
                trace = bus.logstr
                until = time.monotonic() + 6  # some 40 swaps
                while time.monotonic() < until:
                    self.plug.unplug(pause=0.1)
                    with self.assertRaises(pyvarn.ErrFatal):
                        await bus.readData()
                    waiting = asyncio.ensure_future(bus.readData(0.01))  # its helper opens the device
                    while not waiting.done():
                        for _ in range(100):
                            bus.logstr
                        await asyncio.sleep(0)
                    self.assertIsNone(await waiting)
                    self.plug.replugged()
                    self.assertEqual((bus.logstr, bus.timeout), (trace, ANSWER_WINDOW))

        asyncio.run(scenario())

    def test_close_ends_the_wait(self):
        async def scenario():
            bus = pyvarn.AsyncRS485(self.plug.link, 230)
            await bus.open()
            bus.reconnect = 60
            self.plug.unplug(pause=60)
            with self.assertRaises(pyvarn.ErrFatal):
                await bus.askByte(5, 0x10)
            waiting = asyncio.ensure_future(bus.askByte(5, 0x10))
            await asyncio.sleep(0.3)
            start = time.monotonic()
            await bus.close()
            with self.assertRaisesRegex(pyvarn.ErrFatal, "Device is closed") as ended:
                await waiting
            self.assertLess(time.monotonic() - start, 5)
            self.assertEqual((ended.exception.address, ended.exception.command), (5, 0x10))

        asyncio.run(scenario())


@skip_on_real_device
class SilentModulesTest(WithPlug):
    def drivers(self):
        """Both drivers on the simulator: (name, object, run) where run(call) gives its result."""
        bus = self.open()
        yield "RS485", bus, lambda call: call
        bus.close()
        loop = asyncio.new_event_loop()
        self.addCleanup(loop.close)
        awaited_bus = pyvarn.AsyncRS485(self.plug.link, 230)
        loop.run_until_complete(awaited_bus.open())
        awaited_bus.timeout = ANSWER_WINDOW
        yield "AsyncRS485", awaited_bus, loop.run_until_complete
        loop.run_until_complete(awaited_bus.close())

    def test_which_outcomes_are_tried_again(self):
        cases = [
            # method, command, outcome, requests sent with retries = 2
            ("askByte", 0x10, 42, 1),
            ("askByte", 0x11, "NAK", 3),
            ("askByte", 0x12, "COL", 3),
            ("askByte", 0x13, "DSC", 3),
            ("askByte", 0x14, "EER", 3),
            ("askByte", 0x15, "ACN", 1),
            ("askData", 0x16, b"", 1),  # NOD
            ("sendSimpleCommand", 0x17, pyvarn.RS485.BUSY, 1),  # ACW
        ]
        for name, bus, run in self.drivers():
            bus.retries = 2
            for method, command, outcome, requests in cases:
                with self.subTest(driver=name, command=command):
                    before, counted = self.plug.sent(), bus.txCount
                    if isinstance(outcome, str):
                        with self.assertRaisesRegex(pyvarn.ErrSignal, "^%s$" % outcome) as refused:
                            run(getattr(bus, method)(5, command))
                        trace = refused.exception.trace
                    else:
                        self.assertEqual(run(getattr(bus, method)(5, command)), outcome)
                        trace = bus.logstr
                    self.assertEqual(self.plug.sent() - before, requests)
                    self.assertEqual(bus.txCount - counted, requests)
                    self.assertEqual(trace.count("-> 05 %02x" % command), requests, trace)

    def test_an_offline_module_costs_no_request_until_its_probe(self):
        for name, bus, run in self.drivers():
            with self.subTest(driver=name):
                self.plug.silence(6)
                bus.retries = 3
                bus.offlineAfter = 2
                bus.probeInterval = 1.0
                for _ in range(2):
                    with self.assertRaisesRegex(pyvarn.ErrSignal, "^DSC$") as missed:
                        run(bus.askByte(6, 0x10))
                    self.assertIsNone(missed.exception.offlineSince)
                since = bus.offline[6]
                self.assertLessEqual(abs(since - time.time()), 5)
                self.assertEqual(list(bus.offline), [6])
                before = self.plug.sent()
                with self.assertRaisesRegex(pyvarn.ErrSignal, "^DSC$") as refused:
                    run(bus.askByte(6, 0x10))
                self.assertEqual(refused.exception.offlineSince, since)
                self.assertEqual(refused.exception.trace, "")
                self.assertEqual(run(bus.askByte(7, 0x10)), 7)  # other modules as ever
                self.assertEqual(self.plug.sent() - before, 1)
                # The probe: one request, no retries, once the interval has passed.
                time.sleep(1.1)
                with self.assertRaisesRegex(pyvarn.ErrSignal, "^DSC$"):
                    run(bus.askByte(6, 0x10))
                self.assertEqual(self.plug.sent() - before, 2)
                with self.assertRaisesRegex(pyvarn.ErrSignal, "^DSC$"):
                    run(bus.askByte(6, 0x10))
                self.assertEqual(self.plug.sent() - before, 2)
                # An answer to the next probe puts it back online.
                self.plug.wake(6)
                time.sleep(1.1)
                self.assertEqual(run(bus.askByte(6, 0x10)), 6)
                self.assertEqual(bus.offline, {})
                self.assertEqual(run(bus.askByte(6, 0x10)), 6)

    def test_a_command_left_unanswered_does_not_take_its_module_offline(self):
        # Module 5 never answers 0x13; asked three times between two of its answers to 0x10, with
        # offlineAfter 2, each call of 0x13 is that call's DSC and the module stays online. Silent
        # as a whole it goes offline, and its probe goes with 0x10, never with 0x13.
        for name, bus, run in self.drivers():
            with self.subTest(driver=name):
                bus.offlineAfter = 2
                bus.probeInterval = 1.0
                for _ in range(3):
                    self.assertEqual(run(bus.askByte(5, 0x10)), 42)
                    for _ in range(3):
                        with self.assertRaisesRegex(pyvarn.ErrSignal, "^DSC$") as missed:
                            run(bus.askByte(5, 0x13))
                        self.assertIsNone(missed.exception.offlineSince)
                self.assertEqual(bus.offline, {})
                self.plug.silence(5)
                with self.assertRaisesRegex(pyvarn.ErrSignal, "^DSC$"):
                    run(bus.askByte(5, 0x10))
                self.assertEqual(list(bus.offline), [5])
                before = self.plug.sent()
                time.sleep(1.1)
                with self.assertRaisesRegex(pyvarn.ErrSignal, "^DSC$") as refused:
                    run(bus.askByte(5, 0x13))
                self.assertIsNotNone(refused.exception.offlineSince)
                self.assertEqual(self.plug.sent() - before, 0)
                self.plug.wake(5)
                self.assertEqual(run(bus.askByte(5, 0x10)), 42)  # the probe
                self.assertEqual(self.plug.sent() - before, 1)
                self.assertEqual(bus.offline, {})

    def test_a_silent_module_does_not_hold_up_another(self):
        # Awaited calls made together: the retries of the silent module's call queue behind the
        # call to another module, which is answered first.
        self.plug.silence(6)

        async def scenario():
            async with pyvarn.AsyncRS485(self.plug.link, 230) as bus:
                bus.timeout = ANSWER_WINDOW
                bus.retries = 3
                finished = []

                async def ask(address):
                    try:
                        await bus.askByte(address, 0x10)
                    except pyvarn.ErrSignal:
                        pass
                    finished.append(address)

                await asyncio.gather(ask(6), ask(7))
                return finished

        self.assertEqual(asyncio.run(scenario()), [7, 6])

    def test_settings_are_checked(self):
        bus = self.open()
        self.assertEqual((bus.retries, bus.offlineAfter, bus.probeInterval, bus.reconnect), (0, 0, 5.0, 0))
        for name, value, error in [("retries", -1, pyvarn.ErrFatal), ("retries", 101, pyvarn.ErrFatal),
                                   ("offlineAfter", -1, pyvarn.ErrFatal), ("probeInterval", 0, ValueError),
                                   ("reconnect", -1, ValueError), ("reconnect", float("nan"), ValueError)]:
            with self.subTest(name=name, value=value):
                with self.assertRaises(error):
                    setattr(bus, name, value)
        bus.reconnect = float("inf")
        self.assertEqual(bus.reconnect, float("inf"))


if __name__ == "__main__":
    unittest.main()
