# Sourced by .ci/run: starts Podman's Docker-compatible service for the
# real-engine tests, in a network namespace of its own (netavark makes its
# bridge and firewall rules there, and the ports its containers publish are
# on that namespace's 127.0.0.1), with storage, run folder, network folder
# and configuration of its own under a temporary folder, so that nothing of
# the machine's own Podman changes. Exports
#   PORTLARK_PODMAN_HOST   the service's socket, as a DOCKER_HOST value
#   PORTLARK_PODMAN_NETNS  the namespace, for nsenter --net=
#   PORTLARK_PODMAN        a command that runs podman on that storage
#                          (`$PORTLARK_PODMAN healthcheck run <id>`)

test_podman_dir=""
test_podman_pid=""
test_podman_ns=""

podman_reachable() {
  curl -fsS --max-time 3 --unix-socket "$test_podman_dir/podman.sock" http://localhost/_ping >/dev/null 2>&1
}

start_test_podman() {
  if ! command -v podman >/dev/null; then
    echo "podman is not installed" >&2
    return 1
  fi
  test_podman_dir=$(mktemp -d /tmp/portlark-podman.XXXXXX)
  test_podman_ns="portlark-podman-$$"
  ip netns add "$test_podman_ns" && ip -n "$test_podman_ns" link set lo up || return 1
  local d="$test_podman_dir"
  mkdir -p "$d/root" "$d/run" "$d/tmp" "$d/networks"
  # Without CAP_SYS_RESOURCE the runtime may not raise a container's limits
  # past this process's own, which Podman's defaults would ask for.
  local files processes
  files=$(ulimit -Hn)
  processes=$(ulimit -Hu)
  case "$processes" in unlimited) processes=4096 ;; esac
  [ "$processes" -gt 4096 ] && processes=4096
  cat >"$d/containers.conf" <<EOF
[containers]
default_ulimits = ["nofile=$files:$files", "nproc=$processes:$processes"]
[engine]
cgroup_manager = "cgroupfs"
events_logger = "file"
events_logfile_path = "$d/run/events.log"
tmp_dir = "$d/tmp"
[network]
network_backend = "netavark"
network_config_dir = "$d/networks"
EOF
  cat >"$d/storage.conf" <<EOF
[storage]
driver = "vfs"
graphroot = "$d/root"
runroot = "$d/run"
EOF
  : >"$d/registries.conf"
  cat >"$d/podman" <<EOF
#!/bin/sh
exec env CONTAINERS_CONF="$d/containers.conf" CONTAINERS_STORAGE_CONF="$d/storage.conf" \\
  CONTAINERS_REGISTRIES_CONF="$d/registries.conf" nsenter --net="/var/run/netns/$test_podman_ns" \\
  podman --root "$d/root" --runroot "$d/run" "\$@"
EOF
  chmod +x "$d/podman"
  "$d/podman" system service --time=0 "unix://$d/podman.sock" >"$d/service.log" 2>&1 &
  test_podman_pid=$!
  for _ in $(seq 1 120); do
    if podman_reachable; then
      export PORTLARK_PODMAN_HOST="unix://$d/podman.sock"
      export PORTLARK_PODMAN_NETNS="/var/run/netns/$test_podman_ns"
      export PORTLARK_PODMAN="$d/podman"
      echo "Started Podman's service at $PORTLARK_PODMAN_HOST (network namespace $test_podman_ns)"
      return 0
    fi
    if ! kill -0 "$test_podman_pid" 2>/dev/null; then break; fi
    sleep 0.5
  done
  echo "Podman's service did not come up:" >&2
  tail -n 30 "$d/service.log" >&2 || true
  return 1
}

stop_test_podman() {
  if [ -n "$test_podman_pid" ]; then
    # What a failed test left would outlive the service (conmon keeps it).
    "$test_podman_dir/podman" rm --all --force --time 0 >/dev/null 2>&1 || true
    kill "$test_podman_pid" 2>/dev/null || true
    for _ in $(seq 1 60); do
      kill -0 "$test_podman_pid" 2>/dev/null || break
      sleep 0.5
    done
  fi
  if [ -n "$test_podman_ns" ]; then
    ip netns del "$test_podman_ns" 2>/dev/null || true
  fi
  if [ -n "$test_podman_dir" ]; then
    rm -rf "$test_podman_dir" 2>/dev/null || true
  fi
}
