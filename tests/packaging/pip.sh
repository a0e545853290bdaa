#!/bin/sh
# SPDX-License-Identifier: MIT
# `pip install ./python` with nothing from the network, into a fresh virtual
# environment as `python3 -m venv` makes it (pip and setuptools, no wheel
# package, no system site packages): the project's own build backend writes
# the wheel, with --no-build-isolation and without. The installed module
# must be the one imported, carry the project's version and metadata
# (importlib.metadata) and the licence, work against simulated devices, and
# uninstall cleanly.
#   pip.sh PYTHON PYTHON_SOURCE_DIR WORKDIR [SIM LIBRARY]
# SIM, LIBRARY: tqusb-sim and a libtqusb.so.1 of the interpreter's word size.
set -u
python=$1 pysrc=$(cd "$2" && pwd) work=$3 sim=${4:-} lib=${5:-}
status=0
bad() { echo "FAIL: $*"; status=1; }
ok() { echo "ok: $*"; }

rm -rf "$work"
mkdir -p "$work"
# pip builds in the source directory; a copy keeps the tree clean and lets
# several builds run this test at once. (-L: the licence is a link to the
# project's.)
cp -RL "$pysrc" "$work/src"
rm -rf "$work/src/build" "$work/src"/*.egg-info
export PIP_NO_CACHE_DIR=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PYTHONDONTWRITEBYTECODE=1 PIP_NO_INDEX=1
fresh_venv() { # dir
  if ! "$python" -m venv "$1" >"$1.log" 2>&1; then
    cat "$1.log"; echo "FAIL: $python -m venv (Debian: python3-venv)"; exit 1
  fi
}
fresh_venv "$work/venv"
py="$work/venv/bin/python"
if (cd / && "$py" -c 'import wheel' 2>/dev/null); then
  echo "note: this interpreter's venv has the wheel package; the build does not need it"
else
  ok "the fresh environment has no wheel package"
fi
if ! (cd "$work" && "$py" -m pip install --no-build-isolation ./src) >"$work/pip.log" 2>&1; then
  cat "$work/pip.log"; echo "FAIL: pip install --no-build-isolation ./python"; exit 1
fi
ok "pip install --no-build-isolation ./python, offline"

want=$(sed -n 's/^version = "\(.*\)"$/\1/p' "$pysrc/pyproject.toml")
got=$(cd / && "$py" -c 'import tqusb, os; print(tqusb.__version__, os.path.realpath(tqusb.__file__))')
site=$(cd / && "$py" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
case $got in
  "$want $(cd "$site" && pwd -P)/tqusb/__init__.py") ok "imports tqusb $want from the environment" ;;
  *) bad "import tqusb gave '$got', expected version $want from $site" ;;
esac
meta=$(cd / && "$py" -m pip show tqusb 2>/dev/null | sed -n 's/^Version: //p')
[ "$meta" = "$want" ] && ok "pip show: version $meta" || bad "pip show tqusb gives version '$meta', not $want"
# The metadata as importlib.metadata reads them, and the licence beside them.
got=$(cd / && "$py" - "$pysrc/../LICENSE" <<'PY' 2>&1
import importlib.metadata as md, sys
d = md.distribution("tqusb")
m = d.metadata
print(md.version("tqusb"), m["Name"], m["License"], m["Requires-Python"], m["Description-Content-Type"])
lic = [f for f in d.files if f.name == "LICENSE" and f.parent.name.endswith(".dist-info")]
print("license", len(lic) == 1 and open(lic[0].locate(), "rb").read() == open(sys.argv[1], "rb").read())
print("readme", (m.get_payload() or "").startswith("# tqusb for Python"))
PY
)
[ "$got" = "$(printf '%s tqusb MIT >=3.7 text/markdown\nlicense True\nreadme True' "$want")" ] &&
  ok "importlib.metadata: version $want, name, licence, Python, the README as description; LICENSE in the dist-info" ||
  bad "importlib.metadata of the installed module gave: $got"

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
# pip's default, with build isolation: the backend needs nothing to be
# installed for it, so this works offline as well.
fresh_venv "$work/venv2"
if (cd "$work" && "$work/venv2/bin/python" -m pip install ./src) >"$work/pip2.log" 2>&1 &&
   [ "$(cd / && "$work/venv2/bin/python" -c 'import importlib.metadata as m; print(m.version("tqusb"))')" = "$want" ]; then
  ok "pip install ./python with build isolation, offline"
else
  cat "$work/pip2.log"; bad "pip install ./python with build isolation"
fi
[ $status -eq 0 ] && rm -rf "$work"
exit $status
