"""The gateway's MQTT side, through paho-mqtt: every value, module state and the gateway's own
status as retained messages under the prefix. paho's network thread connects, keeps the link alive
and reconnects with a growing pause; on every connect the whole retained state is published again,
so a broker restarted without its store has it back at once."""

import threading

import paho.mqtt.client as paho

from varnctl import gateway_broker, gateway_discovery
from varnctl.gateway_commands import MqttCommands
from varnctl.gateway_events import Events

# The gateway's status at least once: the clean stop waits for the broker's acknowledgement.
STATUS_QOS = 1
# The state (values, module states, discovery) at most once: over a working connection TCP loses
# nothing, and a connection that breaks brings the whole state again on the next connect. At least
# once would make paho send, after that republishing, what it still held from before the break: an
# older value over the newer one.
STATE_QOS = 0
RECONNECT_FIRST_S = 1
RECONNECT_LONGEST_S = 30
STOP_WAIT_S = 5.0  # how long a clean stop waits for the broker to take the offline status


def client_class():
    """paho's Client made for the callbacks of paho 1.x, also under paho 2."""
    version = getattr(paho, "CallbackAPIVersion", None)
    if version is None:
        return paho.Client, ()
    return paho.Client, (version.VERSION1,)


class MqttSink(MqttCommands, Events):
    def __init__(self, config, say, watch=None):
        self.site = config.site
        self.config = config.mqtt
        self.prefix = config.mqtt.prefix
        self.say = say
        self.lock = threading.Lock()
        self.retained = {}  # topic -> payload: everything published, for publishing it again
        self.connected = False
        self.ever_connected = False
        make, version = client_class()
        self.client = make(*version, client_id=self.config.client_id, clean_session=True)
        self.client.will_set(self.topic("status"), "offline", qos=STATUS_QOS, retain=True)
        if self.config.username is not None:
            self.client.username_pw_set(self.config.username, self.config.password)
        self.client.reconnect_delay_set(RECONNECT_FIRST_S, RECONNECT_LONGEST_S)
        self.client.on_connect = self.on_connect
        self.client.on_disconnect = self.on_disconnect
        gateway_broker.secure(self.client, self.config)
        self.watch = watch  # the link's state for health and metrics
        if watch is not None:
            self.client.on_connect_fail = lambda client, userdata: watch.down()
        if self.config.home_assistant:
            for bus in config.buses:
                for value in bus.values:
                    self.retain(*self.discovery(bus, value))
                for command in bus.commands:
                    announced = self.command_discovery(bus, command)
                    if announced is not None:
                        self.retain(*announced)
            self.client.message_callback_add(self.announced(), self.on_announced)

    def topic(self, *levels):
        return "/".join((self.prefix,) + tuple(str(level) for level in levels))

    def start(self):
        self.client.connect_async(self.config.host, self.config.port, self.config.keepalive)
        self.client.loop_start()

    def stop(self):
        """A clean stop: the retained offline status, then the disconnect (which keeps the broker
        from sending the last will as well)."""
        with self.lock:
            connected = self.connected
            self.retained[self.topic("status")] = "offline"
        if connected:
            info = self.client.publish(self.topic("status"), "offline", qos=STATUS_QOS, retain=True)
            info.wait_for_publish(STOP_WAIT_S)
        self.client.disconnect()
        self.client.loop_stop()

    # ---- paho's callbacks, in its network thread

    def on_connect(self, client, userdata, flags, rc):
        if rc != 0:
            self.say("mqtt: %s:%d refused the connection: %s" % (
                self.config.host, self.config.port, paho.connack_string(rc)))
            return
        with self.lock:
            self.connected = True
            self.say("mqtt: %s to %s:%d" % ("connected again" if self.ever_connected else "connected",
                                            self.config.host, self.config.port))
            self.ever_connected = True
            if self.watch is not None:
                self.watch.up()
            if self.config.home_assistant:  # its retained discovery messages come back: see on_announced
                client.subscribe(self.announced(), qos=0)
            client.publish(self.topic("status"), "online", qos=STATUS_QOS, retain=True)
            for topic, payload in self.retained.items():
                client.publish(topic, payload, qos=STATE_QOS, retain=True)
            self.subscribe_commands(client)

    def on_disconnect(self, client, userdata, rc):
        with self.lock:
            self.connected = False
        if self.watch is not None:
            self.watch.down(paho.error_string(rc))
        if rc != 0:
            self.say("mqtt: lost %s:%d (%s); reconnecting" % (self.config.host, self.config.port,
                                                             paho.error_string(rc)))

    # ---- the poller's events, in the event loop's thread

    def retain(self, topic, payload, again=True):
        """Keeps the payload as the topic's state and publishes it while connected; again=False
        leaves out a payload the topic holds already."""
        if not payload:  # MQTT takes an empty retained message for deleting the topic's value
            raise ValueError("%s: an empty payload is no state to retain" % topic)
        with self.lock:
            if not again and self.retained.get(topic) == payload:
                return
            self.retained[topic] = payload
            if self.connected:
                self.client.publish(topic, payload, qos=STATE_QOS, retain=True)

    def value(self, bus, value, text):
        self.retain(self.topic(bus, value.name), text, again=self.config.every_poll)

    def module(self, bus, address, online):
        self.retain(self.topic(bus, "module", address, "status"), "online" if online else "offline")

    def discovery(self, bus, value):
        return gateway_discovery.sensor(self.site, self.config, bus, value)

    def announced(self):
        return gateway_discovery.announced(self.config)

    def on_announced(self, client, userdata, message):
        """A discovery message under this gateway's node: one that the configuration no longer has
        (a value removed or renamed) is cleared with an empty retained message, the way to remove a
        discovery message, and never used on a value's topic."""
        with self.lock:
            stale = message.payload and message.topic not in self.retained
        if stale:
            client.publish(message.topic, b"", qos=STATE_QOS, retain=True)
