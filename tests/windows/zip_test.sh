#!/usr/bin/env bash
# The Windows zip as a user meets it: packs a Windows build with
# ./package.sh zip --from, checks what the zip holds (the two programs for
# the build's processor, the README and both manual pages as plain text with
# CR LF line ends), then, with "run", unpacks it and runs the unpacked server
# and client under Wine: a count from a file with CR LF line ends, and the
# stop command, after which the server ends with status 48.
#
#   zip_test.sh SOURCE_DIR BUILD_DIR SCRATCH_DIR contents
#   zip_test.sh SOURCE_DIR BUILD_DIR SCRATCH_DIR run WINE_LOADER PREFIX_TEMPLATE
#
# Runs itself in a private network namespace (loopback only), so that port
# 666 is free and nothing leaves the machine; every Wine program gets a
# private prefix and wineserver there (run-in-wine.sh).
set -uo pipefail

if [[ -z ${CHARCOUNT_IN_PRIVATE_NET:-} ]]; then
  export CHARCOUNT_IN_PRIVATE_NET=1
  user_namespace=()
  [[ $(id -u) != 0 ]] && user_namespace=(--map-root-user)
  exec unshare "${user_namespace[@]}" --net bash "$0" "$@"
fi
ip link set lo up || exit 1

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$1 build=$2 scratch=$3 mode=$4

for tool in zip unzip groff col; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (Debian: zip, unzip, groff-base, bsdextrautils)"
    exit 77
  fi
done

# Bounds of the waits: Wine's start of a program in a fresh prefix takes
# seconds; these are what a loaded machine still meets.
start_seconds=120
stop_seconds=60

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

rm -rf "$scratch"
mkdir -p "$scratch"
zip=$("$source_dir/package.sh" zip --from "$build" "$scratch/zip" | tail -n 1)
[[ -f $zip ]] || { echo "FAIL: ./package.sh zip made no zip"; exit 1; }
pass "packed $(basename "$zip")"

# --- what the zip holds ------------------------------------------------------
name=$(basename "$zip" .zip)
case $name in
  *-win32) machine=4c01 ;;
  *-win64) machine=6486 ;;
  *) fail "$name names no Windows processor"; machine=none ;;
esac
listed=$(unzip -Z1 "$zip" | grep -v '/$' | sort | tr '\n' ' ')
expected="$name/README.txt $name/charcount-server.exe $name/charcount-server.txt $name/charcount.exe $name/charcount.txt "
[[ $listed == "$expected" ]] && pass "holds $listed" ||
  fail "holds: $listed; expected: $expected"

unpacked=$scratch/unpacked
mkdir -p "$unpacked"
unzip -q "$zip" -d "$unpacked" || fail "unzip failed"
folder=$unpacked/$name

for program in charcount-server.exe charcount.exe; do
  file=$folder/$program
  [[ -f $file ]] || continue
  # The PE header's offset at 60, its machine field 4 bytes after it.
  offset=$(od -An -tu4 -j 60 -N4 "$file" | tr -d ' ')
  found=$(od -An -tx1 -j $((offset + 4)) -N2 "$file" | tr -d ' ')
  [[ $found == "$machine" ]] && pass "$program is built for $name" ||
    fail "$program has machine $found, not $machine ($name)"
done

for text in README.txt charcount-server.txt charcount.txt; do
  file=$folder/$text
  [[ -s $file ]] || { fail "$text is missing or empty"; continue; }
  lines=$(wc -l <"$file")
  crlf=$(grep -c $'\r$' "$file")
  [[ $crlf == "$lines" ]] && pass "$text: $lines lines, each ending in CR LF" ||
    fail "$text: $crlf of $lines lines end in CR LF"
  # Plain text: no overstrike (backspaces), no terminal escapes, nothing of
  # roff's own left.
  if LC_ALL=C grep -q $'[\b\x1b]' "$file"; then fail "$text holds backspaces or escapes"; fi
  if LC_ALL=C grep -qE '\\f[BIRP]|^\.(TH|SH|B|TP) |@[A-Z_]+@' "$file"; then
    fail "$text holds roff markup or unfilled placeholders"
  fi
done
# The pages read as their roff sources say: each one's name line and a few
# of its sections (a page that stopped rendering part way would lack them).
server_page=$folder/charcount-server.txt
for line in "charcount-server - count a character in a file, on request over UDP" \
    "SYNOPSIS" "OPTIONS" "EXIT STATUS" "SECURITY" "/usr/bin/charcount-server"; do
  grep -qF -- "$line" "$server_page" || fail "charcount-server.txt lacks '$line'"
done
grep -qE -- "charcount +- +ask +a +charcount +server" "$folder/charcount.txt" ||
  fail "charcount.txt lacks its name line"

if [[ $mode != run ]]; then
  ((failures)) && { echo "zip_test: $failures checks FAILED"; exit 1; }
  echo "zip_test: the zip's contents are right; this build is not run under Wine here (mode $mode)"
  exit 0
fi

# --- the unpacked programs under Wine ------------------------------------------
wine=$5 template=$6
in_wine() { "$here/run-in-wine.sh" "$wine" "$template" "$@"; }

data=$scratch/data
mkdir -p "$data"
printf 'hello world\r\nlo\r\n' >"$data/notes.txt"
cd "$data" || exit 1
in_wine "$folder/charcount-server.exe" --bind 127.0.0.1 >"$scratch/server.log" 2>&1 &
server=$!
stop_server() { kill -KILL "$server" 2>/dev/null; wait "$server" 2>/dev/null; }
trap stop_server EXIT

# Asks with the unpacked client until the server answers (Wine starts it in
# seconds), bounded.
reply=""
deadline=$((SECONDS + start_seconds))
while ((SECONDS < deadline)) && kill -0 "$server" 2>/dev/null; do
  reply=$(in_wine "$folder/charcount.exe" --timeout 2 --retries 0 notes.txt l 2>&1 | tr -d '\r')
  [[ $reply == Answer:* ]] && break
  sleep 1
done
[[ $reply == Answer:4 ]] && pass "the unpacked client and server under Wine: $reply" ||
  fail "no Answer:4 within ${start_seconds}s under Wine: '$reply'; server log: $(tail -n 5 "$scratch/server.log")"
reply=$(in_wine "$folder/charcount.exe" --timeout 5 notes.txt '\n' 2>&1 | tr -d '\r')
[[ $reply == Answer:2 ]] && pass "line feeds of CR LF lines: $reply" || fail "line feeds: '$reply', not Answer:2"

reply=$(in_wine "$folder/charcount.exe" --timeout 5 --stop 2>&1 | tr -d '\r')
pass "stop command: $reply"
status=""
deadline=$((SECONDS + stop_seconds))
while ((SECONDS < deadline)); do
  if ! kill -0 "$server" 2>/dev/null; then
    wait "$server"
    status=$?
    break
  fi
  sleep 0.2
done
[[ $status == 48 ]] && pass "the server ended with status 48 after the stop" ||
  fail "the server's status after the stop: ${status:-still running after ${stop_seconds}s}"

((failures)) && { echo "zip_test: $failures checks FAILED"; exit 1; }
echo "zip_test: every check passed"
