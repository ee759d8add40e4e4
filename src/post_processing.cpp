// The post-processing section appended to the input deck.
//
// Each group of writes goes out in one write call, so the deck grows as the
// text is produced. A run appends its whole section or nothing: it holds a
// lock on the deck while it appends, and after a failed write or an
// interrupting signal it cuts the deck back to the length it found under
// that lock, on the same descriptor.
#include "deckpost.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <string>

namespace {

constexpr std::string_view OPENING_HEADER = "\n****post_processing\n***data_source Z7\n**open ";
constexpr std::uint32_t OUTPUTS_PER_SECTION = 1000;

// The signal that asked the run to end while the deck was open, or 0.
volatile std::sig_atomic_t caught_signal = 0;

void note_signal(int signal)
{
    caught_signal = signal;
}

// What a scheduler, a terminal or a user sends to end a run.
constexpr std::array<int, 3> INTERRUPTIONS = {SIGHUP, SIGINT, SIGTERM};
using Dispositions = std::array<struct sigaction, INTERRUPTIONS.size()>;

// Catches each interrupting signal that is not ignored (nohup keeps SIGHUP
// ignored, and so does this); returns the dispositions to put back.
Dispositions catch_interruptions()
{
    caught_signal = 0;
    struct sigaction catcher {};
    catcher.sa_handler = note_signal;
    sigemptyset(&catcher.sa_mask);
    catcher.sa_flags = 0; // no SA_RESTART, so a wait for the lock ends too
    Dispositions previous{};
    for (std::size_t i = 0; i < INTERRUPTIONS.size(); ++i) {
        sigaction(INTERRUPTIONS[i], nullptr, &previous[i]);
        if (previous[i].sa_handler != SIG_IGN)
            sigaction(INTERRUPTIONS[i], &catcher, nullptr);
    }
    return previous;
}

// Puts the dispositions back; a signal caught meanwhile then ends the
// process by its default action, as it would have without the catch.
void end_catching(const Dispositions& previous)
{
    for (std::size_t i = 0; i < INTERRUPTIONS.size(); ++i)
        sigaction(INTERRUPTIONS[i], &previous[i], nullptr);
    if (const int signal = caught_signal; signal != 0) {
        std::signal(signal, SIG_DFL);
        std::raise(signal);
    }
}

// Waits for the deck's lock; a file system that grants none is written
// without one.
void lock(int fd)
{
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR && caught_signal == 0) {
    }
}

// The deck and the group of text on its way to it.
struct Deck {
    int fd;
    std::string group;
};

// Sends the group in one write call, continuing a short one where it stopped.
// False when a write failed or a signal asks the run to end.
bool flush(Deck& deck)
{
    std::size_t done = 0;
    while (done < deck.group.size()) {
        if (caught_signal != 0)
            return false;
        const ssize_t put = write(deck.fd, deck.group.data() + done, deck.group.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        done += static_cast<std::size_t>(put);
    }
    deck.group.clear();
    return caught_signal == 0;
}

void add_number(std::string& text, std::uint64_t n)
{
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    text.append(digits, end);
}

bool write_opening_header(Deck& deck, const std::string& base_name, std::string_view suffix)
{
    deck.group.append(OPENING_HEADER).append(base_name).append(suffix).append("\n\n");
    return flush(deck);
}

// Every name, the last one too, is followed by a space.
bool write_names(Deck& deck, const NameList& names)
{
    for (const auto& name : names) {
        deck.group.append(name).push_back(' ');
        if (!flush(deck))
            return false;
    }
    return true;
}

bool write_output_block(Deck& deck, std::uint64_t output, std::string_view node_set,
                        const NameList& variables)
{
    std::string& text = deck.group;
    text.append("***global_post_processing\n**output_number ");
    add_number(text, output);
    text.append("\n**file node\n**nset ").append(node_set);
    text.append("\n**process format\n*file Cartes/PP");
    add_number(text, output);
    text.append("\n*list_var ");
    if (!flush(deck) || !write_names(deck, variables))
        return false;
    text.append("\n*write_nodal_coordinates coord\n\n");
    return flush(deck);
}

// False as soon as a group could not be sent.
bool write_appendix(Deck& deck, const std::string& base_name, std::uint32_t count,
                    const NameList& variables, const NameList& node_sets)
{
    // A count this large came from a negative increment: there is nothing to
    // extract. The 64-bit counters still end for any count.
    const std::uint64_t outputs = count > INT32_MAX ? 0 : count;
    const std::string_view node_set =
        node_sets.empty() ? std::string_view("ALL_NODE") : node_sets.front();

    if (!write_opening_header(deck, base_name, ""))
        return false;
    for (std::uint64_t i = 1; i <= outputs; ++i) {
        if (i % OUTPUTS_PER_SECTION == 0) {
            deck.group.append("****return\n");
            if (!flush(deck) || !write_opening_header(deck, base_name, ""))
                return false;
        }
        if (!write_output_block(deck, i, node_set, variables))
            return false;
    }
    deck.group.append("****return\n");
    if (!flush(deck) || !write_opening_header(deck, base_name, ".zres"))
        return false;
    deck.group.append("***global_post_processing\n **output_number ");
    if (!flush(deck))
        return false;
    for (std::uint64_t j = 1; j <= outputs; ++j) {
        add_number(deck.group, j);
        if (j != outputs)
            deck.group.append(", ");
        if (!flush(deck))
            return false;
    }
    deck.group.append("\n **file integ\n**process average\n*list_var ");
    if (!flush(deck) || !write_names(deck, variables))
        return false;
    deck.group.append("\n**process format\n****return\n");
    return flush(deck);
}

} // namespace

bool ADD_POST_PROCESSING(const std::string& base_name, const char* deck_path,
                         const std::uint32_t& count, NameList variables, NameList node_sets,
                         std::ostream& err)
{
    const Dispositions previous = catch_interruptions();
    const int fd = open(deck_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        end_catching(previous);
        err << OPEN_ERROR << '\n' << std::flush;
        return true;
    }
    // Another run on this deck appends its whole section first.
    lock(fd);
    struct stat before {};
    // Only a regular file can be cut back; a device is just reported.
    const bool cuttable = fstat(fd, &before) == 0 && S_ISREG(before.st_mode);

    bool written = false;
    if (caught_signal == 0) {
        Deck deck{fd, {}};
        written = write_appendix(deck, base_name, count, variables, node_sets);
        // A run that ends by a signal leaves no section, even a whole one.
        if ((!written || caught_signal != 0) && cuttable)
            while (ftruncate(fd, before.st_size) != 0 && errno == EINTR) {
            }
    }
    // Some file systems report a lost write only here, too late to cut.
    if (close(fd) != 0 && errno != EINTR)
        written = false;
    end_catching(previous);
    if (!written)
        err << WRITE_ERROR << '\n' << std::flush;
    return written;
}
