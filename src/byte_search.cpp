// The byte search: where "incr:", "dt" and line feeds stand in a range.
//
// Every loop here is plain C++ that the compiler turns into vector code; on
// x86-64 a second copy of each is built for AVX2 and picked at load time.
// memmem and string_view::find stop at every first byte that matches, which
// text dense in 'i' or 'd' makes several times slower than this.
#include "scan.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr std::size_t STRETCH = 256;
constexpr std::size_t CHUNK = 128;
constexpr std::size_t PIECE = 16;
constexpr std::size_t LANES = 32;

// Whether a byte of least[0, LANES) is zero, four words at once: a test
// byte by byte would cost as much as the look it ends.
[[gnu::always_inline]] inline bool any_zero(const unsigned char* least)
{
    std::uint64_t words[LANES / 8];
    std::memcpy(words, least, sizeof words);
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t highs = 0x8080808080808080;
    std::uint64_t zero = 0;
    for (const std::uint64_t word : words)
        zero |= (word - ones) & ~word & highs;
    return zero != 0;
}

// The start of the first stretch of STRETCH bytes from p[from] on in which
// `difference` is zero at some byte, or of the first that does not lie
// whole, with `reach` bytes after it, in p[0, n). Lanes of running least
// values keep the look to one vector operation per byte it compares, and
// only a stretch's end reduces them; two sets, so that no step waits for
// the one before it.
template <std::size_t reach, unsigned char (*difference)(const unsigned char*)>
[[gnu::always_inline]] inline std::size_t first_stretch(const unsigned char* p, std::size_t from,
                                                        std::size_t n)
{
    std::size_t i = from;
    for (; i + STRETCH + reach <= n; i += STRETCH) {
        unsigned char even[LANES];
        unsigned char odd[LANES];
        std::memset(even, 0xFF, LANES);
        std::memset(odd, 0xFF, LANES);
        for (std::size_t c = 0; c < STRETCH; c += 2 * LANES) {
            for (std::size_t k = 0; k < LANES; ++k) {
                const unsigned char d = difference(p + i + c + k);
                even[k] = d < even[k] ? d : even[k];
            }
            for (std::size_t k = 0; k < LANES; ++k) {
                const unsigned char d = difference(p + i + c + LANES + k);
                odd[k] = d < odd[k] ? d : odd[k];
            }
        }
        for (std::size_t k = 0; k < LANES; ++k)
            even[k] = odd[k] < even[k] ? odd[k] : even[k];
        if (any_zero(even))
            break;
    }
    return i;
}

// Zero where "incr:" may start: its first, middle and last byte.
[[gnu::always_inline]] inline unsigned char tag_difference(const unsigned char* p)
{
    return static_cast<unsigned char>((p[0] ^ 'i') | (p[2] ^ 'c') | (p[4] ^ ':'));
}

// Zero where "dt" starts.
[[gnu::always_inline]] inline unsigned char step_difference(const unsigned char* p)
{
    return static_cast<unsigned char>((p[0] ^ 'd') | (p[1] ^ 't'));
}

// Zero at a line feed, or at the last byte of "dt" or of "incr:".
[[gnu::always_inline]] inline unsigned char mark_difference(const unsigned char* p)
{
    const auto feed = static_cast<unsigned char>(p[0] ^ '\n');
    const auto step = static_cast<unsigned char>(p[0] ^ 't');
    const auto tag = static_cast<unsigned char>(p[0] ^ ':');
    const unsigned char least = feed < step ? feed : step;
    return least < tag ? least : tag;
}

// Whether "incr:" starts in p[0, span), all five bytes compared; or, when
// `exact` is false, something that shares its first, middle and last byte.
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

// Whether "dt" starts in p[0, span).
template <std::size_t span>
[[gnu::always_inline]] inline bool may_hold_step(const unsigned char* p)
{
    unsigned char least = 0xFF;
    for (std::size_t k = 0; k < span; ++k) {
        const auto difference = static_cast<unsigned char>((p[k] ^ 'd') | (p[k + 1] ^ 't'));
        least = difference < least ? difference : least;
    }
    return least == 0;
}

// The formatter would split the lines after a conditional attribute.
// clang-format off
#if defined(__x86_64__) && defined(__GNUC__) && defined(__linux__)
#define DECKPOST_VECTOR_CLONES [[gnu::target_clones("avx2", "default")]]
#else
#define DECKPOST_VECTOR_CLONES
#endif
// clang-format on

// The offset of the first PIECE-byte piece of p[0, n) in which "incr:"
// starts, or the end of the last whole CHUNK when none does. Three bytes
// pick the stretches and then their chunks, and all five judge a chunk picked
// and then its pieces, so a near miss costs a second look at its stretch,
// never a search of it byte by byte.
DECKPOST_VECTOR_CLONES std::size_t first_tag_piece(const unsigned char* p, std::size_t n)
{
    constexpr std::size_t reach = INCREMENT_TAG_SIZE - 1;
    for (std::size_t i = 0;;) {
        i = first_stretch<reach, tag_difference>(p, i, n);
        // The stretch picked, or the chunks left after the last whole stretch.
        const std::size_t stop = i + STRETCH + reach <= n ? i + STRETCH : n;
        for (; i < stop && i + CHUNK + reach <= n; i += CHUNK)
            if (may_hold_tag<CHUNK, false>(p + i) && may_hold_tag<CHUNK, true>(p + i))
                for (std::size_t j = i;; j += PIECE)
                    if (may_hold_tag<PIECE, true>(p + j))
                        return j;
        if (i + CHUNK + reach > n)
            return i;
    }
}

// The same for "dt": both bytes pick the stretches, then their chunks and
// pieces.
DECKPOST_VECTOR_CLONES std::size_t first_step_piece(const unsigned char* p, std::size_t n)
{
    constexpr std::size_t reach = STEP_TAG_SIZE - 1;
    for (std::size_t i = 0;;) {
        i = first_stretch<reach, step_difference>(p, i, n);
        const std::size_t stop = i + STRETCH + reach <= n ? i + STRETCH : n;
        for (; i < stop && i + CHUNK + reach <= n; i += CHUNK)
            if (may_hold_step<CHUNK>(p + i))
                for (std::size_t j = i;; j += PIECE)
                    if (may_hold_step<PIECE>(p + j))
                        return j;
        if (i + CHUNK + reach > n)
            return i;
    }
}

// The offset of the first stretch of p[0, n) that holds a line feed, or the
// last byte of "dt" or of "incr:", or the end of the last whole stretch when
// none does. One byte for each, so that a long line of text without them
// costs a third of the three searches; a stretch that holds one is left to
// those.
DECKPOST_VECTOR_CLONES std::size_t first_marked_stretch(const unsigned char* p, std::size_t n)
{
    return first_stretch<0, mark_difference>(p, 0, n);
}

// What starts at a byte, from the byte and whether a "dt" or a tag does.
[[gnu::always_inline]] inline unsigned char mark_of(unsigned char byte, bool step, bool tag)
{
    return static_cast<unsigned char>((byte == '\n' ? LINE_FEED : 0) | (step ? STEP : 0) |
                                      (tag ? TAG : 0));
}

// Marks p[0, n) where the bytes up to p[n + 4] may be read.
DECKPOST_VECTOR_CLONES unsigned char mark_with_lookahead(const unsigned char* p, std::size_t n,
                                                         unsigned char* marks)
{
    unsigned char any = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const bool tag = ((p[k] ^ 'i') | (p[k + 1] ^ 'n') | (p[k + 2] ^ 'c') | (p[k + 3] ^ 'r') |
                          (p[k + 4] ^ ':')) == 0;
        const bool step = ((p[k] ^ 'd') | (p[k + 1] ^ 't')) == 0;
        const unsigned char mark = mark_of(p[k], step, tag);
        marks[k] = mark;
        any |= mark;
    }
    return any;
}

} // namespace

bool tag_at(const unsigned char* p, std::size_t i, std::size_t n)
{
    return i + INCREMENT_TAG_SIZE <= n && p[i] == 'i' && p[i + 2] == 'c' && p[i + 4] == ':' &&
           std::memcmp(p + i, "incr:", INCREMENT_TAG_SIZE) == 0;
}

const char* find_tag(const char* from, const char* end)
{
    const auto* p = reinterpret_cast<const unsigned char*>(from);
    const auto n = static_cast<std::size_t>(end - from);
    for (std::size_t i = first_tag_piece(p, n); i + INCREMENT_TAG_SIZE <= n; ++i)
        if (tag_at(p, i, n))
            return from + i;
    return end;
}

const char* find_step(const char* from, const char* end)
{
    const auto* p = reinterpret_cast<const unsigned char*>(from);
    const auto n = static_cast<std::size_t>(end - from);
    for (std::size_t i = first_step_piece(p, n); i + STEP_TAG_SIZE <= n; ++i)
        if (p[i] == 'd' && p[i + 1] == 't')
            return from + i;
    return end;
}

bool may_hold_marks(const char* from, const char* end)
{
    const auto* p = reinterpret_cast<const unsigned char*>(from);
    const auto n = static_cast<std::size_t>(end - from);
    const std::size_t i = first_marked_stretch(p, n);
    if (i + STRETCH <= n)
        return true;
    // The rest, by the same bytes: a mark may have begun in the stretches.
    for (std::size_t k = i; k < n; ++k)
        if (p[k] == '\n' || p[k] == 't' || p[k] == ':')
            return true;
    return false;
}

unsigned char mark_window(const char* from, std::size_t n, const char* end, unsigned char* marks)
{
    const auto* p = reinterpret_cast<const unsigned char*>(from);
    const auto readable = static_cast<std::size_t>(end - from);
    // Bytes whose tag would run past `end` are marked one by one.
    const std::size_t whole = readable >= n + INCREMENT_TAG_SIZE - 1 ? n
                              : readable >= INCREMENT_TAG_SIZE - 1
                                  ? readable - (INCREMENT_TAG_SIZE - 1)
                                  : 0;
    unsigned char any = mark_with_lookahead(p, whole, marks);
    for (std::size_t k = whole; k < n; ++k) {
        const bool tag = tag_at(p, k, readable);
        const bool step = k + 1 < readable && p[k] == 'd' && p[k + 1] == 't';
        marks[k] = mark_of(p[k], step, tag);
        any = static_cast<unsigned char>(any | marks[k]);
    }
    return any;
}
