// The job record: what a named job's runs keep beside the deck.
#include "deckpost.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

int PREPARE_DECK(const char* deck_path, const Job& job, std::ostream& err)
{
    static_cast<void>(job);
    const int fd = open(deck_path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        err << "deckpost: " << deck_path << ": " << std::strerror(errno) << '\n' << std::flush;
        return errno == ENOENT ? 2 : 1;
    }
    close(fd);
    return 0;
}
