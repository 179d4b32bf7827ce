#!/bin/sh
# The server's resident memory (Rss of /proc/PID/smaps_rollup): idle, a
# second after start, and after a flood of REQUESTS requests from SOURCES
# forged sources (bench/forged_flood) with --reply-rate 100 on, each round a
# fresh server. Prints each round, then the median and range of the idle
# figure and of the growth. Also says how much of the idle figure is the
# service manager's library (libsystemd) and the libraries it brings, and
# the idle figure without --reply-rate.
#
#   bench/footprint.sh [BUILD_DIR]
#
# BUILD_DIR defaults to build (holding charcount-server and
# bench/forged_flood). ROUNDS=N sets the rounds (default 3), REQUESTS and
# SOURCES the flood (default 1000000 and 100000), RATE its pace (requests
# a second, default 100000). SERVER=PATH measures another server binary.
# Runs as root (the flood's raw socket) in a private network namespace
# (entered here).
set -eu

. "$(dirname "$0")/private-net.sh"

build=$(cd "${1:-build}" && pwd)
server=${SERVER:-$build/charcount-server}
flood=$build/bench/forged_flood
rounds=${ROUNDS:-3}
requests=${REQUESTS:-1000000}
sources=${SOURCES:-100000}
rate=${RATE:-100000}

work=$(mktemp -d)
# Open to the user that a server started as root becomes.
chmod 755 "$work"
printf 'eee\n' >"$work/text.txt"
chmod 644 "$work/text.txt"
server_pid=
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# A field of the process's smaps_rollup, in kB.
rollup() { awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/smaps_rollup"; }
# What libsystemd and the libraries it alone brings hold resident, in kB.
service_manager_kb() {
    awk '/^[0-9a-f]+-/ {name = $6}
         /^Rss:/ && name ~ /lib(systemd|gcrypt|gpg-error|zstd|lzma|lz4|cap)\.so/ {sum += $2}
         END {print sum + 0}' "/proc/$1/smaps"
}
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
range() { sort -n | awk 'NR == 1 {low = $1} {high = $1} END {printf "%s-%s", low, high}'; }

start_server() {
    (cd "$work" && exec "$server" "$@" >/dev/null 2>"$work/server.err") &
    server_pid=$!
    sleep 1
}
stop_server() {
    kill "$server_pid"
    wait "$server_pid" 2>/dev/null || true
    server_pid=
}

processor=$(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -n 1)
echo "processor: ${processor:-unknown}, $(nproc) cores, $(uname -r)"
echo "server: $server"
echo "flood: $requests requests from $sources forged sources at $rate a second, --reply-rate 100"

start_server
plain_idle=$(rollup "$server_pid" Rss)
stop_server

: >"$work/idle"
: >"$work/grown"
: >"$work/anon_grown"
printf '%-6s %10s %10s %10s %12s %10s\n' round "idle kB" "after kB" "grown kB" "anon grown" received
i=1
while [ "$i" -le "$rounds" ]; do
    start_server --reply-rate 100
    idle=$(rollup "$server_pid" Rss)
    idle_anon=$(rollup "$server_pid" Anonymous)
    manager=$(service_manager_kb "$server_pid")
    "$flood" 666 text.txt "$requests" "$sources" "$rate" >/dev/null
    sleep 1
    after=$(rollup "$server_pid" Rss)
    after_anon=$(rollup "$server_pid" Anonymous)
    stop_server
    received=$(sed -n 's/.*figures at exit: received \([0-9]*\).*/\1/p' "$work/server.err")
    printf '%-6s %10s %10s %10s %12s %10s\n' "$i" "$idle" "$after" $((after - idle)) \
        $((after_anon - idle_anon)) "${received:-?}"
    echo "$idle" >>"$work/idle"
    echo $((after - idle)) >>"$work/grown"
    echo $((after_anon - idle_anon)) >>"$work/anon_grown"
    i=$((i + 1))
done
echo "idle, --reply-rate 100: median $(median <"$work/idle") kB, range $(range <"$work/idle") kB"
echo "grown after the flood: median $(median <"$work/grown") kB, range $(range <"$work/grown") kB" \
    "(anonymous: median $(median <"$work/anon_grown") kB)"
echo "idle without --reply-rate: $plain_idle kB"
echo "of the idle figure, libsystemd and the libraries it brings: $manager kB"
