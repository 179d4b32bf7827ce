# Sourced by the benchmark scripts: re-runs the calling script in a private
# network namespace with only loopback up (unshare --net as root, in a user
# namespace otherwise), so port 666 is free and nothing leaves the machine.
# With private_mounts=1 set before it is sourced, in a private mount
# namespace too, where use_own_name_service can put name files of its own.
if [ -z "${CHARCOUNT_IN_PRIVATE_NET:-}" ]; then
    export CHARCOUNT_IN_PRIVATE_NET=1
    namespaces="--net"
    [ "${private_mounts:-0}" = 1 ] && namespaces="--net --mount"
    if [ "$(id -u)" = 0 ]; then ns="unshare $namespaces"; else ns="unshare --map-root-user $namespaces"; fi
    exec $ns sh "$0" "$@"
fi
ip link set lo up
[ "${private_mounts:-0}" = 1 ] && mount --make-rprivate /

# use_own_name_service DIR: names are asked of a name server on 127.0.0.53
# (the script's own), localhost comes from the hosts file, files before
# DNS: resolv.conf, hosts and nsswitch.conf written in DIR and mounted over
# /etc's (in the private mount namespace only).
use_own_name_service() {
    printf 'nameserver 127.0.0.53\n' >"$1/resolv.conf"
    printf '127.0.0.1 localhost\n' >"$1/hosts"
    printf 'hosts: files dns\n' >"$1/nsswitch.conf"
    for file in resolv.conf hosts nsswitch.conf; do mount --bind "$1/$file" "/etc/$file"; done
}
