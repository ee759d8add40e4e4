#!/bin/sh
# Runs deckpost on a copy of this example, so the tracked files stay as they
# are, and shows what it printed and what it appended.
# Usage: examples/run.sh [path/to/deckpost]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
tool=$(realpath "${1:-$here/../build/release/deckpost}")
work=$(mktemp -d "${TMPDIR:-/tmp}/deckpost-example.XXXXXX")
cp "$here/job.inp" "$here/job.msg" "$work"
cd "$work"
echo "\$ deckpost job.inp DOF_U1 DOF_U2 NSET_top    (in $work)"
status=0
"$tool" job.inp DOF_U1 DOF_U2 NSET_top || status=$?
echo "--- exit status $status; job.inp now ends with what was appended:"
tail -c +"$(($(wc -c <"$here/job.inp") + 1))" job.inp
exit "$status"
