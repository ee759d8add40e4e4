// The message-file scan in three rooms: the byte search finds the tags and
// line feeds in a range, the line rule judges lines from what was found,
// and the readings (increment_count.cpp) bring the file's bytes to both.
// Internal to the scan; deckpost.h is the tool's header.
#ifndef DECKPOST_SCAN_H
#define DECKPOST_SCAN_H

#include <cstddef>
#include <cstdint>
#include <optional>

// --- the byte search (byte_search.cpp) ---

constexpr std::size_t INCREMENT_TAG_SIZE = 5; // "incr:"
constexpr std::size_t STEP_TAG_SIZE = 2;      // "dt"

// Whether "incr:" starts at p[i]; n bytes are readable from p.
bool tag_at(const unsigned char* p, std::size_t i, std::size_t n);
// The first "incr:" that lies whole in [from, end), or `end`.
const char* find_tag(const char* from, const char* end);
// The first "dt" that lies whole in [from, end), or `end`.
const char* find_step(const char* from, const char* end);

// What starts at a byte, as bits of its mark.
constexpr unsigned char LINE_FEED = 1;
constexpr unsigned char STEP = 2; // "dt"
constexpr unsigned char TAG = 4;  // "incr:"
// The largest range one call marks.
constexpr std::size_t MARK_WINDOW = 256;

// Marks each byte of [from, from + n), n <= MARK_WINDOW, with what starts
// there; a tag may run on past the range, up to `end`. Returns every mark
// of the range together.
unsigned char mark_window(const char* from, std::size_t n, const char* end, unsigned char* marks);

// --- the line rule (line_rule.cpp) ---

// Where the integer after a line's first "incr:" has got to, read as atoi
// reads it.
enum class Number : unsigned char { no_tag, space, sign, digits, done };

// What the rule needs of a line read so far, in pieces of any size: a line
// sets the count when its first "incr:" and its first "dt" both stand after
// its first byte, and sets it to the integer that opens the text after that
// "incr:". A "dt" ends those digits anyway, as 'd' is none of atoi's.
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
bool settled(const LineReading& line);
// Reads the next `n` bytes of `line`, none of them a line feed.
void read_piece(LineReading& line, const char* p, std::size_t n);
// The reading of a line whose first "incr:" and first "dt" are known to
// stand after its start: read_piece, from the byte after that "incr:" on,
// has only its number left to read.
LineReading reading_after_tag();
// What a line read whole sets the count to, or nothing.
std::optional<std::int32_t> verdict(const LineReading& line);

// What the last line of [begin, end) that sets the count sets it to. The
// range starts at a line start and ends at a line end. Adds to `marked`,
// when given, the bytes marked on the way: each about once, so that the
// scan stays linear however thick the tags come.
std::optional<std::int32_t> last_in_lines(const char* begin, const char* end,
                                          std::uint64_t* marked = nullptr);

// --- the readings (increment_count.cpp) ---

// What a reading of an open message file gives: the count it sets, or,
// when a read failed, the system's reason.
struct IncrementCount {
    std::int32_t value = 0;
    int error = 0; // 0 when every read succeeded
};

// The count an open message file sets, read forward in reads of `block`
// bytes; works on any descriptor.
IncrementCount last_increment_forward(int fd, std::size_t block);

// The same count, found by reading the `size` bytes of a regular file from
// the end in blocks of `block` bytes. After a failed or short read it reads
// forward.
IncrementCount last_increment_from_end(int fd, std::uint64_t size, std::size_t block);

#endif
