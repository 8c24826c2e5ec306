"""What the gateway's benchmarks run on: a work folder with the simulator on a bus description, a
Mosquitto broker on a free loopback port and `varnctl serve` on a configuration, under the
interpreter that runs the benchmark. Under PyPy the gateway gets Debian's copies of its
dependencies on its path, as the gateway's tests do."""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
DEBIAN_PACKAGES = "/usr/lib/python3/dist-packages"
VARNSIM = os.path.join(SOURCE, "build", "sim", "varnsim")
LISTEN_WAIT_S = 5.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def gateway_environment():
    """This environment with varnctl's source and, where this interpreter lacks them, the gateway's
    dependencies on the path."""
    environment = dict(os.environ)
    path = [p for p in (environment.get("PYTHONPATH"), os.path.join(SOURCE, "tools")) if p]
    if subprocess.call([sys.executable, "-c", "import paho, prometheus_client"], stderr=subprocess.DEVNULL):
        path.append(DEBIAN_PACKAGES)
    environment["PYTHONPATH"] = os.pathsep.join(path)
    return environment


class Rig:
    """A work folder and the processes started in it: on leaving, the processes end, the last
    started first, and the folder goes."""

    def __init__(self, prefix):
        self.work = tempfile.mkdtemp(prefix=prefix)
        self.processes = []

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        shutil.rmtree(self.work, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.work, name)

    def write_json(self, name, document):
        with open(self.path(name), "w") as f:
            json.dump(document, f)
        return self.path(name)

    def start(self, command, **options):
        process = subprocess.Popen(command, **options)
        self.processes.append(process)
        return process

    def simulator(self, varnsim, bus):
        """varnsim on the bus description (a dict); returns its device's path."""
        sim = self.start([varnsim, "--quiet", self.write_json("bus.json", bus)], stdout=subprocess.PIPE, text=True)
        return sim.stdout.readline().strip()

    def broker(self, *lines):
        """mosquitto on a free loopback port, without persistence, with the extra configuration
        lines; returns its port once it listens."""
        port = free_port()
        with open(self.path("mosquitto.conf"), "w") as f:
            f.write("".join(line + "\n" for line in ("listener %d 127.0.0.1" % port, "allow_anonymous true",
                                                     "persistence false", *lines)))
        self.start(["mosquitto", "-c", self.path("mosquitto.conf")], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + LISTEN_WAIT_S
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), 0.5).close()
                return port
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError("mosquitto did not listen on port %d" % port)
                time.sleep(0.05)

    def gateway(self, config, runner=("-m", "varnctl", "serve"), arguments=(), environment=None, **options):
        """The gateway on the configuration (a dict): this interpreter with runner, the configuration's
        path and arguments."""
        path = self.write_json("gateway.json", config)
        return self.start([sys.executable, *runner, path, *arguments],
                          env=gateway_environment() if environment is None else environment, **options)
