#!/bin/sh
# Renders each manual page with groff, failing on any warning, for a
# terminal (UTF-8) and as the plain ASCII text the Windows zip ships. Skips
# (77) where groff is missing.
set -eu
if ! command -v groff >/dev/null 2>&1; then
  echo "SKIP: groff is not installed, the manual pages were not rendered"
  exit 77
fi
fail=0
for page in "$@"; do
  for device in utf8 ascii; do
    warnings=$(groff -man -T$device -ww -z "$page" 2>&1) || fail=1
    if [ -n "$warnings" ]; then
      echo "$page (-T$device):"; echo "$warnings"; fail=1
    fi
  done
  # A control character in the source (a backslash-f written as a form feed)
  # renders as text, with no warning from groff.
  if LC_ALL=C grep -nP '[\x00-\x08\x0b-\x1f\x7f]' "$page"; then
    echo "$page holds a control character"; fail=1
  fi
  for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" "SEE ALSO"; do
    grep -q "^\.SH \"*$section" "$page" || { echo "$page lacks $section"; fail=1; }
  done
done
[ $fail = 0 ] && echo "manual pages render without warnings"
exit $fail
