#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a bounded time, starting from
# its committed seed corpus. New inputs go to a scratch corpus in the build
# directory, never into the committed one; a crashing input is kept there.
#
#   tests/fuzz/run.sh [seconds per target, default 30] [target...]
#
# Targets: request, counter (default both). Exits 77, having said why, where
# clang cannot build a libFuzzer program; CTest counts that as a skip.
# CHARCOUNT_WERROR=ON makes warnings errors in the fuzz build too.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-30}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(request counter)
build=build-fuzz

if ! command -v clang++ >/dev/null; then
  echo "fuzz: SKIPPED, clang++ is not installed (Debian: clang, libclang-rt-14-dev)"
  exit 77
fi
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf '%s\n' '#include <cstddef>' '#include <cstdint>' \
  'extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }' \
  >"$probe/probe.cpp"
if ! clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" 2>"$probe/log"; then
  echo "fuzz: SKIPPED, clang++ cannot link a libFuzzer program (Debian: libclang-rt-14-dev):"
  tail -n 3 "$probe/log"
  exit 77
fi

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCHARCOUNT_FUZZ=ON -DCHARCOUNT_TESTS=OFF -DCHARCOUNT_BENCH=OFF \
  -DCHARCOUNT_WERROR="${CHARCOUNT_WERROR:-OFF}" >/dev/null
cmake --build "$build" -j 2 --target "${targets[@]/%/_fuzz}"

# Longest input per target: a whole datagram with its 8-byte count; a file of
# up to 2 KiB counted 256 times over.
declare -A max_len=([request]=1031 [counter]=2048)
for target in "${targets[@]}"; do
  [ -n "${max_len[$target]:-}" ] || { echo "fuzz: no target named $target" >&2; exit 2; }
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
