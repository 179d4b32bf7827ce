#!/usr/bin/env bash
# Builds charcount-server and the charcount client (Release) if needed and
# runs the server in the foreground, serving files relative to the current
# directory. Its arguments go to the server (./run.sh --help lists them).
#
# Unless the arguments name an address (--bind), the server serves the
# loopback address 127.0.0.1 only: a first try exposes no file to the
# network. ./run.sh --bind 0.0.0.0 serves every address of the host.
# Unless they name a folder (--root), it serves the current directory alone
# (--root .): no name, absolute or with "..", reaches a file outside it.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$here/build"
server="$build/charcount-server"

# On a fresh Debian machine, root gets what the build needs installed first
# (build-packages.txt, the list ./test.sh installs too); anyone else is told
# the one command that installs it.
mapfile -t build_packages < <(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$here/build-packages.txt")
missing=()
if command -v dpkg-query >/dev/null; then
  for package in "${build_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$package")
  done
elif ! command -v cmake >/dev/null || ! command -v g++ >/dev/null; then
  echo "run.sh: needs CMake, a C++20 compiler, pkg-config, c-ares and liburing" >&2
  exit 1
fi
if ((${#missing[@]})); then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "run.sh: installing ${missing[*]}" >&2
    { apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"; } >&2 ||
      { echo "run.sh: could not install ${missing[*]}" >&2; exit 1; }
  else
    echo "run.sh: the build needs these packages; install them (as root) with:" >&2
    echo "    apt-get install ${missing[*]}" >&2
    exit 1
  fi
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The build is quiet when it succeeds; when it fails, its output says why.
build_log="$scratch/build.log"
if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  generator=()
  command -v ninja >/dev/null && generator=(-G Ninja)
  if ! cmake -S "$here" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
       -DCHARCOUNT_TESTS=OFF >"$build_log" 2>&1; then
    cat "$build_log" >&2
    echo "run.sh: configuring the build failed (see above)" >&2
    exit 1
  fi
fi
if ! cmake --build "$build" --target charcount-server charcount >"$build_log" 2>&1; then
  cat "$build_log" >&2
  echo "run.sh: the build failed (see above)" >&2
  exit 1
fi

# Loopback only, unless an address was asked for; nothing to say when the
# server is only asked for its help or version.
server_args=("$@")
names_address=no
names_root=no
only_asking=no
for argument in "$@"; do
  case $argument in
    --bind | --bind=*) names_address=yes ;;
    --root | --root=*) names_root=yes ;;
    -h | --help | --version) only_asking=yes ;;
  esac
done
if [ "$names_address" = no ]; then
  server_args=(--bind 127.0.0.1 "$@")
  [ "$only_asking" = no ] &&
    echo "run.sh: serving 127.0.0.1 only; ./run.sh --bind 0.0.0.0 serves every address" >&2
fi
if [ "$names_root" = no ]; then
  server_args=(--root . "${server_args[@]}")
  [ "$only_asking" = no ] &&
    echo "run.sh: serving the files under $PWD only; --root DIR serves another folder" >&2
fi
if [ "$(id -u)" = 0 ] && [ "$only_asking" = no ]; then
  cat >&2 <<WARNING
run.sh: warning: running as root. The server binds its port as root, then
serves as user nobody (--user NAME for another), so it counts only the files
that user may read. Better, run ./run.sh as an ordinary user after
    setcap cap_net_bind_service=+ep $server
WARNING
fi

# The log goes to standard output as it comes; tee hands a copy to a grep
# that keeps the "bind error" line, if any, to tell why a start-up failed.
log_copy="$scratch/log-copy"
bind_error_file="$scratch/bind-error"
mkfifo "$log_copy" || exit 1
grep -a '^bind error: ' <"$log_copy" >"$bind_error_file" &
kept=$!
"$server" "${server_args[@]}" | tee "$log_copy"
status=${PIPESTATUS[0]}
wait "$kept"
bind_error=$(sed -n '1s/^bind error: \([0-9]*\).*/\1/p' "$bind_error_file" 2>/dev/null)

# The bind was refused for lack of privilege (EACCES, or EPERM under some
# security modules): a port below ip_unprivileged_port_start needs root or
# the capability. Any other bind error (the port is taken, the address is not
# the host's) says enough by itself.
if [ "$status" = 255 ] && { [ "$bind_error" = 13 ] || [ "$bind_error" = 1 ]; }; then
  # The user's arguments as a shell would read them back, once as given and
  # once without their port (--port N, --port=N): the server takes the last
  # --port, but a suggestion that still names the refused port misleads.
  given=""
  other_than_port=""
  skip_value=no
  for argument in "$@"; do
    quoted=$(printf ' %q' "$argument")
    given+=$quoted
    if [ "$skip_value" = yes ]; then
      skip_value=no
      continue
    fi
    case $argument in
      --port) skip_value=yes ;;
      --port=*) ;;
      *) other_than_port+=$quoted ;;
    esac
  done
  unprivileged=$(cat /proc/sys/net/ipv4/ip_unprivileged_port_start 2>/dev/null || echo 1024)
  case $unprivileged in '' | *[!0-9]*) unprivileged=1024 ;; esac
  suggested=6666
  [ "$unprivileged" -gt "$suggested" ] && suggested=$unprivileged
  cat >&2 <<ADVICE

The port is privileged: an ordinary user may not bind it. Either let the
binary bind it (again after each rebuild that changes it):
    sudo setcap cap_net_bind_service=+ep $server
    ./run.sh$given
or start it as root (it serves as user nobody after the bind):
    sudo ./run.sh$given
or serve a port from $unprivileged up, and ask with charcount --port $suggested:
    ./run.sh --port $suggested$other_than_port
ADVICE
fi
exit "$status"
