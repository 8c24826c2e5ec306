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
