#!/usr/bin/env bash
# Runs the fuzz targets of a fuzz build (the `fuzz` preset) on their seed
# inputs in fuzz/corpus/<name>/ and on whatever they find from there.
#
#   fuzz/run.sh --seconds N [target...]  each target for N seconds; what it
#                                        finds is kept in build-fuzz/corpus/<name>/
#                                        for the next run
#   fuzz/run.sh --brief [target...]      each target on its seeds and a few
#                                        thousand new inputs, from a fresh folder
#
# A crash leaves its input in build-fuzz/artifacts/ and fails the run.
# FUZZ_BUILD names another build folder; FUZZ_JOBS runs that many targets at
# once (default 1).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${FUZZ_BUILD:-$here/../build-fuzz}
jobs=${FUZZ_JOBS:-1}
# Readable stacks in reports, where the symbolizer is installed.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && [ -x /usr/lib/llvm-14/bin/llvm-symbolizer ]; then
  export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-14/bin/llvm-symbolizer
fi

mode=${1:-}
shift || true
case "$mode" in
  --seconds) seconds=${1:?--seconds needs a number}; shift ;;
  --brief) seconds= ;;
  *) echo "usage: $0 --seconds N | --brief [target...]" >&2; exit 2 ;;
esac

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in "$here"/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

mkdir -p "$build/artifacts" "$build/logs"
run_one() {
  local name=$1 bin="$build/fuzz/$1_fuzz" work log
  [ -x "$bin" ] || { echo "$name: no $bin (build the fuzz preset first)" >&2; return 1; }
  log="$build/logs/$name.log"
  # Inputs past the service's 8 KiB limits for heads and chunk headers.
  local max_len=4096
  [ "$name" = update_service ] && max_len=20000
  local opts=(-timeout=20 -rss_limit_mb=2048 "-max_len=$max_len" -print_final_stats=1
              "-artifact_prefix=$build/artifacts/$name-")
  if [ -n "$seconds" ]; then
    work="$build/corpus/$name"
    mkdir -p "$work"
    opts+=("-max_total_time=$seconds")
  else
    work=$(mktemp -d "$build/corpus-brief-$name.XXXXXX")
    # The seeds first, then new inputs up to this many runs in all.
    opts+=(-runs=4000 -max_total_time=120)
  fi
  local status=0
  "$bin" "${opts[@]}" "$work" "$here/corpus/$name" >"$log" 2>&1 || status=$?
  [ -z "$seconds" ] && rm -rf "$work"
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ "$status" -ne 0 ]; then
    echo "$name: FAILED after ${runs:-?} runs (status $status); log: $log" >&2
    tail -n 40 "$log" >&2
    return 1
  fi
  echo "$name: ${runs:-?} runs, no failure"
}

failed=0
pids=()
for t in "${targets[@]}"; do
  if [ "$jobs" -le 1 ]; then
    run_one "$t" || failed=1
    continue
  fi
  while [ ${#pids[@]} -ge "$jobs" ]; do
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  done
  run_one "$t" &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || failed=1; done
exit $failed
