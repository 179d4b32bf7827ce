#!/usr/bin/env bash
# Builds the server and the client as an operator would install them (a plain
# Release build, no tests, no sanitizers) for the tests that install them in
# a booted container. The sanitizers' leak check cannot run under the
# service unit's system-call filter: it ends a sanitized server that stops
# with status 1 ("LeakSanitizer has encountered a fatal error") instead of
# the stop's own.
#
#   release_build.sh SOURCE_DIR BUILD_DIR
#
# Exits 77 (skipped) where no container can boot here: nothing would use it.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/container.sh"

if (($# != 2)); then
  echo "usage: release_build.sh SOURCE_DIR BUILD_DIR" >&2
  exit 2
fi
source_dir=$1
build_dir=$2

container_can_run || exit 77

generator=()
command -v ninja >/dev/null && [[ ! -f $build_dir/CMakeCache.txt ]] && generator=(-G Ninja)
cmake -S "$source_dir" -B "$build_dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DCHARCOUNT_TESTS=OFF -DCHARCOUNT_BENCH=OFF -DCHARCOUNT_SANITIZE=OFF \
  -DCHARCOUNT_WERROR="${CHARCOUNT_WERROR:-OFF}" >"$build_dir.configure.log" 2>&1 ||
  { cat "$build_dir.configure.log"; exit 1; }
cmake --build "$build_dir" -j 2 --target charcount-server charcount
