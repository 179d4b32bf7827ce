#!/bin/sh
# Reply time against load: requests sent at a fixed rate, whatever comes
# back (bench/batch_client open), to the server and to the same-steps loop
# (bench/same_steps_loop: the server's file steps and nothing of its own,
# run as the user the server serves as; BASELINE_USER=root: as root),
# at 10, 25, 50, 75, 90 and 100% of the server's peak rate, measured at the
# start of each round (the median of three runs, 32 in flight, the same
# workload). Workload: 1000 small files asked in turn. Each reply is timed
# from its request; prints every run's line, then for each rate the
# medians over the rounds (with their range) of the median and
# 99th-percentile reply times and the replies lost, and the server's p99
# over the loop's. Writes the table as docs/reply-time.md and draws
# docs/reply-time.png with gnuplot (installed as root with apt-get when
# missing).
#
#   bench/reply_time.sh [BUILD_DIR]
#
# SERVER=PATH measures another server binary. ROUNDS (3), SECONDS_PER_RATE
# (3), PERCENTS ("10 25 50 75 90 100") and OUT (docs, beside this script;
# "-" for no files) tune it. Runs in a private network namespace (entered
# here), so port 666 is free and nothing leaves the machine.
set -eu

. "$(dirname "$0")/figures.sh"
# The plot's tool is installed before the private network is entered:
# nothing can be fetched from inside it.
[ -n "${CHARCOUNT_IN_PRIVATE_NET:-}" ] || [ "${OUT:-}" = - ] || have_gnuplot >/dev/null || true
. "$(dirname "$0")/private-net.sh"

build=$(cd "${1:-build}" && pwd)
server=${SERVER:-$build/charcount-server}
rounds=${ROUNDS:-3}
seconds=${SECONDS_PER_RATE:-3}
percents=${PERCENTS:-10 25 50 75 90 100}
out=${OUT:-$(cd "$(dirname "$0")/.." && pwd)/docs}
client=$build/bench/batch_client
same=$build/bench/same_steps_loop
file_count=1000

work=$(mktemp -d)
chmod 755 "$work"
pid=
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

mkdir "$work/files"
printf 'The first line of a small file.\r\nThe second line.\r\nThe end.\r\n' >"$work/small.txt"
i=0
while [ "$i" -lt "$file_count" ]; do
    cp "$work/small.txt" "$work/files/f$i.txt"
    i=$((i + 1))
done

ask() { "$client" --files="$file_count" 666 "$work/files/f%d.txt" e "$@"; }
start() {
    case $1 in
    server) "$server" >"$work/server.log" & ;;
    same_steps) as_server_user "$same" 666 >"$work/server.log" & ;;
    esac
    pid=$!
    until ask one 1 >/dev/null 2>&1; do sleep 0.1; done
}
stop() {
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    pid=
}
value() { printf '%s\n' "$1" | sed "s/.* $2=\([0-9.]*\).*/\1/"; }

processor_line
echo "server: $server"
echo "$rounds rounds; $seconds s at each rate; $file_count small files in turn; reply times in us"
round=0
while [ "$round" -lt "$rounds" ]; do
    # The peak: the median of three closed runs, so that one run on a
    # moment's quiet machine does not set every rate of the round near the
    # server's capacity.
    start server
    for run in 1 2 3; do value "$(ask closed 32 40000 || true)" rate; done >"$work/peaks"
    stop
    peak=$(median <"$work/peaks")
    echo "round $((round + 1)): server peak $peak requests/s (of $(tr '\n' ' ' <"$work/peaks" | sed 's/ $//'))"
    for percent in $percents; do
        rate=$((peak * percent / 100))
        for target in server same_steps; do
            start "$target"
            result=$(ask open "$rate" "$seconds" || true)
            stop
            printf '%4s%% %-10s %s\n' "$percent" "$target" "$result"
            echo "$rate $(value "$result" median_us) $(value "$result" p99_us) $(value "$result" lost)" \
                >>"$work/$percent.$target"
        done
        awk -v s="$(tail -n 1 "$work/$percent.server" | cut -d' ' -f3)" \
            -v m="$(tail -n 1 "$work/$percent.same_steps" | cut -d' ' -f3)" \
            'BEGIN {printf "%.2f\n", s / m}' >>"$work/$percent.ratio"
    done
    round=$((round + 1))
done

column() { cut -d' ' -f"$2" "$1"; }
table=$work/table.md
{
    echo "| load | rate (req/s) | server median (us) | server p99 (us) | same-steps median (us) | same-steps p99 (us) | server p99 / same-steps p99 | lost (server, same-steps) |"
    echo "|---:|---:|---:|---:|---:|---:|---:|---:|"
    for percent in $percents; do
        printf '| %s%% | %s | %s | %s | %s | %s | %s | %s, %s |\n' "$percent" \
            "$(column "$work/$percent.server" 1 | spread)" \
            "$(column "$work/$percent.server" 2 | spread)" "$(column "$work/$percent.server" 3 | spread)" \
            "$(column "$work/$percent.same_steps" 2 | spread)" "$(column "$work/$percent.same_steps" 3 | spread)" \
            "$(spread %.2f <"$work/$percent.ratio")" \
            "$(column "$work/$percent.server" 4 | awk '{s += $1} END {print s}')" \
            "$(column "$work/$percent.same_steps" 4 | awk '{s += $1} END {print s}')"
    done
} >"$table"
echo "medians of $rounds rounds (least-most); lost: over all rounds"
cat "$table"

[ "$out" = - ] && exit 0
{
    echo "Reply time against load: \`bench/reply_time.sh\`, $rounds rounds of $seconds s at each rate, medians of the rounds (least-most)."
    echo "$(processor_line)."
    echo
    cat "$table"
} >"$out/reply-time.md"
# The plot's data: percent, then the medians of the server's median and p99
# and of the loop's.
for percent in $percents; do
    echo "$percent $(column "$work/$percent.server" 2 | median) $(column "$work/$percent.server" 3 | median)" \
        "$(column "$work/$percent.same_steps" 2 | median) $(column "$work/$percent.same_steps" 3 | median)"
done >"$work/plot.dat"
have_gnuplot || exit 0
gnuplot <<EOF
set terminal pngcairo size 800,480 font ",10"
set output "$out/reply-time.png"
set title "Reply time against load (1000 small files; medians of $rounds rounds)"
set xlabel "offered load, % of the server's peak rate"
set ylabel "reply time (microseconds)"
set logscale y
set key top left
set grid
plot "$work/plot.dat" using 1:3 with linespoints lw 2 pt 7 title "server p99", \
     "" using 1:5 with linespoints lw 2 pt 5 title "same-steps loop p99", \
     "" using 1:2 with linespoints lw 1 pt 6 dt 2 title "server median", \
     "" using 1:4 with linespoints lw 1 pt 4 dt 2 title "same-steps loop median"
EOF
echo "wrote $out/reply-time.md and $out/reply-time.png"
