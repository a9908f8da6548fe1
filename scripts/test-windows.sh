#!/usr/bin/env bash
# Developer check: builds podwright.exe and the Windows test programs for
# 64-bit Windows with MinGW-w64, and runs the tests under wine with ctest.
# Not one of the set-up commands and not part of .ci/run.
#
# Usage: scripts/test-windows.sh [ctest arguments...]
#   PODWRIGHT_WIN_DEPS   the cross-built libraries and the wine prefix
#                        (default ${XDG_CACHE_HOME:-$HOME/.cache}/podwright-win-deps)
#   PODWRIGHT_WIN_BUILD  the build folder (default build/win)
#   JOBS                 parallel jobs (default 2)
#
# The first run cross-builds the dependencies from Debian source packages
# into PODWRIGHT_WIN_DEPS (scripts/windows/build-deps.sh; 4 to 6 minutes on
# two cores), later runs find them there. A persistent wine server is
# started for the run, so that each test program starts quickly, and
# stopped at the end.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export PODWRIGHT_WIN_DEPS=${PODWRIGHT_WIN_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/podwright-win-deps}
build=${PODWRIGHT_WIN_BUILD:-$root/build/win}
jobs=${JOBS:-2}

JOBS=$jobs bash "$root/scripts/windows/build-deps.sh"

export WINEPREFIX=$PODWRIGHT_WIN_DEPS/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT

launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/scripts/windows/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Debug -DPODWRIGHT_BENCH=OFF "${launcher[@]}"
cmake --build "$build" -j "$jobs"

cd "$build"
ctest --output-on-failure --timeout 900 -j "$jobs" "$@" </dev/null
