#!/bin/sh
# What each way of confining --root costs: the small-file request rate of
# the server serving a folder with openat2 (lookups beneath the folder, the
# serving thread's quick reads on) against the same server with openat2
# refused (tests' refuse_calls), where it confines its reads with Landlock
# and every file goes to the count workers, as under the shipped unit.
# Rounds alternate the two; each round's ratio is taken within the round.
#
#   bench/confinement_cost.sh [BUILD_DIR]
#
# BUILD_DIR needs charcount-server, bench/batch_client and
# tests/refuse_calls (a build with the tests on). ROUNDS (5), TOTAL (40000),
# IN_FLIGHT (32) and FILES (1000) tune it. Runs in a private network
# namespace, so port 666 is free.
set -eu

. "$(dirname "$0")/private-net.sh"
. "$(dirname "$0")/figures.sh"

build=$(cd "${1:-build}" && pwd)
rounds=${ROUNDS:-5}
total=${TOTAL:-40000}
in_flight=${IN_FLIGHT:-32}
files=${FILES:-1000}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
chmod 755 "$scratch"
mkdir "$scratch/served"
i=0
while [ "$i" -lt "$files" ]; do
    printf 'the quick brown fox jumps over the lazy dog\n' >"$scratch/served/f$i.txt"
    i=$((i + 1))
done
chmod -R a+rX "$scratch/served"

# run_one LABEL [LAUNCHER...]: one closed run; prints its rate.
run_one() {
    label=$1
    shift
    (cd "$scratch" && exec "$@" "$build/charcount-server" --root served >/dev/null 2>&1) &
    server=$!
    sleep 0.5
    rate=$("$build/bench/batch_client" --files="$files" 666 'f%d.txt' e closed "$in_flight" "$total" |
        sed -n 's/.*rate=\([0-9.]*\).*/\1/p')
    "$build/bench/batch_client" 666 exit 0 one 1 >/dev/null 2>&1 || true
    wait "$server" 2>/dev/null || true
    echo "$label $rate"
}

processor_line
: >"$scratch/ratios"
: >"$scratch/openat2"
: >"$scratch/landlock"
round=1
while [ "$round" -le "$rounds" ]; do
    beneath=$(run_one openat2 | awk '{print $2}')
    landlocked=$(run_one landlock "$build/tests/refuse_calls" --errno=EPERM --call=openat2 | awk '{print $2}')
    echo "round $round: openat2 $beneath/s, Landlock $landlocked/s"
    echo "$beneath" >>"$scratch/openat2"
    echo "$landlocked" >>"$scratch/landlock"
    echo "$landlocked $beneath" | awk '{printf "%.3f\n", $1 / $2}' >>"$scratch/ratios"
    round=$((round + 1))
done
echo "openat2:  $(spread <"$scratch/openat2") requests/s"
echo "Landlock: $(spread <"$scratch/landlock") requests/s"
echo "Landlock / openat2: $(spread %.2f <"$scratch/ratios")"
