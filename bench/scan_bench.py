"""The cost of the wait after an exchange without answer: a scan of 32 addresses where no module
answers (askByte on each, every one ending in DSC), timed with the 10 ms answer window against one
varnsim process on a pseudo-terminal. After such an exchange the next request waits one answer
window, in which a late signal could still come; a scan of absent modules pays it at every step.

    pypy3 bench/scan_bench.py --varnsim build/sim/varnsim [--rounds 9]

with the pyvarn to measure on PYTHONPATH (run it once with a build from before the wait and once
with one after, to compare). Prints the median, lowest and highest time of a scan over the rounds.
"""

import argparse
import os
import statistics
import subprocess
import time

import pyvarn

HERE = os.path.dirname(os.path.abspath(__file__))
ABSENT = [a for a in range(32, 256) if a & 0x1F != 5][:32]  # the bench bus has module 5 only


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--varnsim", required=True)
    parser.add_argument("--rounds", type=int, default=9)
    args = parser.parse_args()
    sim = subprocess.Popen([args.varnsim, "--quiet", "--stdin-eof", "--no-unsolicited",
                            os.path.join(HERE, "bench-bus.json")],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        path = sim.stdout.readline().strip()
        with pyvarn.RS485(path, 115) as bus:
            scans = []
            for _ in range(args.rounds):
                start = time.perf_counter()
                for address in ABSENT:
                    try:
                        bus.askByte(address, 0x10)
                    except pyvarn.ErrSignal:
                        pass
                scans.append(time.perf_counter() - start)
                bus.askWord(5, 0x11)  # a module that answers: the next scan starts without a wait
        print("scan of %d absent addresses, window %.0f ms, %s: median %.1f ms (lowest %.1f, highest %.1f)"
              " over %d rounds; load average %s" % (
                  len(ABSENT), 10, pyvarn.__file__, 1000 * statistics.median(scans), 1000 * min(scans),
                  1000 * max(scans), args.rounds, open("/proc/loadavg").read().split()[0]))
    finally:
        sim.stdin.close()
        sim.wait()


if __name__ == "__main__":
    main()
