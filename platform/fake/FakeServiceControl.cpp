#include "platform/Errors.h"
#include "platform/fake/FakeWorld.h"

namespace platform::scm {

namespace {

using fake::Locked;

// The reference points into the services map and stays valid only while the caller holds the lock
// and the entry is not erased.
fake::FakeService& Find(fake::World& w, const std::string& name) {
    auto it = w.services.find(AsciiLower(name));
    if (it == w.services.end()) ThrowSystemError(1060);
    return it->second;
}

}  // namespace

uint32_t RunDispatcher(const std::vector<DispatchEntry>& table) {
    // The dispatcher is copied under the lock and called after the lock is released, so other
    // threads can reach the world while the script runs.
    std::function<uint32_t(const std::vector<DispatchEntry>&)> d;
    {
        Locked w;
        d = w->dispatcher;
        // With no scripted dispatcher, nothing runs and the staged error code is answered.
        if (!d) return w->dispatcherError;
    }
    return d(table);
}

// Only one handler is kept: a later registration replaces the earlier one and its name. The status
// handle is always 1, and SetStatus ignores it.
StatusHandle RegisterControlHandler(const std::string& serviceName, ControlHandler handler) {
    Locked w;
    if (w->registerHandlerFails) ThrowSystemError(1063);
    w->controlHandler = std::move(handler);
    w->controlHandlerName = serviceName;
    return 1;
}

// https://learn.microsoft.com/windows/win32/api/winsvc/ns-winsvc-service_failure_actions_flag
uint32_t SetStatus(StatusHandle, const StatusReport& report) {
    Locked w;
    w->statusReports.push_back(report);
    // A service that stops with an error code is a failure to the manager
    // only when its failure actions flag is set; a process that dies always is.
    auto it = w->services.find(AsciiLower(w->controlHandlerName));
    // Example: a report of StateStopped with exit code 5, for a service whose flag is set and
    // which has one action, queues the service's configured name. An exit code of 0, an unset
    // flag, an empty action list or an unregistered handler name queues nothing.
    if (report.currentState == StateStopped && report.win32ExitCode != 0 && it != w->services.end() &&
        it->second.failureActionsOnNonCrash && !it->second.failureActions.empty())
        w->failureActionsQueued.push_back(it->second.config.name);
    return 0;
}

void NotifyAlive() {
    Locked w;
    w->alivePings++;
}

uint32_t CreateService(const ServiceConfig& config) {
    Locked w;
    // A name that differs only in case counts as a duplicate.
    if (w->services.count(AsciiLower(config.name))) ThrowSystemError(1073);
    w->services[AsciiLower(config.name)].config = config;
    // Answers 1 when the config asks for a tag and 0 otherwise.
    return config.tagId ? 1 : 0;
}

void DeleteService(const std::string& name) {
    Locked w;
    // Looking the name up first makes an unknown name throw instead of silently erasing nothing.
    Find(*w, name);
    w->services.erase(AsciiLower(name));
}

void SetDescription(const std::string& name, const std::string& description) {
    Locked w;
    Find(*w, name).description = description;
}

void SetFailureActions(const std::string& name, uint32_t resetPeriodSec, const std::vector<FailureAction>& actions) {
    Locked w;
    auto& s = Find(*w, name);
    s.resetPeriod = resetPeriodSec;
    s.failureActions = actions;
}

void SetFailureActionsOnNonCrashFailures(const std::string& name, bool enabled) {
    Locked w;
    Find(*w, name).failureActionsOnNonCrash = enabled;
}

bool QueryFailureActionsOnNonCrashFailures(const std::string& name) {
    Locked w;
    return Find(*w, name).failureActionsOnNonCrash;
}

void SetStartType(const std::string& name, uint32_t startType) {
    Locked w;
    Find(*w, name).config.startType = startType;
}

QueriedConfig QueryConfig(const std::string& name) {
    Locked w;
    auto& s = Find(*w, name);
    QueriedConfig q;
    q.serviceType = s.config.serviceType;
    q.startType = s.config.startType;
    q.errorControl = s.config.errorControl;
    q.binaryPath = s.config.binaryPath;
    q.displayName = s.config.displayName;
    // An empty account reads back as LocalSystem.
    q.account = s.config.account.empty() ? "LocalSystem" : s.config.account;
    return q;
}

std::string QueryDescription(const std::string& name) {
    Locked w;
    return Find(*w, name).description;
}

std::vector<FailureAction> QueryFailureActions(const std::string& name, uint32_t* resetPeriodSec) {
    Locked w;
    auto& s = Find(*w, name);
    // resetPeriodSec may be null when the caller only wants the actions.
    if (resetPeriodSec) *resetPeriodSec = s.resetPeriod;
    return s.failureActions;
}

bool CanOpenForQuery(const std::string& name) { return Locked()->services.count(AsciiLower(name)) != 0; }

std::optional<ServiceState> QueryState(const std::string& name) {
    Locked w;
    auto it = w->services.find(AsciiLower(name));
    if (it == w->services.end()) return std::nullopt;
    auto& s = it->second;
    // Each query takes one scripted state, and that state becomes the stored one. With the script
    // {StartPending, Running}, the queries answer StartPending, then Running, then Running from
    // then on.
    if (!s.script.empty()) {
        s.state = s.script.front();
        s.script.erase(s.script.begin());
    }
    return s.state;
}

bool Start(const std::string& name) {
    Locked w;
    auto it = w->services.find(AsciiLower(name));
    // Start only moves a stopped service to StartPending. Reaching Running takes a script.
    if (it == w->services.end() || it->second.startFails || it->second.state.currentState != StateStopped) return false;
    it->second.state.currentState = StateStartPending;
    return true;
}

bool ControlStop(const std::string& name) {
    Locked w;
    auto it = w->services.find(AsciiLower(name));
    // Any state other than stopped, StopPending included, moves to StopPending and answers true.
    if (it == w->services.end() || it->second.state.currentState == StateStopped) return false;
    it->second.state.currentState = StateStopPending;
    return true;
}

}  // namespace platform::scm
