// A job's life mark; see job_life.h.
#include "job_life.h"

#include "signals.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// Opens the mark when it is the caller's own regular file, as records are
// trusted; made when `create`.
Descriptor open_mark(const RecordFolder& folder, const std::string& name, bool create)
{
    if (folder.dir.fd < 0 || !folder.distrust.empty())
        return Descriptor();
    // O_NOFOLLOW makes a symbolic link in the mark's place fail to open, and O_NONBLOCK keeps a
    // FIFO there from blocking the call.
    const int flags = (create ? O_RDWR | O_CREAT : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    Descriptor fd(openat(folder.dir.fd, name.c_str(), flags, 0600));
    struct stat mark {};
    // The check is on the opened descriptor, so it covers the very file that will be locked,
    // whatever the name points to by then.
    if (fd.fd >= 0 && (fstat(fd.fd, &mark) != 0 || !file_distrust(mark).empty())) {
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
    // Looked for before open_mark, which creates the mark and would make an ID seen for the first
    // time seem found.
    struct stat there {};
    found = folder.dir.fd >= 0 &&
            fstatat(folder.dir.fd, life_mark_name(id).c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
    mark = open_mark(folder, life_mark_name(id), true);
    if (mark.fd < 0)
        return errno;
    return wait_for_lock(mark.fd) ? 0 : (caught_interruption() != 0 ? EINTR : ENOLCK);
}

Life life_of(const RecordFolder& folder, const std::string& id, bool shared)
{
    struct stat there {};
    if (folder.dir.fd < 0 ||
        fstatat(folder.dir.fd, life_mark_name(id).c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Life::unmarked : Life::unknown;
    if (!shared)
        return Life::unknown;
    const Descriptor mark = open_mark(folder, life_mark_name(id), false);
    if (mark.fd < 0)
        return Life::unknown;
    int result = 0;
    // A shared lock lets several calls ask at once: with exclusive ones, the second would meet the
    // first's lock and report an ended job as running.
    while ((result = flock(mark.fd, LOCK_SH | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (result == 0)
        return Life::ended;
    return errno == EWOULDBLOCK ? Life::running : Life::unknown;
}

void drop_life(const RecordFolder& folder, const std::string& id)
{
    const std::string name = life_mark_name(id);
    const Descriptor mark = open_mark(folder, name, false);
    // The exclusive lock is refused while a run holds the mark or another call is asking about it,
    // and the mark then stays.
    if (mark.fd >= 0 && free_lock(mark.fd))
        unlinkat(folder.dir.fd, name.c_str(), 0);
}

void prune_life_marks(const RecordFolder& folder, const std::vector<StoredRecord>& records)
{
    // The marks are listed among the records, so one list serves both: the entry .ID.alive is
    // dropped only when no entry is named ID.
    for (const StoredRecord& stored : records) {
        const std::string id = life_mark_of(stored.name);
        if (!id.empty() && stored.distrust.empty() && prunable(stored.written) &&
            std::none_of(records.begin(), records.end(),
                         [&id](const StoredRecord& other) { return other.name == id; }))
            drop_life(folder, id);
    }
}
