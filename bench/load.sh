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
# (/proc/PID/task/TID/schedstat, in nanoseconds: the busiest thread of the
# run, which one client's requests all reach), the whole process's too
# (all_us), and the server's ratio to the same-steps loop's; then, when
# strace is there, the server's system calls per request in each workload.
#
# Every core serving: in the same rounds, the 1 000 files asked by TWO
# batched clients at once (IN_FLIGHT each, TOTAL each), sending from two
# loopback addresses that the kernel's steering by sender address hands to
# different sockets of a shared port (bench/steered_socket picks them), so
# that each client reaches its own serving thread:
#   server_1 / server_N           the server with 1 and with N serving
#                                 threads (--serving-threads; until the
#                                 server has the option, server_1 is the
#                                 server as it is and server_N is skipped);
#   same_steps_1 / same_steps_N   the same-steps loop with 1 and N threads
#                                 (--threads), N sockets on the port steered
#                                 the same way: the baseline.
# Prints the pair's total rate (both clients' replies over the longer
# client's time), the ratios server_N / server_1 (aim: at least 1.15) and
# server_N / same_steps_N (aim: at least 0.9), and the processor time per
# request of the serving threads (the sum over the threads the clients
# reach, the 1 or 2 busiest; threads_us= each one's part, which shows that
# the steering split the load) and of the whole process. Every closed run's
# line also gives the bytes of log written per request (log_bytes=). One
# request in flight is timed for server_1 too, beside the server as it
# starts by default (N threads), and the ratio of the two given.
#
#   bench/load.sh [BUILD_DIR]
#
# SERVER=PATH measures another server binary (an older build, say) with this
# build's tools. IN_FLIGHT (default 32), TOTAL requests per run (40000),
# ONE_TOTAL requests of a run with one in flight (5000), ROUNDS (3; medians
# and ranges shown) and CALLS (requests of the strace run, 5000) tune it;
# THREADS is N (the processors, at least 2, at most 16). On the 2-core
# machine, beside other sessions' builds, five rounds took 80 s (load
# average 3) and seven 170 s (load average 5 to 8).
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
steer=$build/bench/steered_socket
file_count=1000
threads=${THREADS:-$(nproc)}
[ "$threads" -ge 2 ] || threads=2
[ "$threads" -le 16 ] || threads=16
# Whether the server serves several threads yet.
serving_threads=no
"$server" --help 2>&1 | grep -q -- '--serving-threads' && serving_threads=yes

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

# The two clients' addresses: the first of 127.0.0.2 on, and the first after
# it that the steering hands to another of the N sockets.
first_sender=127.0.0.2
first_socket=$("$steer" "$threads" "$first_sender" | cut -d' ' -f2)
second_sender=
i=3
while [ "$i" -lt 255 ] && [ -z "$second_sender" ]; do
    socket=$("$steer" "$threads" "127.0.0.$i" | cut -d' ' -f2)
    [ "$socket" != "$first_socket" ] && second_sender=127.0.0.$i
    i=$((i + 1))
done
[ -n "$second_sender" ] || { echo "no two loopback addresses reach different sockets of $threads" >&2; exit 1; }

# ask WORKLOAD MODE ARGS...: one run of the batched client.
ask() {
    case $1 in
    files) shift && "$client" --files="$file_count" 666 "$work/files/f%d.txt" e "$@" ;;
    repeat) shift && "$client" 666 "$work/small.txt" e "$@" ;;
    esac
}

# ask_two: the 1 000 files asked by two clients at once, one from each
# sender address, IN_FLIGHT each; one line for the pair: the requests,
# replies and losses of both, the longer client's time, the total rate, and
# each client's own rate.
ask_two() {
    "$client" --from="$first_sender" --files="$file_count" 666 "$work/files/f%d.txt" e closed "$in_flight" "$total" \
        >"$work/first.out" &
    first=$!
    "$client" --from="$second_sender" --files="$file_count" 666 "$work/files/f%d.txt" e closed "$in_flight" "$total" \
        >"$work/second.out" &
    second=$!
    wait "$first" || true
    wait "$second" || true
    cat "$work/first.out" "$work/second.out" | awk '{
        for (i = 1; i <= NF; ++i) { split($i, kv, "="); v[kv[1]] += kv[2]; if (kv[1] == "seconds" && kv[2] > longest) longest = kv[2] }
        rates = rates (NR > 1 ? "/" : "") kv[2]
    } END {
        if (NR != 2 || longest == 0) { print "requests=0 replies=0 lost=0 seconds=0 rate=0 rates=-"; exit }
        printf "requests=%d replies=%d lost=%d seconds=%.6f rate=%.0f rates=%s\n",
            v["requests"], v["replies"], v["lost"], longest, v["replies"] / longest, rates
    }'
}

# start NAME: starts the server or a baseline with its log in a file, and
# waits until it answers.
start() {
    case $1 in
    server) "$server" >"$work/server.log" & ;;
    server_1)
        if [ "$serving_threads" = yes ]; then "$server" --serving-threads=1 >"$work/server.log" &
        else "$server" >"$work/server.log" &
        fi ;;
    server_N) "$server" --serving-threads="$threads" >"$work/server.log" & ;;
    same_steps | same_steps_1) as_server_user "$same" 666 >"$work/server.log" & ;;
    same_steps_N) as_server_user "$same" --threads="$threads" 666 >"$work/server.log" & ;;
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

# thread_times PID: each thread of the process and the processor time it
# has had, in nanoseconds, one "TID NS" a line.
thread_times() {
    for task in "/proc/$1/task/"*; do
        printf '%s %s\n' "${task##*/}" "$(cut -d' ' -f1 "$task/schedstat" 2>/dev/null || echo 0)"
    done
}

# thread_figures BEFORE AFTER SERVING REQUESTS: from two thread_times lists,
# the processor time per request in microseconds of the SERVING busiest
# threads together (cpu_us; a thread started between the two counts from
# nothing), each one's part (threads_us), and every thread's (all_us).
thread_figures() {
    awk 'NR == FNR {before[$1] = $2; next} {print $2 - before[$1]}' "$1" "$2" | sort -gr |
        awk -v k="$3" -v n="$4" '{all += $1}
            NR <= k {busy += $1; parts = parts (NR > 1 ? "/" : "") sprintf("%.2f", $1 / n / 1000)}
            END {printf "cpu_us=%.3f all_us=%.3f threads_us=%s\n", busy / n / 1000, all / n / 1000, parts}'
}

# figure FILE KEY: the value of KEY= in the last line of FILE.
figure() { tail -n 1 "$1" | sed "s/.* $2=\([0-9.]*\).*/\1/"; }
# figure_of LINE KEY: the value of KEY= in LINE.
figure_of() { echo " $1" | sed "s/.* $2=\([0-9.]*\).*/\1/"; }
# log_bytes RESULT: the bytes of log the run wrote per reply (its start and
# the first request's entry included), "log_bytes=N".
log_bytes() {
    awk -v size="$(wc -c <"$work/server.log")" -v n="$(figure_of "$1" replies)" \
        'BEGIN {printf "log_bytes=%.0f\n", (n > 0 ? size / n : 0)}'
}

processor_line
echo "server: $server"
echo "$total requests per run, $in_flight in flight, $rounds rounds; workloads: files ($file_count small files in turn), repeat (one small file); one: $one_total requests of the one file, one in flight"
echo "two: the files from $first_sender and $second_sender at once (sockets $first_socket and $("$steer" "$threads" "$second_sender" | cut -d' ' -f2) of $threads), $in_flight in flight and $total requests each; N = $threads"
targets="server same_steps batched_bare plain_bare"
two_targets="server_1 server_N same_steps_1 same_steps_N"
one_targets=$targets
if [ "$serving_threads" = no ]; then
    echo "the server has no --serving-threads: server_1 is the server as it is, server_N is not run"
    two_targets="server_1 same_steps_1 same_steps_N"
else
    one_targets="$targets server_1"
fi
# label TARGET: the target's name with N as the count.
label() { echo "$1" | sed "s/_N\$/_$threads/"; }
round=0
while [ "$round" -lt "$rounds" ]; do
    for workload in files repeat; do
        for target in $targets; do
            start "$target"
            thread_times "$pid" >"$work/before"
            result=$(ask "$workload" closed "$in_flight" "$total" || true)
            thread_times "$pid" >"$work/after"
            stop
            threads_line="$(thread_figures "$work/before" "$work/after" 1 "$total") $(log_bytes "$result")"
            printf '%-7s %-13s %s %s\n' "$workload" "$target" "$result" "$threads_line"
            printf ' %s %s\n' "$result" "$threads_line" >>"$work/$workload.$target"
        done
        awk -v s="$(figure "$work/$workload.server" rate)" -v m="$(figure "$work/$workload.same_steps" rate)" \
            -v b="$(figure "$work/$workload.batched_bare" rate)" \
            -v sc="$(figure "$work/$workload.server" cpu_us)" -v mc="$(figure "$work/$workload.same_steps" cpu_us)" \
            'BEGIN {printf "%.3f %.3f %.3f\n", s / m, s / b, sc / mc}' >>"$work/$workload.ratios"
    done
    for target in $two_targets; do
        start "$target"
        thread_times "$pid" >"$work/before"
        result=$(ask_two)
        thread_times "$pid" >"$work/after"
        stop
        case $target in *_N) serving=2 ;; *) serving=1 ;; esac
        threads_line="$(thread_figures "$work/before" "$work/after" "$serving" "$(figure_of "$result" replies)") $(log_bytes "$result")"
        printf '%-7s %-13s %s %s\n' two "$(label "$target")" "$result" "$threads_line"
        printf ' %s %s\n' "$result" "$threads_line" >>"$work/two.$target"
    done
    awk -v s1="$(figure "$work/two.server_1" rate)" -v m1="$(figure "$work/two.same_steps_1" rate)" \
        -v mn="$(figure "$work/two.same_steps_N" rate)" \
        -v sn="$([ "$serving_threads" = yes ] && figure "$work/two.server_N" rate || echo 0)" \
        'BEGIN {printf "%.3f %.3f %.3f %.3f\n", sn / s1, sn / mn, mn / m1, s1 / m1}' >>"$work/two.ratios"
    for target in $one_targets; do
        start "$target"
        result=$(ask repeat one "$one_total" || true)
        stop
        printf '%-7s %-13s %s\n' one "$target" "$result"
        printf ' %s\n' "$result" >>"$work/one.$target"
    done
    awk -v s="$(figure "$work/one.server" median_us)" -v m="$(figure "$work/one.same_steps" median_us)" \
        -v b="$(figure "$work/one.batched_bare" median_us)" \
        -v s1="$([ "$serving_threads" = yes ] && figure "$work/one.server_1" median_us || echo 0)" \
        'BEGIN {printf "%.3f %.3f %.3f\n", s / m, s / b, (s1 > 0 ? s / s1 : 0)}' >>"$work/one.ratios"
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
[ "$serving_threads" = yes ] &&
    printf 'one     server / server_1: %s\n' "$(cut -d' ' -f3 "$work/one.ratios" | spread %.2f)"
printf 'two     requests/s:'
for target in $two_targets; do printf ' %s %s;' "$(label "$target")" "$(all "$work/two.$target" rate | spread)"; done
printf '\n'
[ "$serving_threads" = yes ] &&
    printf 'two     server_%s / server_1: %s (aim 1.15)   server_%s / same_steps_%s: %s (aim 0.9)\n' \
        "$threads" "$(cut -d' ' -f1 "$work/two.ratios" | spread %.2f)" \
        "$threads" "$threads" "$(cut -d' ' -f2 "$work/two.ratios" | spread %.2f)"
printf 'two     same_steps_%s / same_steps_1: %s   server_1 / same_steps_1: %s\n' "$threads" \
    "$(cut -d' ' -f3 "$work/two.ratios" | spread %.2f)" "$(cut -d' ' -f4 "$work/two.ratios" | spread %.2f)"
printf 'two     serving threads us per request (their sum):'
for target in $two_targets; do printf ' %s %s;' "$(label "$target")" "$(all "$work/two.$target" cpu_us | spread %.2f)"; done
printf '\ntwo     whole process us per request:'
for target in $two_targets; do printf ' %s %s;' "$(label "$target")" "$(all "$work/two.$target" all_us | spread %.2f)"; done
printf '\n'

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
