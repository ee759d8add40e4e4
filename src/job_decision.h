// What a job's call does with the deck, decided from the records beside it
// and from the deck's bytes (job_decision.cpp). No I/O here: the bytes are
// asked of a prover, so that each rule can be tried on its own.
#ifndef DECKPOST_JOB_DECISION_H
#define DECKPOST_JOB_DECISION_H

#include "job_record.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

/// Where a section stands in the deck, its bytes read up to a given end.
enum class Bytes {
    elsewhere, // the bytes from its start are not its section nor a beginning of it
    beginning, // they are a beginning of it, shorter than it (perhaps none at all)
    whole,     // they are exactly its section
    followed,  // its whole section, then other bytes
};

/// Compares the deck's bytes from the plan's start up to `end` with the
/// section the plan makes.
using Prover = std::function<Bytes(const SectionPlan& plan, std::uint64_t end)>;

/// The record of a stored file, when it is one to go by: trusted, read
/// whole, and no temporary file.
const JobRecord* trusted_record(const StoredRecord& stored);

/// Whether `record`, kept under the job's ID, is this job's own: written by
/// an earlier attempt, or this one (a scheduler may count each rerun as 1).
/// At attempt 0 the job is a new one.
bool of_this_job(const Job& job, const JobRecord& record);

/// A killed run whose bytes go: those from `from` to `to` (none when
/// another section began where its own did).
struct Healed {
    std::string id;
    std::uint64_t from = 0;
    std::uint64_t to = 0;
};

/// The killed runs whose part sections go, and the deck's length after.
struct HealPlan {
    std::uint64_t length = 0;
    std::vector<Healed> healed; // latest first
};

/// Under the deck's lock (`locked`), a begun record is a run that died
/// appending: the run still appending would hold the lock. Its bytes go
/// when those from its start to the deck's end are a beginning of its
/// section, or all of it (not when the deck has `several_names`: another
/// name's records are out of sight), and no other record's proven section
/// lies among them; each heal may free the one before. Without a lock, only
/// the job's own earlier attempts' records count as dead.
HealPlan plan_heals(const Job& job, const std::vector<StoredRecord>& records,
                    std::uint64_t deck_size, bool locked, bool several_names, const Prover& prove);

/// Whether a change of the deck from `from` to `to` is explained, step by
/// step, by records whose step added no byte (a section cut back, taken
/// out, or healed).
bool explained(const DeckIdentity& from, const DeckIdentity& to,
               const std::vector<StoredRecord>& records);

enum class Verdict {
    take,              // the deck goes to the solver as it stands
    take_out,          // the job's own section goes first
    refuse_untrusted,  // the job's record is not the caller's own, or others may write it
    refuse_torn,       // the job's record cannot be read
    refuse_old_format, // the job's record, of 0.2.0, cannot prove its section
    refuse_followed,   // bytes the job did not write follow its section
    refuse_changed,    // the bytes where its section was are not its section
    refuse_shortened,  // the deck ends at or before where its section began
    refuse_touched,    // its section is intact, but the deck changed in a way no record explains
    refuse_killed,     // its killed run's bytes cannot be told from others'
};

struct Decision {
    Verdict verdict = Verdict::take;
    const StoredRecord* own = nullptr; // the job's stored record, if any
    std::string detail;                // what the refusal found, for its line
};

/// The decision for the job's own record on the deck now `deck` (after
/// the heals, whose records say so). `on_purpose`: the user asks for the
/// job's section to go, whatever its attempt and the deck's times.
Decision decide_own(const Job& job, const std::vector<StoredRecord>& records,
                    const DeckIdentity& deck, bool several_names, bool on_purpose,
                    const Prover& prove);

/// A whole section that a job whose run ended before it finished left at
/// the deck's end: from `from` to `to`.
struct Leftover {
    std::string id;
    std::uint64_t from = 0;
    std::uint64_t to = 0;
};

/// The sections at the deck's end, latest first, whose jobs' runs have
/// `ended` without finishing: each proven whole where it now ends, bytes
/// before it changed or not, and told from a section alike by where it
/// began. Stops at the first that stays: a finished job's, a running one's,
/// one of no record, or the job's own earlier attempt's (which the job's
/// own decision takes); none when the deck has `several_names`.
std::vector<Leftover> plan_leftovers(const Job& job, const std::vector<StoredRecord>& records,
                                     std::uint64_t deck_size, bool several_names,
                                     const std::function<bool(const std::string&)>& ended,
                                     const Prover& prove);

#endif
