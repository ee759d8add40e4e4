// faulty_fs [--flush-fails-past=N] [--write-fails-past=N] [--refuse-locks] BACKING MOUNT
//
// A FUSE file system in the foreground that passes every call through to
// the folder BACKING and fails the way network file systems do: writes
// accepted and the error (EDQUOT) given only at flush or fsync once a file
// holds more than N bytes, or at the write that takes it past N bytes; locks
// refused with ENOLCK.
#define FUSE_USE_VERSION 35
#include <fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
    std::int64_t write_fails_past = -1;
    bool refuse_locks = false;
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

// Whether the file behind `fi` holds more than a late-error limit allows.
bool over_late_limit(const fuse_file_info* fi)
{
    const std::int64_t limit = faults().flush_fails_past;
    return limit >= 0 && size_of(fd_of(fi)) > limit;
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
    return done == 0 ? 0 : fail_with_errno();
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
    return 0;
}

// open(2) reads the mode only with O_CREAT.
int fs_open(const char* path, fuse_file_info* fi)
{
    return fs_create(path, 0, fi);
}

int fs_read(const char* /*path*/, char* buf, std::size_t size, off_t offset, fuse_file_info* fi)
{
    const ssize_t got = pread(fd_of(fi), buf, size, offset);
    return got < 0 ? fail_with_errno() : static_cast<int>(got);
}

int fs_write(const char* /*path*/, const char* buf, std::size_t size, off_t offset,
             fuse_file_info* fi)
{
    const std::int64_t limit = faults().write_fails_past;
    if (limit >= 0 && size_of(fd_of(fi)) + static_cast<std::int64_t>(size) > limit)
        return -EDQUOT;
    const ssize_t put = pwrite(fd_of(fi), buf, size, offset);
    return put < 0 ? fail_with_errno() : static_cast<int>(put);
}

int fs_flush(const char* /*path*/, fuse_file_info* fi)
{
    return over_late_limit(fi) ? -EDQUOT : 0;
}

int fs_fsync(const char* /*path*/, int /*datasync*/, fuse_file_info* fi)
{
    if (over_late_limit(fi))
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

int fs_unlink(const char* path)
{
    return ::unlink(real(path).c_str()) == 0 ? 0 : fail_with_errno();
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
    Faults chosen;
    std::vector<std::string> places;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--refuse-locks")
            chosen.refuse_locks = true;
        else if (!take_number(arg, "--flush-fails-past=", chosen.flush_fails_past) &&
                 !take_number(arg, "--write-fails-past=", chosen.write_fails_past))
            places.emplace_back(arg);
    }
    if (places.size() != 2) {
        std::fputs("usage: faulty_fs [--flush-fails-past=N] [--write-fails-past=N] "
                   "[--refuse-locks] BACKING MOUNT\n",
                   stderr);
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
    ops.unlink = fs_unlink;
    ops.flock = fs_flock;

    std::string program = argv[0];
    std::string foreground = "-f";
    std::vector<char*> args = {program.data(), foreground.data(), places[1].data()};
    return fuse_main(static_cast<int>(args.size()), args.data(), &ops, &chosen);
}
