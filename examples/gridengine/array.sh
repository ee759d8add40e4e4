#!/bin/bash
# Many solver runs, one array task per run folder:
#
#   qsub -t 1-N array.sh LIST [SHA256] [MARKER...]
#   find runs -name job.inp >decks.txt
#   qsub -cwd -t 1-"$(wc -l <decks.txt)" array.sh decks.txt \
#       "$(sha256sum <decks.txt | cut -c1-64)" DOF_U1 NSET_top
#
# LIST holds one deck path per line (spaces allowed), relative to the folder
# the task starts in (-cwd: the one qsub was called from). It is read when
# each task starts, so a task refuses a list that is not the one submitted:
# one whose SHA-256 is not SHA256 or, without SHA256, one changed after the
# array was submitted (to the second). Task i changes to the folder of the
# deck on line i and does there what job.sh does, with the deck's file name
# as DECK: run_solver, deckpost, then run_post_processing after status 0
# only. A line or a deck deckpost cannot take fails the task with status 2
# before the solver runs. A task that did not complete is submitted again,
# as it stands, with `-t I`. The signals and the records that make reruns
# safe are those of job.sh; each task is a job of its own to deckpost.
#$ -N deckpost-array
#$ -S /bin/bash
set -u
list=${1:?usage: qsub -t 1-N array.sh LIST [SHA256] [MARKER...]}
shift
# Sixty-four hex digits are no marker (deckpost would ignore them).
sum=
[[ ${1:-} =~ ^[0-9a-f]{64}$ ]] && sum=$1 && shift

refuse() {
    echo "array.sh: $*" >&2
    exit 2
}
line=${SGE_TASK_ID:-undefined}
[[ $line != undefined ]] || refuse "not an array task: submit with qsub -t 1-N"
[[ -f $list && -r $list ]] || refuse "$list: no such list in $PWD"
if [[ -n $sum ]]; then
    [[ $(sha256sum <"$list" | cut -c1-64) == "$sum" ]] ||
        refuse "$list is not the list submitted (its SHA-256 is not $sum): submit the array again"
else
    submitted=$(qstat -j "$JOB_ID" 2>/dev/null | sed -n 's/^submission_time: *//p')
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

[[ -n ${JOB_ID:-} ]] || refuse "not started by Grid Engine (no JOB_ID)"
# This job, and which run of it: a rerun keeps the ID and sets RESTARTED.
id=${SGE_CELL:-default}-$JOB_ID
[[ ${SGE_TASK_ID:-undefined} == undefined ]] || id+=.$SGE_TASK_ID
job=(--job="$id" --attempt="${RESTARTED:-0}")

# The status a signal gives the job, once one came. A handler, not an
# ignored signal, which the phases would inherit.
caught=0
trap : USR1
for signal in HUP:129 INT:130 USR2:140 TERM:143 XCPU:152; do
    # shellcheck disable=SC2064 # the number is fixed here
    trap "caught=${signal#*:}" "${signal%:*}"
done
# run_phase COMMAND...: the status of COMMAND, once it has ended.
run_phase() {
    ((caught == 0)) || exit "$caught"
    "$@"
    status=$?
    ((caught == 0)) || exit "$caught"
    ((status != 99 && status != 100)) || status=1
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
run_phase deckpost "${job[@]}" "$deck" "$@" || {
    status=$?
    echo "deckpost ended with status $status: $deck did not get its section" >&2
    exit "$status"
}
run_phase run_post_processing "$deck" || exit
