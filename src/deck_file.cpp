// Files beside the deck, on descriptors; see deck_file.h.
#include "deck_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <string_view>
#include <vector>

namespace {

// File systems that <linux/magic.h> leaves out, or that older copies of it
// lack, with the source of each number.
#ifndef CIFS_SUPER_MAGIC
#define CIFS_SUPER_MAGIC 0xFF534D42 // newer <linux/magic.h>
#endif
#ifndef SMB2_SUPER_MAGIC
#define SMB2_SUPER_MAGIC 0xFE534D42 // newer <linux/magic.h>
#endif
#ifndef FUSE_SUPER_MAGIC
#define FUSE_SUPER_MAGIC 0x65735546 // newer <linux/magic.h>
#endif
#ifndef AFS_FS_MAGIC
#define AFS_FS_MAGIC 0x6B414653 // the kAFS client; <linux/magic.h>
#endif
#ifndef OCFS2_SUPER_MAGIC
#define OCFS2_SUPER_MAGIC 0x7461636f // <linux/magic.h>
#endif
#ifndef V9FS_MAGIC
#define V9FS_MAGIC 0x01021997 // <linux/magic.h>
#endif
constexpr std::uint32_t LUSTRE_MAGIC = 0x0BD00BD0;   // Lustre's lustre_user.h, LL_SUPER_MAGIC
constexpr std::uint32_t GPFS_MAGIC = 0x47504653;     // coreutils' stat.c, S_MAGIC_GPFS ("GPFS")
constexpr std::uint32_t BEEGFS_MAGIC = 0x19830326;   // coreutils' stat.c, S_MAGIC_FHGFS
constexpr std::uint32_t PANFS_MAGIC = 0xAAD7AAEA;    // coreutils' stat.c, S_MAGIC_PANFS
constexpr std::uint32_t ORANGEFS_MAGIC = 0x20030528; // Linux fs/orangefs, ORANGEFS_SUPER_MAGIC
constexpr std::uint32_t GFS2_MAGIC = 0x01161970;     // Linux gfs2_ondisk.h, GFS2_MAGIC

constexpr std::size_t RANDOM_DIGITS = 16;

// 16 hexadecimal digits nobody can guess; the clock and the process stand
// in where the kernel has no getrandom.
std::string random_digits()
{
    unsigned char bytes[RANDOM_DIGITS / 2] = {};
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        struct timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const auto mix = static_cast<std::uint64_t>(now.tv_nsec) ^
                         (static_cast<std::uint64_t>(now.tv_sec) << 30) ^
                         (static_cast<std::uint64_t>(getpid()) << 44);
        for (std::size_t i = 0; i < sizeof bytes; ++i)
            bytes[i] = static_cast<unsigned char>(mix >> (8 * i));
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string digits;
    for (const unsigned char b : bytes) {
        digits += HEX[b >> 4];
        digits += HEX[b & 15];
    }
    return digits;
}

int reason_or_io(int error)
{
    return error != 0 ? error : EIO;
}

} // namespace

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept
{
    if (this != &other) {
        if (fd >= 0)
            close(fd);
        fd = other.fd;
        other.fd = -1;
    }
    return *this;
}

Descriptor::~Descriptor()
{
    if (fd >= 0)
        close(fd);
}

std::string folder_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

int write_all(int fd, std::string_view text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t put = write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            return reason_or_io(errno);
        if (put == 0) // a write that takes nothing gives no reason
            return EIO;
        done += static_cast<std::size_t>(put);
    }
    return 0;
}

int sync_file(int fd)
{
    while (fsync(fd) != 0) {
        if (errno == EINVAL || errno == EROFS)
            return 0;
        if (errno != EINTR)
            return reason_or_io(errno);
    }
    return 0;
}

int lock_file(int fd)
{
    return flock(fd, LOCK_EX) == 0 ? 0 : reason_or_io(errno);
}

int cut_file(int fd, std::uint64_t length)
{
    while (ftruncate(fd, static_cast<off_t>(length)) != 0)
        if (errno != EINTR)
            return reason_or_io(errno);
    return 0;
}

int read_at(int fd, std::uint64_t offset, std::size_t size, std::string& into)
{
    into.resize(size);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = pread(fd, &into[got], size - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return reason_or_io(errno);
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    into.resize(got);
    return 0;
}

bool reports_failures_late(int fd)
{
    struct statfs where {};
    if (fstatfs(fd, &where) != 0)
        return false;
    // f_type's width differs between architectures; the magics are 32 bits.
    switch (static_cast<std::uint32_t>(where.f_type)) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case CIFS_SUPER_MAGIC:
    case SMB2_SUPER_MAGIC:
    case FUSE_SUPER_MAGIC: // GlusterFS, sshfs, s3fs and the like
    case CEPH_SUPER_MAGIC:
    case AFS_SUPER_MAGIC:
    case AFS_FS_MAGIC:
    case V9FS_MAGIC:
    case CODA_SUPER_MAGIC:
    case OCFS2_SUPER_MAGIC:
    case LUSTRE_MAGIC:
    case GPFS_MAGIC:
    case BEEGFS_MAGIC:
    case PANFS_MAGIC:
    case ORANGEFS_MAGIC:
    case GFS2_MAGIC:
        return true;
    default:
        return false;
    }
}

std::string mount_options_in(std::string_view table, dev_t dev)
{
    // Each line: ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [TAGS...] - TYPE
    // SOURCE SUPER_OPTIONS.
    const std::string wanted = std::to_string(major(dev)) + ':' + std::to_string(minor(dev));
    for (std::size_t at = 0; at < table.size();) {
        std::size_t end = table.find('\n', at);
        if (end == std::string_view::npos)
            end = table.size();
        std::vector<std::string_view> fields;
        const std::string_view line = table.substr(at, end - at);
        for (std::size_t from = 0; from < line.size();) {
            const std::size_t space = std::min(line.find(' ', from), line.size());
            fields.push_back(line.substr(from, space - from));
            from = space + 1;
        }
        at = end + 1;
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 6 || fields[2] != wanted || fields.end() - dash < 4)
            continue;
        std::string all = ",";
        all.append(fields[5]);
        all += ',';
        all.append(dash[3]);
        all += ',';
        return all;
    }
    return ",";
}

namespace {

std::string mount_options(dev_t dev)
{
    std::string table;
    if (const Descriptor mounts(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
        mounts.fd >= 0) {
        char buffer[16384];
        ssize_t got = 0;
        while ((got = read(mounts.fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))
            if (got > 0)
                table.append(buffer, static_cast<std::size_t>(got));
    }
    return mount_options_in(table, dev);
}

bool has_option(const std::string& options, const char* option)
{
    return options.find(std::string(",") + option + ",") != std::string::npos;
}

} // namespace

bool locks_reach_other_nodes(int fd)
{
    struct statfs where {};
    struct stat file {};
    if (fstatfs(fd, &where) != 0 || fstat(fd, &file) != 0)
        return false;
    // Read only for the file systems whose options say it, and once.
    std::optional<std::string> options;
    const auto has = [&options, &file](const char* option) {
        if (!options)
            options = mount_options(file.st_dev);
        return has_option(*options, option);
    };
    switch (static_cast<std::uint32_t>(where.f_type)) {
    case NFS_SUPER_MAGIC:
        return !has("nolock") && !has("local_lock=flock") && !has("local_lock=all");
    case LUSTRE_MAGIC:
        return has("flock");
    case SMB_SUPER_MAGIC:
    case CIFS_SUPER_MAGIC:
    case SMB2_SUPER_MAGIC:
        return !has("nobrl");
    case OCFS2_SUPER_MAGIC:
    case GFS2_MAGIC:
        return !has("localflocks");
    case CEPH_SUPER_MAGIC:
    case GPFS_MAGIC:
        return true;
    // Locks kept by each node alone, or a file system that does not say.
    case FUSE_SUPER_MAGIC:
    case AFS_SUPER_MAGIC:
    case AFS_FS_MAGIC:
    case V9FS_MAGIC:
    case CODA_SUPER_MAGIC:
    case BEEGFS_MAGIC:
    case PANFS_MAGIC:
    case ORANGEFS_MAGIC:
        return false;
    default: // one node's own disk: its locks are all there are
        return true;
    }
}

int replace_file(int dir, const std::string& name, std::string_view text, bool durable)
{
    std::string temporary;
    int fd = -1;
    int error = 0;
    // Made 0600 whatever the umask, with no chmod, which some file systems
    // do not implement.
    const mode_t mask = umask(077);
    // A name taken already is someone else's file, never opened: try another.
    for (int tries = 0; fd < 0 && error == 0 && tries < 8; ++tries) {
        temporary = "." + name + "." + random_digits();
        fd = openat(dir, temporary.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            error = reason_or_io(errno);
    }
    umask(mask);
    if (error != 0)
        return error;
    if (fd < 0)
        return EEXIST;
    error = write_all(fd, text);
    if (error == 0 && durable)
        error = sync_file(fd);
    if (close(fd) != 0 && error == 0 && errno != EINTR)
        error = reason_or_io(errno);
    if (error == 0 && renameat(dir, temporary.c_str(), dir, name.c_str()) != 0)
        error = reason_or_io(errno);
    if (error != 0) {
        unlinkat(dir, temporary.c_str(), 0);
        return error;
    }
    // The rename stands whatever the folder's sync says; the sync only asks
    // that it outlive a crash of the server, which not every one can promise.
    if (durable)
        sync_file(dir);
    return 0;
}

bool is_temporary_name(std::string_view name)
{
    if (name.size() < RANDOM_DIGITS + 3 || name.front() != '.')
        return false;
    const std::size_t dot = name.size() - RANDOM_DIGITS - 1;
    if (name[dot] != '.')
        return false;
    for (std::size_t i = dot + 1; i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}
