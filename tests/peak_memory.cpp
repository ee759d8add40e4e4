// peak_memory REPORT PROGRAM [ARGUMENT...]: runs PROGRAM, writes its peak
// resident memory in KiB to the file REPORT and exits as PROGRAM did.
//
// A process forked from a test that holds a large input would report that
// input as its own peak, so the tool is started from this small one.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

int main(int argc, char** argv)
{
    if (argc < 3)
        return 125;
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // The program ends with this one, as this one ends with its test.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
            _exit(125);
        execv(argv[2], argv + 2);
        _exit(126);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid)
        return 125;
    std::FILE* report = std::fopen(argv[1], "w");
    if (report == nullptr || std::fprintf(report, "%ld\n", usage.ru_maxrss) < 0 ||
        std::fclose(report) != 0)
        return 125;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
