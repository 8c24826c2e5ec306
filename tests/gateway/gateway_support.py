"""Fixtures of the gateway's tests: Mosquitto brokers of the tests' own on free loopback ports,
subscribers (mosquitto_sub) that keep what they heard, and `varnctl serve` in a process of its own
against the simulator.

The gateway needs paho-mqtt and prometheus_client. Debian's python3 and pypy3 find Debian's copies
(pure Python); a virtual environment does not, so where this interpreter cannot import them but
Debian's copies are there, the gateway runs with their folder on its path."""

import importlib.util
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

import support  # the script suite's simulator; tests/script is on the path
from tools_support import tool_command

DEBIAN_PACKAGES = "/usr/lib/python3/dist-packages"
WAIT_S = 20.0  # generous: a busy machine stalls processes for a while now and then


def dependency_path():
    """(usable, extra path entry or None) for the gateway's two dependencies."""
    if all(importlib.util.find_spec(m) for m in ("paho", "prometheus_client")):
        return True, None
    if all(os.path.isdir(os.path.join(DEBIAN_PACKAGES, m)) for m in ("paho", "prometheus_client")):
        return True, DEBIAN_PACKAGES
    return False, None


DEPENDENCIES, EXTRA_PATH = dependency_path()
needs_gateway = unittest.skipUnless(
    DEPENDENCIES and shutil.which("mosquitto") and shutil.which("mosquitto_sub"),
    "needs mosquitto, mosquitto_sub, paho-mqtt and prometheus_client (scripts/setup.sh installs them)")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(check, timeout=WAIT_S, what="the condition"):
    deadline = time.monotonic() + timeout
    while True:
        result = check()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError("%s did not come within %g s" % (what, timeout))
        time.sleep(0.05)


def end(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class Broker:
    """mosquitto on a free loopback port, without persistence: a restart starts empty, as a broker
    that lost its store does. bridges: [(name, port, topic pattern)] of brokers it pulls from."""

    def __init__(self, bridges=(), listener=()):
        self.port = free_port()
        self.folder = tempfile.mkdtemp(prefix="pyvarn-broker-")
        lines = ["listener %d 127.0.0.1" % self.port, *listener, "allow_anonymous true", "persistence false"]
        for name, port, pattern in bridges:
            lines += ["connection %s" % name, "address 127.0.0.1:%d" % port, "topic %s in 1" % pattern,
                      "restart_timeout 1 2", "cleansession true"]
        self.conf = os.path.join(self.folder, "mosquitto.conf")
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.process = None
        self.start()

    def start(self):
        self.log = open(os.path.join(self.folder, "log"), "a")
        self.process = subprocess.Popen(["mosquitto", "-c", self.conf], stdout=self.log, stderr=self.log)

        def listening():
            if self.process.poll() is not None:
                raise AssertionError("mosquitto ended: %s" % self.read_log())
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.5).close()
                return True
            except OSError:
                return False
        wait_until(listening, what="mosquitto on port %d" % self.port)

    def kill(self):
        self.process.kill()
        self.process.wait()
        self.log.close()

    def stop(self):
        end(self.process)
        self.log.close()
        shutil.rmtree(self.folder, ignore_errors=True)

    def read_log(self):
        with open(os.path.join(self.folder, "log")) as f:
            return f.read()


class Subscriber:
    """mosquitto_sub on a broker: every message heard as (time, retained, topic, payload). Its
    standard error goes nowhere, so that one left behind cannot hold the test runner's output open."""

    def __init__(self, broker, pattern="#", options=()):
        self.heard = []
        self.lock = threading.Lock()
        self.process = subprocess.Popen(
            ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), *options, "-t", pattern, "-q", "1",
             "-F", "%r %t %p"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, errors="replace")
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for line in self.process.stdout:
            retained, topic, payload = (line.rstrip("\n").split(" ", 2) + ["", ""])[:3]
            with self.lock:
                self.heard.append((time.monotonic(), retained == "1", topic, payload))

    def last(self, topic, since=0.0):
        """The last payload heard on the topic (after since), or None."""
        with self.lock:
            found = [m for m in self.heard if m[2] == topic and m[0] >= since]
        return found[-1][3] if found else None

    def retained(self):
        with self.lock:
            return {topic: payload for _, retained, topic, payload in self.heard if retained}

    def wait_for(self, topic, payload, since=0.0, timeout=WAIT_S):
        wait_until(lambda: self.last(topic, since) == payload, timeout,
                   "%s = %r (last heard: %r)" % (topic, payload, self.last(topic, since)))

    def stop(self):
        self.process.kill()  # nothing to end cleanly; and a mosquitto_sub that is reconnecting may not heed SIGTERM
        self.process.wait()
        self.reader.join(5)
        self.process.stdout.close()


class Simulated:
    """A bus description (a dict) in a simulator of its own."""

    def __init__(self, bus, options=()):
        self.folder = tempfile.mkdtemp(prefix="pyvarn-gateway-bus-")
        description = os.path.join(self.folder, "bus.json")
        with open(description, "w") as f:
            json.dump(bus, f)
        self.sim = support.Simulator(description, options=options)
        self.path = self.sim.path

    def stop(self):
        if self.sim is not None:
            self.sim.stop()
            self.sim = None
            shutil.rmtree(self.folder)


class OwnBroker:
    """For a test case: one broker for all the class's tests, each test under a topic prefix of its
    own, so that one test's retained messages never reach another's subscribers."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.broker = Broker()

    @classmethod
    def tearDownClass(cls):
        cls.broker.stop()
        super().tearDownClass()

    @property
    def prefix(self):
        return "varn/%s" % self._testMethodName


class Certificates:
    """A CA of the test's own (and an unrelated one), made by openssl: the broker's certificate for
    127.0.0.1 and a client's, each signed by the CA. Paths by name: ca, other_ca, server, server_key,
    client, client_key."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="pyvarn-tls-")
        for ca in ("ca", "other_ca"):
            self.openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=test " + ca,
                         "-keyout", self.path(ca + "_key"), "-out", self.path(ca))
        for who, name in (("server", "subjectAltName=IP:127.0.0.1"), ("client", "subjectAltName=DNS:gateway")):
            self.openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + who,
                         "-keyout", self.path(who + "_key"), "-out", self.path(who + ".csr"))
            with open(self.path(who + ".ext"), "w") as f:
                f.write(name + "\n")
            self.openssl("x509", "-req", "-in", self.path(who + ".csr"), "-CA", self.path("ca"), "-CAkey",
                         self.path("ca_key"), "-CAcreateserial", "-days", "2", "-extfile", self.path(who + ".ext"),
                         "-out", self.path(who))
        # mosquitto started as root reads them as the user it drops to: test keys, no secrets
        os.chmod(self.folder, 0o755)
        for name in os.listdir(self.folder):
            os.chmod(os.path.join(self.folder, name), 0o644)

    def path(self, name):
        return os.path.join(self.folder, name + ("" if name.endswith((".csr", ".ext")) else ".pem"))

    @staticmethod
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def listener(self, require_certificate=False):
        """A Mosquitto listener's TLS lines."""
        return ["cafile " + self.path("ca"), "certfile " + self.path("server"), "keyfile " + self.path("server_key"),
                "require_certificate %s" % ("true" if require_certificate else "false")]

    def remove(self):
        shutil.rmtree(self.folder, ignore_errors=True)


def wait_republished(broker, topic, payload):
    """Waits until the broker has the payload on the topic again: heard live, or as retained by a
    subscriber that came after the publishing. A gateway says it is connected before it publishes,
    so a subscriber that comes at once may hear the state live only, never as retained."""
    live = Subscriber(broker, topic)
    try:
        live.wait_for(topic, payload)
    finally:
        live.stop()


def config(device, site, broker=None, prefix=None, prometheus=False, values=None, mqtt=None, **bus):
    """A gateway configuration for one bus on the device (the test bus's values unless given)."""
    document = {"site": site, "buses": [dict({
        "name": "bus1", "device": device, "rate": 115, "timeout": 0.1, "retries": 1, "offlineAfter": 2,
        "probeInterval": 1, "values": values or [
            {"name": "temperature", "address": 5, "command": 17, "read": "askWord", "every": 0.2,
             "scale": 0.1, "unit": "°C"},
            {"name": "level", "address": 5, "command": 16, "read": "askByte", "every": 0.2},
            {"name": "count", "address": 5, "command": 18, "read": "askLong", "every": 0.2, "scale": 0.001},
            {"name": "serial", "address": 5, "command": 20, "read": "askData", "every": 0.5}]}, **bus)]}
    if broker is not None:
        document["mqtt"] = {"host": "127.0.0.1", "port": broker.port, "prefix": prefix or "varn/" + site,
                            "keepalive": 2, **(mqtt or {})}
    if prometheus:
        document["prometheus"] = {"host": "127.0.0.1", "port": 0}
    return document


class Gateway:
    """`varnctl serve` on a configuration (a dict, written to a file), its standard error kept."""

    def __init__(self, document):
        self.folder = tempfile.mkdtemp(prefix="pyvarn-gateway-")
        self.config = os.path.join(self.folder, "gateway.json")
        with open(self.config, "w") as f:
            json.dump(document, f)
        environment = dict(os.environ)
        if EXTRA_PATH:
            environment["PYTHONPATH"] = os.pathsep.join(
                p for p in (environment.get("PYTHONPATH"), EXTRA_PATH) if p)
        self.errors = []
        self.process = subprocess.Popen(tool_command() + ["serve", self.config], env=environment,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for line in self.process.stderr:
            self.errors.append(line.rstrip("\n"))

    def metrics_url(self):
        def announced():
            for line in self.errors:
                if "prometheus: serving " in line:
                    return line.split("prometheus: serving ", 1)[1]
            if self.process.poll() is not None:
                raise AssertionError("the gateway ended: %s" % self.stderr())
        return wait_until(announced, what="the metrics address")

    def metrics(self):
        with urllib.request.urlopen(self.metrics_url(), timeout=10) as answer:
            return answer.read().decode()

    def stderr(self):
        return "\n".join(self.errors)

    def stop(self, signum=signal.SIGTERM):
        """Sends the signal and returns the exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signum)
        try:
            status = self.process.wait(WAIT_S)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = self.process.wait()
        self.reader.join(5)
        self.process.stdout.close()
        self.process.stderr.close()
        shutil.rmtree(self.folder, ignore_errors=True)
        return status


def sample(metrics, name, **labels):
    """The value of one sample of a text exposition, or None."""
    for line in metrics.splitlines():
        if line.startswith(name + "{") or line.startswith(name + " "):
            key, _, number = line.rpartition(" ")
            if all('%s="%s"' % item in key for item in labels.items()):
                return float(number)
    return None
