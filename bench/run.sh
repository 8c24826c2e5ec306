#!/usr/bin/env bash
# Builds the benchmarks (Release, in build-bench) and runs them all, each printing a short table:
# the core's exchange beside the floor of its system calls, the frame codec and trace, and askWord under
# pypy3 beside the C++ core, the floor and plain-Python exchanges, a scan of 32 absent addresses, and
# the start of `import pyvarn` and `varnctl --help`.
#   bench/run.sh                 15 interleaved rounds (about a minute once built)
#   bench/run.sh --quick         3 shorter rounds, to see that everything runs
#   bench/run.sh --baseline REF  also builds the git commit REF (Release, pyvarn only, in a git
#                                worktree at build-bench/baseline-src, kept for the next run) and runs
#                                its pyvarn beside this one in the script benchmark's rounds
# Figures only: nothing here fails on a figure. Run it on an otherwise idle machine.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=15
count=2000
reads=200000
baseline=""
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) rounds=3; count=300; reads=20000 ;;
    --baseline) baseline="${2:?--baseline needs a git commit}"; shift ;;
    *) echo "usage: bench/run.sh [--quick] [--baseline REF]" >&2; exit 2 ;;
  esac
  shift
done

scripts/setup.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DPYVARN_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target exchange_bench codec_bench exchange_loop varnsim pyvarn >/dev/null

side_by_side=()
if [ -n "$baseline" ]; then
  commit=$(git rev-parse --verify --short "$baseline^{commit}")
  src=build-bench/baseline-src
  # A worktree left by an earlier run is moved to the commit; anything else there goes (-f: also
  # when the folder went while git still knows it as a worktree).
  if [ "$(git -C "$src" rev-parse --show-toplevel 2>/dev/null)" = "$(pwd)/$src" ]; then
    git -C "$src" checkout -q --detach "$commit"
  else
    rm -rf "$src"
    git worktree add -q -f --detach "$src" "$commit"
  fi
  cmake -S "$src" -B build-bench/baseline -DCMAKE_BUILD_TYPE=Release -DPYVARN_BUILD_TESTS=OFF \
    -DPYVARN_BUILD_BENCH=OFF >/dev/null
  cmake --build build-bench/baseline -j"$(nproc)" --target pyvarn >/dev/null
  side_by_side=(--baseline-module-dir build-bench/baseline/module --baseline-label "$commit")
fi

bin=build-bench/bench
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'),"\
  "Linux $(uname -r), load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo

"$bin/exchange_bench" --rounds="$rounds"
echo

echo "frame codec and trace, medians of 5 repetitions, nanoseconds per frame of N bytes before its CRC"
echo "(trace: of an exchange whose answer carries N data bytes)"
printf '%-16s %9s %9s %7s\n' "operation/N" "wall" "cpu" "allocs"
"$bin/codec_bench" --benchmark_repetitions=5 --benchmark_min_time=0.1 --benchmark_report_aggregates_only=true \
  --benchmark_color=false 2>/dev/null |
  awk '/ERROR/ { print; bad = 1 }
       /_median/ { name = $1; sub(/^BM_/, "", name); sub(/_median$/, "", name)
                   split($NF, a, "="); printf "%-16s %9s %9s %7s\n", name, $2, $4, a[2] }
       END { exit bad }'
echo

pypy3 bench/script_bench.py --varnsim build-bench/sim/varnsim --loop "$bin/exchange_loop" \
  --module-dir build-bench/module --label "$(git describe --always --dirty)" "${side_by_side[@]}" \
  --bus bench/bench-bus.json --rounds "$rounds" --count "$count" --reads "$reads" \
  --network tests/script
echo

PYTHONPATH=build-bench/module pypy3 bench/scan_bench.py --varnsim build-bench/sim/varnsim --rounds "$((rounds < 9 ? 3 : 9))"
echo

start_builds=(--build "$(git describe --always --dirty)=build-bench/module")
if [ -n "$baseline" ]; then
  start_builds+=(--build "$commit=build-bench/baseline/module:$src/tools")
fi
pypy3 bench/start_bench.py "${start_builds[@]}" --rounds "$((rounds < 10 ? 3 : 10))"
