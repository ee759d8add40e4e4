// A window of the message file searched where the page cache holds it,
// without the copy a read makes, and a file cut short meanwhile survived.
//
// A mapped page that the file no longer reaches (another process truncated
// it) raises SIGBUS when touched. Around the search of a window, SIGBUS is
// caught; a fault inside that window leaves the search by a jump back to
// where it began, and the caller reads the file as it now is. Any other
// SIGBUS stays fatal.
#include "scan.h"

#include <sys/mman.h>

#include <csetjmp>
#include <csignal>

namespace {

constexpr std::uint64_t PAGE = 4096;

// The window being searched, for the handler. A signal handler can reach
// nothing else, so this is the scan's one piece of state outside a call.
struct Searched {
    sigjmp_buf back;
    const char* volatile begin = nullptr;
    const char* volatile end = nullptr;
};
Searched searched;

void on_lost_page(int signal, siginfo_t* info, void* /*context*/)
{
    const auto* at = static_cast<const char*>(info->si_addr);
    if (searched.begin != nullptr && at >= searched.begin && at < searched.end)
        siglongjmp(searched.back, 1);
    // Not the window's (a fault elsewhere, or one sent): fatal, as ever.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

} // namespace

struct sigaction catch_lost_pages()
{
    struct sigaction catcher {};
    catcher.sa_sigaction = on_lost_page;
    sigemptyset(&catcher.sa_mask);
    catcher.sa_flags = SA_SIGINFO;
    struct sigaction previous {};
    sigaction(SIGBUS, &catcher, &previous);
    return previous;
}

void put_back_lost_pages(const struct sigaction& previous)
{
    sigaction(SIGBUS, &previous, nullptr);
}

MappedSearch search_mapped(int fd, std::uint64_t start, std::size_t length,
                           const WindowSearch& search)
{
    const std::uint64_t from = start / PAGE * PAGE;
    const std::size_t span = length + static_cast<std::size_t>(start - from);
    void* map = mmap(nullptr, span, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(from));
    if (map == MAP_FAILED)
        return MappedSearch::not_mapped;
    const char* data = static_cast<const char*>(map) + (start - from);
    // Nothing between here and the jump back owns a resource.
    if (sigsetjmp(searched.back, 1) != 0) {
        searched.begin = nullptr;
        munmap(map, span);
        return MappedSearch::lost;
    }
    searched.end = static_cast<const char*>(map) + span;
    searched.begin = static_cast<const char*>(map);
    search(data, length);
    searched.begin = nullptr;
    munmap(map, span);
    return MappedSearch::searched;
}
