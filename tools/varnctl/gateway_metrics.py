"""The gateway's Prometheus side, through prometheus_client: GET /metrics in the text exposition
format, from a registry of the gateway's own with the library's process, platform and (CPython's)
garbage collector metrics, served by a thread of the standard library's HTTP server, which
answers GET /health too (gateway_health)."""

import http.server
import platform
import threading

from prometheus_client import GC_COLLECTOR, PLATFORM_COLLECTOR, PROCESS_COLLECTOR, CollectorRegistry, Counter, Gauge, Info
from prometheus_client.core import CounterMetricFamily
from prometheus_client.exposition import MetricsHandler

from varnctl.gateway_health import with_health


class MetricsSink:
    def __init__(self, config, say, watch=None, health=None):
        self.config = config.prometheus
        self.say = say
        self.registry = CollectorRegistry()
        self.values = Gauge("varn_value", "A value read from a module, scaled",
                                       ("bus", "value", "unit"), registry=self.registry)
        self.up = Gauge("varn_module_up", "1 while the module answers, 0 once it is taken "
                                   "offline", ("bus", "address"), registry=self.registry)
        self.requests = Counter("varn_requests", "Exchanges the gateway started", ("bus",),
                                           registry=self.registry)
        self.failures = Counter("varn_failures", "Exchanges that brought no value, by "
                                           "outcome: a signal's abbreviation (DSC: no answer), or busy",
                                           ("bus", "kind"), registry=self.registry)
        self.commands = Counter("varn_commands", "Commands from MQTT, executed and refused, by outcome: ACK, a "
                                "signal's abbreviation, offline, busy, error or refused",
                                ("bus", "command", "outcome"), registry=self.registry)
        self.passed = {}  # bus -> pyvarn's strayCount, once the bus has made an exchange
        self.registry.register(PassedOver(self.passed))
        self.link_metrics(config, watch)
        handler = MetricsHandler.factory(self.registry)
        self.server = http.server.ThreadingHTTPServer(
            (self.config.host, self.config.port), handler if health is None else with_health(handler, health))
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, name="metrics", daemon=True)

    def link_metrics(self, config, watch):
        """The links (broker, each bus's device), the site, and the process."""
        for collector in (PROCESS_COLLECTOR, PLATFORM_COLLECTOR):
            self.registry.register(collector)
        if platform.python_implementation() == "CPython":  # PyPy's gc.get_stats is another thing
            self.registry.register(GC_COLLECTOR)
        Info("varn_gateway", "The gateway's site", registry=self.registry).info({"site": config.site})
        if watch is not None:
            Gauge("varn_mqtt_connected", "1 while the gateway is connected to its broker",
                  registry=self.registry).set_function(lambda: 1 if watch.state()[0] else 0)
        self.bus_up = Gauge("varn_bus_up", "1 while the bus's device is there, 0 while it is away",
                            ("bus",), registry=self.registry)
        self.absences = Counter("varn_bus_absences", "Times the bus's device went away", ("bus",),
                                registry=self.registry)
        self.up_buses = {}  # bus -> its device was there at the last event
        for bus in config.buses:
            self.absences.labels(bus.name)

    def start(self):
        self.thread.start()
        host, port = self.server.server_address[:2]
        self.say("prometheus: serving http://%s:%d/metrics" % (host, port))

    def stop(self):
        self.server.shutdown()
        self.server.server_close()

    def value(self, bus, value, text):
        if value.read != "askData":  # bytes have no number
            self.values.labels(bus, value.name, value.unit).set(float(text))

    def module(self, bus, address, online):
        self.up.labels(bus, str(address)).set(1 if online else 0)

    def exchange(self, bus):
        self.requests.labels(bus).inc()

    def failure(self, bus, kind):
        self.failures.labels(bus, kind).inc()

    def passed_over(self, bus, count):
        self.passed[bus] = count

    def command(self, bus, name, outcome, result):
        self.commands.labels(bus, name, outcome).inc()

    def link(self, bus, away):
        if away is not None and self.up_buses.get(bus):
            self.absences.labels(bus).inc()
        self.up_buses[bus] = away is None
        self.bus_up.labels(bus).set(1 if away is None else 0)


class PassedOver:
    """varn_passed_over_total: pyvarn's own count of frames that answered another request (strayCount)."""

    def __init__(self, counts):
        self.counts = counts

    def collect(self):
        if not self.counts:
            return
        family = CounterMetricFamily("varn_passed_over", "Answers pyvarn passed over as another request's",
                             labels=("bus",))
        for bus, count in list(self.counts.items()):
            family.add_metric((bus,), count)
        yield family

    def describe(self):
        return []
