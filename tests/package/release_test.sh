#!/usr/bin/env bash
# The release files of `make package` as a user meets them, on this machine
# and without installing anything into it:
#   - SHA256SUMS holds every file and each sum matches;
#   - each tarball's program runs on its own (static, no library of this
#     machine's, an empty environment) and prints its version;
#   - each zip's portlark.exe runs under Wine and prints its version;
#   - the image tar, loaded with `docker load`, is what a container-mode run
#     starts its balancer from, and forwards to a container.
#   release_test.sh <dist>   (Wine prefixes: build-windows/<arch>/wine)
set -uo pipefail
dist="$(cd "$1" && pwd)"
root="$(cd "$(dirname "$0")/../.." && pwd)"
version="$(sed -n 's/^portlark-\(.*\)-linux-x86_64\.tar\.gz$/\1/p' < <(ls "$dist"))"
[ -n "$version" ] || { echo "FAIL: no portlark-<version>-linux-x86_64.tar.gz in $dist"; exit 1; }
work="$(mktemp -d /tmp/portlark-release.XXXXXX)"
fail=0
check() { if eval "$2"; then echo "ok: $1"; else echo "FAIL: $1"; fail=1; fi; }

expected=("portlark_${version}_amd64.deb" "portlark_${version}_i386.deb"
          "portlark-$version-linux-x86_64.tar.gz" "portlark-$version-linux-i386.tar.gz"
          "portlark-$version-windows-x64.zip" "portlark-$version-windows-x86.zip")
[ -f "$dist/portlark-image-$version.tar" ] && expected+=("portlark-image-$version.tar")
for f in "${expected[@]}"; do
  check "SHA256SUMS lists $f" "grep -q \"  $f\$\" \"$dist/SHA256SUMS\""
done
check "every sum matches" "(cd \"$dist\" && sha256sum --quiet -c SHA256SUMS)"

for arch in x86_64 i386; do
  name="portlark-$version-linux-$arch"
  mkdir -p "$work/$arch" && tar -C "$work/$arch" -xzf "$dist/$name.tar.gz"
  d="$work/$arch/$name"
  check "$name holds the program, README.md and LICENSE" "[ -x $d/portlark ] && [ -s $d/README.md ] && [ -s $d/LICENSE ]"
  check "$name's program is static" "! ldd $d/portlark >/dev/null 2>&1"
  check "$name's program runs alone" "[ \"\$(cd $work && env -i $d/portlark --version)\" = \"portlark version $version\" ]"
done

for arch in x64 x86; do
  name="portlark-$version-windows-$arch"
  mkdir -p "$work/$arch" && (cd "$work/$arch" && unzip -q "$dist/$name.zip")
  d="$work/$arch/$name"
  wine=win64; [ "$arch" = x86 ] && wine=win32
  check "$name holds portlark.exe, README.md and LICENSE" "[ -s $d/portlark.exe ] && [ -s $d/README.md ] && [ -s $d/LICENSE ]"
  check "$name's portlark.exe runs under Wine" \
    "[ \"\$(timeout 300 $root/tests/wine/run.sh $wine $root/build-windows/$arch/wine $d/portlark.exe --version | tr -d '\r')\" = \"portlark version $version\" ]"
done

image_tar="$dist/portlark-image-$version.tar"
if [ ! -f "$image_tar" ]; then
  echo "FAIL: no $image_tar (make package left the image out)"
  fail=1
else
  # The image's id as the tar names it; after the load the tag must name it.
  id="$(tar -xOf "$image_tar" manifest.json | python3 -c 'import json,sys; print(json.load(sys.stdin)[0]["Config"].split(".")[0].removeprefix("blobs/sha256/"))')"
  tag="$(tar -xOf "$image_tar" manifest.json | python3 -c 'import json,sys; print(json.load(sys.stdin)[0]["RepoTags"][0])')"
  check "docker load of the image tar" "docker load -i \"$image_tar\" | grep -qxF \"Loaded image: $tag\""
  check "$tag is the loaded image" "[ \"\$(docker image inspect -f '{{.Id}}' \"$tag\")\" = \"sha256:$id\" ]"

  # A container to forward to: busybox's httpd, in an image of its own made
  # here from Debian's busybox-static (nothing pulled).
  run="pkgtest$RANDOM$RANDOM"
  mkdir -p "$work/backend"
  cp /bin/busybox "$work/backend/busybox"
  printf 'FROM scratch\nCOPY busybox /bin/busybox\n' >"$work/backend/Dockerfile"
  docker build -q -t "portlark-$run:1" "$work/backend" >/dev/null 2>&1
  docker run -d --name "$run" --label "portlark.test=$run" "portlark-$run:1" /bin/busybox sh -c \
    "/bin/busybox mkdir /www && echo $run >/www/index.html && exec /bin/busybox httpd -f -p 80 -h /www" >/dev/null
  port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
  "$work/x86_64/portlark-$version-linux-x86_64/portlark" "$port" 80 "label=portlark.test=$run" >"$work/run.out" 2>"$work/run.err" &
  pid=$!
  for _ in $(seq 600); do grep -q Forwarding "$work/run.out" && break; kill -0 $pid 2>/dev/null || break; sleep 0.1; done
  check "container mode starts" "grep -q Forwarding \"$work/run.out\""
  balancers="$(docker ps -q --filter "ancestor=sha256:$id" --filter "publish=$port")"
  check "its balancer container runs the loaded image" "[ -n \"$balancers\" ]"
  body=""
  for _ in $(seq 50); do body="$(curl -fsS --max-time 2 "http://127.0.0.1:$port/" 2>/dev/null)" && [ "$body" = "$run" ] && break; sleep 0.2; done
  check "a client reaches the container through it" "[ \"$body\" = \"$run\" ]"
  kill -INT $pid 2>/dev/null
  for _ in $(seq 300); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
  kill -0 $pid 2>/dev/null && kill -KILL $pid
  wait $pid
  check "Ctrl-C ends it with status 0" "[ $? -eq 0 ]"
  [ "$fail" -eq 0 ] || { cat "$work/run.out" "$work/run.err"; }
  docker rm -f "$run" >/dev/null
  for b in $(docker ps -aq --filter "ancestor=sha256:$id" --filter "publish=$port"); do docker rm -f "$b" >/dev/null; done
  docker rmi "portlark-$run:1" >/dev/null
fi

rm -rf "$work"
[ "$fail" -eq 0 ] && echo "PASS: the release files in $dist"
exit "$fail"
