#!/usr/bin/env bash
# slurm_test.sh BIN_DIR SOURCE_DIR: the job scripts of examples/slurm/ on a
# real one-node Slurm, started here under a fresh folder and stopped by its
# PID files whatever happens: the cases both schedulers share
# (scheduler/cases.sh), then Slurm's own: how each of scancel's forms and
# the time limit's warning reach the job mid-append and in each phase,
# requeues in the post-processing whatever the deck path's shape, a
# requeue after COMPLETED, two jobs on one deck requeued, preemption, a
# requeue left to its BeginTime, --export=NONE, and a job ID that comes
# again once the controller's state is lost.
# Checks first that doc/batch-jobs.md shows both scripts as they are.
# CASE="NAME..." runs those cases alone; every case runs, and the test
# fails at the end if one did. DECKPOST_PROCTRACK picks the process
# tracking (pgid, linuxproc or cgroup); KEEP=1 keeps the folder. Exits 77
# (skipped) when this is not root, Slurm is not installed or
# proctrack/cgroup does not start, except under CI, where that fails.
set -euo pipefail
bin=$(cd "$1" && pwd) source=$(cd "$2" && pwd)
here=$(dirname "$0")
source "$here/skip.sh"
source "$here/scheduler_helpers.sh"
source "$here/scheduler/slurm_cluster.sh"
source "$here/scheduler/cases.sh"
scripts=$source/examples/slurm

check_job_scripts "$source/doc/batch-jobs.md" "$scripts" "" job.sbatch array.sbatch

why=$(slurm_cluster_missing) || skip "$why"
proctrack=${DECKPOST_PROCTRACK:-pgid}
work=$(mktemp -d "${TMPDIR:-/tmp}/deckpost-slurm.XXXXXX")
chmod 0755 "$work"
mkdir -m 0755 "$work/bin" "$work/tool"
trap 'slurm_cluster_stop "$work/other"; slurm_cluster_stop "$work/cluster"; [[ -n ${KEEP:-} ]] || rm -rf "$work"' EXIT
# Ended by a signal (a time limit, say), the daemons are stopped all the same.
trap 'exit 143' TERM INT HUP

# Ports of this run's own, so that another cluster on the machine is left be.
port=$((20000 + ($$ % 5000) * 4))
slurm_cluster_start "$work/cluster" deckpost "$port" "$proctrack" || {
    [[ $proctrack != cgroup ]] || skip "proctrack/cgroup does not start here (see the log above)"
    fail "the one-node cluster did not come up"
}
export SLURM_CONF=$work/cluster/slurm.conf

make_job_path "$work" "$bin/deckpost" basename cat cut dirname grep scontrol sed sh sha256sum sleep stat tr wc
sbatch=$(command -v sbatch)
export PATH=$work/bin:$work/tool:$PATH
# A run gone wrong fails at 1 MiB instead of filling the disk; jobs inherit
# it. The largest deck here that is meant to be whole, eight sections of 300
# outputs, takes 381 KB; the appends meant to be stopped midway get room of
# their own.
ulimit -S -f 1024

markers=(DOF_U1 DOF_U2 NSET_top)
original=$source/examples/job.inp
# A job whose append takes seconds, stopped mid-way: the count of outputs
# its message file gives (a section of about 840 MB), and the file-size
# limit that lets the tool start on it (it refuses at once a section past
# the limit).
long=5000000

# The adapter of scheduler/cases.sh.
submit() {
    local dir=$1
    shift
    submit_in "$dir" "$@" -- job.inp "${markers[@]}"
}
submit_args() {
    local dir=$1
    shift
    submit_in "$dir" -- "$@"
}
# submit_in DIR [OPTION...] -- ARG...
submit_in() {
    local dir=$1 options=()
    shift
    while [[ $1 != -- ]]; do options+=("$1") && shift; done
    shift
    "$sbatch" --parsable --chdir="$dir" --output="$dir/job.out" --open-mode=append "${options[@]}" \
        "$scripts/job.sbatch" "$@"
}
submit_array() {
    local dir=$1 list=$2 lines
    shift 2
    lines=$(wc -l <"$list" 2>/dev/null || echo 1)
    "$sbatch" --parsable --chdir="$dir" --output="$dir/array-%a.out" --open-mode=append \
        --array=1-"$((lines > 0 ? lines : 1))" "$scripts/array.sbatch" "$list" "$@"
}
submit_long() { (ulimit -S -f $((1 << 20)) && submit "$@"); }
task() { echo "${1}_$2"; }
job_number() { echo "${1%%_*}"; }

# The state and exit code of job ID from one look ("COMPLETED 0:0"), or
# nothing when Slurm does not say.
job_outcome() {
    scontrol -o show job "$1" 2>/dev/null | grep -oE '(JobState|ExitCode)=[^ ]+' | cut -d= -f2 |
        paste -sd ' ' || true
}
# Whether OUTCOME is that of a job that has ended. Named, not guessed: a job
# passes through states such as COMPLETING and SIGNALING on its way out.
final() {
    case ${1%% *} in
    BOOT_FAIL | CANCELLED | COMPLETED | DEADLINE | FAILED | NODE_FAIL | OUT_OF_MEMORY | PREEMPTED | \
        TIMEOUT) return 0 ;;
    *) return 1 ;;
    esac
}
job_pending() { [[ $(job_outcome "$1") == PENDING* ]]; }
# Waits until job ID has ended, for SECONDS (two minutes unless given) at
# most, and prints its state and exit code as the look that saw it end read
# them: a second look could find the node still cleaning up (COMPLETING).
wait_job() {
    local id=$1 deadline=$((SECONDS + ${2:-120})) outcome
    until outcome=$(job_outcome "$id") && final "$outcome"; do
        if ((SECONDS >= deadline)); then
            scontrol show job "$id" >&2
            tail -n 20 "$work/cluster/log/slurmctld.log" "$work/cluster/log/slurmd.log" >&2
            break
        fi
        sleep 0.05
    done
    echo "$outcome"
}
# "FAILED 2:0" is 2, "CANCELLED 0:15" is 143; a job that has not ended has
# none.
status_of() {
    local code=${1##* }
    final "$1" || return 0
    ((${code#*:} == 0)) && echo "${code%:*}" || echo $((128 + ${code#*:}))
}

# Lets a job held back (--begin, or a requeue) start now.
release() { scontrol update JobId="$1" StartTime=now >/dev/null 2>&1 || true; }
# Releases requeued jobs once each is pending, and not within the second
# their last runs ended: slurmd refuses a launch whose credential is no
# newer than the end of the job it revoked ("Job N already killed, do not
# launch batch job"), which failed 12 of 12 quick requeues under load.
requeued() {
    local id
    for id; do within 10 job_pending "$id" || true; done
    sleep 2
    for id; do release "$id"; done
}
rerun() {
    scontrol requeue "$1"
    requeued "$1"
}

# Ways to stop a job in its post-processing: scancel (SIGTERM to every
# process of the job), SIGTERM to the batch process alone, SIGKILL to it,
# the time limit (a minute, its warning a second before).
stop_ways=(scancel "scancel -b --signal=TERM" "scancel -b" "time limit")
stop_options() { [[ $1 != "time limit" ]] || echo --time=1 --signal=B:TERM@1; }
stopped_status() { [[ $1 == "scancel -b" ]] && echo 137 || echo 143; }
# The time limit comes by itself, at one of slurmctld's looks.
stop() {
    # shellcheck disable=SC2086 # the options are words
    [[ $2 == "time limit" ]] || scancel ${2#scancel} "$1"
}

other_start() {
    slurm_cluster_start "$1" deckpost "$((port + 2))" pgid "$2" || fail "the other cluster did not come up"
}
other_submit() { SLURM_CONF=$work/other/slurm.conf submit "$1"; }
other_wait() { SLURM_CONF=$work/other/slurm.conf wait_job "$1"; }

# Ends every job the case left, and waits until the cluster has forgotten
# none but ended ones.
end_case() {
    scancel --user=root 2>/dev/null || true
    within 60 eval '[[ -z $(squeue -h -t R,CG,S -o %i 2>/dev/null) ]]' || echo "jobs left: $(squeue)"
    slurm_cluster_stop "$work/other"
    rm -rf "$work/other"
}

# Signalled mid-append: scancel and scancel --full --signal=TERM reach the
# tool, scancel -b --signal=TERM the tool alone, all of which cut the deck
# back; scancel -b SIGKILLs it, leaving part of a section for the next job.
case_cancelled_mid_append() {
    local how dir id outcome size
    for how in "" "--full --signal=TERM" "-b --signal=TERM" "-b"; do
        dir="$work/cancel $how"
        make_run "$dir" "$long"
        id=$(submit_long "$dir")
        within 30 grown "$dir" || fail "scancel $how: the deck did not grow: $(wait_job "$id")"
        # shellcheck disable=SC2086 # the options are words
        scancel $how "$id"
        outcome=$(wait_job "$id")
        [[ $(status_of "$outcome") != 0 ]] || fail "scancel $how: $outcome"
        within 5 no_tools_in "$dir" || fail "scancel $how: deckpost outlived the job"
        [[ ! -e $dir/post.log ]] || fail "scancel $how: post-processing ran"
        size=$(stat -c %s "$dir/job.inp")
        if [[ $how == -b ]]; then
            ended_with "$outcome" 137 "scancel -b mid-append"
            set_count "$dir" 3
            one_section "$dir" "scancel -b mid-append ($outcome, $size bytes), submitted again" \
                "$(wait_job "$(submit "$dir")")"
            continue
        fi
        ended_with "$outcome" 143 "scancel $how mid-append"
        cmp -s "$dir/job.inp" "$original" || fail "scancel $how: the deck holds $size bytes"
        ok "scancel $how mid-append: deck as it was, $outcome"
    done
}

# scancel --signal=TERM reaches job steps only, of which this job has none:
# it goes on to its end.
case_steps_only() {
    local dir=$work/steps-only id
    make_run "$dir" 3
    echo 2 >"$dir/slow-solver"
    id=$(submit "$dir")
    wait_for_file "$dir/solver.pid"
    scancel --signal=TERM "$id"
    one_section "$dir" "scancel --signal=TERM during the solver, which went on" "$(wait_job "$id")"
    ! grep -q TERM "$dir/solver.log" || fail "scancel --signal=TERM: the solver got it"
}

# The batch process signalled, or killed outright, while the solver or the
# post-processing runs: the phase and the child it started end, once
# signalled; nothing outlives the job.
case_signalled_in_phase() {
    local phase how dir id outcome
    for phase in solver post; do
        for how in "" "-b --signal=TERM" "-b"; do
            dir="$work/signalled-$phase $how"
            make_run "$dir" 3
            touch "$dir/slow-$phase"
            id=$(submit "$dir")
            wait_for_file "$dir/$phase.pid"
            # shellcheck disable=SC2086 # the options are words
            scancel $how "$id"
            outcome=$(wait_job "$id")
            within 10 all_ended "$dir/$phase.pid" "$dir/$phase.child" ||
                fail "scancel $how in the $phase: it or its child outlived the job"
            if [[ $how == -b ]]; then
                ended_with "$outcome" 137 "scancel -b in the $phase"
            else
                ended_with "$outcome" 143 "scancel $how in the $phase"
                [[ $(grep -c TERM "$dir/$phase.log") == 1 ]] ||
                    fail "scancel $how in the $phase: SIGTERM $(grep -c TERM "$dir/$phase.log") times"
            fi
            if [[ $phase == solver ]]; then
                cmp -s "$dir/job.inp" "$original" || fail "scancel $how in the solver: the deck changed"
                [[ ! -e $dir/post.log ]] || fail "scancel $how in the solver: post-processing ran"
            else
                cmp -s "$dir/job.inp" <(expected_deck 3) || fail "scancel $how in the post: not whole"
            fi
            ok "scancel $how during the $phase: it and its child ended, $outcome"
        done
    done
}

# The script's own warning, --signal=B:TERM@60, during the solver: with a
# limit of one minute it comes at one of slurmctld's looks at time limits.
case_warned_in_solver() {
    local dir=$work/warned id outcome after
    make_run "$dir" 3
    touch "$dir/slow-solver"
    id=$(submit "$dir" --time=1)
    outcome=$(wait_job "$id")
    ended_with "$outcome" 143 "warned during the solver"
    [[ $(tail -n 1 "$dir/solver.log") == TERM ]] || fail "warned during the solver: it never got SIGTERM"
    within 5 all_ended "$dir/solver.pid" "$dir/solver.child" ||
        fail "warned during the solver: it or its child outlived the job"
    cmp -s "$dir/job.inp" "$original" || fail "warned during the solver: the deck changed"
    [[ ! -e $dir/post.log ]] || fail "warned during the solver: post-processing ran"
    after=$(($(stat -c %Y "$dir/solver.log") - $(stat -c %Y "$dir/solver.pid")))
    ok "the --signal=B:TERM warning during the solver, $after s in: passed on, $outcome"
}

# Requeued in the post-processing, whatever the deck path's shape: the
# deck as the first run left it, and nothing left beside it. Run side by
# side.
case_requeue_path_shapes() {
    local ids=() dirs=() decks=() names=() dir i relative left many
    dir="$work/absolute path"
    make_run "$dir" 3
    touch "$dir/slow-post"
    ids+=("$(submit_args "$dir" "$dir/job.inp" "${markers[@]}")")
    dirs+=("$dir") decks+=("$dir/job.inp") names+=("an absolute deck path")
    dir=$work/link
    make_run "$dir" 3
    touch "$dir/slow-post"
    mkdir "$work/link target"
    mv "$dir/job.inp" "$work/link target/job.inp"
    ln -s "../link target/job.inp" "$dir/job.inp"
    ids+=("$(submit "$dir")") dirs+=("$dir") decks+=("$work/link target/job.inp")
    names+=("a deck that is a symbolic link")
    mkdir -p "$work/relative/cwd"
    touch "$work/relative/cwd/slow-post"
    make_run "$work/relative/D" 3
    ids+=("$(submit_args "$work/relative/cwd" ../D/job.inp "${markers[@]}")")
    dirs+=("$work/relative/cwd") decks+=("$work/relative/D/job.inp") names+=("a deck given as ../D/job.inp")
    # More markers than one argument of xargs holds.
    dir=$work/many-markers
    make_run "$dir" 3
    touch "$dir/slow-post"
    mapfile -t many < <(seq -f 'MARKER_%06g' 1 12000)
    ids+=("$(submit_args "$dir" job.inp "${many[@]}")")
    dirs+=("$dir") decks+=("$dir/job.inp") names+=("$(printf '%s\n' "${many[@]}" | wc -c) bytes of markers")
    # The deck given as ../D/job.inp goes on to a second requeue in its
    # post-processing.
    for i in "${!ids[@]}"; do
        wait_for_file "${dirs[i]}/post.pid"
        ((i == 2)) || rm "${dirs[i]}/slow-post"
        rm "${dirs[i]}/post.pid"
        (($(stat -c %s "${decks[i]}") > $(stat -c %s "$original"))) || fail "${names[i]}: no section"
        cp "${decks[i]}" "$work/first-$i.inp"
        scontrol requeue "${ids[i]}"
    done
    requeued "${ids[@]}"
    relative=${ids[2]}
    wait_for_file "$work/relative/cwd/post.pid"
    rm "$work/relative/cwd/slow-post"
    rerun "$relative"
    for i in "${!ids[@]}"; do
        ended_with "$(wait_job "${ids[i]}")" 0 "${names[i]}, requeued"
        cmp -s "${decks[i]}" "$work/first-$i.inp" || fail "${names[i]}, requeued: not the deck of the first run"
        solver_read_as_submitted "${dirs[i]}" "${names[i]}"
        ok "${names[i]}, requeued in the post-processing: the deck of the first run"
    done
    [[ -L $work/link/job.inp ]] || fail "a deck that is a symbolic link: no longer a link"
    (($(wc -l <"$work/relative/cwd/solver.log") == 3)) || fail "../D/job.inp: not requeued twice"
    left=$(cd "$work/relative" && find . -path ./D/.job.inp.deckpost -prune -o -print | LC_ALL=C sort |
        paste -sd ' ')
    [[ $left == ". ./D ./D/job.inp ./D/job.msg ./cwd ./cwd/job.out ./cwd/post.child ./cwd/post.log ./cwd/post.pid ./cwd/post.sizes ./cwd/solver.log ./cwd/solver.sizes" ]] ||
        fail "../D/job.inp, requeued twice: left $left"
    ok "a deck given as ../D/job.inp, requeued twice: the deck of the first run, nothing beside"
}

# Requeued once COMPLETED: a requeue runs the job again from the deck as
# it found it, its finished section taken out first.
case_requeue_after_completed() {
    local dir=$work/requeue-completed id
    make_run "$dir" 3
    id=$(submit "$dir")
    ended_with "$(wait_job "$id")" 0 "requeue after COMPLETED: the first run"
    rerun "$id"
    ended_with "$(wait_job "$id")" 0 "requeue after COMPLETED"
    cmp -s "$dir/job.inp" <(sections 1) || fail "requeue after COMPLETED: not one section"
    solver_read_as_submitted "$dir" "requeue after COMPLETED"
    ok "requeued after COMPLETED: one section, the solver read the deck as submitted"
}

# Two jobs on one deck, the same count and markers, both in their
# post-processing: the later, requeued, cuts its own section only and
# finishes; the earlier, requeued, its section followed by the other's, is
# refused and the deck left as it is.
case_two_jobs_requeued() {
    local dir=$work/two-jobs first second outcome
    make_run "$dir" 3
    touch "$dir/slow-post"
    first=$(submit "$dir")
    wait_for_file "$dir/post.pid"
    rm "$dir/post.pid"
    second=$(submit "$dir")
    wait_for_file "$dir/post.pid"
    rm "$dir/slow-post"
    sections 2 >"$work/two.inp"
    cmp -s "$dir/job.inp" "$work/two.inp" || fail "two jobs on one deck: not two sections"
    rerun "$second"
    ended_with "$(wait_job "$second")" 0 "two jobs on one deck, the later requeued"
    cmp -s "$dir/job.inp" "$work/two.inp" || fail "two jobs on one deck, the later requeued: not two sections"
    ok "two jobs on one deck, the later requeued: two sections"
    rm "$dir/solver.log"
    rerun "$first"
    outcome=$(wait_job "$first")
    ended_with "$outcome" 2 "two jobs on one deck, the earlier requeued"
    [[ ! -e $dir/solver.log ]] || fail "two jobs on one deck, the earlier requeued: the solver ran"
    cmp -s "$dir/job.inp" "$work/two.inp" || fail "two jobs on one deck, the earlier requeued: the deck changed"
    grep -qF "job.inp" "$dir/job.out" || fail "two jobs on one deck, the earlier requeued: job.out does not name the deck"
    ok "two jobs on one deck, the earlier requeued after the later: refused ($outcome)"
}

# Preempted, and so requeued, by an urgent job: in the post-processing, or
# mid-append.
case_preempted() {
    local when dir id urgent
    for when in post append; do
        dir=$work/preempted-$when
        if [[ $when == post ]]; then
            make_run "$dir" 3
            touch "$dir/slow-post"
        else
            make_run "$dir" "$long"
        fi
        id=$(submit_long "$dir" --exclusive)
        if [[ $when == post ]]; then
            wait_for_file "$dir/post.pid"
            rm "$dir/slow-post"
        else
            within 30 grown "$dir" || fail "preempted mid-append: the deck did not grow: $(wait_job "$id")"
            set_count "$dir" 3
        fi
        urgent=$("$sbatch" --parsable --exclusive --partition=urgent --chdir="$work" --output=/dev/null \
            --wrap=true)
        requeued "$id"
        ended_with "$(wait_job "$urgent")" 0 "preempted in the $when: the urgent job"
        one_section "$dir" "preempted in the $when, requeued" "$(wait_job "$id")"
        (($(wc -l <"$dir/solver.log") == 2)) || fail "preempted in the $when: the job ran once"
    done
}

# A requeued job waits for its BeginTime, which Slurm sets some time after
# the requeue, and then runs by itself.
case_requeue_held() {
    local dir=$work/requeue-held id begin
    id=$(in_post_processing "$dir")
    scontrol requeue "$id"
    within 10 job_pending "$id" || fail "requeue held: not pending"
    begin=$(scontrol -o show job "$id" | grep -oE 'StartTime=[^ ]+' | cut -d= -f2)
    one_section "$dir" "requeued at $(date +%T) in the post-processing, left to its StartTime $begin" \
        "$(wait_job "$id" 300)"
}

# --export=NONE: the job gets the user's login environment, whose PATH
# here holds neither the tool nor the site's commands.
case_export_none() {
    local dir=$work/export-none outcome
    make_run "$dir" 3
    outcome=$(wait_job "$(submit "$dir" --export=NONE)")
    ended_with "$outcome" 2 "--export=NONE"
    grep -q "deckpost not found on PATH" "$dir/job.out" || fail "--export=NONE: job.out says '$(cat "$dir/job.out")'"
    cmp -s "$dir/job.inp" "$original" || fail "--export=NONE: the deck changed"
    ok "--export=NONE: $outcome, $(grep -o 'PATH (.*)' "$dir/job.out")"
}

# A soft CPU-time limit at submission (ulimit -t), which the job inherits:
# SIGXCPU mid-append, the deck as it was, no core file.
case_cpu_limit_mid_append() {
    local dir=$work/cpu-limit outcome
    make_run "$dir" "$long"
    outcome=$(wait_job "$(ulimit -S -t 1 -c unlimited && submit_long "$dir")")
    as_it_was_without_core "$dir" "$outcome" 152 "ulimit -t mid-append"
    ok "ulimit -t 1 at submission, mid-append: the deck as it was, no core file, $outcome"
}

# The controller's state lost, job IDs start again, and an earlier job's ID
# comes again on its deck (the controller starting again at that ID): a new
# job, which appends after that job's section. Last, as the other jobs are
# forgotten too.
case_job_id_again() {
    local dir=$work/id-again first id
    make_run "$dir" 3
    first=$(submit "$dir")
    ended_with "$(wait_job "$first")" 0 "a job ID used again: the first"
    slurm_controller_forget "$work/cluster" "$first" ||
        fail "the node did not come back after the controller's state was lost"
    id=$(submit "$dir")
    [[ $id == "$first" ]] || fail "a job ID used again: job $id, not $first"
    ended_with "$(wait_job "$id")" 0 "a job ID used again"
    cmp -s "$dir/job.inp" <(sections 2) || fail "a job ID used again: not the earlier section and its own"
    ok "job ID $id used again after the controller's state was lost: a second section"
}

run_cases "${shared_cases[@]}" cancelled_mid_append steps_only signalled_in_phase warned_in_solver \
    requeue_path_shapes requeue_after_completed two_jobs_requeued preempted requeue_held export_none \
    cpu_limit_mid_append job_id_again
