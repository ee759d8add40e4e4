// The readings of the message file, for the number of its last increment.
//
// Only the last line that sets the count matters, so a regular file is read
// from its end and the scan stops at the first such line it meets; what is
// out of memory, from its end in regions, each read forward. Anything that
// cannot be read at an offset is read forward. All hand whole blocks
// to the line rule, and the lines that run past a block to it piece by
// piece: no line is ever held whole, so memory stays the same whatever the
// length of the file or of its lines.
#include "deckpost.h"
#include "scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Blocks stay in a core's L2 cache between the copy and the search.
constexpr std::size_t BLOCK_SIZE = std::size_t{256} << 10;
constexpr std::size_t PAGE = 4096;
// A file found out of memory is read in regions of this many blocks at
// first, twice as many each time, up to the most.
constexpr std::uint64_t FIRST_REGION_BLOCKS = 4;
constexpr std::uint64_t REGION_MOST = std::uint64_t{64} << 20;

// `size` bytes at a page boundary inside `storage`: the kernel copies into
// such a buffer several times faster than into one that is not.
char* page_aligned(std::vector<char>& storage, std::size_t size)
{
    storage.resize(size + PAGE);
    void* data = storage.data();
    std::size_t space = storage.size();
    return static_cast<char*>(std::align(PAGE, size, data, space));
}

ssize_t read_some(int fd, char* data, std::size_t length)
{
    ssize_t got;
    do
        got = read(fd, data, length);
    while (got < 0 && errno == EINTR);
    return got;
}

// False when fewer than `length` bytes could be read at `offset`.
bool read_at(int fd, char* data, std::size_t length, std::uint64_t offset)
{
    while (length > 0) {
        const ssize_t got = pread(fd, data, length, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        const auto n = static_cast<std::size_t>(got);
        data += n;
        length -= n;
        offset += n;
    }
    return true;
}

// Lines that come in blocks of any size, in order: the last that sets the
// count is kept.
class ForwardLines {
public:
    void take(const char* from, const char* end)
    {
        if (in_line) {
            const void* feed = std::memchr(from, '\n', static_cast<std::size_t>(end - from));
            const char* line_end = feed ? static_cast<const char*>(feed) : end;
            read_piece(open, from, static_cast<std::size_t>(line_end - from));
            if (line_end == end)
                return;
            if (const auto value = count_set_by(open))
                last = value;
            from = line_end + 1;
        }
        const void* last_feed = memrchr(from, '\n', static_cast<std::size_t>(end - from));
        if (last_feed != nullptr) {
            const char* rest = static_cast<const char*>(last_feed) + 1;
            if (const auto value = last_in_lines(from, rest))
                last = value;
            from = rest;
        }
        // What is left begins a line that the next blocks go on with.
        open = LineReading{};
        read_piece(open, from, static_cast<std::size_t>(end - from));
        in_line = true;
    }
    // A last line without a final line feed is still a line.
    std::optional<std::int32_t> finish() const
    {
        if (in_line)
            if (const auto value = count_set_by(open))
                return value;
        return last;
    }

private:
    LineReading open; // the line the last block ended in, read so far
    bool in_line = false;
    std::optional<std::int32_t> last;
};

} // namespace

IncrementCount last_increment_forward(int fd, std::size_t block)
{
    std::vector<char> storage;
    char* const data = page_aligned(storage, block);
    ForwardLines lines;
    for (;;) {
        const ssize_t got = read_some(fd, data, block);
        if (got < 0)
            return {0, errno};
        if (got == 0)
            break;
        lines.take(data, data + got);
    }
    return {lines.finish().value_or(0)};
}

namespace {

// Where a read of about `block` bytes that ends at `end` starts. Reads that
// start on a page boundary of the file copy fastest; blocks smaller than a
// page, which only tests use, are not rounded, so their reads stay small.
std::uint64_t aligned_start(std::uint64_t end, std::size_t block)
{
    if (end <= block)
        return 0;
    const std::uint64_t align = block >= PAGE ? PAGE : 1;
    return (end - block) / align * align;
}

// Where a long line begins, and what it sets the count to.
struct LongLine {
    bool read = false; // false when a read failed
    std::uint64_t start = 0;
    std::optional<std::int32_t> value;
};

// Where the first "incr:" and the first "dt" of a line stand, as file
// offsets, once found.
struct Tags {
    std::optional<std::uint64_t> increment;
    std::optional<std::uint64_t> step;
};

// Notes the first of each tag in [from, to), which `data` holds from file
// offset `offset` on. Ranges are noted from the end of a line back, each
// reaching only four bytes into the one before it, so what a range holds is
// never later than what is already noted.
void note_first_tags(Tags& tags, const char* data, std::uint64_t offset, const char* from,
                     const char* to)
{
    const auto note = [&](std::optional<std::uint64_t>& noted, const char* found) {
        if (found != to)
            noted = offset + static_cast<std::uint64_t>(found - data);
    };
    note(tags.increment, find_tag(from, to));
    note(tags.step, find_step(from, to));
}

// The line that ends at `end` and holds all of [start, end), found where it
// begins by reading back from `start` in steps of `span` bytes, each read
// forward in reads of at most `block` + 4 bytes into `data`; a span wider
// than a block, for a file out of memory, doubles each step. `tags` holds
// the first tags of [start, end); those found on the way back come before
// them, so once the line's start is found only the number after its first
// tag is left to read.
LongLine judge_long_line(int fd, std::uint64_t start, std::uint64_t end, Tags tags, char* data,
                         std::size_t block, std::uint64_t span)
{
    LongLine line;
    line.start = start;
    bool found_start = false;
    while (line.start > 0 && !found_start) {
        const std::uint64_t from = aligned_start(line.start, span);
        Tags step; // the first tags after the last line feed of [from, line.start)
        std::uint64_t first = from;
        for (std::uint64_t at = from; at < line.start;) {
            const auto length =
                static_cast<std::size_t>(std::min<std::uint64_t>(block, line.start - at));
            // Four bytes on, for a tag across the read's end.
            const auto readable = static_cast<std::size_t>(
                std::min<std::uint64_t>(length + INCREMENT_TAG_SIZE - 1, end - at));
            if (!read_at(fd, data, readable, at))
                return line;
            // Inside a long line most reads hold nothing: one pass says so.
            if (may_hold_marks(data, data + readable)) {
                const void* feed = memrchr(data, '\n', length);
                const char* begin = data;
                if (feed != nullptr) {
                    begin = static_cast<const char*>(feed) + 1;
                    first = at + static_cast<std::uint64_t>(begin - data);
                    found_start = true;
                    step = Tags{};
                }
                // A tag that starts past the read is the next read's.
                const auto note = [&](std::optional<std::uint64_t>& noted, const char* found) {
                    if (!noted && found < data + length)
                        noted = at + static_cast<std::uint64_t>(found - data);
                };
                note(step.increment, find_tag(begin, data + readable));
                note(step.step, find_step(begin, data + readable));
            }
            at += length;
        }
        if (step.increment)
            tags.increment = step.increment;
        if (step.step)
            tags.step = step.step;
        line.start = first;
        if (span > block)
            span = std::min(span * 2, std::max<std::uint64_t>(REGION_MOST, block));
    }
    if (!tags.increment || !tags.step || *tags.increment == line.start ||
        *tags.step == line.start) {
        line.read = true;
        return line;
    }
    LineReading reading = reading_after_tag();
    for (std::uint64_t at = *tags.increment + INCREMENT_TAG_SIZE; at < end && !settled(reading);) {
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(block, end - at));
        if (!read_at(fd, data, length, at))
            return line;
        at += length;
        const bool ends_in_feed = at == end && data[length - 1] == '\n';
        read_piece(reading, data, ends_in_feed ? length - 1 : length);
    }
    line.read = true;
    line.value = count_set_by(reading);
    return line;
}

// The kernel reads ahead only forward, and it reads ahead in pages of
// large pieces, which later reads copy and maps map faster. So a file found
// out of memory is read from its end in regions, each forward, the last
// region first: the disk then works while the search runs, and reads
// that come back later find the file in large pieces.
struct Region {
    bool read = false;                  // false when a read failed
    std::optional<std::uint64_t> lines; // where its first line starts
    std::optional<std::int32_t> value;  // what its last line that sets the count sets
};

// The lines that start in [from, to) after its first line feed (all of
// them when `from` is 0), `to` a line start or the file's end.
Region judge_region(int fd, std::uint64_t from, std::uint64_t to, char* data, std::size_t block)
{
    Region region;
    ForwardLines lines;
    if (from == 0)
        region.lines = 0;
    for (std::uint64_t at = from; at < to;) {
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(block, to - at));
        if (!read_at(fd, data, length, at))
            return region;
        const char* begin = data;
        if (!region.lines) {
            const void* feed = std::memchr(data, '\n', length);
            if (feed != nullptr) {
                begin = static_cast<const char*>(feed) + 1;
                region.lines = at + static_cast<std::uint64_t>(begin - data);
            }
        }
        if (region.lines)
            lines.take(begin, data + length);
        at += length;
    }
    region.read = true;
    if (region.lines)
        region.value = lines.finish();
    return region;
}

// Reads `length` bytes at `offset` as read_at does; `cold` is set when the
// page cache lacked some of them. One system call when the bytes are in
// memory, as they mostly are.
bool read_back(int fd, char* data, std::size_t length, std::uint64_t offset, bool& cold)
{
    iovec into{data, length};
    const ssize_t got = preadv2(fd, &into, 1, static_cast<off_t>(offset), RWF_NOWAIT);
    if (got == static_cast<ssize_t>(length))
        return true;
    const std::size_t have = got > 0 ? static_cast<std::size_t>(got) : 0;
    // A file system, or kernel, that cannot say reads as before.
    if (got >= 0 || errno == EAGAIN)
        cold = true;
    return read_at(fd, data + have, length - have, offset + have);
}

} // namespace

IncrementCount last_increment_from_end(int fd, std::uint64_t size, std::size_t block)
{
    std::vector<char> storage;
    char* const data = page_aligned(storage, block + 2 * PAGE);
    bool cold = false;
    std::uint64_t region = FIRST_REGION_BLOCKS * block;
    std::uint64_t end = size; // every line from here on has been judged
    while (end > 0) {
        // A file cut short, or a read that fails here only, is read again
        // forward; a read that fails there too is the reading's failure.
        if (cold && end > block) {
            const Region part = judge_region(fd, aligned_start(end, region), end, data, block);
            if (!part.read)
                return last_increment_forward(fd, block);
            if (part.value)
                return {*part.value};
            region = std::min(region * 2, std::max<std::uint64_t>(REGION_MOST, block));
            // A region inside one line is read back as below.
            if (part.lines && *part.lines < end) {
                end = *part.lines;
                continue;
            }
        }
        const std::uint64_t start = aligned_start(end, block);
        const auto length = static_cast<std::size_t>(end - start);
        if (!read_back(fd, data, length, start, cold))
            return last_increment_forward(fd, block);

        const char* lines = data;
        if (start > 0) {
            // The first line may begin before the window: a later window
            // holds its start.
            const void* feed = std::memchr(data, '\n', length);
            lines = feed ? static_cast<const char*>(feed) + 1 : data + length;
            if (lines == data + length) {
                Tags tags;
                if (may_hold_marks(data, data + length))
                    note_first_tags(tags, data, start, data, data + length);
                const LongLine line =
                    judge_long_line(fd, start, end, tags, data, block, cold ? region : block);
                if (!line.read)
                    return last_increment_forward(fd, block);
                if (line.value)
                    return {*line.value};
                end = line.start;
                continue;
            }
        }
        if (const auto value = last_in_lines(lines, data + length))
            return {*value};
        end = start + static_cast<std::uint64_t>(lines - data);
    }
    return {};
}

std::optional<std::int32_t> READ_INCREMENT_COUNT(const std::string& base_name, std::ostream& out,
                                                 std::ostream& err)
{
    const std::string path = base_name + ".msg";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        report_failure(err, OPEN_ERROR, path, errno);
        return 0;
    }
    struct stat file {};
    const bool seekable = fstat(fd, &file) == 0 && S_ISREG(file.st_mode) && file.st_size > 0;
    // A larger pipe takes fewer reads; a refusal costs only speed.
    if (!seekable && S_ISFIFO(file.st_mode))
        fcntl(fd, F_SETPIPE_SZ, static_cast<int>(BLOCK_SIZE));
    const IncrementCount count =
        seekable ? last_increment_from_end(fd, static_cast<std::uint64_t>(file.st_size), BLOCK_SIZE)
                 : last_increment_forward(fd, BLOCK_SIZE);
    close(fd);
    // A count the file did not give must not reach the deck.
    if (count.error != 0) {
        report_failure(err, READ_ERROR, path, count.error);
        return std::nullopt;
    }
    out << std::to_string(count.value) << '\n' << std::flush;
    return count.value;
}
