#!/usr/bin/env bash
# Puts together the release files from programs that are already built
# (`make package` builds them and calls this):
#   packaging/make-packages.sh <dist> <version> <image> <builds>
# <builds> holds amd64/ and i386/ (dynamic programs, for the .deb files),
# static-x86_64/ and static-i386/ (static programs, for the tarballs); the
# Windows programs are build-windows/<x64|x86>/portlark.exe. Leaves in
# <dist>: portlark_<version>_<amd64|i386>.deb,
# portlark-<version>-linux-<x86_64|i386>.tar.gz,
# portlark-<version>-windows-<x64|x86>.zip, portlark-image-<version>.tar when
# the image <image> is in the daemon, and SHA256SUMS over all of them.
set -euo pipefail
dist="$1" version="$2" image="$3" builds="$4"
root="$(cd "$(dirname "$0")/.." && pwd)"
mkdir -p "$dist"
dist="$(cd "$dist" && pwd)" builds="$(cd "$builds" && pwd)"
stage="$(mktemp -d "$builds/stage.XXXXXX")"
trap 'rm -rf "$stage"' EXIT
rm -f "$dist"/portlark[_-]* "$dist/SHA256SUMS"

# The date of the last commit, so that the same tree makes the same files.
date="$(git -C "$root" log -1 --format=%cD 2>/dev/null || date -R)"
export SOURCE_DATE_EPOCH="$(date -d "$date" +%s)"

check_version() {
  local line
  line="$("$@" --version)"
  [ "$line" = "portlark version $version" ] || {
    echo "make-packages.sh: $* printed '$line', not version $version" >&2
    exit 1
  }
}

# --- Debian packages --------------------------------------------------------
deb() {
  local arch="$1" program="$2" multiarch="$3"
  local pkg="$stage/deb-$arch" doc
  doc="$pkg/usr/share/doc/portlark"
  check_version "$program"
  install -d "$pkg/DEBIAN" "$pkg/usr/bin" "$pkg/usr/share/man/man1" "$doc"
  install -m 0755 "$program" "$pkg/usr/bin/portlark"
  strip --strip-unneeded --remove-section=.comment --remove-section=.note "$pkg/usr/bin/portlark"
  sed -e "s/@VERSION@/$version/g" -e "s|@IMAGE@|$image|g" "$root/packaging/portlark.1" |
    gzip -9n >"$pkg/usr/share/man/man1/portlark.1.gz"
  install -m 0644 "$root/README.md" "$doc/README.md"
  install -m 0644 "$root/packaging/copyright" "$doc/copyright"
  sed -e "s/@VERSION@/$version/g" -e "s/@DATE@/$date/" "$root/packaging/changelog" | gzip -9n >"$doc/changelog.gz"
  chmod -R u=rwX,go=rX "$pkg"

  # The libraries' packages, as dpkg-shlibdeps reads them from the
  # program's NEEDED entries (it wants a debian/control to stand in).
  local depends
  mkdir -p "$stage/shlibdeps-$arch/debian"
  : >"$stage/shlibdeps-$arch/debian/control"
  depends="$(cd "$stage/shlibdeps-$arch" &&
    DEB_HOST_ARCH="$arch" DEB_HOST_MULTIARCH="$multiarch" \
      dpkg-shlibdeps -O -e"$pkg/usr/bin/portlark" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')"
  [ -n "$depends" ] || { echo "make-packages.sh: dpkg-shlibdeps found no dependencies for $arch" >&2; exit 1; }

  sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@DEPENDS@/$depends/" \
    -e "s/@SIZE@/$(du -sk --exclude=DEBIAN "$pkg" | cut -f1)/" \
    "$root/packaging/control" >"$pkg/DEBIAN/control"
  (cd "$pkg" && find usr -type f -exec md5sum {} + | sort -k2) >"$pkg/DEBIAN/md5sums"
  find "$pkg" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  dpkg-deb --root-owner-group -Zxz --build "$pkg" "$dist/portlark_${version}_$arch.deb" >/dev/null
  echo "$dist/portlark_${version}_$arch.deb (Depends: $depends)"
}
deb amd64 "$builds/amd64/portlark" x86_64-linux-gnu
deb i386 "$builds/i386/portlark" i386-linux-gnu

# --- Static Linux programs and Windows programs -----------------------------
bundle() {
  local name="$1" program="$2"
  mkdir -p "$stage/$name"
  cp "$program" "$stage/$name/"
  cp "$root/README.md" "$root/LICENSE" "$stage/$name/"
  find "$stage/$name" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
}
for arch in x86_64 i386; do
  program="$builds/static-$arch/portlark"
  check_version "$program"
  if ldd "$program" >/dev/null 2>&1; then
    echo "make-packages.sh: $program is not a static program" >&2
    exit 1
  fi
  name="portlark-$version-linux-$arch"
  bundle "$name" "$program"
  strip --strip-unneeded "$stage/$name/portlark"
  tar -C "$stage" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" \
    -cf - "$name" | gzip -9n >"$dist/$name.tar.gz"
  echo "$dist/$name.tar.gz"
done
for arch in x64 x86; do
  name="portlark-$version-windows-$arch"
  bundle "$name" "$root/build-windows/$arch/portlark.exe"
  (cd "$stage" && rm -f "$dist/$name.zip" && zip -qrX "$dist/$name.zip" "$name")
  echo "$dist/$name.zip"
done

# --- The balancer image -----------------------------------------------------
if docker image inspect "$image" >/dev/null 2>&1; then
  docker save --output "$dist/portlark-image-$version.tar" "$image"
  chmod 0644 "$dist/portlark-image-$version.tar"
  echo "$dist/portlark-image-$version.tar ($image)"
else
  echo "make-packages.sh: no Docker daemon answered with the image $image: portlark-image-$version.tar was left out" >&2
fi

(cd "$dist" && sha256sum portlark[_-]* >SHA256SUMS)
echo "$dist/SHA256SUMS"
