#!/bin/sh
# Small-file request rate of the server (log going to a file) beside two
# baselines measured in the same rounds: the bare receive-and-reply loop,
# plain (one recvfrom and one sendto per request) and batched (one recvmmsg
# of up to 32 and one sendmmsg per batch), the ceilings of a UDP server here.
# Two workloads: 1000 different small files asked in turn, and one small file
# asked again and again; the server reads the file for every request in both.
# Then one request in flight (the one small file): the median time from a
# request to its reply. Prints requests per second and lost replies of every
# run, then, for each workload, the median rates and the ratios server /
# batched loop and server / plain loop, and for one in flight the median
# reply times and their ratios; then, when strace is there, the server's
# system calls per request in each workload.
#
#   bench/load.sh [BUILD_DIR]
#
# SERVER=PATH measures another server binary (an older build, say) with this
# build's tools. IN_FLIGHT (default 32), TOTAL requests per run (30000),
# ONE_TOTAL requests of a run with one in flight (5000), ROUNDS (5; medians
# shown) and CALLS (requests of the strace run, 5000) tune it. Runs in a private network namespace (entered here), so port 666 is free
# and nothing leaves the machine.
set -eu

. "$(dirname "$0")/private-net.sh"

build=$(cd "${1:-build}" && pwd)
server=${SERVER:-$build/charcount-server}
in_flight=${IN_FLIGHT:-32}
total=${TOTAL:-30000}
one_total=${ONE_TOTAL:-5000}
rounds=${ROUNDS:-5}
calls=${CALLS:-5000}
client=$build/bench/load_generator
bare=$build/bench/bare_reply_loop
file_count=1000

work=$(mktemp -d)
# Open to the user that a server started as root becomes.
chmod 755 "$work"
pid=
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# Every file has the same content, so every reply is the same.
mkdir "$work/files"
printf 'The first line of a small file.\r\nThe second line.\r\nThe end.\r\n' >"$work/small.txt"
i=0
while [ "$i" -lt "$file_count" ]; do
    cp "$work/small.txt" "$work/files/f$i.txt"
    i=$((i + 1))
done

# ask WORKLOAD IN_FLIGHT TOTAL: one load run of the workload.
ask() {
    case $1 in
    files) "$client" --files="$file_count" 666 "$work/files/f%d.txt" e "$2" "$3" ;;
    repeat) "$client" 666 "$work/small.txt" e "$2" "$3" ;;
    esac
}

# start COMMAND...: starts a server command with its log in a file and waits
# until it answers.
start() {
    "$@" >"$work/server.log" &
    pid=$!
    until "$client" 666 "$work/small.txt" e 1 1 100 >/dev/null 2>&1; do sleep 0.1; done
}
stop() {
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    pid=
}

# run WORKLOAD NAME COMMAND...: measures one load run of the workload against
# the command; appends the rate to $work/WORKLOAD.NAME.rates and prints the
# run's line.
run() {
    workload=$1
    name=$2
    shift 2
    start "$@"
    result=$(ask "$workload" "$in_flight" "$total")
    stop
    printf '%-7s %-13s %s\n' "$workload" "$name" "$result"
    printf '%s\n' "$result" | sed 's/.* rate=\([0-9]*\).*/\1/' >>"$work/$workload.$name.rates"
}

# run_one NAME COMMAND...: one request in flight against the command; appends
# the median reply time to $work/one.NAME.us and prints the run's line.
run_one() {
    name=$1
    shift
    start "$@"
    result=$("$client" 666 "$work/small.txt" e 1 "$one_total")
    stop
    printf '%-7s %-13s %s\n' one "$name" "$result"
    printf '%s\n' "$result" | sed 's/.* median_us=\([0-9.]*\).*/\1/' >>"$work/one.$name.us"
}

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
last() { tail -n 1 "$work/$1.rates"; }

echo "processor: $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo), $(nproc) cores, $(uname -r)"
echo "server: $server"
echo "$total requests per run, $in_flight in flight, $rounds rounds; workloads: files ($file_count small files in turn), repeat (one small file); one: $one_total requests of the one file, one in flight"
i=0
while [ "$i" -lt "$rounds" ]; do
    for workload in files repeat; do
        run "$workload" server "$server"
        run "$workload" plain_loop "$bare" 666
        run "$workload" batched_loop "$bare" 666 --batched
        awk -v s="$(last "$workload.server")" -v b="$(last "$workload.batched_loop")" \
            -v p="$(last "$workload.plain_loop")" 'BEGIN {printf "%.3f %.3f\n", s / b, s / p}' \
            >>"$work/$workload.ratios"
    done
    run_one server "$server"
    run_one plain_loop "$bare" 666
    run_one batched_loop "$bare" 666 --batched
    awk -v s="$(tail -n 1 "$work/one.server.us")" -v b="$(tail -n 1 "$work/one.batched_loop.us")" \
        -v p="$(tail -n 1 "$work/one.plain_loop.us")" 'BEGIN {printf "%.3f %.3f\n", s / b, s / p}' \
        >>"$work/one.ratios"
    i=$((i + 1))
done
for workload in files repeat; do
    awk -v w="$workload" -v s="$(median <"$work/$workload.server.rates")" \
        -v b="$(median <"$work/$workload.batched_loop.rates")" \
        -v p="$(median <"$work/$workload.plain_loop.rates")" \
        -v rb="$(cut -d' ' -f1 "$work/$workload.ratios" | median)" \
        -v rp="$(cut -d' ' -f2 "$work/$workload.ratios" | median)" 'BEGIN {
        printf "%-7s median requests/s: server %d, batched loop %d, plain loop %d\n", w, s, b, p
        printf "%-7s server / batched loop: %.2f   server / plain loop: %.2f (medians of the rounds\047 ratios)\n", w, rb, rp
    }'
done

awk -v s="$(median <"$work/one.server.us")" -v b="$(median <"$work/one.batched_loop.us")" \
    -v p="$(median <"$work/one.plain_loop.us")" -v rb="$(cut -d' ' -f1 "$work/one.ratios" | median)" \
    -v rp="$(cut -d' ' -f2 "$work/one.ratios" | median)" 'BEGIN {
    printf "one     median reply us: server %.1f, batched loop %.1f, plain loop %.1f\n", s, b, p
    printf "one     server / batched loop: %.2f   server / plain loop: %.2f (reply times; medians of the rounds\047 ratios)\n", rb, rp
}'

command -v strace >/dev/null || { echo "strace not found: no system call counts"; exit 0; }
echo "server system calls per request ($calls requests, $in_flight in flight, strace -f -c over every thread):"
for workload in files repeat; do
    start strace -f -c -o "$work/calls.txt" "$server"
    ask "$workload" "$in_flight" "$calls" >/dev/null
    # The exit command ends the server, and strace writes its counts.
    "$client" 666 exit 0 1 1 2000 >/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=
    awk -v n="$calls" -v label="$workload" -f "$(dirname "$0")/calls_per_request.awk" "$work/calls.txt"
done
