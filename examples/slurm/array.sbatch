#!/bin/bash
# Many solver runs, one array task per run folder:
#
#   sbatch --array=1-N array.sbatch LIST SHA256 [MARKER...]
#   find runs -name job.inp >decks.txt
#   sbatch --array=1-"$(wc -l <decks.txt)" array.sbatch decks.txt \
#       "$(sha256sum <decks.txt | cut -c1-64)" DOF_U1 NSET_top
#
# LIST holds one deck path per line (spaces allowed), relative to the folder
# sbatch was called from; SHA256 is its hash at submission. Task i, started
# or requeued, refuses a LIST of another hash, so that it never takes
# another deck than the one line i named at submission; it then does in
# the deck's folder, with the deck's file name, what job.sbatch does. N is
# at most Slurm's MaxArraySize less one. A task that did not complete is
# requeued with `scontrol requeue ARRAYID_I`.
#SBATCH --job-name=deckpost-array
#SBATCH --ntasks=1
#SBATCH --signal=B:TERM@60
set -uo pipefail
refuse() { echo "array.sbatch: $*" >&2; exit 2; }
(($# >= 2)) || refuse "usage: sbatch --array=1-N array.sbatch LIST SHA256 [MARKER...]"
list=$1 sum=$2
shift 2
line=${SLURM_ARRAY_TASK_ID:-}
[[ -n $line ]] || refuse "not an array task: submit with sbatch --array=1-N"
for need in basename cut dirname grep scontrol sed sha256sum tr wc; do
    command -v "$need" >/dev/null || refuse "$need not found on PATH ($PATH)"
done
[[ -f $list && -r $list ]] || refuse "$list: no such list in $PWD"
[[ $(sha256sum <"$list" | cut -c1-64) == "$sum" ]] ||
    refuse "$list is not the list submitted (its SHA-256 is not $sum): submit the array again"
# A carriage return or a NUL would name another file than the one listed.
(($(sed -n "${line}p" "$list" | tr -dc '\000\r' | wc -c) == 0)) ||
    refuse "line $line of $list holds a carriage return or a NUL byte"
path=$(sed -n "${line}p" "$list")
[[ -n $path ]] || refuse "no deck on line $line of $list"
cd "$(dirname "$path")" || refuse "$path: its folder cannot be entered"
command -v deckpost >/dev/null || refuse "deckpost not found on PATH ($PATH)"
[[ -n ${SLURM_JOB_ID:-} ]] || refuse "not started by Slurm (no SLURM_JOB_ID)"
# This job, in no other cluster: its name, first controller and port.
cluster=$(scontrol show config | grep -E '^(ClusterName|SlurmctldHost\[0\]|SlurmctldPort) ' |
    sha256sum | cut -c1-12) || refuse "scontrol show config did not say which cluster this is"
exec deckpost --job="$SLURM_CLUSTER_NAME-$cluster-$SLURM_JOB_ID" --attempt="${SLURM_RESTART_COUNT:-0}" \
    --run "$(basename "$path")" "$@"
