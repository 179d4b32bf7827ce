#!/usr/bin/env bash
# Builds charcount with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test through CTest. Installs what a fresh Debian machine lacks
# when run as root.
set -euo pipefail
cd "$(dirname "$0")"

# Debian packages the build and the tests need.
packages=(cmake ninja-build g++ libgtest-dev libbenchmark-dev iproute2 util-linux)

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

# Tools of the operator's kit checks: systemd-analyze verifies the service
# unit, groff renders the manual pages. Without them those checks skip.
kit_missing=()
command -v systemd-analyze >/dev/null || kit_missing+=(systemd)
command -v groff >/dev/null || kit_missing+=(groff-base)
if ((${#kit_missing[@]})) && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  echo "test.sh: installing ${kit_missing[*]}"
  { apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
      --no-install-recommends "${kit_missing[@]}"; } ||
    echo "test.sh: could not install ${kit_missing[*]}; their checks will be skipped" >&2
fi

build=build-test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCHARCOUNT_SANITIZE=ON
cmake --build "$build" -j 2
cd "$build"
ctest --output-on-failure -j 2
