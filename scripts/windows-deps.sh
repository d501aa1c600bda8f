#!/usr/bin/env bash
# Prepares what the Windows cross builds need, from Debian's archive only:
#   - the mingw-w64 compilers (posix threads), Wine to run the tests, and the
#     Boost and GoogleTest sources Debian ships;
#   - OpenSSL's libssl and libcrypto, built as static mingw libraries from the
#     source of Debian's own openssl package.
# Usage: scripts/windows-deps.sh <x86_64|i686> <folder>
# Leaves in <folder>: include/ (OpenSSL's headers and a link to Boost's),
# lib/libssl.a, lib/libcrypto.a, and versions.txt. A folder already made for
# the same openssl source is kept as it is, so a second build costs nothing.
set -euo pipefail

arch="${1:?usage: windows-deps.sh <x86_64|i686> <folder>}"
out="${2:?usage: windows-deps.sh <x86_64|i686> <folder>}"
case "$arch" in
  x86_64) triple=x86_64-w64-mingw32 target=mingw64 debarch=x86-64 asm="" ;;
  # Its 32-bit assembler sources ask for ELF relocations that COFF lacks.
  i686) triple=i686-w64-mingw32 target=mingw debarch=i686 asm=no-asm ;;
  *) echo "unknown architecture $arch (x86_64 or i686)" >&2; exit 2 ;;
esac

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
# Waits for another apt or dpkg to let go of the lock (install-deps.sh).
apt=($sudo apt-get -o DPkg::Lock::Timeout=600)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

# --- packages -------------------------------------------------------------
# wine32 runs the i686 program; it is an i386 package.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
  updated=""
fi
packages=(
  "g++-mingw-w64-$debarch-posix" "binutils-mingw-w64-$debarch"
  libboost1.81-dev googletest dpkg-dev perl make
  wine wine64 wine32:i386
)
missing=()
for p in "${packages[@]}"; do installed "$p" || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ] || [ -n "${updated+x}" ]; then
  echo "Installing: ${missing[*]}"
  "${apt[@]}" update -qq
  [ ${#missing[@]} -eq 0 ] || "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}"
fi

# --- OpenSSL --------------------------------------------------------------
mkdir -p "$out"
out="$(cd "$out" && pwd)"
src_dir="$out/src"

# apt-get source needs a source entry for Debian's archive; add one for the
# same suites as the binary entries when none is there.
have_sources() {
  grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/
}
if ! have_sources; then
  echo "Adding source entries for Debian's archive"
  $sudo tee /etc/apt/sources.list.d/portlark-deb-src.sources >/dev/null <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  "${apt[@]}" update -qq
fi

# The newest source version that the archive serves (a mirror may list a
# version whose files it no longer has: then the next one).
versions() { apt-cache showsrc openssl 2>/dev/null | awk '/^Version:/ {print $2}' | sort -rV; }
[ -n "$(versions)" ] || "${apt[@]}" update -qq
[ -n "$(versions)" ] || { echo "no openssl source package found in apt's lists" >&2; exit 1; }

# Made before for this target: kept (delete the folder to rebuild).
if [ -f "$out/lib/libssl.a" ] && [ -f "$out/lib/libcrypto.a" ] &&
   grep -qs " $target\$" "$out/.openssl-stamp"; then
  exit 0
fi

# (Listed once per architecture where the i386 one is installed too.)
boost_version="$(dpkg-query -W -f='${Version}\n' libboost1.81-dev | head -1)"
gtest_version="$(dpkg-query -W -f='${Version}' googletest)"
cc_version="$(dpkg-query -W -f='${Version}' "g++-mingw-w64-$debarch-posix")"
finish() {
  ln -sfn /usr/include/boost "$out/include/boost"
  cat >"$out/versions.txt" <<EOF
OpenSSL $1 (Debian source package openssl, built here for $triple)
Boost $boost_version (Debian package libboost1.81-dev, headers; Boost.JSON compiled from them)
GoogleTest $gtest_version (Debian package googletest, sources)
mingw-w64 g++ $cc_version (Debian package g++-mingw-w64-$debarch-posix)
EOF
  echo "openssl $1 $target" >"$out/.openssl-stamp"
}

# Libraries built before on this machine, for an openssl source version and
# compiler of the archive's, are kept outside the build folders (a fresh
# clone or an emptied folder takes them from there): one folder per source
# version, target and compiler version.
cache="${PORTLARK_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/portlark}/openssl"
cached() { echo "$cache/$1/$triple-gcc$cc_version"; }
use_cached() {
  local c
  c="$(cached "$1")"
  [ -f "$c/.complete" ] || return 1
  rm -rf "$src_dir" "$out/lib" "$out/include"
  cp -a "$c/lib" "$c/include" "$out/"
  finish "$1"
  echo "OpenSSL $1 for $triple from $c"
}

rm -rf "$src_dir" "$out/lib" "$out/include" "$out/.openssl-stamp"
mkdir -p "$src_dir" "$out/lib" "$out/include"
version=""
# The newest version: from the cache, else its source (an older one only
# when the archive no longer serves the newest one's files).
for v in $(versions); do
  use_cached "$v" && exit 0
  if (cd "$src_dir" && apt-get source -qq "openssl=$v" >"$src_dir/apt-source.log" 2>&1); then
    version="$v"
    break
  fi
  find "$src_dir" -mindepth 1 -maxdepth 1 ! -name apt-source.log -exec rm -rf {} +
done
[ -n "$version" ] || { cat "$src_dir/apt-source.log" >&2; exit 1; }
echo "Building OpenSSL $version for $triple in $out"
tree="$(find "$src_dir" -mindepth 1 -maxdepth 1 -type d -name 'openssl-*' | head -1)"
[ -n "$tree" ] || { echo "apt-get source left no openssl tree" >&2; exit 1; }

# Only the libraries, and only what a TLS 1.2+ client needs: no programs,
# tests, documents, engines, providers as modules, or old protocols.
(
  cd "$tree"
  CC="$triple-gcc-posix" ./Configure "$target" --cross-compile-prefix= \
    AR="$triple-ar" RANLIB="$triple-ranlib" RC="$triple-windres" \
    no-shared no-tests no-module no-engine no-dynamic-engine no-legacy no-comp \
    no-ssl3 no-dtls no-srp no-gost no-idea no-seed no-camellia no-aria no-sm2 no-sm3 no-sm4 \
    no-whirlpool no-rc5 no-md2 no-mdc2 no-ui-console no-cms no-ts no-ct no-ocb no-bf no-cast $asm \
    -O2 >"$out/openssl-configure.log" 2>&1 || { cat "$out/openssl-configure.log" >&2; exit 1; }
  make -j "${JOBS:-$(nproc)}" build_libs >"$out/openssl-build.log" 2>&1 || { tail -40 "$out/openssl-build.log" >&2; exit 1; }
  cp libssl.a libcrypto.a "$out/lib/"
  cp -r include/openssl "$out/include/"
)
finish "$version"
rm -rf "$src_dir"

c="$(cached "$version")"
mkdir -p "$(dirname "$c")"
tmp="$(mktemp -d "$c.XXXXXX")"
cp -a "$out/lib" "$tmp/lib"
mkdir "$tmp/include" && cp -a "$out/include/openssl" "$tmp/include/"
touch "$tmp/.complete"
# Another build may have put the same version there first: either is good.
{ rm -rf "$c" && mv -T "$tmp" "$c"; } 2>/dev/null || rm -rf "$tmp"
