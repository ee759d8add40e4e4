#!/bin/bash
# Many solver runs, one array task per run folder:
#
#   sbatch --array=1-N array.sbatch LIST [SHA256] [MARKER...]
#   find runs -name job.inp >decks.txt
#   sbatch --array=1-"$(wc -l <decks.txt)" array.sbatch decks.txt \
#       "$(sha256sum <decks.txt | cut -c1-64)" DOF_U1 NSET_top
#
# LIST holds one deck path per line (spaces allowed), relative to the folder
# sbatch was called from. It is read when each task starts, so a task
# refuses a list that is not the one submitted: one whose SHA-256 is not
# SHA256 or, without SHA256, one changed after the array was submitted (to
# the second). N is at most Slurm's MaxArraySize less one. Task i changes to
# the folder of the deck on line i and does there what job.sbatch does, with
# the deck's file name as DECK: run_solver, deckpost, then
# run_post_processing after status 0 only. A line or a deck deckpost cannot
# take fails the task with status 2 before the solver runs. A task that did
# not complete is submitted again, as it stands, with `--array=I`. The
# signals and the records that make reruns safe are those of job.sbatch.
#SBATCH --job-name=deckpost-array
#SBATCH --ntasks=1
#SBATCH --signal=B:TERM@60
set -u
list=${1:?usage: sbatch --array=1-N array.sbatch LIST [SHA256] [MARKER...]}
shift
# Sixty-four hex digits are no marker (deckpost would ignore them).
sum=
[[ ${1:-} =~ ^[0-9a-f]{64}$ ]] && sum=$1 && shift

refuse() {
    echo "array.sbatch: $*" >&2
    exit 2
}
line=${SLURM_ARRAY_TASK_ID:?not an array task}
[[ -f $list && -r $list ]] || refuse "$list: no such list in $PWD"
if [[ -n $sum ]]; then
    [[ $(sha256sum <"$list" | cut -c1-64) == "$sum" ]] ||
        refuse "$list is not the list submitted (its SHA-256 is not $sum): submit the array again"
else
    submitted=$(scontrol -o show job "${SLURM_ARRAY_JOB_ID}_$line" 2>/dev/null |
        grep -m 1 -oE 'SubmitTime=[^ ]+' | cut -d= -f2)
    [[ -z $submitted ]] || (($(stat -c %Y "$list") <= $(date -d "$submitted" +%s))) ||
        refuse "$list changed after the array was submitted ($submitted): submit the array again"
fi
# A carriage return or a NUL would name another file than the one listed.
(($(sed -n "${line}p" "$list" | tr -dc '\000\r' | wc -c) == 0)) ||
    refuse "line $line of $list holds a carriage return or a NUL byte"
path=$(sed -n "${line}p" "$list")
[[ -n $path ]] || refuse "no deck on line $line of $list"
cd "$(dirname "$path")" || refuse "$path: its folder cannot be entered"
deck=$(basename "$path")
command -v deckpost >/dev/null || refuse "deckpost not found on PATH ($PATH)"
((${#deck} >= 4)) || refuse "$deck: a deck path has at least 4 bytes (NAME.inp)"
[[ $deck != -* ]] || refuse "$deck: a deck path that begins with '-' is given as ./$deck"
[[ -f $deck ]] || refuse "$deck: no such deck in $PWD"

# Each phase runs in the background and is waited for, so that a signal is
# trapped whenever it comes, and passed on to the phase as SIGTERM.
caught=0 pid=
on_signal() {
    caught=$1
    [[ -z $pid ]] || kill -TERM "$pid" 2>/dev/null
}
trap 'on_signal 129' HUP
trap 'on_signal 130' INT
trap 'on_signal 143' TERM
# Should this shell be killed outright (`scancel -b`), the kernel sends a
# phase SIGTERM, where setpriv can ask it to (util-linux 2.33 or later):
# under proctrack/linuxproc nothing else would stop it. A shell function is
# run as it is.
on_death=()
setpriv --pdeathsig TERM true 2>/dev/null && on_death=(setpriv --pdeathsig TERM)
# run_phase COMMAND...: the status of COMMAND, once it has ended.
run_phase() {
    ((caught == 0)) || exit "$caught"
    if ((${#on_death[@]})) && [[ $(type -t "$1") == file ]]; then
        "${on_death[@]}" "$@" &
    else
        "$@" &
    fi
    pid=$!
    ((caught == 0)) || on_signal "$caught"
    # A trapped signal ends `wait` early: wait again until the phase has ended.
    while :; do
        wait "$pid"
        status=$?
        kill -0 "$pid" 2>/dev/null || break
    done
    pid=
    ((caught == 0)) || exit "$caught"
    return "$status"
}

# Reruns as they stand. Before the solver, the deck is recorded beside it,
# in .NAME.inp.deckpost/JOBID: its length, a hash of its bytes and the
# markers; deckpost's count goes there too, and `done` once the job
# completed. A record of this job (a requeue), or of another job that ended
# without completing, marks a section or part of one that an earlier
# attempt left: it is cut, but only when the deck still begins with the
# bytes recorded and goes on with nothing but what deckpost appends for
# that record. Otherwise the job refuses, and the deck stays as it is. A
# record may be deleted once its job completed and will not be requeued.
store=$(cd "$(dirname "$deck")" && pwd)/.$(basename "$deck").deckpost
mine=$store/$SLURM_JOB_ID
# Whether job ID may still run; when Slurm cannot say, it may.
may_run() {
    local state
    state=$(squeue -h -j "$1" -t all -o %T 2>&1) || {
        [[ $state != *"Invalid job id"* ]]
        return
    }
    [[ $state =~ PENDING|RUNNING|SUSPENDED|COMPLETING|CONFIGURING|REQUEUE|RESIZING|SIGNALING|STAGE_OUT|STOPPED ]]
}
# Whether the deck's bytes from OFFSET on begin the section deckpost
# appends for RECORD, made again and streamed into cmp; deckpost ends at
# its next write once cmp has seen enough. (The last open lets cmp go on,
# should deckpost never have opened its end.)
appended_by() {
    local record=$1 offset=$2 size scratch maker same
    size=$(stat -c %s "$deck")
    ((size > offset)) || return 0
    scratch=$(mktemp -d) || return 1
    mkdir -p "$scratch/$(dirname "$deck")" && mkfifo "$scratch/$deck" || return 1
    [[ ! -s $record/count ]] || printf ' incr: %s dt\n' "$(cat "$record/count")" >"$scratch/${deck%????}.msg"
    (cd "$scratch" && xargs -0 -a "$record/markers" deckpost "$deck" >/dev/null 2>&1
        exec 3<>"$scratch/$deck") &
    maker=$!
    cmp -s -n "$((size - offset))" <(tail -c +"$((offset + 1))" "$deck") "$scratch/$deck"
    same=$?
    wait "$maker"
    rm -rf "$scratch"
    return "$same"
}
restore() {
    local record id length
    for record in "$store"/*/; do
        [[ -d $record ]] || continue
        record=${record%/} id=${record##*/}
        if [[ $record != "$mine" ]]; then
            [[ ! -e $record/done ]] && ! may_run "$id" || continue
        fi
        length=$(cat "$record/length")
        { (($(stat -c %s "$deck") >= length)) &&
            [[ $(head -c "$length" "$deck" | sha256sum) == "$(cat "$record/sha256")" ]] &&
            appended_by "$record" "$length"; } ||
            refuse "$deck has changed since job $id recorded it in $record: put the deck" \
                "back as it was submitted, or delete that record to take the deck as it stands"
        truncate -s "$length" "$deck" && rm -rf "$record" || refuse "$deck: cannot be cut back"
    done
    mkdir -p "$mine" && stat -c %s "$deck" >"$mine/length" && sha256sum <"$deck" >"$mine/sha256" &&
        printf '%s\0' "$@" >"$mine/markers" && rm -f "$mine/count" "$mine/done" ||
        refuse "$mine: the record cannot be written"
}
# Under the deck's lock, which deckpost takes too.
exec {lock}<"$deck"
flock "$lock"
restore "$@"
exec {lock}<&-

run_phase run_solver "$deck" || exit
# Without one, deckpost would append a section of no outputs.
msg=${deck%????}.msg
[[ -r $msg ]] || {
    echo "run_solver left no readable $msg: $deck did not get its section" >&2
    exit 1
}
# Not under srun: a signal that reaches srun makes it SIGKILL its step.
run_phase deckpost "$deck" "$@" >"$mine/count" || {
    status=$?
    echo "deckpost ended with status $status: $deck did not get its section" >&2
    exit "$status"
}
cat "$mine/count"
run_phase run_post_processing "$deck" || exit
touch "$mine/done"
