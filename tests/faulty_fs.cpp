// faulty_fs [KNOB...] BACKING MOUNT
//
// A FUSE file system in the foreground that passes every call through to
// the folder BACKING and fails the way network file systems and odd devices
// do, as its knobs ask:
//   --flush-fails-past=N   EDQUOT at flush and fsync once a file holds more
//                          than N bytes (a write accepted, its error late)
//   --close-fails-past=N   the same at flush (close) only; fsync succeeds
//   --write-fails-past=N   EDQUOT at the write that takes a file past N bytes
//   --write-fails-once-at-call=K   EIO once, at the K-th write request
//   --write-max=N          writes take at most N bytes
//   --fsync-einval         fsync answers EINVAL
//   --refuse-locks         locks refused with ENOLCK
//   --read-fails           every read fails with EIO
//   --read-fails-once-at=N EIO once, at the first read that starts at N
//   --read-max=N           reads give at most N bytes
//   --size-zero            files named *.msg say their size is 0
//   --free-bytes=N         the file system says N bytes are free (of 1 TiB)
//   --statfs-fails         asking the file system's size fails with EIO
// Without --free-bytes or --statfs-fails it says nothing of its size, as
// some FUSE and network file systems do: no blocks at all.
// With --write-fails-once-at-call, --write-max, a --read knob or
// --size-zero, files are opened for direct I/O, so the tool meets each
// short or failed call as the knob made it.
// It dies with the process that started it.
#define FUSE_USE_VERSION 35
#include <fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Faults {
    std::string backing;
    std::int64_t flush_fails_past = -1; // no fault when negative
    std::int64_t close_fails_past = -1;
    std::int64_t write_fails_past = -1;
    std::int64_t write_fails_once_at_call = -1;
    std::int64_t write_max = -1;
    bool fsync_einval = false;
    bool refuse_locks = false;
    bool read_fails = false;
    std::int64_t read_fails_once_at = -1;
    std::int64_t read_max = -1;
    bool size_zero = false;
    std::int64_t free_bytes = -1;
    bool statfs_fails = false;
    std::int64_t write_calls = 0; // the server runs single-threaded

    bool direct_io() const
    {
        return write_fails_once_at_call >= 0 || write_max >= 0 || read_fails ||
               read_fails_once_at >= 0 || read_max >= 0 || size_zero;
    }
};

Faults& faults()
{
    return *static_cast<Faults*>(fuse_get_context()->private_data);
}

std::string real(const char* path)
{
    return faults().backing + path;
}

int fail_with_errno()
{
    return -errno;
}

std::int64_t size_of(int fd)
{
    struct stat st {};
    return fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

int fd_of(const fuse_file_info* fi)
{
    return static_cast<int>(fi->fh);
}

// Whether the file behind `fi` holds more than `limit` bytes, a limit set.
bool over(std::int64_t limit, const fuse_file_info* fi)
{
    return limit >= 0 && size_of(fd_of(fi)) > limit;
}

bool is_message_file(std::string_view path)
{
    return path.size() >= 4 && path.substr(path.size() - 4) == ".msg";
}

void* init(fuse_conn_info* /*conn*/, fuse_config* cfg)
{
    // Sizes and names are asked each time, so a cut-back is seen at once.
    cfg->attr_timeout = 0;
    cfg->entry_timeout = 0;
    cfg->negative_timeout = 0;
    return fuse_get_context()->private_data;
}

int fs_getattr(const char* path, struct stat* st, fuse_file_info* fi)
{
    const int done = fi != nullptr ? fstat(fd_of(fi), st) : lstat(real(path).c_str(), st);
    if (done != 0)
        return fail_with_errno();
    if (faults().size_zero && S_ISREG(st->st_mode) && is_message_file(path))
        st->st_size = 0;
    return 0;
}

int fs_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t /*offset*/,
               fuse_file_info* /*fi*/, fuse_readdir_flags /*flags*/)
{
    DIR* dir = opendir(real(path).c_str());
    if (dir == nullptr)
        return fail_with_errno();
    while (const dirent* entry = ::readdir(dir))
        fill(buf, entry->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    closedir(dir);
    return 0;
}

int fs_create(const char* path, mode_t mode, fuse_file_info* fi)
{
    const int fd = open(real(path).c_str(), fi->flags, mode);
    if (fd < 0)
        return fail_with_errno();
    fi->fh = static_cast<std::uint64_t>(fd);
    fi->direct_io = faults().direct_io() ? 1 : 0;
    return 0;
}

// open(2) reads the mode only with O_CREAT.
int fs_open(const char* path, fuse_file_info* fi)
{
    return fs_create(path, 0, fi);
}

int fs_read(const char* /*path*/, char* buf, std::size_t size, off_t offset, fuse_file_info* fi)
{
    Faults& f = faults();
    if (f.read_fails)
        return -EIO;
    if (f.read_fails_once_at >= 0 && offset == f.read_fails_once_at) {
        f.read_fails_once_at = -1;
        return -EIO;
    }
    if (f.read_max >= 0)
        size = std::min(size, static_cast<std::size_t>(f.read_max));
    const ssize_t got = pread(fd_of(fi), buf, size, offset);
    return got < 0 ? fail_with_errno() : static_cast<int>(got);
}

int fs_write(const char* /*path*/, const char* buf, std::size_t size, off_t offset,
             fuse_file_info* fi)
{
    Faults& f = faults();
    if (++f.write_calls == f.write_fails_once_at_call)
        return -EIO;
    const std::int64_t limit = f.write_fails_past;
    if (limit >= 0 && size_of(fd_of(fi)) + static_cast<std::int64_t>(size) > limit)
        return -EDQUOT;
    if (f.write_max >= 0)
        size = std::min(size, static_cast<std::size_t>(f.write_max));
    const ssize_t put = pwrite(fd_of(fi), buf, size, offset);
    return put < 0 ? fail_with_errno() : static_cast<int>(put);
}

int fs_flush(const char* /*path*/, fuse_file_info* fi)
{
    const bool late = over(faults().flush_fails_past, fi) || over(faults().close_fails_past, fi);
    return late ? -EDQUOT : 0;
}

int fs_fsync(const char* /*path*/, int /*datasync*/, fuse_file_info* fi)
{
    if (faults().fsync_einval)
        return -EINVAL;
    if (over(faults().flush_fails_past, fi))
        return -EDQUOT;
    return ::fsync(fd_of(fi)) == 0 ? 0 : fail_with_errno();
}

int fs_release(const char* /*path*/, fuse_file_info* fi)
{
    close(fd_of(fi));
    return 0;
}

int fs_truncate(const char* path, off_t size, fuse_file_info* fi)
{
    const int done =
        fi != nullptr ? ftruncate(fd_of(fi), size) : ::truncate(real(path).c_str(), size);
    return done == 0 ? 0 : fail_with_errno();
}

// Sizes counted in bytes, so that a test can leave room to the byte.
int fs_statfs(const char* /*path*/, struct statvfs* st)
{
    const Faults& f = faults();
    if (f.statfs_fails)
        return -EIO;
    if (f.free_bytes < 0) { // what FUSE answers for a server that does not say
        st->f_bsize = 512;
        st->f_namemax = 255;
        return 0;
    }
    st->f_bsize = 4096;
    st->f_frsize = 1;
    st->f_blocks = fsblkcnt_t{1} << 40;
    st->f_bfree = static_cast<fsblkcnt_t>(f.free_bytes);
    st->f_bavail = static_cast<fsblkcnt_t>(f.free_bytes);
    st->f_namemax = 255;
    return 0;
}

int fs_unlink(const char* path)
{
    return ::unlink(real(path).c_str()) == 0 ? 0 : fail_with_errno();
}

int fs_mkdir(const char* path, mode_t mode)
{
    return ::mkdir(real(path).c_str(), mode) == 0 ? 0 : fail_with_errno();
}

int fs_rename(const char* from, const char* to, unsigned int flags)
{
    if (flags != 0)
        return -EINVAL;
    return ::rename(real(from).c_str(), real(to).c_str()) == 0 ? 0 : fail_with_errno();
}

int fs_flock(const char* /*path*/, fuse_file_info* fi, int op)
{
    if (faults().refuse_locks)
        return -ENOLCK;
    return ::flock(fd_of(fi), op) == 0 ? 0 : fail_with_errno();
}

bool take_number(std::string_view arg, std::string_view name, std::int64_t& into)
{
    if (arg.substr(0, name.size()) != name)
        return false;
    into = std::strtoll(std::string(arg.substr(name.size())).c_str(), nullptr, 10);
    return true;
}

} // namespace

// cppcheck-suppress constParameter
int main(int argc, char* argv[])
{
    // A test that dies takes its file system with it; SIGTERM unmounts.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0)
        return 1;
    Faults chosen;
    std::vector<std::string> places;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--refuse-locks")
            chosen.refuse_locks = true;
        else if (arg == "--fsync-einval")
            chosen.fsync_einval = true;
        else if (arg == "--read-fails")
            chosen.read_fails = true;
        else if (arg == "--size-zero")
            chosen.size_zero = true;
        else if (arg == "--statfs-fails")
            chosen.statfs_fails = true;
        else if (!take_number(arg, "--flush-fails-past=", chosen.flush_fails_past) &&
                 !take_number(arg, "--close-fails-past=", chosen.close_fails_past) &&
                 !take_number(arg, "--write-fails-past=", chosen.write_fails_past) &&
                 !take_number(arg,
                              "--write-fails-once-at-call=", chosen.write_fails_once_at_call) &&
                 !take_number(arg, "--write-max=", chosen.write_max) &&
                 !take_number(arg, "--read-fails-once-at=", chosen.read_fails_once_at) &&
                 !take_number(arg, "--read-max=", chosen.read_max) &&
                 !take_number(arg, "--free-bytes=", chosen.free_bytes))
            places.emplace_back(arg);
    }
    if (places.size() != 2) {
        std::fputs("usage: faulty_fs [KNOB...] BACKING MOUNT\n", stderr);
        return 2;
    }
    chosen.backing = places[0];

    fuse_operations ops{};
    ops.init = init;
    ops.getattr = fs_getattr;
    ops.readdir = fs_readdir;
    ops.create = fs_create;
    ops.open = fs_open;
    ops.read = fs_read;
    ops.write = fs_write;
    ops.flush = fs_flush;
    ops.fsync = fs_fsync;
    ops.release = fs_release;
    ops.truncate = fs_truncate;
    ops.statfs = fs_statfs;
    ops.unlink = fs_unlink;
    ops.mkdir = fs_mkdir;
    ops.rename = fs_rename;
    ops.flock = fs_flock;

    std::string program = argv[0];
    std::string foreground = "-f";
    std::string one_thread = "-s"; // the once-only faults count calls in order
    std::vector<char*> args = {program.data(), foreground.data(), one_thread.data(),
                               places[1].data()};
    return fuse_main(static_cast<int>(args.size()), args.data(), &ops, &chosen);
}
