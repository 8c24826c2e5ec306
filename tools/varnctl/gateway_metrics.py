"""The gateway's Prometheus side, through prometheus_client: GET /metrics in the text exposition
format, from a registry of the gateway's own (no process or platform metrics of the library's
default registry), served by a thread of the standard library's HTTP server."""

import http.server
import threading

from prometheus_client import CollectorRegistry, Counter, Gauge
from prometheus_client.core import CounterMetricFamily
from prometheus_client.exposition import MetricsHandler


class MetricsSink:
    def __init__(self, config, say):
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
        self.server = http.server.ThreadingHTTPServer(
            (self.config.host, self.config.port), MetricsHandler.factory(self.registry))
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, name="metrics", daemon=True)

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
