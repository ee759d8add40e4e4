// A job's whole life in one call (job_run.cpp): the call before the
// solver, the solver, the append, the post-processing and the mark that
// the job finished, with the job's life mark held throughout.
#ifndef DECKPOST_JOB_RUN_H
#define DECKPOST_JOB_RUN_H

#include "deckpost.h"

#include <functional>
#include <ostream>
#include <string>

/// The statuses of a job's run that differ from the append's.
enum RunStatus : int {
    RUN_FINISHED = 0,
    RUN_APPEND_FAILED = 1,
    RUN_REFUSED = 2,
    RUN_FAILED_BEFORE_SOLVER = 3,
    RUN_SOLVER_FAILED = 4,
    RUN_NO_MESSAGE_FILE = 5,
    RUN_POST_PROCESSING_FAILED = 6,
    RUN_NOT_MARKED = 7,
};

/// Runs the job on the deck: `solver` and `post_processing` are programs
/// (empty: the environment's DECKPOST_SOLVER and DECKPOST_POST_PROCESSING,
/// else run_solver and run_post_processing), each started as PROGRAM DECK;
/// `append` is the append's call, its status 0 when the section is whole.
/// Ends the process by an interrupting signal it gets, once the phase then
/// running has ended by it.
int RUN_JOB(const std::string& deck_path, Job job, std::string solver, std::string post_processing,
            const std::function<int()>& append, std::ostream& err = std::cerr);

#endif
