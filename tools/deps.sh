#!/usr/bin/env bash
# Installs the Debian packages that one kind of work needs, when they are
# missing.  The lists live only here: README.md's first command runs
# `deps.sh build`, tests/run.sh runs `deps.sh test`, and bench/README.md
# names `deps.sh bench`.
#
#   build  compiler, CMake, Ninja, the wide-character ncurses headers and
#          SQLite's (videoshop-admin's SQLite export)
#   test   build, plus GoogleTest, libvterm and zsh for the terminal tests,
#          and the tools that make and check the Debian package and the
#          man page
#   package  build, plus what tools/check-package.sh uses to make and check
#          the Debian package: dpkg-dev, file, groff-base, man-db, lintian
#   bench  build, plus Google Benchmark, LMDB and libvterm
#   fuzz   build, plus clang and its fuzzing runtime (fuzz/run.sh; the
#          test command only replays the corpora, with the test build)
#   tidy   build, plus clang-tidy 14 (tools/tidy.sh, the code's lint)
#   pg     build, plus libpq-dev for `videoshop-admin sync`, and the
#          PostgreSQL server and pg_virtualenv that its tests run beside
#          (tests/run.sh); not part of build, so the Quick start stays
#          free of PostgreSQL
#   list   prints the packages of the kinds named after it (no install)
#
# Runs apt-get only when something is missing, and through sudo only when
# not already root.  Without root and without sudo it names the missing
# packages and the command to install them with, and exits with status 1.
set -euo pipefail

build_packages=(cmake ninja-build g++ libncurses-dev libsqlite3-dev)
# dpkg-dev and file: CPack's dependency computation (dpkg-shlibdeps);
# groff-base and man-db: the man page check; clang-format-14: the format
# check of tools/format.sh; zsh: Ctrl-Z and fg under each job-control
# shell (bash and dash are on every Debian system).
test_packages=(libgtest-dev libvterm-dev ncurses-term locales dpkg-dev file groff-base man-db clang-format-14 zsh)
# lintian: the package check's last word on the .deb.
package_packages=(dpkg-dev file groff-base man-db lintian)
bench_packages=(libbenchmark-dev liblmdb-dev libvterm-dev)
fuzz_packages=(clang libclang-rt-14-dev)
tidy_packages=(clang-tidy-14)
pg_packages=(libpq-dev postgresql-15 postgresql-common)

usage() {
  echo "usage: $0 build|test|package|bench|fuzz|tidy|pg|list [build|test|package|bench|fuzz|tidy|pg]..." >&2
  exit 2
}

packages_for() {
  case "$1" in
    build) printf '%s\n' "${build_packages[@]}" ;;
    test) printf '%s\n' "${build_packages[@]}" "${test_packages[@]}" ;;
    package) printf '%s\n' "${build_packages[@]}" "${package_packages[@]}" ;;
    bench) printf '%s\n' "${build_packages[@]}" "${bench_packages[@]}" ;;
    fuzz) printf '%s\n' "${build_packages[@]}" "${fuzz_packages[@]}" ;;
    tidy) printf '%s\n' "${build_packages[@]}" "${tidy_packages[@]}" ;;
    pg) printf '%s\n' "${build_packages[@]}" "${pg_packages[@]}" ;;
  esac
}

(($#)) || usage
list_only=0
if [ "$1" = list ]; then
  list_only=1
  shift
  (($#)) || usage
fi
for kind in "$@"; do
  case "$kind" in build | test | package | bench | fuzz | tidy | pg) ;; *) usage ;; esac
done
wanted=()
for kind in "$@"; do
  mapfile -t -O "${#wanted[@]}" wanted < <(packages_for "$kind")
done
mapfile -t wanted < <(printf '%s\n' "${wanted[@]}" | awk '!seen[$0]++')

if ((list_only)); then
  printf '%s\n' "${wanted[@]}"
  exit 0
fi

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
((${#missing[@]})) || exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    {
      echo "deps.sh: these Debian packages are missing: ${missing[*]}"
      echo "deps.sh: there is no sudo here; install them as root, then run this again:"
      echo "    su -c 'apt-get update && apt-get install ${missing[*]}'"
    } >&2
    exit 1
  fi
  sudo=(sudo)
fi
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
