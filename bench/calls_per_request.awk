# Reads the table `strace -c` writes and prints, on one line, the system
# calls per request of those made at least once per 10 requests, and their
# sum: awk -v n=REQUESTS -v label=TEXT -f calls_per_request.awk FILE
$NF != "total" && $4 ~ /^[0-9]+$/ && $4 >= n / 10 {
    per = $4 / n; sum += per
    list = list sprintf(" %s %.2f", $NF, per)
}
END { printf "  %-10s %.2f:%s\n", label, sum, list }
