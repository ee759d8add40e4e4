// The signals that ask a run to end (signals.cpp): caught while a file is
// being changed, so that the change is finished or undone before the
// process ends by the signal it got.
#ifndef DECKPOST_SIGNALS_H
#define DECKPOST_SIGNALS_H

#include <array>
#include <csignal>

/// Whether `signal` is one a scheduler, a terminal, a limit or a user sends
/// to end a run: every asynchronous signal whose default action ends the
/// process, SIGPIPE and SIGXFSZ aside (they come with a failed write, which
/// the tool reports).
bool is_interruption(int signal);

/// The dispositions found at the start, by signal number.
using Dispositions = std::array<struct sigaction, NSIG>;

/// Catches each interrupting signal that is not ignored (nohup keeps SIGHUP
/// ignored, and so does this), without SA_RESTART, so that a wait for a
/// lock ends too; returns the dispositions to put back.
Dispositions catch_interruptions();

/// The interrupting signal caught since the first catch_interruptions, or 0.
int caught_interruption();

/// Waits for an exclusive lock on the file until an interrupting signal is
/// caught; whether the lock is held (false too where the file system grants
/// none).
bool wait_for_lock(int fd);

/// Holds back every interrupting signal from here to the end of the
/// process, which then drops any still pending.
void hold_interruptions();

void put_back(const Dispositions& previous);

/// Ends the process by `signal`, as it would have ended without the catch.
[[noreturn]] void die_of(int signal);

#endif
