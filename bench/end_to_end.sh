#!/bin/sh
# Times one request to the real server on a cached 1 GiB text file with CR LF
# line ends, for the symbols e, LF, CR and Ctrl-Z, beside the machine's read
# limit for the same file measured in the same round (bench/read_limit: one
# thread per processor, each reading its own stretch through a 128 KiB
# buffer, touching nothing) and `wc -l`. The server's time runs from the
# request to its reply as the client measures it. Prints the median of the
# rounds' ratios, server time / read limit (1.0 would be counting for free),
# and their range. Every request reads the file. Also prints the server's
# peak memory after a 64 MiB file and after the 1 GiB requests.
#
# COLD=1 measures a file not in the cache instead: before the server's
# request and before the read limit, the file's pages are dropped from the
# cache (dd iflag=nocache, this file alone), so both read it from the disk.
#
#   bench/end_to_end.sh [BUILD_DIR] [FILE]
#
# BUILD_DIR defaults to build (holding charcount-server,
# bench/load_generator and bench/read_limit); FILE defaults to /tmp/charcount-bench-1GiB.txt and is
# made when missing. Runs in a private network namespace (entered here), so
# port 666 is free and nothing leaves the machine. ROUNDS=N sets the repeats
# (default 5; the median is shown). SERVER=PATH measures another server binary
# (an older build, say) with this build's tools.
set -eu

. "$(dirname "$0")/private-net.sh"

build=$(cd "${1:-build}" && pwd)
file=${2:-/tmp/charcount-bench-1GiB.txt}
rounds=${ROUNDS:-5}
server=${SERVER:-$build/charcount-server}
client=$build/bench/load_generator
read_limit=$build/bench/read_limit
size=1073741824

if [ ! -f "$file" ] || [ "$(stat -c %s "$file")" != "$size" ]; then
    echo "making $file (1 GiB of text with CR LF line ends)"
    cr=$(printf '\r')
    yes "The quick brown fox jumps over the lazy dog; sphinx of black quartz, judge my vow.$cr" |
        head -c "$size" >"$file"
fi
file=$(cd "$(dirname "$file")" && pwd)/$(basename "$file")
cold=${COLD:-0}
# Drops the file's pages from the cache (cold) or makes sure they are all
# there (cached), before each contender.
prepare() {
    if [ "$cold" = 1 ]; then
        dd if="$file" iflag=nocache count=0 status=none
    else
        cat "$file" >/dev/null
    fi
}
prepare
prepare

work=$(mktemp -d)
# Open to the user that a server started as root becomes.
chmod 755 "$work"
server_pid=
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# Peak memory is first read after a 64 MiB file: large enough to be counted
# on every thread, filling every buffer the counter uses, so any growth after
# it comes from the file's size.
head -c 67108864 "$file" >"$work/small.txt"
"$server" >"$work/server.log" &
server_pid=$!
# Ready once it answers.
until "$client" 666 "$work/small.txt" e 1 1 100 >/dev/null 2>&1; do sleep 0.1; done
peak_small=$(awk '/VmHWM/ {print $2}' "/proc/$server_pid/status")

now() { date +%s%N; }
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
range() { sort -n | awk 'NR == 1 {low = $1} {high = $1} END {printf "%.2f-%.2f", low, high}'; }

processor=$(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -n 1)
echo "processor: ${processor:-unknown}, $(nproc) cores, $(uname -r)"
if [ "$cold" = 1 ]; then state="not cached, dropped before each contender"; else state=cached; fi
echo "file: $file ($size bytes, $state), $rounds rounds, medians shown"
printf '%-8s %12s %12s %8s %10s %12s   %s\n' symbol "server (ms)" "limit (ms)" "/limit" range "wc -l (ms)" reply
for symbol in e 10 13 26; do
    : >"$work/server.times"
    : >"$work/limit.times"
    : >"$work/wc.times"
    : >"$work/ratios"
    i=0
    while [ "$i" -lt "$rounds" ]; do
        # The time from the request to its reply, as the client measures it:
        # starting the client takes milliseconds here, and is not the server's.
        prepare
        reply=$("$client" 666 "$file" "$symbol" 1 1 600000)
        served=$(printf '%s\n' "$reply" | sed 's/.* median_us=\([0-9.]*\).*/\1/' |
            awk '{printf "%d", $1 * 1000}')
        prepare
        limit=$("$read_limit" "$file")
        prepare
        t2=$(now)
        lines=$(wc -l <"$file")
        t3=$(now)
        echo "$served" >>"$work/server.times"
        echo "$limit" >>"$work/limit.times"
        echo $((t3 - t2)) >>"$work/wc.times"
        awk -v s="$served" -v l="$limit" 'BEGIN {printf "%.4f\n", s / l}' >>"$work/ratios"
        i=$((i + 1))
    done
    case $symbol in 10) name=LF ;; 13) name=CR ;; 26) name=Ctrl-Z ;; *) name=$symbol ;; esac
    answer=$(printf '%s\n' "$reply" | sed 's/.*reply="\([^"]*\)\\n".*/\1/')
    awk -v n="$name" -v s="$(median <"$work/server.times")" -v l="$(median <"$work/limit.times")" \
        -v r="$(median <"$work/ratios")" -v g="$(range <"$work/ratios")" -v w="$(median <"$work/wc.times")" \
        -v a="$answer" -v c="$lines" \
        'BEGIN {printf "%-8s %12.1f %12.1f %8.2f %10s %12.1f   %s (wc -l: %s)\n", n, s / 1e6, l / 1e6, r, g, w / 1e6, a, c}'
done

peak_large=$(awk '/VmHWM/ {print $2}' "/proc/$server_pid/status")
echo "server peak memory (VmHWM): ${peak_small} kB after a 64 MiB file, ${peak_large} kB after the 1 GiB requests"
"$client" 666 exit 0 1 1 2000 >/dev/null || true
wait "$server_pid" 2>/dev/null || true
server_pid=
