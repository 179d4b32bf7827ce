#!/usr/bin/env bash
# Builds charcount with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test through CTest. Installs what a fresh Debian machine lacks
# when run as root.
set -euo pipefail
cd "$(dirname "$0")"

# Debian packages the build and the tests need.
packages=(cmake ninja-build g++ libgtest-dev libbenchmark-dev iproute2 util-linux
          clang libclang-rt-14-dev)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
if ((${#missing[@]})); then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "test.sh: installing ${missing[*]}"
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
  else
    echo "test.sh: missing packages: ${missing[*]} (run as root to install them)" >&2
  fi
fi

build=build-test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCHARCOUNT_SANITIZE=ON
cmake --build "$build" -j 2
(cd "$build" && ctest --output-on-failure -j 2)

# Each fuzz target for a bounded time, in a clang build of its own.
tests/fuzz/run.sh 30
