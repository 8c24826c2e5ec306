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
# Names become MQTT topic levels and Prometheus label values: no level separators or wildcards.
NAME = re.compile(r"[A-Za-z0-9_.-]+\Z")


class ConfigError(Exception):
    """A fault in the configuration, with the JSON path of the place."""

    def __init__(self, path, message):
        super().__init__("%s: %s" % (path or "(top)", message))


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
    """Takes the members of one JSON object, each checked; unknown members are faults (a misspelt
    optional key would otherwise be ignored without a word)."""

    def __init__(self, obj, path):
        if not isinstance(obj, dict):
            raise ConfigError(path, "must be an object")
        self.obj = obj
        self.path = path
        self.taken = set()

    def at(self, key):
        return "%s.%s" % (self.path, key) if self.path else key

    def get(self, key, check, default=None, required=False):
        self.taken.add(key)
        if key not in self.obj:
            if required:
                raise ConfigError(self.at(key), "missing")
            return default
        return check(self.obj[key], self.at(key))

    def done(self):
        unknown = sorted(set(self.obj) - self.taken)
        if unknown:
            raise ConfigError(self.at(unknown[0]), "unknown key (known: %s)" % ", ".join(sorted(self.taken)))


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


def seconds(longest):
    def check(value, path):
        if not 0 < number(value, path) <= longest:
            raise ConfigError(path, "must be > 0 and at most %g (seconds)" % longest)
        return value
    return check


def reconnect(value, path):
    """Seconds to wait for a device that went away; "forever" for no bound."""
    return math.inf if value == "forever" else not_negative(value, path)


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

def value_section(obj, path):
    r = Reader(obj, path)
    kind = r.get("read", read, required=True)
    value = Value(name=r.get("name", name, required=True),
                  address=r.get("address", integer(0, 255), required=True),
                  command=r.get("command", integer(0, 255), required=True),
                  read=kind,
                  every=r.get("every", positive, default=1.0),
                  scale=r.get("scale", number),
                  unit=r.get("unit", lambda v, p: v if isinstance(v, str) else text(v, p), default=""))
    if value.scale is not None and kind == "askData":
        raise ConfigError(r.at("scale"), "askData gives bytes (published as hex); they take no scale")
    r.done()
    return value


def bus_section(obj, path):
    r = Reader(obj, path)
    bus = Bus(name=r.get("name", name, required=True),
              device=r.get("device", text, required=True),
              rate=r.get("rate", rate, default=115),
              timeout=r.get("timeout", seconds(10)),
              reconnect=r.get("reconnect", reconnect, default=0),
              retries=r.get("retries", integer(0, 100), default=0),
              offline_after=r.get("offlineAfter", integer(0, 1000000), default=3),
              probe_interval=r.get("probeInterval", seconds(86400), default=10.0),
              values=r.get("values", lambda v, p: listed(value_section, p, v), required=True))
    unique(bus.values, r.at("values"), "value")
    r.done()
    return bus


def mqtt_section(obj, path, site):
    r = Reader(obj, path)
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
    r.done()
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
    r = Reader(obj, path)
    tls = Tls(ca=r.get("ca", readable), cert=r.get("cert", readable), key=r.get("key", readable))
    if tls.key is not None and tls.cert is None:
        raise ConfigError(r.at("key"), "given without cert")
    r.done()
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
    r = Reader(obj, path)
    section = Prometheus(host=r.get("host", lambda v, p: v if v == "" else text(v, p), default=""),
                         port=r.get("port", integer(0, 65535), required=True))
    r.done()
    return section


def parse(obj):
    """The Config of a decoded JSON document; raises ConfigError at the first fault."""
    r = Reader(obj, "")
    site = r.get("site", name, required=True)
    config = Config(site=site,
                    mqtt=r.get("mqtt", lambda v, p: mqtt_section(v, p, site)),
                    prometheus=r.get("prometheus", prometheus_section),
                    buses=r.get("buses", lambda v, p: listed(bus_section, p, v), required=True))
    unique(config.buses, "buses", "bus")
    if config.mqtt is None and config.prometheus is None:
        raise ConfigError("", "needs \"mqtt\" or \"prometheus\" (or both): the values have nowhere to go")
    r.done()
    return config


def load(filename):
    """The Config in a file; raises ConfigError (OSError for a file that cannot be read)."""
    with open(filename, encoding="utf-8") as f:
        source = f.read()
    try:
        document = json.loads(source)
    except json.JSONDecodeError as e:
        raise ConfigError("", "not JSON: %s at line %d column %d" % (e.msg, e.lineno, e.colno))
    return parse(document)


def decimals(scale):
    """The decimal places a scaled value is written with: those of the scale (0.1 -> 1), so that
    466.00000000000006 reads 466.0."""
    exponent = decimal.Decimal(repr(scale)).as_tuple().exponent
    return max(0, -exponent) if isinstance(exponent, int) else 0


def value_text(value, raw):
    """The published text of a value read: hex for askData, else the raw number times the scale."""
    if value.read == "askData":
        return bytes(raw).hex()
    if value.scale is None or (isinstance(value.scale, int) and not isinstance(value.scale, bool)):
        return str(raw * (value.scale if value.scale is not None else 1))
    return "%.*f" % (decimals(value.scale), raw * value.scale)
