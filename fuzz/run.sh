#!/usr/bin/env bash
# Builds the fuzzing targets with clang in build-fuzz/ and fuzzes each for
# a bounded time: fuzz/run.sh [seconds per target, default 60] [targets...].
# Fails on the first finding; the input that found it is left in
# build-fuzz/findings/.  See fuzz/README.md for long runs.
#
# The run is the same on every machine and every time, as long as the time
# bound does not cut it short: it starts from the committed corpora only,
# with a fixed seed, and stops after a fixed number of executions per
# target.  So a run that passed before a change was committed passes in
# CI, and a finding here is found again by running the script again.  A
# run the time bound stops first (a slow or busy machine) ran only part of
# that sequence: the script says so for each target it cut short.  Two of
# libFuzzer's guides are off because they follow the clock and chance:
# -use_cmp feeds the values the code compares into its mutations, and
# some of those (temporary names and the like) differ from run to run; -reload re-reads the working corpus once a second.
# Long runs keep both.
# VIDEOSHOP_FUZZ_SEED (default 1; 0 for a random one) and
# VIDEOSHOP_FUZZ_RUNS (per target; default from the table below) vary it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=${1:-60}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(files keys journal)

# The compiler and its fuzzing runtime; installed when missing.
bash tools/deps.sh fuzz

cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIDEOSHOP_FUZZ=ON
cmake --build build-fuzz -j "$(nproc)"

seed=${VIDEOSHOP_FUZZ_SEED:-1}
# Executions per target, chosen to end within a minute on this project's
# 2-core machine with one other build running (measured: files about 72 a
# second, keys about 260, journal about 2,800); a bound of three minutes
# holds them on a machine twice as busy.
declare -A runs_of=([files]=3000 [keys]=10000 [journal]=100000)

mkdir -p build-fuzz/findings
for t in "${targets[@]}"; do
  # New inputs go to a working corpus of the build's own, emptied first;
  # the committed seeds and kept findings are read, never written.  Every
  # path is absolute: the targets work in a directory of their own.
  work="$root/build-fuzz/corpus/$t"
  rm -rf "$work"
  mkdir -p "$work"
  runs=${VIDEOSHOP_FUZZ_RUNS:-${runs_of[$t]:-1000000}}
  corpora=("$work" "$root/fuzz/corpus/$t")
  [ -d "$root/fuzz/regressions/$t" ] && corpora+=("$root/fuzz/regressions/$t")
  echo "== fuzz_$t: $runs executions from seed $seed, at most ${seconds}s"
  log="$root/build-fuzz/findings/$t.log"
  set +e
  "$root/build-fuzz/fuzz_$t" -seed="$seed" -use_cmp=0 -reload=0 -runs="$runs" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$root/build-fuzz/findings/$t-" "${corpora[@]}" >"$log" 2>&1
  status=$?
  set -e
  grep -E "INITED|DONE|stat::number_of_executed_units" "$log" || true
  executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if [ "$status" -eq 0 ] && [ -n "$executed" ] && [ "$executed" -lt "$runs" ]; then
    echo "fuzz_$t: cut short by the ${seconds}s bound after $executed of $runs executions: not the whole fixed sequence" >&2
  fi
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$log" >&2
    # What was found and the input, whatever the tail above cut off.
    grep -E "^finding:|^SUMMARY:|^Base64:|Test unit written to" "$log" | head -n 8 >&2 || true
    echo "fuzz_$t: a finding (status $status); the input is in build-fuzz/findings/" >&2
    exit 1
  fi
done
