// Writes that fail: the deck that will not open, a full disk, the file-size
// limit, faults a tracer makes, memory that runs out, a standard output lost
// or closed. The deck keeps its bytes or gets its whole section.
#include "end_to_end.h"
#include "skip.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

// Nothing could be appended, so the run has failed; the count is printed
// all the same.
TEST_F(EndToEnd, UnopenableDeck)
{
    fs::create_directory(in_work("folder.inp"));
    write_file(in_work("folder.msg"), "  incr: 3 dt: 0.1\n");
    Outcome run = deckpost({"folder.inp", "DOF_U1"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "3\n");
    EXPECT_EQ(run.err, open_error + reason_line("folder.inp", EISDIR));
    EXPECT_TRUE(fs::is_empty(in_work("folder.inp")));

    // The message file's line first, then the deck's.
    run = deckpost({"nowhere/job.inp", "DOF_U1"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, open_error + reason_line("nowhere/job.msg", ENOENT) + open_error +
                           reason_line("nowhere/job.inp", ENOENT));
    EXPECT_FALSE(fs::exists(in_work("nowhere")));

    // Read-only for the user who runs it, root included.
    const std::string original = read_file(DECKPOST_EXAMPLES "/job.inp");
    write_file(in_work("job.inp"), original);
    write_file(in_work("job.msg"), "  incr: 3 dt: 0.1\n");
    fs::permissions(in_work("job.inp"),
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    Start unprivileged;
    unprivileged.unprivileged = true;
    run = deckpost({"job.inp", "DOF_U1"}, unprivileged);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "3\n");
    EXPECT_EQ(run.err, open_error + reason_line("job.inp", EACCES));
    EXPECT_EQ(read_file(in_work("job.inp")), original);
}

TEST_F(EndToEnd, FailedWriteIsReported)
{
    const Outcome run = deckpost({"/dev/full", "DOF_U1"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, open_error + reason_line("/dev/.msg", ENOENT) + write_error +
                           reason_line("/dev/full", ENOSPC));
}

// A job script's `ulimit -f`, with SIGXFSZ at its default action or ignored:
// a section past it fails before its first write, however large the count,
// and a deck this run created stays empty.
TEST_F(EndToEnd, SectionPastTheFileSizeLimitFailsAtOnce)
{
    const std::string original = read_file(DECKPOST_EXAMPLES "/job.inp");
    const struct {
        const char* count;
        bool signal_ignored;
        bool deck_created;
    } cases[] = {
        {"200", false, false},
        {"200", true, false},
        {"2147483647", false, false},
        {"200", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.count) + (c.signal_ignored ? ", SIGXFSZ ignored" : "") +
                     (c.deck_created ? ", new deck" : ""));
        fs::remove(in_work("job.inp"));
        if (!c.deck_created) {
            write_file(in_work("job.inp"), original);
            age(in_work("job.inp"));
        }
        write_file(in_work("job.msg"), std::string("  incr: ") + c.count + " dt: 0.1\n");
        Start limited;
        limited.file_size_limit = 4096 + original.size();
        limited.ignore_file_size_signal = c.signal_ignored;
        const Outcome run = deckpost({"job.inp", "DOF_U1", "NSET_top"}, limited);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, std::string(c.count) + "\n");
        EXPECT_EQ(run.err, write_error + reason_line("job.inp", EFBIG));
        // A deck the run would have made is not made at all.
        EXPECT_EQ(fs::exists(in_work("job.inp")), !c.deck_created);
        if (!c.deck_created) {
            EXPECT_EQ(read_file(in_work("job.inp")), original);
            EXPECT_TRUE(is_aged(in_work("job.inp"))) << "the deck was written to";
        }
    }
}

// The limit is held to the byte: a deck and its section that reach it
// exactly are written, one byte over is refused at once.
TEST_F(EndToEnd, FileSizeLimitIsCheckedToTheByte)
{
    const std::string original = read_file(DECKPOST_EXAMPLES "/job.inp");
    const std::vector<std::string> markers = {"DOF_U1", "DOF_U2", "NSET_top"};
    std::vector<std::string> args = {"job.inp"};
    args.insert(args.end(), markers.begin(), markers.end());
    for (const std::uint32_t count : {0u, 2u, 999u, 1000u, 12345u}) {
        write_file(in_work("job.msg"), "  incr: " + std::to_string(count) + " dt: 0.1\n");
        const std::string section = section_for(path("expected"), count, markers);
        for (const bool room : {false, true}) {
            SCOPED_TRACE(std::to_string(count) + (room ? " outputs, room" : " outputs, no room"));
            write_file(in_work("job.inp"), original);
            age(in_work("job.inp"));
            Start limited;
            limited.file_size_limit = original.size() + section.size() - (room ? 0 : 1);
            const Outcome run = deckpost(args, limited);
            const std::string deck = read_file(in_work("job.inp"));
            if (room) {
                EXPECT_EQ(run.status, 0);
                EXPECT_EQ(run.err, "");
                EXPECT_TRUE(deck == original + section) << "not the whole section";
            } else {
                EXPECT_EQ(run.status, 1);
                EXPECT_EQ(run.err, write_error + reason_line("job.inp", EFBIG));
                EXPECT_TRUE(deck == original && is_aged(in_work("job.inp")))
                    << "the deck was written to";
            }
        }
    }
}

// A write that fails or answers strangely partway through the section, made
// so by the tracer: a failure leaves the deck as it was and names the
// reason; an interrupted write is sent again.
TEST_F(EndToEnd, WritesThatFailOrAnswerOddly)
{
    const std::optional<std::string> strace = usable_strace();
    if (!strace)
        SKIP_TEST("strace or setpriv is missing, or may not trace here (Debian: strace)");
    const std::string original = read_file(DECKPOST_EXAMPLES "/job.inp");
    const std::vector<std::string> args = {"job.inp", "DOF_U1", "DOF_U2", "NSET_top"};
    const std::string whole =
        original + section_for(path("expected"), 2, {args.begin() + 1, args.end()});
    const struct {
        const char* name;
        const char* lock_fault; // for flock, when not empty
        int deck_write;         // 1 for the deck's first write
        const char* write_fault;
        int status;
        std::string err;
    } cases[] = {
        {"a write interrupted once", "", 2, "error=EINTR", 0, ""},
        {"a write that takes nothing", "", 2, "retval=0", 1,
         write_error + reason_line("job.inp", EIO)},
        // The interrupted lock leaves errno as EINTR for the write after it.
        {"a write that takes nothing after an interrupted call", "error=EINTR", 1, "retval=0", 1,
         write_error + reason_line("job.inp", EIO)},
        {"no space at the first output's names", "", 3, "error=ENOSPC", 1,
         write_error + reason_line("job.inp", ENOSPC)},
        {"an I/O error at the closing part's head", "", 12, "error=EIO", 1,
         write_error + reason_line("job.inp", EIO)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the calls on the deck count, not those of a sanitizer.
        std::vector<std::string> options = {
            "-P",
            in_work("job.inp"),
            "-e",
            "trace=write,flock",
            "-e",
            "inject=write:" + std::string(c.write_fault) + ":when=" + std::to_string(c.deck_write)};
        if (*c.lock_fault != '\0')
            options.insert(options.end(),
                           {"-e", "inject=flock:" + std::string(c.lock_fault) + ":when=1"});
        write_file(in_work("job.inp"), original);
        write_file(in_work("job.msg"), "  incr: 2 dt: 0.1\n");
        Start traced;
        traced.traced_by = under_strace(*strace, path("trace"), options);
        const Outcome run = deckpost(args, traced);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, "2\n");
        EXPECT_EQ(run.err, c.err);
        EXPECT_TRUE(read_file(in_work("job.inp")) == (c.status == 0 ? whole : original))
            << "the deck is not as it should be";
        EXPECT_NE(read_file(path("trace")).find("(INJECTED)"), std::string::npos)
            << "no fault was made";
    }
}

// Memory that runs out at any allocation of the append, with a long name
// that the append copies: never a part of a section. Sanitizers reserve more
// address space than any limit here.
#ifndef DECKPOST_SANITIZED
TEST_F(EndToEnd, MemoryRunningOutLeavesNoPartOfASection)
{
    const std::string original = "****calcul\n****return\n";
    write_file(in_work("job.msg"), "  incr: 3 dt: 0.1\n");
    const std::vector<std::string> markers = {"DOF_" + std::string(131000, 'u'), "NSET_top"};
    const std::string whole = original + section_for(path("expected"), 3, markers);
    std::vector<std::string> args = {"job.inp"};
    args.insert(args.end(), markers.begin(), markers.end());

    int failed_in_the_append = 0;
    bool reached_whole = false;
    for (rlim_t limit = 1 << 20; limit < (rlim_t{8} << 20) && !reached_whole; limit += 8 << 10) {
        write_file(in_work("job.inp"), original);
        Start limited;
        limited.address_space_limit = limit;
        const Outcome run = deckpost(args, limited);
        const std::string deck = read_file(in_work("job.inp"));
        if (run.status == 0) {
            reached_whole = true;
            EXPECT_TRUE(deck == whole) << "limit " << limit << ": status 0 without the section";
        } else {
            ASSERT_TRUE(deck == original) << "limit " << limit << ": status " << run.status << ", "
                                          << deck.size() << " bytes";
            failed_in_the_append +=
                run.status == 1 && run.err == write_error + reason_line("job.inp", ENOMEM);
        }
    }
    EXPECT_TRUE(reached_whole);
    EXPECT_GT(failed_in_the_append, 0) << "no limit fell inside the append";
}
#endif

// The count is the tool's answer to its caller, so losing it fails the run;
// the deck still gets its whole section.
TEST_F(EndToEnd, LostStandardOutputFailsTheRun)
{
    Start full;
    full.stdout_to = "/dev/full";
    Start closed;
    closed.stdout_closed_pipe = true;
    for (const Start& start : {full, closed}) {
        SCOPED_TRACE(start.stdout_closed_pipe ? "closed pipe" : "/dev/full");
        const std::string lost =
            write_error + reason_line("standard output", start.stdout_closed_pipe ? EPIPE : ENOSPC);
        fs::remove(in_work("job.inp"));
        write_file(in_work("job.msg"), "  incr: 2 dt: 0.1\n");
        Outcome run = deckpost({"job.inp", "DOF_U1", "DOF_U2", "NSET_top", "NSET_bottom"}, start);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, lost);
        EXPECT_EQ(read_file(in_work("job.inp")), data("worked_example.txt"));

        run = deckpost({"--help"}, start);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, lost);
    }
}

// Started with a standard descriptor closed, the tool opens its files on
// the lowest free ones: nothing meant for the console may land in them.
TEST_F(EndToEnd, ClosedStandardDescriptors)
{
    const std::string original = read_file(DECKPOST_EXAMPLES "/job.inp");
    const std::string message = "  incr: 2 dt: 0.1\n";
    const std::vector<std::string> args = {"job.inp", "DOF_U1", "DOF_U2", "NSET_top",
                                           "NSET_bottom"};
    const std::string whole = original + data("worked_example.txt");
    const struct {
        std::vector<int> closed;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {{0}, 0, "2\n", ""},
        {{1}, 1, "", write_error + reason_line("standard output", EBADF)},
        {{2}, 0, "2\n", ""},
        {{0, 1}, 1, "", write_error + reason_line("standard output", EBADF)},
        {{0, 1, 2}, 1, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.closed));
        write_file(in_work("job.inp"), original);
        write_file(in_work("job.msg"), message);
        Start start;
        start.closed = c.closed;
        const Outcome run = deckpost(args, start);
        EXPECT_EQ(run.status, c.status);
        const auto is_closed = [&](int fd) {
            return std::find(c.closed.begin(), c.closed.end(), fd) != c.closed.end();
        };
        if (!is_closed(1)) {
            EXPECT_EQ(run.out, c.out);
        }
        if (!is_closed(2)) {
            EXPECT_EQ(run.err, c.err);
        }
        EXPECT_EQ(read_file(in_work("job.msg")), message);
        EXPECT_TRUE(read_file(in_work("job.inp")) == whole)
            << "the deck is not its bytes and one section";
    }
}

} // namespace
