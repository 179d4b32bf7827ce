#!/bin/sh
# The server's options, as its --help lists them (the one table they all
# come from), against those its manual page and the README name: the
# page's synopsis and its OPTIONS entries, and the README's Options section,
# must each name exactly these. Says what is missing or extra, and where.
#
#   options_named_check.sh SERVER MANUAL_PAGE README
set -u
if [ $# -ne 3 ]; then
  echo "usage: options_named_check.sh SERVER MANUAL_PAGE README" >&2
  exit 2
fi
server=$1 page=$2 readme=$3
work=$(mktemp -d) || exit 2
trap 'rm -rf "$work"' EXIT

# The option names in the text on standard input, one a line, sorted: words
# that start with - or -- and a letter, after a blank, a quote, a bracket
# or a backquote (so that a hyphen within a word is not one).
option_names() {
  grep -oE '(^|[][ "`(|])--?[a-z][a-z-]*' | sed 's/^[^-]*//' | sort -u
}

# Each help line of an option starts "  -": "  --port N", "  -h, --help".
"$server" --help >"$work/help" || { echo "FAIL: $server --help failed"; exit 1; }
sed -n 's/^  \(-[^ ,]*\)\(, \(-[^ ]*\)\)\{0,1\}.*/\1 \3/p' "$work/help" | tr ' ' '\n' |
  option_names >"$work/table"
if [ ! -s "$work/table" ]; then
  echo "FAIL: no option found in the output of $server --help"
  exit 1
fi

# In roff a hyphen is written \-. The synopsis runs from .SH SYNOPSIS to the
# next .SH; an entry of OPTIONS is the line after each .TP there.
sed 's/\\-/-/g' "$page" >"$work/page"
sed -n '/^\.SH SYNOPSIS/,/^\.SH/p' "$work/page" | grep -v '^\.SH' | option_names >"$work/synopsis"
sed -n '/^\.SH OPTIONS/,/^\.SH/{/^\.TP/{n;p;};}' "$work/page" | option_names >"$work/entries"
# The README's section "## Options", to the next heading of its level.
sed -n '/^## Options/,/^## /p' "$readme" | grep -v '^## ' | option_names >"$work/readme"

failures=0
# compare WHERE FILE: the names in FILE against the table's.
compare() {
  missing=$(comm -23 "$work/table" "$2" | tr '\n' ' ')
  extra=$(comm -13 "$work/table" "$2" | tr '\n' ' ')
  if [ -n "$missing" ]; then
    echo "FAIL: missing from $1: $missing"
    failures=$((failures + 1))
  fi
  if [ -n "$extra" ]; then
    echo "FAIL: in $1, but not an option of the server: $extra"
    failures=$((failures + 1))
  fi
}
compare "the synopsis of $page" "$work/synopsis"
compare "the OPTIONS entries of $page" "$work/entries"
compare "the section Options of $readme" "$work/readme"
[ $failures = 0 ] || exit 1
echo "the manual page and the README name the server's options:" $(cat "$work/table")
