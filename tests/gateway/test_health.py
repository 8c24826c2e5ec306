"""GET /health and `varnctl serve --health-check`: 200 while the broker is connected and the bus polls,
503 with the broker stopped and with the bus's adapter pulled (the simulator's unplug), in JSON; the
links' metrics beside it; and the outage notices' pace."""

import json
import os
import re
import shutil
import signal
import tempfile
import unittest
import urllib.error
import urllib.request

import support
from support import load_tests  # noqa: F401 (unittest looks for it in the test module)
from gateway_support import Broker, Gateway, config, needs_gateway, sample, wait_until
from test_gateway import BUS
from tools_support import load_tool, varnctl

STAMPED = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3} varnctl: ")


def health(url):
    """(HTTP status, the JSON document)."""
    try:
        with urllib.request.urlopen(url, timeout=10) as answer:
            return answer.status, json.loads(answer.read())
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read())


@needs_gateway
class HealthTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="pyvarn-health-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        description, self.link, self.control = (os.path.join(self.folder, n) for n in ("bus.json", "bus", "control"))
        with open(description, "w") as f:
            json.dump(BUS, f)
        sim = support.Simulator(description, options=["--link", self.link, "--control", self.control,
                                                      "--replug-after", "4"])
        self.addCleanup(sim.stop)
        self.broker = Broker()
        self.addCleanup(self.broker.stop)

    def expect(self, url, code, what):
        """Waits for the status code and returns the document."""
        return wait_until(lambda: (lambda h: h[1] if h[0] == code else None)(health(url)),
                          what="health %d (%s; last: %r)" % (code, what, health(url)))

    def test_broker_and_bus(self):
        gateway = Gateway(config(self.link, "lab", self.broker, prometheus=True, reconnect=30))
        self.addCleanup(gateway.stop, signal.SIGKILL)
        url = gateway.metrics_url().replace("/metrics", "/health")
        well = self.expect(url, 200, "all well")
        self.assertEqual(well["broker"], {"connected": True, "awaySince": None})
        self.assertTrue(well["buses"]["bus1"]["up"])
        self.assertLess(well["buses"]["bus1"]["age"], well["buses"]["bus1"]["bound"])
        self.assertEqual(varnctl("serve", "--health-check", url).status, 0)
        metrics = gateway.metrics()
        for name, labels, number in [("varn_mqtt_connected", {}, 1), ("varn_bus_up", {"bus": "bus1"}, 1),
                                     ("varn_bus_absences_total", {"bus": "bus1"}, 0),
                                     ("varn_gateway_info", {"site": "lab"}, 1)]:
            self.assertEqual(sample(metrics, name, **labels), number, name)
        self.assertIsNotNone(sample(metrics, "process_cpu_seconds_total"))

        self.broker.kill()
        away = self.expect(url, 503, "broker stopped")
        self.assertFalse(away["broker"]["connected"])
        self.assertIn("broker not connected", away["problems"])
        check = varnctl("serve", "--health-check", url)
        self.assertEqual(check.status, 1, check)
        self.assertIn("503", check.err)
        self.assertEqual(sample(gateway.metrics(), "varn_mqtt_connected"), 0)
        self.broker.start()
        self.expect(url, 200, "broker back")

        with open(self.control, "w") as f:
            f.write("unplug 4\n")
        gone = self.expect(url, 503, "the bus's adapter pulled")
        self.assertFalse(gone["buses"]["bus1"]["up"])
        self.assertIsNotNone(gone["buses"]["bus1"]["awaySince"])
        self.assertIn("bus1: device away", gone["problems"])
        self.assertEqual(sample(gateway.metrics(), "varn_bus_up", bus="bus1"), 0)
        self.expect(url, 200, "the adapter back")
        metrics = gateway.metrics()
        self.assertEqual(sample(metrics, "varn_bus_up", bus="bus1"), 1)
        self.assertEqual(sample(metrics, "varn_bus_absences_total", bus="bus1"), 1)

        self.assertEqual(gateway.stop(signal.SIGTERM), 0, gateway.stderr())
        unstamped = [line for line in gateway.errors if not STAMPED.match(line)]
        self.assertEqual(unstamped, [], gateway.stderr())


class OutageNoticeTest(unittest.TestCase):
    """An outage is said at once and then once a minute while it lasts, not at every attempt."""

    def test_pace(self):
        broker = load_tool("gateway_broker")
        mqtt = load_tool("gateway_config").Mqtt(host="broker", port=1883)
        now, said = [0.0], []
        watch = broker.BrokerWatch(mqtt, said.append, clock=lambda: now[0])
        # (time, event, lines said by then)
        for when, event, count in [(1, "fail", 1), (30, "fail", 1), (60, "fail", 1), (62, "fail", 2),
                                   (100, "up", 2), (200, "lost", 2), (230, "fail", 2), (261, "fail", 3)]:
            now[0] = when
            {"fail": watch.down, "up": watch.up, "lost": lambda: watch.down("connection lost")}[event]()
            self.assertEqual(len(said), count, (when, event, said))
        self.assertIn("since", said[1])
        self.assertEqual(watch.state(), (False, 200))
