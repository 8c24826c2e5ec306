"""The gateway's memory over a long run: `varnctl serve` polling a simulated bus and publishing to a
Mosquitto broker of its own on a free loopback port, with a subscriber counting what arrives and
/metrics scraped as Prometheus would. Every --interval seconds it samples the gateway's resident
memory (VmRSS), the C heap in use (glibc's mallinfo2) and the interpreter's own figures (PyPy's
gc.get_stats(); under CPython the number of tracked objects), then prints a table: the resident
memory at the end of the warm-up and at the end, its slope after the warm-up (least squares), the
values per second published and the messages the subscriber received.

    PYTHONPATH=build/module pypy3 bench/gateway_soak.py --load light --minutes 30
    PYTHONPATH=build/module pypy3 bench/gateway_soak.py --load saturated --minutes 10 --census
    PYTHONPATH=build/module python3 bench/gateway_soak.py --load light --minutes 10 --tracemalloc

Loads: light, 8 values each read once a second (8 values/s); saturated, 8 values always due, read as
fast as the bus and the gateway go. Every poll is published (everyPoll), so each reading crosses
the whole MQTT path. --census counts the gateway's objects by type at the end of the warm-up and at
the end and prints the types that grew; --tracemalloc (CPython) prints the source lines whose
allocations grew between the same two points.

The gateway runs under the interpreter that runs this script, started by this script itself
(--gateway-probe), which adds a sampling thread and the census on SIGUSR1 before it calls varnctl's
main(): the gateway's own code is untouched. Figures only: nothing here fails on a figure."""

import argparse
import collections
import ctypes
import gc
import json
import os
import signal
import subprocess
import sys
import threading
import time
import urllib.request

from gateway_rig import VARNSIM, Rig, gateway_environment

LOADS = {"light": 1.0, "saturated": 0.0001}  # each value's period, seconds
TOP = 15  # lines of a census comparison
TRACEBACKS = 6  # places of a tracemalloc comparison, each with its frames
TRACED_FRAMES = 30  # deep enough to reach the gateway's own code from a callback of the event loop


# ---- inside the gateway's process


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
        "keepcost")]


def mallinfo2():
    """glibc's mallinfo2, or None where the C library has none."""
    try:
        function = ctypes.CDLL(None).mallinfo2
    except (OSError, AttributeError):
        return None
    function.restype = MallInfo2
    return function


def c_heap(function):
    """Bytes the C heap has handed out and not taken back (small blocks and mmapped ones), or None."""
    if function is None:
        return None
    info = function()
    return info.uordblks + info.hblkhd


def interpreter_figures(heap=None):
    """The interpreter's own memory figures, in bytes (or counts), by name."""
    figures = {"c_heap": c_heap(heap)}
    stats = getattr(gc, "get_stats", None)
    if stats is not None and sys.implementation.name == "pypy":
        s = stats()
        s = getattr(s, "_s", s)  # the raw figures; the outer object holds them as text ("2.3MB")
        for name in ("total_gc_memory", "total_arena_memory", "total_rawmalloced_memory", "nursery_size",
                     "jit_backend_used", "total_memory_pressure", "peak_memory"):
            figures[name] = int(getattr(s, name))
    else:
        figures["gc_objects"] = len(gc.get_objects())
        if tracing():
            import tracemalloc
            figures["traced"] = tracemalloc.get_traced_memory()[0]
    return figures


def tracing():
    """Whether tracemalloc traces (CPython; PyPy has none)."""
    try:
        import tracemalloc
    except ImportError:
        return False
    return tracemalloc.is_tracing()


def census():
    """Objects the collector knows, counted by type."""
    gc.collect()
    counts = collections.Counter()
    for o in gc.get_objects():
        t = type(o)
        counts["%s.%s" % (t.__module__, t.__qualname__)] += 1
    return counts


class Probe:
    """Writes one JSON line of figures every interval, and a census (and a tracemalloc snapshot's
    comparison with the first) whenever SIGUSR1 comes."""

    def __init__(self, path, interval):
        self.out = open(path, "a", buffering=1)
        self.lock = threading.Lock()
        self.interval = interval
        self.first_census = None
        self.first_snapshot = None
        self.heap = mallinfo2()  # once: each lookup would make a function object of ctypes
        tracing()  # its imports now, not counted by the first census

    def write(self, record):
        with self.lock:
            self.out.write(json.dumps(record) + "\n")

    def sample(self):
        while True:
            self.write({"t": time.monotonic(), "figures": interpreter_figures(self.heap)})
            time.sleep(self.interval)

    def take_census(self, signum=None, frame=None):
        counts = census()
        if self.first_census is None:
            self.first_census = counts
            grown = []
        else:
            grown = [(name, counts[name] - self.first_census.get(name, 0), counts[name])
                     for name in counts if counts[name] > self.first_census.get(name, 0)]
            grown.sort(key=lambda g: -g[1])
        # What is live just after a full collection (census() made one): the heap without garbage.
        record = {"census": sum(counts.values()), "grown": grown[:TOP], "live": interpreter_figures(self.heap)}
        if tracing():
            import tracemalloc
            snapshot = tracemalloc.take_snapshot().filter_traces(
                [tracemalloc.Filter(False, tracemalloc.__file__)])
            if self.first_snapshot is None:
                self.first_snapshot = snapshot
            else:
                grown = [d for d in snapshot.compare_to(self.first_snapshot, "traceback") if d.size_diff > 0]
                record["traced"] = ["+%d bytes, +%d blocks:\n%s" % (d.size_diff, d.count_diff, "\n".join(
                    d.traceback.format(most_recent_first=True)[:16])) for d in grown[:TRACEBACKS]]
        self.write(record)


def run_gateway(config, stats, interval, jit):
    """The gateway with the probe: varnctl serve CONFIG in this process."""
    if jit:
        import pypyjit
        pypyjit.set_param(jit)
    probe = Probe(stats, interval)
    signal.signal(signal.SIGUSR1, probe.take_census)
    threading.Thread(target=probe.sample, name="soak-probe", daemon=True).start()
    from varnctl.cli import main
    return main(["serve", config])


# ---- the soak


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))


def slope_per_minute(points):
    """The least-squares slope of [(seconds, value)], per minute."""
    if len(points) < 2:
        return float("nan")
    n = len(points)
    mt = sum(t for t, _ in points) / n
    mv = sum(v for _, v in points) / n
    den = sum((t - mt) ** 2 for t, _ in points)
    return sum((t - mt) * (v - mv) for t, v in points) / den * 60 if den else float("nan")


class Counting:
    """mosquitto_sub on the values' topics, counting the messages it prints."""

    def __init__(self, port, pattern):
        self.count = 0
        self.process = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-t", pattern],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for _ in self.process.stdout:
            self.count += 1


class Stats:
    """Follows the probe's file: the latest figures, and the census records."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.latest = {}
        self.censuses = []

    def read(self):
        with open(self.path) as f:
            f.seek(self.offset)
            for line in f:
                if not line.endswith("\n"):
                    break
                self.offset += len(line.encode())
                record = json.loads(line)
                if "figures" in record:
                    self.latest = record["figures"]
                else:
                    self.censuses.append(record)


def mb(value):
    return "%.1f" % (value / 1024 / 1024) if value is not None else "-"


def start_processes(args, rig):
    """The simulator, the broker, the subscriber and the gateway; returns (gateway, subscriber)."""
    values = 8
    bus = {"modules": [{"address": 5, "commands": {str(c): {"word": 1000 + c} for c in range(values)}}]}
    device = rig.simulator(args.varnsim, bus)
    port = rig.broker("max_queued_messages 100000")
    config = {"site": "soak", "mqtt": {"host": "127.0.0.1", "port": port, "everyPoll": True},
              "prometheus": {"host": "127.0.0.1", "port": 0},
              "buses": [{"name": "bus1", "device": device, "timeout": 0.05, "values": [
                  {"name": "v%d" % c, "address": 5, "command": c, "read": "askWord", "every": LOADS[args.load],
                   "scale": 0.1, "unit": "u"} for c in range(values)]}]}
    subscriber = Counting(port, "varn/soak/bus1/#")
    rig.processes.append(subscriber.process)

    environment = gateway_environment()
    if args.tracemalloc:
        environment["PYTHONTRACEMALLOC"] = str(TRACED_FRAMES)
    gateway = rig.gateway(config, runner=(os.path.abspath(__file__), "--gateway-probe"),
                          arguments=(rig.path("stats.jsonl"), str(args.interval), args.jit or ""),
                          environment=environment, stderr=subprocess.PIPE, text=True)
    return gateway, subscriber


def metrics_url(gateway):
    for line in gateway.stderr:
        sys.stderr.write("  gateway: " + line)
        if "prometheus: serving " in line:
            threading.Thread(target=lambda: [sys.stderr.write("  gateway: " + l) for l in gateway.stderr],
                             daemon=True).start()
            return line.split("prometheus: serving ", 1)[1].strip()
    raise RuntimeError("the gateway ended before it served /metrics")


def published(metrics):
    """varn_requests_total of the text exposition: the polls made."""
    return sum(float(line.rpartition(" ")[2]) for line in metrics.splitlines()
               if line.startswith("varn_requests_total{"))


def soak(args, work, gateway, subscriber):
    url = metrics_url(gateway)
    stats = Stats(os.path.join(work, "stats.jsonl"))
    began = time.monotonic()
    warm_end = began + args.warmup
    end = began + args.minutes * 60
    points, warm, census_due = [], None, args.census or args.tracemalloc
    print("%8s %9s %9s %9s %9s %9s %9s %10s" % ("seconds", "RSS MB", "C heap", "GC mem", "JIT", "objects",
                                                "polls/s", "received"), flush=True)
    last_polls, last_t = 0.0, began
    while True:
        now = time.monotonic()
        if gateway.poll() is not None:
            raise RuntimeError("the gateway ended with status %d" % gateway.returncode)
        with urllib.request.urlopen(url, timeout=30) as answer:
            polls = published(answer.read().decode())
        rss = rss_kib(gateway.pid) * 1024
        stats.read()
        f = stats.latest
        rate = "%.0f" % ((polls - last_polls) / (now - last_t)) if last_polls else "-"
        last_polls, last_t = polls, now
        print("%8.0f %9s %9s %9s %9s %9s %9s %10d" % (
            now - began, mb(rss), mb(f.get("c_heap")), mb(f.get("total_gc_memory", f.get("traced"))),
            mb(f.get("jit_backend_used")), f.get("gc_objects", "-"), rate, subscriber.count), flush=True)
        if now >= warm_end:
            if warm is None:
                warm = (now, rss, polls, subscriber.count)
                if census_due:
                    gateway.send_signal(signal.SIGUSR1)
            points.append((now, rss / 1024 / 1024))
        if now >= end:
            break
        time.sleep(max(0.0, min(args.interval - (time.monotonic() - now), end - time.monotonic())))
    if census_due:
        gateway.send_signal(signal.SIGUSR1)
        deadline = time.monotonic() + 120
        while len(stats.censuses) < 2 and time.monotonic() < deadline:
            time.sleep(1)
            stats.read()
    seconds = now - warm[0]
    return {"warm_rss": warm[1], "end_rss": rss, "slope": slope_per_minute(points),
            "late_slope": slope_per_minute(points[len(points) * 2 // 3:]),
            "values_s": (polls - warm[2]) / seconds if seconds else float("nan"),
            "received": subscriber.count, "received_s": (subscriber.count - warm[3]) / seconds if seconds else 0,
            "censuses": stats.censuses, "latest": stats.latest}


def report(args, result):
    print()
    print("| interpreter | load | minutes (warm-up) | RSS at warm-up end MB | RSS at end MB | slope MB/min "
          "| slope, last third | values/s | messages received |")
    print("|---|---|---|---|---|---|---|---|---|")
    print("| %s | %s | %g (%g s) | %s | %s | %+.3f | %+.3f | %.0f | %d |" % (
        sys.implementation.name + (" (JIT %s)" % args.jit if args.jit else ""), args.load, args.minutes,
        args.warmup, mb(result["warm_rss"]),
        mb(result["end_rss"]), result["slope"], result["late_slope"], result["values_s"], result["received"]))
    if len(result["censuses"]) >= 2:
        first, last = result["censuses"][0], result["censuses"][-1]
        live = ", ".join("%s %s -> %s MB" % (name, mb(first["live"].get(name)), mb(last["live"].get(name)))
                         for name in ("c_heap", "total_gc_memory", "traced") if name in first["live"])
        print("\nafter a full collection at the warm-up's end and at the end: " + live)
        print("object types that grew between them (type, more, now):")
        for name, more, now in last["grown"]:
            print("  %-60s %+8d %8d" % (name, more, now))
        for place in last.get("traced", []):
            print("  " + place.replace("\n", "\n  "))


def main():
    if len(sys.argv) == 6 and sys.argv[1] == "--gateway-probe":
        return run_gateway(sys.argv[2], sys.argv[3], float(sys.argv[4]), sys.argv[5])
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--load", choices=sorted(LOADS), default="light")
    parser.add_argument("--minutes", type=float, default=10.0, help="the whole run, warm-up included")
    parser.add_argument("--warmup", type=float, default=120.0, help="seconds before the slope is measured")
    parser.add_argument("--interval", type=float, default=10.0, help="seconds between samples")
    parser.add_argument("--census", action="store_true", help="count objects by type at warm-up end and end")
    parser.add_argument("--tracemalloc", action="store_true", help="CPython: compare allocations by source line")
    parser.add_argument("--jit", metavar="PARAMS",
                        help="PyPy: the gateway's JIT parameters (pypyjit.set_param), e.g. off")
    parser.add_argument("--varnsim", default=VARNSIM)
    args = parser.parse_args()

    print("gateway soak: %s%s, load %s, %g min, load average %s" % (
        sys.implementation.name, ", JIT " + args.jit if args.jit else "", args.load, args.minutes,
        open("/proc/loadavg").read().split()[0]), flush=True)
    with Rig("pyvarn-gateway-soak-") as rig:
        gateway, subscriber = start_processes(args, rig)
        result = soak(args, rig.work, gateway, subscriber)
    report(args, result)
    return 0


if __name__ == "__main__":
    sys.exit(main())
