// Long lines read back window by window, where a window without a line
// feed, "dt" or "incr:" is passed over after one look.
#include "deckpost.h"
#include "line_model.h"
#include "scan.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace {

// The one look says "nothing here" only where the three searches find
// nothing: each mark at every place around the 128-byte chunks, whole in the
// range or cut by its end; and the fillers that hold all of a mark but the
// byte the look goes by.
TEST(MayHoldMarks, NothingOnlyWhereTheSearchesFindNothing)
{
    for (const char filler : {'d', 'x'}) {
        for (const std::string mark : {"\n", "dt", "incr:"}) {
            for (std::size_t at = 0; at < 300; ++at) {
                std::string text(400, filler);
                text.replace(at, mark.size(), mark);
                for (const std::size_t end :
                     {at + mark.size(), at + mark.size() - 1, std::size_t{400}}) {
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
        while (text.size() < 1000)
            text += filler;
        SCOPED_TRACE(testing::PrintToString(filler));
        EXPECT_FALSE(may_hold_marks(text.data(), text.data() + text.size()));
    }
}

class LongLine : public InTempDir {};

std::string joined(std::initializer_list<std::string_view> parts)
{
    std::string text;
    for (const std::string_view part : parts)
        text += part;
    return text;
}

// Writes `content` to `path`, and with `cold` drops it from the page cache
// as far as the cache lets it go, so that the file is read in regions.
void write_message_file(const std::string& path, const std::string& content, bool cold)
{
    write_file(path, content);
    if (!cold)
        return;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fdatasync(fd), 0);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
}

// Lines of many windows, their tags and "dt" at every few places around the
// windows' ends, read from the end in windows of 4096 bytes, in memory and
// out of it (in regions of 16 KiB and more, so that a line runs across
// regions too): the count is the plain rule's, a tag at a line's start
// included.
TEST_F(LongLine, TagsAroundTheWindowsEnds)
{
    const std::string filler(std::size_t{5} * 4096, 'd');
    const std::size_t places[] = {0, 1, 4090, 4093, 4095, 4096, 4097, 8189, 8192, 12290};
    for (const bool cold : {false, true}) {
        for (const std::size_t tag_place : places) {
            for (const std::size_t step_place : places) {
                if (step_place >= tag_place && step_place < tag_place + 8)
                    continue;
                std::string line = filler;
                line.replace(tag_place, 8, "incr: 7 ");
                line.replace(step_place, 2, "dt");
                const std::string tag_line = "x incr: 1 dt\n";
                for (const std::string& content :
                     {joined({tag_line, line}), joined({line, "\n"}),
                      joined({line, "\n", filler, "\n", filler}),
                      joined({tag_line, line, "\n", filler, "\n"}), joined({line, "\n short\n"})}) {
                    SCOPED_TRACE(std::string(cold ? "out of memory" : "in memory") + ", tag at " +
                                 std::to_string(tag_place) + ", \"dt\" at " +
                                 std::to_string(step_place) + ", " +
                                 std::to_string(content.size()) + " bytes");
                    write_message_file(path("run.msg"), content, cold);
                    const int fd = open(path("run.msg").c_str(), O_RDONLY | O_CLOEXEC);
                    ASSERT_GE(fd, 0);
                    const IncrementCount count = last_increment_from_end(fd, content.size(), 4096);
                    close(fd);
                    EXPECT_EQ(count.error, 0);
                    EXPECT_EQ(count.value, model_count(content));
                    if (HasFailure())
                        return;
                }
            }
        }
    }
}

} // namespace
