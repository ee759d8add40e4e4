// A job's calls: their options, the record that follows the deck, and an
// append ended midway that the job's next attempt undoes.
#include "end_to_end.h"
#include "record_listing.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// A job's options come before the deck, each once, with --job; a job's
// call that names no usable deck is refused, so a script never takes the
// usage text for success.
TEST_F(EndToEnd, JobOptionsAreReadOrRefused)
{
    const std::string usage = data("usage.txt");
    const std::string bad_id = ": a job ID is 1 to 200 bytes of letters, digits and ._+-, not "
                               "starting with .";
    const std::string bad_attempt = ": an attempt is a decimal 0 to 2147483647";
    const struct {
        std::vector<std::string> args;
        std::string why; // the line after the usage text, less "deckpost: "
    } refused[] = {
        {{"--job="}, "--job=" + bad_id},
        {{"--job=.a", "job.inp"}, "--job=.a" + bad_id},
        {{"--job=a/b", "job.inp"}, "--job=a/b" + bad_id},
        {{"--job=a b", "job.inp"}, "--job=a b" + bad_id},
        {{"--job=" + std::string(201, 'a'), "job.inp"}, "--job=" + std::string(201, 'a') + bad_id},
        {{"--job=a", "--job=b", "job.inp"}, "--job=b: given twice"},
        {{"--attempt=1", "job.inp"}, "--attempt: needs --job=ID"},
        {{"--prepare", "job.inp"}, "--prepare: needs --job=ID"},
        {{"--take-out", "job.inp"}, "--take-out: needs --job=ID"},
        {{"--job=a", "--attempt=-1", "job.inp"}, "--attempt=-1" + bad_attempt},
        {{"--job=a", "--attempt=2147483648", "job.inp"}, "--attempt=2147483648" + bad_attempt},
        {{"--job=a", "--attempt=", "job.inp"}, "--attempt=" + bad_attempt},
        {{"--job=a", "--attempt=1", "--attempt=1", "job.inp"}, "--attempt=1: given twice"},
        {{"--job=a", "--prepare", "--prepare", "job.inp"}, "--prepare: given twice"},
        {{"--job=a", "--prepare", "--take-out", "job.inp"}, "--take-out: not with --prepare"},
        {{"--records", "--job=a", "job.inp"}, "--records: takes no other option"},
        {{"--job=a"}, "no deck after the options"},
        {{"--job=a", "--prepare"}, "no deck after the options"},
        {{"--records"}, "no deck after the options"},
        {{"--job=a", "--help"}, "--help: an option the tool does not know"},
        {{"--job=a", "--verbose", "job.inp"}, "--verbose: an option the tool does not know"},
        {{"--job=a", "a.b"}, "a.b: a deck path of fewer than 4 bytes"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const Outcome run = deckpost(c.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, usage + "deckpost: " + c.why + "\n");
        EXPECT_TRUE(work_is_empty());
    }
    // The tool's own options after the deck are refused, never ignored: a
    // job would otherwise append before its solver ran.
    write_file(in_work("job.inp"), "*deck\n");
    write_file(in_work("job.msg"), "  incr: 2 dt\n");
    const struct {
        std::vector<std::string> args;
        std::string option; // the one named
    } misplaced[] = {
        {{"--job=c-1", "job.inp", "--prepare"}, "--prepare"},
        {{"--job=c-1", "--prepare", "job.inp", "--attempt=1"}, "--attempt=1"},
        {{"--job=c-1", "job.inp", "DOF_U1", "--take-out", "--records"}, "--take-out"},
        {{"--records", "job.inp", "--job=c-1"}, "--job=c-1"},
        {{"job.inp", "DOF_U1", "--job=c-1"}, "--job=c-1"},
        {{"job.inp", "--records"}, "--records"},
    };
    for (const auto& c : misplaced) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const Outcome run = deckpost(c.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "deckpost: " + c.option +
                               ": an option of the tool's, which must come before the deck\n");
        EXPECT_EQ(read_file(in_work("job.inp")), "*deck\n");
        EXPECT_FALSE(fs::exists(in_work(".job.inp.deckpost")));
    }
    fs::remove(in_work("job.inp"));
    fs::remove(in_work("job.msg"));
    const Outcome missing = deckpost({"--job=A-1", "--attempt=2147483647", "--prepare", "job.inp"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "deckpost: job.inp: No such file or directory\n");
    EXPECT_TRUE(work_is_empty());
    // A FIFO without a reader and a folder cannot even be opened to write.
    fs::create_directory(in_work("folder.inp"));
    ASSERT_EQ(mkfifo(in_work("fifo.inp").c_str(), 0600), 0);
    for (const std::string deck : {"/dev/null", "folder.inp", "fifo.inp"}) {
        const Outcome device = deckpost({"--job=A", "--prepare", deck});
        EXPECT_EQ(device.status, 2);
        EXPECT_EQ(device.err,
                  "deckpost: " + deck + ": not a regular file; a job's deck must be one\n");
    }
}

// The record follows the file the tool writes, whatever the path's shape:
// the job's next attempt finds the deck as the job found it, and a deck
// that others changed after the job's section is refused, naming both.
TEST_F(EndToEnd, JobRecordFollowsTheDeckItself)
{
    const std::string original = "*deck\n";
    const std::string real = fs::canonical(dir).string() + "/D";
    fs::create_directory(path("D"));
    fs::create_symlink("../D/job.inp", in_work("link.inp"));
    std::vector<std::string> many = {"NSET_top"};
    for (int i = 0; i < 3000; ++i)
        many.push_back("DOF_" + std::string(60, 'u') + std::to_string(i));
    const struct {
        std::string deck;  // as given, from the work folder
        std::string file;  // the file written
        std::string shown; // the record, as the refusal names it
        std::vector<std::string> markers;
    } cases[] = {
        {"job.inp", in_work("job.inp"), ".job.inp.deckpost/A", {"DOF_U1", "NSET_top"}},
        {"../D/job.inp", path("D/job.inp"), "../D/.job.inp.deckpost/A", {"DOF_U1"}},
        {path("D/job.inp"), path("D/job.inp"), path("D/.job.inp.deckpost/A"), {"DOF_U1"}},
        {"link.inp", path("D/job.inp"), real + "/.job.inp.deckpost/A", {"DOF_U1"}},
        {"job.inp", in_work("job.inp"), ".job.inp.deckpost/A", many},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.deck);
        write_file(c.file, original);
        const std::string base = c.deck.substr(0, c.deck.size() - 4);
        write_file(base.front() == '/' ? base + ".msg" : in_work(base + ".msg"), "  incr: 2 dt\n");
        const std::string record_file =
            fs::path(c.file).parent_path().string() + "/.job.inp.deckpost/A";
        fs::remove_all(fs::path(record_file).parent_path());
        // The job's line of the listing, its time left out.
        const auto record = [&]() {
            const Outcome listed = deckpost({"--records", c.deck});
            EXPECT_EQ(listed.status, 0);
            EXPECT_EQ(listed.err, "");
            return without_times(listed.out);
        };
        std::vector<std::string> append = {"--job=A", "--attempt=1", c.deck};
        append.insert(append.end(), c.markers.begin(), c.markers.end());
        const std::string whole = original + section_for(path("expected"), 2, c.markers, base);
        const std::string section =
            "bytes " + std::to_string(original.size()) + " to " + std::to_string(whole.size());

        Outcome run = deckpost({"--job=A", "--attempt=1", "--prepare", c.deck});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out + run.err, "");
        EXPECT_EQ(record(), "A\t1\tprepared\t-\t-\tT\t-\n");
        EXPECT_EQ(fs::status(record_file).permissions(),
                  fs::perms::owner_read | fs::perms::owner_write);
        run = deckpost(append);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, "2\n");
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(read_file(c.file), whole);
        const std::string span =
            std::to_string(original.size()) + "\t" + std::to_string(whole.size());
        EXPECT_EQ(record(), "A\t1\twhole\t" + span + "\tT\there\n");
        run = deckpost({"--attempt=2", "--job=A", "--prepare", c.deck});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err,
                  "deckpost: " + c.deck + ": job A's section (" + section + ") taken out\n");
        EXPECT_EQ(read_file(c.file), original);
        EXPECT_EQ(record(), "A\t2\tcut\t" + span + "\tT\t-\n");

        append[1] = "--attempt=2";
        EXPECT_EQ(deckpost(append).status, 0);
        write_file(c.file, read_file(c.file) + "*edit\n");
        run = deckpost({"--job=A", "--attempt=3", "--prepare", c.deck});
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "deckpost: " + c.deck + ": job A's section (" + section +
                               ") is followed by bytes it did not write (6 bytes); take that "
                               "section out by hand, then remove " +
                               c.shown + "\n");
        EXPECT_EQ(read_file(c.file), whole + "*edit\n");
    }
    EXPECT_TRUE(fs::is_symlink(in_work("link.inp")));
}

// A job's append that a signal ends leaves its record cut; one that
// SIGKILL ends leaves it begun, and the job's next attempt takes the half
// section out.
TEST_F(EndToEnd, JobAppendEndedMidwayIsUndoneByTheNextAttempt)
{
    const std::string original = "*deck\n";
    write_file(in_work("job.msg"), "  incr: 100000 dt: 0.1\n");
    Start limited;
    limited.file_size_limit =
        original.size() + section_for(path("expected"), 100000, {"DOF_U1"}).size();
    for (const int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(strsignal(signal));
        write_file(in_work("job.inp"), original);
        fs::remove_all(in_work(".job.inp.deckpost"));
        EXPECT_EQ(deckpost({"--job=A", "--prepare", "job.inp"}).status, 0);
        const std::optional<Outcome> run = signal_midway({"--job=A", "job.inp", "DOF_U1"}, limited,
                                                         signal, original.size() + (256 << 10));
        ASSERT_TRUE(run);
        EXPECT_EQ(run->status, 128 + signal);
        const std::string listed = deckpost({"--records", "job.inp"}).out;
        const std::string state = signal == SIGKILL ? "\tbegun\t6\t" : "\tcut\t6\t";
        EXPECT_NE(listed.find(state), std::string::npos) << listed;
        const Outcome again = deckpost({"--job=A", "--attempt=1", "--prepare", "job.inp"});
        EXPECT_EQ(again.status, 0);
        EXPECT_EQ(again.out, "");
        // Only a killed run leaves a part to take out, and the call says so.
        if (signal == SIGKILL)
            EXPECT_TRUE(again.err.rfind("deckpost: job.inp: bytes 6 to ", 0) == 0 &&
                        again.err.find(" taken out, the part of a section that job A's killed "
                                       "run left\n") != std::string::npos)
                << again.err;
        else
            EXPECT_EQ(again.err, "");
        EXPECT_EQ(read_file(in_work("job.inp")), original);
    }
}

} // namespace
