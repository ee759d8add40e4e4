// The job record store; see job_record.h. The folder beside the deck is
// reached by descriptor, nothing in it is followed, and a file counts only
// when the caller wrote it and no one else may.
#include "job_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <string_view>

namespace {

// Records that can no longer lead to a cut go once their last write is this
// old: long past the time a scheduler may still run a finished job again.
constexpr std::time_t PRUNE_AFTER_S = std::time_t{7} * 24 * 3600;

constexpr std::string_view LIFE_MARK = ".alive";

// A record holds the job's names, which the command line bounds; anything
// longer is not one.
constexpr std::size_t LONGEST_RECORD = std::size_t{16} << 20;

std::int64_t nanoseconds(const struct timespec& t)
{
    constexpr std::int64_t PER_SECOND = 1000000000;
    return static_cast<std::int64_t>(t.tv_sec) * PER_SECOND + t.tv_nsec;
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
        if (!valid_job_id(name) && !is_temporary_name(name) && life_mark_of(name).empty())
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
        } else if (!valid_job_id(name)) {
            // A temporary file or a life mark: nothing to read, judged as
            // found. Never opened, so that the lock this process holds on
            // its own mark stays where closing any descriptor of a file
            // lets its locks go.
            stored.written = info.st_mtim;
            stored.distrust = file_distrust(info);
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
            stored.distrust = file_distrust(info);
            if (stored.distrust.empty() &&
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

std::string file_distrust(const struct stat& file)
{
    if (!S_ISREG(file.st_mode))
        return "not a regular file";
    if (file.st_nlink != 1)
        return "a file of " + std::to_string(file.st_nlink) + " names";
    return distrust_of(file);
}

std::string life_mark_name(const std::string& id)
{
    return "." + id + std::string(LIFE_MARK);
}

std::string life_mark_of(std::string_view name)
{
    if (name.size() <= LIFE_MARK.size() + 1 || name.front() != '.' ||
        name.substr(name.size() - LIFE_MARK.size()) != LIFE_MARK)
        return "";
    const std::string id(name.substr(1, name.size() - LIFE_MARK.size() - 1));
    return valid_job_id(id) ? id : "";
}

bool prunable(const struct timespec& written)
{
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return written.tv_sec < now.tv_sec - PRUNE_AFTER_S;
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
    for (const StoredRecord& stored : records) {
        if (!stored.distrust.empty() || !prunable(stored.written))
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
