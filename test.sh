#!/usr/bin/env bash
# Builds charcount with AddressSanitizer and UndefinedBehaviorSanitizer,
# warnings as errors, and runs every test through CTest, one label at a time
# (unit, blackbox, kit, system, soak, windows, fuzz); ends with a summary of what ran
# and what was skipped and why. Installs what a fresh Debian machine lacks
# when run as root.
set -euo pipefail
cd "$(dirname "$0")"

# Lines for the summary at the end.
summary=()

# Whether packages can be installed here; if not, why not.
can_install() { [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; }
cannot_install_reason() {
  if [ "$(id -u)" != 0 ]; then echo "run as root to install them"; else echo "no apt-get here"; fi
}

# Installs Debian packages. On failure says what failed (apt's last error,
# e.g. a package lock held by another process) and returns non-zero.
install_failure=""
apt_install() {  # [apt-get options] packages
  local log status=0 options=()
  while [[ ${1:-} == -* ]]; do options+=("$1"); shift; done
  log=$(mktemp)
  echo "test.sh: installing $*"
  { apt-get update -q &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${options[@]}" "$@"; } 2>&1 |
    tee "$log" || status=$?
  if ((status)); then
    install_failure=$(grep -E '^E: ' "$log" | head -n 1 | sed 's/^E: //')
    install_failure="could not install $*: ${install_failure:-apt-get failed (status $status)}"
    echo "test.sh: $install_failure" >&2
  fi
  rm -f "$log"
  return "$status"
}

# Debian packages the build needs (build-packages.txt, as ./run.sh installs
# them), and those the tests need: clang for the fuzzers, libfuse3 and fuse3
# for the tests' stalling file system.
mapfile -t packages < <(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' build-packages.txt)
packages+=(libgtest-dev libbenchmark-dev iproute2 util-linux strace
           clang libclang-rt-14-dev libfuse3-dev fuse3)
# The Debian package's build and its lintian check (its test in a booted
# container needs systemd-container, below); the Windows zip and its pages.
packages+=(dpkg-dev debhelper fakeroot lintian
           zip unzip groff-base bsdextrautils)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
if ((${#missing[@]})); then
  if can_install; then
    apt_install "${missing[@]}" || summary+=("install: $install_failure")
  else
    echo "test.sh: missing packages: ${missing[*]} ($(cannot_install_reason))" >&2
    summary+=("install: missing ${missing[*]} ($(cannot_install_reason))")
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
windows_skipped=""
if ((${#windows_missing[@]})) && can_install; then
  dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
  apt_install "${windows_missing[@]}" || windows_skipped=$install_failure
fi

wine64_loader=$(command -v wine64 || { [ -x /usr/lib/wine/wine64 ] && echo /usr/lib/wine/wine64; } || true)
if command -v i686-w64-mingw32-g++ >/dev/null && command -v wineserver >/dev/null; then
  windows_build() {  # build dir, toolchain file
    cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$2" \
      -DCHARCOUNT_WERROR=ON >/dev/null &&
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
    windows_skipped="Wine cannot run the Windows program here"
    echo "test.sh: Windows tests SKIPPED: $windows_skipped"
  fi
  WINEPREFIX=$probe_prefix wineserver -k 2>/dev/null || true
  rm -rf "$probe_prefix"
  ((${#windows_args[@]})) && windows_args+=(-DCHARCOUNT_WINDOWS_PROGRAMS="$programs")
else
  if [ -z "$windows_skipped" ]; then
    windows_skipped="mingw-w64 or Wine is not installed"
    can_install || windows_skipped+=" ($(cannot_install_reason))"
  fi
  echo "test.sh: Windows tests SKIPPED: $windows_skipped"
fi
if ((${#windows_args[@]} == 0)); then
  windows_args=(-DCHARCOUNT_WINDOWS_SERVER= -DCHARCOUNT_WINDOWS_CRT_COUNT=)
fi

# Tools of the operator's kit checks: systemd-analyze verifies the service
# unit, groff renders the manual pages. Without them those checks skip.
kit_missing=()
command -v systemd-analyze >/dev/null || kit_missing+=(systemd)
command -v groff >/dev/null || kit_missing+=(groff-base)
if ((${#kit_missing[@]})) && can_install; then
  apt_install --no-install-recommends "${kit_missing[@]}" ||
    summary+=("install: $install_failure; their kit checks skip")
fi

# The shipped units under the machine's own systemd, booted in a container
# (label system): systemd-nspawn comes with systemd-container. Without it,
# or not as root, those tests skip and say why.
if ! command -v systemd-nspawn >/dev/null && can_install; then
  apt_install --no-install-recommends systemd-container ||
    summary+=("install: $install_failure; the system tests skip")
fi

build=build-test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCHARCOUNT_SANITIZE=ON \
  -DCHARCOUNT_WERROR=ON "${windows_args[@]}"
cmake --build "$build" -j 2
cd "$build"

# The first line of a skipped test's output that says why (GoogleTest's
# message after "Skipped", or a script's "SKIP..." line), from CTest's log of
# its last run.
skip_reason() {
  awk -v test="$1" '
    /^[0-9]+\/[0-9]+ Test: / { inside = (substr($0, index($0, "Test: ") + 6) == test); next }
    !inside { next }
    /^<end of output>$/ { exit }
    after_skip { print; exit }
    /: Skipped$/ { after_skip = 1; next }
    /SKIP/ && !/\[  SKIPPED \]/ { print; exit }
  ' Testing/Temporary/LastTest.log
}

labels=(unit blackbox kit system soak windows fuzz)
failed=()
for label in "${labels[@]}"; do
  selected=(-L "^$label\$")
  total=$(ctest -N "${selected[@]}" | sed -n 's/^Total Tests: //p')
  if [ "${total:-0}" = 0 ]; then
    reason="none registered"
    [ "$label" = windows ] && reason="SKIPPED: $windows_skipped"
    summary+=("$label: $reason")
    continue
  fi
  echo "test.sh: running the $label tests"
  jobs=2
  [ "$label" = fuzz ] && jobs=1
  status=passed
  ctest "${selected[@]}" --output-on-failure -j "$jobs" 2>&1 | tee "ctest-$label.log" ||
    { status=FAILED; failed+=("$label"); }
  mapfile -t skipped < <(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "ctest-$label.log")
  line="$label: $total tests, $status"
  ((${#skipped[@]})) && line+=", ${#skipped[@]} skipped"
  summary+=("$line")
  for test in "${skipped[@]}"; do
    summary+=("    skipped $test: $(skip_reason "$test")")
  done
done

# A test with none of the labels would never run above.
unlabelled=$(ctest -N -LE "^($(IFS='|'; echo "${labels[*]}"))\$" | sed -n 's/^Total Tests: //p')
if [ "${unlabelled:-0}" != 0 ]; then
  summary+=("unlabelled: $unlabelled tests carry none of the labels and did not run")
  failed+=(unlabelled)
fi

echo
echo "test.sh: summary (warnings as errors; logs in $build/ctest-<label>.log)"
printf '  %s\n' "${summary[@]}"
if ((${#failed[@]})); then
  echo "test.sh: FAILED: ${failed[*]}"
  exit 1
fi
echo "test.sh: every test that ran passed"
