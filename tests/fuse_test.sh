#!/usr/bin/env bash
# fuse_test.sh DECKPOST FAULTY_FS SOURCE_DIR: the deck and its message file
# on a FUSE mount that fails the way network file systems and odd devices do
# (tests/faulty_fs.cpp), one mount per case. On the deck's side, a write
# error at the write itself or reported by fsync leaves the deck as it was
# with status 1, and so does a write that fails once at any kind of group;
# short writes, refused locks and an fsync that answers EINVAL change
# nothing; an error reported only at close fails the run too late to cut
# back. A section larger than the free space the file system reports fails
# before its first write; one that fits exactly, or a file system that
# cannot say, is written. An fsync interrupted with no signal to end the
# run is made again; one interrupted by SIGTERM ends the run by it, the deck
# as it was (those two cases need strace, and skip the test without it).
# A job's record kept where locks are refused and the error comes only at
# close lets the job's next attempt cut the section back.
# On the message file's side, short reads, a read that fails once and a
# size that reads as 0 give the count the file gives when read normally;
# reads that always fail end the run with status 1, no count and the deck
# as it was. Exits 77 (skipped) where /dev/fuse cannot be opened, except
# under CI, where that fails.
set -euo pipefail
deckpost=$1 faulty_fs=$2 source=$3
source "$(dirname "$0")/skip.sh"

[[ -x $faulty_fs ]] || skip "the test file system was not built (Debian: libfuse3-dev)"
(exec 3<>/dev/fuse) 2>/dev/null || skip "/dev/fuse cannot be opened here"

# The largest deck here takes about 1.4 MB. Everything the script starts
# is bounded, the file system's server and the runs outside the mount too.
ulimit -f $((16 << 10))
source "$(dirname "$0")/fuse_mount.sh" deckpost-fuse
fail() { echo "FAIL: $*" >&2; exit 1; }

# Runs the tool in the mount, bounded in time and file size, through the
# command in the array traced_by when it has one; sets status.
traced_by=()
run_on_mount() {
    status=0
    (cd "$mnt" &&
        timeout -k 5 60 "${traced_by[@]}" "$deckpost" job.inp "${markers[@]}" \
            >"$work/out" 2>"$work/err") ||
        status=$?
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

# run_case NAME COUNT STATUS WHOLE REASON KNOB...: WHOLE is 1 when the deck
# must hold its whole section, 0 when it must be as it was; REASON is the
# system's reason the run reports with status 1.
run_case() {
    local name=$1 count=$2 want_status=$3 whole=$4 reason=$5
    shift 5
    mount_faulty "$@"
    printf '%s' "$original" >"$backing/job.inp"
    printf '  incr: %s dt: 0.1\n' "$count" >"$backing/job.msg"
    local status
    run_on_mount
    unmount
    local deck want
    deck=$(cat "$backing/job.inp"; echo x)
    if ((whole)); then want=$(expected "$count"); else want="${original}x"; fi
    [[ $status == "$want_status" ]] || fail "$name: status $status, not $want_status"
    [[ $(cat "$work/out") == "$count" ]] || fail "$name: printed '$(cat "$work/out")'"
    if ((want_status == 1)); then
        [[ $(cat "$work/err") == "$write_error"$'\n'"deckpost: job.inp: $reason" ]] ||
            fail "$name: stderr '$(cat "$work/err")'"
    else
        [[ ! -s $work/err ]] || fail "$name: stderr '$(cat "$work/err")'"
    fi
    [[ $deck == "$want" ]] ||
        fail "$name: the deck holds ${#deck} bytes, not the ${#want} expected"
    echo "ok: $name"
}

# 10,000 outputs make a section of about 1.4 MB, past the 1 MiB limits.
mib=$((1 << 20))
quota="Disk quota exceeded" io="Input/output error"
run_case "error only at fsync or close, past the limit" 10000 1 0 "$quota" \
    --flush-fails-past=$mib
run_case "error only at fsync or close, under the limit" 2 0 1 - --flush-fails-past=$mib
run_case "error at the write past the limit" 10000 1 0 "$quota" --write-fails-past=$mib
run_case "locks refused" 2 0 1 - --refuse-locks
run_case "locks refused, error only at fsync or close" 10000 1 0 "$quota" --refuse-locks \
    --flush-fails-past=$mib
run_case "error only at close, fsync succeeds" 10000 1 1 "$quota" --close-fails-past=$mib
run_case "fsync answers EINVAL" 2 0 1 - --fsync-einval
run_case "writes of at most 16 bytes" 2 0 1 - --write-max=16
# The writes of 2 outputs with two names: 1 the header; 2 to 5 the first
# block (its head, U1, U2, its tail), 6 to 9 the second; 10 "****return";
# 11 the closing header; 12 "***global_post_processing"; 13 and 14 the
# output numbers; 15 "**file integ" and the rest; 16 and 17 the names; 18
# the last lines.
for call in 1 2 3 5 10 11 12 13 15 16 18; do
    run_case "write $call fails once" 2 1 0 "$io" --write-fails-once-at-call=$call
done

# The free space the file system reports, to the byte of the section.
expected 2 >/dev/null
section=$(($(stat -c %s "$work/local/job.inp") - $(stat -c %s "$source/examples/job.inp")))
run_case "free space one byte short" 2 1 0 "No space left on device" \
    --free-bytes=$((section - 1))
run_case "free space for the section exactly" 2 0 1 - --free-bytes=$section
run_case "the size of the file system cannot be asked" 2 0 1 - --statfs-fails

# fsync interrupted, once with no signal and once by SIGTERM.
strace=$(command -v strace || true)
if [[ -n $strace ]]; then
    # A sanitized build's leak checker cannot work under a tracer.
    traced_by=("$strace" -qq -o "$work/trace" -E "ASAN_OPTIONS=${ASAN_OPTIONS:-}:detect_leaks=0")
    traced_by+=(-e trace=fsync)
    traced_by+=(-e inject=fsync:error=EINTR:when=1)
    run_case "fsync interrupted with no signal" 2 0 1 -
    grep -q INJECTED "$work/trace" || fail "fsync interrupted with no signal: no fault made"
    traced_by[-1]=inject=fsync:error=EINTR:signal=SIGTERM:when=1
    run_case "fsync interrupted by SIGTERM" 2 143 0 -
    grep -q INJECTED "$work/trace" || fail "fsync interrupted by SIGTERM: no fault made"
    traced_by=()
fi

# A job's record on a file system that grants no lock and reports a failed
# write only at close, too late to cut back: the record says the section is
# whole, so the job's next attempt cuts it before its solver.
mount_faulty --refuse-locks --close-fails-past=$mib
printf '%s' "$original" >"$backing/job.inp"
printf '  incr: 10000 dt: 0.1\n' >"$backing/job.msg"
job_calls() {
    cd "$mnt"
    timeout -k 5 60 "$deckpost" --job=A --prepare job.inp || return
    local status=0
    timeout -k 5 60 "$deckpost" --job=A job.inp "${markers[@]}" >/dev/null 2>&1 || status=$?
    ((status == 1)) || { echo "the append ended with status $status, not 1"; return 1; }
    timeout -k 5 60 "$deckpost" --job=A --attempt=1 --prepare job.inp
}
status=0
(job_calls) >"$work/err" 2>&1 || status=$?
unmount
((status == 0)) || fail "a job's record: $(cat "$work/err")"
[[ "$(cat "$backing/job.inp"; echo x)" == "${original}x" ]] ||
    fail "a job's record: the next attempt did not find the deck as it was"
echo "ok: a job's record where the failure comes only at close"

# run_scan_case NAME MESSAGE_FILE READ_AS KNOB...: the message file read
# through the knobs gives the count and the deck that the file READ_AS gives
# read normally beside the mount.
run_scan_case() {
    local name=$1 message=$2 read_as=$3
    shift 3
    local dir=$work/normal
    rm -rf "$dir" && mkdir "$dir"
    printf '%s' "$original" >"$dir/job.inp"
    cp "$read_as" "$dir/job.msg"
    (cd "$dir" && "$deckpost" job.inp "${markers[@]}" >"$work/want_out")
    mount_faulty "$@"
    printf '%s' "$original" >"$backing/job.inp"
    cp "$message" "$backing/job.msg"
    local status
    run_on_mount
    unmount
    [[ $status == 0 ]] || fail "$name: status $status"
    [[ ! -s $work/err ]] || fail "$name: stderr '$(cat "$work/err")'"
    cmp -s "$work/out" "$work/want_out" ||
        fail "$name: printed '$(cat "$work/out")', not '$(cat "$work/want_out")'"
    cmp -s "$backing/job.inp" "$dir/job.inp" || fail "$name: another deck"
    echo "ok: $name ($(cat "$work/out"))"
}

# Many matching lines, the last ones far past the first 1000 bytes of a read.
lines=$work/lines.msg
seq 1 20000 | sed 's/.*/  incr: & dt: 0.1/' >"$lines"
run_scan_case "reads of at most 1000 bytes" "$lines" "$lines" --read-max=1000
run_scan_case "a size that reads as 0" "$lines" "$lines" --size-zero
# A line longer than a read block ends the file, its tag in its last block,
# so that the read that fails is one on the way back to the line's start:
# the second block from the end, aligned as the tool aligns its reads.
long=$work/long.msg
{ echo ' incr: 5 dt'; head -c 700000 /dev/zero | tr '\0' y; echo ' incr: 9 dt'; } >"$long"
size=$(stat -c %s "$long") block=$((256 << 10)) page=4096
last=$(((size - block) / page * page))
run_scan_case "a read on the way back through a long line fails once" "$long" "$long" \
    --read-fails-once-at=$(((last - block) / page * page))
# Every read failing leaves no count to write: the run fails, the deck
# untouched.
mount_faulty --read-fails
printf '%s' "$original" >"$backing/job.inp"
cp "$lines" "$backing/job.msg"
run_on_mount
unmount
read_error=$(printf 'Erreur \303\240 la lecture !\ndeckpost: job.msg: Input/output error')
[[ $status == 1 ]] || fail "every read fails: status $status"
[[ ! -s $work/out ]] || fail "every read fails: printed '$(cat "$work/out")'"
[[ $(cat "$work/err") == "$read_error" ]] || fail "every read fails: stderr '$(cat "$work/err")'"
[[ "$(cat "$backing/job.inp"; echo x)" == "${original}x" ]] || fail "every read fails: the deck changed"
echo "ok: every read fails"

[[ -n $strace ]] || skip "strace is not installed (Debian: strace): two cases were not run"
