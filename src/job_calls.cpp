// A job's record kept by its calls on its deck; see job_calls.h. Every
// call works under the deck's lock, heals what killed runs left, and cuts
// only bytes it has read back and found to be the section a record planned.
#include "job_calls.h"

#include "section.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace {

// The most that prove_section asks of the deck in one read, so its memory stays bounded however
// large the section is.
constexpr std::size_t PROOF_READ_SIZE = std::size_t{64} << 10;

} // namespace

Prover prover_of(int fd)
{
    return
        [fd](const SectionPlan& plan, std::uint64_t end) { return prove_section(fd, plan, end); };
}

int cut_deck(const JobStore& store, int fd, std::uint64_t length)
{
    const int error = cut_file(fd, length);
    return error == 0 && store.durable ? sync_file(fd) : error;
}

// The origin survives repeated attempts: if a section was appended to deck A and cut again,
// leaving identity B, the job's record holds origin A and deck B. The next begin finds the deck at
// B, which explained accepts with no step at all, and gets A again rather than B. Without a
// matching record the present identity is the origin.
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

std::optional<RecordFailure> keep_record(JobStore& store, const JobRecord& record)
{
    // The file is written first, so that a failed write leaves both the list and current as they
    // were.
    if (const int error = write_record(store.folder, record, store.durable); error != 0)
        return RecordFailure{store.folder.shown + "/" + record.job, error, ""};
    auto stored = std::find_if(store.records.begin(), store.records.end(),
                               [&record](const StoredRecord& s) { return s.name == record.job; });
    // The insert may move the whole list, so a pointer from trusted_record or a reference into
    // store.records must not be used after this call when the job had no entry.
    if (stored == store.records.end())
        stored = store.records.insert(stored, {record.job, "", record, {}});
    stored->distrust.clear();
    stored->record = record;
    clock_gettime(CLOCK_REALTIME, &stored->written);
    // Healing records other jobs through here too; current must stay this run's own, since
    // record_whole and record_cut build on it.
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
            // Both are zero at first, which forces the first read. Later a read comes only when
            // the chunk is used up, so one that returns fewer bytes than wanted does no harm.
            if (used == chunk.size()) {
                const auto want = static_cast<std::size_t>(
                    std::min<std::uint64_t>(PROOF_READ_SIZE, compared - done));
                // A failed read, or a deck that ends early, proves nothing and so ends as
                // elsewhere, on which no section is cut.
                if (read_at(fd, plan.start + done, want, chunk) != 0 || chunk.empty()) {
                    same = false;
                    return false;
                }
                used = 0;
            }
            // The two sides break at different places, so each step takes the shortest run: with a
            // group of 100 bytes well inside the section and 36 left in the chunk, 36 are
            // compared, then a new chunk is read for the other 64.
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
    // For a section of 500 bytes planned at 1000, a matching deck read to 1000 or 1200 gives
    // beginning, to 1500 whole and to 1600 followed.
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
    // Tested before the records are read, so nothing from an untrusted folder reaches
    // store.records.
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
    // The deck is cut once, to the lowest start, before any record changes. Should the run die in
    // between, the section that began at the new end is still recorded as begun; the next call
    // proves an empty beginning of it, cuts nothing and only corrects the record.
    if (plan.length < static_cast<std::uint64_t>(deck.st_size)) {
        if (const int error = cut_deck(store, fd, plan.length); error != 0)
            return RecordFailure{deck_path, error, ""};
    }
    // Taken again because the cut changed the deck: each healed record must name the deck as it
    // now stands, for explained to link it to later calls.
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
        if (std::optional<RecordFailure> failed = keep_record(store, cut))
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
    // origin_for must read the job's earlier record here, before keep_record replaces it. The
    // deck's identity is the one before the section's first byte.
    const JobRecord begun{store.job.id,
                          store.job.attempt,
                          RecordState::begun,
                          plan,
                          origin_for(store, *now),
                          *now,
                          2};
    return keep_record(store, begun);
}

// The record comes by value because record_whole passes store.current, which keep_record assigns
// to. The call belongs after the deck's change, since the identity stored is the one found now.
std::optional<RecordFailure> record_now(JobStore& store, int fd, JobRecord record,
                                        RecordState state)
{
    const std::optional<DeckIdentity> now = identity_of(fd);
    if (!now)
        return RecordFailure{store.deck_path, errno, ""};
    record.state = state;
    record.deck = *now;
    return keep_record(store, record);
}

std::optional<RecordFailure> record_whole(JobStore& store, int fd)
{
    return record_now(store, fd, store.current, RecordState::whole);
}

void record_cut(JobStore& store, int fd)
{
    JobRecord cut = store.current;
    cut.state = RecordState::cut;
    // An empty identity stands in when the deck's cannot be read, so that the record still leaves
    // the begun state.
    cut.deck = identity_of(fd).value_or(DeckIdentity{});
    keep_record(store, cut);
}
