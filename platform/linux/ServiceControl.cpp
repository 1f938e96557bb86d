// Running as a systemd service (Type=notify): the dispatcher runs the
// service's main on a thread of its own, turns the stop signal (SIGTERM) into
// the stop control, and reports the service's states through the notify
// socket (READY=1, STOPPING=1, how long a pending state may still take). The
// management side (units, systemctl) comes with the unit.
#include "platform/ServiceControl.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/Errors.h"
#include "platform/linux/Posix.h"

namespace platform::scm {

namespace {

constexpr uint32_t ErrorNotAService = 1063;      // started outside the service manager
constexpr uint32_t ErrorServiceNotInExe = 1083;  // a name the dispatcher doesn't run

struct Dispatcher {
    std::mutex lock;
    std::string name;
    ControlHandler handler;
    bool stopAsked = false;  // a stop before the handler was there: delivered at registration
    posix::Fd notify;
    sockaddr_un to{};
    socklen_t toLength = 0;
};

std::mutex currentLock;
Dispatcher* current = nullptr;  // one service a process, as the agent has

// The notify socket's address: a path, or an abstract name written "@...".
bool NotifyAddress(const char* value, sockaddr_un& to, socklen_t& length) {
    const size_t n = value ? std::strlen(value) : 0;
    if (n == 0 || n >= sizeof to.sun_path || (value[0] != '/' && value[0] != '@')) return false;
    to.sun_family = AF_UNIX;
    std::memcpy(to.sun_path, value, n);
    if (value[0] == '@') to.sun_path[0] = '\0';
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + (value[0] == '@' ? 0 : 1));
    return true;
}

// Never waits: a notify socket that takes nothing more fails the report instead.
uint32_t Send(Dispatcher& d, const std::string& message) {
    if (sendto(d.notify.get(), message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&d.to),
               d.toLength) != static_cast<ssize_t>(message.size()))
        return posix::SeamCode(errno);
    return 0;
}

}  // namespace

uint32_t RunDispatcher(const std::vector<DispatchEntry>& table) {
    Dispatcher d;
    if (!NotifyAddress(std::getenv("NOTIFY_SOCKET"), d.to, d.toLength)) return ErrorNotAService;
    if (table.empty() || !table[0].main) return 87;
    d.notify = posix::Fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!d.notify) return posix::SeamCode(errno);
    d.name = table[0].name;
    // The stop signal is read, never delivered: blocked here before the
    // service's threads start, so they all inherit it blocked.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &stop, &before);
    posix::Fd signals(signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK));
    posix::Fd ended(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!signals || !ended) {
        const uint32_t err = posix::SeamCode(errno);
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        return err;
    }
    {
        std::lock_guard<std::mutex> guard(currentLock);
        current = &d;
    }
    std::thread service([&] {
        table[0].main({table[0].name});
        const uint64_t one = 1;
        (void)!write(ended.get(), &one, sizeof one);
    });
    for (;;) {
        pollfd p[2] = {{signals.get(), POLLIN, 0}, {ended.get(), POLLIN, 0}};
        // Bounded only by the service's own end: each turn waits at most a second.
        if (poll(p, 2, 1000) < 0 && errno != EINTR) break;
        if (p[1].revents & POLLIN) break;
        signalfd_siginfo info{};
        if ((p[0].revents & POLLIN) && read(signals.get(), &info, sizeof info) == sizeof info) {
            ControlHandler handler;
            {
                std::lock_guard<std::mutex> guard(d.lock);
                handler = d.handler;
                if (!handler) d.stopAsked = true;
            }
            if (handler) handler(ControlCodeStop, 0, nullptr);
        }
    }
    service.join();
    {
        std::lock_guard<std::mutex> guard(currentLock);
        current = nullptr;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return 0;
}

StatusHandle RegisterControlHandler(const std::string& serviceName, ControlHandler handler) {
    Dispatcher* d = nullptr;
    bool stopAsked = false;
    {
        std::lock_guard<std::mutex> guard(currentLock);
        if (!current) ThrowSystemError(ErrorNotAService);
        if (serviceName != current->name) ThrowSystemError(ErrorServiceNotInExe);
        d = current;
        std::lock_guard<std::mutex> inner(d->lock);
        d->handler = handler;
        stopAsked = d->stopAsked;
        d->stopAsked = false;
    }
    // A stop that came before there was a handler is its first control (no lock held: it reports states).
    if (stopAsked && handler) handler(ControlCodeStop, 0, nullptr);
    return reinterpret_cast<StatusHandle>(d);
}

uint32_t SetStatus(StatusHandle handle, const StatusReport& report) {
    std::lock_guard<std::mutex> guard(currentLock);
    if (!current || reinterpret_cast<StatusHandle>(current) != handle) return 6;  // the handle is invalid
    // A pending state's wait hint extends the unit's time-out by as much.
    const std::string extend =
        report.waitHint ? "\nEXTEND_TIMEOUT_USEC=" + std::to_string(uint64_t{report.waitHint} * 1000u) : "";
    switch (report.currentState) {
        case StateStartPending: return Send(*current, "STATUS=Starting" + extend);
        case StateRunning: return Send(*current, "READY=1\nSTATUS=Running");
        case StateStopPending: return Send(*current, "STOPPING=1\nSTATUS=Stopping" + extend);
        case StateStopped: {
            const uint32_t code =
                report.win32ExitCode == ErrorServiceSpecific ? report.serviceSpecificExitCode : report.win32ExitCode;
            return Send(*current, code ? "STATUS=Stopped (error " + std::to_string(code) + ")" : "STATUS=Stopped");
        }
        default: return 87;
    }
}

}  // namespace platform::scm
