#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a bounded time, starting from
# its committed seed corpus. New inputs go to a scratch corpus in the build
# directory, never into the committed one; a crashing input is kept there.
#
#   tests/fuzz/run.sh [seconds per target, default 30]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-30}
build=build-fuzz

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCHARCOUNT_FUZZ=ON -DCHARCOUNT_TESTS=OFF -DCHARCOUNT_BENCH=OFF >/dev/null
cmake --build "$build" -j 2

# Longest input per target: a whole datagram with its 8-byte count; a file of
# up to 2 KiB counted 256 times over.
declare -A max_len=([request]=1031 [counter]=2048)
for target in request counter; do
  scratch="$build/fuzz-corpus/$target"
  artifacts="$build/fuzz-artifacts/$target/"
  mkdir -p "$scratch" "$artifacts"
  echo "fuzz: $target for ${seconds}s"
  if ! "$build/tests/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=10 \
      -max_len="${max_len[$target]}" -print_final_stats=1 -artifact_prefix="$artifacts" \
      "$scratch" "tests/fuzz/corpus/$target" >"$build/fuzz-$target.log" 2>&1; then
    tail -n 40 "$build/fuzz-$target.log" >&2
    echo "fuzz: $target FAILED; the input is in $artifacts" >&2
    exit 1
  fi
  grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$build/fuzz-$target.log"
done
