#!/bin/sh
# Small-file request rate of the real server (log going to a file) beside two
# baselines measured in the same run: a bare receive-and-reply loop (the
# ceiling for any UDP server here) and the same request loop in plain C that
# reads the file through stdio one character at a time. Prints requests per
# second, lost replies and the ratios.
#
#   bench/load.sh [BUILD_DIR]
#
# IN_FLIGHT (default 32), TOTAL requests per run (default 30000) and ROUNDS
# (default 5; the median rate is shown) tune it. The server answers a repeat
# for a settled file (unchanged for 20 ms on a local file system) from the
# counts it keeps; FRESH=1 touches the file every 10 ms, so that (nearly)
# every request is counted anew. Runs in a private network
# namespace (entered here), so port 666 is free and nothing leaves the machine.
set -eu

. "$(dirname "$0")/private-net.sh"

build=$(cd "${1:-build}" && pwd)
in_flight=${IN_FLIGHT:-32}
fresh=${FRESH:-0}
total=${TOTAL:-30000}
rounds=${ROUNDS:-5}
client=$build/bench/load_generator

work=$(mktemp -d)
# Open to the user that a server started as root becomes.
chmod 755 "$work"
pid=
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
    [ -n "${toucher:-}" ] && kill "$toucher" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

printf 'The first line of a small file.\r\nThe second line.\r\nThe end.\r\n' >"$work/small.txt"
toucher=
if [ "$fresh" = 1 ]; then
    while :; do touch "$work/small.txt"; sleep 0.01; done &
    toucher=$!
fi

# run NAME COMMAND...: starts the server command with its log in a file, waits
# until it answers, measures one load run, stops it; appends the rate to
# $work/NAME.rates and prints the run's line.
run() {
    name=$1
    shift
    "$@" >"$work/$name.log" &
    pid=$!
    until "$client" 666 "$work/small.txt" e 1 1 100 >/dev/null 2>&1; do sleep 0.1; done
    result=$("$client" 666 "$work/small.txt" e "$in_flight" "$total")
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    pid=
    printf '%-16s %s\n' "$name" "$result"
    printf '%s\n' "$result" | sed 's/.* rate=\([0-9]*\).*/\1/' >>"$work/$name.rates"
}

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

echo "machine: $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo), $(nproc) cores, $(uname -r)"
echo "$total requests per run, $in_flight in flight, $rounds rounds$([ "$fresh" = 1 ] && echo ', the file touched every 10 ms')"
i=0
while [ "$i" -lt "$rounds" ]; do
    run server "$build/charcount-server"
    run bare_loop "$build/bench/bare_reply_loop" 666
    run stdio_server "$build/bench/stdio_server" 666
    i=$((i + 1))
done
server=$(median <"$work/server.rates")
bare=$(median <"$work/bare_loop.rates")
stdio=$(median <"$work/stdio_server.rates")
awk -v s="$server" -v b="$bare" -v c="$stdio" 'BEGIN {
    printf "median requests/s: server %d, bare loop %d, stdio server %d\n", s, b, c
    printf "server / bare loop: %.2f   server / stdio server: %.2f\n", s / b, s / c
}'
