#!/usr/bin/env bash
# slurm_test.sh BIN_DIR SOURCE_DIR: the job scripts of examples/slurm/ on a
# real one-node Slurm, started here under a fresh folder and stopped by its
# PID files whatever happens. Checks that doc/batch-jobs.md shows both
# scripts as they are, that a job run to its end appends the section and
# post-processes once, that scancel, scancel --full --signal=TERM and
# scancel -b --signal=TERM mid-append leave the deck as it was and never
# post-process (scancel -b: or as the next job cuts it), that scancel
# --signal=TERM changes nothing, that a deck, list or list line the tool
# cannot take and a missing tool fail the job before the solver runs, and a
# missing message file before deckpost, that the scripts need no command
# but deckpost and the site's, that a signal to the batch shell during the
# solver or the post-processing reaches the phase and the child it started
# and fails the job, that a job requeued or preempted after any stop ends
# with one section and a solver that read the deck as submitted, whatever
# the deck path's shape, that a new job after a stop mid-append does the
# same, that another job's section is never cut, and that a new job takes
# the deck as it stands, edited or with another job's section, and that
# array tasks give the decks a run outside Slurm gives, also when they
# share one deck.
# DECKPOST_PROCTRACK picks the process tracking (pgid, linuxproc or
# cgroup); KEEP=1 keeps the folder. Exits 77 (skipped) when this is not root,
# Slurm is not installed or proctrack/cgroup does not start, except under
# CI, where that fails.
set -euo pipefail
bin=$(cd "$1" && pwd) source=$(cd "$2" && pwd)
source "$(dirname "$0")/skip.sh"
source "$(dirname "$0")/scheduler_helpers.sh"
scripts=$source/examples/slurm

# The guide's batch scripts are the files themselves.
for script in job.sbatch array.sbatch; do
    shown=$(awk -v mark="<!-- $script -->" '$0 == mark { on = 1; next } on && /^```sh$/ { inside = 1; next }
                 inside && /^```$/ { exit } inside { print }' "$source/doc/batch-jobs.md")
    [[ $shown == "$(cat "$scripts/$script")" ]] ||
        fail "doc/batch-jobs.md does not show examples/slurm/$script as it is"
done
# Each batch script must stand alone, so the array's holds job.sbatch's
# work as it is, from the tool's check on.
[[ $(tail_of "$scripts/array.sbatch") == "$(tail_of "$scripts/job.sbatch")" ]] ||
    fail "array.sbatch does not end as job.sbatch does"

((EUID == 0)) || skip "slurmd needs root"
for daemon in munged mungekey slurmctld slurmd sbatch; do
    command -v "$daemon" >/dev/null || skip "$daemon not found (Debian: slurm-wlm)"
done

proctrack=${DECKPOST_PROCTRACK:-pgid}
work=$(mktemp -d "${TMPDIR:-/tmp}/deckpost-slurm.XXXXXX")
chmod 0755 "$work" # munged refuses a socket folder others cannot enter
mkdir -m 0755 "$work/munge" "$work/state" "$work/spool" "$work/log" "$work/bin" \
    "$work/tool"

# Stops every daemon this script started, by its PID file, and waits for
# each to end.
stop_cluster() {
    local pids=() file pid
    for file in "$work/slurmd.pid" "$work/slurmctld.pid" "$work/munge/pid"; do
        [[ -s $file ]] || continue
        pid=$(cat "$file")
        kill "$pid" 2>/dev/null && pids+=("$pid")
    done
    for pid in "${pids[@]}"; do
        within 10 ended "$pid" || kill -KILL "$pid" 2>/dev/null || true
    done
    # The node's own cgroups, empty once its jobs have ended.
    [[ $proctrack != cgroup ]] || rmdir /sys/fs/cgroup/*/"slurm_$(hostname -s)" 2>/dev/null || true
}
trap 'stop_cluster; [[ -n ${KEEP:-} ]] || rm -rf "$work"' EXIT
# Ended by a signal (a time limit, say), the daemons are stopped all the same.
trap 'exit 143' TERM INT HUP

mungekey -c -k "$work/munge/key"
munged --key-file="$work/munge/key" --socket="$work/munge/socket" \
    --pid-file="$work/munge/pid" --log-file="$work/munge/log" --seed-file="$work/munge/seed"

# Ports of this run's own, so that another cluster on the machine is left be.
port=$((20000 + ($$ % 10000) * 2))
cat >"$work/slurm.conf" <<EOF
ClusterName=deckpost
SlurmctldHost=$(hostname -s)(127.0.0.1)
SlurmctldPort=$port
SlurmdPort=$((port + 1))
SlurmUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$work/munge/socket
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/log/slurmctld.log
SlurmdLogFile=$work/log/slurmd.log
ProctrackType=proctrack/$proctrack
TaskPlugin=task/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
JobAcctGatherType=jobacct_gather/none
MailProg=/bin/true
KillWait=5
ReturnToService=2
# Tasks share the node, and are started as soon as they are submitted.
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SchedulerParameters=bf_interval=1,sched_interval=1
$(slurmd -C | head -n 1 | sed 's/ RealMemory=[0-9]*//') NodeAddr=127.0.0.1 State=UNKNOWN
PartitionName=test Nodes=ALL Default=YES MaxTime=INFINITE State=UP PriorityTier=1
# A job of this one requeues the test partition's jobs in its way.
PartitionName=urgent Nodes=ALL MaxTime=INFINITE State=UP PriorityTier=2
PreemptType=preempt/partition_prio
PreemptMode=REQUEUE
EOF
# proctrack/cgroup reads this beside slurm.conf.
cat >"$work/cgroup.conf" <<EOF
CgroupPlugin=autodetect
CgroupMountpoint=/sys/fs/cgroup
EOF
export SLURM_CONF=$work/slurm.conf
slurmctld -c -f "$SLURM_CONF"
slurmd -f "$SLURM_CONF"
node_idle() { [[ $(sinfo -h -o %T 2>/dev/null) == idle ]]; }
within 30 node_idle || {
    tail -n 20 "$work"/log/*.log >&2
    [[ $proctrack != cgroup ]] || skip "proctrack/cgroup does not start here (see the log above)"
    fail "the one-node cluster did not come up"
}


# The placeholders the scripts call, logging where they ran, and the
# commands they need; the tool in a folder of its own, so that a PATH can
# leave it out. With a file slow-NAME in the folder, a placeholder starts a
# child that runs for the seconds the file says (60 when empty), as a
# wrapper would, and waits for it; on SIGTERM it logs it and ends, leaving
# the child be.
for phase in solver post; do
    cat >"$work/bin/run_$phase" <<EOF
#!/bin/sh
echo "\$@" >>$phase.log
stat -L -c %s "\$1" >>$phase.sizes
[ ! -e fail-$phase ] || exit 1
[ -e slow-$phase ] || exit 0
trap 'echo TERM >>$phase.log; exit 143' TERM
t=\$(cat slow-$phase)
sleep \${t:-60} &
echo \$! >$phase.child
# Once they are here, a SIGTERM is logged: the test waits for these files.
echo \$\$ >$phase.pid
wait \$!
EOF
done
mv "$work/bin/run_post" "$work/bin/run_post_processing"
chmod +x "$work/bin"/run_*
for need in cat sleep stat; do ln -s "$(command -v "$need")" "$work/bin/$need"; done
ln -s "$bin/deckpost" "$work/tool/deckpost"
sbatch=$(command -v sbatch)
export PATH=$work/bin:$work/tool:$PATH
# A run gone wrong fails at 1 MiB instead of filling the disk; jobs inherit
# it. The largest deck here that is meant to be whole, eight sections of 300
# outputs, takes 381 KB; the appends meant to be stopped midway get room of
# their own.
ulimit -S -f 1024

markers=(DOF_U1 DOF_U2 NSET_top)
original=$source/examples/job.inp

# The example deck followed by N sections of 3 outputs.
sections() {
    local i
    expected_deck 3 | tail -c +"$(($(stat -c %s "$original") + 1))" >"$work/section"
    cat "$original"
    for ((i = 0; i < $1; i++)); do cat "$work/section"; done
}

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

# Waits until job ID has ended, for two minutes at most, and prints its
# state and exit code as the look that saw it end read them: a second look
# could find the node still cleaning up (COMPLETING).
wait_job() {
    local id=$1 deadline=$((SECONDS + 120)) outcome
    until outcome=$(job_outcome "$id") && final "$outcome"; do
        if ((SECONDS >= deadline)); then
            # Shown whole, for the failure that follows.
            scontrol show job "$id" >&2
            tail -n 20 "$work/log/slurmctld.log" "$work/log/slurmd.log" >&2
            break
        fi
        sleep 0.05
    done
    echo "$outcome"
}

# Lets a job held back (--begin, or a requeue) start now.
release() { scontrol update JobId="$1" StartTime=now >/dev/null 2>&1 || true; }

# Whether the processes whose IDs files FILE... hold have all ended.
all_ended() {
    local file
    for file; do
        ! kill -0 "$(cat "$file")" 2>/dev/null || return 1
    done
}

# Job to its end: the section, post-processing once, COMPLETED 0:0.
dir=$work/whole
make_run "$dir" 3
id=$(sbatch --parsable --chdir="$dir" --output="$dir/job.out" "$scripts/job.sbatch" job.inp \
    "${markers[@]}")
first_id=$id
state=$(wait_job "$id")
[[ $state == "COMPLETED 0:0" ]] || fail "whole job: $state"
cmp -s "$dir/job.inp" <(expected_deck 3) || fail "whole job: the deck is not the expected one"
[[ $(cat "$dir/post.log") == job.inp ]] || fail "whole job: post-processing ran $(wc -l <"$dir/post.log") times"
[[ $(cat "$dir/solver.log") == job.inp ]] || fail "whole job: the solver did not run once"
echo "$SECONDS s ok: a job run to its end"

# Reruns. The solver must read the deck as submitted each time, and the deck
# end with one whole section.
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
one_section() {
    local dir=$1 name=$2 state=$3
    [[ $state == "COMPLETED 0:0" ]] || fail "$name: $state"
    cmp -s "$dir/job.inp" <(expected_deck 3) || fail "$name: the deck is not the deck with one section"
    solver_read_as_submitted "$dir" "$name"
    echo "$SECONDS s ok: $name: one section"
}
submit() {
    sbatch --parsable --chdir="$1" --output="$1/job.out" --open-mode=append "$scripts/job.sbatch" \
        job.inp "${markers[@]}"
}
# A job whose append takes seconds, stopped mid-way: the count of outputs
# its message file gives, and the file-size limit that lets the tool start
# on a section of about 840 MB (the tool refuses at once a section past the
# limit).
long=5000000
submit_long() { (ulimit -S -f $((1 << 20)) && submit "$1"); }

# The script's own warning, --signal=B:TERM@60, during the solver: with a
# limit of one minute it comes at one of slurmctld's looks at time limits,
# within 30 s; checked later, so that the wait costs nothing.
warned_dir=$work/warned
make_run "$warned_dir" 3
touch "$warned_dir/slow-solver"
warned=$(sbatch --parsable --time=1 --chdir="$warned_dir" --output="$warned_dir/job.out" \
    "$scripts/job.sbatch" job.inp "${markers[@]}")

# A setpriv too old for --pdeathsig: the phases run as they are.
mkdir "$work/old-setpriv"
printf '#!/bin/sh\necho "$@" >>setpriv.log\necho "setpriv: unrecognized option" >&2\nexit 1\n' \
    >"$work/old-setpriv/setpriv"
chmod +x "$work/old-setpriv/setpriv"
dir=$work/old-setpriv/run
make_run "$dir" 3
id=$(PATH=$work/old-setpriv:$PATH submit "$dir")
one_section "$dir" "a job with an old setpriv" "$(wait_job "$id")"
[[ $(cat "$dir/setpriv.log") == "--pdeathsig TERM true" ]] || fail "old setpriv: not asked once"

# Signalled once the deck has grown by some MB. scancel and scancel --full
# --signal=TERM reach the tool, scancel -b --signal=TERM through the shell's
# trap, scancel -b through the kernel once the shell has died: the deck as
# it was.
for how in "" "--full --signal=TERM" "-b --signal=TERM" "-b"; do
    dir="$work/cancel $how"
    make_run "$dir" "$long"
    id=$(submit_long "$dir")
    within 30 grown "$dir" || fail "scancel $how: the deck did not grow: $(wait_job "$id")"
    # shellcheck disable=SC2086 # the options are words
    scancel $how "$id"
    state=$(wait_job "$id")
    [[ $state != "COMPLETED 0:0" ]] || fail "scancel $how: recorded COMPLETED 0:0"
    within 5 no_tools_in "$dir" || fail "scancel $how: deckpost outlived the job"
    [[ ! -e $dir/post.log ]] || fail "scancel $how: post-processing ran"
    ! grep -q 'criture' "$dir/job.out" || fail "scancel $how: a write failed, not a cancel"
    size=$(stat -c %s "$dir/job.inp")
    # The shell killed outright, the kernel sends deckpost SIGTERM; under
    # pgid and cgroup, Slurm's SIGKILL of what is left could come first,
    # leaving part of a section for the next job to cut.
    if [[ $how == -b && $proctrack != linuxproc ]] && ! cmp -s "$dir/job.inp" "$original"; then
        set_count "$dir" 3
        one_section "$dir" "scancel -b mid-append ($state, $size bytes), submitted again" \
            "$(wait_job "$(submit "$dir")")"
        continue
    fi
    cmp -s "$dir/job.inp" "$original" || fail "scancel $how: the deck holds $size bytes"
    echo "$SECONDS s ok: scancel $how mid-append: deck as it was, job $state"
done

# scancel --signal=TERM reaches job steps only, of which this job has none:
# it goes on to its end.
dir=$work/steps-only
make_run "$dir" 3
echo 2 >"$dir/slow-solver"
id=$(submit "$dir")
wait_for_file "$dir/solver.pid"
scancel --signal=TERM "$id"
one_section "$dir" "scancel --signal=TERM during the solver, which went on" "$(wait_job "$id")"
! grep -q TERM "$dir/solver.log" || fail "scancel --signal=TERM: the solver got it"

# Refused before the solver: status 2, a message, nothing run or written.
refused() {
    local name=$1 dir=$2 want=$3
    shift 3
    local id state
    id=$("$@")
    state=$(wait_job "$id")
    [[ $state == "FAILED 2:0" ]] || fail "$name: $state"
    [[ ! -e $dir/solver.log ]] || fail "$name: the solver ran"
    grep -q -- "$want" "$dir/job.out" || fail "$name: job.out says '$(cat "$dir/job.out")'"
    echo "$SECONDS s ok: $name refused before the solver"
}
dir=$work/refused
make_run "$dir" 3
for deck in nothere.inp a.i -x.inp; do
    rm -f "$dir/job.out"
    refused "deck $deck" "$dir" "job.sbatch: $deck" sbatch --parsable --chdir="$dir" \
        --output="$dir/job.out" "$scripts/job.sbatch" "$deck" "${markers[@]}"
done
# A PATH of the placeholders and their commands only: whatever the machine
# has installed, no deckpost.
rm -f "$dir/job.out"
refused "no deckpost on PATH" "$dir" "deckpost not found" env PATH="$work/bin" "$sbatch" \
    --parsable --chdir="$dir" --output="$dir/job.out" "$scripts/job.sbatch" job.inp "${markers[@]}"
printf 'refused/job.inp\r\n' >"$work/cr.txt"
rm -f "$dir/job.out"
refused "a list line ending in CR" "$dir" "carriage return" sbatch --parsable --chdir="$work" \
    --output="$dir/job.out" --array=1 "$scripts/array.sbatch" "$work/cr.txt" "${markers[@]}"
[[ ! -e $dir/$'job.inp\r' ]] || fail "a list line ending in CR: another deck was made"
echo "refused/job.inp" >"$work/later.txt"
rm -f "$dir/job.out"
id=$(sbatch --parsable --chdir="$work" --output="$dir/job.out" --array=1 --begin=now+60 \
    "$scripts/array.sbatch" "$work/later.txt" "${markers[@]}")
sleep 1.1
echo "refused/job.inp" >>"$work/later.txt"
release "${id}_1"
refused "a list rewritten after submission" "$dir" "changed after the array was submitted" \
    echo "${id}_1"
# With its hash, a list rewritten within the second of submission is caught.
echo "refused/job.inp" >"$work/later.txt"
rm -f "$dir/job.out"
id=$(sbatch --parsable --chdir="$work" --output="$dir/job.out" --array=1 --begin=now+60 \
    "$scripts/array.sbatch" "$work/later.txt" "$(sha256sum <"$work/later.txt" | cut -c1-64)" \
    "${markers[@]}")
echo "refused/job.inp" >>"$work/later.txt"
release "${id}_1"
refused "a list rewritten after submission with its hash" "$dir" "not the list submitted" \
    echo "${id}_1"
echo "refused/job.inp" >"$work/bare.txt"
rm -f "$dir/job.out"
refused "an array task with no basename on PATH" "$dir" "basename not found" env \
    PATH="$work/bin:$work/tool" "$sbatch" --parsable --chdir="$work" --output="$dir/job.out" \
    --array=1 "$scripts/array.sbatch" "$work/bare.txt" "${markers[@]}"
rm -f "$dir/job.out"
refused "no list" "$dir" "no such list" sbatch --parsable --chdir="$work" \
    --output="$dir/job.out" --array=1 "$scripts/array.sbatch" "$work/none.txt" "${markers[@]}"
cmp -s "$dir/job.inp" "$original" || fail "refused: the deck changed"

# The scripts need nothing but deckpost and the site's commands: no flock.
dir=$work/bare-path
make_run "$dir" 3
id=$(env PATH="$work/bin:$work/tool" "$sbatch" --parsable --chdir="$dir" --output="$dir/job.out" \
    "$scripts/job.sbatch" job.inp "${markers[@]}")
one_section "$dir" "a PATH of deckpost and the site's commands alone" "$(wait_job "$id")"

# A solver that wrote no message file fails the job, the deck untouched.
dir=$work/no-message
make_run "$dir" 3
rm "$dir/job.msg"
state=$(wait_job "$(submit "$dir")")
[[ $state == "FAILED 1:0" ]] || fail "no message file: $state"
cmp -s "$dir/job.inp" "$original" || fail "no message file: the deck changed"
[[ ! -e $dir/post.log ]] || fail "no message file: post-processing ran"
grep -q 'left no readable job.msg' "$dir/job.out" || fail "no message file: job.out says '$(cat "$dir/job.out")'"
echo "$SECONDS s ok: no message file after the solver: job $state, deck untouched"

# A signal to the batch shell while the solver or the post-processing runs:
# passed on to the phase and the child it started, waited for, and the job
# fails; killed outright, the shell's group is signalled all the same.
# Nothing outlives the job.
for phase in solver post; do
    for how in "-b --signal=TERM" "-b"; do
        dir="$work/signalled-$phase $how"
        make_run "$dir" 3
        touch "$dir/slow-$phase"
        id=$(submit "$dir")
        wait_for_file "$dir/$phase.pid"
        # shellcheck disable=SC2086 # the options are words
        scancel $how "$id"
        state=$(wait_job "$id")
        want="FAILED 143:0"
        [[ $how == *TERM ]] || want="FAILED 0:9"
        [[ $state == "$want" ]] || fail "scancel $how in the $phase: $state"
        within 5 all_ended "$dir/$phase.pid" "$dir/$phase.child" ||
            fail "scancel $how in the $phase: it or its child outlived the job"
        # Killed outright, the shell leaves the phase to the kernel's SIGTERM
        # and, under pgid and cgroup, Slurm's SIGKILL, which may come before
        # the phase acts on the SIGTERM.
        [[ $how == -b && $proctrack != linuxproc ]] || [[ $(tail -n 1 "$dir/$phase.log") == TERM ]] ||
            fail "scancel $how in the $phase: no SIGTERM"
        if [[ $phase == solver ]]; then
            cmp -s "$dir/job.inp" "$original" || fail "scancel $how in the solver: the deck changed"
            [[ ! -e $dir/post.log ]] || fail "scancel $how in the solver: post-processing ran"
        else
            cmp -s "$dir/job.inp" <(expected_deck 3) || fail "scancel $how in the post: not whole"
        fi
        got="it got SIGTERM"
        [[ $(tail -n 1 "$dir/$phase.log") == TERM ]] || got="SIGKILL came first"
        echo "$SECONDS s ok: scancel $how during the $phase: it and its child ended ($got), job $state"
    done
done

# Requeued after COMPLETED, whatever the deck path's shape: the deck as the
# first run left it, and nothing left beside it. Run side by side.
ids=() dirs=() decks=() names=()
dir="$work/absolute path"
make_run "$dir" 3
ids+=("$(sbatch --parsable --chdir="$dir" --output="$dir/job.out" --open-mode=append \
    "$scripts/job.sbatch" "$dir/job.inp" "${markers[@]}")")
dirs+=("$dir") decks+=("$dir/job.inp") names+=("an absolute deck path")
dir=$work/link
make_run "$dir" 3
mkdir "$work/link target"
mv "$dir/job.inp" "$work/link target/job.inp"
ln -s "../link target/job.inp" "$dir/job.inp"
ids+=("$(submit "$dir")") dirs+=("$dir") decks+=("$work/link target/job.inp")
names+=("a deck that is a symbolic link")
mkdir -p "$work/relative/cwd"
make_run "$work/relative/D" 3
ids+=("$(sbatch --parsable --chdir="$work/relative/cwd" --output="$work/relative/cwd/job.out" \
    --open-mode=append "$scripts/job.sbatch" ../D/job.inp "${markers[@]}")")
dirs+=("$work/relative/cwd") decks+=("$work/relative/D/job.inp") names+=("a deck given as ../D/job.inp")
# More markers than one argument of xargs holds.
dir=$work/many-markers
make_run "$dir" 3
mapfile -t many < <(seq -f 'MARKER_%06g' 1 12000)
ids+=("$(sbatch --parsable --chdir="$dir" --output="$dir/job.out" --open-mode=append \
    "$scripts/job.sbatch" job.inp "${many[@]}")")
dirs+=("$dir") decks+=("$dir/job.inp") names+=("$(printf '%s\n' "${many[@]}" | wc -c) bytes of markers")
for i in "${!ids[@]}"; do
    state=$(wait_job "${ids[i]}")
    [[ $state == "COMPLETED 0:0" ]] || fail "${names[i]}: the first run: $state"
    (($(stat -c %s "${decks[i]}") > $(stat -c %s "$original"))) || fail "${names[i]}: no section"
    cp "${decks[i]}" "$work/first-$i.inp"
    scontrol requeue "${ids[i]}"
done
requeued "${ids[@]}"
for i in "${!ids[@]}"; do
    state=$(wait_job "${ids[i]}")
    [[ $state == "COMPLETED 0:0" ]] || fail "${names[i]}, requeued: $state"
    cmp -s "${decks[i]}" "$work/first-$i.inp" || fail "${names[i]}, requeued: not the deck of the first run"
    solver_read_as_submitted "${dirs[i]}" "${names[i]}"
    echo "$SECONDS s ok: ${names[i]}, requeued after COMPLETED: the deck of the first run"
done
[[ -L $work/link/job.inp ]] || fail "a deck that is a symbolic link: no longer a link"
relative=${ids[2]}
scontrol requeue "$relative"
requeued "$relative"
state=$(wait_job "$relative")
[[ $state == "COMPLETED 0:0" ]] || fail "a deck given as ../D/job.inp, requeued twice: $state"
cmp -s "$work/relative/D/job.inp" "$work/first-2.inp" || fail "../D/job.inp, requeued twice: the deck differs"
solver_read_as_submitted "$work/relative/cwd" "../D/job.inp, requeued twice"
left=$(cd "$work/relative" && find . | LC_ALL=C sort | paste -sd ' ')
[[ $left == ". ./D ./D/.job.inp.deckpost ./D/.job.inp.deckpost/deckpost-$relative ./D/job.inp ./D/job.msg ./cwd ./cwd/job.out ./cwd/post.log ./cwd/post.sizes ./cwd/solver.log ./cwd/solver.sizes" ]] ||
    fail "../D/job.inp, requeued twice: left $left"
echo "$SECONDS s ok: a deck given as ../D/job.inp, requeued twice: the deck of the first run, nothing beside"

dir=$work/requeue-completed
make_run "$dir" 3
id=$(submit "$dir")
[[ $(wait_job "$id") == "COMPLETED 0:0" ]] || fail "requeue after COMPLETED: the first run"
scontrol requeue "$id"
requeued "$id"
one_section "$dir" "requeue after COMPLETED" "$(wait_job "$id")"

# Two jobs on one deck, the same count and markers: requeued after both
# completed, the later one cuts its own section only; the earlier one, its
# section followed by the other's, is refused and the deck left as it is.
dir=$work/two-jobs
make_run "$dir" 3
first=$(submit "$dir")
[[ $(wait_job "$first") == "COMPLETED 0:0" ]] || fail "two jobs on one deck: the first"
second=$(submit "$dir")
[[ $(wait_job "$second") == "COMPLETED 0:0" ]] || fail "two jobs on one deck: the second"
sections 2 >"$work/two.inp"
scontrol requeue "$second"
requeued "$second"
state=$(wait_job "$second")
[[ $state == "COMPLETED 0:0" ]] || fail "two jobs on one deck, the later requeued: $state"
cmp -s "$dir/job.inp" "$work/two.inp" || fail "two jobs on one deck, the later requeued: not two sections"
echo "$SECONDS s ok: two jobs on one deck, the later requeued: two sections"
rm "$dir/solver.log"
scontrol requeue "$first"
requeued "$first"
state=$(wait_job "$first")
[[ $state == "FAILED 2:0" ]] || fail "two jobs on one deck, the earlier requeued: $state"
[[ ! -e $dir/solver.log ]] || fail "two jobs on one deck, the earlier requeued: the solver ran"
cmp -s "$dir/job.inp" "$work/two.inp" || fail "two jobs on one deck, the earlier requeued: the deck changed"
message=$(grep -F "job.inp: job deckpost-$first's section" "$dir/job.out") ||
    fail "two jobs on one deck, the earlier requeued: job.out does not name the deck"
[[ $message == *".job.inp.deckpost/deckpost-$first"* ]] ||
    fail "two jobs on one deck, the earlier requeued: '$message' does not name the record"
echo "$SECONDS s ok: two jobs on one deck, the earlier requeued after the later: refused"

# Before an urgent job would preempt it too.
state=$(wait_job "$warned")
[[ $state == "FAILED 143:0" ]] || fail "warned during the solver: $state"
[[ $(tail -n 1 "$warned_dir/solver.log") == TERM ]] || fail "warned during the solver: it never got SIGTERM"
within 5 all_ended "$warned_dir/solver.pid" "$warned_dir/solver.child" ||
    fail "warned during the solver: it or its child outlived the job"
cmp -s "$warned_dir/job.inp" "$original" || fail "warned during the solver: the deck changed"
[[ ! -e $warned_dir/post.log ]] || fail "warned during the solver: post-processing ran"
after=$(($(stat -c %Y "$warned_dir/solver.log") - $(stat -c %Y "$warned_dir/solver.pid")))
echo "$SECONDS s ok: the --signal=B:TERM warning during the solver, $after s in: passed on, job $state"

# Preempted, and so requeued, by an urgent job: in the post-processing, or
# mid-append.
for when in post append; do
    dir=$work/preempted-$when
    if [[ $when == post ]]; then
        make_run "$dir" 3
        touch "$dir/slow-post"
    else
        make_run "$dir" "$long"
    fi
    # The long append's limit, and room for it to go on until the scheduler
    # preempts it (a second, or several under load; the tool appends some
    # 40 MB a second).
    id=$(ulimit -S -f $((1 << 20)) && sbatch --parsable --exclusive --chdir="$dir" \
        --output="$dir/job.out" --open-mode=append "$scripts/job.sbatch" job.inp "${markers[@]}")
    if [[ $when == post ]]; then
        wait_for_file "$dir/post.pid"
        rm "$dir/slow-post"
    else
        within 30 grown "$dir" || fail "preempted mid-append: the deck did not grow: $(wait_job "$id")"
        set_count "$dir" 3
    fi
    urgent=$(sbatch --parsable --exclusive --partition=urgent --chdir="$work" --output=/dev/null \
        --wrap=true)
    requeued "$id"
    [[ $(wait_job "$urgent") == "COMPLETED 0:0" ]] || fail "preempted in the $when: the urgent job"
    one_section "$dir" "preempted in the $when, requeued" "$(wait_job "$id")"
    (($(wc -l <"$dir/solver.log") == 2)) || fail "preempted in the $when: the job ran once"
done

# Stopped in the post-processing, then requeued: one section. Submitted
# again, it is a new job, and the section the stopped one appended stays.
for how in requeued resubmitted; do
    dir=$work/post-$how
    make_run "$dir" 3
    touch "$dir/slow-post"
    id=$(submit "$dir")
    wait_for_file "$dir/post.pid"
    rm "$dir/slow-post"
    if [[ $how == requeued ]]; then
        scontrol requeue "$id"
        requeued "$id"
        one_section "$dir" "stopped in post-processing, $how" "$(wait_job "$id")"
        continue
    fi
    scancel "$id"
    [[ $(wait_job "$id") != "COMPLETED 0:0" ]] || fail "cancelled in post-processing: COMPLETED"
    state=$(wait_job "$(submit "$dir")")
    [[ $state == "COMPLETED 0:0" ]] || fail "stopped in post-processing, $how: $state"
    cmp -s "$dir/job.inp" <(sections 2) || fail "stopped in post-processing, $how: not two sections"
    echo "$SECONDS s ok: stopped in post-processing, $how: its section and the new job's"
done

dir=$work/resubmit-killed
make_run "$dir" "$long"
id=$(submit_long "$dir")
within 30 grown "$dir" || fail "SIGKILL mid-append: the deck did not grow: $(wait_job "$id")"
victims=$(tools_in "$dir")
[[ -n $victims ]] || fail "SIGKILL mid-append: no deckpost to kill"
# shellcheck disable=SC2086 # one word a process
kill -KILL $victims
state=$(wait_job "$id")
[[ $state == "FAILED 137:0" ]] || fail "SIGKILL mid-append: $state"
(($(stat -c %s "$dir/job.inp") > $(stat -c %s "$original"))) || fail "SIGKILL mid-append: no part left"
set_count "$dir" 3
one_section "$dir" "SIGKILL mid-append ($state), submitted again" "$(wait_job "$(submit "$dir")")"

# The usual fix-and-resubmit: the solver failed, or the job was cancelled
# in it; the deck is edited and the job submitted again. Nothing was
# appended, so the deck is taken as it stands.
for how in failed cancelled; do
    dir=$work/edited-$how
    make_run "$dir" 3
    if [[ $how == failed ]]; then
        touch "$dir/fail-solver"
        id=$(submit "$dir")
    else
        touch "$dir/slow-solver"
        id=$(submit "$dir")
        wait_for_file "$dir/solver.pid"
        scancel "$id"
    fi
    stopped=$(wait_job "$id")
    [[ $stopped == FAILED* || $stopped == CANCELLED* ]] || fail "solver $how: $stopped"
    rm -f "$dir/fail-solver" "$dir/slow-solver"
    sed -i '1s/^/** edited\n/' "$dir/job.inp"
    { cat "$dir/job.inp" && tail -c +"$(($(stat -c %s "$original") + 1))" <(expected_deck 3); } \
        >"$work/edited.inp"
    state=$(wait_job "$(submit "$dir")")
    [[ $state == "COMPLETED 0:0" ]] || fail "solver $how, deck edited, submitted again: $state"
    cmp -s "$dir/job.inp" "$work/edited.inp" || fail "solver $how, deck edited: not the edited deck and a section"
    echo "$SECONDS s ok: solver $how ($stopped), deck edited, submitted again: taken as it stands"
done

# An array task that failed in its post-processing, requeued alone: one
# section.
dir=$work/array-rerun/run
make_run "$dir" 3
touch "$dir/fail-post"
echo "array-rerun/run/job.inp" >"$work/rerun.txt"
id=$(sbatch --parsable --chdir="$work" --output="$dir/job.out" --open-mode=append --array=1 \
    "$scripts/array.sbatch" "$work/rerun.txt" "${markers[@]}")
[[ $(wait_job "${id}_1") == "FAILED 1:0" ]] || fail "array task requeued: the first run"
rm "$dir/fail-post"
scontrol requeue "${id}_1"
requeued "${id}_1"
one_section "$dir" "a failed array task, requeued" "$(wait_job "${id}_1")"

# A new job after a completed one appends a second section.
dir=$work/new-job
make_run "$dir" 3
[[ $(wait_job "$(submit "$dir")") == "COMPLETED 0:0" ]] || fail "new job: the first"
second=$(submit "$dir")
[[ $(wait_job "$second") == "COMPLETED 0:0" ]] || fail "new job: the second"
cmp -s "$dir/job.inp" <(sections 2) || fail "new job after a completed one: not two sections"
echo "$SECONDS s ok: a new job after a completed one: a second section"

# An array over folders whose names hold spaces, submitted with the list's
# hash: each deck as outside Slurm.
list=$work/decks.txt
: >"$list"
for i in $(seq 1 8); do
    make_run "$work/array/run $i" 300
    echo "array/run $i/job.inp" >>"$list"
done
id=$(sbatch --parsable --chdir="$work" --output="$work/array-%a.out" --array=1-8 \
    "$scripts/array.sbatch" "$list" "$(sha256sum <"$list" | cut -c1-64)" "${markers[@]}")
want=$(expected_deck 300)
for i in $(seq 1 8); do
    state=$(wait_job "${id}_$i")
    [[ $state == "COMPLETED 0:0" ]] || fail "array task $i: $state"
    [[ $(cat "$work/array/run $i/job.inp") == "$want" ]] || fail "array task $i: the deck differs"
    [[ $(cat "$work/array/run $i/post.log") == job.inp ]] || fail "array task $i: post-processing"
done
echo "$SECONDS s ok: an array of 8 folders"

# Eight tasks on one deck: eight whole sections, one after another.
make_run "$work/shared" 300
for _ in $(seq 1 8); do echo "shared/job.inp"; done >"$list"
id=$(sbatch --parsable --chdir="$work" --output="$work/shared-%a.out" --array=1-8 \
    "$scripts/array.sbatch" "$list" "${markers[@]}")
for i in $(seq 1 8); do
    state=$(wait_job "${id}_$i")
    [[ $state == "COMPLETED 0:0" ]] || fail "shared deck, task $i: $state"
done
section=${want#"$(cat "$original")"}
whole=$(cat "$original")
for _ in $(seq 1 8); do whole+=$section; done
[[ $(cat "$work/shared/job.inp") == "$whole" ]] || fail "shared deck: not eight whole sections"
echo "$SECONDS s ok: 8 tasks on one deck"

# The controller's state lost, job IDs start again, and the first job's ID
# comes again on its deck: the new job takes the record kept under it for
# an earlier job's, and appends after that job's section. Last, as the
# other jobs are forgotten too.
pid=$(cat "$work/slurmctld.pid")
kill "$pid"
within 10 ended "$pid" || fail "slurmctld did not stop"
find "$work/state" -mindepth 1 -delete
slurmctld -c -f "$SLURM_CONF"
within 30 node_idle || fail "the node did not come back after the controller's state was lost"
dir=$work/whole
id=$(submit "$dir")
[[ $id == "$first_id" ]] || fail "a job ID used again: job $id, not $first_id"
state=$(wait_job "$id")
[[ $state == "COMPLETED 0:0" ]] || fail "a job ID used again: $state"
cmp -s "$dir/job.inp" <(sections 2) || fail "a job ID used again: not the earlier section and its own"
echo "$SECONDS s ok: job ID $id used again after the controller's state was lost: a second section"
