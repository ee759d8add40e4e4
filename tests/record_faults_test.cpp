// A job's calls under faults made by a tracer, a file-size limit or the
// umask: the built tool run in a fresh folder, each table's rows on a
// fresh deck, whole outputs and the record folder compared.
#include "deckpost.h"
#include "job_record.h"
#include "record_listing.h"
#include "section.h"
#include "skip.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Under an emulator strace would trace the emulator's calls, not the
// tool's; these tests run in the native build.
#ifndef DECKPOST_EMULATOR

namespace {

namespace fs = std::filesystem;

const std::string write_error = std::string(WRITE_ERROR) + "\n";
const std::string folder_name = ".job.inp.deckpost";
constexpr rlim_t FILE_SIZE_LIMIT = rlim_t{16} << 20;
constexpr std::chrono::seconds TIME_LIMIT{120};

std::string reason(const std::string& file, int error)
{
    return "deckpost: " + file + ": " + std::strerror(error) + "\n";
}

std::string record_reason(const std::string& id, int error)
{
    return reason(folder_name + "/" + id, error);
}

std::string usage()
{
    return read_file(DECKPOST_TEST_DATA "/usage.txt");
}

std::string section_of(std::uint32_t count, const NameList& variables,
                       const std::string& base = "job")
{
    std::string text;
    write_section(
        [&text](const std::string& group) {
            text += group;
            return true;
        },
        base, count, variables, {});
    return text;
}

// One call of the tool; a tracer's options make its faults.
struct Call {
    // cppcheck-suppress noExplicitConstructor ; the tables make calls of their arguments
    Call(std::vector<std::string> arguments, std::vector<std::string> faults = {})
        : args(std::move(arguments)), strace(std::move(faults))
    {
    }
    std::vector<std::string> args;
    std::vector<std::string> strace; // options before the tool; traced when not empty
    rlim_t file_size = FILE_SIZE_LIMIT;
    std::optional<mode_t> umask;
    bool unprivileged = false; // file modes hold even for root
    bool stdin_closed = false;
};

struct Result {
    int status; // the exit status, or 128 + the signal that ended the tool
    std::string out;
    std::string err;
    std::string trace;
};

// Whether strace may trace a child here.
bool strace_works()
{
    return std::system("strace -qqq -o /dev/null true >/dev/null 2>&1") == 0;
}

// The 1-based place, among the trace's lines of calls whose name begins
// with `call`, of the first one holding `needle` that comes after a line
// holding `after`; 0 when there is none. The faults' counts are the tracer's,
// so the call is found in a trace of the run without them.
int place_of(const std::string& trace, const std::string& call, const std::string& needle,
             const std::string& after = "")
{
    std::istringstream lines(trace);
    int place = 0;
    bool past = after.empty();
    for (std::string line; std::getline(lines, line);) {
        const bool counted = line.rfind(call, 0) == 0;
        place += counted ? 1 : 0;
        if (counted && past && line.find(needle) != std::string::npos)
            return place;
        past = past || line.find(after) != std::string::npos;
    }
    return 0;
}

class RecordFaults : public InTempDir {
protected:
    void SetUp() override
    {
        InTempDir::SetUp();
        work = path("work");
        fs::create_directory(work);
        write_file(deck(), original);
        write_file(in_work("job.msg"), "  incr: 2 dt: 0.1\n");
    }

    Result run(const Call& call)
    {
        const std::string trace = path("trace");
        std::vector<std::string> words;
        if (!call.strace.empty()) {
            words = {"strace", "-qqq", "-o", trace};
            words.insert(words.end(), call.strace.begin(), call.strace.end());
        }
        // Ended with the test, whatever ends it; as root, without the
        // capabilities that pass file modes.
        words.insert(words.end(), {"setpriv", "--pdeathsig", "KILL"});
        if (call.unprivileged && geteuid() == 0)
            words.emplace_back("--bounding-set=-dac_override,-dac_read_search");
        words.emplace_back(DECKPOST_BINARY);
        words.insert(words.end(), call.args.begin(), call.args.end());
        std::vector<char*> argv;
        argv.reserve(words.size() + 1);
        for (auto& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        // A traced tool has no leak check: the tracer holds its threads.
        const char* asan = std::getenv("ASAN_OPTIONS");
        std::vector<std::string> environment = {"ASAN_OPTIONS=" + std::string(asan ? asan : "") +
                                                ":detect_leaks=0"};
        for (char** e = environ; *e != nullptr; ++e)
            if (std::string_view(*e).rfind("ASAN_OPTIONS=", 0) != 0)
                environment.emplace_back(*e);
        std::vector<char*> envp;
        envp.reserve(environment.size() + 1);
        for (auto& e : environment)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string out_path = path("stdout");
        const std::string err_path = path("stderr");
        fs::remove(trace);

        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid == 0) {
            if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent || setpgid(0, 0) != 0)
                _exit(125);
            const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
            const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
                dup2(err, 2) < 0 || chdir(work.c_str()) != 0)
                _exit(125);
            const rlimit size{call.file_size, call.file_size};
            const rlimit no_core{0, 0};
            const rlimit cpu{TIME_LIMIT.count(), TIME_LIMIT.count()};
            if (setrlimit(RLIMIT_FSIZE, &size) != 0 || setrlimit(RLIMIT_CORE, &no_core) != 0 ||
                setrlimit(RLIMIT_CPU, &cpu) != 0)
                _exit(125);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            if (call.umask)
                umask(*call.umask);
            if (call.stdin_closed)
                close(0);
            execvpe(argv[0], argv.data(), envp.data());
            _exit(126);
        }
        setpgid(pid, pid); // the child may not have got there yet
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + TIME_LIMIT;
        pid_t done = 0;
        while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (done == 0) {
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "the tool ran past " << TIME_LIMIT.count() << " s and was killed";
        }
        // The tracer passes on the tool's status, and its death by a signal.
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // The tracer says where a path to trace by leads, on the same stream.
        std::string err;
        std::istringstream lines(read_file(err_path));
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("strace: Requested path ", 0) != 0)
                err += line + (lines.eof() ? "" : "\n");
        return {code, read_file(out_path), err, read_file(trace)};
    }

    // A call that must succeed, to set a case up.
    void must(const Call& call, int status = 0)
    {
        const Result result = run(call);
        ASSERT_EQ(result.status, status) << testing::PrintToString(call.args) << ": " << result.err;
    }

    std::string in_work(const std::string& name) const { return work + "/" + name; }
    std::string deck() const { return in_work("job.inp"); }
    std::string folder() const { return in_work(folder_name); }

    // A fresh deck and no record, for the next row.
    void start_over()
    {
        fs::remove_all(work);
        fs::create_directory(work);
        write_file(deck(), original);
        write_file(in_work("job.msg"), "  incr: 2 dt: 0.1\n");
    }

    // The record kept under `id`: "none", "no file", "torn", or its state and attempt,
    // and for a section where it begins and ends.
    std::string record_state(const std::string& id) const
    {
        const std::string file = folder() + "/" + id;
        const fs::file_status status = fs::symlink_status(file);
        if (!fs::exists(status))
            return "none";
        if (!fs::is_regular_file(status))
            return "no file";
        const std::optional<JobRecord> record = parse_record(read_file(file));
        if (!record)
            return "torn";
        std::string state =
            std::string(state_name(record->state)) + " " + std::to_string(record->attempt);
        if (record->state != RecordState::prepared)
            state += " " + std::to_string(record->section.start) + " " +
                     std::to_string(record->section.end());
        return state;
    }

    // The files the tool left in the record folder that are no record.
    std::vector<std::string> leftovers() const
    {
        std::vector<std::string> names;
        if (!fs::is_directory(folder()))
            return names;
        for (const auto& entry : fs::directory_iterator(folder()))
            if (entry.path().filename().string().front() == '.')
                names.push_back(entry.path().filename());
        return names;
    }

    // Whether the record's deck line is the deck as it stands.
    bool records_the_deck_now(const std::string& id) const
    {
        const std::optional<JobRecord> record = parse_record(read_file(folder() + "/" + id));
        const Descriptor fd(open(deck().c_str(), O_RDONLY | O_CLOEXEC));
        const std::optional<DeckIdentity> now = identity_of(fd.fd);
        return record && now && record->deck == *now;
    }

    // Runs `call` with `inject` (a call's name and its fault) made at the
    // call found as place_of finds it, in a run of the same call without
    // it after the same `setup`; with no `needle`, `inject` says when.
    Result run_with_fault(const std::function<void()>& setup, Call call, const std::string& inject,
                          const std::string& needle = "", const std::string& after = "",
                          bool held = false)
    {
        std::string fault = inject;
        if (!needle.empty()) {
            start_over();
            setup();
            const Result dry = run(call);
            const std::string name = inject.substr(0, inject.find_first_of(",:"));
            // The first name stands for all: rename for renameat too.
            const int place = place_of(dry.trace, name, needle, after);
            EXPECT_GT(place, 0) << "no call to fail in:\n" << dry.trace;
            fault += ":when=" + std::to_string(place);
        }
        start_over();
        setup();
        if (inject.empty())
            return run(call);
        call.strace.insert(call.strace.end(), {"-e", "inject=" + fault});
        Result result = run(call);
        // A signal held back is never delivered: the dry run found its call.
        if (inject.find("signal=") == std::string::npos) {
            EXPECT_NE(result.trace.find("(INJECTED)"), std::string::npos) << "no fault was made";
        } else if (!held) {
            EXPECT_NE(result.trace.find("--- SIG"), std::string::npos) << "no signal came";
        }
        return result;
    }

    // The job's append killed by SIGKILL at the deck's `write`-th write.
    void killed_at_write(const std::string& id, std::uint32_t attempt, int write,
                         const std::vector<std::string>& markers = {"DOF_U1"})
    {
        std::vector<std::string> args = {"--job=" + id, "--attempt=" + std::to_string(attempt),
                                         "job.inp"};
        args.insert(args.end(), markers.begin(), markers.end());
        must({args,
              {"-P", deck(), "-e", "trace=write", "-e",
               "inject=write:signal=KILL:when=" + std::to_string(write)}},
             128 + SIGKILL);
    }

    // The job's append killed by SIGKILL once its whole section is in the
    // deck, before the record says so: at the second record's rename.
    void killed_when_whole(const std::string& id)
    {
        must({{"--job=" + id, "job.inp", "DOF_U1"},
              {"-e", "trace=rename,renameat,renameat2", "-e",
               "inject=rename,renameat,renameat2:signal=KILL:when=2"}},
             128 + SIGKILL);
    }

    const std::string original = "*deck\n";
    std::string work;
};

// The calls of a case: the tool's arguments and the faults of each.
Call prepare(std::uint32_t attempt, std::vector<std::string> faults = {})
{
    return {{"--job=A", "--attempt=" + std::to_string(attempt), "--prepare", "job.inp"},
            std::move(faults)};
}

Call append(std::uint32_t attempt, std::vector<std::string> faults = {})
{
    return {{"--job=A", "--attempt=" + std::to_string(attempt), "job.inp", "DOF_U1"},
            std::move(faults)};
}

// The record is written to a temporary file and renamed into place: a
// fault anywhere on the way fails the call with the system's own reason,
// leaves the record as it was and no temporary file; an interrupted write
// is made again. After each, the next attempt reads the record.
TEST_F(RecordFaults, RecordWriteUnderFaults)
{
    if (!strace_works())
        SKIP_TEST("strace is missing or may not trace here (Debian: strace)");
    const std::string whole = original + section_of(2, {"U1"});
    const std::string span = " 6 " + std::to_string(whole.size());
    const std::vector<std::string> writes = {"-e", "trace=write,rename,renameat,renameat2"};
    // The interrupted call before the write leaves errno at EINTR.
    const std::vector<std::string> after_eintr = {"-e", "trace=write,fstatfs", "-e",
                                                  "inject=fstatfs:error=EINTR"};
    // Each write of a record, and only those, begins with its format line.
    const std::string text = "\"deckpost job record 2";
    const std::string last_group = "\"\\n**process format\\n****return\\n\"";
    const struct {
        const char* name;
        Call call; // after the job's first attempt prepared
        std::string inject;
        std::string needle; // the first call holding it fails
        std::string after;
        int status;
        std::string err;
        std::string deck;
        std::string record;
    } cases[] = {
        {"a write interrupted once", prepare(1, writes), "write:error=EINTR", text, "", 0, "",
         original, "prepared 1"},
        {"a write that takes nothing", prepare(1, writes), "write:retval=0", text, "", 1,
         record_reason("A", EIO), original, "prepared 0"},
        {"a write that takes nothing after an interrupted call", prepare(1, after_eintr),
         "write:retval=0", text, "", 1, record_reason("A", EIO), original, "prepared 0"},
        {"a write that fails", prepare(1, writes), "write:error=EIO", text, "", 1,
         record_reason("A", EIO), original, "prepared 0"},
        {"a write refused", prepare(1, writes), "write:error=EPERM", text, "", 1,
         record_reason("A", EPERM), original, "prepared 0"},
        {"no space", prepare(1, writes), "write:error=ENOSPC", text, "", 1,
         record_reason("A", ENOSPC), original, "prepared 0"},
        {"the rename fails", prepare(1, writes), "rename,renameat,renameat2:error=EIO", "rename",
         "", 1, record_reason("A", EIO), original, "prepared 0"},
        {"the begun record's write fails", append(1, writes), "write:error=EIO", text, "", 1,
         write_error + record_reason("A", EIO), original, "prepared 0"},
        {"the begun record's write interrupted once", append(1, writes), "write:error=EINTR", text,
         "", 0, "", whole, "whole 1" + span},
        // The section goes again: without its record no attempt could
        // take it out.
        {"the whole record's rename fails", append(1, writes),
         "rename,renameat,renameat2:error=EIO", "rename", last_group, 1,
         write_error + record_reason("A", EIO), original, "cut 1" + span},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result result =
            run_with_fault([this] { must(prepare(0)); }, c.call, c.inject, c.needle, c.after);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(read_file(deck()), c.deck);
        EXPECT_EQ(record_state("A"), c.record);
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
        const Result next = run(prepare(2));
        EXPECT_EQ(next.status, 0) << next.err;
        EXPECT_EQ(read_file(deck()), original);
    }

    // The deck's state, asked for the whole record, cannot be: the section
    // goes again, as for any failure of that record.
    const Result unasked =
        run_with_fault([this] { must(prepare(0)); },
                       {append(1).args, {"-P", "job.inp", "-e", "trace=statx,write"}},
                       "statx:error=EIO", "AT_EMPTY_PATH", "****return\\n\", 29");
    EXPECT_EQ(unasked.status, 1);
    EXPECT_EQ(unasked.err, write_error + reason("job.inp", EIO));
    EXPECT_EQ(read_file(deck()), original);
    EXPECT_EQ(record_state("A"), "cut 1" + span);

    // Past the file-size limit the write fails, not the process.
    for (const bool enough : {false, true}) {
        SCOPED_TRACE(enough ? "a limit the record fits in" : "a limit of 50 bytes");
        start_over();
        must(prepare(0));
        const std::string record = read_file(folder() + "/A");
        Call limited = prepare(1);
        limited.file_size = enough ? record.size() : 50;
        const Result result = run(limited);
        EXPECT_EQ(result.status, enough ? 0 : 1);
        EXPECT_EQ(result.err, enough ? "" : record_reason("A", EFBIG));
        EXPECT_EQ(record_state("A"), enough ? "prepared 1" : "prepared 0");
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
}

// The reason of a lost write is the system's, EPERM too, whatever was
// written: the count, the deck, a record.
TEST_F(RecordFaults, ReasonsAreTheSystemsOwn)
{
    if (!strace_works())
        SKIP_TEST("strace is missing or may not trace here (Debian: strace)");
    const std::string whole = original + section_of(2, {"U1"});
    const struct {
        const char* name;
        std::vector<std::string> faults;
        int status;
        std::string out;
        std::string err;
        std::string deck;
    } cases[] = {
        {"the count",
         {"-P", path("stdout"), "-e", "trace=write", "-e", "inject=write:error=EPERM:when=1"},
         1,
         "",
         write_error + reason("standard output", EPERM),
         whole},
        {"the deck",
         {"-P", "job.inp", "-e", "trace=write", "-e", "inject=write:error=EPERM:when=1"},
         1,
         "2\n",
         write_error + reason("job.inp", EPERM),
         original},
        {"the deck's last group",
         {"-P", deck(), "-e", "trace=write", "-e", "inject=write:error=EDQUOT:when=15"},
         1,
         "2\n",
         write_error + reason("job.inp", EDQUOT),
         original},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_over();
        const Result result = run({{"job.inp", "DOF_U1"}, c.faults});
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(read_file(deck()), c.deck);
        EXPECT_NE(result.trace.find("(INJECTED)"), std::string::npos) << "no fault was made";
    }
}

// A job's options at their bounds: the longest ID and every kind of byte
// it may hold, attempts from 0 to 2^31 - 1, and deck paths whose first
// byte or length is at the edge.
TEST_F(RecordFaults, JobOptionsAtTheirBounds)
{
    std::string longest;
    while (longest.size() < 200)
        longest += "AZaz09._+-";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string record; // the file the call keeps, or empty
    } cases[] = {
        {{"--job=" + longest, "--prepare", "job.inp"}, 0, longest},
        {{"--job=" + longest + "a", "--prepare", "job.inp"}, 2, ""},
        {{"--job=" + longest.substr(1), "--prepare", "job.inp"}, 0, longest.substr(1)},
        {{"--job=Z", "--prepare", "job.inp"}, 0, "Z"},
        {{"--job=9", "--prepare", "job.inp"}, 0, "9"},
        {{"--job=-", "--prepare", "job.inp"}, 0, "-"},
        {{"--job=a.", "--prepare", "job.inp"}, 0, "a."},
        // The bytes just outside each range.
        {{"--job=a@", "--prepare", "job.inp"}, 2, ""},
        {{"--job=a[", "--prepare", "job.inp"}, 2, ""},
        {{"--job=a`", "--prepare", "job.inp"}, 2, ""},
        {{"--job=a{", "--prepare", "job.inp"}, 2, ""},
        {{"--job=a/", "--prepare", "job.inp"}, 2, ""},
        {{"--job=a:", "--prepare", "job.inp"}, 2, ""},
        {{"--job=a,", "--prepare", "job.inp"}, 2, ""},
        {{"--job=a*", "--prepare", "job.inp"}, 2, ""},
        {{"--job=A", "--attempt=0", "--prepare", "job.inp"}, 0, "A"},
        {{"--job=A", "--attempt=9", "--prepare", "job.inp"}, 0, "A"},
        {{"--job=A", "--attempt=10", "--prepare", "job.inp"}, 0, "A"},
        {{"--job=A", "--attempt=2147483647", "--prepare", "job.inp"}, 0, "A"},
        {{"--job=A", "--attempt=002147483647", "--prepare", "job.inp"}, 0, "A"},
        {{"--job=A", "--attempt=2147483648", "--prepare", "job.inp"}, 2, ""},
        {{"--job=A", "--attempt=1a", "--prepare", "job.inp"}, 2, ""},
        {{"--job=A", "--attempt=x", "--prepare", "job.inp"}, 2, ""},
        {{"--job=A", "--attempt=/", "--prepare", "job.inp"}, 2, ""},
        {{"--job=A", "--attempt=:", "--prepare", "job.inp"}, 2, ""},
        {{"--job=A", "--prepare", "x-1.inp"}, 0, "A"},
        {{"--job=A", "--prepare", ".inp"}, 0, "A"},
        {{"--job=A", "--prepare", "-job.inp"}, 2, ""},
        {{"--job=A", "-job.inp", "DOF_U1"}, 2, ""},
        {{"--job=A", "--prepare", "inp"}, 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        fs::remove_all(work);
        fs::create_directory(work);
        const std::string& deck_arg = c.args.back() == "DOF_U1" ? c.args[1] : c.args.back();
        const bool a_deck = deck_arg.front() != '-' && deck_arg.size() >= 4;
        const std::string deck_file = a_deck ? in_work(deck_arg) : "";
        if (a_deck)
            write_file(deck_file, original);
        const Result result = run({c.args});
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, "");
        // A refusal: the usage text, then one line saying what was wrong.
        if (c.status == 0) {
            EXPECT_EQ(result.err, "");
        } else {
            EXPECT_EQ(result.err.substr(0, usage().size()), usage());
            EXPECT_EQ(result.err.find("deckpost: ", usage().size()), usage().size()) << result.err;
        }
        std::vector<std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(work))
            files.push_back(entry.path().lexically_relative(work));
        std::sort(files.begin(), files.end());
        std::vector<std::string> expected;
        if (a_deck)
            expected.push_back(deck_arg);
        if (!c.record.empty()) {
            expected.push_back("." + deck_arg + ".deckpost");
            expected.push_back("." + deck_arg + ".deckpost/" + c.record);
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(files, expected);
        if (a_deck) {
            EXPECT_EQ(read_file(deck_file), original);
        }
    }
    // The deck `-job.inp` is reached as ./-job.inp in a job's call too.
    write_file(in_work("-job.inp"), original);
    const Result reached = run({{"--job=A", "--prepare", "./-job.inp"}});
    EXPECT_EQ(reached.status, 0) << reached.err;
    EXPECT_TRUE(fs::exists(in_work(".-job.inp.deckpost/A")));
}

// The record folder is its owner's alone and each record too, whatever
// the umask; the owner, with no right beyond the modes, reads them back.
TEST_F(RecordFaults, ModesUnderEachUmask)
{
    const std::string whole = original + section_of(2, {"U1"});
    for (const mode_t mask : {mode_t{022}, mode_t{002}, mode_t{077}, mode_t{0277}}) {
        SCOPED_TRACE(testing::Message() << "umask 0" << std::oct << mask);
        start_over();
        const auto as_owner = [mask](Call call) {
            call.umask = mask;
            call.unprivileged = true;
            return call;
        };
        Result result = run(as_owner(prepare(0)));
        EXPECT_EQ(result.status, 0) << result.err;
        struct stat made {};
        ASSERT_EQ(stat(folder().c_str(), &made), 0);
        EXPECT_EQ(made.st_mode & 07777, 0700U);
        ASSERT_EQ(stat((folder() + "/A").c_str(), &made), 0);
        EXPECT_EQ(made.st_mode & 07777, 0600U);
        result = run(as_owner(append(0)));
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(read_file(deck()), whole);
        ASSERT_EQ(stat((folder() + "/A").c_str(), &made), 0);
        EXPECT_EQ(made.st_mode & 07777, 0600U);
        result = run(as_owner(prepare(1)));
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "deckpost: job.inp: job A's section (bytes 6 to " +
                                  std::to_string(whole.size()) + ") taken out\n");
        EXPECT_EQ(read_file(deck()), original);
        EXPECT_EQ(record_state("A"), "cut 1 6 " + std::to_string(whole.size()));
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
}

// The call before the solver, when what it asks of the deck or the record
// fails or answers oddly: I/O failures end it with status 1 and the
// reason, an unreadable or untrusted record is refused with status 2, and
// what it did before stands in the record for the next attempt.
TEST_F(RecordFaults, CallBeforeTheSolverUnderFaults)
{
    if (!strace_works())
        SKIP_TEST("strace is missing or may not trace here (Debian: strace)");
    const std::string whole = original + section_of(2, {"U1"});
    const std::string span = " 6 " + std::to_string(whole.size());
    const std::string record = folder_name + "/A";
    const std::string torn = "deckpost: job.inp: the record " + record +
                             " cannot be read; check the deck, then remove " + record + "\n";
    const auto untrusted = [&record](const std::string& why) {
        return "deckpost: job.inp: the record " + record + " is not trusted (" + why +
               "); check the deck, then remove " + record + "\n";
    };
    const std::function<void()> prepared = [this] { must(prepare(0)); };
    const std::function<void()> appended = [this] {
        must(prepare(0));
        must(append(0));
    };
    const std::function<void()> killed = [this] {
        must(prepare(0));
        killed_at_write("A", 0, 2);
    };
    const std::function<void()> linked = [this] {
        must(prepare(0));
        fs::create_symlink("job.inp", in_work("link.inp"));
        write_file(in_work("link.msg"), "  incr: 2 dt: 0.1\n");
    };
    const std::function<void()> fifo = [this] {
        must(prepare(0));
        fs::remove(folder() + "/A");
        ASSERT_EQ(mkfifo((folder() + "/A").c_str(), 0600), 0);
    };
    const std::function<void()> shared = [this] {
        must(prepare(0));
        fs::permissions(folder() + "/A", fs::perms::all & ~fs::perms::owner_exec &
                                             ~fs::perms::group_exec & ~fs::perms::others_exec);
    };
    const std::function<void()> read_only = [this] {
        must(prepare(0));
        fs::permissions(deck(),
                        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    };
    // By the path as the tool names it, and by the file it leads to; the
    // calls on the open deck are told by their empty path, as its
    // descriptor's number depends on what the tool was started with.
    const std::vector<std::string> on_deck = {"-P", "job.inp", "-e",
                                              "trace=openat,newfstatat,fstat,statx,ftruncate"};
    // The reads of the record file alone, not those of the programs' start.
    const std::vector<std::string> reads = {"-P", folder() + "/A", "-e", "trace=pread64,read"};
    const std::vector<std::string> writes = {"-e", "trace=write,ftruncate"};
    Call closed_stdin = prepare(1);
    closed_stdin.stdin_closed = true;
    Call unprivileged = prepare(1);
    unprivileged.unprivileged = true;
    const struct {
        const char* name;
        const std::function<void()>& setup;
        Call call;
        std::string inject; // a call's name and its fault; empty: none
        std::string needle; // the call to fail, in a run without the fault
        std::string after;
        int status;
        std::string err;
        std::string deck;
        std::string record;
        int next_status; // the attempt after
    } cases[] = {
        {"the deck will not open",
         prepared,
         {prepare(1).args, on_deck},
         "openat:error=EIO",
         "openat(",
         "",
         1,
         reason("job.inp", EIO),
         original,
         "prepared 0",
         0},
        {"the deck may not be written", read_only, unprivileged, "", "", "", 1,
         reason("job.inp", EACCES), original, "prepared 0", 0},
        {"the open deck cannot be asked its size",
         prepared,
         {prepare(1).args, on_deck},
         "newfstatat:error=EIO",
         ", \"\", {",
         "",
         1,
         reason("job.inp", EIO),
         original,
         "prepared 0",
         0},
        {"the link to the deck cannot be followed",
         linked,
         {{"--job=A", "--attempt=1", "--prepare", "link.inp"}, {"-e", "trace=readlink,readlinkat"}},
         "readlink,readlinkat:error=EIO",
         "link.inp",
         "",
         1,
         reason("link.inp", EIO),
         original,
         "prepared 0",
         0},
        {"the link to the deck cannot be followed by the append",
         linked,
         {{"--job=A", "--attempt=1", "link.inp", "DOF_U1"}, {"-e", "trace=readlink,readlinkat"}},
         "readlink,readlinkat:error=EIO",
         "link.inp",
         "",
         1,
         write_error + reason("link.inp", EIO),
         original,
         "prepared 0",
         0},
        {"the cut fails", appended, prepare(1, writes), "ftruncate:error=EIO", "", "", 1,
         reason("job.inp", EIO), whole, "taking 1" + span, 0},
        {"the deck cannot be asked its size after the cut",
         appended,
         {prepare(1).args, on_deck},
         "statx:error=EIO",
         "AT_EMPTY_PATH",
         "ftruncate(",
         1,
         reason("job.inp", EIO),
         original,
         "taking 1" + span,
         0},
        // The first record written after the cut.
        {"the cut record's write fails", appended, prepare(1, writes), "write:error=EIO",
         "\"deckpost job record 2", "ftruncate(", 1, record_reason("A", EIO), original,
         "taking 1" + span, 0},
        {"the healed record's write fails", killed, prepare(1, writes), "write:error=EIO",
         "\"deckpost job record 2", "ftruncate(", 1, record_reason("A", EIO), original,
         "begun 0" + span, 0},
        {"the record's read interrupted", prepared, prepare(1, reads), "pread64:error=EINTR:when=1",
         "", "", 0, "", original, "prepared 1", 0},
        {"the record's read fails", prepared, prepare(1, reads), "pread64:error=EIO:when=1", "", "",
         2, torn, original, "prepared 0", 0},
        {"the record's read fails at its end", prepared, prepare(1, reads),
         "pread64:error=EIO:when=2", "", "", 2, torn, original, "prepared 0", 0},
        {"standard input closed", prepared, closed_stdin, "", "", "", 0, "", original, "prepared 1",
         0},
        {"the record a FIFO", fifo, prepare(1), "", "", "", 2, untrusted("not a regular file"),
         original, "no file", 2},
        {"the record writable by others", shared, prepare(1), "", "", "", 2,
         untrusted("writable by others, mode 0666"), original, "prepared 0", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result result = run_with_fault(c.setup, c.call, c.inject, c.needle, c.after);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(read_file(deck()), c.deck);
        EXPECT_EQ(record_state("A"), c.record);
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
        // Its times changed, the deck would be refused for that.
        if (&c.setup == &read_only)
            fs::permissions(deck(), fs::perms::owner_read | fs::perms::owner_write);
        const Result next = run(prepare(2));
        EXPECT_EQ(next.status, c.next_status) << next.err;
        EXPECT_EQ(read_file(deck()), original);
    }
}

std::string utc(std::time_t when)
{
    struct tm parts {};
    char text[32] = "";
    gmtime_r(&when, &parts);
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// Others' records that can lead to no cut go once last written more than
// a week ago, to the second; records of runs that may still cut, torn
// files and fresh temporary files stay; a temporary file a killed run
// left goes once as old. The listing shows each record with its time.
TEST_F(RecordFaults, RecordsArePrunedAfterAWeek)
{
    if (!strace_works())
        SKIP_TEST("strace is missing or may not trace here (Debian: strace)");
    constexpr std::time_t WEEK = std::time_t{7} * 24 * 3600;
    const SectionPlan far = plan_section("job", 2, {"U1"}, {}, 100);
    const auto forge = [this](const std::string& name, RecordState state, const SectionPlan& plan,
                              std::time_t written) {
        const JobRecord record{name, 0, state, plan, {}, {}, 2};
        const std::string file = folder() + "/" + name;
        write_file(file, name.front() == '.' ? "a temporary file" : record_text(record));
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
        const struct timespec times[2] = {{0, UTIME_OMIT}, {written, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    };
    const auto names = [this] {
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(folder()))
            left.push_back(entry.path().filename());
        std::sort(left.begin(), left.end());
        return left;
    };
    // A run killed at its record's rename leaves its temporary file.
    must({{"--job=L", "--prepare", "job.inp"},
          {"-e", "trace=rename,renameat,renameat2", "-e",
           "inject=rename,renameat,renameat2:signal=KILL:when=1"}},
         128 + SIGKILL);
    std::vector<std::string> left = names();
    ASSERT_EQ(left.size(), 1U);
    EXPECT_TRUE(is_temporary_name(left.front())) << left.front();
    const std::string killed_run = left.front();

    const std::time_t now = time(nullptr);
    const struct timespec over_a_week[2] = {{0, UTIME_OMIT}, {now - WEEK - 60, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (folder() + "/" + killed_run).c_str(), over_a_week, 0), 0);
    forge("P", RecordState::prepared, {}, now - WEEK - 60);
    forge("Q", RecordState::prepared, {}, now - WEEK + 60);
    forge("W", RecordState::whole, far, now - WEEK - 60);
    forge("C", RecordState::cut, far, now - WEEK - 60);
    forge("B", RecordState::begun, far, now - WEEK - 60);
    forge("K", RecordState::taking, far, now - WEEK - 60);
    forge(".X.0123456789abcdef", RecordState::prepared, {}, now - WEEK - 60);
    forge(".Y.0123456789abcdef", RecordState::prepared, {}, now);
    write_file(folder() + "/T", "deckpost job record 2\njob T\n");
    const std::string end = std::to_string(far.end());
    const std::string listed_before =
        "B\t0\tbegun\t100\t" + end + "\t" + utc(now - WEEK - 60) + "\tgone\nC\t0\tcut\t100\t" +
        end + "\t" + utc(now - WEEK - 60) + "\t-\nK\t0\ttaking\t100\t" + end + "\t" +
        utc(now - WEEK - 60) + "\tgone\nP\t0\tprepared\t-\t-\t" + utc(now - WEEK - 60) +
        "\t-\nQ\t0\tprepared\t-\t-\t" + utc(now - WEEK + 60) + "\t-\n";
    Result listed = run({{"--records", "job.inp"}});
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.err, "");
    EXPECT_EQ(without_times(listed.out), without_times(listed_before) +
                                             "T\t-\ttorn\t-\t-\tT\t-\nW\t0\twhole\t100\t" + end +
                                             "\tT\tgone\n");
    EXPECT_NE(listed.out.find(listed_before), std::string::npos) << listed.out;

    const Result result = run(prepare(0));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(names(), (std::vector<std::string>{".Y.0123456789abcdef", "A", "B", "K", "Q", "T"}));
    listed = run({{"--records", "job.inp"}});
    EXPECT_EQ(without_times(listed.out),
              "A\t0\tprepared\t-\t-\tT\t-\nB\t0\tbegun\t100\t" + end +
                  "\tT\tgone\nK\t0\ttaking\t100\t" + end +
                  "\tT\tgone\nQ\t0\tprepared\t-\t-\tT\t-\nT\t-\ttorn\t-\t-\tT\t-\n");

    // A week to the second is not more than a week. The tool reads the
    // clock itself: a case whose second turned meanwhile is tried again.
    bool decided = false;
    for (int trial = 0; trial < 5 && !decided; ++trial) {
        const std::time_t at = time(nullptr);
        forge("E", RecordState::prepared, {}, at - WEEK);
        forge("F", RecordState::prepared, {}, at - WEEK - 1);
        const Result again = run(prepare(0));
        decided = time(nullptr) == at;
        if (!decided)
            continue;
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_TRUE(fs::exists(folder() + "/E"));
        EXPECT_FALSE(fs::exists(folder() + "/F"));
    }
    EXPECT_TRUE(decided) << "the clock's second turned in every trial";
}

// Each refusal names what it found and the job's own bytes, and says what
// to do; the deck is left as it is.
TEST_F(RecordFaults, RefusalsNameWhatTheyFound)
{
    if (!strace_works())
        SKIP_TEST("strace is missing or may not trace here (Debian: strace)");
    const std::string a = section_of(2, {"U1"});
    const std::string whole = original + a;
    const std::string a_bytes = "bytes 6 to " + std::to_string(whole.size());
    const std::string record = folder_name + "/A";
    const std::string then_remove = ", then remove " + record + "\n";
    const auto job = [](const std::string& id, const std::string& call) {
        std::vector<std::string> args = {"--job=" + id, "--attempt=1", "job.inp"};
        if (call == "prepare")
            args.insert(args.begin() + 2, "--prepare");
        else
            args.emplace_back("DOF_U1");
        return Call(args);
    };
    const auto appended = [this, &job](const std::string& id) {
        must(job(id, "prepare"));
        must(job(id, "append"));
    };
    const std::string b_start = std::to_string(whole.size());
    const std::string b_end = std::to_string(whole.size() + a.size());
    const std::string c_end = std::to_string(whole.size() + 2 * a.size());
    const struct {
        const char* name;
        std::function<void()> setup;
        std::string id;
        int status;
        std::string err;
        std::string deck;
    } cases[] = {
        {"a torn record",
         [&] {
             appended("A");
             write_file(folder() + "/A", "deckpost job record 1\njob ");
         },
         "A", 2,
         "deckpost: job.inp: the record " + record + " cannot be read; check the deck" +
             then_remove,
         whole},
        {"the deck replaced by a copy",
         [&] {
             appended("A");
             write_file(in_work("copy"), read_file(deck()));
             fs::rename(in_work("copy"), deck());
         },
         "A", 2,
         "deckpost: job.inp: job A's section (" + a_bytes +
             ") is intact, but the deck changed since it was written (its times, its mode, the "
             "file, or bytes before the section); check the deck, then take the section out "
             "with: deckpost --job=A --take-out job.inp\n",
         whole},
        {"the deck cut by hand to where the section began",
         [&] {
             appended("A");
             fs::resize_file(deck(), original.size());
         },
         "A", 2,
         "deckpost: job.inp: the deck ends at or before where job A's section (" + a_bytes +
             ") began, so bytes before it were taken out; check the deck" + then_remove,
         original},
        {"the deck cut by hand before where the section began",
         [&] {
             appended("A");
             fs::resize_file(deck(), 3);
         },
         "A", 2,
         "deckpost: job.inp: the deck ends at or before where job A's section (" + a_bytes +
             ") began, so bytes before it were taken out; check the deck" + then_remove,
         original.substr(0, 3)},
        {"a byte of the section changed",
         [&] {
             appended("A");
             std::string text = read_file(deck());
             text[original.size() + 3] = '#';
             write_file(deck(), text);
         },
         "A", 2,
         "deckpost: job.inp: job A's section (" + a_bytes +
             ") is not what it wrote: its bytes changed; take out by hand what is left of it" +
             then_remove,
         [&] {
             std::string text = whole;
             text[original.size() + 3] = '#';
             return text;
         }()},
        // Through a second name of the deck, B's append cannot tell A's
        // killed run's whole section from one written through that name.
        {"a killed run followed by another job's section",
         [&] {
             must(job("A", "prepare"));
             killed_when_whole("A");
             fs::create_hard_link(deck(), in_work("other.inp"));
             appended("B");
             fs::remove(in_work("other.inp"));
         },
         "A", 2,
         "deckpost: job.inp: job A's run was killed appending from byte 6, and job B's section "
         "follows; take out by hand what it wrote" +
             then_remove,
         whole + a},
        {"the first of three jobs",
         [&] {
             appended("A");
             appended("B");
             appended("C");
         },
         "A", 2,
         "deckpost: job.inp: job A's section (" + a_bytes +
             ") is followed by bytes it did not write (job B's section); take that section out "
             "by hand" +
             then_remove,
         whole + a + a},
        {"the second of three jobs",
         [&] {
             appended("A");
             appended("B");
             appended("C");
         },
         "B", 2,
         "deckpost: job.inp: job B's section (bytes " + b_start + " to " + b_end +
             ") is followed by bytes it did not write (job C's section); take that section out "
             "by hand, then remove " +
             folder_name + "/B\n",
         whole + a + a},
        // Its call takes nothing out, so the deck keeps the times A's
        // record knows it by.
        {"another job's call before its solver after the section",
         [&] {
             appended("A");
             must(job("B", "prepare"));
         },
         "A", 0, "deckpost: job.inp: job A's section (" + a_bytes + ") taken out\n", original},
        {"the last of three jobs",
         [&] {
             appended("A");
             appended("B");
             appended("C");
         },
         "C", 0,
         "deckpost: job.inp: job C's section (bytes " + b_end + " to " + c_end + ") taken out\n",
         whole + a},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_over();
        c.setup();
        Call again = job(c.id, "prepare");
        again.args[1] = "--attempt=2";
        const Result result = run(again);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(read_file(deck()), c.deck);
    }
}

// A killed run's part goes only on proof: its bytes at the deck's end, a
// beginning of its planned section or all of it, and no other record's
// section among them; each heal may free the one before. Its record then
// says cut, with the deck as it stands.
TEST_F(RecordFaults, KilledRunsAreHealedOnProof)
{
    if (!strace_works())
        SKIP_TEST("strace is missing or may not trace here (Debian: strace)");
    const std::string a = section_of(2, {"U1"});
    const std::string whole = original + a;
    const std::string a_end = std::to_string(whole.size());
    const std::string record = folder_name + "/A";
    const auto left_by = [](const std::string& id, std::size_t from, std::size_t to) {
        return "deckpost: job.inp: bytes " + std::to_string(from) + " to " + std::to_string(to) +
               " taken out, the part of a section that job " + id + "'s killed run left\n";
    };
    // The bytes of the section's first write.
    std::string first;
    write_section(
        [&first](const std::string& group) {
            first = group;
            return false;
        },
        "job", 2, {"U1"}, {});
    const std::size_t part = first.size();
    const auto killed_midway = [&] {
        must(prepare(0));
        killed_at_write("A", 0, 2);
    };
    const struct {
        const char* name;
        std::function<void()> setup;
        int status;
        std::string err;
        std::string deck;
        std::vector<std::string> records; // ID and state, each
        std::string caller = "A";         // the job whose call comes next: A again, or Z
        std::size_t leftovers = 0;        // temporary files left, by killed runs or others
    } cases[] = {
        {"killed at its first write",
         [&] {
             must(prepare(0));
             killed_at_write("A", 0, 1);
             EXPECT_EQ(record_state("A"), "begun 0 6 " + a_end);
         },
         0,
         "",
         original,
         {"A", "prepared 1"}},
        {"killed midway",
         killed_midway,
         0,
         left_by("A", 6, 6 + part),
         original,
         {"A", "prepared 1"}},
        {"killed midway, then another job's call",
         killed_midway,
         0,
         left_by("A", 6, 6 + part),
         original,
         {"A", "cut 0 6 " + a_end, "Z", "prepared 0"},
         "Z"},
        {"killed once its section was whole",
         [&] {
             must(prepare(0));
             killed_when_whole("A");
         },
         0,
         left_by("A", 6, whole.size()),
         original,
         {"A", "prepared 1"},
         "A",
         1},
        {"killed, then the deck grew past its section",
         [&] {
             must(prepare(0));
             killed_when_whole("A");
             write_file(deck(), read_file(deck()) + "*user\n");
         },
         2,
         "deckpost: job.inp: job A's run was killed appending from byte 6, and bytes it did not "
         "write follow; take out by hand what it wrote, then remove " +
             record + "\n",
         whole + "*user\n",
         {"A", "begun 0 6 " + a_end},
         "A",
         1},
        {"another job's append failed and was cut back where it began",
         [&] {
             must({{"--job=B", "--prepare", "job.inp"}});
             must({{"--job=B", "job.inp", "DOF_U1"},
                   {"-P", deck(), "-e", "trace=write", "-e", "inject=write:error=EIO:when=2"}},
                  1);
             killed_midway();
         },
         0,
         left_by("A", 6, 6 + part),
         original,
         {"A", "prepared 1", "B", "cut 0 6 " + a_end}},
        {"another run's fresh temporary file beside it",
         [&] {
             killed_midway();
             write_file(folder() + "/.B.0123456789abcdef", "deckpost job record 2\n");
         },
         0,
         left_by("A", 6, 6 + part),
         original,
         {"A", "prepared 1"},
         "A",
         1},
        {"another job's torn record beside it",
         [&] {
             killed_midway();
             write_file(folder() + "/T", "deckpost job record 2\njob T\n");
         },
         0,
         left_by("A", 6, 6 + part),
         original,
         {"A", "prepared 1", "T", "torn"}},
        // Through a second name, D's append cannot take A's whole section
        // for A's alone: two killed runs, one after the other.
        {"two killed runs, the job's own the earlier",
         [&] {
             must(prepare(0));
             killed_when_whole("A");
             fs::create_hard_link(deck(), in_work("other.inp"));
             must({{"--job=D", "--prepare", "job.inp"}});
             must({{"--job=D", "job.inp", "DOF_U1"},
                   {"-P", deck(), "-e", "trace=write", "-e", "inject=write:signal=KILL:when=2"}},
                  128 + SIGKILL);
             fs::remove(in_work("other.inp"));
         },
         0,
         left_by("D", whole.size(), whole.size() + part) + left_by("A", 6, whole.size()),
         original,
         {"A", "prepared 1", "D", "cut 0 " + a_end + " " + std::to_string(whole.size() + a.size())},
         "A",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_over();
        c.setup();
        const Result result =
            run(c.caller == "A" ? prepare(1) : Call({"--job=Z", "--prepare", "job.inp"}));
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(read_file(deck()), c.deck);
        for (std::size_t i = 0; i + 1 < c.records.size(); i += 2)
            EXPECT_EQ(record_state(c.records[i]), c.records[i + 1]) << c.records[i];
        // A heal's record holds the deck as the heal left it.
        if (c.status == 0) {
            EXPECT_TRUE(records_the_deck_now(c.caller));
            if (c.caller != "A") {
                EXPECT_TRUE(records_the_deck_now("A"));
            }
        }
        EXPECT_EQ(leftovers().size(), c.leftovers);
    }
}

// A run ended by a signal mid-append cuts its section back and records the
// cut with the deck as it stands; signals that ask nothing to end, or come
// once the outcome stands, change nothing.
TEST_F(RecordFaults, SignalsDuringTheAppend)
{
    if (!strace_works())
        SKIP_TEST("strace is missing or may not trace here (Debian: strace)");
    const std::string whole = original + section_of(2, {"U1"});
    const std::string span = " 6 " + std::to_string(whole.size());
    const struct {
        const char* name;
        Call call;
        std::string inject;
        std::string needle;
        int status;
        std::string deck;
        std::string record;
    } cases[] = {
        {"SIGTERM midway",
         {append(0).args, {"-P", deck(), "-e", "trace=write"}},
         "write:signal=TERM:when=2",
         "",
         128 + SIGTERM,
         original,
         "cut 0" + span},
        {"SIGCONT midway",
         {append(0).args, {"-P", deck(), "-e", "trace=write"}},
         "write:signal=CONT:when=2",
         "",
         0,
         whole,
         "whole 0" + span},
        {"SIGWINCH midway",
         {append(0).args, {"-P", deck(), "-e", "trace=write"}},
         "write:signal=WINCH:when=2",
         "",
         0,
         whole,
         "whole 0" + span},
        {"SIGCHLD midway",
         {append(0).args, {"-P", deck(), "-e", "trace=write"}},
         "write:signal=CHLD:when=2",
         "",
         0,
         whole,
         "whole 0" + span},
        {"SIGURG midway",
         {append(0).args, {"-P", deck(), "-e", "trace=write"}},
         "write:signal=URG:when=2",
         "",
         0,
         whole,
         "whole 0" + span},
        // Held back from the outcome on, it stays pending past its
        // disposition's return, and the run ends as it would have.
        {"SIGHUP as its disposition is put back",
         {append(0).args, {"-e", "trace=rt_sigaction"}},
         "rt_sigaction:signal=HUP",
         "rt_sigaction(SIGHUP, {sa_handler=SIG_DFL",
         0,
         whole,
         "whole 0" + span},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result result = run_with_fault([this] { must(prepare(0)); }, c.call, c.inject,
                                             c.needle, "", c.inject.rfind("rt_sigaction", 0) == 0);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, "2\n");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(read_file(deck()), c.deck);
        EXPECT_EQ(record_state("A"), c.record);
        if (c.record.rfind("cut", 0) == 0) {
            EXPECT_TRUE(records_the_deck_now("A"));
        }
    }
    // Once the deck's open failed, the signals are the caller's again.
    start_over();
    fs::create_directory(in_work("folder.inp"));
    write_file(in_work("folder.msg"), "  incr: 2 dt: 0.1\n");
    const Result hung_up =
        run({{"folder.inp", "DOF_U1"},
             {"-P", path("stderr"), "-e", "trace=write", "-e", "inject=write:signal=HUP:when=1"}});
    EXPECT_EQ(hung_up.status, 128 + SIGHUP);
    EXPECT_EQ(hung_up.out, "2\n");
    EXPECT_EQ(hung_up.err, "Erreur \xC3\xA0 l'ouverture !");
}

// The section's size is reckoned to the byte before its first write, for
// every count of digits; a limit the system will not tell counts as none;
// a write failing at a section break fails the run like any other.
TEST_F(RecordFaults, SectionSizeAndLimits)
{
    if (!strace_works())
        SKIP_TEST("strace is missing or may not trace here (Debian: strace)");
    const std::vector<std::string> args = {"job.inp", "DOF_U1", "DOF_U2"};
    for (const std::uint32_t count :
         {9U, 10U, 90U, 95U, 98U, 99U, 100U, 900U, 998U, 9000U, 9998U}) {
        const std::string section = section_of(count, {"U1", "U2"});
        for (const bool room : {false, true}) {
            SCOPED_TRACE(std::to_string(count) + (room ? " outputs, room" : " outputs, no room"));
            start_over();
            write_file(in_work("job.msg"), "  incr: " + std::to_string(count) + " dt: 0.1\n");
            Call limited(args);
            limited.file_size = original.size() + section.size() - (room ? 0 : 1);
            const Result result = run(limited);
            EXPECT_EQ(result.status, room ? 0 : 1);
            EXPECT_EQ(result.err, room ? "" : write_error + reason("job.inp", EFBIG));
            EXPECT_TRUE(read_file(deck()) == (room ? original + section : original))
                << "the deck is not as it should be";
        }
    }
    // The begun record plans the section to its byte: a run killed before
    // it wrote any is healed on a deck larger than its section.
    start_over();
    const std::string large = std::string(1999, '*') + "\n";
    write_file(deck(), large);
    write_file(in_work("job.msg"), "  incr: 95 dt: 0.1\n");
    must(prepare(0));
    killed_at_write("A", 0, 1, {"DOF_U1", "DOF_U2"});
    EXPECT_EQ(record_state("A"),
              "begun 0 2000 " + std::to_string(2000 + section_of(95, {"U1", "U2"}).size()));
    Result result = run(prepare(1));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(deck()), large);

    const std::string section = section_of(1001, {"U1", "U2"});
    const struct {
        const char* name;
        std::vector<std::string> trace;
        std::string inject;
        std::string needle;
        int status;
        std::string err;
        bool whole;
    } cases[] = {
        {"the file-size limit cannot be asked",
         {"-e", "trace=prlimit64,getrlimit"},
         "prlimit64,getrlimit:error=EPERM",
         "RLIMIT_FSIZE",
         0,
         "",
         true},
        {"a write at the first section break fails",
         {"-P", deck(), "-e", "trace=write"},
         "write:error=EIO",
         "\"****return\\n\", 11",
         1,
         write_error + reason("job.inp", EIO),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto setup = [this] { write_file(in_work("job.msg"), "  incr: 1001 dt: 0.1\n"); };
        result = run_with_fault(setup, {args, c.trace}, c.inject, c.needle);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, "1001\n");
        EXPECT_EQ(result.err, c.err);
        EXPECT_TRUE(read_file(deck()) == (c.whole ? original + section : original))
            << "the deck is not as it should be";
    }
}

// A section that cannot be cut back leaves the job's record begun, so the
// job's next attempt, once the deck can be cut, takes the part out.
TEST_F(RecordFaults, SectionThatCannotBeCutBackStaysBegun)
{
    if (!strace_works())
        SKIP_TEST("strace is missing or may not trace here (Debian: strace)");
    const std::string whole = original + section_of(2, {"U1"});
    must(prepare(0));
    const std::string quoted = "'" + deck() + "'";
    if (std::system(("chattr +a " + quoted + " 2>/dev/null").c_str()) != 0)
        SKIP_TEST("chattr +a is refused here (not root, or not ext2/3/4, XFS or btrfs)");
    const Result result =
        run({append(0).args,
             {"-P", deck(), "-e", "trace=write", "-e", "inject=write:signal=TERM:when=2"}});
    EXPECT_EQ(std::system(("chattr -a " + quoted).c_str()), 0);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, write_error + reason("job.inp", EINTR) +
                              "Erreur \xC3\xA0 la restauration (" + std::strerror(EPERM) + ") !\n" +
                              reason("job.inp", EPERM));
    EXPECT_EQ(record_state("A"), "begun 0 6 " + std::to_string(whole.size()));
    const std::size_t left = read_file(deck()).size();
    EXPECT_GT(left, original.size());
    const Result next = run(prepare(1));
    EXPECT_EQ(next.status, 0);
    EXPECT_EQ(next.err, "deckpost: job.inp: bytes 6 to " + std::to_string(left) +
                            " taken out, the part of a section that job A's killed run left\n");
    EXPECT_EQ(read_file(deck()), original);
}

} // namespace

#endif
