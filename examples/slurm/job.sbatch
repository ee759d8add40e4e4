#!/bin/bash
# One solver run and its post-processing, as a Slurm job:
#
#   sbatch [--chdir=RUN_DIR] job.sbatch DECK [MARKER...]
#   sbatch --chdir=runs/a job.sbatch job.inp DOF_U1 DOF_U2 NSET_top
#
# In the folder the job runs in: run_solver DECK, then deckpost on DECK with
# the markers once the solver has left its message file (without one the
# job fails with status 1), then run_post_processing DECK, but only once
# deckpost has appended its whole section (status 0). Replace run_solver
# and run_post_processing with the commands of your site.
#
# A deck deckpost cannot take, or no deckpost on PATH, fails the job with
# status 2 before the solver runs. A signal to this shell at any point
# (`scancel -b --signal=TERM`, `--signal=B:TERM@SECONDS`) is passed on to
# what runs, waited for, and the job then fails with 128 + its number.
# `scancel`, `scancel --full` and the time limit signal every process of the
# job: deckpost among them cuts the deck back and ends by the signal.
# `scancel -b` kills this shell outright: the kernel then sends what runs
# SIGTERM (setpriv --pdeathsig).
# `scancel --signal=TERM` and `--signal=TERM@SECONDS` signal job steps only:
# nothing here runs as one (unless run_solver uses srun), so they change
# nothing.
# Requeued, or submitted again as it stands, the job starts from the deck as
# it was submitted: see the records below.
#SBATCH --job-name=deckpost
#SBATCH --ntasks=1
#SBATCH --signal=B:TERM@60
set -u
deck=${1:?usage: sbatch job.sbatch DECK [MARKER...]}
shift

refuse() {
    echo "job.sbatch: $*" >&2
    exit 2
}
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
