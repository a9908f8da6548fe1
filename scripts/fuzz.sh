#!/usr/bin/env bash
# Builds the fuzz harnesses (fuzz/fuzz_*.cc) under AddressSanitizer and
# UndefinedBehaviorSanitizer with AFL++ coverage in build/fuzz, runs each with
# afl-fuzz for the given number of seconds (default 600), two at a time at
# the lowest priority, replays each corpus with LeakSanitizer, and prints a
# table: target, seconds, execs, crashes, hangs, replay. Exits non-zero when
# anything was found. A developer check: neither the build nor the tests run
# it.
#
#   bash scripts/fuzz.sh [seconds-per-target] [target...]
#
# Targets are named without the "fuzz_" prefix (tar, url, ...); all by
# default. Seeds come from fuzz/seeds/<target>/; findings stay in
# build/fuzz/out/<target>/default/{crashes,hangs}. Rerun one input with
# build/fuzz/fuzz/fuzz_<target> <file>.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-600}
shift || true

# shellcheck source=scripts/lib/apt.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/apt.sh"
# AFL++ is needed here only, not by the program or its tests.
install_missing afl++

if [ "$#" -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for f in fuzz/fuzz_*.cc; do
    t=$(basename "$f" .cc)
    targets+=("${t#fuzz_}")
  done
fi

build=build/fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPODWRIGHT_SANITIZE=ON -DPODWRIGHT_FUZZ=ON \
  -DPODWRIGHT_TESTS=OFF -DPODWRIGHT_BENCH=OFF -DCMAKE_CXX_FLAGS="-O1" >/dev/null
cmake --build "$build" --target "${targets[@]/#/fuzz_}" -j2

# A single allocation above 512 MiB, or a process above 2 GiB, is a finding:
# the readers cap what they hold. Leaks are looked for afterwards, by
# replaying each target's corpus once (LeakSanitizer does not run under the
# fork server).
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0:max_allocation_size_mb=512:hard_rss_limit_mb=2048
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1
export AFL_NO_UI=1 AFL_SKIP_CPUFREQ=1 AFL_NO_AFFINITY=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1

run() {
  local t=$1 out="$build/out/$1"
  rm -rf "$out"
  mkdir -p "$out"
  nice -n 19 afl-fuzz -m none -t 2000 -V "$seconds" -i "fuzz/seeds/$t" -o "$out" \
    -- "$build/fuzz/fuzz_$t" >"$out/afl.log" 2>&1 || echo "afl-fuzz for $t failed: see $out/afl.log" >&2
}

# Two at a time: the machine has two cores.
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge 2 ]; then
    wait -n || true
    running=$((running - 1))
  fi
  echo "fuzzing $t for ${seconds}s" >&2
  run "$t" &
  running=$((running + 1))
done
wait

stat() {
  local file=$1 key=$2
  sed -n "s/^$key *: *//p" "$file" 2>/dev/null | head -1
}

# The corpus once more, one input per run, with LeakSanitizer on.
replay() {
  local t=$1 out="$build/out/$1"
  local queue=("$out"/default/queue/id*)
  [ -e "${queue[0]}" ] || return 0
  ASAN_OPTIONS=detect_leaks=1:symbolize=1:max_allocation_size_mb=512 \
    "$build/fuzz/fuzz_$t" "${queue[@]}" >"$out/replay.log" 2>&1
}

printf '%-14s %8s %12s %8s %6s %7s\n' target seconds execs crashes hangs replay
status=0
for t in "${targets[@]}"; do
  s="$build/out/$t/default/fuzzer_stats"
  crashes=$(stat "$s" saved_crashes)
  hangs=$(stat "$s" saved_hangs)
  if replay "$t"; then replayed=ok; else replayed=FAILED; status=1; fi
  printf '%-14s %8s %12s %8s %6s %7s\n' "$t" "$(stat "$s" run_time)" "$(stat "$s" execs_done)" "${crashes:-?}" \
    "${hangs:-?}" "$replayed"
  if [ "${crashes:-1}" != 0 ] || [ "${hangs:-1}" != 0 ]; then status=1; fi
done
exit "$status"
