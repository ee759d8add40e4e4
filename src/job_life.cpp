// A job's life mark; see job_life.h.
#include "job_life.h"

#include "signals.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace {

constexpr std::string_view SUFFIX = ".alive";

std::string mark_name(const std::string& id)
{
    return "." + id + std::string(SUFFIX);
}

// Opens the mark when it is the caller's own regular file, as records are
// trusted; made when `create`.
Descriptor open_mark(const RecordFolder& folder, const std::string& name, bool create)
{
    if (folder.dir.fd < 0 || !folder.distrust.empty())
        return Descriptor();
    const int flags = (create ? O_RDWR | O_CREAT : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    Descriptor fd(openat(folder.dir.fd, name.c_str(), flags, 0600));
    struct stat mark {};
    if (fd.fd >= 0 &&
        (fstat(fd.fd, &mark) != 0 || !S_ISREG(mark.st_mode) || mark.st_uid != geteuid() ||
         mark.st_nlink != 1 || (mark.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
        errno = EPERM;
        return Descriptor();
    }
    return fd;
}

// Takes the mark's lock at once, when free: then its job has ended.
bool free_lock(int fd)
{
    int result = 0;
    while ((result = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    return result == 0;
}

} // namespace

int hold_life(const RecordFolder& folder, const std::string& id, Descriptor& mark, bool& found)
{
    struct stat there {};
    found = folder.dir.fd >= 0 &&
            fstatat(folder.dir.fd, mark_name(id).c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
    mark = open_mark(folder, mark_name(id), true);
    if (mark.fd < 0)
        return errno;
    return wait_for_lock(mark.fd) ? 0 : (caught_interruption() != 0 ? EINTR : ENOLCK);
}

Life life_of(const RecordFolder& folder, const std::string& id, bool shared)
{
    struct stat there {};
    if (folder.dir.fd < 0 ||
        fstatat(folder.dir.fd, mark_name(id).c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Life::unmarked : Life::unknown;
    if (!shared)
        return Life::unknown;
    const Descriptor mark = open_mark(folder, mark_name(id), false);
    if (mark.fd < 0)
        return Life::unknown;
    int result = 0;
    while ((result = flock(mark.fd, LOCK_SH | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (result == 0)
        return Life::ended;
    return errno == EWOULDBLOCK ? Life::running : Life::unknown;
}

void drop_life(const RecordFolder& folder, const std::string& id)
{
    const std::string name = mark_name(id);
    const Descriptor mark = open_mark(folder, name, false);
    if (mark.fd >= 0 && free_lock(mark.fd))
        unlinkat(folder.dir.fd, name.c_str(), 0);
}

void prune_life_marks(const RecordFolder& folder, const std::vector<StoredRecord>& records)
{
    if (folder.dir.fd < 0 || !folder.distrust.empty())
        return;
    const int listed = openat(folder.dir.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = listed < 0 ? nullptr : fdopendir(listed);
    if (listing == nullptr) {
        if (listed >= 0)
            close(listed);
        return;
    }
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    constexpr time_t WEEK = time_t{7} * 24 * 3600;
    std::vector<std::string> old;
    while (const dirent* entry = readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name.size() <= SUFFIX.size() + 1 || name.front() != '.' ||
            name.substr(name.size() - SUFFIX.size()) != SUFFIX)
            continue;
        const std::string id(name.substr(1, name.size() - SUFFIX.size() - 1));
        struct stat mark {};
        if (!valid_job_id(id) ||
            std::any_of(records.begin(), records.end(),
                        [&id](const StoredRecord& stored) { return stored.name == id; }) ||
            fstatat(folder.dir.fd, entry->d_name, &mark, AT_SYMLINK_NOFOLLOW) != 0 ||
            now.tv_sec - mark.st_mtim.tv_sec < WEEK)
            continue;
        old.push_back(id);
    }
    closedir(listing);
    for (const std::string& id : old)
        drop_life(folder, id);
}
