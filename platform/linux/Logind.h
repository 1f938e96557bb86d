#pragma once
// logind over the system bus. Each call opens its own connection, bounded by
// a time-out; a bus that isn't there fails at once. Failures answer nullopt
// or false with errno set (ETIMEDOUT, ENOENT, ECONNREFUSED, or logind's own).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct sd_bus;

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

// logind's signals on a connection of their own: sessions that begin and
// end (SessionNew, SessionRemoved) and lock state (a session's LockedHint,
// which its locker sets, in PropertiesChanged).
struct Change {
    enum Kind { New, Removed, Locked, Unlocked } kind;
    std::string id;
};
class Watch {
public:
    // Not watching when the bus couldn't be reached (errno says why).
    Watch();
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    bool Watching() const { return bus_ != nullptr; }
    // The descriptor to poll for input; -1 when not watching.
    int Fd() const;
    // What arrived since the last call, never waiting. A connection that
    // broke ends the watch (Watching() false).
    std::vector<Change> Take();

private:
    ::sd_bus* bus_ = nullptr;
};

}  // namespace platform::logind
