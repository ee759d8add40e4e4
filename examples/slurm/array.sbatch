#!/bin/bash
# Many solver runs, one array task per run folder:
#
#   sbatch --array=1-N array.sbatch LIST [MARKER...]
#   find runs -name job.inp >decks.txt
#   sbatch --array=1-"$(wc -l <decks.txt)" array.sbatch decks.txt DOF_U1 NSET_top
#
# LIST holds one deck path per line (spaces allowed), relative to the folder
# sbatch was called from. Task i changes to the folder of the deck on line i
# and does there what job.sbatch does, with the deck's file name as DECK:
# run_solver, deckpost, then run_post_processing after status 0 only. A task
# cancelled or timed out while deckpost appends leaves its deck as it was and
# ends non-zero; submit that task again with `--array=I` (after the
# post-processing started, restore its deck first). See job.sbatch for the
# signals.
#SBATCH --job-name=deckpost-array
#SBATCH --ntasks=1
#SBATCH --signal=B:TERM@60
set -u
list=${1:?usage: sbatch --array=1-N array.sbatch LIST [MARKER...]}
shift
path=$(sed -n "${SLURM_ARRAY_TASK_ID:?not an array task}p" "$list")
[[ -n $path ]] || { echo "no deck on line $SLURM_ARRAY_TASK_ID of $list" >&2; exit 2; }
cd "$(dirname "$path")" || exit
deck=$(basename "$path")

run_solver "$deck" || exit

srun --ntasks=1 deckpost "$deck" "$@" &
pid=$!
trap 'scancel --signal=TERM "$SLURM_JOB_ID" 2>/dev/null' TERM INT HUP
while :; do
    wait "$pid"
    status=$?
    kill -0 "$pid" 2>/dev/null || break
done
if ((status != 0)); then
    echo "deckpost ended with status $status: $path did not get its section" >&2
    exit "$status"
fi

run_post_processing "$deck"
