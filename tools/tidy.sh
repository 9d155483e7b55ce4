#!/usr/bin/env bash
# clang-tidy 14 over the sources of the two programs (storage, console,
# fields, browser, screens, shell, charset, admin, and the rooms in
# them) with the checks of .clang-tidy, every finding an error: status 0
# when the code passes them.
# Not run by the test command: on a 2-core machine it takes minutes.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/deps.sh tidy

# Only the compile commands are needed, not a build; the tests, benchmarks
# and fuzzing targets are not the programs' code.
build=build-tidy
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DVIDEOSHOP_TESTS=OFF >/dev/null
run-clang-tidy-14 -p "$build" -j "$(nproc)" -quiet \
  "$PWD/(storage|console|fields|browser|screens|shell|charset|admin)/([^/]+/)?[^/]*\.cpp$"
