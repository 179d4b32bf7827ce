#!/usr/bin/env bash
# Plants each fault of tests/mutants/ (the patches in its folders, or those
# given: files, or folders of them) in a scratch copy of this checkout, one at
# a time, and runs the tests the fault's header names: they must fail. Prints
# per fault: caught, MISSED, did not apply or did not build; ends non-zero
# unless every fault was caught.
#
#   tests/mutants/run.sh [PATCH|FOLDER...]
#
# The copy holds the tracked files as they are in the work tree (uncommitted
# changes included), built once (Debug, warnings as errors, no sanitizers,
# for speed) and rebuilt incrementally for each fault.
# CHARCOUNT_MUTANTS_DIR keeps the copy and its builds there for the next run
# (default: a temporary directory, removed at the end); CHARCOUNT_MUTANTS_JOBS
# sets the build's parallel jobs (default 2).
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(git -C "$here" rev-parse --show-toplevel) || exit 2
jobs=${CHARCOUNT_MUTANTS_JOBS:-2}

# The patches in the folders given, whole paths, in name order.
patches_in() {
  find "$@" -name '*.patch' -type f | LC_ALL=C sort
}

patches=()
if (($#)); then
  for patch in "$@"; do
    if [[ -d $patch ]]; then
      mapfile -t -O "${#patches[@]}" patches < <(patches_in "$(cd "$patch" && pwd)")
    else
      patches+=("$(cd "$(dirname "$patch")" && pwd)/$(basename "$patch")")
    fi
  done
else
  mapfile -t patches < <(patches_in "$here")
fi
if ((${#patches[@]} == 0)); then
  echo "run.sh: no patches" >&2
  exit 2
fi

if [[ -n ${CHARCOUNT_MUTANTS_DIR:-} ]]; then
  scratch=$CHARCOUNT_MUTANTS_DIR
  mkdir -p "$scratch" || exit 2
else
  scratch=$(mktemp -d /tmp/charcount-mutants.XXXXXX) || exit 2
  trap 'rm -rf "$scratch"' EXIT
fi
scratch=$(cd "$scratch" && pwd)
source_dir=$scratch/src
mkdir -p "$source_dir"

# The tracked files as they are now (a file deleted but not yet committed is
# left out). Their times are kept, so that a kept copy rebuilds only what
# changed since the last run.
(cd "$top" && git ls-files -z | tar --null --ignore-failed-read -T - -cf - 2>/dev/null) |
  tar -xf - -C "$source_dir" || { echo "run.sh: cannot copy the checkout" >&2; exit 2; }
# A repository of its own, so that git apply works on the copy wherever it is.
[[ -d $source_dir/.git ]] || git -C "$source_dir" init -q

# header FIELD PATCH: the value of the header line "FIELD: value".
header() {
  sed -n "/^diff --git /q; s/^$1:[[:space:]]*//p" "$2" | head -n 1
}

build_dir=$scratch/build
# Configures the build once, then builds it; its output goes to build.log.
build() {
  if [[ ! -f $build_dir/build.ninja ]]; then
    cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCHARCOUNT_WERROR=ON \
      -DCHARCOUNT_SANITIZE=OFF -DCHARCOUNT_BENCH=OFF -DCHARCOUNT_WINDOWS_SERVER= \
      -DCHARCOUNT_WINDOWS_CRT_COUNT= >"$build_dir.log" 2>&1 || return 1
  fi
  cmake --build "$build_dir" -j "$jobs" >"$build_dir.log" 2>&1
}

# A fault whose tests run the Windows build under Wine ("Test: wine\...")
# needs the copy cross-built (mingw-w64, 32-bit: the server, and the client
# that the zip's test packs) and the Linux build told where it is; the first
# such fault configures both. Returns 2 where
# mingw-w64 or Wine is missing.
windows_dir=$scratch/build-win
build_windows() {
  command -v i686-w64-mingw32-g++ >/dev/null && command -v wine >/dev/null || return 2
  if [[ ! -f $windows_dir/build.ninja ]]; then
    cmake -S "$source_dir" -B "$windows_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-w64-i686.cmake" -DCHARCOUNT_WERROR=ON \
      >"$windows_dir.log" 2>&1 || return 1
    cmake -S "$source_dir" -B "$build_dir" -DCHARCOUNT_WINE="$(command -v wine)" \
      -DCHARCOUNT_WINDOWS_SERVER="$windows_dir/charcount-server.exe" \
      -DCHARCOUNT_WINDOWS_PROGRAMS="$windows_dir/charcount-server.exe" >>"$windows_dir.log" 2>&1 ||
      return 1
  fi
  cmake --build "$windows_dir" -j "$jobs" --target charcount-server charcount >>"$windows_dir.log" 2>&1
}

echo "run.sh: building the unchanged copy in $build_dir"
if ! build; then
  echo "run.sh: the unchanged copy does not build; see $build_dir.log" >&2
  tail -n 30 "$build_dir.log" >&2
  exit 2
fi

failures=0
results=()
for patch in "${patches[@]}"; do
  # Its path under tests/mutants/ (server/exit-reply-first), or its file name
  # for one kept elsewhere.
  name=${patch#"$here"/}
  [[ $name == /* ]] && name=$(basename "$patch")
  name=${name%.patch}
  fault=$(header Fault "$patch")
  tests=$(header Test "$patch")
  log=$scratch/${name//\//-}.log
  echo "run.sh: $name: $fault"
  if [[ -z $tests ]]; then
    verdict="MISSED (no Test: line in its header)"
  elif ! (cd "$source_dir" && git apply --check "$patch" 2>"$log"); then
    verdict="did not apply"
  else
    (cd "$source_dir" && git apply "$patch")
    windows=0
    [[ $tests == wine* ]] && { build_windows; windows=$?; }
    if ((windows == 2)); then
      verdict="MISSED (its tests need mingw-w64 and Wine)"
    elif ((windows != 0)) || ! build; then
      cp "$build_dir.log" "$log"
      [[ -f $windows_dir.log ]] && cat "$windows_dir.log" >>"$log"
      verdict="did not build (not caught)"
    elif [[ $(cd "$build_dir" && ctest -N -R "$tests" | sed -n 's/^Total Tests: //p') == 0 ]]; then
      verdict="MISSED (no test matches $tests)"
    elif (cd "$build_dir" && ctest -R "$tests" --output-on-failure >"$log" 2>&1); then
      verdict="MISSED"
    else
      verdict="caught"
    fi
    (cd "$source_dir" && git apply -R "$patch") ||
      { echo "run.sh: cannot take $name out again" >&2; exit 2; }
    # The Windows build too goes back to the unchanged copy.
    [[ $tests == wine* ]] && build_windows
  fi
  echo "run.sh: $name: $verdict (log: $log)"
  if [[ $verdict != caught ]]; then
    failures=$((failures + 1))
    [[ -f $log ]] && tail -n 20 "$log" | sed 's/^/    /'
  fi
  results+=("$(printf '%-16s %s' "$verdict" "$name")")
done

# The builds are left as the unchanged copy: the next run starts from it.
echo
printf '%s\n' "${results[@]}"
if ((failures)); then
  echo "$failures of ${#patches[@]} faults not caught"
  [[ -z ${CHARCOUNT_MUTANTS_DIR:-} ]] &&
    echo "(the logs go with the temporary copy: set CHARCOUNT_MUTANTS_DIR to keep them)"
  exit 1
fi
echo "all ${#patches[@]} faults caught"
