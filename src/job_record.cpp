// The job record: for each job ID, one small file beside the deck, in
// DIR/.NAME.deckpost/ID for the deck DIR/NAME (a symbolic link resolved),
// written whole or not at all. Under the deck's lock, a job's append says
// where its section begins before its first write, where it ends once
// whole, and that it cut its bytes back; the job's call before the solver
// reads the folder to take out an earlier attempt's bytes. Nothing is
// inferred from the deck's content, and the deck is never read.
#include "job_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <sstream>

namespace {

constexpr std::string_view FORMAT = "deckpost job record 1";

// Records that can no longer lead to a cut go once their last write is this
// old: long past the time a scheduler may still run a finished job again.
constexpr std::int64_t PRUNE_AFTER_S = std::int64_t{7} * 24 * 3600;

// A record is a few hundred bytes; anything longer is not one.
constexpr std::size_t LONGEST_RECORD = 4096;

std::int64_t nanoseconds(const struct timespec& t)
{
    constexpr std::int64_t PER_SECOND = 1000000000;
    return static_cast<std::int64_t>(t.tv_sec) * PER_SECOND + t.tv_nsec;
}

const char* state_name(RecordState state)
{
    switch (state) {
    case RecordState::prepared:
        return "prepared";
    case RecordState::begun:
        return "begun";
    case RecordState::whole:
        return "whole";
    case RecordState::cut:
        return "cut";
    }
    return "";
}

// The record folder, as the tool reaches it and as the user does.
struct Place {
    std::string folder;
    std::string shown;
};

// The folder beside the file the deck's path leads to. A path that is no
// symbolic link shows it as typed (same folder: only the last name could
// lead elsewhere).
std::optional<Place> place_of(const char* deck_path)
{
    char* resolved = realpath(deck_path, nullptr);
    if (resolved == nullptr)
        return std::nullopt;
    const std::string real = resolved;
    std::free(resolved);
    const auto beside = [](const std::string& path) {
        const std::size_t slash = path.rfind('/');
        const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
        return path.substr(0, name) + "." + path.substr(name) + ".deckpost";
    };
    Place place{beside(real), ""};
    struct stat link {};
    place.shown =
        lstat(deck_path, &link) == 0 && !S_ISLNK(link.st_mode) ? beside(deck_path) : place.folder;
    return place;
}

bool write_all(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t put = write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}

bool sync_fd(int fd)
{
    while (fsync(fd) != 0)
        if (errno != EINTR)
            return errno == EINVAL || errno == EROFS;
    return true;
}

// Writes the record whole or not at all: a temporary file in the folder,
// then a rename over the old record. 0, or the reason it failed.
int write_record(const std::string& folder, const JobRecord& record, bool durable)
{
    if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST)
        return errno;
    // No ID begins with ".", so no record is ever taken for a temporary file.
    const std::string temporary = folder + "/." + record.job + "." + std::to_string(getpid());
    const int fd =
        open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0)
        return errno;
    bool done = write_all(fd, record_text(record)) && (!durable || sync_fd(fd));
    int error = done ? 0 : (errno != 0 ? errno : EIO);
    if (close(fd) != 0 && done && errno != EINTR) {
        done = false;
        error = errno;
    }
    if (done && rename(temporary.c_str(), (folder + "/" + record.job).c_str()) != 0) {
        done = false;
        error = errno;
    }
    if (!done) {
        unlink(temporary.c_str());
        return error;
    }
    // The rename stands whatever the folder's sync says; the sync only asks
    // that it outlive a crash of the server, which not every one can promise.
    if (durable) {
        const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            sync_fd(dir);
            close(dir);
        }
    }
    return 0;
}

// The record in the folder's file `name`: nothing when it is torn, cannot
// be read, or belongs to another ID than its name.
std::optional<JobRecord> read_record(int dir, const std::string& name)
{
    const int fd = openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    std::string text(LONGEST_RECORD + 1, '\0');
    std::size_t got = 0;
    struct stat file {};
    bool readable = fstat(fd, &file) == 0 && S_ISREG(file.st_mode);
    while (readable && got < text.size()) {
        const ssize_t n = read(fd, &text[got], text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            readable = false;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    if (!readable || got > LONGEST_RECORD)
        return std::nullopt;
    text.resize(got);
    std::optional<JobRecord> record = parse_record(text);
    if (record && record->job != name)
        return std::nullopt;
    return record;
}

// Every record of the folder, the job's own among them; removes on the way
// other IDs' records that can no longer lead to a cut (every state but
// begun, and torn ones) and leftover temporary files, once their last write
// is older than PRUNE_AFTER_S. Nothing, with errno set, when the folder
// cannot be read. With `only_prune`, reads only the records old enough to
// go, and returns no other.
std::optional<std::vector<NamedRecord>>
read_folder(const std::string& folder, const std::string& own_id, bool only_prune = false)
{
    std::vector<NamedRecord> records;
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr) {
        if (errno == ENOENT)
            return records;
        return std::nullopt;
    }
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    const int dir = dirfd(listing);
    for (;;) {
        // Only readdir's own failure may end the listing in error.
        errno = 0;
        const dirent* entry = readdir(listing);
        if (entry == nullptr)
            break;
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat file {};
        const bool old = fstatat(dir, name.c_str(), &file, AT_SYMLINK_NOFOLLOW) == 0 &&
                         file.st_mtim.tv_sec < now.tv_sec - PRUNE_AFTER_S;
        if (name.front() == '.' || (only_prune && (!old || name == own_id))) {
            if (old && name.front() == '.')
                unlinkat(dir, name.c_str(), 0);
            continue;
        }
        std::optional<JobRecord> record = read_record(dir, name);
        if (old && name != own_id && (!record || record->state != RecordState::begun)) {
            unlinkat(dir, name.c_str(), 0);
            continue;
        }
        records.push_back({name, std::move(record)});
    }
    const int error = errno;
    closedir(listing);
    if (error != 0) {
        errno = error;
        return std::nullopt;
    }
    return records;
}

// Waits for the deck's lock; false when the file system grants none.
bool lock_deck(int fd)
{
    while (flock(fd, LOCK_EX) != 0)
        if (errno != EINTR)
            return false;
    return true;
}

void refuse_not_regular(std::ostream& err, const char* deck_path)
{
    err << "deckpost: " << deck_path << ": not a regular file; a job's deck must be one\n"
        << std::flush;
}

// The refusal's line: the deck, the record, and what to do.
void refuse(std::ostream& err, const char* deck_path, const Job& job, const JobRecord* own,
            const std::string& record_path, Verdict verdict)
{
    err << "deckpost: " << deck_path << ": ";
    const std::string section =
        own == nullptr ? ""
                       : "bytes " + std::to_string(own->start) + " to " + std::to_string(own->end);
    switch (verdict) {
    case Verdict::take:
        break;
    case Verdict::refuse_torn:
        err << "the record " << record_path << " cannot be read; check the deck, then remove "
            << record_path;
        break;
    case Verdict::refuse_followed:
        err << "job " << job.id << "'s section (" << section
            << ") is followed or changed by bytes it did not write; take that section out by "
               "hand, then remove "
            << record_path;
        break;
    case Verdict::refuse_replaced:
        err << "the deck is not the file job " << job.id << " appended its section to (" << section
            << "); check the deck, then remove " << record_path;
        break;
    case Verdict::refuse_shortened:
        err << "the deck is shorter than where job " << job.id << "'s section began (byte "
            << (own == nullptr ? 0 : own->start)
            << "), so bytes before it were taken out; check the deck, then remove " << record_path;
        break;
    case Verdict::refuse_begun:
        err << "job " << job.id << "'s run was killed appending from byte "
            << (own == nullptr ? 0 : own->start)
            << ", and bytes it did not write may follow; take out by hand what it wrote, then "
               "remove "
            << record_path;
        break;
    }
    err << '\n' << std::flush;
}

// The job's call before the solver, on the deck open as `fd`.
int prepare(const char* deck_path, int fd, const Job& job, std::ostream& err)
{
    struct stat deck {};
    if (fstat(fd, &deck) != 0) {
        report_reason(err, deck_path, errno);
        return 1;
    }
    if (!S_ISREG(deck.st_mode)) {
        refuse_not_regular(err, deck_path);
        return 2;
    }
    const bool locked = lock_deck(fd);
    const std::optional<Place> place = place_of(deck_path);
    if (!place || fstat(fd, &deck) != 0) {
        report_reason(err, deck_path, errno);
        return 1;
    }
    const std::string record_path = place->shown + "/" + job.id;
    const std::optional<std::vector<NamedRecord>> records = read_folder(place->folder, job.id);
    if (!records) {
        report_reason(err, place->shown, errno);
        return 1;
    }
    const Decision decision = decide_prepare(job, *records, identity_of(deck), locked);
    const bool durable = reports_failures_late(fd);
    if (decision.length < static_cast<std::uint64_t>(deck.st_size)) {
        while (ftruncate(fd, static_cast<off_t>(decision.length)) != 0) {
            if (errno != EINTR) {
                report_reason(err, deck_path, errno);
                return 1;
            }
        }
        if (durable && !sync_fd(fd)) {
            report_reason(err, deck_path, errno);
            return 1;
        }
    }
    if (fstat(fd, &deck) != 0) {
        report_reason(err, deck_path, errno);
        return 1;
    }
    const DeckIdentity now = identity_of(deck);
    const JobRecord* own = nullptr;
    for (const NamedRecord& named : *records) {
        if (named.id == job.id && named.record)
            own = &*named.record;
        if (!named.record || std::find(decision.healed.begin(), decision.healed.end(), named.id) ==
                                 decision.healed.end())
            continue;
        JobRecord cut = *named.record;
        cut.state = RecordState::cut;
        cut.end = 0;
        cut.deck = now;
        if (const int error = write_record(place->folder, cut, durable); error != 0) {
            report_reason(err, place->shown + "/" + named.id, error);
            return 1;
        }
    }
    if (decision.verdict != Verdict::take) {
        refuse(err, deck_path, job, own, record_path, decision.verdict);
        return 2;
    }
    const JobRecord prepared{job.id, job.attempt, RecordState::prepared, 0, 0, now};
    if (const int error = write_record(place->folder, prepared, durable); error != 0) {
        report_reason(err, record_path, error);
        return 1;
    }
    return 0;
}

} // namespace

DeckIdentity identity_of(const struct stat& deck)
{
    return {static_cast<std::uint64_t>(deck.st_ino), static_cast<std::uint64_t>(deck.st_size),
            nanoseconds(deck.st_mtim), nanoseconds(deck.st_ctim)};
}

std::string record_text(const JobRecord& record)
{
    std::ostringstream text;
    text << FORMAT << '\n'
         << "job " << record.job << '\n'
         << "attempt " << record.attempt << '\n'
         << state_name(record.state);
    if (record.state != RecordState::prepared)
        text << ' ' << record.start;
    if (record.state == RecordState::begun || record.state == RecordState::whole)
        text << ' ' << record.end;
    text << '\n'
         << "deck " << record.deck.inode << ' ' << record.deck.size << ' ' << record.deck.mtime_ns
         << ' ' << record.deck.ctime_ns << '\n';
    return text.str();
}

std::optional<JobRecord> parse_record(const std::string& text)
{
    std::istringstream in(text);
    std::string word[4];
    std::string label[4];
    JobRecord record;
    std::string state;
    if (!(in >> word[0] >> word[1] >> word[2] >> word[3] >> label[0] >> record.job >> label[1] >>
          record.attempt >> state))
        return std::nullopt;
    if (state == "prepared")
        record.state = RecordState::prepared;
    else if (state == "begun")
        record.state = RecordState::begun;
    else if (state == "whole")
        record.state = RecordState::whole;
    else if (state == "cut")
        record.state = RecordState::cut;
    else
        return std::nullopt;
    if (record.state != RecordState::prepared && !(in >> record.start))
        return std::nullopt;
    if ((record.state == RecordState::begun || record.state == RecordState::whole) &&
        !(in >> record.end))
        return std::nullopt;
    if (!(in >> label[2] >> record.deck.inode >> record.deck.size >> record.deck.mtime_ns >>
          record.deck.ctime_ns))
        return std::nullopt;
    // Read back, it must be exactly the text written: anything else is torn.
    if (record_text(record) != text)
        return std::nullopt;
    return record;
}

Decision decide_prepare(const Job& job, const std::vector<NamedRecord>& records,
                        const DeckIdentity& deck, bool locked)
{
    Decision decision;
    decision.length = deck.size;
    // At attempt 0, or written by a later attempt than this one, a record
    // under the job's ID is an earlier job's. The same attempt may be an
    // earlier run: a scheduler may count every rerun as 1.
    const auto ours_earlier = [&job](const JobRecord& record) {
        return job.attempt > 0 && record.attempt <= job.attempt;
    };
    const auto healed = [&decision](const std::string& id) {
        return std::find(decision.healed.begin(), decision.healed.end(), id) !=
               decision.healed.end();
    };
    // Whether a record other than `one` may have bytes at or after `start`;
    // a torn record may have any.
    const auto claimed_after = [&](const NamedRecord& one, std::uint64_t start) {
        for (const NamedRecord& other : records) {
            if (&other == &one || healed(other.id))
                continue;
            if (!other.record)
                return true;
            const RecordState state = other.record->state;
            if ((state == RecordState::begun || state == RecordState::whole) &&
                other.record->start >= start)
                return true;
        }
        return false;
    };
    // A begun record under the lock: the run that wrote it would still hold
    // the lock, so it died appending. Its bytes are the deck's end when
    // nothing else claims them; each heal may free the one before.
    for (bool progress = true; progress;) {
        progress = false;
        for (const NamedRecord& named : records) {
            if (!named.record || named.record->state != RecordState::begun || healed(named.id))
                continue;
            const JobRecord& begun = *named.record;
            const bool ours = named.id == job.id && ours_earlier(begun);
            // Without a lock another job's run may still be appending.
            if (!ours && !locked)
                continue;
            if (begun.deck.inode != deck.inode || decision.length > begun.end ||
                begun.start > decision.length || claimed_after(named, begun.start))
                continue;
            decision.length = std::min(decision.length, begun.start);
            decision.healed.push_back(named.id);
            progress = true;
        }
    }
    const auto own = std::find_if(records.begin(), records.end(),
                                  [&job](const NamedRecord& named) { return named.id == job.id; });
    if (own == records.end())
        return decision;
    if (!own->record) {
        decision.verdict = Verdict::refuse_torn;
        return decision;
    }
    const JobRecord& record = *own->record;
    if (!ours_earlier(record))
        return decision;
    switch (record.state) {
    case RecordState::prepared:
    case RecordState::cut:
        break;
    case RecordState::begun:
        if (!healed(job.id))
            decision.verdict = Verdict::refuse_begun;
        break;
    case RecordState::whole:
        if (record.deck == deck)
            decision.length = std::min(decision.length, record.start);
        else if (record.deck.inode != deck.inode)
            decision.verdict = Verdict::refuse_replaced;
        else if (decision.length > record.start)
            decision.verdict = Verdict::refuse_followed;
        else // bytes before the section went, and the section may have moved into their place
            decision.verdict = Verdict::refuse_shortened;
        break;
    }
    return decision;
}

int PREPARE_DECK(const char* deck_path, const Job& job, std::ostream& err)
{
    // Never created here: a job without its deck must not reach the solver.
    const int fd = open(deck_path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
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
    int status = prepare(deck_path, fd, job, err);
    if (close(fd) != 0 && errno != EINTR && status == 0) {
        report_reason(err, deck_path, errno);
        status = 1;
    }
    return status;
}

std::optional<AppendRecord> record_begun(const Job& job, const char* deck_path, int fd,
                                         std::uint64_t start, std::uint64_t planned_end, int& error,
                                         std::string& failed)
{
    const std::optional<Place> place = place_of(deck_path);
    struct stat deck {};
    if (!place || fstat(fd, &deck) != 0) {
        error = errno;
        return std::nullopt;
    }
    AppendRecord record{place->folder, place->shown + "/" + job.id, job, start,
                        reports_failures_late(fd)};
    // Only to prune: the append trusts the call before the solver.
    read_folder(record.folder, job.id, true);
    const JobRecord begun{job.id, job.attempt, RecordState::begun,
                          start,  planned_end, identity_of(deck)};
    error = write_record(record.folder, begun, record.durable);
    if (error != 0) {
        failed = record.shown;
        return std::nullopt;
    }
    return record;
}

bool record_whole(const AppendRecord& record, int fd, int& error, std::string& failed)
{
    struct stat deck {};
    if (fstat(fd, &deck) != 0) {
        error = errno;
        return false;
    }
    const JobRecord whole{record.job.id,
                          record.job.attempt,
                          RecordState::whole,
                          record.start,
                          static_cast<std::uint64_t>(deck.st_size),
                          identity_of(deck)};
    error = write_record(record.folder, whole, record.durable);
    if (error != 0) {
        failed = record.shown;
        return false;
    }
    return true;
}

void record_cut(const AppendRecord& record, int fd)
{
    struct stat deck {};
    const JobRecord cut{record.job.id,
                        record.job.attempt,
                        RecordState::cut,
                        record.start,
                        0,
                        fstat(fd, &deck) == 0 ? identity_of(deck) : DeckIdentity{}};
    write_record(record.folder, cut, record.durable);
}
