// Runs the built tool in a fresh folder and compares whole outputs.
#include "end_to_end.h"
#include "record_listing.h"
#include "skip.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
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

// The bare command prints the fixed usage text; -h and --help the help,
// which names every form and option.
TEST_F(EndToEnd, UsageTouchesNoFile)
{
    const struct {
        std::vector<std::string> args;
        const char* out;
    } calls[] = {
        {{}, "usage.txt"},
        {{"a.b"}, "usage.txt"},
        {{"--help"}, "help.txt"},
        {{"-h"}, "help.txt"},
        {{"--help", "DOF_U1", "NSET_top"}, "help.txt"},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const Outcome run = deckpost(c.args);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, data(c.out));
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(work_is_empty());
    }
}

TEST_F(EndToEnd, EmptyArgumentListGivesTheUsage)
{
    Start bare;
    bare.program_name = false;
    const Outcome run = deckpost({}, bare);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, data("usage.txt"));
}

TEST_F(EndToEnd, ExampleRun)
{
    for (const char* name : {"job.inp", "job.msg"})
        fs::copy_file(DECKPOST_EXAMPLES "/" + std::string(name), in_work(name));
    const Outcome run =
        deckpost({"job.inp", "DOF_U1", "DOF_U2", "ignored", "NSET_top", "NSET_bottom"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "12\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(read_file(in_work("job.inp")), data("example_job.inp"));
    EXPECT_EQ(read_file(in_work("job.msg")), read_file(DECKPOST_EXAMPLES "/job.msg"));
}

TEST_F(EndToEnd, BaseNameIsThePathLessFourBytes)
{
    const struct {
        const char* deck;
        const char* message_file;
        const char* open_line;
    } cases[] = {
        {"runs/job.inp", "runs/job.msg", "**open runs/job\n"},
        {"job.data", "job..msg", "**open job.\n"},
        {"DOF_x.inp", "DOF_x.msg", "**open DOF_x\n"},
    };
    fs::create_directory(in_work("runs"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.deck);
        write_file(in_work(c.message_file), "x incr: 1 dt\n");
        const Outcome run = deckpost({c.deck});
        EXPECT_EQ(run.out, "1\n");
        const std::string deck = read_file(in_work(c.deck));
        EXPECT_NE(deck.find(c.open_line), std::string::npos);
        EXPECT_NE(deck.find("**nset ALL_NODE\n"), std::string::npos);
    }
}

// Options are answered or refused before any file is touched, so a typo
// creates no deck; a deck whose name begins with "-" is reached as ./-name.
TEST_F(EndToEnd, OptionsAreAnsweredOrRefused)
{
    const std::string usage = data("usage.txt");
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {{"--version"}, 0, "deckpost " DECKPOST_VERSION "\n", ""},
        {{"--version", "job.inp", "DOF_U1"}, 0, "deckpost " DECKPOST_VERSION "\n", ""},
        {{"--verbose", "job.inp", "DOF_U1"}, 2, "", usage},
        {{"-x"}, 2, "", usage},
        {{"-"}, 2, "", usage},
        {{"--"}, 2, "", usage},
        {{"-job.inp", "DOF_U1"}, 2, "", usage},
        {{"-h", "job.inp"}, 0, data("help.txt"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const Outcome run = deckpost(c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
        EXPECT_TRUE(work_is_empty());
    }
    write_file(in_work("-job.msg"), "  incr: 2 dt: 0.1\n");
    const Outcome run = deckpost({"./-job.inp", "DOF_U1"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "2\n");
    EXPECT_EQ(read_file(in_work("-job.inp")),
              section_for(path("expected"), 2, {"DOF_U1"}, "./-job"));
}

// Four bytes are the whole extension, so the base name is empty; arguments
// near the markers add no name.
TEST_F(EndToEnd, EdgesOfTheCommandLine)
{
    write_file(in_work(".msg"), "  incr: 2 dt: 0.1\n");
    Outcome run = deckpost({".inp", "DOF_U1"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "2\n");
    const std::string deck = read_file(in_work(".inp"));
    EXPECT_EQ(deck, section_for(path("expected"), 2, {"DOF_U1"}, ""));
    EXPECT_NE(deck.find("\n**open \n"), std::string::npos);
    EXPECT_NE(deck.find("\n**open .zres\n"), std::string::npos);

    write_file(in_work("job.msg"), "  incr: 2 dt: 0.1\n");
    run = deckpost({"job.inp", "xOF_y", "SET_z", "DOFX", "dof_U1", "NSET", "DOF", "_NSET"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "2\n");
    EXPECT_EQ(read_file(in_work("job.inp")), section_for(path("expected"), 2, {}));
    EXPECT_NE(read_file(in_work("job.inp")).find("**nset ALL_NODE\n*"), std::string::npos);
}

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

// A deck that is the message file, by its name or by a link, is refused
// before any file is read or written; so is a deck named as the message
// file when neither exists yet.
TEST_F(EndToEnd, DeckThatIsTheMessageFileIsRefused)
{
    const std::string message = "  incr: 3 dt: 0.1\n";
    write_file(in_work("job.msg"), message);
    fs::create_symlink("job.msg", in_work("job.inp"));
    write_file(in_work("hard.msg"), message);
    fs::create_hard_link(in_work("hard.msg"), in_work("hard.inp"));
    fs::create_directory(in_work("runs"));
    fs::create_symlink("../job.msg", in_work("runs/job.msg"));
    fs::create_symlink("../job.msg", in_work("runs/job.inp"));
    const auto listing = [&] {
        std::string names;
        for (const auto& entry : fs::recursive_directory_iterator(work))
            names += entry.path().string() + "\n";
        return names;
    };
    const std::string before = listing();
    const std::vector<std::vector<std::string>> calls = {
        {"job.msg", "DOF_U1"}, {"runs/../job.msg"}, {"job.inp", "NSET_top"},
        {"hard.inp"},          {"runs/job.inp"},    {"new.msg"},
    };
    // A job's calls too: the one before the solver would leave its record
    // beside the message file.
    const std::vector<std::vector<std::string>> job_options = {
        {}, {"--job=A"}, {"--job=A", "--attempt=1", "--prepare"}};
    for (const auto& options : job_options)
        for (const auto& deck_and_markers : calls) {
            std::vector<std::string> args = options;
            args.insert(args.end(), deck_and_markers.begin(), deck_and_markers.end());
            SCOPED_TRACE(testing::PrintToString(args));
            const Outcome run = deckpost(args);
            EXPECT_EQ(run.status, 2);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, data("usage.txt"));
            EXPECT_EQ(read_file(in_work("job.msg")), message);
            EXPECT_EQ(read_file(in_work("hard.msg")), message);
            EXPECT_EQ(listing(), before);
        }
}

TEST_F(EndToEnd, NegativeIncrementIsPrintedAndExtractsNothing)
{
    write_file(in_work("job.msg"), "  incr: -3 dt: 0.1\n");
    const Outcome run = deckpost({"job.inp", "DOF_U1", "DOF_U2"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "-3\n");
    EXPECT_EQ(read_file(in_work("job.inp")), data("no_outputs.txt"));
}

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
        const Running running = launch(args, limited);
        const bool grew = grows_past(in_work("job.inp"), original.size() + (256 << 10));
        kill(running.pid, signal);
        const Outcome run = finish(running);
        ASSERT_TRUE(grew);
        EXPECT_EQ(run.status, 128 + signal);
        EXPECT_EQ(run.out, "100000\n");
        EXPECT_EQ(tool_lines(run.err), "");
        EXPECT_TRUE(read_file(in_work("job.inp")) == original) << "the deck is not as it was";
        if (HasFailure())
            return;
    }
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
        const Running running = launch({"--job=A", "job.inp", "DOF_U1"}, limited);
        const bool grew = grows_past(in_work("job.inp"), original.size() + (256 << 10));
        kill(running.pid, signal);
        const Outcome run = finish(running);
        ASSERT_TRUE(grew);
        EXPECT_EQ(run.status, 128 + signal);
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
        const Running running = launch({"job.inp", "DOF_U1"}, ignoring);
        const bool grew = grows_past(in_work("job.inp"), original.size() + (64 << 10));
        kill(running.pid, signal);
        const Outcome run = finish(running);
        ASSERT_TRUE(grew);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(read_file(in_work("job.inp")), original + section);
    }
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
    const Running running = launch(args, limited);
    const bool grew = grows_past(deck, original.size() + (64 << 10));
    kill(running.pid, SIGTERM);
    const Outcome run = finish(running);
    EXPECT_EQ(std::system(("chattr -a '" + deck + "'").c_str()), 0);
    ASSERT_TRUE(grew);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, write_error + reason_line("job.inp", EINTR) +
                           "Erreur \xC3\xA0 la restauration (" + strerror(EPERM) + ") !\n" +
                           reason_line("job.inp", EPERM));
    EXPECT_GT(read_file(deck).size(), original.size());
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
