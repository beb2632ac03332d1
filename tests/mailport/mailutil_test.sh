#!/usr/bin/env bash
# Debian's own c-client program, mailutil, on this layer: preloaded, with
# its home on drive C. Each step is a mailutil command line, its exit
# status and its exact output.
#   usage: mailutil_test.sh PRELOAD  (the library, behind anything that must
#                                     come first, as LD_PRELOAD takes it)
set -u
lib=$1
top=$(mktemp -d /tmp/mailutil.XXXXXX)
trap 'rm -rf "$top"' EXIT
root=$top/drives  # a name that escaped its drive would land beside it, in $top
mkdir -p "$root/c/home/joe" "$root/c/tmp"
export OS2_ROOT=$root OS2_BOOT_DRIVE=c HOME='c:\home\joe' TMP='c:\tmp'
unset TEMP MAILSPOOL

# Three messages in a traditional Unix mailbox to start from.
for i in 1 2 3; do
    printf 'From ann@example.org Mon Dec 21 10:00:0%d 2026\nFrom: ann@example.org\nSubject: m%d\n\nbody %d\n\n' $i $i $i
done > "$root/c/home/joe/incoming"

failures=0
as=  # a command that runs the steps as another user
step() {  # step STATUS EXPECTED-OUTPUT mailutil-arguments...
    local want_status=$1 want=$2
    shift 2
    local got status
    got=$($as env LD_PRELOAD=$lib timeout 10 mailutil "$@" 2>&1 </dev/null)
    status=$?
    if [ "$status" != "$want_status" ] || [ "$got" != "$want" ]; then
        echo "FAIL: ${as:+as nobody: }mailutil $*"
        echo "  status $status (want $want_status)"
        echo "  got:  $got"
        echo "  want: $want"
        failures=$((failures + 1))
    fi
}
mbx() { [ "$(head -c 5 "$root/c/home/joe/$1")" = "*mbx*" ] || { echo "FAIL: $1 is not mbx"; failures=$((failures + 1)); }; }

step 0 '3 new message(s) (3 unseen), 3 total in incoming' check incoming
# INBOX is the system inbox c:\home\joe\inbox: mail_create refuses the name
# (c-client's own rule), the first append makes it in mbx format.
step 0 'No new messages, 0 total in INBOX' check INBOX
step 1 "Can't create INBOX" create INBOX
step 0 '' append incoming INBOX
mbx inbox
step 0 '3 new message(s) (3 unseen), 3 total in INBOX' check INBOX
step 0 '' copy INBOX frominbox
step 0 '3 new message(s) (3 unseen), 3 total in frominbox' check frominbox
step 1 '3 message(s) purged' prune INBOX ALL   # mailutil's prune exits 1 all the same
step 0 'No new messages, 0 total in INBOX' check INBOX
step 0 '' create work
step 0 'No new messages, 0 total in work' check work
step 0 '' create 'c:\home\joe\drive'
step 0 'No new messages, 0 total in c:\home\joe\drive' check 'c:\home\joe\drive'
step 0 '' copy incoming saved
step 0 '3 new message(s) (3 unseen), 3 total in saved' check saved
step 0 '' copy 'c:\home\joe\incoming' 'c:\home\joe\saved2'
step 0 '3 new message(s) (3 unseen), 3 total in c:\home\joe\saved2' check 'c:\home\joe\saved2'
step 0 '3 new message(s) (3 unseen), 3 total in saved2' check saved2
step 0 '' append saved 'c:\home\joe\work'
step 0 '3 new message(s) (3 unseen), 3 total in work' check work
step 1 "Can't create mailbox node c:\\home\\joe\\saved2: File exists" copy saved 'c:\home\joe\saved2'
step 1 "Can't get status of mailbox nosuch: no such mailbox" check nosuch
for box in work drive saved saved2; do mbx $box; done

# Two mailutil processes append to one mailbox at once, 5 times 50 messages
# each, by one name and then by two spellings of it: all 500 arrive each time.
for p in 1 2; do
    for i in $(seq 50); do
        printf 'From ann@example.org Mon Dec 21 10:00:00 2026\nSubject: %s %d\n\nbody\n\n' $p $i
    done > "$root/c/home/joe/batch$p"
done
for second in shared 'C:\home\joe\shared'; do
    rm -f "$root/c/home/joe/shared"
    step 0 '' create shared
    pids=()
    for p in 1 2; do
        box=shared; [ $p = 2 ] && box=$second
        (for i in 1 2 3 4 5; do
            LD_PRELOAD=$lib timeout 20 mailutil append batch$p "$box" </dev/null ||
                { echo "FAIL: append $i to $box"; exit 1; }
        done) &
        pids+=($!)
    done
    for pid in "${pids[@]}"; do wait "$pid" || failures=$((failures + 1)); done
    step 0 '500 new message(s) (500 unseen), 500 total in shared' check shared
done
# No lock file is left behind.
left=$(ls -A "$root/c/tmp")
[ -z "$left" ] || { echo "FAIL: lock files left in TMP: $left"; failures=$((failures + 1)); }

# ".." stops at a drive's root, as on OS/2: no name reaches the host's files.
up='..\..\..\..\..\..\..\..'  # more than enough to reach the host's root
step 1 "Can't get status of mailbox c:\\$up\\etc\\passwd: no such mailbox" check "c:\\$up\\etc\\passwd"
step 0 '' create 'c:/../../outside/x'
[ -f "$root/c/outside/x" ] && [ ! -e "$root/outside" ] && [ ! -e "$top/outside" ] ||
    { echo "FAIL: c:/../../outside/x is not c:\outside\x"; failures=$((failures + 1)); }

# An ordinary user (when the test runs as root) in a home of its own creates,
# appends to and reads its mailboxes, the system inbox among them.
nobody='setpriv --reuid=65534 --regid=65534 --clear-groups'
if [ "$(id -u)" != 0 ]; then
    echo "ordinary-user steps skipped: not root"
elif ! $nobody test -r "${lib##*:}"; then
    echo "ordinary-user steps skipped: nobody cannot read ${lib##*:}"
else
    chmod 755 "$top"
    chown -R 65534:65534 "$root/c/home/joe"
    chmod 1777 "$root/c/tmp"
    rm -f "$root/c/home/joe/inbox"
    as=$nobody
    step 0 '' create own
    step 0 '' append incoming own
    step 0 '3 new message(s) (3 unseen), 3 total in own' check own
    step 0 '' append own INBOX
    step 0 '3 new message(s) (3 unseen), 3 total in INBOX' check INBOX
    as=
    [ "$(stat -c %a:%U "$root/c/home/joe/own" 2>&1)" = 600:nobody ] ||
        { echo "FAIL: own is $(stat -c %a:%U "$root/c/home/joe/own" 2>&1)"; failures=$((failures + 1)); }
fi

[ $failures = 0 ] && echo "all steps passed"
exit $((failures > 0))
