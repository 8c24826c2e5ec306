"""The gateway's throughput on one bus: `varnctl serve` polling a simulated bus as fast as it can
(every value due at once, each published after every poll), publishing to a Mosquitto broker on the
loopback. Prints the values per second a subscriber received and the gateway's CPU time (user and
system, from /proc) per published value, over a measured stretch after a warm-up.

    PYTHONPATH=build/module pypy3 bench/gateway_bench.py [--seconds 10] [--values 8]

Needs mosquitto, mosquitto_sub and the gateway's dependencies (scripts/setup.sh); under PyPy it adds
Debian's copies of them to the gateway's path, as the gateway's tests do. Figures only: nothing
here fails on a figure."""

import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
DEBIAN_PACKAGES = "/usr/lib/python3/dist-packages"
TICKS = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    """User and system CPU time of a process and its threads so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=10.0, help="the measured stretch")
    parser.add_argument("--values", type=int, default=8, help="values on the bus, all of module 5")
    parser.add_argument("--varnsim", default=os.path.join(SOURCE, "build", "sim", "varnsim"))
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="pyvarn-gateway-bench-")
    bus = {"modules": [{"address": 5, "commands": {str(c): {"word": 1000 + c} for c in range(args.values)}}]}
    with open(os.path.join(work, "bus.json"), "w") as f:
        json.dump(bus, f)
    port = free_port()
    with open(os.path.join(work, "mosquitto.conf"), "w") as f:
        f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\nmax_queued_messages 100000\n"
                % port)
    processes = []
    try:
        sim = subprocess.Popen([args.varnsim, "--quiet", os.path.join(work, "bus.json")], stdout=subprocess.PIPE,
                               text=True)
        processes.append(sim)
        device = sim.stdout.readline().strip()
        processes.append(subprocess.Popen(["mosquitto", "-c", os.path.join(work, "mosquitto.conf")],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(0.5)
        config = {"site": "bench", "mqtt": {"host": "127.0.0.1", "port": port, "everyPoll": True},
                  "buses": [{"name": "bus1", "device": device, "timeout": 0.05, "values": [
                      {"name": "v%d" % c, "address": 5, "command": c, "read": "askWord", "every": 0.0001,
                       "scale": 0.1} for c in range(args.values)]}]}
        with open(os.path.join(work, "gateway.json"), "w") as f:
            json.dump(config, f)

        count = [0]
        subscriber = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-t", "varn/bench/bus1/#"],
                                      stdout=subprocess.PIPE, text=True)
        processes.append(subscriber)

        def counting():
            for _ in subscriber.stdout:
                count[0] += 1
        threading.Thread(target=counting, daemon=True).start()

        environment = dict(os.environ)
        path = [p for p in (environment.get("PYTHONPATH"), os.path.join(SOURCE, "tools")) if p]
        if subprocess.call([sys.executable, "-c", "import paho, prometheus_client"], stderr=subprocess.DEVNULL):
            path.append(DEBIAN_PACKAGES)
        environment["PYTHONPATH"] = os.pathsep.join(path)
        gateway = subprocess.Popen([sys.executable, "-m", "varnctl", "serve", os.path.join(work, "gateway.json")],
                                   env=environment)
        processes.append(gateway)
        time.sleep(3)  # warm-up: start, connect, the JIT's first traces
        start, cpu, heard = time.monotonic(), cpu_seconds(gateway.pid), count[0]
        time.sleep(args.seconds)
        elapsed = time.monotonic() - start
        cpu = cpu_seconds(gateway.pid) - cpu
        heard = count[0] - heard
        print("%s, %d values on one bus, %.1f s measured, load average %s" % (
            sys.implementation.name, args.values, elapsed, open("/proc/loadavg").read().split()[0]))
        print("values published per second (as received by a subscriber): %.0f" % (heard / elapsed))
        print("gateway CPU per published value: %.1f us (%.0f%% of one core)" % (
            cpu / heard * 1e6 if heard else float("nan"), cpu / elapsed * 100))
    finally:
        for process in reversed(processes):
            process.terminate()
            process.wait()


if __name__ == "__main__":
    main()
