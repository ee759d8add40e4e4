#!/usr/bin/env bash
# kill_points_test.sh DECKPOST SOURCE_DIR: a job's call killed by SIGKILL
# at each of its system calls in turn (strace's fault injection, the call
# not made), then the job's requeued attempt, its --prepare and its append,
# or the killed call made again: each succeeds, the deck is the original
# and exactly one whole section of each job that has one, byte for byte,
# the --prepare says what it took out and the records say where each
# section stands. The calls swept: the append of attempt 0 after its
# --prepare, and with none; the job's first --prepare; those two under a
# umask that takes the owner's own bits; the --prepare of attempt 1 after
# attempt 0's whole section, and after attempt 0's killed part; the append
# and that --prepare with another job's killed part at the deck's end,
# which the call takes out first; the append with old records to prune;
# the append and the --prepare of attempt 1 requeued as attempt 1 again;
# --take-out; the append of another job after the job's whole section,
# then that job requeued, or the first one. The sweeps run four at once,
# each in a folder of its own. Exits 77 (skipped) where strace cannot
# trace, except under CI, where that fails.
# shellcheck disable=SC2034 # the call_NAME arrays are read by name
set -euo pipefail
deckpost=$1 source=$2
# Lengths in bytes, as the tool counts them.
export LC_ALL=C
source "$(dirname "$0")/skip.sh"

command -v strace >/dev/null || skip "strace is missing (Debian: strace)"
command -v setpriv >/dev/null || skip "setpriv is missing (Debian: util-linux)"
strace -qqq -o /dev/null setpriv --pdeathsig KILL true 2>/dev/null ||
    skip "strace may not trace a child here"

# A deck here takes a few KiB: a runaway write stops long before the disk
# fills.
ulimit -f 1024
work=$(mktemp -d "${TMPDIR:-/tmp}/deckpost-kill.XXXXXX")
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; wait; rm -rf "$work"' EXIT
trap 'exit 143' TERM INT HUP
# Each sweep runs in a box of its own: the run folder, the outputs, the
# trace.
box=$work/sections
run=$box/run
# The scenario and kill point a failure comes at.
at=
fail() { echo "FAIL: ${at:+$at: }$*" >&2; exit 1; }

# The umask the tool runs with, and setpriv's options that take from root
# what lets it pass file modes (none for another user), so that the modes
# hold for it as they do for anyone.
mask=022
as_owner=()
((EUID != 0)) || as_owner=(--bounding-set "-dac_override,-dac_read_search")
setpriv "${as_owner[@]}" true 2>/dev/null || skip "root here cannot give up passing file modes"

# Runs the tool in the run folder, bounded in time, through the command in
# the array traced_by when it has one; sets status, out and err.
traced_by=()
tool() {
    status=0
    local through=("${traced_by[@]}")
    # Made anew: under a umask that takes the owner's bits, a file left from
    # the run before could not be written again.
    rm -f "$box/out" "$box/err" "$box/trace"
    ((${#through[@]} || ! ${#as_owner[@]})) || through=(setpriv "${as_owner[@]}")
    # The shell's own word on a run that SIGKILL ended goes nowhere.
    (cd "$run" && umask "$mask" &&
        timeout -k 5 60 "${through[@]}" "$deckpost" "$@" </dev/null >"$box/out" 2>"$box/err") \
        2>/dev/null || status=$?
    out=$(cat "$box/out")
    err=$(cat "$box/err")
}

# The tool, which must succeed.
must() {
    tool "$@"
    ((status == 0)) || fail "deckpost $* ended with $status: $err"
}

# The listing of the records, each line's time left out.
records() {
    must --records job.inp
    listing=$(awk -F '\t' -v OFS='\t' '{ $6 = "T" } 1' <<<"$out")
}

# Under the tracer, its trace in $box/trace, with these options.
traced() {
    traced_by=(strace -f -qqq -o "$box/trace" "$@" setpriv --pdeathsig KILL "${as_owner[@]}")
}

# The append killed before its second write to the deck, leaving the first
# group of its section there.
killed_after_a_group() {
    traced -P "$(realpath "$run/job.inp")" -e inject=write:signal=KILL:when=2
    tool "$@"
    traced_by=()
    ((status == 128 + 9)) || fail "deckpost $* was not killed: status $status, $err"
}

# The system calls of the trace, one a line: the name, the how-many-th call
# of that name the process makes as strace counts for its faults (the first
# execve, strace's own start of the program, uncounted), and the call's
# place in the trace. Only the tool's calls, from its execve on.
tool_calls() {
    awk '{
        line = $0
        sub(/^[0-9]+ +/, "", line)
        if (line ~ /^(\+\+\+|---|<\.\.\.)/) next
        name = line
        sub(/\(.*/, "", name)
        if (++place == 1) next
        seen[name]++
        if (name == "execve") started = 1
        if (started) print name, seen[name], place
    }' "$1"
}

original=$(cat "$source/examples/job.inp"; echo x)
original=${original%x}
markers_a=(DOF_U1 NSET_top)
markers_b=(DOF_U2 NSET_bottom)

# The section a run of no job appends for these markers.
section_for() {
    rm -rf "$run" && mkdir -p "$run"
    printf '%s' "$original" >"$run/job.inp"
    printf '  incr: 2 dt: 0.1\n' >"$run/job.msg"
    must job.inp "$@"
    section=$(cat "$run/job.inp"; echo x)
    section=${section%x}
    section=${section#"$original"}
    [[ -n $section ]] || fail "no section for $*"
}
section_for "${markers_a[@]}"
section_a=$section
section_for "${markers_b[@]}"
section_b=$section
start=${#original}
end_a=$((start + ${#section_a}))
end_b=$((start + ${#section_b}))
end_ab=$((end_a + ${#section_b}))
tab=$'\t'

# A fresh run folder: the deck as it was before any job, its message file.
fresh() {
    traced_by=()
    rm -rf "$run" && mkdir -p "$run"
    printf '%s' "$original" >"$run/job.inp"
    printf '  incr: 2 dt: 0.1\n' >"$run/job.msg"
}

# What the requeue's --prepare says of the bytes it takes out: a killed
# run's part, and a whole section.
part_said() {
    echo "deckpost: job.inp: bytes $2 to $3 taken out, the part of a section that job $1's killed run left"
}
whole_said() {
    echo "deckpost: job.inp: job $1's section (bytes $2 to $3) taken out"
}

# The job's requeue: its --prepare, then its append, which finds nothing
# left to heal. Sets size, the deck's size the requeue found, and
# prepare_err.
requeue() {
    local job=$1 attempt=$2
    shift 2
    size=$(stat -c %s "$run/job.inp")
    must --job="$job" --attempt="$attempt" --prepare job.inp
    prepare_err=$err
    must --job="$job" --attempt="$attempt" job.inp "$@"
    [[ $out == 2 && -z $err ]] || fail "the requeued append printed '$out' and said: $err"
}

# What the requeue of a job whose append was killed says, the section
# planned from byte $2 to $3: a whole section once the call recorded it
# so, the part it left otherwise, or nothing when it left no byte.
said_after_append() {
    if ((place > last_rename)); then
        whole_said "$1" "$2" "$3"
    elif ((size > $2)); then
        part_said "$1" "$2" "$size"
    fi
}

# Each scenario: before_NAME makes the state the call finds, in a fresh
# folder; call_NAME is the call killed; after_NAME follows it, from the
# place in the trace the kill came at, and sets what must be found then:
# want_deck, want_listing, and want_said, what the requeue's --prepare
# says. In the trace of the call left whole, last_rename is the place of
# the last rename (a record put in place) and first_cut that of the first
# ftruncate.

# The append of attempt 0, after its --prepare.
before_append() {
    fresh
    must --job=A --attempt=0 --prepare job.inp
}
call_append=(--job=A --attempt=0 job.inp "${markers_a[@]}")
after_append() {
    requeue A 1 "${markers_a[@]}"
    want_said=$(said_after_append A "$start" "$end_a")
    want_deck=$original$section_a
    want_listing="A${tab}1${tab}whole${tab}$start${tab}$end_a${tab}T${tab}here"
}

# The append of attempt 0 with no --prepare before it: it makes the record
# folder itself.
before_append_alone() { fresh; }
call_append_alone=("${call_append[@]}")
after_append_alone() { after_append; }

# The same under a umask that takes the owner's own bits away: the folder
# it makes is the owner's to write all the same, wherever the kill comes.
before_append_alone_umask() {
    mask=0277
    fresh
}
call_append_alone_umask=("${call_append[@]}")
after_append_alone_umask() { after_append; }

# The job's first --prepare, which makes the record folder.
before_prepare_first() { fresh; }
call_prepare_first=(--job=A --attempt=0 --prepare job.inp)
after_prepare_first() {
    requeue A 1 "${markers_a[@]}"
    want_said=
    want_deck=$original$section_a
    want_listing="A${tab}1${tab}whole${tab}$start${tab}$end_a${tab}T${tab}here"
}

# The same under that umask.
before_prepare_first_umask() {
    mask=0277
    fresh
}
call_prepare_first_umask=("${call_prepare_first[@]}")
after_prepare_first_umask() { after_prepare_first; }

# The append of attempt 0 with another job's record and a temporary file
# of the caller's left over a week ago, which it prunes once it lets the
# deck go.
before_append_pruning() {
    before_append
    must --job=C --attempt=0 --prepare job.inp
    printf 'left\n' >"$run/.job.inp.deckpost/.A.0123456789abcdef"
    chmod 600 "$run/.job.inp.deckpost/.A.0123456789abcdef"
    touch -d '8 days ago' "$run/.job.inp.deckpost/C" "$run/.job.inp.deckpost/.A.0123456789abcdef"
}
call_append_pruning=("${call_append[@]}")
after_append_pruning() {
    after_append
    [[ -z $(find "$run/.job.inp.deckpost" -name '.A.0123456789abcdef') ]] ||
        fail "the old temporary file is still there"
}

# The --prepare of attempt 1, after attempt 0's whole section: the intent,
# the cut and the record after it. Killed before the record of the cut,
# it leaves the section, or the cut, to the next attempt.
before_prepare() {
    before_append
    must "${call_append[@]}"
}
call_prepare=(--job=A --attempt=1 --prepare job.inp)
# The requeue as attempt $1 after the killed --prepare: it takes out the
# section unless the cut was recorded.
requeue_after_prepare() {
    requeue A "$1" "${markers_a[@]}"
    want_said=
    ((place > last_rename)) || want_said=$(whole_said A "$start" "$end_a")
    want_deck=$original$section_a
    want_listing="A${tab}$1${tab}whole${tab}$start${tab}$end_a${tab}T${tab}here"
}
after_prepare() { requeue_after_prepare 2; }

# The same, requeued as attempt 1 again, as a scheduler that numbers every
# rerun 1 does.
before_prepare_rerun() { before_prepare; }
call_prepare_rerun=("${call_prepare[@]}")
after_prepare_rerun() { requeue_after_prepare 1; }

# The append of attempt 1 after its --prepare took attempt 0's section
# out, then requeued as attempt 1 again.
before_append_rerun() {
    before_prepare
    must "${call_prepare[@]}"
}
call_append_rerun=(--job=A --attempt=1 job.inp "${markers_a[@]}")
after_append_rerun() { after_append; }

# The --prepare of attempt 1 after attempt 0's append was killed past its
# section's first group: it takes that part out, then records the cut.
before_prepare_part() {
    before_append
    killed_after_a_group "${call_append[@]}"
    records
    [[ $listing == "A${tab}0${tab}begun${tab}$start${tab}$end_a${tab}T${tab}part" ]] ||
        fail "attempt 0's killed run left: $listing"
}
call_prepare_part=("${call_prepare[@]}")
after_prepare_part() {
    requeue A 2 "${markers_a[@]}"
    want_said=
    ((place > first_cut)) || want_said=$(part_said A "$start" "$size")
    want_deck=$original$section_a
    want_listing="A${tab}2${tab}whole${tab}$start${tab}$end_a${tab}T${tab}here"
}

# The append of attempt 0 while job B's run, killed before its second
# write to the deck, has left the first group of its section at the end:
# the append takes that part out first, before its own intent.
before_append_healing() {
    before_append
    must --job=B --attempt=0 --prepare job.inp
    killed_after_a_group --job=B --attempt=0 job.inp "${markers_b[@]}"
    records
    [[ $listing == "A${tab}0${tab}prepared${tab}-${tab}-${tab}T${tab}-"$'\n'"B${tab}0${tab}begun${tab}$start${tab}$end_b${tab}T${tab}part" ]] ||
        fail "job B's killed run left: $listing"
}
call_append_healing=("${call_append[@]}")
after_append_healing() {
    after_append
    ((place > first_cut)) || want_said=$(part_said B "$start" "$size")
    want_listing+=$'\n'"B${tab}0${tab}cut${tab}$start${tab}$end_b${tab}T${tab}-"
}

# The --prepare of attempt 1 after attempt 0's whole section, job B's
# killed run's part after it: B's part goes first, then A's section.
before_prepare_healing() {
    before_prepare
    must --job=B --attempt=0 --prepare job.inp
    killed_after_a_group --job=B --attempt=0 job.inp "${markers_b[@]}"
    records
    [[ $listing == "A${tab}0${tab}whole${tab}$start${tab}$end_a${tab}T${tab}followed"$'\n'"B${tab}0${tab}begun${tab}$end_a${tab}$end_ab${tab}T${tab}part" ]] ||
        fail "job B's killed run left: $listing"
}
call_prepare_healing=("${call_prepare[@]}")
after_prepare_healing() {
    after_prepare
    ((place > first_cut)) || want_said="$(part_said B "$end_a" "$size")"$'\n'"$want_said"
    want_listing+=$'\n'"B${tab}0${tab}cut${tab}$end_a${tab}$end_ab${tab}T${tab}-"
}

# The taking out on purpose of attempt 0's whole section, then the same
# call again: the section goes once, the deck is the original.
before_take_out() { before_prepare; }
call_take_out=(--job=A --take-out job.inp)
after_take_out() {
    must "${call_take_out[@]}"
    prepare_err=$err
    want_said=$(whole_said A "$start" "$end_a")
    ((place <= last_rename)) ||
        want_said="deckpost: job.inp: job A has no section in the deck; nothing taken out"
    want_deck=$original
    want_listing="A${tab}0${tab}cut${tab}$start${tab}$end_a${tab}T${tab}-"
}

# Job B's append after job A's whole section; then B requeued: A's section
# stays, and B's follows it once.
before_other() {
    before_prepare
    must --job=B --attempt=0 --prepare job.inp
}
call_other=(--job=B --attempt=0 job.inp "${markers_b[@]}")
after_other() {
    requeue B 1 "${markers_b[@]}"
    want_said=$(said_after_append B "$end_a" "$end_ab")
    want_deck=$original$section_a$section_b
    want_listing="A${tab}0${tab}whole${tab}$start${tab}$end_a${tab}T${tab}followed"$'\n'"B${tab}1${tab}whole${tab}$end_a${tab}$end_ab${tab}T${tab}here"
}

# The same, then A requeued instead: B's killed part goes, then A's
# section, and A's follows the original once. A section B recorded whole
# is another's, and A's --prepare refuses to take out its own before it.
before_first() { before_other; }
call_first=("${call_other[@]}")
after_first() {
    size=$(stat -c %s "$run/job.inp")
    tool --job=A --attempt=1 --prepare job.inp
    prepare_err=$err
    if ((place > last_rename)); then
        ((status == 2)) || fail "A's --prepare behind B's whole section ended with $status: $err"
        want_said="deckpost: job.inp: job A's section (bytes $start to $end_a) is followed by bytes it did not write (job B's section); take that section out by hand, then remove .job.inp.deckpost/A"
        want_deck=$original$section_a$section_b
        want_listing="A${tab}0${tab}whole${tab}$start${tab}$end_a${tab}T${tab}followed"$'\n'"B${tab}0${tab}whole${tab}$end_a${tab}$end_ab${tab}T${tab}here"
        return
    fi
    ((status == 0)) || fail "A's --prepare ended with $status: $err"
    must --job=A --attempt=1 job.inp "${markers_a[@]}"
    [[ $out == 2 && -z $err ]] || fail "the requeued append printed '$out' and said: $err"
    want_said=$(whole_said A "$start" "$end_a")
    ((size == end_a)) || want_said="$(part_said B "$end_a" "$size")"$'\n'"$want_said"
    want_deck=$original$section_a
    local b="B${tab}0${tab}cut${tab}$end_a${tab}$end_ab${tab}T${tab}-"
    # Killed before its intent was in place, B had only prepared.
    ((place > first_rename)) || b="B${tab}0${tab}prepared${tab}-${tab}-${tab}T${tab}-"
    want_listing="A${tab}1${tab}whole${tab}$start${tab}$end_a${tab}T${tab}here"$'\n'"$b"
}

# A new job's --prepare, which finds at the deck's end the whole section of
# job U, whose one-call run ended in a failed post-processing: U's section
# goes once, whatever the place the call was killed at.
before_prepare_leftover() {
    fresh
    tool --job=U --run --solver=true --post-processing=false job.inp "${markers_a[@]}"
    ((status == 6)) || fail "U's run ended with $status, not 6: $err"
}
call_prepare_leftover=(--job=N --attempt=0 --prepare job.inp)
after_prepare_leftover() {
    must --job=N --attempt=1 --prepare job.inp
    prepare_err=$err
    # The call's renames: U's intent, U's cut, N's record.
    local cut_recorded
    cut_recorded=$(awk '$1 == "renameat" && ++n == 2 { print $3 }' <<<"$points")
    local u="U${tab}0${tab}cut${tab}$start${tab}$end_a${tab}T${tab}-"
    want_said=
    if ((place <= first_cut)); then
        want_said="deckpost: job.inp: job U's section (bytes $start to $end_a) taken out: its run ended before it finished"
    elif ((place <= cut_recorded)); then
        # Cut, its intent left behind: nothing more to take.
        u="U${tab}0${tab}taking${tab}$start${tab}$end_a${tab}T${tab}none"
    fi
    want_deck=$original
    want_listing="N${tab}1${tab}prepared${tab}-${tab}-${tab}T${tab}-"$'\n'"$u"
}

# The requeue after a kill at the given place, and what it must leave.
check_after() {
    local name=$1
    "after_$name"
    local deck
    deck=$(cat "$run/job.inp"; echo x)
    deck=${deck%x}
    [[ $deck == "$want_deck" ]] ||
        fail "the deck is not as it should be: $(cmp "$run/job.inp" <(printf '%s' "$want_deck") 2>&1)"
    [[ $prepare_err == "$want_said" ]] ||
        fail "the requeue's --prepare said:"$'\n'"$prepare_err"$'\n'"not:"$'\n'"$want_said"
    records
    [[ $listing == "$want_listing" ]] || fail "the records read:"$'\n'"$listing"
    # A temporary file left by a kill before its rename is pruned a week on.
    if [[ -n $(find "$run/.job.inp.deckpost" -maxdepth 1 -regextype egrep \
        -regex '.*/\..+\.[0-9a-f]{16}' 2>/dev/null) ]]; then
        temporary=$((temporary + 1))
    fi
}

# Every kill point of the call, then the call left whole.
sweep() {
    local name=$1 began=$SECONDS
    local -n call=call_$name
    local before=before_$name
    at="$name, not killed"
    "$before"
    # Its first point is the tool's execve: killed before it ran at all.
    traced
    tool "${call[@]}"
    traced_by=()
    ((status == 0)) || fail "the traced call ended with $status: $err"
    local points
    points=$(tool_calls "$box/trace")
    [[ -n $points ]] || fail "no system call of the tool in the trace"
    last_rename=$(awk '$1 == "renameat" { p = $3 } END { print p + 0 }' <<<"$points")
    first_rename=$(awk '$1 == "renameat" && !p { p = $3 } END { print p + 0 }' <<<"$points")
    first_cut=$(awk '$1 == "ftruncate" && !p { p = $3 } END { print p + 0 }' <<<"$points")
    local count=0 syscall nth last try
    temporary=0
    while read -r syscall nth place; do
        at="$name, killed at $syscall #$nth (call $place)"
        # Killed where it was meant to be: at the same place of the same
        # trace. A call made or skipped by chance (a page evicted, say)
        # moves the place; the point is tried again.
        for try in 1 2 3; do
            "$before"
            traced -e "inject=$syscall:signal=KILL:when=$nth"
            tool "${call[@]}"
            traced_by=()
            last=$(tool_calls "$box/trace" | tail -n 1)
            ((status == 128 + 9)) && [[ $last == "$syscall $nth $place" ]] && break
            ((try < 3)) || fail "ended with $status at $last instead, three times: $err"
        done
        check_after "$name"
        count=$((count + 1))
    done <<<"$points"
    at="$name, not killed"
    "$before"
    must "${call[@]}"
    # As if killed past its last call.
    place=$((last_rename + 1))
    check_after "$name"
    echo "$name: $count kill points, $temporary leaving a temporary record file, $((SECONDS - began)) s"
}

# The sweeps four at once at most (as many as CTest counts the test for),
# each in its box; their reports in order.
names=(append append_alone append_alone_umask append_healing append_pruning append_rerun prepare
       prepare_first prepare_first_umask prepare_part prepare_healing prepare_rerun take_out other
       first prepare_leftover)
at_once=$(nproc)
((at_once <= 4)) || at_once=4
failed=0
done_pid=
for name in "${names[@]}"; do
    while ((${#pids[@]} >= at_once)); do
        wait -n -p done_pid "${pids[@]}" || failed=1
        left=()
        for pid in "${pids[@]}"; do
            [[ $pid == "$done_pid" ]] || left+=("$pid")
        done
        pids=("${left[@]}")
    done
    (
        box=$work/$name run=$work/$name/run
        mkdir "$box"
        sweep "$name"
    ) >"$work/$name.log" 2>&1 &
    pids+=($!)
done
for pid in "${pids[@]}"; do
    wait "$pid" || failed=1
done
for name in "${names[@]}"; do
    cat "$work/$name.log"
done
((failed == 0))
