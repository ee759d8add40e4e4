// Signals that end the tool mid-append, while it waits to write, at any
// moment of a short run, or that its caller ignores.
#include "end_to_end.h"
#include "skip.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// A scheduler's SIGTERM or warning, a Ctrl-C, a closed terminal, a CPU-time
// limit or any other signal that would end the tool, mid-append: the deck
// goes back to its bytes, and the tool ends by that signal for its caller.
TEST_F(EndToEnd, InterruptedAppendLeavesTheDeckAsItWas)
{
    const std::string original = read_file(DECKPOST_EXAMPLES "/job.inp");
    write_file(in_work("job.msg"), "  incr: 100000 dt: 0.1\n");
    const std::vector<std::string> args = {"job.inp", "DOF_U1", "DOF_U2", "NSET_top"};
    // A lost signal lets the run end with the whole section, some 16 MB.
    Start limited;
    limited.file_size_limit =
        original.size() +
        section_for(path("expected"), 100000, {args.begin() + 1, args.end()}).size();
    for (const int signal : interruptions()) {
        // qemu keeps real-time signals of its own and passes not all of them
        // on to the program; natively every one is checked.
        if (!EMULATOR.empty() && signal >= SIGRTMIN)
            continue;
        SCOPED_TRACE(strsignal(signal));
        write_file(in_work("job.inp"), original);
        const std::optional<Outcome> run =
            signal_midway(args, limited, signal, original.size() + (256 << 10));
        ASSERT_TRUE(run);
        EXPECT_EQ(run->status, 128 + signal);
        EXPECT_EQ(run->out, "100000\n");
        EXPECT_EQ(tool_lines(run->err), "");
        EXPECT_TRUE(read_file(in_work("job.inp")) == original) << "the deck is not as it was";
        if (HasFailure())
            return;
    }
}

// A write that waits (the deck a FIFO whose reader reads no more) is ended by
// SIGTERM at once, however many outputs are left, and nothing piles up in
// memory meanwhile.
TEST_F(EndToEnd, SignalEndsAWriteThatWaits)
{
    write_file(in_work("job.msg"), "  incr: 1000000000 dt: 0.1\n");
    ASSERT_EQ(mkfifo(in_work("job.inp").c_str(), 0600), 0);
    const int reader = open(in_work("job.inp").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    Start start;
#ifndef DECKPOST_SANITIZED
    start.address_space_limit = rlim_t{32} << 20;
#endif
    const Running running = launch({"job.inp", "DOF_U1", "NSET_top"}, start);
    // The pipe holds 64 KiB; once it is nearly full the tool waits in write.
    int held = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((ioctl(reader, FIONREAD, &held) != 0 || held < (60 << 10)) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(held, 60 << 10) << "the tool never filled the pipe";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(running.pid, SIGTERM);
    std::optional<Outcome> ended = finish_within(running, std::chrono::seconds(1));
    EXPECT_TRUE(ended) << "still running 1 s after SIGTERM";
    if (!ended) {
        kill(running.pid, SIGKILL);
        ended = finish(running);
    }
    close(reader);
    EXPECT_EQ(ended->status, 128 + SIGTERM);
    EXPECT_EQ(ended->out, "1000000000\n");
    EXPECT_EQ(ended->err, "");
}

// A job started under nohup keeps its hangups ignored, and so with any
// other signal its caller ignores: the run goes on to its whole section.
TEST_F(EndToEnd, IgnoredSignalStaysIgnored)
{
    const std::string original = read_file(DECKPOST_EXAMPLES "/job.inp");
    write_file(in_work("job.msg"), "  incr: 30000 dt: 0.1\n");
    const std::string section = section_for(path("expected"), 30000, {"DOF_U1"});
    for (const int signal : {SIGHUP, SIGUSR1, SIGXCPU, SIGRTMIN + 1}) {
        SCOPED_TRACE(strsignal(signal));
        write_file(in_work("job.inp"), original);
        Start ignoring;
        ignoring.ignored_signal = signal;
        ignoring.file_size_limit = original.size() + section.size() + 4096;
        const std::optional<Outcome> run =
            signal_midway({"job.inp", "DOF_U1"}, ignoring, signal, original.size() + (64 << 10));
        ASSERT_TRUE(run);
        EXPECT_EQ(run->status, 0);
        EXPECT_EQ(read_file(in_work("job.inp")), original + section);
    }
}

// A signal at any moment of a short run, the last instructions included:
// either the run ends by it and the deck is as it was, or the run ends with
// status 0 and the whole section.
TEST_F(EndToEnd, SignalAtAnyMomentEndsOneOfTwoWays)
{
    const std::string original = "****calcul\n****return\n";
    write_file(in_work("job.msg"), "  incr: 0 dt: 0.1\n");
    const std::vector<std::string> args = {"job.inp", "DOF_U1", "NSET_top"};
    const std::string whole = original + section_for(path("expected"), 0, {"DOF_U1", "NSET_top"});

    // Signals are sent over the span of a whole run, from fork to exit.
    std::vector<std::chrono::nanoseconds> times;
    for (int i = 0; i < 21; ++i) {
        write_file(in_work("job.inp"), original);
        const auto started = std::chrono::steady_clock::now();
        const Outcome run = deckpost(args);
        times.push_back(std::chrono::steady_clock::now() - started);
        ASSERT_EQ(run.status, 0);
    }
    std::nth_element(times.begin(), times.begin() + 10, times.end());
    const auto span = times[10] * 3 / 2;

    std::mt19937 rng(11);
    std::uniform_int_distribution<std::int64_t> moment(0, span.count());
    const std::vector<int> signals = interruptions();
    int ended_by_signal = 0;
    int whole_runs = 0;
    for (std::size_t i = 0; i < 3000; ++i) {
        const int signal = signals[i % signals.size()];
        write_file(in_work("job.inp"), original);
        const Running running = launch(args);
        const auto at = std::chrono::steady_clock::now() + std::chrono::nanoseconds(moment(rng));
        while (std::chrono::steady_clock::now() < at) {
        }
        kill(running.pid, signal);
        const Outcome run = finish(running);
        const std::string deck = read_file(in_work("job.inp"));
        if (run.status == 128 + signal && deck == original) {
            ++ended_by_signal;
        } else if (run.status == 0 && deck == whole) {
            ++whole_runs;
        } else {
            ADD_FAILURE() << "run " << i << " (" << strsignal(signal) << "): status " << run.status
                          << ", deck of " << deck.size() << " bytes, stderr '" << run.err << "'";
            break;
        }
    }
    // The moments must have covered both ends of a run.
    EXPECT_GT(ended_by_signal, 0);
    EXPECT_GT(whole_runs, 0);
}

// A deck that refuses its cut-back (append-only) keeps part of a section
// when a signal comes mid-append, and the run says so rather than end by it.
TEST_F(EndToEnd, FailedCutBackIsReported)
{
    const std::string original = read_file(DECKPOST_EXAMPLES "/job.inp");
    write_file(in_work("job.inp"), original);
    write_file(in_work("job.msg"), "  incr: 100000 dt: 0.1\n");
    const std::string deck = in_work("job.inp");
    if (std::system(("chattr +a '" + deck + "' 2>/dev/null").c_str()) != 0)
        SKIP_TEST("chattr +a is refused here (not root, or not ext2/3/4, XFS or btrfs)");
    const std::vector<std::string> args = {"job.inp", "DOF_U1", "NSET_top"};
    Start limited;
    limited.file_size_limit =
        original.size() +
        section_for(path("expected"), 100000, {args.begin() + 1, args.end()}).size();
    const std::optional<Outcome> run =
        signal_midway(args, limited, SIGTERM, original.size() + (64 << 10));
    EXPECT_EQ(std::system(("chattr -a '" + deck + "'").c_str()), 0);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status, 1);
    EXPECT_EQ(run->err, write_error + reason_line("job.inp", EINTR) +
                            "Erreur \xC3\xA0 la restauration (" + strerror(EPERM) + ") !\n" +
                            reason_line("job.inp", EPERM));
    EXPECT_GT(read_file(deck).size(), original.size());
}

} // namespace
