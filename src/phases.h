// The programs a job's run starts, its solver and its post-processing
// (phases.cpp), each in a process group of its own, so that a signal the
// tool gets reaches the program and all it started exactly once.
//
// Calling sequence: catch_interruptions() first; then run_phase(). Each
// terminating signal the tool gets while the phase runs is passed to its
// group (unless the same signal reached every process of the job, as some
// schedulers send it), and the phase is waited for; the caller then ends
// by the first of them (PhaseEnd::passed_on). A keeper process, outside both groups, kills the
// phase's group should the tool be killed outright, and stops and continues it with the tool.
#ifndef DECKPOST_PHASES_H
#define DECKPOST_PHASES_H

#include <string>

/// How a phase ended.
struct PhaseEnd {
    int start_error = 0; // the program could not be started: the reason
    int status = 0;      // its exit status, when it exited
    int signal = 0;      // the signal that ended it, or 0
    int passed_on = 0;   // the first interrupting signal the tool got meanwhile, or 0
    bool ok() const { return start_error == 0 && signal == 0 && status == 0; }
};

/// Runs `program deck` (looked up in PATH when it has no "/"), with the
/// tool's standard descriptors and environment, and waits for it.
PhaseEnd run_phase(const std::string& program, const std::string& deck);

#endif
