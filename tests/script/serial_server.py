"""A bus on another machine, on this one: ser2net serving a pseudo-terminal (the simulator's) on a
free loopback port, and a proxy that delays what passes through it, since this kernel has no netem.

SER2NET names the server's binary (default: ser2net on the PATH or in /usr/sbin). Run as a program,
this file is the proxy: python3 serial_server.py UPSTREAM_PORT DELAY_MS [CHOP] prints the port it
listens on and forwards one connection at a time, each direction DELAY_MS late; with CHOP, bytes
from the server travel one per segment. python3 serial_server.py reset PORT is a server shutting
down on PORT instead: it accepts each connection and resets it at once."""

import heapq
import os
import selectors
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

from support import end_process

SER2NET = os.environ.get("SER2NET") or shutil.which("ser2net") or "/usr/sbin/ser2net"
HAVE_SER2NET = os.access(SER2NET, os.X_OK)
RAW, TELNET = "tcp", "rfc2217"
LOOPBACK = "127.0.0.1"


def free_port():
    """A loopback port nobody listens on now (the server binds it a moment later)."""
    with socket.socket() as probe:
        probe.bind((LOOPBACK, 0))
        return probe.getsockname()[1]


def listening(port):
    """Whether something listens on the loopback port, seen in /proc rather than by connecting: a
    connection would be a client of the server's one."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as rows:
                next(rows)
                for row in rows:
                    fields = row.split()
                    if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                        return True
        except OSError:
            pass
    return False


def wait_listening(port, process, what, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not listening(port):
        if process.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError("%s did not start listening on port %d" % (what, port))
        time.sleep(0.01)


def ser2net_yaml(device, port, kind=RAW, line="9600n81", chardelay=False):
    """The configuration the README recommends, for one device on one port."""
    accepter = ("telnet(rfc2217),tcp(nodelay)" if kind == TELNET else "tcp(nodelay)") + ",%s,%d" % (
        LOOPBACK, port)
    return "\n".join([
        "%YAML 1.1",
        "---",
        "connection: &bus",
        "    accepter: %s" % accepter,
        "    connector: serialdev,%s,%s,local" % (device, line),
        "    options:",
        "      max-connections: 1",
        "      chardelay: %s" % ("true" if chardelay else "false"),
        "",
    ])


class Ser2net:
    """ser2net serving device as kind (RAW or TELNET) on a free loopback port, with a line set to
    `line` until a client changes it. url is what RS485 takes."""

    def __init__(self, device, kind=RAW, line="9600n81"):
        self.device, self.kind, self.line = device, kind, line
        self.folder = tempfile.mkdtemp(prefix="pyvarn-ser2net-")
        self.config = os.path.join(self.folder, "ser2net.yaml")
        self.log = open(os.path.join(self.folder, "log"), "w+")
        self.process = None
        self.start()

    @property
    def url(self):
        return "%s://%s:%d" % (self.kind, LOOPBACK, self.port)

    def start(self, port=None):
        """Starts the server, on a fresh port unless one is given (a restart keeps its port)."""
        self.port = port or free_port()
        with open(self.config, "w") as config:
            config.write(ser2net_yaml(self.device, self.port, self.kind, self.line))
        # -n: in the foreground, to be stopped by its pid; -u: no UUCP lock files for the terminal.
        # The sanitizer runtime that the sanitized suites preload is for pyvarn, not for ser2net.
        environment = {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}
        self.process = subprocess.Popen(
            [SER2NET, "-n", "-u", "-c", self.config, "-P", os.path.join(self.folder, "pid")],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT, env=environment)
        wait_listening(self.port, self.process, "ser2net")

    def pause(self):
        self.process.send_signal(signal.SIGSTOP)

    def resume(self):
        self.process.send_signal(signal.SIGCONT)

    def stop(self):
        """Stops the server; its clients see the end of their connections."""
        if self.process is None:
            return
        self.resume()
        end_process(self.process)
        self.process = None

    def close(self):
        self.stop()
        self.log.close()
        shutil.rmtree(self.folder, ignore_errors=True)


def restart_over_and_over(server, seconds, running, every=1.0):
    """Stops the server and starts it again on its port every `every` seconds for `seconds`, as a
    serial server that keeps going down and up, while running() (the client under test has not
    ended). Returns the number of restarts."""
    restarts = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end and running():
        time.sleep(every)
        server.stop()
        server.start(server.port)
        restarts += 1
    return restarts


class ResettingProxy:
    """A server in front of another on the loopback (upstream_port), in a thread of this process,
    that plays a server restart the way clients often meet it: drop() ends the connection (the end
    of file of a server going down), and the next connection is reset as soon as its first bytes
    come (a reconnect that reached the server while it still went down). Later connections pass
    through. url reaches the server through it."""

    def __init__(self, upstream, kind=RAW):
        self.upstream, self.kind = upstream, kind
        self.listener = socket.socket()
        self.listener.bind((LOOPBACK, 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.dropping = threading.Event()
        self.reset_done = threading.Event()
        self.closing = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return "%s://%s:%d" % (self.kind, LOOPBACK, self.port)

    def drop(self):
        self.dropping.set()

    def serve(self):
        upstream = None
        while True:
            try:
                # Connected before the client comes: the server opens its device meanwhile, so
                # the client's first request does not arrive while it is opening it.
                upstream = upstream or socket.create_connection((LOOPBACK, self.upstream))
                client, _ = self.listener.accept()
            except OSError:
                break  # closed
            if self.dropping.is_set() and not self.reset_done.is_set():
                client.recv(64)  # the reconnected call's request
                client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                client.close()  # with linger 0: a reset
                self.reset_done.set()
                continue
            self.pass_through(client, upstream)
            client.close()
            upstream.close()
            upstream = None
        if upstream is not None:
            upstream.close()

    def pass_through(self, client, upstream):
        """Until either end closes, or drop() for a connection made before it."""
        dropped_before = self.dropping.is_set()
        selector = selectors.DefaultSelector()
        peer = {client: upstream, upstream: client}
        for end in peer:
            end.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            selector.register(end, selectors.EVENT_READ)
        try:
            while (dropped_before or not self.dropping.is_set()) and not self.closing.is_set():
                for key, _ in selector.select(0.02):
                    data = key.fileobj.recv(65536)
                    if not data:
                        return
                    peer[key.fileobj].sendall(data)
        except OSError:
            pass
        finally:
            selector.close()

    def close(self):
        self.closing.set()
        try:
            self.listener.shutdown(socket.SHUT_RDWR)  # wakes the accept
        except OSError:
            pass
        self.listener.close()
        self.thread.join(5)


class DelayingProxy:
    """This file run as the proxy in a process of its own, in front of a server on the loopback:
    url reaches the server through it, delay_ms later each way."""

    def __init__(self, server, delay_ms, chop=False):
        self.server = server
        self.process = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), str(server.port), str(delay_ms)] + (["chop"] if chop else []),
            stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline().strip()
        if not line:
            self.close()
            raise RuntimeError("the proxy did not start")
        self.port = int(line)

    @property
    def url(self):
        return "%s://%s:%d" % (self.server.kind, LOOPBACK, self.port)

    def close(self):
        end_process(self.process)
        self.process.stdout.close()


class ResettingServer:
    """A server on its way down on the port, as ser2net is while it restarts: this file run in a
    process of its own, accepting each connection and resetting it at once, until close()."""

    def __init__(self, port):
        self.process = subprocess.Popen([sys.executable, os.path.abspath(__file__), "reset", str(port)],
                                        stdout=subprocess.PIPE, text=True)
        if self.process.stdout.readline().strip() != "listening":
            self.close()
            raise RuntimeError("the resetting server did not start")

    def close(self):
        if self.process is None:
            return
        end_process(self.process)
        self.process.stdout.close()
        self.process = None


def serve_resets(port):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((LOOPBACK, port))
    listener.listen(8)
    print("listening", flush=True)
    while True:
        client, _ = listener.accept()
        # Lingering 0 s: the close sends a reset, not the end of the stream.
        client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        client.close()


def relay(client, upstream, delay, chop):
    """Forwards between the two sockets until either end closes; each chunk leaves `delay` seconds
    after it arrived, in order."""
    selector = selectors.DefaultSelector()
    peer = {client: upstream, upstream: client}
    for end in peer:
        end.setblocking(False)
        end.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        selector.register(end, selectors.EVENT_READ)
    due = []  # (time, order, socket to send on, bytes)
    order = 0
    last = {client: 0.0, upstream: 0.0}  # when the latest piece for each socket leaves: order kept
    while True:
        now = time.monotonic()
        while due and due[0][0] <= now:
            _, _, target, data = heapq.heappop(due)
            if data is None:
                return
            target.setblocking(True)
            target.sendall(data)
            target.setblocking(False)
        timeout = max(0.0, due[0][0] - time.monotonic()) if due else None
        for key, _ in selector.select(timeout):
            try:
                data = key.fileobj.recv(65536)
            except ConnectionError:
                data = b""
            target = peer[key.fileobj]
            at = max(time.monotonic() + delay, last[target])
            if not data:  # the end passes on late too, after what came before it
                selector.unregister(key.fileobj)
                order += 1
                heapq.heappush(due, (at, order, target, None))
                continue
            pieces = [data[i:i + 1] for i in range(len(data))] if chop and key.fileobj is upstream else [data]
            for i, piece in enumerate(pieces):
                order += 1
                last[target] = at + i * 0.0002
                heapq.heappush(due, (last[target], order, target, piece))


def serve_proxy(upstream_port, delay_ms, chop):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((LOOPBACK, 0))
    listener.listen(4)
    print(listener.getsockname()[1], flush=True)
    while True:
        client, _ = listener.accept()
        try:
            upstream = socket.create_connection((LOOPBACK, upstream_port))
        except OSError:
            client.close()
            continue
        try:
            relay(client, upstream, delay_ms / 1000.0, chop)
        except OSError:
            pass
        client.close()
        upstream.close()


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    if sys.argv[1] == "reset":
        serve_resets(int(sys.argv[2]))
    serve_proxy(int(sys.argv[1]), float(sys.argv[2]), len(sys.argv) > 3 and sys.argv[3] == "chop")
