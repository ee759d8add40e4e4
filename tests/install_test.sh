#!/usr/bin/env bash
# install_test.sh BUILD_DIR SOURCE_DIR VERSION STATIC PROCESSOR STATIC_EMULATOR
# [EMULATOR...]: installs the build into a temporary prefix, checks the man
# page renders without a warning, builds the .tar.gz, .deb and .rpm
# packages, checks each one's name, version, processor and contents, and
# runs the tool taken from each on the example, through EMULATOR when the
# build is for another processor, and examples/run.sh with the installed
# one, which leaves no file. A static build must also run in an empty
# root, there under STATIC_EMULATOR, copied in. What cannot be checked here
# (no rpm tools, no way into an empty root) is said at the end, which then
# skips. The folder is kept when a check fails.
set -euo pipefail
export LC_ALL=C # file lists sort the same for every user
build=$1 source=$2 version=$3 static=$4 processor=$5 static_emulator=$6
shift 6
emulator=("$@")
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
case $processor in
x86_64) deb_arch=amd64 machine='Advanced Micro Devices X86-64' ;;
aarch64) deb_arch=arm64 machine=AArch64 ;;
*) fail "no package names known for $processor" ;;
esac

# run_example TOOL: the tool on a copy of the example gives the golden deck.
run_example() {
    local run
    [[ $(readelf -h "$1" | sed -n 's/^ *Machine: *//p') == "$machine" ]] ||
        fail "$1 is not for $processor: $(readelf -h "$1" | grep Machine)"
    run=$(mktemp -d "$work/run.XXXXXX")
    cp "$source/examples/job.inp" "$source/examples/job.msg" "$run/"
    out=$(cd "$run" && ulimit -f 1024 && "${emulator[@]}" "$1" job.inp DOF_U1 DOF_U2 ignored NSET_top NSET_bottom)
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
[[ $("${emulator[@]}" "$work/prefix/bin/deckpost" --version) == "deckpost $version" ]] || fail "--version"
run_example "$work/prefix/bin/deckpost"
# The README's first run shows the section and leaves nothing behind.
if ((${#emulator[@]} == 0)); then
    mkdir "$work/tmp"
    shown=$(TMPDIR=$work/tmp "$source/examples/run.sh" "$work/prefix/bin/deckpost") ||
        fail "examples/run.sh failed: $shown"
    [[ $shown == *$'\n12\n--- exit status 0;'*$'\n****return' ]] || fail "examples/run.sh showed: $shown"
    [[ -z $(ls -A "$work/tmp") ]] || fail "examples/run.sh left $(ls -A "$work/tmp")"
fi

generators=TGZ\;DEB
rpm_tools=1
for tool in rpmbuild rpm rpm2cpio cpio; do
    command -v "$tool" >/dev/null || { rpm_tools=0; unchecked+=("the .rpm: no $tool (Debian: rpm cpio)"); break; }
done
((rpm_tools)) && generators=TGZ\;DEB\;RPM

# Put in a folder whose path has a space, which rpmbuild cannot take: cpack
# works in a temporary folder (cmake/package_work_folder.cmake), here one in
# the test's, and leaves where the packages go nothing but them.
packages="$work/package folder"
mkdir "$work/cpack-tmp"
(cd "$work" && TMPDIR=$work/cpack-tmp cpack -G "$generators" --config "$build/CPackConfig.cmake" \
    -B "$packages" >/dev/null)
# The run's work folder, which the next run would remove.
left=$(cat "$build/CMakeFiles/deckpost-package-work-folder")
[[ $left =~ ^/[^\ ]*/deckpost-cpack\.[A-Za-z0-9]+$ && -d $left ]] || fail "no work folder of cpack's: '$left'"
rm -r "$left"
made="deckpost-$version-Linux-$processor.tar.gz"$'\n'"deckpost_${version}_$deb_arch.deb"
((rpm_tools)) && made="deckpost-$version-1.$processor.rpm"$'\n'"$made"
[[ $(ls -A "$packages") == "$made" ]] || fail "the package folder holds: $(ls -A "$packages")"
contents=$'bin/deckpost\nshare/doc/deckpost/LICENSE\nshare/doc/deckpost/copyright\nshare/man/man1/deckpost.1'
# rpm also lists the folder of its own that it makes.
contents_rpm=$'bin/deckpost\nshare/doc/deckpost\nshare/doc/deckpost/LICENSE\nshare/doc/deckpost/copyright\nshare/man/man1/deckpost.1'

deb=$(find "$packages" -maxdepth 1 -name '*.deb')
[[ -n $deb ]] || fail "no .deb built"
[[ $(dpkg-deb -f "$deb" Package) == deckpost ]] || fail ".deb name"
[[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail ".deb version"
[[ $deb == */deckpost_${version}_$deb_arch.deb ]] || fail ".deb file name: $deb"
[[ $(dpkg-deb -f "$deb" Architecture) == "$deb_arch" ]] || fail ".deb architecture"
[[ -n $(dpkg-deb -f "$deb" Maintainer) ]] || fail ".deb has no maintainer"
if [[ $static != ON ]]; then
    dpkg-deb -f "$deb" Depends | grep -q 'libc6' || fail ".deb dependencies not computed"
fi
[[ $(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub("^\\./usr/", "", $6); print $6 }' | sort) == "$contents" ]] ||
    fail ".deb holds other files: $(dpkg-deb -c "$deb")"
dpkg -x "$deb" "$work/deb"
run_example "$work/deb/usr/bin/deckpost"

if [[ $static == ON ]]; then
    # No interpreter and no library: nothing of the host is needed.
    readelf -l "$work/deb/usr/bin/deckpost" | grep -q INTERP && fail "the tool is not static"
    root=$work/empty-root
    mkdir "$root"
    cp "$work/deb/usr/bin/deckpost" "$source/examples/job.inp" "$source/examples/job.msg" "$root/"
    # unshare changes the root itself, so no chroot need be on PATH; a
    # plain user does it in a user namespace of their own.
    chrooted=(unshare --root="$root")
    ((EUID == 0)) || chrooted=(unshare --map-root-user --root="$root")
    run=(/deckpost job.inp DOF_U1 DOF_U2 ignored NSET_top NSET_bottom)
    if ((${#emulator[@]})) && [[ -z $static_emulator ]]; then
        unchecked+=("the empty root: no static emulator (Debian: qemu-user-static)")
    else
        if ((${#emulator[@]})); then
            cp "$static_emulator" "$root/emulator"
            run=(/emulator "${run[@]}")
        fi
        if out=$(ulimit -f 1024 && "${chrooted[@]}" "${run[@]}" 2>"$work/chroot.err"); then
            [[ $out == 12 ]] || fail "in an empty root the tool printed '$out'"
            cmp -s "$root/job.inp" "$source/tests/data/example_job.inp" || fail "in an empty root another deck"
        elif grep -q 'Operation not permitted' "$work/chroot.err"; then
            unchecked+=("the empty root: user namespaces are refused here ($(cat "$work/chroot.err"))")
        else
            fail "the tool did not run in an empty root: $(cat "$work/chroot.err")"
        fi
    fi
fi

if ((rpm_tools)); then
    rpm=$(find "$packages" -maxdepth 1 -name '*.rpm')
    [[ -n $rpm ]] || fail "no .rpm built"
    about=$(rpm -qp --queryformat '%{NAME} %{VERSION} %{LICENSE}' "$rpm")
    [[ $about == "deckpost $version MIT" ]] || fail ".rpm name, version or licence: $about"
    [[ $rpm == */deckpost-$version-1.$processor.rpm ]] || fail ".rpm file name: $rpm"
    [[ $(rpm -qp --queryformat '%{ARCH}' "$rpm") == "$processor" ]] || fail ".rpm architecture"
    # The licence is marked as such, and is no documentation.
    [[ $(rpm -qpL "$rpm" | sed 's|^/usr/||') == $'share/doc/deckpost/LICENSE\nshare/doc/deckpost/copyright' ]] ||
        fail ".rpm licence files: $(rpm -qpL "$rpm")"
    [[ $(rpm -qpd "$rpm" | sed 's|^/usr/||') == share/man/man1/deckpost.1 ]] ||
        fail ".rpm documentation files: $(rpm -qpd "$rpm")"
    [[ $(rpm -qpl "$rpm" | sed 's|^/usr/||' | sort) == "$contents_rpm" ]] ||
        fail ".rpm holds other files: $(rpm -qpl "$rpm")"
    mkdir "$work/rpm"
    (cd "$work/rpm" && rpm2cpio "$rpm" | cpio -idm --quiet)
    run_example "$work/rpm/usr/bin/deckpost"
fi

tgz=$(find "$packages" -maxdepth 1 -name "deckpost-$version-Linux-$processor.tar.gz")
[[ -n $tgz ]] || fail "no .tar.gz built"
[[ $(tar -tzf "$tgz" | grep -v '/$' | sort) == "$contents" ]] ||
    fail ".tar.gz holds other files: $(tar -tzf "$tgz")"
# Untarred as a user would, into a prefix of their own.
mkdir -p "$work/home/.local"
tar -xzf "$tgz" -C "$work/home/.local"
run_example "$work/home/.local/bin/deckpost"

((${#unchecked[@]} == 0)) || skip "all else passed, but not checked: ${unchecked[*]}"
