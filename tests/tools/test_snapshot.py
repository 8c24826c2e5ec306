"""varnctl snapshot: a bus (simulator A) asked for a range of addresses and commands gives a
description that a second simulator (B) serves with the same answers: values, signals, broken
answers, silence, and ACN for a command nobody asked."""

import os
import shutil
import subprocess
import tempfile
import unittest

import pyvarn

from tools_support import ANSWER_WINDOW, VARNSIM, Simulator, load_tests, varnctl

ASKS = ["byte:0x10", "word:0x11", "long:0x12", "data:0x14", "data:0x15", "word:0x16", "byte:0x1a",
        "byte:0x1d", "byte:0x00"]
ADDRESSES = range(4, 13)  # modules 5 (answers), 9 (acknowledges all), 12 (broken); the rest silent


def answers(path, requests):
    """What each request gets: the value of the asking method, or the signal's abbreviation."""
    got = []
    with pyvarn.RS485(path, 115) as bus:
        bus.timeout = float(ANSWER_WINDOW)
        for method, address, command in requests:
            try:
                got.append(getattr(bus, method)(address, command))
            except pyvarn.ErrSignal as e:
                got.append(str(e))
    return got


class SnapshotRoundTripTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="varnctl-snapshot-")
        cls.a = Simulator()

    @classmethod
    def tearDownClass(cls):
        cls.a.stop()
        shutil.rmtree(cls.folder)

    def snapshot(self, *args):
        return varnctl("--device", self.a.path, "--timeout", ANSWER_WINDOW, "snapshot", *args)

    def test_round_trip(self):
        taken = os.path.join(self.folder, "bus.json")
        run = self.snapshot("--range", "4-12", "--output", taken, *ASKS)
        self.assertEqual(run.status, 0, run)
        self.assertEqual(run.out, "3 modules answered at 4-12; description written to %s\n" % taken)
        self.assertEqual(run.err.splitlines(), ["%4d  %s" % (a, "answered" if a in (5, 9, 12) else "silent")
                                                for a in ADDRESSES])
        checked = subprocess.run([VARNSIM, "--check", taken], capture_output=True, text=True)
        self.assertEqual(checked.returncode, 0, checked.stderr)

        methods = {"byte": "askByte", "word": "askWord", "long": "askLong", "data": "askData"}
        requests = []
        for address in ADDRESSES:
            present = address in (5, 9, 12)
            for ask in ASKS:
                kind, command = ask.split(":")
                requests.append((methods[kind], address, int(command, 0)))
                if present:  # another method, same command
                    requests.append(("askData", address, int(command, 0)))
            # A command the snapshot did not ask: ACN, as modules answer commands they do not know
            # (9 and 12 of this bus answer every command alike, which no snapshot can learn
            # without sending commands nobody asked for).
            if address not in (9, 12):
                requests.append(("askByte", address, 0x77))
        before = answers(self.a.path, requests)
        b = Simulator(taken)
        try:
            after = answers(b.path, requests)
        finally:
            b.stop()
        for request, was, is_now in zip(requests, before, after):
            with self.subTest(request=request):
                self.assertEqual(is_now, was)
        # The bus has every kind of outcome, so the comparison covers each.
        for outcome in (42, 4660, -123456, b"CLIMATE-1", "ACN", "ACK", "DSC", "EER"):
            self.assertIn(outcome, before)

    def test_description_reads_as_the_bus(self):
        run = self.snapshot("--range", "5", "word:0x11", "data:0x16", "byte:0x14", "byte:0x1d")
        self.assertEqual(run.status, 0, run)
        self.assertIn('"0x11": {"word": 4660},', run.out)
        self.assertIn('"0x16": {"hex": "00 ff c0 db"},', run.out)
        self.assertIn('"0x14": {"hex": "43 4c 49 4d 41 54 45 2d 31"},', run.out)  # not a byte: as it came
        self.assertIn('"0x1d": "silent"', run.out)

    def test_nobody_answering_and_usage(self):
        run = self.snapshot("--range", "30-31", "byte:0x10")
        self.assertEqual(run.status, 1, run)
        self.assertIn('"modules": [\n  ]', run.out)
        for args in (["byte:0x10", "word:16"], ["byte"], ["quad:1"], ["byte:300"], []):
            with self.subTest(args=args):
                run = varnctl("--device", "/nonexistent/ttyUSB9", "snapshot", *args)
                self.assertEqual((run.status, run.out), (2, ""), run)


if __name__ == "__main__":
    unittest.main()
