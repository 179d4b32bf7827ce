#!/bin/sh
# Installs the build into a fresh prefix and checks that both programs, both
# manual pages and the systemd unit land where they belong, and that the
# unit starts the server installed beside it.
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
exit $fail
