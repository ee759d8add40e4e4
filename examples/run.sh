#!/bin/sh
# Runs deckpost on a copy of this example, so the tracked files stay as they
# are, and shows what it printed and what it appended. The copy is removed
# at the end.
# Usage: examples/run.sh [path/to/deckpost]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
tool=$(realpath "${1:-$here/../build/release/deckpost}")
work=$(mktemp -d "${TMPDIR:-/tmp}/deckpost-example.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' HUP INT TERM
cp "$here/job.inp" "$here/job.msg" "$work"
cd "$work"
echo "\$ deckpost job.inp DOF_U1 DOF_U2 NSET_top    (in a copy of examples/)"
status=0
"$tool" job.inp DOF_U1 DOF_U2 NSET_top || status=$?
echo "--- exit status $status; job.inp now ends with what was appended:"
tail -c +"$(($(wc -c <"$here/job.inp") + 1))" job.inp
exit "$status"
