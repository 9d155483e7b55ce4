#!/usr/bin/env bash
# Draws the house from the includes: which room (a folder of the two
# programs' code, each a CMake library) includes headers of which, one
# arrow a line with how many includes make it.  Fails (status 1) on an
# arrow that runs up: between two rooms both ways, or into a room that
# may not be called from there (the order below, lowest first).
#   bash tools/rooms.sh          the arrows, then "no arrow up" or the faults
set -euo pipefail
cd "$(dirname "$0")/.."

# Each room may include only rooms before it in this list.
order=(charset storage/disk storage/log storage console fields browser screens shell
  admin/view admin/out admin/repair admin/archive admin/import admin/sync admin)

rank_of() {
  local i
  for i in "${!order[@]}"; do [ "${order[$i]}" = "$1" ] && { echo "$i"; return; }; done
  echo -1
}
room_of() {  # the longest room a path lies in
  local p=$1 best=""
  for r in "${order[@]}"; do
    case "$p" in "$r"/*) [ ${#r} -gt ${#best} ] && best=$r ;; esac
  done
  echo "$best"
}

declare -A count=()
while IFS=: read -r file inc; do
  from=$(room_of "$file")
  to=$(room_of "$inc")
  [ -n "$from" ] && [ -n "$to" ] && [ "$from" != "$to" ] || continue
  count["$from -> $to"]=$((${count["$from -> $to"]:-0} + 1))
done < <(git ls-files -- "${order[@]/%//*.cpp}" "${order[@]/%//*.h}" |
  xargs grep -H '^#include "' | sed -E 's/:#include "([^"]+)".*/:\1/' | sort -u)

faults=0
for arrow in $(printf '%s\n' "${!count[@]}" | sed 's/ -> /->/' | sort); do
  from=${arrow%%->*}
  to=${arrow##*->}
  n=${count["$from -> $to"]}
  if [ "$(rank_of "$to")" -ge "$(rank_of "$from")" ]; then
    echo "$from -> $to ($n)   <- runs up"
    faults=$((faults + 1))
  else
    echo "$from -> $to ($n)"
  fi
done
if [ "$faults" -eq 0 ]; then
  echo "no arrow up: ${#order[@]} rooms, ${#count[@]} arrows"
else
  echo "$faults arrow(s) up" >&2
  exit 1
fi
