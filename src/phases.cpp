// The programs a job's run starts; see phases.h.
//
// Three processes: the tool, the keeper it forks (a process group of its
// own, every signal held back), and the phase the keeper forks (another
// group). The keeper reports on a pipe: the phase's group, its end, or a
// signal that reached the keeper too, which only a scheduler that signals
// every process of the job sends. Its other pipe, written by no one,
// closes when the tool ends: then the keeper kills the phase's group.
#include "phases.h"

#include "deck_file.h"
#include "signals.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// The keeper's reports: a tag byte and a number.
constexpr char GROUP = 'P';
constexpr char START_FAILED = 'E';
constexpr char EXITED = 'X';
constexpr char KILLED = 'K';
constexpr char EVERYWHERE = 'G';
constexpr std::size_t REPORT_SIZE = 1 + sizeof(int);

// How long the tool waits to learn that a signal reached the phase already.
constexpr std::chrono::milliseconds SIGNALLED_EVERYWHERE{50};
// How often the keeper looks whether the tool is stopped.
constexpr int WATCH_MS = 100;

void send(int fd, char tag, int value)
{
    char report[REPORT_SIZE];
    report[0] = tag;
    std::memcpy(report + 1, &value, sizeof value);
    while (write(fd, report, sizeof report) < 0 && errno == EINTR) {
    }
}

// Whether the process whose /proc stat file is open as `fd` is stopped by
// a signal (not by a tracer). Read again at each look: the file follows
// the one process it was opened for.
bool stopped(int fd, std::string& line)
{
    if (fd < 0 || read_at(fd, 0, 1024, line) != 0)
        return false;
    const std::size_t name_end = line.rfind(')');
    return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'T';
}

[[noreturn]] void start_phase(char* const argv[], int report, const sigset_t& caller_mask)
{
    setpgid(0, 0);
    // The tool's catcher would swallow a signal that came before the exec.
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction now {};
        if (is_interruption(signal) && sigaction(signal, nullptr, &now) == 0 &&
            now.sa_handler != SIG_IGN)
            std::signal(signal, SIG_DFL);
    }
    // The tool ignores these to report its own failed writes; a program
    // expects them as a shell leaves them.
    std::signal(SIGPIPE, SIG_DFL);
    std::signal(SIGXFSZ, SIG_DFL);
    sigprocmask(SIG_SETMASK, &caller_mask, nullptr);
    execvp(argv[0], argv);
    send(report, START_FAILED, errno);
    _exit(127);
}

[[noreturn]] void keep(char* const argv[], int tool_alive, int report, const sigset_t& caller_mask)
{
    setpgid(0, 0);
    std::signal(SIGCHLD, SIG_DFL);
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    const Descriptor tool(
        open(("/proc/" + std::to_string(getppid()) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    std::string tool_state;
    const pid_t phase = fork();
    if (phase == 0) {
        close(tool_alive);
        start_phase(argv, report, caller_mask);
    }
    if (phase < 0) {
        send(report, START_FAILED, errno);
        _exit(0);
    }
    setpgid(phase, phase);
    send(report, GROUP, phase);
    sigset_t watched;
    sigemptyset(&watched);
    sigaddset(&watched, SIGCHLD);
    for (int signal = 1; signal < NSIG; ++signal)
        if (is_interruption(signal))
            sigaddset(&watched, signal);
    const int signals = signalfd(-1, &watched, SFD_CLOEXEC);
    bool held = false;  // the phase stopped with the tool
    bool ended = false; // reported, not yet reaped: its number stays its own
    for (;;) {
        pollfd ends[2] = {{tool_alive, POLLIN, 0}, {signals, POLLIN, 0}};
        const int ready = poll(ends, signals < 0 ? 1 : 2, WATCH_MS);
        if (ready > 0 && ends[0].revents != 0) {
            char byte = 0;
            // The tool is gone, or has read the phase's end.
            if (read(tool_alive, &byte, 1) <= 0) {
                kill(-phase, SIGKILL);
                while (waitpid(phase, nullptr, 0) < 0 && errno == EINTR) {
                }
                _exit(0);
            }
        }
        if (ready > 0 && signals >= 0 && ends[1].revents != 0) {
            signalfd_siginfo info{};
            if (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info) &&
                info.ssi_signo != SIGCHLD && !ended)
                send(report, EVERYWHERE, static_cast<int>(info.ssi_signo));
        }
        if (ended)
            continue;
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(phase), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == phase) {
            ended = true;
            send(report, info.si_code == CLD_EXITED ? EXITED : KILLED, info.si_status);
            kill(-phase, SIGKILL); // what it left running ends with it
            continue;
        }
        if (stopped(tool.fd, tool_state) != held) {
            held = !held;
            kill(-phase, held ? SIGSTOP : SIGCONT);
        }
    }
}

} // namespace

PhaseEnd run_phase(const std::string& program, const std::string& deck)
{
    PhaseEnd end;
    std::string name = program;
    std::string path = deck;
    int tool_alive[2] = {-1, -1};
    int report[2] = {-1, -1};
    if (pipe2(tool_alive, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) {
        end.start_error = errno;
        for (const int fd : {tool_alive[0], tool_alive[1], report[0], report[1]})
            if (fd >= 0)
                close(fd);
        return end;
    }
    sigset_t caller_mask;
    sigprocmask(SIG_SETMASK, nullptr, &caller_mask);
    // Each signal read as it comes, none lost behind another: held back
    // while the phase runs, and read from a descriptor; those the caller
    // holds back stay held back.
    sigset_t interruptions;
    sigemptyset(&interruptions);
    for (int signal = 1; signal < NSIG; ++signal)
        if (is_interruption(signal) && sigismember(&caller_mask, signal) == 0)
            sigaddset(&interruptions, signal);
    sigprocmask(SIG_BLOCK, &interruptions, nullptr);
    const Descriptor signals(signalfd(-1, &interruptions, SFD_CLOEXEC));
    const pid_t keeper = fork();
    if (keeper == 0) {
        close(tool_alive[1]);
        close(report[0]);
        if (signals.fd >= 0)
            close(signals.fd);
        char* argv[] = {name.data(), path.data(), nullptr};
        keep(argv, tool_alive[0], report[1], caller_mask);
    }
    close(tool_alive[0]);
    close(report[1]);
    if (keeper < 0) {
        end.start_error = errno;
        close(tool_alive[1]);
        close(report[0]);
        sigprocmask(SIG_SETMASK, &caller_mask, nullptr);
        return end;
    }
    setpgid(keeper, keeper);

    using Clock = std::chrono::steady_clock;
    pid_t group = 0;
    bool ended = false;
    std::vector<std::pair<int, Clock::time_point>> waiting; // caught, not yet passed on
    std::array<Clock::time_point, NSIG> everywhere{};       // when the keeper got each too
    const auto reached_everywhere = [&everywhere](int signal, Clock::time_point at) {
        const Clock::time_point seen = everywhere[static_cast<std::size_t>(signal)];
        return seen != Clock::time_point{} && at - seen < SIGNALLED_EVERYWHERE &&
               seen - at < SIGNALLED_EVERYWHERE;
    };
    std::string reports;
    for (;;) {
        int timeout = -1;
        if (!waiting.empty()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                SIGNALLED_EVERYWHERE - (Clock::now() - waiting.front().second));
            timeout = group > 0 ? static_cast<int>(std::max<long long>(left.count(), 0)) : 1;
        }
        pollfd ends[2] = {{report[0], POLLIN, 0}, {signals.fd, POLLIN, 0}};
        const int ready = poll(ends, signals.fd < 0 ? 1 : 2, timeout);
        if (ready < 0 && errno == EINTR)
            continue;
        const Clock::time_point now = Clock::now();
        // Passed on once the keeper had time to say it got it too.
        while (!waiting.empty() && group > 0 &&
               now - waiting.front().second >= SIGNALLED_EVERYWHERE) {
            if (!ended && !reached_everywhere(waiting.front().first, waiting.front().second)) {
                kill(-group, waiting.front().first);
                // A stopped phase would never act on it.
                kill(-group, SIGCONT);
            }
            waiting.erase(waiting.begin());
        }
        if (ready <= 0)
            continue;
        if (signals.fd >= 0 && ends[1].revents != 0) {
            signalfd_siginfo info{};
            if (read(signals.fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                const int signal = static_cast<int>(info.ssi_signo);
                if (end.passed_on == 0)
                    end.passed_on = signal;
                if (!ended)
                    waiting.emplace_back(signal, now);
            }
        }
        if (ends[0].revents == 0)
            continue;
        char buffer[64 * REPORT_SIZE];
        const ssize_t got = read(report[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        reports.append(buffer, static_cast<std::size_t>(got));
        for (; reports.size() >= REPORT_SIZE; reports.erase(0, REPORT_SIZE)) {
            int value = 0;
            std::memcpy(&value, reports.data() + 1, sizeof value);
            switch (reports[0]) {
            case GROUP:
                group = value;
                break;
            case START_FAILED:
                end.start_error = value;
                ended = true;
                break;
            case EXITED:
            case KILLED:
                (reports[0] == EXITED ? end.status : end.signal) = value;
                ended = true;
                // Lets the keeper reap the phase: no signal goes to its group now.
                close(tool_alive[1]);
                tool_alive[1] = -1;
                waiting.clear();
                break;
            case EVERYWHERE:
                if (value > 0 && value < NSIG)
                    everywhere[static_cast<std::size_t>(value)] = now;
                break;
            default:
                break;
            }
        }
    }
    close(report[0]);
    if (tool_alive[1] >= 0)
        close(tool_alive[1]);
    while (waitpid(keeper, nullptr, 0) < 0 && errno == EINTR) {
    }
    // A keeper killed before it reported: its phase is on its own.
    if (!ended)
        end.signal = SIGKILL;
    // Signals that come from here on reach the tool's handler.
    sigprocmask(SIG_SETMASK, &caller_mask, nullptr);
    return end;
}
