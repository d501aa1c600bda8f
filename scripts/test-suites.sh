#!/usr/bin/env bash
# Runs test suites and ends with one table: suite, passed, failed, skipped,
# the wall time of its build and of its tests; under it the wall time of the
# whole run, and each failed suite with its first failing test and the
# command that runs that test alone. Every suite runs even when one before it
# failed; the status is 1 when any failed.
#   scripts/test-suites.sh <suite>...   (default asan tsan i386 wine-x64 wine-x86 fuzz)
#
# Builds are CPU-bound, and many tests mostly wait (on a Docker daemon, on
# timers), so the builds go one after another in a chain of their own
# (`make suite-build-<suite>`, at a lower priority), while the tests go one
# suite after another as soon as that suite's build is done and the suite
# before it has finished its tests (`make suite-run-<suite>`). Two suites'
# tests never run at once: the tests that must run alone against the daemon
# stay alone. A suite's build time is the wall time of its build, which ran
# beside earlier suites' tests; the two columns do not add up to the whole.
set -uo pipefail
cd "$(dirname "$0")/.."

# The build chain, started by the run below in a process group of its own:
# builds each suite in turn, its output in <dir>/<suite>.build, then writes
# "<status> <seconds>" to <dir>/<suite>.built.
if [ "${1:-}" = --build-chain ]; then
  dir="$2"
  shift 2
  # A session of its own is a scheduling group of its own where the kernel
  # groups by session (autogroup), which shares the CPU evenly with the
  # tests' group whatever the nice value of its processes: the group's own
  # nice value is what yields to the tests (a real-engine test that kills
  # fifty containers took twice as long beside a build, and its kill timed
  # out once).
  echo 19 2>/dev/null >/proc/self/autogroup || true
  for suite in "$@"; do
    start=$(date +%s)
    echo "test-suites: building $suite"
    nice -n 19 make --no-print-directory "suite-build-$suite" >"$dir/$suite.build" 2>&1
    code=$?
    echo "test-suites: $suite built in $(($(date +%s) - start)) s (status $code)"
    echo "$code $(($(date +%s) - start))" >"$dir/$suite.built.tmp"
    mv "$dir/$suite.built.tmp" "$dir/$suite.built"
  done
  exit 0
fi

reports="$(mktemp -d /tmp/portlark-suites.XXXXXX)"
builder=""
# The build chain ends with the run (interrupted or not): every process of
# its group is one it started.
trap '[ -z "$builder" ] || kill -TERM -- "-$builder" 2>/dev/null; rm -rf "$reports"' EXIT
# Ctrl-C ends the whole run, not only the suite at hand.
trap 'exit 130' INT TERM

# The ctest presets of each suite (the ctest runs write their results as
# JUnit XML into $reports/<preset>.xml, see the Makefile).
presets_of() {
  case "$1" in
    tsan) echo "tsan tsan-monitor" ;;
    wine-x64) echo windows-x64 ;;
    wine-x86) echo windows-x86 ;;
    fuzz) ;;
    *) echo "$1" ;;
  esac
}

# "<passed> <failed> <skipped> <first failing test or ->" from JUnit files.
count_junit() {
  python3 - "$@" <<'EOF'
import sys, xml.etree.ElementTree as ET
passed = failed = skipped = 0
first = "-"
for path in sys.argv[1:]:
    try:
        root = ET.parse(path).getroot()
    except (OSError, ET.ParseError):
        continue
    for case in root.iter("testcase"):
        status = case.get("status", "")
        if case.find("failure") is not None or case.find("error") is not None or status == "fail":
            failed += 1
            if first == "-":
                first = case.get("name", "?")
        elif case.find("skipped") is not None or status in ("notrun", "disabled"):
            skipped += 1
        else:
            passed += 1
print(passed, failed, skipped, first)
EOF
}

# The same from fuzz/run.sh's lines ("<target>: N runs, no failure" or
# "<target>: FAILED ...").
count_fuzz() {
  local passed failed first
  passed=$(grep -cE '^[a-z_]+: [0-9?]+ runs, no failure$' "$1")
  failed=$(grep -cE '^[a-z_]+: FAILED' "$1")
  first=$(grep -oE '^[a-z_]+: FAILED' "$1" | head -1 | cut -d: -f1)
  echo "$passed $failed 0 ${first:--}"
}

wall() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

# "<status> <seconds>" of a suite's build once it is done (status 1 when the
# chain ended without it).
wait_built() {
  local done="$reports/$1.built"
  while [ ! -f "$done" ]; do
    if ! kill -0 "$builder" 2>/dev/null && [ ! -f "$done" ]; then
      echo "1 0"
      return
    fi
    sleep 1
  done
  cat "$done"
}

run_start=$(date +%s)
setsid "$0" --build-chain "$reports" "$@" &
builder=$!

rows=() notes=() status=0
for suite in "$@"; do
  log="$reports/$suite.log"
  read -r built build_seconds < <(wait_built "$suite")
  cat "$reports/$suite.build" 2>/dev/null | tee "$log"
  start=$(date +%s)
  code=$built
  if [ "$built" -eq 0 ]; then
    make --no-print-directory "suite-run-$suite" PORTLARK_REPORT_DIR="$reports" 2>&1 | tee -a "$log"
    code=${PIPESTATUS[0]}
  fi
  seconds=$(($(date +%s) - start))
  if [ "$suite" = fuzz ]; then
    read -r passed failed skipped first < <(count_fuzz "$log")
  else
    files=()
    for p in $(presets_of "$suite"); do files+=("$reports/$p.xml"); done
    read -r passed failed skipped first < <(count_junit "${files[@]}")
  fi
  rows+=("$(printf '%-10s %7s %7s %8s %8s %8s' "$suite" "$passed" "$failed" "$skipped" \
            "$(wall "$build_seconds")" "$(wall "$seconds")")")
  [ "$code" -eq 0 ] && continue
  status=1
  if [ "$first" = - ]; then
    notes+=("$suite failed before any test failed (its build or set-up, see above): make test-$suite")
  elif [ "$suite" = fuzz ]; then
    notes+=("$suite failed; first: $first; alone: fuzz/run.sh --brief $first")
  else
    # The preset whose results name that test.
    preset=$(for p in $(presets_of "$suite"); do
      grep -qF "name=\"$first\"" "$reports/$p.xml" 2>/dev/null && { echo "$p"; break; }
    done)
    notes+=("$suite failed; first: $first; alone: ctest --preset ${preset:-$suite} -R '^${first//./\\.}\$'")
  fi
done
wait "$builder" 2>/dev/null
builder=""

echo
printf '%-10s %7s %7s %8s %8s %8s\n' suite passed failed skipped build tests
printf '%s\n' "${rows[@]}"
echo "all suites: $(wall $(($(date +%s) - run_start))) (each suite built while the one before it ran its tests)"
for n in "${notes[@]}"; do echo "$n"; done
exit $status
