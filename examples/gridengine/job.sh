#!/bin/bash
# One solver run and its post-processing, as a Grid Engine job:
#
#   qsub [-cwd] [-r y] [-notify] job.sh DECK [MARKER...]
#   qsub -cwd -r y job.sh job.inp DOF_U1 DOF_U2 NSET_top
#
# In the folder the job runs in: run_solver DECK, then deckpost on DECK with
# the markers once the solver has left its message file (without one the
# job fails with status 1), then run_post_processing DECK, but only once
# deckpost has appended its whole section (status 0). Replace run_solver
# and run_post_processing with the commands of your site.
#
# A deck deckpost cannot take, or no deckpost on PATH, fails the job with
# status 2 before the solver runs. So does a deck that an earlier attempt
# of this job appended to when that section cannot be cut back alone:
# deckpost --prepare says why. Rerun (-r y, then qmod -rj), the job starts
# again from the deck as it was before its first append. Submitted again,
# it is a new job and takes the deck as it stands, less part of a section
# that a killed run left.
#
# Grid Engine signals the job's whole process group, and the phases stay in
# it, so that qdel's SIGKILL reaches every process they start; deckpost,
# stopped mid-append by any signal it can catch, cuts the deck back. This
# shell never dies of a signal it can catch, which would end the job with
# the phase still running. The SIGUSR1 of s_rt (and of qmod -sj under
# -notify) is a warning: the phase decides, and its status is the job's.
# After any other (the SIGUSR2 of -notify, SIGTERM, SIGHUP, SIGINT,
# SIGXCPU) the phase is waited for, no phase starts, and the job fails with
# 128 + its number. A phase's status 99 or 100, which would have Grid
# Engine run the job again or hold it in error, fails the job with 1.
#$ -N deckpost
#$ -S /bin/bash
set -u
deck=${1:?usage: qsub job.sh DECK [MARKER...]}
shift

refuse() {
    echo "job.sh: $*" >&2
    exit 2
}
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
