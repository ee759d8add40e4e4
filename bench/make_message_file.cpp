// Writes a solver message file of about the given size to standard output:
// log lines of varied length, over a third of them solver-like "key: value"
// pairs, with near misses of the tag ("iter:", "info:", "incr" without its colon,
// "inc:", "dt" at the start of a line, a tag at the start of a line), an
// increment line every few dozen lines, the last one setting 25, then a
// summary tail without one. With "no-match" no line sets the count, which
// makes the tool read the whole file; with "one-line" the file is a single
// line of near misses without a line feed.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace {

// Each takes two unsigned integers and then a double, in that order.
constexpr const char* LONG_FILLER =
    "     the strain increment at integration point %u of element %u exceeds the limit %.4e "
    "times the elastic strain; the increment size is reduced for stability\n";
const char* const FILLER[] = {
    "     EQUILIBRIUM ITERATION %u  AT NODE %u  RESIDUAL %.4e  DOF 2\n",
    "     NODE %u DOF %u  LARGEST CORRECTION TO DISP. %.4e\n",
    "     average force at step %u iteration %u  incr displacement %.4e\n",
    "  contact status changes in this iteration: %u  (dt unchanged)\n",
    LONG_FILLER,
    "  incr %u converged after %u iterations\n",
    "  ***NOTE: material point %u of set %u adjusted, width %.4e\n",
    "\n",
    "  iter: %u  limit: %u  norm: %.4e  info: converged\n",
    "  iter: %u  incr %u  ratio: %.4e  info: line search\n",
    "dt %u reduced, cutback: %u  min: %.4e  incr. stays\n",
    "  inc: %u  incr%u:  ind: %.4e  init: done  icr: no\n",
    "  iter: %u  info: %u  norm: %.4e  iter: next  info: none  incr; kept\n",
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: make_message_file BYTES [no-match] > FILE.msg\n");
        return 2;
    }
    const std::uint64_t target = std::strtoull(argv[1], nullptr, 10);
    const bool no_match = argc > 2 && std::strcmp(argv[2], "no-match") == 0;
    const bool one_line = argc > 2 && std::strcmp(argv[2], "one-line") == 0;
    if (one_line) {
        const std::string piece = "  iter: 12  norm: 3.1e-05  info: converged  incr 4 dt ";
        std::string block;
        while (block.size() < (1u << 20))
            block += piece;
        for (std::uint64_t left = target; left > 0;) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
            std::fwrite(block.data(), 1, n, stdout);
            left -= n;
        }
        return std::fflush(stdout) == 0 ? 0 : 1;
    }

    std::mt19937 engine(20261222);
    const auto rng = [&engine] { return static_cast<unsigned>(engine()); };
    const auto real = [&rng](double scale) { return static_cast<double>(rng()) * scale; };
    std::string out;
    char line[512];
    std::uint64_t written = 0;
    unsigned increment = 0;
    const std::uint64_t body = target > 2048 ? target - 1024 : target / 2;
    while (written + out.size() < body) {
        const unsigned fillers = 20 + rng() % 40;
        for (unsigned i = 0; i < fillers; ++i) {
            // Now and then a tag at the start of a line, which never counts.
            const char* format = rng() % 100 == 0
                                     ? "incr: %u dt after %u cutbacks (restart record)\n"
                                     : FILLER[rng() % std::size(FILLER)];
            const int n =
                std::snprintf(line, sizeof line, format, rng() % 20, rng() % 100000, real(1e-12));
            out.append(line, static_cast<std::size_t>(n));
        }
        increment = increment % 40 + 1;
        const int n = std::snprintf(line, sizeof line,
                                    no_match ? "  STEP 1  INCREMENT %u  dt %.4e  incr %u\n"
                                             : "  STEP 1  incr: %u  dt %.4e  TIME COMPLETED\n",
                                    increment, real(1e-12), increment);
        out.append(line, static_cast<std::size_t>(n));
        if (out.size() > (1u << 20)) {
            std::fwrite(out.data(), 1, out.size(), stdout);
            written += out.size();
            out.clear();
        }
    }
    if (!no_match)
        out += "  STEP 1  incr: 25  dt 1.0000e-03  TIME COMPLETED\n";
    out += "\n  ANALYSIS SUMMARY\n"
           "     TOTAL OF          25  INCREMENTS\n"
           "     TOTAL OF         180  ITERATIONS (dt min 1.0e-05)\n"
           "     JOB TIME SUMMARY\n"
           "       USER TIME (SEC)      =   3.1416\n"
           "       SYSTEM TIME (SEC)    =  0.27183\n"
           "       TOTAL CPU TIME (SEC) =   3.4134\n"
           "       WALLCLOCK TIME (SEC) =          4\n"
           "  THE ANALYSIS HAS COMPLETED SUCCESSFULLY\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
