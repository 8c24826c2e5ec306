#!/usr/bin/env bash
# Sets up a fresh machine, builds everything, installs the module and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo cmake --install build | sed -n -E 's/^-- (Installing|Up-to-date): /Installed /p'

# The simulated bus serves a pseudo-terminal and prints its path first; its trace goes to a file.
# Both it and the demo run in the background so that a signal reaches the trap at once.
work=$(mktemp -d)
sim_pid=""
demo_pid=""
stop() {
  for pid in $demo_pid $sim_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap stop EXIT
trap 'exit 130' INT TERM

# Bus modules answer within 10 ms whatever the host is busy with: as root, the simulator gets the
# processor first.
first=()
[ "$(id -u)" -eq 0 ] && first=(nice -n -10)
"${first[@]}" build/sim/varnsim --trace build/demo-bus.trace examples/demo-bus.json >"$work/path" &
sim_pid=$!
for _ in $(seq 100); do
  [ -s "$work/path" ] && break
  kill -0 "$sim_pid" 2>/dev/null || { echo "demo: the simulator did not start" >&2; exit 1; }
  sleep 0.05
done
device=$(head -n 1 "$work/path")
[ -n "$device" ] || { echo "demo: the simulator gave no device path" >&2; exit 1; }

echo
echo "Simulated bus examples/demo-bus.json on $device (trace in build/demo-bus.trace)"
echo
/usr/bin/pypy3 examples/demo.py "$device" &
demo_pid=$!
wait "$demo_pid"
