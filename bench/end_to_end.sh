#!/bin/sh
# Times one request to the real server on a cached 1 GiB text file with CR LF
# line ends, for the symbols e, LF, CR and Ctrl-Z, beside `wc -l` on the same
# file in the same run, and prints each ratio (server time / wc -l time; at
# most 1.0 means the server is no slower). Also prints the server's peak
# memory after a 1 MiB file and after the 1 GiB requests.
#
#   bench/end_to_end.sh [BUILD_DIR] [FILE]
#
# BUILD_DIR defaults to build (holding charcount-server and
# bench/load_generator); FILE defaults to /tmp/charcount-bench-1GiB.txt and is
# made when missing. Runs in a private network namespace (entered here), so
# port 666 is free and nothing leaves the machine. ROUNDS=N sets the repeats
# (default 5; the median is shown).
set -eu

. "$(dirname "$0")/private-net.sh"

build=$(cd "${1:-build}" && pwd)
file=${2:-/tmp/charcount-bench-1GiB.txt}
rounds=${ROUNDS:-5}
server=$build/charcount-server
client=$build/bench/load_generator
size=1073741824

if [ ! -f "$file" ] || [ "$(stat -c %s "$file")" != "$size" ]; then
    echo "making $file (1 GiB of text with CR LF line ends)"
    cr=$(printf '\r')
    yes "The quick brown fox jumps over the lazy dog; sphinx of black quartz, judge my vow.$cr" |
        head -c "$size" >"$file"
fi
file=$(cd "$(dirname "$file")" && pwd)/$(basename "$file")
# Cached: both contenders read from memory.
cat "$file" >/dev/null
cat "$file" >/dev/null

work=$(mktemp -d)
# Open to the user that a server started as root becomes.
chmod 755 "$work"
server_pid=
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# Peak memory is first read after a 1 MiB file: enough to fill every buffer
# the counter uses, so any growth after it comes from the file's size.
head -c 1048576 "$file" >"$work/small.txt"
"$server" >"$work/server.log" &
server_pid=$!
# Ready once it answers.
until "$client" 666 "$work/small.txt" e 1 1 100 >/dev/null 2>&1; do sleep 0.1; done
peak_small=$(awk '/VmHWM/ {print $2}' "/proc/$server_pid/status")

now() { date +%s%N; }
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

echo "machine: $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo), $(nproc) cores, $(uname -r)"
echo "file: $file ($size bytes), $rounds rounds, median shown"
printf '%-8s %14s %14s %8s   %s\n' symbol "server (ms)" "wc -l (ms)" ratio reply
for symbol in e 10 13 26; do
    : >"$work/server.times"
    : >"$work/wc.times"
    i=0
    while [ "$i" -lt "$rounds" ]; do
        t0=$(now)
        reply=$("$client" 666 "$file" "$symbol" 1 1 600000)
        t1=$(now)
        lines=$(wc -l <"$file")
        t2=$(now)
        echo $((t1 - t0)) >>"$work/server.times"
        echo $((t2 - t1)) >>"$work/wc.times"
        i=$((i + 1))
    done
    server_ns=$(median <"$work/server.times")
    wc_ns=$(median <"$work/wc.times")
    case $symbol in 10) name=LF ;; 13) name=CR ;; 26) name=Ctrl-Z ;; *) name=$symbol ;; esac
    answer=$(printf '%s\n' "$reply" | sed 's/.*reply="\([^"]*\)\\n".*/\1/')
    awk -v n="$name" -v s="$server_ns" -v w="$wc_ns" -v a="$answer" -v l="$lines" \
        'BEGIN {printf "%-8s %14.1f %14.1f %8.2f   %s (wc -l: %s)\n", n, s / 1e6, w / 1e6, s / w, a, l}'
done

peak_large=$(awk '/VmHWM/ {print $2}' "/proc/$server_pid/status")
echo "server peak memory (VmHWM): ${peak_small} kB after a 1 MiB file, ${peak_large} kB after the 1 GiB requests"
"$client" 666 exit 0 1 1 2000 >/dev/null || true
wait "$server_pid" 2>/dev/null || true
server_pid=
