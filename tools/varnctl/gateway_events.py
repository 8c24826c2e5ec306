"""The pollers' events and the sinks that take them (MQTT, Prometheus, the health, the notices).
Imports neither paho nor prometheus_client, so that every side can share it."""


class Events:
    """A sink that takes every poller event and acts on some: each event it does not override is
    let pass."""

    def value(self, bus, value, text):
        pass

    def module(self, bus, address, online):
        pass

    def exchange(self, bus):
        pass

    def failure(self, bus, kind):
        pass

    def passed_over(self, bus, count):
        pass

    def link(self, bus, away):
        pass

    def command(self, bus, name, outcome, result):
        pass


class Sinks:
    """Hands each event to every sink that is configured."""

    def __init__(self, sinks):
        self.sinks = sinks

    def __getattr__(self, event):
        def hand(*args):
            for sink in self.sinks:
                getattr(sink, event)(*args)
        return hand
