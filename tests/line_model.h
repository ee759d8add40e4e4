// The line rule at its plainest, for checking the tool's scan against:
// split at line feeds, find both tags as signed positions, read the number
// with strtoll and keep it when it fits 32 bits.
#ifndef DECKPOST_LINE_MODEL_H
#define DECKPOST_LINE_MODEL_H

#include <cstdint>
#include <cstdlib>
#include <string>

inline std::int32_t model_count(const std::string& content)
{
    std::int32_t count = 0;
    for (std::size_t start = 0; start < content.size();) {
        auto end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size();
        const std::string line = content.substr(start, end - start);
        const auto signed_find = [&](const char* tag) {
            const auto at = line.find(tag);
            return at == std::string::npos ? -1LL : static_cast<long long>(at);
        };
        const long long p = signed_find("incr:");
        const long long q = signed_find("dt");
        if (p > 0 && q > 0) {
            const long long length = q - p - 5;
            const auto from = static_cast<std::size_t>(p + 5);
            const std::string text = length < 0
                                         ? line.substr(from)
                                         : line.substr(from, static_cast<std::size_t>(length));
            const long long value = std::strtoll(text.c_str(), nullptr, 10);
            count = value < INT32_MIN || value > INT32_MAX ? 0 : static_cast<std::int32_t>(value);
        }
        start = end + 1;
    }
    return count;
}

#endif
