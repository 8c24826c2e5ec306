"""varnctl's commands against the bus simulator: what each prints, what it exits with, and which
request reached the bus."""

import argparse
import os
import subprocess
import sys
import tempfile
import unittest

from tools_support import (ANSWER_WINDOW, VARNCTL, SimulatorTest, load_tests, load_tool, tool_from_source,
                           varnctl)


class BusTest(SimulatorTest):
    def tool(self, *args):
        return varnctl("--device", self.sim.path, "--timeout", ANSWER_WINDOW, *args)

    def assertAnswered(self, args, printed, status, request):
        """One exchange: stdout is exactly `printed`, nothing on stderr, and `request` was sent."""
        with self.subTest(args=args):
            run = self.tool(*args.split())
            sent = self.sim.requests(1)
            self.assertEqual((run.status, run.out, run.err), (status, printed + "\n", ""), run)
            self.assertEqual(sent, [bytes.fromhex(request)])

    def assertRefused(self, args, status, *words):
        """Nothing on stdout; one line on stderr that names the outcome."""
        with self.subTest(args=args):
            run = self.tool(*args.split())
            self.assertEqual((run.status, run.out), (status, ""), run)
            self.assertEqual(len(run.err.splitlines()), 1, run)
            self.assertTrue(run.err.startswith("varnctl: "), run)
            for word in words:
                self.assertIn(word, run.err)


class AskAndRawTest(BusTest):
    def test_values_as_printed(self):
        rows = [
            ("ask byte 5 0x10", "42 (0x2a)", "05 10"),
            ("ask word 5 17", "4660 (0x1234)", "05 11"),
            ("ask long 5 0x12", "-123456 (0xfe1dc0)", "05 12"),
            ("ask data 5 0x14", '43 4c 49 4d 41 54 45 2d 31  "CLIMATE-1"', "05 14"),
            ("ask data 5 0x16", "00 ff c0 db", "05 16"),
            ("ask data 5 0x15", "(no data)", "05 15"),
            ("raw 05 10", '2a  "*"', "05 10"),
            ("raw 05 16", "00 ff c0 db", "05 16"),
        ]
        for args, printed, request in rows:
            self.assertAnswered(args, printed, 0, request)

    def test_refusals_and_silence_exit_1(self):
        rows = [
            ("ask byte 5 0x99", "ACN", "This command does not exist"),
            ("ask word 5 0x15", "NOD", "Required data are not ready"),
            ("ask byte 5 0x1a", "ACK"),
            # The advice names the likely cause: a size other than the one asked for, or the line.
            ("ask byte 5 0x14", "EER", "with 9 data bytes, not the 1 asked for"),
            ("ask word 5 0x10", "EER", "with 1 data byte, not the 2 asked for"),
            ("ask byte 5 0x1e", "EER", "broken", "wiring"),  # a broken frame
            ("ask long 3 0", "DSC", "did not answer within 100 ms"),
            ("ask data 5 0x1d", "DSC"),
            ("raw 05 15", "NOD"),  # a raw request takes no "not ready" for empty data
            ("raw 12 10", "DSC", "module 0x12 (18)"),  # raw's bytes are hex, the address too
        ]
        for args, *words in rows:
            self.assertRefused(args, 1, *words)

    def test_hex_forms_of_a_raw_request(self):
        for words in (["05", "10"], ["0510"], ["5", "10"], ["0x05", "0x10"], ["05 10"], ["0X05", "10"]):
            with self.subTest(words=words):
                run = self.tool("raw", *words)
                sent = self.sim.requests(1)
                self.assertEqual((run.status, run.out), (0, '2a  "*"\n'), run)
                self.assertEqual(sent, [b"\x05\x10"])


class SendTest(BusTest):
    def test_result_codes_and_requests(self):
        rows = [
            ("send simple 5 0x1a", "DONE", 0, "05 1a"),
            ("send simple 5 0x1b", "DONE", 0, "05 1b"),  # ACY
            ("send simple 5 0x1c", "BUSY", 1, "05 1c"),
            ("send byte 9 0x31 0x41", "DONE", 0, "09 31 41"),
            ("send byte 9 0x31 -1", "DONE", 0, "09 31 ff"),
            ("send word 9 7 0x1234", "DONE", 0, "09 07 34 12"),
            ("send word 9 7 -2", "DONE", 0, "09 07 fe ff"),
            ("send word 9 7 65535", "DONE", 0, "09 07 ff ff"),
            ("send data 9 aa bb cc", "DONE", 0, "09 03 aa bb cc"),
            ("send data 9 c0db", "DONE", 0, "09 02 c0 db"),
        ]
        for row in rows:
            self.assertAnswered(*row)

    def test_refusals_exit_1(self):
        self.assertRefused("send simple 5 0x99", 1, "ACN")
        self.assertRefused("send simple 5 0x10", 1, "EER", "with data (1 byte) where a command takes a signal")
        self.assertRefused("send byte 3 1 1", 1, "DSC")


class ScanTest(BusTest):
    def test_lists_who_answered_and_how(self):
        run = self.tool("scan", "--command", "0")
        self.assertEqual(run.status, 0, run)
        self.assertEqual(run.out.splitlines(), [
            "asking addresses 0-31 with command 0x00 (request: address, 00)",
            "addr  answer",
            '   5  data 07',
            "   9  ACK  Successful data transmission",
            "  12  EER  General exchange error",
            "  20  ACN  This command does not exist",
            "4 of 32 addresses answered command 0x00; 28 silent",
        ])
        self.assertEqual(self.sim.requests(32), [bytes([a, 0]) for a in range(32)])

    def test_range_and_command(self):
        run = self.tool("scan", "--range", "4-0xc", "--command", "0x10")
        self.assertEqual(run.status, 0, run)
        self.assertEqual(run.out.splitlines()[0],
                         "asking addresses 4-12 with command 0x10 (request: address, 10)")
        self.assertEqual(run.out.splitlines()[2:], [
            '   5  data 2a  "*"',
            "   9  ACK  Successful data transmission",
            "  12  EER  General exchange error",
            "3 of 9 addresses answered command 0x10; 6 silent",
        ])
        self.assertEqual(self.sim.requests(9), [bytes([a, 0x10]) for a in range(4, 13)])

    def test_one_address(self):
        run = self.tool("scan", "--range", "20", "--command", "0")
        self.assertEqual(run.status, 0, run)
        self.assertEqual(run.out.splitlines()[-1], "1 of 1 address answered command 0x00; 0 silent")
        self.assertEqual(self.sim.requests(1), [b"\x14\x00"])

    def test_nobody_answering_exits_1(self):
        run = self.tool("scan", "--range", "30-31", "--command", "0")
        self.assertEqual(run.status, 1, run)
        self.assertEqual(run.out.splitlines()[-1], "0 of 2 addresses answered command 0x00; 2 silent")

    def test_json(self):
        run = self.tool("scan", "--range", "4-12", "--command", "0", "--json")
        self.assertEqual(run.status, 0, run)
        self.assertEqual(run.json(), {
            "device": self.sim.path, "request": "scan", "command": 0, "first": 4, "last": 12,
            "answers": [
                {"address": 5, "data": "07"},
                {"address": 9, "signal": "ACK", "message": "Successful data transmission"},
                {"address": 12, "signal": "EER", "message": "General exchange error"},
            ],
            "silent": [4, 6, 7, 8, 10, 11],
        })


class JsonTest(BusTest):
    def test_one_object_per_run(self):
        device = self.sim.path
        rows = [
            ("ask word 5 0x11", 0, {"device": device, "request": "ask", "kind": "word", "address": 5,
                                    "command": 17, "value": 4660}),
            ("ask long 5 0x12", 0, {"device": device, "request": "ask", "kind": "long", "address": 5,
                                    "command": 18, "value": -123456}),
            ("ask data 5 0x16", 0, {"device": device, "request": "ask", "kind": "data", "address": 5,
                                    "command": 22, "data": "00ffc0db"}),
            ("send simple 5 0x1c", 1, {"device": device, "request": "send", "kind": "simple", "address": 5,
                                       "command": 28, "result": "BUSY"}),
            ("send word 9 7 -2", 0, {"device": device, "request": "send", "kind": "word", "address": 9,
                                     "command": 7, "argument": -2, "result": "DONE"}),
            ("send data 9 0102", 0, {"device": device, "request": "send", "kind": "data", "address": 9,
                                     "data": "0102", "result": "DONE"}),
            ("raw 05 10", 0, {"device": device, "request": "raw", "bytes": "0510", "data": "2a"}),
        ]
        for args, status, expected in rows:
            with self.subTest(args=args):
                run = self.tool("--json", *args.split())
                self.assertEqual((run.status, run.err), (status, ""), run)
                self.assertEqual(run.json(), expected)

    def test_refusal_as_json(self):
        run = self.tool("--json", "ask", "byte", "5", "0x15")
        self.assertEqual((run.status, run.err), (1, ""), run)
        answer = run.json()
        self.assertEqual((answer["signal"], answer["message"], answer["status"]),
                         ("NOD", "Required data are not ready", 1))
        self.assertIn("NOD", answer["error"])

    def test_unusable_device_as_json(self):
        run = varnctl("--json", "--device", "/nonexistent/ttyUSB9", "ask", "byte", "5", "16")
        self.assertEqual(run.status, 3, run)
        self.assertEqual(run.json()["status"], 3)
        self.assertIn("No such file or directory", run.json()["error"])


class OptionsTest(BusTest):
    def test_options_after_the_command_words(self):
        before = self.tool("--json", "--trace", "ask", "byte", "5", "16")
        after = varnctl("ask", "byte", "5", "16", "--trace", "--device", self.sim.path, "--json",
                        "--timeout", ANSWER_WINDOW)
        self.assertEqual(before.json(), after.json())
        self.assertEqual(after.json()["value"], 42)

    def test_device_from_the_environment(self):
        run = varnctl("--timeout", ANSWER_WINDOW, "ask", "byte", "5", "16",
                      env={"VARNCTL_DEVICE": self.sim.path})
        self.assertEqual((run.status, run.out), (0, "42 (0x2a)\n"), run)

    def test_trace(self):
        run = self.tool("--trace", "ask", "byte", "5", "16")
        self.assertEqual((run.status, run.out, run.err), (0, "42 (0x2a)\n", "-> 05 10 <- 2a\n"), run)
        run = self.tool("--trace", "ask", "byte", "3", "16")
        self.assertEqual(run.err.splitlines()[0], "-> 03 10 <- DSC", run)
        run = self.tool("--trace", "--json", "send", "simple", "5", "0x1c")
        self.assertEqual(run.json()["trace"], "-> 05 1c <- ACW")
        run = self.tool("--trace", "--json", "scan", "--range", "4-5", "--command", "0")
        self.assertEqual(run.json()["trace"], ["-> 04 00 <- DSC", "-> 05 00 <- 07"])

    def test_timeout_waits_for_a_slow_module(self):
        # The module answers after 150 ms: far past the default window and 30 ms, well inside 1 s.
        run = varnctl("--device", self.sim.path, "ask", "word", "5", "0x26")
        self.assertEqual((run.status, run.out), (1, ""), run)
        self.assertIn("did not answer within 10 ms (DSC)", run.err)
        self.assertRefused("--timeout 0.03 ask word 5 0x26", 1, "did not answer within 30 ms (DSC)")
        run = self.tool("--timeout", "1", "ask", "word", "5", "0x26")
        self.assertEqual((run.status, run.out), (0, "777 (0x0309)\n"), run)

    def test_rates_in_bits_and_kbits_per_second(self):
        for rate in (115200, 230400, 460800, 921600, 115, 230, 460, 921):
            with self.subTest(rate=rate):
                run = self.tool("--rate", rate, "ask", "byte", "5", "16")
                self.assertEqual((run.status, run.out), (0, "42 (0x2a)\n"), run)


class UsageTest(BusTest):
    def test_usage_errors_exit_2_and_send_nothing(self):
        rows = [
            [],
            ["ask", "byte", "5"],
            ["ask", "quad", "5", "1"],
            ["ask", "byte", "256", "1"],
            ["ask", "byte", "5", "-1"],
            ["ask", "byte", "five", "1"],
            ["send", "byte", "9", "1", "256"],
            ["send", "word", "9", "1", "65536"],
            ["send", "data", "9", "abc"],
            ["send", "data", "9"],  # no data: the frame would be that of send simple 9 0
            ["send", "data", "9", ""],
            ["raw"],
            ["raw", "zz"],
            ["raw", "051"],
            ["raw", "05"],
            ["raw", "00" * 127],  # more than one frame holds
            ["send", "data", "9", "aa" * 127],
            ["scan", "--range", "12-9"],
            ["scan", "--range", "0-256"],
            ["scan", "--range", "-5", "--command", "0"],
            ["scan"],  # no command: every address would get command 0, an action on some modules
            ["--rate", "300", "ask", "byte", "5", "16"],
            ["--rate", "100", "ask", "byte", "5", "16"],  # pyvarn would take it as 115200
            ["--rate", "115201", "ask", "byte", "5", "16"],
            ["--rate", "9600", "ask", "byte", "5", "16"],
            ["--timeout", "0", "ask", "byte", "5", "16"],
            ["--timeout", "11", "ask", "byte", "5", "16"],
            ["--timeout", "soon", "ask", "byte", "5", "16"],
        ]
        for args in rows:
            with self.subTest(args=args):
                run = self.tool(*args)
                self.assertEqual((run.status, run.out), (2, ""), run)
                self.assertRegex(run.err.splitlines()[-1], r"^varnctl[a-z ]*: ")
        self.assertEqual(self.sim.requests(1, timeout=0.3), [])


@unittest.skipUnless(tool_from_source(), "looks into the tool's own process, run from its source")
class StartTest(BusTest):
    """Only `serve` runs on asyncio, which takes a third of PyPy's start: the other commands leave
    it unloaded, and pyvarn's asyncio side with it."""

    # Runs the tool's main() in this interpreter, then says which of those modules it loaded.
    CHILD = """
import sys
sys.path.insert(0, sys.argv[1])
from varnctl.cli import main
try:
    status = main(sys.argv[2:])
except SystemExit as exit:
    status = exit.code
print(status, sorted(name for name in ("asyncio", "_pyvarn_async") if name in sys.modules), file=sys.stderr)
"""

    def test_commands_but_serve_leave_asyncio_unloaded(self):
        for args in (["--help"], ["--version"], ["ask", "word", "5", "17"], ["scan", "--range", "5", "--command", "0"], ["ports"]):
            with self.subTest(args=args):
                done = subprocess.run([sys.executable, "-c", self.CHILD, os.path.dirname(os.path.abspath(VARNCTL)),
                                       "--device", self.sim.path, "--timeout", ANSWER_WINDOW, *args],
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual(done.stderr.splitlines()[-1:], ["0 []"], done.stderr)


class UsageBeforeDeviceTest(unittest.TestCase):
    """Usage errors are found before the device is opened: exit 2 with a missing device too, and
    messages that name the argument once."""

    def test_usage_wins_over_a_missing_device(self):
        rows = [
            ["--timeout", "0", "ask", "byte", "5", "16"],
            ["--rate", "100", "ask", "byte", "5", "16"],
            ["raw", "00" * 127],
            ["send", "data", "9", "c0" * 63],  # escaped, 126 wire bytes of data alone
            ["send", "data", "9", " "],
        ]
        for args in rows:
            with self.subTest(args=args):
                run = varnctl("--device", "/nonexistent/ttyUSB9", *args)
                self.assertEqual((run.status, run.out), (2, ""), run)
                self.assertNotIn("No such file", run.err)

    def test_the_longest_requests_reach_the_device(self):
        # 126 request bytes and their CRC fill a frame exactly: no usage error, so the missing
        # device is what stops them.
        for args in (["raw", "00" * 126], ["send", "data", "9", "00" * 124]):
            with self.subTest(args=args[:2]):
                run = varnctl("--device", "/nonexistent/ttyUSB9", *args)
                self.assertEqual(run.status, 3, run)

    def test_messages(self):
        rows = [
            (["send", "byte", "9", "1", "256"],
             "varnctl send byte: error: argument: 256 is outside -128..255"),
            (["ask", "byte", "256", "1"], "varnctl ask: error: address: 256 is outside 0..255"),
            (["ask", "word", "5", "x"], "varnctl ask: error: command: 'x' is not a number"),
            (["scan", "--command", "0", "--range", "-5"],
             "varnctl scan: error: --range: '-5' is no range of addresses (write FIRST-LAST, e.g. 0-31, "
             "or one address)"),
            (["scan", "--command", "0", "--range", "3-300"],
             "varnctl scan: error: --range: address 300 is outside 0..255"),
            (["scan"], "varnctl scan: error: the following arguments are required: --command"),
            (["--rate", "100", "doctor"],
             "varnctl: error: --rate: 100 is not a rate the bus runs at (use 115200, 230400, 460800, "
             "921600 bit/s, or 115, 230, 460, 921 kbit/s)"),
            (["--timeout", "0", "doctor"],
             "varnctl: error: --timeout: 0 is outside the answer windows pyvarn takes (more than 0, at "
             "most 10 seconds)"),
            (["send", "data", "9"], "varnctl send data: error: the following arguments are required: HEX"),
            (["send", "data", "9", ""], "varnctl: send data needs at least one byte"),
            (["raw", "00" * 127], "varnctl: the request does not fit one frame: 129 wire bytes, at most 128 "
                                  "(126 request bytes, 124 of them data, fewer when they hold c0 or db)"),
        ]
        for args, message in rows:
            with self.subTest(args=args):
                run = varnctl("--device", "/nonexistent/ttyUSB9", *args)
                self.assertEqual(run.status, 2, run)
                self.assertEqual(run.err.splitlines()[-1], message)

    def test_every_positional_argument_has_help(self):
        parsers = [("varnctl", load_tool("cli").build_parser())]
        while parsers:
            name, parser = parsers.pop()
            for action in parser._actions:
                if isinstance(action, argparse._SubParsersAction):
                    parsers += [(name + " " + word, sub) for word, sub in action.choices.items()]
                elif not action.option_strings:
                    with self.subTest(command=name, argument=action.dest):
                        self.assertTrue(action.help, "%s: %s has no help" % (name, action.dest))


class UnusableDeviceTest(unittest.TestCase):
    """Exit status 3 and one line that says what is wrong, before anything is sent."""

    def test_paths_that_are_no_serial_device(self):
        with tempfile.TemporaryDirectory() as folder:
            plain = os.path.join(folder, "plain")
            open(plain, "w").close()
            rows = [
                (os.path.join(folder, "ttyUSB9"), "No such file or directory (is the adapter plugged in?"),
                (plain, "neither tty nor legacy rs485 device (not a serial device"),
                (folder, "Is a directory"),
            ]
            commands = (["ask", "byte", "5", "16"], ["scan", "--command", "0"], ["send", "data", "5", "01"])
            for path, words in rows:
                for args in commands:
                    with self.subTest(path=path, args=args):
                        run = varnctl("--device", path, *args)
                        self.assertEqual((run.status, run.out), (3, ""), run)
                        self.assertTrue(run.err.startswith("varnctl: %s: " % path), run)
                        self.assertIn(words, run.err)
                        self.assertEqual(len(run.err.splitlines()), 1)


if __name__ == "__main__":
    unittest.main()
