// The agent as a systemd service: the states reach the notify socket the
// test owns, and the stop signal arrives as the stop control.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "platform/Errors.h"
#include "platform/ServiceControl.h"
#include "platform/linux/Host.h"

using namespace platform;

namespace {

// Drains the datagrams already queued on the socket without blocking. With MSG_DONTWAIT, recv
// returns -1 once the queue is empty, and that ends the loop, so the result holds one string per
// datagram (up to 4096 bytes each) in arrival order. A zero-length datagram also ends the drain.
std::vector<std::string> Messages(int socket) {
    std::vector<std::string> out;
    char buffer[4096];
    for (ssize_t n; (n = recv(socket, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) out.emplace_back(buffer, static_cast<size_t>(n));
    return out;
}

TEST(LinuxService, OutsideTheServiceManagerTheDispatcherRefuses) {
    // With no NOTIFY_SOCKET the dispatcher returns 1063 and does not run the service function.
    unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(scm::RunDispatcher({{"QZNotAService", [](const std::vector<std::string>&) {}}}), 1063u);
    // A relative socket path is refused the same way as a missing one, so the backend only talks
    // to a notify socket given as an absolute path.
    setenv("NOTIFY_SOCKET", "relative/path", 1);
    EXPECT_EQ(scm::RunDispatcher({{"QZNotAService", [](const std::vector<std::string>&) {}}}), 1063u);
    unsetenv("NOTIFY_SOCKET");
    // Outside a running dispatcher there is no service to register for, so registering a handler
    // throws instead of returning a handle.
    EXPECT_THROW(scm::RegisterControlHandler("QZNotAService", nullptr), SystemError);
}

TEST(LinuxService, StatesReachTheNotifySocketAndTheStopSignalIsAControl) {
    // host::Under stages the socket beneath the tests' root, and the pid in the name keeps
    // concurrent runs from binding the same file.
    const std::string path = host::Under("/run/notify-" + std::to_string(getpid()));
    std::filesystem::create_directories(host::Under("/run"));
    const int server = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    // sun_path must hold the path and its terminating zero, so the length has to be strictly
    // smaller, or the strcpy below would run past the array.
    ASSERT_LT(path.size(), sizeof at.sun_path);
    std::strcpy(at.sun_path, path.c_str());
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    // Set only after bind succeeds, so the backend finds a socket that is already listening.
    setenv("NOTIFY_SOCKET", path.c_str(), 1);

    std::vector<std::string> args;
    std::vector<uint32_t> controls;
    uint32_t wrongName = 0;
    // The service function's body is the whole service life; rc, args and the captured results are
    // checked only after the dispatcher returns.
    const uint32_t rc = scm::RunDispatcher({{"QZLinuxTest", [&](const std::vector<std::string>& a) {
        args = a;
        try {
            // A name other than the dispatched one is refused; its code (expected 1083) is kept
            // for checking once the dispatcher has returned.
            scm::RegisterControlHandler("Other", nullptr);
        } catch (const SystemError& e) {
            wrongName = e.code();
        }
        std::mutex m;
        std::condition_variable cv;
        bool stop = false;
        // The handler runs on another thread than the service function, so controls and stop are
        // written under m and the waiter is woken through cv.
        const auto handle = scm::RegisterControlHandler("QZLinuxTest", [&](uint32_t control, uint32_t, const void*) {
            std::lock_guard<std::mutex> g(m);
            controls.push_back(control);
            stop = true;
            cv.notify_all();
            return 0u;
        });
        scm::StatusReport r;
        // A wait hint of 30000 ms is sent as EXTEND_TIMEOUT_USEC=30000000 (30000 × 1000 µs)
        // alongside STATUS=Starting.
        r.currentState = scm::StateStartPending;
        r.waitHint = 30000;
        EXPECT_EQ(scm::SetStatus(handle, r), 0u);
        // Running is the state that sends READY=1; with waitHint 0 no timeout extension is added.
        r.currentState = scm::StateRunning;
        r.waitHint = 0;
        EXPECT_EQ(scm::SetStatus(handle, r), 0u);
        // What systemctl stop sends; the service's threads keep it blocked, the dispatcher reads it.
        kill(getpid(), SIGTERM);
        std::unique_lock<std::mutex> lock(m);
        // The predicate covers a handler that already ran before the wait began, and spurious
        // wakeups; 30 s bounds the test if SIGTERM never arrives as a control.
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return stop; }));
        lock.unlock();
        // StopPending adds STOPPING=1, and its 5000 ms hint becomes 5000000 µs.
        r.currentState = scm::StateStopPending;
        r.waitHint = 5000;
        EXPECT_EQ(scm::SetStatus(handle, r), 0u);
        r.currentState = scm::StateStopped;
        // A service-specific exit code shows up only in the status text, as "Stopped (error 7)".
        r.win32ExitCode = scm::ErrorServiceSpecific;
        r.serviceSpecificExitCode = 7;
        EXPECT_EQ(scm::SetStatus(handle, r), 0u);
    }}});
    // Cleared before the checks so later tests don't see a service manager.
    unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(args, std::vector<std::string>{"QZLinuxTest"});
    EXPECT_EQ(wrongName, 1083u);
    // The single SIGTERM must arrive exactly once, as the stop control.
    EXPECT_EQ(controls, std::vector<uint32_t>{scm::ControlCodeStop});
    // One datagram per SetStatus call, in call order, each holding newline-separated assignments.
    EXPECT_EQ(Messages(server), (std::vector<std::string>{"STATUS=Starting\nEXTEND_TIMEOUT_USEC=30000000",
                                                          "READY=1\nSTATUS=Running",
                                                          "STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC=5000000",
                                                          "STATUS=Stopped (error 7)"}));
    close(server);
}

}  // namespace
