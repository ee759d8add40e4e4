// The command line: its forms, its options and the deck and message file
// it names, answered or refused before any file is touched.
#include "end_to_end.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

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

} // namespace
