#!/usr/bin/env bash
# Builds the fuzz targets with clang in build-fuzz and runs each one for a bounded time, starting
# from its seed corpus in fuzz/corpus/<target>. Inputs that reach new code are kept in
# build-fuzz/corpus/<target>; an input that fails is kept in build-fuzz/artifacts/. Every target
# runs even when one before it failed; the closing line names each failed target
# ("fuzz: 4 passed, 2 failed: codec passive") and the status is 1 then.
#
#   fuzz/run.sh                   every target for 15 s
#   fuzz/run.sh 600               every target for 10 minutes
#   fuzz/run.sh 600 passive       one target
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-15}
shift || true
build=build-fuzz
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(codec answer transaction passive telnet sim_request sim_description)

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPYVARN_FUZZ=ON \
  -DPYVARN_BUILD_MODULE=OFF -DPYVARN_BUILD_TESTS=OFF -DPYVARN_BUILD_BENCH=OFF >/dev/null
if ! cmake --build "$build" -j"$(nproc)" --target "${targets[@]/#/fuzz_}" >"$build/build.log" 2>&1; then
  cat "$build/build.log"
  exit 1
fi

mkdir -p "$build/artifacts"
passed=0
failed=()
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  log="$build/fuzz_$target.log"
  mkdir -p "$corpus"
  options=(-max_total_time="$seconds" -timeout=10 -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-")
  [ -f "fuzz/$target.dict" ] && options+=(-dict="fuzz/$target.dict")
  if ! "$build/fuzz/fuzz_$target" "${options[@]}" "$corpus" "fuzz/corpus/$target" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz: $target failed; the input is in $build/artifacts/, the log in $log" >&2
    failed+=("$target")
    continue
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  echo "fuzz: $target: $runs executions in ${seconds} s, $rate per second, no failure"
  passed=$((passed + 1))
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: $passed passed, ${#failed[@]} failed: ${failed[*]}"
  exit 1
fi
echo "fuzz: $passed passed, 0 failed"
