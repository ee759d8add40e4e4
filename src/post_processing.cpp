// The append of the post-processing section to the input deck.
//
// Each group of the section's text goes out in one write call, so the deck
// grows as the text is produced. A run appends its whole section or
// nothing: it holds a lock on the deck while it appends, and after a failed
// write or an interrupting signal it cuts the deck back to the length it
// found under that lock, on the same descriptor. A section that cannot fit
// is refused before its first byte, rather than written and cut back.
#include "deck_file.h"
#include "deckpost.h"
#include "job_calls.h"
#include "job_life.h"
#include "section.h"
#include "signals.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

// False, with EINTR as the reason in `error`, once a signal asks the run
// to end.
bool uninterrupted(int& error)
{
    if (caught_interruption() == 0)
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
        if (caught_interruption() != 0)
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

// Asks the file system for what it has not yet said about the writes; a
// failure there is a failed write like any other, its reason in `error`.
bool flush_to_disk(int fd, int& error)
{
    if (!reports_failures_late(fd))
        return true;
    while (fsync(fd) != 0) {
        if (errno == EINVAL || errno == EROFS) // nothing to sync: nothing held back
            return true;
        if (errno != EINTR || caught_interruption() != 0) {
            error = errno;
            return false;
        }
    }
    return uninterrupted(error);
}

// Why `size` more bytes will not fit after `length` bytes, or 0: past the
// file-size limit, or past the space `where` (nothing when it could not be
// asked) says is free to this user. A file system that cannot say (some
// FUSE and network ones report no blocks at all) is written to, as any
// other would be.
int room_for(std::uint64_t length, std::uint64_t size, const struct statvfs* where)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        (length > limit.rlim_cur || size > limit.rlim_cur - length))
        return EFBIG;
    if (where != nullptr && where->f_blocks != 0 &&
        size > std::uint64_t{where->f_bavail} * where->f_frsize)
        return ENOSPC;
    return 0;
}

} // namespace

bool ADD_POST_PROCESSING(const std::string& base_name, const char* deck_path,
                         const std::uint32_t& count, NameList variables, NameList node_sets,
                         std::ostream& err, const Job* job)
{
    const Dispositions previous = catch_interruptions();
    // A job's run reads back what killed runs left before it cuts them.
    const int access = job != nullptr ? O_RDWR : O_WRONLY;
    int fd = open(deck_path, access | O_APPEND | O_CLOEXEC);
    // A deck that is not there yet is made only when its section fits.
    int no_room = 0;
    if (fd < 0 && errno == ENOENT) {
        struct statvfs where {};
        const bool asked = statvfs(folder_of(deck_path).c_str(), &where) == 0;
        no_room = room_for(0, section_size(base_name, count, variables, node_sets),
                           asked ? &where : nullptr);
        if (no_room == 0)
            fd = open(deck_path, access | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    }
    if (fd < 0 || no_room != 0) {
        const int error = no_room != 0 ? no_room : errno;
        put_back(previous);
        if (const int signal = caught_interruption(); signal != 0)
            die_of(signal);
        report_failure(err, no_room != 0 ? WRITE_ERROR : OPEN_ERROR, deck_path, error);
        return false;
    }
    // Another run on this deck appends its whole section first; a file
    // system that grants no lock is written without one.
    const bool locked = wait_for_lock(fd);
    // A signal that came while the run waited: it holds no lock, so it must
    // not cut what another run may be writing.
    const bool waited_in_vain = caught_interruption() != 0;
    struct stat before {};
    // Only a regular file can be cut back; a device is just reported.
    bool cuttable = fstat(fd, &before) == 0 && S_ISREG(before.st_mode);

    bool written = false;
    int failure = 0;                // the system's reason the section is not whole
    std::string failed = deck_path; // the file that failed: the deck or the job's record
    std::string why;                // the reason in words, where no system error says it
    // A named job's run heals what killed runs left, then records where
    // its section begins before writing it.
    std::optional<JobStore> store;
    if (!waited_in_vain && cuttable && job != nullptr) {
        store.emplace();
        std::optional<RecordFailure> stopped = open_job_store(*job, deck_path, fd, *store);
        if (!stopped && !job->one_call)
            drop_life(store->folder, job->id);
        if (!stopped)
            stopped = heal_dead_runs(*store, deck_path, fd, locked, err);
        if (stopped) {
            failure = stopped->error;
            failed = stopped->file;
            why = stopped->why;
            store.reset();
        }
        cuttable = fstat(fd, &before) == 0;
    }
    const bool ready = !waited_in_vain && cuttable && failure == 0 && why.empty();
    const std::uint64_t size = ready ? section_size(base_name, count, variables, node_sets) : 0;
    // A section that cannot fit is refused before its first byte.
    if (ready) {
        struct statvfs where {};
        const bool asked = fstatvfs(fd, &where) == 0;
        failure =
            room_for(static_cast<std::uint64_t>(before.st_size), size, asked ? &where : nullptr);
    }
    if (ready && failure == 0 && store) {
        const SectionPlan plan = plan_section(base_name, count, variables, node_sets,
                                              static_cast<std::uint64_t>(before.st_size));
        if (const std::optional<RecordFailure> stopped = record_begun(*store, fd, plan)) {
            failure = stopped->error;
            failed = stopped->file;
        }
    }
    const bool began = !waited_in_vain && failure == 0 && why.empty();
    if (began) {
        const GroupSink to_deck = [fd, &failure](const std::string& group) {
            return send_group(fd, group, failure);
        };
        try {
            written = write_section(to_deck, base_name, count, variables, node_sets) &&
                      (!cuttable || flush_to_disk(fd, failure));
            if (written && store) {
                if (const std::optional<RecordFailure> stopped = record_whole(*store, fd)) {
                    written = false;
                    failure = stopped->error;
                    failed = stopped->file;
                }
            }
        } catch (...) { // memory ran out, say: the section is not whole
            written = false;
            failure = ENOMEM;
        }
    }
    hold_interruptions();
    // The last look: from here on the outcome stands, whatever arrives.
    const int signal = caught_interruption();
    std::optional<int> stuck; // why the deck could not be cut back
    // A run that ends by a signal leaves no section, even a whole one.
    if (began && (!written || signal != 0) && cuttable) {
        if (const int error = cut_file(fd, static_cast<std::uint64_t>(before.st_size)); error != 0)
            stuck = error;
        else if (store)
            record_cut(*store, fd);
    }
    // Some file systems report a lost write only here, too late to cut.
    if (close(fd) != 0 && errno != EINTR && signal == 0) {
        failure = errno;
        written = false;
    }
    // Out of the lock, which a long pruning would otherwise hold.
    if (store) {
        prune_records(store->folder, store->records, job->id);
        prune_life_marks(store->folder, store->records);
    }
    put_back(previous);
    if (signal != 0 && !stuck)
        die_of(signal);
    if (!why.empty()) {
        err << WRITE_ERROR << '\n';
        report_text(err, failed, why);
    } else if (!written || stuck) {
        // Without a failure of its own, the section was lost to a signal.
        report_failure(err, WRITE_ERROR, failed, failure != 0 ? failure : EINTR);
    }
    if (stuck) {
        const std::string line = std::string(RESTORE_ERROR) + " (" + std::strerror(*stuck) + ") !";
        report_failure(err, line, deck_path, *stuck);
    }
    return written && !stuck && why.empty();
}
