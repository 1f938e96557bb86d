// Processes from /proc, programs started with fork and exec, ending by
// SIGTERM then SIGKILL. What needs a user's desktop (tokens, starts in a
// session, the machine's power) comes with the desktop's backend.
#include "platform/Processes.h"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <sys/socket.h>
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
#include <optional>
#include <set>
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

namespace {

// The kernel's process events (the proc connector): forks, execs and exits of
// processes (threads' are passed by) as they happen. While none comes, the
// last listing still holds and a pass reads nothing of /proc. Only root in
// the first network namespace may listen; elsewhere (a test's namespace, a
// kernel without it) every pass reads /proc, as it does after events were lost.
class ProcEvents {
public:
    ProcEvents() {
        posix::Fd fd(socket(PF_NETLINK, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_CONNECTOR));
        if (!fd) return;
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = CN_IDX_PROC;
        if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return;
        // A header, the connector's message and the operation, laid out as the kernel reads them.
        alignas(nlmsghdr) char listen[NLMSG_LENGTH(sizeof(cn_msg) + sizeof(uint32_t))] = {};
        auto* header = reinterpret_cast<nlmsghdr*>(listen);
        header->nlmsg_len = sizeof listen;
        header->nlmsg_type = NLMSG_DONE;
        header->nlmsg_pid = static_cast<uint32_t>(getpid());
        auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
        message->id.idx = CN_IDX_PROC;
        message->id.val = CN_VAL_PROC;
        message->len = sizeof(uint32_t);
        const uint32_t op = PROC_CN_MCAST_LISTEN;
        std::memcpy(message->data, &op, sizeof op);
        if (send(fd.get(), listen, sizeof listen, 0) != static_cast<ssize_t>(sizeof listen)) return;
        fd_ = std::move(fd);
    }
    bool Listening() const { return static_cast<bool>(fd_); }

    // What came since the last call: whether any process started, ended or
    // ran another program (true when that can't be known), which ran another
    // and which ended.
    bool Take(std::set<uint32_t>& execed, std::set<uint32_t>& exited) {
        if (!fd_) return true;
        bool changed = false;
        alignas(nlmsghdr) char buffer[8192];
        for (int turns = 0; turns < 256; ++turns) {
            const ssize_t n = recv(fd_.get(), buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return changed;
            if (n <= 0) return true;  // lost events (ENOBUFS) or worse: read /proc
            int left = static_cast<int>(n);
            for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
                if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_OVERRUN) return true;
                const auto* message = static_cast<const cn_msg*>(NLMSG_DATA(h));
                if (h->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_event))) continue;
                // The event lies 4 bytes past an 8-byte boundary: read into one of its own.
                proc_event copy{};
                std::memcpy(&copy, message->data, sizeof copy);
                const proc_event* event = &copy;
                switch (event->what) {
                    case proc_event::PROC_EVENT_FORK:
                        if (event->event_data.fork.child_pid == event->event_data.fork.child_tgid) changed = true;
                        break;
                    case proc_event::PROC_EVENT_EXEC:
                        execed.insert(static_cast<uint32_t>(event->event_data.exec.process_tgid));
                        changed = true;
                        break;
                    case proc_event::PROC_EVENT_EXIT:
                        if (event->event_data.exit.process_pid == event->event_data.exit.process_tgid) {
                            exited.insert(static_cast<uint32_t>(event->event_data.exit.process_pid));
                            changed = true;
                        }
                        break;
                    default: break;
                }
            }
        }
        return true;  // more than a pass can read: read /proc
    }

private:
    posix::Fd fd_;
};

// A process's image: its name, which an exec changes, and how many execs the
// events saw.
uint64_t ImageOf(const std::string& name, uint32_t execs) {
    return (std::hash<std::string>{}(name) | 1u) + (uint64_t{execs} << 48);
}

}  // namespace

std::optional<std::vector<ListedProcess>> ListProcesses() {
    // A process met before (same id, same folder inode: /proc gives a new
    // process a new inode) keeps the start read then; only new ones, and
    // ones that ran another program, have their stat read. With the kernel's
    // events, a pass with none reads nothing at all; without them every known
    // process's stat is still read, since only that shows an exec. An ended
    // process (a zombie its parent hasn't reaped) is not listed.
    struct Known {
        uint64_t inode;
        uint32_t execs;
        ListedProcess listed;
    };
    static std::mutex lock;
    static std::unordered_map<uint32_t, Known> known;
    static std::optional<ProcEvents> events;
    static std::vector<ListedProcess> last;
    // Processes whose end the events told, by id, with their folder's inode
    // when known (0 when not): listed no more, and /proc read each pass until
    // their parents reap them (which makes no event).
    static std::unordered_map<uint32_t, uint64_t> ended;
    static std::chrono::steady_clock::time_point lastRead;
    std::lock_guard<std::mutex> guard(lock);
    if (!events) events.emplace();
    std::set<uint32_t> execed, exited;
    const bool changed = events->Take(execed, exited);
    for (uint32_t pid : exited) {
        const auto it = known.find(pid);
        ended[pid] = it == known.end() ? 0 : it->second.inode;
    }
    if (ended.size() > MaxProcessIds) ended.clear();  // the minute's full read sorts them out
    const auto now = std::chrono::steady_clock::now();
    // Once a minute /proc is read whatever the events said.
    if (events->Listening() && !changed && ended.empty() && !last.empty() && now - lastRead < std::chrono::seconds(60))
        return last;
    lastRead = now;
    std::vector<uint64_t> inodes;
    const std::vector<uint32_t> pids = procfs::Pids(kProc, &inodes);
    std::unordered_map<uint32_t, Known> fresh;
    fresh.reserve(pids.size());
    std::unordered_map<uint32_t, uint64_t> stillEnded;
    std::vector<ListedProcess> out;
    for (size_t i = 0; i < pids.size() && out.size() < MaxProcessIds; ++i) {
        const uint32_t pid = pids[i];
        const auto it = known.find(pid);
        const bool same = it != known.end() && inodes[i] != 0 && it->second.inode == inodes[i];
        const auto gone = ended.find(pid);
        if (gone != ended.end() && gone->second != 0 && gone->second == inodes[i]) {
            stillEnded.insert(*gone);  // the very process that ended, not yet reaped
            continue;
        }
        if (same && events->Listening() && !execed.count(pid) && gone == ended.end()) {
            out.push_back(it->second.listed);
            fresh.emplace(pid, it->second);
            continue;
        }
        uint32_t error = 0;
        const auto e = procfs::Read(kProc, pid, error, true);
        if (!e) continue;  // ended since the folder was listed
        if (e->state == 'Z' || e->state == 'X') {
            if (gone != ended.end()) stillEnded.emplace(pid, inodes[i]);
            continue;
        }
        const uint32_t execs = (same ? it->second.execs : 0) + (execed.count(pid) ? 1 : 0);
        ListedProcess p;
        p.pid = pid;
        if (e->started) {
            p.startListed = true;
            p.startTime = same && it->second.listed.startListed ? it->second.listed.startTime
                                                                 : procfs::LocalDays(e->startSeconds);
        }
        p.image = ImageOf(e->name, execs);
        out.push_back(p);
        fresh.emplace(pid, Known{inodes[i], execs, p});
    }
    known.swap(fresh);
    ended.swap(stillEnded);
    last = out;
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
