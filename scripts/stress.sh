#!/usr/bin/env bash
# Developer check, not part of .ci/run: many `podwright create` runs at once
# against docker-registry on loopback (CreateStressTest in cmd_test): RUNS
# concurrent runs of small packages into two repositories on one base
# image, for ROUNDS rounds; every run must succeed and every image must be
# complete (skopeo copies it). Prints one "[ stress ]" line per round.
#
# Usage: scripts/stress.sh [ROUNDS [RUNS]]   (default 5 rounds of 16 runs)
#   PODWRIGHT_TEST_BUILD    the build folder (default build/asan, as scripts/test.sh)
#   PODWRIGHT_STRESS_BINARY another podwright to run (an earlier build, to compare)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${PODWRIGHT_TEST_BUILD:-build/asan}
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPODWRIGHT_SANITIZE=ON -DPODWRIGHT_BENCH=OFF "${launcher[@]}"
cmake --build "$build" --target cmd_test podwright
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export PODWRIGHT_STRESS_ROUNDS=${1:-5} PODWRIGHT_STRESS_RUNS=${2:-16}
exec "$build/cmd/cmd_test" --gtest_filter='CreateStressTest.*' </dev/null
