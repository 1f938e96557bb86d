// Named events as files in a folder of the agent's under /run: the file's one
// byte is the state, and each handle holds a shared lock on it, so the event
// is there while any process holds a handle (a file nobody locks is a
// leftover, and is no event).
#include "platform/NamedEvents.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Errors.h"
#include "platform/linux/Host.h"
#include "platform/linux/Posix.h"

namespace platform::sys {

namespace {

constexpr const char* EventsFolder = "/run/tallisto-client/events";

// Names are the agent's own ("Global\\..."): any byte but the separator goes.
std::string PathOf(const std::string& name) {
    std::string file;
    for (char c : name) file += (c == '/' || c == '\\') ? '_' : c;
    return host::Under(EventsFolder) + "/" + file;
}

struct Event {
    int fd;
    std::string path;
};

bool Held(int fd) {
    // Someone holds it when an exclusive lock can't be had.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        flock(fd, LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
}

}  // namespace

EventHandle CreateNamedEvent(const std::string& name, bool /*manualReset*/, bool initialState) {
    const std::string path = PathOf(name);
    const std::string folder = path.substr(0, path.find_last_of('/'));
    const std::string parent = folder.substr(0, folder.find_last_of('/'));
    mkdir(parent.c_str(), 0755);
    mkdir(folder.c_str(), 0700);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) posix::ThrowErrno(errno, name);
    // A new event (nobody held the file) takes the initial state; an existing one keeps its own.
    const bool existing = Held(fd);
    if (flock(fd, LOCK_SH) != 0) {
        const int err = errno;
        close(fd);
        posix::ThrowErrno(err, name);
    }
    if (!existing) {
        const char state = initialState ? '1' : '0';
        if (pwrite(fd, &state, 1, 0) != 1) {
            const int err = errno;
            close(fd);
            posix::ThrowErrno(err, name);
        }
    }
    return reinterpret_cast<EventHandle>(new Event{fd, path});
}

bool SetNamedEvent(EventHandle handle) {
    const auto* e = reinterpret_cast<const Event*>(handle);
    const char state = '1';
    return e && pwrite(e->fd, &state, 1, 0) == 1;
}

void CloseNamedEvent(EventHandle handle) {
    auto* e = reinterpret_cast<Event*>(handle);
    if (!e) return;
    flock(e->fd, LOCK_UN);
    // The last handle takes the file with it.
    if (flock(e->fd, LOCK_EX | LOCK_NB) == 0) unlink(e->path.c_str());
    close(e->fd);
    delete e;
}

std::optional<bool> PeekNamedEvent(const std::string& name) {
    posix::Fd fd(open(PathOf(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || !Held(fd.get())) return std::nullopt;
    char state = '0';
    if (pread(fd.get(), &state, 1, 0) != 1) return std::nullopt;
    return state == '1';
}

// Nothing on Linux waits on the agent's events: a pulse finds the event or not.
bool PulseExistingNamedEvent(const std::string& name) { return PeekNamedEvent(name).has_value(); }

}  // namespace platform::sys
