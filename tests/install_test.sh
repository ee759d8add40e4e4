#!/usr/bin/env bash
# install_test.sh BUILD_DIR SOURCE_DIR VERSION: installs the build into a
# temporary prefix, checks the man page renders without a warning, builds
# the Debian package, unpacks it into a temporary root and runs the tool
# found there on the example. The folder is kept when a check fails.
set -euo pipefail
build=$1 source=$2 version=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/deckpost-install.XXXXXX")
fail() { echo "FAIL: $*" >&2; echo "folder kept: $work" >&2; exit 1; }

cmake --install "$build" --prefix "$work/prefix" >/dev/null
[[ -x $work/prefix/bin/deckpost ]] || fail "no bin/deckpost"
page=$work/prefix/share/man/man1/deckpost.1
[[ -f $page ]] || fail "no share/man/man1/deckpost.1"
groff -man -ww -z "$page" 2>"$work/groff.err" || fail "groff failed"
[[ ! -s $work/groff.err ]] || fail "groff warns: $(cat "$work/groff.err")"
grep -q "^\.TH DECKPOST 1 .*\"deckpost $version\"" "$page" || fail "man page lacks version $version"

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/package" >/dev/null)
deb=$(find "$work/package" -maxdepth 1 -name '*.deb')
[[ -n $deb ]] || fail "no package built"
[[ $(dpkg-deb -f "$deb" Package) == deckpost ]] || fail "package name"
[[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "package version"
[[ -n $(dpkg-deb -f "$deb" Maintainer) ]] || fail "no maintainer"
dpkg-deb -f "$deb" Depends | grep -q 'libc6' || fail "dependencies not computed"
dpkg -x "$deb" "$work/root"
[[ -f $work/root/usr/share/man/man1/deckpost.1 ]] || fail "package lacks the man page"

mkdir "$work/run"
cp "$source/examples/job.inp" "$source/examples/job.msg" "$work/run/"
out=$(cd "$work/run" && "$work/root/usr/bin/deckpost" job.inp DOF_U1 DOF_U2 ignored NSET_top NSET_bottom)
[[ $out == 12 ]] || fail "installed tool printed '$out'"
cmp -s "$work/run/job.inp" "$source/tests/data/example_job.inp" || fail "installed tool wrote another deck"
rm -rf "$work"
