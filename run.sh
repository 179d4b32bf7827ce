#!/usr/bin/env bash
# Builds charcount-server (Release) if needed and runs it in the foreground,
# serving files relative to the current directory.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$here/build"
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
if [ "$status" = 255 ] && [ "$(id -u)" != 0 ] &&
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
