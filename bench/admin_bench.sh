#!/usr/bin/env bash
# videoshop-admin beside SQLite's command-line shell on the same shop:
# make_shop writes V videos, C customers and T transactions (spread over
# the customers), videoshop-admin's own SQLite export makes the same data
# a database, and each case runs both ways in interleaved rounds; the
# table gives the median and the spread (min-max) of the elapsed seconds,
# and cat of the six files as the floor.  Output goes to /dev/null; the
# files are in the page cache for both.  The reports run sqlite3 with
# -list, which writes each row as it comes (-column holds the whole result
# to size its columns).
#   bash bench/admin_bench.sh BUILD_DIR [V [C [T]]]    (ROUNDS=5 by default)
# BUILD_DIR is a build configured with -DVIDEOSHOP_BENCH=ON; needs sqlite3.
set -euo pipefail
build=${1:?build directory}
videos=${2:-1000000}
customers=${3:-100000}
transactions=${4:-1000000}
rounds=${ROUNDS:-5}
admin="$build/videoshop-admin"
dir=$(mktemp -d "${TMPDIR:-/tmp}/videoshop-bench-XXXXXX")
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/shop"
"$build/bench/make_shop" "$dir/shop" "$videos" "$customers" "$transactions"
"$admin" export "$dir/shop" --format sqlite "$dir/shop.db"
# The indexes an owner who runs the transaction export from SQLite would
# make for its order (customers by removed, name, record; each customer's
# transactions by seq), and the statistics the planner then uses; made
# once, before the timed rounds.
sqlite3 "$dir/shop.db" "CREATE INDEX customers_export ON customers(removed, account_name COLLATE NOCASE, record);
  CREATE INDEX transactions_customer ON transactions(customer_id, seq); ANALYZE;"
echo "shop: $videos videos, $customers customers, $transactions transactions;" \
  "files $(du -sh "$dir/shop" | cut -f1), database $(du -sh "$dir/shop.db" | cut -f1)"

db="$dir/shop.db"
# The same rows as videoshop-admin's, in the same order.
sql_videos="SELECT title, category, copies, in_stock, printf('%.2f', rental_charge), release_date FROM videos ORDER BY title COLLATE NOCASE"
sql_customers="SELECT account_name, full_name, address1, address2, address3 FROM customers WHERE removed = 0 ORDER BY account_name COLLATE NOCASE"
sql_transactions="SELECT c.account_name, t.film_title, t.type, t.date, c.removed, c.record FROM transactions t JOIN customers c ON c.id = t.customer_id ORDER BY c.removed, c.account_name COLLATE NOCASE, c.record, t.seq"
# (one line each: the cases below are read line by line)
sql_out="WITH last AS (SELECT customer_id, lower(film_title) AS k, max(seq) AS seq FROM transactions WHERE type IN ('L','l','R','r') GROUP BY customer_id, k) SELECT c.account_name, t.film_title, t.date FROM last JOIN transactions t ON t.customer_id = last.customer_id AND t.seq = last.seq JOIN customers c ON c.id = t.customer_id WHERE t.type IN ('L','l') ORDER BY c.removed, c.account_name COLLATE NOCASE, t.seq"
sql_customers_report="SELECT c.account_name, c.full_name, c.address1, count(t.id) FROM customers c LEFT JOIN transactions t ON t.customer_id = c.id GROUP BY c.id ORDER BY c.removed, c.account_name COLLATE NOCASE"

cases=(
  "export json all|$admin export $dir/shop --format json all|sqlite3 -json $db \"$sql_videos\" \"$sql_customers\" \"$sql_transactions\""
  "export csv videos|$admin export $dir/shop --format csv videos|sqlite3 -csv -header $db \"$sql_videos\""
  "export csv transactions|$admin export $dir/shop --format csv transactions|sqlite3 -csv -header $db \"$sql_transactions\""
  "report videos|$admin report $dir/shop videos|sqlite3 -list -header $db \"$sql_videos\""
  "report customers|$admin report $dir/shop customers|sqlite3 -list -header $db \"$sql_customers_report\""
  "report out|$admin report $dir/shop out|sqlite3 -list -header $db \"$sql_out\""
  "check|$admin check $dir/shop|sqlite3 $db 'PRAGMA integrity_check'"
)
floor="cat $dir/shop/*.dat $dir/shop/*.idx"

seconds() {  # elapsed seconds of one run of a shell command, output dropped
  local start end
  start=$(date +%s%N)
  bash -c "$1" >/dev/null
  end=$(date +%s%N)
  echo "scale=3; ($end - $start) / 1000000000" | bc
}
stats() {  # median and min-max of numbers on stdin
  sort -n | awk '{v[NR] = $1} END {m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
    printf "%.3f (%.3f-%.3f)", m, v[1], v[NR]}'
}
peak_kib() { /usr/bin/time -f %M bash -c "exec $1 >/dev/null" 2>&1 >/dev/null | tail -1; }

declare -A ours theirs
cat_times=()
for ((r = 0; r < rounds; r++)); do
  cat_times+=("$(seconds "$floor")")
  for c in "${cases[@]}"; do
    IFS='|' read -r label mine sqlite <<<"$c"
    ours[$label]+="$(seconds "$mine") "
    theirs[$label]+="$(seconds "$sqlite") "
  done
done
cat_median=$(printf '%s\n' "${cat_times[@]}" | stats)
echo "rounds: $rounds; cat of the six files: $cat_median s"
printf '| %-22s | %-22s | %-22s | %-9s | %-9s | %-12s | %-12s |\n' case "videoshop-admin s" "sqlite3 s" "vs sqlite" "vs cat" "admin peak" "sqlite peak"
printf '|%s|%s|%s|%s|%s|%s|%s|\n' ------------------------ ------------------------ ------------------------ ----------- ----------- -------------- --------------
for c in "${cases[@]}"; do
  IFS='|' read -r label mine sqlite <<<"$c"
  a=$(tr ' ' '\n' <<<"${ours[$label]}" | grep . | stats)
  s=$(tr ' ' '\n' <<<"${theirs[$label]}" | grep . | stats)
  am=${a%% *}
  sm=${s%% *}
  cm=${cat_median%% *}
  printf '| %-22s | %-22s | %-22s | %-9s | %-9s | %-12s | %-12s |\n' "$label" "$a" "$s" \
    "$(echo "scale=2; $sm / $am" | bc)x" "$(echo "scale=1; $am / $cm" | bc)x" \
    "$(( $(peak_kib "$mine") / 1024 )) MiB" "$(( $(peak_kib "$sqlite") / 1024 )) MiB"
done

# import beside export: the videos written as CSV by export, then read
# back by import into an empty shop (each row stored as the program
# stores one: the key into the index, the record linked and written, in
# steps of 1024 rows, the files synced once at the end), in interleaved
# rounds.  The target: import within 3x the time export takes to write
# the same rows.
csv="$dir/videos.csv"
"$admin" export "$dir/shop" --format csv videos -o "$csv"
export_times=() import_times=()
for ((r = 0; r < rounds; r++)); do
  export_times+=("$(seconds "$admin export $dir/shop --format csv videos -o $csv")")
  rm -rf "$dir/imported"
  import_times+=("$(seconds "$admin import $dir/imported videos $csv")")
done
e=$(printf '%s\n' "${export_times[@]}" | stats)
i=$(printf '%s\n' "${import_times[@]}" | stats)
cmp -s "$csv" <("$admin" export "$dir/imported" --format csv videos) || echo "import: the export of the imported shop differs"
echo "import of $videos videos: $i s; export of them: $e s; import/export $(echo "scale=2; ${i%% *} / ${e%% *}" | bc)x (target 3x)"
