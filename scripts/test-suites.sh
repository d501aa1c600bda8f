#!/usr/bin/env bash
# Runs test suites one after another (`make test-<suite>` each) and ends with
# one table: suite, passed, failed, skipped, wall time; under it, each failed
# suite with its first failing test and the command that runs that test
# alone. Every suite runs even when one before it failed; the status is 1
# when any failed.
#   scripts/test-suites.sh <suite>...   (default asan tsan fuzz i386 wine-x64 wine-x86)
set -uo pipefail
cd "$(dirname "$0")/.."

reports="$(mktemp -d /tmp/portlark-suites.XXXXXX)"
trap 'rm -rf "$reports"' EXIT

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

rows=() notes=() status=0
for suite in "$@"; do
  log="$reports/$suite.log"
  start=$(date +%s)
  make --no-print-directory "test-$suite" PORTLARK_REPORT_DIR="$reports" 2>&1 | tee "$log"
  code=${PIPESTATUS[0]}
  seconds=$(($(date +%s) - start))
  if [ "$suite" = fuzz ]; then
    read -r passed failed skipped first < <(count_fuzz "$log")
  else
    files=()
    for p in $(presets_of "$suite"); do files+=("$reports/$p.xml"); done
    read -r passed failed skipped first < <(count_junit "${files[@]}")
  fi
  rows+=("$(printf '%-10s %7s %7s %8s %9s' "$suite" "$passed" "$failed" "$skipped" "$(wall "$seconds")")")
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

echo
printf '%-10s %7s %7s %8s %9s\n' suite passed failed skipped wall
printf '%s\n' "${rows[@]}"
for n in "${notes[@]}"; do echo "$n"; done
exit $status
