#!/usr/bin/env bash
# Checks a cross-built portlark.exe: it imports only DLLs that every Windows
# has (nothing of the MinGW runtime needs to travel beside it), and it runs
# under Wine, printing its version line.
# Usage: scripts/check-windows-exe.sh <portlark.exe> <win64|win32> <version>
set -euo pipefail
exe="$1" arch="$2" expected="$3"
here="$(cd "$(dirname "$0")/.." && pwd)"

case "$arch" in
  win64) objdump=x86_64-w64-mingw32-objdump ;;
  win32) objdump=i686-w64-mingw32-objdump ;;
  *) echo "unknown architecture $arch" >&2; exit 2 ;;
esac
system_dlls='^(kernel32|user32|advapi32|ws2_32|mswsock|msvcrt|crypt32|bcrypt|ntdll|shell32|ole32|iphlpapi)\.dll$'
dlls="$("$objdump" -p "$exe" | awk '/DLL Name:/ {print tolower($3)}')"
[ -n "$dlls" ] || { echo "$exe: no import table found" >&2; exit 1; }
foreign="$(grep -Ev "$system_dlls" <<<"$dlls" || true)"
if [ -n "$foreign" ]; then
  echo "$exe needs DLLs that Windows does not ship:" $foreign >&2
  exit 1
fi

# Text mode: the C runtime ends lines with CR LF on Windows. The first run
# also makes the Wine prefix, a minute or two on a slow machine; a Wine that
# hangs fails the check instead of the whole run.
version="$(timeout 600 "$here/tests/wine/run.sh" "$arch" "$(dirname "$exe")/wine" "$exe" --version | tr -d "\r")"
if [ "$version" != "portlark version $expected" ]; then
  echo "$exe under Wine printed '$version', not its version line" >&2
  exit 1
fi
echo "$exe: imports only system DLLs ($(tr '\n' ' ' <<<"$dlls")), runs under Wine ($arch)"
