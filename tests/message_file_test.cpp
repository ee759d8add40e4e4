// The message file: missing, unreadable, cut short, interrupted, large or
// full of junk, read to its last count in flat memory.
#include "end_to_end.h"
#include "skip.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// The message file that will not open is named with the reason; the deck
// still gets its section, of no outputs.
TEST_F(EndToEnd, UnopenableMessageFileStillWritesTheSection)
{
    Outcome run = deckpost({"job.inp", "DOF_U1", "DOF_U2"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, open_error + "deckpost: job.msg: No such file or directory\n");
    EXPECT_EQ(read_file(in_work("job.inp")), data("no_outputs.txt"));

    fs::remove(in_work("job.inp"));
    write_file(in_work("job.msg"), "  incr: 3 dt: 0.1\n");
    fs::permissions(in_work("job.msg"), fs::perms::none);
    Start unprivileged;
    unprivileged.unprivileged = true;
    run = deckpost({"job.inp", "DOF_U1", "DOF_U2"}, unprivileged);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, open_error + "deckpost: job.msg: Permission denied\n");
    EXPECT_EQ(read_file(in_work("job.inp")), data("no_outputs.txt"));
}

// A message file that opens and then fails to read gives no count: the run
// fails and leaves the deck alone, as it was or not there.
TEST_F(EndToEnd, FailedReadOfTheMessageFileLeavesTheDeckAlone)
{
    fs::create_directory(in_work("job.msg"));
    const std::string failed = read_error + "deckpost: job.msg: Is a directory\n";
    Outcome run = deckpost({"job.inp", "DOF_U1"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, failed);
    EXPECT_FALSE(fs::exists(in_work("job.inp")));

    const std::string original = read_file(DECKPOST_EXAMPLES "/job.inp");
    write_file(in_work("job.inp"), original);
    run = deckpost({"job.inp", "DOF_U1"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, failed);
    EXPECT_EQ(read_file(in_work("job.inp")), original);
}

TEST_F(EndToEnd, NegativeIncrementIsPrintedAndExtractsNothing)
{
    write_file(in_work("job.msg"), "  incr: -3 dt: 0.1\n");
    const Outcome run = deckpost({"job.inp", "DOF_U1", "DOF_U2"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "-3\n");
    EXPECT_EQ(read_file(in_work("job.inp")), data("no_outputs.txt"));
}

// A message file that another process cuts short while the tool reads it,
// at any moment and to any length: the run ends as a run does, with a count
// and status 0, never by a signal.
TEST_F(EndToEnd, MessageFileCutShortWhileRead)
{
    std::string content = "  incr: 7 dt 0.1\n";
    while (content.size() < (std::size_t{16} << 20))
        content += "  iter: 12  norm: 3.1e-05  info: converged  incr 4 d\n";
    write_file(in_work("job.inp"), "");
    const std::vector<std::string> args = {"job.inp", "DOF_U1"};
    // How long a whole read takes here, to pick moments inside it.
    std::vector<std::chrono::nanoseconds> takes;
    for (int i = 0; i < 5; ++i) {
        write_file(in_work("job.msg"), content);
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(deckpost(args).status, 0);
        takes.push_back(std::chrono::steady_clock::now() - began);
    }
    std::sort(takes.begin(), takes.end());
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(takes[2]) * 3 / 2;
    std::mt19937 rng(7);
    for (int trial = 0; trial < 300; ++trial) {
        write_file(in_work("job.msg"), content);
        write_file(in_work("job.inp"), "");
        const auto moment = std::chrono::microseconds(
            static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(span.count() + 1)));
        const auto length = static_cast<off_t>(rng() % content.size());
        SCOPED_TRACE("trial " + std::to_string(trial) + ": cut to " + std::to_string(length) +
                     " bytes after " + std::to_string(moment.count()) + " us");
        const Running running = launch(args);
        std::this_thread::sleep_for(moment);
        ASSERT_EQ(truncate(in_work("job.msg").c_str(), length), 0);
        const Outcome run = finish(running);
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(run.out == "7\n" || run.out == "0\n") << run.out;
        EXPECT_EQ(run.err, "");
        if (HasFailure())
            return;
    }
}

// Reads of the message file interrupted by a signal are made again, and the
// end of the file after them still ends the reading: from a regular file
// (its first read at the end interrupted, every read at an offset then
// answering 0, so that it is read forward) and from a FIFO.
TEST_F(EndToEnd, InterruptedReadsOfTheMessageFile)
{
    const std::optional<std::string> strace = usable_strace();
    if (!strace)
        SKIP_TEST("strace or setpriv is missing, or may not trace here (Debian: strace)");
    const struct {
        const char* name;
        bool fifo;
        std::vector<std::string> injections;
    } cases[] = {
        {"regular file",
         false,
         {"-e", "inject=preadv2:error=EINTR:when=1", "-e", "inject=pread64:retval=0"}},
        {"FIFO", true, {"-e", "inject=read:error=EINTR:when=1"}},
    };
    const std::string content = "  incr: 4 dt 0.1\n";
    const std::string section = section_for(path("expected"), 4, {"DOF_U1"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(in_work("job.inp"));
        std::thread feeder;
        if (c.fifo)
            feeder = feed_fifo(in_work("job.msg"), content);
        else
            write_file(in_work("job.msg"), content);
        // The path as strace resolves it, so that it says nothing of it.
        std::vector<std::string> options = {"-P", fs::canonical(in_work("job.msg")).string()};
        options.insert(options.end(), c.injections.begin(), c.injections.end());
        Start traced;
        traced.traced_by = under_strace(*strace, "/dev/null", options);
        const Outcome run = deckpost({"job.inp", "DOF_U1"}, traced);
        if (feeder.joinable())
            feeder.join();
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, "4\n");
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(read_file(in_work("job.inp")), section);
        fs::remove(in_work("job.msg"));
    }
}

// A whole message file is read, from a file and from a pipe, in memory that
// does not grow with it, nor with its longest line. Sanitizers add memory of
// their own, so there is no limit to hold them to.
#ifndef DECKPOST_SANITIZED
TEST_F(EndToEnd, MemoryStaysFlatOnLargeMessageFiles)
{
    const std::string line = "     EQUILIBRIUM ITERATION 3  incr 4 dt  RESIDUAL 1.0e-03\n";
    std::string lines;
    while (lines.size() < (std::size_t{64} << 20))
        lines += line;
    const struct {
        const char* name;
        std::string content;
        const char* out;
    } cases[] = {
        {"64 MB of lines without a match", std::move(lines), "0\n"},
        {"one line of 64 MB", " incr:" + std::string(std::size_t{64} << 20, ' ') + "7 dt", "7\n"},
    };
    Start measured;
    measured.measure_memory = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(in_work("job.msg"), c.content);
        Outcome run = deckpost({"job.inp"}, measured);
        EXPECT_EQ(run.out, c.out);
        EXPECT_GT(run.peak_kib, 0);
        EXPECT_LT(run.peak_kib, 8 * 1024);

        std::thread feeder = feed_fifo(in_work("job.msg"), c.content);
        run = deckpost({"job.inp"}, measured);
        feeder.join();
        EXPECT_EQ(run.out, c.out);
        EXPECT_LT(run.peak_kib, 8 * 1024);
        fs::remove(in_work("job.msg"));
    }
}
#endif

// Whatever the input, the run ends normally, and the deck keeps its bytes
// and gains exactly the section the writer makes for these arguments.
TEST_F(EndToEnd, BadInputs)
{
    std::mt19937 rng(7);
    std::string junk(1 << 20, '\0');
    for (auto& c : junk)
        c = static_cast<char>(rng() % 4 == 0 ? '\0' : rng());
    std::vector<std::string> many_markers;
    for (int i = 0; i < 5000; ++i) {
        many_markers.push_back("DOF_v" + std::to_string(i));
        many_markers.push_back("NSET_s" + std::to_string(i));
    }
    enum class Message { file, fifo };
    const struct {
        const char* name;
        Message kind;
        std::string content;
        std::vector<std::string> markers;
        std::string out;
    } cases[] = {
        {"junk and NUL bytes",
         Message::file,
         junk + "\n x incr: 7 dt\n" + junk.substr(0, 999),
         {"DOF_U1"},
         "7\n"},
        {"one 40 MB line",
         Message::file,
         std::string(40 << 20, 'x') + " incr: 9 dt" + std::string(1000, 'y'),
         {"DOF_U1"},
         "9\n"},
        {"message file a FIFO",
         Message::fifo,
         junk.substr(0, 1000) + "\n x incr: 5 dt 1\n" + junk,
         {"DOF_U1", "NSET_top"},
         "5\n"},
        {"10,000 marker arguments", Message::file, " incr: 3 dt\n", many_markers, "3\n"},
        {"names of 100 KB",
         Message::file,
         " incr: 2 dt\n",
         {"DOF_" + std::string(100000, 'u'), "NSET_" + std::string(100000, 'n')},
         "2\n"},
        {"names with spaces and UTF-8",
         Message::file,
         " incr: 2 dt\n",
         {"DOF_U 1", "DOF_d\xC3\xA9plac\xC3\xA9", "NSET_c\xC3\xB4t\xC3\xA9 haut \xE2\x88\x85"},
         "2\n"},
    };
    const std::string original = read_file(DECKPOST_EXAMPLES "/job.inp");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(in_work("job.msg"));
        write_file(in_work("job.inp"), original);
        std::thread feeder;
        if (c.kind == Message::file)
            write_file(in_work("job.msg"), c.content);
        else
            feeder = feed_fifo(in_work("job.msg"), c.content);

        std::vector<std::string> args = {"job.inp"};
        args.insert(args.end(), c.markers.begin(), c.markers.end());
        const Outcome run = deckpost(args);
        if (feeder.joinable())
            feeder.join();
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, "");

        const std::string expected =
            original +
            section_for(path("expected"), static_cast<std::uint32_t>(std::stoi(c.out)), c.markers);
        EXPECT_TRUE(read_file(in_work("job.inp")) == expected)
            << "the deck is not its original bytes and one whole section";
    }
}

} // namespace
