#!/usr/bin/env bash
# fuse_test.sh DECKPOST FAULTY_FS SOURCE_DIR: the deck on a FUSE mount that
# fails the way network file systems do (tests/faulty_fs.cpp), one mount per
# case. A write error reported only at fsync or close, or at the write
# itself, leaves the deck as it was with status 1; refused locks change
# nothing. Exits 77 (skipped) where /dev/fuse cannot be opened, except under
# CI, where that fails.
set -euo pipefail
deckpost=$1 faulty_fs=$2 source=$3
source "$(dirname "$0")/skip.sh"

[[ -x $faulty_fs ]] || skip "the test file system was not built (Debian: libfuse3-dev)"
(exec 3<>/dev/fuse) 2>/dev/null || skip "/dev/fuse cannot be opened here"

work=$(mktemp -d "${TMPDIR:-/tmp}/deckpost-fuse.XXXXXX")
backing=$work/backing mnt=$work/mnt
mkdir "$backing" "$mnt"
fs_pid=
unmount() {
    [[ -n $fs_pid ]] || return 0
    fusermount3 -u "$mnt" 2>/dev/null || umount -l "$mnt" 2>/dev/null || true
    kill "$fs_pid" 2>/dev/null || true
    wait "$fs_pid" 2>/dev/null || true
    fs_pid=
}
trap 'unmount; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Mounts the file system with the given knobs, in the foreground of a child
# of this script, and waits until the mount answers.
mount_with() {
    "$faulty_fs" "$@" "$backing" "$mnt" 2>"$work/fs.log" &
    fs_pid=$!
    for _ in $(seq 1 500); do
        [[ $(stat -f -c %T "$mnt" 2>/dev/null) == fuse* ]] && return 0
        kill -0 "$fs_pid" 2>/dev/null || break
        sleep 0.01
    done
    cat "$work/fs.log" >&2
    fail "faulty_fs $* did not mount"
}

original=$(cat "$source/examples/job.inp"; echo x)
original=${original%x}
markers=(DOF_U1 DOF_U2 NSET_top)
write_error=$(printf 'Erreur \303\240 l'"'"'\303\251criture !')

# The deck a run outside the mount makes from the same files.
expected() {
    local count=$1 dir=$work/local
    rm -rf "$dir" && mkdir "$dir"
    printf '%s' "$original" >"$dir/job.inp"
    printf '  incr: %s dt: 0.1\n' "$count" >"$dir/job.msg"
    (cd "$dir" && "$deckpost" job.inp "${markers[@]}" >/dev/null)
    cat "$dir/job.inp"
    echo x
}

# run_case NAME COUNT STATUS WHOLE KNOB...: WHOLE is 1 when the deck must
# hold its whole section, 0 when it must be as it was.
run_case() {
    local name=$1 count=$2 want_status=$3 whole=$4
    shift 4
    mount_with "$@"
    printf '%s' "$original" >"$backing/job.inp"
    printf '  incr: %s dt: 0.1\n' "$count" >"$backing/job.msg"
    local status=0
    (cd "$mnt" && timeout 60 "$deckpost" job.inp "${markers[@]}" >"$work/out" 2>"$work/err") ||
        status=$?
    unmount
    local deck want
    deck=$(cat "$backing/job.inp"; echo x)
    if ((whole)); then want=$(expected "$count"); else want="${original}x"; fi
    [[ $status == "$want_status" ]] || fail "$name: status $status, not $want_status"
    [[ $(cat "$work/out") == "$count" ]] || fail "$name: printed '$(cat "$work/out")'"
    if ((want_status == 1)); then
        [[ $(cat "$work/err") == "$write_error" ]] || fail "$name: stderr '$(cat "$work/err")'"
    else
        [[ ! -s $work/err ]] || fail "$name: stderr '$(cat "$work/err")'"
    fi
    [[ $deck == "$want" ]] ||
        fail "$name: the deck holds ${#deck} bytes, not the ${#want} expected"
    echo "ok: $name"
}

# 10,000 outputs make a section of about 1.4 MB, past the 1 MiB limits.
mib=$((1 << 20))
run_case "error only at fsync or close, past the limit" 10000 1 0 --flush-fails-past=$mib
run_case "error only at fsync or close, under the limit" 2 0 1 --flush-fails-past=$mib
run_case "error at the write past the limit" 10000 1 0 --write-fails-past=$mib
run_case "locks refused" 2 0 1 --refuse-locks
run_case "locks refused, error only at fsync or close" 10000 1 0 --refuse-locks \
    --flush-fails-past=$mib
