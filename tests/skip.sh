# Sourced by the shell tests. skip REASON ends a test as skipped (77) and
# says why where the person running the suite looks: CTest keeps a test's
# output for its log only, so the line also goes to CTest's own standard
# output. Under CI=true nothing may skip: the test fails instead.
skip() {
    echo "SKIP: $*"
    if [[ ${CI:-} == true ]]; then
        echo "FAIL: CI must run this test" >&2
        exit 1
    fi
    if [[ -w /proc/$PPID/fd/1 && ! /proc/$PPID/fd/1 -ef /dev/stdout ]]; then
        echo "    skipped $(basename "$0" .sh): $*" >>"/proc/$PPID/fd/1" || true
    fi
    exit 77
}
