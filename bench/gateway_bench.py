"""The gateway's throughput on one bus: `varnctl serve` polling a simulated bus as fast as it can
(every value due at once, each published after every poll), publishing to a Mosquitto broker on the
loopback. Prints the values per second a subscriber received and the gateway's CPU time (user and
system, from /proc) per published value, over a measured stretch after a warm-up.

    PYTHONPATH=build/module pypy3 bench/gateway_bench.py [--seconds 10] [--values 8]

Needs mosquitto, mosquitto_sub and the gateway's dependencies (scripts/setup.sh); under PyPy it adds
Debian's copies of them to the gateway's path, as the gateway's tests do. Figures only: nothing
here fails on a figure."""

import argparse
import os
import subprocess
import sys
import threading
import time

from gateway_rig import VARNSIM, Rig

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User and system CPU time of a process and its threads so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=10.0, help="the measured stretch")
    parser.add_argument("--values", type=int, default=8, help="values on the bus, all of module 5")
    parser.add_argument("--varnsim", default=VARNSIM)
    args = parser.parse_args()

    bus = {"modules": [{"address": 5, "commands": {str(c): {"word": 1000 + c} for c in range(args.values)}}]}
    with Rig("pyvarn-gateway-bench-") as rig:
        device = rig.simulator(args.varnsim, bus)
        port = rig.broker("max_queued_messages 100000")
        config = {"site": "bench", "mqtt": {"host": "127.0.0.1", "port": port, "everyPoll": True},
                  "buses": [{"name": "bus1", "device": device, "timeout": 0.05, "values": [
                      {"name": "v%d" % c, "address": 5, "command": c, "read": "askWord", "every": 0.0001,
                       "scale": 0.1} for c in range(args.values)]}]}

        count = [0]
        subscriber = rig.start(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-t", "varn/bench/bus1/#"],
                               stdout=subprocess.PIPE, text=True)

        def counting():
            for _ in subscriber.stdout:
                count[0] += 1
        threading.Thread(target=counting, daemon=True).start()

        gateway = rig.gateway(config)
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


if __name__ == "__main__":
    main()
