#!/usr/bin/env bash
# Times deckpost against the usual shell ways of finding the last increment,
# on generated message files of 1 KB to 1 GiB (solver-like text dense in
# near misses of the tag, see make_message_file.cpp), and counts the writes
# of a large appendix. Writes results.md, scan.csv and scan.png to a new
# temporary folder, or to bench/results/ with BENCH_RESULTS=bench/results.
#
#   bench/run.sh              # big files go to a temporary folder
#   BENCH_TMP=/big/disk bench/run.sh
#   BENCH_ONLY=whole bench/run.sh     # only whole-file scans, warm and cold
#   BENCH_ONLY=content bench/run.sh   # whole-file scans, then the table by content
#   BENCH_ONLY=prepare bench/run.sh   # only a job's call before the solver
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
cmake --build build/release --target make_message_file >/dev/null
bin=$root/build/release/deckpost
gen=$root/build/release/bench/make_message_file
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

# The real solver logs, read from ../shared/real-logs/ (never copied), one
# after another until 512 MiB; the loop ends when head has had enough and
# cat fails to write.
logs=$root/../shared/real-logs
real_logs() {
    while cat "$logs"/*.msg "$logs"/*.log "$logs"/*.txt "$logs"/*.cvg "$logs"/*.pro 2>/dev/null; do
        :
    done | head -c $((512 << 20)) || true
}

# contents FILE_SIZE: for each content hard for some part of the search,
# file and FIFO, deckpost beside cat, cat | wc -l and grep | tail; the real
# logs as they are. Writes content.md and content.csv.
contents() {
    local size=$1
    local names=("one line of 'd' bytes" "'x incr: 5 ' then 'd' to the end, one line"
        "'a incr: 1' lines (a tag on every line, no \"dt\")" "'a incr: 1 d' lines"
        "CRLF 'key: value' lines")
    make_content() {
        case $1 in
        0) head -c "$size" /dev/zero | tr '\0' d ;;
        1) printf 'x incr: 5 ' && head -c "$((size - 10))" /dev/zero | tr '\0' d ;;
        2) yes 'a incr: 1' | head -c "$size" || true ;;
        3) yes 'a incr: 1 d' | head -c "$size" || true ;;
        4) yes $'  iter: 12  norm: 3.1e-05  info: converged  incr 4 \r' | head -c "$size" || true ;;
        5) real_logs ;;
        esac
    }
    local count=5
    [[ -d $logs ]] && { names+=("real solver logs of five solvers, 512 MiB"); count=6; }
    {
        echo "Medians of one run of hyperfine on $(date -u +%Y-%m-%d), $(nproc) cores, warm page cache;"
        echo "$((size >> 20)) MiB files unless named. Ratios are the other command's median over deckpost's."
        echo
        echo "| message file content | deckpost | cat | grep -a 'incr:' \\| tail -n 1 | deckpost, FIFO | cat \\| wc -l | peak memory |"
        echo "|---|---:|---:|---:|---:|---:|---:|"
    } >"$results/content.md"
    printf 'content,deckpost,cat,grep_tail,deckpost_fifo,cat_wc\n' >"$results/content.csv"
    local i msg=$work/content.msg deck=$work/content.inp fifo=$work/cfifo.msg
    for ((i = 0; i < count; i++)); do
        echo "scan: ${names[$i]}" >&2
        make_content "$i" >"$msg"
        cp examples/job.inp "$deck"
        cp examples/job.inp "$work/cfifo.inp"
        rm -f "$fifo" && mkfifo "$fifo"
        run_hyperfine "$raw/direct.csv" -N --prepare "cp examples/job.inp $deck" \
            -n deckpost "$bin $deck DOF_U1" -n cat "cat $msg"
        run_hyperfine "$raw/shell.csv" \
            -n grep_tail "grep -a 'incr:' '$msg' | tail -n 1" \
            -n deckpost_fifo "cat '$msg' >'$fifo' & '$bin' '$work/cfifo.inp' DOF_U1; wait" \
            -n cat_wc "cat '$msg' | wc -l"
        join_csv "$raw/direct.csv" "$raw/shell.csv" "$raw/content.csv"
        local d c g f w mem
        d=$(median_ms "$raw/content.csv" deckpost) c=$(median_ms "$raw/content.csv" cat)
        g=$(median_ms "$raw/content.csv" grep_tail) f=$(median_ms "$raw/content.csv" deckpost_fifo)
        w=$(median_ms "$raw/content.csv" cat_wc)
        mem=$(peak_kib "$bin" "$deck" DOF_U1)
        printf '%s,%s,%s,%s,%s,%s\n' "$i" "$d" "$c" "$g" "$f" "$w" >>"$results/content.csv"
        printf '| %s | %s ms | %s ms (%sx) | %s ms (%sx) | %s ms | %s ms (%sx) | %s KiB |\n' \
            "${names[$i]}" "$d" "$c" "$(ratio "$c" "$d")" "$g" "$(ratio "$g" "$d")" "$f" \
            "$w" "$(ratio "$w" "$f")" "$mem" >>"$results/content.md"
        rm -f "$msg"
    done
    gnuplot <<GNUPLOT
set terminal pngcairo size 900,500 font ",10"
set output "$results/content.png"
set datafile separator ","
set title "Whole-file scans by content, $((size >> 20)) MiB (median of hyperfine runs)"
set ylabel "time (ms)"
set logscale y
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set xtics ("d run" 0, "tag, then d" 1, "tag every line" 2, "tag + d lines" 3, "CRLF key: value" 4, "real logs 512 MiB" 5)
set key top left
set grid ytics
plot "$results/content.csv" using 2 skip 1 title "deckpost", "" using 3 skip 1 title "cat", \
     "" using 4 skip 1 title "grep | tail", "" using 5 skip 1 title "deckpost, FIFO", \
     "" using 6 skip 1 title "cat | wc -l"
GNUPLOT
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

# whole_files: every byte read, warm and cold, beside cat and ripgrep, on
# the contents no line of which sets the count: solver-like text, the real
# logs with their tags taken out, one line of 'd', CRLF lines with "dt".
# Cold runs evict the file's pages first (dd's nocache), as after the cache
# was reclaimed or when the solver ran on another node. Writes whole.md.
whole_files() {
    local msg=$work/whole.msg deck=$work/whole.inp
    local names=("solver-like text, no match, 1 GiB" "one line of 'd' bytes, 256 MiB"
        "CRLF 'key: value ... dt' lines, 256 MiB")
    local count=3
    [[ -d $logs ]] && { names+=("real solver logs, 'incr:' taken out, 512 MiB"); count=4; }
    make_whole() {
        case $1 in
        0) "$gen" 1073741824 no-match ;;
        1) head -c $((256 << 20)) /dev/zero | tr '\0' d ;;
        2) yes $'  iter: 12  norm: 3.1e-05  info: converged  incr 4 dt 0.1\r' | head -c $((256 << 20)) || true ;;
        3) real_logs | sed 's/incr:/incr;/g' ;;
        esac
    }
    {
        echo "Medians of one run of hyperfine on $(date -u +%Y-%m-%d), $(nproc) cores; each file read"
        echo "to its end, as no line sets the count. Ratios are deckpost's median over the other's."
        echo
        echo "| message file content | pages | deckpost | cat > /dev/null | rg -a 'incr:' \| tail -n 1 | deckpost peak memory |"
        echo "|---|---|---:|---:|---:|---:|"
    } >"$results/whole.md"
    local i d c r mem evict
    for ((i = 0; i < count; i++)); do
        echo "whole: ${names[$i]}" >&2
        make_whole "$i" >"$msg"
        sync "$msg"
        cp examples/job.inp "$deck"
        run_hyperfine "$raw/whole.csv" -N --prepare "cp examples/job.inp $deck" \
            -n deckpost "$bin $deck DOF_U1" -n cat "cat $msg"
        run_hyperfine "$raw/whole_rg.csv" -n rg "rg -a 'incr:' '$msg' | tail -n 1"
        join_csv "$raw/whole.csv" "$raw/whole_rg.csv" "$raw/whole_all.csv"
        d=$(median_ms "$raw/whole_all.csv" deckpost) c=$(median_ms "$raw/whole_all.csv" cat)
        r=$(median_ms "$raw/whole_all.csv" rg)
        mem=$(peak_kib "$bin" "$deck" DOF_U1)
        printf '| %s | warm | %s ms | %s ms (%sx) | %s ms (%sx) | %s KiB |\n' "${names[$i]}" \
            "$d" "$c" "$(ratio "$d" "$c")" "$r" "$(ratio "$d" "$r")" "$mem" >>"$results/whole.md"
        if ((i == 0 || i == 3)); then
            evict="dd if=$msg iflag=nocache count=0 status=none"
            hyperfine --style none --warmup 1 --min-runs 5 --export-csv "$raw/cold.csv" \
                --prepare "cp examples/job.inp $deck; $evict" -n deckpost "$bin $deck DOF_U1" \
                --prepare "$evict" -n cat "cat $msg" \
                --prepare "$evict" -n rg "rg -a 'incr:' '$msg' | tail -n 1" \
                >/dev/null 2>>"$raw/hyperfine.log"
            d=$(median_ms "$raw/cold.csv" deckpost) c=$(median_ms "$raw/cold.csv" cat)
            r=$(median_ms "$raw/cold.csv" rg)
            printf '| %s | cold | %s ms | %s ms (%sx) | %s ms (%sx) | |\n' "${names[$i]}" \
                "$d" "$c" "$(ratio "$d" "$c")" "$r" "$(ratio "$d" "$r")" >>"$results/whole.md"
        fi
        rm -f "$msg"
    done
}
if [[ ${BENCH_ONLY:-} == prepare ]]; then
    prepare_cost
    exit 0
fi
whole_files
[[ ${BENCH_ONLY:-} != whole ]] || { cat "$results/whole.md"; exit 0; }

contents $((256 << 20))
[[ ${BENCH_ONLY:-} != content ]] || { cat "$results/content.md"; exit 0; }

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
csv=$raw/none.csv
run_hyperfine "$raw/direct.csv" -N --prepare "cp examples/job.inp $deck" \
    -n deckpost "$bin $deck DOF_U1" \
    -n cat "cat $msg"
run_hyperfine "$raw/shell.csv" \
    -n grep_tail "grep -a 'incr:' '$msg' | tail -n 1" \
    -n deckpost_fifo "cat '$msg' >'$fifo' & '$bin' '$work/pipe.inp' DOF_U1; wait" \
    -n cat_wc "cat '$msg' | wc -l"
join_csv "$raw/direct.csv" "$raw/shell.csv" "$csv"
d=$(median_ms "$csv" deckpost) g=$(median_ms "$csv" grep_tail) c=$(median_ms "$csv" cat)
f=$(median_ms "$csv" deckpost_fifo) w=$(median_ms "$csv" cat_wc)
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
