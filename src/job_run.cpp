// A job's whole life in one call; see job_run.h.
#include "job_run.h"

#include "job_life.h"
#include "phases.h"
#include "signals.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace {

std::string program_or(std::string given, const char* variable, const char* otherwise)
{
    if (!given.empty())
        return given;
    const char* set = std::getenv(variable);
    return set != nullptr && *set != '\0' ? set : otherwise;
}

// Ends the process by a signal caught since the last look.
void end_if_signalled(const Dispositions& previous)
{
    if (const int signal = caught_interruption(); signal != 0) {
        put_back(previous);
        die_of(signal);
    }
}

// The append holds back interrupting signals to the end of the process;
// one that came meanwhile, and that the caller did not hold back itself,
// ends it now, the section whole. The caller's mask is then put back.
void release_held_signals(const Dispositions& previous, const sigset_t& caller_mask)
{
    sigset_t pending;
    sigpending(&pending);
    for (int signal = 1; signal < NSIG; ++signal) {
        if (is_interruption(signal) && sigismember(&pending, signal) == 1 &&
            sigismember(&caller_mask, signal) == 0) {
            put_back(previous);
            die_of(signal);
        }
    }
    sigprocmask(SIG_SETMASK, &caller_mask, nullptr);
}

// Runs one phase; false, said on `err`, when it did not end well.
bool phase_ended_well(const std::string& program, const std::string& deck_path,
                      const Dispositions& previous, std::ostream& err)
{
    end_if_signalled(previous);
    const PhaseEnd end = run_phase(program, deck_path);
    if (end.passed_on != 0) {
        put_back(previous);
        die_of(end.passed_on);
    }
    end_if_signalled(previous);
    if (end.start_error != 0) {
        report_reason(err, program, end.start_error);
        return false;
    }
    if (end.signal != 0)
        report_text(err, program,
                    std::string("ended by signal ") + std::to_string(end.signal) + " (" +
                        strsignal(end.signal) + ")");
    else if (end.status != 0)
        report_text(err, program, "ended with status " + std::to_string(end.status));
    return end.ok();
}

} // namespace

int RUN_JOB(const std::string& deck_path, Job job, std::string solver, std::string post_processing,
            const std::function<int()>& append, std::ostream& err)
{
    solver = program_or(std::move(solver), "DECKPOST_SOLVER", "run_solver");
    post_processing =
        program_or(std::move(post_processing), "DECKPOST_POST_PROCESSING", "run_post_processing");
    // A caller that ignores it would leave no phase to wait for.
    std::signal(SIGCHLD, SIG_DFL);
    const Dispositions previous = catch_interruptions();
    const char* deck = deck_path.c_str();

    // The mark first: a run of this job that is still ending holds it.
    Descriptor mark;
    {
        const Descriptor fd(open(deck, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        struct stat opened {};
        RecordFolder folder;
        if (fd.fd >= 0 && fstat(fd.fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
            open_record_folder(deck, fd.fd, true, folder) == 0 && folder.distrust.empty()) {
            const int error = hold_life(folder, job.id, mark, job.marked_before);
            end_if_signalled(previous);
            if (error != 0)
                report_text(err, folder.shown + "/." + job.id + ".alive",
                            std::string(std::strerror(error)) +
                                "; no later job can tell this one's end, nor take out its section");
        }
    }
    job.one_call = true;
    const int prepared = PREPARE_DECK(deck, job, err);
    end_if_signalled(previous);
    if (prepared != 0)
        return prepared == 2 ? RUN_REFUSED : RUN_FAILED_BEFORE_SOLVER;

    if (!phase_ended_well(solver, deck_path, previous, err)) {
        report_text(err, deck_path, "the solver did not end well; the deck gets no section");
        return RUN_SOLVER_FAILED;
    }
    // Only looked at: the append opens it again, and reads it.
    {
        const std::string message_path = base_name_of(deck_path) + ".msg";
        const Descriptor message(open(message_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        struct stat read_as {};
        if (message.fd < 0 || fstat(message.fd, &read_as) != 0 || S_ISDIR(read_as.st_mode)) {
            report_reason(err, message_path, message.fd < 0 ? errno : EISDIR);
            report_text(err, deck_path,
                        "the solver left no readable message file; the deck gets no section");
            return RUN_NO_MESSAGE_FILE;
        }
    }

    end_if_signalled(previous);
    sigset_t caller_mask;
    sigprocmask(SIG_SETMASK, nullptr, &caller_mask);
    const int appended = append();
    release_held_signals(previous, caller_mask);
    if (appended != 0)
        return RUN_APPEND_FAILED;

    if (!phase_ended_well(post_processing, deck_path, previous, err)) {
        report_text(err, deck_path,
                    "the post-processing did not end well; a later job on the deck may take "
                    "this one's section out");
        return RUN_POST_PROCESSING_FAILED;
    }
    // Once marked, the job is done: a signal then is dropped.
    if (MARK_FINISHED(deck, job, err) != 0)
        return RUN_NOT_MARKED;
    return RUN_FINISHED;
}
