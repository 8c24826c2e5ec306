"""The gateway over TLS: Mosquitto with TLS listeners of a CA made in the test by openssl; the gateway
publishes over them, and stops at the start with status 3 and a clear message where the broker's
certificate is not trusted, the broker refuses its certificate, or TLS and plain are mixed up."""

import shutil
import signal
import unittest

from support import load_tests  # noqa: F401 (unittest looks for it in the test module)
from gateway_support import Broker, Certificates, Gateway, Simulated, Subscriber, config, needs_gateway, wait_until
from test_gateway import BUS, PUBLISHED
from tools_support import load_tool


@needs_gateway
@unittest.skipUnless(shutil.which("openssl"), "needs openssl")
class TlsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certificates = Certificates()
        cls.brokers = {"plain": Broker(), "tls": Broker(listener=cls.certificates.listener()),
                       "mutual": Broker(listener=cls.certificates.listener(require_certificate=True))}

    @classmethod
    def tearDownClass(cls):
        for broker in cls.brokers.values():
            broker.stop()
        cls.certificates.remove()

    def setUp(self):
        self.bus = Simulated(BUS)
        self.addCleanup(self.bus.stop)

    def tls(self, *names):
        return {key: self.certificates.path(name) for key, name in zip(("ca", "cert", "key"), names)}

    def gateway(self, broker, tls, host="127.0.0.1"):
        mqtt = {"host": host}
        if tls is not None:
            mqtt["tls"] = tls
        gateway = Gateway(config(self.bus.path, "lab", self.brokers[broker], mqtt=mqtt))
        self.addCleanup(gateway.stop, signal.SIGKILL)
        return gateway

    def test_publishes_over_tls(self):
        c = self.certificates
        for broker, tls, options in [
                ("tls", self.tls("ca"), ["--cafile", c.path("ca")]),
                ("mutual", self.tls("ca", "client", "client_key"),
                 ["--cafile", c.path("ca"), "--cert", c.path("client"), "--key", c.path("client_key")])]:
            with self.subTest(broker=broker):
                heard = Subscriber(self.brokers[broker], "varn/lab/#", options)
                self.addCleanup(heard.stop)
                gateway = self.gateway(broker, tls)
                heard.wait_for("varn/lab/bus1/temperature", PUBLISHED["temperature"])
                heard.wait_for("varn/lab/status", "online")
                self.assertEqual(gateway.stop(signal.SIGTERM), 0, gateway.stderr())

    REFUSED = [
        # broker, TLS (certificate names), host, the message
        ("tls", ("other_ca",), "127.0.0.1", "the broker's certificate is not trusted: "),
        # The server's name is checked: its certificate is for 127.0.0.1, not for localhost.
        ("tls", ("ca",), "localhost", "the broker's certificate is not trusted: Hostname mismatch"),
        ("mutual", ("ca",), "127.0.0.1", "the broker refused the TLS connection: "),
        ("tls", None, "127.0.0.1", "the broker closed the connection without an MQTT answer (a TLS listener? "
                                   "then give mqtt.tls)"),
        ("plain", ("ca",), "127.0.0.1", "the TLS handshake failed: "),
    ]

    def test_refused_at_the_start(self):
        for broker, names, host, message in self.REFUSED:
            with self.subTest(broker=broker, tls=names, host=host):
                gateway = self.gateway(broker, None if names is None else self.tls(*names), host)
                status = wait_until(lambda: gateway.process.poll(), what="the gateway's end")
                self.assertEqual(status, 3, gateway.stderr())
                self.assertIn("varnctl: mqtt: %s:%d: %s" % (host, self.brokers[broker].port, message),
                              gateway.stderr())


class PasswordTest(unittest.TestCase):
    """A password in plain text over the network is warned of; to a broker on this host, or over TLS,
    it is not."""

    CASES = [("broker.example.net", None, True), ("127.0.0.1", None, False), ("localhost", None, False),
             ("::1", None, False), ("broker.example.net", object(), False)]

    def test_plain_password_warned(self):
        broker = load_tool("gateway_broker")
        config = load_tool("gateway_config")
        for host, tls, warned in self.CASES:
            with self.subTest(host=host, tls=tls is not None):
                mqtt = config.Mqtt(host=host, port=1883, tls=tls, password="s3cret")
                warnings = list(broker.warnings(mqtt))
                self.assertEqual(bool(warnings), warned, warnings)
                self.assertFalse(any("s3cret" in w for w in warnings), warnings)
