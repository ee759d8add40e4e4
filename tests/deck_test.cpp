// The deck as runs share it: turns under its lock, waited for, a new deck's
// mode, and no sync where none is needed.
#include "end_to_end.h"
#include "skip.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A run waits for the one that holds the deck, and may be ended while it
// waits, with nothing written; a wait interrupted with no signal to end the
// run waits on. `traced_by` runs the tool under a tracer.
void EndToEnd::wait_for_locked_deck(int signal, const std::vector<std::string>& traced_by)
{
    const std::string original = read_file(DECKPOST_EXAMPLES "/job.inp");
    write_file(in_work("job.msg"), "  incr: 2 dt: 0.1\n");
    const std::vector<std::string> args = {"job.inp", "DOF_U1", "DOF_U2", "NSET_top"};
    write_file(in_work("job.inp"), original);
    const int held = open(in_work("job.inp").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    Start start;
    start.traced_by = traced_by;
    const Running running = launch(args, start);
    EXPECT_TRUE(comes_true_within(std::chrono::seconds(60), [&] { return lock_awaited(held); }))
        << "the run never waited for the lock";
    EXPECT_EQ(read_file(in_work("job.inp")), original) << "written while another held the lock";
    std::optional<Outcome> ended;
    if (signal != 0) {
        kill(running.pid, signal);
        // Answered at once, not when the lock is let go.
        ended = finish_within(running, std::chrono::seconds(1));
        EXPECT_TRUE(ended) << "still waiting for the lock 1 s after the signal";
    }
    close(held);
    if (!ended) {
        ended = finish_within(running, std::chrono::seconds(10));
        EXPECT_TRUE(ended) << "still running 10 s after the lock was let go";
    }
    if (!ended) {
        kill(running.traced ? -running.pid : running.pid, SIGKILL);
        ended = finish(running);
    }
    EXPECT_EQ(ended->out, "2\n");
    EXPECT_EQ(ended->err, "");
    if (signal != 0) {
        EXPECT_EQ(ended->status, 128 + signal);
        EXPECT_EQ(read_file(in_work("job.inp")), original);
    } else {
        EXPECT_EQ(ended->status, 0);
        EXPECT_EQ(read_file(in_work("job.inp")),
                  original + section_for(path("expected"), 2, {args.begin() + 1, args.end()}));
    }
}

namespace {

// Whether `text` is the given sections one after another, in some order.
bool is_some_order_of(std::string_view text, std::vector<std::string> sections)
{
    while (!sections.empty()) {
        const auto next = std::find_if(sections.begin(), sections.end(), [&](const auto& s) {
            return text.substr(0, s.size()) == s;
        });
        if (next == sections.end())
            return false;
        text.remove_prefix(next->size());
        sections.erase(next);
    }
    return text.empty();
}

// Eight runs started together on one deck: each appends its whole section
// after another's, never into it.
TEST_F(EndToEnd, RunsOnOneDeckTakeTurns)
{
    const std::string original = read_file(DECKPOST_EXAMPLES "/job.inp");
    write_file(in_work("job.inp"), original);
    write_file(in_work("job.msg"), "  incr: 300 dt: 0.1\n");
    std::vector<std::vector<std::string>> markers;
    std::vector<std::string> sections;
    for (int i = 0; i < 8; ++i) {
        const std::string n = std::to_string(i);
        markers.push_back({"DOF_U" + n, "DOF_V" + n, "NSET_set" + n});
        sections.push_back(section_for(path("expected"), 300, markers.back()));
    }
    std::vector<Running> runs;
    for (std::size_t i = 0; i < markers.size(); ++i) {
        std::vector<std::string> args = {"job.inp"};
        args.insert(args.end(), markers[i].begin(), markers[i].end());
        runs.push_back(launch(args, {}, std::to_string(i)));
    }
    for (const Running& r : runs) {
        const Outcome run = finish(r);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, "300\n");
        EXPECT_EQ(run.err, "");
    }
    const std::string deck = read_file(in_work("job.inp"));
    ASSERT_EQ(deck.substr(0, original.size()), original);
    EXPECT_TRUE(is_some_order_of(std::string_view(deck).substr(original.size()), sections))
        << "the sections are not whole, one after another";
}

TEST_F(EndToEnd, LockedDeckIsWaitedFor)
{
    for (const int signal : {0, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal == 0 ? "let through" : strsignal(signal));
        wait_for_locked_deck(signal, {});
    }
}

TEST_F(EndToEnd, LockWaitInterruptedWithoutASignalWaitsOn)
{
    const std::optional<std::string> strace = usable_strace();
    if (!strace)
        SKIP_TEST("strace or setpriv is missing, or may not trace here (Debian: strace)");
    wait_for_locked_deck(
        0, under_strace(*strace, path("trace"),
                        {"-e", "trace=flock", "-e", "inject=flock:error=EINTR:when=1"}));
    EXPECT_NE(read_file(path("trace")).find("(INJECTED)"), std::string::npos)
        << "no fault was made";
}

// The tool makes no fsync on a local file system: the tracer sees the lock
// taken, and no call that syncs.
TEST_F(EndToEnd, NoSyncOnALocalFileSystem)
{
    const std::optional<std::string> strace = usable_strace();
    if (!strace)
        SKIP_TEST("strace or setpriv is missing, or may not trace here (Debian: strace)");
    write_file(in_work("job.msg"), "  incr: 2 dt: 0.1\n");
    Start traced;
    traced.traced_by =
        under_strace(*strace, path("trace"),
                     {"-e", "trace=flock,fsync,fdatasync,syncfs,sync,sync_file_range,msync"});
    const Outcome run = deckpost({"job.inp", "DOF_U1"}, traced);
    EXPECT_EQ(run.status, 0);
    const std::string trace = read_file(path("trace"));
    EXPECT_NE(trace.find("flock("), std::string::npos) << "the tracer saw nothing";
    EXPECT_EQ(trace.find("sync"), std::string::npos) << trace;
}

// A deck the run creates has the mode any new file gets: 0666 less the umask.
TEST_F(EndToEnd, CreatedDeckModeFollowsTheUmask)
{
    write_file(in_work("job.msg"), "  incr: 1 dt: 0.1\n");
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{027}}) {
        SCOPED_TRACE(mask);
        fs::remove(in_work("job.inp"));
        Start start;
        start.umask = mask;
        EXPECT_EQ(deckpost({"job.inp"}, start).status, 0);
        struct stat created {};
        ASSERT_EQ(stat(in_work("job.inp").c_str(), &created), 0);
        EXPECT_EQ(created.st_mode & 07777, 0666 & ~mask);
    }
}

} // namespace
