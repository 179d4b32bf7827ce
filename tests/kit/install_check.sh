#!/bin/sh
# Installs the build into a fresh prefix and checks that both programs, both
# manual pages and the systemd unit land where they belong, that the unit
# starts the server installed beside it, and that the manual page names the
# paths of this prefix.
# Usage: install_check.sh BUILD_DIR SCRATCH_DIR
set -eu
build=$1
prefix=$2/prefix
rm -rf "$2"
mkdir -p "$2"
cmake --install "$build" --prefix "$prefix" >"$2/install.log"

fail=0
expect_file() {
  if [ -f "$prefix/$1" ]; then echo "ok: $1"; else echo "MISSING: $1"; fail=1; fi
}
expect_file bin/charcount-server
expect_file bin/charcount
expect_file share/man/man1/charcount.1
expect_file share/man/man1/charcount-server.1
expect_file lib/systemd/system/charcount-server.service
expect_file lib/systemd/system/charcount-server.socket

for program in charcount-server charcount; do
  [ -x "$prefix/bin/$program" ] || { echo "NOT EXECUTABLE: bin/$program"; fail=1; }
done
"$prefix/bin/charcount" --version | grep -q '^charcount [0-9]' ||
  { echo "installed client does not run"; fail=1; }

unit=$prefix/lib/systemd/system/charcount-server.service
if [ -f "$unit" ]; then
  grep -qx "ExecStart=$prefix/bin/charcount-server" "$unit" ||
    { echo "unit does not start the installed server:"; grep ExecStart "$unit"; fail=1; }
  if grep -q '@[A-Z_]*@' "$unit"; then echo "unit has unfilled placeholders"; fail=1; fi
fi
page=$prefix/share/man/man1/charcount-server.1
if [ -f "$page" ]; then
  # roff writes a hyphen as \-.
  escaped=$(printf '%s' "$prefix" | sed 's/-/\\-/g')
  for path in "bin/charcount\\-server" "lib/systemd/system/charcount\\-server.service"; do
    grep -qF "$escaped/$path" "$page" ||
      { echo "manual page does not name $prefix/$path"; fail=1; }
  done
  if grep -q '/usr/local' "$page"; then echo "manual page names /usr/local"; fail=1; fi
fi
for page in "$prefix"/share/man/man1/*.1; do
  if grep -q '@[A-Z_]*@' "$page"; then echo "$page has unfilled placeholders"; fail=1; fi
done
exit $fail
