#pragma once
// Processes: starting programs, snapshots, privileges, ending processes and
// the machine's power. Failures answer false, 0 or nullopt; only the calls
// that say so raise SystemError.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Security.h"

namespace platform::sys {

// Starts a program hidden, without waiting. Returns false when it could not start.
bool StartHidden(const std::string& commandLine);
// The same with the caller's environment but for the variables given here
// ("NAME=value"; names in any letter case), which replace or add to it.
bool StartHidden(const std::string& commandLine, const std::vector<std::string>& environment);
// Starts a program with normal priority and the caller's show-window state,
// inheriting no handles, without waiting. False when it could not start;
// error then holds the system's text for why.
bool StartProgram(const std::string& commandLine, std::string& error);

// How running a program for its output ended.
enum class ChildEnd { Exited, CantStart, TimedOut, TooLong };
struct ChildOutput {
    ChildEnd end = ChildEnd::CantStart;
    uint32_t exitCode = 0;  // when it exited
    uint32_t error = 0;     // the system's error when it couldn't start
    std::string output;     // what it wrote, at most maxBytes
};
// Runs "\"program\" arguments" hidden, with its standard output into a pipe
// (one run at a time; the pipe's end is the only handle the child inherits),
// reading what it writes until it ends. A child
// still running after timeoutMs, or writing more than maxBytes, is ended and
// waited for; nothing it started is left waiting on the caller.
ChildOutput RunForOutput(const std::string& program, const std::string& arguments, uint32_t timeoutMs,
                         size_t maxBytes);
// Writes to the program's standard output; false when it has none or the write fails.
bool WriteStandardOutput(const std::string& bytes);

}  // namespace platform::sys

namespace platform::proc {

using ProcessHandle = sec::ProcessHandle;

// At most this many processes come back from one listing.
constexpr size_t MaxProcessIds = 4096;
// One process of the system's list. The list carries each start where the
// system gives it with the ids (one call for all, instead of opening each
// process): startListed says so, and startTime is then what QueryProcess gives.
struct ListedProcess {
    uint32_t pid = 0;
    bool startListed = false;
    double startTime = 0;
    // Changes when the process goes on to run another program (Linux's exec:
    // same id, same start, another image); 0 where a process runs one program
    // all its life (Windows).
    uint64_t image = 0;
};
// nullopt when the listing fails.
std::optional<std::vector<ListedProcess>> ListProcesses();

// What a snapshot records of one process.
struct ProcessFacts {
    uintptr_t handle = 0;       // the handle it was queried through, already closed
    std::string imagePath;      // as the system gives it; empty when unreadable
    double startTime = 0;       // local date-time; 0 for a zero creation time
    uint32_t timesError = 0;    // non-zero when the process times couldn't be read
    uint32_t sessionId = 0;
};
// nullopt when the process can't be opened for query; openError holds why.
std::optional<ProcessFacts> QueryProcess(uint32_t pid, uint32_t& openError);
// The start of a process only, through the same opening as QueryProcess:
// what a later snapshot needs to tell a process it has described before.
struct ProcessStart {
    double startTime = 0;       // as QueryProcess gives it
    uint32_t timesError = 0;
};
std::optional<ProcessStart> QueryProcessStart(uint32_t pid, uint32_t& openError);
// How QueryProcess reads an image path on this system: the full-image-name
// query (Vista and later, the process opened for limited query only) or the
// file name of its first module (earlier Windows).
enum class ImagePathQuery { FullImageName, FirstModule };
ImagePathQuery ImagePathQueryInUse();

// Opens a process with all access rights; 0 when it can't.
ProcessHandle OpenProcessAllAccess(uint32_t pid);
void CloseProcess(ProcessHandle process);
// "domain\account" of the token's user. Raises SystemError when the token
// can't be read or its user has no account name.
std::string TokenUserAccount(sec::TokenHandle token);

// Enables or disables one privilege in the agent's own token.
enum class PrivilegeStep { Done, OpenToken, Lookup, Adjust };
struct PrivilegeOutcome {
    PrivilegeStep failedAt = PrivilegeStep::Done;
    uint32_t error = 0;
    bool ok() const { return failedAt == PrivilegeStep::Done; }
};
PrivilegeOutcome SetOwnPrivilege(const std::string& name, bool enable);

// Opens the process for termination only, ends it with exitCode and waits up
// to waitMs for it to go. False when it couldn't be opened or ended.
bool TerminateById(uint32_t pid, uint32_t exitCode, uint32_t waitMs);

// The machine's shutdown, as a program without a desktop asks for it: now,
// with no warning shown. Reasons are the system's shutdown reason codes.
constexpr uint32_t ReasonPlannedFlag = 0x80000000;
// "Application: Maintenance (Planned)".
constexpr uint32_t ReasonPlannedMaintenance = ReasonPlannedFlag | 0x00040000 | 0x00000001;
struct ShutdownRequest {
    bool restart = false;          // else power off
    bool forceAppsClosed = true;   // unsaved work is lost rather than keeping the machine up
    uint32_t reason = ReasonPlannedMaintenance;
};
// False when the system refused it (no shutdown privilege, one already under way).
bool ShutDownMachine(const ShutdownRequest& request);

// The interactive window station's desktop, where a program started in a
// user's session must be put: left unnamed, a service's child lands on the
// service's own station, which nobody sees.
constexpr const char* InteractiveDesktop = "winsta0\\default";

// The image path of an open process, read as QueryProcess reads it; empty
// when unreadable.
std::string ProcessImagePath(ProcessHandle process);

// How starting a program in another session as a process's user ended.
// CantSetUiAccess: the token copy refused UI access (startError says why), so
// nothing started: the program would have run without what it was asked with.
enum class StartInSessionResult {
    Started,
    CantOpenProcess,
    CantOpenToken,
    CantDuplicateToken,
    NotSystemToken,
    CantSetUiAccess,
    CantStart
};
struct SessionStart {
    std::string appPath, commandLine;
    std::string desktop;  // "station\\desktop" it starts on; empty: the caller's
    bool uiAccess = false;  // given only to a LocalSystem token (else NotSystemToken, nothing starts)
    uint32_t waitForEndMs = 0;
};
// Starts appPath with the command line "\"appPath\" commandLine" under a
// primary copy of the token of the open process, shown normally, with the
// environment of the token's user (as their logon made it, not the caller's)
// and the program's own folder as its current folder; then waits up to
// waitForEndMs for the program to end. startError holds the system error of a
// failed start (CantStart also when the user's environment can't be made).
StartInSessionResult StartAsProcessUser(ProcessHandle process, const SessionStart& start, uint32_t& startError);
// The same under a primary copy of an open token (such as a session's user
// token); CantDuplicateToken when no copy can be made.
StartInSessionResult StartAsToken(sec::TokenHandle token, const SessionStart& start, uint32_t& startError);

}  // namespace platform::proc
