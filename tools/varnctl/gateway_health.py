"""The gateway's health, for a supervisor (Docker's HEALTHCHECK, a load balancer, a person with curl):
GET /health on the metrics port answers JSON with the broker's link and each bus's link and last
good poll, with status 200 while all is well and 503 otherwise. Also the check's client
(`varnctl serve --health-check URL`), which needs neither paho nor prometheus_client."""

import json
import sys
import threading
import time
import urllib.error
import urllib.request

from varnctl.gateway_events import Events

FLOOR_S = 10.0  # a bus is well while a value was read within max(FLOOR_S, PERIODS * its shortest period)
PERIODS = 3
CHECK_TIMEOUT_S = 5.0


def bound(bus):
    return max(FLOOR_S, PERIODS * min(value.every for value in bus.values))


class Health(Events):
    """Each bus's link and last good poll (a value read), from the pollers' events; the broker's link
    from its watch (None without MQTT)."""

    def __init__(self, config, broker, clock=time.time):
        self.clock = clock
        self.broker = broker
        self.lock = threading.Lock()
        started = clock()
        self.buses = {bus.name: {"bound": bound(bus), "away": None, "good": None, "started": started}
                      for bus in config.buses}

    def value(self, bus, value, text):
        with self.lock:
            self.buses[bus]["good"] = self.clock()

    def link(self, bus, away):
        with self.lock:
            self.buses[bus]["away"] = away

    def report(self):
        """(well, the JSON document)."""
        now = self.clock()
        problems = []
        document = {}
        if self.broker is not None:
            connected, since = self.broker.state()
            document["broker"] = {"connected": connected, "awaySince": since}
            if not connected:
                problems.append("broker not connected")
        buses = document["buses"] = {}
        with self.lock:
            for name, bus in self.buses.items():
                age = now - (bus["good"] if bus["good"] is not None else bus["started"])
                buses[name] = {"up": bus["away"] is None, "awaySince": bus["away"], "lastGoodPoll": bus["good"],
                               "age": round(age, 3), "bound": bus["bound"]}
                if bus["away"] is not None:
                    problems.append("%s: device away" % name)
                if age > bus["bound"]:
                    problems.append("%s: no value read for %.0f s (bound %g s)" % (name, age, bus["bound"]))
        document["status"] = "ok" if not problems else "failing"
        document["problems"] = problems
        return not problems, document


def with_health(handler, health):
    """The metrics server's handler class with GET /health added."""

    class Handler(handler):
        def do_GET(self):
            if self.path.split("?")[0] != "/health":
                return super().do_GET()
            well, document = health.report()
            body = (json.dumps(document) + "\n").encode()
            self.send_response(200 if well else 503)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    return Handler


class ModuleNotices(Events):
    """Says on standard error when a module goes offline and when it answers again."""

    def __init__(self, say):
        self.say = say
        self.seen = set()  # (bus, address) of the modules that have had a state

    def module(self, bus, address, online):
        known = (bus, address) in self.seen
        self.seen.add((bus, address))
        if not online:
            self.say("%s: module %d offline" % (bus, address))
        elif known:
            self.say("%s: module %d back online" % (bus, address))


def run_check(url):
    """0 when the gateway at url answers its health with 200, else 1 with the reason on standard error."""
    try:
        with urllib.request.urlopen(url, timeout=CHECK_TIMEOUT_S) as answer:
            answer.read()
            return 0
    except urllib.error.HTTPError as e:
        detail = e.read().decode(errors="replace").strip()
        try:
            detail = "; ".join(json.loads(detail)["problems"])
        except (ValueError, KeyError, TypeError):
            pass
        sys.stderr.write("varnctl: %s: %d %s%s\n" % (url, e.code, e.reason, ": " + detail if detail else ""))
    except (OSError, ValueError) as e:
        sys.stderr.write("varnctl: %s: %s\n" % (url, getattr(e, "reason", None) or e))
    return 1
