#!/bin/bash
# One solver run and its post-processing, as a Grid Engine job:
#
#   qsub -cwd [-r y] job.sh DECK [MARKER...]
#   qsub -cwd -r y job.sh job.inp DOF_U1 DOF_U2 NSET_top
#
# In the folder the job runs in, deckpost runs run_solver DECK, appends to
# DECK the section its message file gives, then runs run_post_processing
# DECK: the site's commands, or those DECKPOST_SOLVER and
# DECKPOST_POST_PROCESSING name. deckpost is the job's process: Grid
# Engine's signals reach it, and it passes each on to the phase that runs.
# Rerun (-r y, then qmod -rj), the job starts again from the deck as it was
# before it; the next job on a deck takes out the section of a job stopped
# before its end. The exit status says how the job ended
# (doc/batch-jobs.md).
#$ -N deckpost
#$ -S /bin/bash
set -u
refuse() { echo "job.sh: $*" >&2; exit 2; }
(($# >= 1)) || refuse "usage: qsub job.sh DECK [MARKER...]"
deck=$1
shift
command -v deckpost >/dev/null || refuse "deckpost not found on PATH ($PATH)"
[[ -n ${JOB_ID:-} && -n ${SGE_ROOT:-} ]] || refuse "not started by Grid Engine (no JOB_ID or SGE_ROOT)"
# This job, in no other cell: the cell's folder, its first master and port.
common=$SGE_ROOT/$SGE_CELL/common
master=$(head -n 1 "$common/shadow_masters" 2>/dev/null || cat "$common/act_qmaster") ||
    refuse "$common names no master host"
cell=$(printf '%s\n' "$SGE_ROOT" "$SGE_CELL" "$master" "${SGE_QMASTER_PORT:-}" | sha256sum | cut -c1-12)
exec deckpost --job="$SGE_CELL-$cell-$JOB_ID" --attempt="${RESTARTED:-0}" --run "$deck" "$@"
