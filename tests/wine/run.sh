#!/usr/bin/env bash
# Runs a Windows program of the cross builds under Wine:
#   run.sh <win64|win32> <wine prefix> <program.exe> [arguments...]
# win32 uses Wine's 32-bit loader in a 32-bit prefix, win64 the 64-bit one.
# Wine can end with status 0 after failing to load a program, so a GoogleTest
# run passes only when the test said it passed, and nothing may be skipped.
set -uo pipefail

arch="$1" prefix="$(realpath -m "$2")"
shift 2
case "$arch" in
  win64) loader=/usr/lib/wine/wine64 ;;
  win32) loader=/usr/lib/wine/wine ;;
  *) echo "run.sh: unknown Wine architecture $arch" >&2; exit 2 ;;
esac
if [ ! -x "$loader" ]; then
  echo "run.sh: Wine loader $loader is missing (scripts/windows-deps.sh installs it)" >&2
  exit 1
fi

export WINEPREFIX="$prefix" WINEARCH="$arch" WINELOADER="$loader"
export WINEDEBUG="${WINEDEBUG:--all}"
# No display, no Mono or Gecko downloads: a console-only prefix.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY

# The first run makes the prefix; runs in parallel wait for it.
if [ ! -f "$prefix/.portlark-ready" ]; then
  mkdir -p "$(dirname "$prefix")"
  (
    flock 9
    if [ ! -f "$prefix/.portlark-ready" ]; then
      "$loader" wineboot --init >"$prefix.log" 2>&1 && wineserver -w && [ -f "$prefix/system.reg" ] || {
        cat "$prefix.log" >&2
        echo "run.sh: could not make the Wine prefix $prefix" >&2
        exit 1
      }
      touch "$prefix/.portlark-ready"
    fi
  ) 9>"$prefix.lock" || exit 1
fi

gtest_run=0
listing=0
for a in "$@"; do
  case "$a" in
    --gtest_list_tests) listing=1 ;;
    --gtest_filter=*) gtest_run=1 ;;
  esac
done

out="$(mktemp)"
trap 'rm -f "$out"' EXIT
# The C runtime's text mode ends lines with CR LF; ctest and the test
# discovery read LF.
"$loader" "$@" | sed -u 's/\r$//' | tee "$out"
status=${PIPESTATUS[0]}
[ "$status" -eq 0 ] || exit "$status"

if [ "$listing" -eq 1 ] && ! grep -q '^[^ ].*\.$' "$out"; then
  echo "run.sh: $1 listed no tests: Wine did not run it" >&2
  exit 1
fi
if [ "$gtest_run" -eq 1 ]; then
  if grep -q '^\[  SKIPPED \]' "$out"; then
    echo "run.sh: a test was skipped; under Wine every built test must run" >&2
    exit 1
  fi
  if ! grep -q '^\[  PASSED  \] [1-9]' "$out"; then
    echo "run.sh: no test reported a pass: Wine did not run the program, or it stopped early" >&2
    exit 1
  fi
fi
exit 0
