#!/usr/bin/env bash
# videoshop-admin sync beside psql's \copy of the same rows into the same
# tables: make_shop writes V videos, C customers and T transactions, and
# each round (interleaved) times
#   full      sync into a fresh database (schema made, every row copied in)
#   \copy     psql's \copy of the same rows (as sync wrote them, exported
#             from a synced database) into a fresh database with the same
#             schema, indexes and all, in one transaction
#   one-off   a sync after one video's record was changed: sums the
#             pages of the data files against those the database kept,
#             walks to every row but builds only those of the records on
#             the changed page, reads their hashes back, sends one row
#   follow    the same change seen by a `sync --follow` already running,
#             from the change to the row in the database (polled every
#             10 ms: this includes up to the follow's interval, 0.05 s)
#   unchanged a sync when the files are as the last one left them
# and prints the median and spread (min-max) of the elapsed seconds.
#   bash bench/pg_sync_bench.sh BUILD_DIR [V [C [T]]]   (ROUNDS=3 by default)
# BUILD_DIR is a build configured with -DVIDEOSHOP_BENCH=ON (make_shop) and
# libpq.  Runs itself under pg_virtualenv when no PG* variables are set.
set -euo pipefail
if [ -z "${PGPORT:-}${PGHOST:-}" ]; then exec pg_virtualenv -t -v 15 bash "$0" "$@"; fi
build=$(cd "${1:?build directory}" && pwd)
videos=${2:-1000000}
customers=${3:-100000}
transactions=${4:-1000000}
rounds=${ROUNDS:-3}
admin="$build/videoshop-admin"
dir=$(mktemp -d "${TMPDIR:-/tmp}/videoshop-pgbench-XXXXXX")
follow_pid=
cleanup() {
  [ -n "$follow_pid" ] && kill "$follow_pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
mkdir "$dir/shop"
"$build/bench/make_shop" "$dir/shop" "$videos" "$customers" "$transactions"
echo "shop: $videos videos, $customers customers, $transactions transactions; files $(du -sh "$dir/shop" | cut -f1)"

now() { date +%s.%N; }
fresh_db() { psql -q -c "SET client_min_messages = warning" -c "DROP DATABASE IF EXISTS $1" -c "CREATE DATABASE $1" >/dev/null; }

# The rows as sync writes them, and the schema, from a first sync.
fresh_db rows
"$admin" sync "$dir/shop" "dbname=rows" --shop big >/dev/null
for t in videos customers transactions; do
  psql -q -d rows -c "\\copy (SELECT * FROM $t) TO '$dir/$t.tsv'"
done
pg_dump -s -d rows >"$dir/schema.sql"
echo "rows: $(cat "$dir"/*.tsv | wc -l), $(du -ch "$dir"/*.tsv | tail -1 | cut -f1) of COPY text"

# One byte of a video's record changed (its copies in stock), as a
# change at the counter leaves it; each time another value.
video_dat="$dir/shop/video.dat"
poke_video() { printf "\\x$(printf %02x $(($1 % 100)))" | dd of="$video_dat" bs=1 seek=$((60 * 17 + 38)) conv=notrunc status=none; }

declare -A times
for r in $(seq "$rounds"); do
  fresh_db fullsync
  t0=$(now); "$admin" sync "$dir/shop" "dbname=fullsync" --shop big >/dev/null; t1=$(now)
  times[full]+="$(echo "$t1 - $t0" | bc) "

  fresh_db bycopy
  psql -q -d bycopy -f "$dir/schema.sql" >/dev/null
  t0=$(now)
  psql -q -d bycopy -v ON_ERROR_STOP=1 -c "BEGIN" -c "\\copy videos FROM '$dir/videos.tsv'" \
    -c "\\copy customers FROM '$dir/customers.tsv'" -c "\\copy transactions FROM '$dir/transactions.tsv'" -c "COMMIT"
  t1=$(now)
  times[copy]+="$(echo "$t1 - $t0" | bc) "

  poke_video "$((r * 3))"
  t0=$(now); "$admin" sync "$dir/shop" "dbname=fullsync" --shop big >/dev/null; t1=$(now)
  times[oneoff]+="$(echo "$t1 - $t0" | bc) "

  t0=$(now); "$admin" sync "$dir/shop" "dbname=fullsync" --shop big >/dev/null; t1=$(now)
  times[unchanged]+="$(echo "$t1 - $t0" | bc) "

  "$admin" sync "$dir/shop" "dbname=fullsync" --shop big --follow 0.05 >/dev/null 2>"$dir/follow.err" &
  follow_pid=$!
  sleep "${FOLLOW_SETTLE:-3}"  # its first look finds the files as synced; then it waits for changes
  want=$(((r * 3 + 1) % 100))
  poke_video "$want"
  t0=$(now)
  until [ "$(psql -Atq -d fullsync -c "SELECT in_stock FROM videos WHERE shop = 'big' AND record = $((60 * 17))")" = "$want" ]; do
    sleep 0.01
  done
  t1=$(now)
  times[follow]+="$(echo "$t1 - $t0" | bc) "
  kill "$follow_pid"; wait "$follow_pid" || true; follow_pid=
done

stats() {  # median and min-max of the numbers given
  printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {m = (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2; printf "%.3f (%.3f-%.3f)", m, v[1], v[NR]}'
}
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
printf '%-10s %s\n' case "seconds: median (min-max) of $rounds rounds"
for k in full copy oneoff follow unchanged; do
  # shellcheck disable=SC2086
  printf '%-10s %s\n' "$k" "$(stats ${times[$k]})"
done
# shellcheck disable=SC2086
echo "full / \\copy: $(echo "scale=2; $(median ${times[full]}) / $(median ${times[copy]})" | bc)x"
