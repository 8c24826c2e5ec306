"""A bus on another machine: RS485 over tcp:// and rfc2217:// to a real ser2net serving the
simulator's terminal. The exchange cases of test_exchange run over both URL kinds; the rest are
what a network adds: line settings set from afar, a second client, a server that is not there, a
host that does not resolve, a server that stops or goes silent, answers cut into pieces or packed
together, a slow network, and URLs that name no bus."""

import asyncio
import errno
import os
import socket
import termios
import threading
import time
import unittest

import pyvarn
import test_exchange
from serial_server import LOOPBACK, RAW, TELNET, DelayingProxy, Ser2net, free_port
from support import ANSWER_WINDOW, Simulator, load_tests, needs_simulator  # noqa: F401

NETWORK_BUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "network-bus.json")
KIND_NAMES = {RAW: "Tcp", TELNET: "Rfc2217"}

# The script suite's exchange cases over each URL kind, against the same simulated bus.
for _kind in (RAW, TELNET):
    for _case in (test_exchange.Results, test_exchange.Requests):
        _name = "%sOver%s" % (_case.__name__, KIND_NAMES[_kind])
        globals()[_name] = type(_name, (_case,), {"carrier": _kind, "__module__": __name__})
del _kind, _case, _name  # the loader would take the last base class for a test of this module


def sockets_open():
    """How many sockets this process has open."""
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink(os.path.join("/proc/self/fd", fd)).startswith("socket:")
        except OSError:
            pass
    return count


class NetworkBus:
    """A simulator of the network bus and ser2net serving it as `kind`; open() makes an RS485 on
    it that the test closes."""

    kind = None

    def setUp(self):
        self.sim = Simulator(NETWORK_BUS)
        self.addCleanup(self.sim.stop)
        self.server = Ser2net(self.sim.path, self.kind)
        self.addCleanup(self.server.close)

    def open(self, url=None, rate=115, timeout=ANSWER_WINDOW):
        bus = pyvarn.RS485(url or self.server.url, rate)
        self.addCleanup(bus.close)
        bus.timeout = timeout
        return bus

    def assertFatal(self, caught, error, *texts):
        exception = caught.exception
        self.assertEqual(exception.errno, error, exception)
        for text in texts:
            self.assertIn(text, str(exception))


@needs_simulator
class Faults(NetworkBus):
    def test_answers_cut_into_pieces_or_packed_together(self):
        bus = self.open()
        self.assertEqual(bus.askData(5, 0x20), bytes(range(1, 32)))  # twelve pieces, 1 ms apart
        self.assertEqual(bus.askWord(5, 0x24), 7)  # the first of two answers in one segment
        self.assertEqual(bus.askWord(5, 0x12), 0x1234)  # not the second, stale one
        self.assertEqual((bus.txCount, bus.errCount), (3, 0))

    def test_answers_one_byte_a_segment(self):
        proxy = DelayingProxy(self.server, 0, chop=True)
        self.addCleanup(proxy.close)
        bus = self.open(proxy.url)
        for _ in range(3):
            self.assertEqual(bus.askData(5, 0x20), bytes(range(1, 32)))
            self.assertEqual(bus.askLong(5, 0x15), 8388607)
        self.assertEqual(bus.logstr, "-> 05 15 <- ff ff 7f ")

    def test_a_second_client_is_turned_away_with_ebusy(self):
        first = self.open()
        where = "%s:%d" % (LOOPBACK, self.server.port)
        for attempt in range(3):
            with self.subTest(attempt=attempt):
                with self.assertRaises(pyvarn.ErrFatal) as caught:
                    second = pyvarn.RS485(self.server.url, 115)
                    try:
                        # Raw TCP says nothing to a client it accepts, so the refusal shows at the
                        # first exchange; RFC 2217 has it at the open, after the negotiation.
                        self.assertEqual(self.kind, RAW, "RFC 2217 opened beside another client")
                        second.timeout = ANSWER_WINDOW
                        result = second.askWord(5, 0x12)
                        self.fail("the second client got %r" % result)
                    finally:
                        second.close()
                self.assertFatal(caught, errno.EBUSY, where, "Port already in use")
                self.assertEqual(caught.exception.device, self.server.url)
        self.assertEqual(first.askWord(5, 0x12), 0x1234)

    def test_server_stopped_mid_exchange(self):
        bus = self.open(timeout=2.0)
        self.assertEqual(bus.askWord(5, 0x12), 0x1234)
        stopper = threading.Timer(0.1, self.server.stop)
        stopper.start()
        self.addCleanup(stopper.join)
        start = time.monotonic()
        with self.assertRaises(pyvarn.ErrFatal) as caught:
            bus.askWord(5, 0x30)  # answers after 250 ms; the server is gone before
        self.assertLess(time.monotonic() - start, 1.9)  # the end, not the window, ended it
        self.assertFatal(caught, None, "end of file", "%s:%d" % (LOOPBACK, self.server.port))
        with self.assertRaises(pyvarn.ErrFatal) as caught:
            bus.askWord(5, 0x12)
        self.assertFatal(caught, errno.EPIPE)

    def test_a_silent_connection_ends_each_exchange_in_its_window(self):
        bus = self.open(timeout=0.05)
        self.server.pause()
        for command in (0x12, 0x14):
            start = time.monotonic()
            with self.assertRaisesRegex(pyvarn.ErrSignal, "^DSC$"):
                bus.askWord(5, command)
            self.assertLess(time.monotonic() - start, 1.0)
        self.server.resume()
        # The answers that were held back arrive and are dropped before the next request.
        time.sleep(0.5)
        self.assertEqual(bus.askLong(5, 0x15), 8388607)
        self.assertEqual(bus.errCount, 2)

    def test_the_awaited_object_runs_the_same_exchanges(self):
        async def exchanges():
            async with pyvarn.AsyncRS485(self.server.url, 115) as bus:
                bus.timeout = ANSWER_WINDOW
                got = [await bus.askData(5, 0x20), await bus.askWord(5, 0x24), await bus.askWord(5, 0x12)]
                with self.assertRaisesRegex(pyvarn.ErrSignal, "^DSC$"):
                    await bus.askWord(5, 0x1D)
                return got, bus.txCount, bus.errCount

        got, sent, unanswered = asyncio.run(exchanges())
        self.assertEqual(got, [bytes(range(1, 32)), 7, 0x1234])
        self.assertEqual((sent, unanswered), (4, 1))

    def test_a_closed_object_releases_its_socket(self):
        before = sockets_open()
        bus = self.open()
        self.assertEqual(sockets_open(), before + 1)
        bus.close()
        self.assertEqual(sockets_open(), before)
        with self.assertRaisesRegex(pyvarn.ErrFatal, "^Device is closed$"):
            bus.askWord(5, 0x12)

class FaultsOverTcp(Faults, unittest.TestCase):
    kind = RAW


class FaultsOverRfc2217(Faults, unittest.TestCase):
    kind = TELNET

    def test_the_rate_and_8n1_reach_the_servers_line(self):
        cases = [(230, termios.B230400), (460, termios.B460800), (115, termios.B115200)]
        for rate, speed in cases:
            with self.subTest(rate=rate):
                bus = self.open(rate=rate)
                iflag, oflag, cflag, lflag, ispeed, ospeed, cc = self.line()
                self.assertEqual((ispeed, ospeed), (speed, speed))
                self.assertEqual(cflag & (termios.CSIZE | termios.PARENB | termios.CSTOPB), termios.CS8)
                self.assertEqual(bus.askWord(5, 0x12), 0x1234)
                bus.close()

    def test_the_window_grows_by_the_round_trip(self):
        # 50 ms each way: a module that answers 6 ms after the request reached it shows here
        # about 106 ms after the send, far outside the 50 ms window as the line counts it. Only a
        # window counted from the send plus the round trip lets it through. The round trip is the
        # server's answer time to the purge: TCP's own sees only the proxy, not what it adds, so
        # raw TCP cannot do this through a relay (the README says so).
        proxy = DelayingProxy(self.server, 50)
        self.addCleanup(proxy.close)
        bus = self.open(proxy.url, timeout=0.05)
        for _ in range(3):
            self.assertEqual(bus.askWord(5, 0x40), 4242)
        start = time.monotonic()
        with self.assertRaisesRegex(pyvarn.ErrSignal, "^DSC$"):
            bus.askWord(5, 0x1D)
        elapsed = time.monotonic() - start
        # Window plus round trip, and a generous margin for a busy machine.
        self.assertGreater(elapsed, 0.15)
        self.assertLess(elapsed, 1.5)

    def line(self):
        fd = os.open(self.sim.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            return termios.tcgetattr(fd)
        finally:
            os.close(fd)


@needs_simulator
class RawTcpLineSettings(NetworkBus, unittest.TestCase):
    kind = RAW

    def test_raw_tcp_leaves_the_servers_line_settings(self):
        bus = self.open(rate=921)
        self.assertEqual(bus.askWord(5, 0x12), 0x1234)
        fd = os.open(self.sim.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            settings = termios.tcgetattr(fd)
        finally:
            os.close(fd)
        self.assertEqual(settings[4:6], [termios.B9600, termios.B9600])  # the YAML's 9600n81


class Unreachable(unittest.TestCase):
    """Servers that are not there: each open ends in ErrFatal with the system's error, soon."""

    def assertOpenFails(self, url, error, text):
        start = time.monotonic()
        with self.assertRaises(pyvarn.ErrFatal) as caught:
            pyvarn.RS485(url, 115)
        self.assertLess(time.monotonic() - start, 10.0)
        self.assertEqual(caught.exception.errno, error)
        self.assertIn(text, str(caught.exception))
        self.assertEqual(caught.exception.device, url)

    def test_server_not_running(self):
        port = free_port()
        for scheme in ("tcp", "rfc2217"):
            with self.subTest(scheme=scheme):
                self.assertOpenFails("%s://%s:%d" % (scheme, LOOPBACK, port), errno.ECONNREFUSED,
                                     "%s:%d: Connection refused" % (LOOPBACK, port))

    def test_host_that_does_not_resolve(self):
        self.assertOpenFails("tcp://no-such-bus.invalid:2000", None, "no-such-bus.invalid:2000: ")

    def test_a_port_that_speaks_no_rfc2217_is_given_up_within_the_connect_limit(self):
        with socket.socket() as listener:  # accepts (in the kernel) and never answers
            listener.bind((LOOPBACK, 0))
            listener.listen(1)
            self.assertOpenFails("rfc2217://%s:%d" % (LOOPBACK, listener.getsockname()[1]), errno.ETIMEDOUT,
                                 "no answer to the line settings")


class Urls(unittest.TestCase):
    def test_malformed_urls_raise_value_error_before_any_connection(self):
        with socket.socket() as listener:
            listener.bind((LOOPBACK, 0))
            listener.listen(4)
            listener.setblocking(False)
            port = listener.getsockname()[1]
            cases = [
                ("udp://%s:%d" % (LOOPBACK, port), "unknown scheme 'udp'"),
                ("socket://%s:%d" % (LOOPBACK, port), "unknown scheme 'socket'"),
                ("tcp://:%d" % port, "no host"),
                ("tcp://%s" % LOOPBACK, "no port"),
                ("tcp://%s:" % LOOPBACK, "no port"),
                ("tcp://%s:0" % LOOPBACK, "1 to 65535"),
                ("tcp://%s:65536" % LOOPBACK, "1 to 65535"),
                ("tcp://%s:http" % LOOPBACK, "1 to 65535"),
                ("tcp://user@%s:%d" % (LOOPBACK, port), "user part"),
                ("rfc2217://%s:%d/dev/ttyUSB0" % (LOOPBACK, port), "nothing may follow"),
                ("tcp://%s:%d?nodelay" % (LOOPBACK, port), "nothing may follow"),
            ]
            for url, reason in cases:
                with self.subTest(url=url):
                    with self.assertRaisesRegex(ValueError, reason):
                        pyvarn.RS485(url, 115)
                    with self.assertRaises(BlockingIOError):
                        listener.accept()  # nobody tried to connect
            # A rate the line cannot take is refused before connecting too.
            with self.assertRaisesRegex(pyvarn.ErrFatal, "^Unsupported exchange rate$"):
                pyvarn.RS485("tcp://%s:%d" % (LOOPBACK, port), 7)
            with self.assertRaises(BlockingIOError):
                listener.accept()

    def test_text_without_a_scheme_still_names_a_device_file(self):
        for path in ("tcp:/%s:2000" % LOOPBACK, "./tcp://%s:2000" % LOOPBACK):
            with self.subTest(path=path):
                with self.assertRaises(pyvarn.ErrFatal) as caught:
                    pyvarn.RS485(path, 115)
                self.assertEqual(caught.exception.errno, errno.ENOENT)


if __name__ == "__main__":
    unittest.main()


@needs_simulator
class EchoOverTcp(unittest.TestCase):
    """An adapter that echoes, behind ser2net: the copy comes over the connection as the answer does."""

    def test_the_copy_is_taken_off_the_line_and_never_taken_for_data(self):
        sim = Simulator(NETWORK_BUS, options=("--echo",))
        self.addCleanup(sim.stop)
        server = Ser2net(sim.path, RAW)
        self.addCleanup(server.close)
        bus = pyvarn.RS485(server.url, 115)
        self.addCleanup(bus.close)
        bus.timeout = ANSWER_WINDOW
        with self.assertRaisesRegex(pyvarn.ErrFatal, "^The adapter echoes requests: set echo$"):
            bus.askWord(5, 0x12)
        bus.echo = True
        self.assertEqual((bus.askWord(5, 0x12), bus.askData(5, 0x20)), (0x1234, bytes(range(1, 32))))
        self.assertTrue(bus.logstr.startswith("-> 05 20 <= echo <- 01 02 "), bus.logstr)
