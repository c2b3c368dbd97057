#pragma once

namespace platform {

// Owns one file descriptor (a file, a shared-memory object, a pidfd, ...). Not copyable;
// movable. The destructor closes it and never throws.
class ScopedFd
{
public:
    ScopedFd() = default;
    explicit ScopedFd(int fd) : m_fd(fd) {}
    ~ScopedFd();
    ScopedFd(const ScopedFd &) = delete;
    ScopedFd &operator=(const ScopedFd &) = delete;
    ScopedFd(ScopedFd &&other) noexcept : m_fd(other.release()) {}
    ScopedFd &operator=(ScopedFd &&other) noexcept;

    bool isValid() const { return m_fd >= 0; }
    int get() const { return m_fd; }
    // Closes the current descriptor and takes `fd`.
    void reset(int fd = -1);
    // Gives the descriptor up without closing it.
    int release();

private:
    int m_fd = -1;
};

}  // namespace platform
