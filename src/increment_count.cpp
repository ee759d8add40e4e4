// The solver message file: the number of its last increment.
//
// Only the last line that sets the count matters, so a regular file is read
// from its end and the scan stops at the first such line it meets. Anything
// that cannot be read at an offset is read forward. Both look for "incr:"
// over whole blocks and judge only the lines that hold it.
#include "deckpost.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

bool is_c_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The leading integer of `text` as atoi reads it, except that a value that
// does not fit 32 bits reads as no number, 0, instead of being undefined.
std::int32_t leading_integer(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && is_c_space(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';

    constexpr std::int64_t limit = std::int64_t{INT32_MAX} + 1;
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        if (value <= limit) // past it the value is out of range anyway
            value = value * 10 + (text[i] - '0');

    if (negative)
        return value <= limit ? static_cast<std::int32_t>(-value) : 0;
    return value < limit ? static_cast<std::int32_t>(value) : 0;
}

// Whether "incr:" starts at p[i]; n bytes are readable from p.
bool tag_at(const unsigned char* p, std::size_t i, std::size_t n)
{
    return i + INCREMENT_TAG.size() <= n && p[i] == 'i' && p[i + 4] == ':' &&
           std::memcmp(p + i, INCREMENT_TAG.data(), INCREMENT_TAG.size()) == 0;
}

constexpr std::size_t CHUNK = 128;

// The offset of the first CHUNK-byte chunk of p[0, n) that holds an 'i'
// with a ':' four bytes on, or the end of the last whole chunk when none
// does. The loop is written for the compiler to turn into vector code; on
// x86-64 a second copy is built for AVX2 and picked at load time.
// The formatter would split the line after a conditional attribute.
// clang-format off
#if defined(__x86_64__) && defined(__GNUC__) && defined(__linux__)
[[gnu::target_clones("avx2", "default")]]
#endif
std::size_t first_possible_chunk(const unsigned char* p, std::size_t n)
// clang-format on
{
    std::size_t i = 0;
    for (; i + CHUNK + 4 <= n; i += CHUNK) {
        unsigned char maybe = 0;
        for (std::size_t k = i; k < i + CHUNK; ++k)
            maybe |= static_cast<unsigned char>((p[k] == 'i') & (p[k + 4] == ':'));
        if (maybe != 0)
            break;
    }
    return i;
}

// The first "incr:" in [from, end), or `end`. memmem is several times
// slower on message text than this two-step search.
const char* find_tag(const char* from, const char* end)
{
    const auto* p = reinterpret_cast<const unsigned char*>(from);
    const auto n = static_cast<std::size_t>(end - from);
    std::size_t i = 0;
    while (i + INCREMENT_TAG.size() <= n) {
        i += first_possible_chunk(p + i, n - i);
        const std::size_t stop = i + CHUNK + 4 <= n ? i + CHUNK : n;
        for (; i < stop; ++i)
            if (tag_at(p, i, n))
                return from + i;
    }
    return end;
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
    // A tag at the very start of the line counts as absent.
    const auto p = line.find(INCREMENT_TAG);
    const auto q = line.find(STEP_TAG);
    if (p == std::string_view::npos || p == 0 || q == std::string_view::npos || q == 0)
        return std::nullopt;
    const auto from = p + INCREMENT_TAG.size();
    // "incr:" holds no 'd', so a "dt" after it starts at `from` or later; one
    // before it leaves the number running to the end of the line.
    const auto length = q > p ? q - from : std::string_view::npos;
    return leading_integer(line.substr(from, length));
}

std::int32_t last_increment_forward(int fd, std::size_t block)
{
    std::vector<char> storage;
    std::size_t size = block;
    char* data = page_aligned(storage, size);
    std::size_t held = 0; // an unfinished line, kept at the front
    std::int32_t count = 0;
    for (;;) {
        if (held == size) { // a line longer than the buffer
            std::vector<char> larger;
            char* const moved = page_aligned(larger, 2 * size);
            std::memcpy(moved, data, held);
            storage.swap(larger);
            data = moved;
            size *= 2;
        }
        // A read error ends the reading like the end of the file does.
        const ssize_t got = read_some(fd, data + held, size - held);
        if (got <= 0)
            break;
        const auto fresh = static_cast<std::size_t>(got);
        const void* last_feed = memrchr(data + held, '\n', fresh);
        if (last_feed == nullptr) {
            held += fresh;
            continue;
        }
        const char* rest = static_cast<const char*>(last_feed) + 1;
        if (const auto value = last_in_lines(data, rest))
            count = *value;
        const auto rest_length = static_cast<std::size_t>(data + held + fresh - rest);
        std::memmove(data, rest, rest_length);
        held = rest_length;
    }
    // A last line without a final line feed is still a line.
    if (const auto value = increment_of_line({data, held}))
        count = *value;
    return count;
}

std::int32_t last_increment_from_end(int fd, std::uint64_t size, std::size_t block)
{
    std::vector<char> storage;
    std::size_t capacity = block + PAGE;
    char* data = page_aligned(storage, capacity);
    std::uint64_t end = size; // every line from here on has been judged
    std::uint64_t window = block;
    while (end > 0) {
        // Reads that start on a page boundary of the file copy fastest.
        const std::uint64_t start = end > window ? (end - window) / PAGE * PAGE : 0;
        const auto length = static_cast<std::size_t>(end - start);
        if (capacity < length) {
            capacity = length;
            data = page_aligned(storage, capacity);
        }
        // The forward reading then stops where the error is, as it would
        // have from the start.
        if (!read_at(fd, data, length, start))
            return last_increment_forward(fd, block);

        const char* lines = data;
        if (start > 0) {
            // The first line may begin before the window: a later window
            // holds it whole. One that holds no whole line grows.
            const void* feed = std::memchr(data, '\n', length);
            lines = feed ? static_cast<const char*>(feed) + 1 : data + length;
            if (lines == data + length) {
                window *= 2;
                continue;
            }
        }
        if (const auto value = last_in_lines(lines, data + length))
            return *value;
        end = start + static_cast<std::uint64_t>(lines - data);
        window = block;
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
