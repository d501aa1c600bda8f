#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, only those
# that are missing. Safe to run again.
#   --docker  also the Docker Engine (unless a docker command is there: Docker's
#             own docker-ce conflicts with Debian's docker.io), Podman and busybox
#             for the real-engine tests
#   --i386    also what the 32-bit x86 build needs: g++'s -m32 support and
#             Debian's i386 packages of Boost, OpenSSL and GoogleTest (the
#             i386 architecture is added to dpkg for them)
set -euo pipefail

packages=(
  g++ cmake ninja-build make pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libgtest-dev libgmock-dev
  curl openssl iproute2 util-linux
  # Builds of a second folder, and CI's on a machine it built on before,
  # come from its cache.
  ccache
  # LLVM's linker, which the Linux builds use when it is there: a fraction
  # of the GNU linker's time for each test program.
  lld
  # `make package`: the .deb, its check, the Windows zips, the man page's.
  dpkg-dev fakeroot lintian zip unzip man-db
  # The fuzz targets (libFuzzer and the sanitizers' runtimes come with clang;
  # llvm-14 brings the symbolizer for readable reports) and the soak.
  clang-14 libclang-rt-14-dev llvm-14 python3
  # What nginx's program needs to run from the cache (below).
  libpcre2-8-0 zlib1g
)
# Multi-arch pairs: an i386 package must have the same version as its amd64
# twin, so each one missing is installed together with the twin, which apt
# then brings to the same version.
i386_packages=(libboost1.81-dev libboost-json1.81-dev libssl-dev libgtest-dev libgmock-dev)
i386=""
for arg in "$@"; do
  case "$arg" in
    --docker)
      command -v docker >/dev/null 2>&1 || packages+=(docker.io)
      packages+=(podman netavark busybox-static)
      ;;
    --i386) i386=1; packages+=(g++-multilib) ;;
    *) echo "install-deps.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
if [ -n "$i386" ]; then
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
  fi
  for p in "${i386_packages[@]}"; do
    installed "$p:i386" || missing+=("$p:i386" "$p")
  done
fi
export DEBIAN_FRONTEND=noninteractive
# Another apt or dpkg at work (an unattended upgrade, a second build) holds
# the lock for a while: wait for it, up to 10 minutes, instead of failing.
apt=($sudo apt-get -o DPkg::Lock::Timeout=600)
if [ ${#missing[@]} -ne 0 ]; then
  echo "Installing: ${missing[*]}"
  "${apt[@]}" update -qq
  "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}"
fi

# Programs that tests run, taken out of Debian's packages into the cache
# rather than installed: installing their packages would also set up and
# start a server on the machine (Prometheus; nginx on port 80, at every boot).
#   from_package <folder> <file that says it is there> <package>...
cache="${XDG_CACHE_HOME:-$HOME/.cache}/portlark"
from_package() {
  local dir="$cache/$1" marker="$2"
  shift 2
  [ -e "$dir/$marker" ] && return 0
  local work
  work=$(mktemp -d)
  (cd "$work" && apt-get download "$@" >/dev/null 2>&1) ||
    { "${apt[@]}" update -qq && (cd "$work" && apt-get download "$@"); }
  rm -rf "$dir" && mkdir -p "$dir"
  for deb in "$work"/*.deb; do dpkg-deb -x "$deb" "$dir"; done
  rm -rf "$work"
  echo "$* in $dir"
}

# promtool, which the metrics page's test runs over a live page.
command -v promtool >/dev/null 2>&1 || from_package promtool usr/bin/promtool prometheus
# The PROXY protocol tests' real endpoint: nginx with its stream module.
from_package nginx usr/lib/nginx/modules/ngx_stream_module.so nginx libnginx-mod-stream
