# Sourced by the FUSE tests (fuse_test.sh, record_fuse_test.sh): a work
# folder named after $1, holding a backing folder and a mount point over
# it, unmounted and removed when the script ends however it ends; and
# mount_faulty KNOB..., which mounts tests/faulty_fs ($faulty_fs) with
# those knobs and waits until the mount answers. The sourcing script
# defines fail.

work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
backing=$work/backing mnt=$work/mnt
mkdir "$backing" "$mnt"
fs_pid=
unmount() {
    [[ -n $fs_pid ]] || return 0
    fusermount3 -u "$mnt" 2>/dev/null || umount -l "$mnt" 2>/dev/null || true
    kill "$fs_pid" 2>/dev/null || true
    wait "$fs_pid" 2>/dev/null || true
    fs_pid=
}
trap 'unmount; rm -rf "$work"' EXIT
trap 'exit 143' TERM INT HUP

# In the foreground of a child of the script.
mount_faulty() {
    "$faulty_fs" "$@" "$backing" "$mnt" 2>"$work/fs.log" &
    fs_pid=$!
    # By the clock: on a loaded machine each look may take long. Not by its
    # type: one case makes asking the file system fail.
    local deadline=$((SECONDS + 30))
    while ((SECONDS < deadline)); do
        [[ $(stat -c %d "$mnt" 2>/dev/null) != "$(stat -c %d "$work")" ]] && return 0
        kill -0 "$fs_pid" 2>/dev/null || break
        sleep 0.01
    done
    cat "$work/fs.log" >&2
    fail "faulty_fs $* did not mount"
}
