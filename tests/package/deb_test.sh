#!/usr/bin/env bash
# The Debian packages as a user installs them, each in a throwaway
# container of a Debian image (never on this machine itself): `apt-get
# install ./portlark_<v>_<arch>.deb` brings the libraries it depends on,
# `portlark --version` and `man -w portlark` work, the README and the
# copyright file are in /usr/share/doc/portlark; `dpkg -r` leaves no file of
# it behind, and `dpkg -i` of the same file then installs it alone.
#   deb_test.sh <dist> <Debian image>
# The image must have apt sources that reach Debian's archive (for example
# one made by debootstrap and `docker import`, see README.md, Packages).
set -uo pipefail
dist="$(cd "$1" && pwd)" image="$2"
version="$(sed -n 's/^portlark_\(.*\)_amd64\.deb$/\1/p' < <(ls "$dist"))"
[ -n "$version" ] || { echo "FAIL: no portlark_<version>_amd64.deb in $dist"; exit 1; }
fail=0

for arch in amd64 i386; do
  deb="portlark_${version}_$arch.deb"
  echo "--- $deb in a container of $image"
  docker run --rm --network bridge -v "$dist:/dist:ro" -e DEB="/dist/$deb" -e ARCH="$arch" -e VERSION="$version" \
    "$image" bash -c '
set -uo pipefail
export DEBIAN_FRONTEND=noninteractive
fail=0
check() { if eval "$2"; then echo "ok: $1"; else echo "FAIL: $1"; fail=1; fi; }
[ "$ARCH" = amd64 ] || dpkg --add-architecture "$ARCH"
apt-get update -qq >/dev/null && apt-get install -y -qq --no-install-recommends man-db >/dev/null || { echo "FAIL: apt-get cannot reach the archive"; exit 1; }
# Every file but the package databases, caches and logs.
files() {
  find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp -o -path /var/cache \
    -o -path /var/log -o -path /var/lib/apt -o -path /var/lib/dpkg \) -prune -o -print | sort
}
installed() {
  check "portlark --version" "[ \"\$(portlark --version)\" = \"portlark version $VERSION\" ]"
  check "man -w portlark" "[ \"\$(man -w portlark)\" = /usr/share/man/man1/portlark.1.gz ]"
  check "README and copyright" "[ -s /usr/share/doc/portlark/README.md ] && [ -s /usr/share/doc/portlark/copyright ]"
  check "the program is $ARCH" "[ \"\$(dpkg-query -W -f=\"\\\${Architecture}\" portlark)\" = $ARCH ]"
}

check "apt-get install ./deb resolves its dependencies" "apt-get install -y -qq --no-install-recommends \"\$DEB\" >/tmp/apt.log 2>&1 || { cat /tmp/apt.log; false; }"
installed
check "dpkg -r" "dpkg -r portlark >/dev/null"
files >/tmp/without
check "dpkg -r leaves no file of it" "! grep -E \"portlark\" /tmp/without"
check "dpkg -r leaves no state" "[ -z \"\$(dpkg-query -W -f=\"\\\${db:Status-Abbrev}\" portlark 2>/dev/null | tr -d \" \")\" ] || [ \"\$(dpkg-query -W -f=\"\\\${db:Status-Abbrev}\" portlark | tr -d \" \")\" = un ]"

check "dpkg -i, its dependencies there" "dpkg -i \"\$DEB\" >/dev/null"
installed
check "dpkg -r again" "dpkg -r portlark >/dev/null"
files >/tmp/again
check "the files are as before dpkg -i" "diff /tmp/without /tmp/again"
exit $fail
' || fail=1
done
[ "$fail" -eq 0 ] && echo "PASS: both packages"
exit "$fail"
