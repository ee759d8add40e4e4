// deckpost: the command line and the run sequence.
#include "deckpost.h"

#include <csignal>
#include <cstring>
#include <iostream>
#include <string>

namespace {

void print_usage()
{
    std::cout << "Ce programme necessite un fichier .inp en premier argument "
                 "ainsi qu'une liste de DOF et de NSET (l'ordre n'a aucune "
                 "importance mais les marqueurs DOF_ et NSET_ doivent etre "
                 "presents)\n"
              << std::flush
              << "ex : RUN file.inp DOF_dof1 NSET_nset1 ... NSET_nsetn ... "
                 "DOF_dof2 ... DOF_dofn\n"
              << std::flush;
}

// A path too short to lose its four-byte extension has no base name, so it
// is answered like a missing one.
bool wants_usage(int argc, const char* const argv[])
{
    if (argc < 2)
        return true;
    const char* deck = argv[1];
    return std::strlen(deck) < 4 || std::strcmp(deck, "-h") == 0 ||
           std::strcmp(deck, "--help") == 0;
}

int run(int argc, char* argv[])
{
    const NameList variables = COLLECT_MARKED_ARGUMENTS("DOF_", argc, argv);
    const NameList node_sets = COLLECT_MARKED_ARGUMENTS("NSET_", argc, argv);
    const std::string deck_path = argv[1];
    const std::string base_name = deck_path.substr(0, deck_path.size() - 4);

    const std::int32_t count = READ_INCREMENT_COUNT(base_name);
    const bool written = ADD_POST_PROCESSING(base_name, argv[1], static_cast<std::uint32_t>(count),
                                             variables, node_sets);
    return written ? 0 : 1;
}

} // namespace

int main(int argc, char* argv[])
{
    // A reader gone or a file-size limit is a failed write to report, not a
    // death that leaves the deck half written.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    int status = 0;
    if (wants_usage(argc, argv))
        print_usage();
    else
        status = run(argc, argv);
    // Callers read the count from standard output: losing it is a failure.
    if (!std::cout) {
        std::cerr << WRITE_ERROR << '\n' << std::flush;
        status = 1;
    }
    return status;
}
