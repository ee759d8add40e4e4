#!/usr/bin/env bash
# install_test.sh BUILD_DIR SOURCE_DIR VERSION STATIC: installs the build into
# a temporary prefix, checks the man page renders without a warning, builds
# the .deb, .rpm and .tar.gz packages, checks each one's name, version and
# contents, and runs the tool taken from each on the example, and
# examples/run.sh with the installed one, which leaves no file. A static build
# must also run in an empty root. What cannot be checked here (no rpm tools,
# no way into an empty root) is said at the end, which then skips. The
# folder is kept when a check fails.
set -euo pipefail
export LC_ALL=C # file lists sort the same for every user
build=$1 source=$2 version=$3 static=$4
source "$(dirname "$0")/skip.sh"
# Every file here, the packages included, takes a few MiB at most; each run
# of the tool writes a deck of a few KiB. A build gone wrong fails at these
# limits instead of filling the disk, and a kept folder stays small.
ulimit -f $((16 << 10))
work=$(mktemp -d "${TMPDIR:-/tmp}/deckpost-install.XXXXXX")
kept=0
trap '((kept)) || rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; echo "folder kept: $work" >&2; kept=1; exit 1; }
unchecked=()

# run_example TOOL: the tool on a copy of the example gives the golden deck.
run_example() {
    local run
    run=$(mktemp -d "$work/run.XXXXXX")
    cp "$source/examples/job.inp" "$source/examples/job.msg" "$run/"
    out=$(cd "$run" && ulimit -f 1024 && "$1" job.inp DOF_U1 DOF_U2 ignored NSET_top NSET_bottom)
    [[ $out == 12 ]] || fail "$1 printed '$out'"
    cmp -s "$run/job.inp" "$source/tests/data/example_job.inp" || fail "$1 wrote another deck"
}

cmake --install "$build" --prefix "$work/prefix" >/dev/null
[[ -x $work/prefix/bin/deckpost ]] || fail "no bin/deckpost"
page=$work/prefix/share/man/man1/deckpost.1
[[ -f $page ]] || fail "no share/man/man1/deckpost.1"
groff -man -ww -z "$page" 2>"$work/groff.err" || fail "groff failed"
[[ ! -s $work/groff.err ]] || fail "groff warns: $(cat "$work/groff.err")"
grep -q "^\.TH DECKPOST 1 .*\"deckpost $version\"" "$page" || fail "man page lacks version $version"
[[ $("$work/prefix/bin/deckpost" --version) == "deckpost $version" ]] || fail "--version"
run_example "$work/prefix/bin/deckpost"
# The README's first run shows the section and leaves nothing behind.
mkdir "$work/tmp"
shown=$(TMPDIR=$work/tmp "$source/examples/run.sh" "$work/prefix/bin/deckpost") ||
    fail "examples/run.sh failed: $shown"
[[ $shown == *$'\n12\n--- exit status 0;'*$'\n****return' ]] || fail "examples/run.sh showed: $shown"
[[ -z $(ls -A "$work/tmp") ]] || fail "examples/run.sh left $(ls -A "$work/tmp")"

if [[ $static == ON ]]; then
    # No interpreter and no library: nothing of the host is needed.
    readelf -l "$work/prefix/bin/deckpost" | grep -q INTERP && fail "the tool is not static"
    root=$work/empty-root
    mkdir "$root"
    cp "$work/prefix/bin/deckpost" "$root/"
    printf '  incr: 3 dt: 0.1\n' >"$root/job.msg"
    # unshare changes the root itself, so no chroot need be on PATH; a
    # plain user does it in a user namespace of their own.
    chrooted=(unshare --root="$root" /deckpost job.inp DOF_U1)
    ((EUID == 0)) || chrooted=(unshare --map-root-user --root="$root" /deckpost job.inp DOF_U1)
    if out=$(ulimit -f 1024 && "${chrooted[@]}" 2>"$work/chroot.err"); then
        [[ $out == 3 ]] || fail "in an empty root the tool printed '$out'"
        grep -q '^\*\*open job.zres$' "$root/job.inp" || fail "in an empty root no section"
    elif grep -q 'Operation not permitted' "$work/chroot.err"; then
        unchecked+=("the empty root: user namespaces are refused here ($(cat "$work/chroot.err"))")
    else
        fail "the tool did not run in an empty root: $(cat "$work/chroot.err")"
    fi
fi

generators=DEB\;TGZ
rpm_tools=1
for tool in rpmbuild rpm rpm2cpio cpio; do
    command -v "$tool" >/dev/null || { rpm_tools=0; unchecked+=("the .rpm: no $tool (Debian: rpm cpio)"); break; }
done
((rpm_tools)) && generators=DEB\;RPM\;TGZ

(cd "$work" && cpack -G "$generators" --config "$build/CPackConfig.cmake" -B "$work/package" >/dev/null)
contents=$'bin/deckpost\nshare/doc/deckpost/LICENSE\nshare/doc/deckpost/copyright\nshare/man/man1/deckpost.1'
# rpm also lists the folder of its own that it makes.
contents_rpm=$'bin/deckpost\nshare/doc/deckpost\nshare/doc/deckpost/LICENSE\nshare/doc/deckpost/copyright\nshare/man/man1/deckpost.1'

deb=$(find "$work/package" -maxdepth 1 -name '*.deb')
[[ -n $deb ]] || fail "no .deb built"
[[ $(dpkg-deb -f "$deb" Package) == deckpost ]] || fail ".deb name"
[[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail ".deb version"
[[ -n $(dpkg-deb -f "$deb" Maintainer) ]] || fail ".deb has no maintainer"
if [[ $static != ON ]]; then
    dpkg-deb -f "$deb" Depends | grep -q 'libc6' || fail ".deb dependencies not computed"
fi
[[ $(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub("^\\./usr/", "", $6); print $6 }' | sort) == "$contents" ]] ||
    fail ".deb holds other files: $(dpkg-deb -c "$deb")"
dpkg -x "$deb" "$work/deb"
run_example "$work/deb/usr/bin/deckpost"

if ((rpm_tools)); then
    rpm=$(find "$work/package" -maxdepth 1 -name '*.rpm')
    [[ -n $rpm ]] || fail "no .rpm built"
    about=$(rpm -qp --queryformat '%{NAME} %{VERSION} %{LICENSE}' "$rpm")
    [[ $about == "deckpost $version MIT" ]] || fail ".rpm name, version or licence: $about"
    [[ $(rpm -qpl "$rpm" | sed 's|^/usr/||' | sort) == "$contents_rpm" ]] ||
        fail ".rpm holds other files: $(rpm -qpl "$rpm")"
    mkdir "$work/rpm"
    (cd "$work/rpm" && rpm2cpio "$rpm" | cpio -idm --quiet)
    run_example "$work/rpm/usr/bin/deckpost"
fi

tgz=$(find "$work/package" -maxdepth 1 -name "deckpost-$version-*.tar.gz")
[[ -n $tgz ]] || fail "no .tar.gz built"
[[ $(tar -tzf "$tgz" | grep -v '/$' | sort) == "$contents" ]] ||
    fail ".tar.gz holds other files: $(tar -tzf "$tgz")"
# Untarred as a user would, into a prefix of their own.
mkdir -p "$work/home/.local"
tar -xzf "$tgz" -C "$work/home/.local"
run_example "$work/home/.local/bin/deckpost"

((${#unchecked[@]} == 0)) || skip "all else passed, but not checked: ${unchecked[*]}"
