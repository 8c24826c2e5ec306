"""The gateway's configuration: a JSON file read and checked whole before anything starts. Every
fault is named by its JSON path ("buses[0].values[2].every: must be > 0"), so a person finds it
without reading the code."""

import decimal
import json
import math
import re
import ssl


RATES = {115200: 115, 230400: 230, 460800: 460, 921600: 921}  # bit/s -> the kbit/s pyvarn takes
READS = ("askByte", "askWord", "askLong", "askData")
# The text of an askData answer without bytes: a retained message may not be empty, which MQTT
# takes for deleting the topic's value.
EMPTY_DATA = "empty"
# Names become MQTT topic levels and Prometheus label values: no level separators or wildcards.
NAME = re.compile(r"[A-Za-z0-9_.-]+\Z")
# A device that pyvarn takes for a bus on another machine (its is_bus_url).
URL = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*://")
# pyvarn's bounds of probeInterval: it keeps whole microseconds, at most a day (core/module_policy.h).
SHORTEST_PROBE_INTERVAL_S = 1e-6
LONGEST_PROBE_INTERVAL_S = 86400


class ConfigError(Exception):
    """A fault in the configuration, with the JSON path of the place (None: the file as a whole)."""

    def __init__(self, path, message):
        super().__init__(message if path is None else "%s: %s" % (path or "(top)", message))


class Section:
    """One checked part of the configuration: its members by the names the code uses (snake_case)."""

    def __init__(self, **members):
        self.__dict__.update(members)


class Mqtt(Section):
    pass


class Prometheus(Section):
    pass


class Tls(Section):
    pass


class Value(Section):
    pass


class Bus(Section):
    pass


class Config(Section):
    pass


class Reader:
    """Takes the members of one JSON object, each checked. Unknown members are faults, named before
    anything else of the object: a misspelt optional key would otherwise be ignored without a word,
    and a misspelt required one is better named as such than as the key it should have been missing."""

    def __init__(self, obj, path, keys):
        if not isinstance(obj, dict):
            raise ConfigError(path, "must be an object")
        self.obj = obj
        self.path = path
        self.keys = keys
        unknown = sorted(set(obj) - set(keys))
        if unknown:
            raise ConfigError(self.at(unknown[0]), "unknown key (known: %s)" % ", ".join(sorted(keys)))

    def at(self, key):
        return "%s.%s" % (self.path, key) if self.path else key

    def get(self, key, check, default=None, required=False):
        assert key in self.keys, key
        if key not in self.obj:
            if required:
                raise ConfigError(self.at(key), "missing")
            return default
        return check(self.obj[key], self.at(key))


# ---- the checks of single members: each takes (value, path) and returns the value to use

def text(value, path):
    if not isinstance(value, str) or not value:
        raise ConfigError(path, "must be a non-empty string")
    return value


def name(value, path):
    text(value, path)
    if not NAME.match(value):
        raise ConfigError(path, "%r: use letters, digits, '_', '-' and '.' only" % value)
    return value


def flag(value, path):
    if not isinstance(value, bool):
        raise ConfigError(path, "must be true or false")
    return value


def integer(low, high):
    def check(value, path):
        if isinstance(value, bool) or not isinstance(value, int):
            raise ConfigError(path, "must be a whole number")
        if not low <= value <= high:
            raise ConfigError(path, "must be %d..%d" % (low, high))
        return value
    return check


def number(value, path):
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise ConfigError(path, "must be a number")
    return value


def positive(value, path):
    if number(value, path) <= 0:
        raise ConfigError(path, "must be > 0")
    return value


def not_negative(value, path):
    if number(value, path) < 0:
        raise ConfigError(path, "must be >= 0")
    return value


def rate(value, path):
    if isinstance(value, int) and not isinstance(value, bool):
        if value in RATES.values():
            return value
        if value in RATES:
            return RATES[value]
    raise ConfigError(path, "must be one of %s (kbit/s) or %s (bit/s)" % (
        ", ".join(map(str, RATES.values())), ", ".join(map(str, RATES))))


def seconds(longest, shortest=None):
    """Seconds more than 0 (at least shortest where given) and at most longest."""
    def check(value, path):
        number(value, path)
        if not (value >= shortest if shortest else value > 0) or value > longest:
            raise ConfigError(path, "must be %s and at most %g (seconds)" % (
                "at least %s" % ("%f" % shortest).rstrip("0") if shortest else "> 0", longest))
        return value
    return check


def reconnect(value, path):
    """Seconds to wait for a device that went away; "forever" for no bound."""
    if value == "forever":
        return math.inf
    if isinstance(value, str):
        raise ConfigError(path, "%r: must be a number of seconds or \"forever\"" % value)
    return not_negative(value, path)


def scale(value, path):
    if number(value, path) == 0:
        raise ConfigError(path, "must not be 0 (every value would read 0)")
    return value


def device(value, path):
    """A device path, or a bus URL as pyvarn takes it (SCHEME://HOST:PORT)."""
    text(value, path)
    if URL.match(value):
        fault = url_fault(value)
        if fault:
            raise ConfigError(path, "%r: %s" % (value, fault))
    return value


def url_fault(url):
    """What pyvarn finds wrong with a bus URL (its parse_bus_url in core/network.cpp), or None."""
    scheme, rest = url.split("://", 1)
    if scheme.lower() not in ("tcp", "rfc2217"):
        return "unknown scheme '%s' (tcp or rfc2217)" % scheme.lower()
    if "@" in rest:
        return "a user part is not taken"
    if any(c in rest for c in "/?#"):
        return "nothing may follow the port (a path, a query)"
    if rest.startswith("["):  # [IPv6]:PORT
        close = rest.find("]")
        if close < 0:
            return "an unclosed '['"
        host, rest = rest[1:close], rest[close + 1:]
        if not rest.startswith(":"):
            return "no port"
        port = rest[1:]
    else:
        host, colon, port = rest.rpartition(":")
        if not colon:
            return "no port"
        if ":" in host:
            return "an IPv6 address goes in brackets"
    if not host:
        return "no host"
    if not port:
        return "no port"
    if len(port) > 5 or not all("0" <= c <= "9" for c in port) or not 1 <= int(port) <= 65535:
        return "the port is no number from 1 to 65535"
    return None


def read(value, path):
    if value not in READS:
        raise ConfigError(path, "must be one of %s" % ", ".join(READS))
    return value


def prefix(value, path):
    text(value, path)
    if any(c in value for c in "+#\0") or value.startswith("/") or value.endswith("/"):
        raise ConfigError(path, "%r: a topic without wildcards (+ #) and without a leading or trailing /"
                          % value)
    return value


def listed(check_item, path, value):
    if not isinstance(value, list) or not value:
        raise ConfigError(path, "must be a non-empty list")
    return [check_item(item, "%s[%d]" % (path, i)) for i, item in enumerate(value)]


def unique(items, path, what):
    seen = set()
    for i, item in enumerate(items):
        if item.name in seen:
            raise ConfigError("%s[%d].name" % (path, i), "%r: a second %s of that name" % (item.name, what))
        seen.add(item.name)


# ---- the sections

# Commands from MQTT: the configuration is their allow-list (gateway_commands executes them).
WRITES = ("sendSimpleCommand", "sendByteCommand", "sendWordCommand", "sendData")
# The arguments pyvarn takes, as the module receives them.
ARGUMENTS = {"sendByteCommand": (-128, 255), "sendWordCommand": (-32768, 65535)}


class Command(Section):
    pass


def write_kind(value, path):
    if value not in WRITES:
        raise ConfigError(path, "must be one of %s" % ", ".join(WRITES))
    return value


def exact(number):
    """A number of the configuration or of a payload as an exact decimal (0.1 is 0.1)."""
    return decimal.Decimal(repr(number) if isinstance(number, float) else number)


def command_section(obj, path):
    r = Reader(obj, path, ("name", "address", "command", "write", "min", "max", "scale", "readBack",
                                  "minInterval"))
    write = r.get("write", write_kind, required=True)
    numeric = write in ARGUMENTS
    command = Command(name=r.get("name", name, required=True),
                      address=r.get("address", integer(0, 255), required=True),
                      write=write,
                      command=r.get("command", integer(0, 255), required=write != "sendData"),
                      low=r.get("min", number, required=numeric),
                      high=r.get("max", number, required=numeric),
                      scale=r.get("scale", positive),
                      read_back=r.get("readBack", name),
                      min_interval=r.get("minInterval", not_negative, default=0),
                      unit="")
    if write == "sendData" and command.command is not None:
        raise ConfigError(r.at("command"), "sendData sends the data's length in the command's place: "
                                 "give no command")
    if not numeric:
        for key in ("min", "max", "scale"):
            if key in obj:
                raise ConfigError(r.at(key), "%s takes no number" % write)
    else:
        if command.low > command.high:
            raise ConfigError(r.at("max"), "must be >= min (%s)" % command.low)
        low, high = ARGUMENTS[write]
        for key, end in (("min", command.low), ("max", command.high)):
            argument = exact(end) / exact(command.scale or 1)
            if not low <= argument <= high:
                raise ConfigError(r.at(key), "%s gives the argument %s, outside %s's %d..%d" % (
                    end, format(argument, "f"), write, low, high))
    return command


def commands_section(value, path):
    return listed(command_section, path, value)


def check_bus(bus, path):
    """The commands against the rest of their bus: names of their own (a command's topics and
    discovery id would be a value's), and read-backs that name a value of the bus."""
    unique(bus.commands, path, "command")
    values = {value.name: value for value in bus.values}
    for i, command in enumerate(bus.commands):
        if command.name in values:
            raise ConfigError("%s[%d].name" % (path, i), "%r: a value of this bus has that name"
                                     % command.name)
        if command.read_back is not None:
            if command.read_back not in values:
                raise ConfigError("%s[%d].readBack" % (path, i), "%r: no value of this bus has that "
                                         "name" % command.read_back)
            command.read_back = values[command.read_back]


def check_config(config):
    """Commands come from MQTT: without it they could never arrive."""
    if config.mqtt is None:
        for i, bus in enumerate(config.buses):
            if bus.commands:
                raise ConfigError("buses[%d].commands" % i, "need \"mqtt\": commands come from it")


def value_section(obj, path):
    r = Reader(obj, path, ("name", "address", "command", "read", "every", "scale", "unit"))
    kind = r.get("read", read, required=True)
    value = Value(name=r.get("name", name, required=True),
                  address=r.get("address", integer(0, 255), required=True),
                  command=r.get("command", integer(0, 255), required=True),
                  read=kind,
                  every=r.get("every", positive, default=1.0),
                  scale=r.get("scale", scale),
                  unit=r.get("unit", lambda v, p: v if isinstance(v, str) else text(v, p), default=""))
    if value.scale is not None and kind == "askData":
        raise ConfigError(r.at("scale"), "askData gives bytes (published as hex); they take no scale")
    return value


def bus_section(obj, path):
    r = Reader(obj, path, ("name", "device", "rate", "timeout", "echo", "reconnect", "retries", "offlineAfter",
                           "probeInterval", "values", "commands"))
    bus = Bus(name=r.get("name", name, required=True),
              device=r.get("device", device, required=True),
              rate=r.get("rate", rate, default=115),
              timeout=r.get("timeout", seconds(10)),
              echo=r.get("echo", flag, default=False),
              reconnect=r.get("reconnect", reconnect, default=0),
              retries=r.get("retries", integer(0, 100), default=0),
              offline_after=r.get("offlineAfter", integer(0, 1000000), default=3),
              probe_interval=r.get("probeInterval", seconds(LONGEST_PROBE_INTERVAL_S, SHORTEST_PROBE_INTERVAL_S),
                                   default=10.0),
              values=r.get("values", lambda v, p: listed(value_section, p, v), required=True),
              commands=r.get("commands", commands_section, default=[]))
    unique(bus.values, r.at("values"), "value")
    check_bus(bus, r.at("commands"))
    return bus


def mqtt_section(obj, path, site):
    r = Reader(obj, path, ("host", "port", "prefix", "keepalive", "clientId", "homeAssistant", "everyPoll",
                           "username", "password", "discoveryPrefix", "tls"))
    mqtt = Mqtt(host=r.get("host", text, required=True),
                port=r.get("port", integer(1, 65535), default=1883),
                prefix=r.get("prefix", prefix, default="varn/%s" % site),
                keepalive=r.get("keepalive", integer(1, 65535), default=60),
                client_id=r.get("clientId", text),
                home_assistant=r.get("homeAssistant", flag, default=False),
                every_poll=r.get("everyPoll", flag, default=False),
                username=r.get("username", text),
                password=r.get("password", text),
                discovery_prefix=r.get("discoveryPrefix", prefix, default="homeassistant"),
                tls=r.get("tls", tls_section))
    if mqtt.password is not None and mqtt.username is None:
        raise ConfigError(r.at("password"), "given without username")
    if mqtt.client_id is None:
        mqtt.client_id = "varnctl-%s-%s" % (site, mqtt.prefix.replace("/", "-"))
    return mqtt


def readable(value, path):
    text(value, path)
    try:
        with open(value, "rb"):
            return value
    except OSError as e:
        raise ConfigError(path, "%s: cannot be read: %s" % (value, e.strerror or e))


def tls_section(obj, path):
    """TLS to the broker: the CA that signed its certificate (the system's store if none), and the
    gateway's own certificate where the broker asks for one. The broker's name is always checked."""
    r = Reader(obj, path, ("ca", "cert", "key"))
    tls = Tls(ca=r.get("ca", readable), cert=r.get("cert", readable), key=r.get("key", readable))
    if tls.key is not None and tls.cert is None:
        raise ConfigError(r.at("key"), "given without cert")
    try:
        tls.context = ssl.create_default_context(cafile=tls.ca)  # CERT_REQUIRED, check_hostname
    except ssl.SSLError as e:
        raise ConfigError(r.at("ca"), "%s: no CA certificate in it (%s)" % (tls.ca, e.reason or e))
    if tls.cert is not None:
        try:
            tls.context.load_cert_chain(tls.cert, tls.key)
        except ssl.SSLError as e:
            raise ConfigError(r.at("cert"), "%s: not a certificate with its key%s (%s)" % (
                tls.cert, "" if tls.key is None else " " + tls.key, e.reason or e))
    return tls


def prometheus_section(obj, path):
    r = Reader(obj, path, ("host", "port"))
    section = Prometheus(host=r.get("host", lambda v, p: v if v == "" else text(v, p), default=""),
                         port=r.get("port", integer(0, 65535), required=True))
    return section


def parse(obj):
    """The Config of a decoded JSON document; raises ConfigError at the first fault."""
    r = Reader(obj, "", ("site", "mqtt", "prometheus", "buses"))
    site = r.get("site", name, required=True)
    config = Config(site=site,
                    mqtt=r.get("mqtt", lambda v, p: mqtt_section(v, p, site)),
                    prometheus=r.get("prometheus", prometheus_section),
                    buses=r.get("buses", lambda v, p: listed(bus_section, p, v), required=True))
    unique(config.buses, "buses", "bus")
    if config.mqtt is None and config.prometheus is None:
        raise ConfigError("", "needs \"mqtt\" or \"prometheus\" (or both): the values have nowhere to go")
    check_config(config)
    return config


def load(filename):
    """The Config in a file; raises ConfigError (OSError for a file that cannot be read)."""
    with open(filename, encoding="utf-8") as f:
        source = f.read()
    if not source.strip():
        raise ConfigError(None, "the file is empty (a JSON object is expected)")
    try:
        document = json.loads(source)
    except json.JSONDecodeError as e:
        raise ConfigError(None, "not JSON: %s at line %d column %d" % (e.msg, e.lineno, e.colno))
    return parse(document)


def decimals(scale):
    """The decimal places a scaled value is written with: those of the scale (0.1 -> 1), so that
    466.00000000000006 reads 466.0."""
    exponent = decimal.Decimal(repr(scale)).as_tuple().exponent
    return max(0, -exponent) if isinstance(exponent, int) else 0


def value_text(value, raw):
    """The published text of a value read: hex for askData (EMPTY_DATA for none), else the raw
    number times the scale."""
    if value.read == "askData":
        return bytes(raw).hex() or EMPTY_DATA
    if value.scale is None or (isinstance(value.scale, int) and not isinstance(value.scale, bool)):
        return str(raw * (value.scale if value.scale is not None else 1))
    return "%.*f" % (decimals(value.scale), raw * value.scale)
