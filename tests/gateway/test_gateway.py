"""varnctl serve against the simulator and a Mosquitto broker of the test's own: the values it
publishes, its status and last will, a module that falls silent, the metrics, a broker that
restarts, and the configurations it refuses."""

import copy
import json
import os
import shutil
import signal
import sys
import tempfile
import time
import unittest

import support  # the script suite's fixtures; tests/script is on the path
from support import load_tests  # noqa: F401 (unittest looks for it in the test module)
from gateway_support import (Broker, Gateway, Subscriber, config, needs_gateway, sample, wait_republished,
                             wait_until)
from tools_support import VARNCTL, load_tool, tool_from_source, varnctl

# Module 5 answers as the simulator's demo module does; module 7 answers three times and then falls
# silent (for minutes, at the test's pace).
BUS = {"modules": [
    {"address": 5, "commands": {"16": {"byte": 42}, "17": {"word": 4660}, "18": {"long": -123456},
                                "20": {"hex": "01 02 0a"}}},
    {"address": 7, "commands": {"17": {"cycle": [{"word": 215}] * 3 + ["silent"] * 2000}}}]}
# What the gateway publishes for module 5's values: the simulator's numbers times their scale.
PUBLISHED = {"temperature": "466.0", "level": "42", "count": "-123.456", "serial": "01020a"}
EXAMPLE = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                       "examples", "gateway.json")


class Simulated:
    """The test bus in a simulator of its own."""

    def __init__(self, options=()):
        self.folder = tempfile.mkdtemp(prefix="pyvarn-gateway-bus-")
        description = os.path.join(self.folder, "bus.json")
        with open(description, "w") as f:
            json.dump(BUS, f)
        self.sim = support.Simulator(description, options=options)
        self.path = self.sim.path

    def stop(self):
        if self.sim is not None:
            self.sim.stop()
            self.sim = None
            shutil.rmtree(self.folder)


@needs_gateway
class GatewayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.broker = Broker()

    @classmethod
    def tearDownClass(cls):
        cls.broker.stop()

    def setUp(self):
        self.bus = Simulated()
        self.addCleanup(self.bus.stop)
        self.prefix = "varn/%s" % self._testMethodName

    def start(self, **options):
        gateway = Gateway(config(self.bus.path, "lab", self.broker, prefix=self.prefix, **options))
        self.addCleanup(gateway.stop, signal.SIGKILL)
        return gateway

    def listen(self):
        subscriber = Subscriber(self.broker, self.prefix + "/#")
        self.addCleanup(subscriber.stop)
        return subscriber

    def test_values_modules_and_metrics(self):
        silent = {"name": "outdoor", "address": 7, "command": 17, "read": "askWord", "every": 0.2,
                  "scale": 0.1, "unit": "°C"}
        values = config("", "lab")["buses"][0]["values"] + [silent]
        # Under the gateway's node (its prefix, '_' doubled), BUS-VALUE.
        discovery = Subscriber(self.broker, "homeassistant/sensor/varn-%s/bus1-outdoor/config"
                               % self._testMethodName.replace("_", "__"))
        self.addCleanup(discovery.stop)
        gateway = self.start(values=values, prometheus=True, mqtt={"homeAssistant": True})
        live = self.listen()
        for name, text in PUBLISHED.items():
            live.wait_for("%s/bus1/%s" % (self.prefix, name), text)
        live.wait_for(self.prefix + "/status", "online")
        live.wait_for(self.prefix + "/bus1/module/5/status", "online")
        # Module 7 answered 21.5 three times, then nothing: offline after two misses (of two tries each).
        live.wait_for(self.prefix + "/bus1/outdoor", "21.5")
        live.wait_for(self.prefix + "/bus1/module/7/status", "offline")
        self.assertEqual(live.last(self.prefix + "/bus1/module/5/status"), "online")
        # Home Assistant's sensor: its state topic, unit, and available while gateway and module are.
        wait_until(lambda: discovery.heard, what="the discovery message")
        sensor = json.loads(discovery.heard[-1][3])
        self.assertEqual((sensor["state_topic"], sensor["unit_of_measurement"]), (self.prefix + "/bus1/outdoor", "°C"))
        self.assertEqual([a["topic"] for a in sensor["availability"]],
                         [self.prefix + "/status", self.prefix + "/bus1/module/7/status"])
        self.assertEqual((sensor["device_class"], sensor["state_class"]), ("temperature", "measurement"))

        # A subscriber that comes later gets it all as retained state.
        later = self.listen()
        topics = {"%s/bus1/%s" % (self.prefix, name): text for name, text in PUBLISHED.items()}
        topics.update({self.prefix + "/status": "online", self.prefix + "/bus1/module/5/status": "online",
                       self.prefix + "/bus1/module/7/status": "offline"})
        wait_until(lambda: all(later.retained().get(t) == p for t, p in topics.items()),
                   what="the retained state %r (have %r)" % (topics, later.retained()))

        metrics = wait_until(lambda: (lambda m: m if sample(m, "varn_module_up", address="7") == 0 else None)(
            gateway.metrics()), what="varn_module_up 0 for module 7")
        self.assertEqual(sample(metrics, "varn_value", bus="bus1", value="temperature", unit="°C"), 466.0)
        self.assertEqual(sample(metrics, "varn_value", bus="bus1", value="count"), -123.456)
        self.assertEqual(sample(metrics, "varn_module_up", bus="bus1", address="5"), 1)
        self.assertGreater(sample(metrics, "varn_failures_total", bus="bus1", kind="DSC"), 0)
        self.assertGreater(sample(metrics, "varn_requests_total", bus="bus1"),
                           sample(metrics, "varn_failures_total", bus="bus1", kind="DSC"))
        self.assertEqual(sample(metrics, "varn_passed_over_total", bus="bus1"), 0)  # a quiet bus: none

        # Offline, module 7 is polled every 0.2 s still, but pyvarn sends only its probe, once a
        # probe interval (1 s), without a retry; the calls it refuses are counted as "offline".
        self.bus.sim.skip_recorded()
        time.sleep(3)
        asked = [r for r in self.bus.sim.requests(1000, timeout=0.5) if r[0] == 7]
        self.assertLessEqual(len(asked), 4, asked)
        self.assertGreaterEqual(len(asked), 2, asked)
        self.assertGreater(sample(gateway.metrics(), "varn_failures_total", bus="bus1", kind="offline"), 0)

    def test_discovery_ids_and_stale_cleared(self):
        # bus1's x_y and bus1_x's y: once one id, so that one sensor overwrote the other.
        value = {"address": 5, "command": 16, "read": "askByte", "every": 0.2}
        document = config(self.bus.path, "lab", self.broker, prefix=self.prefix, mqtt={"homeAssistant": True},
                          values=[dict(value, name="x_y"), dict(value, name="gone")])
        document["buses"].append(dict(document["buses"][0], name="bus1_x", values=[dict(value, name="y")]))
        heard = Subscriber(self.broker, "homeassistant/#")
        self.addCleanup(heard.stop)
        first = Gateway(document)
        self.addCleanup(first.stop, signal.SIGKILL)
        node = "homeassistant/sensor/varn-%s/" % self._testMethodName.replace("_", "__")
        topics = [node + "bus1-x__y/config", node + "bus1-gone/config", node + "bus1__x-y/config"]
        wait_until(lambda: all(heard.last(t) for t in topics), what="three discovery messages (have %r)"
                   % heard.retained())
        self.assertEqual(len({json.loads(heard.last(t))["unique_id"] for t in topics}), 3)
        self.assertEqual(first.stop(), 0, first.stderr())

        # Started again without "gone": its sensor is cleared (an empty retained message), the others stay.
        del document["buses"][0]["values"][1]
        since = time.monotonic()
        second = Gateway(document)
        self.addCleanup(second.stop, signal.SIGKILL)
        heard.wait_for(topics[1], "", since=since)
        later = Subscriber(self.broker, "homeassistant/#")
        self.addCleanup(later.stop)
        wait_until(lambda: later.retained().get(topics[0]) and later.retained().get(topics[2]),
                   what="the kept discovery messages (have %r)" % later.retained())
        self.assertNotIn(topics[1], later.retained())
        self.assertNotIn("", [p for t, p in later.retained().items() if not t.startswith(node)])

    def test_last_will_and_clean_stop(self):
        live = self.listen()
        killed = self.start()
        live.wait_for(self.prefix + "/status", "online")
        killed.stop(signal.SIGKILL)
        # The broker sends the will within 1.5 keepalives (2 s) of the last packet it got.
        live.wait_for(self.prefix + "/status", "offline")
        later = self.listen()  # the will is retained: a subscriber that comes later sees it too
        wait_until(lambda: later.retained().get(self.prefix + "/status") == "offline",
                   what="a retained offline status after the kill")

        stopped = self.start()
        since = time.monotonic()
        live.wait_for(self.prefix + "/status", "online", since=since)
        self.assertEqual(stopped.stop(signal.SIGTERM), 0, stopped.stderr())
        live.wait_for(self.prefix + "/status", "offline", since=since)
        last = self.listen()
        wait_until(lambda: last.retained().get(self.prefix + "/status") == "offline",
                   what="a retained offline status after the clean stop")

    def test_device_gone(self):
        # The device goes away (the simulator ends, its terminal with it): the modules go offline, and
        # once pyvarn has waited the reconnect time for it the gateway ends with status 3, its
        # offline published.
        live = self.listen()
        gateway = self.start(reconnect=1)
        live.wait_for(self.prefix + "/bus1/module/5/status", "online")
        self.bus.stop()
        live.wait_for(self.prefix + "/bus1/module/5/status", "offline")
        status = wait_until(lambda: gateway.process.poll(), what="the gateway's end")
        self.assertEqual(status, 3, gateway.stderr())
        self.assertIn("waited 1 s", gateway.stderr())
        live.wait_for(self.prefix + "/status", "offline")

    def test_broker_restart(self):
        broker = Broker()
        self.addCleanup(broker.stop)
        gateway = Gateway(config(self.bus.path, "lab", broker, prefix=self.prefix))
        self.addCleanup(gateway.stop, signal.SIGKILL)
        first = Subscriber(broker, self.prefix + "/#")
        self.addCleanup(first.stop)
        first.wait_for(self.prefix + "/bus1/temperature", "466.0")
        first.stop()

        broker.kill()  # its retained messages go with it: no persistence
        time.sleep(1)
        broker.start()
        wait_until(lambda: "connected again" in gateway.stderr(), what="the gateway's reconnect")
        wait_republished(broker, self.prefix + "/bus1/temperature", "466.0")
        # A subscriber that comes after it finds the state retained again, though the broker has
        # kept nothing: the gateway published it all anew.
        again = Subscriber(broker, self.prefix + "/#")
        self.addCleanup(again.stop)
        wait_until(lambda: again.retained().get(self.prefix + "/bus1/temperature") == "466.0"
                   and again.retained().get(self.prefix + "/status") == "online",
                   what="the retained state after the restart (have %r)" % again.retained())


class ConfigTest(unittest.TestCase):
    """Faults of the configuration, each named by its JSON path."""

    FAULTS = [
        (lambda c: c["buses"][0]["values"][2].update(every=0), "buses[0].values[2].every: must be > 0"),
        (lambda c: c["buses"][0]["values"][0].update(read="askFloat"),
         "buses[0].values[0].read: must be one of askByte, askWord, askLong, askData"),
        (lambda c: c["buses"][0]["values"][1].update(address=256), "buses[0].values[1].address: must be 0..255"),
        (lambda c: c["buses"][0]["values"][3].update(scale=2), "buses[0].values[3].scale: askData gives bytes"),
        (lambda c: c["buses"][0]["values"][1].update(name="temperature"),
         "buses[0].values[1].name: 'temperature': a second value of that name"),
        (lambda c: c["buses"][0].update(rate=9600), "buses[0].rate: must be one of 115, 230, 460, 921"),
        (lambda c: c["buses"][0].update(name="bus/1"), "buses[0].name: 'bus/1': use letters"),
        (lambda c: c["buses"][0].update(offlineAfter=-1), "buses[0].offlineAfter: must be 0..1000000"),
        (lambda c: c["buses"][0].update(probeInterval="10"), "buses[0].probeInterval: must be a number"),
        (lambda c: c["buses"][0].update(probeInterval=90000),
         "buses[0].probeInterval: must be > 0 and at most 86400 (seconds)"),
        (lambda c: c["buses"][0].update(retrys=2), "buses[0].retrys: unknown key"),
        (lambda c: c["buses"][0]["values"][0].pop("command"), "buses[0].values[0].command: missing"),
        (lambda c: c.update(buses=[]), "buses: must be a non-empty list"),
        (lambda c: c["mqtt"].update(prefix="varn/#"), "mqtt.prefix: 'varn/#': a topic without wildcards"),
        (lambda c: c["mqtt"].update(port=True), "mqtt.port: must be a whole number"),
        (lambda c: c["prometheus"].update(port=70000), "prometheus.port: must be 0..65535"),
        (lambda c: (c.pop("mqtt"), c.pop("prometheus")), "(top): needs \"mqtt\" or \"prometheus\""),
        (lambda c: c["mqtt"].update(tls={"ca": "/nonexistent/ca.pem"}),
         "mqtt.tls.ca: /nonexistent/ca.pem: cannot be read: No such file"),
        (lambda c: c["mqtt"].update(tls={"ca": EXAMPLE}), "mqtt.tls.ca: %s: no CA certificate in it" % EXAMPLE),
        (lambda c: c["mqtt"].update(tls={"key": EXAMPLE}), "mqtt.tls.key: given without cert"),
        (lambda c: c["mqtt"].update(tls={"insecure": True}), "mqtt.tls.insecure: unknown key"),
    ]

    @classmethod
    def setUpClass(cls):
        cls.gateway_config = load_tool("gateway_config")

    def test_faults(self):
        good = config("/dev/ttyUSB0", "lab", prometheus=True)
        good["mqtt"] = {"host": "127.0.0.1", "port": 1883}
        self.gateway_config.parse(copy.deepcopy(good))
        for change, message in self.FAULTS:
            document = copy.deepcopy(good)
            change(document)
            with self.subTest(message=message):
                with self.assertRaises(self.gateway_config.ConfigError) as raised:
                    self.gateway_config.parse(document)
                self.assertTrue(str(raised.exception).startswith(message), str(raised.exception))

    def test_refused_before_anything_starts(self):
        # A device that does not exist and a broker port nobody serves: only the fault is reported.
        document = config("/dev/nonexistent", "lab", prometheus=True)
        document["buses"][0]["values"][2]["every"] = -1
        with tempfile.NamedTemporaryFile("w", suffix=".json") as f:
            json.dump(document, f)
            f.flush()
            run = varnctl("serve", f.name)
            self.assertEqual(run.status, 2, run)
            self.assertEqual(run.err, "varnctl: %s: buses[0].values[2].every: must be > 0\n" % f.name)
            f.seek(0)
            f.write("{")
            f.truncate()
            f.flush()
            run = varnctl("serve", f.name)
            self.assertEqual(run.status, 2, run)
            self.assertIn("not JSON", run.err)

    @unittest.skipUnless(tool_from_source(), "runs the tool's source with the interpreter's -S")
    def test_missing_dependency(self):
        # -S leaves out the site folders, where the dependencies are; pyvarn comes from PYTHONPATH.
        document = config("/dev/nonexistent", "lab")
        document["mqtt"] = {"host": "127.0.0.1"}
        with tempfile.NamedTemporaryFile("w", suffix=".json") as f:
            json.dump(document, f)
            f.flush()
            run = varnctl("serve", f.name, command=[sys.executable, "-S", VARNCTL])
        if "No module named 'paho'" not in run.err:
            self.skipTest("paho-mqtt is importable without the site folders here: %r" % run)
        self.assertEqual(run.status, 3, run)
        self.assertIn("the gateway's MQTT side needs paho-mqtt", run.err)
        self.assertIn("pip install 'pyvarn[gateway]'", run.err)

    def test_example_is_valid(self):
        run = varnctl("serve", "--check", EXAMPLE)
        self.assertEqual(run.status, 0, run)
        self.assertIn("valid: site lab1, 1 bus, 3 values", run.out)
