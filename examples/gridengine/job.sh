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
# status 2 before the solver runs, as does a deck deckpost will not prepare
# for this job (it says why). Grid Engine signals the job's whole process
# group, and the phases stay in it, so that qdel's SIGKILL reaches every
# process they start. A signal that would end this shell (the SIGUSR2 of
# -notify, the SIGUSR1 of s_rt, SIGTERM, SIGHUP, SIGINT, SIGXCPU) is taken
# rather than died of: the phase that got it too is waited for, no phase
# starts after it, and the job fails with 128 + its number. deckpost, given
# any of them mid-append, cuts the deck back and ends by the signal.
# No phase's failure ends the job with 99 or 100, which Grid Engine takes
# as "run it again" and "hold it in error": those become 1.
# Rerun (-r y, qmod -rj), or submitted again as it stands after any stop,
# the job starts from the deck as it was submitted: deckpost keeps this
# job's record beside the deck and cuts back what an earlier attempt
# appended, or refuses when that would touch bytes it did not write.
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

# The job as the cell knows it: a rerun keeps its ID and sets RESTARTED.
job=${SGE_CELL:-default}-${JOB_ID:?not a Grid Engine job}
[[ ${SGE_TASK_ID:-undefined} == undefined ]] || job+=.$SGE_TASK_ID
record=(--job="$job" --attempt="${RESTARTED:-0}")

caught=0
for signal in HUP:129 INT:130 USR1:138 USR2:140 TERM:143 XCPU:152; do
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

run_phase deckpost "${record[@]}" --prepare "$deck" || exit
run_phase run_solver "$deck" || exit
# Without one, deckpost would append a section of no outputs.
msg=${deck%????}.msg
[[ -r $msg ]] || {
    echo "run_solver left no readable $msg: $deck did not get its section" >&2
    exit 1
}
run_phase deckpost "${record[@]}" "$deck" "$@" || {
    status=$?
    echo "deckpost ended with status $status: $deck did not get its section" >&2
    exit "$status"
}
run_phase run_post_processing "$deck" || exit
