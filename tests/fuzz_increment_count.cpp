// libFuzzer target: any bytes as a message file, read the way the tool reads
// it and by both readings with small blocks, must give the count of the
// plain model of the line rule. Any difference aborts.
#include "deckpost.h"
#include "line_model.h"
#include "scan.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

namespace {

void check(bool ok, const char* what, std::int32_t got, std::int32_t want)
{
    if (!ok) {
        std::fprintf(stderr, "%s: got %d, the model says %d\n", what, got, want);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const char* tmp = std::getenv("TMPDIR");
    const std::string base =
        std::string(tmp && *tmp ? tmp : "/tmp") + "/deckpost-fuzz-" + std::to_string(getpid());
    const std::string path = base + ".msg";
    const std::string content(reinterpret_cast<const char*>(data), size);
    const std::int32_t want = model_count(content);

    const int out_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out_fd < 0 || write(out_fd, data, size) != static_cast<ssize_t>(size) || close(out_fd) != 0)
        std::abort();

    std::ostringstream out;
    std::ostringstream err;
    const std::optional<std::int32_t> got = READ_INCREMENT_COUNT(base, out, err);
    check(got == want, "READ_INCREMENT_COUNT", got.value_or(0), want);
    check(out.str() == std::to_string(want) + "\n" && err.str().empty(), "printed line",
          got.value_or(0), want);

    // Small blocks put block edges inside tags, numbers and lines.
    for (const std::size_t block : {std::size_t{13}, std::size_t{509}}) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            std::abort();
        const IncrementCount from_end = last_increment_from_end(fd, size, block);
        check(from_end.error == 0 && from_end.value == want, "reading from the end", from_end.value,
              want);
        const IncrementCount forward = last_increment_forward(fd, block);
        check(forward.error == 0 && forward.value == want, "reading forward", forward.value, want);
        close(fd);
    }
    return 0;
}
