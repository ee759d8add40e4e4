// The arguments: the names the user hands over behind "DOF_" and "NSET_",
// and the options of a job's call.
#include "deckpost.h"

#include <cstdint>
#include <optional>
#include <string_view>

NameList COLLECT_MARKED_ARGUMENTS(std::string_view marker, int argc, const char* const argv[])
{
    NameList names;
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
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
        if (value > LARGEST)
            return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

} // namespace

std::optional<int> read_job_options(int argc, const char* const argv[], Job& job, JobCall& call)
{
    constexpr std::string_view JOB = "--job=";
    constexpr std::string_view ATTEMPT = "--attempt=";
    bool have_job = false;
    bool have_attempt = false;
    bool have_call = false;
    call = JobCall::append;
    int taken = 0;
    for (int i = 1; i < argc; ++i, ++taken) {
        const std::string_view arg = argv[i];
        if (arg.compare(0, JOB.size(), JOB) == 0) {
            if (have_job || !valid_job_id(arg.substr(JOB.size())))
                return std::nullopt;
            job.id = arg.substr(JOB.size());
            have_job = true;
        } else if (arg.compare(0, ATTEMPT.size(), ATTEMPT) == 0) {
            const std::optional<std::uint32_t> attempt = attempt_number(arg.substr(ATTEMPT.size()));
            if (have_attempt || !attempt)
                return std::nullopt;
            job.attempt = *attempt;
            have_attempt = true;
        } else if (arg == "--prepare" || arg == "--take-out" || arg == "--records") {
            if (have_call)
                return std::nullopt;
            call = arg == "--prepare"    ? JobCall::prepare
                   : arg == "--take-out" ? JobCall::take_out
                                         : JobCall::records;
            have_call = true;
        } else {
            break;
        }
    }
    if (call == JobCall::records ? have_job || have_attempt : taken > 0 && !have_job)
        return std::nullopt;
    return taken;
}
