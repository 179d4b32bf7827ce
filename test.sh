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

# The Windows program: cross-built with mingw-w64 and tested under Wine, each
# test in its own network namespace (tests/windows/run-in-wine.sh).
windows_packages=(g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine64 wine32:i386)
windows_args=()
windows_missing=()
for package in "${windows_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    windows_missing+=("$package")
done
if ((${#windows_missing[@]})) && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  echo "test.sh: installing ${windows_missing[*]} for the Windows tests"
  dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${windows_missing[@]}" ||
    echo "test.sh: could not install ${windows_missing[*]}" >&2
fi

wine64_loader=$(command -v wine64 || { [ -x /usr/lib/wine/wine64 ] && echo /usr/lib/wine/wine64; } || true)
if command -v i686-w64-mingw32-g++ >/dev/null && command -v wineserver >/dev/null; then
  windows_build() {  # build dir, toolchain file
    cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$2" >/dev/null &&
      cmake --build "$1" -j 2
  }
  windows_build build-test-win cmake/mingw-w64-i686.cmake
  programs="$PWD/build-test-win/charcount-server.exe"
  # Can Wine run a 32-bit program here? (It cannot where the kernel runs no
  # 32-bit code at all.) Ask the C runtime program about a file that is not
  # there, in a throwaway prefix.
  probe_prefix=$(mktemp -d)
  if command -v wine >/dev/null &&
     WINEPREFIX=$probe_prefix WINEDEBUG=-all timeout 300 \
       wine build-test-win/tests/windows/crt_count.exe no-such-file 2>/dev/null | grep -q cannot-open; then
    windows_args=(-DCHARCOUNT_WINE="$(command -v wine)"
                  -DCHARCOUNT_WINDOWS_SERVER="$PWD/build-test-win/charcount-server.exe"
                  -DCHARCOUNT_WINDOWS_CRT_COUNT="$PWD/build-test-win/tests/windows/crt_count.exe")
  elif [ -n "$wine64_loader" ] && command -v x86_64-w64-mingw32-g++ >/dev/null; then
    echo "test.sh: Wine cannot run 32-bit Windows programs on this machine; the Windows tests run" \
         "the same sources built for 64-bit Windows under wine64 (the 32-bit build is only built)"
    windows_build build-test-win64 cmake/mingw-w64-x86_64.cmake
    programs="$programs;$PWD/build-test-win64/charcount-server.exe"
    windows_args=(-DCHARCOUNT_WINE="$wine64_loader"
                  -DCHARCOUNT_WINDOWS_SERVER="$PWD/build-test-win64/charcount-server.exe"
                  -DCHARCOUNT_WINDOWS_CRT_COUNT="$PWD/build-test-win64/tests/windows/crt_count.exe")
  else
    echo "test.sh: Windows tests SKIPPED: Wine cannot run the Windows program here"
  fi
  WINEPREFIX=$probe_prefix wineserver -k 2>/dev/null || true
  rm -rf "$probe_prefix"
  ((${#windows_args[@]})) && windows_args+=(-DCHARCOUNT_WINDOWS_PROGRAMS="$programs")
else
  echo "test.sh: Windows tests SKIPPED: mingw-w64 or Wine is not installed (run as root to install them)"
fi
if ((${#windows_args[@]} == 0)); then
  windows_args=(-DCHARCOUNT_WINDOWS_SERVER= -DCHARCOUNT_WINDOWS_CRT_COUNT=)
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
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCHARCOUNT_SANITIZE=ON "${windows_args[@]}"
cmake --build "$build" -j 2

# Each fuzz target for a bounded time, in a clang build of its own.
tests/fuzz/run.sh 30

cd "$build"
ctest --output-on-failure -j 2
