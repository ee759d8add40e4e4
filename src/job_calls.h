// A job's record kept by its calls on its deck (job_calls.cpp): the steps
// of its append, and what the calls of deckpost.h share (the call before
// the solver, the taking out on purpose and the mark of the end in
// job_prepare.cpp, the listing in job_listing.cpp).
#ifndef DECKPOST_JOB_CALLS_H
#define DECKPOST_JOB_CALLS_H

#include "job_decision.h"
#include "job_record.h"

#include <optional>
#include <ostream>
#include <string>
#include <vector>

/// A job's records beside its deck, open for one run.
struct JobStore {
    Job job;
    std::string deck_path; // as typed
    RecordFolder folder;
    std::vector<StoredRecord> records;
    bool durable = false; // sync each record: the deck's file system reports failures late
    JobRecord current;    // what this run last recorded
};

/// Why a step of the record failed: the file, and the system's reason, or
/// words where no system error says it (a folder not trusted).
struct RecordFailure {
    std::string file;
    int error = 0;
    std::string why;
};

/// Opens the deck's record folder, made when missing, and reads it; a
/// folder not trusted fails.
std::optional<RecordFailure> open_job_store(const Job& job, const char* deck_path, int fd,
                                            JobStore& store);

/// Under the deck's lock, takes out what killed runs left of their
/// sections (see plan_heals), records it, and says so on `err`.
std::optional<RecordFailure> heal_dead_runs(JobStore& store, const char* deck_path, int fd,
                                            bool locked, std::ostream& err);

/// Before the first write of the section `plan`: its intent.
std::optional<RecordFailure> record_begun(JobStore& store, int fd, const SectionPlan& plan);
/// Once the section is whole and flushed to disk where that can fail late; the section must go when
/// this fails.
std::optional<RecordFailure> record_whole(JobStore& store, int fd);
/// After the deck was cut back to the section's start. Its failure goes
/// unsaid: the begun record left is healed by the next call.
void record_cut(JobStore& store, int fd);

/// Compares the deck's bytes from the plan's start up to `end` with the
/// section the plan makes, reading only those bytes.
Bytes prove_section(int fd, const SectionPlan& plan, std::uint64_t end);

/// prove_section on the deck open as `fd`.
Prover prover_of(int fd);

/// Cuts the deck to `length`, synced where its file system reports late.
int cut_deck(const JobStore& store, int fd, std::uint64_t length);

/// Where the deck was before the job's bytes: carried over from the job's
/// record when that says the job had none in it and nothing since changed
/// the deck but recorded steps that added none.
DeckIdentity origin_for(const JobStore& store, const DeckIdentity& now);

/// Writes `record` as its job's, and keeps it as the folder's in memory.
std::optional<RecordFailure> keep_record(JobStore& store, const JobRecord& record);

/// keep_record of `record` in `state`, with the deck open as `fd` as it
/// is now.
std::optional<RecordFailure> record_now(JobStore& store, int fd, JobRecord record,
                                        RecordState state);

/// "bytes FROM to TO", as the calls' lines name a span of the deck.
std::string bytes_text(std::uint64_t from, std::uint64_t to);

/// The refusals of a deck that is no regular file, and of a record folder
/// not trusted.
void refuse_not_regular(std::ostream& err, const char* deck_path);
void refuse_folder(std::ostream& err, const RecordFolder& folder);

#endif
