#!/usr/bin/env bash
# The long soak: a Release build (no sanitizer, whose bookkeeping would hide
# the server's own memory) answering a million requests amid a million
# garbage datagrams; its resident memory and open descriptors must be the same
# after the million as after the first thousand.
#
#   tests/soak.sh [requests, default 1000000]
#
# Exits 77, having said so, where no private network namespace can be made.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-soak
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j 2 --target soak charcount-server
"$build/tests/soak/soak" "${1:-1000000}" --check-memory
