# Sourced by the benchmark scripts: small helpers for their figures.

# median < VALUES: the median of the numbers, one a line (the lower middle
# one of an even count).
median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# spread < VALUES: "median (least-most)" of the numbers, one a line, with
# FORMAT (printf, default %.0f) for each.
spread() {
    sort -g | awk -v f="${1:-%.0f}" '{v[NR] = $1} END {
        printf f " (" f "-" f ")\n", v[int((NR + 1) / 2)], v[1], v[NR]
    }'
}

# as_server_user CMD... &: runs CMD in place of the shell it is called in
# (so that $! is CMD's process: call it in the background), as the user the
# server serves as (nobody, which a server started as root becomes), still
# allowed to bind port 666; as is when not root. A baseline that takes the
# server's file steps takes them with the server's rights: root's lookups
# skip the permission checks an unprivileged user's pass through, and would
# be cheaper than the server's for that alone. BASELINE_USER=root keeps
# root, to see how much.
as_server_user() {
    if [ "$(id -u)" = 0 ] && [ "${BASELINE_USER:-}" != root ] && command -v setpriv >/dev/null 2>&1; then
        exec setpriv --reuid="$(id -u nobody)" --regid="$(id -g nobody)" --clear-groups \
            --inh-caps=+net_bind_service --ambient-caps=+net_bind_service "$@"
    fi
    exec "$@"
}

# processor_line: the processor, its cores and the kernel, for every report.
processor_line() {
    echo "processor: $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo), $(nproc) cores, $(uname -r)"
}

# have_gnuplot: whether gnuplot is there; as root, installs Debian's
# gnuplot-nox first when it is missing. Otherwise says how, and the caller
# draws no plot.
have_gnuplot() {
    command -v gnuplot >/dev/null 2>&1 && return 0
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
        echo "installing gnuplot-nox for the plot"
        DEBIAN_FRONTEND=noninteractive apt-get install -y gnuplot-nox >/dev/null 2>&1 ||
            { apt-get update >/dev/null 2>&1 &&
                DEBIAN_FRONTEND=noninteractive apt-get install -y gnuplot-nox >/dev/null 2>&1; } || true
        command -v gnuplot >/dev/null 2>&1 && return 0
    fi
    echo "no plot: gnuplot is missing (as root: apt-get install gnuplot-nox)"
    return 1
}
