#!/usr/bin/env bash
# Installs the Debian packages the benchmark needs, only those that are
# missing. Safe to run again. Installing a server package must not start a
# system-wide copy of it, so service starts are refused for the duration
# when the machine does not already refuse them.
set -euo pipefail

packages=(
  haproxy nginx libnginx-mod-stream socat
  iperf3 iperf wrk gnuplot-nox
  python3 procps iproute2 util-linux linux-perf strace
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  trap '$sudo rm -f "$policy"' EXIT
  printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
  $sudo chmod 755 "$policy"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
