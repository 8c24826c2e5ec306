#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs every test suite.
set -euo pipefail
cd "$(dirname "$0")/.."

# Runs one ctest command and adds its count to the total printed at the end; a failure stops the run.
passed=0
run_ctest() {
  local log
  log=$(mktemp)
  "$@" --output-on-failure | tee "$log"
  passed=$((passed + $(sed -n 's/.* tests failed out of \([0-9]*\)$/\1/p' "$log" | tail -n 1)))
  rm -f "$log"
}

scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
run_ctest ctest --test-dir build

# The same module source built for the machine's CPython 3, and its script-level tests run there.
cmake -S . -B build-cpython -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPYVARN_PYTHON=/usr/bin/python3 \
  -DPYVARN_BUILD_BENCH=OFF >/dev/null
cmake --build build-cpython -j"$(nproc)" --target pyvarn varnsim
run_ctest ctest --test-dir build-cpython -R '^script\.'

# Everything once more with AddressSanitizer and UndefinedBehaviorSanitizer: a finding stops the
# test that made it. First the C++ suites, then the script-level suites with the sanitized module
# under pypy3. pypy3 itself is not sanitized, so the sanitizer runtime is preloaded, together with
# the C++ library whose exception handling it must see from the start; leak detection is off there
# because pypy3 leaves allocations of its own behind at exit.
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPYVARN_SANITIZE=ON -DPYVARN_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan -j"$(nproc)"
run_ctest env UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build-asan -E '^(script|tools)\.'
run_ctest env LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so.6)" \
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -R '^(script|tools)\.'

# The package as a user installs it: a wheel per interpreter, in a fresh virtual environment.
scripts/test-install.sh

# Every fuzz target for a short while, from its seed corpus.
fuzz/run.sh 15

echo "tests: $passed passed, 0 failed"
