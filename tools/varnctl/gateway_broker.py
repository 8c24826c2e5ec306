"""The gateway's link to its broker, apart from paho: the check at the start that tells a fault of the
configuration (an untrusted certificate, a refused one, TLS against a plain listener or the other
way round, refused credentials) from an outage, and the watch that keeps the link's state for the
health check and the metrics and says on standard error while the broker stays away."""

import ipaddress
import socket
import ssl
import struct
import threading
import time

from varnctl.output import timestamp

CHECK_TIMEOUT_S = 10.0
REPEAT_S = 60.0  # how often an outage that goes on is said again
# CONNACK's refusals that a person must mend (MQTT 3.1.1); the others (server unavailable) pass.
REFUSALS = {1: "unacceptable protocol version", 2: "client id refused", 4: "bad user name or password",
            5: "not authorised"}


class BrokerFault(Exception):
    """The broker refused the gateway for a reason a person must mend: no retry will help."""


def loopback(host):
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def warnings(mqtt):
    """What the configuration risks, said once at the start."""
    if mqtt.password is not None and mqtt.tls is None and not loopback(mqtt.host):
        yield ("mqtt: the password goes to %s:%d in plain text (no mqtt.tls): anyone on the way can read it"
               % (mqtt.host, mqtt.port))


def secure(client, mqtt):
    """Puts the configuration's TLS on a paho client."""
    if mqtt.tls is not None:
        client.tls_set_context(mqtt.tls.context)


def tls_refusal(where, error, mqtt):
    reason = error.reason or str(error)
    if "ALERT" in reason:  # the broker's word: it refused the gateway's certificate (or its lack)
        return BrokerFault("%s: the broker refused the TLS connection: %s (mqtt.tls.cert: %s)" % (
            where, reason, mqtt.tls.cert or "none given"))
    return BrokerFault("%s: the TLS handshake failed: %s (is it a TLS listener?)" % (where, reason))


def connect_packet(mqtt):
    """An MQTT 3.1.1 CONNECT of the gateway's client id and credentials, clean session, no will."""
    def field(data):
        data = data.encode() if isinstance(data, str) else data
        return struct.pack("!H", len(data)) + data
    flags = 0x02
    payload = field(mqtt.client_id)
    if mqtt.username is not None:
        flags |= 0x80
        payload += field(mqtt.username)
        if mqtt.password is not None:
            flags |= 0x40
            payload += field(mqtt.password)
    body = field("MQTT") + bytes((4, flags)) + struct.pack("!H", mqtt.keepalive) + payload
    length, size = b"", len(body)
    while True:
        size, digit = size >> 7, size & 0x7F
        length += bytes((digit | (0x80 if size else 0),))
        if not size:
            return b"\x10" + length + body


def check(mqtt):
    """One connection as the gateway makes it, closed at once. Returns None when the broker took it,
    else the reason it could not be reached (an outage: the gateway goes on and reconnects); raises
    BrokerFault for a refusal no retry mends."""
    where = "mqtt: %s:%d" % (mqtt.host, mqtt.port)
    try:
        sock = socket.create_connection((mqtt.host, mqtt.port), CHECK_TIMEOUT_S)
    except OSError as e:
        return e.strerror or str(e)
    try:
        if mqtt.tls is not None:
            try:
                sock = mqtt.tls.context.wrap_socket(sock, server_hostname=mqtt.host)
            except ssl.SSLCertVerificationError as e:
                raise BrokerFault("%s: the broker's certificate is not trusted: %s (mqtt.tls.ca: %s)" % (
                    where, e.verify_message, mqtt.tls.ca or "the system's CA store"))
            except ssl.SSLError as e:
                raise tls_refusal(where, e, mqtt)
            except OSError as e:  # a plain listener resets the connection at the TLS greeting
                raise BrokerFault("%s: the TLS handshake failed: %s (is it a TLS listener?)" % (
                    where, e.strerror or e))
        try:
            sock.sendall(connect_packet(mqtt))
            answer = b""
            while len(answer) < 4:
                chunk = sock.recv(4 - len(answer))
                if not chunk:
                    break
                answer += chunk
        except ssl.SSLError as e:  # TLS 1.3: a refused client certificate comes after the handshake
            raise tls_refusal(where, e, mqtt)
        except socket.timeout:
            return "no answer within %g s" % CHECK_TIMEOUT_S
        except OSError as e:
            answer = b""
        if len(answer) < 4 or answer[0] != 0x20:
            if mqtt.tls is None:
                raise BrokerFault("%s: the broker closed the connection without an MQTT answer (a TLS "
                                  "listener? then give mqtt.tls)" % where)
            raise BrokerFault("%s: the broker refused the TLS connection: closed it without an MQTT answer "
                              "(mqtt.tls.cert: %s)" % (where, mqtt.tls.cert or "none given"))
        if answer[3] in REFUSALS:
            raise BrokerFault("%s: the broker refused the connection: %s" % (where, REFUSALS[answer[3]]))
        if answer[3] != 0:
            return "refused: code %d" % answer[3]
        try:
            sock.sendall(b"\xe0\x00")  # DISCONNECT: no last will
        except OSError:
            pass
        return None
    finally:
        sock.close()


class BrokerWatch:
    """The broker link's state, from paho's network thread: connected or since when not, for the
    health check and varn_mqtt_connected; says an outage at once and again every REPEAT_S while it
    lasts."""

    def __init__(self, mqtt, say, clock=time.time):
        self.where = "%s:%d" % (mqtt.host, mqtt.port)
        self.say = say
        self.clock = clock
        self.lock = threading.Lock()
        self.connected = False
        self.away_since = clock()
        self.said = None  # when the outage was last said

    def up(self):
        with self.lock:
            self.connected, self.away_since, self.said = True, None, None

    def down(self, reason=None):
        """The link broke (reason given, said by the caller) or an attempt failed (reason None)."""
        now = self.clock()
        with self.lock:
            if self.connected or self.away_since is None:
                self.away_since = now
            self.connected = False
            if reason is not None:
                self.said = now
                return
            if self.said is not None and now - self.said < REPEAT_S:
                return
            first, self.said = self.said is None, now
            since = self.away_since
        self.say("mqtt: cannot reach %s%s; trying again" % (
            self.where, "" if first else " since %s" % timestamp(since)))

    def state(self):
        with self.lock:
            return self.connected, self.away_since
