#!/usr/bin/env bash
# Builds the fuzzing targets with clang in build-fuzz/ and fuzzes them:
#
#   fuzz/run.sh [seconds per target, default 600] [targets...]
#   fuzz/run.sh --fixed [seconds per target, default 60] [targets...]
#
# Targets: files, keys, journal (default all three, one after the other).
#
# By default each target is fuzzed for the given time from a random seed,
# which the script prints: VIDEOSHOP_FUZZ_SEED=<seed> repeats the run.  The
# run goes on past a finding until its time is up, and every finding's
# input is kept in fuzz/findings/<target>/ (out of git: minimized, and named
# for what it shows, it goes into fuzz/regressions/<target>/).  The status
# is 1 when anything was found.
#
# --fixed is the short run that is the same every time: seed 1 (or
# VIDEOSHOP_FUZZ_SEED) and a fixed number of executions per target
# (VIDEOSHOP_FUZZ_RUNS, default from the table below), stopped at the given
# seconds if the machine is slower, and the script says so.  It fails on the
# first finding.  Run it before committing a change to what the targets
# run, with a bound it cannot reach (600).
#
# A seed repeats a run because both modes start from the committed corpora
# only, one process at a time, and keep two of libFuzzer's guides off that
# follow the clock and chance: -use_cmp feeds the values the code compares
# into its mutations, and some of those (temporary names and the like)
# differ from run to run; -reload re-reads the working corpus once a
# second.  So the same code runs the same inputs in the same order; a
# repeat on a slower machine stops earlier in that sequence.  A finding
# ends libFuzzer's process: the random run starts it again with the next
# seed (seed + 1, + 2, ...) on the working corpus it has built, so the
# repeat goes the same way past findings too.  See fuzz/README.md for what
# a run of a given length finds.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

fixed=0
if [ "${1:-}" = "--fixed" ]; then
  fixed=1
  shift
fi
if ((fixed)); then seconds=${1:-60}; else seconds=${1:-600}; fi
shift || true
targets=("$@")
((${#targets[@]})) || targets=(files keys journal)
for t in "${targets[@]}"; do
  case "$t" in
    files | keys | journal) ;;
    *)
      echo "usage: $0 [--fixed] [seconds] [files|keys|journal]..." >&2
      exit 2
      ;;
  esac
done
case "$seconds" in
  '' | *[!0-9]*)
    echo "usage: $0 [--fixed] [seconds] [files|keys|journal]..." >&2
    exit 2
    ;;
esac

# The compiler and its fuzzing runtime; installed when missing.
bash tools/deps.sh fuzz

cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIDEOSHOP_FUZZ=ON
cmake --build build-fuzz -j "$(nproc)"

# libFuzzer's options of both modes: one input may take 10 s and 2 GB.
common=(-use_cmp=0 -reload=0 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1)

# Executions of one libFuzzer process, from its log.
executed_in() { sed -n 's/^stat::number_of_executed_units: *//p' "$1" | tail -n 1; }

# The committed corpora of a target, and a working corpus of the build's
# own, emptied first; the committed seeds and kept findings are read, never
# written.  Every path is absolute: the targets work in a directory of
# their own.
corpora_of() {
  local t=$1 work="$root/build-fuzz/corpus/$1"
  rm -rf "$work"
  mkdir -p "$work"
  corpora=("$work" "$root/fuzz/corpus/$t")
  [ -d "$root/fuzz/regressions/$t" ] && corpora+=("$root/fuzz/regressions/$t")
  return 0
}

if ((fixed)); then
  seed=${VIDEOSHOP_FUZZ_SEED:-1}
  # Executions per target, chosen to end within a minute on this project's
  # 2-core machine with one other build running (measured: files about 72
  # a second, keys about 260, journal about 2,800); a bound of three
  # minutes holds them on a machine twice as busy.
  declare -A runs_of=([files]=3000 [keys]=10000 [journal]=100000)
  for t in "${targets[@]}"; do
    corpora_of "$t"
    findings="$root/fuzz/findings/$t"
    mkdir -p "$findings"
    runs=${VIDEOSHOP_FUZZ_RUNS:-${runs_of[$t]}}
    echo "== fuzz_$t: $runs executions from seed $seed, at most ${seconds}s"
    log="$findings/fixed.log"
    set +e
    "$root/build-fuzz/fuzz_$t" -seed="$seed" "${common[@]}" -runs="$runs" -max_total_time="$seconds" \
      -artifact_prefix="$findings/" "${corpora[@]}" >"$log" 2>&1
    status=$?
    set -e
    grep -E "INITED|DONE|stat::number_of_executed_units" "$log" || true
    executed=$(executed_in "$log")
    if [ "$status" -eq 0 ] && [ -n "$executed" ] && [ "$executed" -lt "$runs" ]; then
      echo "fuzz_$t: cut short by the ${seconds}s bound after $executed of $runs executions: not the whole fixed sequence" >&2
    fi
    if [ "$status" -ne 0 ]; then
      tail -n 40 "$log" >&2
      # What was found and the input, whatever the tail above cut off.
      grep -E "^finding:|^SUMMARY:|^Base64:|Test unit written to" "$log" | head -n 8 >&2 || true
      echo "fuzz_$t: a finding (status $status); the input is in fuzz/findings/$t/" >&2
      exit 1
    fi
  done
  exit 0
fi

# A seed libFuzzer takes (an unsigned 32-bit value, 0 meaning its own
# random one): from 1 to 2^31 - 1, leaving room for the restarts' + 1s.
seed=${VIDEOSHOP_FUZZ_SEED:-$(($(od -An -N4 -tu4 /dev/urandom) % 2147483647 + 1))}
echo "== seed $seed, ${seconds}s per target: repeat with VIDEOSHOP_FUZZ_SEED=$seed bash fuzz/run.sh $seconds ${targets[*]}"
found_any=0
summary=()
for t in "${targets[@]}"; do
  corpora_of "$t"
  findings="$root/fuzz/findings/$t"
  mkdir -p "$findings"
  logs="$findings/run-$seed"
  rm -rf "$logs"
  mkdir -p "$logs"
  echo "== fuzz_$t: from seed $seed for ${seconds}s; findings in fuzz/findings/$t/, logs in ${logs#"$root"/}/"
  start=$SECONDS
  total=0
  found=0
  part=0
  while :; do
    left=$((seconds - (SECONDS - start)))
    ((left > 0)) || break
    log="$logs/$part.log"
    set +e
    "$root/build-fuzz/fuzz_$t" -seed=$((seed + part)) "${common[@]}" -max_total_time="$left" \
      -artifact_prefix="$findings/" "${corpora[@]}" >"$log" 2>&1
    status=$?
    set -e
    executed=$(executed_in "$log")
    total=$((total + ${executed:-0}))
    if [ "$status" -eq 0 ]; then break; fi
    if ! grep -q "Test unit written to" "$log"; then
      tail -n 20 "$log" >&2
      echo "fuzz_$t: libFuzzer ended with status $status and wrote no input; see ${log#"$root"/}" >&2
      exit 2
    fi
    found=$((found + 1))
    echo "fuzz_$t: a finding at seed $((seed + part)) (status $status):" >&2
    grep -E "^finding:|^SUMMARY:|Test unit written to" "$log" | head -n 4 >&2 || true
    # One of the corpora's own inputs fails before any fuzzing: every
    # restart would fail on it again.
    if ! grep -q "INITED" "$log"; then
      echo "fuzz_$t: a kept input fails; fuzzing it stops here" >&2
      break
    fi
    part=$((part + 1))
  done
  elapsed=$((SECONDS - start))
  echo "fuzz_$t: seed $seed, ${elapsed}s, $total executions, findings: $found"
  summary+=("fuzz_$t: seed $seed, ${elapsed}s, $total executions, findings: $found")
  ((found == 0)) || found_any=1
done
echo "== summary"
printf '%s\n' "${summary[@]}"
exit "$found_any"
