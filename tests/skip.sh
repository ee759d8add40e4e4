# Sourced by the shell tests. skip REASON ends a test as skipped (77) and
# says why where the person running the suite looks: CTest keeps a test's
# output for its log only, so the line also goes to CTest's own standard
# output when that is a terminal or a pipe (into a file, CTest would write
# over the line). Under CI=true nothing may skip: the test fails instead.
skip() {
    echo "SKIP: $*"
    if [[ ${CI:-} == true ]]; then
        echo "FAIL: CI must run this test" >&2
        exit 1
    fi
    local console=/proc/$PPID/fd/1
    if [[ (-p $console || -c $console) && -w $console && ! $console -ef /dev/stdout ]]; then
        echo "    skipped $(basename "$0" .sh): $*" >>"$console" || true
    fi
    exit 77
}
