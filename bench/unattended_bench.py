"""Unattended operation, measured against varnsim playing the unplug (--control): the time from the
replug (the link is back) to the first good answer of an object with reconnect on, for several
lengths of the outage; and what a silent module costs a call: a refused call to an offline module,
its probe, and an answered call for comparison.

Run from the source tree after a build: VARNSIM=build/sim/varnsim PYTHONPATH=build/module pypy3
bench/unattended_bench.py"""

import os
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "script"))

import pyvarn  # noqa: E402
from test_unattended import Plug  # noqa: E402  (the tests' simulator under a link, with its control pipe)


def replug_to_answer(outage, runs):
    """Seconds from the link's return to the first good answer, one figure a run."""
    figures = []
    plug = Plug(pause=outage)
    try:
        bus = pyvarn.RS485(plug.link, 115)
        bus.reconnect = 60
        for _ in range(runs):
            assert bus.askByte(5, 0x10) == 42
            plug.unplug()
            try:
                bus.askByte(5, 0x10)
            except pyvarn.ErrFatal:
                pass
            answered = []
            caller = threading.Thread(target=lambda: answered.append((bus.askByte(5, 0x10), time.monotonic())))
            caller.start()
            while not os.path.lexists(plug.link):
                time.sleep(0.0005)
            back = time.monotonic()
            caller.join()
            plug.replugged()
            value, at = answered[0]
            assert value == 42
            figures.append(at - back)
        bus.close()
    finally:
        plug.stop()
    return figures


def call_costs(rounds):
    """Median seconds of a refused call, a probe and an answered call (10 ms window)."""
    plug = Plug()
    try:
        bus = pyvarn.RS485(plug.link, 115)
        plug.silence(6)
        bus.offlineAfter = 1
        bus.probeInterval = 3600
        try:
            bus.askByte(6, 0x10)
        except pyvarn.ErrSignal:
            pass
        costs = {"refused (offline, nothing sent)": [], "probe (one request, no answer)": [],
                 "answered call": []}

        def timed(name, address):
            start = time.perf_counter()
            try:
                bus.askByte(address, 0x10)
            except pyvarn.ErrSignal:
                pass
            costs[name].append(time.perf_counter() - start)

        for _ in range(rounds):
            timed("refused (offline, nothing sent)", 6)
        bus.probeInterval = 1e-6  # every call is a probe
        for _ in range(rounds // 10):
            timed("probe (one request, no answer)", 6)
            timed("answered call", 7)
        bus.close()
    finally:
        plug.stop()
    return {name: statistics.median(values) for name, values in costs.items()}


def main():
    print("load average %.2f %.2f %.2f" % os.getloadavg())
    print("replug to first good answer (reconnect on, the call waiting since the unplug):")
    for outage in (0.5, 1.0, 3.0, 6.0):
        figures = replug_to_answer(outage, 5)
        print("  outage %.1f s: median %.0f ms, max %.0f ms over %d runs" % (
            outage, 1000 * statistics.median(figures), 1000 * max(figures), len(figures)))
    print("cost of a call (medians):")
    for name, seconds in call_costs(1000).items():
        print("  %-32s %8.3f ms" % (name, 1000 * seconds))


if __name__ == "__main__":
    main()
