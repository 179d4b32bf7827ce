#!/bin/sh
# What a victim waits while others attack the server: the victim
# (bench/victim) asks for a small file from 127.0.0.1 every 10 ms for
# DURATION_MS, while, starting half a second in,
#   a. another sender asks, in one burst, for a cached 256 MiB file with 40
#      different characters;
#   b. 100 new senders (127.0.1.1 to 127.0.1.100) ask at once, while the name
#      server answers their reverse names after 90 ms;
#   c. 20 senders ask for a file whose reads never return (stuck.txt of the
#      tests' stalling file system, stalling_fs);
#   d. a sender asks for stuck.txt every 0.5 s while another (127.0.0.2)
#      floods the server with small requests, 32 in flight, at full rate;
#   e. 200 senders ask for stuck.txt at once, and the victim asks for a
#      1 MiB file, which the workers read, rather than the small one;
#   f. another sender (127.0.0.2) asks for a name of 500 folders that do
#      not exist ("a/a/.../a"), 32 in flight, at full rate;
#   g. the server's NOTIFY_SOCKET is a socket whose reader never reads, its
#      queue full from the start: every notification would wait.
# A run with no attack comes first. Each run has a server of its own, killed
# at its end (a server stuck in a read is killed too). Prints, for each, the
# victim's median, 99th percentile and worst wait over the replies that came
# and how many were lost, and the attacker's replies.
#
#   bench/attacks.sh [BUILD_DIR]
#
# SERVER=COMMAND measures another server (an older build, say, or the
# Windows build under Wine:
#   tests/windows/prepare-prefix.sh wine /tmp/wine-prefix
#   SERVER="$PWD/tests/windows/run-in-wine.sh wine /tmp/wine-prefix $PWD/build-win/charcount-server.exe"
# ) with this build's tools (bench/victim, bench/burst, bench/batch_client,
# bench/name_server).
# STALLING_FS=PATH names the stalling_fs program; by default BUILD_DIR's
# tests/stalling_fs, when built; without it attack c is skipped.
# DURATION_MS (5000) and GRACE_MS (1000, the victim's wait for its last
# replies) tune it; ATTACKS (default "none a b c d e f g") chooses the runs.
# Draws the victim's waits as docs/attacks.png with gnuplot (installed as
# root with apt-get when missing); PLOT=PATH draws it elsewhere, PLOT=- not
# at all. Runs in a private network and mount namespace (entered
# here): the name server, resolv.conf, hosts and nsswitch.conf are the
# script's own, and nothing leaves the machine.
set -eu

. "$(dirname "$0")/figures.sh"
# The plot's tool is installed before the private network is entered:
# nothing can be fetched from inside it.
[ -n "${CHARCOUNT_IN_PRIVATE_NET:-}" ] || [ "${PLOT:-}" = - ] || have_gnuplot >/dev/null || true
private_mounts=1
. "$(dirname "$0")/private-net.sh"

build=$(cd "${1:-build}" && pwd)
server=${SERVER:-$build/charcount-server}
stalling_fs=${STALLING_FS:-$build/tests/stalling_fs}
duration=${DURATION_MS:-5000}
attacks=${ATTACKS:-none a b c d e f g}
grace=${GRACE_MS:-1000}
plot=${PLOT:-$(cd "$(dirname "$0")/.." && pwd)/docs/attacks.png}
client=$build/bench/batch_client
server_prefix=
victim=$build/bench/victim
burst=$build/bench/burst

work=$(mktemp -d)
# Open to the user that a server started as root becomes.
chmod 755 "$work"
pid=
names_pid=
fs_pid=
attacker_pid=
reader_pid=
cleanup() {
    [ -n "$attacker_pid" ] && kill "$attacker_pid" 2>/dev/null || true
    [ -n "$reader_pid" ] && kill "$reader_pid" 2>/dev/null || true
    [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null || true
    [ -n "$names_pid" ] && kill "$names_pid" 2>/dev/null || true
    if [ -n "$fs_pid" ]; then
        kill "$fs_pid" 2>/dev/null || true
        wait "$fs_pid" 2>/dev/null || true
    fi
    umount -l "$work/stalling" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

use_own_name_service "$work"
"$build/bench/name_server" 127.0.0.53 90 >"$work/names.out" &
names_pid=$!
until grep -q listening "$work/names.out" 2>/dev/null; do sleep 0.05; done

printf 'The first line of a small file.\r\nThe second line.\r\nThe end.\r\n' >"$work/small.txt"
cr=$(printf '\r')
yes "The quick brown fox jumps over the lazy dog; sphinx of black quartz, judge my vow.$cr" |
    head -c 268435456 >"$work/large.txt"
# Cached: the attack reads from memory.
cat "$work/large.txt" >/dev/null
# The victim's file for attack e: larger than the serving thread reads itself.
head -c 1048576 "$work/large.txt" >"$work/medium.txt"
cat "$work/medium.txt" >/dev/null

stuck=
if [ -x "$stalling_fs" ]; then
    mkdir "$work/stalling"
    "$stalling_fs" "$work/stalling" 2>"$work/stalling.err" &
    fs_pid=$!
    tries=0
    until [ -f "$work/stalling/fast.txt" ] || [ "$tries" -ge 50 ]; do sleep 0.1; tries=$((tries + 1)); done
    [ -f "$work/stalling/fast.txt" ] && stuck=$work/stalling/stuck.txt
fi

# Attack f's name: "a/a/.../a", as long as a request's name may be.
deep_name=$(awk 'BEGIN { name = "a"; while (length(name) + 2 <= 1019) name = name "/a"; print name }')

# Attack f's attacker: a flood of the deep name from 127.0.0.2 until it is
# told to end.
deep_flood() {
    "$client" --from=127.0.0.2 666 "$deep_name" e closed 32 1000000000 >/dev/null 2>&1 &
    flood_pid=$!
    trap 'kill "$flood_pid" 2>/dev/null; echo "a flood of deep missing names from 127.0.0.2"; exit 0' TERM
    wait "$flood_pid"
}

# Attack g's notification socket: bound, its queue filled by the reader
# itself, never read.
notify_name=charcount-attack-g-$$
never_reading() {
    exec python3 -c '
import socket, sys, time
reader = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
reader.bind("\0" + sys.argv[1])
filler = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
filler.setblocking(False)
try:
    while True:
        filler.sendto(b"X", "\0" + sys.argv[1])
except BlockingIOError:
    pass
print("listening", flush=True)
time.sleep(3600)
' "$notify_name"
}

# Ends the server, by force when a stuck read holds it; says when SIGTERM
# did not end it within 2 s.
stop_server() {
    kill "$pid" 2>/dev/null || true
    tries=0
    while kill -0 "$pid" 2>/dev/null && [ "$tries" -lt 20 ]; do sleep 0.1; tries=$((tries + 1)); done
    kill -0 "$pid" 2>/dev/null && ended_by_force=1
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=
}

# Attack d's attacker: a flood from 127.0.0.2, and stuck.txt asked for
# every 0.5 s; both end when it is told to.
stuck_and_flood() {
    "$client" --from=127.0.0.2 666 "$work/small.txt" e closed 32 1000000000 >/dev/null 2>&1 &
    flood_pid=$!
    trap 'kill "$flood_pid" 2>/dev/null; echo "a flood from 127.0.0.2, stuck.txt every 0.5 s"; exit 0' TERM
    while :; do
        "$burst" 666 "$stuck" e 1 0 >/dev/null 2>&1
        sleep 0.5
    done
}

# attack NAME VICTIM_FILE [ATTACKER...]: starts a server, has the victim ask
# for VICTIM_FILE for the duration, with the attacker (a command, when
# given) started half a second in; prints the figures, and keeps them for
# the plot under the chosen run's letter.
attack() {
    name=$1
    victim_file=$2
    shift 2
    # Split into words: SERVER may be a command with arguments.
    $server_prefix $server >"$work/server.log" &
    pid=$!
    until "$client" --timeout=100 666 "$work/small.txt" e one 1 >/dev/null 2>&1; do sleep 0.1; done
    "$victim" 666 "$victim_file" "$duration" "$grace" >"$work/victim.out" &
    victim_pid=$!
    if [ $# -gt 0 ]; then
        sleep 0.5
        "$@" >"$work/burst.out" &
        attacker_pid=$!
    fi
    wait "$victim_pid" || true
    ended_by_force=
    stop_server
    attacker="-"
    if [ -n "$attacker_pid" ]; then
        kill "$attacker_pid" 2>/dev/null || true
        wait "$attacker_pid" 2>/dev/null || true
        attacker_pid=
        attacker=$(cat "$work/burst.out")
        [ -n "$attacker" ] || attacker="(no answer by the end)"
    fi
    # The new senders' names, as the name server gave them, in the log.
    named=$(grep -c '^+host-127-0-1-' "$work/server.log" || true)
    [ "$named" = 0 ] || attacker="$attacker, $named logged with their name"
    [ -z "$ended_by_force" ] || attacker="$attacker; SIGTERM did not end it within 2 s"
    sed 's/.*requests=\([0-9]*\) replies=[0-9]* lost=\([0-9]*\) median_ms=\([^ ]*\) p99_ms=\([^ ]*\) worst_ms=\([^ ]*\).*/\3 \4 \5 \2 \1/' \
        "$work/victim.out" | {
        read -r median p99 worst lost requests
        printf '%-40s %8s %8s %8s %5s/%-4s  %s\n' "$name" "$median" "$p99" "$worst" "$lost" "$requests" "$attacker"
        [ "$median" = - ] || echo "$chosen $median $p99 $worst" >>"$work/plot.dat"
    }
}

echo "processor: $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo), $(nproc) cores, $(uname -r)"
echo "server: $server"
echo "victim: a small file every 10 ms for $duration ms (+$grace ms for the last replies); waits in ms over the replies that came"
printf '%-40s %8s %8s %8s %10s  %s\n' attack median p99 worst lost attacker
for chosen in $attacks; do
    case $chosen in
    none) attack "none" "$work/small.txt" ;;
    a) attack "a. 40 counts of a 256 MiB file" "$work/small.txt" \
           "$burst" 666 "$work/large.txt" abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN 1 "$duration" ;;
    b) attack "b. 100 new senders, names after 90 ms" "$work/small.txt" \
           "$burst" 666 "$work/small.txt" e 100 "$duration" 127.0.1.1 ;;
    c | d | e)
        case $chosen in
        c) title="c. 20 reads that never return" ;;
        d) title="d. a stuck read every 0.5 s, and a flood" ;;
        e) title="e. 200 stuck reads; victim: 1 MiB files" ;;
        esac
        if [ -z "$stuck" ]; then
            if [ -x "$stalling_fs" ]; then
                echo "$title: skipped: $stalling_fs did not mount ($(head -c 200 "$work/stalling.err"))"
            else
                echo "$title: skipped: no stalling_fs (STALLING_FS=PATH, or build the tests)"
            fi
            continue
        fi
        case $chosen in
        c) attack "$title" "$work/small.txt" "$burst" 666 "$stuck" e 20 "$duration" ;;
        d) attack "$title" "$work/small.txt" stuck_and_flood ;;
        e) attack "$title" "$work/medium.txt" "$burst" 666 "$stuck" e 200 "$duration" ;;
        esac
        ;;
    f) attack "f. deep missing names at full rate" "$work/small.txt" deep_flood ;;
    g)
        never_reading >"$work/reader.out" &
        reader_pid=$!
        until grep -q listening "$work/reader.out" 2>/dev/null; do sleep 0.05; done
        server_prefix="env NOTIFY_SOCKET=@$notify_name"
        attack "g. a notification reader that never reads" "$work/small.txt"
        server_prefix=
        kill "$reader_pid" 2>/dev/null || true
        wait "$reader_pid" 2>/dev/null || true
        reader_pid=
        ;;
    *) echo "unknown attack: $chosen (none, a, b, c, d, e, f or g)" ;;
    esac
done

{ [ "$plot" = - ] || [ ! -s "$work/plot.dat" ]; } && exit 0
have_gnuplot || exit 0
gnuplot <<EOF
set terminal pngcairo size 800,420 font ",10"
set output "$plot"
set title "The victim's waits under each attack (bench/attacks.sh; none: no attack)"
set ylabel "wait for a reply (ms)"
set logscale y
set style data histogram
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set key top left
set grid ytics
plot "$work/plot.dat" using 2:xtic(1) title "median", "" using 3 title "99th percentile", "" using 4 title "worst"
EOF
echo "wrote $plot"
