#!/usr/bin/env bash
# Runs the side-by-side benchmark (bench/README.md): installs the tools,
# raises the open-file limit to the hard limit, and runs bench.py inside a
# private network namespace when it may, so that the loopback traffic and
# the fixed update port 9923 meet nobody else's. Arguments go to bench.py.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

"$here/install-deps.sh"
ulimit -n "$(ulimit -Hn)"
export PORTLARK_BIN="${PORTLARK_BIN:-$here/../build/portlark}"

if [ "${BENCH_NETNS:-1}" = 1 ] && unshare --net true 2>/dev/null; then
  export BENCH_IN_NETNS=1
  exec unshare --net -- bash -c 'ip link set lo up && exec /usr/bin/python3 "$@"' bench "$here/bench.py" "$@"
fi
exec /usr/bin/python3 "$here/bench.py" "$@"
