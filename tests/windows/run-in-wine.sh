#!/usr/bin/env bash
# Runs a Windows program under Wine with a private prefix of its own:
#   run-in-wine.sh WINE_LOADER PREFIX_TEMPLATE PROGRAM.exe [ARG...]
# The private prefix makes Wine start a fresh wineserver here, inside the
# caller's network namespace (sockets live in the wineserver, so one started
# elsewhere would bind its ports elsewhere). The prefix is a light copy of the
# prepared template: its registry and drive mappings, with drive C: shared.
#
# The program takes this script's process (exec), so signals reach it and its
# exit status is the caller's. A watcher in a session of its own stops the
# wineserver and removes the prefix once the program has gone, however it
# ended (a test may kill the whole process group).
set -u
loader=$1 template=$2
shift 2

prefix=$(mktemp -d "${TMPDIR:-/tmp}/charcount-wine.XXXXXX") || exit 125
cp -p "$template"/*.reg "$template"/.update-timestamp "$prefix"/ 2>/dev/null
mkdir "$prefix/dosdevices"
ln -s "$(cd "$template" && pwd)/drive_c" "$prefix/dosdevices/c:"
ln -s / "$prefix/dosdevices/z:"
export WINEPREFIX=$prefix WINEDEBUG=${WINEDEBUG:--all}

program=$$
setsid bash -c '
  while kill -0 "$1" 2>/dev/null; do sleep 0.2; done
  wineserver -k 2>/dev/null
  wineserver -w 2>/dev/null
  rm -rf "$WINEPREFIX"' watcher "$program" </dev/null >/dev/null 2>&1 &
exec "$loader" "$@"
