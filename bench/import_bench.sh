#!/usr/bin/env bash
# import beside export, alone and at several sizes: for each size make_shop
# writes a shop of that many videos, export writes them as CSV, and then
# in interleaved rounds (the one that goes first turns) export writes the
# CSV again and import reads it into an empty shop.  Each run's elapsed
# seconds and processor seconds (user + system, which other builds on a
# shared machine disturb less); the table gives medians and ranges, and
# the median of the per-round ratios import/export.  The imported shop
# must export the same bytes and check clean.
#   bash bench/import_bench.sh BUILD_DIR [SIZES]   (SIZES "100000 1000000", ROUNDS=7)
# BUILD_DIR is a build configured with -DVIDEOSHOP_BENCH=ON.
set -euo pipefail
build=${1:?build directory}
sizes=${2:-100000 1000000}
rounds=${ROUNDS:-7}
admin="$build/videoshop-admin"
dir=$(mktemp -d "${VIDEOSHOP_BENCH_DIR:-/tmp}/videoshop-import-XXXXXX")
trap 'rm -rf "$dir"' EXIT

timed() {  # "elapsed cpu" seconds of one run, output dropped; cpu: the children's user + system (bash's times)
  local start end
  start=$(date +%s%N)
  bash -c "$1 >/dev/null 2>&1; times" >"$dir/time"
  end=$(date +%s%N)
  tail -1 "$dir/time" | awk -v w="$(( (end - start) / 1000 ))" '{
    split($1, u, /[ms]/); split($2, s, /[ms]/); printf "%.3f %.4f\n", w / 1e6, u[1] * 60 + u[2] + s[1] * 60 + s[2]}'
}
stats() {  # median (min-max) of numbers on stdin
  sort -g | awk '{v[NR] = $1} END {m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
    printf "%.3f (%.3f-%.3f)", m, v[1], v[NR]}'
}

echo "rounds: $rounds (after one untimed warm-up); load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '| %-9s | %-22s | %-22s | %-22s | %-22s | %-22s | %-22s |\n' videos "export s" "import s" "import/export" \
  "export cpu s" "import cpu s" "import/export cpu"
printf '|%s|%s|%s|%s|%s|%s|%s|\n' ----------- ------------------------ ------------------------ \
  ------------------------ ------------------------ ------------------------ ------------------------
for n in $sizes; do
  rm -rf "$dir/shop" "$dir/imported"
  mkdir "$dir/shop"
  "$build/bench/make_shop" "$dir/shop" "$n" 10 10 >/dev/null
  csv="$dir/videos.csv"
  out="$dir/again.csv"
  export_cmd="$admin export $dir/shop --format csv videos -o $out"
  import_cmd="$admin import $dir/imported videos $csv"
  "$admin" export "$dir/shop" --format csv videos -o "$csv"
  ew=() ec=() iw=() ic=() rw=() rc=()
  for ((r = -1; r < rounds; r++)); do
    rm -rf "$dir/imported"
    if ((r % 2 == 0)); then
      read -r e_w e_c <<<"$(timed "$export_cmd")"
      read -r i_w i_c <<<"$(timed "$import_cmd")"
    else
      read -r i_w i_c <<<"$(timed "$import_cmd")"
      read -r e_w e_c <<<"$(timed "$export_cmd")"
    fi
    ((r < 0)) && continue
    ew+=("$e_w") ec+=("$e_c") iw+=("$i_w") ic+=("$i_c")
    rw+=("$(echo "scale=3; $i_w / $e_w" | bc)") rc+=("$(echo "scale=3; $i_c / $e_c" | bc)")
  done
  cmp -s "$csv" <("$admin" export "$dir/imported" --format csv videos) ||
    echo "import of $n: the export of the imported shop differs"
  "$admin" check "$dir/imported" >/dev/null || echo "import of $n: check finds faults"
  printf '| %-9s | %-22s | %-22s | %-22s | %-22s | %-22s | %-22s |\n' "$n" \
    "$(printf '%s\n' "${ew[@]}" | stats)" "$(printf '%s\n' "${iw[@]}" | stats)" "$(printf '%s\n' "${rw[@]}" | stats)x" \
    "$(printf '%s\n' "${ec[@]}" | stats)" "$(printf '%s\n' "${ic[@]}" | stats)" "$(printf '%s\n' "${rc[@]}" | stats)x"
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
