#!/bin/bash
# Many solver runs, one array task per run folder:
#
#   sbatch --array=1-N array.sbatch LIST [MARKER...]
#   find runs -name job.inp >decks.txt
#   sbatch --array=1-"$(wc -l <decks.txt)" array.sbatch decks.txt DOF_U1 NSET_top
#
# LIST holds one deck path per line (spaces allowed), relative to the folder
# sbatch was called from; it is read when each task starts, so leave it as
# it is until the last task has started. N is at most Slurm's MaxArraySize
# less one. Task i changes to the folder of the deck on line i and does there
# what job.sbatch does, with the deck's file name as DECK: run_solver,
# deckpost, then run_post_processing after status 0 only. A line or a deck
# deckpost cannot take fails the task with status 2 before the solver runs.
# A task cancelled or timed out while deckpost appends leaves its deck as it
# was and ends non-zero; submit that task again with `--array=I` (after the
# post-processing started, restore its deck first). See job.sbatch for the
# signals.
#SBATCH --job-name=deckpost-array
#SBATCH --ntasks=1
#SBATCH --signal=B:TERM@60
set -u
list=${1:?usage: sbatch --array=1-N array.sbatch LIST [MARKER...]}
shift

refuse() {
    echo "array.sbatch: $*" >&2
    exit 2
}
line=${SLURM_ARRAY_TASK_ID:?not an array task}
# A carriage return or a NUL would name another file than the one listed.
(($(sed -n "${line}p" "$list" | tr -dc '\000\r' | wc -c) == 0)) ||
    refuse "line $line of $list holds a carriage return or a NUL byte"
path=$(sed -n "${line}p" "$list")
[[ -n $path ]] || refuse "no deck on line $line of $list"
cd "$(dirname "$path")" || refuse "$path: its folder cannot be entered"
deck=$(basename "$path")
command -v deckpost >/dev/null || refuse "deckpost not found on PATH ($PATH)"
((${#deck} >= 4)) || refuse "$path: a deck name has at least 4 bytes (NAME.inp)"
[[ $deck != -* ]] || refuse "$path: a deck name that begins with '-' cannot be given"
[[ -f $deck ]] || refuse "$path: no such deck"

# As in job.sbatch: each phase in the background, a trapped signal passed on.
caught=0 pid= pass_on=
on_signal() {
    caught=$1
    [[ -n $pid ]] || return 0
    if [[ $pass_on == step ]]; then
        scancel --signal=TERM "$SLURM_JOB_ID" 2>/dev/null
    else
        kill -TERM "$pid" 2>/dev/null
    fi
}
trap 'on_signal 129' HUP
trap 'on_signal 130' INT
trap 'on_signal 143' TERM
run_phase() {
    ((caught == 0)) || exit "$caught"
    pass_on=$1
    shift
    "$@" &
    pid=$!
    ((caught == 0)) || on_signal "$caught"
    while :; do
        wait "$pid"
        status=$?
        kill -0 "$pid" 2>/dev/null || break
    done
    pid=
    ((caught == 0)) || exit "$caught"
    return "$status"
}

run_phase kill run_solver "$deck" || exit
run_phase step srun --ntasks=1 deckpost "$deck" "$@" || {
    status=$?
    echo "deckpost ended with status $status: $path did not get its section" >&2
    exit "$status"
}
run_phase kill run_post_processing "$deck"
