#!/usr/bin/env bash
# default_copies_test.sh TOOL EMULATOR...: on the processor the emulator
# models, the tool runs the default copies of its three cloned scan loops,
# as qemu's trace of the blocks it ran names them (TOOL unstripped), and
# gives what it gives run here natively. Under a model with AVX2 it would
# name the .avx2 copies instead, so the check cannot pass by accident.
set -euo pipefail
export LC_ALL=C
tool=$1
shift
emulator=("$@")
work=$(mktemp -d "${TMPDIR:-/tmp}/deckpost-copies.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
ulimit -f $((64 << 11)) # 64 MiB: the trace takes a few

# Tags close together take the marking loop as well as the two searches,
# once a "dt" before them says that a line among them may set the count.
{
    printf 'x dt\n'
    for ((i = 0; i < 2000; ++i)); do printf 'a incr: 1 d\n'; done
    printf '  incr: 7 dt 0.1\n'
} >"$work/job.msg"
for run in native emulated; do
    mkdir "$work/$run"
    cp "$work/job.msg" "$work/$run/"
done
(cd "$work/native" && "$tool" job.inp DOF_U1 NSET_top >out)
(cd "$work/emulated" && "${emulator[@]}" -d in_asm -D "$work/trace" "$tool" job.inp DOF_U1 NSET_top >out)
[[ $(cat "$work/emulated/out") == 7 ]] || fail "emulated, the tool printed '$(cat "$work/emulated/out")'"
cmp "$work/native/out" "$work/emulated/out" || fail "the count differs from the native run's"
cmp "$work/native/job.inp" "$work/emulated/job.inp" || fail "the deck differs from the native run's"

ran=$(grep -o '^IN: .*' "$work/trace" | sort -u)
for loop in first_tag_piece first_step_piece mark_with_lookahead; do
    grep -q "^IN: .*${loop}E[^.]*\.default$" <<<"$ran" || fail "the default copy of $loop did not run"
done
if grep '^IN: .*\.avx2$' <<<"$ran"; then
    fail "an AVX2 copy ran"
fi
