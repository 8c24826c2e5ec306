"""varnctl listen against the bus simulator's module that reports on its own: one line (or JSON
object) a frame, the frames lost between them, and a clean end after --count frames or on Ctrl-C."""

import json
import os
import re
import signal
import subprocess
import unittest

import support
from tools_support import tool_command, varnctl

# Module 7 sends a frame every 20 ms, the k-th carrying 99 + k and 2001 - k; every fourth is broken.
UNSOLICITED_BUS = os.path.join(os.path.dirname(support.SCRIPT_BUS), "unsolicited-bus.json")
DEMO_BUS = os.path.join(os.path.dirname(support.SCRIPT_BUS), "..", "..", "examples", "demo-bus.json")
STAMP = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}"
FRAME = re.compile(r"^%s  address 7  frame (\d+)  (\d+) (\d+)$" % STAMP)
LOST = re.compile(r"^%s  (\d+) frames? lost$" % STAMP)


class ListenTest(unittest.TestCase):
    def setUp(self):
        self.sim = support.Simulator(UNSOLICITED_BUS, unsolicited=True)
        self.addCleanup(self.sim.stop)

    def check_frame(self, count, up, down):
        # Frames sent before listen opened the device are lost, so the count runs from the first
        # frame's sequence number: the module's frame number less a multiple of 4.
        self.assertEqual(((up - 99 - count) % 4, down), (0, 2100 - up))

    def test_lines_and_lost_frames(self):
        run = varnctl("--device", self.sim.path, "listen", "--count", "8")
        self.assertEqual(run.status, 0, run)
        counts, lost = [], 0
        for line in run.out.splitlines():
            frame, gap = FRAME.match(line), LOST.match(line)
            self.assertTrue(frame or gap, line)
            if gap:
                lost += int(gap.group(1))
                # said just before the frame that follows the gap
                continue
            count, up, down = map(int, frame.groups())
            if counts and count - counts[-1] > 1:
                self.assertTrue(LOST.match(run.out.splitlines()[run.out.splitlines().index(line) - 1]), run)
            self.check_frame(count, up, down)
            counts.append(count)
        self.assertEqual(len(counts), 8)
        self.assertEqual(lost, sum(b - a - 1 for a, b in zip(counts, counts[1:])))
        self.assertGreater(lost, 0)  # the broken frames
        self.assertTrue(run.err.endswith("listen: 8 frames, %d lost\n" % lost), run)
        self.assertEqual(self.sim.requests(0), [])  # listening sends nothing

    def test_json_lines(self):
        run = varnctl("--device", self.sim.path, "--json", "listen", "--count", "5")
        self.assertEqual(run.status, 0, run)
        *frames, summary = [json.loads(line) for line in run.out.splitlines()]
        self.assertEqual(len(frames), 5)
        for previous, frame in zip([None] + frames, frames):
            self.assertEqual(sorted(frame), ["address", "count", "lost", "time", "values"])
            self.assertRegex(frame["time"], "^%s$" % STAMP)
            self.assertEqual(frame["address"], 7)
            self.check_frame(frame["count"], *frame["values"])
            self.assertEqual(frame["lost"], frame["count"] - previous["count"] - 1 if previous else 0)
        self.assertEqual(summary, {"request": "listen", "frames": 5, "lost": sum(f["lost"] for f in frames)})

    def test_ctrl_c_ends_with_a_summary(self):
        process = subprocess.Popen(tool_command() + ["--device", self.sim.path, "listen"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        first = process.stdout.readline()
        process.send_signal(signal.SIGINT)
        rest, err = process.communicate(timeout=30)
        self.assertEqual(process.returncode, 0, err)
        self.assertRegex(first, FRAME)
        self.assertRegex(err, r"listen: \d+ frames?, \d+ lost\n$")


class DemoBusListenTest(unittest.TestCase):
    """The README's listen example: the demo bus's counter speaks unasked, about once a second, and a
    scan meanwhile meets none of its frames, since they wait for the line to be quiet."""

    def setUp(self):
        self.sim = support.Simulator(DEMO_BUS, unsolicited=True)
        self.addCleanup(self.sim.stop)

    def test_listen_hears_the_counter(self):
        run = varnctl("--device", self.sim.path, "listen", "--count", "2")
        self.assertEqual(run.status, 0, run)
        frames = [re.match(r"^%s  address 12  frame (\d+)  (\d+)$" % STAMP, line) for line in run.out.splitlines()]
        self.assertTrue(all(frames) and len(frames) == 2, run)
        (first, value), (second, next_value) = [tuple(map(int, frame.groups())) for frame in frames]
        self.assertLessEqual(first, 3)  # the count starts from the sequence number, 0 to 3
        self.assertEqual((second - first, next_value - value), (1, 1), run)
        self.assertEqual(run.err.splitlines()[-1], "listen: 2 frames, 0 lost")

    def test_scans_meet_no_frame(self):
        # Scans for more than a second: the counter's frames are due meanwhile, and wait.
        for _ in range(5):
            run = varnctl("--device", self.sim.path, "scan", "--command", "0x10")
            self.assertEqual(run.status, 0, run)
            self.assertEqual(run.out.splitlines()[-1], "3 of 32 addresses answered command 0x10; 29 silent", run)


if __name__ == "__main__":
    unittest.main()
