# Reads the table `strace -c` writes and prints, on one line, the system
# calls per request in all, and those made at least once per 10 requests:
# awk -v n=REQUESTS -v label=TEXT -f calls_per_request.awk FILE
$NF != "total" && $4 ~ /^[0-9]+$/ {
    all += $4 / n
    if ($4 >= n / 10) list = list sprintf(" %s %.2f", $NF, $4 / n)
}
END { printf "  %-10s %.2f in all; at least 0.1 each:%s\n", label, all, list }
