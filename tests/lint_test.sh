#!/usr/bin/env bash
# lint_test.sh SOURCE_DIR: .ci/lint on a small tree in a folder whose path
# has spaces passes clean code, fails a finding only clang-tidy makes, and
# fails when its builds list no file to analyse. Exits 77 (skipped) where
# the lint's tools are missing, except under CI, where that fails.
set -euo pipefail
source=$1
source "$(dirname "$0")/skip.sh"
for tool in clang-format clang-tidy cppcheck; do
    command -v "$tool" >/dev/null || skip "no $tool (Debian: $tool)"
done

ulimit -f $((1 << 10))
work=$(mktemp -d "${TMPDIR:-/tmp}/deckpost-lint.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

tree="$work/a folder/with spaces"
mkdir -p "$tree/.ci" "$tree/src" "$tree/tests" "$tree/bench" "$tree/build"
cp "$source/.ci/lint" "$tree/.ci/"
cp "$source/.clang-format" "$source/.clang-tidy" "$tree/"
printf 'int half(int n);\n' >"$tree/src/one.h"
printf 'int twice(int n);\n' >"$tree/tests/two.h"
printf 'int main()\n{\n    return 0;\n}\n' >"$tree/tests/two.cpp"
printf 'int three()\n{\n    return 3;\n}\n' >"$tree/bench/three.cpp"

# commands FILE...: a compile_commands.json that compiles each FILE.
commands() {
    local sep=
    printf '['
    for f in "$@"; do
        printf '%s{"directory": "%s", "arguments": ["c++", "-std=c++17", "-c", "%s"], "file": "%s"}' \
            "$sep" "$tree" "$tree/$f" "$tree/$f"
        sep=,
    done
    printf ']\n'
}

# lint_case NAME STATUS SAYS CODE FILE...: src/one.cpp holds CODE, the
# build lists each FILE; the lint ends with STATUS and its output holds SAYS.
lint_case() {
    local name=$1 want=$2 says=$3 code=$4 status=0
    shift 4
    printf '%s\n' '#include "one.h"' '' "$code" >"$tree/src/one.cpp"
    commands "$@" >"$tree/build/compile_commands.json"
    timeout -k 5 120 "$tree/.ci/lint" build >"$work/out" 2>&1 || status=$?
    (((status == 0) == (want == 0))) || fail "$name: status $status: $(cat "$work/out")"
    grep -qF -- "$says" "$work/out" || fail "$name: no '$says' in: $(cat "$work/out")"
    echo "ok: $name"
}

clean=$'int half(int n)\n{\n    return n / 2;\n}'
lint_case "clean code" 0 "with build: src/one.cpp" "$clean" src/one.cpp
lint_case "a finding of clang-tidy's" 1 "modernize-use-nullptr" \
    $'int* none()\n{\n    return 0;\n}' src/one.cpp
lint_case "no file listed" 1 "checked no file" "$clean"
lint_case "only files of other folders" 1 "checked no file" "$clean" elsewhere.cpp
