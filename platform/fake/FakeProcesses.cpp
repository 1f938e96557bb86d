/*
 * Answers process questions and records program starts against the shared fake world, each call
 * under its lock. Starts, terminations and shutdowns are appended to lists tests read back, and
 * staged flags make them fail. Queries, opens and terminations look processes up by pid in one
 * list; handles from OpenProcessAllAccess map to a pid until CloseProcess, and ProcessImagePath
 * and StartAsProcessUser resolve through that map, so a handle to a terminated process finds
 * nothing.
 */
#include "platform/Processes.h"

#include <cctype>

#include "platform/Errors.h"
#include "platform/fake/FakeWorld.h"

namespace platform::sys {

bool StartHidden(const std::string& commandLine) { return StartHidden(commandLine, {}); }

bool StartHidden(const std::string& commandLine, const std::vector<std::string>& environment) {
    fake::Locked w;
    if (w->startHiddenFails) return false;
    w->startedProcesses.push_back(commandLine);
    w->startedEnvironments.push_back(environment);
    return true;
}

bool StartProgram(const std::string& commandLine, std::string& error) {
    fake::Locked w;
    if (w->startProgramFails) {
        // Fails with the text of code 2, the same code RunForOutput gives a program it can't find;
        // success clears any earlier text.
        error = SystemErrorText(2);
        return false;
    }
    w->startedProcesses.push_back(commandLine);
    error.clear();
    return true;
}

// The timeout is ignored: a staged hang is reported as timed out at once.
ChildOutput RunForOutput(const std::string& program, const std::string& arguments, uint32_t timeoutMs,
                         size_t maxBytes) {
    (void)timeoutMs;
    std::function<fake::FakeChildRun(const std::string&)> run;
    {
        fake::Locked w;
        w->childRuns.push_back(program + " " + arguments);
        // Programs are found by lowercased name while childRuns keeps the caller's case; the
        // staged runner is copied out and called after the lock is released.
        std::string key = program;
        for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto it = w->childPrograms.find(key);
        if (it != w->childPrograms.end()) run = it->second;
    }
    ChildOutput out;
    if (!run) {
        out.error = 2;  // file not found
        return out;
    }
    const fake::FakeChildRun child = run(arguments);
    out.output = child.output;
    out.end = child.hangs ? ChildEnd::TimedOut : ChildEnd::Exited;
    out.exitCode = child.hangs ? 1 : child.exitCode;
    // Output over maxBytes is cut and overrides any other ending: maxBytes 4 and output "hello"
    // give "hell", TooLong and exit code 1.
    if (out.output.size() > maxBytes) {
        out.output.resize(maxBytes);
        out.end = ChildEnd::TooLong;
        out.exitCode = 1;
    }
    return out;
}

bool WriteStandardOutput(const std::string& bytes) {
    fake::Locked w;
    if (w->standardOutputFails) return false;
    w->standardOutput += bytes;
    return true;
}

}  // namespace platform::sys

namespace platform::proc {

using fake::Locked;

namespace {
fake::FakeProcess* Find(fake::World& w, uint32_t pid) {
    for (auto& p : w.processes)
        if (p.pid == pid) return &p;
    return nullptr;
}
}  // namespace

std::optional<std::vector<ListedProcess>> ListProcesses() {
    std::function<void()> after;
    std::vector<ListedProcess> list;
    {
        Locked w;
        if (w->enumerateProcessesFails) return std::nullopt;
        for (const auto& p : w->processes) {
            // At most MaxProcessIds entries are listed; with listWithoutStarts set, startListed is
            // false and startTime keeps its default.
            if (list.size() == MaxProcessIds) break;
            ListedProcess listed;
            listed.pid = p.pid;
            listed.startListed = !w->listWithoutStarts;
            if (listed.startListed) listed.startTime = p.startTime;
            listed.image = p.image;
            list.push_back(listed);
        }
        after = w->afterEnumerate;
    }
    // The afterEnumerate hook runs after the lock is released, so it can change the world between
    // this listing and whatever the caller queries next.
    if (after) after();
    return list;
}

ImagePathQuery ImagePathQueryInUse() {
    // Major version 6 or later uses the full image name query; earlier versions read the first
    // module.
    return Locked()->version.major >= 6 ? ImagePathQuery::FullImageName : ImagePathQuery::FirstModule;
}

std::optional<ProcessFacts> QueryProcess(uint32_t pid, uint32_t& openError) {
    Locked w;
    const fake::FakeProcess* p = Find(*w, pid);
    if (!p || !p->openable) {
        openError = 87;  // the invalid-parameter answer of a process that is gone
        return std::nullopt;
    }
    ++w->processQueries;
    ProcessFacts facts;
    // Handle numbers come from the same counter as OpenProcessAllAccess but aren't entered in
    // processHandles, so CloseProcess and ProcessImagePath don't know them.
    facts.handle = w->nextHandle++;
    facts.imagePath = p->path;
    facts.timesError = p->timesError;
    facts.startTime = p->timesError ? 0 : p->startTime;
    facts.sessionId = p->sessionId;
    return facts;
}

std::optional<ProcessStart> QueryProcessStart(uint32_t pid, uint32_t& openError) {
    Locked w;
    const fake::FakeProcess* p = Find(*w, pid);
    if (!p || !p->openable) {
        openError = 87;
        return std::nullopt;
    }
    ++w->startQueries;
    ProcessStart start;
    start.timesError = p->timesError;
    start.startTime = p->timesError ? 0 : p->startTime;
    return start;
}

ProcessHandle OpenProcessAllAccess(uint32_t pid) {
    Locked w;
    const fake::FakeProcess* p = Find(*w, pid);
    if (!p || !p->openable) return 0;
    const uintptr_t h = w->nextHandle++;
    w->processHandles[h] = pid;
    return h;
}

void CloseProcess(ProcessHandle process) { Locked()->processHandles.erase(process); }

std::string TokenUserAccount(sec::TokenHandle token) {
    Locked w;
    auto it = w->tokenUsers.find(token);
    if (it == w->tokenUsers.end() || it->second.empty()) ThrowSystemError(5);
    return it->second;
}

PrivilegeOutcome SetOwnPrivilege(const std::string& name, bool enable) {
    Locked w;
    // A staged missing privilege fails at the Adjust step and records no change; any other is
    // recorded with its enable flag.
    if (w->missingPrivileges.count(name)) return {PrivilegeStep::Adjust, 1300};
    w->privilegeChanges.emplace_back(name, enable);
    return {};
}

bool TerminateById(uint32_t pid, uint32_t, uint32_t) {
    Locked w;
    fake::FakeProcess* p = Find(*w, pid);
    // The last two arguments are ignored. A terminated process is recorded and erased at the index
    // the pointer's offset gives, so later lookups of its pid fail.
    if (!p || !p->openable || !p->terminable) return false;
    w->terminated.push_back(pid);
    w->processes.erase(w->processes.begin() + (p - w->processes.data()));
    return true;
}

// https://learn.microsoft.com/windows/win32/api/winreg/nf-winreg-initiatesystemshutdownexw
bool ShutDownMachine(const ShutdownRequest& request) {
    // Returns true whether or not the shutdown is refused; only a shutdown that goes ahead is
    // recorded.
    Locked w;
    // Without forcing, a program with unsaved work gets its chance to refuse.
    if (w->unsavedWork && !request.forceAppsClosed) return true;
    w->machineExits.push_back({request.restart, (request.reason & ReasonPlannedFlag) != 0, request.reason});
    return true;
}

std::string ProcessImagePath(ProcessHandle process) {
    Locked w;
    auto h = w->processHandles.find(process);
    const fake::FakeProcess* p = h == w->processHandles.end() ? nullptr : Find(*w, h->second);
    return p ? p->path : std::string();
}

StartInSessionResult StartAsProcessUser(ProcessHandle process, const SessionStart& start, uint32_t& startError) {
    Locked w;
    auto h = w->processHandles.find(process);
    const fake::FakeProcess* p = h == w->processHandles.end() ? nullptr : Find(*w, h->second);
    if (!p) return StartInSessionResult::CantOpenProcess;
    // Checks run in order: an open handle, a system token when uiAccess is asked, the staged
    // UI-access refusal, then the staged start failure; the first that trips decides the result.
    if (start.uiAccess && p->tokenSid != sec::LocalSystemSid) return StartInSessionResult::NotSystemToken;
    if (start.uiAccess && w->uiAccessRefused) {
        startError = 1314;  // a required privilege is not held
        return StartInSessionResult::CantSetUiAccess;
    }
    if (w->startAsUserFails) {
        startError = 2;
        return StartInSessionResult::CantStart;
    }
    w->startedAsUser.push_back({p->pid, start.appPath, start.commandLine, start.desktop, start.uiAccess, p->tokenSid});
    return StartInSessionResult::Started;
}

StartInSessionResult StartAsToken(sec::TokenHandle token, const SessionStart& start, uint32_t& startError) {
    Locked w;
    if (!w->tokens.count(token)) return StartInSessionResult::CantDuplicateToken;
    const auto sid = w->tokenSids.find(token);
    // A token with no staged SID gets an empty user, which can't pass the uiAccess check; records
    // carry pid 0 as no process is involved.
    const std::string user = sid == w->tokenSids.end() ? std::string() : sid->second;
    if (start.uiAccess && user != sec::LocalSystemSid) return StartInSessionResult::NotSystemToken;
    if (start.uiAccess && w->uiAccessRefused) {
        startError = 1314;
        return StartInSessionResult::CantSetUiAccess;
    }
    if (w->startAsUserFails) {
        startError = 2;
        return StartInSessionResult::CantStart;
    }
    w->startedAsUser.push_back({0, start.appPath, start.commandLine, start.desktop, start.uiAccess, user});
    return StartInSessionResult::Started;
}

}  // namespace platform::proc
