# Sourced by .ci/run: makes sure a Docker Engine is reachable for the tests.
# When none is, it starts a private dockerd with its own data root, exec root,
# pid file and socket under a temporary folder, and exports DOCKER_HOST.

docker_reachable() {
  local host="${DOCKER_HOST:-unix:///var/run/docker.sock}"
  case "$host" in
    unix://*) curl -fsS --max-time 3 --unix-socket "${host#unix://}" http://localhost/_ping >/dev/null 2>&1 ;;
    tcp://*) curl -fsS --max-time 3 "http://${host#tcp://}/_ping" >/dev/null 2>&1 ;;
    *) return 1 ;;
  esac
}

test_docker_dir=""
test_docker_pid=""

start_test_docker() {
  if docker_reachable; then
    return 0
  fi
  if ! command -v dockerd >/dev/null; then
    echo "dockerd is not installed" >&2
    return 1
  fi
  test_docker_dir=$(mktemp -d /tmp/portlark-dockerd.XXXXXX)
  dockerd --data-root "$test_docker_dir/data" --exec-root "$test_docker_dir/exec" \
    --pidfile "$test_docker_dir/dockerd.pid" -H "unix://$test_docker_dir/docker.sock" \
    >"$test_docker_dir/dockerd.log" 2>&1 &
  test_docker_pid=$!
  export DOCKER_HOST="unix://$test_docker_dir/docker.sock"
  for _ in $(seq 1 120); do
    if docker_reachable; then
      echo "Started a private Docker Engine at $DOCKER_HOST"
      return 0
    fi
    if ! kill -0 "$test_docker_pid" 2>/dev/null; then break; fi
    sleep 0.5
  done
  echo "The private Docker Engine did not come up:" >&2
  tail -n 30 "$test_docker_dir/dockerd.log" >&2 || true
  return 1
}

stop_test_docker() {
  if [ -n "$test_docker_pid" ]; then
    kill "$test_docker_pid" 2>/dev/null || true
    for _ in $(seq 1 60); do
      kill -0 "$test_docker_pid" 2>/dev/null || break
      sleep 0.5
    done
    rm -rf "$test_docker_dir" 2>/dev/null || true
  fi
}
