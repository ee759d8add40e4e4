// The floors under a whole-file scan, each alone: the copy that deckpost's
// reads make (256 KiB from the end, nothing searched), the mapping that a
// scan without the copy would need (32 MiB windows from the end, one byte
// read a page), and the search itself (one 256 KiB block held in the cache,
// searched as often as the file has blocks).
//
//   read_floor copy|map|search FILE
#include "scan.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr std::size_t BLOCK = std::size_t{256} << 10;
constexpr std::size_t PAGE = 4096;
constexpr std::size_t WINDOW = std::size_t{32} << 20;

// Returns a pointer into storage, so the vector must outlive its use and not be resized. The extra
// page is slack for std::align: reaching the next page boundary skips at most PAGE - 1 bytes, so
// BLOCK bytes still fit behind it.
char* aligned(std::vector<char>& storage)
{
    storage.resize(BLOCK + PAGE);
    void* data = storage.data();
    std::size_t space = storage.size();
    return static_cast<char*>(std::align(PAGE, BLOCK, data, space));
}

std::uint64_t copy(int fd, std::uint64_t size)
{
    std::vector<char> storage;
    char* const data = aligned(storage);
    std::uint64_t got = 0;
    for (std::uint64_t end = size; end > 0;) {
        const std::uint64_t start = end > BLOCK ? (end - BLOCK) / PAGE * PAGE : 0;
        const ssize_t n = pread(fd, data, end - start, static_cast<off_t>(start));
        if (n <= 0)
            return got;
        got += static_cast<std::uint64_t>(n);
        end = start;
    }
    return got;
}

std::uint64_t map(int fd, std::uint64_t size)
{
    std::uint64_t sum = 0;
    for (std::uint64_t end = size; end > 0;) {
        // mmap takes only page-aligned offsets, so the start is rounded down and the first window
        // absorbs the odd tail. A file of 100 MiB and 1 byte maps from 68 MiB with a length of 32
        // MiB + 1, then from 36 MiB, 4 MiB and 0.
        const std::uint64_t start = end > WINDOW ? (end - WINDOW) / PAGE * PAGE : 0;
        const auto length = static_cast<std::size_t>(end - start);
        void* const window =
            mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(start));
        if (window == MAP_FAILED)
            return sum;
        // volatile makes the compiler perform each load, and it is the load that brings the page
        // in.
        const auto* bytes = static_cast<const volatile unsigned char*>(window);
        for (std::size_t at = 0; at < length; at += PAGE)
            sum += bytes[at];
        // Unmapped before the next round, so no more than one window is mapped at a time.
        munmap(window, length);
        end = start;
    }
    return sum;
}

std::uint64_t search(int fd, std::uint64_t size)
{
    std::vector<char> storage;
    char* const data = aligned(storage);
    // Near the end of a small file fewer than BLOCK bytes follow the middle; n is then smaller and
    // the loop below makes more rounds to cover size.
    const auto middle = static_cast<off_t>(size / 2 / PAGE * PAGE);
    const ssize_t n = pread(fd, data, BLOCK, middle);
    if (n <= 0)
        return 0;
    const char* const end = data + n;
    std::uint64_t sum = 0;
    for (std::uint64_t done = 0; done < size; done += static_cast<std::uint64_t>(n)) {
        // Text before the first line feed belongs to a line that began ahead of the block, so the
        // line search starts just after it. With no feed, the block is only tested for marks.
        const void* feed = std::memchr(data, '\n', static_cast<std::size_t>(n));
        if (feed == nullptr)
            sum += may_hold_marks(data, end) ? 1U : 0U;
        else if (const auto value = last_in_lines(static_cast<const char*>(feed) + 1, end))
            sum += static_cast<std::uint64_t>(*value);
    }
    return sum;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: read_floor copy|map|search FILE\n");
        return 2;
    }
    const std::string how = argv[1];
    const int fd = open(argv[2], O_RDONLY | O_CLOEXEC);
    struct stat file {};
    if (fd < 0 || fstat(fd, &file) != 0) {
        std::perror(argv[2]);
        return 1;
    }
    const auto size = static_cast<std::uint64_t>(file.st_size);
    // An unknown word yields all ones, which becomes exit status 2 below, as for a wrong argument
    // count.
    const std::uint64_t result = how == "copy"     ? copy(fd, size)
                                 : how == "map"    ? map(fd, size)
                                 : how == "search" ? search(fd, size)
                                                   : ~std::uint64_t{0};
    close(fd);
    return result == ~std::uint64_t{0} ? 2 : 0;
}
