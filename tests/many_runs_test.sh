#!/usr/bin/env bash
# many_runs_test.sh BIN_DIR SOURCE_DIR: runs the README's line for many run
# folders, as it stands there, on generated folders, and checks every run's
# count and deck; a folder whose solver left no message file fails, its deck
# untouched. The folder is kept when a check fails.
set -euo pipefail
bin=$1 source=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/deckpost-many.XXXXXX")
fail() { echo "FAIL: $*" >&2; echo "folder kept: $work" >&2; exit 1; }

# The shell block that follows the marker line in the README.
line=$(awk '/<!-- many runs -->/ { on = 1; next } on && /^```sh$/ { inside = 1; next }
            inside && /^```$/ { exit } inside { print }' "$source/README.md")
[[ -n $line ]] || fail "no command after the marker in README.md"

# Every seventh folder has no message file.
runs=24
lost() { (($1 % 7 == 0)); }
for i in $(seq 1 "$runs"); do
    mkdir -p "$work/runs/case $i"
    cp "$source/examples/job.inp" "$work/runs/case $i/"
    lost "$i" || printf '  STEP 1  incr: %d  dt 0.1\n' "$i" >"$work/runs/case $i/job.msg"
done
# Each deck here takes a few KiB: a limit far above that still stops a
# runaway build long before the disk fills, and keeps a kept folder small.
status=0
(cd "$work" && ulimit -f 256 && PATH=$bin:$PATH timeout -k 5 120 bash -c "$line") 2>"$work/err" ||
    status=$?
# xargs's status when some of its commands failed.
((status == 123)) || fail "the line ended with $status, not 123: $line: $(cat "$work/err")"

for i in $(seq 1 "$runs"); do
    dir="$work/runs/case $i"
    if lost "$i"; then
        cmp -s "$dir/job.inp" "$source/examples/job.inp" || fail "$dir: no job.msg, the deck changed"
        [[ ! -e $dir/job.count ]] || fail "$dir: no job.msg, yet a job.count"
        grep -qxF "no readable job.msg: runs/case $i/job.inp did not get its section" \
            "$work/err" || fail "$dir: not named on standard error: $(cat "$work/err")"
        continue
    fi
    [[ $(cat "$dir/job.count") == "$i" ]] || fail "$dir: count '$(cat "$dir/job.count")'"
    deck=$(cat "$dir/job.inp")
    [[ $deck == "$(cat "$source/examples/job.inp")"* ]] || fail "$dir: the deck lost its bytes"
    [[ $(grep -c '^\*\*output_number ' "$dir/job.inp") == "$i" ]] || fail "$dir: not $i blocks"
    # Run from its own folder, as the job scripts run it, the deck is named
    # as they name it.
    grep -qxF "**open job" "$dir/job.inp" || fail "$dir: no '**open job'"
    grep -qxF "**open job.zres" "$dir/job.inp" || fail "$dir: no closing section"
done
[[ $(wc -l <"$work/err") == 3 ]] || fail "standard error holds more: $(cat "$work/err")"
rm -rf "$work"
