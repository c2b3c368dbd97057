/*
 * Starts a helper program from the test binary's own directory with its stdout on a pipe, reads
 * that output line by line against a deadline, and signals and reaps the child. The constructor
 * spawns the child with posix_spawn and keeps only the pipe's read end. readLine keeps partial
 * reads in m_buffer across calls. wait sets m_reaped, after which kill and the destructor leave
 * the pid alone.
 */
#include "PeerProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace {

std::string binaryDirectory()
{
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

}  // namespace

PeerProcess::PeerProcess(const std::string &program, const std::vector<std::string> &args)
{
    int out[2];
    // O_CLOEXEC keeps both ends out of other children; the dup2 onto stdout gives this child a
    // copy that stays open across exec.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    const std::string path = binaryDirectory() + "/" + program;
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(path.c_str()));
    for (const std::string &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const int rc = ::posix_spawn(&m_pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    m_stdout = out[0];
    if (rc != 0) {
        m_pid = -1;
        throw std::runtime_error("cannot start " + path);
    }
}

PeerProcess::~PeerProcess()
{
    // Killing and reaping here leaves neither a running child nor a zombie behind.
    if (m_pid > 0 && !m_reaped) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    if (m_stdout >= 0) {
        ::close(m_stdout);
    }
}

std::string PeerProcess::readLine(int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto newline = m_buffer.find('\n');
        if (newline != std::string::npos) {
            std::string line = m_buffer.substr(0, newline);
            m_buffer.erase(0, newline + 1);
            return line;
        }
        // Rounding up polls for 1 ms when 0.4 ms remain, rather than 0, which would spin.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return {};
        }
        pollfd p{m_stdout, POLLIN, 0};
        // A timeout or an interrupted poll loops back to the deadline check.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        char chunk[256];
        const ssize_t n = ::read(m_stdout, chunk, sizeof chunk);
        // End of file returns "" just as a timeout does, and any unterminated text stays in
        // m_buffer.
        if (n <= 0) {
            return {};
        }
        m_buffer.append(chunk, static_cast<size_t>(n));
    }
}

void PeerProcess::kill(int signal)
{
    if (m_pid > 0 && !m_reaped) {
        ::kill(m_pid, signal);
    }
}

int PeerProcess::wait(int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!m_reaped) {
        int status = 0;
        // WNOHANG with 2 ms sleeps keeps the timeout. The raw status is returned for WIFEXITED and
        // similar macros.
        const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            m_reaped = true;
            return status;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return -1;
}

std::string uniqueSessionId(const char *what)
{
    static std::atomic<int> counter{0};
    // For example, "lease" in process 1234 yields "xp_lease_1234_0", then "xp_lease_1234_1".
    return std::string("xp_") + what + "_" + std::to_string(::getpid()) + "_" +
           std::to_string(counter++);
}
