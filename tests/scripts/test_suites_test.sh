#!/usr/bin/env bash
# scripts/test-suites.sh on suites of a stand-in Makefile: its table counts
# what ctest reported (passed, failed, skipped), a failed suite is named with
# its first failing test and the command that runs it alone, a suite that
# fails before any test is named too, and the status is 1 exactly when a
# suite failed.
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d /tmp/portlark-suites-test.XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scripts" "$work/p"
cp "$root/scripts/test-suites.sh" "$work/scripts/"
cat >"$work/p/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(p NONE)
enable_testing()
add_test(NAME A.Passes COMMAND true)
add_test(NAME B.Fails COMMAND false)
add_test(NAME C.Skips COMMAND sh -c "exit 77")
set_tests_properties(C.Skips PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME D.Fails COMMAND false)
CMAKE
cat >"$work/Makefile" <<'MAKE'
junit = $(if $(PORTLARK_REPORT_DIR), --output-junit $(PORTLARK_REPORT_DIR)/$(1).xml)
test-mixed:
	cmake -S p -B b >/dev/null && cd b && ctest -R '^[ABC]'$(call junit,mixed)
test-good:
	cmake -S p -B b >/dev/null && cd b && ctest -R '^A'$(call junit,good)
test-broken:
	false
MAKE

fail=0
expect() {  # <name> <suites> <status> <lines...>
  local name="$1" suites="$2" status="$3" out code line
  shift 3
  out="$(cd "$work" && scripts/test-suites.sh $suites 2>&1)"
  code=$?
  [ "$code" -eq "$status" ] || { echo "FAIL: $name: status $code, not $status"; fail=1; }
  for line in "$@"; do
    grep -qxE -- "$line" <<<"$out" || { echo "FAIL: $name: no line /$line/ in:"; echo "$out" | tail -8; fail=1; }
  done
}
expect "all pass" "good" 0 'good +1 +0 +0 +0m0[0-9]s'
expect "a failure" "good mixed" 1 \
  'good +1 +0 +0 +0m0[0-9]s' 'mixed +1 +1 +1 +0m0[0-9]s' \
  "mixed failed; first: B\.Fails; alone: ctest --preset mixed -R '\^B\\\\\.Fails\\$'"
expect "a build that fails" "broken good" 1 \
  'broken +0 +0 +0 +0m0[0-9]s' 'good +1 +0 +0 +0m0[0-9]s' \
  'broken failed before any test failed .*: make test-broken'
[ "$fail" -eq 0 ] && echo "PASS: scripts/test-suites.sh"
exit "$fail"
