# Sourced by slurm_test.sh and gridengine_test.sh: the cases both
# schedulers share, each a function case_NAME that fails its case, written
# once against the adapter each test defines:
#   submit DIR [OPTION...]   the job script on DIR/job.inp with $markers,
#                            run in DIR, OPTIONs to the scheduler, output
#                            appended to DIR/job.out; prints the job's handle
#   submit_args DIR ARG...   the job script with ARGs, as above
#   submit_array DIR LIST ARG...  the array script over LIST's lines, from
#                            DIR, output in DIR/array-I.out; prints its handle
#   submit_long DIR          as submit, with room for a section of $long
#   task HANDLE I            the handle of the array's task I
#   wait_job HANDLE          waits until the job has ended; prints its outcome
#                            as the scheduler records it
#   status_of OUTCOME        the job script's exit status (128 + N: signal N)
#   rerun HANDLE             requeues or reruns the running job, to start
#                            at once
#   stop HANDLE HOW          stops the job one of the $stop_ways, after
#                            submit with the options stop_options HOW prints
#   stopped_status HOW       the status the scheduler records for a job
#                            stopped HOW in a phase
#   other_start DIR FIRST    a second cluster or cell of the same name in
#                            DIR, its first job FIRST; other_submit DIR
#                            submits there, other_wait HANDLE waits there
#   shared_cases             the names of these cases
# deckpost's exit statuses are those of its --run.

shared_cases=(whole bare_path refused no_message solver_failed post_failed_edited array_of_8 eight_on_one_deck
    stopped_in_post finished_then_new rerun_at_each_phase killed_mid_append
    array_list_rewritten same_name_clusters core_mid_append)

# Whether OUTCOME is that of a job script that ended with STATUS; fails
# the case NAME otherwise.
ended_with() {
    local outcome=$1 want=$2 name=$3
    [[ -n $outcome && $(status_of "$outcome") == "$want" ]] || fail "$name: $outcome, not status $want"
}

# The deck in DIR is the example deck with one section of 3, the solver
# read the deck as submitted each time, the job ended with 0.
one_section() {
    local dir=$1 name=$2 outcome=$3
    ended_with "$outcome" 0 "$name"
    cmp -s "$dir/job.inp" <(expected_deck 3) || fail "$name: the deck is not the deck with one section"
    solver_read_as_submitted "$dir" "$name"
    ok "$name: one section ($outcome)"
}

case_whole() {
    local dir=$work/whole outcome
    make_run "$dir" 3
    outcome=$(wait_job "$(submit "$dir")")
    one_section "$dir" "a job to its end" "$outcome"
    [[ $(cat "$dir/post.log") == job.inp ]] || fail "post-processing ran $(wc -l <"$dir/post.log") times"
    [[ $(cat "$dir/solver.log") == job.inp ]] || fail "the solver did not run once"
    grep -qx 3 "$dir/job.out" || fail "job.out says '$(cat "$dir/job.out")'"
}

# The scripts need deckpost, the site's commands and the few commands
# $work/bin holds.
case_bare_path() {
    local dir=$work/bare-path
    make_run "$dir" 3
    one_section "$dir" "a PATH of deckpost, the site's commands and $(ls "$work/bin" | paste -sd ' ')" \
        "$(wait_job "$(PATH=$work/bin:$work/tool submit "$dir")")"
}

# refused NAME DIR SAYS HANDLE [OUT]: the job ended with 2, its output
# (OUT, else DIR/job.out) says SAYS, no phase ran.
refused() {
    local name=$1 dir=$2 want=$3 out=${5:-$2/job.out} outcome
    outcome=$(wait_job "$4")
    ended_with "$outcome" 2 "$name"
    [[ ! -e $dir/solver.log ]] || fail "$name: the solver ran"
    grep -q -- "$want" "$out" || fail "$name: its output says '$(cat "$out")'"
    rm -f "$out"
    ok "$name refused before the solver ($outcome)"
}

case_refused() {
    local dir=$work/refused deck
    make_run "$dir" 3
    for deck in nothere.inp a.i -x.inp; do
        refused "deck $deck" "$dir" "$deck" "$(submit_args "$dir" "$deck" "${markers[@]}")"
    done
    # The placeholders and the commands the scripts need, whatever the
    # machine has installed: no deckpost.
    refused "no deckpost on PATH" "$dir" "deckpost not found" "$(PATH=$work/bin submit "$dir")"
    printf 'refused/job.inp\r\n' >"$work/cr.txt"
    refused "a list line ending in CR" "$dir" "carriage return" \
        "$(task "$(submit_array "$work" "$work/cr.txt" "$(sha256sum <"$work/cr.txt" | cut -c1-64)" \
            "${markers[@]}")" 1)" "$work/array-1.out"
    [[ ! -e $dir/$'job.inp\r' ]] || fail "a list line ending in CR: another deck was made"
    refused "no list" "$dir" "no such list" \
        "$(task "$(submit_array "$work" "$work/none.txt" "$(sha256sum </dev/null | cut -c1-64)" \
            "${markers[@]}")" 1)" "$work/array-1.out"
    echo "refused/job.inp" >"$work/later.txt"
    refused "a list of another hash" "$dir" "not the list submitted" \
        "$(task "$(submit_array "$work" "$work/later.txt" "$(sha256sum </dev/null | cut -c1-64)" \
            "${markers[@]}")" 1)" "$work/array-1.out"
    refused "an array task without the list's hash" "$dir" "usage" \
        "$(task "$(submit_array "$work" "$work/later.txt")" 1)" "$work/array-1.out"
    cmp -s "$dir/job.inp" "$original" || fail "refused: the deck changed"
}

# The ID of a job submitted in DIR, a run of 3, once it is in its
# post-processing, which then runs on for a minute; a rerun's does not.
in_post_processing() {
    local dir=$1 id
    make_run "$dir" 3
    touch "$dir/slow-post"
    id=$(submit "$dir")
    wait_for_file "$dir/post.pid"
    rm "$dir/slow-post"
    echo "$id"
}

# A solver that wrote no message file: 5, the deck untouched.
case_no_message() {
    local dir=$work/no-message outcome
    make_run "$dir" 3
    rm "$dir/job.msg"
    outcome=$(wait_job "$(submit "$dir")")
    ended_with "$outcome" 5 "no message file"
    cmp -s "$dir/job.inp" "$original" || fail "no message file: the deck changed"
    [[ ! -e $dir/post.log ]] || fail "no message file: post-processing ran"
    ok "no message file after the solver: $outcome, deck untouched"
}

# The job in DIR with the phase failed by the file FAIL ends with STATUS
# and leaves the deck as the file AS says; then, the failure gone, the deck
# edited at its start and the job submitted again: the edited deck and one
# section. WHAT names the case in failures.
failed_then_edited() {
    local dir=$1 fail=$2 status=$3 as=$4 what=$5 outcome
    make_run "$dir" 3
    touch "$dir/$fail"
    outcome=$(wait_job "$(submit "$dir")")
    ended_with "$outcome" "$status" "$what"
    cmp -s "$dir/job.inp" "$as" || fail "$what: the deck is not as it should be"
    rm "$dir/$fail"
    sed -i '1s/^/** edited\n/' "$dir/job.inp"
    { echo "** edited" && cat "$original" && section_of 3; } >"$dir.edited"
    outcome=$(wait_job "$(submit "$dir")")
    ended_with "$outcome" 0 "$what, deck edited, submitted again"
    cmp -s "$dir/job.inp" "$dir.edited" || fail "$what, edited: not the edited deck and one section"
}

# A failed solver: 4, the deck untouched; edited and submitted again, the
# edited deck and its section.
case_solver_failed() {
    failed_then_edited "$work/solver-failed" fail-solver 4 "$original" "solver failed"
    ok "solver failed, deck edited before it, submitted again: the edited deck and one section"
}

# The post-processing failed: 6, the section stays; the deck edited before
# it and the job submitted again: the edited deck and one section.
case_post_failed_edited() {
    failed_then_edited "$work/post-failed" fail-post 6 <(expected_deck 3) "post-processing failed"
    ok "post-processing failed, deck edited before its section, submitted again: the edited deck and one section"
}

# Over folders whose names hold spaces: each deck as outside the scheduler.
case_array_of_8() {
    local list=$work/decks.txt handle i want
    : >"$list"
    for i in $(seq 1 8); do
        make_run "$work/array/run $i" 300
        echo "array/run $i/job.inp" >>"$list"
    done
    handle=$(submit_array "$work" "$list" "$(sha256sum <"$list" | cut -c1-64)" "${markers[@]}")
    want=$(expected_deck 300)
    for i in $(seq 1 8); do
        ended_with "$(wait_job "$(task "$handle" "$i")")" 0 "array task $i"
        [[ $(cat "$work/array/run $i/job.inp") == "$want" ]] || fail "array task $i: the deck differs"
        [[ $(cat "$work/array/run $i/post.log") == job.inp ]] || fail "array task $i: post-processing"
    done
    ok "an array of 8 folders"
}

# Eight tasks at once on one deck, each a second job while another is
# alive: eight whole sections, one after another.
case_eight_on_one_deck() {
    local list=$work/shared.txt handle i section whole
    make_run "$work/shared" 300
    for _ in $(seq 1 8); do echo "shared/job.inp"; done >"$list"
    handle=$(submit_array "$work" "$list" "$(sha256sum <"$list" | cut -c1-64)" "${markers[@]}")
    for i in $(seq 1 8); do
        ended_with "$(wait_job "$(task "$handle" "$i")")" 0 "shared deck, task $i"
    done
    section=$(section_of 300; echo .)
    whole=$(cat "$original"; echo .)
    whole=${whole%.}
    for _ in $(seq 1 8); do whole+=${section%.}; done
    [[ "$(cat "$work/shared/job.inp"; echo .)" == "$whole." ]] || fail "shared deck: not eight whole sections"
    ok "8 tasks on one deck: eight whole sections"
}

# Stopped in the post-processing each way the scheduler has, then
# submitted again, as it stands or edited before its section: one section.
# The two side by side.
case_stopped_in_post() {
    local how dir handles outcome edit i edits=("" edited)
    for how in "${stop_ways[@]}"; do
        handles=()
        for edit in "${edits[@]}"; do
            dir="$work/post-stopped $how${edit:+ $edit}"
            make_run "$dir" 3
            # Longer than any way takes to come.
            echo 600 >"$dir/slow-post"
            # shellcheck disable=SC2046 # the options are words
            handles+=("$(submit "$dir" $(stop_options "$how"))")
        done
        for edit in "${edits[@]}"; do
            dir="$work/post-stopped $how${edit:+ $edit}"
            wait_for_file "$dir/post.pid"
            rm "$dir/slow-post"
        done
        stop "${handles[0]}" "$how"
        stop "${handles[1]}" "$how"
        for i in 0 1; do
            edit=${edits[i]}
            dir="$work/post-stopped $how${edit:+ $edit}"
            outcome=$(wait_job "${handles[i]}")
            ended_with "$outcome" "$(stopped_status "$how")" "$how in the post-processing"
            within 10 all_ended "$dir/post.pid" "$dir/post.child" ||
                fail "$how: the post-processing outlived the job"
            if [[ -z $edit ]]; then
                one_section "$dir" "$how in the post-processing ($outcome), submitted again" \
                    "$(wait_job "$(submit "$dir")")"
                continue
            fi
            sed -i '1s/^/** edited\n/' "$dir/job.inp"
            { echo "** edited" && cat "$original" && section_of 3; } >"$dir.inp"
            ended_with "$(wait_job "$(submit "$dir")")" 0 "$how in the post-processing, edited"
            cmp -s "$dir/job.inp" "$dir.inp" || fail "$how in the post-processing, edited: not the edited deck and one section"
            ok "$how in the post-processing, the deck edited before its section, submitted again: the edited deck and one section"
        done
    done
}

# A finished job, then a new one: two sections.
case_finished_then_new() {
    local dir=$work/finished-then-new
    make_run "$dir" 3
    ended_with "$(wait_job "$(submit "$dir")")" 0 "finished then new: the first"
    ended_with "$(wait_job "$(submit "$dir")")" 0 "finished then new: the second"
    cmp -s "$dir/job.inp" <(sections 2) || fail "finished then new: not two sections"
    ok "a finished job, then a new one: two sections"
}

# Requeued or rerun before the solver (waiting for the deck's lock), in the
# solver, mid-append and in the post-processing: one section, the solver
# reading the deck as submitted.
case_rerun_at_each_phase() {
    local when dir handle lock waiting
    for when in before solver append post; do
        dir=$work/rerun-$when
        case $when in
        before)
            # The deck's lock, held by this shell.
            make_run "$dir" 3
            exec {lock}<"$dir/job.inp"
            flock -x "$lock"
            ;;
        solver | post)
            make_run "$dir" 3
            touch "$dir/slow-$when"
            ;;
        append) make_run "$dir" "$long" ;;
        esac
        handle=$(submit_long "$dir")
        case $when in
        before)
            within 30 eval "[[ -n \$(tools_in '$dir') ]]" || fail "rerun before the solver: no deckpost"
            [[ ! -e $dir/solver.log ]] || fail "rerun before the solver: the solver ran"
            ;;
        solver | post)
            wait_for_file "$dir/$when.pid"
            rm "$dir/slow-$when"
            ;;
        append)
            within 30 grown "$dir" || fail "rerun mid-append: the deck did not grow: $(wait_job "$handle")"
            set_count "$dir" 3
            ;;
        esac
        [[ $when != before ]] || waiting=$(tools_in "$dir")
        rerun "$handle"
        if [[ $when == before ]]; then
            # Once the run that waited has ended: a requeue or rerun
            # reaches it later than this.
            # shellcheck disable=SC2086 # one word a process
            within 30 all_gone $waiting || fail "rerun before the solver: the waiting run did not end"
            exec {lock}<&-
        fi
        one_section "$dir" "rerun $when" "$(wait_job "$handle")"
    done
}

# The tool SIGKILLed mid-append, the job submitted again: one section.
case_killed_mid_append() {
    local dir=$work/killed-mid-append handle victims outcome
    make_run "$dir" "$long"
    handle=$(submit_long "$dir")
    within 30 grown "$dir" || fail "SIGKILL mid-append: the deck did not grow: $(wait_job "$handle")"
    victims=$(tools_in "$dir")
    [[ -n $victims ]] || fail "SIGKILL mid-append: no deckpost to kill"
    # shellcheck disable=SC2086 # one word a process
    kill -KILL $victims
    outcome=$(wait_job "$handle")
    ended_with "$outcome" 137 "SIGKILL mid-append"
    (($(stat -c %s "$dir/job.inp") > $(stat -c %s "$original"))) || fail "SIGKILL mid-append: no part left"
    set_count "$dir" 3
    one_section "$dir" "SIGKILL mid-append ($outcome), submitted again" "$(wait_job "$(submit "$dir")")"
}

# An array task whose list is rewritten while it runs its
# post-processing, then requeued or rerun: refused, its deck as the first
# run left it, the other deck untouched.
case_array_list_rewritten() {
    local list=$work/rewritten.txt handle outcome
    make_run "$work/listed/a" 3
    make_run "$work/listed/b" 3
    touch "$work/listed/a/slow-post"
    echo "listed/a/job.inp" >"$list"
    handle=$(task "$(submit_array "$work" "$list" "$(sha256sum <"$list" | cut -c1-64)" "${markers[@]}")" 1)
    wait_for_file "$work/listed/a/post.pid"
    rm "$work/listed/a/slow-post"
    echo "listed/b/job.inp" >"$list"
    rerun "$handle"
    outcome=$(wait_job "$handle")
    ended_with "$outcome" 2 "array task requeued after its list was rewritten"
    cmp -s "$work/listed/a/job.inp" <(expected_deck 3) || fail "list rewritten: the first deck changed"
    (($(wc -l <"$work/listed/a/solver.log") == 1)) || fail "list rewritten: the solver ran again"
    cmp -s "$work/listed/b/job.inp" "$original" || fail "list rewritten: the other deck changed"
    [[ ! -e $work/listed/b/solver.log ]] || fail "list rewritten: the solver ran on the other deck"
    grep -q "not the list submitted" "$work/array-1.out" || fail "list rewritten: array-1.out says '$(cat "$work/array-1.out")'"
    ok "an array task requeued after its list was rewritten: refused ($outcome)"
}

# Two clusters (or cells) of one name on one deck folder, each with a job
# of the same number: this one's job in its post-processing, the other's
# runs to its end, then this one is requeued or rerun: it takes nothing of
# the other's.
case_same_name_clusters() {
    local dir=$work/same-name first second outcome ids
    first=$(in_post_processing "$dir")
    other_start "$work/other" "$(job_number "$first")"
    second=$(other_submit "$dir")
    [[ $(job_number "$second") == "$(job_number "$first")" ]] || fail "same name: job $second, not $first"
    ended_with "$(other_wait "$second")" 0 "same name: the other cluster's job"
    ids=$(deckpost --records "$dir/job.inp" | cut -f 1 | sort -u | paste -sd ' ')
    [[ $ids == *-"$(job_number "$first") "*-"$(job_number "$first")" ]] || fail "same name: the records are $ids"
    sections 2 >"$work/same-name.inp"
    cmp -s "$dir/job.inp" "$work/same-name.inp" || fail "same name: not two sections"
    rerun "$first"
    outcome=$(wait_job "$first")
    cmp -s "$dir/job.inp" "$work/same-name.inp" || fail "same name: this cluster's rerun ($outcome) changed the deck"
    ok "two clusters of one name, jobs $ids, one rerun ($outcome): both sections"
}

# The core files in DIR.
cores_in() { find "$1" -mindepth 1 -name 'core*'; }

# The job in DIR, ended as OUTCOME, with STATUS, by a signal mid-append:
# the deck as it was, no core file. WHAT names the case in failures.
as_it_was_without_core() {
    local dir=$1 outcome=$2 status=$3 what=$4
    ended_with "$outcome" "$status" "$what"
    cmp -s "$dir/job.inp" "$original" || fail "$what: the deck holds $(stat -c %s "$dir/job.inp") bytes"
    [[ -z $(cores_in "$dir") ]] || fail "$what: a core file: $(cores_in "$dir")"
}

# SIGXCPU, SIGQUIT mid-append where core files are written: the deck as
# it was, no core file.
case_core_mid_append() {
    local signal dir handle outcome
    dir=$work/core-check
    mkdir -p "$dir"
    (cd "$dir" && ulimit -c unlimited && sh -c 'kill -QUIT $$') || true
    [[ -e $dir/core ]] || fail "a process killed by SIGQUIT here leaves no core file: the check would see none"
    for signal in XCPU QUIT; do
        dir=$work/core-$signal
        make_run "$dir" "$long"
        handle=$(ulimit -c unlimited && submit_long "$dir")
        within 30 grown "$dir" || fail "SIG$signal mid-append: the deck did not grow: $(wait_job "$handle")"
        # shellcheck disable=SC2046 # one word a process
        kill -"$signal" $(tools_in "$dir")
        outcome=$(wait_job "$handle")
        as_it_was_without_core "$dir" "$outcome" $((128 + $(kill -l "$signal"))) "SIG$signal mid-append"
        ok "SIG$signal mid-append: the deck as it was, no core file ($outcome)"
    done
}
