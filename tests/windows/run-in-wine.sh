#!/usr/bin/env bash
# Runs a Windows program under Wine with a private prefix of its own:
#   run-in-wine.sh WINE_LOADER PREFIX_TEMPLATE PROGRAM.exe [ARG...]
# The private prefix makes Wine start a fresh wineserver here, inside the
# caller's network namespace (sockets live in the wineserver, so one started
# elsewhere would bind its ports elsewhere). The prefix is a light copy of the
# prepared template: its registry and drive mappings, with drive C: shared.
# The wineserver is stopped and the prefix removed when the program ends; an
# interrupt or termination is passed on to the program.
set -u
loader=$1 template=$2
shift 2

prefix=$(mktemp -d "${TMPDIR:-/tmp}/charcount-wine.XXXXXX") || exit 125
cp -p "$template"/*.reg "$template"/.update-timestamp "$prefix"/ 2>/dev/null
mkdir "$prefix/dosdevices"
ln -s "$(cd "$template" && pwd)/drive_c" "$prefix/dosdevices/c:"
ln -s / "$prefix/dosdevices/z:"
export WINEPREFIX=$prefix WINEDEBUG=${WINEDEBUG:--all}

"$loader" "$@" &
program=$!
trap 'kill -INT "$program" 2>/dev/null' INT
trap 'kill -TERM "$program" 2>/dev/null' TERM
status=0
while :; do
  wait "$program"
  status=$?
  # wait returns early (above 128) when a trapped signal arrives.
  kill -0 "$program" 2>/dev/null || break
done
wineserver -k 2>/dev/null
wineserver -w 2>/dev/null
rm -rf "$prefix"
exit "$status"
