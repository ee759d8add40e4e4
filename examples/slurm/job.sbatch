#!/bin/bash
# One solver run and its post-processing, as a Slurm job:
#
#   sbatch [--chdir=RUN_DIR] job.sbatch DECK [MARKER...]
#   sbatch --chdir=runs/a job.sbatch job.inp DOF_U1 DOF_U2 NSET_top
#
# In the folder the job runs in, deckpost runs run_solver DECK, appends to
# DECK the section its message file gives, then runs run_post_processing
# DECK: the site's commands, or those DECKPOST_SOLVER and
# DECKPOST_POST_PROCESSING name. deckpost is the job's batch process, so
# Slurm's signals reach it, and it passes each on to the phase that runs.
# Requeued, the job starts again from the deck as it was before it; the
# next job on a deck takes out the section of a job stopped before its end.
# The exit code says how the job ended (doc/batch-jobs.md).
#SBATCH --job-name=deckpost
#SBATCH --ntasks=1
#SBATCH --signal=B:TERM@60
set -uo pipefail
refuse() { echo "job.sbatch: $*" >&2; exit 2; }
(($# >= 1)) || refuse "usage: sbatch job.sbatch DECK [MARKER...]"
deck=$1
shift
command -v deckpost >/dev/null || refuse "deckpost not found on PATH ($PATH)"
[[ -n ${SLURM_JOB_ID:-} ]] || refuse "not started by Slurm (no SLURM_JOB_ID)"
# This job, in no other cluster: its name, first controller and port.
cluster=$(scontrol show config | grep -E '^(ClusterName|SlurmctldHost\[0\]|SlurmctldPort) ' |
    sha256sum | cut -c1-12) || refuse "scontrol show config did not say which cluster this is"
exec deckpost --job="$SLURM_CLUSTER_NAME-$cluster-$SLURM_JOB_ID" --attempt="${SLURM_RESTART_COUNT:-0}" \
    --run "$deck" "$@"
