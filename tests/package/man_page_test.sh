#!/usr/bin/env bash
# The man page, as man renders it: it has each section a user looks for, in
# the usual order, every option of the program's --help is described under
# OPTIONS, and groff finds nothing wrong in it.
#   man_page_test.sh <portlark.1> <portlark program>
set -uo pipefail
page="$1" program="$2"
fail=0
text="$(sed -e 's/@VERSION@/0/g' -e 's/@IMAGE@/image/g' "$page" |
  LC_ALL=C.UTF-8 MANWIDTH=100 man --warnings=all -l - 2>"${TMPDIR:-/tmp}/man-warnings.$$")"
warnings="$(cat "${TMPDIR:-/tmp}/man-warnings.$$")"
rm -f "${TMPDIR:-/tmp}/man-warnings.$$"
if [ -n "$warnings" ]; then
  echo "FAIL: groff warns about the page:"; echo "$warnings"; fail=1
fi

# Sections, in this order.
sections=(NAME SYNOPSIS DESCRIPTION OPTIONS FILTERS "UPDATE SERVICE" "EXIT STATUS" ENVIRONMENT EXAMPLES)
last=0
for s in "${sections[@]}"; do
  line="$(grep -nx "$s" <<<"$text" | head -1 | cut -d: -f1)"
  if [ -z "$line" ]; then
    echo "FAIL: no section $s"; fail=1
  elif [ "$line" -lt "$last" ]; then
    echo "FAIL: section $s comes before the one named before it"; fail=1
  else
    last="$line"
  fi
done

# Every option of --help, long and short, under OPTIONS.
options="$(sed -n '/^OPTIONS$/,/^FILTERS$/p' <<<"$text")"
help="$("$program" --help)"
for o in $(grep -oE '^ +(-[a-z], )?--[a-z-]+' <<<"$help" | tr -d ','); do
  grep -qE -- "(^|[ ,])$o([ =,[]|$)" <<<"$options" || { echo "FAIL: option $o of --help is not under OPTIONS"; fail=1; }
done
# Every environment variable the program reads, under ENVIRONMENT.
environment="$(sed -n '/^ENVIRONMENT$/,/^EXAMPLES$/p' <<<"$text")"
for v in DOCKER_HOST DOCKER_CERT_PATH DOCKER_TLS_VERIFY DOCKER_API_VERSION; do
  grep -qw "$v" <<<"$environment" || { echo "FAIL: $v is not under ENVIRONMENT"; fail=1; }
done
[ "$fail" -eq 0 ] && echo "PASS: $page"
exit "$fail"
