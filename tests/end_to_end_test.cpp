// Runs the built tool in a fresh folder and compares whole outputs.
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string open_error = "Erreur \xC3\xA0 l'ouverture !\n";
const std::string write_error = "Erreur \xC3\xA0 l'\xC3\xA9" "criture !\n";

std::string data(const std::string& name)
{
    return read_file(DECKPOST_TEST_DATA "/" + name);
}

// How the tool is started, besides its arguments.
struct Start {
    bool program_name = true;          // argv[0]; without it argv is empty
    std::optional<rlim_t> file_size_limit;
    std::string stdout_to;             // a file of the test's own when empty
};

struct Outcome {
    int status; // the exit status, or 128 + the signal that ended the tool
    std::string out;
    std::string err;
};

class EndToEnd : public InTempDir {
protected:
    void SetUp() override
    {
        InTempDir::SetUp();
        work = path("work");
        fs::create_directory(work);
    }

    // The tool, started in `work` with `args` after its name.
    Outcome deckpost(const std::vector<std::string>& args, const Start& start = {})
    {
        std::vector<char*> argv;
        std::string name = "deckpost";
        if (start.program_name)
            argv.push_back(name.data());
        std::vector<std::string> copies = args;
        for (auto& a : copies)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string out_path = start.stdout_to.empty() ? path("stdout") : start.stdout_to;
        const std::string err_path = path("stderr");

        const pid_t pid = fork();
        if (pid == 0) {
            const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
            const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
                dup2(err, 2) < 0 || chdir(work.c_str()) != 0)
                _exit(125);
            if (start.file_size_limit) {
                const rlimit limit{*start.file_size_limit, *start.file_size_limit};
                // Ignored, the signal turns into a write error the tool sees.
                if (setrlimit(RLIMIT_FSIZE, &limit) != 0 || signal(SIGXFSZ, SIG_IGN) == SIG_ERR)
                    _exit(125);
            }
            execv(DECKPOST_BINARY, argv.data());
            _exit(126);
        }
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return {code, start.stdout_to.empty() ? read_file(out_path) : "", read_file(err_path)};
    }

    std::string in_work(const std::string& name) const { return work + "/" + name; }

    bool work_is_empty() const { return fs::is_empty(work); }

    std::string work;
};

TEST_F(EndToEnd, UsageTouchesNoFile)
{
    const std::vector<std::vector<std::string>> calls = {
        {}, {"--help"}, {"-h"}, {"a.b"}, {"--help", "DOF_U1", "NSET_top"},
    };
    for (const auto& args : calls) {
        SCOPED_TRACE(testing::PrintToString(args));
        const Outcome run = deckpost(args);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, data("usage.txt"));
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(work_is_empty());
    }
    Start bare;
    bare.program_name = false;
    const Outcome bare_run = deckpost({}, bare);
    EXPECT_EQ(bare_run.status, 0);
    EXPECT_EQ(bare_run.out, data("usage.txt"));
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

TEST_F(EndToEnd, MissingMessageFileStillWritesTheSection)
{
    const Outcome run = deckpost({"job.inp", "DOF_U1", "DOF_U2"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, open_error);
    EXPECT_EQ(read_file(in_work("job.inp")), data("no_outputs.txt"));
}

TEST_F(EndToEnd, NegativeIncrementIsPrintedAndExtractsNothing)
{
    write_file(in_work("job.msg"), "  incr: -3 dt: 0.1\n");
    const Outcome run = deckpost({"job.inp", "DOF_U1", "DOF_U2"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "-3\n");
    EXPECT_EQ(read_file(in_work("job.inp")), data("no_outputs.txt"));
}

TEST_F(EndToEnd, UnopenableDeck)
{
    fs::create_directory(in_work("job.inp"));
    write_file(in_work("job.msg"), "  incr: 3 dt: 0.1\n");
    Outcome run = deckpost({"job.inp", "DOF_U1"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "3\n");
    EXPECT_EQ(run.err, open_error);
    EXPECT_TRUE(fs::is_empty(in_work("job.inp")));

    run = deckpost({"nowhere/job.inp", "DOF_U1"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, open_error + open_error);
    EXPECT_FALSE(fs::exists(in_work("nowhere")));
}

TEST_F(EndToEnd, FailedWriteLeavesTheDeckAsItWas)
{
    Outcome run = deckpost({"/dev/full", "DOF_U1"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, open_error + write_error);

    // The limit falls inside the appendix, so some of it was written first.
    const std::string original = read_file(DECKPOST_EXAMPLES "/job.inp");
    write_file(in_work("job.inp"), original);
    write_file(in_work("job.msg"), "  incr: 200 dt: 0.1\n");
    Start limited;
    limited.file_size_limit = 4096;
    run = deckpost({"job.inp", "DOF_U1", "NSET_top"}, limited);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "200\n");
    EXPECT_EQ(run.err, write_error);
    EXPECT_EQ(read_file(in_work("job.inp")), original);

    // A deck this run created goes back to empty.
    fs::remove(in_work("job.inp"));
    run = deckpost({"job.inp", "DOF_U1", "NSET_top"}, limited);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(read_file(in_work("job.inp")), "");
}

// The count is the tool's answer to its caller, so losing it fails the run;
// the deck still gets its section.
TEST_F(EndToEnd, LostStandardOutputFailsTheRun)
{
    Start full;
    full.stdout_to = "/dev/full";
    write_file(in_work("job.msg"), "  incr: 2 dt: 0.1\n");
    Outcome run = deckpost({"job.inp", "DOF_U1", "DOF_U2", "NSET_top", "NSET_bottom"}, full);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, write_error);
    EXPECT_EQ(read_file(in_work("job.inp")), data("worked_example.txt"));

    run = deckpost({"--help"}, full);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, write_error);
}

} // namespace
