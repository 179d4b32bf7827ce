#!/usr/bin/env bash
# The long soak: a Release build (no sanitizer, whose bookkeeping would hide
# the server's own memory) answering a million requests amid a million
# garbage datagrams. Its open descriptors must stay those it had after the
# first thousand; its resident memory, sampled then and at 16 even steps to
# the end, must neither grow by more than 256 KiB nor grow at each of the
# last 8 steps (a page or two gained once is not a leak).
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
