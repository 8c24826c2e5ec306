"""How long short programs take to start: `import pyvarn` and `varnctl --help`, each a fresh
process, wall time, beside the interpreter doing nothing. The rounds take the builds given in
turn, so that a busy spell of the machine lands on all of them alike.

    pypy3 bench/start_bench.py --build LABEL=MODULE_DIR[:TOOLS_DIR] ... [--rounds 10]

MODULE_DIR holds pyvarn (build/module), TOOLS_DIR the varnctl package's parent folder (tools by
default). The programs run under this interpreter. Prints the median, lowest and highest wall time
and the median CPU time (user and system, which a busy machine disturbs less) of each program for
each build, in milliseconds.
"""

import argparse
import os
import resource
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def build(text):
    label, _, folders = text.partition("=")
    module_dir, _, tools_dir = folders.partition(":")
    return label, os.path.abspath(module_dir), os.path.abspath(tools_dir or os.path.join(HERE, "..", "tools"))


def programs(module_dir, tools_dir):
    """(name, command, environment) of each program timed."""
    environment = dict(os.environ, PYTHONPATH=module_dir)
    return [("interpreter alone", [sys.executable, "-c", "pass"], environment),
            ("import pyvarn", [sys.executable, "-c", "import pyvarn"], environment),
            ("varnctl --help", [sys.executable, os.path.join(tools_dir, "varnctl"), "--help"], environment)]


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def run(command, environment):
    """Wall time and CPU time (user and system) of one run, in milliseconds."""
    cpu, start = children_cpu(), time.perf_counter()
    subprocess.run(command, env=environment, stdout=subprocess.DEVNULL, check=True)
    return (time.perf_counter() - start) * 1000, (children_cpu() - cpu) * 1000


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", type=build, action="append", required=True, metavar="LABEL=MODULE_DIR[:TOOLS_DIR]")
    parser.add_argument("--rounds", type=int, default=10)
    args = parser.parse_args()
    times = {}
    for label, module_dir, tools_dir in args.build:  # once untimed: compiled files written, caches warm
        for name, command, environment in programs(module_dir, tools_dir):
            run(command, environment)
    for _ in range(args.rounds):
        for label, module_dir, tools_dir in args.build:
            for name, command, environment in programs(module_dir, tools_dir):
                times.setdefault((name, label), []).append(run(command, environment))
    print("start of a fresh %s process over %d rounds, ms: wall time (median, lowest, highest) and CPU time "
          "(median)" % (os.path.basename(sys.executable), args.rounds))
    print("%-18s %-16s %7s %7s %7s %7s" % ("program", "build", "median", "lowest", "highest", "CPU"))
    names = [name for name, _, _ in programs("", "")]
    for name, label in sorted(times, key=lambda key: names.index(key[0])):  # stable: builds in order
        walls = [w for w, _ in times[(name, label)]]
        cpus = [c for _, c in times[(name, label)]]
        print("%-18s %-16s %7.0f %7.0f %7.0f %7.0f" % (name, label, statistics.median(walls), min(walls), max(walls),
                                                    statistics.median(cpus)))

if __name__ == "__main__":
    main()
