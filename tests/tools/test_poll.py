"""varnctl poll against the bus simulator: rounds of values on time-stamped lines or CSV, errors in
place of values, a clean end on Ctrl-C with a summary, and a schedule that does not drift."""

import json
import signal
import subprocess
import unittest

from tools_support import ANSWER_WINDOW, SimulatorTest, load_tests, load_tool, tool_command, varnctl

STAMP = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}"


class PollTest(SimulatorTest):
    def tool(self, *args):
        return varnctl("--device", self.sim.path, "--timeout", ANSWER_WINDOW, "poll", *args)

    def test_lines_with_errors_in_place_of_values(self):
        run = self.tool("--count", "3", "--interval", "0.05", "word:5:0x11", "byte:3:0x10", "data:5:0x14",
                        "byte:5:0x99")
        self.assertEqual(run.status, 1, run)  # some exchanges failed
        lines = run.out.splitlines()
        self.assertEqual(len(lines), 3, run)
        for line in lines:
            self.assertRegex(line, "^%s  word:5:0x11=4660  byte:3:0x10=DSC  data:5:0x14=434c494d4154452d31  "
                                   "byte:5:0x99=ACN$" % STAMP)
        self.assertEqual(run.err, "poll: 3 rounds, 12 exchanges, 6 errors (ACN 3, DSC 3)\n")
        asked = [b"\x05\x11", b"\x03\x10", b"\x05\x14", b"\x05\x99"]
        self.assertEqual(self.sim.requests(12), asked * 3)

    def test_csv(self):
        run = self.tool("--count", "2", "--interval", "0.05", "--csv", "long:5:0x12", "byte:5:16")
        self.assertEqual((run.status, run.err), (0, "poll: 2 rounds, 4 exchanges, 0 errors\n"), run)
        header, *rows = run.out.splitlines()
        self.assertEqual(header, "time,long:5:0x12,byte:5:0x10")
        self.assertEqual(len(rows), 2)
        for row in rows:
            self.assertRegex(row, "^%s,-123456,42$" % STAMP)
        self.assertLess(rows[0].split(",")[0], rows[1].split(",")[0])

    def test_json_lines(self):
        # Values as numbers (data as hex), null where a signal came instead, and the signal apart.
        run = self.tool("--json", "--count", "2", "--interval", "0.05", "word:5:0x11", "word:5:0x15",
                        "long:5:0x12", "data:5:0x14")
        self.assertEqual(run.status, 1, run)
        *rounds, summary = [json.loads(line) for line in run.out.splitlines()]
        self.assertEqual([(r["values"], r["errors"]) for r in rounds], [(
            {"word:5:0x11": 4660, "word:5:0x15": None, "long:5:0x12": -123456, "data:5:0x14": "434c494d4154452d31"},
            {"word:5:0x15": "NOD"})] * 2)
        self.assertEqual(summary, {"request": "poll", "rounds": 2, "exchanges": 8, "errors": {"NOD": 2}})
        self.assertNotIn("errors", json.loads(self.tool("--json", "--count", "1", "word:5:0x11").out.split("\n")[0]))

    def test_trace_with_json(self):
        run = self.tool("--json", "--trace", "--count", "2", "--interval", "0.05", "byte:5:0x10", "byte:3:0x10")
        *rounds, _ = [json.loads(line) for line in run.out.splitlines()]
        self.assertEqual([r["trace"] for r in rounds], [["-> 05 10 <- 2a", "-> 03 10 <- DSC"]] * 2)
        self.assertEqual(run.err, "")

    def test_ctrl_c_ends_with_a_summary(self):
        process = subprocess.Popen(
            tool_command() + ["--device", self.sim.path, "--timeout", ANSWER_WINDOW, "poll",
             "--interval", "0.05", "byte:5:0x10", "word:5:0x11"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        first = process.stdout.readline()
        second = process.stdout.readline()
        process.send_signal(signal.SIGINT)
        rest, err = process.communicate(timeout=30)
        self.assertEqual(process.returncode, 0, err)
        lines = [first, second] + rest.splitlines()
        for line in lines:
            self.assertRegex(line.strip(), "^%s  byte:5:0x10=42  word:5:0x11=4660$" % STAMP)
        # A round cut short by the signal is neither printed nor counted.
        self.assertEqual(err, "poll: %d rounds, %d exchanges, 0 errors\n" % (len(lines), 2 * len(lines)))

    def test_ctrl_c_while_an_exchange_waits(self):
        # Address 3 never answers: the request is on the bus and the tool waits its 5 s window
        # when the signal comes, which interrupts that wait.
        process = subprocess.Popen(
            tool_command() + ["--device", self.sim.path, "--timeout", "5", "poll", "byte:3:0x10"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertEqual(self.sim.requests(1), [b"\x03\x10"])
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=30)
        self.assertEqual((process.returncode, out, err), (0, "", "poll: 0 rounds, 0 exchanges, 0 errors\n"))

    def test_usage(self):
        rows = [
            [],
            ["word:5"],
            ["quad:5:1"],
            ["word:5:256"],
            ["--interval", "0", "word:5:1"],
            ["--interval", "-1", "word:5:1"],
            ["--count", "0", "word:5:1"],
        ]
        for args in rows:
            with self.subTest(args=args):
                run = varnctl("--device", "/nonexistent/ttyUSB9", "poll", *args)
                self.assertEqual((run.status, run.out), (2, ""), run)


class ScheduleTest(unittest.TestCase):
    """The schedule on a clock of its own: rounds fall on start + n * interval however long each
    round and each sleep takes."""

    def setUp(self):
        self.now = 100.0
        self.Schedule = load_tool("commands").Schedule

    def clock(self):
        return self.now

    def oversleep(self, seconds):
        self.now += seconds + 0.013  # the system wakes a sleeper late

    def test_no_drift(self):
        schedule = self.Schedule(0.5, self.clock, self.oversleep)
        starts = []
        for _ in range(40):
            starts.append(self.now)
            self.now += 0.2  # the round's exchanges
            schedule.wait_next()
        for n, start in enumerate(starts[1:], 1):
            self.assertAlmostEqual(start, 100.0 + 0.5 * n + 0.013, places=9)
        self.assertEqual(schedule.skipped, 0)

    def test_a_slow_round_skips_the_rounds_it_overran(self):
        schedule = self.Schedule(1.0, self.clock, self.oversleep)
        self.now += 0.3
        self.assertEqual(schedule.wait_next(), 1)
        self.assertAlmostEqual(self.now, 101.013)
        self.now += 2.5  # rounds 2 and 3 are due meanwhile
        self.assertEqual(schedule.wait_next(), 4)
        self.assertAlmostEqual(self.now, 104.013)
        self.assertEqual(schedule.skipped, 2)


if __name__ == "__main__":
    unittest.main()
