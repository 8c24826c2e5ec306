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


def entity(site, mqtt, bus, item):
    """What every entity of a value or command (item) says: its name and ids, available while the
    gateway and the item's module are both online."""
    state = "/".join((mqtt.prefix, bus.name, item.name))
    return {
        "name": "%s %s" % (bus.name, item.name),
        "unique_id": "varn:" + state,  # names hold no '/': one id per prefix, bus and name
        "object_id": "%s_%s_%s" % (site, bus.name, item.name),  # the entity's name; Home Assistant
                                                                # makes it unique itself
        "availability": [{"topic": mqtt.prefix + "/status"},
                         {"topic": "%s/%s/module/%d/status" % (mqtt.prefix, bus.name, item.address)}],
        "availability_mode": "all",
        "device": {"identifiers": ["varn:%s/%s/module/%d" % (mqtt.prefix, bus.name, item.address)],
                   "name": "%s %s module %d" % (site, bus.name, item.address),
                   "manufacturer": "pyvarn"},
    }


def topic(mqtt, component, bus, item):
    return "%s/%s/%s/%s-%s/config" % (mqtt.discovery_prefix, component, node(mqtt), level(bus.name), level(item.name))


def sensor(site, mqtt, bus, value):
    """The discovery message of one value: a sensor."""
    config = entity(site, mqtt, bus, value)
    config["state_topic"] = "/".join((mqtt.prefix, bus.name, value.name))
    if value.read != "askData":  # bytes as hex are no measurement
        config["state_class"] = "measurement"
        if value.unit in DEVICE_CLASSES:
            config["device_class"] = DEVICE_CLASSES[value.unit]
    if value.unit:
        config["unit_of_measurement"] = value.unit
    return topic(mqtt, "sensor", bus, value), json.dumps(config, ensure_ascii=False)


def command(site, mqtt, bus, command):
    """The discovery message of one command: a number (byte and word commands, with their range
    and step, and the read-back value as state) or a button (simple commands); None for sendData,
    which Home Assistant has no entity for."""
    component = {"sendSimpleCommand": "button", "sendByteCommand": "number",
                 "sendWordCommand": "number"}.get(command.write)
    if component is None:
        return None
    config = entity(site, mqtt, bus, command)
    config["command_topic"] = "/".join((mqtt.prefix, bus.name, command.name, "set"))
    if component == "button":
        config["payload_press"] = "PRESS"
    else:
        config.update({"min": command.low, "max": command.high, "step": command.scale or 1, "mode": "box"})
        if command.read_back is not None:
            config["state_topic"] = "/".join((mqtt.prefix, bus.name, command.read_back.name))
    return topic(mqtt, component, bus, command), json.dumps(config, ensure_ascii=False)
