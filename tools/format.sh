#!/usr/bin/env bash
# The format check: clang-format 14 with the committed .clang-format over
# the project's C++ sources (or the files named), changing nothing.
# Status 1 names each file that is not formatted so; clang-format-14 -i
# FILE formats one.  The test command runs it before it builds.
set -euo pipefail
cd "$(dirname "$0")/.."
format=$(command -v clang-format-14 || true)
[ -n "$format" ] || { echo "format.sh: clang-format-14 is missing (bash tools/deps.sh test)" >&2; exit 2; }
if (($#)); then
  files=("$@")
else
  mapfile -t files < <(git ls-files '*.cpp' '*.h')
fi
"$format" --dry-run --Werror "${files[@]}"
