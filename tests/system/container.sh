# The machine's own systemd booted in a container, for tests that drive
# installed units as an operator would. Source it from bash:
#
#   . tests/system/container.sh
#   container_can_run || exit 77
#   trap container_cleanup EXIT
#   container_create                      # exports CONTAINER_ROOT
#   DESTDIR=$CONTAINER_ROOT cmake --install BUILD --prefix /usr/local
#   container_boot                        # exports CONTAINER_PID
#   container_exec systemctl start some.socket
#
# The container's root is an overlay of this machine's / (its changes kept in
# a tmpfs of the scratch folder), so nothing the test installs or changes
# reaches the machine itself. It has a private network (only lo): port 666
# and every name lookup stay inside it. Every wait is bounded.

# Seconds to wait for the container's boot, and for its power-off.
: "${CONTAINER_BOOT_SECONDS:=180}"
: "${CONTAINER_POWEROFF_SECONDS:=60}"

CONTAINER_PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

# Units of the image that a test never needs, masked before boot beside
# every unit the machine's administrator enabled (the *.wants folders of
# /etc/systemd/system): consoles, timers and their jobs.
CONTAINER_MASKED_UNITS=(
  console-getty.service container-getty@.service getty@.service serial-getty@.service
  systemd-timesyncd.service systemd-pstore.service systemd-logind.service
  apt-daily.timer apt-daily-upgrade.timer dpkg-db-backup.timer man-db.timer
  e2scrub_all.timer e2scrub_reap.service fstrim.timer logrotate.timer
  systemd-tmpfiles-clean.timer cron.service ssh.service postgresql.service
  remote-fs.target machines.target
)

# Returns 0 where a container can boot here; otherwise prints "SKIP: <why>"
# and returns 1. Tries the overlay and a short systemd-nspawn run, so that a
# refusal shows here and not as a failed test.
container_can_run() {
  if [[ $(id -u) != 0 ]]; then
    echo "SKIP: not root (booting a container needs root)"
    return 1
  fi
  local tool
  for tool in systemd-nspawn nsenter mount umount; do
    if ! command -v "$tool" >/dev/null; then
      echo "SKIP: $tool is not installed (Debian: systemd-container, util-linux)"
      return 1
    fi
  done
  if [[ ! -x /lib/systemd/systemd ]]; then
    echo "SKIP: this machine's / has no systemd to boot (/lib/systemd/systemd)"
    return 1
  fi
  local probe status=0
  probe=$(mktemp -d) || { echo "SKIP: mktemp -d failed"; return 1; }
  if ! _container_mount_layers "$probe" 2>"$probe.err"; then
    echo "SKIP: cannot mount an overlay of /: $(tail -n 1 "$probe.err")"
    status=1
  elif ! timeout 60 unshare --mount --propagation private \
      sh -c 'mkdir -p /run/systemd/nspawn && mount -t tmpfs -o mode=0755 none /run/systemd/nspawn &&
             exec "$@"' container-probe \
      systemd-nspawn -q -D "$probe/root" --machine=charcount-probe --keep-unit --register=no \
      --private-network --console=pipe /bin/true </dev/null >"$probe.err" 2>&1; then
    echo "SKIP: systemd-nspawn refused to run a container: $(tail -n 1 "$probe.err")"
    status=1
  fi
  _container_unmount_layers "$probe"
  rm -rf --one-file-system "$probe" "$probe.err"
  return "$status"
}

# Mounts in DIR: a tmpfs (DIR/layers) holding the overlay's upper and work
# folders, and the overlay of / over it at DIR/root. The upper folder cannot
# sit on / itself: the kernel refuses layers nested in one another.
_container_mount_layers() {
  local dir=$1
  mkdir -p "$dir/layers" "$dir/root" &&
    mount -t tmpfs -o mode=0755 charcount-layers "$dir/layers" &&
    mkdir "$dir/layers/upper" "$dir/layers/work" &&
    mount -t overlay charcount-root \
      -o "lowerdir=/,upperdir=$dir/layers/upper,workdir=$dir/layers/work" "$dir/root"
}

_container_unmount_layers() {
  local dir=$1 mount_point
  for mount_point in "$dir/root" "$dir/layers"; do
    if mountpoint -q "$mount_point"; then
      umount "$mount_point" 2>/dev/null || umount -l "$mount_point"
    fi
  done
}

# Makes the scratch folder and the overlay of / at CONTAINER_ROOT (exported).
container_create() {
  CONTAINER_SCRATCH=$(mktemp -d) || return 1
  if ! _container_mount_layers "$CONTAINER_SCRATCH"; then
    echo "container_create: cannot mount the overlay of / in $CONTAINER_SCRATCH" >&2
    return 1
  fi
  export CONTAINER_ROOT=$CONTAINER_SCRATCH/root
  CONTAINER_LOG=$CONTAINER_SCRATCH/nspawn.log
  # A machine name of its own: two containers may boot at once.
  CONTAINER_NAME=charcount-${CONTAINER_SCRATCH##*.}
}

# The pid of a child of process PARENT, if it has one.
_container_child_of() {
  local parent=$1 stat fields ppid
  for stat in /proc/[0-9]*/stat; do
    fields=$(cat "$stat" 2>/dev/null) || continue
    # The name (field 2) may hold blanks: the state and the parent follow its
    # closing parenthesis.
    fields=${fields##*) }
    read -r _ ppid _ <<<"$fields"
    if [[ $ppid == "$parent" ]]; then
      stat=${stat#/proc/}
      echo "${stat%/stat}"
      return 0
    fi
  done
  return 1
}

# Masks the units no test needs, keeps the journal in memory, then boots the
# container's systemd with systemd-nspawn in the background; exports
# CONTAINER_PID (its init, as this machine sees it) and returns once
# `systemctl is-system-running` says running or degraded. On a failure prints
# why and the last lines of the container's console.
container_boot() {
  local etc=$CONTAINER_ROOT/etc/systemd/system wants unit
  for wants in "$etc"/*.wants; do
    [[ -d $wants ]] || continue
    for unit in "$wants"/*; do
      [[ -L $unit ]] && CONTAINER_MASKED_UNITS+=("$(basename "$unit")")
    done
  done
  for unit in "${CONTAINER_MASKED_UNITS[@]}"; do
    ln -sfn /dev/null "$etc/$unit"
  done
  # The journal in /run: no copy of this machine's journal files into the
  # overlay, and nothing left behind.
  mkdir -p "$CONTAINER_ROOT/etc/systemd/journald.conf.d"
  printf '[Journal]\nStorage=volatile\nRateLimitBurst=0\n' \
    >"$CONTAINER_ROOT/etc/systemd/journald.conf.d/charcount-test.conf"

  # In a mount namespace of its own, with a tmpfs where systemd-nspawn keeps
  # its locks and mount propagation folders: this machine's /run may be no
  # tmpfs, and nothing is left there. --keep-unit: no scope is asked of a
  # service manager this machine may not run. SYSTEMD_SECCOMP=0: no
  # system-call filter of systemd-nspawn's own over the whole container, so
  # that a service sees the calls this machine gives it, filtered by its unit
  # alone (systemd 252's list refuses Landlock's calls with EPERM, which no
  # machine booted for real does).
  SYSTEMD_SECCOMP=0 unshare --mount --propagation private \
    sh -c 'mkdir -p /run/systemd/nspawn && mount -t tmpfs -o mode=0755 none /run/systemd/nspawn &&
           exec "$@"' container-boot \
    systemd-nspawn -q -D "$CONTAINER_ROOT" --machine="$CONTAINER_NAME" --boot --keep-unit \
    --register=no --private-network --console=read-only </dev/null >"$CONTAINER_LOG" 2>&1 &
  CONTAINER_NSPAWN_PID=$!

  local deadline=$((SECONDS + CONTAINER_BOOT_SECONDS)) state=""
  CONTAINER_PID=""
  while ((SECONDS < deadline)); do
    if ! kill -0 "$CONTAINER_NSPAWN_PID" 2>/dev/null; then
      echo "container_boot: systemd-nspawn ended during the boot; its output:" >&2
      tail -n 30 "$CONTAINER_LOG" >&2
      return 1
    fi
    if [[ -z $CONTAINER_PID ]]; then
      CONTAINER_PID=$(_container_child_of "$CONTAINER_NSPAWN_PID") || CONTAINER_PID=""
      # The container's init runs /lib/systemd/systemd; before it execs, the
      # child is still systemd-nspawn's own.
      if [[ -n $CONTAINER_PID && $(readlink "/proc/$CONTAINER_PID/exe" 2>/dev/null) != */systemd ]]; then
        CONTAINER_PID=""
      fi
    fi
    if [[ -n $CONTAINER_PID ]]; then
      export CONTAINER_PID
      state=$(container_exec systemctl is-system-running 2>/dev/null) || true
      case $state in
        running | degraded) return 0 ;;
      esac
    fi
    sleep 0.5
  done
  echo "container_boot: not booted within ${CONTAINER_BOOT_SECONDS}s (state: ${state:-unknown}); its console:" >&2
  tail -n 30 "$CONTAINER_LOG" >&2
  [[ -n $CONTAINER_PID ]] && container_exec systemctl list-jobs --no-pager >&2 2>&1
  return 1
}

# Runs CMD... inside the container (every namespace of its init), with a
# plain environment.
container_exec() {
  nsenter -t "$CONTAINER_PID" -a \
    env -i PATH="$CONTAINER_PATH" LANG=C.UTF-8 SYSTEMD_PAGER= SYSTEMD_COLORS=0 "$@"
}

# Powers the container off (bounded, then killed), unmounts the overlay and
# removes the scratch folder. Safe to call twice, and before container_create.
container_cleanup() {
  if [[ -n ${CONTAINER_NSPAWN_PID:-} ]] && kill -0 "$CONTAINER_NSPAWN_PID" 2>/dev/null; then
    # systemd-nspawn answers SIGTERM by asking the container's init for an
    # orderly power-off.
    kill -TERM "$CONTAINER_NSPAWN_PID" 2>/dev/null
    local deadline=$((SECONDS + CONTAINER_POWEROFF_SECONDS))
    while kill -0 "$CONTAINER_NSPAWN_PID" 2>/dev/null && ((SECONDS < deadline)); do
      sleep 0.2
    done
    if kill -0 "$CONTAINER_NSPAWN_PID" 2>/dev/null; then
      echo "container_cleanup: no power-off within ${CONTAINER_POWEROFF_SECONDS}s; killed" >&2
      # Killing the container's init ends every process of its pid namespace.
      [[ -n ${CONTAINER_PID:-} ]] && kill -KILL "$CONTAINER_PID" 2>/dev/null
      kill -KILL "$CONTAINER_NSPAWN_PID" 2>/dev/null
    fi
    wait "$CONTAINER_NSPAWN_PID" 2>/dev/null
  fi
  CONTAINER_NSPAWN_PID=""
  CONTAINER_PID=""
  if [[ -n ${CONTAINER_SCRATCH:-} ]]; then
    _container_unmount_layers "$CONTAINER_SCRATCH"
    # Never into a mount left behind (the overlay shows all of /).
    rm -rf --one-file-system "$CONTAINER_SCRATCH"
  fi
  CONTAINER_SCRATCH=""
  CONTAINER_ROOT=""
}
