#!/usr/bin/env bash
# job_record_adversary_test.sh DECKPOST SOURCE_DIR [ROW...]: what others
# sharing a run folder, the user's own mistakes and killed runs may do to a
# job's record, one function per row, each row run on ext4 (a loop-mounted
# image) and on tmpfs, in a setgid 2775 group folder under umask 002, the
# deck's owner and another member of its group two throwaway users. Every
# row runs and reports ok or FAIL, one failure hiding no other; naming rows
# runs those alone. Run by a plain user, the rows that need no second user
# run in a folder of the temporary area and the rest are skipped (77), as
# are the rows that need strace without it; under CI=true nothing may skip.
set -uo pipefail
built=$1 source=$2
shift 2
source "$(dirname "$0")/skip.sh"

rows=(link_for_folder planted_record umask_of_records fifo_in_folder prepare_interrupted
    killed_then_another follower_requeued requeue_after_later_cut replaced_deck_same_inode
    hard_links leftovers_are_no_claim touched_deck long_deck_names many_records)
wanted=("$@")
((${#wanted[@]} > 0)) || wanted=("${rows[@]}")
for row in "${wanted[@]}"; do
    [[ " ${rows[*]} " == *" $row "* ]] || { echo "no row named $row" >&2; exit 2; }
done

root=0
[[ $(id -u) == 0 ]] && root=1
work='' owner='' attacker='' group='' made_group='' mounts=() pids_file=''
cleanup() {
    set +e
    if [[ -n $pids_file && -s $pids_file ]]; then
        while read -r pid; do kill -KILL "$pid" 2>/dev/null; done <"$pids_file"
    fi
    local m
    # The rows' own small mounts, inside the others.
    if [[ -n $work ]]; then
        cat "$work"/t/*/*/mounts 2>/dev/null | while read -r m; do
            umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null
        done
    fi
    for m in "${mounts[@]}"; do umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null; done
    [[ -n $owner ]] && userdel "$owner" 2>/dev/null
    [[ -n $attacker ]] && userdel "$attacker" 2>/dev/null
    [[ -n $made_group ]] && groupdel "$made_group" 2>/dev/null
    [[ -n $work ]] && rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

if ((root)); then
    # Reachable by the two users, wherever the temporary area of root is.
    work=$(mktemp -d /tmp/deckpost-adversary.XXXXXX)
else
    work=$(mktemp -d "${TMPDIR:-/tmp}/deckpost-adversary.XXXXXX")
fi
chmod 755 "$work"
pids_file=$work/pids
: >"$pids_file"
mkdir "$work/bin" "$work/ref"
cp "$built" "$work/bin/deckpost"
chmod 755 "$work/bin/deckpost"
bin=$work/bin/deckpost
strace=$(command -v strace || true)
# A sanitized build's leak checker cannot work under a tracer.
untraced_leaks="ASAN_OPTIONS=${ASAN_OPTIONS:-}:detect_leaks=0"

# The file systems, by name, each a folder the rows run in.
declare -A fs_root=()
fs_names=()
skipped=()
if ((root)); then
    tag=$$$RANDOM
    owner=dpo$tag attacker=dpx$tag group=dpg$tag
    groupadd "$group" && made_group=$group
    useradd -M -N -g "$group" -d / -s /bin/sh "$owner" || owner=
    useradd -M -N -g "$group" -d / -s /bin/sh "$attacker" || attacker=
    [[ -n $owner && -n $attacker && -n $made_group ]] || { echo "FAIL: no throwaway users" >&2; exit 1; }
    gid=$(getent group "$group" | cut -d: -f3)
    # Many small records fit: 1 KiB blocks and inodes to spare.
    truncate -s 96M "$work/ext4.img"
    if mkfs.ext4 -q -F -b 1024 -N 32768 "$work/ext4.img" 2>"$work/mkfs.err" &&
        mkdir "$work/ext4" && mount -o loop "$work/ext4.img" "$work/ext4" 2>>"$work/mkfs.err"; then
        mounts+=("$work/ext4")
        fs_names+=(ext4) fs_root[ext4]=$work/ext4
    else
        skipped+=("ext4: $(tr '\n' ' ' <"$work/mkfs.err")")
    fi
    rm -f "$work/ext4.img" # held open by the loop device until unmounted
    mkdir "$work/tmpfs"
    if mount -t tmpfs -o size=96m,mode=755 tmpfs "$work/tmpfs" 2>"$work/tmpfs.err"; then
        mounts+=("$work/tmpfs")
        fs_names+=(tmpfs) fs_root[tmpfs]=$work/tmpfs
    else
        skipped+=("tmpfs: $(cat "$work/tmpfs.err")")
    fi
else
    owner=$(id -un) group=$(id -gn) gid=$(id -g)
    mkdir "$work/here"
    fs_names+=(here) fs_root[here]=$work/here
    skipped+=("ext4 and tmpfs mounts and the second user need root")
fi
# Everything past here stays small; the images were made before.
ulimit -f $((1 << 10))

# The deck and what the plain tool appends to it.
original=$work/ref/original
cp "$source/examples/job.inp" "$original"
markers=(DOF_U1 DOF_U2 NSET_top)
# section_file FILE MARKER...: the section a run with deck job.inp, count 2
# and these markers appends.
section_file() {
    local file=$1 s=$work/ref/scratch
    shift
    rm -rf "$s" && mkdir "$s"
    : >"$s/job.inp"
    printf '  incr: 2 dt: 0.1\n' >"$s/job.msg"
    (cd "$s" && "$bin" job.inp "$@" >/dev/null) || { echo "FAIL: no section" >&2; exit 1; }
    cp "$s/job.inp" "$file"
}
section_file "$work/ref/section" "${markers[@]}"
section=$work/ref/section
cat "$original" "$section" >"$work/ref/whole"
whole=$work/ref/whole
chmod -R a+rX "$work/ref"
start=$(stat -c %s "$original")
end=$((start + $(stat -c %s "$section")))
write_error=$(printf 'Erreur \303\240 l'"'"'\303\251criture !')

# --- What a row works with: $d its folder, $w its scratch, outside $d. ---

fail() { echo "FAIL: $*" >&2; exit 1; }
row_skip() { echo "$*" >"$w/skipped"; exit 77; }
note() { echo "$*" >>"$w/notes"; }
need_attacker() { [[ -n $attacker ]] || row_skip "needs a second user (root)"; }
need_strace() { [[ -n $strace ]] || row_skip "needs strace (Debian: strace)"; }

# as WHO COMMAND...: the command as root, the deck's owner or the other
# member of its group, under the umask $mask; with to_err set, its
# standard error is descriptor 3, away from the shell's own lines.
mask=002
as() {
    local who=$1 inner='umask "$0" && exec "$@"'
    shift
    [[ -z ${to_err:-} ]] || inner='umask "$0" && exec "$@" 2>&3 3>&-'
    if [[ $who == root ]] || ((!root)); then
        bash -c "$inner" "$mask" "$@"
    else
        setpriv --reuid="${!who}" --regid="$gid" --init-groups -- bash -c "$inner" "$mask" "$@"
    fi
}

# dp WHO ARG...: the tool run by WHO in $here (the row's folder unless
# set), bounded in time; sets st, out, err.
here=
dp() {
    local who=$1
    shift
    st=0
    # The shell's own line for a child killed by a signal is not the tool's.
    (cd "${here:-$d}" && to_err=1 as "$who" timeout -k 5 60 "$bin" "$@") 3>"$w/err" >"$w/out" \
        2>/dev/null || st=$?
    out=$(cat "$w/out")
    err=$(cat "$w/err")
}
# traced WHO FAULT ARG...: the tool under strace with the fault given;
# with deck_only set, counting only the calls on the deck (a sanitizer
# writes to files of its own).
traced() {
    local who=$1 fault=$2 only=()
    shift 2
    [[ -z ${deck_only:-} ]] || only=(-P "$(realpath "${here:-$d}/job.inp")")
    st=0
    (cd "${here:-$d}" && to_err=1 as "$who" timeout -k 5 60 "$strace" -qq -o /dev/null \
        -E "$untraced_leaks" "${only[@]}" -e "$fault" "$bin" "$@") 3>"$w/err" >"$w/out" 2>/dev/null ||
        st=$?
    out=$(cat "$w/out")
    err=$(cat "$w/err")
}
# want STATUS OUT ERR WHAT: the last run's whole outputs.
want() {
    [[ $st == "$1" ]] || fail "$4: status $st, not $1 (stderr: $err)"
    [[ $out == "$2" ]] || fail "$4: stdout '$out', not '$2'"
    [[ $err == "$3" ]] || fail "$4: stderr
  '$err', not
  '$3'"
}
# deck_is FILE WHAT [DECK]: the deck, byte for byte.
deck_is() {
    local deck=${here:-$d}/${3:-job.inp}
    cmp -s "$deck" "$1" || fail "$2: the deck is not $(basename "$1") ($(stat -c %s "$deck") bytes)"
}
# records_are TEXT WHAT: the listing, its time column masked.
records_are() {
    dp owner --records job.inp
    [[ $st == 0 && -z $err ]] || fail "$2: --records: status $st, $err"
    local listed
    listed=$(printf '%s\n' "$out" | awk -F'\t' -v OFS='\t' 'NF > 5 { $6 = "T" } { print }')
    [[ $listed == "$1" ]] || fail "$2: records
$listed
not
$1"
}
# new_deck [FOLDER]: a group folder (default $d) with the owner's deck and
# message file.
new_deck() {
    local f=${1:-$d}
    mkdir -p "$f"
    chown "$owner:$gid" "$f"
    chmod 2775 "$f"
    as owner cp "$original" "$f/job.inp"
    as owner sh -c 'printf "  incr: 2 dt: 0.1\n" >"$0/job.msg"' "$f"
}
append() { dp owner --job="$1" "${@:2}" job.inp "${markers[@]}"; }
taken_out() { echo "deckpost: job.inp: job $1's section (bytes $2 to $3) taken out"; }
healed() { echo "deckpost: job.inp: bytes $2 to $3 taken out, the part of a section that job $1's killed run left"; }
folder_refused() {
    echo "deckpost: .job.inp.deckpost: record folder not trusted ($1); check it, then remove it"
}
# A run killed by SIGKILL in its fourth write to the deck, three groups of
# its section written.
kill_midway() {
    deck_only=1 traced owner inject=write:signal=KILL:when=4 --job="$1" job.inp "${markers[@]}"
}
size_of() { stat -c %s "${here:-$d}/job.inp"; }
# A prepared, whole job A in $d.
job_a_whole() {
    dp owner --job=A --prepare job.inp
    want 0 "" "" "A's first call"
    append A
    want 0 2 "" "A's append"
    deck_is "$whole" "A's append"
}

# --- The rows. ---

# Another member of the group puts a link to another folder of the owner's
# (one with a record over a week old, which pruning would take) in place of
# the record folder: no call, the owner's or root's, writes or prunes there.
row_link_for_folder() {
    new_deck
    job_a_whole
    new_deck "$d/other"
    here=$d/other dp owner --job=Z --prepare job.inp
    want 0 "" "" "Z in the other folder"
    local target=$d/other/.job.inp.deckpost
    touch -h -d '10 days ago' "$target/Z"
    find "$target" -printf '%P %y %s %T@ %m %u\n' | sort >"$w/target_before"
    local by=attacker
    [[ -n $attacker ]] || { by=owner; note "the link made by the owner: no second user"; }
    as "$by" mv "$d/.job.inp.deckpost" "$d/.moved"
    as "$by" ln -s other/.job.inp.deckpost "$d/.job.inp.deckpost"
    local who
    for who in owner root; do
        dp "$who" --job=B --prepare job.inp
        want 2 "" "$(folder_refused "a symbolic link")" "$who: a new job's first call"
        dp "$who" --job=A --attempt=1 --prepare job.inp
        want 2 "" "$(folder_refused "a symbolic link")" "$who: A's requeue"
        dp "$who" --job=B job.inp "${markers[@]}"
        want 1 2 "$write_error"$'\n'"deckpost: .job.inp.deckpost: record folder not trusted (a symbolic link)" \
            "$who: an append"
        dp "$who" --job=B --take-out job.inp
        want 2 "" "$(folder_refused "a symbolic link")" "$who: a take-out"
        deck_is "$whole" "$who"
        find "$target" -printf '%P %y %s %T@ %m %u\n' | sort >"$w/target_after"
        cmp -s "$w/target_before" "$w/target_after" || fail "$who: the link's target changed"
    done
}

# Another member of the group, who cannot write the deck (0644), plants
# begun records naming the deck's bytes: one from byte 0, one exactly over
# the owner's section. In a folder of theirs, or in a group-writable one
# of the owner's (as 0.2.0 made them under umask 002), the folder is
# refused; in the owner's own folder their files are not the owner's.
row_planted_record() {
    need_attacker
    new_deck
    chmod 644 "$d/job.inp"
    job_a_whole
    local f=$d/.job.inp.deckpost
    sed 's/^job A$/job X/; s/^state whole$/state begun/; s/^section [0-9]* /section 0 /' \
        "$f/A" >"$w/X"
    sed 's/^job A$/job Y/; s/^state whole$/state begun/' "$f/A" >"$w/Y"
    sed 's/^state whole$/state begun/' "$f/A" >"$w/A"
    chmod 644 "$w/X" "$w/Y" "$w/A"
    as attacker sh -c ': >>"$0"' "$d/job.inp" 2>/dev/null && fail "the other user can write the deck"
    local uid_x
    uid_x=$(id -u "$attacker")

    # Their own folder in place of the owner's, open to the group or not.
    as attacker mv "$f" "$d/.gone"
    local who mode
    for mode in 700 2775; do
        as attacker mkdir -m "$mode" "$f"
        as attacker install -m 600 "$w/X" "$w/Y" "$w/A" "$f/"
        for who in owner root; do
            local what="their folder $mode, $who"
            dp "$who" --job=B --prepare job.inp
            want 2 "" "$(folder_refused "owned by user $uid_x")" "$what: a new job"
            dp "$who" --job=A --attempt=1 --prepare job.inp
            want 2 "" "$(folder_refused "owned by user $uid_x")" "$what: A's requeue"
            dp "$who" --job=B job.inp "${markers[@]}"
            want 1 2 "$write_error"$'\n'"deckpost: .job.inp.deckpost: record folder not trusted (owned by user $uid_x)" \
                "$what: an append"
            deck_is "$whole" "$what"
        done
        rm -r "$f"
    done

    # The owner's folder, group-writable.
    mv "$d/.gone" "$f"
    as owner chmod 2775 "$f"
    as attacker install -m 600 "$w/X" "$w/Y" "$f/"
    as attacker install -m 600 "$w/A" "$d/forged"
    as attacker mv -f "$d/forged" "$f/A"
    # To root, the folder is first of all another user's.
    local why
    for who in owner root; do
        why="writable by others, mode 2775"
        [[ $who == owner ]] || why="owned by user $(id -u "$owner")"
        dp "$who" --job=B --prepare job.inp
        want 2 "" "$(folder_refused "$why")" "group-writable, $who: a new job"
        dp "$who" --job=A --attempt=1 --prepare job.inp
        want 2 "" "$(folder_refused "$why")" "group-writable, $who: A's requeue"
        deck_is "$whole" "group-writable, $who"
    done

    # The owner closes the folder; the other's files stay in it.
    as owner chmod 700 "$f"
    dp owner --job=A --attempt=1 --prepare job.inp
    want 2 "" "deckpost: job.inp: the record .job.inp.deckpost/A is not trusted (owned by user $uid_x); check the deck, then remove .job.inp.deckpost/A" \
        "closed folder: A's requeue"
    deck_is "$whole" "closed folder: A's requeue"
    dp owner --job=B --prepare job.inp
    want 0 "" "" "closed folder: a new job"
    deck_is "$whole" "closed folder: a new job"
    append B
    want 0 2 "" "closed folder: the new job's append"
    cat "$whole" "$section" >"$w/twice"
    deck_is "$w/twice" "closed folder: the new job's append"
    records_are "A	-	untrusted	-	-	T	owned by user $uid_x
B	0	whole	$end	$((2 * end - start))	T	here
X	-	untrusted	-	-	T	owned by user $uid_x
Y	-	untrusted	-	-	T	owned by user $uid_x" "closed folder"
}

# The folder is the owner's alone and each record too, whatever the umask;
# another member of the group cannot put a record in place of the owner's.
row_umask_of_records() {
    local m
    for m in 002 077 0277 0777; do
        local f=$d/u$m
        new_deck "$f"
        mask=$m here=$f dp owner --job=A --prepare job.inp
        want 0 "" "" "umask $m: first call"
        mask=$m here=$f dp owner --job=A job.inp "${markers[@]}"
        want 0 2 "" "umask $m: append"
        [[ $(stat -c %a "$f/.job.inp.deckpost") == 700 ]] ||
            fail "umask $m: the folder's mode is $(stat -c %a "$f/.job.inp.deckpost")"
        [[ $(stat -c %a "$f/.job.inp.deckpost/A") == 600 ]] ||
            fail "umask $m: the record's mode is $(stat -c %a "$f/.job.inp.deckpost/A")"
        [[ $(ls -A "$f/.job.inp.deckpost") == A ]] || fail "umask $m: $(ls -A "$f/.job.inp.deckpost")"
        cp "$f/.job.inp.deckpost/A" "$w/A_before"
        if [[ -n $attacker ]]; then
            sed 's/^state whole$/state begun/' "$w/A_before" >"$w/forged"
            chmod 644 "$w/forged"
            as attacker install -m 600 "$w/forged" "$f/forged"
            as attacker mv -f "$f/forged" "$f/.job.inp.deckpost/A" 2>/dev/null &&
                fail "umask $m: the other user renamed a record over the owner's"
            as attacker sh -c ': >"$0"' "$f/.job.inp.deckpost/B" 2>/dev/null &&
                fail "umask $m: the other user made a record"
            cmp -s "$w/A_before" "$f/.job.inp.deckpost/A" || fail "umask $m: the record changed"
        fi
        mask=$m here=$f dp owner --job=A --attempt=1 --prepare job.inp
        want 0 "" "$(taken_out A "$start" "$end")" "umask $m: requeue"
        here=$f deck_is "$original" "umask $m: requeue"
    done
    [[ -n $attacker ]] || note "no second user: the renames over the record not tried"
}

# FIFOs and a regular file at temporary names, and a FIFO at a record's own
# name: nothing waits on them, and every other call on the deck goes on.
row_fifo_in_folder() {
    new_deck
    dp owner --job=A --prepare job.inp
    want 0 "" "" "first call"
    local f=$d/.job.inp.deckpost
    as owner mkfifo "$f/.A.0123456789abcdef" "$f/.B.0123456789abcdef" "$f/.A.tmp"
    as owner sh -c 'echo left >"$0"' "$f/.A.fedcba9876543210"
    append A
    want 0 2 "" "A's append"
    deck_is "$whole" "A's append"
    dp owner --job=A --attempt=1 --prepare job.inp
    want 0 "" "$(taken_out A "$start" "$end")" "A's requeue"
    deck_is "$original" "A's requeue"
    as owner mkfifo "$f/C"
    dp owner --job=C --prepare job.inp
    want 2 "" "deckpost: job.inp: the record .job.inp.deckpost/C is not trusted (not a regular file); check the deck, then remove .job.inp.deckpost/C" \
        "a FIFO as C's record"
    dp owner --job=B --prepare job.inp
    want 0 "" "" "B's first call"
    append B
    want 0 2 "" "B's append"
    deck_is "$whole" "B's append"
    # A FIFO at the name of the record an append writes is renamed over,
    # never opened.
    as owner mkfifo "$f/D"
    append D
    want 0 2 "" "D's append, a FIFO as its record"
    cat "$whole" "$section" >"$w/twice"
    deck_is "$w/twice" "D's append"
    records_are "A	1	cut	$start	$end	T	-
B	0	whole	$start	$end	T	followed
C	-	untrusted	-	-	T	not a regular file
D	0	whole	$end	$((2 * end - start))	T	here" "listing"
    local p
    for p in .A.0123456789abcdef .B.0123456789abcdef .A.tmp C; do
        [[ -p $f/$p ]] || fail "$p is no longer a FIFO"
    done
}

# The requeue's call killed, out of space, under a file-size limit or with
# its folder made read-only between its cut and its record: the next
# attempt goes on to the deck as it was.
row_prepare_interrupted() {
    # case NAME: a fresh folder with job A whole in it.
    local n=0
    fresh_case() {
        n=$((n + 1))
        d=$base/$n
        new_deck
        job_a_whole
    }
    next_attempt_goes_on() {
        dp owner --job=A --attempt=2 --prepare job.inp
        [[ $st == 0 ]] || fail "$1: the next attempt: status $st ($err)"
        [[ -z $err || $err == "$(taken_out A "$start" "$end")" ]] || fail "$1: the next attempt: $err"
        deck_is "$original" "$1: the next attempt"
        dp owner --job=A --attempt=2 job.inp "${markers[@]}"
        want 0 2 "" "$1: the next attempt's append"
        deck_is "$whole" "$1: the next attempt's append"
    }
    local base=$d
    mkdir -p "$base"

    fresh_case
    prlimit --fsize=200 true 2>/dev/null || fail "prlimit cannot set a file-size limit"
    st=0
    # Room for the error line, not for a record.
    (cd "$d" && as owner prlimit --fsize=200 timeout 60 "$bin" --job=A --attempt=1 --prepare job.inp) \
        >"$w/out" 2>"$w/err" || st=$?
    out=$(cat "$w/out") err=$(cat "$w/err")
    want 1 "" "deckpost: .job.inp.deckpost/A: File too large" "under a file-size limit of 200 bytes"
    deck_is "$whole" "under a file-size limit of 200 bytes"
    next_attempt_goes_on "file-size limit"

    if [[ $fs == tmpfs ]]; then
        # A file system full to its last block.
        d=$base/full
        mkdir "$d"
        echo "$d" >>"$w/mounts"
        mount -t tmpfs -o size=256k,mode=755 tmpfs "$d" || fail "no small tmpfs"
        new_deck
        job_a_whole
        dd if=/dev/zero of="$d/filler" bs=4k 2>/dev/null || true
        dp owner --job=A --attempt=1 --prepare job.inp
        want 1 "" "deckpost: .job.inp.deckpost/A: No space left on device" "a full file system"
        deck_is "$whole" "a full file system"
        rm "$d/filler"
        next_attempt_goes_on "a full file system"
        umount "$d"
    fi

    need_strace
    local fault
    for fault in inject=ftruncate:signal=KILL inject=renameat:signal=KILL:when=2; do
        fresh_case
        traced owner "$fault" --job=A --attempt=1 --prepare job.inp
        want 137 "" "" "$fault"
        next_attempt_goes_on "$fault"
    done
    local errno
    for errno in ENOSPC EFBIG EDQUOT; do
        fresh_case
        traced owner "inject=write:error=$errno:when=2" --job=A --attempt=1 --prepare job.inp
        [[ $st == 1 && $err == "deckpost: .job.inp.deckpost/A: "* ]] ||
            fail "$errno at the cut's record: status $st, $err"
        [[ $(size_of) == "$start" ]] || fail "$errno at the cut's record: no cut before it"
        next_attempt_goes_on "$errno at the cut's record"
    done

    # The folder made read-only while the call waits past its cut.
    if [[ $root == 0 || -n $attacker ]]; then
        fresh_case
        (
            rc=0
            cd "$d" && as owner timeout 60 "$strace" -qq -o /dev/null -E "$untraced_leaks" \
                -e inject=ftruncate:delay_exit=5000000 "$bin" --job=A --attempt=1 --prepare job.inp \
                >"$w/out" 2>"$w/err" || rc=$?
            echo "$rc" >"$w/status"
        ) &
        local pid=$!
        echo "$pid" >>"$pids_file"
        local waited=0
        while [[ $(size_of) != "$start" ]] && ((waited < 3000)); do
            sleep 0.01
            waited=$((waited + 1))
        done
        as owner chmod 500 "$d/.job.inp.deckpost"
        grep -qx 'state taking' "$d/.job.inp.deckpost/A" ||
            fail "a read-only folder: the folder was made read-only too late for the case"
        wait "$pid"
        st=$(cat "$w/status") out=$(cat "$w/out") err=$(cat "$w/err")
        want 1 "" "deckpost: .job.inp.deckpost/A: Permission denied" "a read-only folder"
        as owner chmod 700 "$d/.job.inp.deckpost"
        next_attempt_goes_on "a read-only folder"
    fi
}

# A run killed midway, then another job's append: the killed part goes
# first. Twelve appends at once, two killed midway: every whole section
# stands, none cut into, and the killed jobs' requeues go on.
row_killed_then_another() {
    need_strace
    new_deck
    dp owner --job=A --prepare job.inp
    kill_midway A
    want 137 2 "" "A killed"
    local left
    left=$(size_of)
    ((left > start && left < end)) || fail "A killed: the deck has $left bytes"
    append B
    want 0 2 "$(healed A "$start" "$left")" "B's append"
    deck_is "$whole" "B's append"

    d=$d/twelve
    new_deck
    local i
    for i in $(seq 1 12); do
        section_file "$w/s$i" "DOF_V$i" NSET_top
        dp owner --job="J$i" --prepare job.inp
        want 0 "" "" "J$i's first call"
    done
    for i in $(seq 1 12); do
        if ((i == 3 || i == 7)); then
            (
                rc=0
                cd "$d" && as owner timeout 60 "$strace" -qq -o /dev/null -E "$untraced_leaks" \
                    -P "$(realpath job.inp)" -e inject=write:signal=KILL:when=4 \
                    "$bin" --job="J$i" job.inp "DOF_V$i" NSET_top \
                    >/dev/null 2>"$w/e$i" || rc=$?
                echo "$rc" >"$w/st$i"
            ) &
        else
            (
                rc=0
                cd "$d" && as owner timeout 60 "$bin" --job="J$i" job.inp "DOF_V$i" NSET_top \
                    >/dev/null 2>"$w/e$i" || rc=$?
                echo "$rc" >"$w/st$i"
            ) &
        fi
        echo $! >>"$pids_file"
    done
    wait
    for i in $(seq 1 12); do
        local want_st=0
        ((i == 3 || i == 7)) && want_st=137
        [[ $(cat "$w/st$i") == "$want_st" ]] || fail "J$i: status $(cat "$w/st$i"), $(cat "$w/e$i")"
    done
    local rest
    rest=$(sections_in 1 2 4 5 6 8 9 10 11 12)
    [[ -z $rest || $rest == "part of 3" || $rest == "part of 7" ]] || fail "after the twelve: $rest"
    for i in 3 7; do
        dp owner --job="J$i" --attempt=1 --prepare job.inp
        [[ $st == 0 ]] || fail "J$i's requeue: status $st, $err"
        dp owner --job="J$i" --attempt=1 job.inp "DOF_V$i" NSET_top
        [[ $st == 0 && $out == 2 ]] || fail "J$i's requeued append: status $st, $err"
    done
    rest=$(sections_in $(seq 1 12))
    [[ -z $rest ]] || fail "after the requeues: $rest"
}
# sections_in N...: the deck is the original then the sections $w/sN, each
# once, in any order; prints what is left over: nothing, or "part of N"
# for the beginning of one more.
sections_in() {
    local deck=$d/job.inp at=$start size left=" $* "
    size=$(stat -c %s "$deck")
    cmp -s -n "$start" "$deck" "$original" || fail "the deck's first bytes changed"
    while ((at < size)); do
        local i found=
        for i in $left; do
            local n
            n=$(stat -c %s "$w/s$i")
            if ((at + n <= size)) && cmp -s -i "$at:0" -n "$n" "$deck" "$w/s$i"; then
                found=$i at=$((at + n))
                left=${left/ $i / }
                break
            fi
        done
        [[ -n $found ]] && continue
        for i in $(seq 1 12); do
            if [[ $left != *" $i "* ]] && cmp -s -i "$at:0" -n $((size - at)) "$deck" "$w/s$i"; then
                [[ -z ${left// /} ]] || { echo "part of $i, then not all of: $left"; return; }
                echo "part of $i"
                return
            fi
        done
        echo "bytes from $at are no section, left: $left"
        return
    done
    [[ -z ${left// /} ]] || echo "missing: $left"
}

# The follower of a killed run, requeued: its solver never gets the killed
# run's part, whether the follower prepared its deck or appended at once.
row_follower_requeued() {
    need_strace
    local first
    for first in prepare append; do
        d=$d/$first
        new_deck
        dp owner --job=A --prepare job.inp
        kill_midway A
        want 137 2 "" "$first: A killed"
        local left
        left=$(size_of)
        if [[ $first == prepare ]]; then
            dp owner --job=B --prepare job.inp
            want 0 "" "$(healed A "$start" "$left")" "$first: B's first call"
            deck_is "$original" "$first: B's first call"
            append B
            want 0 2 "" "$first: B's append"
        else
            append B
            want 0 2 "$(healed A "$start" "$left")" "$first: B's append"
        fi
        deck_is "$whole" "$first: B's append"
        dp owner --job=B --attempt=1 --prepare job.inp
        want 0 "" "$(taken_out B "$start" "$end")" "$first: B's requeue"
        deck_is "$original" "$first: B's requeue"
        d=${d%/*}
    done
}

# A then B appended; B's section gone again (its requeue, or its append
# ended by SIGTERM and cut back, or killed midway and its part healed by
# A's requeue); then A's requeue takes A's section out.
row_requeue_after_later_cut() {
    local how healed_b
    for how in requeue sigterm sigkill; do
        [[ $how == requeue ]] || need_strace
        healed_b=
        d=$d/$how
        new_deck
        job_a_whole
        dp owner --job=B --prepare job.inp
        want 0 "" "" "$how: B's first call"
        if [[ $how == requeue ]]; then
            append B
            want 0 2 "" "B's append"
            dp owner --job=B --attempt=1 --prepare job.inp
            want 0 "" "$(taken_out B "$end" $((2 * end - start)))" "B's requeue"
            deck_is "$whole" "B's requeue"
        elif [[ $how == sigterm ]]; then
            deck_only=1 traced owner inject=write:signal=TERM:when=4 --job=B job.inp "${markers[@]}"
            want 143 2 "" "B's append ended by SIGTERM"
            deck_is "$whole" "B's append ended by SIGTERM"
        else
            kill_midway B
            want 137 2 "" "B killed"
            healed_b=$(healed B "$end" "$(size_of)")$'\n'
        fi
        dp owner --job=A --attempt=1 --prepare job.inp
        want 0 "" "$healed_b$(taken_out A "$start" "$end")" "$how: A's requeue"
        deck_is "$original" "$how: A's requeue"
        d=${d%/*}
    done
}

# A killed run, then the deck replaced by an edited copy, which on ext4
# usually takes the same inode number again: a new job does not cut it.
row_replaced_deck_same_inode() {
    need_strace
    local edit
    for edit in longer shorter; do
        d=$d/$edit
        new_deck
        if [[ $edit == longer ]]; then
            cat "$original" - <<<'** edited by hand' >"$w/edited"
        else
            head -n -1 "$original" >"$w/edited"
        fi
        chmod 644 "$w/edited"
        dp owner --job=A --prepare job.inp
        kill_midway A
        want 137 2 "" "$edit: A killed"
        local inode
        inode=$(stat -c %i "$d/job.inp")
        as owner rm "$d/job.inp"
        as owner cp "$w/edited" "$d/job.inp"
        if [[ $(stat -c %i "$d/job.inp") == "$inode" ]]; then
            note "$edit: the edited copy took the killed run's inode number again"
        else
            note "$edit: the edited copy took another inode number"
        fi
        dp owner --job=B --prepare job.inp
        want 0 "" "" "$edit: a new job's first call"
        deck_is "$w/edited" "$edit: a new job's first call"
        append B
        want 0 2 "" "$edit: the new job's append"
        cat "$w/edited" "$section" >"$w/edited_whole"
        deck_is "$w/edited_whole" "$edit: the new job's append"
        d=${d%/*}
    done
}

# One deck by two names, a/job.inp and b/job.inp, each with its record
# folder: a run through a/ killed before its first byte, then a whole
# section through b/, the same bytes at the same place: no call through a/
# cuts it.
row_hard_links() {
    need_strace
    new_deck
    as owner mkdir "$d/a" "$d/b"
    as owner mv "$d/job.inp" "$d/a/job.inp"
    as owner ln "$d/a/job.inp" "$d/b/job.inp"
    as owner cp "$d/job.msg" "$d/a/job.msg"
    as owner cp "$d/job.msg" "$d/b/job.msg"
    local a=$d/a b=$d/b
    here=$a dp owner --job=A --prepare job.inp
    want 0 "" "" "A's first call through a/"
    here=$a deck_only=1 traced owner inject=write:signal=KILL:when=1 --job=A job.inp "${markers[@]}"
    want 137 2 "" "A killed before its first byte"
    here=$a deck_is "$original" "A killed before its first byte"
    here=$b dp owner --job=B --prepare job.inp
    want 0 "" "" "B's first call through b/"
    here=$b dp owner --job=B job.inp "${markers[@]}"
    want 0 2 "" "B's append through b/"
    here=$a deck_is "$whole" "B's append through b/"
    here=$a dp owner --job=C --prepare job.inp
    want 0 "" "" "C's first call through a/"
    here=$a deck_is "$whole" "C's first call through a/"
    here=$a dp owner --job=A --attempt=1 --prepare job.inp
    want 2 "" "deckpost: job.inp: job A's run was killed appending from byte $start, and the deck has other names, through which another job may have written the same bytes; take out by hand what it wrote, then remove .job.inp.deckpost/A" \
        "A's requeue through a/"
    here=$a deck_is "$whole" "A's requeue through a/"
    here=$a dp owner --job=C job.inp "${markers[@]}"
    want 0 2 "" "C's append through a/"
    cat "$whole" "$section" >"$w/twice"
    here=$a deck_is "$w/twice" "C's append through a/"
}

# Files the user left in the record folder, and a begun record of a deck
# since replaced, are nobody's claim: a later killed run is still healed.
row_leftovers_are_no_claim() {
    need_strace
    new_deck
    printf '*deck\n' >"$w/short"
    chmod 644 "$w/short"
    as owner cp "$w/short" "$d/job.inp"
    dp owner --job=S --prepare job.inp
    kill_midway S
    want 137 2 "" "S killed"
    as owner rm "$d/job.inp"
    as owner cp "$original" "$d/job.inp"
    local f=$d/.job.inp.deckpost
    as owner sh -c 'echo "my notes" >"$0/notes"; echo x >"$0/todo"; chmod 600 "$0/todo"' "$f"
    as owner mkdir "$f/old"
    dp owner --job=A --prepare job.inp
    want 0 "" "" "A's first call"
    kill_midway A
    want 137 2 "" "A killed"
    local left
    left=$(size_of)
    dp owner --job=B --prepare job.inp
    want 0 "" "$(healed A "$start" "$left")" "B's first call"
    deck_is "$original" "B's first call"
    append B
    want 0 2 "" "B's append"
    deck_is "$whole" "B's append"
    records_are "A	0	cut	$start	$end	T	-
B	0	whole	$start	$end	T	here
S	0	begun	6	$((6 + end - start))	T	gone
notes	-	untrusted	-	-	T	writable by others, mode 0664
old	-	untrusted	-	-	T	not a regular file
todo	-	torn	-	-	T	-" "listing"

    # The deck put aside and another file in its place, one a finished run
    # left with the same section where the killed run's would begin: that
    # section is the file's, not the killed run's.
    d=$d/aside
    new_deck
    dp owner --job=S --prepare job.inp
    kill_midway S
    want 137 2 "" "aside: S killed"
    as owner mv "$d/job.inp" "$d/job.inp.old"
    as owner cp "$whole" "$d/job.inp"
    dp owner --job=B --prepare job.inp
    want 0 "" "" "aside: a new job's first call"
    deck_is "$whole" "aside: a new job's first call"
    append B
    want 0 2 "" "aside: the new job's append"
    cat "$whole" "$section" >"$w/twice"
    deck_is "$w/twice" "aside: the new job's append"
}

# The deck touched or its mode changed after the job's section: refused,
# the section said to be intact, and taken out on purpose.
row_touched_deck() {
    local change
    for change in touch chmod; do
        d=$d/$change
        new_deck
        job_a_whole
        if [[ $change == touch ]]; then
            as owner touch "$d/job.inp"
        else
            as owner chmod 640 "$d/job.inp"
        fi
        dp owner --job=A --attempt=1 --prepare job.inp
        want 2 "" "deckpost: job.inp: job A's section (bytes $start to $end) is intact, but the deck changed since it was written (its times, its mode, the file, or bytes before the section); check the deck, then take the section out with: deckpost --job=A --take-out job.inp" \
            "$change: A's requeue"
        deck_is "$whole" "$change: A's requeue"
        dp owner --job=A --take-out job.inp
        want 0 "" "$(taken_out A "$start" "$end")" "$change: taken out"
        deck_is "$original" "$change: taken out"
        d=${d%/*}
    done
}

# Deck names of 246 to 255 bytes leave no room for the record folder's
# name: refused before anything is written; 245 bytes work.
row_long_deck_names() {
    mkdir -p "$d"
    chown "$owner:$gid" "$d"
    chmod 2775 "$d"
    local length
    for length in $(seq 245 255); do
        local name
        name=$(head -c $((length - 4)) /dev/zero | tr '\0' d).inp
        as owner cp "$original" "$d/$name"
        as owner sh -c 'printf "  incr: 2 dt: 0.1\n" >"$0"' "$d/${name%.inp}.msg"
        ls -A "$d" >"$w/before"
        if ((length > 245)); then
            local refused="deckpost: $name: the deck's name is over 245 bytes, too long for its job record beside it"
            dp owner --job=A --prepare "$name"
            want 2 "" "$refused" "$length bytes: first call"
            dp owner --job=A "$name" "${markers[@]}"
            want 2 "" "$refused" "$length bytes: append"
            dp owner --job=A --take-out "$name"
            want 2 "" "$refused" "$length bytes: take-out"
            ls -A "$d" >"$w/after"
            cmp -s "$w/before" "$w/after" || fail "$length bytes: files made: $(comm -13 "$w/before" "$w/after")"
            deck_is "$original" "$length bytes" "$name"
        else
            dp owner --job=A --prepare "$name"
            want 0 "" "" "$length bytes: first call"
            dp owner --job=A "$name" "${markers[@]}"
            [[ $st == 0 && $out == 2 && -z $err ]] || fail "$length bytes: append: status $st, $err"
            [[ -f $d/.$name.deckpost/A ]] || fail "$length bytes: no record"
            dp owner --job=A --attempt=1 --prepare "$name"
            [[ $st == 0 ]] || fail "$length bytes: requeue: status $st, $err"
            deck_is "$original" "$length bytes: requeue" "$name"
        fi
        rm "$d/$name" "$d/${name%.inp}.msg"
        ((length > 245)) || rm -r "$d/.$name.deckpost"
    done
}

# 10,000 records of other jobs beside the deck: every call still right.
row_many_records() {
    new_deck
    dp owner --job=A --prepare job.inp
    want 0 "" "" "A's first call"
    cat >"$w/make_records" <<'END'
cd "$1" || exit
umask 077
text=$(cat A; echo x)
text=${text%x}
nl=$'\n'
for i in $(seq -w 1 10000); do
    printf '%s' "${text/${nl}job A${nl}/${nl}job R$i${nl}}" >"R$i" || exit
done
END
    chmod 644 "$w/make_records"
    as owner bash "$w/make_records" "$d/.job.inp.deckpost"
    [[ $(ls "$d/.job.inp.deckpost" | wc -l) == 10001 ]] || fail "the records were not made"
    append A
    want 0 2 "" "A's append"
    deck_is "$whole" "A's append"
    dp owner --job=B --prepare job.inp
    want 0 "" "" "B's first call"
    dp owner --job=A --attempt=1 --prepare job.inp
    want 0 "" "$(taken_out A "$start" "$end")" "A's requeue"
    deck_is "$original" "A's requeue"
    dp owner --records job.inp
    [[ $st == 0 && $(printf '%s\n' "$out" | wc -l) == 10002 ]] || fail "--records: status $st"
    [[ $(printf '%s\n' "$out" | grep -c '	prepared	-	-	') == 10001 ]] || fail "--records: not 10,001 prepared"
}

# --- The runner. ---

failed=0
for fs in "${fs_names[@]}"; do
    for row in "${wanted[@]}"; do
        w=$work/t/$fs/$row
        mkdir -p "$w"
        d=${fs_root[$fs]}/$row
        rc=0
        (
            set -e
            "row_$row"
        ) >"$w/log" 2>&1 || rc=$?
        # A row's own small mounts go even when it failed.
        if [[ -s $w/mounts ]]; then
            while read -r m; do umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true; done <"$w/mounts"
        fi
        notes=""
        [[ -s $w/notes ]] && notes=" ($(paste -sd ';' "$w/notes"))"
        case $rc in
        0) echo "ok: $row on $fs$notes" ;;
        77)
            echo "skip: $row on $fs: $(cat "$w/skipped")"
            skipped+=("$row on $fs: $(cat "$w/skipped")")
            ;;
        *)
            echo "FAIL: $row on $fs$notes"
            sed 's/^/    /' "$w/log"
            failed=1
            ;;
        esac
    done
done
((failed == 0)) || exit 1
((${#skipped[@]} == 0)) || skip "$(printf '%s; ' "${skipped[@]}")"
exit 0
