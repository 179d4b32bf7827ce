#!/bin/sh
# Small-file request rate of the server (log going to a file) beside three
# baselines measured in the same rounds, every one driven by the same
# batched client (bench/batch_client: one sendmmsg for up to 32 requests,
# one recvmmsg for the replies waiting), so that each runs at its own speed:
#   same_steps   bench/same_steps_loop: the server's own file steps for each
#                request (lookup, check, reopen, read, closes, through
#                io_uring), a reply, and the server's log lines for each
#                request written once per batch, nothing else;
#                run as the user the server serves as (BASELINE_USER=root:
#                as root);
#   batched_bare bench/bare_reply_loop --batched: a fixed reply, no file;
#   plain_bare   bench/bare_reply_loop: the same, one datagram per call.
# Two workloads: 1000 different small files asked in turn (files), and one
# small file asked again and again (repeat); the server reads the file for
# every request in both. Then one request in flight (the one small file):
# the median time from a request to its reply. Prints every run's line, then
# for each figure the median of the rounds with their range, and the
# server's ratios to the same-steps loop (the server's own part) and to the
# batched bare loop (the socket's speed); the processor time the serving
# thread (the loops' one thread) spends per request in the closed runs
# (/proc/PID/task/PID/schedstat, in nanoseconds), and the server's ratio to
# the same-steps loop's; then, when strace is there, the
# server's system calls per request in each workload.
#
#   bench/load.sh [BUILD_DIR]
#
# SERVER=PATH measures another server binary (an older build, say) with this
# build's tools. IN_FLIGHT (default 32), TOTAL requests per run (40000),
# ONE_TOTAL requests of a run with one in flight (5000), ROUNDS (3; medians
# and ranges shown) and CALLS (requests of the strace run, 5000) tune it.
# Runs in a private network namespace (entered here), so port 666 is free
# and nothing leaves the machine.
set -eu

. "$(dirname "$0")/private-net.sh"
. "$(dirname "$0")/figures.sh"

build=$(cd "${1:-build}" && pwd)
server=${SERVER:-$build/charcount-server}
in_flight=${IN_FLIGHT:-32}
total=${TOTAL:-40000}
one_total=${ONE_TOTAL:-5000}
rounds=${ROUNDS:-3}
calls=${CALLS:-5000}
client=$build/bench/batch_client
bare=$build/bench/bare_reply_loop
same=$build/bench/same_steps_loop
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

# ask WORKLOAD MODE ARGS...: one run of the batched client.
ask() {
    case $1 in
    files) shift && "$client" --files="$file_count" 666 "$work/files/f%d.txt" e "$@" ;;
    repeat) shift && "$client" 666 "$work/small.txt" e "$@" ;;
    esac
}

# start NAME: starts the server or a baseline with its log in a file, and
# waits until it answers.
start() {
    case $1 in
    server) "$server" >"$work/server.log" & ;;
    same_steps) as_server_user "$same" 666 >"$work/server.log" & ;;
    batched_bare) "$bare" 666 --batched >"$work/server.log" & ;;
    plain_bare) "$bare" 666 >"$work/server.log" & ;;
    esac
    pid=$!
    until ask repeat one 1 >/dev/null 2>&1; do sleep 0.1; done
}
stop() {
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    pid=
}

# serving_ns PID: the processor time the process's first thread (the
# server's serving thread, a loop's only one) has had, in nanoseconds.
serving_ns() { cut -d' ' -f1 "/proc/$1/task/$1/schedstat"; }

# figure FILE KEY: the value of KEY= in the last line of FILE.
figure() { tail -n 1 "$1" | sed "s/.* $2=\([0-9.]*\).*/\1/"; }

processor_line
echo "server: $server"
echo "$total requests per run, $in_flight in flight, $rounds rounds; workloads: files ($file_count small files in turn), repeat (one small file); one: $one_total requests of the one file, one in flight"
targets="server same_steps batched_bare plain_bare"
round=0
while [ "$round" -lt "$rounds" ]; do
    for workload in files repeat; do
        for target in $targets; do
            start "$target"
            before=$(serving_ns "$pid")
            result=$(ask "$workload" closed "$in_flight" "$total" || true)
            after=$(serving_ns "$pid")
            stop
            cpu_us=$(awk -v a="$after" -v b="$before" -v n="$total" 'BEGIN {printf "%.3f", (a - b) / n / 1000}')
            printf '%-7s %-13s %s cpu_us=%s\n' "$workload" "$target" "$result" "$cpu_us"
            printf ' %s cpu_us=%s\n' "$result" "$cpu_us" >>"$work/$workload.$target"
        done
        awk -v s="$(figure "$work/$workload.server" rate)" -v m="$(figure "$work/$workload.same_steps" rate)" \
            -v b="$(figure "$work/$workload.batched_bare" rate)" \
            -v sc="$(figure "$work/$workload.server" cpu_us)" -v mc="$(figure "$work/$workload.same_steps" cpu_us)" \
            'BEGIN {printf "%.3f %.3f %.3f\n", s / m, s / b, sc / mc}' >>"$work/$workload.ratios"
    done
    for target in $targets; do
        start "$target"
        result=$(ask repeat one "$one_total" || true)
        stop
        printf '%-7s %-13s %s\n' one "$target" "$result"
        printf ' %s\n' "$result" >>"$work/one.$target"
    done
    awk -v s="$(figure "$work/one.server" median_us)" -v m="$(figure "$work/one.same_steps" median_us)" \
        -v b="$(figure "$work/one.batched_bare" median_us)" 'BEGIN {printf "%.3f %.3f\n", s / m, s / b}' \
        >>"$work/one.ratios"
    round=$((round + 1))
done

# all FILE KEY: every round's value of KEY=.
all() { sed "s/.* $2=\([0-9.]*\).*/\1/" "$1"; }
echo "medians of $rounds rounds (least-most):"
for workload in files repeat; do
    printf '%-7s requests/s:' "$workload"
    for target in $targets; do printf ' %s %s;' "$target" "$(all "$work/$workload.$target" rate | spread)"; done
    printf '\n%-7s server / same_steps: %s   server / batched_bare: %s\n' "$workload" \
        "$(cut -d' ' -f1 "$work/$workload.ratios" | spread %.2f)" \
        "$(cut -d' ' -f2 "$work/$workload.ratios" | spread %.2f)"
    printf '%-7s serving thread us per request:' "$workload"
    for target in server same_steps; do printf ' %s %s;' "$target" "$(all "$work/$workload.$target" cpu_us | spread %.2f)"; done
    printf '\n%-7s processor time server / same_steps: %s\n' "$workload" \
        "$(cut -d' ' -f3 "$work/$workload.ratios" | spread %.3f)"
done
printf 'one     median reply us:'
for target in $targets; do printf ' %s %s;' "$target" "$(all "$work/one.$target" median_us | spread %.1f)"; done
printf '\none     server / same_steps: %s   server / batched_bare: %s\n' \
    "$(cut -d' ' -f1 "$work/one.ratios" | spread %.2f)" "$(cut -d' ' -f2 "$work/one.ratios" | spread %.2f)"

command -v strace >/dev/null || { echo "strace not found: no system call counts"; exit 0; }
echo "server system calls per request ($calls requests, $in_flight in flight, strace -f -c over every thread):"
for workload in files repeat; do
    strace -f -c -o "$work/calls.txt" "$server" >"$work/server.log" &
    pid=$!
    until ask repeat one 1 >/dev/null 2>&1; do sleep 0.1; done
    ask "$workload" closed "$in_flight" "$calls" >/dev/null || true
    # The exit command ends the server, and strace writes its counts.
    "$client" 666 exit 0 one 1 >/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=
    awk -v n="$calls" -v label="$workload" -f "$(dirname "$0")/calls_per_request.awk" "$work/calls.txt"
done
