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
import os
import queue
import statistics
import subprocess
import sys
import tempfile
import time

from gateway_bench import DEBIAN_PACKAGES, SOURCE, free_port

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
    parser.add_argument("--varnsim", default=os.path.join(SOURCE, "build", "sim", "varnsim"))
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="pyvarn-command-bench-")
    with open(os.path.join(work, "bus.json"), "w") as f:
        json.dump(BUS, f)
    port = free_port()
    with open(os.path.join(work, "mosquitto.conf"), "w") as f:
        f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n" % port)
    processes = []
    try:
        sim = subprocess.Popen([args.varnsim, "--quiet", os.path.join(work, "bus.json")], stdout=subprocess.PIPE,
                               text=True)
        processes.append(sim)
        device = sim.stdout.readline().strip()
        processes.append(subprocess.Popen(["mosquitto", "-c", os.path.join(work, "mosquitto.conf")],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(0.5)
        config = {"site": "bench", "mqtt": {"host": "127.0.0.1", "port": port},
                  "buses": [{"name": "bus1", "device": device, "timeout": 0.05, "values": [
                      {"name": "setpoint", "address": 5, "command": 33, "read": "askWord", "every": 0.5}],
                      "commands": [{"name": "target", "address": 5, "command": 32, "write": "sendWordCommand",
                                    "min": 0, "max": 65535}]}]}
        with open(os.path.join(work, "gateway.json"), "w") as f:
            json.dump(config, f)
        environment = dict(os.environ)
        path = [p for p in (environment.get("PYTHONPATH"), os.path.join(SOURCE, "tools")) if p]
        if subprocess.call([sys.executable, "-c", "import paho, prometheus_client"], stderr=subprocess.DEVNULL):
            path.append(DEBIAN_PACKAGES)
        environment["PYTHONPATH"] = os.pathsep.join(path)
        processes.append(subprocess.Popen([sys.executable, "-m", "varnctl", "serve",
                                           os.path.join(work, "gateway.json")],
                                          env=environment, stderr=subprocess.DEVNULL))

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
    finally:
        for process in reversed(processes):
            process.terminate()
            process.wait()


if __name__ == "__main__":
    main()
