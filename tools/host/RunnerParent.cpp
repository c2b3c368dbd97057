// A stand-in for the host process as the runner's parent: starts the program given on its
// command line as its child, with the child's standard error stream in a file ("-": this
// program's own), reports the child's process id as one line on descriptor 3, and then waits
// for the child to end, ending with the child's exit code (128 + the signal that ended it).
// Callers kill it to see what the runner does when its parent goes.
//
// It never reaps the child: a caller that is a child subreaper gets the ended child once this
// program has gone, so the child's process id stays the caller's to wait for.
//
//   RunnerParent <stderr-file|-> <program> [arguments...]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char **environ;

namespace {

constexpr int kReportFd = 3;

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: RunnerParent <stderr-file|-> <program> [arguments...]\n");
        return 2;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (std::strcmp(argv[1], "-") != 0) {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, argv[1],
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    // The report descriptor is this program's, not the child's.
    posix_spawn_file_actions_addclose(&actions, kReportFd);
    pid_t child = -1;
    const int error = posix_spawn(&child, argv[2], &actions, nullptr, argv + 2, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        std::fprintf(stderr, "RunnerParent: cannot start %s: %s\n", argv[2], std::strerror(error));
        return 2;
    }
    dprintf(kReportFd, "%d\n", static_cast<int>(child));
    close(kReportFd);

    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR) {
            return 2;
        }
    }
    return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}
