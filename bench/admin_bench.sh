#!/usr/bin/env bash
# Time and peak memory of videoshop-admin check and export on a shop of
# N videos, N customers and N transactions (default 1,000,000 each).
#   bash bench/admin_bench.sh BUILD_DIR [N]
# BUILD_DIR is a build configured with -DVIDEOSHOP_BENCH=ON.
set -euo pipefail
build=${1:?build directory}
n=${2:-1000000}
dir=$(mktemp -d "${TMPDIR:-/tmp}/videoshop-bench-XXXXXX")
trap 'rm -rf "$dir"' EXIT
"$build/bench/make_shop" "$dir" "$n"
du -sh "$dir"
run() {
  local label=$1; shift
  /usr/bin/time -f "$label: %e s elapsed, %U s user, %S s system, peak memory %M KiB" "$@" >/dev/null
}
run "check" "$build/videoshop-admin" check "$dir"
run "export all (json)" "$build/videoshop-admin" export "$dir" --format json all
run "export videos (csv)" "$build/videoshop-admin" export "$dir" --format csv videos
