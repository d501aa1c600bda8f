#!/usr/bin/env bash
# scripts/test-suites.sh on suites of a stand-in Makefile: its table counts
# what ctest reported (passed, failed, skipped), a failed suite is named with
# its first failing test and the command that runs it alone, a suite that
# fails before any test (its build) is named too and its tests are not run,
# the next suite is built while the one before it runs its tests but its own
# tests wait for those, and the status is 1 exactly when a suite failed.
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
suite-build-mixed suite-build-good:
	cmake -S p -B b >/dev/null
suite-run-mixed:
	cd b && ctest -R '^[ABC]'$(call junit,mixed)
suite-run-good:
	cd b && ctest -R '^A'$(call junit,good)
suite-build-broken:
	false
suite-run-broken:
	touch broken-tests-ran
# slow's tests take a while; next is built meanwhile, its tests run after.
suite-build-slow:
	cmake -S p -B b >/dev/null
suite-run-slow:
	sleep 3 && touch slow-tests-done && cd b && ctest -R '^A'$(call junit,slow)
suite-build-next:
	sleep 1 && test ! -e slow-tests-done && touch next-built-beside-slow
suite-run-next:
	test -e slow-tests-done && cd b && ctest -R '^A'$(call junit,next)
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
t='[0-9]+m[0-9]{2}s'
expect "all pass" "good" 0 "good +1 +0 +0 +$t +0m0[0-9]s" "all suites: $t .*"
expect "a failure" "good mixed" 1 \
  "good +1 +0 +0 +$t +0m0[0-9]s" "mixed +1 +1 +1 +$t +0m0[0-9]s" \
  "mixed failed; first: B\.Fails; alone: ctest --preset mixed -R '\^B\\\\\.Fails\\$'"
expect "a build that fails" "broken good" 1 \
  "broken +0 +0 +0 +$t +0m00s" "good +1 +0 +0 +$t +0m0[0-9]s" \
  'broken failed before any test failed .*: make test-broken'
[ ! -e "$work/broken-tests-ran" ] || { echo "FAIL: the tests of a suite whose build failed ran"; fail=1; }
expect "a build beside tests" "slow next" 0 "slow +1 +0 +0 +$t +0m0[3-9]s" "next +1 +0 +0 +$t +0m0[0-9]s"
[ -e "$work/next-built-beside-slow" ] || { echo "FAIL: next was not built while slow ran its tests"; fail=1; }
[ "$fail" -eq 0 ] && echo "PASS: scripts/test-suites.sh"
exit "$fail"
