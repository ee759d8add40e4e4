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
# not complete is requeued with `scontrol requeue ARRAYID_I`, or submitted
# again with `--array=I`, as a new job. Signals and reruns are as in
# job.sbatch.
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
for need in basename cut date dirname grep scontrol sed sha256sum stat tr wc; do
    command -v "$need" >/dev/null || refuse "$need not found on PATH ($PATH)"
done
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
[[ -n ${SLURM_JOB_ID:-} ]] || refuse "not started by Slurm (no SLURM_JOB_ID)"
# This job, and which run of it: a requeue counts up, a new job starts at 0.
job=(--job="${SLURM_CLUSTER_NAME:-slurm}-$SLURM_JOB_ID" --attempt="${SLURM_RESTART_COUNT:-0}")

# Each phase runs in the background and is waited for, so that a signal is
# trapped whenever it comes. Slurm makes this shell lead the job's process
# group, which holds each phase and what it starts: the group is signalled
# by its number (outside Slurm no group has it, and the phase alone is).
caught=0 pid=
on_signal() {
    ((caught != 0)) || caught=$1
    trap '' HUP INT TERM
    kill -TERM -- -$$ 2>/dev/null || { [[ -z $pid ]] || kill -TERM "$pid" 2>/dev/null; }
    trap 'on_signal 129' HUP
    trap 'on_signal 130' INT
    trap 'on_signal 143' TERM
}
# Should this shell be killed outright (`scancel -b`), its end of this pipe
# closes with nothing written, and the reader, which ignores the signals,
# signals the group. Each phase is started without that end. On its way
# out this shell writes a line, and waits for the reader to end.
trap '' HUP INT TERM
exec {alive}> >(read -r _ || kill -TERM -- -$$ 2>/dev/null)
reader=$!
trap 'trap "" PIPE; echo >&"$alive"; exec {alive}>&-; wait "$reader"' EXIT
trap 'on_signal 129' HUP
trap 'on_signal 130' INT
trap 'on_signal 143' TERM
# A phase that is a program also gets SIGTERM from the kernel the moment
# this shell dies, where setpriv can ask for it (util-linux 2.33 or later):
# before Slurm's SIGKILL of the group under proctrack/pgid and cgroup.
on_death=()
setpriv --pdeathsig TERM true 2>/dev/null && on_death=(setpriv --pdeathsig TERM)
# run_phase COMMAND...: the status of COMMAND, once it has ended.
run_phase() {
    ((caught == 0)) || exit "$caught"
    if ((${#on_death[@]})) && [[ $(type -t "$1") == file ]]; then
        "${on_death[@]}" "$@" {alive}>&- &
    else
        "$@" {alive}>&- &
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

run_phase deckpost "${job[@]}" --prepare "$deck" || exit
run_phase run_solver "$deck" || exit
# Without one, deckpost would append a section of no outputs.
msg=${deck%????}.msg
[[ -r $msg ]] || {
    echo "run_solver left no readable $msg: $deck did not get its section" >&2
    exit 1
}
# Not under srun: a signal that reaches srun makes it SIGKILL its step.
run_phase deckpost "${job[@]}" "$deck" "$@" || {
    status=$?
    echo "deckpost ended with status $status: $deck did not get its section" >&2
    exit "$status"
}
run_phase run_post_processing "$deck"
