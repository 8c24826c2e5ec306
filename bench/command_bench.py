"""A command's round trip through the gateway, and the polls' period under a flood of commands, with
`varnctl serve` on a simulated bus and a Mosquitto broker on the loopback.

Round trip (the default): the time from publishing a command on PREFIX/bus1/NAME/set to receiving
its result on PREFIX/bus1/NAME/result. The commands go one at a time (each waits for the result of
the one before), beside a poll of one value every 0.5 s, as a person's or an automation's commands
go. Prints the median and the worst of the rounds.

Flood (`--flood N`): one value is polled every `--period` seconds and published after every poll
(`everyPoll`), while bursts of N commands are published at once to a module that takes
`--answer-ms` to acknowledge each; a burst goes as soon as every command of the one before has its
result, for `--seconds`. Prints the commands executed and refused (by reason), and the gaps between
two publishes of the polled value as a subscriber sees them, from the first burst to the last
result: median, 95th percentile and largest, against the period.

    PYTHONPATH=build/module pypy3 bench/command_bench.py [--rounds 100] [--varnsim build/sim/varnsim]
    PYTHONPATH=build/module pypy3 bench/command_bench.py --flood 40 [--period 0.2] [--answer-ms 100] [--seconds 20]

Needs mosquitto and the gateway's dependencies (scripts/setup.sh); under PyPy it adds Debian's
copies of them to the path, as the gateway's tests do. Figures only: nothing here fails on a figure."""

import argparse
import collections
import json
import queue
import statistics
import subprocess
import sys
import threading
import time

from gateway_rig import DEBIAN_PACKAGES, VARNSIM, Rig

try:
    import paho.mqtt.client as paho
except ImportError:
    sys.path.append(DEBIAN_PACKAGES)
    import paho.mqtt.client as paho

PREFIX = "varn/bench/bus1/"
WARM_UP_S = 3.0  # start, connect, subscribe, the JIT's first traces
RESULT_WAIT_S = 10.0


def bus(answer_ms):
    """Module 5 keeps a setpoint and acknowledges a word command at once; module 6 has a level to
    poll and acknowledges a word command after answer_ms."""
    return {"modules": [
        {"address": 5, "registers": {"setpoint": {"word": 200}},
         "commands": {"32": {"store": "setpoint", "request": "word"}, "33": {"load": "setpoint", "width": 2}}},
        {"address": 6, "commands": {"32": {"signal": "ACK", "request": "word", "delay_ms": answer_ms},
                                    "16": {"byte": 7}}}]}


def configuration(device, port, args):
    if args.flood:
        # The answer window must hold the slow module's answer.
        timeout, every_poll = args.answer_ms / 1000 + 0.4, True
        value = {"name": "level", "address": 6, "command": 16, "read": "askByte", "every": args.period}
        command = {"name": "valve", "address": 6, "command": 32, "write": "sendWordCommand", "min": 0, "max": 65535}
    else:
        timeout, every_poll = 0.05, False
        value = {"name": "setpoint", "address": 5, "command": 33, "read": "askWord", "every": 0.5}
        command = {"name": "target", "address": 5, "command": 32, "write": "sendWordCommand", "min": 0, "max": 65535}
    if args.min_interval:
        command["minInterval"] = args.min_interval
    return {"site": "bench", "mqtt": {"host": "127.0.0.1", "port": port, "everyPoll": every_poll},
            "buses": [{"name": "bus1", "device": device, "timeout": timeout, "values": [value],
                       "commands": [command]}]}


class Listener:
    """A subscriber that keeps every message it hears as (arrival time, topic, payload) and hands
    the results of commands over one by one."""

    def __init__(self, port, topics):
        version = getattr(paho, "CallbackAPIVersion", None)
        self.client = paho.Client(version.VERSION1) if version is not None else paho.Client()
        self.heard = []
        self.results = queue.Queue()
        self.lock = threading.Lock()
        self.client.on_message = self.on_message
        self.client.connect("127.0.0.1", port)
        for topic in topics:
            self.client.subscribe(topic)
        self.client.loop_start()

    def on_message(self, client, userdata, message):
        arrival = time.monotonic()
        with self.lock:
            self.heard.append((arrival, message.topic, message.payload))
        if message.topic.endswith("/result"):
            self.results.put((arrival, json.loads(message.payload)))

    def publish(self, topic, payload):
        self.client.publish(topic, payload)

    def arrivals(self, topic, since, until):
        with self.lock:
            return [t for t, heard_topic, _ in self.heard if heard_topic == topic and since <= t <= until]

    def stop(self):
        self.client.loop_stop()
        self.client.disconnect()


def round_trip(listener, rounds):
    """Publish-to-result times of the rounds, one command at a time."""
    for i in range(20):  # the JIT's traces of the command's path
        listener.publish(PREFIX + "target/set", str(i))
        listener.results.get(timeout=RESULT_WAIT_S)
    times = []
    for i in range(rounds):
        sent = time.monotonic()
        listener.publish(PREFIX + "target/set", json.dumps({"value": i, "id": i}))
        received, result = listener.results.get(timeout=RESULT_WAIT_S)
        assert result.get("id") == i and result["ok"], result
        times.append(received - sent)
    return times


def flood(listener, burst, seconds):
    """Bursts of commands for the given time, each after the one before is answered; returns the
    outcomes by count, the number of bursts, and the time from the first burst to the last result."""
    outcomes = collections.Counter()
    started = time.monotonic()
    bursts = 0
    while time.monotonic() - started < seconds:
        ids = range(bursts * burst, (bursts + 1) * burst)
        for i in ids:
            listener.publish(PREFIX + "valve/set", json.dumps({"value": i % 65536, "id": i}))
        answered = set()
        while len(answered) < burst:
            ended, result = listener.results.get(timeout=RESULT_WAIT_S)
            assert result.get("id") in ids and result["id"] not in answered, result  # each answered once
            answered.add(result["id"])
            outcomes[result["outcome"]] += 1
        bursts += 1
    return outcomes, bursts, started, ended


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def load_average():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def report_round_trip(times):
    print("%s, %d commands, load average %s" % (sys.implementation.name, len(times), load_average()))
    print("publish to result: median %.2f ms, worst %.2f ms" % (statistics.median(times) * 1e3, max(times) * 1e3))


def report_flood(args, outcomes, bursts, gaps):
    executed = sum(n for outcome, n in outcomes.items() if not outcome.startswith("refused"))
    print("%s, %d bursts of %d commands over %.0f s, each answered after %d ms, load average %s"
          % (sys.implementation.name, bursts, args.flood, args.seconds, args.answer_ms, load_average()))
    print("commands: %d executed, %d refused" % (executed, sum(outcomes.values()) - executed))
    for outcome, n in sorted(outcomes.items()):
        print("  %5d %s" % (n, outcome))
    print("poll period %.3f s, %d gaps between publishes: median %.3f s, 95th percentile %.3f s, largest %.3f s"
          % (args.period, len(gaps), statistics.median(gaps), percentile(gaps, 0.95), max(gaps)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=100, help="round trip: commands timed")
    parser.add_argument("--flood", type=int, default=0, metavar="N", help="flood: commands per burst")
    parser.add_argument("--period", type=float, default=0.2, help="flood: the polled value's period, s")
    parser.add_argument("--answer-ms", type=int, default=100, help="flood: the module's time to answer a command")
    parser.add_argument("--seconds", type=float, default=20.0, help="flood: how long bursts go on")
    parser.add_argument("--min-interval", type=float, default=0.0, help="the command's minInterval, s")
    parser.add_argument("--varnsim", default=VARNSIM)
    args = parser.parse_args()

    with Rig("pyvarn-command-bench-") as rig:
        device = rig.simulator(args.varnsim, bus(args.answer_ms))
        port = rig.broker()
        rig.gateway(configuration(device, port, args), stderr=subprocess.DEVNULL)
        listener = Listener(port, [PREFIX + "+/result", PREFIX + "level"])
        time.sleep(WARM_UP_S)
        try:
            if args.flood:
                outcomes, bursts, since, until = flood(listener, args.flood, args.seconds)
                polls = listener.arrivals(PREFIX + "level", since, until)
                gaps = [b - a for a, b in zip([since] + polls, polls + [until])]
                report_flood(args, outcomes, bursts, gaps)
            else:
                report_round_trip(round_trip(listener, args.rounds))
        finally:
            listener.stop()


if __name__ == "__main__":
    main()
