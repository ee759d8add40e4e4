// deckpost: after a solver run, print the run's last increment number and
// append to its input deck the post-processing section for every output.
#ifndef DECKPOST_H
#define DECKPOST_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// Names in the order their arguments came; duplicates and empty names kept.
using NameList = std::vector<std::string>;

/// The job a run works for, as its scheduler names it: an ID of 1 to 200
/// bytes of [A-Za-z0-9._+-], not starting with ".", and the attempt (the
/// restart count; 0 is a new job).
struct Job {
    std::string id;
    std::uint32_t attempt = 0;
    bool one_call = false;      // the call runs the job's whole life and holds its life mark
    bool marked_before = false; // with one_call: an earlier run of the ID left its mark
};

/// Whether `id` may name a job: 1 to 200 bytes of [A-Za-z0-9._+-], not
/// starting with ".".
bool valid_job_id(std::string_view id);

/// What a call with leading options does with its deck.
enum class JobCall {
    append,   // --job=ID [--attempt=N]: the append, keeping the job's record
    prepare,  // --prepare: the call before the solver
    take_out, // --take-out: the job's section taken out on purpose
    records,  // --records, alone: the deck's records listed
    run,      // --run: the job's whole life in one call
};

/// The options that lead the arguments (`--job=ID`, `--attempt=N`, and one
/// of `--prepare`, `--take-out` and `--run`, each at most once, `--job`
/// among them, `--solver=PROGRAM` and `--post-processing=PROGRAM` with
/// `--run` alone; or `--records` alone), as read.
struct JobOptions {
    int taken = 0; // how many of argv[1] .. argv[argc - 1] they take
    Job job;
    JobCall call = JobCall::append;
    std::string solver;          // --solver=PROGRAM, with --run; empty when not given
    std::string post_processing; // --post-processing=PROGRAM, likewise
    std::string wrong;           // "OPTION: why" when they are malformed, repeated or at odds
};

JobOptions read_job_options(int argc, const char* const argv[]);

/// What a command line asks for, read once.
struct CommandLine {
    enum class Action {
        usage,   // the fixed usage text on standard output, status 0
        help,    // -h, --help
        version, // --version
        refused, // status 2, nothing read or written
        append,  // the deck alone, and the markers
        job,     // the options, then the deck
    };
    Action action = Action::usage;
    int deck = 0; // argv's index of the deck (append, job)
    JobOptions options;
    // refused: the line after the usage text ("ARGUMENT: why"), or none;
    // without the usage text for an option of the tool's after the deck.
    std::string why;
    bool usage_first = true;
};

CommandLine read_command_line(int argc, const char* const argv[]);

/// The base name of a deck path: the path less its last four bytes (the
/// caller checks that it has them).
inline std::string base_name_of(const std::string& deck_path)
{
    return deck_path.substr(0, deck_path.size() - 4);
}

/// The longest deck name whose record folder's name (".NAME.deckpost")
/// still fits in a file name.
inline constexpr std::size_t MAX_DECK_NAME = 245;

/// The text after the first `marker` in each of argv[2] .. argv[argc - 1];
/// arguments without it add nothing. The deck path, argv[1], is never read.
NameList COLLECT_MARKED_ARGUMENTS(std::string_view marker, int argc, const char* const argv[]);

/// The increment of the last line of `base_name` + ".msg" that sets one,
/// 0 when none does. Prints it as a line on `out`. When the file cannot be
/// opened, reports that on `err` instead and returns 0; when a read of it
/// fails, reports that on `err` and returns nothing.
std::optional<std::int32_t> READ_INCREMENT_COUNT(const std::string& base_name,
                                                 std::ostream& out = std::cout,
                                                 std::ostream& err = std::cerr);

/// Appends the post-processing section for outputs 1 .. `count` to the deck,
/// holding an exclusive lock on it meanwhile. A count of 2^31 or more (a
/// negative increment) counts as no output. Returns true exactly when the
/// whole section is in the deck. A section past the file-size limit or the
/// free space its file system reports fails before its first write. A deck
/// that will not open is reported on `err`; after any other failure (a
/// write, a late error from the file system, an exception) the deck is cut
/// back to its length before the call and the failure reported, also when
/// the cut itself fails; each report names `deck_path` and the reason. An
/// asynchronous signal whose default action ends the process (SIGPIPE and
/// SIGXFSZ aside), arriving meanwhile and not ignored, cuts it back too, and
/// then ends the process; once the outcome is decided such signals are held
/// back for the rest of the process. With a `job`, the run keeps the job's
/// record beside the deck (job_record.h).
bool ADD_POST_PROCESSING(const std::string& base_name, const char* deck_path,
                         const std::uint32_t& count, NameList variables, NameList node_sets,
                         std::ostream& err = std::cerr, const Job* job = nullptr);

/// Readies the deck for `job`'s solver run, under the deck's lock: takes
/// out the section an earlier attempt of the job appended when its bytes
/// are still exactly that section at the deck's end and nothing but
/// recorded steps changed the deck since, takes out what killed runs left
/// of their sections, then records the deck for this attempt. 0 when the deck may go to the
/// solver, 2 when it may not (the reason on `err`), 1 after an I/O failure.
int PREPARE_DECK(const char* deck_path, const Job& job, std::ostream& err = std::cerr);

/// Takes the job's section out of the deck on purpose, whatever its
/// attempt and the deck's times, when its bytes are still exactly that
/// section at the deck's end (or, for a killed run, a beginning of it).
/// Statuses as PREPARE_DECK's.
int TAKE_OUT_SECTION(const char* deck_path, const Job& job, std::ostream& err = std::cerr);

/// Marks the job's whole section, of this attempt, finished, so that it
/// stays. Statuses as PREPARE_DECK's.
int MARK_FINISHED(const char* deck_path, const Job& job, std::ostream& err = std::cerr);

/// Lists the deck's job records on `out`, one line each, and whether each
/// section's bytes are still in the deck. 0, 2 when the deck or its
/// record folder cannot be used, 1 after an I/O failure.
int LIST_RECORDS(const char* deck_path, std::ostream& out = std::cout,
                 std::ostream& err = std::cerr);

/// The line both operations write to `err` when a file will not open.
inline constexpr std::string_view OPEN_ERROR = "Erreur à l'ouverture !";
/// The line written to standard error when a write, to the deck or to
/// standard output, failed.
inline constexpr std::string_view WRITE_ERROR = "Erreur à l'écriture !";
/// Opens the line written after WRITE_ERROR when the deck could not be cut
/// back; the system's reason follows in parentheses, then " !".
inline constexpr std::string_view RESTORE_ERROR = "Erreur à la restauration";
/// The line written to standard error when the message file, once open,
/// could not be read.
inline constexpr std::string_view READ_ERROR = "Erreur à la lecture !";

/// Writes "deckpost: PATH: REASON" with the system's reason for `error`, so
/// that a user of many runs at once knows which file failed.
inline void report_reason(std::ostream& err, std::string_view path, int error)
{
    err << "deckpost: " << path << ": " << std::strerror(error) << '\n' << std::flush;
}

/// Writes "deckpost: PATH: WHY" where no system error says why.
inline void report_text(std::ostream& err, std::string_view path, std::string_view why)
{
    err << "deckpost: " << path << ": " << why << '\n' << std::flush;
}

/// Writes `line` (one of the fixed lines above, or a line it opens) on its
/// own line, then the reason's line.
inline void report_failure(std::ostream& err, std::string_view line, std::string_view path,
                           int error)
{
    err << line << '\n';
    report_reason(err, path, error);
}

#endif
