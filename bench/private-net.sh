# Sourced by the benchmark scripts: re-runs the calling script in a private
# network namespace with only loopback up (unshare --net as root, in a user
# namespace otherwise), so port 666 is free and nothing leaves the machine.
if [ -z "${CHARCOUNT_IN_PRIVATE_NET:-}" ]; then
    export CHARCOUNT_IN_PRIVATE_NET=1
    if [ "$(id -u)" = 0 ]; then ns="unshare --net"; else ns="unshare --map-root-user --net"; fi
    exec $ns sh "$0" "$@"
fi
ip link set lo up
