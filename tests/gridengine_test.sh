#!/usr/bin/env bash
# gridengine_test.sh BIN_DIR SOURCE_DIR: the job scripts of
# examples/gridengine/ in a real one-node Grid Engine cell, started here
# under a fresh folder and stopped by its PID files whatever happens. Checks
# that doc/batch-jobs.md shows job.sh as it is, that a job run to its end
# appends the section and post-processes once, that a deck, list or list
# line the scripts cannot take and a missing tool fail the job before the
# solver runs, that a failed phase never ends a job with 99 or 100, that
# s_rt's warning in the solver fails the job, that a job suspended and
# resumed mid-append ends whole (under -notify: fails, the deck as it was),
# that qdel and h_rt mid-append leave part of a section that the next job
# cuts back, and with -notify the deck as it was, that qmod -rj of a rerunnable job mid-append or in post-processing
# ends with one section and a solver that read the deck as submitted, that
# a rerun whose deck was added to is refused, and that array tasks give the
# decks a run outside Grid Engine gives, also when they share one deck.
# KEEP=1 keeps the folder. Exits 77 (skipped) when this is not root or Grid
# Engine is not installed, except under CI, where that fails.
set -euo pipefail
bin=$(cd "$1" && pwd) source=$(cd "$2" && pwd)
source "$(dirname "$0")/skip.sh"
source "$(dirname "$0")/scheduler_helpers.sh"
scripts=$source/examples/gridengine

# The guide's job script is the file itself.
shown=$(awk '/<!-- gridengine job.sh -->/ { on = 1; next } on && /^```sh$/ { inside = 1; next }
             inside && /^```$/ { exit } inside { print }' "$source/doc/batch-jobs.md")
[[ $shown == "$(cat "$scripts/job.sh")" ]] ||
    fail "doc/batch-jobs.md does not show examples/gridengine/job.sh as it is"
# Each script must stand alone, so the array's holds job.sh's work as it
# is, from the tool's check on.
[[ $(tail_of "$scripts/array.sh") == "$(tail_of "$scripts/job.sh")" ]] ||
    fail "array.sh does not end as job.sh does"

((EUID == 0)) || skip "the execution daemon needs root"
sge=/usr/lib/gridengine
for program in sge_qmaster sge_execd sge_shepherd qsub qconf spoolinit spooldefaults; do
    [[ -x $sge/$program ]] ||
        skip "$sge/$program not found (Debian: gridengine-master, gridengine-exec, gridengine-client)"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/deckpost-gridengine.XXXXXX")
chmod 0755 "$work"
root=$work/root common=$work/root/default/common
mkdir -p "$common" "$work/qmaster" "$work/execd" "$work/tmp" "$work/bin"

# Stops the cell: each job's process group, then the daemons by their PID
# files, waiting for each to end. A shepherd outlives its execution daemon,
# and the job with it, so the jobs go first.
stop_cell() {
    local pids=() file pid shepherd job
    for file in "$work"/execd/*/execd.pid; do
        [[ -s $file ]] || continue
        for shepherd in $(pgrep -P "$(cat "$file")" || true); do
            for job in $(pgrep -P "$shepherd" || true); do
                kill -KILL -- "-$job" 2>/dev/null || true
            done
        done
    done
    for file in "$work"/execd/*/execd.pid "$work/qmaster/qmaster.pid"; do
        [[ -s $file ]] || continue
        pid=$(cat "$file")
        kill "$pid" 2>/dev/null && pids+=("$pid")
    done
    for pid in "${pids[@]}"; do
        within 10 ended "$pid" || kill -KILL "$pid" 2>/dev/null || true
    done
}
trap 'stop_cell; [[ -n ${KEEP:-} ]] || rm -rf "$work"' EXIT
trap 'exit 143' TERM INT HUP

# The cell under one folder: Debian's binaries, classic spooling, no admin
# user, ports of this run's own.
for dir in bin lib utilbin; do
    mkdir "$root/$dir"
    ln -s "$sge" "$root/$dir/lx-amd64"
done
ln -s /usr/share/gridengine/util "$root/util"
port=$((40000 + ($$ % 10000) * 2))
export SGE_ROOT=$root SGE_CELL=default SGE_QMASTER_PORT=$port SGE_EXECD_PORT=$((port + 1))
cat >"$common/bootstrap" <<EOF
admin_user              none
default_domain          none
ignore_fqdn             true
spooling_method         classic
spooling_lib            libspoolc
spooling_params         $common;$work/qmaster
binary_path             $root/bin
qmaster_spool_dir       $work/qmaster
security_mode           none
listener_threads        2
worker_threads          2
scheduler_threads       1
jvm_threads             0
EOF
# Where the host's address names another host (localhost), that is the
# host's name to the cell, and its own name an alias: else the daemons would
# take each other for strangers.
host=$(hostname)
address=$(getent ahostsv4 "$host" | awk 'NR == 1 { print $1 }')
# A name on loopback (Debian's 127.0.1.1) is reached from 127.0.0.1.
[[ $address != 127.* ]] || address=127.0.0.1
named=$("$sge/gethostbyaddr" -name "$address" 2>/dev/null || true)
if [[ -n $named && $named != "$host" ]]; then
    echo "$named $host" >"$common/host_aliases"
    host=$named
fi
echo "$host" >"$common/act_qmaster"
"$sge/spoolinit" classic libspoolc "$common;$work/qmaster" init
# Jobs of root's, no mail, the shebang counts, accounting written at once,
# a rerun job let go as soon as its host reports the last run gone (the
# load report's interval, 40 s by default).
sed -e "s|^execd_spool_dir .*|execd_spool_dir        $work/execd|" \
    -e 's|^mailer .*|mailer                 /bin/true|' \
    -e 's|^min_uid .*|min_uid                0|' \
    -e 's|^min_gid .*|min_gid                0|' \
    -e 's|^shell_start_mode .*|shell_start_mode       unix_behavior|' \
    -e 's|flush_time=[0-9:]*|flush_time=00:00:01|' \
    -e 's|^load_report_time .*|load_report_time       00:00:02|' \
    /usr/share/gridengine/default-configuration >"$work/configuration"
"$sge/spooldefaults" configuration "$work/configuration"
"$sge/spooldefaults" complexes "$root/util/resources/centry"
"$sge/spooldefaults" usersets "$root/util/resources/usersets"
"$sge/spooldefaults" managers root
"$sge/spooldefaults" operators root
daemon() {
    env -i SGE_ROOT="$SGE_ROOT" SGE_CELL="$SGE_CELL" SGE_QMASTER_PORT="$SGE_QMASTER_PORT" \
        SGE_EXECD_PORT="$SGE_EXECD_PORT" PATH=/usr/sbin:/usr/bin:/sbin:/bin "$sge/$1"
}
daemon sge_qmaster
export PATH=$sge:$PATH
qmaster_up() { qconf -sh >/dev/null 2>&1; }
within 30 qmaster_up || { cat "$work/qmaster/messages" >&2; fail "the qmaster did not come up"; }
# COMMAND...: quiet unless it fails.
quietly() {
    local out
    out=$("$@" 2>&1) || fail "$*: $out"
}
quietly qconf -as "$host"
# A look every second; the job's output files in the job's own folder.
qconf -ssconf | sed -e 's/^schedule_interval .*/schedule_interval 0:0:1/' \
    -e 's/^flush_submit_sec .*/flush_submit_sec 1/' \
    -e 's/^flush_finish_sec .*/flush_finish_sec 1/' >"$work/scheduler"
quietly qconf -Msconf "$work/scheduler"
# Sixteen slots; -notify's warning 5 s before the kill; a run gone wrong
# fails at 64 MiB instead of filling the disk (a job asks for more).
qconf -sq | sed -e 's/^qname .*/qname test.q/' -e "s/^hostlist .*/hostlist $host/" \
    -e 's/^slots .*/slots 16/' -e 's/^shell_start_mode .*/shell_start_mode unix_behavior/' \
    -e 's/^notify .*/notify 00:00:05/' -e 's/^load_thresholds .*/load_thresholds NONE/' \
    -e 's/^pe_list .*/pe_list NONE/' -e "s|^tmpdir .*|tmpdir $work/tmp|" \
    -e 's/^h_fsize .*/h_fsize 1G/' >"$work/queue"
quietly qconf -Aq "$work/queue"
echo "-l h_fsize=64M" >"$common/sge_request"
daemon sge_execd
queue_up() { [[ $(qstat -f -q test.q 2>/dev/null | awk '$1 ~ /^test.q@/ { print $NF }') == lx-amd64 ]]; }
within 60 queue_up || {
    tail -n 20 "$work/qmaster/messages" "$work"/execd/*/messages >&2
    fail "the one-node cell did not come up"
}
echo "$SECONDS s: the cell is up"

# The placeholders the scripts call, logging where they ran; the tool. With
# a file slow-NAME in the folder, a placeholder runs for the seconds the file
# says (60 when empty) or until a signal ends it, which it logs and ends by
# (128 + its number); with a file fail-NAME, it exits with the status the
# file says (1 when empty).
for phase in solver post; do
    cat >"$work/bin/run_$phase" <<EOF
#!/bin/sh
echo "\$@" >>$phase.log
stat -c %s "\$1" >>$phase.sizes
[ ! -e fail-$phase ] || { s=\$(cat fail-$phase); exit \${s:-1}; }
[ -e slow-$phase ] || exit 0
for signal in USR1:138 USR2:140 TERM:143; do
    trap "echo \${signal%:*} >>$phase.log; kill \\\$s 2>/dev/null; exit \${signal#*:}" \${signal%:*}
done
t=\$(cat slow-$phase)
sleep \${t:-60} &
s=\$!
# Once it is here, a signal is logged: the test waits for this file.
echo \$\$ >$phase.pid
wait \$s
EOF
done
mv "$work/bin/run_post" "$work/bin/run_post_processing"
chmod +x "$work/bin"/run_*
export PATH=$work/bin:$bin:$PATH

markers=(DOF_U1 DOF_U2 NSET_top)
original=$source/examples/job.inp

# A count whose section (about 340 MB) takes seconds to append, so that a
# job stopped once its deck has grown is stopped mid-append. Such a job asks
# for room for the whole section: deckpost refuses one past the file-size
# limit before its first write.
long=2000000
roomy=(-l h_fsize=512M)


# qsub [OPTION...] SCRIPT ARG...: the job's number. The job runs in the
# folder it is submitted from (-cwd) with this PATH, its output in job.out.
submit_in() {
    local dir=$1 id
    shift
    id=$(cd "$dir" && qsub -terse -cwd -j y -o job.out -v PATH "$@") || return
    echo "${id%%.*}"
}
submit() { submit_in "$1" "${@:2}" "$scripts/job.sh" job.inp "${markers[@]}"; }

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

# Waits until job ID has left the cell, for two minutes at most, and prints
# what last_run says of it (or of its task TASK).
wait_job() {
    local id=$1 task=${2:-} outcome deadline
    within 120 eval "! qstat -j $id >/dev/null 2>&1" || {
        qstat -j "$id" >&2
        tail -n 20 "$work/qmaster/messages" "$work"/execd/*/messages >&2
    }
    deadline=$((SECONDS + 10))
    until outcome=$(last_run "$id" "$task") || ((SECONDS >= deadline)); do
        sleep 0.05
    done
    echo "$outcome"
}

one_section() {
    local dir=$1 name=$2 state=$3
    [[ $state == "0 0" ]] || fail "$name: failed/exit $state"
    cmp -s "$dir/job.inp" <(expected_deck 3) || fail "$name: the deck is not the deck with one section"
    solver_read_as_submitted "$dir" "$name"
    echo "$SECONDS s ok: $name: one section"
}

# Job to its end: the section, post-processing once, exit 0.
dir=$work/whole
make_run "$dir" 3
state=$(wait_job "$(submit "$dir")")
[[ $state == "0 0" ]] || fail "whole job: failed/exit $state"
cmp -s "$dir/job.inp" <(expected_deck 3) || fail "whole job: the deck is not the expected one"
[[ $(cat "$dir/post.log") == job.inp ]] || fail "whole job: post-processing ran $(wc -l <"$dir/post.log") times"
[[ $(cat "$dir/solver.log") == job.inp ]] || fail "whole job: the solver did not run once"
grep -qx 3 "$dir/job.out" || fail "whole job: job.out says '$(cat "$dir/job.out")'"
echo "$SECONDS s ok: a job run to its end"

# Refused before the solver: exit 2, a message, nothing run or written.
refused() {
    local name=$1 dir=$2 want=$3 state
    shift 3
    state=$(wait_job "$("$@")")
    [[ $state == "0 2" ]] || fail "$name: failed/exit $state"
    [[ ! -e $dir/solver.log ]] || fail "$name: the solver ran"
    grep -q -- "$want" "$dir/job.out" || fail "$name: job.out says '$(cat "$dir/job.out")'"
    rm -f "$dir/job.out"
    echo "$SECONDS s ok: $name refused before the solver"
}
dir=$work/refused
make_run "$dir" 3
for deck in nothere.inp a.i -x.inp; do
    refused "deck $deck" "$dir" "job.sh: $deck" submit_in "$dir" "$scripts/job.sh" "$deck" "${markers[@]}"
done
# The job's PATH holds the placeholders and the cell's commands only.
without_tool() { (PATH=$work/bin:$sge && submit "$dir"); }
refused "no deckpost on PATH" "$dir" "deckpost not found" without_tool
printf 'refused/job.inp\r\n' >"$work/cr.txt"
refused "a list line ending in CR" "$dir" "carriage return" \
    submit_in "$work" -o "$dir/job.out" -t 1 "$scripts/array.sh" "$work/cr.txt" "${markers[@]}"
[[ ! -e $dir/$'job.inp\r' ]] || fail "a list line ending in CR: another deck was made"
# Held at submission, the list rewritten, then let go.
echo "refused/job.inp" >"$work/later.txt"
id=$(submit_in "$work" -h -o "$dir/job.out" -t 1 "$scripts/array.sh" "$work/later.txt" "${markers[@]}")
sleep 1.1
echo "refused/job.inp" >>"$work/later.txt"
qrls "$id" >/dev/null
refused "a list rewritten after submission" "$dir" "changed after the array was submitted" echo "$id"
echo "refused/job.inp" >"$work/later.txt"
id=$(submit_in "$work" -h -o "$dir/job.out" -t 1 "$scripts/array.sh" "$work/later.txt" \
    "$(sha256sum <"$work/later.txt" | cut -c1-64)" "${markers[@]}")
echo "refused/job.inp" >>"$work/later.txt"
qrls "$id" >/dev/null
refused "a list rewritten after submission with its hash" "$dir" "not the list submitted" echo "$id"
refused "no list" "$dir" "no such list" \
    submit_in "$work" -o "$dir/job.out" -t 1 "$scripts/array.sh" "$work/none.txt" "${markers[@]}"
refused "array.sh without -t" "$dir" "not an array task" \
    submit_in "$dir" "$scripts/array.sh" "$work/later.txt" "${markers[@]}"
cmp -s "$dir/job.inp" "$original" || fail "refused: the deck changed"

# A solver that wrote no message file fails the job, the deck untouched; one
# that exits 99 or 100 fails it with 1, neither run again nor held.
dir=$work/no-message
make_run "$dir" 3
rm "$dir/job.msg"
state=$(wait_job "$(submit "$dir")")
[[ $state == "0 1" ]] || fail "no message file: failed/exit $state"
cmp -s "$dir/job.inp" "$original" || fail "no message file: the deck changed"
[[ ! -e $dir/post.log ]] || fail "no message file: post-processing ran"
grep -q 'left no readable job.msg' "$dir/job.out" || fail "no message file: job.out says '$(cat "$dir/job.out")'"
echo "$SECONDS s ok: no message file after the solver: exit ${state#* }, deck untouched"
for status in 99 100; do
    dir=$work/solver-$status
    make_run "$dir" 3
    echo "$status" >"$dir/fail-solver"
    state=$(wait_job "$(submit "$dir")")
    [[ $state == "0 1" ]] || fail "solver exit $status: failed/exit $state"
    (($(wc -l <"$dir/solver.log") == 1)) || fail "solver exit $status: it ran $(wc -l <"$dir/solver.log") times"
    cmp -s "$dir/job.inp" "$original" || fail "solver exit $status: the deck changed"
    echo "$SECONDS s ok: a solver that exits $status fails the job with 1"
done

# s_rt's SIGUSR1 in the solver: taken, the job fails, no section.
dir=$work/s_rt
make_run "$dir" 3
touch "$dir/slow-solver"
state=$(wait_job "$(submit "$dir" -l s_rt=2)")
[[ $state == "0 138" ]] || fail "s_rt in the solver: failed/exit $state"
[[ $(tail -n 1 "$dir/solver.log") == USR1 ]] || fail "s_rt in the solver: it never got SIGUSR1"
cmp -s "$dir/job.inp" "$original" || fail "s_rt in the solver: the deck changed"
[[ ! -e $dir/post.log ]] || fail "s_rt in the solver: post-processing ran"
echo "$SECONDS s ok: s_rt during the solver: the job failed with ${state#* }"

# Suspended mid-append, then resumed: the whole section.
dir=$work/suspended
make_run "$dir" 500000
id=$(submit "$dir" -l h_fsize=256M)
within 30 grown "$dir" || fail "suspended mid-append: the deck did not grow: $(wait_job "$id")"
qmod -sj "$id" >/dev/null
sleep 1
size=$(stat -c %s "$dir/job.inp")
sleep 1
(($(stat -c %s "$dir/job.inp") == size)) || fail "suspended mid-append: the deck went on growing"
qmod -usj "$id" >/dev/null
state=$(wait_job "$id")
[[ $state == "0 0" ]] || fail "suspended mid-append: failed/exit $state"
cmp -s "$dir/job.inp" <(expected_deck 500000) || fail "suspended mid-append: the deck is not whole"
rm -f "$dir/job.inp" "$work/expected/job.inp"
echo "$SECONDS s ok: suspended at $size bytes and resumed: the whole section"

# Under -notify, SIGUSR1 comes the queue's notify time before SIGSTOP:
# deckpost cuts the deck back, and the job fails, mostly before it is
# stopped (and so before the resume, which then finds no job).
dir=$work/suspended-notify
make_run "$dir" "$long"
id=$(submit "$dir" "${roomy[@]}" -notify)
within 30 grown "$dir" || fail "suspended under -notify: the deck did not grow: $(wait_job "$id")"
qmod -sj "$id" >/dev/null
sleep 1
qmod -usj "$id" >/dev/null 2>&1 || true
state=$(wait_job "$id")
[[ $state == "0 138" ]] || fail "suspended under -notify: failed/exit $state"
cmp -s "$dir/job.inp" "$original" || fail "suspended under -notify: the deck holds $(stat -c %s "$dir/job.inp") bytes"
[[ ! -e $dir/post.log ]] || fail "suspended under -notify: post-processing ran"
echo "$SECONDS s ok: suspended mid-append under -notify: the deck as it was, the job failed with ${state#* }"

# An array over folders whose names hold spaces, submitted with the list's
# hash: each deck as outside the cell.
list=$work/decks.txt
: >"$list"
for i in $(seq 1 8); do
    make_run "$work/array/run $i" 300
    echo "array/run $i/job.inp" >>"$list"
done
id=$(submit_in "$work" -o "$work/array.out" -t 1-8 "$scripts/array.sh" "$list" \
    "$(sha256sum <"$list" | cut -c1-64)" "${markers[@]}")
want=$(expected_deck 300)
for i in $(seq 1 8); do
    state=$(wait_job "$id" "$i")
    [[ $state == "0 0" ]] || fail "array task $i: failed/exit $state"
    [[ $(cat "$work/array/run $i/job.inp") == "$want" ]] || fail "array task $i: the deck differs"
    [[ $(cat "$work/array/run $i/post.log") == job.inp ]] || fail "array task $i: post-processing"
done
echo "$SECONDS s ok: an array of 8 folders"

# Eight tasks on one deck: eight whole sections, one after another.
make_run "$work/shared" 300
for _ in $(seq 1 8); do echo "shared/job.inp"; done >"$list"
id=$(submit_in "$work" -o "$work/shared.out" -t 1-8 "$scripts/array.sh" "$list" "${markers[@]}")
for i in $(seq 1 8); do
    state=$(wait_job "$id" "$i")
    [[ $state == "0 0" ]] || fail "shared deck, task $i: failed/exit $state"
done
section=${want#"$(cat "$original")"}
whole=$(cat "$original")
for _ in $(seq 1 8); do whole+=$section; done
[[ $(cat "$work/shared/job.inp") == "$whole" ]] || fail "shared deck: not eight whole sections"
echo "$SECONDS s ok: 8 tasks on one deck"

# Stopped mid-append: qdel kills the job's process group outright, leaving
# part of a section, which the next job on the deck cuts back; with
# -notify, SIGUSR2 comes first, and deckpost cuts the deck back itself.
# h_rt does the same.
for how in qdel "qdel -notify" h_rt "h_rt -notify"; do
    dir="$work/stopped $how"
    make_run "$dir" "$long"
    case $how in
    qdel) id=$(submit "$dir" "${roomy[@]}") ;;
    "qdel -notify") id=$(submit "$dir" "${roomy[@]}" -notify) ;;
    h_rt) id=$(submit "$dir" "${roomy[@]}" -l h_rt=2) ;;
    *) id=$(submit "$dir" "${roomy[@]}" -notify -l h_rt=2) ;;
    esac
    within 30 grown "$dir" || fail "$how mid-append: the deck did not grow: $(wait_job "$id")"
    [[ $how == h_rt* ]] || qdel "$id" >/dev/null
    state=$(wait_job "$id")
    within 5 no_tools_in "$dir" || fail "$how mid-append: deckpost outlived the job"
    [[ ! -e $dir/post.log ]] || fail "$how mid-append: post-processing ran"
    size=$(stat -c %s "$dir/job.inp")
    if [[ $how == *-notify ]]; then
        cmp -s "$dir/job.inp" "$original" || fail "$how mid-append: the deck holds $size bytes"
        echo "$SECONDS s ok: $how mid-append: the deck as it was, failed/exit $state"
        continue
    fi
    set_count "$dir" 3
    one_section "$dir" "$how mid-append (failed/exit $state, $size bytes), submitted again" \
        "$(wait_job "$(submit "$dir")")"
done

# A rerunnable job rerun by qmod -rj mid-append or in the post-processing:
# the rerun ends with one section.
for when in append post; do
    dir=$work/rerun-$when
    if [[ $when == post ]]; then
        make_run "$dir" 3
        touch "$dir/slow-post"
    else
        make_run "$dir" "$long"
    fi
    id=$(submit "$dir" "${roomy[@]}" -r y)
    if [[ $when == post ]]; then
        wait_for_file "$dir/post.pid"
        rm "$dir/slow-post"
    else
        within 30 grown "$dir" || fail "qmod -rj mid-append: the deck did not grow: $(wait_job "$id")"
        set_count "$dir" 3
    fi
    qmod -rj "$id" >/dev/null
    state=$(wait_job "$id")
    (($(wc -l <"$dir/solver.log") == 2)) || fail "qmod -rj in the $when: the job ran $(wc -l <"$dir/solver.log") times"
    one_section "$dir" "qmod -rj in the $when, rerun" "$state"
    echo "    qacct of the runs (failed exit): $(qacct -j "$id" | awk '$1 == "failed" { f = $2 } $1 == "exit_status" { printf "%s %s; ", f, $2 }')"
done

# Rerun in the post-processing after bytes were added to its deck: the
# rerun refuses before the solver, and the deck stays as it is.
dir=$work/rerun-edited
make_run "$dir" 3
touch "$dir/slow-post"
id=$(submit "$dir" -r y)
wait_for_file "$dir/post.pid"
rm "$dir/slow-post"
echo "** edited" >>"$dir/job.inp"
cp "$dir/job.inp" "$work/edited.inp"
qmod -rj "$id" >/dev/null
state=$(wait_job "$id")
[[ $state == "0 2" ]] || fail "rerun after an edit: failed/exit $state"
cmp -s "$dir/job.inp" "$work/edited.inp" || fail "rerun after an edit: the deck changed"
(($(wc -l <"$dir/solver.log") == 1)) || fail "rerun after an edit: the solver ran again"
grep -q "deckpost: job.inp: .*followed by bytes it did not write" "$dir/job.out" ||
    fail "rerun after an edit: job.out says '$(cat "$dir/job.out")'"
echo "$SECONDS s ok: a rerun after its deck was added to: refused before the solver, deck kept"
