#!/usr/bin/env bash
# What a job's record costs: a job's calls with 0 to 10,000 records of other
# jobs beside the deck, fresh and old enough to prune, and the time they hold
# the deck's lock; a job's call before the solver on a 2 GiB deck beside
# `stat`; the bytes a proof of the job's section reads. Prints Markdown
# tables; changes no file of the project.
#
#   bench/records.sh [DECKPOST [EARLIER_DECKPOST]]
#   BENCH_DIRS="/tmp /dev/shm" bench/records.sh build/release/deckpost ../old/deckpost
#   BENCH_ONLY=calls|big|proof bench/records.sh     # one part alone
#
# DECKPOST defaults to the release build of this clone; with
# EARLIER_DECKPOST every measure runs on both, side by side. Builds and
# installs nothing. Medians of hyperfine, or of a loop of runs when it is
# missing; the lock's holding time from the kernel's syscall tracepoints
# (perf), when perf can read them.
# A benchmark, not a test: nothing here passes or fails on a timing.
set -euo pipefail

bins=("$(realpath -m "${1:-$(dirname "$0")/../build/release/deckpost}")")
labels=(after)
if (($# > 1)); then
    bins+=("$(realpath -m "$2")")
    labels+=(before)
fi
for bin in "${bins[@]}"; do
    [[ -x $bin ]] || { echo "records.sh: $bin: no executable; build it first" >&2; exit 2; }
done
runs=${BENCH_RUNS:-10}
only=${BENCH_ONLY:-}
read -ra dirs <<<"${BENCH_DIRS:-${TMPDIR:-/tmp}}"

missing=()
command -v hyperfine >/dev/null || missing+=(hyperfine)
command -v strace >/dev/null || missing+=(strace)
have_perf=false
if command -v perf >/dev/null &&
    perf record -q -o /dev/null -e syscalls:sys_enter_flock true >/dev/null 2>&1; then
    have_perf=true
else
    missing+=("perf (linux-perf) with syscall tracepoints")
fi
if ((${#missing[@]})); then
    echo "records.sh: missing, measured without: ${missing[*]}" >&2
fi
command -v strace >/dev/null || [[ $only == calls || $only == big ]] ||
    { echo "records.sh: the proof's bytes need strace" >&2; exit 2; }

umask 077
works=()
cleanup() { ((${#works[@]} == 0)) || rm -rf "${works[@]}"; }
trap cleanup EXIT

# measure CSV NAME PREPARE COMMAND [NAME PREPARE COMMAND]...: each command's
# median wall time in seconds, as "name,median" lines, side by side; each
# PREPARE (shell text) runs before each run of its command, untimed.
measure() {
    local csv=$1
    shift
    local names=() preps=() cmds=()
    while (($#)); do
        names+=("$1") preps+=("$2") cmds+=("$3")
        shift 3
    done
    if command -v hyperfine >/dev/null; then
        local args=() i
        # Without a shell (-N), hyperfine splits a preparation at blanks too.
        for i in "${!names[@]}"; do
            printf '%s\n' "${preps[$i]}" >"$csv.prepare$i"
            args+=(--prepare "bash $csv.prepare$i")
        done
        for i in "${!names[@]}"; do
            args+=(-n "${names[$i]}" "${cmds[$i]}")
        done
        hyperfine -N --style none --warmup 2 --runs "$runs" --export-csv "$csv.raw" \
            "${args[@]}" >/dev/null 2>>"$log"
        awk -F, 'NR > 1 { print $1 "," $4 }' "$csv.raw" >"$csv"
        return
    fi
    local r i t0 t1 times=()
    for ((r = 0; r < runs; ++r)); do
        for i in "${!names[@]}"; do
            bash -c "${preps[$i]}" >/dev/null 2>&1
            t0=$(date +%s%N)
            ${cmds[$i]} >/dev/null 2>&1 || true
            t1=$(date +%s%N)
            times[i]+="$(((t1 - t0) / 1000)) "
        done
    done
    for i in "${!names[@]}"; do
        printf '%s,%s\n' "${names[$i]}" "$(tr ' ' '\n' <<<"${times[$i]}" | grep . | sort -n |
            awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print m / 1e6 }')"
    done >"$csv"
}
ms() { awk -F, -v n="$2" '$1 == n { printf "%.1f", $2 * 1000 }' "$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# lock_times PREPARE COMMAND...: medians over the runs of the time the
# command holds the deck's lock (its first flock to the close of that
# descriptor), of what it does after (to its exit), and the files it
# removes under the lock and after, as "hold after traced unlinked_in
# unlinked_out", where traced is the whole traced run, from its exec.
lock_times() {
    local prep=$1
    shift
    local r data=$work/perf.data rows=$work/lock.rows
    : >"$rows"
    for ((r = 0; r < runs; ++r)); do
        bash -c "$prep" >/dev/null 2>&1
        perf record -q -o "$data" -e syscalls:sys_exit_execve -e syscalls:sys_enter_flock -e syscalls:sys_exit_flock \
            -e syscalls:sys_enter_close -e syscalls:sys_enter_unlinkat \
            -e syscalls:sys_enter_unlink -e syscalls:sys_enter_exit_group \
            "$@" >/dev/null 2>>"$log" || true
        perf script -i "$data" 2>/dev/null | awk '
            { for (i = 1; i <= NF; ++i) if ($i ~ /^syscalls:/) { e = $i; t = $(i - 1); f = $(i + 2) } sub(/:$/, "", t) }
            e ~ /sys_enter_flock/ && lock == "" && $0 ~ /cmd: 0x0*2$/ { fd = f; sub(/,$/, "", fd) }
            e ~ /sys_exit_flock/ && fd != "" && lock == "" { lock = t }
            e ~ /sys_enter_close/ && lock != "" && unlock == "" && f == fd { unlock = t }
            e ~ /sys_enter_unlink/ { if (lock != "" && unlock == "") inside++; else if (unlock != "") outside++ }
            e ~ /exit_execve/ { start = t }
            e ~ /exit_group/ { end = t }
            END { if (lock != "" && unlock != "")
                      printf "%.3f %.3f %.3f %d %d\n", (unlock - lock) * 1000, (end - unlock) * 1000, (end - start) * 1000, inside, outside }' >>"$rows"
    done
    awk '{ for (c = 1; c <= 5; ++c) v[c, NR] = $c }
        END { for (c = 1; c <= 5; ++c) {
                  n = 0; for (r = 1; r <= NR; ++r) s[++n] = v[c, r]
                  for (i = 2; i <= n; ++i) for (j = i; j > 1 && s[j - 1] + 0 > s[j] + 0; --j) { x = s[j]; s[j] = s[j - 1]; s[j - 1] = x }
                  m = n % 2 ? s[(n + 1) / 2] : (s[n / 2] + s[n / 2 + 1]) / 2
                  printf c < 4 ? "%.1f " : "%d ", m } print "" }' "$rows"
}

# make_templates BIN DIR: a record of each kind the tool writes for a job
# that is not the measured one (prepared, whole, cut), written by BIN on a
# deck of its own, as DIR/prepared, DIR/whole, DIR/cut.
make_templates() {
    local bin=$1 dir=$2
    mkdir -p "$dir/deck"
    (
        cd "$dir/deck"
        deck_text >job.inp
        printf ' incr: 3 dt: 1.0\n' >job.msg
        "$bin" --job=P --attempt=1 --prepare job.inp
        "$bin" --job=W --attempt=1 --prepare job.inp
        "$bin" --job=W --attempt=1 job.inp DOF_U1 NSET_top >/dev/null
        "$bin" --job=C --attempt=1 --prepare job.inp
        "$bin" --job=C --attempt=1 job.inp DOF_U1 NSET_top >/dev/null
        "$bin" --job=C --attempt=2 --prepare job.inp 2>/dev/null
    )
    cp "$dir/deck/.job.inp.deckpost/P" "$dir/prepared"
    cp "$dir/deck/.job.inp.deckpost/W" "$dir/whole"
    cp "$dir/deck/.job.inp.deckpost/C" "$dir/cut"
}

# fill_records TEMPLATES FOLDER COUNT: COUNT records of other jobs, a third
# of each kind, each the tool's text with only the job's ID changed.
fill_records() {
    local templates=$1 folder=$2 count=$3
    mkdir -p "$folder"
    chmod 700 "$folder"
    ((count > 0)) || return 0
    awk -v n="$count" -v out="$folder" -v p="$templates/prepared" -v w="$templates/whole" \
        -v c="$templates/cut" '
        function slurp(file,   line, text) { text = ""; while ((getline line < file) > 0) text = text line "\n"; close(file); return text }
        BEGIN { t[0] = slurp(p); t[1] = slurp(w); t[2] = slurp(c)
                for (i = 0; i < 3; ++i) { split(t[i], lines, "\n"); sub(/^job /, "", lines[2]); id[i] = lines[2] }
                for (k = 1; k <= n; ++k) {
                    name = sprintf("job%06d", k); text = t[k % 3]
                    sub("\njob " id[k % 3] "\n", "\njob " name "\n", text)
                    file = out "/" name; printf "%s", text > file; close(file) } }'
}

deck_text() {
    local i
    printf '*HEADING\nbench deck\n'
    for ((i = 1; i <= 200; ++i)); do
        printf '*NODE, NSET=N%d\n%d, 0.0, 0.0, %d.0\n' "$i" "$i" "$i"
    done
}

hr() { printf '\n'; }

calls_part() {
    local dir=$1 counts=(0 100 1000 10000) ages=(fresh old) kinds=(prepare append)
    echo "### A job's calls beside other jobs' records ($dir)"
    hr
    echo "Total: hyperfine's median wall time of the call. Under lock: the median time it"
    echo "holds the deck's lock, of the median traced run (perf, from exec to exit), and the"
    echo "files it removes meanwhile; after: from letting the lock go to its exit (pruning)."
    echo "\"old\": every record last written 8 days ago, so a call prunes them all."
    hr
    local head="| records beside the deck | age | call |" line="|---:|---|---|"
    for label in "${labels[@]}"; do
        head+=" $label: total | $label: under lock | $label: after |"
        line+="---:|---:|---:|"
    done
    echo "$head"
    echo "$line"
    local n age kind i
    for n in "${counts[@]}"; do
        for age in "${ages[@]}"; do
            for kind in "${kinds[@]}"; do
                local args=() row="| $n | $age | $kind |"
                for i in "${!bins[@]}"; do
                    local case=$work/${labels[$i]}/calls-$n-$age-$kind
                    if [[ ! -d $case ]]; then
                        mkdir -p "$case"
                        deck_text >"$case/deck.orig"
                        printf ' incr: 3 dt: 1.0\n' >"$case/job.msg"
                        fill_records "$work/${labels[$i]}/templates" "$case/records" "$n"
                        [[ $age == fresh ]] || find "$case/records" -exec touch -h -d '8 days ago' {} +
                    fi
                    local prep="cd $case && rm -rf .job.inp.deckpost && cp -a records .job.inp.deckpost && cp deck.orig job.inp"
                    local cmd="${bins[$i]} --job=A --prepare $case/job.inp"
                    [[ $kind == prepare ]] ||
                        cmd="${bins[$i]} --job=A $case/job.inp DOF_U1 NSET_top"
                    args+=("${labels[$i]}" "$prep" "$cmd")
                done
                measure "$work/calls.csv" "${args[@]}"
                for i in "${!bins[@]}"; do
                    local case=$work/${labels[$i]}/calls-$n-$age-$kind lock="- -"
                    if $have_perf; then
                        local prep="cd $case && rm -rf .job.inp.deckpost && cp -a records .job.inp.deckpost && cp deck.orig job.inp"
                        local cmd=("${bins[$i]}" --job=A --prepare "$case/job.inp")
                        [[ $kind == prepare ]] ||
                            cmd=("${bins[$i]}" --job=A "$case/job.inp" DOF_U1 NSET_top)
                        read -r hold after traced in out < <(lock_times "$prep" "${cmd[@]}")
                        lock="$hold of $traced ms ($in removed) | $after ms ($out removed)"
                    fi
                    row+=" $(ms "$work/calls.csv" "${labels[$i]}") ms | $lock |"
                done
                echo "$row"
            done
        done
    done
    hr
}

big_part() {
    local dir=$1 i args=()
    echo "### A job's call before the solver on a 2 GiB deck ($dir)"
    hr
    for i in "${!bins[@]}"; do
        local case=$work/${labels[$i]}/big
        mkdir -p "$case"
        # Real bytes, not a sparse file: 2 GiB of deck lines, then job R's
        # section appended by the tool.
        { yes '1001, 0.125, 2.5, -3.75' || :; } | head -c $((2 << 30)) >"$case/job.inp"
        printf ' incr: 3 dt: 1.0\n' >"$case/job.msg"
        (cd "$case" && "${bins[$i]}" --job=R --attempt=1 job.inp DOF_U1 NSET_top >/dev/null &&
            "${bins[$i]}" --job=R --attempt=9 --prepare job.inp 2>/dev/null)
        local b=${bins[$i]} d=$case/job.inp l=${labels[$i]}
        # Each requeue's call cuts the section; before the next, the run
        # appends it again.
        args+=("$l: requeue" "$b --job=R --attempt=1 $d DOF_U1 NSET_top >/dev/null"
            "$b --job=R --attempt=9 --prepare $d"
            "$l: fresh" "rm -f $case/.job.inp.deckpost/F; [ \$(stat -c %s $d) -gt $((2 << 30)) ] || $b --job=R --attempt=1 $d DOF_U1 NSET_top"
            "$b --job=F --prepare $d"
            "$l: stat" ":" "stat $d")
    done
    measure "$work/big.csv" "${args[@]}"
    local head="| call on a 2 GiB deck, job R's section at its end |" line="|---|"
    for label in "${labels[@]}"; do
        head+=" $label |"
        line+="---:|"
    done
    echo "$head"
    echo "$line"
    local what
    for what in "requeue:the requeue's --prepare (proves and cuts R's section)" \
        "fresh:a fresh job's --prepare (the deck untouched)" "stat:stat DECK"; do
        local row="| ${what#*:} |"
        for label in "${labels[@]}"; do
            local t s
            t=$(ms "$work/big.csv" "$label: ${what%%:*}")
            s=$(ms "$work/big.csv" "$label: stat")
            row+=" $t ms"
            [[ ${what%%:*} == stat ]] || row+=" ($(ratio "$t" "$s")x stat)"
            row+=" |"
        done
        echo "$row"
    done
    hr
    for i in "${!bins[@]}"; do
        rm -rf "$work/${labels[$i]}/big"
    done
}

proof_part() {
    local dir=$1 count i
    echo "### Bytes a proof reads ($dir)"
    hr
    echo "The requeue's --prepare on a deck with job R's section at its end: the bytes it"
    echo "reads from the deck (strace, every read and pread64 on it), the section's size,"
    echo "and the call's median time."
    hr
    local head="| outputs (count) | section |" line="|---:|---:|"
    for label in "${labels[@]}"; do
        head+=" $label: deck bytes read | $label: time |"
        line+="---:|---:|"
    done
    echo "$head"
    echo "$line"
    for count in 2 1000 100000; do
        local args=() size="" bytes=()
        for i in "${!bins[@]}"; do
            local case=$work/${labels[$i]}/proof-$count b=${bins[$i]}
            mkdir -p "$case"
            deck_text >"$case/job.inp"
            printf ' incr: %d dt: 1.0\n' "$count" >"$case/job.msg"
            local before after
            before=$(stat -c %s "$case/job.inp")
            (cd "$case" && "$b" --job=R --attempt=1 job.inp DOF_U1 NSET_top >/dev/null)
            after=$(stat -c %s "$case/job.inp")
            size=$((after - before))
            strace -f -y -e trace=read,pread64,readv,preadv,preadv2 -o "$case/trace" \
                "$b" --job=R --attempt=9 --prepare "$case/job.inp" 2>/dev/null
            bytes[i]=$(awk -v d="$case/job.inp" 'index($0, "<" d ">") && $NF ~ /^[0-9]+$/ { s += $NF } END { print s + 0 }' "$case/trace")
            args+=("${labels[$i]}" "$b --job=R --attempt=1 $case/job.inp DOF_U1 NSET_top"
                "$b --job=R --attempt=9 --prepare $case/job.inp")
        done
        measure "$work/proof.csv" "${args[@]}"
        local out="| $count | $size |"
        for i in "${!bins[@]}"; do
            out+=" ${bytes[$i]} | $(ms "$work/proof.csv" "${labels[$i]}") ms |"
        done
        echo "$out"
    done
    hr
}

for dir in "${dirs[@]}"; do
    work=$(mktemp -d "$dir/deckpost-records.XXXXXX")
    works+=("$work")
    log=$work/log
    for i in "${!bins[@]}"; do
        make_templates "${bins[$i]}" "$work/${labels[$i]}/templates"
    done
    [[ -n $only && $only != calls ]] || calls_part "$dir"
    [[ -n $only && $only != big ]] || big_part "$dir"
    [[ -n $only && $only != proof ]] || proof_part "$dir"
    rm -rf "$work"
done
echo "Machine: $(nproc) cores, load average $(uptime | sed "s/.*load average: //"); $(date -u +%Y-%m-%dT%H:%MZ)."
