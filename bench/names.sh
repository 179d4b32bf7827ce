#!/bin/sh
# Small-file request rate from a sender whose name comes from a name server
# (bench/name_server, answering every reverse query after DELAY_MS) beside
# the rate from localhost (named by the hosts file), in the same run, with the
# ratio; then, when strace is there, the system calls per request of each.
#
#   bench/names.sh [BUILD_DIR]
#
# SERVER=PATH measures another server binary (an older build, say) with this
# build's tools. DELAY_MS (default 1), IN_FLIGHT (8), TOTAL requests per run
# (30000) and ROUNDS (5; the median rate is shown) tune it. Runs in a private
# network and mount namespace (entered here): the name server, resolv.conf,
# hosts and nsswitch.conf are the script's own, and nothing leaves the machine.
set -eu

private_mounts=1
. "$(dirname "$0")/private-net.sh"

build=$(cd "${1:-build}" && pwd)
server=${SERVER:-$build/charcount-server}
delay=${DELAY_MS:-1}
in_flight=${IN_FLIGHT:-8}
total=${TOTAL:-30000}
rounds=${ROUNDS:-5}
client=$build/bench/batch_client
named_sender=127.0.0.2

work=$(mktemp -d)
# Open to the user that a server started as root becomes.
chmod 755 "$work"
pid=
names_pid=
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
    [ -n "$names_pid" ] && kill "$names_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

use_own_name_service "$work"
"$build/bench/name_server" 127.0.0.53 "$delay" >"$work/names.out" &
names_pid=$!
until grep -q listening "$work/names.out" 2>/dev/null; do sleep 0.05; done

printf 'The first line of a small file.\r\nThe second line.\r\nThe end.\r\n' >"$work/small.txt"

# start SENDER [COMMAND...]: starts the server (under COMMAND when given) with
# its log in a file, waits until it answers localhost, and has SENDER ask once,
# so that each contender is measured with its name known.
start() {
    first=$1
    shift
    "$@" "$server" >"$work/server.log" &
    pid=$!
    until "$client" --timeout=100 666 "$work/small.txt" e one 1 >/dev/null 2>&1; do sleep 0.1; done
    "$client" --timeout=2000 --from="$first" 666 "$work/small.txt" e one 1 >/dev/null
}
stop() {
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    pid=
}

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

echo "machine: $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo), $(nproc) cores, $(uname -r)"
echo "server: $server"
echo "$total requests per run, $in_flight in flight, $rounds rounds, names answered after $delay ms"
i=0
while [ "$i" -lt "$rounds" ]; do
    # Each goes first in every other round.
    senders="127.0.0.1 $named_sender"
    [ $((i % 2)) = 1 ] && senders="$named_sender 127.0.0.1"
    for sender in $senders; do
        start "$sender"
        result=$("$client" --from="$sender" 666 "$work/small.txt" e closed "$in_flight" "$total")
        stop
        if [ "$sender" = "$named_sender" ] && ! grep -q "+host-127-0-0-2.test \[$named_sender:" "$work/server.log"; then
            echo "note: the named sender was not logged with its name"
        fi
        printf '%-10s %s\n' "$sender" "$result"
        printf '%s\n' "$result" | sed 's/.* rate=\([0-9]*\).*/\1/' >>"$work/$sender.rates"
    done
    awk -v l="$(tail -n 1 "$work/127.0.0.1.rates")" -v n="$(tail -n 1 "$work/$named_sender.rates")" \
        'BEGIN {printf "%.3f\n", n / l}' >>"$work/ratios"
    i=$((i + 1))
done
local_rate=$(median <"$work/127.0.0.1.rates")
named_rate=$(median <"$work/$named_sender.rates")
ratio=$(median <"$work/ratios")
awk -v l="$local_rate" -v n="$named_rate" -v r="$ratio" 'BEGIN {
    printf "median requests/s: localhost %d, named sender %d\n", l, n
    printf "named / localhost: %.2f (median of the rounds\047 ratios; each round measures both)\n", r
}'

command -v strace >/dev/null || { echo "strace not found: no system call counts"; exit 0; }
calls=${CALLS:-5000}
echo "system calls per request ($calls requests, server under strace -f -c; calls made at least once per 10 requests):"
for sender in 127.0.0.1 "$named_sender"; do
    start "$sender" strace -f -c -o "$work/calls.txt"
    "$client" --timeout=2000 --from="$sender" 666 "$work/small.txt" e closed 1 "$calls" >/dev/null
    # The exit command ends the server, and strace writes its counts.
    "$client" --timeout=2000 666 exit 0 one 1 >/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=
    awk -v n="$calls" -v label="$sender" -f "$(dirname "$0")/calls_per_request.awk" "$work/calls.txt"
done
