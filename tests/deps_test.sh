#!/usr/bin/env bash
# tools/deps.sh run by a user who is not root and has no sudo: it must
# name the missing packages and the command that installs them, exit with
# status 1, and run no apt-get.  id, dpkg-query and apt-get are stand-ins.
set -euo pipefail
deps=$1
fake=$(mktemp -d)
trap 'rm -rf "$fake"' EXIT
for tool in awk grep; do ln -s "$(command -v "$tool")" "$fake/$tool"; done
printf '#!/bin/sh\necho 1000\n' >"$fake/id"
printf '#!/bin/sh\nexit 1\n' >"$fake/dpkg-query"
printf '#!/bin/sh\ntouch "%s/apt-get-ran"\n' "$fake" >"$fake/apt-get"
chmod +x "$fake/id" "$fake/dpkg-query" "$fake/apt-get"

failures=0
fail() {
  echo "deps_test: $*" >&2
  failures=$((failures + 1))
}
packages=$(bash "$deps" list build | tr '\n' ' ')
packages=${packages% }
status=0
out=$(PATH="$fake" "$(command -v bash)" "$deps" build 2>&1) || status=$?
echo "$out"
[ "$status" -eq 1 ] || fail "status $status, not 1"
grep -qF "missing: $packages" <<<"$out" || fail "the missing packages ($packages) are not named"
grep -qF "su -c 'apt-get update && apt-get install $packages'" <<<"$out" ||
  fail "the command to install them is not given"
grep -q "sudo: command not found" <<<"$out" && fail "sudo was called"
[ ! -e "$fake/apt-get-ran" ] || fail "apt-get was run"
((failures == 0))
