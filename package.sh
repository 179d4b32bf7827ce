#!/usr/bin/env bash
# Builds what is shipped, each with one command:
#
#   ./package.sh deb [OUT]    the Debian package: OUT/charcount-server_VERSION_ARCH.deb
#                             (OUT: build-deb), built with debhelper from a copy of
#                             the tree, then checked with lintian (no error, no warning)
#   ./package.sh zip [OUT]    the 32-bit Windows program, cross-built with mingw-w64
#                             (i686), its README and manual pages as text:
#                             OUT/charcount-VERSION-win32.zip (OUT: build-zip)
#
# `zip --from BUILD [OUT]` packs the programs of a Windows build already made
# (the tests pack the one ./test.sh made; a 64-bit build gives -win64.zip).
# OUT holds the build and its outputs, nothing is written beside the tree.
# Each prints the path of what it made on its last line.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

die() { echo "package.sh: $*" >&2; exit 1; }

# The project's version, as CMake knows it: the package's must agree.
project_version() {
  sed -n 's/^project(charcount VERSION \([0-9.]*\).*/\1/p' "$here/CMakeLists.txt"
}

# Copies the tree's files into DEST, leaving out Git's folder and every build
# folder (build*/, out/): what a release tarball would hold, work tree changes
# included, wherever the tree came from.
copy_tree() {
  local dest=$1 entry name
  mkdir -p "$dest"
  for entry in "$here"/* "$here"/.[!.]*; do
    [[ -e $entry ]] || continue
    name=$(basename "$entry")
    case $name in
      .git | out) continue ;;
      build*) [[ -d $entry ]] && continue ;;
    esac
    cp -a "$entry" "$dest/"
  done
}

# Runs COMMAND..., its output kept in LOG; on failure shows the log's end.
quietly() {
  local log=$1
  shift
  if ! "$@" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    die "failed: $* (whole output: $log)"
  fi
}

build_deb() {
  local out=${1:-$here/build-deb}
  command -v dpkg-buildpackage >/dev/null || die "dpkg-buildpackage is missing (apt-get install dpkg-dev debhelper)"
  command -v lintian >/dev/null || die "lintian is missing (apt-get install lintian)"
  local version package_version arch
  version=$(project_version)
  package_version=$(dpkg-parsechangelog -l "$here/debian/changelog" -S Version)
  [[ $package_version == "$version" ]] ||
    die "debian/changelog is at $package_version, the project at $version: add a changelog entry"
  arch=$(dpkg-architecture -q DEB_HOST_ARCH)

  mkdir -p "$out"
  out=$(cd "$out" && pwd)
  # dpkg-buildpackage writes its outputs beside the source folder: a copy in
  # OUT keeps them, and debhelper's own files, out of the tree.
  local source=$out/charcount-server-$version
  rm -rf "$source" "$out"/charcount-server*_"$version"_* "$out"/charcount-server_"$version".*
  copy_tree "$source"
  echo "package.sh: building the Debian package in $out (log: $out/build.log)"
  # No tests during the build (debian/rules builds none); 2 jobs unless the
  # caller says otherwise.
  (cd "$source" &&
     quietly "$out/build.log" env DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:-parallel=2} nocheck" \
       dpkg-buildpackage -us -uc -b)
  rm -rf "$source"

  local deb=$out/charcount-server_${version}_$arch.deb
  local changes=$out/charcount-server_${version}_$arch.changes
  [[ -f $deb && -f $changes ]] || die "dpkg-buildpackage made no $deb"
  echo "package.sh: lintian $changes"
  # The .changes names the .deb: both are checked. --fail-on makes any
  # error or warning fail the build; informational tags are shown only.
  local status=0
  lintian --info --fail-on error,warning "$changes" >"$out/lintian.log" 2>&1 || status=$?
  grep -v 'running with root privileges' "$out/lintian.log" || true
  ((status == 0)) || die "lintian reports errors or warnings (above)"
  echo "$deb"
}

# The man pages as plain text, filled in with the paths the Debian package
# installs to (the Linux passages of the pages), rendered without any
# formatting bytes: a Windows user reads them in Notepad.
render_pages() {
  local dest=$1 staged=$2 page
  cmake -DCMAKE_INSTALL_PREFIX=/usr -DCHARCOUNT_BIN_DIR=bin \
    -DCHARCOUNT_UNIT_DIR=/lib/systemd/system -DCHARCOUNT_MAN_SOURCE="$here/man" \
    -DCHARCOUNT_MAN_STAGED="$staged" -P "$here/man/configure_pages.cmake"
  for page in charcount-server charcount; do
    groff -man -rHY=0 -Tascii "$staged/$page.1" 2>"$staged/$page.groff.log" | col -bx |
      sed 's/$/\r/' >"$dest/$page.txt"
    [[ -s $dest/$page.txt && ! -s $staged/$page.groff.log ]] ||
      { cat "$staged/$page.groff.log" >&2; die "cannot render $page.1"; }
  done
}

build_zip() {
  local from="" out
  if [[ ${1:-} == --from ]]; then
    [[ -n ${2:-} ]] || die "zip --from needs a Windows build folder"
    from=$(cd "$2" && pwd) || die "no folder $2"
    shift 2
  fi
  out=${1:-$here/build-zip}
  command -v zip >/dev/null || die "zip is missing (apt-get install zip)"
  command -v groff >/dev/null || die "groff is missing (apt-get install groff-base)"
  command -v col >/dev/null || die "col is missing (apt-get install bsdextrautils)"
  mkdir -p "$out"
  out=$(cd "$out" && pwd)
  local version
  version=$(project_version)

  if [[ -z $from ]]; then
    command -v i686-w64-mingw32-g++ >/dev/null ||
      die "mingw-w64 is missing (apt-get install g++-mingw-w64-i686)"
    from=$out/build
    echo "package.sh: cross-building the 32-bit Windows programs in $from (log: $out/build.log)"
    if [[ ! -f $from/build.ninja ]]; then
      quietly "$out/build.log" cmake -S "$here" -B "$from" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64-i686.cmake" -DCHARCOUNT_TESTS=OFF \
        -DCHARCOUNT_WERROR=ON
    fi
    quietly "$out/build.log" cmake --build "$from" -j 2 --target charcount-server charcount
  fi
  local server=$from/charcount-server.exe client=$from/client/charcount.exe
  [[ -f $server && -f $client ]] || die "$from holds no charcount-server.exe and client/charcount.exe"

  # The Windows name of the build's processor: PE32 (i386) or PE32+ (x86-64).
  local bits
  case $(od -An -tx1 -j "$(( $(od -An -tu4 -j 60 -N4 "$server") + 4 ))" -N2 "$server" | tr -d ' ') in
    4c01) bits=win32 ;;
    6486) bits=win64 ;;
    *) die "$server is no Windows program for x86" ;;
  esac

  local name=charcount-$version-$bits
  local stage=$out/$name
  rm -rf "$stage" "$out/$name.zip" "$out/pages"
  mkdir -p "$stage" "$out/pages"
  cp "$server" "$client" "$stage/"
  sed 's/$/\r/' "$here/contrib/windows/README.txt" >"$stage/README.txt"
  render_pages "$stage" "$out/pages"
  (cd "$out" && quietly "$out/zip.log" zip -q -X -r "$name.zip" "$name")
  rm -rf "$stage" "$out/pages"
  echo "$out/$name.zip"
}

case ${1:-} in
  deb) shift; build_deb "$@" ;;
  zip) shift; build_zip "$@" ;;
  *)
    sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0" >&2
    exit 2
    ;;
esac
