#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// A helper program started for one test: its stdout is read line by line; it is killed and
// reaped at destruction at the latest, so no test leaves a process behind.
class PeerProcess
{
public:
    // Starts `program` (a file beside the test binary) with `args`.
    PeerProcess(const std::string &program, const std::vector<std::string> &args);
    ~PeerProcess();
    PeerProcess(const PeerProcess &) = delete;
    PeerProcess &operator=(const PeerProcess &) = delete;

    pid_t pid() const { return m_pid; }
    // The next line without its newline, or "" when none came within timeoutMs.
    std::string readLine(int timeoutMs);
    void kill(int signal);
    // Reaps the process; its wait status, or -1 when it did not end within timeoutMs.
    int wait(int timeoutMs);

private:
    pid_t m_pid = -1;
    int m_stdout = -1;
    std::string m_buffer;
    bool m_reaped = false;
};

// A session identifier no other test process uses.
std::string uniqueSessionId(const char *what);
