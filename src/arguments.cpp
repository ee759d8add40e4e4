// The arguments: the names the user hands over behind "DOF_" and "NSET_",
// and the options of a job's call.
#include "deckpost.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

// Two independent readings of argv that leave it unchanged. One gathers names from argv[2] on; the
// other takes leading options from argv[1] on, stops at the first argument that is not one and
// returns how many it took. Two helpers check the option values and refuse a bad one rather than
// repair it.
NameList COLLECT_MARKED_ARGUMENTS(std::string_view marker, int argc, const char* const argv[])
{
    NameList names;
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // The marker may stand anywhere: with "DOF_", both "DOF_U1" and "xDOF_U1" give "U1", and
        // "DOF_" alone gives an empty name.
        const auto at = arg.find(marker);
        if (at != std::string_view::npos)
            names.emplace_back(arg.substr(at + marker.size()));
    }
    return names;
}

// The ID names a file in the record folder: no "/", no leading ".".
bool valid_job_id(std::string_view id)
{
    constexpr std::size_t LONGEST = 200;
    if (id.empty() || id.size() > LONGEST || id.front() == '.')
        return false;
    for (const char c : id) {
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '.' && c != '_' && c != '+' && c != '-')
            return false;
    }
    return true;
}

namespace {

// The tool's own options: those that name the call, and those that take a
// value after "=".
constexpr std::string_view JOB = "--job=";
constexpr std::string_view ATTEMPT = "--attempt=";
constexpr std::string_view SOLVER = "--solver=";
constexpr std::string_view POST = "--post-processing=";
constexpr std::array<std::string_view, 4> VALUED = {JOB, ATTEMPT, SOLVER, POST};
constexpr std::array<std::string_view, 4> CALLS = {"--prepare", "--take-out", "--records", "--run"};

} // namespace

namespace {

// A decimal 0 .. 2^31 - 1, digits only.
std::optional<std::uint32_t> attempt_number(std::string_view text)
{
    constexpr std::uint64_t LARGEST = 0x7FFFFFFF;
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Tested after every digit, so the product above stays far below 2^64 and a long run of
        // digits cannot wrap. Leading zeros pass: "007" gives 7.
        if (value > LARGEST)
            return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

} // namespace

JobOptions read_job_options(int argc, const char* const argv[])
{
    JobOptions options;
    bool have_job = false;
    bool have_attempt = false;
    std::string_view call;
    const auto wrong = [&options](std::string_view option, std::string_view why) {
        options.wrong = std::string(option) + ": " + std::string(why);
        return options;
    };
    for (int i = 1; i < argc; ++i, ++options.taken) {
        const std::string_view arg = argv[i];
        if (arg.compare(0, JOB.size(), JOB) == 0) {
            if (have_job)
                return wrong(arg, "given twice");
            if (!valid_job_id(arg.substr(JOB.size())))
                return wrong(arg, "a job ID is 1 to 200 bytes of letters, digits and ._+-, "
                                  "not starting with .");
            options.job.id = arg.substr(JOB.size());
            have_job = true;
        } else if (arg.compare(0, ATTEMPT.size(), ATTEMPT) == 0) {
            const std::optional<std::uint32_t> attempt = attempt_number(arg.substr(ATTEMPT.size()));
            if (have_attempt)
                return wrong(arg, "given twice");
            if (!attempt)
                return wrong(arg, "an attempt is a decimal 0 to 2147483647");
            options.job.attempt = *attempt;
            have_attempt = true;
        } else if (std::find(CALLS.begin(), CALLS.end(), arg) != CALLS.end()) {
            if (!call.empty())
                return wrong(arg, arg == call ? "given twice" : "not with " + std::string(call));
            call = arg;
            options.call = arg == "--prepare"    ? JobCall::prepare
                           : arg == "--take-out" ? JobCall::take_out
                           : arg == "--run"      ? JobCall::run
                                                 : JobCall::records;
        } else if (arg.compare(0, SOLVER.size(), SOLVER) == 0 ||
                   arg.compare(0, POST.size(), POST) == 0) {
            const bool solver = arg.compare(0, SOLVER.size(), SOLVER) == 0;
            std::string& program = solver ? options.solver : options.post_processing;
            const std::string_view name = arg.substr((solver ? SOLVER : POST).size());
            if (!program.empty())
                return wrong(arg, "given twice");
            if (name.empty())
                return wrong(arg, "names no program");
            program = name;
        } else {
            break;
        }
    }
    if (options.call == JobCall::records && (have_job || have_attempt))
        return wrong("--records", "takes no other option");
    if (options.call != JobCall::run &&
        (!options.solver.empty() || !options.post_processing.empty()))
        return wrong(!options.solver.empty() ? "--solver" : "--post-processing", "needs --run");
    if (options.call != JobCall::records && options.taken > 0 && !have_job)
        return wrong(have_attempt ? "--attempt" : call, "needs --job=ID");
    return options;
}

namespace {

// Whether a job's call names a deck the run can use: a job script must
// not take usage text for success, so anything else is refused.
bool names_a_deck(int argc, const char* const argv[])
{
    return argc >= 2 && argv[1][0] != '-' && std::string_view(argv[1]).size() >= 4;
}

// Why the argument after the options is no deck, as "ARGUMENT: why".
std::string no_deck_reason(int argc, const char* const argv[])
{
    if (argc < 2)
        return "no deck after the options";
    const std::string arg = argv[1];
    if (arg.front() == '-')
        return arg + ": an option the tool does not know";
    return arg + ": a deck path of fewer than 4 bytes";
}

// The first of the tool's own options after the deck (argv[1]), where it
// would be ignored and a job would append before its solver ran; or none.
std::string_view option_after_deck(int argc, const char* const argv[])
{
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto leads = [arg](std::string_view with) { return arg.rfind(with, 0) == 0; };
        if (std::find(CALLS.begin(), CALLS.end(), arg) != CALLS.end() ||
            std::any_of(VALUED.begin(), VALUED.end(), leads))
            return arg;
    }
    return {};
}

} // namespace

CommandLine read_command_line(int argc, const char* const argv[])
{
    using Action = CommandLine::Action;
    CommandLine line;
    line.options = read_job_options(argc, argv);
    const int taken = line.options.taken;
    const auto refused = [&line](std::string why, bool usage_first = true) {
        line.action = Action::refused;
        line.why = std::move(why);
        line.usage_first = usage_first;
        return line;
    };
    if (!line.options.wrong.empty())
        return refused(line.options.wrong);
    if (taken > 0 && !names_a_deck(argc - taken, argv + taken))
        return refused(no_deck_reason(argc - taken, argv + taken));
    if (taken == 0) {
        if (argc < 2)
            return line;
        const std::string_view first = argv[1];
        if (first == "-h" || first == "--help") {
            line.action = Action::help;
            return line;
        }
        if (first == "--version") {
            line.action = Action::version;
            return line;
        }
        // An option the tool does not know is refused rather than taken
        // for a deck path, so a typo creates no file.
        if (!first.empty() && first.front() == '-')
            return refused("");
        // A path too short to lose its four-byte extension has no base name.
        if (first.size() < 4)
            return line;
    }
    const std::string_view after = option_after_deck(argc - taken, argv + taken);
    if (!after.empty())
        return refused(std::string(after) + ": an option of the tool's, which must come before "
                                            "the deck",
                       false);
    line.action = taken == 0 ? Action::append : Action::job;
    line.deck = taken + 1;
    return line;
}
