// Running as a systemd service (Type=notify): the dispatcher runs the
// service's main on a thread of its own, turns the stop signal (SIGTERM) into
// the stop control, and reports the service's states through the notify
// socket (READY=1, STOPPING=1, how long a pending state may still take). The
// management side is the unit file under /etc/systemd/system (under the host's
// root) and systemctl, run with a bound like any child.
#include "platform/ServiceControl.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/Errors.h"
#include "platform/Processes.h"
#include "platform/Sessions.h"
#include "platform/linux/Host.h"
#include "platform/linux/Logind.h"
#include "platform/linux/ProcFs.h"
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

// logind's changes as the session-change control: the event and, as Windows'
// notification record carries it, the session's id after its size.
void DeliverSessionChanges(Dispatcher& d, logind::Watch& watch) {
    for (const auto& c : watch.Take()) {
        const uint32_t id = procfs::SessionFromCgroup("0::/user.slice/user-0.slice/session-" + c.id + ".scope");
        if (id == 0) continue;
        const uint32_t event[] = {wts::SessionLogon, wts::SessionLogoff, wts::SessionLock, wts::SessionUnlock};
        const uint32_t notification[2] = {sizeof notification, id};
        ControlHandler handler;
        {
            std::lock_guard<std::mutex> guard(d.lock);
            handler = d.handler;  // none yet: dropped, as Windows doesn't keep them either
        }
        if (handler) handler(ControlCodeSessionChange, event[c.kind], notification);
    }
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
    // Session changes from logind's signals; without a bus, none, and another
    // try every half minute (a bus that isn't there fails at once).
    auto watch = std::make_unique<logind::Watch>();
    int turnsUnwatched = 0;
    std::thread service([&] {
        table[0].main({table[0].name});
        const uint64_t one = 1;
        (void)!write(ended.get(), &one, sizeof one);
    });
    for (;;) {
        pollfd p[3] = {{signals.get(), POLLIN, 0}, {ended.get(), POLLIN, 0}, {watch->Fd(), POLLIN, 0}};
        // Bounded only by the service's own end: each turn waits at most a second.
        if (poll(p, 3, 1000) < 0 && errno != EINTR) break;
        if (p[1].revents & POLLIN) break;
        if (p[2].revents) DeliverSessionChanges(d, *watch);
        if (!watch->Watching() && ++turnsUnwatched >= 30) {
            turnsUnwatched = 0;
            watch = std::make_unique<logind::Watch>();
        }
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

void NotifyAlive() {
    std::lock_guard<std::mutex> guard(currentLock);
    if (current) (void)Send(*current, "WATCHDOG=1");
}

// ---- management: the unit file and systemctl ----

namespace {

constexpr uint32_t ErrorServiceExists = 1073;
constexpr uint32_t ErrorServiceMissing = 1060;
constexpr uint32_t ErrorNotSupported = 50;
constexpr uint32_t ErrorInvalidName = 123;
constexpr uint32_t SystemctlBoundMs = 30000;  // a reload or an enable on a busy machine

// A unit name of plain characters only: it goes into a path and a command line.
void CheckName(const std::string& name) {
    if (name.empty() || name.size() > 200) ThrowSystemError(ErrorInvalidName);
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '@'))
            ThrowSystemError(ErrorInvalidName);
}

// Where the agent writes a unit: the administrator's folder, which overrides a package's.
std::string UnitPath(const std::string& name) { return host::Under("/etc/systemd/system/" + name + ".service"); }

// The unit systemd loads for the name: the administrator's, else the one a
// package installed.
std::string LoadedUnitPath(const std::string& name) {
    for (const char* folder : {"/etc/systemd/system/", "/usr/lib/systemd/system/", "/lib/systemd/system/"}) {
        const std::string path = host::Under(folder + name + ".service");
        struct stat st {};
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
    }
    return UnitPath(name);
}

// A value on one line: a line end would add settings of its own to the unit.
std::string OneLine(std::string value) {
    for (char& c : value)
        if (c == '\n' || c == '\r') c = ' ';
    return value;
}

bool ReadUnit(const std::string& name, std::vector<std::string>& lines) {
    std::ifstream in(LoadedUnitPath(name));
    if (!in) return false;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return true;
}

// Written beside it and renamed over it, so systemd never reads half a unit.
void WriteUnit(const std::string& name, const std::vector<std::string>& lines) {
    const std::string path = UnitPath(name);
    const std::string temporary = path + ".new";
    posix::Fd fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) ThrowSystemError(posix::SeamCode(errno));
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    fchmod(fd.get(), 0644);
    if (write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) || fsync(fd.get()) != 0) {
        const uint32_t err = posix::SeamCode(errno);
        unlink(temporary.c_str());
        ThrowSystemError(err);
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        const uint32_t err = posix::SeamCode(errno);
        unlink(temporary.c_str());
        ThrowSystemError(err);
    }
}

// Sets key=value in the section, replacing the key's line or adding one at the section's end.
void SetKey(std::vector<std::string>& lines, const std::string& section, const std::string& key, const std::string& value) {
    bool inSection = false;
    size_t insertAt = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (!line.empty() && line[0] == '[') {
            if (inSection) {
                insertAt = i;
                break;
            }
            inSection = line == "[" + section + "]";
            continue;
        }
        if (inSection && line.compare(0, key.size() + 1, key + "=") == 0) {
            lines[i] = key + "=" + OneLine(value);
            return;
        }
    }
    if (!inSection && insertAt == lines.size()) {
        lines.push_back("[" + section + "]");
        insertAt = lines.size();
    }
    // Before the blank lines that end the section, so it stays one block.
    while (insertAt > 0 && lines[insertAt - 1].empty()) --insertAt;
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insertAt), key + "=" + OneLine(value));
}

std::string GetKey(const std::vector<std::string>& lines, const std::string& key) {
    for (const auto& line : lines)
        if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
    return "";
}

void EditUnit(const std::string& name, const std::function<void(std::vector<std::string>&)>& edit) {
    CheckName(name);
    std::vector<std::string> lines;
    if (!ReadUnit(name, lines)) ThrowSystemError(ErrorServiceMissing);
    edit(lines);
    WriteUnit(name, lines);
}

sys::ChildOutput Systemctl(const std::string& arguments) {
    return sys::RunForOutput(host::Under("/usr/bin/systemctl"), arguments, SystemctlBoundMs, 64 * 1024);
}

bool SystemctlOk(const std::string& arguments) {
    const auto out = Systemctl(arguments);
    return out.end == sys::ChildEnd::Exited && out.exitCode == 0;
}

void SystemctlOrThrow(const std::string& arguments) {
    const auto out = Systemctl(arguments);
    if (out.end == sys::ChildEnd::CantStart) ThrowSystemError(out.error ? out.error : 2);
    if (out.end == sys::ChildEnd::TimedOut) ThrowSystemError(1053);  // the service didn't answer in time
    if (out.end != sys::ChildEnd::Exited || out.exitCode != 0) ThrowSystemError(1066);
}

}  // namespace

// A Type=notify unit that restarts on failure, hardened as far as the agent
// allows: it writes its data folder and logs, /run's events and the journal.
uint32_t CreateService(const ServiceConfig& config) {
    CheckName(config.name);
    if (config.serviceType & (TypeKernelDriver | TypeFileSystemDriver)) ThrowSystemError(ErrorNotSupported);
    // A package's unit is there too: the package manager installed the service.
    struct stat st {};
    if (lstat(UnitPath(config.name).c_str(), &st) == 0 || lstat(LoadedUnitPath(config.name).c_str(), &st) == 0)
        ThrowSystemError(ErrorServiceExists);
    std::vector<std::string> lines = {
        "[Unit]",
        "Description=" + OneLine(config.displayName.empty() ? config.name : config.displayName),
        "After=network-online.target",
        "Wants=network-online.target",
        "",
        "[Service]",
        "Type=notify",
        "ExecStart=" + OneLine(config.binaryPath),
        "Restart=on-failure",
        "RestartSec=60",
        "TimeoutStopSec=30",
        // The heartbeat proves life at least every minute of a wait and after
        // every exchange, itself bounded by 20 s to connect and 60 s to read:
        // five minutes is well past both, short of a lab noticing a dead agent.
        "WatchdogSec=300",
        "NoNewPrivileges=yes",
        "ProtectSystem=full",
        "ProtectHome=read-only",
        "PrivateTmp=yes",
        "ReadWritePaths=-/var/lib/tallisto-client -/run/tallisto-client",
        "",
        "[Install]",
        "WantedBy=multi-user.target",
    };
    if (!config.account.empty()) lines.insert(lines.begin() + 8, "User=" + OneLine(config.account));
    WriteUnit(config.name, lines);
    try {
        SystemctlOrThrow("daemon-reload");
        if (config.startType == StartAuto) SystemctlOrThrow("enable " + config.name + ".service");
    } catch (const SystemError&) {
        // Not left for a later install to find "already there".
        unlink(UnitPath(config.name).c_str());
        (void)SystemctlOk("daemon-reload");
        throw;
    }
    return 0;
}

void DeleteService(const std::string& name) {
    CheckName(name);
    const std::string path = UnitPath(name);
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) ThrowSystemError(ErrorServiceMissing);
    (void)SystemctlOk("disable " + name + ".service");
    if (unlink(path.c_str()) != 0) ThrowSystemError(posix::SeamCode(errno));
    SystemctlOrThrow("daemon-reload");
}

void SetDescription(const std::string& name, const std::string& description) {
    EditUnit(name, [&](auto& lines) { SetKey(lines, "Unit", "Description", description); });
}

// The restart's delay is the first restart action's; a unit restarts alike each time.
void SetFailureActions(const std::string& name, uint32_t resetPeriodSec, const std::vector<FailureAction>& actions) {
    EditUnit(name, [&](auto& lines) {
        const FailureAction* restart = nullptr;
        for (const auto& a : actions)
            if (a.type == ActionRestart) {
                restart = &a;
                break;
            }
        SetKey(lines, "Service", "Restart", restart ? "on-failure" : "no");
        if (restart) SetKey(lines, "Service", "RestartSec", std::to_string((restart->delayMs + 999) / 1000) + "s");
        if (resetPeriodSec) SetKey(lines, "Unit", "StartLimitIntervalSec", std::to_string(resetPeriodSec) + "s");
    });
}

// on-failure includes an exit with an error code; on-abnormal only a death.
void SetFailureActionsOnNonCrashFailures(const std::string& name, bool enabled) {
    EditUnit(name, [&](auto& lines) {
        if (GetKey(lines, "Restart") == "no") return;
        SetKey(lines, "Service", "Restart", enabled ? "on-failure" : "on-abnormal");
    });
}

bool QueryFailureActionsOnNonCrashFailures(const std::string& name) {
    CheckName(name);
    std::vector<std::string> lines;
    if (!ReadUnit(name, lines)) ThrowSystemError(ErrorServiceMissing);
    return GetKey(lines, "Restart") == "on-failure";
}

void SetStartType(const std::string& name, uint32_t startType) {
    CheckName(name);
    if (!CanOpenForQuery(name)) ThrowSystemError(ErrorServiceMissing);
    SystemctlOrThrow((startType == StartAuto ? "enable " : "disable ") + name + ".service");
}

QueriedConfig QueryConfig(const std::string& name) {
    CheckName(name);
    std::vector<std::string> lines;
    if (!ReadUnit(name, lines)) ThrowSystemError(ErrorServiceMissing);
    QueriedConfig c;
    c.serviceType = TypeOwnProcess;
    c.errorControl = ErrorNormal;
    c.startType = SystemctlOk("is-enabled --quiet " + name + ".service") ? StartAuto : StartDemand;
    c.binaryPath = GetKey(lines, "ExecStart");
    c.displayName = GetKey(lines, "Description");
    c.account = GetKey(lines, "User");
    return c;
}

std::string QueryDescription(const std::string& name) {
    CheckName(name);
    std::vector<std::string> lines;
    if (!ReadUnit(name, lines)) ThrowSystemError(ErrorServiceMissing);
    return GetKey(lines, "Description");
}

std::vector<FailureAction> QueryFailureActions(const std::string& name, uint32_t* resetPeriodSec) {
    CheckName(name);
    std::vector<std::string> lines;
    if (!ReadUnit(name, lines)) ThrowSystemError(ErrorServiceMissing);
    if (resetPeriodSec) *resetPeriodSec = static_cast<uint32_t>(std::strtoul(GetKey(lines, "StartLimitIntervalSec").c_str(), nullptr, 10));
    if (GetKey(lines, "Restart") == "no") return {};
    return {{ActionRestart, static_cast<uint32_t>(std::strtoul(GetKey(lines, "RestartSec").c_str(), nullptr, 10)) * 1000u}};
}

bool CanOpenForQuery(const std::string& name) {
    try {
        CheckName(name);
    } catch (const SystemError&) {
        return false;
    }
    struct stat st {};
    return stat(LoadedUnitPath(name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// systemd's active states in the service manager's: activating is a start
// pending, deactivating a stop pending, anything else not running.
std::optional<ServiceState> QueryState(const std::string& name) {
    if (!CanOpenForQuery(name)) return std::nullopt;
    const auto out = Systemctl("is-active " + name + ".service");
    if (out.end != sys::ChildEnd::Exited) return std::nullopt;
    std::string state = out.output;
    while (!state.empty() && (state.back() == '\n' || state.back() == '\r')) state.pop_back();
    ServiceState s;
    if (state == "active" || state == "reloading") {
        s.currentState = StateRunning;
        s.controlsAccepted = AcceptStop | AcceptShutdown;
    } else if (state == "activating") {
        s.currentState = StateStartPending;
    } else if (state == "deactivating") {
        s.currentState = StateStopPending;
    } else {
        s.currentState = StateStopped;
    }
    return s;
}

bool Start(const std::string& name) { return CanOpenForQuery(name) && SystemctlOk("start --no-block " + name + ".service"); }

bool ControlStop(const std::string& name) { return CanOpenForQuery(name) && SystemctlOk("stop --no-block " + name + ".service"); }

}  // namespace platform::scm
