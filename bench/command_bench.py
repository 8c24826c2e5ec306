"""A command's round trip through the gateway: the time from publishing a command on
PREFIX/bus1/NAME/set to receiving its result on PREFIX/bus1/NAME/result, with `varnctl serve` on a
simulated bus and a Mosquitto broker on the loopback. The commands go one at a time (each waits for
the result of the one before), beside a poll of one value every 0.5 s, as a person's or an
automation's commands go. Prints the median and the worst of the rounds.

    PYTHONPATH=build/module pypy3 bench/command_bench.py [--rounds 100] [--varnsim build/sim/varnsim]

Needs mosquitto and the gateway's dependencies (scripts/setup.sh); under PyPy it adds Debian's
copies of them to the path, as the gateway's tests do. Figures only: nothing here fails on a figure."""

import argparse
import json
import queue
import statistics
import subprocess
import sys
import time

from gateway_rig import DEBIAN_PACKAGES, VARNSIM, Rig

try:
    import paho.mqtt.client as paho
except ImportError:
    sys.path.append(DEBIAN_PACKAGES)
    import paho.mqtt.client as paho

BUS = {"modules": [{"address": 5, "registers": {"setpoint": {"word": 200}},
                    "commands": {"32": {"store": "setpoint", "request": "word"},
                                 "33": {"load": "setpoint", "width": 2}}}]}


def client():
    version = getattr(paho, "CallbackAPIVersion", None)
    return paho.Client(version.VERSION1) if version is not None else paho.Client()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=100)
    parser.add_argument("--varnsim", default=VARNSIM)
    args = parser.parse_args()

    with Rig("pyvarn-command-bench-") as rig:
        device = rig.simulator(args.varnsim, BUS)
        port = rig.broker()
        config = {"site": "bench", "mqtt": {"host": "127.0.0.1", "port": port},
                  "buses": [{"name": "bus1", "device": device, "timeout": 0.05, "values": [
                      {"name": "setpoint", "address": 5, "command": 33, "read": "askWord", "every": 0.5}],
                      "commands": [{"name": "target", "address": 5, "command": 32, "write": "sendWordCommand",
                                    "min": 0, "max": 65535}]}]}
        rig.gateway(config, stderr=subprocess.DEVNULL)

        results = queue.Queue()
        mqtt = client()
        mqtt.on_message = lambda c, u, message: results.put((time.monotonic(), message.payload))
        mqtt.connect("127.0.0.1", port)
        mqtt.subscribe("varn/bench/bus1/target/result")
        mqtt.loop_start()
        time.sleep(3)  # warm-up: start, connect, subscribe, the JIT's first traces
        for i in range(20):  # the JIT's traces of the command's path
            mqtt.publish("varn/bench/bus1/target/set", str(i))
            results.get(timeout=10)
        times = []
        for i in range(args.rounds):
            sent = time.monotonic()
            mqtt.publish("varn/bench/bus1/target/set", json.dumps({"value": i, "id": i}))
            received, payload = results.get(timeout=10)
            result = json.loads(payload)
            assert result["id"] == i and result["ok"], result
            times.append(received - sent)
        mqtt.loop_stop()
        mqtt.disconnect()
        print("%s, %d commands, load average %s" % (sys.implementation.name, args.rounds,
                                                   open("/proc/loadavg").read().split()[0]))
        print("publish to result: median %.2f ms, worst %.2f ms" % (statistics.median(times) * 1e3, max(times) * 1e3))


if __name__ == "__main__":
    main()
