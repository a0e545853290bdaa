#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The bash completion of tqusb, run against the tool of this build and, for
# -d, the sysfs of simulated devices (run under tqusb-sim):
#   tqusb-sim --scenario completion.scn -- completion.sh COMPLETION TOOL_DIR
set -u
source "$1" || exit 1
PATH=$2:$PATH
status=0

# complete WORDS...: the completions of the last word.
complete_words() {
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _tqusb
    printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}

# words | expected completions, sorted, separated by one blank
cases=(
    "tqusb ''|call help list proc raw read trace vget vset wait write"
    "tqusb r|raw read"
    "tqusb -d sg0 --timeout 5 v|vget vset"
    "tqusb help w|wait write"
    "tqusb wait --|--count --device --gone --help --jobs --json --progress --timeout --verbose --version"
    "tqusb --progress a|always auto"
    "tqusb write 0 --v|--verbose --verify --version"
    "tqusb trace ''|off on"
    "tqusb -d ''|/dev/tqusb/by-path/1-1 /dev/tqusb/by-path/4-1.3 /dev/tqusb/by-serial/TQ0000000001 /dev/tqusb/by-serial/TQ0000000004 all serial:GN0000000002 serial:TQ0000000001 serial:TQ0000000004 sg0 sg1 sg3 usb:1-1 usb:2-1 usb:4-1.3"
    "tqusb --device serial:TQ|serial:TQ0000000001 serial:TQ0000000004"
    "tqusb -d usb:4|usb:4-1.3"
    "tqusb read 0 4 --h|--help --hex"
    "tqusb -d 1 write 0 --l|--len"
    "tqusb raw 0x21 --f|--from-device"
    "tqusb vset 1 -|--device --help --input --jobs --json --len --progress --timeout --verbose --version -d -h -i -v"
    "tqusb list -|--device --help --jobs --json --progress --timeout --verbose --version -d -h -v"
    "tqusb read 0 4 --o|--output"
    "tqusb call echo --i|--input"
    "tqusb raw 0xc5 --a|--addr --any-node"
    "tqusb --j|--jobs --json"
    "tqusb --timeout ''|"
)
for c in "${cases[@]}"; do
    words=${c%%|*} want=${c#*|}
    eval "set -- $words"
    got=$(complete_words "$@")
    if [ "$got" = "$want" ]; then
        echo "ok: $words -> $got"
    else
        echo "FAIL: $words -> '$got', expected '$want'"
        status=1
    fi
done

# The fixed list, used when the tool cannot be run, names the commands the
# tool has: a command added to the tool and forgotten there fails here.
fixed=$(printf '%s\n' $_tqusb_commands | sort | tr '\n' ' ')
told=$(printf '%s\n' $(_tqusb_help_commands tqusb) | sort | tr '\n' ' ')
[ -n "$told" ] && [ "$fixed" = "$told" ] && echo "ok: the fixed command list is the tool's" ||
    { echo "FAIL: fixed command list '$fixed', the tool's '$told'"; status=1; }

# Without a runnable tool the fixed lists stand in.
PATH=/usr/bin:/bin
got=$(complete_words /nonexistent/tqusb '')
[ "$got" = "call help list proc raw read trace vget vset wait write" ] && echo "ok: commands without the tool" ||
    { echo "FAIL: commands without the tool: '$got'"; status=1; }
exit $status
