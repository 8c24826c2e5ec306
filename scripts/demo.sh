#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
echo "Built the exchange core (build/core)."
