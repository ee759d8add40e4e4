#!/usr/bin/env bash
# runner_test.sh: run_cases of scheduler_helpers.sh, with cases of its own
# and no scheduler: every case runs and is reported though one before it
# failed, the test then fails naming the failed ones; CASE runs the named
# cases alone, and a name it does not know fails before any case runs; a
# case ends at its first failing command, and end_case follows each.
set -euo pipefail
source "$(dirname "$0")/../scheduler_helpers.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/deckpost-runner.XXXXXX")
trap 'rm -rf "$work"' EXIT

# A test of three cases, the second failing midway.
cat >"$work/cases.sh" <<CASES
set -euo pipefail
source "$(dirname "$0")/../scheduler_helpers.sh"
end_case() { echo "end"; }
case_one() { echo "one ran"; }
case_two() { false; echo "two went on"; }
case_three() { echo "three ran"; }
run_cases one two three
CASES

# expect NAME STATUS OUTPUT [CASE]: the test of three cases, run with CASE,
# ends with STATUS and prints OUTPUT, whole.
expect() {
    local name=$1 want_status=$2 want=$3 status=0 got
    got=$(CASE=${4:-} bash "$work/cases.sh" 2>&1) || status=$?
    [[ $status == "$want_status" ]] || fail "$name: status $status: $got"
    [[ $got == "$want" ]] || fail "$name: printed:
$got"
    echo "ok: $name"
}
expect "every case" 1 "--- one
one ran
end
PASS one
--- two
end
FAIL two
--- three
three ran
end
PASS three
FAIL: 1 of 3 cases failed: two"
expect "one case alone" 0 "--- three
three ran
end
PASS three
no case failed (1 run)" three
expect "two cases, in the order given" 0 "--- three
three ran
end
PASS three
--- one
one ran
end
PASS one
no case failed (2 run)" "three one"
expect "a case it does not know" 1 "FAIL: CASE: no case four (cases: one two three)" "one four"
