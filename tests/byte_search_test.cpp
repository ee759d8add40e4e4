// The byte search: the first "incr:" or "dt" of a range, and the one look
// that passes over a range without a mark, at every place around the stretches
// and chunks the search looks at together.
#include "scan.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace {

// Each tag at every place around the 256-byte stretches, in fillers of its
// near misses that every look but the last lets through, the range cut
// before the tag, just after it or at the text's end, and begun at two
// offsets: the search finds the tag exactly where a plain search does.
TEST(FindTag, FirstTagWhereAPlainSearchFindsIt)
{
    struct Case {
        const char* tag;
        const char* (*search)(const char*, const char*);
        std::string filler;
    };
    const Case cases[] = {
        {"incr:", find_tag, "x"},      {"incr:", find_tag, "ixcx:"}, {"incr:", find_tag, "incx:"},
        {"incr:", find_tag, "iicc::"}, {"dt", find_step, "x"},       {"dt", find_step, "d"},
        {"dt", find_step, "t"},        {"dt", find_step, "td"},
    };
    for (const Case& c : cases) {
        std::string base;
        while (base.size() < 1200)
            base += c.filler;
        const std::string tag = c.tag;
        for (std::size_t at = 0; at < 1100; ++at) {
            std::string text = base;
            text.replace(at, tag.size(), tag);
            for (const std::size_t start : {std::size_t{0}, std::size_t{3}})
                for (const std::size_t end : {at + tag.size() - 1, at + tag.size(), text.size()}) {
                    if (end < start)
                        continue;
                    SCOPED_TRACE(tag + " in " + testing::PrintToString(c.filler) + " at " +
                                 std::to_string(at) + ", range [" + std::to_string(start) + ", " +
                                 std::to_string(end) + ")");
                    const std::size_t plain = text.substr(0, end).find(tag, start);
                    const char* const from = text.data() + start;
                    const char* const to = text.data() + end;
                    EXPECT_EQ(c.search(from, to),
                              plain == std::string::npos ? to : text.data() + plain);
                    if (HasFailure())
                        return;
                }
        }
    }
}

// The one look says "nothing here" only where the three searches find
// nothing: each mark at every place around the 256-byte stretches and their
// 128-byte chunks, whole in the range or cut by its end; and the fillers that
// hold all of a mark but the byte the look goes by.
TEST(MayHoldMarks, NothingOnlyWhereTheSearchesFindNothing)
{
    for (const char filler : {'d', 'x'}) {
        for (const std::string mark : {"\n", "dt", "incr:"}) {
            for (std::size_t at = 0; at < 1100; ++at) {
                std::string text(1200, filler);
                text.replace(at, mark.size(), mark);
                for (const std::size_t end :
                     {at + mark.size(), at + mark.size() - 1, std::size_t{1200}}) {
                    SCOPED_TRACE(testing::PrintToString(mark) + " at " + std::to_string(at) +
                                 ", range ending at " + std::to_string(end));
                    const bool whole = end >= at + mark.size();
                    const char* const from = text.data();
                    EXPECT_EQ(may_hold_marks(from, from + end), whole);
                    if (HasFailure())
                        return;
                }
            }
        }
    }
    for (const std::string filler : {"d", "incr", "d\r", "incr;", "dT"}) {
        std::string text;
        while (text.size() < 2000)
            text += filler;
        SCOPED_TRACE(testing::PrintToString(filler));
        EXPECT_FALSE(may_hold_marks(text.data(), text.data() + text.size()));
    }
}

} // namespace
