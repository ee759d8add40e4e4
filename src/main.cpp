// deckpost: the command line and the run sequence.
#include "deckpost.h"
#include "job_run.h"

#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

// The build sets the project's version.
#ifndef DECKPOST_VERSION
#define DECKPOST_VERSION "unknown"
#endif

namespace {

void print_usage(std::ostream& out)
{
    out << "Ce programme necessite un fichier .inp en premier argument "
           "ainsi qu'une liste de DOF et de NSET (l'ordre n'a aucune "
           "importance mais les marqueurs DOF_ et NSET_ doivent etre "
           "presents)\n"
        << std::flush
        << "ex : RUN file.inp DOF_dof1 NSET_nset1 ... NSET_nsetn ... "
           "DOF_dof2 ... DOF_dofn\n"
        << std::flush;
}

// The help: every form of the command line, every option, what each
// status means, and where the rules are.
void print_help(std::ostream& out)
{
    out << R"(deckpost : affiche le dernier incrément d'un calcul, lu dans son fichier de
messages, et ajoute au jeu de données sa section de post-traitement.

Utilisation :
  deckpost JEU.inp [DOF_nom | NSET_nom | autre]...
  deckpost --job=ID [--attempt=N] JEU.inp [DOF_nom | NSET_nom | autre]...
  deckpost --job=ID [--attempt=N] --prepare JEU.inp
  deckpost --job=ID [--attempt=N] --run [--solver=PROG] [--post-processing=PROG]
           JEU.inp [DOF_nom | NSET_nom | autre]...
  deckpost --job=ID --take-out JEU.inp
  deckpost --records JEU.inp
  deckpost -h | --help | --version

Le fichier de messages est le chemin du jeu de données moins ses 4 derniers
octets, suivi de .msg. Chaque argument qui contient DOF_ ajoute le texte qui
le suit aux variables, chaque argument qui contient NSET_ aux groupes de
nœuds (seul le premier sert, ALL_NODE s'il n'y en a aucun) ; ces marqueurs
sont facultatifs, et les autres arguments sont ignorés.

Options, avant JEU.inp, chacune une fois au plus :
  --job=ID     le travail, tel que le lanceur le nomme (1 à 200 octets de
               [A-Za-z0-9._+-]) ; son enregistrement est tenu à côté du
               jeu de données
  --attempt=N  le numéro de relance du travail, de 0 (par défaut : un
               nouveau travail) à 2147483647
  --prepare    avant le solveur : retire la section qu'une tentative
               précédente du travail a ajoutée
  --take-out   retire la section du travail, à dessein
  --run        tout le travail en un appel : --prepare, le solveur, l'ajout,
               le post-traitement, puis la marque « finished »
  --solver=PROG, --post-processing=PROG
               avec --run, les programmes lancés en PROG JEU.inp (par
               défaut $DECKPOST_SOLVER, sinon run_solver, et
               $DECKPOST_POST_PROCESSING, sinon run_post_processing)
  --records    liste les enregistrements du jeu de données (seule)
  -h, --help   cette aide
  --version    la version

État de sortie :
  0      la section entière est dans le jeu de données, ou l'appel a abouti
  1      une lecture ou une écriture a échoué ; le message dit laquelle
  2      appel refusé (option inconnue ou mal formée, jeu de données
         refusé) ; le message dit pourquoi
  128+n  arrêté par le signal n ; un ajout interrompu laisse le jeu de
         données tel qu'avant
Avec --run : 0 travail fini, 1 ajout échoué, 2 refusé avant le solveur,
  3 échec d'entrée-sortie avant le solveur, 4 échec du solveur, 5 pas de
  fichier de messages lisible, 6 échec du post-traitement, 7 marque
  « finished » non écrite, 128+n signal n transmis au programme en cours

Les règles : man deckpost
)" << std::flush;
}

// Why standard output was lost, or 0; asked right after the last write to
// it, while errno still holds that write's reason.
int lost_output()
{
    if (std::cout)
        return 0;
    return errno != 0 ? errno : EIO;
}

void report_lost_output(int reason)
{
    report_failure(std::cerr, WRITE_ERROR, "standard output", reason);
}

// Whether the deck would be the solver's message file: the same path, even
// where no file exists yet (the section would then become the message
// file), or the same file by another name.
bool deck_is_message_file(const std::string& deck_path, const std::string& message_path)
{
    if (deck_path == message_path)
        return true;
    struct stat deck {};
    struct stat message {};
    return stat(deck_path.c_str(), &deck) == 0 && stat(message_path.c_str(), &message) == 0 &&
           deck.st_dev == message.st_dev && deck.st_ino == message.st_ino;
}

// The count, then the append; argv[1] is the deck.
int run(int argc, char* argv[], const Job* job)
{
    const NameList variables = COLLECT_MARKED_ARGUMENTS("DOF_", argc, argv);
    const NameList node_sets = COLLECT_MARKED_ARGUMENTS("NSET_", argc, argv);
    const std::string base_name = base_name_of(argv[1]);
    const std::optional<std::int32_t> count = READ_INCREMENT_COUNT(base_name);
    if (!count)
        return 1;
    const int lost = lost_output();
    const bool written = ADD_POST_PROCESSING(base_name, argv[1], static_cast<std::uint32_t>(*count),
                                             variables, node_sets, std::cerr, job);
    // Callers read the count from standard output: losing it is a failure.
    if (lost != 0) {
        report_lost_output(lost);
        return 1;
    }
    return written ? 0 : 1;
}

// Whether the deck's name leaves room for its record folder's name; says
// so when it does not.
bool fits_a_record(const std::string& deck_path)
{
    const std::size_t slash = deck_path.rfind('/');
    const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
    if (deck_path.size() - name <= MAX_DECK_NAME)
        return true;
    report_text(std::cerr, deck_path,
                "the deck's name is over " + std::to_string(MAX_DECK_NAME) +
                    " bytes, too long for its job record beside it");
    return false;
}

// A call that names a deck, now argv[1], after its options if any.
int run_on_deck(int argc, char* argv[], const CommandLine& line)
{
    const std::string deck_path = argv[1];
    const JobOptions& options = line.options;
    const bool job = line.action == CommandLine::Action::job;
    if (job && options.call == JobCall::records)
        return LIST_RECORDS(argv[1]);
    if (job && !fits_a_record(deck_path))
        return 2;
    if (deck_is_message_file(deck_path, base_name_of(deck_path) + ".msg")) {
        print_usage(std::cerr);
        return 2;
    }
    if (!job)
        return run(argc, argv, nullptr);
    switch (options.call) {
    case JobCall::append:
        return run(argc, argv, &options.job);
    case JobCall::prepare:
        return PREPARE_DECK(argv[1], options.job);
    case JobCall::take_out:
        return TAKE_OUT_SECTION(argv[1], options.job);
    case JobCall::run: {
        Job one_call = options.job;
        one_call.one_call = true;
        return RUN_JOB(deck_path, one_call, options.solver, options.post_processing,
                       [argc, argv, &one_call] { return run(argc, argv, &one_call); });
    }
    case JobCall::records:
        break;
    }
    return 2;
}

} // namespace

int main(int argc, char* argv[])
{
    // A reader gone or a file-size limit is a failed write to report, not a
    // death that leaves the deck half written.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    const CommandLine line = read_command_line(argc, argv);
    int status = 0;
    switch (line.action) {
    case CommandLine::Action::usage:
        print_usage(std::cout);
        break;
    case CommandLine::Action::help:
        print_help(std::cout);
        break;
    case CommandLine::Action::version:
        std::cout << "deckpost " DECKPOST_VERSION "\n" << std::flush;
        break;
    case CommandLine::Action::refused:
        if (line.usage_first)
            print_usage(std::cerr);
        if (!line.why.empty())
            std::cerr << "deckpost: " << line.why << '\n' << std::flush;
        status = 2;
        break;
    case CommandLine::Action::append:
    case CommandLine::Action::job:
        // The deck's argument becomes argv[1], as without the options.
        status = run_on_deck(argc - line.deck + 1, argv + line.deck - 1, line);
        // An append reports its own lost output.
        if (line.action == CommandLine::Action::append || line.options.call == JobCall::append ||
            line.options.call == JobCall::run)
            return status;
        break;
    }
    if (const int lost = lost_output(); lost != 0) {
        report_lost_output(lost);
        return 1;
    }
    return status;
}
