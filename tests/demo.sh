#!/bin/sh
# The demo behind `make demo`: sh tests/demo.sh <builddir>
#
# Everything runs on a fresh OS/2 drive tree under <builddir>/demo-drive, so
# nothing outside the build folder is touched. Each step says what it runs,
# shows what the program printed, and checks its exit status.
set -u

build=${1:-build}
bin=$(cd "$build/bin" && pwd) || exit 1
OS2_ROOT=$(cd "$build" && pwd)/demo-drive
OS2_BOOT_DRIVE=c
COMSPEC='c:\os2\cmd.exe'
export OS2_ROOT OS2_BOOT_DRIVE COMSPEC
unset USER

failed=0

section() {
    printf '\n==== %s ====\n' "$1"
}

# expect STATUS INPUT TOOL [ARG...]: runs TOOL from the build with INPUT (a
# printf format) on its standard input, and checks its exit status.
expect() {
    want=$1 input=$2 tool=$3
    shift 3
    printf '$ %s %s\n' "$tool" "$*"
    # shellcheck disable=SC2059
    printf "$input" | "$bin/$tool" "$@" 2>&1
    got=$?
    printf '\n'
    check_status "$want" "$got"
}

# check_status WANT GOT: shows the exit status and notes a mismatch.
check_status() {
    printf '[exit status %s]\n' "$2"
    if [ "$2" != "$1" ]; then
        printf 'DEMO FAILED: expected exit status %s\n' "$1"
        failed=1
    fi
}

section "A fresh boot drive c: in $OS2_ROOT"
rm -rf "$OS2_ROOT"
mkdir -p "$OS2_ROOT/c/etc"
ls -la "$OS2_ROOT/c"

# ---- The account tools ----

section "lysadd: add joe (answers piped in: password twice, full name, home, default shell)"
expect 0 'secret\nsecret\nJoe Smith\nc:\\home\\joe\n\n' lysadd joe

section "lysfn: show joe's entry"
expect 0 '' lysfn joe

section "lystest: the right password"
expect 0 'secret\n' lystest joe

section "lystest: a wrong password"
expect 1 'guess\n' lystest joe

section "lysch: change joe's password (old, new, new again)"
expect 0 'secret\nn3w-pass\nn3w-pass\n' lysch joe

section "lystest: the new password"
expect 0 'n3w-pass\n' lystest joe

section "lystest: the old one no longer works"
expect 1 'secret\n' lystest joe

section "The account file c:\\etc\\passwd"
cat "$OS2_ROOT/c/etc/passwd"

# ---- The mail server ----
# os2inetd listens on a free loopback port and starts the test mail server
# testimapd (a program on the library) for each connection; rsyslogd takes the
# syslog messages on \socket\syslog. Both are stopped at the end.

srv=$OS2_ROOT/../demo-server
rm -rf "$srv"
mkdir -p "$srv" "$OS2_ROOT/c/usr/local/ssl/certs" "$OS2_ROOT/c/socket" "$OS2_ROOT/c/home/joe/lists"
srv=$(cd "$srv" && pwd)
: > "$OS2_ROOT/c/home/joe/work"
: > "$OS2_ROOT/c/home/joe/lists/daily"
daemons=
stop_daemons() {
    for pid in $daemons; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
    daemons=
}
trap stop_daemons EXIT INT TERM

# wait_for FILE: up to 5 seconds for FILE to appear (non-empty for regular files).
wait_for() {
    n=0
    while [ ! -s "$1" ] && [ ! -S "$1" ] && [ $n -lt 100 ]; do sleep 0.05; n=$((n + 1)); done
}

section "The server certificate: c:\\usr\\local\\ssl\\certs\\imapd.pem (certificate and key)"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$srv/key.pem" -out "$srv/cert.pem" -days 2 \
    -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null
cat "$srv/cert.pem" "$srv/key.pem" > "$OS2_ROOT/c/usr/local/ssl/certs/imapd.pem"
openssl x509 -in "$srv/cert.pem" -noout -subject

section "rsyslogd on \\socket\\syslog ($OS2_ROOT/c/socket/syslog)"
cat > "$srv/rsyslog.conf" <<CONF
global(workDirectory="$srv")
module(load="imuxsock" SysSock.Use="off")
input(type="imuxsock" Socket="$OS2_ROOT/c/socket/syslog" CreatePath="on" RateLimit.Interval="0")
template(name="raw" type="string" string="%rawmsg%\n")
*.* action(type="omfile" file="$srv/syslog.out" template="raw")
CONF
rsyslogd -n -f "$srv/rsyslog.conf" -i "$srv/rsyslog.pid" > "$srv/rsyslogd.err" 2>&1 &
daemons="$daemons $!"
wait_for "$OS2_ROOT/c/socket/syslog"
ls -l "$OS2_ROOT/c/socket"

section "os2inetd starts testimapd for each connection"
"$bin/os2inetd" 0 "$bin/testimapd" --no-reverse-dns > "$srv/port" 2> "$srv/inetd.log" &
daemons="$daemons $!"
wait_for "$srv/port"
port=$(cat "$srv/port")
printf '$ os2inetd 0 testimapd --no-reverse-dns\nlistening on 127.0.0.1:%s\n' "$port"

# curl_login STATUS PASSWORD: curl forces STARTTLS, logs joe in and lists.
curl_login() {
    printf '$ curl --ssl-reqd --cacert cert.pem imap://127.0.0.1:%s/ -u joe:%s\n' "$port" "$2"
    curl -sS --max-time 20 --ssl-reqd --cacert "$srv/cert.pem" "imap://127.0.0.1:$port/" -u "joe:$2" 2>&1
    check_status "$1" $?
}

section "curl logs joe in over STARTTLS and lists his mailboxes"
curl_login 0 n3w-pass

section "curl with a wrong password: refused after the server's 3-second delay (67: login denied)"
curl_login 67 guess

section "The syslog line of the failed login"
n=0
while ! grep -q 'Login failed' "$srv/syslog.out" 2>/dev/null && [ $n -lt 100 ]; do sleep 0.05; n=$((n + 1)); done
if grep 'Login failed' "$srv/syslog.out"; then :; else
    printf 'DEMO FAILED: no syslog line\n'
    failed=1
fi

section "Stopping os2inetd and rsyslogd"
stop_daemons
printf 'stopped\n'

# ---- End of the demo ----
if [ "$failed" != 0 ]; then
    printf '\nThe demo did not go as expected.\n'
    exit 1
fi
printf '\nThe demo went as expected.\n'
