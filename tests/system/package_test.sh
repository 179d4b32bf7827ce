#!/usr/bin/env bash
# The Debian package as an operator meets it: built with ./package.sh deb
# (lintian clean), installed with apt in a container that boots this
# machine's own systemd, then driven with the installed client:
#   - the socket is enabled and started by the installation alone, and a
#     request to port 666 is answered from a file put in /srv/charcount;
#   - installing the same package again (apt install --reinstall: the
#     package's upgrade path) keeps it answering;
#   - apt remove stops the socket and the service: nothing answers;
#   - apt purge leaves no unit, no unit link, no user or group, nothing of
#     the package in /srv/charcount, and the operator's file as it was;
#     with no file of the operator's there, the folder goes too.
#
#   package_test.sh SOURCE_DIR SCRATCH_DIR [DEB]
#
# Builds the package into SCRATCH_DIR unless DEB names one already built.
# Exits 77 (skipped) where no container can boot here, saying why.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/container.sh"

if (($# < 2 || $# > 3)); then
  echo "usage: package_test.sh SOURCE_DIR SCRATCH_DIR [DEB]" >&2
  exit 2
fi
source_dir=$(cd "$1" && pwd) || exit 2
scratch=$2
deb=${3:-}

container_can_run || exit 77
for tool in dpkg-buildpackage dh lintian; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (Debian: dpkg-dev, debhelper, lintian)"
    exit 77
  fi
done

# Bounds of the waits: what apt, systemd and the server guarantee, loose
# enough for a loaded machine.
apt_seconds=300          # one apt command, its maintainer scripts included
reply_seconds=30         # a request's reply, the service's start included
silence_seconds=3        # how long a request that must go unanswered is given

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

if [[ -z $deb ]]; then
  rm -rf "$scratch"
  mkdir -p "$scratch"
  deb=$("$source_dir/package.sh" deb "$scratch/deb" | tail -n 1)
  [[ -f $deb ]] || { echo "FAIL: ./package.sh deb made no package"; exit 1; }
fi
pass "built $(basename "$deb"), lintian clean"

trap container_cleanup EXIT
container_create || exit 1

# The package goes where apt's own user may read it, as an operator's
# folder would be.
work=/var/cache/charcount-package-test
mkdir -p "$CONTAINER_ROOT$work/build-deb"
cp "$deb" "$CONTAINER_ROOT$work/build-deb/"
# A machine image made for containers may forbid maintainer scripts to start
# services (Docker's images do, with a policy-rc.d that always says 101): an
# operator's machine has none.
rm -f "$CONTAINER_ROOT/usr/sbin/policy-rc.d"
container_boot || exit 1

in_container() { container_exec timeout "$apt_seconds" "$@"; }
# Runs an apt command line (the README's, with -y) in $work, as a shell
# there reads it; its output is shown when it fails.
apt_in_container() {
  local log=$scratch/apt.log
  if ! in_container env DEBIAN_FRONTEND=noninteractive sh -c "cd $work && $1" >"$log" 2>&1; then
    cat "$log"
    return 1
  fi
}
mkdir -p "$scratch"

# Asks the server in the container with the installed client; prints its
# reply. TIMEOUT_SECONDS and RETRIES bound the wait.
ask() {  # seconds retries file char
  container_exec timeout $(($1 * (1 + $2) + 10)) \
    charcount --timeout "$1" --retries "$2" "$3" "$4" 2>&1
}
units_state() {
  echo "socket $(container_exec systemctl is-active charcount-server.socket)," \
    "service $(container_exec systemctl is-active charcount-server.service)"
}
# The units' journal, once, after the first failed check that asked the
# server: what systemd and the server said.
journal_shown=no
show_journal() {
  [[ $journal_shown == yes ]] && return
  journal_shown=yes
  echo "--- the units' journal:"
  container_exec journalctl --no-pager -n 30 -u charcount-server.socket -u charcount-server.service
  echo "---"
}

# What the machine's users and groups are before the package comes.
accounts_before=$(container_exec sh -c 'getent passwd; getent group' | sort)

# --- installation ------------------------------------------------------------
if apt_in_container 'apt install -y ./build-deb/charcount-server_*.deb'; then
  pass "apt install ./build-deb/charcount-server_*.deb"
else
  fail "apt install ./build-deb/charcount-server_*.deb"
  exit 1
fi

enabled=$(container_exec systemctl is-enabled charcount-server.socket)
[[ $enabled == enabled ]] && pass "socket enabled on installation" ||
  fail "socket is $enabled after installation, not enabled"
active=$(container_exec systemctl is-active charcount-server.socket)
[[ $active == active ]] && pass "socket started on installation" ||
  fail "socket is $active after installation, not active"
readme=$(container_exec cat /srv/charcount/README 2>/dev/null)
[[ $readme == *charcount-server* ]] && pass "/srv/charcount/README: $readme" ||
  fail "no README in /srv/charcount"

# The operator's file: four l, and two line feeds (a CR LF counts as one).
container_exec sh -c 'printf "hello world\r\nlo\n" >/srv/charcount/notes.txt &&
                      chmod 0644 /srv/charcount/notes.txt'
reply=$(ask "$reply_seconds" 0 notes.txt l)
[[ $reply == Answer:4 ]] && pass "first request, from the operator's file: $reply" ||
  { fail "first request answered '$reply', not Answer:4 ($(units_state))"; show_journal; }
reply=$(ask "$reply_seconds" 0 notes.txt '\n')
[[ $reply == Answer:2 ]] && pass "second request: $reply" ||
  fail "second request answered '$reply', not Answer:2"

# --- installing it again: the upgrade path, the service running ---------------
active=$(container_exec systemctl is-active charcount-server.service)
[[ $active == active ]] && pass "service started by the first request" ||
  fail "service is $active after two requests, not active"
if apt_in_container 'apt install -y --reinstall ./build-deb/charcount-server_*.deb'; then
  pass "apt install --reinstall"
else
  fail "apt install --reinstall"
fi
reply=$(ask "$reply_seconds" 0 notes.txt l)
[[ $reply == Answer:4 ]] && pass "answered after the reinstallation: $reply" ||
  { fail "after the reinstallation answered '$reply', not Answer:4 ($(units_state))"; show_journal; }
enabled=$(container_exec systemctl is-enabled charcount-server.socket)
[[ $enabled == enabled ]] && pass "socket still enabled" ||
  fail "socket is $enabled after the reinstallation"

# --- removal -------------------------------------------------------------------
apt_in_container 'apt remove -y charcount-server' && pass "apt remove charcount-server" ||
  fail "apt remove charcount-server"
state=$(units_state)
[[ $state == "socket inactive, service inactive" ]] && pass "after removal: $state" ||
  fail "after removal: $state"
reply=$(ask "$silence_seconds" 0 notes.txt l)
[[ $reply != Answer:* ]] && pass "nothing answers after removal" ||
  fail "answered '$reply' after removal"

# --- purge -----------------------------------------------------------------------
apt_in_container 'apt purge -y charcount-server' && pass "apt purge charcount-server" ||
  fail "apt purge charcount-server"
status=$(container_exec dpkg-query -W -f '${Status}' charcount-server 2>/dev/null)
[[ -z $status || $status == *not-installed ]] && pass "package gone: ${status:-unknown}" ||
  fail "package left as: $status"
# Units, their links (enabled or masked), and deb-systemd-helper's records.
left=$(container_exec find /lib/systemd /usr/lib/systemd /etc/systemd /run/systemd/system \
  /var/lib/systemd/deb-systemd-helper-enabled /var/lib/systemd/deb-systemd-helper-masked \
  -name 'charcount-server*' 2>/dev/null)
[[ -z $left ]] && pass "no unit, link or record left" || fail "left after purge: $left"
known=$(container_exec systemctl list-unit-files --no-legend 'charcount*')
[[ -z $known ]] && pass "systemd knows no charcount unit" || fail "systemd still knows: $known"
accounts_after=$(container_exec sh -c 'getent passwd; getent group' | sort)
[[ $accounts_after == "$accounts_before" ]] && pass "no user or group left" ||
  fail "users or groups changed: $(diff <(echo "$accounts_before") <(echo "$accounts_after"))"
left=$(container_exec ls -A /srv/charcount 2>&1)
[[ $left == notes.txt ]] && pass "/srv/charcount holds the operator's file alone" ||
  fail "/srv/charcount after purge holds: $left"
content=$(container_exec cat /srv/charcount/notes.txt | od -An -c | tr -s ' ')
[[ $content == " h e l l o w o r l d \r \n l o \n" ]] && pass "the operator's file is unchanged" ||
  fail "the operator's file now reads: $content"

# --- installed and purged with no file of the operator's: nothing stays -----
container_exec rm /srv/charcount/notes.txt
apt_in_container 'apt install -y ./build-deb/charcount-server_*.deb' &&
  apt_in_container 'apt purge -y charcount-server' &&
  pass "installed and purged again" || fail "installing and purging again"
if container_exec test -e /srv/charcount; then
  fail "/srv/charcount stays after purge with nothing of the operator's: $(container_exec ls -A /srv/charcount)"
else
  pass "/srv/charcount gone with the package"
fi

if ((failures)); then
  echo "package_test: $failures checks FAILED"
  exit 1
fi
echo "package_test: every check passed"
