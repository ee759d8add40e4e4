#include "deckpost.h"
#include "line_model.h"
#include "scan.h"
#include "skip.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace std::string_literals;

// The count of a reading in which every read succeeded, or nothing.
std::optional<std::int32_t> whole(IncrementCount count)
{
    if (count.error != 0)
        return std::nullopt;
    return count.value;
}

const std::string open_error = "Erreur \xC3\xA0 l'ouverture !\n";
const std::string read_error = "Erreur \xC3\xA0 la lecture !\n";

class ReadIncrementCount : public InTempDir {
protected:
    // Runs the scan on a message file holding `content`; returns the count
    // and keeps what it printed.
    std::optional<std::int32_t> scan(const std::string& content)
    {
        write_file(path("run.msg"), content);
        return scan_file();
    }
    std::optional<std::int32_t> scan_file()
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
        {"incr: 12 dt: 0.5", kept}, // "incr:" at the very start
        {"step 3 incr:7dt=1", 7},
        {"x dt 0.1 then incr: 4 end", 4},  // "dt" before: rest of line
        {"dt 0.1 then incr: 4 end", kept}, // "dt" at the very start
        {"  incr: none, dt 0.2", 0},
        {"  incr: 5", kept},              // no "dt"
        {"  incr:dt", 0},                 // empty text
        {"  incr: 3 width 2 dt 0.1", 3},  // first "dt" is in "width"
        {"incr: 1 and incr: 2 dt", kept}, // only the first "incr:" counts
        {"x incr: 6 dt 1 dt 2", 6},
        {"x dt incr:", 0},      // nothing after "incr:"
        {"x INCR: 5 DT", kept}, // case-sensitive
        {"x incr 5 dt", kept},
        {"x incr: -3 dt", -3},
        {"x incr: +8 dt", 8},
        {"x incr: \t\v\f\r 9 dt", 9}, // atoi's white space
        {"x incr: - 5 dt", 0},
        {"x incr: +-5 dt", 0},
        {"x incr: 0000000000000000000042 dt", 42}, // long but in range
        {"x incr: 2147483647 dt", 2147483647},
        {"x incr: 2147483648 dt", 0}, // out of range: no number
        {"x incr: -2147483648 dt", -2147483648},
        {"x incr: -2147483649 dt", 0},
        {"x incr: -21474836480 dt", 0},
        {"x incr: 99999999999999999999999 dt", 0},
        {"x incr: 7\r dt\r", 7},
        {"x incr: 5"s + "\0"s + "6 dt", 5}, // NUL ends the digits, not the line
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
        // Tags come thick, so lines are judged from windows of marks; the
        // last window, of 20 bytes, ends the file without a line feed, and
        // the window before it has a tag at byte 20.
        {"a short last window of marks",
         " incr: 1 dt\n incr: 7 dt" + std::string(10, 'x') + "incr:" + std::string(100, 'x') +
             "\ny dt" + std::string(126, 'y') + std::string(20, 'z'),
         7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(scan(c.content), c.count);
        EXPECT_EQ(out.str(), std::to_string(c.count) + "\n");
        EXPECT_EQ(err.str(), "");
    }
}

// Near misses of the search's first looks (the first, middle and last bytes
// of "incr:", and a "d" without its "t"), at every third place of the first
// 256-byte stretches, before and after the line that sets the count: each is
// picked by the first look and must be let go by the second.
TEST_F(ReadIncrementCount, NearMissesOfTheSearch)
{
    const std::string tag_line = " incr: 3 dt\n";
    for (const std::string miss : {"pitch:", "ixcy:", "iicc::", "d-", "d\n"}) {
        for (std::size_t at = 0; at < 600; at += 3) {
            const std::string near = std::string(at, 'x') + miss + std::string(700, 'y') + "\n";
            for (const std::string& content : {tag_line + near, near + tag_line}) {
                SCOPED_TRACE(testing::PrintToString(miss) + " at " + std::to_string(at) +
                             (content.front() == ' ' ? ", after the line" : ", before it"));
                EXPECT_EQ(scan(content), 3);
                const int fd = open(path("run.msg").c_str(), O_RDONLY | O_CLOEXEC);
                ASSERT_GE(fd, 0);
                EXPECT_EQ(whole(last_increment_forward(fd, 4096)), 3);
                close(fd);
                if (HasFailure())
                    return;
            }
        }
    }
}

TEST_F(ReadIncrementCount, MissingFileIsReportedAndCountsZero)
{
    EXPECT_EQ(scan_file(), 0);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(),
              open_error + "deckpost: " + path("run.msg") + ": No such file or directory\n");
}

// A folder opens, and its first read fails: no count, as the file gave none.
TEST_F(ReadIncrementCount, FolderIsAFailedRead)
{
    std::filesystem::create_directory(path("run.msg"));
    EXPECT_EQ(scan_file(), std::nullopt);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), read_error + "deckpost: " + path("run.msg") + ": Is a directory\n");
}

// Lines of random pieces, with runs longer than the block among them, so that
// tags, numbers and line feeds fall across block boundaries; near misses of
// the tags, and white space and digits after "incr:" that outrun the block.
std::string random_message_file(std::mt19937& rng, std::size_t block)
{
    static const std::string pieces[] = {
        "incr:", "incr:",      "dt",          "dt",    "incr",  "d",      "t",     ":",
        " ",     "\t",         "\r",          "\0"s,   "-",     "+",      "7",     "42",
        "0",     "2147483648", "-2147483648", "x",     "step ", "width ", "iter:", "info:",
        "inc",   "ncr:",       "incr;",       "ind t", "dtdt",  "iincr:",
    };
    static const char runs[] = {'x', 'd', ' ', '0', '\t', 'i'};
    const auto below = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    std::string file;
    const std::size_t lines = below(40);
    for (std::size_t i = 0; i < lines; ++i) {
        if (i > 0)
            file += '\n';
        if (below(4) == 0) {
            file += "  incr: " + std::to_string(static_cast<int>(below(2000)) - 100) + " dt 0.1";
            continue;
        }
        if (below(16) == 0) { // lines with a tag each, more than a block of them
            for (std::size_t n = block / 4 + below(300); n > 0; --n) {
                static const char* const ends[] = {"", " d", " dt", "dt", " d t", "\r"};
                file +=
                    "a incr: " + std::to_string(below(50)) + ends[below(std::size(ends))] + '\n';
            }
            continue;
        }
        if (below(16) == 0) { // "dt" or the tag split where a block ends
            file.append(block - 1 - file.size() % block + block * below(2), 'x');
            file += below(2) ? " incr: 3 dt" : "dt incr: 4";
            continue;
        }
        if (below(16) == 0) { // a tag, then 'd' for more than a block
            file += "x incr: 5 " + std::string(block + below(3 * block + 8), 'd') +
                    (below(2) ? "t" : "");
            continue;
        }
        if (below(12) == 0) { // a number that starts after more than a block
            file += " incr:" + std::string(block + below(2 * block + 8), below(2) ? ' ' : '\t') +
                    (below(2) ? "-" : "") + std::string(below(2 * block + 8), '0') +
                    std::to_string(below(100)) + (below(3) ? " dt" : "");
            continue;
        }
        for (std::size_t n = below(12); n > 0; --n) {
            if (below(10) == 0)
                file.append(block + below(2 * block + 8), runs[below(std::size(runs))]);
            else
                file += pieces[below(std::size(pieces))];
        }
    }
    if (below(2))
        file += '\n';
    return file;
}

int open_file(const std::string& path)
{
    return open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

// The count a pipe fed in pieces of random sizes reads to.
std::optional<std::int32_t> through_pipe(const std::string& content, std::size_t block,
                                         unsigned seed)
{
    int ends[2];
    if (pipe(ends) != 0)
        return std::nullopt;
    std::thread writer([&] {
        std::mt19937 rng(seed);
        for (std::size_t at = 0; at < content.size();) {
            const std::size_t n = std::min<std::size_t>(1 + rng() % 300, content.size() - at);
            const ssize_t put = write(ends[1], content.data() + at, n);
            if (put <= 0)
                break;
            at += static_cast<std::size_t>(put);
        }
        close(ends[1]);
    });
    const IncrementCount count = last_increment_forward(ends[0], block);
    writer.join();
    close(ends[0]);
    return whole(count);
}

TEST_F(ReadIncrementCount, BothReadingsAgreeWithThePlainRule)
{
    const std::size_t blocks[] = {1, 2, 3, 5, 16, 64, 4096};
    for (unsigned seed = 1; seed <= 3000; ++seed) {
        std::mt19937 rng(seed);
        const std::size_t block = blocks[rng() % std::size(blocks)];
        const std::string content = random_message_file(rng, block);
        SCOPED_TRACE("seed " + std::to_string(seed) + ", block " + std::to_string(block) + ": " +
                     testing::PrintToString(content.substr(0, 200)));
        const std::int32_t expected = model_count(content);

        write_file(path("run.msg"), content);
        const int fd = open_file(path("run.msg"));
        ASSERT_GE(fd, 0);
        EXPECT_EQ(whole(last_increment_from_end(fd, content.size(), block)), expected);
        EXPECT_EQ(whole(last_increment_forward(fd, block)), expected);
        close(fd);
        // A size the file does not have makes the first read at the end
        // fail, which falls back to reading forward.
        const int short_fd = open_file(path("run.msg"));
        EXPECT_EQ(whole(last_increment_from_end(short_fd, content.size() + 1, block)), expected);
        close(short_fd);

        EXPECT_EQ(through_pipe(content, block, seed), expected);
        EXPECT_EQ(scan_file(), expected);
        if (HasFailure())
            return;
    }
}

// A file partly out of memory, as after the page cache was reclaimed: the
// reads that find a block in memory only in part go on from where it ends,
// and the count is the same.
TEST_F(ReadIncrementCount, FileOutOfMemoryReadsTheSame)
{
    std::mt19937 rng(11);
    for (int round = 0; round < 12; ++round) {
        std::string content;
        while (content.size() < (std::size_t{1} << 20))
            content += random_message_file(rng, 4096) + '\n';
        const std::int32_t expected = model_count(content);
        write_file(path("run.msg"), content);
        const int fd = open_file(path("run.msg"));
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fdatasync(fd), 0);
        for (const std::size_t block :
             {std::size_t{5000}, std::size_t{65536}, std::size_t{262144}}) {
            SCOPED_TRACE("round " + std::to_string(round) + ", block " + std::to_string(block));
            // Stretches of pages here and there leave the cache.
            for (off_t at = 0; at < static_cast<off_t>(content.size()); at += off_t{4096} * 5)
                posix_fadvise(fd, at + static_cast<off_t>(4096 * (rng() % 4)),
                              static_cast<off_t>(4096 * (1 + rng() % 3)), POSIX_FADV_DONTNEED);
            EXPECT_EQ(whole(last_increment_from_end(fd, content.size(), block)), expected);
        }
        close(fd);
        if (HasFailure())
            return;
    }
}

// What `reading` gives in a child process of its own: its count, "failed",
// or "never ended" when it runs past 30 s, so that a scan that loops
// for ever fails the test instead of holding up the suite.
std::string in_child(const std::function<std::optional<std::int32_t>()>& reading)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return "no pipe";
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
            _exit(1);
        const std::optional<std::int32_t> count = reading();
        const std::string said = count ? std::to_string(*count) : "failed";
        [[maybe_unused]] const ssize_t put = write(ends[1], said.data(), said.size());
        _exit(0);
    }
    close(ends[1]);
    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{ends[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) == 0) {
            kill(pid, SIGKILL);
            said = "never ended";
            break;
        }
        char piece[64];
        const ssize_t got = read(ends[0], piece, sizeof piece);
        if (got <= 0)
            break;
        said.append(piece, static_cast<std::size_t>(got));
    }
    waitpid(pid, nullptr, 0);
    close(ends[0]);
    return said;
}

// An interrupted call leaves errno at EINTR, and the calls that succeed
// after it leave it so: the end of the file, a read that gives 0, must end
// the reading all the same.
TEST_F(ReadIncrementCount, EndOfFileAfterAnInterruptedCall)
{
    const std::string content = " incr: 3 dt\n";
    write_file(path("run.msg"), content);
    const std::string file = path("run.msg");
    EXPECT_EQ(in_child([&] {
                  const int fd = open_file(file);
                  errno = EINTR;
                  return whole(last_increment_forward(fd, 4096));
              }),
              "3");
    // A size past the end: the read at the end comes short, then gives 0.
    EXPECT_EQ(in_child([&] {
                  const int fd = open_file(file);
                  errno = EINTR;
                  return whole(last_increment_from_end(fd, content.size() + 1, 4096));
              }),
              "3");
}

// Writes `content` to `path` and drops it from the page cache, as a file
// written long before; false when the cache keeps a page of it.
bool write_cold(const std::string& path, const std::string& content)
{
    write_file(path, content);
    const int fd = open_file(path);
    if (fd < 0 || fdatasync(fd) != 0) {
        close(fd);
        return false;
    }
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    // mincore looks without reading, as a read without waiting may start one.
    const std::size_t pages = (content.size() + 4095) / 4096;
    void* map = mmap(nullptr, content.size(), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED)
        return false;
    std::vector<unsigned char> resident(pages);
    const bool looked = mincore(map, content.size(), resident.data()) == 0;
    munmap(map, content.size());
    return looked && std::none_of(resident.begin(), resident.end(),
                                  [](unsigned char page) { return (page & 1) != 0; });
}

// A file out of memory is read from its end while its earlier stretches
// are asked for ahead of the scan, in wider and wider stretches.
TEST_F(ReadIncrementCount, ColdFileReadsTheSame)
{
    std::string long_file = " incr: 7 dt\n";
    while (long_file.size() < (std::size_t{16} << 20))
        long_file += "  iter: 12  norm: 3.1e-05  info: converged  incr 4 d\n";
    const struct {
        const char* name;
        std::string content;
        const char* count;
    } cases[] = {
        {"its first byte a line feed", "\nincr: 5 dt 0.1\n", "0"},
        {"16 MiB scanned to its start", std::move(long_file), "7"},
    };
    const std::string file = path("run.msg");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!write_cold(file, c.content))
            SKIP_TEST("the page cache here keeps a file's pages after POSIX_FADV_DONTNEED");
        EXPECT_EQ(in_child([&] {
                      std::ostringstream ignored;
                      return READ_INCREMENT_COUNT(path("run"), ignored, ignored);
                  }),
                  c.count);
    }
}

// Proc's count of this process's read calls.
std::optional<std::uint64_t> read_calls()
{
    std::istringstream io(read_file("/proc/self/io"));
    std::string name;
    std::uint64_t value = 0;
    while (io >> name >> value)
        if (name == "syscr:")
            return value;
    return std::nullopt;
}

// A match at the end of a large regular file is found by reading the file's
// end: a read call or two, not one per block of the file.
TEST_F(ReadIncrementCount, LargeFileIsReadFromItsEnd)
{
    const std::string tail = "\n incr: 3 dt\n";
    const off_t size = off_t{16} << 20;
    const int fd = open(path("run.msg").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), size - static_cast<off_t>(tail.size())),
              static_cast<ssize_t>(tail.size()));
    close(fd);
    const std::optional<std::uint64_t> before = read_calls();
    if (!before)
        SKIP_TEST("/proc/self/io cannot be read here");
    EXPECT_EQ(scan_file(), 3);
    const std::optional<std::uint64_t> after = read_calls();
    ASSERT_TRUE(after);
    // The looks at /proc/self/io take a read call or two each.
    EXPECT_LE(*after - *before, 8U);
}

// Where every line has a tag, each byte is marked about once: the scan stays
// linear, whatever the length of the run of tagged lines.
TEST(LastInLines, ThickTagsAreMarkedOnce)
{
    std::string text;
    for (int i = 0; text.size() < (std::size_t{1} << 16); ++i)
        text += " incr: " + std::to_string(i) + (i % 2 == 0 ? " dt\n" : " d\n");
    std::uint64_t marked = 0;
    const std::optional<std::int32_t> last =
        last_in_lines(text.data(), text.data() + text.size(), &marked);
    EXPECT_EQ(last, model_count(text));
    EXPECT_GT(marked, 0U);
    EXPECT_LE(marked, text.size());
}

} // namespace
