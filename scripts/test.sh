#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs every test suite.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure

# The same module source built for the machine's CPython 3, and its script-level tests run there.
cmake -S . -B build-cpython -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPYVARN_PYTHON=/usr/bin/python3 \
  -DPYVARN_BUILD_BENCH=OFF >/dev/null
cmake --build build-cpython -j"$(nproc)" --target pyvarn varnsim
ctest --test-dir build-cpython --output-on-failure -R '^script\.'

# Everything once more with AddressSanitizer and UndefinedBehaviorSanitizer: a finding stops the
# test that made it. First the C++ suites, then the script-level suites with the sanitized module
# under pypy3. pypy3 itself is not sanitized, so the sanitizer runtime is preloaded, together with
# the C++ library whose exception handling it must see from the start; leak detection is off there
# because pypy3 leaves allocations of its own behind at exit.
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPYVARN_SANITIZE=ON -DPYVARN_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan -j"$(nproc)"
UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build-asan --output-on-failure -E '^(script|tools)\.'
LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so.6)" \
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -R '^(script|tools)\.'

# Every fuzz target for a short while, from its seed corpus.
fuzz/run.sh 15
