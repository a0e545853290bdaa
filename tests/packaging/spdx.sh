#!/bin/sh
# SPDX-License-Identifier: MIT
# Every source, script and build file of the tree names its licence in an
# SPDX line near its top, so that a file copied out of the tree keeps it.
#   spdx.sh SOURCE_DIR
# Files are taken from git when SOURCE_DIR is a work tree (tracked and new,
# not ignored), otherwise from a walk of the tree without build directories.
# Documents and data (Markdown, manual pages, scenarios, ABI baselines, JSON,
# corpora, the Debian changelog) are not source and are not checked.
set -u
src=$1
cd "$src" || exit 1
list() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files --cached --others --exclude-standard
  else
    find . \( -name .git -o -name 'build*' -o -name 'obj-*' -o -path ./debian/tmp \) -prune -o -type f -print |
      sed 's|^\./||'
  fi
}
# A source, script or build file: by name, or by a #! line.
is_source() {
  case $1 in
    fuzz/corpus/*) return 1 ;;
    *.c | *.cc | *.cpp | *.h | *.hpp | *.py | *.sh | *.bash | *.cmake | *.in | *.toml | *.rules) return 0 ;;
    CMakeLists.txt | */CMakeLists.txt | Makefile | */Makefile) return 0 ;;
    debian/rules | debian/control | packaging/completion/*) return 0 ;;
  esac
  [ -f "$1" ] && [ "$(head -c 2 "$1")" = "#!" ]
}
status=0
checked=0
tmp=$(mktemp)
list >"$tmp"
while IFS= read -r f; do
  [ -f "$f" ] || continue
  is_source "$f" || continue
  checked=$((checked + 1))
  if ! head -n 5 "$f" | grep -q 'SPDX-License-Identifier: MIT'; then
    echo "FAIL: $f has no 'SPDX-License-Identifier: MIT' line in its first 5 lines"
    status=1
  fi
done <"$tmp"
rm -f "$tmp"
if [ "$checked" -eq 0 ]; then
  echo "FAIL: no source files found under $src"
  exit 1
fi
[ $status -eq 0 ] && echo "ok: every source, script and build file carries the SPDX line"
exit $status
