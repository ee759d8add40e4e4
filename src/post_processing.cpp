// The append of the post-processing section to the input deck.
//
// Each group of the section's text goes out in one write call, so the deck
// grows as the text is produced. A run appends its whole section or
// nothing: it holds a lock on the deck while it appends, and after a failed
// write or an interrupting signal it cuts the deck back to the length it
// found under that lock, on the same descriptor. A section that cannot fit
// is refused before its first byte, rather than written and cut back.
#include "deckpost.h"
#include "job_record.h"
#include "section.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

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

// The signal that asked the run to end while the deck was open, or 0.
volatile std::sig_atomic_t caught_signal = 0;

void note_signal(int signal)
{
    caught_signal = signal;
}

// Whether `signal` is one that a scheduler, a terminal, a limit or a user
// sends to end a run: every asynchronous signal whose default action ends
// the process. SIGPIPE and SIGXFSZ are left out: the tool ignores them, as
// they come with a failed write that it reports.
bool is_interruption(int signal)
{
    switch (signal) {
    case SIGHUP:
    case SIGINT:
    case SIGQUIT:
    case SIGTERM:
    case SIGUSR1:
    case SIGUSR2:
    case SIGXCPU:
    case SIGALRM:
    case SIGVTALRM:
    case SIGPROF:
    case SIGPOLL:
    case SIGPWR:
#ifdef SIGSTKFLT
    case SIGSTKFLT:
#endif
        return true;
    default:
        return signal >= SIGRTMIN && signal <= SIGRTMAX;
    }
}

// The dispositions found at the start, by signal number.
using Dispositions = std::array<struct sigaction, NSIG>;

// Catches each interrupting signal that is not ignored (nohup keeps SIGHUP
// ignored, and so does this); returns the dispositions to put back.
Dispositions catch_interruptions()
{
    caught_signal = 0;
    struct sigaction catcher {};
    catcher.sa_handler = note_signal;
    sigemptyset(&catcher.sa_mask);
    catcher.sa_flags = 0; // no SA_RESTART, so a wait for the lock ends too
    Dispositions previous{};
    for (int signal = 1; signal < NSIG; ++signal) {
        if (!is_interruption(signal))
            continue;
        sigaction(signal, nullptr, &previous[static_cast<std::size_t>(signal)]);
        if (previous[static_cast<std::size_t>(signal)].sa_handler != SIG_IGN)
            sigaction(signal, &catcher, nullptr);
    }
    return previous;
}

// Holds back every interrupting signal from here to the end of the process,
// which then drops any still pending: once the outcome is decided, a signal
// may no longer end the run as if the deck were as it was.
void hold_interruptions()
{
    sigset_t held;
    sigemptyset(&held);
    for (int signal = 1; signal < NSIG; ++signal)
        if (is_interruption(signal))
            sigaddset(&held, signal);
    sigprocmask(SIG_BLOCK, &held, nullptr);
}

void put_back(const Dispositions& previous)
{
    for (int signal = 1; signal < NSIG; ++signal)
        if (is_interruption(signal))
            sigaction(signal, &previous[static_cast<std::size_t>(signal)], nullptr);
}

// Ends the process by `signal`, as it would have ended without the catch.
[[noreturn]] void die_of(int signal)
{
    std::signal(signal, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    sigprocmask(SIG_UNBLOCK, &one, nullptr);
    std::raise(signal);
    // cppcheck-suppress unreachableCode
    std::_Exit(128 + signal);
}

// Waits for the deck's lock; a file system that grants none is written
// without one.
void lock(int fd)
{
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR && caught_signal == 0) {
    }
}

// False, with EINTR as the reason in `error`, once a signal asks the run
// to end.
bool uninterrupted(int& error)
{
    if (caught_signal == 0)
        return true;
    error = EINTR;
    return false;
}

// Sends one group in one write call, continuing a short one where it
// stopped. False, with the reason in `error`, when a write failed or a
// signal asks the run to end.
bool send_group(int fd, const std::string& group, int& error)
{
    std::size_t done = 0;
    while (done < group.size()) {
        if (caught_signal != 0)
            break;
        const ssize_t put = write(fd, group.data() + done, group.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            error = put < 0 ? errno : EIO; // a write that takes nothing gives no reason
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    return uninterrupted(error);
}

} // namespace

// Whether the deck's file system may accept a write and report its failure
// only later, at fsync or close: network and cluster file systems, and FUSE,
// whose server may be one. One fstatfs per run; local ones answer no.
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

namespace {

// Asks the file system for what it has not yet said about the writes; a
// failure there is a failed write like any other, its reason in `error`.
bool settle(int fd, int& error)
{
    if (!reports_failures_late(fd))
        return true;
    while (fsync(fd) != 0) {
        if (errno == EINVAL || errno == EROFS) // nothing to sync: nothing held back
            return true;
        if (errno != EINTR || caught_signal != 0) {
            error = errno;
            return false;
        }
    }
    return uninterrupted(error);
}

// Why `size` more bytes will not fit in a deck of `length` bytes, or 0:
// past the file-size limit, or past the space its file system says is free
// to this user. A file system that cannot say (some FUSE and network ones
// report no blocks at all) is written to, as any other would be.
int room_for(int fd, off_t length, std::uint64_t size)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const auto used = static_cast<std::uint64_t>(length);
        if (used > limit.rlim_cur || size > limit.rlim_cur - used)
            return EFBIG;
    }
    struct statvfs where {};
    if (fstatvfs(fd, &where) == 0 && where.f_blocks != 0 &&
        size > std::uint64_t{where.f_bavail} * where.f_frsize)
        return ENOSPC;
    return 0;
}

// Cuts the deck back to `length`; the reason when it cannot be.
std::optional<int> cut_back(int fd, off_t length)
{
    while (ftruncate(fd, length) != 0)
        if (errno != EINTR)
            return errno;
    return std::nullopt;
}

} // namespace

bool ADD_POST_PROCESSING(const std::string& base_name, const char* deck_path,
                         const std::uint32_t& count, NameList variables, NameList node_sets,
                         std::ostream& err, const Job* job)
{
    const Dispositions previous = catch_interruptions();
    const int fd = open(deck_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int error = errno;
        put_back(previous);
        if (const int signal = caught_signal; signal != 0)
            die_of(signal);
        report_failure(err, OPEN_ERROR, deck_path, error);
        return false;
    }
    // Another run on this deck appends its whole section first.
    lock(fd);
    // A signal that came while the run waited: it holds no lock, so it must
    // not cut what another run may be writing.
    const bool waited_in_vain = caught_signal != 0;
    struct stat before {};
    // Only a regular file can be cut back; a device is just reported.
    const bool cuttable = fstat(fd, &before) == 0 && S_ISREG(before.st_mode);

    bool written = false;
    int failure = 0;                // the system's reason the section is not whole
    std::string failed = deck_path; // the file that failed: the deck or the job's record
    const std::uint64_t size =
        waited_in_vain || !cuttable ? 0 : section_size(base_name, count, variables, node_sets);
    // A section that cannot fit is refused before its first byte.
    if (!waited_in_vain && cuttable)
        failure = room_for(fd, before.st_size, size);
    // A named job's run records where its section begins before writing it.
    std::optional<AppendRecord> record;
    if (!waited_in_vain && cuttable && failure == 0 && job != nullptr) {
        const auto start = static_cast<std::uint64_t>(before.st_size);
        record = record_begun(*job, deck_path, fd, start, start + size, failure, failed);
    }
    const bool began = !waited_in_vain && failure == 0;
    if (began) {
        const GroupSink to_deck = [fd, &failure](const std::string& group) {
            return send_group(fd, group, failure);
        };
        try {
            written = write_section(to_deck, base_name, count, variables, node_sets) &&
                      (!cuttable || settle(fd, failure)) &&
                      (!record || record_whole(*record, fd, failure, failed));
        } catch (...) { // memory ran out, say: the section is not whole
            written = false;
            failure = ENOMEM;
        }
    }
    hold_interruptions();
    // The last look: from here on the outcome stands, whatever arrives.
    const int signal = caught_signal;
    std::optional<int> stuck; // why the deck could not be cut back
    // A run that ends by a signal leaves no section, even a whole one.
    if (began && (!written || signal != 0) && cuttable) {
        stuck = cut_back(fd, before.st_size);
        if (!stuck && record)
            record_cut(*record, fd);
    }
    // Some file systems report a lost write only here, too late to cut.
    if (close(fd) != 0 && errno != EINTR && signal == 0) {
        failure = errno;
        written = false;
    }
    put_back(previous);
    if (signal != 0 && !stuck)
        die_of(signal);
    // Without a failure of its own, the section was lost to a signal.
    if (!written || stuck)
        report_failure(err, WRITE_ERROR, failed, failure != 0 ? failure : EINTR);
    if (stuck) {
        const std::string line = std::string(RESTORE_ERROR) + " (" + std::strerror(*stuck) + ") !";
        report_failure(err, line, deck_path, *stuck);
    }
    return written && !stuck;
}
