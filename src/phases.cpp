// The programs a job's run starts; see phases.h.
//
// Three processes: the tool, the keeper it forks (a process group of its
// own, every signal held back), and the phase the keeper forks (another
// group). The keeper reports on a pipe: the phase's group, its end, or a
// signal that reached the keeper too, which only a scheduler that signals
// every process of the job sends. Its other pipe, written by no one,
// closes when the tool ends: then the keeper kills the phase's group.
#include "phases.h"

#include "signals.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string>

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

// Whether process `pid` is stopped by a signal (not by a tracer).
bool stopped(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t name_end = line.rfind(')');
    return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'T';
}

[[noreturn]] void start_phase(char* const argv[], int report, const sigset_t& caller_mask)
{
    setpgid(0, 0);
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
    const pid_t tool = getppid();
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
        if (stopped(tool) != held) {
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
    char* argv[] = {name.data(), path.data(), nullptr};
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
    const pid_t keeper = fork();
    if (keeper == 0) {
        close(tool_alive[1]);
        close(report[0]);
        keep(argv, tool_alive[0], report[1], caller_mask);
    }
    close(tool_alive[0]);
    close(report[1]);
    if (keeper < 0) {
        end.start_error = errno;
        close(tool_alive[1]);
        close(report[0]);
        return end;
    }
    setpgid(keeper, keeper);

    using Clock = std::chrono::steady_clock;
    pid_t group = 0;
    bool ended = false;
    int seen = 0;    // the last signal caught
    int waiting = 0; // a signal caught, not yet passed on
    Clock::time_point caught_at;
    std::string reports;
    for (;;) {
        if (const int signal = caught_interruption(); signal != 0 && signal != seen) {
            seen = waiting = signal;
            caught_at = Clock::now();
        }
        int timeout = -1;
        if (waiting != 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                SIGNALLED_EVERYWHERE - (Clock::now() - caught_at));
            timeout = static_cast<int>(std::max<long long>(left.count(), 0));
        }
        pollfd from_keeper{report[0], POLLIN, 0};
        const int ready = poll(&from_keeper, 1, timeout);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            if (waiting != 0 && group > 0 && !ended) {
                kill(-group, waiting);
                waiting = 0;
            }
            continue;
        }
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
                waiting = 0;
                break;
            case EVERYWHERE:
                if (value == waiting)
                    waiting = 0;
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
    // A keeper killed before it reported took its phase's group with it
    // when the group had no member left; else the phase is on its own.
    if (!ended)
        end.signal = SIGKILL;
    return end;
}
