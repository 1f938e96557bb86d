/*
 * Power and session actions for the service: finding the active session, logging it off,
 * restarting or shutting down the machine, and starting or stopping the helper programs shown in a
 * user's session. A start inside a session goes through a process already running there. That is
 * either the session user's token, or the session's system logon process, checked by image path
 * and token owner before use. For the session-length notifier it is the user's shell process.
 * Notifier starts run on a shared worker set so each can wait out its delay, and StopSLNotifiers
 * cuts those waits short and joins them.
 */
#include "sessions/PowerUtils.h"

#include <chrono>
#include <thread>

#include "common/Logger.h"
#include "platform/NamedEvents.h"
#include "common/Utils.h"
#include "common/WorkerSet.h"
#include "platform/AsciiCase.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/Processes.h"
#include "platform/Sessions.h"
#include "platform/SystemInfo.h"

namespace qz {

// Scans every session and keeps the id of the last one in active state, so with several active
// sessions the later one in the enumeration wins. No session list, no active session or a thrown
// error all give NoSession.
uint32_t TPowerUtils::GetActiveSessionId() {
    uint32_t id = NoSession;
    try {
        auto sessions = platform::wts::EnumerateSessions();
        if (!sessions) return NoSession;
        for (const auto& s : *sessions)
            if (s.state == platform::wts::StateActive) id = s.id;
    } catch (...) {
        return NoSession;
    }
    return id;
}

// Logs off the given session; the result is the platform call's success flag.
bool TPowerUtils::LogOffComputer(uint32_t SessionId) { return platform::wts::LogoffSession(SessionId); }

// Logs off whichever session GetActiveSessionId picks; false when there is none.
bool TPowerUtils::LogOffComputer() {
    TLogger::Fine("Try to logoff");
    const uint32_t id = GetActiveSessionId();
    if (id == NoSession) {
        TLogger::Fine("No active user session");
        return false;
    }
    return LogOffComputer(id);
}

bool TPowerUtils::RestartComputer() { return ExitWindows(true); }
bool TPowerUtils::ShutdownComputer() { return ExitWindows(false); }

// Takes the shutdown privilege for this process, then asks for a forced restart or shutdown. A
// failed privilege step is only logged, naming the step and the error. The request still goes
// ahead, so the caller gets the shutdown call's own result.
bool TPowerUtils::ExitWindows(bool restart) {
    using platform::proc::PrivilegeStep;
    const auto outcome = platform::proc::SetOwnPrivilege("SeShutdownPrivilege", true);
    if (!outcome.ok()) {
        // Maps the failed step to the name of the system call it stands for, so the log names the
        // call that failed.
        const char* step = outcome.failedAt == PrivilegeStep::OpenToken ? "OpenProcessToken"
                           : outcome.failedAt == PrivilegeStep::Lookup  ? "LookupPrivilegeValue"
                                                                        : "AdjustTokenPrivileges";
        TLogger::Info(std::string("ExitWindows::") + step + " error " + std::to_string(outcome.error) + " " +
                      platform::SystemErrorText(outcome.error));
    }
    // The line administrators' log searches know, whichever call does the exit.
    TLogger::Fine("Calling ExitWindowsEx");
    // Programs are closed by force, or one with unsaved work keeps the
    // machine up; the reason makes the system log it as planned maintenance.
    platform::proc::ShutdownRequest request;
    request.restart = restart;
    request.forceAppsClosed = true;
    request.reason = platform::proc::ReasonPlannedMaintenance;
    return platform::proc::ShutDownMachine(request);
}

namespace {

// The session's logon process as the system runs it: its image is the
// system's own winlogon.exe and its token's user is the system account. A
// program of that name started by a user passes neither.
bool IsSystemLogonProcess(platform::proc::ProcessHandle process) {
    // The expected image is winlogon.exe in the system folder; both paths are compared
    // lower-cased, as ASCII.
    const std::string image = platform::sys::SystemDir() + "\\winlogon.exe";
    if (platform::AsciiLower(platform::proc::ProcessImagePath(process)) != platform::AsciiLower(image)) return false;
    // A token that can't be opened for query counts as not the system's, as does a token of any
    // other user.
    const auto token = platform::sec::OpenProcessTokenForQuery(process);
    if (!token) return false;
    // The token is closed before returning, whatever its owner.
    const bool system = platform::sec::TokenUserSid(token) == platform::sec::LocalSystemSid;
    platform::sec::CloseToken(token);
    return system;
}

}  // namespace

// Starts a program in the session through its system logon process, with UI access, on the
// interactive desktop. Each winlogon.exe of the session is opened and checked, and one that can't
// be opened or fails the check is skipped with a warning. The first that passes decides the
// result, whether or not the start succeeds. The result is false when none passes or the process
// list can't be had.
bool TApplicationUtils::StartApplication(uint32_t SessionId, const std::string& AppPath,
                                         const std::string& CommandLine) {
    const auto processes = platform::wts::EnumerateProcesses();
    if (!processes) return false;
    for (const auto& p : *processes) {
        if (p.sessionId != SessionId || platform::AsciiLower(p.name) != "winlogon.exe") continue;
        using R = platform::proc::StartInSessionResult;
        // Checked and started through one handle, so the process can't change under the check.
        const auto process = platform::proc::OpenProcessAllAccess(p.pid);
        if (!process) {
            TLogger::Warning("Start UI module: can not open process");
            continue;
        }
        if (!IsSystemLogonProcess(process)) {
            platform::proc::CloseProcess(process);
            TLogger::Warning("Start UI module: process " + std::to_string(p.pid) + " is not the system's winlogon.exe");
            continue;
        }
        platform::proc::SessionStart start;
        start.appPath = AppPath;
        start.commandLine = CommandLine;
        start.desktop = platform::proc::InteractiveDesktop;
        start.uiAccess = true;
        uint32_t startError = 0;
        const R outcome = platform::proc::StartAsProcessUser(process, start, startError);
        // The handle is closed right after the start, before the outcome is logged.
        platform::proc::CloseProcess(process);
        switch (outcome) {
            case R::Started: TLogger::Finest("Start UI module: all right"); break;
            case R::CantOpenProcess: TLogger::Warning("Start UI module: can not open process"); break;
            case R::CantOpenToken: TLogger::Warning("Start UI module: can not open token"); break;
            case R::CantDuplicateToken: TLogger::Warning("Start UI module: can not duplicate token"); break;
            case R::NotSystemToken: TLogger::Warning("Start UI module: not the system's token"); break;
            case R::CantSetUiAccess:
                TLogger::Warning("Start UI module: can not give the program UI access " +
                                 platform::SystemErrorText(startError));
                break;
            case R::CantStart:
                TLogger::Warning("Start UI module: can not start process " + platform::SystemErrorText(startError));
                break;
        }
        // The session has one logon process: the first accepted is the one.
        return outcome == R::Started;
    }
    return false;
}

// Starts the program under the session user's own token, without UI access. When the session has
// no user token, it falls back to StartApplication and the logon process. Any other token error is
// logged and gives false.
bool TApplicationUtils::StartAsSessionUser(uint32_t SessionId, const std::string& AppPath,
                                           const std::string& CommandLine) {
    platform::sec::TokenHandle token = 0;
    try {
        token = platform::wts::QueryUserToken(SessionId);
    } catch (const platform::SystemError& e) {
        if (e.code() == platform::ErrorNoToken) return StartApplication(SessionId, AppPath, CommandLine);
        TLogger::Warning("Start UI module: can not get the user's token " + platform::SystemErrorText(e.code()));
        return false;
    }
    platform::proc::SessionStart start;
    start.appPath = AppPath;
    start.commandLine = CommandLine;
    start.desktop = platform::proc::InteractiveDesktop;
    uint32_t startError = 0;
    using R = platform::proc::StartInSessionResult;
    const R outcome = platform::proc::StartAsToken(token, start, startError);
    // The token from QueryUserToken is owned here and closed once the start has been tried.
    platform::sec::CloseToken(token);
    switch (outcome) {
        case R::Started: TLogger::Finest("Start UI module: all right"); break;
        case R::CantStart:
            TLogger::Warning("Start UI module: can not start process " + platform::SystemErrorText(startError));
            break;
        // Every failure other than the start itself is logged with this one message.
        default: TLogger::Warning("Start UI module: can not duplicate token"); break;
    }
    return outcome == R::Started;
}

// Terminates each listed process whose path, compared lower-cased, is the messenger or notifier
// program in this module's own folder; copies elsewhere are left running.
void TApplicationUtils::StopApplication(const TProcessList& processes) {
    const std::string folder = ExtractFilePath(platform::sys::ModulePath());
    const std::string messenger = platform::AsciiLower(folder + MessengerExe);
    const std::string notifier = platform::AsciiLower(folder + NotifierExe);
    for (const auto& p : processes) {
        const std::string path = platform::AsciiLower(p.FProcessPath);
        if (path == messenger || path == notifier) TBeholder::ProcessTerminate(p.FPId);
    }
}

// Stops the UI programs only from Windows 8 on; older systems, or a failed version check, give
// false and touch nothing. The elapsed time, taken from the tick count, is logged.
bool TApplicationUtils::StopUI() {
    try {
        if (!IsWin8OrNewer()) return false;
    } catch (...) {
        return false;
    }
    const auto start = platform::sys::TickCountMs();
    StopApplication(TBeholder::GetProcessList());
    TLogger::Fine("StopUI time - " + std::to_string(platform::sys::TickCountMs() - start));
    return true;
}

namespace {
// The display starts' threads: each waits out its delay, cut short at stop.
TWorkerSet& NotifierStarts() {
    // Built on first use and shared by every notifier start, so StopSLNotifiers reaches all
    // pending ones.
    static TWorkerSet set(4);
    return set;
}
}  // namespace

// Hands the notifier start to a worker thread so the caller doesn't wait out the delay. A
// DisableSLNotifier registry value of "1" turns the notifier off.
void TApplicationUtils::StartSLNotifier(uint32_t SessionLength, uint32_t Delay, uint32_t SessionId) {
    if (TUtils::ReadRegistryKey("DisableSLNotifier") == "1") return;
    const bool started = NotifierStarts().Start([=] {
        // An exception is caught and logged here, so it ends only this start.
        try {
            RunSLNotifier(SessionLength, Delay, SessionId);
        } catch (const std::exception& e) {
            TLogger::Warning(std::string("Start SL notifier: ") + e.what());
        }
    });
    if (!started) TLogger::Warning("Start SL notifier: no thread for it");
}

// Cuts short every notifier's delay and waits for their threads to end.
void TApplicationUtils::StopSLNotifiers() { NotifierStarts().StopAndJoin(); }

// Runs on a worker thread: waits Delay seconds, then starts the notifier in each shell process of
// the session, passing the time left in the session.
void TApplicationUtils::RunSLNotifier(uint32_t SessionLength, uint32_t Delay, uint32_t SessionId) {
    const std::string program = ExtractFilePath(platform::sys::ModulePath()) + NotifierExe;
    // Computed signed so a delay past the session length gives a negative count, not a wrapped
    // one: SessionLength 600 and Delay 900 give "-300".
    const std::string argument = std::to_string(static_cast<int64_t>(SessionLength) - static_cast<int64_t>(Delay));
    // Nothing is started for NoSession, before any wait.
    if (SessionId == TPowerUtils::NoSession) return;
    std::string shell = TBeholder::GetShellProcessName();
    // Keeps the file name after the last slash or backslash. With neither, find_last_of gives
    // npos, and npos + 1 is 0, so the whole name is kept.
    shell = platform::AsciiLower(shell.substr(shell.find_last_of("\\/") + 1));
    // Delay is in seconds. A false from Sleep means the set was stopped during the wait, and
    // nothing is started.
    if (Delay > 0 && !NotifierStarts().Sleep(Delay * 1000)) return;
    const auto processes = platform::wts::EnumerateProcesses();
    bool found = false;
    // A failed process list reads as empty, which ends in the not-found log.
    for (const auto& p : processes.value_or(std::vector<platform::wts::ProcessEntry>{})) {
        // There is no break after a match: every shell process of the session gets its own
        // notifier.
        if (p.sessionId != SessionId || platform::AsciiLower(p.name) != shell) continue;
        found = true;
        uint32_t startError = 0;
        using R = platform::proc::StartInSessionResult;
        // Started under the shell user's own token, without UI access, with
        // the default security; waits up to 8 s for the display to finish.
        platform::proc::SessionStart start;
        start.appPath = program;
        start.commandLine = argument;
        start.desktop = platform::proc::InteractiveDesktop;
        start.waitForEndMs = 8000;
        const auto process = platform::proc::OpenProcessAllAccess(p.pid);
        // A process that can't be opened is reported as CantOpenProcess without trying the start.
        const R outcome = process ? platform::proc::StartAsProcessUser(process, start, startError) : R::CantOpenProcess;
        platform::proc::CloseProcess(process);
        switch (outcome) {
            case R::Started:
                // Signals the session's event, named by the prefix followed by the session id;
                // session 3 gives the prefix then "3".
                platform::sys::PulseExistingNamedEvent(NotifierEventPrefix + std::to_string(SessionId));
                TLogger::Finest("Start SL notifier: all right");
                break;
            case R::CantOpenProcess: TLogger::Warning("Start SL notifier: can not open process"); break;
            case R::CantOpenToken: TLogger::Warning("Start SL notifier: can not open token"); break;
            case R::CantDuplicateToken: TLogger::Warning("Start SL notifier: can not duplicate token"); break;
            case R::NotSystemToken:
            case R::CantSetUiAccess: break;  // never asked: the display has no UI access
            case R::CantStart:
                TLogger::Warning("Start SL notifier: can not start process " + platform::SystemErrorText(startError));
                break;
        }
    }
    if (!found) TLogger::Fine("Shell not found");
}

}  // namespace qz
