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
#   PODWRIGHT_WIN_E2E    0 to leave out the end-to-end step (default 1)
#   PODWRIGHT_TEST_BUILD the Linux build folder of that step (default
#                        build/asan, as scripts/test.sh)
#
# The first run cross-builds the dependencies from Debian source packages
# into PODWRIGHT_WIN_DEPS (scripts/windows/build-deps.sh; 4 to 6 minutes on
# two cores), later runs find them there. A persistent wine server is
# started for the run, so that each test program starts quickly, and
# stopped at the end.
#
# Then the end-to-end step: the Linux test CreateUnderWineTest (in cmd_test
# of the Linux build, which this builds) runs `wine podwright.exe create`
# against docker-registry on loopback and reads the image back with skopeo.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export PODWRIGHT_WIN_DEPS=${PODWRIGHT_WIN_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/podwright-win-deps}
build=${PODWRIGHT_WIN_BUILD:-$root/build/win}
jobs=${JOBS:-2}

JOBS=$jobs bash "$root/scripts/windows/build-deps.sh"

export WINEPREFIX=$PODWRIGHT_WIN_DEPS/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
# A wine server already running for this prefix (one left by hand) is used
# as it is, and left running.
if wineserver -p 2>/dev/null; then
  trap 'wineserver -k 2>/dev/null || true' EXIT
fi
# The first program of a wine session starts wine's own services, which live
# on and keep its descriptors: start them here, away from ctest's pipes.
wine cmd /c exit </dev/null >/dev/null 2>&1

launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
# Assertions on, no debug information: every test program links statically,
# and with it each would be hundreds of MB and slow to link.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/scripts/windows/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DPODWRIGHT_BENCH=OFF "${launcher[@]}"
cmake --build "$build" -j "$jobs"

status=0
(cd "$build" && ctest --output-on-failure --timeout 900 -j "$jobs" "$@" </dev/null) || status=$?

if [ "${PODWRIGHT_WIN_E2E:-1}" != 0 ]; then
  bash "$root/scripts/install-deps.sh"
  linux_build=${PODWRIGHT_TEST_BUILD:-$root/build/asan}
  cmake -S "$root" -B "$linux_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPODWRIGHT_SANITIZE=ON -DPODWRIGHT_BENCH=OFF \
    "${launcher[@]}"
  cmake --build "$linux_build" --target cmd_test -j "$jobs"
  PODWRIGHT_WINDOWS_BINARY="$build/podwright.exe" ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
    "$linux_build/cmd/cmd_test" --gtest_filter='CreateUnderWineTest.*' </dev/null || status=$?
fi
exit "$status"
