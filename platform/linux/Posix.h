#pragma once
// What the Linux backend's files share: the system's errno in the seam's
// numbering (Windows error codes, which callers above the seam compare), and
// descriptors that close themselves.
#include <cstdint>
#include <string>

namespace platform::posix {

// The seam's code for an errno value; errors without an equivalent keep a
// code of their own range (ErrnoBase + errno) so their text still reads right.
constexpr uint32_t ErrnoBase = 0x20000000u;
uint32_t SeamCode(int err);
[[noreturn]] void ThrowErrno(int err);
[[noreturn]] void ThrowErrno(int err, const std::string& what);

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept;
    ~Fd();
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace platform::posix
