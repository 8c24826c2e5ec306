"""varnctl serve against the simulator and a Mosquitto broker of the test's own: the values it
publishes, its status and last will, a module that falls silent, the metrics, a broker that
restarts, and the configurations it refuses."""

import copy
import importlib.util
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from support import load_tests  # noqa: F401 (unittest looks for it in the test module)
from gateway_support import (DEBIAN_PACKAGES, DEPENDENCIES, EXTRA_PATH, Broker, Gateway, OwnBroker, Simulated,
                             Subscriber, config, needs_gateway, sample, wait_republished, wait_until)
from serial_server import RAW, ResettingProxy, Ser2net, restart_over_and_over
from tools_support import VARNCTL, load_tool, tool_from_source, varnctl

# Module 5 answers as the simulator's demo module does, but NOD to command 21, data without bytes to
# 22 and nothing to 30; module 7 answers three times and then falls silent (for minutes, at the
# test's pace); module 8 never answers.
BUS = {"modules": [
    {"address": 5, "commands": {"16": {"byte": 42}, "17": {"word": 4660}, "18": {"long": -123456},
                                "20": {"hex": "01 02 0a"}, "21": "NOD", "22": {"hex": ""}, "30": "silent"}},
    {"address": 7, "commands": {"17": {"cycle": [{"word": 215}] * 3 + ["silent"] * 2000}}},
    {"address": 8, "commands": {"17": "silent"}}]}
# What the gateway publishes for module 5's values: the simulator's numbers times their scale.
PUBLISHED = {"temperature": "466.0", "level": "42", "count": "-123.456", "serial": "01020a"}
EXAMPLE = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                       "examples", "gateway.json")


@needs_gateway
class GatewayTest(OwnBroker, unittest.TestCase):
    def setUp(self):
        self.bus = Simulated(BUS)
        self.addCleanup(self.bus.stop)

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

    def test_data_without_bytes(self):
        # NOD ("not ready yet", b"" from pyvarn) is no value: nothing is published; data without
        # bytes is one, published as "empty". An empty retained message would delete the value.
        values = [{"name": "pending", "address": 5, "command": 21, "read": "askData", "every": 0.2},
                  {"name": "blank", "address": 5, "command": 22, "read": "askData", "every": 0.2},
                  {"name": "serial", "address": 5, "command": 20, "read": "askData", "every": 0.2}]
        gateway = self.start(values=values, prometheus=True)
        live = self.listen()
        live.wait_for(self.prefix + "/bus1/serial", "01020a")
        live.wait_for(self.prefix + "/bus1/blank", "empty")
        wait_until(lambda: (sample(gateway.metrics(), "varn_failures_total", kind="NOD") or 0) >= 3,
                   what="three NOD failures counted")
        later = self.listen()
        wait_until(lambda: later.retained().get(self.prefix + "/bus1/blank") == "empty",
                   what="the retained empty data (have %r)" % later.retained())
        self.assertEqual([m for m in live.heard + later.heard if m[3] == "" or m[2].endswith("/pending")], [])
        self.assertEqual(live.last(self.prefix + "/bus1/module/5/status"), "online")

    def test_one_command_unanswered(self):
        # Module 5 never answers command 30, asked back to back (each call two answer windows), yet
        # its temperature is published at its period and the module stays online; module 8, which
        # answers nothing, goes offline as ever.
        values = [{"name": "temperature", "address": 5, "command": 17, "read": "askWord", "every": 0.5,
                   "scale": 0.1},
                  {"name": "broken", "address": 5, "command": 30, "read": "askWord", "every": 0.05},
                  {"name": "other", "address": 8, "command": 17, "read": "askWord", "every": 0.5}]
        live = self.listen()
        self.start(values=values, mqtt={"everyPoll": True})
        temperature = self.prefix + "/bus1/temperature"
        live.wait_for(temperature, "466.0")
        live.wait_for(self.prefix + "/bus1/module/8/status", "offline")
        since = time.monotonic()
        time.sleep(6)
        published = [m for m in live.heard if m[2] == temperature and m[0] >= since]
        # 12 at the period; a busy machine delays some, the fault left one or two.
        self.assertGreaterEqual(len(published), 6, published)
        statuses = [m[3] for m in live.heard if m[2] == self.prefix + "/bus1/module/5/status"]
        self.assertEqual(statuses, ["online"])
        self.assertEqual(live.last(self.prefix + "/bus1/module/8/status"), "offline")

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


@needs_gateway
class GatewayAcrossServerRestartsTest(OwnBroker, unittest.TestCase):
    """The bus through ser2net, which restarts. A restart often fails two calls: the one that finds
    the connection ended, and the next, which reconnected to the server while it still went down.
    That is no wait run out: the gateway goes on, publishing the module's values only."""

    def setUp(self):
        self.bus = Simulated(BUS)
        self.addCleanup(self.bus.stop)
        self.server = Ser2net(self.bus.path, RAW)
        self.addCleanup(self.server.close)
        self.live = Subscriber(self.broker, self.prefix + "/#")
        self.addCleanup(self.live.stop)

    def start(self, device):
        gateway = Gateway(config(device, "lab", self.broker, prefix=self.prefix, reconnect="forever",
                                 mqtt={"everyPoll": True}))
        self.addCleanup(gateway.stop, signal.SIGKILL)
        self.live.wait_for(self.prefix + "/bus1/temperature", "466.0")
        return gateway

    def check_went_on(self, gateway):
        temperature, since = self.prefix + "/bus1/temperature", time.monotonic()
        wait_until(lambda: self.live.last(temperature, since) == "466.0" or gateway.process.poll() is not None,
                   what="a value after the restarts")
        self.assertIsNone(gateway.process.poll(), gateway.errors[-3:])
        values = {"%s/bus1/%s" % (self.prefix, name): text for name, text in PUBLISHED.items()}
        with self.live.lock:
            wrong = [(topic, payload) for _, _, topic, payload in self.live.heard
                     if topic in values and payload != values[topic]]
        self.assertEqual(wrong, [])
        self.assertEqual(gateway.stop(), 0, gateway.errors[-3:])

    def test_a_reconnect_reset_by_the_server_going_down(self):
        proxy = ResettingProxy(self.server.port)
        self.addCleanup(proxy.close)
        gateway = self.start(proxy.url)
        proxy.drop()
        wait_until(proxy.reset_done.is_set, what="the reset of the reconnect")
        self.check_went_on(gateway)

    def test_restarted_every_second(self):
        gateway = self.start(self.server.url)
        restarts = restart_over_and_over(self.server, 25, lambda: gateway.process.poll() is None)
        self.check_went_on(gateway)
        self.assertGreater(restarts, 10)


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
         "buses[0].probeInterval: must be at least 0.000001 and at most 86400 (seconds)"),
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

    def check(self, document):
        """varnctl serve --check and varnctl serve on a document (a dict, or the file's text)."""
        with tempfile.NamedTemporaryFile("w", suffix=".json") as f:
            f.write(document if isinstance(document, str) else json.dumps(document))
            f.flush()
            return varnctl("serve", "--check", f.name), varnctl("serve", f.name), f.name

    def test_refused_by_pyvarn(self):
        # Settings that pyvarn refuses as it opens the bus: --check refuses them too, and serve
        # stops on them with a message, never a traceback.
        for change, message in [
                ({"probeInterval": 1e-7},
                 "buses[0].probeInterval: must be at least 0.000001 and at most 86400 (seconds)"),
                ({"device": "tcp://127.0.0.1:99999"},
                 "buses[0].device: 'tcp://127.0.0.1:99999': the port is no number from 1 to 65535"),
                ({"device": "tcp://127.0.0.1"}, "buses[0].device: 'tcp://127.0.0.1': no port")]:
            document = config("/dev/nonexistent", "lab", prometheus=True)
            document["buses"][0].update(change)
            with self.subTest(change=change):
                checked, served, name = self.check(document)
                self.assertEqual((checked.status, checked.err), (2, "varnctl: %s: %s\n" % (name, message)))
                self.assertEqual((served.status, served.err), (2, "varnctl: %s: %s\n" % (name, message)))

    def test_messages(self):
        # What a person is told about a file that is empty, a word for "forever", a misspelt key and
        # a scale that makes every value 0.
        def value_key(document, wrong, right):
            entry = document["buses"][0]["values"][0]
            entry[wrong] = entry.pop(right)

        good = config("/dev/ttyUSB0", "lab", prometheus=True)
        for change, message in [
                ("", "the file is empty (a JSON object is expected)"),
                (lambda d: d["buses"][0].update(reconnect="inf"),
                 "buses[0].reconnect: 'inf': must be a number of seconds or \"forever\""),
                (lambda d: value_key(d, "adress", "address"),
                 "buses[0].values[0].adress: unknown key (known: address, command, every, name, read, scale, unit)"),
                (lambda d: d["buses"][0]["values"][0].update(scale=0),
                 "buses[0].values[0].scale: must not be 0 (every value would read 0)")]:
            document = copy.deepcopy(good)
            if callable(change):
                change(document)
            else:
                document = change
            with self.subTest(message=message):
                checked, _, name = self.check(document)
                self.assertEqual((checked.status, checked.err), (2, "varnctl: %s: %s\n" % (name, message)))
        good["buses"][0]["reconnect"] = "forever"
        self.assertEqual(self.check(good)[0].status, 0)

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

    @unittest.skipUnless(tool_from_source() and DEPENDENCIES,
                         "runs the tool's source with a pyvarn of its own; needs the gateway's dependencies")
    def test_missing_asyncio_side(self):
        # pyvarn imports without its asyncio side, which it loads when AsyncRS485 is first asked
        # for: the gateway asks before it starts, and says what is missing.
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        shutil.copy(importlib.util.find_spec("pyvarn").origin, folder)
        with tempfile.NamedTemporaryFile("w", suffix=".json") as f:
            json.dump(config("/dev/nonexistent", "lab", prometheus=True), f)
            f.flush()
            path = os.pathsep.join(p for p in (folder, os.environ.get("PYTHONPATH"), EXTRA_PATH) if p)
            run = varnctl("serve", f.name, env={"PYTHONPATH": path})
        self.assertEqual(run.status, 3, run)
        self.assertEqual(len(run.err.splitlines()), 1, run)
        self.assertIn("cannot load the pyvarn module", run.err)
        self.assertIn(os.path.join(folder, "_pyvarn_async.py") + " is missing", run.err)

    @unittest.skipUnless(tool_from_source(), "runs the tool's source in a virtual environment")
    def test_dependency_outside_the_venv(self):
        # paho-mqtt installed for the system, a virtual environment that does not see it: the
        # gateway says so, rather than to install what is installed.
        if not os.path.isdir(os.path.join(DEBIAN_PACKAGES, "paho")):
            self.skipTest("needs Debian's python3-paho-mqtt")
        folder = tempfile.mkdtemp(prefix="pyvarn-venv-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        subprocess.run([sys.executable, "-m", "venv", "--without-pip", folder], check=True, timeout=120)
        document = config("/dev/nonexistent", "lab")
        document["mqtt"] = {"host": "127.0.0.1"}
        with tempfile.NamedTemporaryFile("w", suffix=".json") as f:
            json.dump(document, f)
            f.flush()
            run = varnctl("serve", f.name, command=[os.path.join(folder, "bin", "python"), VARNCTL])
        self.assertEqual(run.status, 3, run)
        self.assertIn("the gateway's MQTT side needs paho-mqtt", run.err)
        self.assertIn("installed for the system (%s)" % DEBIAN_PACKAGES, run.err)
        self.assertIn("--system-site-packages", run.err)

    def test_example_is_valid(self):
        run = varnctl("serve", "--check", EXAMPLE)
        self.assertEqual(run.status, 0, run)
        self.assertIn("valid: site lab1, 1 bus, 3 values", run.out)
