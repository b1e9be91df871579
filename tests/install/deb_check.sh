#!/usr/bin/env bash
# Builds the Debian package as the README says (cmake --workflow --preset deb, in
# build-play/), runs lintian --pedantic on it with its notes shown and fails on any
# error or on a program built without hardening, then unpacks it into a scratch
# directory with dpkg-deb -x and uses it from there: every program the build defines
# (programs.txt) is in bin/ with its compressed page, a dealer plays a game from the
# unpacked bin/, and data makes a round trip through rlepack and rlexpand, in a pipeline
# and through a packed file. Exits non-zero on the first failure.
#
#   tests/install/deb_check.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
source tests/support/quietly.sh  # build output shown only when the build fails

fail() {
  echo "deb check FAILED: $*" >&2
  exit 1
}

build=build-play
quietly cmake --workflow --preset deb
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
deb=$build/seven-and-a-half-tools_${version}_$(dpkg --print-architecture).deb
[[ -f $deb ]] || fail "no $deb"
dpkg-deb --info "$deb"

echo "== lintian --pedantic --display-info $deb"
report=$(lintian --pedantic --display-info --fail-on error "$deb") || fail "lintian reports errors: $report"
[[ -z $report ]] || echo "$report"
# Every program is built hardened: fortified calls, PIE and full RELRO.
! grep -E 'hardening-no-(bindnow|fortify-functions|pie|relro)' <<<"$report" ||
  fail "lintian finds a program built without hardening"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dpkg-deb -x "$deb" "$scratch"
bin=$scratch/usr/bin
man1=$scratch/usr/share/man/man1

mapfile -t programs <"$build/programs.txt"
((${#programs[@]} > 0)) || fail "no programs in $build/programs.txt"
for p in "${programs[@]}"; do
  [[ -x $bin/$p ]] || fail "$p is not in the package's bin/"
  # -e follows a page that is a symbolic link to another, so a dangling one fails too.
  [[ -e $man1/$p.1.gz ]] || fail "$p.1.gz is not in the package's man1/"
  gzip -t "$man1/$p.1.gz" || fail "$p.1.gz is not a sound gzip file"
  libs=$(ldd "$bin/$p")
  [[ $libs != *'not found'* ]] || fail "$p lacks a library: $libs"
done
echo "the package holds ${#programs[@]} programs and their pages"

echo "== a game from the unpacked bin/"
rc=0
(cd "$bin" && ./bankjudge 3) >"$scratch/game.out" 2>"$scratch/game.err" || rc=$?
cat "$scratch/game.out"
((rc == 0)) || fail "bankjudge 3 ended with status $rc: $(cat "$scratch/game.err")"
! grep -q 'execv error' "$scratch/game.err" || fail "a player did not start: $(cat "$scratch/game.err")"
(($(grep -c 'Fill pid=[0-9]* finalitzat amb resultat' "$scratch/game.err") == 3)) ||
  fail "not every player finished: $(cat "$scratch/game.err")"
(($(grep -Ec 'El guanyador ha estat pid=|No hi ha hagut cap guanyador' "$scratch/game.out") == 1)) ||
  fail "no single verdict"

echo "== a round trip through the unpacked rlepack and rlexpand"
work=$scratch/work
mkdir "$work"
# Text, escape bytes, short runs, and long runs across the programs' read blocks.
{
  seq 1 30000
  printf 'a\0b\0\0c\0\0\0'
  head -c 300000 /dev/zero
  head -c 70000 /dev/zero | tr '\0' q
  printf 'xxyyyz'
} >"$work/data"
"$bin/rlepack" <"$work/data" | "$bin/rlexpand" >"$work/piped"
cmp "$work/data" "$work/piped" || fail "the pipeline changed the data"
cp "$work/data" "$work/file"
(cd "$work" && "$bin/rlepack" file && rm file && "$bin/rlexpand" file.Z)
cmp "$work/data" "$work/file" || fail "file.Z did not unpack to the data"
(($(stat -c %s "$work/file.Z") < $(stat -c %s "$work/data"))) || fail "file.Z is not smaller"
echo "deb check passed: $deb"
