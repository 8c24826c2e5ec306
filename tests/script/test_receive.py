"""Frames that modules send on their own, as a script receives them: readData and resetData."""

import math
import os
import subprocess
import sys
import threading
import time
import unittest

import pyvarn
from support import BareLine, Simulator, crc8, load_tests, needs_simulator

UNSOLICITED_BUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "unsolicited-bus.json")


def slip(raw):
    return raw.replace(b"\xdb", b"\xdb\xdd").replace(b"\xc0", b"\xdb\xdc") + b"\xc0"


def frame(address, seq, values, command=0x40, broken=False):
    """The wire form of an unsolicited data frame: sequence number in bits 5..6 of the address byte,
    values low byte first."""
    raw = bytes([address | seq << 5, command]) + b"".join(v.to_bytes(2, "little") for v in values)
    return slip(raw + bytes([crc8(raw) ^ (0x5A if broken else 0)]))


class ReceivingOnALine(unittest.TestCase):
    """Frames written on a bare line by the test, which plays the module."""

    def setUp(self):
        self.line = BareLine()
        self.addCleanup(self.line.close)
        self.bus = pyvarn.RS485(self.line.path, 115)
        self.addCleanup(self.bus.close)

    def send(self, wire):
        os.write(self.line.master, wire)
        time.sleep(0.02)  # arrived on the other side

    def test_frames_in_order_give_address_count_and_values(self):
        self.assertIsNone(self.bus.readData())
        for seq in [1, 2, 3, 0, 1]:
            self.send(frame(7, seq, [0x1234, seq, 0xC0DB]))
        for count, seq in enumerate([1, 2, 3, 0, 1], start=1):
            self.assertEqual(self.bus.readData(), (7, count, [0x1234, seq, 0xC0DB]))
        self.assertIsNone(self.bus.readData())
        self.assertEqual(self.line.written(), b"")  # receiving sends nothing

    def test_broken_and_lost_frames_show_as_gaps(self):
        cases = [
            # (sequence numbers sent, broken ones), what readData gives
            ("broken frame skipped", [(1, False), (2, True), (3, False)], [(1, 1), (3, 3)]),
            ("lost frame", [(1, False), (3, False), (0, False)], [(1, 1), (3, 3), (0, 4)]),
            ("too short to hold a value", [(1, None), (2, False)], [(2, 2)]),
        ]
        for name, sent, expected in cases:
            with self.subTest(name):
                self.bus.resetData()
                for seq, broken in sent:
                    self.send(frame(12, seq, [] if broken is None else [seq], broken=bool(broken)))
                got = []
                while (received := self.bus.readData()) is not None:
                    got.append(received)
                self.assertEqual(got, [(12, count, [seq]) for seq, count in expected])

    def test_frame_in_pieces(self):
        wire = frame(3, 1, [500, 600, 700])
        self.send(wire[:4])
        self.assertIsNone(self.bus.readData())
        self.send(wire[4:])
        self.assertEqual(self.bus.readData(), (3, 1, [500, 600, 700]))

    def test_wait_collects_pieces_another_process_sends(self):
        wire = frame(3, 1, [500, 600, 700])
        peer = subprocess.Popen(
            [sys.executable, "-c",
             "import os, sys, time\n"
             "fd = int(sys.argv[1])\n"
             "for piece in sys.argv[2:]:\n"
             "    time.sleep(0.1)\n"
             "    os.write(fd, bytes.fromhex(piece))\n",
             str(self.line.master), wire[:3].hex(), wire[3:7].hex(), wire[7:].hex()],
            pass_fds=[self.line.master])
        self.addCleanup(peer.wait)
        self.addCleanup(peer.kill)
        self.assertEqual(self.bus.readData(timeout=5), (3, 1, [500, 600, 700]))

    def test_reset_forgets_count_and_partial_frame(self):
        self.send(frame(4, 2, [1]) + frame(4, 3, [2])[:3])
        self.assertEqual(self.bus.readData(), (4, 2, [1]))
        self.bus.resetData()
        self.send(frame(4, 1, [3]))
        self.assertEqual(self.bus.readData(), (4, 1, [3]))

    def test_noise_without_end_byte_does_not_deafen_reception(self):
        # 200 bytes without an end byte cannot be a frame; what follows them is heard again.
        self.send(bytes(range(1, 201)) + frame(6, 1, [1]) + frame(6, 2, [2]))
        self.assertEqual(self.bus.readData(timeout=2), (6, 2, [2]))

    def test_timeout_range(self):
        for timeout in [-0.001, 10.001, math.nan, math.inf]:
            with self.subTest(timeout=timeout):
                with self.assertRaises(ValueError):
                    self.bus.readData(timeout)
        self.assertIsNone(self.bus.readData(timeout=0.05))

    def test_closed_object(self):
        self.bus.close()
        for call in [self.bus.readData, self.bus.resetData]:
            with self.subTest(call.__name__):
                with self.assertRaises(pyvarn.ErrFatal):
                    call()


@needs_simulator
class ReceivingFromTheSimulator(unittest.TestCase):
    def test_sequence_numbers_and_broken_frames(self):
        sim = Simulator(UNSOLICITED_BUS, unsolicited=True)
        self.addCleanup(sim.stop)
        bus = pyvarn.RS485(sim.path, 115)
        self.addCleanup(bus.close)
        frames = [bus.readData(timeout=2) for _ in range(12)]
        self.assertNotIn(None, frames)
        # The k-th frame the module sent carries 99 + k and 2001 - k; every fourth is broken. Frames
        # sent before the device was open are lost, so the count runs from the sequence number of
        # the first frame received: it is k less a multiple of 4.
        offset = frames[0][2][0] - 99 - frames[0][1]
        self.assertEqual(offset % 4, 0)
        for address, count, (up, down) in frames:
            self.assertEqual((address, count + offset, down), (7, up - 99, 2100 - up))
            self.assertNotEqual((up - 99) % 4, 0)
        counts = [count for _, count, _ in frames]
        self.assertEqual(counts, sorted(counts))
        self.assertIn(2, [b - a for a, b in zip(counts, counts[1:])])  # a broken frame's gap


    def test_frames_sent_while_the_device_is_closed_are_dropped(self):
        # As a real port's driver drops what arrives while it is closed: the first reader gets no
        # burst of frames sent before it opened, and the next reader none that the last one left
        # unread. Frame k carries 99 + k, one every 20 ms from the start.
        sim = Simulator(UNSOLICITED_BUS, unsolicited=True)
        self.addCleanup(sim.stop)
        time.sleep(0.5)  # some 25 frames while nobody has the device open

        def read(count):
            bus = pyvarn.RS485(sim.path, 115)
            try:
                frames = [bus.readData(timeout=2) for _ in range(count)]
                time.sleep(0.3)  # some 15 frames arrive that this reader leaves unread
            finally:
                bus.close()
            self.assertNotIn(None, frames)
            ks = [values[0] - 99 for _, _, values in frames]
            # The count moves as the module's frame number does.
            counts = [count for _, count, _ in frames]
            self.assertEqual([c - counts[0] for c in counts], [k - ks[0] for k in ks])
            return ks

        first = read(3)
        self.assertGreater(first[0], 12)  # well past the frames of the first 0.5 s
        # The simulator learns of the close a moment after it (through inotify), where a port's
        # driver discards at once: a reader opening within that moment may still find the rest.
        time.sleep(0.1)
        second = read(3)
        self.assertGreater(second[0], first[-1] + 7, (first, second))  # past those the first reader left


class ReceivingBesideExchanges(unittest.TestCase):
    """One object waits for frames while another exchanges on the same device. A peer process plays
    the module: it answers each request after 50 ms, byte by byte (each byte a chance for the waiting
object to take it), and then sends a frame of its own."""

    PEER = (
        "import os, sys, time\n"
        "fd, answer, frames = int(sys.argv[1]), bytes.fromhex(sys.argv[2]), sys.argv[3:]\n"
        "os.set_blocking(fd, True)\n"
        "for wire in frames:\n"
        "    request = b''\n"
        "    while not request.endswith(b'\\xc0'):\n"
        "        request += os.read(fd, 64)\n"
        "    time.sleep(0.05)\n"
        "    for b in answer:\n"
        "        os.write(fd, bytes([b]))\n"
        "        time.sleep(0.005)\n"
        "    time.sleep(0.005)\n"
        "    os.write(fd, bytes.fromhex(wire))\n"
    )

    def test_waiting_never_takes_an_exchange_s_answer(self):
        line = BareLine()
        self.addCleanup(line.close)
        rounds = 5
        answer = slip(bytes([5, 0x10, 0x09, 0x03]) + bytes([crc8(bytes([5, 0x10, 0x09, 0x03]))]))
        peer = subprocess.Popen([sys.executable, "-c", self.PEER, str(line.master), answer.hex()]
                                + [frame(7, n % 4, [n]).hex() for n in range(1, rounds + 1)],
                                pass_fds=[line.master])
        self.addCleanup(peer.wait)
        self.addCleanup(peer.kill)  # first: a peer still waiting for a request
        listener = pyvarn.RS485(line.path, 115)
        self.addCleanup(listener.close)
        asker = pyvarn.RS485(line.path, 115)
        self.addCleanup(asker.close)
        asker.timeout = 1.0

        heard = []
        done = threading.Event()

        def listen():
            while not done.is_set():
                received = listener.readData(timeout=0.2)
                if received:
                    heard.append(received)

        thread = threading.Thread(target=listen)
        thread.start()
        try:
            answers = []
            for _ in range(rounds):
                answers.append(asker.askWord(5, 0x10))
                time.sleep(0.1)  # the module's own frame follows its answer
        finally:
            done.set()
            thread.join()
        self.assertEqual(answers, [0x0309] * rounds)
        self.assertTrue(heard)
        # Only the module's own frames, each as sent (a frame the next request's flush dropped on a
        # slow machine shows as a gap).
        for address, count, values in heard:
            self.assertEqual((address, values), (7, [count]))


if __name__ == "__main__":
    unittest.main()
