#!/usr/bin/env bash
# Times deckpost against the usual shell ways of finding the last increment,
# on generated message files of 1 KB to 1 GiB (solver-like text dense in
# near misses of the tag, see make_message_file.cpp), and counts the writes
# of a large appendix. Writes texts.md, floors.md, results.md, scan.csv and
# scan.png to a new temporary folder, or to bench/results/ with
# BENCH_RESULTS=bench/results.
#
#   bench/run.sh              # big files go to a temporary folder
#   BENCH_TMP=/big/disk bench/run.sh
#   BENCH_ONLY=texts bench/run.sh     # only whole-file scans of each text, warm and cold
#   BENCH_SIZES=256 BENCH_ONLY=texts bench/run.sh   # those, of 256 MiB only
#   BENCH_ONLY=prepare bench/run.sh   # only a job's call before the solver
#   BENCH_ONLY=floors bench/run.sh    # only the floors under a whole-file scan
#
# A benchmark, not a test: nothing here passes or fails on a timing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

need=()
command -v hyperfine >/dev/null || need+=(hyperfine)
command -v gnuplot >/dev/null || need+=(gnuplot-nox)
command -v strace >/dev/null || need+=(strace)
command -v rg >/dev/null || need+=(ripgrep)
[[ -x /usr/bin/time ]] || need+=(time)
# Root may install what is missing; anyone else is told what it is.
if ((${#need[@]})); then
    if ((EUID != 0)); then
        echo "bench/run.sh needs: ${need[*]} (Debian packages); install them, then run it again" >&2
        exit 1
    fi
    echo "installing: ${need[*]}"
    apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}"
fi

cmake --workflow --preset release >/dev/null
cmake --build build/release --target make_message_file read_floor >/dev/null
bin=$root/build/release/deckpost
gen=$root/build/release/bench/make_message_file
floor=$root/build/release/bench/read_floor
work=$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/deckpost-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The kept figures are rewritten only when asked.
results=${BENCH_RESULTS:-$(mktemp -d "${TMPDIR:-/tmp}/deckpost-bench-results.XXXXXX")}
mkdir -p "$results"
echo "results go to $results"

raw=$work/raw
mkdir "$raw"

# median_ms CSV NAME: hyperfine's median for the named command, in ms.
median_ms() { awk -F, -v n="$2" '$1 == n { printf "%.1f", $4 * 1000 }' "$1"; }
# peak_kib COMMAND...: the peak resident memory of one run, in KiB.
peak_kib() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# run_hyperfine CSV [OPTION...] -n NAME COMMAND ...: hyperfine's warnings go
# to a log beside the raw figures.
run_hyperfine() {
    local csv=$1
    shift
    hyperfine --style none --warmup 3 --min-runs 10 --export-csv "$csv" "$@" \
        >/dev/null 2>>"$raw/hyperfine.log"
}
# Single commands run without a shell (-N), whose start-up hyperfine can
# only estimate to a few ms; pipelines need one, and get its correction.
join_csv() { cat "$1" >"$3" && tail -n +2 "$2" >>"$3"; }

# whole_file_times MSG DECK FIFO_DECK FIFO: deckpost reading MSG whole for
# DECK beside cat > /dev/null, cat | wc -l, grep | tail and rg | tail, and
# for FIFO_DECK from the FIFO that cat feeds with MSG, warm, every command
# in one run; sets d, c, w, g, r and f to their medians in ms.
whole_file_times() {
    local msg=$1 deck=$2 fifo_deck=$3 fifo=$4 csv=$raw/whole.csv
    run_hyperfine "$raw/direct.csv" -N --prepare "cp examples/job.inp $deck" \
        -n deckpost "$bin $deck DOF_U1" -n cat "cat $msg"
    run_hyperfine "$raw/shell.csv" \
        -n cat_wc "cat '$msg' | wc -l" \
        -n grep_tail "grep -a 'incr:' '$msg' | tail -n 1" \
        -n rg_tail "rg -a 'incr:' '$msg' | tail -n 1" \
        -n deckpost_fifo "cat '$msg' >'$fifo' & '$bin' '$fifo_deck' DOF_U1; wait"
    join_csv "$raw/direct.csv" "$raw/shell.csv" "$csv"
    d=$(median_ms "$csv" deckpost) c=$(median_ms "$csv" cat) w=$(median_ms "$csv" cat_wc)
    g=$(median_ms "$csv" grep_tail) r=$(median_ms "$csv" rg_tail)
    f=$(median_ms "$csv" deckpost_fifo)
}

# The real solver logs, read from ../shared/real-logs/ (never copied), one
# after another until SIZE bytes; the loop ends when head has had enough
# and cat fails to write.
logs=$root/../shared/real-logs
real_logs() {
    while cat "$logs"/*.msg "$logs"/*.log "$logs"/*.txt "$logs"/*.cvg "$logs"/*.pro 2>/dev/null; do
        :
    done | head -c "$1" || true
}

# prepare_cost: a job's call before the solver on a 2 GB deck (sparse: the
# tool never reads the deck), beside stat and true as the floor; untouched,
# with an earlier attempt's section to cut back, and refused because
# another job's bytes follow. Writes prepare.md.
prepare_cost() {
    echo "prepare: 2 GB deck" >&2
    local deck=$work/big-deck.inp csv=$raw/prepare.csv
    local job=(--job=bench-1 --attempt=1)
    local again=(--job=bench-1 --attempt=2)
    rm -rf "$deck" "$work/.big-deck.inp.deckpost"
    truncate -s 2G "$deck"
    "$bin" "${job[@]}" --prepare "$deck"
    # Many runs: each takes about a millisecond.
    many() { hyperfine --style none -N --warmup 20 --runs 500 --export-csv "$@" \
        >/dev/null 2>>"$raw/hyperfine.log"; }
    many "$raw/untouched.csv" -n untouched "$bin ${job[*]} --prepare $deck" \
        -n stat "stat $deck" -n true "true"
    # Each run cuts back the section appended just before it.
    many "$raw/cut.csv" --prepare "$bin ${job[*]} $deck DOF_U1" \
        -n cut "$bin ${again[*]} --prepare $deck"
    "$bin" "${job[@]}" "$deck" DOF_U1 >/dev/null 2>&1
    "$bin" --job=bench-other "$deck" DOF_U1 >/dev/null 2>&1
    many "$raw/refused.csv" -i -n refused "$bin ${again[*]} --prepare $deck"
    join_csv "$raw/untouched.csv" "$raw/cut.csv" "$csv.1"
    join_csv "$csv.1" "$raw/refused.csv" "$csv"
    local u c r st tr
    u=$(median_ms "$csv" untouched) c=$(median_ms "$csv" cut) r=$(median_ms "$csv" refused)
    st=$(median_ms "$csv" stat) tr=$(median_ms "$csv" true)
    {
        echo "| deck of 2 GB, \`--prepare\` | deckpost | stat DECK | true |"
        echo "|---|---:|---:|---:|"
        printf '| untouched since the last call | %s ms | %s ms | %s ms |\n' "$u" "$st" "$tr"
        printf '| the earlier attempt'"'"'s section cut back | %s ms | | |\n' "$c"
        printf '| refused: another job'"'"'s section follows | %s ms | | |\n' "$r"
    } >"$results/prepare.md"
    rm -rf "$deck" "$work/.big-deck.inp.deckpost"
    cat "$results/prepare.md"
}

# The texts hard for some part of the search, none with a line that sets
# the count, so that each is read to its end. make_text N SIZE writes text N.
text_names=("solver-like text, no match" "real solver logs, 'incr:' taken out"
    "one line of 'd' bytes" "'x incr: 5 ' then 'd' to the end, one line"
    "CRLF 'key: value ... dt' lines" "'a incr: 1' lines (a tag on every line, no \"dt\")"
    "'a incr: 1 d' lines")
make_text() {
    local size=$2
    case $1 in
    0) "$gen" "$size" no-match ;;
    1) real_logs "$size" | sed 's/incr:/incr;/g' ;;
    2) head -c "$size" /dev/zero | tr '\0' d ;;
    3) printf 'x incr: 5 ' && head -c "$((size - 10))" /dev/zero | tr '\0' d ;;
    4) yes $'  iter: 12  norm: 3.1e-05  info: converged  incr 4 dt 0.1\r' | head -c "$size" || true ;;
    5) yes 'a incr: 1' | head -c "$size" || true ;;
    6) yes 'a incr: 1 d' | head -c "$size" || true ;;
    esac
}

# texts: each text of each size in BENCH_SIZES (MiB; 256 and 1024), read
# to its end by deckpost beside cat > /dev/null, cat | wc -l, grep | tail
# and rg | tail, warm; deckpost reading a FIFO that cat feeds beside
# cat | wc -l; and cold, each run after its file's pages are evicted (dd's
# nocache), beside a cold cat and rg. Every command of a row in one run.
# Writes texts.md and texts.csv.
texts() {
    local sizes
    read -r -a sizes <<<"${BENCH_SIZES:-256 1024}"
    local msg=$work/text.msg deck=$work/text.inp fifo=$work/text-fifo.msg
    {
        echo "Medians of hyperfine (10 runs or more warm, 5 cold), every row from one run of bench/run.sh on $(date -u +%Y-%m-%d),"
        echo "$(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start. Each file is read"
        echo "to its end, as no line sets the count. Ratios are deckpost's median over the other's;"
        echo "below 1 deckpost is faster. FIFO: deckpost reading a FIFO that cat feeds, over cat | wc -l."
        echo
        echo "| text | size | pages | deckpost | cat > /dev/null | cat \| wc -l | grep -a 'incr:' \| tail -n 1 | rg -a 'incr:' \| tail -n 1 | FIFO: deckpost | peak memory |"
        echo "|---|---:|---|---:|---:|---:|---:|---:|---:|---:|"
    } >"$results/texts.md"
    printf 'text,size,pages,deckpost,cat,cat_wc,grep_tail,rg_tail,deckpost_fifo\n' >"$results/texts.csv"
    local size i d c w g r f mem evict
    for size in "${sizes[@]}"; do
        for ((i = 0; i < ${#text_names[@]}; i++)); do
            [[ $i != 1 || -d $logs ]] || continue
            echo "texts: ${text_names[$i]}, $size MiB" >&2
            make_text "$i" $((size << 20)) >"$msg"
            sync "$msg"
            cp examples/job.inp "$deck"
            cp examples/job.inp "$work/text-fifo.inp"
            rm -f "$fifo" && mkfifo "$fifo"
            cat "$msg" >/dev/null
            whole_file_times "$msg" "$deck" "$work/text-fifo.inp" "$fifo"
            mem=$(peak_kib "$bin" "$deck" DOF_U1)
            printf '%s,%s,warm,%s,%s,%s,%s,%s,%s\n' "$i" "$size" "$d" "$c" "$w" "$g" "$r" "$f" \
                >>"$results/texts.csv"
            printf '| %s | %s MiB | warm | %s ms | %s ms (%sx) | %s ms (%sx) | %s ms (%sx) | %s ms (%sx) | %s ms (%sx) | %s KiB |\n' \
                "${text_names[$i]}" "$size" "$d" "$c" "$(ratio "$d" "$c")" "$w" "$(ratio "$d" "$w")" \
                "$g" "$(ratio "$d" "$g")" "$r" "$(ratio "$d" "$r")" "$f" "$(ratio "$f" "$w")" \
                "$mem" >>"$results/texts.md"
            evict="dd if=$msg iflag=nocache count=0 status=none"
            hyperfine --style none --warmup 1 --min-runs 5 --export-csv "$raw/cold.csv" \
                --prepare "cp examples/job.inp $deck; $evict" -n deckpost "$bin $deck DOF_U1" \
                --prepare "$evict" -n cat "cat $msg" \
                --prepare "$evict" -n rg_tail "rg -a 'incr:' '$msg' | tail -n 1" \
                >/dev/null 2>>"$raw/hyperfine.log"
            d=$(median_ms "$raw/cold.csv" deckpost) c=$(median_ms "$raw/cold.csv" cat)
            r=$(median_ms "$raw/cold.csv" rg_tail)
            printf '%s,%s,cold,%s,%s,,,%s,\n' "$i" "$size" "$d" "$c" "$r" >>"$results/texts.csv"
            printf '| %s | %s MiB | cold | %s ms | %s ms (%sx) | | | %s ms (%sx) | | |\n' \
                "${text_names[$i]}" "$size" "$d" "$c" "$(ratio "$d" "$c")" "$r" "$(ratio "$d" "$r")" \
                >>"$results/texts.md"
            rm -f "$msg" "$fifo"
        done
    done
}
# floors: each text of 256 MiB, warm, read whole by deckpost beside cat >
# /dev/null and the floors under it (read_floor.cpp): the copy of its reads
# alone, a mapping alone, and the search alone. Twice: with the pages as
# writing the file left them, and as reading it back from disk left them
# (evicted, then read once by cat). Writes floors.md.
floors() {
    local msg=$work/floor.msg deck=$work/floor.inp csv=$raw/floor.csv i state
    {
        echo "Medians of hyperfine (10 runs or more), every row from one run of bench/run.sh on $(date -u +%Y-%m-%d),"
        echo "$(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start; 256 MiB of each text,"
        echo "warm. Ratios are over cat > /dev/null."
        echo
        echo "| text | pages as | cat > /dev/null | copy alone | mapping alone | search alone | deckpost |"
        echo "|---|---|---:|---:|---:|---:|---:|"
    } >"$results/floors.md"
    for ((i = 0; i < ${#text_names[@]}; i++)); do
        [[ $i != 1 || -d $logs ]] || continue
        make_text "$i" $((256 << 20)) >"$msg"
        sync "$msg"
        for state in "writing left them" "a read from disk left them"; do
            echo "floors: ${text_names[$i]}, pages as $state" >&2
            if [[ $state == a* ]]; then
                dd if="$msg" iflag=nocache count=0 status=none
                cat "$msg" >/dev/null
            fi
            cp examples/job.inp "$deck"
            run_hyperfine "$csv" -N --prepare "cp examples/job.inp $deck" \
                -n cat "cat $msg" -n copy "$floor copy $msg" -n map "$floor map $msg" \
                -n search "$floor search $msg" -n deckpost "$bin $deck DOF_U1"
            local c p m s d
            c=$(median_ms "$csv" cat) p=$(median_ms "$csv" copy) m=$(median_ms "$csv" map)
            s=$(median_ms "$csv" search) d=$(median_ms "$csv" deckpost)
            printf '| %s | %s | %s ms | %s ms (%sx) | %s ms (%sx) | %s ms (%sx) | %s ms (%sx) |\n' \
                "${text_names[$i]}" "$state" "$c" "$p" "$(ratio "$p" "$c")" "$m" "$(ratio "$m" "$c")" \
                "$s" "$(ratio "$s" "$c")" "$d" "$(ratio "$d" "$c")" >>"$results/floors.md"
        done
        rm -f "$msg"
    done
    cat "$results/floors.md"
}
if [[ ${BENCH_ONLY:-} == floors ]]; then
    floors
    exit 0
fi
if [[ ${BENCH_ONLY:-} == prepare ]]; then
    prepare_cost
    exit 0
fi
texts
[[ ${BENCH_ONLY:-} != texts ]] || { cat "$results/texts.md"; exit 0; }
floors

sizes=(1000 10000000 200000000 1073741824)
labels=("1 KB" "10 MB" "200 MB" "1 GiB")
printf 'bytes,deckpost,grep_tail,tac_grep,cat\n' >"$results/scan.csv"
{
    echo "Medians of one run of hyperfine on $(date -u +%Y-%m-%d), $(nproc) cores, warm page cache."
    echo "Ratios are the other command's median over deckpost's. deckpost and cat run without a"
    echo "shell; the pipelines run in one, whose start-up hyperfine subtracts."
    echo
    echo "| message file | deckpost | grep -a 'incr:' \\| tail -n 1 | tac \\| grep -a -m1 'incr:' | cat > /dev/null | deckpost peak memory |"
    echo "|---|---:|---:|---:|---:|---:|"
} >"$results/results.md"

for i in "${!sizes[@]}"; do
    size=${sizes[$i]}
    msg=$work/run$size.msg
    deck=$work/run$size.inp
    "$gen" "$size" >"$msg"
    cp examples/job.inp "$deck"
    echo "scan: ${labels[$i]}" >&2
    csv=$raw/scan$size.csv
    run_hyperfine "$raw/direct.csv" -N --prepare "cp examples/job.inp $deck" \
        -n deckpost "$bin $deck DOF_U1 DOF_U2 NSET_top" \
        -n cat "cat $msg"
    run_hyperfine "$raw/shell.csv" \
        -n grep_tail "grep -a 'incr:' '$msg' | tail -n 1" \
        -n tac_grep "tac '$msg' | grep -a -m1 'incr:'"
    join_csv "$raw/direct.csv" "$raw/shell.csv" "$csv"
    d=$(median_ms "$csv" deckpost) g=$(median_ms "$csv" grep_tail)
    t=$(median_ms "$csv" tac_grep) c=$(median_ms "$csv" cat)
    mem=$(peak_kib "$bin" "$deck" DOF_U1 DOF_U2 NSET_top)
    printf '%s,%s,%s,%s,%s\n' "$size" "$d" "$g" "$t" "$c" >>"$results/scan.csv"
    printf '| %s, last match near the end | %s ms | %s ms (%sx) | %s ms (%sx) | %s ms (%sx) | %s KiB |\n' \
        "${labels[$i]}" "$d" "$g" "$(ratio "$g" "$d")" "$t" "$(ratio "$t" "$d")" \
        "$c" "$(ratio "$c" "$d")" "$mem" >>"$results/results.md"
    [[ $size == 1000 ]] && small=$d
    [[ $size == 1073741824 ]] && large=$d
    rm -f "$msg"
done

# The worst case: no line sets the count, so the whole file is read.
echo "scan: 1 GiB without a match, file and pipe" >&2
msg=$work/none.msg
deck=$work/none.inp
fifo=$work/pipe.msg
"$gen" 1073741824 no-match >"$msg"
cp examples/job.inp "$deck"
cp examples/job.inp "$work/pipe.inp"
mkfifo "$fifo"
whole_file_times "$msg" "$deck" "$work/pipe.inp" "$fifo"
mem=$(peak_kib "$bin" "$deck" DOF_U1)
cat "$msg" >"$fifo" &
fifo_mem=$(peak_kib "$bin" "$work/pipe.inp" DOF_U1)
wait
rm -f "$msg"
# One line of 1 GiB, without a line feed: memory must not follow its length.
echo "scan: 1 GiB in one line, file and pipe" >&2
one=$work/one.msg
"$gen" 1073741824 one-line >"$one"
cp examples/job.inp "$work/one.inp"
run_hyperfine "$raw/one.csv" -N --prepare "cp examples/job.inp $work/one.inp" \
    -n deckpost "$bin $work/one.inp DOF_U1"
o=$(median_ms "$raw/one.csv" deckpost)
one_mem=$(peak_kib "$bin" "$work/one.inp" DOF_U1)
rm -f "$fifo" && mkfifo "$fifo"
cat "$one" >"$fifo" &
one_fifo_mem=$(peak_kib "$bin" "$work/pipe.inp" DOF_U1)
wait
rm -f "$one"
{
    printf '| 1 GiB, no match (worst case) | %s ms | %s ms (%sx) | | %s ms (%sx) | %s KiB |\n' \
        "$d" "$g" "$(ratio "$g" "$d")" "$c" "$(ratio "$c" "$d")" "$mem"
    printf '| 1 GiB in one line, no match | %s ms | | | | %s KiB |\n' "$o" "$one_mem"
    echo
    echo "The same 1 GiB file without a match, read from a FIFO that \`cat\` feeds: deckpost $f ms;"
    echo "\`cat FILE | wc -l\` $w ms ($(ratio "$w" "$f")x); deckpost's peak memory $fifo_mem KiB."
    echo "The 1 GiB line through a FIFO: deckpost's peak memory $one_fifo_mem KiB."
    echo "deckpost on 1 GiB takes $(ratio "$large" "$small")x its time on 1 KB."
} >>"$results/results.md"

# The writer: 100,000 outputs with five variable names. Every flush the
# appendix asks for should cost exactly one write.
echo "appendix: 100,000 outputs" >&2
count=100000 names=5
printf ' step 1 incr: %d dt 1.0\n' "$count" >"$work/big.msg"
cp examples/job.inp "$work/big.inp"
args=("$work/big.inp" DOF_U1 DOF_U2 DOF_U3 DOF_UR1 DOF_UR2 NSET_top)
csv=$raw/appendix.csv
run_hyperfine "$csv" -N --prepare "cp examples/job.inp $work/big.inp" \
    -n appendix "$bin ${args[*]}"
a=$(median_ms "$csv" appendix)
cp examples/job.inp "$work/big.inp"
strace -f -c -e trace=write,writev,pwrite64 -o "$raw/strace.txt" "$bin" "${args[@]}" >/dev/null
writes=$(awk '$NF == "write" || $NF == "writev" || $NF == "pwrite64" { n += $4 } END { print n + 0 }' "$raw/strace.txt")
# One flush for the header, three per block plus one per name, two per
# section break, one per averaged number, and the closing groups.
flushes=$((count * (3 + names) + 2 * (count / 1000) + names + 6))
{
    echo
    echo "| appendix | time | write calls | flushes asked for | appended |"
    echo "|---|---:|---:|---:|---:|"
    printf '| 100,000 outputs, 5 variable names | %s ms | %s | %s + 1 for the printed count | %s bytes |\n' \
        "$a" "$writes" "$flushes" "$(($(stat -c %s "$work/big.inp") - $(stat -c %s examples/job.inp)))"
} >>"$results/results.md"

gnuplot <<GNUPLOT
set terminal pngcairo size 800,500 font ",10"
set output "$results/scan.png"
set datafile separator ","
set title "Last increment of a message file (median of hyperfine runs)"
set xlabel "message file size, last match near the end"
set ylabel "time (ms)"
set logscale xy
set xtics ("1 KB" 1e3, "10 MB" 1e7, "200 MB" 2e8, "1 GiB" 1073741824)
set xrange [500:2e9]
set key top left
set grid
plot "$results/scan.csv" using 1:2 skip 1 with linespoints lw 2 title "deckpost", \
     "" using 1:3 skip 1 with linespoints title "grep -a 'incr:' | tail -n 1", \
     "" using 1:4 skip 1 with linespoints title "tac | grep -a -m1 'incr:'", \
     "" using 1:5 skip 1 with linespoints title "cat > /dev/null"
GNUPLOT
prepare_cost >/dev/null
cat "$results/results.md" "$results/prepare.md"
