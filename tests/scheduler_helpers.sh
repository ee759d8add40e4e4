# Sourced by the scheduler tests (slurm_test.sh, gridengine_test.sh): the
# waits and the run folders both use. A run folder holds the example deck
# ($original) and a message file; $work is the test's folder and $markers
# the marker arguments every job gets.

fail() { echo "FAIL: $*" >&2; exit 1; }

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

# A job script from the tool's check on: a script that must stand alone
# holds its twin's work as it is.
tail_of() { sed -n '/^command -v deckpost/,$p' "$1"; }

# The message file in DIR says the solver ran COUNT increments.
set_count() { printf '  incr: %s dt: 0.1\n' "$2" >"$1/job.msg"; }

# A run folder with the example deck and a message file of COUNT.
make_run() {
    mkdir -p "$1"
    cp "$original" "$1/job.inp"
    set_count "$1" "$2"
}

# The deck a run of the tool outside the scheduler makes in a folder like
# DIR.
expected_deck() {
    local dir=$work/expected
    rm -rf "$dir"
    make_run "$dir" "$1"
    (cd "$dir" && deckpost job.inp "${markers[@]}" >/dev/null)
    cat "$dir/job.inp"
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
# fails the test NAME otherwise.
solver_read_as_submitted() {
    local size
    size=$(stat -c %s "$original")
    ! grep -qvx "$size" "$1/solver.sizes" || fail "$2: the solver read $(cat "$1/solver.sizes")"
}
