#!/bin/sh
# Server output under TLS: testimapd sends SIZE bytes (default 64 MiB) through
# PSOUTR in 64 KiB pieces and through single-byte PBOUT, and openssl s_server
# sends the same bytes as a file; each is timed by the same client, best of
# RUNS (default 5). Usage: sh bench/server/run.sh [BUILDDIR]
# With STRACE=1 each server runs under strace -c instead, and the system
# calls of its output (write, sendto, and the signal-mask calls around them)
# are counted per TLS record sent; nothing is timed.
set -eu
build=$(cd "${1:-build}" && pwd)
size=${SIZE:-67108864}
runs=${RUNS:-5}
work=$(mktemp -d)
inetd=
sserver=
cleanup() {
    [ -n "$inetd" ] && kill "$inetd" 2>/dev/null && wait "$inetd" 2>/dev/null
    [ -n "$sserver" ] && kill "$sserver" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

free_port() {
    perl -MIO::Socket::INET -e 'print IO::Socket::INET->new(Listen => 1, LocalAddr => "127.0.0.1:0")->sockport'
}

# A boot drive with one account and the server certificate.
root=$work/root
mkdir -p "$root/c/etc" "$root/c/home/bench" "$root/c/usr/local/ssl/certs" "$root/c/socket" "$root/c/tmp"
hash=$(perl -e "print crypt('benchpw', 'be')")
echo "bench:$hash:200:200:Bench:/dev/c/home/bench:/dev/c/os2/cmd.exe" > "$root/c/etc/passwd"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 \
    -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null
cat "$work/cert.pem" "$work/key.pem" > "$root/c/usr/local/ssl/certs/imapd.pem"
head -c "$size" /dev/zero | tr '\0' 'x' > "$work/blob"

tracer=
if [ "${STRACE:-0}" = 1 ]; then
    strace=$(command -v strace) || { echo "STRACE=1 needs strace" >&2; exit 1; }
    tracer="$strace -qq -c -o $work/trace -e trace=write,sendto,sendmsg,rt_sigprocmask,rt_sigpending,poll"
fi
OS2_ROOT=$root OS2_BOOT_DRIVE=c TMP=$root/c/tmp "$build/bin/os2inetd" 0 $tracer "$build/bin/testimapd" --no-reverse-dns \
    > "$work/port" 2> "$work/inetd.log" &
inetd=$!
while [ ! -s "$work/port" ]; do sleep 0.05; done
port=$(cat "$work/port")

if [ -n "$tracer" ]; then
    echo "payload $size bytes; the server's system calls per TLS record it sent"
    for mode in block byte; do
        rm -f "$work/trace"
        line=$("$build/bin/blastclient" imap "$port" "$work/cert.pem" bench benchpw $mode "$size")
        records=$(echo "$line" | awk '{print $9}')
        n=0
        while [ ! -s "$work/trace" ] && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
        awk -v r="$records" -v m="$mode" '$NF ~ /^(write|sendto|sendmsg|rt_sigprocmask|rt_sigpending|poll)$/ {
                calls[$NF] = $4; total += $4 }
            END { printf "%-6s %d records:", m, r
                  for (c in calls) printf " %s %.2f", c, calls[c] / r
                  printf ", total %.2f per record\n", total / r }' "$work/trace"
    done
    exit 0
fi

# best LABEL COMMAND...: runs it RUNS times, keeps the fastest line.
best() {
    label=$1; shift
    i=0; : > "$work/lines"
    while [ $i -lt "$runs" ]; do "$@" >> "$work/lines"; i=$((i + 1)); done
    line=$(sort -t' ' -k4,4g "$work/lines" | head -n 1)
    printf '%-22s %s\n' "$label" "$line"
    echo "$line" | awk '{print $4}' > "$work/t.$label"
}

echo "payload $size bytes, best of $runs runs each"
best "testimapd PSOUTR" "$build/bin/blastclient" imap "$port" "$work/cert.pem" bench benchpw block "$size"
best "testimapd PBOUT" "$build/bin/blastclient" imap "$port" "$work/cert.pem" bench benchpw byte "$size"
best "openssl s_server" sh -c '
    port=$(perl -MIO::Socket::INET -e "print IO::Socket::INET->new(Listen => 1, LocalAddr => q(127.0.0.1:0))->sockport")
    cd "$1" && openssl s_server -quiet -accept "127.0.0.1:$port" -cert cert.pem -key key.pem -WWW -naccept 1 \
        >/dev/null 2>&1 &
    pid=$!
    n=0
    until "$2" https "$port" "$1/cert.pem" blob "$3" 2>/dev/null; do
        n=$((n + 1)); [ $n -lt 100 ] || { kill $pid; exit 1; }; sleep 0.05
    done
    wait $pid' sh "$work" "$build/bin/blastclient" "$size"

t_block=$(cat "$work/t.testimapd PSOUTR"); t_byte=$(cat "$work/t.testimapd PBOUT"); t_ref=$(cat "$work/t.openssl s_server")
awk -v a="$t_block" -v b="$t_byte" -v r="$t_ref" 'BEGIN {
    printf "time ratios: PSOUTR/s_server %.2f, PBOUT/s_server %.2f, PBOUT/PSOUTR %.2f\n", a / r, b / r, b / a }'
