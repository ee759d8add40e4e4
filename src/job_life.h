// A job's life mark (job_life.cpp): a lock on the file .ID.alive in the
// deck's record folder, held by the call that runs the job's whole life,
// and let go when that call ends, whatever ends it. Another call asks the
// lock whether the job is still running; a job run in several calls has
// no mark, and is never taken for ended.
#ifndef DECKPOST_JOB_LIFE_H
#define DECKPOST_JOB_LIFE_H

#include "job_record.h"

#include <string>
#include <vector>

/// Takes the job's mark, waiting for an earlier run of the job that still
/// holds it until an interrupting signal is caught; `found`: an earlier
/// run of the ID left one. 0, or the reason: a file system that grants no
/// lock leaves the job unmarked.
int hold_life(const RecordFolder& folder, const std::string& id, Descriptor& mark, bool& found);

enum class Life {
    running,  // its mark is held
    ended,    // its mark is there and free
    unknown,  // the lock cannot be asked, or is not seen from other nodes
    unmarked, // no mark: a job of several calls, or none run at all
};

/// The life of job `id`; `shared`: the deck's locks reach other nodes.
Life life_of(const RecordFolder& folder, const std::string& id, bool shared);

/// Removes the job's mark unless a run holds it: the job now runs in
/// several calls, and must not pass for ended between them.
void drop_life(const RecordFolder& folder, const std::string& id);

/// Removes the marks, free and over a week old, of jobs with no record
/// among `records`.
void prune_life_marks(const RecordFolder& folder, const std::vector<StoredRecord>& records);

#endif
