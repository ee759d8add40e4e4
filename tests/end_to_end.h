// The harness of the end-to-end tests: the built tool started in a fresh
// folder as a shell would start it, and what it printed, waited for within
// a time limit. One fixture for every file of them, as GoogleTest requires
// of a suite: nothing here is in an unnamed namespace, and all is inline.
#ifndef DECKPOST_END_TO_END_H
#define DECKPOST_END_TO_END_H

#include "deckpost.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

inline const std::string open_error = "Erreur \xC3\xA0 l'ouverture !\n";
inline const std::string write_error = "Erreur \xC3\xA0 l'\xC3\xA9"
                                       "criture !\n";
inline const std::string read_error = "Erreur \xC3\xA0 la lecture !\n";

// The line that follows each fixed message: the file concerned and why.
inline std::string reason_line(const std::string& file, int error)
{
    return "deckpost: " + file + ": " + strerror(error) + "\n";
}

// Every signal that ends a run as if it had not started: each asynchronous
// one whose default action ends the process, SIGPIPE and SIGXFSZ aside.
inline std::vector<int> interruptions()
{
    std::vector<int> set = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGUSR1, SIGUSR2,
                            SIGXCPU, SIGALRM, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR};
#ifdef SIGSTKFLT
    set.push_back(SIGSTKFLT);
#endif
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
        set.push_back(signal);
    return set;
}

// The program `name` found on PATH, or nothing.
inline std::optional<std::string> on_path(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

// strace, when it is on PATH and may trace a child here, with setpriv to
// end the child with it; nothing otherwise.
inline std::optional<std::string> usable_strace()
{
    const std::optional<std::string> strace = on_path("strace");
    if (!strace)
        return std::nullopt;
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0)
            _exit(125);
        execl(strace->c_str(), "strace", "-qqq", "-o", "/dev/null", "setpriv", "--pdeathsig",
              "KILL", "true", nullptr);
        _exit(127);
    }
    int status = 0;
    const bool traced =
        pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return traced ? strace : std::nullopt;
}

// The command that runs the tool under strace, its trace in `log`, with
// `options` after the tracer's own. A tool that never ends is killed with
// strace, not left running.
inline std::vector<std::string> under_strace(const std::string& strace, const std::string& log,
                                             const std::vector<std::string>& options)
{
    // launch() turns off the leak checker of a sanitized build.
    std::vector<std::string> command = {strace, "-qqq", "-o", log};
    command.insert(command.end(), options.begin(), options.end());
    command.insert(command.end(), {"setpriv", "--pdeathsig", "KILL"});
    return command;
}

// Sets the file's times far in the past, so that any write shows.
inline void age(const std::string& file)
{
    const timespec long_ago[2] = {{946684800, 0}, {946684800, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), long_ago, 0), 0);
}

// Whether the file was left unwritten since age().
inline bool is_aged(const std::string& file)
{
    struct stat st {};
    return stat(file.c_str(), &st) == 0 && st.st_mtim.tv_sec == 946684800;
}

inline std::string data(const std::string& name)
{
    return read_file(DECKPOST_TEST_DATA "/" + name);
}

// The section ADD_POST_PROCESSING appends for these marker arguments.
inline std::string section_for(const std::string& scratch, std::uint32_t count,
                               const std::vector<std::string>& markers,
                               const std::string& base_name = "job")
{
    std::vector<const char*> argv = {"deckpost", "job.inp"};
    for (const auto& m : markers)
        argv.push_back(m.c_str());
    const int argc = static_cast<int>(argv.size());
    fs::remove(scratch);
    std::ostringstream ignored;
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    ADD_POST_PROCESSING(base_name, scratch.c_str(), count,
                        COLLECT_MARKED_ARGUMENTS("DOF_", argc, argv.data()),
                        COLLECT_MARKED_ARGUMENTS("NSET_", argc, argv.data()), ignored);
    // The call holds the interrupting signals back; the test needs them.
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    return read_file(scratch);
}

// Under an emulator the tool runs in it too, named as it would be.
#ifdef DECKPOST_EMULATOR
inline const std::vector<std::string> EMULATOR = {DECKPOST_EMULATOR, "-0", "deckpost"};
#else
inline const std::vector<std::string> EMULATOR;
#endif

// What the tool wrote to standard error: an emulator adds a line of its own
// when the tool dies of a signal that dumps core.
inline std::string tool_lines(const std::string& err)
{
    if (EMULATOR.empty())
        return err;
    std::string kept;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("qemu: uncaught target signal", 0) != 0)
            kept += line + "\n";
    return kept;
}

// Every run may write this much to a file, so that a run gone wrong fails
// instead of filling the disk.
inline constexpr rlim_t DEFAULT_FILE_SIZE_LIMIT = rlim_t{16} << 20;
// No run of the tool here takes longer.
inline constexpr std::chrono::seconds RUN_TIME_LIMIT{120};

// Takes from this process, and from what it executes, the capabilities
// that let root pass file modes, so that root meets them as its files'
// owner would, wherever the tool lies. False when they cannot be dropped.
inline bool drop_file_mode_override()
{
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
        if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0)
            return false;
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0)
        return false;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, sets) != 0)
        return false;
    const std::uint32_t dropped = (1U << CAP_DAC_OVERRIDE) | (1U << CAP_DAC_READ_SEARCH);
    sets[0].effective &= ~dropped;
    sets[0].permitted &= ~dropped;
    sets[0].inheritable &= ~dropped;
    return syscall(SYS_capset, &header, sets) == 0;
}

// Whether `holds` comes true within `limit`, looked at every millisecond.
// By the clock: on a loaded machine each look may take long.
template <typename Condition>
inline bool comes_true_within(std::chrono::seconds limit, Condition holds)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!holds()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Waits until `file` holds more than `size` bytes; false after 60 s.
inline bool grows_past(const std::string& file, std::uintmax_t size)
{
    return comes_true_within(std::chrono::seconds(60), [&] {
        std::error_code ec;
        return fs::file_size(file, ec) > size && !ec;
    });
}

// How the tool is started, besides its arguments.
struct Start {
    bool program_name = true; // argv[0]; without it argv is empty
    rlim_t file_size_limit = DEFAULT_FILE_SIZE_LIMIT;
    bool ignore_file_size_signal = false;
    std::optional<rlim_t> address_space_limit;
    std::optional<mode_t> umask;
    std::vector<int> closed;            // standard descriptors closed before the start
    bool unprivileged = false;          // file modes hold even for root
    std::string stdout_to;              // a file of the test's own when empty
    bool stdout_closed_pipe = false;    // a pipe whose reader has gone
    int ignored_signal = 0;             // SIGHUP as nohup starts it, say
    bool measure_memory = false;        // through a small process of its own
    std::vector<std::string> traced_by; // a tracer's command line, the tool's path after it
    bool own_group = false;             // leads a process group, as a scheduler starts a job
    std::vector<int> blocked;           // signals the caller holds back
};

struct Outcome {
    int status; // the exit status, or 128 + the signal that ended the tool
    std::string out;
    std::string err;
    long peak_kib; // the tool's peak resident memory, when measured
};

// A tool started and not yet waited for.
struct Running {
    pid_t pid;
    std::string out_path; // empty when standard output is not the test's file
    std::string err_path;
    std::string report;  // the peak memory, when measured
    bool traced = false; // in a process group of its own with its tracer
};

class EndToEnd : public InTempDir {
protected:
    void SetUp() override
    {
        InTempDir::SetUp();
        work = path("work");
        fs::create_directory(work);
    }

    // Starts the tool in `work` with `args` after its name; `tag` keeps the
    // outputs of runs at once apart.
    Running launch(const std::vector<std::string>& args, const Start& start = {},
                   const std::string& tag = "")
    {
        std::vector<char*> argv;
        std::string name = "deckpost";
        std::string measurer = DECKPOST_PEAK_MEMORY;
        std::string report = path("peak" + tag);
        std::string binary = DECKPOST_BINARY;
        std::vector<std::string> tracer = start.traced_by;
        std::vector<std::string> emulator = EMULATOR;
        // A traced tool has no leak check: it stops the tool's threads by
        // ptrace, which the tracer already holds. Made here, as the child
        // may not allocate.
        const char* asan = std::getenv("ASAN_OPTIONS");
        std::vector<std::string> traced_environment = {
            "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":detect_leaks=0"};
        for (char** e = environ; *e != nullptr; ++e)
            if (std::string_view(*e).substr(0, 13) != "ASAN_OPTIONS=")
                traced_environment.emplace_back(*e);
        std::vector<char*> environment;
        environment.reserve(traced_environment.size() + 1);
        for (auto& e : traced_environment)
            environment.push_back(e.data());
        environment.push_back(nullptr);
        if (start.measure_memory) {
            argv.push_back(measurer.data());
            argv.push_back(report.data());
        }
        for (auto& word : tracer)
            argv.push_back(word.data());
        for (auto& word : emulator)
            argv.push_back(word.data());
        if (start.measure_memory || !tracer.empty() || !emulator.empty())
            argv.push_back(binary.data());
        else if (start.program_name)
            argv.push_back(name.data());
        const char* program = start.measure_memory ? measurer.c_str()
                              : !tracer.empty()    ? tracer.front().c_str()
                              : emulator.empty()   ? binary.c_str()
                                                   : emulator.front().c_str();
        std::vector<std::string> copies = args;
        for (auto& a : copies)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const bool own_stdout = start.stdout_to.empty() && !start.stdout_closed_pipe;
        const std::string out_path = own_stdout ? path("stdout" + tag) : start.stdout_to;
        const std::string err_path = path("stderr" + tag);
        int ends[2] = {-1, -1};
        if (start.stdout_closed_pipe) {
            EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
        }

        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid == 0) {
            // The tool ends with the test, whatever ends the test.
            if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
                _exit(125);
            const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
            const int out =
                start.stdout_closed_pipe
                    ? ends[1]
                    : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (start.stdout_closed_pipe)
                close(ends[0]);
            if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
                dup2(err, 2) < 0 || chdir(work.c_str()) != 0)
                _exit(125);
            const rlimit file_size{start.file_size_limit, start.file_size_limit};
            // A signal that dumps core leaves no core file in the test folder.
            const rlimit no_core{0, 0};
            if (setrlimit(RLIMIT_FSIZE, &file_size) != 0 || setrlimit(RLIMIT_CORE, &no_core) != 0)
                _exit(125);
            // Ignored, the signal turns into a write error the tool sees. The
            // test itself ignores it; a shell starts the tool with it at
            // its default.
            if (signal(SIGXFSZ, start.ignore_file_size_signal ? SIG_IGN : SIG_DFL) == SIG_ERR)
                _exit(125);
            if (start.ignored_signal != 0 && signal(start.ignored_signal, SIG_IGN) == SIG_ERR)
                _exit(125);
            // A shell starts a program with no signal held back.
            sigset_t none;
            sigemptyset(&none);
            for (const int signal : start.blocked)
                sigaddset(&none, signal);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            if (start.umask)
                umask(*start.umask);
            if (start.unprivileged && geteuid() == 0 && !drop_file_mode_override())
                _exit(125);
            if (start.address_space_limit) {
                const rlimit memory{*start.address_space_limit, *start.address_space_limit};
                if (setrlimit(RLIMIT_AS, &memory) != 0)
                    _exit(125);
            }
            // A tracer that is killed lets its tool run on: the test kills
            // them together, and a CPU-time limit ends the tool whatever.
            const rlimit cpu{RUN_TIME_LIMIT.count(), RUN_TIME_LIMIT.count()};
            if (!tracer.empty() && (setpgid(0, 0) != 0 || setrlimit(RLIMIT_CPU, &cpu) != 0))
                _exit(125);
            if (start.own_group && setpgid(0, 0) != 0)
                _exit(125);
            for (const int fd : start.closed)
                close(fd);
            if (!tracer.empty())
                execvpe(program, argv.data(), environment.data());
            else
                execv(program, argv.data());
            _exit(126);
        }
        if (start.stdout_closed_pipe) {
            close(ends[0]);
            close(ends[1]);
        }
        if (!tracer.empty())
            setpgid(pid, pid); // the child may not have got there yet
        return {pid, own_stdout ? out_path : "", err_path, start.measure_memory ? report : "",
                !tracer.empty()};
    }

    // Waits for the run, for a bounded time: past it the run is killed and
    // the test fails.
    static Outcome finish(const Running& run)
    {
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + RUN_TIME_LIMIT;
        auto pause = std::chrono::microseconds(20);
        pid_t done = 0;
        while ((done = waitpid(run.pid, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::microseconds(2000));
        }
        if (done == 0) {
            kill(run.traced ? -run.pid : run.pid, SIGKILL);
            waitpid(run.pid, &status, 0);
            ADD_FAILURE() << "the tool ran past " << RUN_TIME_LIMIT.count() << " s and was killed";
        } else {
            EXPECT_EQ(done, run.pid);
        }
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        const long peak = run.report.empty() ? 0 : std::atol(read_file(run.report).c_str());
        return {code, run.out_path.empty() ? "" : read_file(run.out_path), read_file(run.err_path),
                peak};
    }

    // The outcome of a run that ends within `limit`, or nothing, the run then
    // left running.
    static std::optional<Outcome> finish_within(const Running& run, std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            siginfo_t info{};
            if (waitid(P_PID, static_cast<id_t>(run.pid), &info, WEXITED | WNOHANG | WNOWAIT) ==
                    0 &&
                info.si_pid == run.pid)
                return finish(run);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return std::nullopt;
    }

    Outcome deckpost(const std::vector<std::string>& args, const Start& start = {})
    {
        return finish(launch(args, start));
    }

    // Starts the tool, sends it `signal` once the deck `deck` in the work
    // folder holds more than `size` bytes, and waits for its end. Nothing,
    // and a failure, when the deck never grew so far.
    std::optional<Outcome> signal_midway(const std::vector<std::string>& args, const Start& start,
                                         int signal, std::uintmax_t size,
                                         const std::string& deck = "job.inp")
    {
        const Running running = launch(args, start);
        const bool grew = grows_past(in_work(deck), size);
        kill(running.pid, signal);
        Outcome run = finish(running);
        if (!grew) {
            ADD_FAILURE() << deck << " never grew past " << size << " bytes";
            return std::nullopt;
        }
        return run;
    }

    std::string in_work(const std::string& name) const { return work + "/" + name; }

    // Defined with the tests of the lock.
    void wait_for_locked_deck(int signal, const std::vector<std::string>& traced_by);

    bool work_is_empty() const { return fs::is_empty(work); }

    std::string work;
};

// Whether a run waits for the flock held on `fd`: a blocked waiter's line
// of /proc/locks reads "N: -> FLOCK ... PID MAJOR:MINOR:INODE ...". By the
// file, as a traced tool is not the process the test started.
inline bool lock_awaited(int fd)
{
    struct stat held {};
    if (fstat(fd, &held) != 0)
        return false;
    const std::string inode = ":" + std::to_string(held.st_ino) + " ";
    std::istringstream locks(read_file("/proc/locks"));
    for (std::string line; std::getline(locks, line);)
        if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos)
            return true;
    return false;
}

// A FIFO in place of `name`, fed `content` by another thread once the tool
// opens it. Join the thread after the run: it gives up when no reader comes
// within the run's time limit, or when the reader goes.
inline std::thread feed_fifo(const std::string& name, std::string content)
{
    fs::remove(name);
    EXPECT_EQ(mkfifo(name.c_str(), 0644), 0);
    return std::thread([name, content = std::move(content)] {
        // A reader gone is an EPIPE here, not a signal that ends the test.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        const auto deadline = std::chrono::steady_clock::now() + RUN_TIME_LIMIT;
        int fd = -1;
        while ((fd = open(name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENXIO &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (fd < 0)
            return;
        fcntl(fd, F_SETFL, 0);
        for (std::size_t done = 0; done < content.size();) {
            const ssize_t put = write(fd, content.data() + done, content.size() - done);
            if (put <= 0)
                break;
            done += static_cast<std::size_t>(put);
        }
        close(fd);
    });
}

#endif
