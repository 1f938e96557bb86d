// Processes from /proc, programs started with fork and exec, ending by
// SIGTERM then SIGKILL. What needs a user's desktop (tokens, starts in a
// session, the machine's power) comes with the desktop's backend.
#include "platform/Processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <unordered_map>

#include "platform/Errors.h"
#include "platform/linux/Logind.h"
#include "platform/linux/Posix.h"
#include "platform/linux/ProcFs.h"

extern char** environ;

namespace platform::sys {

namespace {

using Clock = std::chrono::steady_clock;

// A command line as the seam writes it ("\"program\" arguments") to argv:
// double quotes group, a backslash is an ordinary character (it is none of
// Linux's separators).
std::vector<std::string> SplitCommandLine(const std::string& line) {
    std::vector<std::string> args;
    std::string current;
    bool quoted = false, any = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (any) args.push_back(current);
            current.clear();
            any = false;
        } else {
            current += c;
            any = true;
        }
    }
    if (any) args.push_back(current);
    return args;
}

std::vector<char*> Argv(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

// Starts argv[0] with standard input and output on /dev/null (or stdoutFd),
// no other descriptor (all of ours are close-on-exec), in a process group of
// its own so what it starts can be ended with it.
int Spawn(std::vector<std::string> args, const std::vector<std::string>* environment, int stdoutFd, pid_t& pid) {
    if (args.empty() || args[0].empty()) return ENOENT;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (stdoutFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::vector<std::string> env;
    if (environment) {
        for (char** e = environ; e && *e; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            bool replaced = false;
            for (const auto& mine : *environment)
                if (mine.substr(0, mine.find('=')) == name) replaced = true;
            if (!replaced) env.push_back(entry);
        }
        env.insert(env.end(), environment->begin(), environment->end());
    }
    auto argv = Argv(args);
    auto envp = Argv(env);
    const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environment ? envp.data() : environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

// The programs started without waiting are reaped by the next start, each
// by its own id: a wait for any child would take RunForOutput's.
std::mutex startedLock;
std::vector<pid_t> started;

void ReapEnded() {
    std::lock_guard<std::mutex> guard(startedLock);
    started.erase(std::remove_if(started.begin(), started.end(),
                                 [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) != 0; }),
                  started.end());
}

bool StartDetached(const std::string& commandLine, const std::vector<std::string>* environment, int& rc) {
    ReapEnded();
    pid_t pid = 0;
    rc = Spawn(SplitCommandLine(commandLine), environment, -1, pid);
    if (rc != 0) return false;
    std::lock_guard<std::mutex> guard(startedLock);
    started.push_back(pid);
    return true;
}

}  // namespace

bool StartHidden(const std::string& commandLine) {
    int rc = 0;
    return StartDetached(commandLine, nullptr, rc);
}

bool StartHidden(const std::string& commandLine, const std::vector<std::string>& environment) {
    int rc = 0;
    return StartDetached(commandLine, &environment, rc);
}

bool StartProgram(const std::string& commandLine, std::string& error) {
    int rc = 0;
    if (StartDetached(commandLine, nullptr, rc)) return true;
    error = SystemErrorText(posix::SeamCode(rc));
    return false;
}

ChildOutput RunForOutput(const std::string& program, const std::string& arguments, uint32_t timeoutMs,
                         size_t maxBytes) {
    static std::mutex oneAtATime;
    std::lock_guard<std::mutex> guard(oneAtATime);
    ChildOutput out;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        out.error = LastErrorCode();
        return out;
    }
    posix::Fd readEnd(fds[0]), writeEnd(fds[1]);
    std::vector<std::string> args = SplitCommandLine(arguments);
    args.insert(args.begin(), program);
    pid_t pid = 0;
    const int rc = Spawn(args, nullptr, writeEnd.get(), pid);
    writeEnd = posix::Fd();
    if (rc != 0) {
        out.error = posix::SeamCode(rc);
        return out;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    out.end = ChildEnd::Exited;
    char buffer[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            out.end = ChildEnd::TimedOut;
            break;
        }
        pollfd p{readEnd.get(), POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        const ssize_t n = read(readEnd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // every writer has closed its end
        if (out.output.size() + static_cast<size_t>(n) > maxBytes) {
            out.output.append(buffer, maxBytes - out.output.size());
            out.end = ChildEnd::TooLong;
            break;
        }
        out.output.append(buffer, static_cast<size_t>(n));
    }
    // Whatever it or its own children still do ends with the run.
    if (out.end != ChildEnd::Exited) kill(-pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (out.end == ChildEnd::Exited) {
        if (WIFEXITED(status)) {
            out.exitCode = static_cast<uint32_t>(WEXITSTATUS(status));
            // The exec failing in the child shows as 127 with nothing written.
        } else {
            out.exitCode = 128u + static_cast<uint32_t>(WTERMSIG(status));
        }
    }
    return out;
}

bool WriteStandardOutput(const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = write(1, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace platform::sys

namespace platform::proc {

namespace {

const std::string kProc = "/proc";

}  // namespace

std::optional<std::vector<ListedProcess>> ListProcesses() {
    // One pass over the folder: a process met before (same id, same inode)
    // keeps the start read then; only new ones have their stat read. Most of
    // an idle pass's cost was reading every process's stat every time.
    struct Known {
        uint64_t inode;
        ListedProcess listed;
    };
    static std::mutex lock;
    static std::unordered_map<uint32_t, Known> known;
    std::vector<uint64_t> inodes;
    const std::vector<uint32_t> pids = procfs::Pids(kProc, &inodes);
    std::lock_guard<std::mutex> guard(lock);
    std::unordered_map<uint32_t, Known> now;
    now.reserve(pids.size());
    std::vector<ListedProcess> out;
    for (size_t i = 0; i < pids.size() && out.size() < MaxProcessIds; ++i) {
        const uint32_t pid = pids[i];
        if (const auto it = known.find(pid); it != known.end() && inodes[i] != 0 && it->second.inode == inodes[i]) {
            out.push_back(it->second.listed);
            now.emplace(pid, it->second);
            continue;
        }
        ListedProcess p;
        p.pid = pid;
        uint32_t error = 0;
        const auto e = procfs::Read(kProc, pid, error, true);
        if (!e) continue;  // ended since the folder was listed
        if (e->started) {
            p.startListed = true;
            p.startTime = procfs::LocalDays(e->startSeconds);
        }
        out.push_back(p);
        now.emplace(pid, Known{inodes[i], p});
    }
    known.swap(now);
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<ProcessFacts> QueryProcess(uint32_t pid, uint32_t& openError) {
    const auto e = procfs::Read(kProc, pid, openError);
    if (!e) return std::nullopt;
    ProcessFacts f;
    f.handle = pid;
    f.imagePath = e->exe;
    f.startTime = e->started ? procfs::LocalDays(e->startSeconds) : 0;
    f.timesError = e->started ? 0 : 87;
    f.sessionId = e->session;
    return f;
}

std::optional<ProcessStart> QueryProcessStart(uint32_t pid, uint32_t& openError) {
    const auto e = procfs::Read(kProc, pid, openError, true);
    if (!e) return std::nullopt;
    ProcessStart s;
    s.startTime = e->started ? procfs::LocalDays(e->startSeconds) : 0;
    s.timesError = e->started ? 0 : 87;
    return s;
}

ImagePathQuery ImagePathQueryInUse() { return ImagePathQuery::FullImageName; }

// A process handle is the process's id: Linux has no handles to hold, and
// every call through one asks /proc or signals the id again.
ProcessHandle OpenProcessAllAccess(uint32_t pid) {
    if (pid == 0 || pid > 0x7FFFFFFFu || kill(static_cast<pid_t>(pid), 0) != 0) return 0;
    return pid;
}

void CloseProcess(ProcessHandle) {}

std::string ProcessImagePath(ProcessHandle process) {
    uint32_t error = 0;
    const auto e = procfs::Read(kProc, static_cast<uint32_t>(process), error);
    return e ? e->exe : std::string();
}

// Windows' privileges are Linux's capabilities, which a program holds from
// its start (the unit's) or not at all: enabling one answers whether the
// process holds what it gives; nothing is ever dropped.
PrivilegeOutcome SetOwnPrivilege(const std::string& name, bool enable) {
    static const std::pair<const char*, uint64_t> kCapabilities[] = {
        {"SeTakeOwnershipPrivilege", (1ull << 0) | (1ull << 3)},  // CAP_CHOWN, CAP_FOWNER
        {"SeRestorePrivilege", (1ull << 1) | (1ull << 3)},        // CAP_DAC_OVERRIDE, CAP_FOWNER
        {"SeBackupPrivilege", 1ull << 2},                         // CAP_DAC_READ_SEARCH
        {"SeDebugPrivilege", 1ull << 19},                         // CAP_SYS_PTRACE: others' programs in /proc
        {"SeShutdownPrivilege", 1ull << 22},                      // CAP_SYS_BOOT
    };
    PrivilegeOutcome out;
    uint64_t wanted = 0;
    for (const auto& [privilege, caps] : kCapabilities)
        if (name == privilege) wanted = caps;
    if (!wanted) {
        out.failedAt = PrivilegeStep::Lookup;
        out.error = 1313;  // no such privilege
        return out;
    }
    if (!enable) return out;
    uint64_t effective = 0;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("CapEff:", 0) == 0) effective = std::stoull(line.substr(7), nullptr, 16);
    if ((effective & wanted) != wanted) {
        out.failedAt = PrivilegeStep::Adjust;
        out.error = 1300;  // not all assigned
    }
    return out;
}

// Asked to end, then made to: SIGTERM, half the wait for the program to tidy
// up, then SIGKILL and the rest of the wait. The exit code is the signal's:
// Linux lets nobody choose another process's.
bool TerminateById(uint32_t pid, uint32_t /*exitCode*/, uint32_t waitMs) {
    if (pid == 0 || pid > 0x7FFFFFFFu || pid == static_cast<uint32_t>(getpid())) return false;
    const pid_t p = static_cast<pid_t>(pid);
    if (kill(p, SIGTERM) != 0) return false;
    auto gone = [&] {
        // Our own child is reaped; anyone else's is gone when kill finds nothing
        // (a zombie waiting for its parent counts as ended).
        if (waitpid(p, nullptr, WNOHANG) == p) return true;
        if (kill(p, 0) != 0) return errno == ESRCH;
        uint32_t error = 0;
        const auto e = procfs::Read(kProc, pid, error, true);
        if (e && e->state != 'Z' && e->state != 'X') return false;
        waitpid(p, nullptr, WNOHANG);  // ended since the first look: ours is reaped now
        return true;
    };
    const auto start = std::chrono::steady_clock::now();
    const auto soft = std::chrono::milliseconds(waitMs / 2), all = std::chrono::milliseconds(waitMs);
    bool killed = false;
    for (;;) {
        if (gone()) return true;
        const auto spent = std::chrono::steady_clock::now() - start;
        if (!killed && spent >= soft) {
            if (kill(p, SIGKILL) != 0) return errno == ESRCH;
            killed = true;
        }
        if (spent >= all) return false;
        usleep(10000);
    }
}

// Starting a program as a session's user belongs to the desktop's backend:
// until then it is refused with "not supported", and the callers log it as
// the system's refusal.
constexpr uint32_t ErrorNotSupported = 50;

StartInSessionResult StartAsProcessUser(ProcessHandle, const SessionStart&, uint32_t& startError) {
    startError = ErrorNotSupported;
    return StartInSessionResult::CantStart;
}

StartInSessionResult StartAsToken(sec::TokenHandle, const SessionStart&, uint32_t& startError) {
    startError = ErrorNotSupported;
    return StartInSessionResult::CantStart;
}

// logind's, never interactive; forcing apps closed goes past inhibitors as
// Windows' forced shutdown goes past applications that object.
bool ShutDownMachine(const ShutdownRequest& request) {
    return request.restart ? logind::Reboot(request.forceAppsClosed) : logind::PowerOff(request.forceAppsClosed);
}

}  // namespace platform::proc
