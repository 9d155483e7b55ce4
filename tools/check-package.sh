#!/usr/bin/env bash
# Builds the Release package and checks what a user would get from it:
# the file list, the dependencies, lintian's verdict (no errors), the
# unpacked program answering --version, the man page rendering without
# warnings, and the same files from `cmake --install` into a scratch
# prefix.  Run by tests/run.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

# The packaging tools and lintian, installed when missing.
bash tools/deps.sh package

build=build-package
jobs=$(nproc)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVIDEOSHOP_WERROR=ON
cmake --build "$build" -j "$jobs"
rm -f "$build"/videoshop_*.deb
(cd "$build" && cpack -G DEB)
debs=("$build"/videoshop_*.deb)
deb=${debs[0]}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "check-package: $*" >&2
  failures=$((failures + 1))
}

echo "== $deb"
dpkg-deb --field "$deb" Package Version Architecture Section Depends
dpkg-deb --contents "$deb" | awk '{print $NF}' | tee "$scratch/contents"
for f in ./usr/bin/videoshop ./usr/share/man/man1/videoshop.1.gz ./usr/share/doc/videoshop/README.md \
  ./usr/share/doc/videoshop/copyright ./usr/share/doc/videoshop/changelog.gz; do
  grep -qx -- "$f" "$scratch/contents" || fail "the package lacks $f"
done
[ "$(dpkg-deb --field "$deb" Package)" = videoshop ] || fail "package name"
dpkg-deb --field "$deb" Depends | grep -q 'libncursesw6' || fail "Depends does not name libncursesw6"
dpkg-deb --field "$deb" Depends | grep -q 'libsqlite3-0' || fail "Depends does not name libsqlite3-0 (videoshop-admin)"

# Debian's own checks of the package: any error fails the check; its
# warnings and notes are shown.  (It warns that it runs as root in CI.)
echo "== lintian $(lintian --version | awk '{print $2}')"
lintian --fail-on error --tag-display-limit 0 --display-info "$deb" || fail "lintian reports errors"

# The unpacked program, started from an empty directory: it answers with
# the package's version and creates nothing there.
root="$scratch/root"
dpkg-deb -x "$deb" "$root"
mkdir "$scratch/cwd"
version=$(cd "$scratch/cwd" && "$root/usr/bin/videoshop" --version)
echo "unpacked videoshop --version: $version"
[ "$version" = "videoshop $(dpkg-deb --field "$deb" Version)" ] || fail "--version says '$version'"
[ -z "$(ls -A "$scratch/cwd")" ] || fail "--version created files: $(ls -A "$scratch/cwd")"

# Any warning from groff or man fails the check.
check_man_page() {
  local page=$1 warnings
  warnings=$(zcat -f "$page" | groff -ww -z -man 2>&1)
  [ -z "$warnings" ] || fail "groff warns about $page: $warnings"
  if command -v man >/dev/null; then
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man warns about $page: $warnings"
  fi
}
for page in "$root"/usr/share/man/man1/*; do
  check_man_page "$page"
done

# cmake --install into a prefix of its own puts the same files there.
prefix="$scratch/prefix"
cmake --install "$build" --prefix "$prefix"
for f in bin/videoshop share/man/man1/videoshop.1.gz share/doc/videoshop/README.md; do
  [ -f "$prefix/$f" ] || fail "cmake --install did not install $f"
done
"$prefix/bin/videoshop" --help | head -1 | grep -q '^Usage: videoshop' || fail "installed videoshop --help"

if ((failures)); then
  echo "check-package: $failures failure(s)" >&2
  exit 1
fi
echo "check-package: the package and the installed files are as expected"
