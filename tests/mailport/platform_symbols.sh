#!/usr/bin/env bash
# Which of the distribution's platform functions our library leaves in
# place. The platform names are those declared by c-client's platform
# headers and by our own os2port.h; of those the distribution defines, the
# ones our library does not export must be exactly the checked-in list, so
# that an override that goes missing (or a new one) is seen. Our library's
# whole export list must be exactly the checked-in one, so that an internal
# that leaks out (or an export that goes missing) is seen too.
#   usage: platform_symbols.sh OUR-LIBRARY OS2PORT-HEADER KEPT-LIST EXPORTED-LIST
set -u
export LC_ALL=C
ours=$1 header=$2 kept=$3 exported=$4
dist=/usr/lib/libc-client.so.2007e
inc=/usr/include/c-client
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0

names() { grep -v '^\s*#' "$@" | grep -oE '\b[A-Za-z_][A-Za-z0-9_]*\s*\(' | tr -d ' (' ; }
{
    names $inc/env.h $inc/env_unix.h $inc/fs.h $inc/ftl.h $inc/nl.h $inc/tcp.h $inc/sslio.h "$header"
    grep -E '^(int|char|long|void) \*?(P[A-Z]+|INWAIT|ssl_[a-z_]+) \(' $inc/mail.h | names
    sed -n 's/^#define [a-z_]* \([a-z_]*\)$/\1/p' $inc/os_lnx.h   # e.g. flock -> safe_flock
} | sort -u > "$tmp/declared"
nm -D --defined-only "$dist" | awk '{print $3}' | sort -u > "$tmp/dist"
# AddressSanitizer adds an __odr_asan.NAME marker for each exported datum.
nm -D --defined-only "$ours" | awk '$3 !~ /^__odr_asan/ {print $3}' | sort -u > "$tmp/ours"
comm -12 "$tmp/declared" "$tmp/dist" | comm -23 - "$tmp/ours" > "$tmp/left"
grep -v '^#' "$kept" | sort -u > "$tmp/kept"
if ! diff -u "$tmp/kept" "$tmp/left"; then
    echo "FAIL: the distribution's platform symbols left in place differ from $kept"
    status=1
fi

grep -v '^#' "$exported" | sort -u > "$tmp/exported"
if ! diff -u "$tmp/exported" "$tmp/ours"; then
    echo "FAIL: the library's exports differ from $exported"
    status=1
fi

# The callbacks that the distribution imports must reach our forwarders.
missing=$(nm -D --undefined-only "$dist" | awk '$2 ~ /^mm_/ {print $2}' | sort -u | comm -23 - "$tmp/ours")
[ -z "$missing" ] || { echo "FAIL: not exported: $missing"; status=1; }

# The account library's names and getuid stay inside: their record and
# meaning differ from the C library's, which the rest of the process keeps.
leaked=$(grep -xE 'getpw(nam|uid|ent)|setpwent|endpwent|fgetpwent|putpwent|getuid' "$tmp/ours")
[ -z "$leaked" ] || { echo "FAIL: exported: $leaked"; status=1; }
unbound=$(nm -D --undefined-only "$ours" | awk '{print $2}' | grep -E '^(getpw(nam|uid)|getuid)(@|$)')
[ -z "$unbound" ] || { echo "FAIL: taken from the C library: $unbound"; status=1; }

[ $status = 0 ] && echo "platform symbols as listed"
exit $status
