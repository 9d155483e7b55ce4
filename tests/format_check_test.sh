#!/usr/bin/env bash
# tools/format.sh must fail on a file the committed .clang-format would
# change, and pass one it leaves as it is.
set -euo pipefail
top=$1
scratch=$(mktemp -d "$top/.format_check.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
printf 'int  main( ){return 0;}\n' >"$scratch/bad.cpp"
printf 'int main() { return 0; }\n' >"$scratch/good.cpp"
if bash "$top/tools/format.sh" "$scratch/bad.cpp" 2>/dev/null; then
  echo "format_check_test: a misformatted file passed" >&2
  exit 1
fi
bash "$top/tools/format.sh" "$scratch/good.cpp"
