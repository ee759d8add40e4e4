#!/bin/bash
# Many solver runs, one array task per run folder:
#
#   qsub -cwd -t 1-N array.sh LIST SHA256 [MARKER...]
#   find runs -name job.inp >decks.txt
#   qsub -cwd -t 1-"$(wc -l <decks.txt)" array.sh decks.txt \
#       "$(sha256sum <decks.txt | cut -c1-64)" DOF_U1 NSET_top
#
# LIST holds one deck path per line (spaces allowed), relative to the folder
# the task starts in (-cwd: the one qsub was called from); SHA256 is its
# hash at submission. Task i, started or rerun, refuses a LIST of another
# hash, so that it never takes another deck than the one line i named at
# submission; it then does in the deck's folder, with the deck's file name,
# what job.sh does. A task that did not complete is rerun with
# `qmod -rj ARRAYID.I` (submitted with -r y) or submitted again with -t I.
#$ -N deckpost-array
#$ -S /bin/bash
set -uo pipefail
refuse() { echo "array.sh: $*" >&2; exit 2; }
(($# >= 2)) || refuse "usage: qsub -t 1-N array.sh LIST SHA256 [MARKER...]"
list=$1 sum=$2
shift 2
line=${SGE_TASK_ID:-undefined}
[[ $line != undefined ]] || refuse "not an array task: submit with qsub -t 1-N"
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
[[ -n ${JOB_ID:-} && -n ${SGE_ROOT:-} ]] || refuse "not started by Grid Engine (no JOB_ID or SGE_ROOT)"
# This job, in no other cell: the cell's folder, its first master and port.
common=$SGE_ROOT/$SGE_CELL/common
master=$(head -n 1 "$common/shadow_masters" 2>/dev/null || cat "$common/act_qmaster") ||
    refuse "$common names no master host"
cell=$(printf '%s\n' "$SGE_ROOT" "$SGE_CELL" "$master" "${SGE_QMASTER_PORT:-}" | sha256sum | cut -c1-12)
exec deckpost --job="$SGE_CELL-$cell-$JOB_ID.$line" --attempt="${RESTARTED:-0}" --run "$(basename "$path")" "$@"
