"""varnctl serve's commands from MQTT against the simulator and a Mosquitto broker of the test's own:
what goes on the wire for each kind, the result topic, read-backs, refusals with nothing sent, the
bounded queue beside the polls, and the configurations it refuses."""

import copy
import json
import signal
import subprocess
import time
import unittest

import support  # the script suite's fixtures; tests/script is on the path
from support import load_tests  # noqa: F401 (unittest looks for it in the test module)
from gateway_support import Gateway, OwnBroker, Simulated, Subscriber, config, needs_gateway, sample, wait_until
from tools_support import load_tool

# Module 5 keeps a setpoint (sendWordCommand 0x20, read with 0x21), a mode byte, and answers ACW, NAK
# and ACK to others; module 6 acknowledges a word command after 100 ms; address 9 has no module.
BUS = {"modules": [
    {"address": 5, "registers": {"setpoint": {"word": 200}},
     "commands": {"32": {"store": "setpoint", "request": "word"}, "33": {"load": "setpoint", "width": 2},
                  "48": {"store": "mode", "request": "byte"}, "49": {"signal": "ACW", "request": "byte"},
                  "50": {"signal": "NAK"}, "64": {"signal": "ACK", "request": "none"},
                  "65": {"signal": "ACK", "request": "none"}},
     "send_data": {"store": "text"}},
    {"address": 6, "commands": {"32": {"signal": "ACK", "request": "word", "delay_ms": 100}, "16": {"byte": 7}}}]}
VALUES = [{"name": "setpoint", "address": 5, "command": 33, "read": "askWord", "every": 0.3, "scale": 0.1},
          {"name": "level", "address": 6, "command": 16, "read": "askByte", "every": 0.2}]
POLLS = {bytes([5, 33]), bytes([6, 16])}
COMMANDS = [
    {"name": "target", "address": 5, "command": 32, "write": "sendWordCommand", "min": 5, "max": 30,
     "scale": 0.1, "readBack": "setpoint"},
    {"name": "mode", "address": 5, "command": 48, "write": "sendByteCommand", "min": 0, "max": 3},
    {"name": "pump", "address": 5, "command": 49, "write": "sendByteCommand", "min": 0, "max": 1},
    {"name": "reset", "address": 5, "command": 64, "write": "sendSimpleCommand"},
    {"name": "lamp", "address": 5, "command": 65, "write": "sendSimpleCommand", "minInterval": 60},
    {"name": "label", "address": 5, "write": "sendData"},
    {"name": "vent", "address": 5, "command": 50, "write": "sendSimpleCommand"},
    {"name": "door", "address": 9, "command": 1, "write": "sendSimpleCommand"},
    {"name": "valve", "address": 6, "command": 32, "write": "sendWordCommand", "min": 0, "max": 100}]


def publish(broker, topic, payload, retain=False):
    """One message, or with a list one message per item, from mosquitto_pub."""
    command = ["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "-t", topic]
    command += ["-r"] if retain else []
    if isinstance(payload, list):
        subprocess.run(command + ["-l"], input="".join(p + "\n" for p in payload), text=True, check=True, timeout=20)
    else:
        subprocess.run(command + (["-m", payload] if payload else ["-n"]), check=True, timeout=20)


@needs_gateway
class CommandTest(OwnBroker, unittest.TestCase):
    def setUp(self):
        self.bus = Simulated(BUS)
        self.addCleanup(self.bus.stop)
        self.live = Subscriber(self.broker, self.prefix + "/#")
        self.addCleanup(self.live.stop)

    def start(self, values=VALUES, **options):
        document = config(self.bus.path, "lab", self.broker, prefix=self.prefix, values=values, timeout=0.5,
                          **options)
        document["buses"][0]["commands"] = COMMANDS
        gateway = Gateway(document)
        self.addCleanup(gateway.stop, signal.SIGKILL)
        self.live.wait_for(self.prefix + "/status", "online")
        wait_until(lambda: self.sent() is not None and self.live.last(self.prefix + "/bus1/setpoint"),
                   what="the first polls")
        return gateway

    def topic(self, name, leaf):
        return "%s/bus1/%s/%s" % (self.prefix, name, leaf)

    def command(self, name, payload):
        """Publishes a command and returns its result (decoded), heard after the publish."""
        since = time.monotonic()
        publish(self.broker, self.topic(name, "set"), payload)
        text = wait_until(lambda: self.live.last(self.topic(name, "result"), since), what="%s's result" % name)
        return json.loads(text)

    def sent(self):
        """The requests other than polls the simulator received since the last look, as hex."""
        with open(self.bus.sim.record) as record:
            lines = record.read().splitlines()
        fresh, self.bus.sim.seen = lines[self.bus.sim.seen:], len(lines)
        return [r.hex(" ") for r in map(support.request_of, map(bytes.fromhex, fresh)) if r not in POLLS]

    def test_each_kind_on_the_wire(self):
        # The bus has retries 1: a command is sent once all the same (NAK, DSC).
        cases = [("target", "21.5", "05 20 d7 00", "ACK", None),
                 ("target", '{"value": 22, "id": "t-2"}', "05 20 dc 00", "ACK", "t-2"),
                 ("mode", "3", "05 30 03", "ACK", None),
                 ("reset", "PRESS", "05 40", "ACK", None),
                 ("label", "414243", "05 03 41 42 43", "ACK", None),
                 ("pump", '{"value": 1, "id": 7}', "05 31 01", "ACW", 7),
                 ("vent", '{"id": "v"}', "05 32", "NAK", "v"),
                 ("door", "PRESS", "09 01", "DSC", None)]
        gateway = self.start(prometheus=True, mqtt={"homeAssistant": True})
        for name, payload, wire, outcome, ident in cases:
            with self.subTest(command=name, payload=payload):
                result = self.command(name, payload)
                self.assertEqual((result["ok"], result["outcome"], result.get("id")),
                                 (outcome == "ACK", outcome, ident))
                self.assertRegex(result["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
                self.assertEqual(self.sent(), [wire])
        self.live.wait_for(self.prefix + "/bus1/setpoint", "22.0")
        self.assertIn("command %s '414243': ACK" % self.topic("label", "set"), gateway.stderr())
        metrics = gateway.metrics()
        self.assertEqual(sample(metrics, "varn_commands_total", bus="bus1", command="target", outcome="ACK"), 2)
        self.assertEqual(sample(metrics, "varn_commands_total", command="pump", outcome="ACW"), 1)
        self.assertEqual(sample(metrics, "varn_commands_total", command="door", outcome="DSC"), 1)

        # Home Assistant: a number for a word command (its read-back as state), a button for a
        # simple one, available as the values are.
        announced = Subscriber(self.broker, "homeassistant/#")
        # Under the gateway's node, its prefix with "_" doubled: varn-test__each__kind...
        node = "varn-" + self._testMethodName.replace("_", "__")
        self.addCleanup(announced.stop)
        number = json.loads(wait_until(lambda: announced.retained().get("homeassistant/number/%s/bus1-target/config" % node),
                                       what="the number's discovery"))
        self.assertEqual((number["command_topic"], number["state_topic"], number["min"], number["max"], number["step"]),
                         (self.topic("target", "set"), self.prefix + "/bus1/setpoint", 5, 30, 0.1))
        self.assertEqual([a["topic"] for a in number["availability"]],
                         [self.prefix + "/status", self.prefix + "/bus1/module/5/status"])
        button = json.loads(wait_until(lambda: announced.retained().get("homeassistant/button/%s/bus1-reset/config" % node),
                                       what="the button's discovery"))
        self.assertEqual(button["command_topic"], self.topic("reset", "set"))
        # The button's press is a command the gateway takes.
        self.assertEqual(self.command("reset", button["payload_press"])["outcome"], "ACK")

    def test_refused_with_nothing_sent(self):
        # A command left retained on the broker is handed over at the gateway's subscribe: refused.
        publish(self.broker, self.topic("target", "set"), "25", retain=True)
        self.addCleanup(publish, self.broker, self.topic("target", "set"), "", True)
        gateway = self.start(prometheus=True)
        result = json.loads(wait_until(lambda: self.live.last(self.topic("target", "result")),
                                       what="the retained command's result"))
        self.assertEqual((result["ok"], result["outcome"]), (False, "refused: retained (a stored command is never "
                                                                       "executed)"))
        self.assertEqual(self.command("lamp", "PRESS")["outcome"], "ACK")
        self.assertEqual(self.sent(), ["05 41"])
        cases = [("target", "40", "refused: 40 is outside 5..30", None),
                 ("target", "21.55", "refused: 21.55 is no multiple of 0.1", None),
                 ("target", "warm", "refused: not a number: 'warm'", None),
                 ("target", '{"value": true, "id": 3}', "refused: not a number: 'true'", 3),
                 ("target", '{"value": 21, "id": "x", "force": 1}', "refused: unknown key 'force' (known: id, value)", "x"),
                 ("target", '{"value": 21', "refused: not JSON", None),
                 ("mode", "-1", "refused: -1 is outside 0..3", None),
                 ("reset", "now", "refused: sendSimpleCommand takes no value: PRESS, or JSON without a value", None),
                 # What clearing a stored command sends, handed over live: never a command.
                 ("reset", "", "refused: an empty message (what clearing a stored command sends) is no command", None),
                 ("label", "4g", "refused: not hex: '4g'", None),
                 ("label", "c0" * 70, "refused: 70 bytes of data do not fit one frame", None),
                 ("lamp", "PRESS", "refused: too soon (minInterval 60 s)", None)]
        for name, payload, outcome, ident in cases:
            with self.subTest(command=name, payload=payload):
                result = self.command(name, payload)
                self.assertEqual((result["ok"], result["outcome"], result.get("id")), (False, outcome, ident))
        # Topics nobody declared (a value's, an unknown command's, another bus's) are not heard at all.
        for name in ("setpoint", "heater", "TARGET"):
            publish(self.broker, self.topic(name, "set"), "21")
        self.assertEqual(self.command("mode", "2")["outcome"], "ACK")
        self.assertEqual(self.sent(), ["05 30 02"])
        heard = {m[2] for m in self.live.heard}
        self.assertFalse({self.topic(n, "result") for n in ("setpoint", "heater", "TARGET")} & heard, heard)
        self.assertEqual(sample(gateway.metrics(), "varn_commands_total", command="target", outcome="refused"), 7)

    def test_read_back_before_any_poll(self):
        # The value is polled often; the command's read-back publishes the new reading before the
        # result, and no poll brings the old one back after it.
        values = copy.deepcopy(VALUES)
        values[0]["every"] = 0.05
        self.start(values=values)
        self.live.wait_for(self.prefix + "/bus1/setpoint", "20.0")
        since = time.monotonic()
        self.assertEqual(self.command("target", "25")["outcome"], "ACK")
        time.sleep(1)  # polls of the value meanwhile
        order = [(topic, payload) for heard, _, topic, payload in self.live.heard[:] if heard >= since and topic in (
            self.prefix + "/bus1/setpoint", self.topic("target", "result"))]
        self.assertEqual([t for t, _ in order[:2]], [self.prefix + "/bus1/setpoint", self.topic("target", "result")],
                         order)
        self.assertEqual([p for t, p in order if t.endswith("setpoint")], ["25.0"])

    def test_flood_is_bounded(self):
        # 40 commands at once to a module that takes 100 ms for each: the queue takes 16, the rest
        # are refused on the result topic; each is answered once; the polls keep their period.
        self.start(mqtt={"everyPoll": True})
        since = time.monotonic()
        publish(self.broker, self.topic("valve", "set"), ['{"value": 1, "id": %d}' % i for i in range(40)])
        wait_until(lambda: len(self.results("valve", since)) >= 40, what="40 results")
        results = self.results("valve", since)
        self.assertEqual(sorted(r["id"] for r in results), list(range(40)))
        refused = [r for r in results if r["outcome"].startswith("refused")]
        self.assertTrue(refused, "none of %d refused" % len(results))
        self.assertEqual({r["outcome"] for r in refused}, {"refused: queue full (16 waiting on bus1)"})
        self.assertEqual(len(self.sent()), 40 - len(refused))
        ended = max(t for t, _, topic, _ in self.live.heard[:] if topic == self.topic("valve", "result"))
        polls = [t for t, _, topic, _ in self.live.heard[:]
                 if topic == self.prefix + "/bus1/level" and since <= t <= ended]
        gaps = [b - a for a, b in zip([since] + polls, polls + [ended])]
        # The level is polled every 0.2 s; a command takes 0.1 s; 16 in a row would take 1.6 s.
        self.assertLess(max(gaps), 1.0, gaps)

    def results(self, name, since):
        return [json.loads(p) for t, _, topic, p in self.live.heard[:]
                if topic == self.topic(name, "result") and t >= since]


class CommandConfigTest(unittest.TestCase):
    """Faults of the commands' configuration, each named by its JSON path."""

    FAULTS = [
        (lambda c: c[0].update(write="sendLong"), "buses[0].commands[0].write: must be one of sendSimpleCommand"),
        (lambda c: c[0].pop("max"), "buses[0].commands[0].max: missing"),
        (lambda c: c[0].update(max=4), "buses[0].commands[0].max: must be >= min (5)"),
        (lambda c: c[0].update(scale=0.0001), "buses[0].commands[0].max: 30 gives the argument 300000, outside "
                                              "sendWordCommand's -32768..65535"),
        (lambda c: c[1].update(max=256), "buses[0].commands[1].max: 256 gives the argument 256, outside "
                                         "sendByteCommand's -128..255"),
        (lambda c: c[0].update(scale=0), "buses[0].commands[0].scale: must be > 0"),
        (lambda c: c[3].update(min=0), "buses[0].commands[3].min: sendSimpleCommand takes no number"),
        (lambda c: c[5].update(command=3), "buses[0].commands[5].command: sendData sends the data's length"),
        (lambda c: c[3].pop("command"), "buses[0].commands[3].command: missing"),
        (lambda c: c[0].update(readBack="level2"), "buses[0].commands[0].readBack: 'level2': no value of this bus"),
        (lambda c: c[1].update(name="setpoint"), "buses[0].commands[1].name: 'setpoint': a value of this bus"),
        (lambda c: c[1].update(name="target"), "buses[0].commands[1].name: 'target': a second command"),
        (lambda c: c[1].update(name="mode/set"), "buses[0].commands[1].name: 'mode/set': use letters"),
        (lambda c: c[4].update(minInterval=-1), "buses[0].commands[4].minInterval: must be >= 0"),
        (lambda c: c[2].update(retries=1), "buses[0].commands[2].retries: unknown key"),
    ]

    @classmethod
    def setUpClass(cls):
        cls.gateway_config = load_tool("gateway_config")

    def document(self):
        document = config("/dev/ttyUSB0", "lab", values=copy.deepcopy(VALUES))
        document["mqtt"] = {"host": "127.0.0.1"}
        document["buses"][0]["commands"] = copy.deepcopy(COMMANDS)
        return document

    def test_faults(self):
        self.gateway_config.parse(self.document())
        for change, message in self.FAULTS:
            document = self.document()
            change(document["buses"][0]["commands"])
            with self.subTest(message=message):
                with self.assertRaises(self.gateway_config.ConfigError) as raised:
                    self.gateway_config.parse(document)
                self.assertTrue(str(raised.exception).startswith(message), str(raised.exception))
        document = self.document()
        document["prometheus"] = {"port": 0}
        del document["mqtt"]
        with self.assertRaises(self.gateway_config.ConfigError) as raised:
            self.gateway_config.parse(document)
        self.assertEqual(str(raised.exception), 'buses[0].commands: need "mqtt": commands come from it')
