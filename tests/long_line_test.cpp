// Long lines read back window by window, where a window without a line
// feed, "dt" or "incr:" is passed over after one look (byte_search_test.cpp).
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
