#!/usr/bin/env bash
# The package as a user gets it: for Debian's pypy3 and python3 each, builds a wheel from the
# checkout's files (pip, offline, with Debian's setuptools and wheel), installs it into a fresh
# virtual environment outside the checkout, and runs the script-level, command-line tool and package
# and gateway suites there: pyvarn, varnctl and varnsim all come from the environment, none from a
# build tree (the gateway's tests give it Debian's paho-mqtt and prometheus_client where the
# environment has none).
# With the first interpreter, the README's Install and First steps blocks run too, as written, in
# a fresh clone of their own (tests/install/test_readme.py).
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"  # the tool's permission tests run it as nobody

scripts/setup.sh

# The files a fresh clone would have (tracked, plus new ones not ignored), so that no build folder
# of the checkout takes part.
fresh_clone() {
  mkdir "$1"
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar --null -T - -cf - | tar -C "$1" -xf -
}
fresh_clone "$work/src"
fresh_clone "$work/readme"

interpreters=(/usr/bin/pypy3 /usr/bin/python3)
for python in "${interpreters[@]}"; do
  name=$(basename "$python")
  echo "== $name: wheel"
  "$python" -m venv "$work/build-$name"
  "$work/build-$name/bin/pip" install -q --no-index /usr/share/python-wheels/wheel-*.whl
  (cd "$work/src" && nice -n 5 "$work/build-$name/bin/pip" wheel -q --no-build-isolation --no-deps \
    -w "$work/dist-$name" .)
  wheel=$(echo "$work/dist-$name"/pyvarn-*.whl)
  echo "$(basename "$wheel")"

  echo "== $name: installed into a fresh environment"
  "$python" -m venv "$work/env-$name"
  "$work/env-$name/bin/pip" install -q --no-index "$wheel"
done

# The suites of both interpreters at the same time, each in a process of its own (most of their
# time is spent waiting on simulated buses), from an empty folder, with only the tests' own
# fixtures on the path. The README's blocks run once, with the first: they make a PyPy
# environment whichever runs them.
suites=$(cd tests && ls script/test_*.py tools/test_*.py install/test_*.py gateway/test_*.py | xargs -n1 basename | sed 's/\.py$//')
readme_checkout="$work/readme"
runs=()
for python in "${interpreters[@]}"; do
  name=$(basename "$python")
  mkdir "$work/run-$name"
  echo "== $name: suites"
  # shellcheck disable=SC2086
  (cd "$work/run-$name" &&
    env PYTHONPATH="$source_dir/tests/script:$source_dir/tests/tools:$source_dir/tests/install:$source_dir/tests/gateway" \
      PYTHONDONTWRITEBYTECODE=1 PYVARN_SOURCE_DIR="$work/src" PYVARN_README_CHECKOUT="$readme_checkout" \
      VARNSIM="$work/env-$name/bin/varnsim" VARNCTL="$work/env-$name/bin/varnctl" \
      "$work/env-$name/bin/python" -m unittest $suites) >"$work/run-$name.log" 2>&1 &
  runs+=($!)
  readme_checkout=""
done
wait "${runs[@]}" || true

passed=0
skipped=0
for python in "${interpreters[@]}"; do
  name=$(basename "$python")
  log="$work/run-$name.log"
  echo "== $name: results"
  tail -n 4 "$log"
  grep -qx 'OK\( (.*)\)\?' "$log" || { cat "$log" >&2; echo "test-install: $name suites failed" >&2; exit 1; }
  ran=$(sed -n 's/^Ran \([0-9]*\) tests\? in .*/\1/p' "$log")
  skip=$(sed -n 's/^OK (.*skipped=\([0-9]*\).*/\1/p' "$log")
  passed=$((passed + ran - ${skip:-0}))
  skipped=$((skipped + ${skip:-0}))
done

echo "install: $passed passed, 0 failed, $skipped skipped"
