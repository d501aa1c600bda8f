#!/usr/bin/env bash
# Runs the bounded soak (bench/soak.py) with the open-file limit raised to
# the hard limit, inside a private network namespace when it may, so that
# the loopback traffic and the fixed update port 9923 meet nobody else's.
# Arguments go to soak.py.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

ulimit -n "$(ulimit -Hn)"
export PORTLARK_BIN="${PORTLARK_BIN:-$here/../build/portlark}"

if unshare --net true 2>/dev/null; then
  export SOAK_IN_NETNS=1
  exec unshare --net -- bash -c 'ip link set lo up && exec /usr/bin/python3 "$@"' soak "$here/soak.py" "$@"
fi
exec /usr/bin/python3 "$here/soak.py" "$@"
