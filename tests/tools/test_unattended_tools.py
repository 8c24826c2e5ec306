"""varnctl poll and listen left running across an unplug of the adapter and a restart of the serial server: it
says so on standard error (or as JSON objects), waits for the device and goes on."""

import json
import math
import signal
import subprocess
import threading
import time
import unittest

from serial_server import RAW, ResettingProxy, Ser2net, restart_over_and_over
from test_unattended import Plug, wait_for
from tools_support import ANSWER_WINDOW, Simulator, load_tests, load_tool, tool_command  # noqa: F401


class Running:
    """varnctl in a process of its own, its output lines gathered as they come."""

    def __init__(self, command):
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.out, self.err = [], []
        self.readers = [threading.Thread(target=self.gather, args=(stream, lines), daemon=True)
                        for stream, lines in ((self.process.stdout, self.out), (self.process.stderr, self.err))]
        for reader in self.readers:
            reader.start()

    @staticmethod
    def gather(stream, lines):
        for line in stream:
            lines.append(line.rstrip("\n"))

    def rounds(self, count, what="rounds"):
        """Waits until count more lines are on standard output."""
        seen = len(self.out)
        wait_for(lambda: len(self.out) >= seen + count, timeout=15, what=what)

    def stop(self):
        self.process.send_signal(signal.SIGINT)
        self.process.wait(timeout=30)
        for reader in self.readers:
            reader.join(5)
        return self.process.returncode


def poll(device, *options):
    """varnctl poll of byte:5:0x10, a round every 0.1 s."""
    return Running(tool_command() + ["--device", device, "--timeout", ANSWER_WINDOW] + list(options) +
                   ["poll", "--interval", "0.1", "byte:5:0x10"])


class PollAcrossAnUnplugTest(unittest.TestCase):
    def setUp(self):
        self.plug = Plug(pause=0.5)
        self.addCleanup(self.plug.stop)

    def test_text(self):
        poller = poll(self.plug.link)
        poller.rounds(2)
        self.plug.unplug()
        wait_for(lambda: poller.err, timeout=15, what="the notice")
        self.plug.replugged()
        wait_for(lambda: len(poller.err) > 1, timeout=15, what="the device back")
        poller.rounds(2, "rounds after the replug")
        self.assertEqual(poller.stop(), 0, poller.err)
        self.assertEqual(poller.err[:2], ["varnctl: %s gone; waiting" % self.plug.link,
                                          "varnctl: %s back" % self.plug.link])
        self.assertRegex(poller.err[2], r"^poll: \d+ rounds, \d+ exchanges, 0 errors$")
        for line in poller.out:
            self.assertRegex(line, r"  byte:5:0x10=42$")

    def test_json(self):
        poller = poll(self.plug.link, "--json")
        poller.rounds(1)
        self.plug.unplug()
        self.plug.replugged()
        wait_for(lambda: any('"back"' in line for line in poller.out), timeout=15, what="the device back")
        poller.rounds(1, "a round after the replug")
        self.assertEqual(poller.stop(), 0, poller.err)
        records = [json.loads(line) for line in poller.out]
        events = [record for record in records if "event" in record]
        self.assertEqual([(e["event"], e["device"]) for e in events],
                         [("gone", self.plug.link), ("back", self.plug.link)])
        self.assertTrue(all({"time", "detail"} <= set(e) for e in events))
        back = records.index(events[1])
        self.assertEqual(records[back + 1]["values"], {"byte:5:0x10": 42})
        # A round is stamped when its values were read: the one that waited for the device comes
        # after the "back" printed during its wait.
        times = [record["time"] for record in records if "time" in record]
        self.assertEqual(times, sorted(times), poller.out)
        self.assertEqual(poller.err, [])

    def test_reconnect_0_ends_the_run(self):
        process = subprocess.Popen(
            tool_command() + ["--device", self.plug.link, "--timeout", ANSWER_WINDOW, "poll", "--reconnect", "0",
                              "--interval", "0.1", "byte:5:0x10"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        process.stdout.readline()
        self.plug.unplug()
        out, err = process.communicate(timeout=30)
        self.assertEqual(process.returncode, 3, err)  # the device cannot be used, as before
        self.assertNotIn("waiting", err)


class ListenAcrossAnUnplugTest(unittest.TestCase):
    def test_text(self):
        plug = Plug(pause=0.5, unsolicited=True)
        self.addCleanup(plug.stop)
        listener = Running(tool_command() + ["--device", plug.link, "listen"])
        listener.rounds(2, "frames")
        plug.unplug()
        plug.replugged()
        wait_for(lambda: any(line.endswith(" back") for line in listener.err), timeout=15, what="the device back")
        listener.rounds(2, "frames after the replug")
        self.assertEqual(listener.stop(), 0, listener.err)
        notices = [line for line in listener.err if line.startswith("varnctl: ")]
        self.assertEqual(notices, ["varnctl: %s gone; waiting" % plug.link, "varnctl: %s back" % plug.link])
        for line in listener.out:
            self.assertRegex(line, r"  address 8  frame \d+  \d+$")


class PollAcrossAServerRestartTest(unittest.TestCase):
    def test_text(self):
        sim = Simulator()
        self.addCleanup(sim.stop)
        server = Ser2net(sim.path, RAW)
        self.addCleanup(server.close)
        poller = poll(server.url)
        poller.rounds(2)
        server.stop()
        wait_for(lambda: poller.err, timeout=15, what="the notice")
        time.sleep(0.5)
        server.start(server.port)
        poller.rounds(2, "rounds after the restart")
        self.assertEqual(poller.stop(), 0, poller.err)
        self.assertEqual(poller.err[:2], ["varnctl: %s gone; waiting" % server.url, "varnctl: %s back" % server.url])
        self.assertTrue(all(line.endswith("  byte:5:0x10=42") for line in poller.out), poller.out)


class GoneForGoodTest(unittest.TestCase):
    """The one rule of poll, listen and serve for a device failure: the run ends only when the wait
    has really run out, another adapter has the name, or reconnect is off."""

    class Port:
        def __init__(self, away):
            self.away = away

    def test_the_rule(self):
        gone_for_good = load_tool("bus").gone_for_good
        other = "a different adapter is now /dev/ttyUSB0 (usb 0403:6001 serial B20X9999 port 1-2, not usb " \
                "0403:6001 serial A10K1234 port 1-2): not reopened"
        cases = [
            # reconnect, away for (s) or None, error, ends the run
            (0, 0.0, "Unexpected end of file (the server closed the connection)", True),  # off
            (math.inf, None, "Device is closed", True),  # the object is not away: no loss
            (math.inf, 0.0, "127.0.0.1:4000: Connection reset by peer", False),  # just went
            (math.inf, 86400.0, "127.0.0.1:4000: Connection refused; waited 86400 s", False),
            (5, 1.0, "127.0.0.1:4000: Connection reset by peer", False),  # reconnected to a server going down
            (5, 5.5, "/dev/ttyUSB0 is gone since 10:00:00 (unplugged?); waited 5 s", True),  # ran out
            (math.inf, 3.0, other, True),
        ]
        for reconnect, away_for, error, ends in cases:
            with self.subTest(reconnect=reconnect, away_for=away_for, error=error):
                port = self.Port(None if away_for is None else time.time() - away_for)
                self.assertEqual(gone_for_good(RuntimeError(error), port, reconnect), ends)


class PollAcrossRestartsTest(unittest.TestCase):
    """A restart of the server often fails two calls: the one that finds the connection ended, and
    the next, which reconnected to the server while it still went down. That is no wait run out:
    the run goes on."""

    def setUp(self):
        self.sim = Simulator()
        self.addCleanup(self.sim.stop)
        self.server = Ser2net(self.sim.path, RAW)
        self.addCleanup(self.server.close)

    def check_went_on(self, poller):
        """Still running, and on again: every value printed the module's, or the miss of a request
        the server took as it went down (DSC), never another value."""
        seen = len(poller.out)
        wait_for(lambda: len(poller.out) >= seen + 2 or poller.process.poll() is not None, timeout=15,
                 what="rounds after the restarts")
        self.assertIsNone(poller.process.poll(), poller.err[-3:])
        self.assertIn(poller.stop(), (0, 1), poller.err[-4:])  # 1: a round had a miss
        wrong = [line for line in poller.out if not line.endswith(("  byte:5:0x10=42", "  byte:5:0x10=DSC"))]
        self.assertEqual(wrong, [])
        self.assertTrue(poller.out[-1].endswith("=42"), poller.out[-3:])
        notices = [line for line in poller.err[:-1] if not line.endswith((" gone; waiting", " back"))]
        self.assertEqual(notices, [])
        self.assertRegex(poller.err[-1], r"^poll: \d+ rounds, \d+ exchanges, \d+ errors?( \(DSC \d+\))?$")

    def test_a_reconnect_reset_by_the_server_going_down(self):
        proxy = ResettingProxy(self.server.port)
        self.addCleanup(proxy.close)
        poller = poll(proxy.url)
        poller.rounds(2)
        proxy.drop()
        wait_for(proxy.reset_done.is_set, timeout=15, what="the reset of the reconnect")
        self.check_went_on(poller)

    def test_restarted_every_second(self):
        poller = poll(self.server.url)
        poller.rounds(2)
        restarts = restart_over_and_over(self.server, 25, lambda: poller.process.poll() is None)
        self.check_went_on(poller)
        self.assertGreater(restarts, 10)


if __name__ == "__main__":
    unittest.main()
