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
# Cancelled, timed out or signalled while deckpost appends, the job ends
# non-zero with the deck as it was before deckpost ran. Stopped later, in
# the post-processing, the deck already has its section: restore the deck
# before submitting the job again. The first holds whoever Slurm signals:
# - `scancel` and the time limit signal every process of the job: deckpost
#   among them cuts the deck back and ends by the signal;
# - `scancel --signal=TERM` and `--signal=TERM@SECONDS` signal job steps only:
#   deckpost runs as one (srun), so it gets them;
# - `scancel -b` and `--signal=B:TERM@SECONDS` signal this shell only: the
#   trap below passes SIGTERM on to the job's steps, deckpost's among them,
#   and the shell waits until deckpost has ended. (Sent to srun itself, the
#   signal would make srun SIGKILL its step, mid-append.) A plain command
#   would be left running on its own, and SIGKILLed with the job's process
#   group once the shell has died.
#SBATCH --job-name=deckpost
#SBATCH --ntasks=1
#SBATCH --signal=B:TERM@60
set -u
deck=${1:?usage: sbatch job.sbatch DECK [MARKER...]}
shift

run_solver "$deck" || exit

srun --ntasks=1 deckpost "$deck" "$@" &
pid=$!
trap 'scancel --signal=TERM "$SLURM_JOB_ID" 2>/dev/null' TERM INT HUP
# A trapped signal ends `wait` early: wait again until deckpost has ended.
while :; do
    wait "$pid"
    status=$?
    kill -0 "$pid" 2>/dev/null || break
done
if ((status != 0)); then
    echo "deckpost ended with status $status: $deck did not get its section" >&2
    exit "$status"
fi

run_post_processing "$deck"
