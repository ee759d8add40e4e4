// The solver message file: the number of its last increment.
#include "deckpost.h"

#include <fstream>
#include <string>

namespace {

constexpr std::string_view INCREMENT_TAG = "incr:";
constexpr std::string_view STEP_TAG = "dt";

bool is_c_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
           c == '\r';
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

} // namespace

std::optional<std::int32_t> increment_of_line(std::string_view line)
{
    // A tag at the very start of the line counts as absent.
    const auto p = line.find(INCREMENT_TAG);
    const auto q = line.find(STEP_TAG);
    if (p == std::string_view::npos || p == 0 || q == std::string_view::npos ||
        q == 0)
        return std::nullopt;
    const auto from = p + INCREMENT_TAG.size();
    // "incr:" holds no 'd', so a "dt" after it starts at `from` or later; one
    // before it leaves the number running to the end of the line.
    const auto length = q > p ? q - from : std::string_view::npos;
    return leading_integer(line.substr(from, length));
}

std::int32_t READ_INCREMENT_COUNT(const std::string& base_name,
                                  std::ostream& out, std::ostream& err)
{
    std::ifstream in(base_name + ".msg");
    if (!in) {
        err << OPEN_ERROR << '\n' << std::flush;
        return 0;
    }
    std::int32_t count = 0;
    // A read error ends the scan like the end of the file does.
    for (std::string line; std::getline(in, line);)
        if (const auto value = increment_of_line(line))
            count = *value;
    out << std::to_string(count) << '\n' << std::flush;
    return count;
}
