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
    printf '\n[exit status %s]\n' "$got"
    if [ "$got" != "$want" ]; then
        printf 'DEMO FAILED: expected exit status %s\n' "$want"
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

# ---- End of the demo ----
if [ "$failed" != 0 ]; then
    printf '\nThe demo did not go as expected.\n'
    exit 1
fi
printf '\nThe demo went as expected.\n'
