// SKIP_TEST(reason) ends a test as skipped and says why where the person
// running the suite looks: CTest keeps a test's output for its log only, so
// the line also goes to CTest's own standard output when that is a terminal
// or a pipe (into a file, CTest would write over the line). Under CI=true
// nothing may skip: the test fails instead.
#ifndef DECKPOST_SKIP_H
#define DECKPOST_SKIP_H

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

inline bool under_ci()
{
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
}

inline void tell_console(const std::string& reason)
{
    const std::string console = "/proc/" + std::to_string(getppid()) + "/fd/1";
    struct stat theirs {};
    struct stat ours {};
    if (stat(console.c_str(), &theirs) != 0 || fstat(1, &ours) != 0 ||
        !(S_ISCHR(theirs.st_mode) || S_ISFIFO(theirs.st_mode)) ||
        (theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino))
        return;
    const int fd = open(console.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0)
        return;
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    const std::string line = std::string("    skipped ") + test->test_suite_name() + "." +
                             test->name() + ": " + reason + "\n";
    [[maybe_unused]] const ssize_t put = write(fd, line.data(), line.size());
    close(fd);
}

#define SKIP_TEST(reason)                                                                          \
    do {                                                                                           \
        const std::string why = (reason);                                                          \
        if (under_ci())                                                                            \
            FAIL() << "CI must run this test, but: " << why;                                       \
        tell_console(why);                                                                         \
        GTEST_SKIP() << why;                                                                       \
    } while (false)

#endif
