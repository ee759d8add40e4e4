#include "deckpost.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

using namespace std::string_literals;

class ReadIncrementCount : public InTempDir {
protected:
    // Runs the scan on a message file holding `content`; returns the count
    // and keeps what it printed.
    std::int32_t scan(const std::string& content)
    {
        write_file(path("run.msg"), content);
        return scan_file();
    }
    std::int32_t scan_file()
    {
        out.str("");
        err.str("");
        return READ_INCREMENT_COUNT(path("run"), out, err);
    }

    std::ostringstream out;
    std::ostringstream err;
};

// Each line follows one that sets 99, so a skipped line keeps 99 while a
// matching line without a number drops the count to 0.
TEST_F(ReadIncrementCount, LineRule)
{
    constexpr std::int32_t kept = 99;
    const struct {
        std::string line;
        std::int32_t count;
    } cases[] = {
        {"  incr: 12 dt: 0.5", 12},
        {"incr: 12 dt: 0.5", kept},                 // "incr:" at the very start
        {"step 3 incr:7dt=1", 7},
        {"x dt 0.1 then incr: 4 end", 4},           // "dt" before: rest of line
        {"dt 0.1 then incr: 4 end", kept},          // "dt" at the very start
        {"  incr: none, dt 0.2", 0},
        {"  incr: 5", kept},                        // no "dt"
        {"  incr:dt", 0},                           // empty text
        {"  incr: 3 width 2 dt 0.1", 3},            // first "dt" is in "width"
        {"incr: 1 and incr: 2 dt", kept},           // only the first "incr:" counts
        {"x incr: 6 dt 1 dt 2", 6},
        {"x dt incr:", 0},                          // nothing after "incr:"
        {"x INCR: 5 DT", kept},                     // case-sensitive
        {"x incr 5 dt", kept},
        {"x incr: -3 dt", -3},
        {"x incr: +8 dt", 8},
        {"x incr: \t\v\f\r 9 dt", 9},               // atoi's white space
        {"x incr: - 5 dt", 0},
        {"x incr: +-5 dt", 0},
        {"x incr: 0000000000000000000042 dt", 42},  // long but in range
        {"x incr: 2147483647 dt", 2147483647},
        {"x incr: 2147483648 dt", 0},               // out of range: no number
        {"x incr: -2147483648 dt", -2147483648},
        {"x incr: -2147483649 dt", 0},
        {"x incr: 99999999999999999999999 dt", 0},
        {"x incr: 7\r dt\r", 7},
        {"x incr: 5"s + '\0' + "6 dt", 5},           // NUL ends the digits, not the line
        {"\0incr: 5 dt"s, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.line));
        EXPECT_EQ(scan("x incr: 99 dt\n" + c.line + "\n"), c.count);
        EXPECT_EQ(out.str(), std::to_string(c.count) + "\n");
        EXPECT_EQ(err.str(), "");
    }
}

TEST_F(ReadIncrementCount, WholeFiles)
{
    const struct {
        const char* name;
        std::string content;
        std::int32_t count;
    } cases[] = {
        {"empty file", "", 0},
        {"no matching line", "solver start\n  incr 3 dt\nincr: 4 dt\n", 0},
        {"last match wins over a larger one", " incr: 40 dt\n incr: 3 dt\nend\n", 3},
        {"unreadable after good", " incr: 40 dt\n incr: ? dt\n", 0},
        {"no final line feed", " incr: 40 dt\n incr: 41 dt", 41},
        {"carriage returns", " incr: 40 dt\r\n incr: 41 dt\r\nend\r\n", 41},
        {"a lone carriage return is no line end", " incr: 40 dt\r incr: 41 dt\n", 40},
        {"blank lines only", "\n\n\n", 0},
        {"one long line", std::string(1 << 20, 'x') + " incr: 8 dt" + std::string(1 << 20, 'y'), 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(scan(c.content), c.count);
        EXPECT_EQ(out.str(), std::to_string(c.count) + "\n");
        EXPECT_EQ(err.str(), "");
    }
}

TEST_F(ReadIncrementCount, MissingFileIsReportedAndCountsZero)
{
    EXPECT_EQ(scan_file(), 0);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "Erreur \xC3\xA0 l'ouverture !\n");
}

// A folder opens, and its first read fails: that ends the scan like the end
// of a file, without a message.
TEST_F(ReadIncrementCount, FolderReadsAsEmpty)
{
    std::filesystem::create_directory(path("run.msg"));
    EXPECT_EQ(scan_file(), 0);
    EXPECT_EQ(out.str(), "0\n");
    EXPECT_EQ(err.str(), "");
}

} // namespace
