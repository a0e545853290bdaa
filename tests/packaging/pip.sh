#!/bin/sh
# SPDX-License-Identifier: MIT
# `pip install ./python` with nothing from the network: the system's
# setuptools builds the module (--no-build-isolation, --no-index) into a
# fresh virtual environment; the installed module must be the one imported,
# carry the project's version, work against simulated devices, and
# uninstall cleanly.
#   pip.sh PYTHON PYTHON_SOURCE_DIR WORKDIR [SIM LIBRARY]
# SIM, LIBRARY: tqusb-sim and a libtqusb.so.1 of the interpreter's word size.
set -u
python=$1 pysrc=$2 work=$3 sim=${4:-} lib=${5:-}
status=0
bad() { echo "FAIL: $*"; status=1; }
ok() { echo "ok: $*"; }

if ! "$python" -c 'import setuptools, wheel, pip, venv' 2>/dev/null; then
  echo "FAIL: $python lacks setuptools, wheel, pip or venv (Debian: python3-setuptools python3-wheel python3-pip python3-venv)"
  exit 1
fi
rm -rf "$work"
mkdir -p "$work"
# pip builds in the source directory; a copy keeps the tree clean and lets
# several builds run this test at once.
cp -R "$pysrc" "$work/src"
rm -rf "$work/src/build" "$work/src"/*.egg-info
export PIP_NO_CACHE_DIR=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PYTHONDONTWRITEBYTECODE=1
if ! "$python" -m venv --without-pip --system-site-packages "$work/venv" >"$work/venv.log" 2>&1; then
  cat "$work/venv.log"; echo "FAIL: $python -m venv"; exit 1
fi
py="$work/venv/bin/python"
if ! (cd "$work" && "$py" -m pip install --no-build-isolation --no-index ./src) >"$work/pip.log" 2>&1; then
  cat "$work/pip.log"; echo "FAIL: pip install --no-build-isolation --no-index ./python"; exit 1
fi
ok "pip install ./python"

want=$(sed -n 's/^version = "\(.*\)"$/\1/p' "$pysrc/pyproject.toml")
got=$(cd / && "$py" -c 'import tqusb, os; print(tqusb.__version__, os.path.realpath(tqusb.__file__))')
site=$(cd / && "$py" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
case $got in
  "$want $(cd "$site" && pwd -P)/tqusb/__init__.py") ok "imports tqusb $want from the environment" ;;
  *) bad "import tqusb gave '$got', expected version $want from $site" ;;
esac
meta=$(cd / && "$py" -m pip show tqusb 2>/dev/null | sed -n 's/^Version: //p')
[ "$meta" = "$want" ] && ok "pip show: version $meta" || bad "pip show tqusb gives version '$meta', not $want"

if [ -n "$sim" ] && [ -n "$lib" ]; then
  out=$(cd / && TQUSB_LIBRARY="$lib" "$sim" --devices 0,2 -- "$py" -c \
    'import tqusb; d = tqusb.devices(); print(len(d)); x = tqusb.open(); x.write(0x1000, b"pip"); print(x.read(0x1000, 3).decode())' 2>&1)
  [ "$out" = "$(printf '2\npip')" ] && ok "the installed module works against two simulated devices" ||
    bad "the installed module under tqusb-sim printed: $out"
fi

if (cd / && "$py" -m pip uninstall -y tqusb) >"$work/uninstall.log" 2>&1 && [ ! -e "$site/tqusb" ]; then
  ok "pip uninstall removes the module"
else
  cat "$work/uninstall.log"; bad "pip uninstall left $site/tqusb"
fi
[ $status -eq 0 ] && rm -rf "$work"
exit $status
