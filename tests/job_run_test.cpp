// The job's whole life in one call: the phases in order, an outcome for each
// way a job ends, a job submitted again, and the signals the call passes on.
#include "end_to_end.h"

#include <fstream>

namespace {

// Phases are small shell scripts of the test's own: each logs its name and
// the deck it saw, then does what the case asks.
class OneCall : public EndToEnd {
protected:
    void SetUp() override
    {
        EndToEnd::SetUp();
        write_file(in_work("job.inp"), ORIGINAL);
        write_file(in_work("job.msg"), " incr: 3 dt: 0.1\n");
        phase("solver", "cp job.inp solver-saw\n");
        phase("post", "cp job.inp post-saw\n");
    }

    void phase(const std::string& name, const std::string& body)
    {
        const std::string file = in_work(name);
        write_file(file, "#!/bin/sh\necho " + name + " \"$@\" >> log\n" + body);
        chmod(file.c_str(), 0755);
    }

    Running start(const std::string& id, const std::vector<std::string>& extra = {},
                  const Start& how = {})
    {
        std::vector<std::string> args = {"--job=" + id,       "--run",
                                         "--solver=./solver", "--post-processing=./post",
                                         "job.inp",           "DOF_U1"};
        args.insert(args.end(), extra.begin(), extra.end());
        return launch(args, how, id);
    }

    Outcome run(const std::string& id, const Start& how = {}) { return finish(start(id, {}, how)); }

    std::string deck() const { return read_file(in_work("job.inp")); }
    std::string log() const { return fs::exists(in_work("log")) ? read_file(in_work("log")) : ""; }

    // The state the deck's listing gives job `id`.
    std::string state_of(const std::string& id)
    {
        std::istringstream lines(deckpost({"--records", "job.inp"}).out);
        std::string line;
        while (std::getline(lines, line))
            if (line.rfind(id + "\t", 0) == 0) {
                std::istringstream fields(line);
                std::string name, attempt, state;
                fields >> name >> attempt >> state;
                return state;
            }
        return "";
    }

    std::string section() { return section_for(path("expected"), 3, {"DOF_U1"}); }

    static inline const std::string ORIGINAL = "*deck\n*step\n";
};

TEST_F(OneCall, RunsEachPhaseInOrderThenMarksTheJobFinished)
{
    const Outcome outcome = run("a-1");
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "3\n");
    EXPECT_EQ(tool_lines(outcome.err), "");
    EXPECT_EQ(log(), "solver job.inp\npost job.inp\n");
    EXPECT_EQ(read_file(in_work("solver-saw")), ORIGINAL);
    EXPECT_EQ(read_file(in_work("post-saw")), ORIGINAL + section());
    EXPECT_EQ(deck(), ORIGINAL + section());
    EXPECT_EQ(state_of("a-1"), "finished");
}

// Each way a job ends has its own status, and only a whole section goes to
// the post-processing.
TEST_F(OneCall, EachWayAJobEndsHasItsOwnStatus)
{
    struct Case {
        const char* name;
        std::string solver; // the solver's body
        std::string post;
        bool record_folder_unwritable;
        int status;
        bool section; // the deck keeps a section
        const char* log;
        const char* last_line; // the tool's last line on standard error
    };
    const Case cases[] = {
        {"finished", "", "", false, 0, true, "solver job.inp\npost job.inp\n", ""},
        {"append failed: the deck cannot be opened", "chmod a-w job.inp\n", "", false, 1, false,
         "solver job.inp\n", "deckpost: job.inp: Permission denied"},
        {"I/O failure before the solver: the record cannot be written", "", "", true, 3, false, "",
         "deckpost: .job.inp.deckpost/a: Permission denied"},
        {"the solver fails", "exit 9\n", "", false, 4, false, "solver job.inp\n",
         "deckpost: job.inp: the solver did not end well; the deck gets no section"},
        {"the solver dies of a signal of its own", "kill -SEGV $$\n", "", false, 4, false,
         "solver job.inp\n",
         "deckpost: job.inp: the solver did not end well; the deck gets no section"},
        {"no message file", "rm job.msg\n", "", false, 5, false, "solver job.inp\n",
         "deckpost: job.inp: the solver left no readable message file; the deck gets no "
         "section"},
        {"the post-processing fails", "", "exit 1\n", false, 6, true,
         "solver job.inp\npost job.inp\n",
         "deckpost: job.inp: the post-processing did not end well; a later job on the deck may "
         "take this one's section out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(in_work("job.inp"), ORIGINAL);
        write_file(in_work("job.msg"), " incr: 3 dt: 0.1\n");
        chmod(in_work("job.inp").c_str(), 0644);
        fs::remove_all(in_work(".job.inp.deckpost"));
        if (c.record_folder_unwritable)
            fs::create_directory(in_work(".job.inp.deckpost"));
        chmod(in_work(".job.inp.deckpost").c_str(), 0500);
        fs::remove(in_work("log"));
        phase("solver", c.solver);
        phase("post", c.post);
        Start how;
        how.unprivileged = true; // file modes hold for root too
        const Outcome outcome = run("a", how);
        chmod(in_work(".job.inp.deckpost").c_str(), 0700);
        EXPECT_EQ(outcome.status, c.status) << outcome.err;
        EXPECT_EQ(log(), c.log);
        EXPECT_EQ(deck(), c.section ? ORIGINAL + section() : ORIGINAL);
        const std::string lines = tool_lines(outcome.err);
        const std::string last = lines.empty() ? "" : lines.substr(0, lines.size() - 1);
        EXPECT_EQ(last.substr(last.rfind('\n') + 1), c.last_line) << outcome.err;
    }
}

TEST_F(OneCall, RefusesBeforeTheSolver)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* err;
    };
    const Case cases[] = {
        {"no deck",
         {"--job=a", "--run", "--solver=./solver", "missing.inp"},
         "deckpost: missing.inp: No such file or directory\n"},
        {"--run after the deck",
         {"--job=a", "job.inp", "--run"},
         "deckpost: --run: an option of the tool's, which must come before the deck\n"},
        {"--solver without --run",
         {"--job=a", "--solver=./solver", "job.inp"},
         "deckpost: --solver: needs --run\n"},
        {"--run without --job", {"--run", "job.inp"}, "deckpost: --run: needs --job=ID\n"},
        {"--run with --prepare",
         {"--job=a", "--prepare", "--run", "job.inp"},
         "deckpost: --run: not with --prepare\n"},
        {"--solver naming nothing",
         {"--job=a", "--run", "--solver=", "job.inp"},
         "deckpost: --solver=: names no program\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = deckpost(c.args);
        EXPECT_EQ(outcome.status, 2);
        const std::string err = tool_lines(outcome.err);
        EXPECT_EQ(err.substr(err.rfind('\n', err.size() - 2) + 1), c.err) << outcome.err;
        EXPECT_EQ(log(), "");
        EXPECT_EQ(deck(), ORIGINAL);
    }
}

// A job stopped or failed in its post-processing, then submitted again as
// a new job: the new solver reads the deck as it was, the user's edit
// before the section kept, and the deck ends with one section.
TEST_F(OneCall, NewJobTakesOutTheSectionOfAJobThatEndedUnfinished)
{
    phase("post", "exit 1\n");
    EXPECT_EQ(run("a-1").status, 6);
    // The user edits the deck as an editor does: a new file in its place.
    const std::string edited = "** edited\n" + ORIGINAL;
    write_file(in_work("job.inp.new"), edited + section());
    fs::rename(in_work("job.inp.new"), in_work("job.inp"));
    phase("post", "");
    const Outcome again = run("a-2");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(tool_lines(again.err), "deckpost: job.inp: job a-1's section (bytes " +
                                         std::to_string(edited.size()) + " to " +
                                         std::to_string(edited.size() + section().size()) +
                                         ") taken out: its run ended before it finished\n");
    EXPECT_EQ(read_file(in_work("solver-saw")), edited);
    EXPECT_EQ(deck(), edited + section());
    EXPECT_EQ(state_of("a-1"), "cut");
    EXPECT_EQ(state_of("a-2"), "finished");
}

// What stays: a finished job's section, one of a job still running, one of
// a job run in several calls, and one followed by other bytes.
TEST_F(OneCall, SectionsThatStay)
{
    EXPECT_EQ(run("done").status, 0);
    EXPECT_EQ(run("again").status, 0);
    EXPECT_EQ(deck(), ORIGINAL + section() + section());

    write_file(in_work("job.inp"), ORIGINAL);
    fs::remove_all(in_work(".job.inp.deckpost"));
    EXPECT_EQ(deckpost({"--job=calls", "--prepare", "job.inp"}).status, 0);
    EXPECT_EQ(deckpost({"--job=calls", "job.inp", "DOF_U1"}).status, 0);
    EXPECT_EQ(run("after-calls").status, 0);
    EXPECT_EQ(deck(), ORIGINAL + section() + section());

    write_file(in_work("job.inp"), ORIGINAL);
    fs::remove_all(in_work(".job.inp.deckpost"));
    phase("post", "exit 1\n");
    EXPECT_EQ(run("failed").status, 6);
    write_file(in_work("job.inp"), deck() + "** the user's\n");
    phase("post", "");
    EXPECT_EQ(run("after-followed").status, 0);
    EXPECT_EQ(deck(), ORIGINAL + section() + "** the user's\n" + section());
}

// Tasks at once on one deck: a job still running keeps its section, and
// each task appends one whole section.
TEST_F(OneCall, JobStillRunningKeepsItsSection)
{
    phase("post", "touch waiting\nwhile [ ! -e go ]; do sleep 0.01; done\n");
    const Running first = start("first");
    ASSERT_TRUE(comes_true_within(std::chrono::seconds(60),
                                  [&] { return fs::exists(in_work("waiting")); }));
    phase("post", "");
    const Outcome second = run("second");
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(tool_lines(second.err), "");
    EXPECT_EQ(read_file(in_work("solver-saw")), ORIGINAL + section());
    write_file(in_work("go"), "");
    EXPECT_EQ(finish(first).status, 0);
    EXPECT_EQ(deck(), ORIGINAL + section() + section());
    EXPECT_EQ(state_of("first"), "finished");
}

// Whether process `pid` has ended (a zombie not yet reaped counts).
bool ended(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    const std::size_t name_end = line.rfind(')');
    return name_end != std::string::npos && line.substr(name_end + 2, 1) == "Z";
}

char state_of_process(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t name_end = line.rfind(')');
    return name_end == std::string::npos ? '?' : line[name_end + 2];
}

// A signal to the call reaches the phase and what it started exactly once,
// whether it went to the call alone, to its process group, or to every
// process of the job; the call then ends by it and starts no other phase.
TEST_F(OneCall, SignalReachesThePhaseOnceAndEndsTheCall)
{
    phase("solver", "trap 'echo TERM >> got' TERM\n"
                    "sleep 60 & echo $! > child\n"
                    "echo $$ > solver.pid\n"
                    "wait; wait\n");
    for (const char* to : {"the call", "its group", "every process", "every process, last"}) {
        SCOPED_TRACE(to);
        for (const char* file : {"got", "child", "solver.pid", "log"})
            fs::remove(in_work(file));
        Start leader;
        leader.own_group = true;
        const Running running = start("s", {}, leader);
        ASSERT_TRUE(comes_true_within(std::chrono::seconds(60), [&] {
            return fs::exists(in_work("child")) && fs::exists(in_work("solver.pid")) &&
                   !read_file(in_work("solver.pid")).empty() &&
                   !read_file(in_work("child")).empty();
        }));
        const pid_t solver = std::stoi(read_file(in_work("solver.pid")));
        const pid_t child = std::stoi(read_file(in_work("child")));
        if (std::string(to) == "the call") {
            kill(running.pid, SIGTERM);
        } else if (std::string(to) == "its group") {
            kill(-running.pid, SIGTERM);
        } else {
            const pid_t keeper = [&] {
                std::ifstream stat("/proc/" + std::to_string(solver) + "/stat");
                std::string line;
                std::getline(stat, line);
                std::istringstream after(line.substr(line.rfind(')') + 2));
                std::string state;
                pid_t parent = 0;
                after >> state >> parent;
                return parent;
            }();
            // In either order: a scheduler's walk of the job's processes
            // keeps none.
            const std::vector<pid_t> order = {running.pid, keeper, solver, child};
            if (std::string(to) == "every process")
                for (const pid_t pid : order)
                    kill(pid, SIGTERM);
            else
                for (auto pid = order.rbegin(); pid != order.rend(); ++pid)
                    kill(*pid, SIGTERM);
        }
        const Outcome outcome = finish(running);
        EXPECT_EQ(outcome.status, 128 + SIGTERM) << outcome.err;
        EXPECT_EQ(read_file(in_work("got")), "TERM\n");
        EXPECT_TRUE(comes_true_within(std::chrono::seconds(10), [&] { return ended(child); }));
        EXPECT_EQ(log(), "solver job.inp\n");
        EXPECT_EQ(deck(), ORIGINAL);
    }
}

// Killed outright, the call leaves nothing of its phase running; stopped,
// it stops its phase too, and continued, continues it.
TEST_F(OneCall, PhaseFollowsTheCallKilledOrStopped)
{
    phase("solver", "sleep 60 & echo $! > child\nwait\n");
    fs::remove(in_work("child"));
    const Running running = start("k");
    ASSERT_TRUE(comes_true_within(std::chrono::seconds(60), [&] {
        return fs::exists(in_work("child")) && !read_file(in_work("child")).empty();
    }));
    const pid_t child = std::stoi(read_file(in_work("child")));
    kill(running.pid, SIGSTOP);
    EXPECT_TRUE(comes_true_within(std::chrono::seconds(10),
                                  [&] { return state_of_process(child) == 'T'; }));
    kill(running.pid, SIGCONT);
    EXPECT_TRUE(comes_true_within(std::chrono::seconds(10),
                                  [&] { return state_of_process(child) != 'T'; }));
    kill(running.pid, SIGKILL);
    EXPECT_EQ(finish(running).status, 128 + SIGKILL);
    EXPECT_TRUE(comes_true_within(std::chrono::seconds(10), [&] { return ended(child); }));
    if (!ended(child))
        kill(child, SIGKILL);
}

// Each signal the call gets reaches the phase, a repeated one as often, a
// stopped phase too; the call ends by the first.
TEST_F(OneCall, EverySignalReachesThePhase)
{
    phase("solver",
          "trap 'echo TERM >> got' TERM\ntrap 'echo USR1 >> got' USR1\n"
          "echo $$ > solver.pid\n"
          "[ -e stop ] && kill -STOP $$\n"
          "i=0; while [ $i -lt 100 ] && [ ! -e done ]; do sleep 0.05; i=$((i+1)); done\n");
    const auto solver_started = [&] {
        return fs::exists(in_work("solver.pid")) && !read_file(in_work("solver.pid")).empty();
    };
    const auto lines_in_got = [&](std::size_t n) {
        return comes_true_within(std::chrono::seconds(30), [&] {
            const std::string got = fs::exists(in_work("got")) ? read_file(in_work("got")) : "";
            return static_cast<std::size_t>(std::count(got.begin(), got.end(), '\n')) >= n;
        });
    };
    {
        const Running running = start("many");
        ASSERT_TRUE(comes_true_within(std::chrono::seconds(60), solver_started));
        kill(running.pid, SIGUSR1);
        ASSERT_TRUE(lines_in_got(1));
        kill(running.pid, SIGTERM);
        ASSERT_TRUE(lines_in_got(2));
        kill(running.pid, SIGTERM);
        ASSERT_TRUE(lines_in_got(3));
        write_file(in_work("done"), "");
        const Outcome outcome = finish(running);
        EXPECT_EQ(outcome.status, 128 + SIGUSR1) << outcome.err;
        EXPECT_EQ(read_file(in_work("got")), "USR1\nTERM\nTERM\n");
        EXPECT_EQ(log(), "solver job.inp\n");
    }
    for (const char* file : {"got", "solver.pid", "done", "log"})
        fs::remove(in_work(file));
    write_file(in_work("stop"), "");
    const Running stopped = start("stopped");
    ASSERT_TRUE(comes_true_within(std::chrono::seconds(60), solver_started));
    const pid_t solver = std::stoi(read_file(in_work("solver.pid")));
    ASSERT_TRUE(comes_true_within(std::chrono::seconds(10),
                                  [&] { return state_of_process(solver) == 'T'; }));
    kill(stopped.pid, SIGTERM);
    ASSERT_TRUE(lines_in_got(1));
    write_file(in_work("done"), "");
    EXPECT_EQ(finish(stopped).status, 128 + SIGTERM);
}

// A signal that comes while the append waits for the message file ends the
// call there: no section, no post-processing.
TEST_F(OneCall, SignalWhileTheMessageFileIsReadEndsTheCall)
{
    phase("solver", "rm job.msg; mkfifo job.msg\n");
    const Running running = start("fifo");
    ASSERT_TRUE(comes_true_within(std::chrono::seconds(60), [&] {
        std::error_code ec;
        return fs::is_fifo(in_work("job.msg"), ec);
    }));
    // The call is now at the FIFO, or about to be: the signal ends it either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(running.pid, SIGTERM);
    const Outcome outcome = finish(running);
    EXPECT_EQ(outcome.status, 128 + SIGTERM) << outcome.err;
    EXPECT_EQ(log(), "solver job.inp\n");
    EXPECT_EQ(deck(), ORIGINAL);
}

// The caller's mask reaches both phases as it was, and a signal it holds
// back stays held back: the job finishes.
TEST_F(OneCall, CallersMaskReachesEachPhase)
{
    // Read by the shell itself: the programs it starts get a mask of its own.
    const std::string own_mask = "while read -r name value; do\n"
                                 "  [ \"$name\" = SigBlk: ] && echo \"$value\"\n"
                                 "done < /proc/$$/status > ";
    phase("solver",
          own_mask + "solver-mask\n" + "kill -USR1 $PPID $(cut -d' ' -f4 < /proc/$PPID/stat)\n");
    phase("post", own_mask + "post-mask\nexit 0\n");
    Start holding;
    holding.blocked = {SIGUSR1};
    const Outcome outcome = run("masked", holding);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    const std::string mask = read_file(in_work("solver-mask"));
    EXPECT_EQ(read_file(in_work("post-mask")), mask);
    EXPECT_NE(mask.find("0000000000000200"), std::string::npos) << mask;
    EXPECT_EQ(state_of("masked"), "finished");
}

// A new job under an old job's ID, the old one ended unfinished: its
// section goes, as another ID's would.
TEST_F(OneCall, NewJobOfAnOldJobsIdTakesOutItsSection)
{
    phase("post", "exit 1\n");
    EXPECT_EQ(run("reused").status, 6);
    phase("post", "");
    const Outcome again = run("reused");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(read_file(in_work("solver-saw")), ORIGINAL);
    EXPECT_EQ(deck(), ORIGINAL + section());
}

// A requeue runs the job again from the deck as it found it, even once its
// run had finished.
TEST_F(OneCall, RequeueOfAFinishedJobStartsFromTheDeckAsItFound)
{
    EXPECT_EQ(run("q").status, 0);
    const Outcome requeued = finish(launch({"--job=q", "--attempt=1", "--run", "--solver=./solver",
                                            "--post-processing=./post", "job.inp", "DOF_U1"}));
    EXPECT_EQ(requeued.status, 0) << requeued.err;
    EXPECT_EQ(read_file(in_work("solver-saw")), ORIGINAL);
    EXPECT_EQ(deck(), ORIGINAL + section());
}

} // namespace
