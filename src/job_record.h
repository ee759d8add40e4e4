// The job record store (job_record.cpp): for each job ID, one small file
// in the folder .NAME.deckpost beside the deck NAME, saying what the job's
// section is made of, where it begins and in what state it is. The folder
// is reached from the deck's own folder by descriptor; nothing in it is
// followed, and a file counts only when the caller wrote it.
#ifndef DECKPOST_JOB_RECORD_H
#define DECKPOST_JOB_RECORD_H

#include "deck_file.h"
#include "deckpost.h"

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

/// What tells one state of a deck from another on any node: no device
/// number, which differs from node to node on a network file system. The
/// birth time tells a file from a later one that got its inode number
/// again, where the file system gives one (0 where it does not).
struct DeckIdentity {
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    std::int64_t btime_ns = 0;
    /// One file, as far as both sides can tell.
    bool same_file(const DeckIdentity& other) const
    {
        return inode == other.inode &&
               (btime_ns == 0 || other.btime_ns == 0 || btime_ns == other.btime_ns);
    }
    bool operator==(const DeckIdentity& other) const
    {
        return same_file(other) && size == other.size && mtime_ns == other.mtime_ns &&
               ctime_ns == other.ctime_ns;
    }
    bool operator!=(const DeckIdentity& other) const { return !(*this == other); }
};

/// The identity of the file open as `fd`; nothing, errno set, when it
/// cannot be asked.
std::optional<DeckIdentity> identity_of(int fd);

/// What a job's section is made of, enough to make every byte of it again,
/// and where in the deck it begins.
struct SectionPlan {
    std::string base_name;
    std::uint32_t count = 0;
    NameList variables;
    NameList node_sets; // the first alone: the one the section names
    std::uint64_t start = 0;
    std::uint64_t size = 0;
    std::uint64_t end() const { return start + size; }
};

/// The plan of the section these arguments make, at `start`.
SectionPlan plan_section(const std::string& base_name, std::uint32_t count,
                         const NameList& variables, const NameList& node_sets, std::uint64_t start);

/// prepared: the job's attempt found the deck with none of its bytes.
/// begun: about to append its section (the intent, written before the
/// first byte). whole: the section is in the deck. taking: about to take
/// its whole section out again (the intent, written before the cut). cut:
/// its bytes were taken out again. finished: the section is whole and the
/// job's run ended its post-processing well, so the section stays.
enum class RecordState { prepared, begun, whole, taking, cut, finished };

const char* state_name(RecordState state);

struct JobRecord {
    std::string job;
    std::uint32_t attempt = 0;
    RecordState state = RecordState::prepared;
    SectionPlan section; // empty when prepared
    // The deck as it was before the job's bytes went in, as far back as the
    // job's own records show it unchanged since; for prepared and cut, the
    // step from `origin` to `deck` added no byte.
    DeckIdentity origin;
    DeckIdentity deck; // the deck when the record was written
    // 1: written by deckpost 0.2.0, with no plan to prove a section by.
    int format = 2;
};

/// The record's text, and back; nothing when the text is not exactly what
/// record_text writes for some record (a torn record).
std::string record_text(const JobRecord& record);
std::optional<JobRecord> parse_record(const std::string& text);

/// The record folder of a deck, open.
struct RecordFolder {
    Descriptor dir;       // -1 when there is none yet
    std::string shown;    // its path as the user reaches it
    std::string distrust; // why nothing in it can be trusted, or empty
};

/// Opens the record folder of the deck open as `deck_fd` at `deck_path`
/// (a symbolic link to it resolved), creating it, readable and writable by
/// the caller alone, when `create`. A folder that is a link, no folder,
/// another user's, or writable by others is opened for nothing and says
/// why in `distrust`. 0, or the reason it cannot be opened.
int open_record_folder(const char* deck_path, int deck_fd, bool create, RecordFolder& folder);

/// The name of the record folder for a deck named `deck_name`: longer than
/// a file name may be when the deck's name is over MAX_DECK_NAME bytes.
std::string record_folder_name(const std::string& deck_name);

/// One file of the record folder that may be a record.
struct StoredRecord {
    std::string name;
    std::string distrust;            // why it is not trusted, or empty
    std::optional<JobRecord> record; // nothing when torn or not trusted
    struct timespec written {};      // its last change
};

/// The files of the folder named as job IDs (read and judged), as
/// temporary files and as life marks (judged only). 0, or the reason the
/// folder cannot be read.
int read_records(const RecordFolder& folder, std::vector<StoredRecord>& records);

/// Why a file of the folder cannot be trusted, or nothing: it must be a
/// regular file of one name, the caller's, that no one else may write.
std::string file_distrust(const struct stat& file);

/// The name of job `id`'s life mark in the folder (job_life.h), and back:
/// the job ID a name is the life mark of, or nothing.
std::string life_mark_name(const std::string& id);
std::string life_mark_of(std::string_view name);

/// Whether a file last changed at `written` is old enough to be pruned.
bool prunable(const struct timespec& written);

/// Writes the job's record whole or not at all; 0, or the reason.
int write_record(const RecordFolder& folder, const JobRecord& record, bool durable);

/// Removes, among `records`, others' trusted records that can no longer
/// lead to a cut (every state but begun and taking) once their last write
/// is over a week old, and the caller's temporary files left as old. Done
/// after the deck's lock is let go: each file's age is asked again just
/// before it goes.
void prune_records(const RecordFolder& folder, const std::vector<StoredRecord>& records,
                   const std::string& own_id);

#endif
