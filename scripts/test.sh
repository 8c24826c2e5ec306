#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs every test suite. A stage that fails does not
# stop the run: every stage runs, and the closing line names each failed test (or stage), e.g.
# "tests: 231 passed, 2 failed: script.test_threads, asan:Crc.KnownAnswers"; the exit status is then 1.
set -euo pipefail
cd "$(dirname "$0")/.."

passed=0
failed=()

# Runs one ctest command: its passed tests go into the count, its failed ones by name (after the
# stage's prefix, which tells apart the same test in two builds) into the list.
run_ctest() {
  local prefix=$1 log status=0 count names
  shift
  log=$(mktemp)
  "$@" --output-on-failure 2>&1 | tee "$log" || status=$?
  count=$(sed -n 's/.* tests failed out of \([0-9]*\)$/\1/p' "$log" | tail -n 1)
  names=$(sed -n '/^The following tests FAILED:/,$ s/^[[:space:]]*[0-9]* - \(.*\) ([^()]*)$/\1/p' "$log")
  rm -f "$log"
  passed=$((passed + ${count:-0} - $(grep -c . <<<"$names" || true)))
  if [ -n "$names" ]; then
    while read -r name; do failed+=("$prefix$name"); done <<<"$names"
  elif [ "$status" != 0 ]; then
    failed+=("${prefix}ctest")
  fi
}

# Runs any other stage (setup, a build); when it fails, its name goes into the list.
run_stage() {
  local name=$1
  shift
  "$@" || failed+=("$name")
}

# Configures and builds one tree: build_tree DIR [cmake options] [-- build options]
build_tree() {
  local dir=$1 options=()
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    options+=("$1")
    shift
  done
  [ $# -gt 0 ] && shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" >/dev/null &&
    cmake --build "$dir" -j"$(nproc)" "$@"
}

# The package as a user installs it: a wheel per interpreter, in a fresh virtual environment, with
# the script and tool suites run against it. Its tests go into the count; a failure is named by the
# interpreter whose suites failed.
run_install() {
  local log name
  log=$(mktemp)
  if scripts/test-install.sh 2>&1 | tee "$log"; then
    passed=$((passed + $(sed -n 's/^install: \([0-9]*\) passed.*/\1/p' "$log" | tail -n 1)))
  else
    name=$(sed -n 's/^test-install: \([^ ]*\) suites failed$/\1/p' "$log")
    failed+=("install:${name:-build}")
  fi
  rm -f "$log"
}

# The fuzz targets: every target runs; the passed ones go into the count, each failed one into the
# list by name, or "fuzz:build" when the targets did not build.
run_fuzz() {
  local log status=0 count names
  log=$(mktemp)
  fuzz/run.sh "$@" 2>&1 | tee "$log" || status=$?
  count=$(sed -n 's/^fuzz: \([0-9]*\) passed, .*/\1/p' "$log" | tail -n 1)
  passed=$((passed + ${count:-0}))
  if [ "$status" != 0 ]; then
    names=$(sed -n 's/^fuzz: [0-9]* passed, [0-9]* failed: //p' "$log" | tail -n 1)
    for name in ${names:-build}; do failed+=("fuzz:$name"); done
  fi
  rm -f "$log"
}

run_stage setup scripts/setup.sh
run_stage build build_tree build
run_ctest "" ctest --test-dir build

# The same module source built for the machine's CPython 3, and its script-level tests run there;
# the gateway's too, under the interpreter Debian packages its dependencies for.
run_stage build-cpython build_tree build-cpython -DPYVARN_PYTHON=/usr/bin/python3 -DPYVARN_BUILD_BENCH=OFF \
  -- --target pyvarn varnsim rs485_standin
run_ctest cpython: ctest --test-dir build-cpython -R '^(script|gateway)\.'

# Everything once more with AddressSanitizer and UndefinedBehaviorSanitizer: first the C++ suites,
# then the script-level and tool suites with the sanitized module under pypy3.
source scripts/sanitizer-env.sh
run_stage build-asan build_tree build-asan "${sanitized_options[@]}"
run_ctest asan: env "${sanitized_cpp_env[@]}" ctest --test-dir build-asan -E "$sanitized_script_suites"
run_ctest asan: env "${sanitized_script_env[@]}" ctest --test-dir build-asan -R "$sanitized_script_suites"

run_install

# Every fuzz target for a short while, from its seed corpus.
run_fuzz 15

if [ ${#failed[@]} -eq 0 ]; then
  echo "tests: $passed passed, 0 failed"
else
  list=$(printf ', %s' "${failed[@]}")
  echo "tests: $passed passed, ${#failed[@]} failed: ${list:2}"
  exit 1
fi
