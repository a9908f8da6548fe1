#!/usr/bin/env bash
# Installs the dependencies, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test. Exits non-zero on failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${PODWRIGHT_TEST_BUILD:-build/asan}
# -g1: line tables and function names, which is what sanitizer reports and
# stack traces show, without the variable information that makes every
# object and link several times larger.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DPODWRIGHT_SANITIZE=ON \
  -DPODWRIGHT_BENCH=OFF
cmake --build "$build"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$build"
# One more test than there are cores: the suites spend part of their time
# waiting for their peers, timers and child processes.
ctest --output-on-failure --timeout 900 -j "$(($(nproc) + 1))" </dev/null
