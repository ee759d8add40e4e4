// The job record store; see job_record.h. A record is text: a format line,
// the job and its attempt, its state, two identities of the deck, and for
// a section the plan it is made from, each name with its length, so that
// any byte may stand in a name.
#include "job_record.h"

#include "section.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <string_view>

namespace {

constexpr std::string_view FORMAT = "deckpost job record 2";
constexpr std::string_view FORMAT_1 = "deckpost job record 1";

// Records that can no longer lead to a cut go once their last write is this
// old: long past the time a scheduler may still run a finished job again.
constexpr std::time_t PRUNE_AFTER_S = std::time_t{7} * 24 * 3600;

// A record holds the job's names, which the command line bounds; anything
// longer is not one.
constexpr std::size_t LONGEST_RECORD = std::size_t{16} << 20;

std::int64_t nanoseconds(const struct timespec& t)
{
    constexpr std::int64_t PER_SECOND = 1000000000;
    return static_cast<std::int64_t>(t.tv_sec) * PER_SECOND + t.tv_nsec;
}

// 0.2.0's records have no birth time.
void add_identity(std::string& text, std::string_view label, const DeckIdentity& deck,
                  bool with_birth = true)
{
    text.append(label);
    text += ' ' + std::to_string(deck.inode) + ' ' + std::to_string(deck.size) + ' ' +
            std::to_string(deck.mtime_ns) + ' ' + std::to_string(deck.ctime_ns);
    if (with_birth)
        text += ' ' + std::to_string(deck.btime_ns);
    text += '\n';
}

void add_name(std::string& text, std::string_view label, std::string_view name)
{
    text.append(label);
    text += ' ' + std::to_string(name.size()) + ' ';
    text.append(name);
    text += '\n';
}

// The record text of 0.2.0, for reading its records back exactly.
std::string format_1_text(const JobRecord& record)
{
    std::string text = std::string(FORMAT_1) + "\njob " + record.job + "\nattempt " +
                       std::to_string(record.attempt) + '\n' + state_name(record.state);
    if (record.state != RecordState::prepared)
        text += ' ' + std::to_string(record.section.start);
    if (record.state == RecordState::begun || record.state == RecordState::whole)
        text += ' ' + std::to_string(record.section.end());
    text += '\n';
    add_identity(text, "deck", record.deck, false);
    return text;
}

// Reads a record's text front to back; every step false once it fails.
struct Reader {
    std::string_view rest;

    bool literal(std::string_view word)
    {
        if (rest.substr(0, word.size()) != word)
            return false;
        rest.remove_prefix(word.size());
        return true;
    }
    template <typename Number>
    bool number(Number& value)
    {
        const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
        if (error != std::errc() || end == rest.data())
            return false;
        rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
        return true;
    }
    bool word(std::string& value)
    {
        const std::size_t end = rest.find_first_of(" \n");
        if (end == 0 || end == std::string_view::npos)
            return false;
        value = rest.substr(0, end);
        rest.remove_prefix(end);
        return true;
    }
    bool identity(std::string_view label, DeckIdentity& deck, bool with_birth = true)
    {
        return literal(label) && literal(" ") && number(deck.inode) && literal(" ") &&
               number(deck.size) && literal(" ") && number(deck.mtime_ns) && literal(" ") &&
               number(deck.ctime_ns) && (!with_birth || (literal(" ") && number(deck.btime_ns))) &&
               literal("\n");
    }
    bool name(std::string_view label, std::string& value)
    {
        std::size_t size = 0;
        if (!(literal(label) && literal(" ") && number(size) && literal(" ")) || size > rest.size())
            return false;
        value = rest.substr(0, size);
        rest.remove_prefix(size);
        return literal("\n");
    }
    bool names(std::string_view label, std::string_view each, NameList& values)
    {
        std::size_t count = 0;
        if (!(literal(label) && literal(" ") && number(count) && literal("\n")) ||
            count > rest.size())
            return false;
        values.resize(count);
        for (std::string& value : values)
            if (!name(each, value))
                return false;
        return true;
    }
};

std::optional<RecordState> state_of(std::string_view name)
{
    for (const RecordState state : {RecordState::prepared, RecordState::begun, RecordState::whole,
                                    RecordState::taking, RecordState::cut, RecordState::finished})
        if (name == state_name(state))
            return state;
    return std::nullopt;
}

std::optional<JobRecord> parse_format_1(Reader in)
{
    JobRecord record;
    record.format = 1;
    std::string state;
    if (!(in.literal("\njob ") && in.word(record.job) && in.literal("\nattempt ") &&
          in.number(record.attempt) && in.literal("\n") && in.word(state)))
        return std::nullopt;
    const std::optional<RecordState> known = state_of(state);
    if (!known || *known == RecordState::taking || *known == RecordState::finished)
        return std::nullopt;
    record.state = *known;
    std::uint64_t end = 0;
    if (record.state != RecordState::prepared &&
        !(in.literal(" ") && in.number(record.section.start)))
        return std::nullopt;
    if ((record.state == RecordState::begun || record.state == RecordState::whole) &&
        !(in.literal(" ") && in.number(end) && end >= record.section.start))
        return std::nullopt;
    record.section.size = end > 0 ? end - record.section.start : 0;
    if (!(in.literal("\n") && in.identity("deck", record.deck, false)))
        return std::nullopt;
    record.origin = record.deck;
    return record;
}

// Why a file or folder of the store cannot be trusted, or nothing: it must
// be the caller's, and no one else may write it.
std::string distrust_of(const struct stat& file)
{
    if (file.st_uid != geteuid())
        return "owned by user " + std::to_string(file.st_uid);
    if ((file.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        const auto end = std::to_chars(mode, mode + sizeof mode, file.st_mode & 07777, 8).ptr;
        return "writable by others, mode " +
               std::string(4 - static_cast<std::size_t>(end - mode), '0') + std::string(mode, end);
    }
    return "";
}

bool old(const struct timespec& written, const struct timespec& now)
{
    return written.tv_sec < now.tv_sec - PRUNE_AFTER_S;
}

} // namespace

std::optional<DeckIdentity> identity_of(int fd)
{
    struct statx file {};
    if (statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &file) != 0) {
        if (errno != ENOSYS)
            return std::nullopt;
        // A kernel older than statx: no birth time to be had.
        struct stat old {};
        if (fstat(fd, &old) != 0)
            return std::nullopt;
        return DeckIdentity{static_cast<std::uint64_t>(old.st_ino),
                            static_cast<std::uint64_t>(old.st_size), nanoseconds(old.st_mtim),
                            nanoseconds(old.st_ctim), 0};
    }
    const auto ns = [](const struct statx_timestamp& t) {
        return nanoseconds({static_cast<std::time_t>(t.tv_sec), static_cast<long>(t.tv_nsec)});
    };
    return DeckIdentity{file.stx_ino, file.stx_size, ns(file.stx_mtime), ns(file.stx_ctime),
                        (file.stx_mask & STATX_BTIME) != 0 ? ns(file.stx_btime) : 0};
}

SectionPlan plan_section(const std::string& base_name, std::uint32_t count,
                         const NameList& variables, const NameList& node_sets, std::uint64_t start)
{
    SectionPlan plan{base_name, count, variables, {}, start, 0};
    if (!node_sets.empty())
        plan.node_sets.push_back(node_sets.front());
    plan.size = section_size(base_name, count, variables, plan.node_sets);
    return plan;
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
    case RecordState::taking:
        return "taking";
    case RecordState::cut:
        return "cut";
    case RecordState::finished:
        return "finished";
    }
    return "";
}

std::string record_text(const JobRecord& record)
{
    if (record.format == 1)
        return format_1_text(record);
    std::string text = std::string(FORMAT) + "\njob " + record.job + "\nattempt " +
                       std::to_string(record.attempt) + "\nstate " + state_name(record.state) +
                       '\n';
    add_identity(text, "origin", record.origin);
    add_identity(text, "deck", record.deck);
    if (record.state == RecordState::prepared)
        return text;
    const SectionPlan& plan = record.section;
    text += "section " + std::to_string(plan.start) + ' ' + std::to_string(plan.size) + "\ncount " +
            std::to_string(plan.count) + '\n';
    add_name(text, "base", plan.base_name);
    text += "node_sets " + std::to_string(plan.node_sets.size()) + '\n';
    for (const std::string& name : plan.node_sets)
        add_name(text, "node_set", name);
    text += "variables " + std::to_string(plan.variables.size()) + '\n';
    for (const std::string& name : plan.variables)
        add_name(text, "variable", name);
    return text;
}

std::optional<JobRecord> parse_record(const std::string& text)
{
    Reader in{text};
    std::optional<JobRecord> record;
    if (in.literal(FORMAT_1)) {
        record = parse_format_1(in);
    } else if (in.literal(FORMAT)) {
        JobRecord read;
        std::string state;
        bool good = in.literal("\njob ") && in.word(read.job) && in.literal("\nattempt ") &&
                    in.number(read.attempt) && in.literal("\nstate ") && in.word(state) &&
                    in.literal("\n") && in.identity("origin", read.origin) &&
                    in.identity("deck", read.deck);
        const std::optional<RecordState> known = state_of(state);
        good = good && known;
        if (good && *known != RecordState::prepared) {
            SectionPlan& plan = read.section;
            good = in.literal("section ") && in.number(plan.start) && in.literal(" ") &&
                   in.number(plan.size) && in.literal("\ncount ") && in.number(plan.count) &&
                   in.literal("\n") && in.name("base", plan.base_name) &&
                   in.names("node_sets", "node_set", plan.node_sets) &&
                   plan.node_sets.size() <= 1 &&
                   in.names("variables", "variable", plan.variables) &&
                   plan.size ==
                       section_size(plan.base_name, plan.count, plan.variables, plan.node_sets);
        }
        if (good) {
            read.state = *known;
            record = std::move(read);
        }
    }
    // Read back, it must be exactly the text written: anything else is torn.
    if (!record || !valid_job_id(record->job) || record_text(*record) != text)
        return std::nullopt;
    return record;
}

std::string record_folder_name(const std::string& deck_name)
{
    return "." + deck_name + ".deckpost";
}

int open_record_folder(const char* deck_path, int deck_fd, bool create, RecordFolder& folder)
{
    // The folder beside the file the path leads to; a path that is no link
    // shows it as typed (same folder: only its last name could lead away).
    std::string path = deck_path;
    struct stat link {};
    if (lstat(deck_path, &link) == 0 && S_ISLNK(link.st_mode)) {
        char* resolved = realpath(deck_path, nullptr);
        if (resolved == nullptr)
            return errno;
        path = resolved;
        std::free(resolved);
    }
    const std::size_t slash = path.rfind('/');
    const std::string parent_path = folder_of(path);
    const std::string deck_name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (deck_name.size() > MAX_DECK_NAME)
        return ENAMETOOLONG;
    const std::string name = record_folder_name(deck_name);
    folder.shown = (slash == std::string::npos ? "" : path.substr(0, slash + 1)) + name;

    const Descriptor parent(open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.fd < 0)
        return errno;
    // The folder opened must hold the very file the run has open.
    struct stat entry {};
    struct stat deck {};
    if (fstatat(parent.fd, deck_name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
        fstat(deck_fd, &deck) != 0)
        return errno;
    if (entry.st_dev != deck.st_dev || entry.st_ino != deck.st_ino)
        return ESTALE;
    constexpr int HOW = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(parent.fd, name.c_str(), HOW);
    bool made = false;
    if (fd < 0 && errno == ENOENT && create) {
        // Made 0700 in one step whatever the umask: one that takes the
        // owner's bits would leave a folder that cannot be opened to give
        // them back, or, were the run killed between, written in.
        const mode_t mask = umask(077);
        const int error = mkdirat(parent.fd, name.c_str(), 0700) != 0 ? errno : 0;
        umask(mask);
        if (error != 0 && error != EEXIST)
            return error;
        made = true;
        fd = openat(parent.fd, name.c_str(), HOW);
    }
    if (fd < 0) {
        const int error = errno;
        struct stat found {};
        if (error == ENOENT)
            return 0;
        if ((error == ELOOP || error == ENOTDIR) &&
            fstatat(parent.fd, name.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0) {
            folder.distrust = S_ISLNK(found.st_mode) ? "a symbolic link" : "not a folder";
            return 0;
        }
        // Another user's folder closed to the caller is refused as theirs.
        if (error == EACCES && fstatat(parent.fd, name.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0 &&
            found.st_uid != geteuid()) {
            folder.distrust = distrust_of(found);
            return 0;
        }
        return error;
    }
    folder.dir = Descriptor(fd);
    struct stat self {};
    if (fstat(fd, &self) != 0)
        return errno;
    // A default ACL of the parent may still have taken the owner's bits.
    if (made && self.st_uid == geteuid() && fchmod(fd, 0700) == 0)
        self.st_mode = (self.st_mode & ~07777U) | 0700;
    folder.distrust = distrust_of(self);
    return 0;
}

int read_records(const RecordFolder& folder, std::vector<StoredRecord>& records)
{
    records.clear();
    if (folder.dir.fd < 0)
        return 0;
    const int listed = openat(folder.dir.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = listed < 0 ? nullptr : fdopendir(listed);
    if (listing == nullptr) {
        const int error = errno;
        if (listed >= 0)
            close(listed);
        return error;
    }
    std::string text;
    for (;;) {
        // Only readdir's own failure may end the listing in error.
        errno = 0;
        const dirent* entry = readdir(listing);
        if (entry == nullptr)
            break;
        const std::string name = entry->d_name;
        // Another file is nobody's record, and the tool leaves it alone.
        if (!valid_job_id(name) && !is_temporary_name(name))
            continue;
        StoredRecord stored{name, "", std::nullopt, {}};
        // Asked first, so that no FIFO or device is ever opened.
        struct stat info {};
        if (fstatat(folder.dir.fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) // gone since the listing: a rename in flight
                continue;
        } else if (!S_ISREG(info.st_mode)) {
            stored.written = info.st_mtim;
            stored.distrust = S_ISLNK(info.st_mode) ? "a symbolic link" : "not a regular file";
            records.push_back(std::move(stored));
            continue;
        }
        // No access time to write back on each call: the caller's own
        // files allow that, others' do not and are opened without it.
        constexpr int HOW = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
        Descriptor file(openat(folder.dir.fd, name.c_str(), HOW | O_NOATIME));
        if (file.fd < 0 && errno == EPERM)
            file = Descriptor(openat(folder.dir.fd, name.c_str(), HOW));
        if (file.fd < 0) {
            if (errno == ENOENT) // gone since the listing: a rename in flight
                continue;
            const int error = errno;
            stored.distrust = error == ELOOP ? "a symbolic link" : "";
            // Another user's file closed to the caller is theirs, not torn.
            if (error == EACCES &&
                fstatat(folder.dir.fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
                stored.written = info.st_mtim;
                stored.distrust = distrust_of(info);
            }
        } else if (fstat(file.fd, &info) != 0) {
            stored.distrust = "";
        } else {
            stored.written = info.st_mtim;
            if (!S_ISREG(info.st_mode))
                stored.distrust = "not a regular file";
            else if (info.st_nlink != 1)
                stored.distrust = "a file of " + std::to_string(info.st_nlink) + " names";
            else
                stored.distrust = distrust_of(info);
            if (stored.distrust.empty() && valid_job_id(name) &&
                static_cast<std::uint64_t>(info.st_size) <= LONGEST_RECORD &&
                read_at(file.fd, 0, static_cast<std::size_t>(info.st_size) + 1, text) == 0 &&
                text.size() == static_cast<std::size_t>(info.st_size)) {
                stored.record = parse_record(text);
                if (stored.record && stored.record->job != name)
                    stored.record.reset();
            }
        }
        records.push_back(std::move(stored));
    }
    const int error = errno;
    closedir(listing);
    return error;
}

int write_record(const RecordFolder& folder, const JobRecord& record, bool durable)
{
    if (folder.dir.fd < 0)
        return ENOENT;
    return replace_file(folder.dir.fd, record.job, record_text(record), durable);
}

void prune_records(const RecordFolder& folder, const std::vector<StoredRecord>& records,
                   const std::string& own_id)
{
    if (folder.dir.fd < 0 || !folder.distrust.empty())
        return;
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    for (const StoredRecord& stored : records) {
        if (!stored.distrust.empty() || !old(stored.written, now))
            continue;
        const bool temporary = is_temporary_name(stored.name);
        if (!temporary && (stored.name == own_id || !stored.record ||
                           stored.record->state == RecordState::begun ||
                           stored.record->state == RecordState::taking))
            continue;
        // Written again since it was read: a record in use.
        struct stat now_there {};
        if (fstatat(folder.dir.fd, stored.name.c_str(), &now_there, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(now_there.st_mode) || now_there.st_uid != geteuid() ||
            now_there.st_mtim.tv_sec != stored.written.tv_sec ||
            now_there.st_mtim.tv_nsec != stored.written.tv_nsec)
            continue;
        unlinkat(folder.dir.fd, stored.name.c_str(), 0);
    }
}
