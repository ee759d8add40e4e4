#!/usr/bin/env bash
# gridengine_test.sh BIN_DIR SOURCE_DIR: the job scripts of
# examples/gridengine/ in a real one-node Grid Engine cell, started here
# under a fresh folder and stopped by its PID files whatever happens: the
# cases both schedulers share (scheduler/cases.sh), then Grid Engine's own:
# a solver's status 99 or 100, s_rt in the solver, a job suspended and
# resumed mid-append, with and without -notify, qdel, qdel -f and h_rt
# mid-append, with and without -notify, s_cpu mid-append, h_vmem, and a
# rerun whose deck was added to. Checks first that doc/batch-jobs.md shows
# both scripts as they are. CASE="NAME..." runs those cases alone; every
# case runs, and the test fails at the end if one did. KEEP=1 keeps the
# folder. Exits 77 (skipped) when this is not root or Grid Engine is not
# installed, except under CI, where that fails.
set -euo pipefail
bin=$(cd "$1" && pwd) source=$(cd "$2" && pwd)
here=$(dirname "$0")
source "$here/skip.sh"
source "$here/scheduler_helpers.sh"
source "$here/scheduler/gridengine_cell.sh"
source "$here/scheduler/cases.sh"
scripts=$source/examples/gridengine

check_job_scripts "$source/doc/batch-jobs.md" "$scripts" gridengine job.sh array.sh

why=$(gridengine_cell_missing) || skip "$why"
work=$(mktemp -d "${TMPDIR:-/tmp}/deckpost-gridengine.XXXXXX")
chmod 0755 "$work"
mkdir -m 0755 "$work/bin" "$work/tool"
trap 'gridengine_cell_stop "$work/other"; gridengine_cell_stop "$work/cell"; [[ -n ${KEEP:-} ]] || rm -rf "$work"' EXIT
trap 'exit 143' TERM INT HUP

# Ports of this run's own, beside any Slurm test's.
port=$((40000 + ($$ % 5000) * 4))
gridengine_cell_start "$work/cell" default "$port"
gridengine_env "$work/cell" default "$port"
echo "$SECONDS s: the cell is up"

make_job_path "$work" "$bin/deckpost" basename cat cut dirname head sed sh sha256sum sleep stat tr wc
export PATH=$work/bin:$work/tool:$sge:$PATH

markers=(DOF_U1 DOF_U2 NSET_top)
original=$source/examples/job.inp
# A count whose section (about 340 MB) takes seconds to append, so that a
# job stopped once its deck has grown is stopped mid-append. Such a job asks
# for room for the whole section: deckpost refuses one past the file-size
# limit before its first write.
long=2000000

# The adapter of scheduler/cases.sh. Every job can be rerun (-r y); it runs
# in the folder it is submitted from (-cwd) with this PATH.
submit_in() {
    local dir=$1 id
    shift
    id=$(cd "$dir" && "$sge/qsub" -terse -cwd -j y -r y -v PATH "$@") || return
    echo "${id%%.*}"
}
submit() { submit_in "$1" -o job.out "${@:2}" "$scripts/job.sh" job.inp "${markers[@]}"; }
submit_long() { submit "$1" -l h_fsize=512M "${@:2}"; }
submit_args() { submit_in "$1" -o job.out "$scripts/job.sh" "${@:2}"; }
submit_array() {
    local dir=$1 list=$2 lines
    shift 2
    lines=$(wc -l <"$list" 2>/dev/null || echo 1)
    submit_in "$dir" -o "$dir/array-\$TASK_ID.out" -t 1-"$((lines > 0 ? lines : 1))" \
        "$scripts/array.sh" "$list" "$@"
}
task() { echo "$1.$2"; }
job_number() { echo "${1%%.*}"; }

# The failed field and exit status qacct recorded for the last run of job
# ID ("0 0"), or of task TASK of an array; false while it has none but that
# of a run that was rerun (failed 25), whose rerun's record can come a
# moment later.
last_run() {
    local outcome
    outcome=$(qacct -j "$1" ${2:+-t "$2"} 2>/dev/null |
        awk '$1 == "failed" { f = $2 } $1 == "exit_status" { e = $2 } END { if (e != "") print f, e }')
    [[ -n $outcome && $outcome != "25 "* ]] && echo "$outcome"
}
# Waits until job HANDLE (ID, or ID.TASK) has left the cell, for two
# minutes at most, and prints what last_run says of it.
wait_job() {
    local id=${1%%.*} task='' outcome deadline
    [[ $1 != *.* ]] || task=${1#*.}
    within 120 eval "! qstat -j $id >/dev/null 2>&1" || {
        qstat -j "$id" >&2
        tail -n 20 "$SGE_ROOT/../qmaster/messages" "$SGE_ROOT"/../execd/*/messages >&2
    }
    deadline=$((SECONDS + 10))
    until outcome=$(last_run "$id" "$task") || ((SECONDS >= deadline)); do
        sleep 0.05
    done
    echo "$outcome"
}
status_of() { [[ -z $1 ]] || echo "${1#* }"; }
rerun() { qmod -rj "$1" >/dev/null; }

# Ways to stop a job in its post-processing.
stop_ways=(qdel "qdel -f" "qdel -notify" h_rt "h_rt -notify" s_rt)
stop_options() {
    case $1 in
    "qdel -notify") echo -notify ;;
    h_rt) echo -l h_rt=3 ;;
    "h_rt -notify") echo -notify -l h_rt=3 ;;
    s_rt) echo -l s_rt=3 ;;
    esac
}
# qdel -f has the qmaster write the job's record itself, of status 0.
stopped_status() {
    case $1 in
    qdel | h_rt) echo 137 ;;
    "qdel -f") echo 0 ;;
    *-notify) echo 140 ;;
    s_rt) echo 138 ;;
    esac
}
stop() {
    case $2 in
    qdel | "qdel -notify") qdel "$1" >/dev/null ;;
    "qdel -f") qdel -f "$1" >/dev/null ;;
    esac
}

other_start() {
    mkdir -p "$1/qmaster"
    # Its next job number.
    echo $(($2 - 1)) >"$1/qmaster/jobseqnum"
    gridengine_cell_start "$1" default "$((port + 2))"
}
other_submit() (gridengine_env "$work/other" default "$((port + 2))" && submit "$1")
other_wait() (gridengine_env "$work/other" default "$((port + 2))" && wait_job "$1")

# Ends every job the case left, and the other cell.
end_case() {
    qdel -f -u '*' '*' >/dev/null 2>&1 || true
    within 60 eval '[[ -z $(qstat -u "*" 2>/dev/null) ]]' || echo "jobs left: $(qstat -u '*')"
    gridengine_cell_stop "$work/other"
    rm -rf "$work/other"
}

# A solver that exits 99 or 100, which Grid Engine would read from the job
# as "run it again" and "hold it in error": deckpost ends with 4, and the
# job is neither run again nor held.
case_solver_99_100() {
    local status dir outcome
    for status in 99 100; do
        dir=$work/solver-$status
        make_run "$dir" 3
        echo "$status" >"$dir/fail-solver"
        outcome=$(wait_job "$(submit "$dir")")
        ended_with "$outcome" 4 "solver exit $status"
        (($(wc -l <"$dir/solver.log") == 1)) || fail "solver exit $status: it ran $(wc -l <"$dir/solver.log") times"
        cmp -s "$dir/job.inp" "$original" || fail "solver exit $status: the deck changed"
        ok "a solver that exits $status: $outcome"
    done
}

# s_rt's SIGUSR1 in the solver: passed on, the job ends by it, no section.
case_s_rt_in_solver() {
    local dir=$work/s_rt outcome
    make_run "$dir" 3
    touch "$dir/slow-solver"
    outcome=$(wait_job "$(submit "$dir" -l s_rt=2)")
    ended_with "$outcome" 138 "s_rt in the solver"
    [[ $(tail -n 1 "$dir/solver.log") == USR1 ]] || fail "s_rt in the solver: it never got SIGUSR1"
    within 5 all_ended "$dir/solver.pid" "$dir/solver.child" || fail "s_rt in the solver: it or its child outlived the job"
    cmp -s "$dir/job.inp" "$original" || fail "s_rt in the solver: the deck changed"
    [[ ! -e $dir/post.log ]] || fail "s_rt in the solver: post-processing ran"
    ok "s_rt during the solver: $outcome"
}

# Suspended mid-append, then resumed: the whole section.
case_suspended() {
    local dir=$work/suspended id size
    make_run "$dir" 500000
    id=$(submit "$dir" -l h_fsize=256M)
    within 30 grown "$dir" || fail "suspended mid-append: the deck did not grow: $(wait_job "$id")"
    qmod -sj "$id" >/dev/null
    sleep 1
    size=$(stat -c %s "$dir/job.inp")
    sleep 1
    (($(stat -c %s "$dir/job.inp") == size)) || fail "suspended mid-append: the deck went on growing"
    qmod -usj "$id" >/dev/null
    ended_with "$(wait_job "$id")" 0 "suspended mid-append"
    cmp -s "$dir/job.inp" <(expected_deck 500000) || fail "suspended mid-append: the deck is not whole"
    rm -f "$dir/job.inp"
    ok "suspended at $size bytes and resumed: the whole section"
}

# Under -notify, SIGUSR1 comes the queue's notify time before SIGSTOP:
# deckpost cuts the deck back, and the job ends by it, mostly before it is
# stopped.
case_suspended_notify() {
    local dir=$work/suspended-notify id outcome
    make_run "$dir" "$long"
    id=$(submit_long "$dir" -notify)
    within 30 grown "$dir" || fail "suspended under -notify: the deck did not grow: $(wait_job "$id")"
    qmod -sj "$id" >/dev/null
    sleep 1
    qmod -usj "$id" >/dev/null 2>&1 || true
    outcome=$(wait_job "$id")
    ended_with "$outcome" 138 "suspended under -notify"
    cmp -s "$dir/job.inp" "$original" || fail "suspended under -notify: the deck holds $(stat -c %s "$dir/job.inp") bytes"
    [[ ! -e $dir/post.log ]] || fail "suspended under -notify: post-processing ran"
    ok "suspended mid-append under -notify: the deck as it was, $outcome"
}

# Stopped mid-append: qdel (and qdel -f) kills the job outright, leaving
# part of a section, which the next job on the deck cuts back; with
# -notify, SIGUSR2 comes first, and deckpost cuts the deck back itself.
# h_rt does the same.
case_stopped_mid_append() {
    local how dir id outcome size
    for how in qdel "qdel -f" "qdel -notify" h_rt "h_rt -notify"; do
        dir="$work/stopped $how"
        make_run "$dir" "$long"
        # shellcheck disable=SC2046 # the options are words
        id=$(submit_long "$dir" $(stop_options "$how"))
        within 30 grown "$dir" || fail "$how mid-append: the deck did not grow: $(wait_job "$id")"
        stop "$id" "$how"
        outcome=$(wait_job "$id")
        within 5 no_tools_in "$dir" || fail "$how mid-append: deckpost outlived the job"
        [[ ! -e $dir/post.log ]] || fail "$how mid-append: post-processing ran"
        size=$(stat -c %s "$dir/job.inp")
        ended_with "$outcome" "$(stopped_status "$how")" "$how mid-append"
        if [[ $how == *-notify ]]; then
            cmp -s "$dir/job.inp" "$original" || fail "$how mid-append: the deck holds $size bytes"
            ok "$how mid-append: the deck as it was, $outcome"
            continue
        fi
        set_count "$dir" 3
        one_section "$dir" "$how mid-append ($outcome, $size bytes), submitted again" \
            "$(wait_job "$(submit "$dir")")"
    done
}

# s_cpu's SIGXCPU mid-append: the deck as it was, no core file.
case_s_cpu_mid_append() {
    local dir=$work/s_cpu outcome
    make_run "$dir" "$long"
    outcome=$(wait_job "$(submit_long "$dir" -l s_cpu=1,s_core=1G)")
    as_it_was_without_core "$dir" "$outcome" 152 "s_cpu mid-append"
    ok "s_cpu mid-append: the deck as it was, no core file, $outcome"
}

# h_vmem, an address-space limit of 8 MB (10 MB once Grid Engine has
# added its own), mid-append of a long section: the tool needs no more.
case_h_vmem() {
    local dir=$work/h_vmem
    make_run "$dir" "$long"
    ended_with "$(wait_job "$(submit "$dir" -l h_vmem=8M,h_fsize=512M)")" 0 "h_vmem=8M"
    cmp -s "$dir/job.inp" <(expected_deck "$long") || fail "h_vmem=8M: the deck is not whole"
    rm "$dir/job.inp"
    ok "h_vmem=8M, a section of $long outputs: whole"
}

# Rerun in the post-processing after bytes were added to its deck: the
# rerun refuses before the solver, and the deck stays as it is.
case_rerun_edited() {
    local dir=$work/rerun-edited id outcome
    id=$(in_post_processing "$dir")
    echo "** edited" >>"$dir/job.inp"
    cp "$dir/job.inp" "$work/edited.inp"
    rerun "$id"
    outcome=$(wait_job "$id")
    ended_with "$outcome" 2 "rerun after an edit"
    cmp -s "$dir/job.inp" "$work/edited.inp" || fail "rerun after an edit: the deck changed"
    (($(wc -l <"$dir/solver.log") == 1)) || fail "rerun after an edit: the solver ran again"
    grep -q "deckpost: job.inp: .*followed by bytes it did not write" "$dir/job.out" ||
        fail "rerun after an edit: job.out says '$(cat "$dir/job.out")'"
    ok "a rerun after its deck was added to: refused before the solver, deck kept ($outcome)"
}

run_cases "${shared_cases[@]}" solver_99_100 s_rt_in_solver suspended suspended_notify stopped_mid_append \
    s_cpu_mid_append h_vmem rerun_edited
