#pragma once
// logind over the system bus. Each call opens its own connection, bounded by
// a time-out; a bus that isn't there fails at once. Failures answer nullopt
// or false with errno set (ETIMEDOUT, ENOENT, ECONNREFUSED, or logind's own).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::logind {

// The bus to talk to ("unix:path=..."); empty: the system bus under the root
// in use (host::Under), so a test's root without a bus finds none.
void UseBus(const std::string& address);
// The bound on each call, connection included.
void UseTimeoutMs(uint32_t ms);

struct Session {
    std::string id;          // logind's name: "3", "c1"
    uint32_t uid = 0;
    std::string user;
    std::string seat;        // empty for a session without one (ssh, xrdp)
    std::string remoteHost;
    std::string sessionClass;  // user, greeter, lock-screen, background
    std::string state;         // online, active, closing
    bool remote = false;
    bool active = false;
    bool locked = false;
};

std::optional<std::vector<Session>> ListSessions();
std::optional<Session> GetSession(const std::string& id);
// The session in front of the console's seat (seat0); nullopt when none.
std::optional<std::string> ActiveConsoleSession();

bool LockSession(const std::string& id);
bool TerminateSession(const std::string& id);
// Non-interactive; forced skips inhibitors (logind lets root past them
// unless asked to check), else they hold it off.
bool Reboot(bool forced);
bool PowerOff(bool forced);

}  // namespace platform::logind
