#!/bin/sh
# A flood's share of the machine while another sender has 1 GiB counts done
# back to back: the rate of a flood of small requests (bench/batch_client,
# 32 in flight, from 127.0.0.2) alone, then beside the counts (one in flight,
# from 127.0.0.3, of a cached 1 GiB file), each RUNS times (default 3), with
# the ratio of each pair. The threads that count large files yield the
# processor to the serving thread; without that, on a machine with few
# processors, the flood loses its share to the counts.
#
#   bench/bulk_share.sh [BUILD_DIR]
#
# SERVER=COMMAND measures another server (an older build, or the Windows
# build under Wine, as in attacks.sh) with this build's client.
# REQUESTS (default 200000) is the flood's length.
set -eu
. "$(dirname "$0")/private-net.sh"

build=$(cd "${1:-build}" && pwd)
server=${SERVER:-$build/charcount-server}
client=$build/bench/batch_client
runs=${RUNS:-3}
requests=${REQUESTS:-200000}

work=$(mktemp -d)
chmod 755 "$work"
pid=
counts_pid=
cleanup() {
    [ -n "$counts_pid" ] && kill "$counts_pid" 2>/dev/null || true
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

printf 'The first line of a small file.\r\nThe second line.\r\nThe end.\r\n' >"$work/small.txt"
cr=$(printf '\r')
yes "The quick brown fox jumps over the lazy dog; sphinx of black quartz, judge my vow.$cr" |
    head -c 1073741824 >"$work/big.txt"
cat "$work/big.txt" >/dev/null

$server >/dev/null &
pid=$!
until "$client" --timeout=100 666 "$work/small.txt" e one 1 >/dev/null 2>&1; do sleep 0.1; done

flood_rate() {
    "$client" --from=127.0.0.2 666 "$work/small.txt" e closed 32 "$requests" | sed 's/.*rate=\([0-9]*\).*/\1/'
}

echo "processor: $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo), $(nproc) cores, $(uname -r)"
echo "server: $server"
printf '%-6s %12s %14s %8s\n' run alone beside_counts ratio
run=1
while [ "$run" -le "$runs" ]; do
    alone=$(flood_rate)
    "$client" --timeout=60000 --from=127.0.0.3 666 "$work/big.txt" x closed 1 1000000 >/dev/null 2>&1 &
    counts_pid=$!
    sleep 1
    beside=$(flood_rate)
    kill "$counts_pid" 2>/dev/null || true
    wait "$counts_pid" 2>/dev/null || true
    counts_pid=
    # Let the last count end before the next run.
    sleep 1
    printf '%-6s %12s %14s %8s\n' "$run" "$alone" "$beside" \
        "$(awk -v a="$alone" -v b="$beside" 'BEGIN { printf "%.2f", b / a }')"
    run=$((run + 1))
done
