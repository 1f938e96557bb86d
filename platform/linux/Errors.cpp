/*
 * Translates POSIX errno values into the seam's Windows-style error codes and gives their texts.
 * SeamCode maps the errno values it knows to Windows codes and shifts every other value by
 * ErrnoBase. SystemErrorText first looks a code up in kKnown, then turns a shifted errno back into
 * strerror_r's text, and otherwise answers a generic text. The throw helpers build a SystemError
 * from that text, and Fd owns a single descriptor.
 */
#include "platform/Errors.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "platform/linux/Posix.h"

namespace platform {

namespace {

struct Known {
    uint32_t code;
    const char* text;
};
// The codes the seam's callers look at or log, with the text Windows gives them.
constexpr Known kKnown[] = {
    {0, "The operation completed successfully"},
    {2, "The system cannot find the file specified"},
    {3, "The system cannot find the path specified"},
    {5, "Access is denied"},
    {6, "The handle is invalid"},
    {8, "Not enough memory resources are available to process this command"},
    {17, "The system cannot move the file to a different disk drive"},
    {19, "The media is write protected"},
    {32, "The process cannot access the file because it is being used by another process"},
    {50, "The request is not supported"},
    {80, "The file exists"},
    {87, "The parameter is incorrect"},
    {112, "There is not enough space on the disk"},
    {145, "The directory is not empty"},
    {206, "The filename or extension is too long"},
    {223, "The file size exceeds the limit allowed and cannot be saved"},
    {267, "The directory name is invalid"},
    {1006, "The volume for a file has been externally altered so that the opened file is no longer valid"},
    {1300, "Not all privileges or groups referenced are assigned to the caller"},
    {1313, "A specified privilege does not exist"},
    {1332, "No mapping between account names and security IDs was done"},
    {1008, "An attempt was made to reference a token that does not exist"},
    {1117, "The request could not be performed because of an I/O device error"},
    {1460, "This operation returned because the timeout period expired"},
};

}  // namespace

namespace posix {

// Example: ENOENT gives 2, which reads "The system cannot find the file specified"; EACCES and
// EPERM both give ErrorAccessDenied.
uint32_t SeamCode(int err) {
    switch (err) {
        case 0: return 0;
        case ENOENT: return 2;
        case ENOTDIR: return 3;
        case EACCES:
        case EPERM: return ErrorAccessDenied;
        case EBADF: return 6;
        case ENOMEM: return 8;
        case EXDEV: return 17;
        case EROFS: return 19;
        case EBUSY:
        case ETXTBSY: return 32;
        case EEXIST: return ErrorFileExists;
        case EINVAL:
        case ESRCH: return 87;  // as OpenProcess answers for a process that isn't there
        case ENOSPC:
        case EDQUOT: return ErrorDiskFull;
        case ENOTEMPTY: return 145;
        case ENAMETOOLONG: return 206;
        case EIO: return 1117;
        case ETIMEDOUT: return 1460;
        // An unmapped errno such as ELOOP becomes ErrnoBase plus its value, which SystemErrorText
        // turns back into strerror_r's text.
        default: return ErrnoBase + static_cast<uint32_t>(err);
    }
}

void ThrowErrno(int err) { ThrowSystemError(SeamCode(err)); }

// Puts the caller's context first, for example "open config: The system cannot find the file
// specified".
void ThrowErrno(int err, const std::string& what) {
    const uint32_t code = SeamCode(err);
    throw SystemError(code, what + ": " + SystemErrorText(code));
}

Fd& Fd::operator=(Fd&& o) noexcept {
    // The self check keeps the descriptor from being closed and then taken. The source is left at
    // -1, so its destructor closes nothing.
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

Fd::~Fd() {
    // A value of -1 means no descriptor is held.
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace posix

std::string SystemErrorText(uint32_t code) {
    for (const auto& k : kKnown)
        if (k.code == code) return k.text;
    // Only codes strictly above ErrnoBase and below ErrnoBase + 4096 are treated as shifted errno
    // values.
    if (code > posix::ErrnoBase && code < posix::ErrnoBase + 4096) {
        char buffer[256];
        const int err = static_cast<int>(code - posix::ErrnoBase);
        // The GNU strerror_r answers its text, which need not be the buffer.
        const char* text = strerror_r(err, buffer, sizeof buffer);
        // A null or empty text falls through to the generic text, so code 1060 reads "System error
        // 1060".
        if (text && *text) return text;
    }
    return "System error " + std::to_string(code);
}

// Reads errno at once, so it must be called before anything else can change errno.
uint32_t LastErrorCode() { return posix::SeamCode(errno); }

void ThrowSystemError(uint32_t code) { throw SystemError(code, SystemErrorText(code)); }

}  // namespace platform
