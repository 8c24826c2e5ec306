"""varnctl with a bus on another machine: --device takes tcp:// and rfc2217:// URLs of a real
ser2net serving the simulator; doctor connects and reports the round trip, or who keeps it off."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import textwrap
import unittest

import pyvarn
from serial_server import LOOPBACK, RAW, TELNET, Ser2net, free_port

from tools_support import ANSWER_WINDOW, Simulator, load_tests, tool_command, varnctl  # noqa: F401

# A pyvarn that loads slowly, as on a cold start: it sleeps, then puts the real module in its place.
SLOW_PYVARN = textwrap.dedent("""\
    import os, sys, time
    time.sleep(float(os.environ["SLOW_IMPORT_S"]))
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path[:] = [p for p in sys.path if os.path.abspath(p or ".") != here]
    del sys.modules["pyvarn"]
    import pyvarn
    sys.modules["pyvarn"] = pyvarn
""")


def report_rows(text):
    return {line[:14].strip(): line[14:] for line in text.splitlines()}


class OverNetwork:
    kind = None

    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator()
        try:
            cls.server = Ser2net(cls.sim.path, cls.kind)
        except BaseException:
            cls.sim.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        cls.sim.stop()

    def test_ask_and_send(self):
        run = varnctl("--device", self.server.url, "--timeout", ANSWER_WINDOW, "ask", "word", "5", "0x11")
        self.assertEqual((run.status, run.out), (0, "4660 (0x1234)\n"), run)

    def test_doctor_connects_and_reports_the_round_trip(self):
        run = varnctl("--device", self.server.url, "doctor")
        self.assertEqual((run.status, run.err), (0, ""), run)
        rows = report_rows(run.out)
        self.assertEqual(rows["device"], self.server.url)
        self.assertEqual(rows["server"], "%s:%d" % (LOOPBACK, self.server.port))
        self.assertRegex(rows["round trip"], r"^\d+\.\d\d ms to connect \(")
        self.assertEqual(rows["verdict"], "usable")
        report = varnctl("--device", self.server.url, "--json", "doctor").json()
        self.assertGreater(report["connect_ms"], 0)
        self.assertTrue(report["usable"])

    def test_doctor_times_the_connection_alone(self):
        # Loading pyvarn is no part of the round trip: with a module that takes 2 s to load, the
        # connection on the loopback still takes milliseconds.
        folder = tempfile.mkdtemp(prefix="varnctl-slow-import-")
        self.addCleanup(shutil.rmtree, folder)
        with open(os.path.join(folder, "pyvarn.py"), "w") as shim:
            shim.write(SLOW_PYVARN)
        path = os.pathsep.join([folder] + [p for p in [os.environ.get("PYTHONPATH")] if p])
        run = varnctl("--device", self.server.url, "--json", "doctor", env={"PYTHONPATH": path, "SLOW_IMPORT_S": "2"})
        self.assertEqual(run.status, 0, run)
        self.assertLess(run.json()["connect_ms"], 2000, run)

    def test_errors_name_the_server_once(self):
        with pyvarn.RS485(self.server.url, 115):
            run = varnctl("--device", self.server.url, "ask", "word", "5", "0x11")
        self.assertEqual((run.status, run.out), (3, ""), run)
        self.assertEqual(run.err, "varnctl: %s:%d: Port already in use (the server serves one client at a time)\n"
                         % (LOOPBACK, self.server.port))

    def test_poll_and_listen_sum_up_when_the_server_stops(self):
        # With --reconnect 0 (by default they wait for the server to come back): as for Ctrl-C,
        # the summary counts what was printed; then the error, exit status 3.
        cases = [
            (["poll", "--reconnect", "0", "--interval", "0.2", "word:5:0x11"], "poll: ", "poll"),
            (["--json", "poll", "--reconnect", "0", "--interval", "0.2", "word:5:0x11"], None, "poll"),
            (["listen", "--reconnect", "0"], "listen: 0 frames, 0 lost", "listen"),
        ]
        for arguments, summary, request in cases:
            with self.subTest(arguments=arguments):
                server = Ser2net(self.sim.path, self.kind)
                self.addCleanup(server.close)
                tool = subprocess.Popen(tool_command() + ["--device", server.url, "--timeout", ANSWER_WINDOW]
                                        + arguments, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                try:
                    # Connected once a round is printed, or listen says it listens.
                    first = tool.stdout.readline() if request == "poll" else tool.stderr.readline()
                    server.stop()
                    out, err = tool.communicate(timeout=30)
                finally:
                    if tool.poll() is None:
                        tool.send_signal(signal.SIGKILL)
                        tool.communicate()
                self.assertEqual(tool.returncode, 3, (first, out, err))
                lines = err.splitlines()
                if summary:
                    self.assertEqual(len(lines), 2, err)
                    self.assertTrue(lines[0].startswith(summary), err)
                    self.assertRegex(lines[1], r"^varnctl: %s:%d: " % (LOOPBACK, server.port))
                else:
                    last = json.loads(out.splitlines()[-1])
                    self.assertEqual((last["request"], last["status"]), (request, 3), out)
                    self.assertIn("rounds" if request == "poll" else "frames", last)
                    self.assertRegex(last["error"], r"^%s:%d: " % (LOOPBACK, server.port))
                server.close()

    def test_doctor_names_the_client_that_keeps_it_off(self):
        with pyvarn.RS485(self.server.url, 115):
            run = varnctl("--device", self.server.url, "doctor")
        self.assertEqual(run.status, 3, run)
        self.assertRegex(report_rows(run.out)["verdict"],
                         r"^cannot be used: %s:%d: Port already in use" % (LOOPBACK, self.server.port))

    def test_snapshot_over_the_network_matches_the_terminals(self):
        folder = tempfile.mkdtemp(prefix="varnctl-network-")
        self.addCleanup(shutil.rmtree, folder)
        taken = {}
        for name, device in (("terminal", None), ("network", self.server.url)):
            path = os.path.join(folder, name + ".json")
            if device is None:
                # ser2net reads the terminal while a client is connected: none is now.
                device = self.sim.path
            run = varnctl("--device", device, "--timeout", ANSWER_WINDOW, "snapshot", "--range", "4-6",
                          "--output", path, "word:0x11", "byte:0x10")
            self.assertEqual(run.status, 0, run)
            with open(path) as description:
                taken[name] = [line for line in description if "taken" not in line and "snapshot of" not in line]
        self.assertEqual(taken["network"], taken["terminal"])


class OverTcpTest(OverNetwork, unittest.TestCase):
    kind = RAW


class OverRfc2217Test(OverNetwork, unittest.TestCase):
    kind = TELNET


class BadUrlTest(unittest.TestCase):
    def test_urls_that_name_no_bus(self):
        cases = [
            ("udp://%s:2000" % LOOPBACK, 2, "--device: bad bus URL 'udp://%s:2000': unknown scheme 'udp'" % LOOPBACK),
            ("tcp://%s" % LOOPBACK, 2, "--device: bad bus URL 'tcp://%s': no port" % LOOPBACK),
            ("tcp://%s:%d" % (LOOPBACK, free_port()), 3, "Connection refused"),
        ]
        for url, status, message in cases:
            with self.subTest(url=url):
                run = varnctl("--device", url, "ask", "word", "5", "0x11")
                self.assertEqual(run.status, status, run)
                self.assertIn(message, run.err)


if __name__ == "__main__":
    unittest.main()
