#!/bin/sh
# SPDX-License-Identifier: MIT
# One version everywhere: the header macros, the tool, the Python module
# and its project file, the ChangeLog and the Debian changelog.
#   version.sh SOURCE_DIR [TOOL]
set -u
src=$1 tool=${2:-}
status=0
bad() { echo "FAIL: $*"; status=1; }
ok() { echo "ok: $*"; }
h="$src/include/tqusb.h"
macro() { sed -n "s/^#define TQUSB_VERSION_$1 \\(.*\\)\$/\\1/p" "$h"; }
v="$(macro MAJOR).$(macro MINOR).$(macro PATCH)"
case $v in
  [0-9]*.[0-9]*.[0-9]*) ok "header version $v" ;;
  *) bad "header has no complete TQUSB_VERSION_MAJOR/MINOR/PATCH (got '$v')"; exit 1 ;;
esac
same() { # what value
  [ "$2" = "$v" ] && ok "$1: $2" || bad "$1 is '$2', the header says $v"
}
same TQUSB_VERSION_STRING "$(macro STRING | tr -d '"')"
same "python/tqusb/__init__.py __version__" \
  "$(sed -n 's/^__version__ = "\(.*\)"$/\1/p' "$src/python/tqusb/__init__.py")"
same "python/pyproject.toml version" \
  "$(sed -n 's/^version = "\(.*\)"$/\1/p' "$src/python/pyproject.toml")"
same "ChangeLog newest entry" \
  "$(sed -n 's/^\([0-9][0-9.]*\) (.*$/\1/p' "$src/ChangeLog" | head -1)"
# The Debian packages are native: their version is the project's.
same "debian/changelog newest entry" \
  "$(sed -n '1s/^tqusb (\([^)]*\)).*/\1/p' "$src/debian/changelog")"
if [ -n "$tool" ]; then
  same "tqusb --version" "$("$tool" --version 2>&1 | sed -n 's/^tqusb //p')"
fi
# The number macro encodes the three parts.
cc=${CC:-cc}
out=$(printf '#include <tqusb.h>\n#include <stdio.h>\nint main(void){printf("%%ld\\n",(long)TQUSB_VERSION_NUMBER);return 0;}\n' |
  $cc -x c -I"$src/include" - -o "${TMPDIR:-/tmp}/tqusb-version-$$" && "${TMPDIR:-/tmp}/tqusb-version-$$")
rm -f "${TMPDIR:-/tmp}/tqusb-version-$$"
want=$(echo "$v" | awk -F. '{ print $1 * 10000 + $2 * 100 + $3 }')
same "TQUSB_VERSION_NUMBER decoded" \
  "$(echo "$out" | awk '{ printf "%d.%d.%d", int($1 / 10000), int($1 / 100) % 100, $1 % 100 }')"
[ "$out" = "$want" ] || bad "TQUSB_VERSION_NUMBER is '$out', expected $want"
exit $status
