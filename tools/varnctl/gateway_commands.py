"""Commands from MQTT: the configuration declares each one (it is the allow-list). A message on
PREFIX/BUS/NAME/set is checked in the event loop as it comes, queued on its bus (a bounded queue),
sent once by the bus's poller between its polls, and answered on PREFIX/BUS/NAME/result. The
payload's parsing, the queue, the exchange and the answer live here (the configuration's
`commands` are checked with the rest of it, in gateway_config); the poller and the sinks call in
through small hooks."""

import asyncio
import collections
import decimal
import errno
import json
import re
import time

from varnctl import gateway_config as checks
from varnctl.gateway_config import ARGUMENTS, exact
from varnctl import gateway_discovery
from varnctl.output import say

# Commands waiting on one bus. A person or an automation sends a few at a time; more than this
# waiting means a sender that runs away, and each waiting command holds a poll back by one
# exchange: refused at once, on the result topic.
QUEUE_SIZE = 16
# The signals of a write that was done.
DONE = ("ACK", "ACY")
NUMBER = re.compile(r"[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?\Z")
LONGEST_ID = 128
FRAME = 128  # bytes on the line: address, count, data, CRC and end byte, 0xC0 and 0xDB escaped


class Refused(Exception):
    """A command refused before anything was sent; the text is the reason."""

    def __init__(self, reason, ident=None):
        super().__init__(reason)
        self.ident = ident


class Request(checks.Section):
    pass


def count(config):
    return sum(len(bus.commands) for bus in config.buses)


# ---- the payload

def parse_payload(command, payload):
    """A Request of the payload (a number, hex for sendData, PRESS for sendSimpleCommand, or JSON
    {"value": ..., "id": ...}); raises Refused with nothing sent."""
    try:
        text = payload.decode("utf-8").strip()
    except UnicodeDecodeError:
        raise Refused("not UTF-8 text")
    # An empty message is what clearing a stored (retained) command sends, and the broker hands it
    # to subscribers as a live one: it is never a command, or clearing a relay's command would
    # switch the relay.
    if not text:
        raise Refused("an empty message (what clearing a stored command sends) is no command")
    ident = None
    value = text
    if text.startswith("{"):
        try:
            document = json.loads(text, parse_float=decimal.Decimal, parse_constant=not_json)
        except ValueError:
            raise Refused("not JSON")
        if not isinstance(document, dict):
            raise Refused("not a JSON object")
        ident = document.get("id")
        if isinstance(ident, bool) or not isinstance(ident, (str, int, decimal.Decimal, type(None))) or (
                isinstance(ident, str) and len(ident) > LONGEST_ID):
            raise Refused("id: a number or a text of at most %d characters" % LONGEST_ID)
        unknown = sorted(set(document) - {"value", "id"})
        if unknown:
            raise Refused("unknown key %r (known: id, value)" % unknown[0], ident)
        value = document.get("value")
    try:
        return Request(command=command, argument=argument(command, value), ident=ident)
    except Refused as refusal:
        refusal.ident = ident
        raise


def not_json(constant):
    raise ValueError(constant)


def argument(command, value):
    """The argument pyvarn sends for the payload's value: None, bytes or an integer."""
    if command.write == "sendSimpleCommand":
        if value not in ("PRESS", None):
            raise Refused("sendSimpleCommand takes no value: PRESS, or JSON without a value")
        return None
    if command.write == "sendData":
        return data(value)
    if isinstance(value, bool) or not isinstance(value, (str, int, decimal.Decimal)):
        raise Refused("not a number: %s" % shown(value))
    if isinstance(value, str):
        if not NUMBER.match(value):
            raise Refused("not a number: %s" % shown(value))
        value = decimal.Decimal(value)
    number = decimal.Decimal(value)
    if not exact(command.low) <= number <= exact(command.high):
        raise Refused("%s is outside %s..%s" % (format(number, "f"), command.low, command.high))
    scaled = number / exact(command.scale or 1)
    if scaled != scaled.to_integral_value():
        raise Refused("%s is no multiple of %s" % (format(number, "f"), command.scale or 1))
    return int(scaled)


def data(value):
    if not isinstance(value, str):
        raise Refused("sendData takes hex: %s" % shown(value))
    try:
        raw = bytes.fromhex(value)
    except ValueError:
        raise Refused("not hex: %s" % shown(value))
    if not raw:
        raise Refused("no data")
    # Address and count (never 0xC0 or 0xDB up to 124), the data, a CRC that may need escaping, the end.
    if 2 + len(raw) + sum(b in (0xC0, 0xDB) for b in raw) + 2 + 1 > FRAME:
        raise Refused("%d bytes of data do not fit one frame" % len(raw))
    return raw


def shown(value):
    text = value if isinstance(value, str) else json.dumps(value, default=str)
    return repr(text if len(text) <= 40 else text[:40] + "...")


# ---- one bus's commands: received, queued, sent between polls, answered

def wall_time():
    now = time.time()
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(now)) + ".%03dZ" % (int(now * 1000) % 1000)


class BusCommands:
    def __init__(self, config, sinks):
        self.bus = config.name
        self.commands = {command.name: command for command in getattr(config, "commands", ())}
        self.sinks = sinks
        self.queue = collections.deque()  # (topic, payload text, Request)
        self.taken = {}  # command name -> when its last request was queued (time.monotonic())
        self.arrived = None  # asyncio.Event, made in the loop's thread

    def receive(self, topic, name, payload, retained):
        """A message on a command topic, in the loop's thread: queued, or refused at once."""
        command = self.commands[name]
        shown_payload = payload.decode("utf-8", "replace")
        ident = None
        try:
            if retained:
                # A stored command the broker handed over at subscribe time: its sender may be long
                # gone, and the state it was meant for with it.
                raise Refused("retained (a stored command is never executed)")
            request = parse_payload(command, payload)
            ident = request.ident
            if len(self.queue) >= QUEUE_SIZE:
                raise Refused("queue full (%d waiting on %s)" % (QUEUE_SIZE, self.bus), ident)
            now = time.monotonic()
            last = self.taken.get(name)
            if last is not None and now - last < command.min_interval:
                raise Refused("too soon (minInterval %g s)" % command.min_interval, ident)
        except Refused as refusal:
            self.answer(topic, shown_payload, command, "refused: %s" % refusal, refusal.ident)
            return
        self.taken[name] = now
        self.queue.append((topic, shown_payload, request))
        if self.arrived is not None:
            self.arrived.set()

    async def run_until(self, when, poller):
        """Waits for the poll due at `when` (time.monotonic()), sending queued commands meanwhile.
        Once the poll is due, one command at most goes before it: polls keep their schedule within
        one command's exchange (and its read-back) each."""
        if not self.commands:
            delay = when - time.monotonic()
            if delay > 0:
                await asyncio.sleep(delay)
            return
        if self.arrived is None:
            self.arrived = asyncio.Event()
        sent = False
        while True:
            due = time.monotonic() >= when
            if self.queue and not (due and sent):
                await self.execute(*self.queue.popleft(), poller)
                sent = True
                continue
            if due:
                return
            self.arrived.clear()
            try:
                await asyncio.wait_for(self.arrived.wait(), when - time.monotonic())
            except asyncio.TimeoutError:
                pass

    async def execute(self, topic, payload, request, poller):
        command = request.command
        outcome = "error: the gateway stopped during the exchange"  # cancelled: answered all the same
        try:
            outcome = await self.send(poller, command, request.argument)
            if outcome in DONE and command.read_back is not None:
                # Read and published at once: nothing of the poller's runs beside a command, so no
                # poll of the value can publish the old reading after this one.
                await poller.read(command.read_back)
        finally:
            self.answer(topic, payload, command, outcome, request.ident)

    async def send(self, poller, command, argument):
        """The exchange, tried once: its outcome, ACK (or ACY), a signal's abbreviation, offline
        or busy."""
        bus, pyvarn = poller.bus, poller.pyvarn
        args = (command.address,) + ((command.command,) if command.write != "sendData" else ())
        args += (argument,) if argument is not None else ()
        # No retries: a write that got no answer (DSC) or a broken one (EER) may have been done,
        # and done twice is not what was asked; the sender sees the outcome and decides.
        retries, bus.retries = bus.retries, 0
        try:
            result = await getattr(bus, command.write)(*args)
        except pyvarn.ErrSignal as e:
            return "offline" if getattr(e, "offlineSince", None) is not None else str(e)
        except pyvarn.ErrFatal as e:
            if getattr(e, "errno", None) == errno.EBUSY:
                return "busy"
            # The device went away: the next poll finds it so and acts on it as the poller does.
            return "error: %s" % e
        finally:
            bus.retries = retries
        if result == bus.BUSY:
            return "ACW"
        return "ACY" if bus.logstr.split()[-1:] == ["ACY"] else "ACK"

    def answer(self, topic, payload, command, outcome, ident):
        result = {"ok": outcome in DONE, "outcome": outcome}
        if ident is not None:
            result["id"] = ident
        result["time"] = wall_time()
        say("%s command %s %s: %s" % (result["time"], topic, shown(payload), outcome))
        self.sinks.command(self.bus, command.name, outcome.split(":")[0],
                           json.dumps(result, default=json_number))

    def abandon(self):
        """Answers the commands still waiting when the gateway stops."""
        while self.queue:
            topic, payload, request = self.queue.popleft()
            self.answer(topic, payload, request.command, "refused: the gateway stopped", request.ident)


def json_number(number):
    """An id given as a JSON number goes back as the same number."""
    if isinstance(number, decimal.Decimal):
        return float(number)
    raise TypeError(type(number).__name__)


def listen(sinks, pollers, prefix):
    """Routes the messages on command topics to their buses' queues, through the loop (paho
    calls from its own thread). Only the declared topics are subscribed to."""
    loop = asyncio.get_running_loop()
    routes = {"%s/%s/%s/set" % (prefix, poller.config.name, name): (poller.commands, name)
              for poller in pollers for name in poller.commands.commands}

    def deliver(topic, payload, retained):
        route = routes.get(topic)
        if route is not None:
            try:
                loop.call_soon_threadsafe(route[0].receive, topic, route[1], payload, retained)
            except RuntimeError:
                pass  # the loop has ended: the gateway is stopping
    if routes:
        for sink in sinks:
            if hasattr(sink, "listen"):
                sink.listen(sorted(routes), deliver)


class MqttCommands:
    """The MQTT sink's side of commands: subscribing to the command topics (again on every
    connect, as the session is clean), handing their messages on, publishing the results (not
    retained: a result is for who waits for it now) and announcing commands to Home Assistant.
    Needs the sink's client, lock, connected, site, config and topic()."""

    command_topics = ()
    deliver = None

    def listen(self, topics, deliver):
        with self.lock:
            self.command_topics, self.deliver = topics, deliver
            self.client.on_message = self.on_message
            if self.connected:
                self.subscribe_commands(self.client)

    def subscribe_commands(self, client):
        # QoS 0: at most once. A QoS 1 message the broker sends again after a lost acknowledgement
        # would be executed twice.
        if self.command_topics:
            client.subscribe([(topic, 0) for topic in self.command_topics])

    def on_message(self, client, userdata, message):
        deliver = self.deliver
        if deliver is not None:
            deliver(message.topic, message.payload, bool(message.retain))

    def command(self, bus, name, outcome, result):
        with self.lock:
            if self.connected:
                self.client.publish(self.topic(bus, name, "result"), result, qos=0, retain=False)

    def command_discovery(self, bus, command):
        """Home Assistant's discovery message of a command, or None (see gateway_discovery.command)."""
        return gateway_discovery.command(self.site, self.config, bus, command)
