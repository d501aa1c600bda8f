#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, only those
# that are missing. Safe to run again.
set -euo pipefail

packages=(
  g++ cmake ninja-build make pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libgtest-dev libgmock-dev
  curl openssl iproute2 util-linux
  # The fuzz targets (libFuzzer and the sanitizers' runtimes come with clang;
  # llvm-14 brings the symbolizer for readable reports) and the soak.
  clang-14 libclang-rt-14-dev llvm-14 python3
)
if [ "${1:-}" = "--docker" ]; then
  packages+=(docker.io busybox-static)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
