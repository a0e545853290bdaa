#!/bin/sh
# SPDX-License-Identifier: MIT
# The simulator program from the outside: options, exit status, command
# log, the mapped trace directory as shell tools see it.
#   cli_test.sh TQUSB_SIM SIM_CLIENT32 SCENARIO_DIR
set -u
SIM=$1
CLIENT=$2
SCN=$3
WORK=$(mktemp -d "${TMPDIR:-/tmp}/tqsim-cli.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

expect_status() { # expected command...
    want=$1; shift
    "$@" >"$WORK/out" 2>"$WORK/err"
    got=$?
    [ "$got" = "$want" ] || fail "status $got, expected $want: $* ($(cat "$WORK/err"))"
}

# exit status of the command, and 128 + signal
expect_status 0 "$SIM" -- true
expect_status 7 "$SIM" -- sh -c 'exit 7'
expect_status 137 "$SIM" -- sh -c 'kill -9 $$'
expect_status 0 "$SIM" true
expect_status 0 "$SIM" --help
grep -q -- '--scenario FILE' "$WORK/out" || fail "--help text"
expect_status 0 "$SIM" --version
grep -q '^tqusb-sim ' "$WORK/out" || fail "--version text"

# bad options and scenarios: exit status 2 and a message naming the problem
expect_status 2 "$SIM" --frobnicate -- true
grep -q "unknown option '--frobnicate'" "$WORK/err" || fail "unknown option message"
expect_status 2 "$SIM" --devices 1,x -- true
grep -q "devices: '1,x' is not a list of sg indexes" "$WORK/err" || fail "bad list message"
expect_status 2 "$SIM" --devices 1 --foreign 1 -- true
expect_status 2 "$SIM" --scenario "$WORK/none.scn" -- true
grep -q "none.scn: cannot read" "$WORK/err" || fail "missing scenario message"
printf 'device sg0\n# fine so far\nfault sg0 delay=soon\n' >"$WORK/bad.scn"
expect_status 2 "$SIM" --scenario "$WORK/bad.scn" -- true
grep -qx "tqusb-sim: $WORK/bad.scn:3: 'delay' needs a number, not 'soon'" "$WORK/err" ||
    fail "scenario error message: $(cat "$WORK/err")"
expect_status 2 "$SIM"

# the shipped scenarios parse, and their devices show up
for f in "$SCN"/*.scn; do
    expect_status 0 "$SIM" --scenario "$f" -- true
done
out=$("$SIM" --scenario "$SCN/several.scn" -- ls /sys/class/scsi_generic | tr '\n' ' ')
[ "$out" = "sg0 sg1 sg2 sg4 " ] || fail "several.scn lists '$out'"
# a foreign device refuses the vendor opcode, as a USB disk of another make
out=$("$SIM" --devices 3,1 --foreign 2 -- sh -c 'for i in 1 2 3; do '"$CLIENT"' tag $i 2>/dev/null || echo refused; done' | tr '\n' ' ')
[ "$out" = "TQMB refused TQMB " ] || fail "tags of --devices/--foreign: '$out'"

# command log: one line per command, fields in the documented order
"$SIM" --log "$WORK/log" -- "$CLIENT" tag 0 >/dev/null || fail "tag under --log"
line=$(cat "$WORK/log")
echo "$line" | grep -Eq '^[0-9]+ [0-9]+ sg0 c5070000000000000004ff0200000000 in 4 4 00 00$' ||
    fail "log line '$line'"

# the trace directory: what a client wrote there, a shell's cat shows;
# the real /tmp/DrvLog is not touched
marker="trace-$$-$(date +%s%N)"
out=$("$SIM" -- sh -c "$CLIENT trace $marker && cat /tmp/DrvLog/ZOLT.txt && ls /tmp/DrvLog && rm /tmp/DrvLog/ZOLT.txt && ls /tmp/DrvLog | wc -l")
[ "$out" = "$marker
ZOLT.txt
0" ] || fail "trace directory: '$out'"
if grep -qs "$marker" /tmp/DrvLog/ZOLT.txt; then fail "the real /tmp/DrvLog was written"; fi

# two runs have separate trace directories
"$SIM" -- sh -c 'echo one > /tmp/DrvLog/x' || fail "write x"
out=$("$SIM" -- sh -c 'cat /tmp/DrvLog/x 2>/dev/null || echo absent')
[ "$out" = absent ] || fail "runs share the trace directory"

# the run directory is gone afterwards
dir=$("$SIM" -- sh -c 'echo $TQSIM_RUN_DIR')
[ -n "$dir" ] && [ ! -e "$dir" ] || fail "run directory $dir left behind"

# ... also when the simulator itself is killed
dir=$("$SIM" -- sh -c 'echo $TQSIM_RUN_DIR; kill -9 $PPID; sleep 5' 2>/dev/null)
for _ in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
    [ -e "$dir" ] || break
    sleep 0.1
done
[ -n "$dir" ] && [ ! -e "$dir" ] || fail "run directory $dir left behind by a killed simulator"

[ "$fails" = 0 ] && echo "all passed"
exit "$fails"
