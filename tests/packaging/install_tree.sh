#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the build tree BUILD into the fresh prefix PREFIX (removed first).
#   install_tree.sh CMAKE BUILD PREFIX
set -eu
cmake=$1 build=$2 prefix=$3
rm -rf "$prefix"
"$cmake" --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1 || {
  cat "$prefix.log"
  echo "cmake --install of $build into $prefix failed" >&2
  exit 1
}
echo "installed $build into $prefix"
