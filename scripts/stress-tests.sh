#!/usr/bin/env bash
# Runs the test suites again and again on a loaded machine, in random order, and lists every test
# that failed at least once, with its failure text and how often. A suite that never flakes passes
# every one of the default 20 runs here.
#
#   scripts/stress-tests.sh [-n RUNS] [-m LOOPS] [-r REGEX] [-x REGEX] [--no-cpython] [--asan] [-o DIR]
#   scripts/stress-tests.sh --summary [-o DIR]
#
#   -n RUNS       runs of every suite (default 20)
#   -m LOOPS      busy loops kept running beside the tests (default: one per core; 0 for none)
#   -r REGEX      only the ctest entries matching REGEX (e.g. '^script\.')
#   -x REGEX      leave out the ctest entries matching REGEX
#   --no-cpython  leave out the script suites of the CPython build (build-cpython)
#   --asan        also every suite of the sanitizer build (build-asan), as the test command runs it
#   -o DIR        where the logs go (default build/stress); kept for a look afterwards
#   --summary     only the list of failures of the runs whose logs are in DIR
#
# Each run is ctest of the normal build (C++, script and tool suites under pypy3) with
# --schedule-random, then the script suites of the CPython build; PYVARN_TEST_SHUFFLE hands the
# script-level suites a fresh seed, so the tests inside each file run in random order too. With
# --asan, each run then takes the sanitizer build's suites too, which run slower and so meet the
# answer window's limits sooner. The builds are brought up to date first. Ctrl-C stops early and
# lists the failures of the runs made so far. Exit status 0 when nothing failed, 1 otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=20
loops=$(nproc)
regex=""
exclude=""
cpython=1
asan=0
out=build/stress
summary_only=0
usage() { sed -n '5,15p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    -n) runs=${2:?}; shift 2 ;;
    -m) loops=${2:?}; shift 2 ;;
    -r) regex=${2:?}; shift 2 ;;
    -x) exclude=${2:?}; shift 2 ;;
    -o) out=${2:?}; shift 2 ;;
    --no-cpython) cpython=0; shift ;;
    --asan) asan=1; shift ;;
    --summary) summary_only=1; shift ;;
    -h|--help) usage ;;
    *) echo "stress-tests: unknown argument $1" >&2; usage ;;
  esac
done
[[ "$runs" =~ ^[1-9][0-9]*$ && "$loops" =~ ^[0-9]+$ ]] || usage

# The busy loops are this script's children; they go however it ends (Ctrl-C included).
busy=()
stop_loops() {
  local pid
  for pid in "${busy[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${busy[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  busy=()
}
trap stop_loops EXIT
# A pass cut short by Ctrl-C says nothing about the tests: its results are dropped.
current=""
trap 'stop_loops; [ -z "$current" ] || rm -f "$out/$current.xml"; echo; summarise; exit 130' INT
trap 'stop_loops; exit 143' TERM

# Every test that failed in the runs whose JUnit files are in $out, with how often and each distinct
# failure text (the unittest or gtest failure block, or the end of the output when there is none).
summarise() {
  python3 - "$out" <<'EOF'
import collections, glob, os, re, sys
import xml.etree.ElementTree as ET

out = sys.argv[1]
failures = collections.defaultdict(list)  # "build: test" -> [(log name, excerpt)]
total = 0


def excerpt(text):
    lines = text.splitlines()
    keep, inside = [], False
    for line in lines:
        # unittest: every "FAIL:"/"ERROR:" block, up to the "Ran N tests" line
        if re.match(r"^(FAIL|ERROR): ", line):
            inside = True
        elif re.match(r"^Ran \d+ tests? in ", line):
            inside = False
        if inside and not re.match(r"^(=|-){20,}$", line):
            keep.append(line)
    if not keep:
        # gtest: each failure from the line that reports it to the test's FAILED line
        for line in lines:
            if re.search(r": Failure$", line):
                inside = True
            if inside:
                keep.append(line)
            if line.startswith("[  FAILED  ]"):
                inside = False
    if not keep:
        keep = lines[-15:]
    return "\n".join(keep[:60]).strip()


paths = sorted(glob.glob(os.path.join(out, "run*.xml")))
runs = len({os.path.basename(p).split("-", 1)[0] for p in paths})
for path in paths:
    name = os.path.basename(path)[:-4]
    build = {"pypy3": "build", "cpython": "build-cpython", "asan": "build-asan",
             "asan-script": "build-asan"}[name.split("-", 1)[1]]
    try:
        cases = list(ET.parse(path).getroot().iter("testcase"))
    except ET.ParseError:  # a pass cut short
        continue
    for case in cases:
        if case.get("status") in ("disabled", "notrun") or case.find("skipped") is not None:
            continue
        total += 1
        failure = case.find("failure")
        if failure is None:
            failure = case.find("error")
        if failure is None:
            continue
        output = case.findtext("system-out") or ""
        text = excerpt(output)
        if failure.get("message"):
            text = "(%s)\n%s" % (failure.get("message"), text)
        failures["%s: %s" % (build, case.get("name"))].append((name, text))

if not failures:
    print("stress-tests: %d runs, %d test runs, 0 failed" % (runs, total))
    sys.exit(0)
print("stress-tests: %d runs, %d test runs, %d failed; tests that failed at least once:" %
      (runs, total, sum(len(f) for f in failures.values())))
for test, seen in sorted(failures.items(), key=lambda item: -len(item[1])):
    print("\n=== %s: failed %d of %d runs (%s)" % (test, len(seen), runs, ", ".join(n for n, _ in seen)))
    texts = collections.Counter(re.sub(r"\d+(\.\d+)?", "N", t) for _, t in seen)
    shown = set()
    for log, text in seen:
        key = re.sub(r"\d+(\.\d+)?", "N", text)
        if key in shown:
            continue
        shown.add(key)
        print("--- %dx, first in %s:" % (texts[key], log))
        print("    " + text.replace("\n", "\n    "))
sys.exit(1)
EOF
}

if [ "$summary_only" = 1 ]; then
  summarise
  exit
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
nice -n 5 cmake --build build -j2 >/dev/null
if [ "$cpython" = 1 ]; then
  cmake -S . -B build-cpython -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPYVARN_PYTHON=/usr/bin/python3 \
    -DPYVARN_BUILD_BENCH=OFF >/dev/null
  nice -n 5 cmake --build build-cpython -j2 --target pyvarn varnsim rs485_standin >/dev/null
fi
if [ "$asan" = 1 ]; then
  source scripts/sanitizer-env.sh
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo "${sanitized_options[@]}" >/dev/null
  nice -n 5 cmake --build build-asan -j2 >/dev/null
fi

rm -rf "$out"
mkdir -p "$out"
for ((i = 0; i < loops; i++)); do
  bash -c 'while :; do :; done' &
  busy+=($!)
done
echo "stress-tests: $runs runs, $loops busy loops on $(nproc) cores, logs in $out"

# One ctest pass; its JUnit file keeps every test's outcome and output for the summary.
#   pass NAME DIR FILTER SEED SKIP [VAR=VALUE...]   the VARs go to ctest
pass() {
  local name=$1 dir=$2 filter=$3 seed=$4 skip=$5 status=0
  shift 5
  local args=(--test-dir "$dir" --schedule-random --output-junit "$PWD/$out/$name.xml")
  [ -n "$filter" ] && args+=(-R "$filter")
  [ -n "$skip" ] && args+=(-E "$skip")
  current=$name
  env PYVARN_TEST_SHUFFLE="$seed" "$@" ctest "${args[@]}" >"$out/$name.log" 2>&1 || status=$?
  current=""
  # ctest exits 8 when a test fails; anything else means the pass itself went wrong.
  if [ "$status" != 0 ] && [ "$status" != 8 ]; then
    echo "stress-tests: ctest in $dir exited $status, see $out/$name.log" >&2
    exit 1
  fi
  grep '% tests passed' "$out/$name.log" | sed "s|^|  $dir: |" || true
}

# A filter for exactly those tests of DIR that -r chose and whose names match PREFIX; empty when
# there are none.
chosen_filter() {
  local dir=$1 prefix=$2 chosen
  chosen=$(ctest --test-dir "$dir" -N -R "${regex:-.}" | sed -n 's/^ *Test *#[0-9]*: \([^ ]*\)$/\1/p' |
    grep -E "$prefix" || true)
  [ -z "$chosen" ] || echo "^($(echo "$chosen" | sed 's/\./\\./g' | paste -sd'|'))\$"
}

# The CPython build has its script suites only (the others are not built there).
if [ "$cpython" = 1 ]; then
  cpython_filter=$(chosen_filter build-cpython '^script\.')
  [ -n "$cpython_filter" ] || cpython=0
fi

# The sanitizer build runs as the test command runs it: the C++ suites, then the script-level and
# tool suites under pypy3 with the sanitizer runtime preloaded.
if [ "$asan" = 1 ]; then
  asan_skip=$sanitized_script_suites
  [ -z "$exclude" ] || asan_skip="($exclude)|$sanitized_script_suites"
  asan_script_filter=$(chosen_filter build-asan "$sanitized_script_suites")
fi

start=$SECONDS
for ((run = 1; run <= runs; run++)); do
  seed=$RANDOM$RANDOM
  printf 'run %d/%d (seed %s, %d s so far):\n' "$run" "$runs" "$seed" $((SECONDS - start))
  pass "run$run-pypy3" build "$regex" "$seed" "$exclude"
  if [ "$cpython" = 1 ]; then
    pass "run$run-cpython" build-cpython "$cpython_filter" "$seed" "$exclude"
  fi
  if [ "$asan" = 1 ]; then
    pass "run$run-asan" build-asan "$regex" "$seed" "$asan_skip" "${sanitized_cpp_env[@]}"
    if [ -n "$asan_script_filter" ]; then
      pass "run$run-asan-script" build-asan "$asan_script_filter" "$seed" "$exclude" \
        "${sanitized_script_env[@]}"
    fi
  fi
done
stop_loops
echo "stress-tests: $runs runs in $((SECONDS - start)) s"
summarise

