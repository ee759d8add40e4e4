// What a job's call does with the deck; see job_decision.h.
#include "job_decision.h"

#include <algorithm>

namespace {

bool healed(const HealPlan& plan, const std::string& id)
{
    return std::any_of(plan.healed.begin(), plan.healed.end(),
                       [&id](const Healed& one) { return one.id == id; });
}

bool has_section(RecordState state)
{
    return state == RecordState::begun || state == RecordState::whole ||
           state == RecordState::taking || state == RecordState::finished;
}

// Whether `record`'s bytes are in the deck up to `end`, from its start:
// its whole section, or a beginning of one still being written when its
// run died, not empty.
bool proven_there(const JobRecord& record, std::uint64_t end, const Prover& prove)
{
    if (record.format != 2 || !has_section(record.state) || record.section.start >= end)
        return false;
    const Bytes bytes = prove(record.section, end);
    return bytes == Bytes::whole || bytes == Bytes::followed ||
           (bytes == Bytes::beginning && record.state == RecordState::begun);
}

// The ID of the record whose proven section starts at `at`, if any.
std::string section_at(const std::vector<StoredRecord>& records, const std::string& besides,
                       std::uint64_t at, std::uint64_t end, const Prover& prove)
{
    for (const StoredRecord& stored : records) {
        const JobRecord* other = trusted_record(stored);
        if (other != nullptr && other->job != besides && other->section.start == at &&
            proven_there(*other, end, prove))
            return other->job;
    }
    return "";
}

} // namespace

const JobRecord* trusted_record(const StoredRecord& stored)
{
    if (!stored.distrust.empty() || !stored.record || stored.name.empty() ||
        stored.name.front() == '.')
        return nullptr;
    return &*stored.record;
}

bool of_this_job(const Job& job, const JobRecord& record)
{
    return job.attempt > 0 && record.attempt <= job.attempt;
}

HealPlan plan_heals(const Job& job, const std::vector<StoredRecord>& records,
                    std::uint64_t deck_size, bool locked, bool several_names, const Prover& prove)
{
    HealPlan plan{deck_size, {}};
    std::vector<const JobRecord*> dead;
    for (const StoredRecord& stored : records) {
        const JobRecord* record = trusted_record(stored);
        if (record == nullptr || record->format != 2 || record->state != RecordState::begun)
            continue;
        if (locked || (record->job == job.id && of_this_job(job, *record)))
            dead.push_back(record);
    }
    // The latest first: each one healed may leave the one before at the end.
    std::sort(dead.begin(), dead.end(), [](const JobRecord* a, const JobRecord* b) {
        return a->section.start > b->section.start;
    });
    for (bool progress = true; progress;) {
        progress = false;
        for (const JobRecord* record : dead) {
            const SectionPlan& section = record->section;
            if (healed(plan, record->job) || section.start > plan.length)
                continue;
            bool wrote_nothing = false;
            bool others_after = false;
            for (const StoredRecord& stored : records) {
                const JobRecord* other = trusted_record(stored);
                if (other == nullptr || other == record || healed(plan, other->job) ||
                    other->section.start < section.start ||
                    !proven_there(*other, plan.length, prove))
                    continue;
                // Another section began where this one did: this run had
                // written nothing when it died.
                if (other->section.start == section.start)
                    wrote_nothing = true;
                else
                    others_after = true;
            }
            if (wrote_nothing) {
                plan.healed.push_back({record->job, section.start, section.start});
                progress = true;
                continue;
            }
            if (others_after)
                continue;
            const Bytes bytes = prove(section, plan.length);
            if (bytes != Bytes::beginning && (bytes != Bytes::whole || several_names))
                continue;
            plan.healed.push_back({record->job, section.start, plan.length});
            plan.length = section.start;
            progress = true;
        }
    }
    return plan;
}

bool explained(const DeckIdentity& from, const DeckIdentity& to,
               const std::vector<StoredRecord>& records)
{
    DeckIdentity at = from;
    for (std::size_t steps = 0; steps <= records.size(); ++steps) {
        if (at == to)
            return true;
        const JobRecord* next = nullptr;
        for (const StoredRecord& stored : records) {
            const JobRecord* record = trusted_record(stored);
            if (record != nullptr && record->format == 2 &&
                (record->state == RecordState::cut || record->state == RecordState::prepared) &&
                record->origin == at && record->deck != at)
                next = record;
        }
        if (next == nullptr)
            return false;
        at = next->deck;
    }
    return false;
}

Decision decide_own(const Job& job, const std::vector<StoredRecord>& records,
                    const DeckIdentity& deck, bool several_names, bool on_purpose,
                    const Prover& prove)
{
    Decision decision;
    for (const StoredRecord& stored : records)
        if (stored.name == job.id)
            decision.own = &stored;
    if (decision.own == nullptr)
        return decision;
    // Even a new job's: what it stood for may still be in the deck.
    if (!decision.own->distrust.empty()) {
        decision.verdict = Verdict::refuse_untrusted;
        decision.detail = decision.own->distrust;
        return decision;
    }
    if (!decision.own->record) {
        decision.verdict = Verdict::refuse_torn;
        return decision;
    }
    const JobRecord& record = *decision.own->record;
    const SectionPlan& section = record.section;
    if (!on_purpose && !of_this_job(job, record))
        return decision;
    if (!has_section(record.state))
        return decision;
    if (record.format != 2) {
        decision.verdict = Verdict::refuse_old_format;
        return decision;
    }
    if (record.state == RecordState::taking && deck.size == section.start) {
        decision.verdict = Verdict::take_out; // cut already: only the record is behind
        return decision;
    }
    if (deck.size < section.start ||
        (deck.size == section.start && record.state != RecordState::begun)) {
        decision.verdict = Verdict::refuse_shortened;
        return decision;
    }
    const Bytes bytes = prove(section, deck.size);
    if (bytes == Bytes::elsewhere) {
        decision.verdict = Verdict::refuse_changed;
        return decision;
    }
    if (record.state == RecordState::begun) {
        // Not healed: its bytes cannot be told from others'.
        decision.verdict = Verdict::refuse_killed;
        decision.detail = "bytes it did not write follow";
        for (const StoredRecord& stored : records) {
            const JobRecord* other = trusted_record(stored);
            if (other != nullptr && other != &record && other->section.start > section.start &&
                proven_there(*other, deck.size, prove))
                decision.detail = "job " + other->job + "'s section follows";
        }
        if (bytes == Bytes::whole && several_names)
            decision.detail = "the deck has other names, through which another job may have "
                              "written the same bytes";
        return decision;
    }
    if (bytes == Bytes::beginning) {
        decision.verdict = Verdict::refuse_changed;
        return decision;
    }
    if (bytes == Bytes::followed) {
        decision.verdict = Verdict::refuse_followed;
        const std::string after = section_at(records, job.id, section.end(), deck.size, prove);
        decision.detail = after.empty() ? std::to_string(deck.size - section.end()) + " bytes"
                                        : "job " + after + "'s section";
        return decision;
    }
    // Exactly its section at the deck's end. The bytes before it are as
    // the job left them only when the deck is, or each change since is a
    // recorded step that added no byte.
    if (on_purpose || record.deck == deck || explained(record.deck, deck, records))
        decision.verdict = Verdict::take_out;
    else
        decision.verdict = Verdict::refuse_touched;
    return decision;
}

std::vector<Leftover> plan_leftovers(const Job& job, const std::vector<StoredRecord>& records,
                                     std::uint64_t deck_size, bool several_names,
                                     const std::function<bool(const std::string&)>& ended,
                                     const Prover& prove)
{
    std::vector<Leftover> leftovers;
    if (several_names)
        return leftovers;
    for (std::uint64_t end = deck_size;;) {
        // The records whose section the bytes before `end` are, wherever
        // it began: an edit before it moves it.
        std::vector<const JobRecord*> there;
        for (const StoredRecord& stored : records) {
            const JobRecord* record = trusted_record(stored);
            if (record == nullptr || record->format != 2 ||
                (record->state != RecordState::whole && record->state != RecordState::finished &&
                 record->state != RecordState::taking) ||
                record->section.size > end)
                continue;
            SectionPlan moved = record->section;
            moved.start = end - moved.size;
            if (prove(moved, end) == Bytes::whole)
                there.push_back(record);
        }
        // Sections alike are told apart only by where they began.
        const JobRecord* owner = there.size() == 1 ? there.front() : nullptr;
        for (const JobRecord* record : there)
            if (there.size() > 1 && record->section.end() == end)
                owner = owner == nullptr ? record : nullptr;
        // taking: a call that found the job ended was stopped before its cut.
        if (owner == nullptr || owner->state == RecordState::finished ||
            (owner->job == job.id && of_this_job(job, *owner)) || !ended(owner->job))
            return leftovers;
        leftovers.push_back({owner->job, end - owner->section.size, end});
        end -= owner->section.size;
    }
}
