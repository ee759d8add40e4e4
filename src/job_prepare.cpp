// The calls of a job before its solver and after its post-processing,
// and the taking out on purpose; see deckpost.h.
#include "job_calls.h"
#include "job_life.h"
#include "signals.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

enum class Purpose { prepare, take_out, finish };

// The refusal's line: what was found, and what to do.
void refuse(std::ostream& err, const char* deck_path, const Job& job, const Decision& decision,
            const std::string& record_path)
{
    const JobRecord* own =
        decision.own != nullptr && decision.own->record ? &*decision.own->record : nullptr;
    const std::string bytes =
        own == nullptr ? "" : bytes_text(own->section.start, own->section.end());
    const std::string section = "job " + job.id + "'s section (" + bytes + ")";
    const std::string then_remove = ", then remove " + record_path;
    err << "deckpost: " << deck_path << ": ";
    switch (decision.verdict) {
    case Verdict::take:
    case Verdict::take_out:
        break;
    case Verdict::refuse_untrusted:
        err << "the record " << record_path << " is not trusted (" << decision.detail
            << "); check the deck" << then_remove;
        break;
    case Verdict::refuse_torn:
        err << "the record " << record_path << " cannot be read; check the deck" << then_remove;
        break;
    case Verdict::refuse_old_format:
        err << "the record " << record_path << ", of deckpost 0.2.0, cannot prove " << section
            << "; take that section out by hand if it is there" << then_remove;
        break;
    case Verdict::refuse_followed:
        err << section << " is followed by bytes it did not write (" << decision.detail
            << "); take that section out by hand" << then_remove;
        break;
    case Verdict::refuse_changed:
        err << section
            << " is not what it wrote: its bytes changed; take out by hand what "
               "is left of it"
            << then_remove;
        break;
    case Verdict::refuse_shortened:
        err << "the deck ends at or before where " << section
            << " began, so bytes before it were taken out; check the deck" << then_remove;
        break;
    case Verdict::refuse_touched:
        err << section
            << " is intact, but the deck changed since it was written (its times, its mode, "
               "the file, or bytes before the section); check the deck, then take the section "
               "out with: deckpost --job="
            << job.id << " --take-out " << deck_path;
        break;
    case Verdict::refuse_killed:
        err << "job " << job.id << "'s run was killed appending from byte "
            << (own == nullptr ? 0 : own->section.start) << ", and " << decision.detail
            << "; take out by hand what it wrote" << then_remove;
        break;
    }
    err << '\n' << std::flush;
}

// Waits for the deck's lock, ending the process by a signal that comes
// meanwhile; false when the file system grants none.
bool lock_or_die(int fd, const Dispositions& previous)
{
    const bool locked = wait_for_lock(fd);
    if (const int signal = caught_interruption(); signal != 0) {
        put_back(previous);
        die_of(signal);
    }
    return locked;
}

// Takes out the whole sections at the deck's end that jobs whose runs
// ended unfinished left there (see plan_leftovers), each after its intent
// is recorded, and says so.
std::optional<RecordFailure> take_out_leftovers(JobStore& store, const char* deck_path, int fd,
                                                std::ostream& err)
{
    struct stat deck {};
    if (fstat(fd, &deck) != 0)
        return RecordFailure{deck_path, errno, ""};
    const bool shared = locks_reach_other_nodes(fd);
    // The job's own mark is this call's: an earlier run of its ID has ended
    // when it left one.
    const auto ended = [&store, shared](const std::string& id) {
        if (id == store.job.id && store.job.one_call)
            return store.job.marked_before && shared;
        return life_of(store.folder, id, shared) == Life::ended;
    };
    const std::vector<Leftover> leftovers =
        plan_leftovers(store.job, store.records, static_cast<std::uint64_t>(deck.st_size),
                       deck.st_nlink > 1, ended, prover_of(fd));
    for (const Leftover& one : leftovers) {
        const std::optional<DeckIdentity> before = identity_of(fd);
        if (!before)
            return RecordFailure{deck_path, errno, ""};
        const auto stored =
            std::find_if(store.records.begin(), store.records.end(),
                         [&one](const StoredRecord& s) { return s.name == one.id; });
        // Where the section now begins, and, as the step that adds no byte,
        // the deck just before the cut: bytes before it may have changed.
        JobRecord taking = *stored->record;
        taking.state = RecordState::taking;
        taking.section.start = one.from;
        taking.origin = *before;
        taking.deck = *before;
        if (std::optional<RecordFailure> failed = keep_record(store, taking))
            return failed;
        if (const int error = cut_deck(store, fd, one.from); error != 0)
            return RecordFailure{deck_path, error, ""};
        if (std::optional<RecordFailure> failed = record_now(store, fd, taking, RecordState::cut))
            return failed;
        err << "deckpost: " << deck_path << ": job " << one.id << "'s section ("
            << bytes_text(one.from, one.to) << ") taken out: its run ended before it finished\n"
            << std::flush;
    }
    return std::nullopt;
}

// Marks the job's whole section finished, so that it stays.
int mark_finished(const char* deck_path, int fd, JobStore& store, std::ostream& err)
{
    const auto own =
        std::find_if(store.records.begin(), store.records.end(),
                     [&store](const StoredRecord& s) { return s.name == store.job.id; });
    const JobRecord* record = own == store.records.end() ? nullptr : trusted_record(*own);
    if (record == nullptr || record->state != RecordState::whole ||
        record->attempt != store.job.attempt) {
        err << "deckpost: " << deck_path << ": job " << store.job.id
            << " has no whole section of this attempt to mark finished\n"
            << std::flush;
        return 1;
    }
    if (const std::optional<RecordFailure> failed =
            record_now(store, fd, *record, RecordState::finished)) {
        report_reason(err, failed->file, failed->error);
        return 1;
    }
    return 0;
}

// The call before the solver, the taking out on purpose, or the mark of
// the job's end, under the deck's lock.
int prepare_locked(const char* deck_path, int fd, const Job& job, bool locked, Purpose purpose,
                   JobStore& store, std::ostream& err)
{
    const bool on_purpose = purpose == Purpose::take_out;
    if (const std::optional<RecordFailure> failed = open_job_store(job, deck_path, fd, store)) {
        if (!failed->why.empty()) {
            refuse_folder(err, store.folder);
            return 2;
        }
        report_reason(err, failed->file, failed->error);
        return 1;
    }
    std::optional<RecordFailure> stopped = heal_dead_runs(store, deck_path, fd, locked, err);
    if (!stopped && purpose == Purpose::prepare && locked)
        stopped = take_out_leftovers(store, deck_path, fd, err);
    // After the look above, which may find an earlier run of the ID ended.
    if (!job.one_call)
        drop_life(store.folder, job.id);
    if (stopped) {
        report_reason(err, stopped->file, stopped->error);
        return 1;
    }
    if (purpose == Purpose::finish)
        return mark_finished(deck_path, fd, store, err);
    struct stat deck {};
    if (fstat(fd, &deck) != 0) {
        report_reason(err, deck_path, errno);
        return 1;
    }
    const std::optional<DeckIdentity> identity = identity_of(fd);
    if (!identity) {
        report_reason(err, deck_path, errno);
        return 1;
    }
    const DeckIdentity now = *identity;
    const Decision decision =
        decide_own(job, store.records, now, deck.st_nlink > 1, on_purpose, prover_of(fd));
    const std::string record_path = store.folder.shown + "/" + job.id;
    if (decision.verdict != Verdict::take && decision.verdict != Verdict::take_out) {
        refuse(err, deck_path, job, decision, record_path);
        return 2;
    }
    if (decision.verdict == Verdict::take) {
        if (on_purpose) {
            err << "deckpost: " << deck_path << ": job " << job.id
                << " has no section in the deck; nothing taken out\n"
                << std::flush;
            return 0;
        }
        const JobRecord prepared{
            job.id, job.attempt, RecordState::prepared, {}, origin_for(store, now), now, 2};
        if (const std::optional<RecordFailure> failed = keep_record(store, prepared)) {
            report_reason(err, failed->file, failed->error);
            return 1;
        }
        return 0;
    }
    // The intent first: stopped anywhere after it, the next call finishes
    // the cut rather than taking the shorter deck for another's doing.
    const JobRecord& own = *decision.own->record;
    const std::uint32_t attempt = on_purpose ? own.attempt : job.attempt;
    const bool cut_already = deck.st_size == static_cast<off_t>(own.section.start);
    if (!cut_already) {
        const JobRecord taking{job.id, attempt, RecordState::taking, own.section, own.origin,
                               now,    2};
        if (const std::optional<RecordFailure> failed = keep_record(store, taking)) {
            report_reason(err, failed->file, failed->error);
            return 1;
        }
        if (const int error = cut_deck(store, fd, own.section.start); error != 0) {
            report_reason(err, deck_path, error);
            return 1;
        }
    }
    const std::optional<DeckIdentity> after = identity_of(fd);
    if (!after) {
        report_reason(err, deck_path, errno);
        return 1;
    }
    const JobRecord cut{job.id, attempt, RecordState::cut, own.section, own.origin, *after, 2};
    if (const std::optional<RecordFailure> failed = keep_record(store, cut)) {
        report_reason(err, failed->file, failed->error);
        return 1;
    }
    err << "deckpost: " << deck_path << ": job " << job.id << "'s section ("
        << bytes_text(own.section.start, own.section.end()) << ") taken out\n"
        << std::flush;
    return 0;
}

int job_call(const char* deck_path, const Job& job, Purpose purpose, std::ostream& err)
{
    // Never created here: a job without its deck must not reach the solver.
    Descriptor fd(open(deck_path, O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.fd < 0) {
        const int error = errno;
        // A folder, or a FIFO without a reader, fails to open at all.
        struct stat deck {};
        if (stat(deck_path, &deck) == 0 && !S_ISREG(deck.st_mode)) {
            refuse_not_regular(err, deck_path);
            return 2;
        }
        report_reason(err, deck_path, error);
        return error == ENOENT ? 2 : 1;
    }
    struct stat deck {};
    if (fstat(fd.fd, &deck) != 0) {
        report_reason(err, deck_path, errno);
        return 1;
    }
    if (!S_ISREG(deck.st_mode)) {
        refuse_not_regular(err, deck_path);
        return 2;
    }
    // A signal may end the call while it waits; once it holds the lock,
    // the call finishes what it does to the deck first.
    const Dispositions previous = catch_interruptions();
    const bool locked = lock_or_die(fd.fd, previous);
    JobStore store;
    int status = prepare_locked(deck_path, fd.fd, job, locked, purpose, store, err);
    const int open_fd = fd.fd;
    fd.fd = -1;
    if (close(open_fd) != 0 && errno != EINTR && status == 0) {
        report_reason(err, deck_path, errno);
        status = 1;
    }
    // Out of the lock, which a long pruning would otherwise hold.
    prune_records(store.folder, store.records, job.id);
    prune_life_marks(store.folder, store.records);
    put_back(previous);
    if (const int signal = caught_interruption(); signal != 0) {
        // The job is marked finished: it is done, and a signal now changes
        // nothing, as after a whole append.
        if (purpose == Purpose::finish && status == 0) {
            hold_interruptions();
            return status;
        }
        die_of(signal);
    }
    return status;
}

} // namespace

int PREPARE_DECK(const char* deck_path, const Job& job, std::ostream& err)
{
    return job_call(deck_path, job, Purpose::prepare, err);
}

int TAKE_OUT_SECTION(const char* deck_path, const Job& job, std::ostream& err)
{
    return job_call(deck_path, job, Purpose::take_out, err);
}

int MARK_FINISHED(const char* deck_path, const Job& job, std::ostream& err)
{
    return job_call(deck_path, job, Purpose::finish, err);
}
