#!/usr/bin/env bash
# The whole black-box suite once with the server under valgrind memcheck: no
# invalid read or write, no use of uninitialised values, no definite leak,
# and no descriptor left open at exit but the server's UDP socket (which it
# keeps to the end by design).
#
#   tests/valgrind.sh [CTest regex of the tests to run, default: every black-box test]
#
# Left out by default: the tests that bound a reply's wait (a victim beside
# attackers, a reply not held by a large count, a change caught while
# counting), which valgrind's slowdown of 20 times and more breaks, and the
# one that starts the server with descriptors of its own (valgrind holds
# more), or ends it with reads stuck on purpose (it holds those files).
# Valgrind 3.19 does not know openat2 (it answers ENOSYS), so under it the
# server takes the path of kernels without openat2: every file read by the
# workers, nothing on the serving thread, io_uring never tried; the test of
# what is said when io_uring is refused is left out too. (The serving
# thread's own reads run under AddressSanitizer in ./test.sh.)
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v valgrind >/dev/null; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q valgrind
  else
    echo "valgrind.sh: valgrind is missing" >&2
    exit 1
  fi
fi

build=build-valgrind
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build" -j 2
logs="$PWD/$build/valgrind-logs"
rm -rf "$logs" && mkdir -p "$logs"

export CHARCOUNT_SERVER="valgrind --error-exitcode=99 --track-fds=yes --leak-check=full \
--suppressions=$PWD/tests/valgrind.supp \
--errors-for-leak-kinds=definite --log-file=$logs/server.%p.log $PWD/$build/charcount-server"
slowed='ThreadsStayBoundedAndTheExitCommand|ASmallRequestIsAnsweredWhileLargeFilesAreCounted|OthersAreAnsweredWhileReads|RepliesReadyAreNotHeldByALargeCount|FileChangedWhileBeingCounted|InheritedDescriptorsTest'
unknown_to_valgrind='WhereIoUringIsRefused'
if [ $# -gt 0 ]; then
  selection=(-R "$1")
else
  selection=(-R '^linux\.' -E "$slowed|$unknown_to_valgrind")
fi
(cd "$build" && ctest --output-on-failure -j 2 "${selection[@]}")

runs=0 failed=0
for log in "$logs"/server.*.log; do
  runs=$((runs + 1))
  problems=$(grep -E 'ERROR SUMMARY: [1-9]|Invalid (read|write)|uninitialised|definitely lost: [1-9]' "$log" || true)
  # Every descriptor still open at exit must be the server's socket (on port
  # 666 of every address, or where --port and --bind put it, IPv4 or IPv6), one it was
  # started with (valgrind's own log among them), or that of a host-name
  # lookup still waiting for a name server when the server ended, or the
  # serving thread's wake-up and signal descriptors. A server
  # interrupted in the middle of a count (on purpose, by a test) still holds
  # that file: its descriptors are not looked at.
  stray=
  grep -q 'terminating with default action of signal 2 (SIGINT)' "$log" ||
  stray=$(awk '/== Open / { open = $0; next }
               open != "" { if ($0 !~ /<inherited from parent>/ && open !~ /AF_INET socket [0-9]+: [0-9.]+:[0-9]+ / &&
                                open !~ /AF_INET6 socket [0-9]+: \[[^]]+\]:[0-9]+ / &&
                                $0 !~ / (eventfd|signalfd) \(/ &&
                                open !~ /AF_INET socket [0-9]+: .* <-> [0-9.]+:53$/) print open; open = "" }' "$log")
  if [ -n "$problems$stray" ]; then
    failed=$((failed + 1))
    echo "valgrind.sh: $log:" >&2
    printf '%s\n%s\n' "$problems" "$stray" >&2
  fi
done
reported=$(grep -l 'FILE DESCRIPTORS' "$logs"/server.*.log | wc -l)
echo "valgrind.sh: $runs server runs under memcheck, $reported with a descriptor report, $failed with problems"
[ "$failed" = 0 ] && [ "$runs" -gt 0 ]
