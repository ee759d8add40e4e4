// The job record (job_record.cpp): for each job ID, one small file beside
// the deck saying where the job's section began and whether it is whole.
// Internal to the tool; deckpost.h is the tool's header.
#ifndef DECKPOST_JOB_RECORD_H
#define DECKPOST_JOB_RECORD_H

#include "deckpost.h"

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

/// What tells one state of a deck from another on any node: no device
/// number, which differs from node to node on a network file system.
struct DeckIdentity {
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    bool operator==(const DeckIdentity& other) const
    {
        return inode == other.inode && size == other.size && mtime_ns == other.mtime_ns &&
               ctime_ns == other.ctime_ns;
    }
};

DeckIdentity identity_of(const struct stat& deck);

/// prepared: the deck as the attempt found it. begun START PLANNED_END:
/// about to append at START. whole START END: the section is in the deck.
/// cut START: the bytes from START were taken out again.
enum class RecordState { prepared, begun, whole, cut };

struct JobRecord {
    std::string job;
    std::uint32_t attempt = 0;
    RecordState state = RecordState::prepared;
    std::uint64_t start = 0;
    std::uint64_t end = 0; // the planned end when begun
    DeckIdentity deck;     // when the record was written
};

/// The record's text, and back; nothing when the text is not exactly what
/// record_text writes (a torn record).
std::string record_text(const JobRecord& record);
std::optional<JobRecord> parse_record(const std::string& text);

/// One file of the record folder: its name (the job ID) and its record,
/// nothing when it is torn or unreadable.
struct NamedRecord {
    std::string id;
    std::optional<JobRecord> record;
};

/// What a job's call before the solver does with the deck.
enum class Verdict {
    take,             // the deck may go to the solver (after cutting to `length`)
    refuse_torn,      // the job's own record cannot be read
    refuse_followed,  // the job's whole section is followed or changed by others' bytes
    refuse_replaced,  // the deck is another file than the one the job appended to
    refuse_shortened, // the deck ends at or before the job's section began: bytes went before it
    refuse_begun,     // the job's run died appending, and what follows cannot be told
};

struct Decision {
    Verdict verdict = Verdict::take;
    std::uint64_t length = 0;        // the deck's length to cut to (its size: no cut)
    std::vector<std::string> healed; // IDs whose begun records are now cut
};

/// The decision for `job` on a deck now `deck`, given every record of the
/// folder, the job's own among them; `locked`: the deck's lock is held.
Decision decide_prepare(const Job& job, const std::vector<NamedRecord>& records,
                        const DeckIdentity& deck, bool locked);

/// Where a named job's append keeps its record: what record_whole and
/// record_cut need after record_begun.
struct AppendRecord {
    std::string folder; // the record folder, a symbolic link to the deck resolved
    std::string shown;  // the record's path as the user reaches it
    Job job;
    std::uint64_t start = 0;
    bool durable = false; // fsync the record: the deck's file system reports failures late
};

/// Under the deck's lock, before the first write at `start`: records
/// `begun` (the section's size known beforehand) and prunes the folder.
/// Nothing when the record cannot be written: the reason in `error`, the
/// file that failed in `failed`.
std::optional<AppendRecord> record_begun(const Job& job, const char* deck_path, int fd,
                                         std::uint64_t start, std::uint64_t planned_end, int& error,
                                         std::string& failed);
/// Once the section is whole and settled; false, as above, when the record
/// could not be written, and the section must then go.
bool record_whole(const AppendRecord& record, int fd, int& error, std::string& failed);
/// After the deck was cut back to the record's start. Its failure goes
/// unsaid: the begun record left says no more than the deck now holds.
void record_cut(const AppendRecord& record, int fd);

/// Whether the file system of `fd` may report a failed write only at fsync
/// or close (post_processing.cpp).
bool reports_failures_late(int fd);

#endif
