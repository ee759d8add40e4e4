// A job's calls on its deck; see job_calls.h and deckpost.h. Every call
// works under the deck's lock, heals what killed runs left, and cuts only
// bytes it has read back and found to be the section a record planned.
#include "job_calls.h"

#include "job_life.h"
#include "section.h"
#include "signals.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace {

enum class Purpose { prepare, take_out, finish };

constexpr std::size_t PROOF_CHUNK = std::size_t{64} << 10;

Prover prover_of(int fd)
{
    return
        [fd](const SectionPlan& plan, std::uint64_t end) { return prove_section(fd, plan, end); };
}

// Cuts the deck to `length`, synced where its file system reports late.
int cut_deck(const JobStore& store, int fd, std::uint64_t length)
{
    const int error = cut_file(fd, length);
    return error == 0 && store.durable ? sync_file(fd) : error;
}

// Where the deck was before the job's bytes: carried over from the job's
// record when that says the job had none in it and nothing since changed
// the deck but recorded steps that added none.
DeckIdentity origin_for(const JobStore& store, const DeckIdentity& now)
{
    for (const StoredRecord& stored : store.records) {
        const JobRecord* own = trusted_record(stored);
        if (own != nullptr && own->job == store.job.id && own->format == 2 &&
            (own->state == RecordState::prepared || own->state == RecordState::cut) &&
            explained(own->deck, now, store.records))
            return own->origin;
    }
    return now;
}

// Writes `record` as the job's, and keeps it as the folder's in memory.
std::optional<RecordFailure> keep(JobStore& store, const JobRecord& record)
{
    if (const int error = write_record(store.folder, record, store.durable); error != 0)
        return RecordFailure{store.folder.shown + "/" + record.job, error, ""};
    auto stored = std::find_if(store.records.begin(), store.records.end(),
                               [&record](const StoredRecord& s) { return s.name == record.job; });
    if (stored == store.records.end())
        stored = store.records.insert(stored, {record.job, "", record, {}});
    stored->distrust.clear();
    stored->record = record;
    clock_gettime(CLOCK_REALTIME, &stored->written);
    if (record.job == store.job.id)
        store.current = record;
    return std::nullopt;
}

std::string bytes_text(std::uint64_t from, std::uint64_t to)
{
    return "bytes " + std::to_string(from) + " to " + std::to_string(to);
}

void refuse_not_regular(std::ostream& err, const char* deck_path)
{
    err << "deckpost: " << deck_path << ": not a regular file; a job's deck must be one\n"
        << std::flush;
}

void refuse_folder(std::ostream& err, const RecordFolder& folder)
{
    err << "deckpost: " << folder.shown << ": record folder not trusted (" << folder.distrust
        << "); check it, then remove it\n"
        << std::flush;
}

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
    const auto ended = [&store, shared](const std::string& id) {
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
        if (std::optional<RecordFailure> failed = keep(store, taking))
            return failed;
        if (const int error = cut_deck(store, fd, one.from); error != 0)
            return RecordFailure{deck_path, error, ""};
        JobRecord cut = taking;
        cut.state = RecordState::cut;
        const std::optional<DeckIdentity> after = identity_of(fd);
        if (!after)
            return RecordFailure{deck_path, errno, ""};
        cut.deck = *after;
        if (std::optional<RecordFailure> failed = keep(store, cut))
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
    JobRecord finished = *record;
    finished.state = RecordState::finished;
    const std::optional<DeckIdentity> now = identity_of(fd);
    if (!now) {
        report_reason(err, deck_path, errno);
        return 1;
    }
    finished.deck = *now;
    if (const std::optional<RecordFailure> failed = keep(store, finished)) {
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
    if (!job.one_call)
        drop_life(store.folder, job.id);
    std::optional<RecordFailure> stopped = heal_dead_runs(store, deck_path, fd, locked, err);
    if (!stopped && purpose == Purpose::prepare && locked)
        stopped = take_out_leftovers(store, deck_path, fd, err);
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
        if (const std::optional<RecordFailure> failed = keep(store, prepared)) {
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
        if (const std::optional<RecordFailure> failed = keep(store, taking)) {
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
    if (const std::optional<RecordFailure> failed = keep(store, cut)) {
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
    if (const int signal = caught_interruption(); signal != 0)
        die_of(signal);
    return status;
}

std::string utc(const struct timespec& when)
{
    struct tm parts {};
    char text[32] = "-";
    if (gmtime_r(&when.tv_sec, &parts) != nullptr)
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

} // namespace

Bytes prove_section(int fd, const SectionPlan& plan, std::uint64_t end)
{
    if (end < plan.start)
        return Bytes::elsewhere;
    const std::uint64_t have = end - plan.start;
    const std::uint64_t compared = std::min(have, plan.size);
    std::uint64_t done = 0;
    std::string chunk;
    std::size_t used = 0;
    bool same = true;
    const GroupSink check = [&](const std::string& group) {
        std::size_t at = 0;
        while (at < group.size() && done < compared) {
            if (used == chunk.size()) {
                const auto want =
                    static_cast<std::size_t>(std::min<std::uint64_t>(PROOF_CHUNK, compared - done));
                if (read_at(fd, plan.start + done, want, chunk) != 0 || chunk.empty()) {
                    same = false;
                    return false;
                }
                used = 0;
            }
            const auto n = static_cast<std::size_t>(
                std::min<std::uint64_t>({group.size() - at, chunk.size() - used, compared - done}));
            if (group.compare(at, n, chunk, used, n) != 0) {
                same = false;
                return false;
            }
            at += n;
            used += n;
            done += n;
        }
        return done < compared;
    };
    if (compared > 0)
        write_section(check, plan.base_name, plan.count, plan.variables, plan.node_sets);
    if (!same || done < compared)
        return Bytes::elsewhere;
    if (have < plan.size)
        return Bytes::beginning;
    return have == plan.size ? Bytes::whole : Bytes::followed;
}

std::optional<RecordFailure> open_job_store(const Job& job, const char* deck_path, int fd,
                                            JobStore& store)
{
    store.job = job;
    store.deck_path = deck_path;
    if (const int error = open_record_folder(deck_path, fd, true, store.folder); error != 0)
        return RecordFailure{store.folder.shown.empty() ? deck_path : store.folder.shown, error,
                             ""};
    if (!store.folder.distrust.empty())
        return RecordFailure{store.folder.shown, 0,
                             "record folder not trusted (" + store.folder.distrust + ")"};
    if (const int error = read_records(store.folder, store.records); error != 0)
        return RecordFailure{store.folder.shown, error, ""};
    store.durable = reports_failures_late(fd);
    return std::nullopt;
}

std::optional<RecordFailure> heal_dead_runs(JobStore& store, const char* deck_path, int fd,
                                            bool locked, std::ostream& err)
{
    struct stat deck {};
    const std::optional<DeckIdentity> identity = identity_of(fd);
    if (!identity || fstat(fd, &deck) != 0)
        return RecordFailure{deck_path, errno, ""};
    // A record of another file, since put in the deck's place (its inode
    // number given again, too), says nothing of this one's bytes: not even
    // that they are a killed run's.
    std::vector<StoredRecord> of_this_file;
    for (const StoredRecord& stored : store.records) {
        const JobRecord* record = trusted_record(stored);
        if (record != nullptr && record->deck.same_file(*identity))
            of_this_file.push_back(stored);
    }
    const HealPlan plan =
        plan_heals(store.job, of_this_file, static_cast<std::uint64_t>(deck.st_size), locked,
                   deck.st_nlink > 1, prover_of(fd));
    if (plan.healed.empty())
        return std::nullopt;
    if (plan.length < static_cast<std::uint64_t>(deck.st_size)) {
        if (const int error = cut_deck(store, fd, plan.length); error != 0)
            return RecordFailure{deck_path, error, ""};
    }
    const std::optional<DeckIdentity> after = identity_of(fd);
    if (!after)
        return RecordFailure{deck_path, errno, ""};
    for (const Healed& one : plan.healed) {
        const auto stored =
            std::find_if(store.records.begin(), store.records.end(),
                         [&one](const StoredRecord& s) { return s.name == one.id; });
        JobRecord cut = *stored->record;
        cut.state = RecordState::cut;
        cut.deck = *after;
        if (std::optional<RecordFailure> failed = keep(store, cut))
            return failed;
        if (one.to > one.from)
            err << "deckpost: " << deck_path << ": " << bytes_text(one.from, one.to)
                << " taken out, the part of a section that job " << one.id << "'s killed run left\n"
                << std::flush;
    }
    return std::nullopt;
}

std::optional<RecordFailure> record_begun(JobStore& store, int fd, const SectionPlan& plan)
{
    const std::optional<DeckIdentity> now = identity_of(fd);
    if (!now)
        return RecordFailure{store.deck_path, errno, ""};
    const JobRecord begun{store.job.id,
                          store.job.attempt,
                          RecordState::begun,
                          plan,
                          origin_for(store, *now),
                          *now,
                          2};
    return keep(store, begun);
}

std::optional<RecordFailure> record_whole(JobStore& store, int fd)
{
    const std::optional<DeckIdentity> now = identity_of(fd);
    if (!now)
        return RecordFailure{store.deck_path, errno, ""};
    JobRecord whole = store.current;
    whole.state = RecordState::whole;
    whole.deck = *now;
    return keep(store, whole);
}

void record_cut(JobStore& store, int fd)
{
    JobRecord cut = store.current;
    cut.state = RecordState::cut;
    cut.deck = identity_of(fd).value_or(DeckIdentity{});
    keep(store, cut);
}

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

int LIST_RECORDS(const char* deck_path, std::ostream& out, std::ostream& err)
{
    const Descriptor fd(open(deck_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat deck {};
    if (fd.fd < 0 || fstat(fd.fd, &deck) != 0) {
        const int error = errno;
        report_reason(err, deck_path, error);
        return error == ENOENT ? 2 : 1;
    }
    if (!S_ISREG(deck.st_mode)) {
        refuse_not_regular(err, deck_path);
        return 2;
    }
    RecordFolder folder;
    if (const int error = open_record_folder(deck_path, fd.fd, false, folder); error != 0) {
        report_reason(err, folder.shown.empty() ? deck_path : folder.shown, error);
        return 1;
    }
    if (!folder.distrust.empty()) {
        refuse_folder(err, folder);
        return 2;
    }
    std::vector<StoredRecord> records;
    if (const int error = read_records(folder, records); error != 0) {
        report_reason(err, folder.shown, error);
        return 1;
    }
    std::sort(records.begin(), records.end(),
              [](const StoredRecord& a, const StoredRecord& b) { return a.name < b.name; });
    const auto size = static_cast<std::uint64_t>(deck.st_size);
    for (const StoredRecord& stored : records) {
        if (stored.name.front() == '.')
            continue;
        out << stored.name << '\t';
        if (!stored.distrust.empty()) {
            out << "-\tuntrusted\t-\t-\t" << utc(stored.written) << '\t' << stored.distrust << '\n';
            continue;
        }
        if (!stored.record) {
            out << "-\ttorn\t-\t-\t" << utc(stored.written) << "\t-\n";
            continue;
        }
        const JobRecord& record = *stored.record;
        const SectionPlan& plan = record.section;
        out << record.attempt << '\t' << state_name(record.state) << '\t';
        if (record.state == RecordState::prepared)
            out << "-\t-";
        else
            out << plan.start << '\t' << plan.end();
        out << '\t' << utc(stored.written) << '\t';
        if (record.state == RecordState::prepared || record.state == RecordState::cut) {
            out << '-';
        } else if (record.format != 2) {
            out << "unproven";
        } else {
            switch (prove_section(fd.fd, plan, size)) {
            case Bytes::whole:
                out << "here";
                break;
            case Bytes::followed:
                out << "followed";
                break;
            case Bytes::beginning:
                out << (size > plan.start ? "part" : "none");
                break;
            case Bytes::elsewhere:
                out << "gone";
                break;
            }
        }
        out << '\n';
    }
    out << std::flush;
    return out ? 0 : 1;
}
