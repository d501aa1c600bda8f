#!/bin/sh
# Runs a real-engine test program against Podman's service (started by
# scripts/podman-for-tests.sh), inside the service's network namespace so
# that the ports its containers publish on 127.0.0.1 are reachable. Without
# a service it skips, saying so, unless PORTLARK_REQUIRE_DOCKER=1, where it
# fails.
if [ -z "$PORTLARK_PODMAN_HOST" ]; then
  echo "Skipped: no Podman service (PORTLARK_PODMAN_HOST is not set; scripts/podman-for-tests.sh starts one)"
  [ "$PORTLARK_REQUIRE_DOCKER" = 1 ] && exit 1
  exit 77
fi
exec nsenter --net="$PORTLARK_PODMAN_NETNS" env DOCKER_HOST="$PORTLARK_PODMAN_HOST" PORTLARK_ENGINE=podman "$@"
