#!/usr/bin/env bash
# The shipped units under the real systemd: installs the build with
# `cmake --install` (prefix /usr/local) into a container that boots this
# machine's own systemd, and drives it as an operator would, with the
# project's own client from inside the container: the socket unit started,
# the request that starts the service answered, its status line, files
# outside /srv/charcount refused, a 64 MiB count, the figures and the log in
# the journal, the stop command, a start by the next request, systemctl stop;
# the socket unit's several sockets on one port (one per serving thread):
# bound by systemd, all handed over, requests from several senders' addresses
# answered, and the kernel's steering allowed under the service's sandbox.
# Then the same with the socket unit's IPv6 override.
#
#   units_test.sh BUILD_DIR
#
# Exits 77 (skipped) where no container can boot here, saying why.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/container.sh"

if (($# != 1)); then
  echo "usage: units_test.sh BUILD_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd) || exit 2

container_can_run || exit 77
trap container_cleanup EXIT
trap 'exit 130' INT TERM HUP

# Bounds of the waits: what systemd and the server guarantee, loose enough
# for a loaded machine. A server that answers nothing fails a few steps and
# ends the test well within CTest's time limit, so that the container is
# always powered off and unmounted.
reply_seconds=20        # a request's reply, the service's start included
big_reply_seconds=120   # the 64 MiB count
state_seconds=30        # a unit reaching a state, a line reaching the journal
most_failures=6

failures=0
step() { echo "--- $*"; }
pass() { echo "ok: $*"; }
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
  echo "    last lines of journalctl -u charcount-server:"
  container_exec journalctl -u charcount-server --no-pager -n 15 2>&1 | sed 's/^/    /'
  if ((failures >= most_failures)); then
    echo "units_test: $failures steps failed; the rest did not run"
    exit 1
  fi
}
# Ends the test at once: what follows cannot run.
give_up() {
  most_failures=0
  fail "$*"
}

# What the service and socket units report.
show() { container_exec systemctl show -p "$2" --value "$1"; }

# Waits until PROPERTY of UNIT is VALUE; true when it is.
wait_for_property() {
  local unit=$1 property=$2 value=$3 deadline=$((SECONDS + state_seconds))
  until [[ $(show "$unit" "$property") == "$value" ]]; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

# Asks the server (from inside the container) with the client, never
# retrying: a request that goes unanswered must fail the step, not be
# answered the second time. Prints the reply; returns the client's status.
ask() {  # HOST FILE CHAR [SECONDS]
  container_exec charcount --host "$1" --timeout "${4:-$reply_seconds}" --retries 0 "$2" "$3" 2>&1
}

# Checks that a request gets the reply expected.
expect_reply() {  # WHAT HOST FILE CHAR REPLY [SECONDS]
  local reply
  reply=$(ask "$2" "$3" "$4" "${6:-}")
  if [[ $reply == "$5" ]]; then pass "$1: $reply"; else fail "$1: got '$reply', expected '$5'"; fi
}

# The server's lines in the journal since its current start.
server_journal() {
  local invocation
  invocation=$(show charcount-server InvocationID)
  [[ -n $invocation ]] || return 1
  container_exec journalctl --no-pager -o cat _SYSTEMD_INVOCATION_ID="$invocation"
}

# Waits until the journal of the server's current start holds a line with
# TEXT, COUNT times (default once); true when it does.
wait_for_journal() {  # TEXT [COUNT]
  local deadline=$((SECONDS + state_seconds)) found
  while :; do
    found=$(server_journal | grep -cF -- "$1")
    ((found >= ${2:-1})) && return 0
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

# --- The machine -------------------------------------------------------------------

step "install into a container ($build, prefix /usr/local)"
container_create || give_up "no overlay of / to boot"
DESTDIR=$CONTAINER_ROOT cmake --install "$build" --prefix /usr/local >"$CONTAINER_SCRATCH/install.log" 2>&1 ||
  { cat "$CONTAINER_SCRATCH/install.log"; give_up "cmake --install"; }

# The files the operator serves, and files beside the folder that no name
# may reach: readable by everyone, so that only the confinement refuses them.
served=$CONTAINER_ROOT/srv/charcount
mkdir -p "$served/texts"
printf 'eleven sheep need seven green trees\n' >"$served/notes.txt"
printf 'three\r\nlines\r\nhere\r\n' >"$served/texts/crlf.txt"
# 8 Mi lines of seven e: 58 720 256 of them in 64 MiB.
yes eeeeeee | head -c $((64 << 20)) >"$served/big.txt"
printf 'eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee\n' >"$CONTAINER_ROOT/srv/outside.txt"
ln -s /srv/outside.txt "$served/link-out"
ln -s .. "$served/up"
chmod -R a+rX "$CONTAINER_ROOT/srv"
big_count=58720256

# How many sockets the shipped unit asks for: one per ListenDatagram= line,
# all on one port.
socket_unit=$CONTAINER_ROOT/usr/local/lib/systemd/system/charcount-server.socket
sockets=$(grep -c '^ListenDatagram=' "$socket_unit")
((sockets > 1)) && pass "the socket unit asks for $sockets sockets" ||
  fail "the socket unit asks for $sockets socket(s): one per serving thread, more than one"

# A program that attaches a classic BPF program to a group of two sockets on
# one port (SO_ATTACH_REUSEPORT_CBPF), as the server steers its sockets:
# run under the service's own sandbox below. Built with the machine's C
# compiler, which built the server.
probe_source=$CONTAINER_SCRATCH/steering_probe.c
cat >"$probe_source" <<'PROBE'
#include <errno.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

int main(void) {
    struct sockaddr_in local = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    socklen_t length = sizeof local;
    int group[2];
    const int on = 1;
    for (int i = 0; i < 2; ++i) {
        group[i] = socket(AF_INET, SOCK_DGRAM, 0);
        if (group[i] < 0 || setsockopt(group[i], SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
            bind(group[i], (struct sockaddr*)&local, sizeof local) != 0 ||
            getsockname(group[i], (struct sockaddr*)&local, &length) != 0) {
            printf("steering probe: no group of sockets: %s\n", strerror(errno));
            return 2;
        }
    }
    struct sock_filter first_socket[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
    const struct sock_fprog program = {1, first_socket};
    if (setsockopt(group[0], SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof program) != 0) {
        printf("steering probe: SO_ATTACH_REUSEPORT_CBPF refused: %s\n", strerror(errno));
        return 1;
    }
    printf("steering probe: SO_ATTACH_REUSEPORT_CBPF attached\n");
    return 0;
}
PROBE
mkdir -p "$CONTAINER_ROOT/usr/local/libexec"
"${CC:-cc}" -O2 -o "$CONTAINER_ROOT/usr/local/libexec/charcount-steering-probe" "$probe_source" ||
  fail "the steering probe does not build (${CC:-cc})"
# The service unit as installed, its sandbox whole, running the probe once.
sed -e 's|^ExecStart=.*|ExecStart=/usr/local/libexec/charcount-steering-probe|' \
    -e 's|^Type=notify|Type=oneshot|' -e '/^Requires=/d' -e '/^After=/d' -e '/^\[Install\]/,$d' \
    "$CONTAINER_ROOT/usr/local/lib/systemd/system/charcount-server.service" \
    >"$CONTAINER_ROOT/etc/systemd/system/charcount-steering-probe.service"

started=$SECONDS
container_boot || give_up "the container did not boot"
pass "booted in $((SECONDS - started)) s"

step "the kernel's steering of the sockets, under the service's sandbox"
if container_exec systemctl start charcount-steering-probe.service; then
  pass "$(container_exec journalctl -u charcount-steering-probe --no-pager -o cat | grep -F 'steering probe')"
else
  fail "under the service's sandbox: $(container_exec journalctl -u charcount-steering-probe --no-pager -o cat | tail -n 3)"
fi

# The files outside /srv/charcount, by every kind of name: each gets the
# error text (and the client's status 1), never a count.
check_confined() {  # HOST
  local name reply status
  for name in /srv/outside.txt ../outside.txt texts/../../outside.txt \
      ../../srv/outside.txt link-out up/outside.txt /etc/passwd; do
    reply=$(ask "$1" "$name" e)
    status=$?
    if ((status == 1)) && [[ $reply == "(Function)Can't open $name!" ]]; then
      pass "outside the folder, $name: $reply"
    else
      fail "outside the folder, $name: got '$reply' (client status $status), expected the error text"
    fi
  done
}

# The service runs with no capability, as no root.
check_unprivileged() {
  local pid status
  pid=$(show charcount-server MainPID)
  status=$(container_exec cat "/proc/$pid/status" 2>&1)
  if grep -qx $'CapEff:\t0000000000000000' <<<"$status"; then
    pass "no capability (CapEff 0)"
  else
    fail "capabilities of the service (pid $pid): $(grep -E '^(Cap|Uid)' <<<"$status" | tr '\n' ' ')"
  fi
  if grep -Eq $'^Uid:\t[1-9]' <<<"$status"; then
    pass "not root ($(grep '^Uid:' <<<"$status" | tr '\t' ' '))"
  else
    fail "the service runs as root: $(grep '^Uid:' <<<"$status")"
  fi
}

# The inodes of the UDP sockets bound to port 666 in the container, sorted.
port_sockets() {
  container_exec ss -Hulne 'sport = :666' | grep -o 'ino:[0-9]*' | cut -d: -f2 | sort -n
}

# systemd bound the unit's every socket to the port.
check_bound() {
  local bound
  bound=$(port_sockets | wc -l)
  ((bound == sockets)) && pass "systemd bound $bound sockets to port 666" ||
    give_up "$bound socket(s) bound to port 666, expected $sockets: $(container_exec ss -Hulne 'sport = :666')"
}

# The server was handed every one of them: LISTEN_FDS, and its descriptors 3
# on are those sockets.
check_handed_over() {
  local pid handed fd
  pid=$(show charcount-server MainPID)
  # The environment it was started with (the server removes the variables
  # from its own, not from this record).
  if container_exec sh -c "tr '\\0' '\\n' </proc/$pid/environ" | grep -qx "LISTEN_FDS=$sockets"; then
    pass "started with LISTEN_FDS=$sockets"
  else
    fail "not started with LISTEN_FDS=$sockets: $(container_exec sh -c "tr '\\0' ' ' </proc/$pid/environ")"
  fi
  handed=$(for ((fd = 3; fd < 3 + sockets; ++fd)); do
    container_exec readlink "/proc/$pid/fd/$fd" | sed -n 's/^socket:\[\([0-9]*\)\]$/\1/p'
  done | sort -n)
  if [[ -n $handed && $handed == "$(port_sockets)" ]]; then
    pass "its descriptors 3 to $((2 + sockets)) are the $sockets sockets of port 666"
  else
    fail "its descriptors 3 on ($(tr '\n' ' ' <<<"$handed")) are not the sockets of port 666 ($(port_sockets | tr '\n' ' '))"
  fi
  # The server steers each address to one socket, under the sandbox.
  if server_journal | grep -qF 'refused to steer'; then
    fail "steering refused: $(server_journal | grep -F 'refused to steer')"
  else
    pass "no steering refused in the journal"
  fi
}

# Requests from several senders' addresses, each from two ports (a run of
# the client each): the kernel spreads the senders over the sockets by
# their addresses, and every one is answered. Each address is put on the
# loopback alone (a /32, a /128): a request to it then leaves from it.
several_senders() {  # ADDRESS...
  local address from logged
  for address in "$@"; do
    container_exec ip address add "$address" dev lo 2>/dev/null
    for from in 1 2; do
      expect_reply "from $address, run $from" "$address" notes.txt e "Answer:13"
    done
    # Logged as sent from that address: [192.0.2.1:port], [[2001:db8::1]:port].
    [[ $address == *:* ]] && logged="[[$address]:" || logged="[$address:"
    wait_for_journal "$logged" 2 && pass "both logged from $address" ||
      fail "not logged twice from $address: $(server_journal | grep -F 'new DATAGRAM' | tail -n 3)"
  done
}

# The operator's steps, once for each way the socket is set. The request that
# starts the service goes to a second loopback address: a server that
# answered a queued datagram from the wrong address would not be heard by
# the client, which takes replies from the address it asked only.
operator_steps() {  # "enable --now"|restart HOST START_HOST SERVING SENDER...
  local verb=$1 host=$2 start_host=$3 serving=$4 reply
  local senders=("${@:5}")

  step "systemctl $verb charcount-server.socket"
  # shellcheck disable=SC2086 # the verb may be two words
  container_exec systemctl $verb charcount-server.socket ||
    give_up "systemctl $verb charcount-server.socket"
  if [[ $(show charcount-server.socket ActiveState) == active &&
        $(show charcount-server ActiveState) == inactive ]]; then
    pass "the socket listens, the service waits"
  else
    give_up "socket $(show charcount-server.socket ActiveState), service $(show charcount-server ActiveState)"
  fi
  check_bound

  step "the request that starts the service"
  expect_reply "first request, to $start_host" "$start_host" notes.txt e "Answer:13"
  if wait_for_property charcount-server ActiveState active; then
    pass "the service is active"
  else
    give_up "the service is $(show charcount-server ActiveState) ($(show charcount-server Result))"
  fi
  reply=$(container_exec systemctl status charcount-server --no-pager 2>&1)
  if grep -qF "Status: \"Serving $serving; " <<<"$reply"; then
    pass "status line: $(grep -F 'Status:' <<<"$reply" | cut -c 1-60)..."
  else
    fail "no status line 'Serving $serving' in systemctl status:"$'\n'"$reply"
  fi
  check_unprivileged
  check_handed_over

  step "more requests"
  expect_reply "second request" "$host" notes.txt s "Answer:3"
  expect_reply "text mode (CR LF read as LF), in a folder" "$host" texts/crlf.txt '\r' "Answer:0"
  check_confined "$host"
  expect_reply "a 64 MiB count" "$host" big.txt e "Answer:$big_count" "$big_reply_seconds"

  # To the main process alone, as docs/service.md says: the figures are its
  # own, and signalling the unit's every process once failed here with
  # "Failed to send signal SIGUSR1 to auxiliary processes: Input/output
  # error" though the server had it.
  step "systemctl kill --kill-whom=main -s USR1: the figures and the log in the journal"
  container_exec systemctl kill --kill-whom=main -s USR1 charcount-server ||
    fail "systemctl kill --kill-whom=main -s USR1"
  if wait_for_journal "charcount-server: figures: received 11, answered 11 (7 with the error text)"; then
    pass "figures in the journal"
  else
    fail "no figures line for 11 requests in the journal: $(server_journal | grep -F figures)"
  fi
  if wait_for_journal "(Function): file:big.txt, symbols = $big_count" &&
     wait_for_journal "Server:Answer:13"; then
    pass "the log in the journal"
  else
    fail "the requests' log is not in the journal"
  fi

  step "senders of several addresses, spread over the $sockets sockets"
  several_senders "${senders[@]}"

  step "charcount --stop"
  reply=$(container_exec charcount --host "$host" --timeout "$reply_seconds" --retries 0 --stop 2>&1)
  [[ $reply == "Exiting..." ]] && pass "stop answered: $reply" || fail "stop: got '$reply'"
  if wait_for_property charcount-server ActiveState inactive; then
    local result status
    result=$(show charcount-server Result)
    status=$(show charcount-server ExecMainStatus)
    if [[ $result == success && $status == 48 ]]; then
      pass "inactive, not failed, status 48"
    else
      fail "after the stop: result $result, status $status (expected success, 48)"
    fi
    wait_for_journal "Server:Exiting..." && pass "the stop in the journal" ||
      fail "no Server:Exiting... in the journal"
  else
    fail "the service is still $(show charcount-server ActiveState) after the stop"
  fi
  [[ $(show charcount-server.socket ActiveState) == active ]] && pass "the socket still listens" ||
    fail "the socket is $(show charcount-server.socket ActiveState) after the stop"

  step "a new request starts it again"
  expect_reply "request after the stop, to $start_host" "$start_host" notes.txt e "Answer:13"
  wait_for_property charcount-server ActiveState active && pass "active again" ||
    fail "the service is $(show charcount-server ActiveState) after the new request"
  expect_reply "and the next one" "$host" notes.txt s "Answer:3"

  step "systemctl stop charcount-server"
  container_exec systemctl stop charcount-server || fail "systemctl stop charcount-server"
  local state result
  state=$(show charcount-server ActiveState)
  result=$(show charcount-server Result)
  if [[ $state == inactive && $result == success ]] &&
     wait_for_journal "charcount-server: figures at exit: received 2, answered 2"; then
    pass "stopped cleanly (inactive, result success, its figures at exit in the journal)"
  else
    fail "after systemctl stop: $state, result $result"
  fi
  [[ $(show charcount-server.socket ActiveState) == active ]] && pass "the socket still listens" ||
    fail "the socket is $(show charcount-server.socket ActiveState) after systemctl stop"
}

step "IPv4, as installed"
operator_steps "enable --now" 127.0.0.1 127.0.0.2 0.0.0.0:666 127.0.0.{11..18}

# The drop-in that `systemctl edit charcount-server.socket` makes, then the
# socket restarted (docs/service.md): the line as many times as the unit
# has sockets.
step "the IPv6 override of the socket unit (IPv6 and IPv4 on the same sockets)"
container_exec mkdir -p /etc/systemd/system/charcount-server.socket.d
{
  printf '[Socket]\nListenDatagram=\n'
  for ((line = 0; line < sockets; ++line)); do printf 'ListenDatagram=[::]:666\n'; done
  printf 'BindIPv6Only=both\n'
} | container_exec tee /etc/systemd/system/charcount-server.socket.d/override.conf >/dev/null
container_exec systemctl daemon-reload || fail "systemctl daemon-reload"
operator_steps restart ::1 127.0.0.2 '[::]:666' fd00::{11..14} 127.0.0.{21..24}

if ((failures)); then
  echo "units_test: $failures step(s) failed"
  exit 1
fi
echo "units_test: every step passed"
