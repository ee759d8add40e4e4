#!/bin/bash
# One solver run and its post-processing, as a Slurm job:
#
#   sbatch [--chdir=RUN_DIR] job.sbatch DECK [MARKER...]
#   sbatch --chdir=runs/a job.sbatch job.inp DOF_U1 DOF_U2 NSET_top
#
# In the folder the job runs in: run_solver DECK, then deckpost on DECK with
# the markers, then run_post_processing DECK, but only once deckpost has
# appended its whole section (status 0). Replace run_solver and
# run_post_processing with the commands of your site.
#
# A deck deckpost cannot take, or no deckpost on PATH, fails the job with
# status 2 before the solver runs. A signal to this shell at any point
# (`scancel -b`, `--signal=B:TERM@SECONDS`) is passed on to what runs,
# waited for, and the job then fails with 128 + its number. Whoever Slurm
# signals while deckpost appends, the deck is left as it was:
# - `scancel` and the time limit signal every process of the job: deckpost
#   among them cuts the deck back and ends by the signal;
# - `scancel --signal=TERM` and `--signal=TERM@SECONDS` signal job steps only:
#   deckpost runs as one (srun), so it gets them;
# - a signal to this shell is passed on to the job's steps with scancel,
#   deckpost's among them. (Sent to srun itself, the signal would make srun
#   SIGKILL its step, mid-append.)
# Stopped in the post-processing, the deck already has its section: restore
# the deck before submitting the job again.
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
# trapped whenever it comes, and passed on: by kill to the solver and the
# post-processing, by scancel to deckpost's step.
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
# run_phase PASS_ON COMMAND...: the status of COMMAND, once it has ended.
run_phase() {
    ((caught == 0)) || exit "$caught"
    pass_on=$1
    shift
    "$@" &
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

run_phase kill run_solver "$deck" || exit
run_phase step srun --ntasks=1 deckpost "$deck" "$@" || {
    status=$?
    echo "deckpost ended with status $status: $deck did not get its section" >&2
    exit "$status"
}
run_phase kill run_post_processing "$deck"
