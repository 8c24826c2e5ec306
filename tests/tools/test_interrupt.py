"""varnctl ended by SIGINT (Ctrl-C) or SIGTERM: every line it printed is whole, the summaries of
poll and listen count exactly the lines printed, and a one-shot command interrupted while it waits
still prints one JSON object and exits 128 + the signal's number. The runs are repeated, each
interrupted after another number of lines: a line cut or glued by a signal shows in some of them."""

import json
import os
import random
import re
import signal
import subprocess
import unittest

import support
from tools_support import SimulatorTest, load_tests, load_tool, tool_command  # noqa: F401

plural = load_tool("output").plural

UNSOLICITED_BUS = os.path.join(os.path.dirname(support.SCRIPT_BUS), "unsolicited-bus.json")
STAMP = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}"
RUNS = 20  # per command and output, half of them ended by SIGINT and half by SIGTERM
SIGNALS = (signal.SIGINT, signal.SIGTERM)


def interrupted(args, lines, signum):
    """Runs the tool, waits for `lines` lines on its standard output, sends the signal and returns
    (exit status, every line printed, standard error)."""
    process = subprocess.Popen(tool_command() + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    with process:
        seen = [process.stdout.readline() for _ in range(lines)]
        process.send_signal(signum)
        # Read through the same buffered files that readline() used: communicate() would read
        # past what they hold already.
        out = "".join(seen) + process.stdout.read()
        err = process.stderr.read()
    return process.wait(), out, err


class Repeated:
    """Runs a command that prints as it goes RUNS times, each ended by a signal after a few lines;
    such a command ends cleanly (exit 0) on either signal."""

    rng = random.Random(22)

    def runs(self, args, check, status=lambda lines: 0):
        """check(lines, err) for each run; status(lines) is the exit status it must have."""
        for run in range(RUNS):
            signum = SIGNALS[run % 2]
            lines = self.rng.randint(1, 6)
            with self.subTest(run=run, signal=signum.name, after=lines):
                code, out, err = interrupted(["--device", self.sim.path] + args, lines, signum)
                self.assertTrue(out.endswith("\n"), out)
                check(out.splitlines(), err)
                self.assertEqual(code, status(out.splitlines()), err)


class ListenTest(Repeated, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = support.Simulator(UNSOLICITED_BUS, unsolicited=True)

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def test_json(self):
        def check(lines, err):
            *frames, summary = [json.loads(line) for line in lines]  # fails on a cut or glued line
            self.assertEqual(summary, {"request": "listen", "frames": len(frames),
                                       "lost": sum(f["lost"] for f in frames)})
            self.assertTrue(all(f["lost"] >= 0 for f in frames), frames)
            self.assertEqual(err, "")

        self.runs(["--json", "listen"], check)

    def test_text(self):
        frame = re.compile(r"^%s  address 7  frame \d+  \d+ \d+$" % STAMP)
        gap = re.compile(r"^%s  (\d+) frames? lost$" % STAMP)
        def check(lines, err):
            frames = [line for line in lines if frame.match(line)]
            gaps = [int(gap.match(line).group(1)) for line in lines if gap.match(line)]
            self.assertEqual(len(frames) + len(gaps), len(lines), lines)
            self.assertTrue(err.endswith("listen: %s, %d lost\n" % (plural(len(frames), "frame"), sum(gaps))), err)

        self.runs(["listen"], check)


class PollTest(Repeated, SimulatorTest):
    """Addresses 3 and 4 never answer: each exchange takes its window, so signals land inside
    exchanges as well as between them."""

    def test_json(self):
        def check(lines, err):
            *rounds, summary = [json.loads(line) for line in lines]
            self.assertEqual(summary, {"request": "poll", "rounds": len(rounds), "exchanges": 2 * len(rounds),
                                       "errors": {"DSC": 2 * len(rounds)} if rounds else {}})
            self.assertTrue(all(r["values"] == {"byte:3:0x01": None, "byte:4:0x01": None} for r in rounds), rounds)
            self.assertEqual(err, "")

        # Every round failed: exit status 1 once one was printed, the signal notwithstanding.
        self.runs(["--json", "--timeout", "0.02", "poll", "--interval", "0.03", "byte:3:1", "byte:4:1"], check,
                  lambda lines: 1 if len(lines) > 1 else 0)

    def test_csv(self):
        def check(lines, err):
            header, *rows = lines
            self.assertEqual(header, "time,byte:3:0x01")
            self.assertTrue(all(re.fullmatch("%s,DSC" % STAMP, row) for row in rows), rows)
            n = len(rows)
            self.assertEqual(err, "poll: %s, %s, %s%s\n" % (
                plural(n, "round"), plural(n, "exchange"), plural(n, "error"), " (DSC %d)" % n if n else ""))

        self.runs(["--timeout", "0.02", "poll", "--csv", "--interval", "0.03", "byte:3:1"], check,
                  lambda lines: 1 if len(lines) > 1 else 0)


class OneShotTest(SimulatorTest):
    """ask and scan interrupted while an exchange waits for its window (address 3 never answers):
    one JSON object with what was done so far, and the exit status of the signal."""

    def test_json_object_and_status(self):
        # The signal comes once the last of `requests` is on the bus, inside its window: scan's
        # first address has had its window of 2 s by then.
        rows = [
            (["--timeout", "5", "ask", "byte", "3", "0x10"], 1, {"request": "ask", "address": 3, "command": 16}),
            (["--timeout", "2", "scan", "--range", "2-4", "--command", "0x10"], 2,
             {"request": "scan", "asked": 1, "answers": [], "silent": [2]}),
        ]
        for args, requests, expected in rows:
            for signum in SIGNALS:
                with self.subTest(args=args, signal=signum.name):
                    process = subprocess.Popen(
                        tool_command() + ["--device", self.sim.path, "--json"] + args,
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                    self.assertEqual(len(self.sim.requests(requests, timeout=15)), requests)
                    process.send_signal(signum)
                    out, err = process.communicate(timeout=30)
                    self.assertEqual((process.returncode, err), (128 + signum, ""))
                    record = json.loads(out)
                    self.assertEqual({key: record.get(key) for key in expected}, expected)
                    self.assertEqual((record["error"], record["status"]),
                                     ("interrupted by %s%s" % (signum.name, " after 1 address" if "scan" in args else ""),
                                      128 + signum))

    def test_text(self):
        process = subprocess.Popen(tool_command() + ["--device", self.sim.path, "--timeout", "5", "ask", "byte", "3", "16"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.sim.requests(1, timeout=15)
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=30)
        self.assertEqual((process.returncode, out, err), (130, "", "varnctl: interrupted by SIGINT\n"))


if __name__ == "__main__":
    unittest.main()
