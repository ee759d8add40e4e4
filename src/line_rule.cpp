// The line rule: what a message-file line sets the count to, judged from
// where the byte search found its tags, whether the line comes whole or in
// pieces.
#include "deckpost.h"
#include "scan.h"

#include <algorithm>
#include <cstring>

namespace {

// A tag this close after a tag line says that tags come thick.
constexpr std::size_t THICK_GAP = 128;

// The first magnitude a count cannot have: numbers from here on read as 0.
constexpr std::int64_t OUT_OF_RANGE = std::int64_t{INT32_MAX} + 1;

bool is_c_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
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

// What the line [line, line_end) sets the count to, given its first tag
// and its first "dt" (either null when the line has none).
std::optional<std::int32_t> judge(const char* line, const char* line_end, const char* tag,
                                  const char* step)
{
    if (tag == nullptr || step == nullptr || tag == line || step == line)
        return std::nullopt;
    LineReading reading = reading_after_tag();
    read_number(reading, tag + INCREMENT_TAG_SIZE, line_end);
    return count_set_by(reading);
}

// The first byte of [from, to) marked as a tag's start, or null.
const char* first_tagged(const char* from, const char* to, const unsigned char* marks)
{
    for (const char* p = from; p < to; ++p, ++marks)
        if ((*marks & TAG) != 0)
            return p;
    return nullptr;
}

// Judges the lines that end in the window of `n` marked bytes at `window`,
// from each mark in turn; `line`, `tag` and `step` carry the open line's
// start, first tag and first "dt" across windows. `marks` holds eight bytes
// past the n.
void judge_marked(const char* window, std::size_t n, unsigned char* marks, const char*& line,
                  const char*& tag, const char*& step, std::optional<std::int32_t>& last)
{
    std::memset(marks + n, 0, 8);
    for (std::size_t k = 0; k < n; k += 8) {
        std::uint64_t eight = 0;
        std::memcpy(&eight, marks + k, 8);
        while (eight != 0) {
            const auto byte = static_cast<std::size_t>(__builtin_ctzll(eight)) / 8;
            eight &= ~(std::uint64_t{0xFF} << (byte * 8));
            const unsigned char mark = marks[k + byte];
            const char* at = window + k + byte;
            if ((mark & TAG) != 0 && tag == nullptr)
                tag = at;
            if ((mark & STEP) != 0 && step == nullptr)
                step = at;
            if ((mark & LINE_FEED) != 0) {
                if (const auto value = judge(line, at, tag, step))
                    last = value;
                line = at + 1;
                tag = step = nullptr;
            }
        }
    }
}

} // namespace

LineReading reading_after_tag()
{
    LineReading reading;
    reading.number = Number::space;
    reading.step = true;
    return reading;
}

bool settled(const LineReading& line)
{
    return line.skipped || (line.step && line.number == Number::done);
}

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
                    number_from = p + (s + INCREMENT_TAG_SIZE - kept);
                    break;
                }
        if (!line.step && joint[kept - 1] == 'd' && p[0] == 't')
            found_step_at(line, joint_at + kept - 1);
    }
    if (!line.skipped && line.number == Number::no_tag) {
        const char* tag = find_tag(p, end);
        if (tag != end) {
            found_increment_at(line, line.length + static_cast<std::uint64_t>(tag - p));
            number_from = tag + INCREMENT_TAG_SIZE;
        }
    }
    if (!line.skipped && !line.step) {
        const char* step = find_step(p, end);
        if (step != end)
            found_step_at(line, line.length + static_cast<std::uint64_t>(step - p));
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

std::optional<std::int32_t> count_set_by(const LineReading& line)
{
    if (line.skipped || line.number == Number::no_tag || !line.step)
        return std::nullopt;
    // Out of the 32-bit range reads as no number, 0, instead of undefined.
    if (line.negative)
        return line.value <= OUT_OF_RANGE ? static_cast<std::int32_t>(-line.value) : 0;
    return line.value < OUT_OF_RANGE ? static_cast<std::int32_t>(line.value) : 0;
}

namespace {

// Judges the lines from the tag at `found`, in the line that starts at
// `line`, through windows of marks, while the windows hold tags or a line
// with one is open. Returns where it stopped: a line start, or `end`.
const char* judge_thick(const char* line, const char* found, const char* end, unsigned char* marks,
                        std::optional<std::int32_t>& last, std::uint64_t& marked)
{
    const char* tag = found; // the open line's first "incr:"
    // Its first "dt", when it stands before the tag.
    const char* step = find_step(line, found);
    if (step == found)
        step = nullptr;
    const char* window = found;
    for (bool tagged = true; tagged && window < end;) {
        const auto n = std::min<std::size_t>(MARK_WINDOW, static_cast<std::size_t>(end - window));
        const unsigned char any = mark_window(window, n, end, marks);
        marked += n;
        if ((any & STEP) == 0) {
            // No line that ends here can set the count but one that came
            // with its tag and "dt": only the last line's start and tag
            // matter.
            if (const void* found_feed = std::memchr(window, '\n', n)) {
                const auto* first = static_cast<const char*>(found_feed);
                if (tag == nullptr)
                    tag = first_tagged(window, first, marks);
                if (const auto value = judge(line, first, tag, step))
                    last = value;
                line = static_cast<const char*>(memrchr(window, '\n', n)) + 1;
                tag = first_tagged(line, window + n, marks + (line - window));
                step = nullptr;
            } else if (tag == nullptr) {
                tag = first_tagged(window, window + n, marks);
            }
        } else {
            judge_marked(window, n, marks, line, tag, step, last);
        }
        window += n;
        tagged = (any & TAG) != 0 || tag != nullptr;
    }
    if (window < end)
        return line;
    // The range's last line may end without a line feed.
    if (line < end)
        if (const auto value = judge(line, end, tag, step))
            last = value;
    return end;
}

} // namespace

// Text without tags is skipped by the tag search. A tag line alone is
// judged from its own bytes; where tags come thick, windows of bytes are
// marked with every line feed, tag and "dt" in one vector pass and the lines
// judged from the marks, at a few bytes' cost each.
std::optional<std::int32_t> last_in_lines(const char* begin, const char* end, std::uint64_t* marked)
{
    std::optional<std::int32_t> last;
    // Only a line with a "dt" sets the count: the lines before the first
    // one are passed over, and a range of tag lines without any costs only
    // the search for it.
    const char* const first_step = find_step(begin, end);
    if (first_step == end)
        return last;
    const void* feed_before = memrchr(begin, '\n', static_cast<std::size_t>(first_step - begin));
    std::uint64_t bytes_marked = 0;
    unsigned char marks[MARK_WINDOW + 8];
    // a line start
    const char* from = feed_before ? static_cast<const char*>(feed_before) + 1 : begin;
    const char* after_tag_line = nullptr; // where the last tag line judged alone ended
    while (from < end) {
        const char* found = find_tag(from, end);
        if (found == end)
            break;
        const void* feed = memrchr(from, '\n', static_cast<std::size_t>(found - from));
        const char* line = feed ? static_cast<const char*>(feed) + 1 : from;
        if (from == after_tag_line && static_cast<std::size_t>(found - from) < THICK_GAP) {
            from = judge_thick(line, found, end, marks, last, bytes_marked);
            after_tag_line = nullptr;
            continue;
        }
        const void* feed_after = std::memchr(found, '\n', static_cast<std::size_t>(end - found));
        const char* line_end = feed_after ? static_cast<const char*>(feed_after) : end;
        const char* step = find_step(line, line_end);
        if (const auto value = judge(line, line_end, found, step == line_end ? nullptr : step))
            last = value;
        if (line_end == end)
            break;
        from = after_tag_line = line_end + 1;
    }
    if (marked != nullptr)
        *marked += bytes_marked;
    return last;
}
