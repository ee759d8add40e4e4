#!/usr/bin/env bash
# record_fuse_test.sh DECKPOST FAULTY_FS: a job's record beside a deck on
# the FUSE file system of tests/faulty_fs.cpp, which reports failures late
# as network file systems do, so each record is synced. One mount per case,
# one function per case. Short writes and reads of the record change
# nothing: the next attempt reads it and takes the section out. An fsync
# with nothing to sync (EINVAL, EROFS) counts as synced; one that fails
# (EIO), or a close that fails, fails the call with the reason and leaves no
# record and no temporary file. A deck whose close fails fails the call
# before the solver; the sync after its cut too, its intent recorded. A file
# too large to be a record, read a little at a time, is refused. Where locks
# are refused another job's killed run is left alone, and the job's own
# next attempt takes its part out; nor does a new job run in one call take
# out a section left unfinished, the locks being this node's alone. The cases that need strace skip without
# it. Exits 77 (skipped) where /dev/fuse cannot be opened, except under CI,
# where that fails.
set -euo pipefail
deckpost=$1 faulty_fs=$2
source "$(dirname "$0")/skip.sh"

[[ -x $faulty_fs ]] || skip "the test file system was not built (Debian: libfuse3-dev)"
(exec 3<>/dev/fuse) 2>/dev/null || skip "/dev/fuse cannot be opened here"
strace=$(command -v strace || true)

# No file here grows past a few kB.
ulimit -f 1024
source "$(dirname "$0")/fuse_mount.sh" deckpost-record-fuse
fail() { echo "FAIL: $case_name: $*" >&2; exit 1; }

# A fresh deck and message file in the backing folder, the file system
# mounted over it with the given knobs.
mount_with() {
    rm -rf "${backing:?}"/* "$backing"/.[!.]* 2>/dev/null || true
    printf '*deck\n' >"$backing/job.inp"
    printf '  incr: 2 dt: 0.1\n' >"$backing/job.msg"
    mount_faulty "$@"
}

# call STATUS [TRACER_OPTION... --] ARG...: the tool in the mount, bounded
# in time, traced when tracer options come first; its standard error in
# $err.
call() {
    local want=$1 tracer=()
    shift
    if [[ " $* " == *" -- "* ]]; then
        while [[ $1 != -- ]]; do tracer+=("$1"); shift; done
        shift
        # A sanitized build's leak checker cannot work under a tracer.
        tracer=("$strace" -qqq -o "$work/trace" -E "ASAN_OPTIONS=${ASAN_OPTIONS:-}:detect_leaks=0"
            "${tracer[@]}")
    fi
    local status=0
    # The shell's own word on a run killed by a signal is no output of the tool.
    (cd "$mnt" && timeout -k 5 60 "${tracer[@]}" "$deckpost" "$@" >"$work/out" 2>"$work/err") \
        2>/dev/null || status=$?
    err=$(grep -v '^strace: Requested path ' "$work/err" || true)
    [[ $status == "$want" ]] || fail "$* ended with status $status, not $want: $err"
    if ((${#tracer[@]})); then
        grep -q 'INJECTED\|^--- SIG\|^+++ killed' "$work/trace" || fail "$*: no fault was made"
    fi
}

# The listing of the records, their times left out.
listing() {
    (cd "$mnt" && "$deckpost" --records job.inp) | awk -F '\t' -v OFS='\t' '{ $6 = "T"; print }'
}

expect_err() { [[ $err == "$1" ]] || fail "stderr '$err', not '$1'"; }
expect_listing() { [[ $(listing) == "$1" ]] || fail "records '$(listing)', not '$1'"; }
expect_deck() {
    [[ $(cat "$mnt/job.inp"; echo x) == "$1x" ]] ||
        fail "the deck holds $(stat -c %s "$mnt/job.inp") bytes, not ${#1}"
}
# No temporary file left in the record folder.
expect_no_leftover() {
    local left
    left=$(cd "$mnt/.job.inp.deckpost" 2>/dev/null && ls -A | grep '^\.' || true)
    [[ -z $left ]] || fail "left in the record folder: $left"
}

deck='*deck'$'\n'
# The deck with the job's section, as a run beside the mount makes it.
mkdir "$work/local"
printf '%s' "$deck" >"$work/local/job.inp"
printf '  incr: 2 dt: 0.1\n' >"$work/local/job.msg"
(cd "$work/local" && "$deckpost" job.inp DOF_U1 >/dev/null)
size=$(stat -c %s "$work/local/job.inp")
rm -r "$work/local"
record=.job.inp.deckpost/A
prepared0=$'A\t0\tprepared\t-\t-\tT\t-'
taken_out="deckpost: job.inp: job A's section (bytes 6 to $size) taken out"

# The job's attempts, each after the other's solver: the record read and
# written through the knobs each time.
attempts_go_by() {
    call 0 --job=A --prepare job.inp
    expect_listing "$prepared0"
    call 0 --job=A job.inp DOF_U1
    expect_listing $'A\t0\twhole\t6\t'"$size"$'\tT\there'
    call 0 --job=A --attempt=1 --prepare job.inp
    expect_err "$taken_out"
    expect_deck "$deck"
    expect_listing $'A\t1\tcut\t6\t'"$size"$'\tT\t-'
    expect_no_leftover
}
case_write_max_1() { mount_with --write-max=1; attempts_go_by; }
case_write_max_7() { mount_with --write-max=7; attempts_go_by; }
case_read_max_1() { mount_with --read-max=1; attempts_go_by; }
case_fsync_einval() { mount_with --fsync-einval; attempts_go_by; }

case_fsync_erofs() {
    mount_with
    call 0 -e trace=fsync -e inject=fsync:error=EROFS -- --job=A --prepare job.inp
    expect_err ""
    expect_listing "$prepared0"
    expect_no_leftover
}

# The record's own fsync is the first.
case_fsync_fails() {
    mount_with
    call 1 -e trace=fsync -e inject=fsync:error=EIO:when=1 -- --job=A --prepare job.inp
    expect_err "deckpost: $record: Input/output error"
    expect_listing ""
    expect_no_leftover
    call 0 --job=A --prepare job.inp
}

# The record is past 50 bytes, the deck not.
case_record_close_fails() {
    mount_with --close-fails-past=50
    call 1 --job=A --prepare job.inp
    expect_err "deckpost: $record: Disk quota exceeded"
    expect_listing ""
    expect_no_leftover
    expect_deck "$deck"
}

# The deck is past 200 bytes, the record not.
case_deck_close_fails() {
    mount_with --close-fails-past=200
    head -c 600 /dev/zero | tr '\0' '*' >"$backing/job.inp"
    call 1 --job=A --prepare job.inp
    expect_err "deckpost: job.inp: Disk quota exceeded"
}

# The sync of the deck after its cut, the first on the deck.
case_deck_sync_after_the_cut_fails() {
    mount_with
    call 0 --job=A --prepare job.inp
    call 0 --job=A job.inp DOF_U1
    call 1 -P "$mnt/job.inp" -e trace=fsync -e inject=fsync:error=EIO:when=1 -- \
        --job=A --attempt=1 --prepare job.inp
    expect_err "deckpost: job.inp: Input/output error"
    expect_listing $'A\t1\ttaking\t6\t'"$size"$'\tT\tnone'
    call 0 --job=A --attempt=2 --prepare job.inp
    expect_err "$taken_out"
    expect_deck "$deck"
}

case_oversized_record_read_in_pieces() {
    mount_with --read-max=3000
    mkdir -m 0700 "$backing/.job.inp.deckpost"
    head -c 8000 /dev/zero | tr '\0' 'r' >"$backing/$record"
    chmod 0600 "$backing/$record"
    call 2 --job=A --attempt=1 --prepare job.inp
    expect_err "deckpost: job.inp: the record $record cannot be read; check the deck, then remove $record"
    expect_deck "$deck"
}

# B's append killed at its second write; without a lock B's run might be
# alive, so only B's own next attempt takes its part out.
case_locks_refused() {
    mount_with --refuse-locks
    call 0 --job=B --prepare job.inp
    call 137 -P "$mnt/job.inp" -e trace=write -e inject=write:signal=KILL:when=2 -- \
        --job=B job.inp DOF_U1
    local part
    part=$(cat "$mnt/job.inp"; echo x)
    call 0 --job=A --attempt=1 --prepare job.inp
    expect_err ""
    expect_deck "${part%x}"
    [[ $(listing) == $'A\t1\tprepared\t-\t-\tT\t-\nB\t0\tbegun\t6\t'"$size"$'\tT\tpart' ]] ||
        fail "records '$(listing)'"
    call 0 --job=B --attempt=1 --prepare job.inp
    expect_err "deckpost: job.inp: bytes 6 to $((${#part} - 1)) taken out, the part of a section that job B's killed run left"
    expect_deck "$deck"
}

# A job run in one call that failed its post-processing, then a new one:
# this file system keeps its locks to itself, as many network ones do, so
# the first job may still be running on another node: its section stays.
# Where no lock is granted at all, the job runs, saying it has no mark.
one_call_leaves_the_section() {
    call 6 --job=U --run --solver=true --post-processing=false job.inp DOF_U1
    local one
    one=$(cat "$mnt/job.inp"; echo x)
    one=${one%x}
    call 0 --job=N --run --solver=true --post-processing=true job.inp DOF_U1
    [[ $err == "$1" ]] || fail "stderr '$err', not '$1'"
    expect_deck "$one${one#"$deck"}"
}
case_one_call_with_local_locks() {
    mount_with
    one_call_leaves_the_section ""
}
case_one_call_without_locks() {
    mount_with --refuse-locks
    one_call_leaves_the_section "deckpost: .job.inp.deckpost/.N.alive: No locks available; no later job can tell this one's end, nor take out its section"
}

traced=(case_fsync_erofs case_fsync_fails case_deck_sync_after_the_cut_fails case_locks_refused)
for case_name in case_write_max_1 case_write_max_7 case_read_max_1 case_fsync_einval \
    case_record_close_fails case_deck_close_fails case_oversized_record_read_in_pieces \
    case_one_call_with_local_locks case_one_call_without_locks "${traced[@]}"; do
    if [[ -z $strace && " ${traced[*]} " == *" $case_name "* ]]; then
        continue
    fi
    "$case_name"
    unmount
    echo "ok: ${case_name#case_}"
done
[[ -n $strace ]] || skip "strace is not installed (Debian: strace): ${#traced[@]} cases were not run"
