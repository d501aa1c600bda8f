#!/usr/bin/env bash
# Runs a Windows program of the cross builds under Wine:
#   run.sh <win64|win32> <wine prefix> <program.exe> [arguments...]
#   run.sh <win64|win32> <wine prefix> --start-server | --stop-server
# win32 uses Wine's 32-bit loader in a 32-bit prefix, win64 the 64-bit one.
# Wine can end with status 0 after failing to load a program, so a GoogleTest
# run passes only when the test said it passed, and nothing may be skipped.
#
# Every run of a prefix shares one wineserver that this script starts and
# that outlives the runs (--stop-server ends it, else it ends once idle for
# a while). Left to itself, Wine starts the server with the first program
# and ends it the moment no program runs (Debian passes -p0), and a program
# that connects while it ends is left without a server (it hangs, or exits
# having run nothing); and the system processes started with the server
# keep the first program's stderr open, so whoever waits for that output to
# end (ctest) waits for the server.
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

# The server, its PID in $server_pid. Started with no output of any run
# (what it says goes to $prefix.wineserver.log) and without the lock's
# descriptor; a program run once at its start starts the system processes,
# so they have none either.
server_pid="$prefix.wineserver-pid"
kServerIdleSeconds=120

# A wineserver that has not ended (a zombie has no command line).
is_server() { grep -qa wineserver "/proc/$1/cmdline" 2>/dev/null; }

# A process that has not ended, whatever it runs yet: a child just forked to
# start the server still has this script's command line until it execs.
alive() {
  local state
  state="$(sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null)" && [ -n "$state" ] && [ "${state%% *}" != Z ]
}

server_running() {
  local pid
  pid="$(cat "$server_pid" 2>/dev/null)" || return 1
  [ -n "$pid" ] && is_server "$pid" &&
    grep -qxF "WINEPREFIX=$prefix" <(tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ")
}

# Under the prefix lock. Where a server that Wine started itself still runs
# (a program run without this script), it serves until it ends, and the
# first run after that starts ours.
start_server() {
  server_running && return 0
  local pid
  rm -f "$server_pid"
  setsid wineserver -f -p"$kServerIdleSeconds" </dev/null >>"$prefix.wineserver.log" 2>&1 9>&- &
  pid=$!
  # Ready once it listens in its folder, which it makes its working one;
  # gone at once when another server holds the prefix. Not is_server: that
  # is false until the child has exec'd, and waiting on a server that never
  # had a client would wait for good.
  for _ in $(seq 100); do
    [ -S "/proc/$pid/cwd/socket" ] || ! alive "$pid" && break
    sleep 0.1
  done
  if ! alive "$pid"; then
    wait "$pid" 2>/dev/null
    return 0
  fi
  echo "$pid" >"$server_pid"
  "$loader" cmd /c exit </dev/null >/dev/null 2>&1 9>&-
}

# Ends, by PID, every Wine process of this prefix: the server and whatever
# runs in it, also programs that a crashed server left behind, which
# `wineserver -k` no longer reaches. Found by their environment and by
# being a Wine binary (this script's own helpers are not).
kill_prefix() {
  local p exe
  for p in /proc/[0-9]*; do
    p="${p#/proc/}"
    [ "$p" = $$ ] || [ "$p" = "$BASHPID" ] && continue
    # A Wine program whose main thread has ended while others run on shows
    # neither exe nor environment on its leader: read them off a thread.
    local t=/proc/$p
    exe="$(readlink "$t/exe" 2>/dev/null)" || {
      for t in /proc/$p/task/*; do
        exe="$(readlink "$t/exe" 2>/dev/null)" && break
      done
    }
    [[ "$exe" == */wine* ]] || continue
    grep -qxF "WINEPREFIX=$prefix" <(tr '\0' '\n' 2>/dev/null <"$t/environ") || continue
    kill -KILL "$p" 2>/dev/null
  done
}

# Under the prefix lock: ends the server and every program still running
# in the prefix.
stop_server() {
  if ! server_running; then
    rm -f "$server_pid"
    kill_prefix
    return 0
  fi
  local pid
  pid="$(cat "$server_pid")"
  wineserver -k </dev/null >/dev/null 2>&1 9>&-
  for _ in $(seq 100); do
    is_server "$pid" || break
    sleep 0.1
  done
  kill_prefix
  if is_server "$pid"; then
    echo "run.sh: the wineserver $pid of $prefix did not end" >&2
    return 1
  fi
  rm -f "$server_pid"
}

case "$1" in
  --start-server | --stop-server)
    (
      flock 9
      if [ "$1" = --start-server ]; then start_server; else stop_server; fi
    ) 9>"$prefix.lock"
    exit
    ;;
esac
if ! server_running; then
  ( flock 9 && start_server ) 9>"$prefix.lock" || exit 1
fi

gtest_run=0
listing=0
for a in "$@"; do
  case "$a" in
    --gtest_list_tests) listing=1 ;;
    --gtest_filter=*) gtest_run=1 ;;
  esac
done
# A listing may carry a filter too (tests left out of the Windows builds).
[ "$listing" -eq 0 ] || gtest_run=0

# The program writes to a file of this run, never to a pipe that this
# script or ctest waits on: Wine processes it leaves behind (its children, or
# the system processes of a server it started) keep its descriptors open,
# and a test that passed would wait on them until its timeout. What it
# writes is followed from the file until the program has ended.
out="$(mktemp)" err="$(mktemp)"
trap 'rm -f "$out" "$err"' EXIT

# Ends, by PID, a process and every process below it, found first so that
# none is handed to init on the way.
kill_tree() {
  local pids=("$1") i=0 p stat
  while [ "$i" -lt "${#pids[@]}" ]; do
    for p in /proc/[0-9]*; do
      read -r stat 2>/dev/null <"$p/stat" || continue
      stat="${stat##*) }"
      stat="${stat#* }"
      [ "${stat%% *}" = "${pids[$i]}" ] && pids+=("${p#/proc/}")
    done
    i=$((i + 1))
  done
  kill -KILL "${pids[@]}" 2>/dev/null
}

# Should the server crash under the program (Wine 8's has, with thousands
# of sockets open), the program and every program it started wait for it
# for good: they are ended at once instead, and the run fails saying why.
# What the dead server itself started is ended with the suite
# (--stop-server).
watch_server() {
  local server="$1" program="$2"
  while [ -e "/proc/$program" ]; do
    if ! is_server "$server"; then
      echo "run.sh: the wineserver of $prefix ended under the program (see $prefix.wineserver.log)" >&2
      # Only this run's program and what it started: the other runs of the
      # suite each watch their own, and some may already have a new server.
      kill_tree "$program"
      return
    fi
    sleep 1
  done
}

exec 3<&0
if [ "$listing" -eq 1 ]; then
  # The test discovery reads the list alone from stdout.
  "$loader" "$@" <&3 3<&- >"$out" 2>"$err" &
else
  "$loader" "$@" <&3 3<&- >"$out" 2>&1 &
fi
program=$!
exec 3<&-
watcher=
if server_running; then
  watch_server "$(cat "$server_pid")" "$program" </dev/null >/dev/null &
  watcher=$!
fi
# The C runtime's text mode ends lines with CR LF; ctest and the test
# discovery read LF.
tail -q -n +1 -s 0.2 --pid="$program" -f "$out" | sed -u 's/\r$//'
wait "$program"
status=$?
sed 's/\r$//' "$err" >&2
if [ -n "$watcher" ]; then
  kill "$watcher" 2>/dev/null
  wait "$watcher" 2>/dev/null
fi
[ "$status" -eq 0 ] || exit "$status"

sed -i 's/\r$//' "$out"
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
