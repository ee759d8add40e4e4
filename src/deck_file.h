// Files beside the deck, on descriptors: each write, sync, lock and cut
// loop once, and a file replaced whole or not at all (deck_file.cpp).
//
// Calling sequence for a whole file: replace_file(folder, name, text,
// durable) writes `text` to a fresh temporary file in the folder, whose
// name nobody can guess, then renames it over `name`. Nothing is followed:
// the temporary file is created exclusively, so a link, FIFO or file
// planted at its name is never opened.
//
// Error handling: every function that can fail returns 0 or the system's
// reason (an errno value), never a partial success.
#ifndef DECKPOST_DECK_FILE_H
#define DECKPOST_DECK_FILE_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

/// A descriptor closed when it goes out of scope.
struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    explicit Descriptor(int opened) : fd(opened) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : fd(other.fd) { other.fd = -1; }
    Descriptor& operator=(Descriptor&& other) noexcept;
    ~Descriptor();
};

/// The folder a path's last name stands in: "." when it has no "/", "/"
/// at the root.
std::string folder_of(const std::string& path);

/// Writes all of `text`, continuing a short write where it stopped.
int write_all(int fd, std::string_view text);

/// Asks the file system to keep what was written; one with nothing to sync
/// (EINVAL, EROFS) counts as synced.
int sync_file(int fd);

/// Waits for an exclusive lock on the file: 0, EINTR when a signal came
/// meanwhile (the caller decides whether to wait on), or the reason its
/// file system grants none.
int lock_file(int fd);

/// Cuts the file to `length` bytes.
int cut_file(int fd, std::uint64_t length);

/// Reads up to `size` bytes at `offset` into `into`; fewer only at the
/// file's end. 0, or the reason.
int read_at(int fd, std::uint64_t offset, std::size_t size, std::string& into);

/// Whether the file system of `fd` may report a failed write only at fsync
/// or close: network and cluster file systems, and FUSE.
bool reports_failures_late(int fd);

/// Whether a lock on `fd` is seen by other nodes that have the file open:
/// false where each node keeps its own (NFS mounted with nolock or
/// local_lock, Lustre without flock, FUSE) or the file system does not say.
bool locks_reach_other_nodes(int fd);

/// The options of the mount of device `dev` in a mount table as
/// /proc/self/mountinfo gives it, its own and its super block's,
/// comma-separated with a comma at each end; "," when it has none.
std::string mount_options_in(std::string_view table, dev_t dev);

/// Puts `text` in the folder `dir` under `name`, whole or not at all,
/// readable and writable by its owner alone whatever the umask; synced,
/// the folder too, when `durable`.
int replace_file(int dir, const std::string& name, std::string_view text, bool durable);

/// Whether `name` is one replace_file gives a temporary file: ".", a
/// name, ".", and 16 hexadecimal digits.
bool is_temporary_name(std::string_view name);

#endif
