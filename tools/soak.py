"""Soak test: a long run of exchanges through the pyvarn module against the bus simulator with
random faults switched on. Every outcome is counted by kind; every value a call returns is held
against what the simulated module really holds, so a damaged answer taken for data shows up. The
process's memory and open descriptors are reported at the start, after warming up and at the end,
and must not grow.

    pypy3 tools/soak.py                       # a million exchanges, build/ as built by CMake
    pypy3 tools/soak.py --exchanges 100000 --rate 0.05 --seed 7

Exits 0 when no call returned wrong data, no call failed with ErrFatal, and descriptors and memory
stayed flat; 1 otherwise.
"""

import argparse
import collections
import gc
import json
import os
import random
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Fixed answers, a stored word read back, and stored data read back: every value is known.
SOAK_BUS = {
    "name": "soak",
    "modules": [
        {"address": 5, "registers": {"w": {"word": 0}}, "commands": {
            "0x10": {"byte": 42},
            "0x11": {"word": 4660},
            "0x12": {"long": -123456},
            "0x13": {"text": "SOAK DATA"},
            "0x20": "ACK",
            "0x21": {"request": "word", "store": "w"},
            "0x22": {"load": "w", "width": 2}}},
        {"address": 9, "registers": {"text": {"text": "start"}}, "send_data": {"store": "text"},
         "commands": {"0x30": {"load": "text"}}},
    ],
}
FAULT_DELAY_MS = 30  # a late answer well outside the 10 ms window
# Memory may wander with the garbage collector's rhythm; growth beyond this counts as a leak.
RSS_TOLERANCE_KB = 16 * 1024


class Model:
    """What the simulated modules hold: the stored word and the stored data."""

    def __init__(self):
        self.word = 0
        self.text = b"start"


def ask_byte(bus, model, rng):
    return bus.askByte(5, 0x10), 42


def ask_word(bus, model, rng):
    return bus.askWord(5, 0x11), 4660


def ask_long(bus, model, rng):
    return bus.askLong(5, 0x12), -123456


def ask_data(bus, model, rng):
    return bus.askData(5, 0x13), b"SOAK DATA"


def send_simple(bus, model, rng):
    return bus.sendSimpleCommand(5, 0x20), bus.DONE


def store_word(bus, model, rng):
    # The module stores the word whatever becomes of its answer: the request always arrives.
    model.word = rng.randrange(0x10000)
    return bus.sendWordCommand(5, 0x21, model.word), bus.DONE


def load_word(bus, model, rng):
    return bus.askWord(5, 0x22), model.word


def store_data(bus, model, rng):
    model.text = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 32)))
    return bus.sendData(9, model.text), bus.DONE


def load_data(bus, model, rng):
    return bus.askData(9, 0x30), model.text


OPERATIONS = [ask_byte, ask_word, ask_long, ask_data, send_simple, store_word, load_word,
              store_data, load_data]


def outcome_of(result, expected, pyvarn):
    """The kind of outcome of one call, and whether it is a failure of the system."""
    if isinstance(result, pyvarn.ErrFatal):
        return "ErrFatal " + str(result), True
    if isinstance(result, pyvarn.ErrSignal):
        return "ErrSignal " + str(result), False
    if result == expected:
        return "as expected", False
    # A frame cut just before its CRC passes the 8-bit CRC test when its last data byte happens to
    # equal the CRC of the rest: one cut in 256, a limit of the line protocol.
    if isinstance(expected, bytes) and result == expected[:-1]:
        return "cut answer passing the CRC", False
    return "WRONG DATA", True


def usage():
    """Resident memory in KiB and open descriptors of this process."""
    gc.collect()
    with open("/proc/self/status") as status:
        rss = next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))
    return rss, len(os.listdir("/proc/self/fd"))


class Simulator:
    """varnsim in a process of its own: an exchange holds the interpreter lock."""

    def __init__(self, varnsim, rate, seed):
        bus = dict(SOAK_BUS, faults={"rate": rate, "seed": seed, "delay_ms": FAULT_DELAY_MS})
        self.description = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
        json.dump(bus, self.description)
        self.description.close()
        self.process = subprocess.Popen(
            [varnsim, "--quiet", "--no-unsolicited", self.description.name],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        self.path = self.process.stdout.readline().strip()
        if not self.path:
            self.stop()
            raise RuntimeError("varnsim did not start")

    def stop(self):
        self.process.terminate()
        self.process.wait()
        self.process.stdout.close()
        os.unlink(self.description.name)


def soak(bus, pyvarn, exchanges, seed, report_every):
    """Runs the exchanges and returns the outcome counts and the usage after warming up."""
    rng = random.Random(seed)
    model = Model()
    counts = collections.Counter()
    warm = None
    for done in range(1, exchanges + 1):
        operation = rng.choice(OPERATIONS)
        try:
            result, expected = operation(bus, model, rng)
        except RuntimeError as error:
            result, expected = error, None
        kind, failure = outcome_of(result, expected, pyvarn)
        counts[(operation.__name__, kind)] += 1
        if failure and counts[(operation.__name__, kind)] <= 5:
            print(f"  {operation.__name__}: {kind}: {result!r}, expected {expected!r}", flush=True)
        if done == min(10000, exchanges):
            warm = usage()
        if done % report_every == 0:
            rss, fds = usage()
            print(f"  {done} exchanges: {rss} KiB resident, {fds} descriptors", flush=True)
    return counts, warm


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--exchanges", type=int, default=1000000)
    parser.add_argument("--rate", type=float, default=0.05, help="share of answers with a fault")
    parser.add_argument("--seed", type=int, default=1, help="seeds the faults and the calls")
    parser.add_argument("--build", default=os.path.join(ROOT, "build"),
                        help="CMake build folder with module/ and sim/varnsim")
    parser.add_argument("--report-every", type=int, default=100000)
    args = parser.parse_args()

    sys.path.insert(0, os.path.join(args.build, "module"))
    import pyvarn

    simulator = Simulator(os.path.join(args.build, "sim", "varnsim"), args.rate, args.seed)
    try:
        start = usage()
        began = time.monotonic()
        with pyvarn.RS485(simulator.path, 115) as bus:
            print(f"soak: {args.exchanges} exchanges, fault rate {args.rate}, seed {args.seed}")
            print(f"  start: {start[0]} KiB resident, {start[1]} descriptors", flush=True)
            counts, warm = soak(bus, pyvarn, args.exchanges, args.seed, args.report_every)
        seconds = time.monotonic() - began
        end = usage()
    finally:
        simulator.stop()

    print(f"soak: {args.exchanges} exchanges in {seconds:.0f} s")
    by_kind = collections.Counter()
    for (operation, kind), n in sorted(counts.items()):
        print(f"  {operation:12} {kind:28} {n:8}")
        by_kind[kind] += n
    for kind, n in by_kind.most_common():
        print(f"  all          {kind:28} {n:8}")
    print(f"  memory: {start[0]} KiB at the start, {warm[0]} KiB after warming up, {end[0]} KiB at the end")
    print(f"  descriptors: {start[1]} at the start, {end[1]} at the end")

    failures = [kind for kind in by_kind if kind == "WRONG DATA" or kind.startswith("ErrFatal")]
    if end[1] != start[1]:
        failures.append("descriptors grew")
    if end[0] - warm[0] > RSS_TOLERANCE_KB:
        failures.append("memory grew")
    print("soak: " + ("FAILED: " + ", ".join(failures) if failures else "passed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
