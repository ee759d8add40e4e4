# Sourced by the scheduler tests (slurm_test.sh, gridengine_test.sh): the
# runner of their cases, the waits and the run folders they share. A run
# folder holds the example deck ($original) and a message file; $work is
# the test's folder and $markers the marker arguments every job gets.

fail() { echo "FAIL: $*" >&2; exit 1; }
# One line of progress for the case that runs.
ok() { echo "$SECONDS s ok: $*"; }

# Runs COMMAND every 50 ms until it succeeds, for SECONDS at most; false if
# it never did. By the clock: a loaded daemon can take seconds to answer a
# single look.
within() {
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        ((SECONDS < deadline)) || return 1
        sleep 0.05
    done
}
# Whether process PID has ended.
ended() { ! kill -0 "$1" 2>/dev/null; }

# stop_by_pid_files FILE...: stops each daemon whose PID file is given and
# holds a number, and waits for each to end, killing one that does not.
stop_by_pid_files() {
    local file pid pids=()
    for file in "$@"; do
        [[ -s $file ]] || continue
        pid=$(cat "$file")
        kill "$pid" 2>/dev/null && pids+=("$pid")
    done
    for pid in "${pids[@]}"; do
        within 10 ended "$pid" || kill -KILL "$pid" 2>/dev/null || true
    done
}
# Whether the processes PID... have all ended.
all_gone() {
    local pid
    for pid; do
        ! kill -0 "$pid" 2>/dev/null || return 1
    done
}
# Whether the processes whose IDs files FILE... hold have all ended.
all_ended() {
    local file
    for file; do
        ! kill -0 "$(cat "$file")" 2>/dev/null || return 1
    done
}

# run_cases CASE...: runs case_CASE for each CASE, or for each of those
# $CASE names (words), each in a subshell of its own under errexit, with
# end_case after each (which ends what the case left running); says PASS or
# FAIL for each, and fails at the end when any failed, so that one failure
# hides no other.
run_cases() {
    local name wanted=() failed=() status
    if [[ -n ${CASE:-} ]]; then
        read -r -a wanted <<<"$CASE"
        for name in "${wanted[@]}"; do
            [[ " $* " == *" $name "* ]] || fail "CASE: no case $name (cases: $*)"
        done
    else
        wanted=("$@")
    fi
    for name in "${wanted[@]}"; do
        echo "--- $name"
        set +e
        (
            set -e
            "case_$name"
        )
        status=$?
        set -e
        end_case
        if ((status == 0)); then
            echo "PASS $name"
        else
            echo "FAIL $name"
            failed+=("$name")
        fi
    done
    ((${#failed[@]} == 0)) || fail "${#failed[@]} of ${#wanted[@]} cases failed: ${failed[*]}"
    echo "no case failed (${#wanted[@]} run)"
}

# The placeholders of the site's commands in DIR, logging where they ran
# and the size of the deck they read. With a file slow-NAME in the folder, a
# placeholder starts a child that runs for the seconds the file says (60
# when empty), as a wrapper would, and waits for it; a signal it logs and
# ends by (128 + its number), leaving the child be. With a file fail-NAME,
# it exits with the status the file says (1 when empty).
make_placeholders() {
    local phase
    for phase in solver post; do
        cat >"$1/run_$phase" <<PLACEHOLDER
#!/bin/sh
echo "\$@" >>$phase.log
stat -L -c %s "\$1" >>$phase.sizes
[ ! -e fail-$phase ] || { s=\$(cat fail-$phase); exit \${s:-1}; }
[ -e slow-$phase ] || exit 0
for signal in HUP:129 INT:130 QUIT:131 USR1:138 USR2:140 TERM:143 XCPU:152; do
    trap "echo \${signal%:*} >>$phase.log; exit \${signal#*:}" \${signal%:*}
done
t=\$(cat slow-$phase)
sleep \${t:-60} &
echo \$! >$phase.child
# Once it is here, a signal is logged: the test waits for this file.
echo \$\$ >$phase.pid
wait \$!
PLACEHOLDER
    done
    mv "$1/run_post" "$1/run_post_processing"
    chmod +x "$1"/run_*
}

# The job scripts SCRIPT... of the folder DIR, as the guide GUIDE shows
# each (its block after the mark "<!-- PREFIX SCRIPT -->", or "<!-- SCRIPT
# -->" when PREFIX is empty) and holding no signal handling of their own:
# the tool passes the scheduler's signals on.
check_job_scripts() {
    local guide=$1 dir=$2 prefix=$3 script shown
    shift 3
    for script in "$@"; do
        shown=$(awk -v mark="<!-- ${prefix:+$prefix }$script -->" '$0 == mark { on = 1; next } on && /^```sh$/ { inside = 1; next }
                     inside && /^```$/ { exit } inside { print }' "$guide")
        [[ $shown == "$(cat "$dir/$script")" ]] ||
            fail "${guide##*/} does not show examples/${dir##*/}/$script as it is"
        ! grep -nwE 'trap|setpriv|kill|wait' "$dir/$script" ||
            fail "examples/${dir##*/}/$script handles signals itself"
    done
}

# The placeholders in WORK/bin with the commands NEED... they and the
# scripts need, and the tool TOOL in WORK/tool, a folder of its own, so
# that a PATH can leave it out.
make_job_path() {
    local work=$1 tool=$2 need
    shift 2
    make_placeholders "$work/bin"
    for need in "$@"; do
        ln -s "$(command -v "$need")" "$work/bin/$need"
    done
    ln -s "$tool" "$work/tool/deckpost"
}

# The message file in DIR says the solver ran COUNT increments.
set_count() { printf '  incr: %s dt: 0.1\n' "$2" >"$1/job.msg"; }

# A run folder with the example deck and a message file of COUNT.
make_run() {
    mkdir -p "$1"
    cp "$original" "$1/job.inp"
    set_count "$1" "$2"
}

# The deck a run of the tool outside the scheduler makes in a folder like
# DIR, of COUNT.
expected_deck() {
    local dir
    dir=$(mktemp -d "$work/expected.XXXXXX")
    make_run "$dir" "$1"
    (cd "$dir" && deckpost job.inp "${markers[@]}" >/dev/null)
    cat "$dir/job.inp"
    rm -rf "$dir"
}
# The section of COUNT (3 unless given) that deckpost appends.
section_of() { expected_deck "${1:-3}" | tail -c +"$(($(stat -c %s "$original") + 1))"; }
# The example deck followed by N sections of 3 outputs.
sections() {
    local i section
    section=$(section_of 3; echo .)
    cat "$original"
    for ((i = 0; i < $1; i++)); do printf '%s' "${section%.}"; done
}

# Waits until FILE is there and not empty, for 30 s at most.
wait_for_file() { within 30 test -s "$1" || fail "$1 never came"; }

# Whether the deck in DIR has grown by some MB: deckpost is mid-append.
grown() { (($(stat -c %s "$1/job.inp") > (4 << 20))); }

# The deckpost processes that run in DIR.
tools_in() {
    local pid
    for pid in $(pgrep -x deckpost); do
        [[ $(readlink "/proc/$pid/cwd") != "$1" ]] || echo "$pid"
    done
}
# Whether no deckpost runs in DIR.
no_tools_in() { [[ -z $(tools_in "$1") ]]; }

# Whether the solver of the run in DIR read the deck as submitted each time;
# fails the case NAME otherwise.
solver_read_as_submitted() {
    local size
    size=$(stat -c %s "$original")
    ! grep -qvx "$size" "$1/solver.sizes" || fail "$2: the solver read $(cat "$1/solver.sizes")"
}
