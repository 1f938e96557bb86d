// Drives the logind client and the sessions seam against the bus it is given,
// printing what they answer, for logind_mock.py to check against its mock.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Processes.h"
#include "platform/ServiceControl.h"
#include "platform/Sessions.h"
#include "platform/linux/Logind.h"

using namespace platform;

namespace {

// Prints "ok", or "fail" with errno's symbolic name ("?" when the name is unknown), and returns
// the exit status 0 or 1.
int Report(bool ok) {
    if (ok) std::printf("ok\n");
    else std::printf("fail %s\n", strerrorname_np(errno) ? strerrorname_np(errno) : "?");
    return ok ? 0 : 1;
}

}  // namespace

// Arguments are the bus address, a command and an optional argument; too few arguments, or an
// unknown command, exit with 2.
int main(int argc, char** argv) {
    if (argc < 3) return 2;
    // The bus and the timeout are set before any logind call, so every command below uses them.
    logind::UseBus(argv[1]);
    logind::UseTimeoutMs(2000);
    const std::string what = argv[2];
    const std::string arg = argc > 3 ? argv[3] : "";
    if (what == "list") {
        const auto sessions = logind::ListSessions();
        if (!sessions) return Report(false);
        for (const auto& s : *sessions)
            std::printf("session %s|%u|%s|%s|%s|%s|%s|%d|%d|%d\n", s.id.c_str(), s.uid, s.user.c_str(), s.seat.c_str(),
                        s.remoteHost.c_str(), s.sessionClass.c_str(), s.state.c_str(), s.remote, s.active, s.locked);
        const auto console = logind::ActiveConsoleSession();
        std::printf("console %s\n", console ? console->c_str() : "-");
        const auto seam = wts::EnumerateSessions();
        // A failed enumeration is treated as an empty list, so no "seam" lines are printed.
        for (const auto& e : seam ? *seam : std::vector<wts::SessionEntry>{}) {
            const auto user = wts::QuerySessionString(e.id, wts::WTSUserName);
            const auto client = wts::QuerySessionString(e.id, wts::WTSClientName);
            const auto protocol = wts::QueryClientProtocolType(e.id);
            // A missing string prints "?" and a missing protocol prints -1, so the checker can
            // tell these from real values.
            std::printf("seam %u|%s|%u|%s|%s|%d\n", e.id, e.stationName.c_str(), e.state, user ? user->c_str() : "?",
                        client ? client->c_str() : "?", protocol ? int(*protocol) : -1);
        }
        return 0;
    }
    if (what == "lock") return Report(logind::LockSession(arg));
    // A non-numeric argument parses as session 0.
    if (what == "logoff") return Report(wts::LogoffSession(static_cast<uint32_t>(std::strtoul(arg.c_str(), nullptr, 10))));
    if (what == "reboot" || what == "poweroff") {
        proc::ShutdownRequest request;
        request.restart = what == "reboot";
        // Only the exact argument "forced" asks for applications to be closed by force.
        request.forceAppsClosed = arg == "forced";
        return Report(proc::ShutDownMachine(request));
    }
    if (what == "watch") {
        // Prints "ready", then each change until as many as asked came, or 20 s.
        logind::Watch watch;
        // A watch that couldn't subscribe reports a failure before "ready" is printed.
        if (!watch.Watching()) return Report(false);
        std::printf("ready\n");
        // stdout going to a pipe is block-buffered; flushing lets the checker see "ready" before
        // it makes changes.
        std::fflush(stdout);
        const char* kinds[] = {"new", "removed", "locked", "unlocked"};
        size_t seen = 0;
        // 100 turns of a 200 ms poll bound the wait to about 20 s; the loop ends early once the
        // requested number of changes has been printed.
        for (int turn = 0; turn < 100 && seen < std::strtoul(arg.c_str(), nullptr, 10); ++turn) {
            pollfd p{watch.Fd(), POLLIN, 0};
            // The poll's result is ignored: Take is called after each wait, and a timeout just
            // gives an empty batch.
            poll(&p, 1, 200);
            for (const auto& c : watch.Take()) {
                // c.kind indexes kinds, so it must be one of the four listed.
                std::printf("change %s %s\n", kinds[c.kind], c.id.c_str());
                ++seen;
            }
            std::fflush(stdout);
        }
        return 0;
    }
    if (what == "dispatch") {
        // As a service under the service manager (a notify socket of its own):
        // prints the session-change controls its handler gets until as many as asked.
        const std::string path = "/tmp/qz-logind-notify-" + std::to_string(getpid());
        const int notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un to{};
        to.sun_family = AF_UNIX;
        std::snprintf(to.sun_path, sizeof to.sun_path, "%s", path.c_str());
        // The notify < 0 check comes first, so bind is never called on a failed socket.
        if (notify < 0 || bind(notify, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return Report(false);
        // NOTIFY_SOCKET points at the socket bound above, so the dispatcher sees a notify socket
        // of its own.
        setenv("NOTIFY_SOCKET", path.c_str(), 1);
        const size_t want = std::strtoul(arg.c_str(), nullptr, 10);
        std::mutex lock;
        std::condition_variable arrived;
        std::vector<std::pair<uint32_t, uint32_t>> got;
        // The service's main registers the handler, prints "ready", then blocks until enough
        // controls have arrived; RunDispatcher returns after that.
        scm::RunDispatcher({{"QZLogindProbe", [&](const std::vector<std::string>&) {
            scm::RegisterControlHandler("QZLogindProbe", [&](uint32_t control, uint32_t event, const void* data) {
                // Only session-change controls that carry data are recorded; every other control
                // is answered with 0.
                if (control != scm::ControlCodeSessionChange || !data) return 0u;
                uint32_t record[2];
                // The data's first two 32-bit words are copied out with memcpy, so the pointer's
                // alignment doesn't matter; the second word is printed with the event.
                std::memcpy(record, data, sizeof record);
                std::lock_guard<std::mutex> guard(lock);
                got.emplace_back(event, record[1]);
                arrived.notify_all();
                return 0u;
            });
            std::printf("ready\n");
            std::fflush(stdout);
            std::unique_lock<std::mutex> guard(lock);
            // Waits up to 20 s; the predicate ends the wait once enough controls have arrived, and
            // it also covers spurious wakeups.
            arrived.wait_for(guard, std::chrono::seconds(20), [&] { return got.size() >= want; });
        }}});
        // Printed only after the dispatcher returns, one line per control in the order received.
        for (const auto& [event, id] : got) std::printf("control %u %u\n", event, id);
        close(notify);
        // The socket file stays on disk after close, so it is unlinked as well.
        unlink(path.c_str());
        return 0;
    }
    return 2;
}
