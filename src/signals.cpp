// The signals that ask a run to end; see signals.h.
#include "signals.h"

#include "deck_file.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>

#include <cstdlib>

namespace {

// The signal that asked the run to end while a file was being changed, or 0.
volatile std::sig_atomic_t caught_signal = 0;

void note_signal(int signal)
{
    caught_signal = signal;
}

} // namespace

bool is_interruption(int signal)
{
    switch (signal) {
    case SIGHUP:
    case SIGINT:
    case SIGQUIT:
    case SIGTERM:
    case SIGUSR1:
    case SIGUSR2:
    case SIGXCPU:
    case SIGALRM:
    case SIGVTALRM:
    case SIGPROF:
    case SIGPOLL:
    case SIGPWR:
#ifdef SIGSTKFLT
    case SIGSTKFLT:
#endif
        return true;
    default:
        return signal >= SIGRTMIN && signal <= SIGRTMAX;
    }
}

Dispositions catch_interruptions()
{
    // Never reset: a signal caught by an earlier catch still ends the run.
    struct sigaction catcher {};
    catcher.sa_handler = note_signal;
    sigemptyset(&catcher.sa_mask);
    catcher.sa_flags = 0;
    Dispositions previous{};
    for (int signal = 1; signal < NSIG; ++signal) {
        if (!is_interruption(signal))
            continue;
        sigaction(signal, nullptr, &previous[static_cast<std::size_t>(signal)]);
        if (previous[static_cast<std::size_t>(signal)].sa_handler != SIG_IGN)
            sigaction(signal, &catcher, nullptr);
    }
    return previous;
}

int caught_interruption()
{
    return caught_signal;
}

bool wait_for_lock(int fd)
{
    int error = 0;
    while ((error = lock_file(fd)) == EINTR && caught_signal == 0) {
    }
    return error == 0;
}

void hold_interruptions()
{
    sigset_t held;
    sigemptyset(&held);
    for (int signal = 1; signal < NSIG; ++signal)
        if (is_interruption(signal))
            sigaddset(&held, signal);
    sigprocmask(SIG_BLOCK, &held, nullptr);
}

void put_back(const Dispositions& previous)
{
    for (int signal = 1; signal < NSIG; ++signal)
        if (is_interruption(signal))
            sigaction(signal, &previous[static_cast<std::size_t>(signal)], nullptr);
}

void die_of(int signal)
{
    // The tool ends as the signal would have ended it, less the core file
    // (SIGQUIT, SIGXCPU), which would only litter the run folder.
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    prctl(PR_SET_DUMPABLE, 0);
    std::signal(signal, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    sigprocmask(SIG_UNBLOCK, &one, nullptr);
    std::raise(signal);
    // cppcheck-suppress unreachableCode
    std::_Exit(128 + signal);
}
