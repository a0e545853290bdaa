#!/bin/sh
# SPDX-License-Identifier: MIT
# The recordings of the real kernel in data/ (made by make_data.sh in the
# system tier), used on this host: replayed, recorded again, imported from
# the bus capture of the same run, checked against the firmware model, and
# replayed by programs that leave them.
#   replay_test.sh CASE TQUSB_SIM TOOL_DIR OTHER_TOOL_DIR DATA_DIR STORIES
# CASE: replay (this build's tool), words (the other word size's tool),
# import, model, diverge, polls, timing (--timing recorded), killed (a
# recording of a killed program).
# Exit status 77: the case cannot run here.
set -u
case=$1 sim=$2 tools=$3 other=$4 data=$5 stories=$6
work=$(mktemp -d "${TMPDIR:-/tmp}/tqrec-replay.XXXXXX")
trap 'rm -rf "$work"' EXIT
fails=0
fail() {
    echo "FAIL: $*"
    fails=$((fails + 1))
}
# the nodes of the machine's devices, as the stories name them
NODE0= NODE2=
eval "$(tr ' ' '\n' < "$data/nodes")"
export NODE0 NODE2

# replay SET TOOL_DIR OUT [tqusb-sim options] [-- VAR=VALUE...]: the
# story set under --replay, its output in OUT/, the report in OUT.report,
# tqusb-sim's status in $status
replay() {
    set=$1 dir=$2 out=$3
    shift 3
    opts=
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        opts="$opts $1"
        shift
    done
    [ $# -gt 0 ] && shift
    # shellcheck disable=SC2086
    PATH=$dir:$PATH "$sim" --replay "$data/$set.rec" $opts -- env "$@" sh "$stories" "$set" "$out" \
        2> "$out.report"
    status=$?
}

# same_as_machine SET OUT: every command printed and ended as in the machine
same_as_machine() {
    diff -r "$data/vm/$1" "$2" > "$2.diff" 2>&1 || fail "$1: not as in the machine: $(head -8 "$2.diff")"
}

# The stories of each set, replayed and recorded at once: each prints the
# same bytes and ends with the same status as in the machine, and what the
# replay records is the recording itself, byte for byte (times included:
# a replay answers with the recorded durations).
round_trips() {  # TOOL_DIR
    for set in gadget faults polls foreign; do
        replay $set "$1" "$work/$set" --record "$work/$set.rec"
        [ "$status" = 0 ] || fail "$set: tqusb-sim exited $status: $(head -5 "$work/$set.report")"
        same_as_machine $set "$work/$set"
        cmp "$data/$set.rec" "$work/$set.rec" > /dev/null ||
            fail "$set: the replay recorded otherwise: $(diff "$data/$set.rec" "$work/$set.rec" | head -6)"
    done
}

# The requests of one node with their outcomes, without what a bus
# capture cannot know (opens, time-outs, times).
norm() {  # NODE FILE...
    node=$1
    shift
    awk -v node="$node" '
        /^request / { keep = $2 == node; if (keep) { sub(/ open=[0-9]+/, ""); sub(/ timeout=[0-9]+/, ""); print } next }
        /^result / { if (keep) { gsub(/ (duration|us)=[0-9]+/, ""); print } next }
        /^(in|out) / { if (keep) print }' "$@"
}

case $case in
    replay)
        round_trips "$tools"
        ;;
    words)
        # The other word size's tool replays and records the same bytes.
        [ -x "$other/tqusb" ] || {
            echo "the other word size's tool is not built ($other/tqusb)"
            exit 77
        }
        round_trips "$other"
        ;;
    import)
        # The capture of port 0's bus during the gadget and faults stories
        # holds the same commands with the same outcomes as the sg layer
        # recorded of that node.
        i0=${NODE0#/dev/sg}
        "$sim" --import "$data/gadget.pcap" -o "$work/import.rec" --devices "$i0" > "$work/import.log" 2>&1 ||
            fail "import: $(head -3 "$work/import.log")"
        norm "sg$i0" "$data/gadget.rec" "$data/faults.rec" > "$work/sg.txt"
        norm "sg$i0" "$work/import.rec" > "$work/bus.txt"
        [ -s "$work/sg.txt" ] || fail "import: no requests of sg$i0 in the recordings"
        diff "$work/sg.txt" "$work/bus.txt" > "$work/import.diff" ||
            fail "import: the capture differs from the recording: $(head -8 "$work/import.diff")"
        grep -q '^device sg'"$i0"' .*serial="TQVM00000000"' "$work/import.rec" ||
            fail "import: the device's serial is not taken from the capture"
        ;;
    model)
        # The gadget serves the firmware model: no difference, faults
        # included when the model is given the same faults.
        for set in gadget faults; do
            scn=
            [ $set = faults ] && scn="--scenario $data/faults.scn"
            # shellcheck disable=SC2086
            "$sim" --check-model "$data/$set.rec" $scn > "$work/$set.model" 2>&1 ||
                fail "model: $set differs: $(head -6 "$work/$set.model")"
            grep -q ' 0 answered otherwise by the model$' "$work/$set.model" ||
                fail "model: $set: $(tail -1 "$work/$set.model")"
        done
        # The kernel's mass-storage function against the simulated foreign
        # device: both refuse the tag query alike; the function answers
        # INQUIRY as SCSI-2 and has no VPD pages, where the model does.
        "$sim" --check-model "$data/foreign.rec" > "$work/foreign.model" 2>&1
        [ $? = 1 ] || fail "model: foreign: no difference reported: $(cat "$work/foreign.model")"
        m="$work/foreign.model"
        grep -A1 '12 00 00 00 24 00 (storage):$' "$m" | grep -q 'data in from byte 2: recorded 02 .*, model 04 ' ||
            fail "model: foreign: the INQUIRY version is not reported: $(cat "$m")"
        grep -A2 '12 01 00 00 fc 00 (storage):$' "$m" | grep -q 'sense: recorded 5/24/00, model -' ||
            fail "model: foreign: the refused VPD page is not reported: $(cat "$m")"
        ! grep -q '(tag):$' "$m" || fail "model: foreign: the tag query answered otherwise: $(cat "$m")"
        grep -q ' 2 answered otherwise by the model$' "$m" || fail "model: foreign: $(tail -1 "$m")"
        ;;
    diverge)
        # The write story with one byte otherwise: the replay stops matching
        # at that request, says where and how, and fails the run; from
        # there the device refuses everything.
        replay gadget "$tools" "$work/changed" -- CHANGE=1
        [ "$status" = 125 ] || fail "diverge: tqusb-sim exited $status, expected 125"
        r="$work/changed.report"
        n=$(awk '/^request / { n++ } /^out hex deadbeef01020304$/ { print n; exit }' "$data/gadget.rec")
        grep -q "left the recording at request $n (line [0-9]*)$" "$r" ||
            fail "diverge: the report does not name request $n: $(head -3 "$r")"
        grep -q '^  expected  c4 07 00 00 50 00' "$r" && grep -q '^  came      c4 07 00 00 50 00' "$r" ||
            fail "diverge: no expected and came lines: $(cat "$r")"
        grep -q 'the data out differs from byte 7: expected 04, came 05' "$r" ||
            fail "diverge: the differing byte is not named: $(cat "$r")"
        grep -A1 'the last requests that matched:' "$r" | grep -q '^    [0-9]* (line [0-9]*) c5 07' ||
            fail "diverge: no last matching requests: $(cat "$r")"
        for s in write read call vset vget; do
            [ "$(cat "$work/changed/$s.status")" != 0 ] || fail "diverge: $s succeeded after the divergence"
        done
        [ "$(cat "$work/changed/list.status")" = 0 ] || fail "diverge: list, before it, failed"
        ;;
    polls)
        # Three is-finish polls recorded: more or fewer pass in tolerant
        # mode and fail in strict mode at the first request that differs.
        for count in 1 5; do
            replay polls "$tools" "$work/tolerant$count" --tolerant -- POLLS=$count
            [ "$status" = 0 ] || fail "polls: $count polls, tolerant: exited $status: $(head -4 "$work/tolerant$count.report")"
            for f in tag.out tag.err tag.status; do
                cmp -s "$data/vm/polls/$f" "$work/tolerant$count/$f" || fail "polls: $count polls, tolerant: $f differs"
            done
            replay polls "$tools" "$work/strict$count" -- POLLS=$count
            [ "$status" = 125 ] || fail "polls: $count polls, strict: exited $status, expected 125"
        done
        grep -q 'left the recording at request 4 ' "$work/strict5.report" &&
            grep -q '^  expected .* (tag)$' "$work/strict5.report" &&
            grep -q '^  came .* (isfinish)$' "$work/strict5.report" ||
            fail "polls: strict report: $(head -3 "$work/strict5.report")"
        grep -q 'left the recording at request 2 ' "$work/strict1.report" ||
            fail "polls: strict report of 1 poll: $(head -3 "$work/strict1.report")"
        ;;
    timing)
        # --timing recorded: each answer takes as long as it took on the
        # board, so the replay lasts at least the recorded times together
        # (the timed-out read alone took 3.4 s); the output stays the same.
        want_ms=$(sed -n 's/^result .* us=\([0-9]*\).*/\1/p' "$data/faults.rec" | awk '{ s += $1 } END { print int(s / 1000) }')
        t0=$(date +%s%N)
        replay faults "$tools" "$work/timed" --timing recorded
        t1=$(date +%s%N)
        [ "$status" = 0 ] || fail "timing: tqusb-sim exited $status: $(head -4 "$work/timed.report")"
        same_as_machine faults "$work/timed"
        took_ms=$(((t1 - t0) / 1000000))
        [ "$want_ms" -gt 3000 ] && [ "$took_ms" -ge "$want_ms" ] ||
            fail "timing: the replay took $took_ms ms, the recording $want_ms ms"
        ;;
    killed)
        # A program killed in the middle of a read: the recording holds
        # every request it finished, whole, and nothing of a torn one.
        printf 'device sg0 serial=TQVM00000000\nfault sg0 delay=300000 on=memread\n' > "$work/slow.scn"
        PATH=$tools:$PATH "$sim" --scenario "$work/slow.scn" --record "$work/killed.rec" -- \
            timeout -s KILL 2 tqusb -d serial:TQVM00000000 read 0 0x400000 > /dev/null 2> "$work/killed.err"
        [ $? = 137 ] || fail "killed: the read was not killed: $(cat "$work/killed.err")"
        ! grep -q 'cut short' "$work/killed.err" || fail "killed: $(cat "$work/killed.err")"
        "$sim" --check-model "$work/killed.rec" --scenario "$work/slow.scn" > "$work/killed.model" 2>&1 ||
            fail "killed: the recording does not read or differs: $(head -4 "$work/killed.model")"
        reads=$(grep -c '^request sg0 .*cdb=c307.* len=65536' "$work/killed.rec")
        fills=$(grep -c '^in fill 00 65536$' "$work/killed.rec")
        [ "$reads" -ge 1 ] && [ "$reads" = "$fills" ] ||
            fail "killed: $reads reads of 64 KiB recorded, $fills with their data"
        ;;
    *)
        echo "replay_test.sh: no case '$case'" >&2
        exit 2
        ;;
esac
[ $fails = 0 ] || exit 1
echo "ok: $case"
