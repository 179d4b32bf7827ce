#!/usr/bin/env bash
# Prepares the Wine prefix that run-in-wine.sh copies for every program:
#   prepare-prefix.sh WINE_LOADER PREFIX_DIR
set -eu
loader=$1 prefix=$2
rm -rf "$prefix"
export WINEPREFIX=$prefix WINEDEBUG=-all
"$loader" wineboot --init >/dev/null 2>&1 || true
wineserver -w
test -f "$prefix/system.reg"
