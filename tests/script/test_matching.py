"""Every answer belongs to its own request: a late answer, a late signal or another module's frame
never becomes the answer of a later call, nor a frame that readData returns. The peer answers on a
timetable, late where the test says so, whatever the master sends meanwhile."""

import asyncio
import unittest

import pyvarn
from scripted_peer import ScriptedPeer
from serial_server import HAVE_SER2NET, RAW, Ser2net
from support import load_tests  # noqa: F401 (unittest's hook)

# The answer window of these tests, and answers that come well after it: generous, for a loaded
# machine, and in the proportions of a 50 ms window and an answer 70 ms late.
WINDOW = 0.2
LATE_MS = 280           # inside the wait before the next request: discarded before it goes out
LATER_MS = 480          # after that wait, inside the next request's window: passed over there
OWN_AFTER_MS = 120      # the next request's own answer, behind the late one


class Peer:
    def peer(self, plan):
        peer = ScriptedPeer(plan)
        self.addCleanup(peer.stop)
        return peer

    def open(self, path):
        bus = pyvarn.RS485(path, 115)
        self.addCleanup(bus.close)
        bus.timeout = WINDOW
        return bus


class LateAnswers(Peer, unittest.TestCase):
    def test_the_next_call_gets_its_own_answer(self):
        """askByte(5, 0x10) gets no answer in its window; its answer comes late. The next call,
        askData(5, 0x14), returns its own answer, however the late one lands."""
        timings = [("late answer before the next request", LATE_MS, OWN_AFTER_MS),
                   ("late answer inside the next window", LATER_MS, OWN_AFTER_MS)]
        callers = ["same object", "another object", "awaited object"]
        for name, late, own in timings:
            for caller in callers:
                with self.subTest(timing=name, caller=caller):
                    peer = self.peer([[[late, "05 10 2a"]], [[own, "05 14 43 4c"]]])
                    bus = self.open(peer.path)
                    with self.assertRaisesRegex(pyvarn.ErrSignal, "^DSC$"):
                        bus.askByte(5, 0x10)
                    if caller == "same object":
                        self.assertEqual(bus.askData(5, 0x14), b"CL")
                        trace = bus.logstr
                    elif caller == "another object":
                        other = self.open(peer.path)
                        self.assertEqual(other.askData(5, 0x14), b"CL")
                        trace = other.logstr
                    else:
                        trace = asyncio.run(self.awaited(peer.path))
                    self.assertRegex(trace, r"^-> 05 14 <- (\(05 10 2a\) )?43 4c $")

    async def awaited(self, path):
        async with pyvarn.AsyncRS485(path, 115) as bus:
            bus.timeout = WINDOW
            self.assertEqual(await bus.askData(5, 0x14), b"CL")
            return bus.logstr

    def test_a_silent_module_stays_silent(self):
        for late in [LATE_MS, LATER_MS]:
            with self.subTest(late=late):
                bus = self.open(self.peer([[[late, "05 10 2a"]]]).path)
                with self.assertRaisesRegex(pyvarn.ErrSignal, "^DSC$"):
                    bus.askByte(5, 0x10)
                with self.assertRaisesRegex(pyvarn.ErrSignal, "^DSC$"):
                    bus.askByte(7, 0x10)

    def test_a_late_acknowledgement_does_not_make_another_command_succeed(self):
        bus = self.open(self.peer([[[LATE_MS, "87"]]]).path)
        with self.assertRaisesRegex(pyvarn.ErrSignal, "^DSC$"):
            bus.sendSimpleCommand(5, 0x01)
        with self.assertRaisesRegex(pyvarn.ErrSignal, "^DSC$"):
            bus.sendSimpleCommand(7, 0x01)


class PassedOver(Peer):
    """Frames that are not the request's answer, in its window; `url` turns the peer's path into
    what the object opens."""

    def url(self, path):
        return path

    def test_frames_of_others_are_passed_over(self):
        cases = [
            # answer on the line, outcome, trace, frames passed over
            ("06 10 01|05 10 2a", 0x2A, "-> 05 10 <- (06 10 01) 2a ", 1),
            ("05 11 2a", "DSC", "-> 05 10 <- (05 11 2a) DSC ", 1),
            ("e5 10 2a", 0x2A, "-> 05 10 <- 2a ", 0),  # sequence bits and bit 7 are not compared
        ]
        for answer, outcome, trace, passed in cases:
            with self.subTest(answer=answer):
                bus = self.open(self.url(self.peer([[[0, answer]]]).path))
                if outcome == "DSC":
                    with self.assertRaisesRegex(pyvarn.ErrSignal, "^DSC$"):
                        bus.askByte(5, 0x10)
                else:
                    self.assertEqual(bus.askByte(5, 0x10), outcome)
                self.assertEqual(bus.logstr, trace)
                self.assertEqual(bus.strayCount, passed)
                bus.close()

    def test_raw_requests_are_matched_on_their_first_two_bytes(self):
        bus = self.open(self.url(self.peer([[[0, "05 11 01|05 10 02"]], [[0, "06 10 01"]]]).path))
        self.assertEqual(bus.askRaw(b"\x05\x10\x33"), b"\x02")
        self.assertEqual(bus.askRaw(b"\x05"), b"\x01")  # one byte names no command: not matched


class PassedOverOnATerminal(PassedOver, unittest.TestCase):
    pass


@unittest.skipUnless(HAVE_SER2NET, "needs ser2net")
class PassedOverThroughSer2net(PassedOver, unittest.TestCase):
    def url(self, path):
        server = Ser2net(path, RAW)
        self.addCleanup(server.close)
        return server.url


class Reception(Peer, unittest.TestCase):
    def test_a_late_answer_is_no_frame_and_other_modules_frames_stay(self):
        # The first request's answer comes 0.5 s after its window; the second request (to module
        # 3, absent) is followed at once by a frame module 7 sends on its own.
        peer = self.peer([[[int(WINDOW * 1000) + 500, "25 10 2a 00"]],
                          [[int(WINDOW * 1000) + 10, "27 40 08 09"]]])
        bus = self.open(peer.path)
        with self.assertRaisesRegex(pyvarn.ErrSignal, "^DSC$"):
            bus.askByte(5, 0x10)
        self.assertIsNone(bus.readData(timeout=1.0))
        self.assertEqual(bus.strayCount, 1)
        with self.assertRaisesRegex(pyvarn.ErrSignal, "^DSC$"):
            bus.askByte(3, 0x10)
        self.assertEqual(bus.readData(timeout=1.0), (7, 1, [0x0908]))


if __name__ == "__main__":
    unittest.main()
