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
# status 2 before the solver runs. Requeued, the job starts again from the
# deck as it was before its first append: deckpost --prepare cuts what an
# earlier attempt appended, or, when that cannot be cut alone, fails the
# job with status 2 and says why. Submitted again, it is a new job and
# takes the deck as it stands.
#
# A signal to this shell (`scancel -b --signal=TERM`,
# `--signal=B:TERM@SECONDS`) is passed on as SIGTERM to every process of
# the job's process group (each phase and what it started), waited for, and
# the job then fails with 128 + its number. Should this shell be killed
# outright (`scancel -b`), the group gets SIGTERM all the same.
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
