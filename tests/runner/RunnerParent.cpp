// A stand-in for the host process as the runner's parent: starts the program given on its
// command line as its child, with the child's standard error stream in a file, writes the
// child's process id as one line to its own standard output, and then waits for the child,
// ending with the child's exit code. Tests kill it to see what the runner does when its
// parent goes.
//
//   RunnerParent <stderr-file> <program> [arguments...]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

extern char **environ;

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: RunnerParent <stderr-file> <program> [arguments...]\n");
        return 2;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, argv[1], O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t child = -1;
    const int error = posix_spawn(&child, argv[2], &actions, nullptr, argv + 2, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        std::fprintf(stderr, "RunnerParent: cannot start %s: errno %d\n", argv[2], error);
        return 2;
    }
    std::printf("%d\n", static_cast<int>(child));
    std::fflush(stdout);

    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return 2;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
