#!/usr/bin/env bash
# Builds everything and runs the whole test suite twice: once as built for
# use, once under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

# Installs what the build and the tests need, when missing (not the
# benchmarks' libraries), and PostgreSQL for the tests of
# `videoshop-admin sync`.
bash tools/deps.sh test pg

# ctest runs beside a throwaway PostgreSQL cluster that pg_virtualenv
# makes (-t: in a directory of its own, also as root, so that two runs
# at once do not meet) and drops again; it sets the PG* variables that
# the sync tests connect with.
beside_postgres=(pg_virtualenv -t -v 15)

# The sources as the committed .clang-format has them, before anything is
# built.
bash tools/format.sh

# The two locales the terminal tests run in, made once for both ctest runs
# (localedef takes half a minute each); a test makes its own without them.
locales=$(mktemp -d)
trap 'rm -rf "$locales"' EXIT
localedef -i en_US -f ISO-8859-1 "$locales/en_US.ISO-8859-1" 2>/dev/null || true
localedef -i de_DE -f UTF-8 "$locales/de_DE.UTF-8" 2>/dev/null || true
export VIDEOSHOP_TEST_LOCPATH=$locales

jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIDEOSHOP_WERROR=ON -DVIDEOSHOP_TESTS=ON
cmake --build build -j "$jobs"
# ctest from the build directory: --test-dir needs CMake 3.20.
(cd build && "${beside_postgres[@]}" ctest --output-on-failure -j "$jobs")

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVIDEOSHOP_WERROR=ON -DVIDEOSHOP_SANITIZE=ON -DVIDEOSHOP_TESTS=ON
cmake --build build-asan -j "$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "${beside_postgres[@]}" ctest --output-on-failure -j "$jobs")

# The Debian package and `cmake --install`, as a user would get them.
bash tools/check-package.sh

# The fuzzing targets' seed corpora and kept regressions are replayed by
# both ctest runs above (fuzz_replay_* and fuzz_regressions_*). Fuzzing
# itself, which looks for new inputs, is a long run of its own:
# fuzz/run.sh (see fuzz/README.md).
