#!/bin/sh
# Checks the systemd units, the service and its socket, with systemd-analyze
# verify, the service's ExecStart filled in with the server that was built.
# Skips (77) where systemd-analyze is missing.
# Usage: unit_check.sh UNIT_TEMPLATE SOCKET_UNIT SERVER_BINARY SCRATCH_DIR
set -eu
template=$1
socket_unit=$2
server=$3
scratch=$4
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "SKIP: systemd-analyze is not installed, the unit was not verified"
  exit 77
fi
rm -rf "$scratch"
mkdir -p "$scratch"
unit=$scratch/charcount-server.service
sed "s|@CHARCOUNT_SERVER_BIN@|$server|" "$template" >"$unit"
socket=$scratch/charcount-server.socket
cp "$socket_unit" "$socket"

# The settings the service relies on for its safety: no capability at all,
# its socket handed over by systemd, ready once it serves.
fail=0
for setting in DynamicUser=yes CapabilityBoundingSet= ProtectSystem=strict ProtectHome=yes \
    NoNewPrivileges=yes PrivateTmp=yes WorkingDirectory=/srv/charcount Type=notify \
    Requires=charcount-server.socket "ExecStart=$server --root /srv/charcount" \
    SystemCallErrorNumber=EPERM; do
  grep -qx "$setting" "$unit" || { echo "unit lacks $setting"; fail=1; }
done
if grep -q '^AmbientCapabilities=' "$unit"; then echo "unit grants a capability"; fail=1; fi
grep -qx 'ListenDatagram=0.0.0.0:666' "$socket" || { echo "socket is not UDP port 666"; fail=1; }
# One socket per serving thread, all on the port: the server refuses a set
# that does not share it.
grep -qx 'ReusePort=yes' "$socket" || { echo "socket lacks ReusePort=yes"; fail=1; }
# The datagram that starts the service must tell its local address too.
grep -qx 'PassPacketInfo=yes' "$socket" || { echo "socket lacks PassPacketInfo=yes"; fail=1; }
# The server confines itself with Landlock under the unit's filter.
grep -q '^SystemCallFilter=.*landlock_restrict_self' "$unit" ||
  { echo "unit's filter refuses Landlock"; fail=1; }

# Exit statuses: every status a stop command gives counts as success (48 for
# the default '0'), but a start-up failure stays one: the server's own (255)
# and those systemd gives before the server runs (the range its class
# "systemd" spans in systemd-analyze exit-status, 200 to 244 in systemd 252).
success=$(sed -n 's/^SuccessExitStatus=//p' "$unit" | tr ' ' '\n' | sort -n | tr '\n' ' ')
systemd_own=$(systemd-analyze exit-status 2>/dev/null | awk '$3 == "systemd" { print $2 }' |
  sort -n)
first=$(echo "$systemd_own" | head -n 1)
last=$(echo "$systemd_own" | grep -v '^255$' | tail -n 1)
[ -n "$first" ] && [ -n "$last" ] || { first=200; last=244; }
expected="$(seq -s ' ' 1 $((first - 1))) $(seq -s ' ' $((last + 1)) 254) "
if [ "$success" != "$expected" ]; then
  echo "SuccessExitStatus= is not every stop status but the start-up failures:"
  echo "  has:      $success"
  echo "  expected: $expected"
  fail=1
else
  echo "SuccessExitStatus=: every stop status but 255 and systemd's own $first to $last"
fi

# verify prints its findings on standard error and may exit 0 with
# warnings; any line about the unit file is a finding.
SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no "$unit" "$socket" \
  >"$scratch/verify.log" 2>&1 || fail=1
cat "$scratch/verify.log"
if grep -q 'charcount-server\.' "$scratch/verify.log"; then fail=1; fi
[ $fail = 0 ] && echo "systemd-analyze verify: no findings"

# The exposure rating of the sandbox, where this systemd can rate a unit file
# offline: it must stay in the two best bands (SAFE, OK).
rating=$(systemd-analyze security --offline=yes --no-pager "$unit" 2>/dev/null |
  grep 'Overall exposure level' || true)
if [ -n "$rating" ]; then
  echo "$rating"
  echo "$rating" | grep -Eq ': [0-9.]+ (SAFE|OK)' || { echo "exposure rating too high"; fail=1; }
fi
exit $fail
