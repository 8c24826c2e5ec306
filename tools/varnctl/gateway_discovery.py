"""Home Assistant's discovery messages of the gateway's values. Each gateway announces under a node
of its own (its prefix, which no two gateways share), DISCOVERY/sensor/NODE/BUS-VALUE/config, so
that at every connect it can read back what it announced before and clear what its configuration
no longer has. Topic levels and ids are made from the names by an encoding that cannot map two
different names to one id."""

import json
import re

# Home Assistant's discovery topic takes [A-Za-z0-9_-] in its node and object levels.
PLAIN = re.compile(r"[A-Za-z0-9]")
# A unit that says what the value measures; "%" says nothing (humidity, battery, a valve...).
DEVICE_CLASSES = {"°C": "temperature", "°F": "temperature", "K": "temperature", "V": "voltage",
                  "mV": "voltage", "A": "current", "mA": "current", "W": "power", "kW": "power",
                  "Hz": "frequency"}


def level(name):
    """One name as a topic level of [A-Za-z0-9_-], one to one: '_' becomes '__', any other byte
    that is not a letter or digit '_' and its two hex digits; '-' is left to join names."""
    return "".join(c if PLAIN.match(c) else "__" if c == "_" else "".join("_%02x" % b for b in c.encode())
                   for c in name)


def node(mqtt):
    return "-".join(level(part) for part in mqtt.prefix.split("/"))


def announced(mqtt):
    """The topic filter of every discovery message this gateway may have announced."""
    return "%s/+/%s/+/config" % (mqtt.discovery_prefix, node(mqtt))


def sensor(site, mqtt, bus, value):
    """The discovery message of one value: a sensor available while the gateway and the value's
    module are both online."""
    state = "/".join((mqtt.prefix, bus.name, value.name))
    config = {
        "name": "%s %s" % (bus.name, value.name),
        "unique_id": "varn:" + state,  # names hold no '/': one id per prefix, bus and value
        "object_id": "%s_%s_%s" % (site, bus.name, value.name),  # the entity's name; Home Assistant
        "state_topic": state,                                    # makes it unique itself
        "availability": [{"topic": mqtt.prefix + "/status"},
                         {"topic": "%s/%s/module/%d/status" % (mqtt.prefix, bus.name, value.address)}],
        "availability_mode": "all",
        "device": {"identifiers": ["varn:%s/%s/module/%d" % (mqtt.prefix, bus.name, value.address)],
                   "name": "%s %s module %d" % (site, bus.name, value.address),
                   "manufacturer": "pyvarn"},
    }
    if value.read != "askData":  # bytes as hex are no measurement
        config["state_class"] = "measurement"
        if value.unit in DEVICE_CLASSES:
            config["device_class"] = DEVICE_CLASSES[value.unit]
    if value.unit:
        config["unit_of_measurement"] = value.unit
    topic = "%s/sensor/%s/%s-%s/config" % (mqtt.discovery_prefix, node(mqtt), level(bus.name), level(value.name))
    return topic, json.dumps(config, ensure_ascii=False)
