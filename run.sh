#!/usr/bin/env bash
# Builds charcount-server (Release) if needed and runs it in the foreground,
# serving files relative to the current directory.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$here/build"

# On a fresh Debian machine, root gets the build tools installed first.
if ! command -v cmake >/dev/null || ! command -v g++ >/dev/null; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q cmake ninja-build g++ ||
      exit 1
  else
    echo "run.sh: needs cmake and g++ (as root: apt-get install cmake ninja-build g++)" >&2
    exit 1
  fi
fi
if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  generator=()
  command -v ninja >/dev/null && generator=(-G Ninja)
  cmake -S "$here" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DCHARCOUNT_TESTS=OFF >/dev/null ||
    exit 1
fi
cmake --build "$build" --target charcount-server >/dev/null || exit 1

server="$build/charcount-server"
"$server"
status=$?
# Status 255 is a start-up failure; say how to get the privilege when its
# lack is the likely cause.
unprivileged_ports_from=$(cat /proc/sys/net/ipv4/ip_unprivileged_port_start 2>/dev/null || echo 1024)
if [ "$status" = 255 ] && [ "$(id -u)" != 0 ] && [ "$unprivileged_ports_from" -gt 666 ] &&
   ! { command -v getcap >/dev/null && getcap "$server" | grep -q cap_net_bind_service; }; then
  cat >&2 <<ADVICE

UDP port 666 is a privileged port. Either run the server as root:
    sudo $server
or, better, let the binary bind it as an ordinary user:
    sudo setcap cap_net_bind_service=+ep $server
    $server
(rebuilding the binary drops the capability; set it again after a build)
ADVICE
fi
exit "$status"
