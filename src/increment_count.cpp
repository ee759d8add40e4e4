// The solver message file: the number of its last increment.
//
// Only the last line that sets the count matters, so a regular file is read
// from its end and the scan stops at the first such line it meets. Anything
// that cannot be read at an offset is read forward. Both look for "incr:"
// over whole blocks and judge only the lines that hold it, as they stream
// past: no line is ever held whole, so memory stays the same whatever the
// length of the file or of its lines.
#include "deckpost.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr std::string_view INCREMENT_TAG = "incr:";
constexpr std::string_view STEP_TAG = "dt";
// Blocks stay in a core's L2 cache between the copy and the search.
constexpr std::size_t BLOCK_SIZE = std::size_t{256} << 10;
constexpr std::size_t PAGE = 4096;

// The first magnitude a count cannot have: numbers from here on read as 0.
constexpr std::int64_t OUT_OF_RANGE = std::int64_t{INT32_MAX} + 1;

bool is_c_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Whether "incr:" starts at p[i]; n bytes are readable from p.
bool tag_at(const unsigned char* p, std::size_t i, std::size_t n)
{
    return i + INCREMENT_TAG.size() <= n && p[i] == 'i' && p[i + 2] == 'c' && p[i + 4] == ':' &&
           std::memcmp(p + i, INCREMENT_TAG.data(), INCREMENT_TAG.size()) == 0;
}

constexpr std::size_t CHUNK = 128;
constexpr std::size_t PIECE = 16;

// Whether "incr:" starts in p[0, span), all five bytes compared; or, when
// `exact` is false, something that shares its first, middle and last byte.
// Either loop turns into vector code.
template <std::size_t span, bool exact>
[[gnu::always_inline]] inline bool may_hold_tag(const unsigned char* p)
{
    unsigned char least = 0xFF;
    for (std::size_t k = 0; k < span; ++k) {
        unsigned d = (p[k] ^ 'i') | (p[k + 2] ^ 'c') | (p[k + 4] ^ ':');
        if (exact)
            d |= (p[k + 1] ^ 'n') | (p[k + 3] ^ 'r');
        const auto difference = static_cast<unsigned char>(d);
        least = difference < least ? difference : least;
    }
    return least == 0;
}

// The offset of the first PIECE-byte piece of p[0, n) in which "incr:"
// starts, or the end of the last whole CHUNK when none does. Three bytes
// pick the chunks, and all five judge a chunk picked and then its pieces, so
// a near miss costs a second look at its chunk, never a search of it byte by
// byte. On x86-64 a second copy is built for AVX2 and picked at load time.
// The formatter would split the line after a conditional attribute.
// clang-format off
#if defined(__x86_64__) && defined(__GNUC__) && defined(__linux__)
[[gnu::target_clones("avx2", "default")]]
#endif
std::size_t first_tag_piece(const unsigned char* p, std::size_t n)
// clang-format on
{
    std::size_t i = 0;
    for (; i + CHUNK + INCREMENT_TAG.size() - 1 <= n; i += CHUNK)
        if (may_hold_tag<CHUNK, false>(p + i) && may_hold_tag<CHUNK, true>(p + i))
            for (std::size_t j = i;; j += PIECE)
                if (may_hold_tag<PIECE, true>(p + j))
                    return j;
    return i;
}

// The first "incr:" in [from, end), or `end`. memmem is several times
// slower on message text than this.
const char* find_tag(const char* from, const char* end)
{
    const auto* p = reinterpret_cast<const unsigned char*>(from);
    const auto n = static_cast<std::size_t>(end - from);
    for (std::size_t i = first_tag_piece(p, n); i + INCREMENT_TAG.size() <= n; ++i)
        if (tag_at(p, i, n))
            return from + i;
    return end;
}

// Where the integer after a line's first "incr:" has got to, read as atoi
// reads it.
enum class Number : unsigned char { no_tag, space, sign, digits, done };

// What the line rule needs of a line read so far, in pieces of any size: a
// line sets the count when its first "incr:" and its first "dt" both stand
// after its first byte, and sets it to the integer that opens the text after
// that "incr:". A "dt" ends those digits anyway, as 'd' is none of atoi's.
struct LineReading {
    std::uint64_t length = 0; // bytes read
    char tail[4] = {};        // the last of them, for a tag across pieces
    bool step = false;        // a "dt" was read
    bool skipped = false;     // a tag opens the line
    Number number = Number::no_tag;
    bool negative = false;
    std::int64_t value = 0; // saturates past the 32-bit range
};

// Whether no later byte can change what the line sets.
bool settled(const LineReading& line)
{
    return line.skipped || (line.step && line.number == Number::done);
}

// Reads the digits of `line`'s number from [p, end).
void read_number(LineReading& line, const char* p, const char* end)
{
    for (; p < end && line.number != Number::done; ++p) {
        const char c = *p;
        const bool digit = c >= '0' && c <= '9';
        if (line.number == Number::space && is_c_space(c))
            continue;
        if (line.number == Number::space && (c == '+' || c == '-')) {
            line.negative = c == '-';
            line.number = Number::sign;
        } else if (digit) {
            line.number = Number::digits;
            if (line.value <= OUT_OF_RANGE) // past it the value is out of range anyway
                line.value = line.value * 10 + (c - '0');
        } else {
            line.number = Number::done;
        }
    }
}

// Notes the line's first "incr:" at `at`; at the line's start it skips the
// line, elsewhere its number follows.
void found_increment_at(LineReading& line, std::uint64_t at)
{
    if (at == 0)
        line.skipped = true;
    else
        line.number = Number::space;
}

// Notes the line's first "dt" at `at`; at the line's start it skips the line.
void found_step_at(LineReading& line, std::uint64_t at)
{
    if (at == 0)
        line.skipped = true;
    else
        line.step = true;
}

// Reads the next `n` bytes of `line`, none of them a line feed.
void read_piece(LineReading& line, const char* p, std::size_t n)
{
    if (settled(line) || n == 0) {
        line.length += n;
        return;
    }
    const char* const end = p + n;
    const char* number_from = p; // where the number's text goes on
    // A tag that began in earlier pieces and ends in this one.
    const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(line.length, 4));
    if (kept > 0) {
        unsigned char joint[8];
        const std::size_t more = std::min<std::size_t>(n, 4);
        std::memcpy(joint, line.tail + 4 - kept, kept);
        std::memcpy(joint + kept, p, more);
        const std::uint64_t joint_at = line.length - kept;
        if (line.number == Number::no_tag)
            for (std::size_t s = 0; s < kept; ++s)
                if (tag_at(joint, s, kept + more)) {
                    found_increment_at(line, joint_at + s);
                    number_from = p + (s + INCREMENT_TAG.size() - kept);
                    break;
                }
        if (!line.step && joint[kept - 1] == 'd' && p[0] == 't')
            found_step_at(line, joint_at + kept - 1);
    }
    if (!line.skipped && line.number == Number::no_tag) {
        const char* tag = find_tag(p, end);
        if (tag != end) {
            found_increment_at(line, line.length + static_cast<std::uint64_t>(tag - p));
            number_from = tag + INCREMENT_TAG.size();
        }
    }
    if (!line.skipped && !line.step) {
        const auto at = std::string_view(p, n).find(STEP_TAG);
        if (at != std::string_view::npos)
            found_step_at(line, line.length + at);
    }
    if (!line.skipped && line.number != Number::no_tag)
        read_number(line, number_from, end);

    // The last four bytes of the line, for the next piece.
    if (n >= 4) {
        std::memcpy(line.tail, end - 4, 4);
    } else {
        std::memmove(line.tail, line.tail + n, 4 - n);
        std::memcpy(line.tail + 4 - n, p, n);
    }
    line.length += n;
}

// What a line read whole sets the count to, or nothing.
std::optional<std::int32_t> verdict(const LineReading& line)
{
    if (line.skipped || line.number == Number::no_tag || !line.step)
        return std::nullopt;
    // Out of the 32-bit range reads as no number, 0, instead of undefined.
    if (line.negative)
        return line.value <= OUT_OF_RANGE ? static_cast<std::int32_t>(-line.value) : 0;
    return line.value < OUT_OF_RANGE ? static_cast<std::int32_t>(line.value) : 0;
}

// What the last line of [begin, end) that sets the count sets it to. The
// range starts at a line start and ends at a line end.
std::optional<std::int32_t> last_in_lines(const char* begin, const char* end)
{
    std::optional<std::int32_t> last;
    const char* from = begin;
    while (from < end) {
        const char* tag = find_tag(from, end);
        if (tag == end)
            break;
        const void* before = memrchr(from, '\n', static_cast<std::size_t>(tag - from));
        const char* line = before ? static_cast<const char*>(before) + 1 : from;
        const void* after = std::memchr(tag, '\n', static_cast<std::size_t>(end - tag));
        const char* line_end = after ? static_cast<const char*>(after) : end;
        if (const auto value = increment_of_line({line, static_cast<std::size_t>(line_end - line)}))
            last = value;
        if (line_end == end)
            break;
        from = line_end + 1;
    }
    return last;
}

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

} // namespace

std::optional<std::int32_t> increment_of_line(std::string_view line)
{
    LineReading reading;
    read_piece(reading, line.data(), line.size());
    return verdict(reading);
}

std::int32_t last_increment_forward(int fd, std::size_t block)
{
    std::vector<char> storage;
    char* const data = page_aligned(storage, block);
    LineReading open; // the line the last read ended in, read so far
    bool in_line = false;
    std::int32_t count = 0;
    for (;;) {
        // A read error ends the reading like the end of the file does.
        const ssize_t got = read_some(fd, data, block);
        if (got <= 0)
            break;
        const char* from = data;
        const char* const end = data + got;
        if (in_line) {
            const void* feed = std::memchr(from, '\n', static_cast<std::size_t>(end - from));
            const char* line_end = feed ? static_cast<const char*>(feed) : end;
            read_piece(open, from, static_cast<std::size_t>(line_end - from));
            if (line_end == end)
                continue;
            if (const auto value = verdict(open))
                count = *value;
            from = line_end + 1;
        }
        const void* last_feed = memrchr(from, '\n', static_cast<std::size_t>(end - from));
        if (last_feed != nullptr) {
            const char* rest = static_cast<const char*>(last_feed) + 1;
            if (const auto value = last_in_lines(from, rest))
                count = *value;
            from = rest;
        }
        // What is left begins a line that the next reads go on with.
        open = LineReading{};
        read_piece(open, from, static_cast<std::size_t>(end - from));
        in_line = true;
    }
    // A last line without a final line feed is still a line.
    if (in_line)
        if (const auto value = verdict(open))
            count = *value;
    return count;
}

namespace {

// Where a read of about `block` bytes that ends at `end` starts. Reads that
// start on a page boundary of the file copy fastest; blocks smaller than a
// page, which only tests use, are not rounded, so their windows stay small.
std::uint64_t window_start(std::uint64_t end, std::size_t block)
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

// The line that ends at `end` and holds all of [start, end), found where it
// begins by reading back from `start` and judged from there, in reads of at
// most `block` + 2 pages into `data`. `tagged` says whether [start, end)
// holds "incr:"; a line that holds none is not read twice.
LongLine judge_long_line(int fd, std::uint64_t start, std::uint64_t end, bool tagged, char* data,
                         std::size_t block)
{
    LongLine line;
    line.start = start;
    while (line.start > 0) {
        const std::uint64_t from = window_start(line.start, block);
        // Four bytes on, for a tag across the step.
        const std::uint64_t to = std::min(line.start + INCREMENT_TAG.size() - 1, end);
        const auto length = static_cast<std::size_t>(to - from);
        if (!read_at(fd, data, length, from))
            return line;
        const void* feed = memrchr(data, '\n', static_cast<std::size_t>(line.start - from));
        const char* first = feed ? static_cast<const char*>(feed) + 1 : data;
        tagged = tagged || find_tag(first, data + length) != data + length;
        line.start = from + static_cast<std::uint64_t>(first - data);
        if (feed)
            break;
    }
    LineReading reading;
    for (std::uint64_t at = line.start; tagged && at < end && !settled(reading);) {
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(block, end - at));
        if (!read_at(fd, data, length, at))
            return line;
        at += length;
        const bool ends_in_feed = at == end && data[length - 1] == '\n';
        read_piece(reading, data, ends_in_feed ? length - 1 : length);
    }
    line.read = true;
    line.value = tagged ? verdict(reading) : std::nullopt;
    return line;
}

} // namespace

std::int32_t last_increment_from_end(int fd, std::uint64_t size, std::size_t block)
{
    std::vector<char> storage;
    char* const data = page_aligned(storage, block + 2 * PAGE);
    std::uint64_t end = size; // every line from here on has been judged
    while (end > 0) {
        const std::uint64_t start = window_start(end, block);
        const auto length = static_cast<std::size_t>(end - start);
        // The forward reading then stops where the error is, as it would
        // have from the start.
        if (!read_at(fd, data, length, start))
            return last_increment_forward(fd, block);

        const char* lines = data;
        if (start > 0) {
            // The first line may begin before the window: a later window
            // holds its start.
            const void* feed = std::memchr(data, '\n', length);
            lines = feed ? static_cast<const char*>(feed) + 1 : data + length;
            if (lines == data + length) {
                const bool tagged = find_tag(data, data + length) != data + length;
                const LongLine line = judge_long_line(fd, start, end, tagged, data, block);
                if (!line.read)
                    return last_increment_forward(fd, block);
                if (line.value)
                    return *line.value;
                end = line.start;
                continue;
            }
        }
        if (const auto value = last_in_lines(lines, data + length))
            return *value;
        end = start + static_cast<std::uint64_t>(lines - data);
    }
    return 0;
}

std::int32_t READ_INCREMENT_COUNT(const std::string& base_name, std::ostream& out,
                                  std::ostream& err)
{
    const std::string path = base_name + ".msg";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err << OPEN_ERROR << '\n' << std::flush;
        return 0;
    }
    struct stat file {};
    const bool seekable = fstat(fd, &file) == 0 && S_ISREG(file.st_mode) && file.st_size > 0;
    // A larger pipe takes fewer reads; a refusal costs only speed.
    if (!seekable && S_ISFIFO(file.st_mode))
        fcntl(fd, F_SETPIPE_SZ, static_cast<int>(BLOCK_SIZE));
    const std::int32_t count =
        seekable ? last_increment_from_end(fd, static_cast<std::uint64_t>(file.st_size), BLOCK_SIZE)
                 : last_increment_forward(fd, BLOCK_SIZE);
    out << std::to_string(count) << '\n' << std::flush;
    close(fd);
    return count;
}
