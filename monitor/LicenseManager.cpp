/*
 * Meters observed applications per pass. A pass takes a process snapshot and maps each process to
 * a template id. It compares the ids with the previous pass's list and records "app_start" and
 * "app_stop" guard events for the difference. TLicenseManagerThread runs passes in one of two
 * ways: on its own thread, where Terminate wakes it early, or as a repeating task on the
 * main-thread queue. Shared loop state lets Terminate and WaitFor stop that task and wait for a
 * pass already under way. Any change pulses News.
 */
#include "monitor/LicenseManager.h"

#include <algorithm>
#include <map>

#include "common/Logger.h"
#include "common/MainThread.h"
#include "common/WinUtils.h"
#include "platform/Processes.h"
#include "protocol/GuardEventsInfo.h"
#include "sessions/UserSessions.h"

namespace qz {

namespace {

// For example {3, 7} gives "3, 7"; an empty list gives an empty string.
std::string JoinIds(const std::vector<int32_t>& ids) {
    std::string out;
    for (size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + std::to_string(ids[i]);
    return out;
}

// Appends v unless it repeats the last entry.
void AddOnce(std::vector<int32_t>& to, int32_t v) {
    if (to.empty() || to.back() != v) to.push_back(v);
}

}  // namespace

// Both vectors are sorted in place, so callers see them sorted afterwards. A merge then walks them
// together. For example, previous {2, 2, 5} and now {2, 7}: the 2s match and the repeat is
// skipped, 5 < 7 marks 5 finished, and the tail marks 7 started.
TMeteringChange CompareRunningApps(std::vector<int32_t>& previous, std::vector<int32_t>& now) {
    std::sort(previous.begin(), previous.end());
    std::sort(now.begin(), now.end());
    TMeteringChange change;
    size_t i = 0, j = 0;
    while (i < previous.size() && j < now.size()) {
        const int32_t a = previous[i], b = now[j];
        if (a == b) {
            ++i, ++j;
        } else if (a < b) {
            AddOnce(change.finished, a);
            ++i;
        } else {
            AddOnce(change.started, b);
            ++j;
        }
        // A repeated id counts once.
        while (i > 0 && i < previous.size() && previous[i] == previous[i - 1]) ++i;
        while (j > 0 && j < now.size() && now[j] == now[j - 1]) ++j;
    }
    // Whatever remains in one list has no partner in the other. Because the lists are sorted,
    // AddOnce is enough to drop repeats.
    for (; i < previous.size(); ++i) AddOnce(change.finished, previous[i]);
    for (; j < now.size(); ++j) AddOnce(change.started, now[j]);
    return change;
}

// Templates and running list are the same object here, as for a session with its own host name.
bool MeterScope(TProcessList& processes, TLicenseManagerData& data, const std::string& scopeText,
                TGuardEventsInfo& guardEvents) {
    return MeterScope(processes, data, data, scopeText, guardEvents);
}

bool MeterScope(TProcessList& processes, TLicenseManagerData& templates, TLicenseManagerData& running,
                const std::string& scopeText, TGuardEventsInfo& guardEvents) {
    // The two locks guard different members, so passing one object twice does not deadlock. The
    // server lists are always taken before the running list.
    std::lock_guard<std::mutex> listsLock(templates.FCSServerLists);
    std::lock_guard<std::mutex> runningLock(running.FCSRunningApps);
    std::vector<int32_t> now;
    const TApplicationFinder finder(templates.FObservedApps);
    for (const auto& p : processes)
        if (const TProcessTemplate* t = finder.Find(TMatchSubject(p))) now.push_back(t->Id());
    std::vector<int32_t>& previous = running.FRunningObservedApps;
    const TMeteringChange change = CompareRunningApps(previous, now);
    if (!change.started.empty()) TLogger::Fine("Started Apps " + JoinIds(change.started));
    if (!change.finished.empty()) TLogger::Fine("Finished Apps " + JoinIds(change.finished));
    for (const int32_t id : change.started) guardEvents.AddAppEvent("app_start", id, scopeText);
    for (const int32_t id : change.finished) guardEvents.AddAppEvent("app_stop", id, scopeText);
    if (TLogger::GetMainLevel() > 5 && change.changed()) {
        TLogger::Finest("Fighting with a big thick Gluk");
        TBeholder::printProcesses(processes);
        TLogger::Finest("Previous running applications: " + JoinIds(previous));
        TLogger::Finest("Now running applications: " + JoinIds(now));
        TLogger::Finest("Version cache size " + std::to_string(TBeholder::GetVersionCacheSize()));
    }
    // The new ids, unsorted, become the list the next pass compares against. The debug lines above
    // still show the old list.
    previous = std::move(now);
    return change.changed();
}

TLicenseManagerThread::TLicenseManagerThread(Deps deps) : FDeps(std::move(deps)) {
    // When no snapshot source is given, the Beholder's live process list is used.
    if (!FDeps.Snapshot) FDeps.Snapshot = [] { return TBeholder::GetProcessList(); };
}

TLicenseManagerThread::~TLicenseManagerThread() {
    Terminate();
    WaitFor();
}

void TLicenseManagerThread::Resume() {
    // Starts at most one thread, and none once Terminate has been called.
    if (!FThread.joinable() && !FTerminated) FThread = std::thread([this] { Execute(); });
}

void TLicenseManagerThread::RunOnMainLoop() {
    TLogger::Fine("License Manager has been launched");
    // The loop state is captured by value, so the task can see Terminated without touching `this`.
    // It returns 0 once terminated, otherwise the period.
    TMainThreadQueue::Instance().Schedule([this, state = FLoop, period = FDeps.PeriodMs]() -> uint32_t {
        {
            std::lock_guard<std::mutex> hold(state->Lock);
            if (state->Terminated) return 0;  // `this` may be gone
            // Running is set under the lock, so WaitFor blocks until RunOnce below has finished.
            state->Running = true;
        }
        RunOnce();
        std::lock_guard<std::mutex> hold(state->Lock);
        state->Running = false;
        state->Idle.notify_all();
        return state->Terminated ? 0 : period;
    });
}

void TLicenseManagerThread::Terminate() {
    FTerminated = true;
    // Setting the event wakes Execute from its period wait, so it exits without waiting the full
    // period.
    FStopWake.Set();
    std::lock_guard<std::mutex> hold(FLoop->Lock);
    FLoop->Terminated = true;
}

void TLicenseManagerThread::WaitFor() {
    // Joining from the thread itself would throw, so a call made inside Execute only waits on the
    // loop state.
    if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
    // A pass on the main loop is short local work; on the loop itself none is under way here.
    std::unique_lock<std::mutex> hold(FLoop->Lock);
    FLoop->Idle.wait(hold, [this] { return !FLoop->Running; });
}

bool TLicenseManagerThread::RunOnce() {
    bool changed = false;
    try {
        // Any exception in the pass is logged and does not end the thread. The change flag keeps
        // whatever the scopes already metered reported.
        TProcessList snapshot = FDeps.Snapshot();
        if (FDeps.Sessions) {
            std::vector<uint32_t> ids;
            FDeps.Sessions->GetSessionIdsList(ids);
            // Processes of sessions the list doesn't know are not metered.
            std::map<uint32_t, TProcessList> bySession;
            // Every known session gets a list, even an empty one. A session whose processes all
            // ended still reports them as finished.
            for (const uint32_t id : ids) bySession[id];
            for (auto& p : snapshot) {
                auto it = bySession.find(p.FSessionId);
                if (it != bySession.end()) it->second.push_back(std::move(p));
            }
            snapshot.clear();
            // Sessions without a host name meter against the station's templates, each
            // with a running list of its own (one shared list would flip between them);
            // the station's list, which the state document reports, is theirs together.
            std::vector<int32_t> hostless;
            for (const uint32_t id : ids) {
                const TUserSessionPtr session = FDeps.Sessions->GetUserSessionBySessionId(id);
                if (!session) continue;
                TLicenseManagerData& own = *session->FLMData;
                // A session with a host name meters against its own data for both templates and
                // running list.
                if (!session->FHostname.empty()) {
                    changed |= MeterScope(bySession[id], own, session->ScopeText(), *FDeps.GuardEvents);
                    continue;
                }
                // A hostless session keeps its own running list, so one session's apps don't show
                // up as stopped in another.
                changed |= MeterScope(bySession[id], *FDeps.StationData, own, session->ScopeText(), *FDeps.GuardEvents);
                const std::vector<int32_t> running = own.RunningAppsCopy();
                hostless.insert(hostless.end(), running.begin(), running.end());
            }
            // The union may repeat an id when several hostless sessions run the same app.
            std::sort(hostless.begin(), hostless.end());
            std::lock_guard<std::mutex> hold(FDeps.StationData->FCSRunningApps);
            FDeps.StationData->FRunningObservedApps = std::move(hostless);
        } else {
            // Without a session list, the whole snapshot meters against the station's data with an
            // empty scope text.
            changed = MeterScope(snapshot, *FDeps.StationData, std::string(), *FDeps.GuardEvents);
        }
        if (changed) {
            TLogger::Fine("Controlled app was started/finished");
            if (FDeps.News) FDeps.News->Pulse();
        }
    } catch (const std::exception& e) {
        TLogger::Throwing(std::string("Error in License Manager ") + e.what());
    }
    return changed;
}

void TLicenseManagerThread::Execute() {
    TLogger::Fine("License Manager has been launched");
    while (!FTerminated) {
        RunOnce();
        if (FTerminated) break;
        // Sleeps for the period unless Terminate sets the event first.
        FStopWake.WaitFor(FDeps.PeriodMs);
    }
}

// Works from one fresh snapshot: the user is read from the token of the active session's shell.
// The shell is opened a second time for the admin check and closed after it. With no such shell,
// the result is false and the user is empty.
bool TLicenseManagerThread::IsCurrentUserAdmin(std::string& user) {
    const TProcessList snapshot = TBeholder::GetProcessList();
    user = TBeholder::GetInteractiveUsername(snapshot);
    if (user.empty()) return false;
    const auto shell = TBeholder::GetShellHandle(snapshot);
    if (!shell) return false;
    const bool admin = TWinUtils::IsAdmin(shell);
    platform::proc::CloseProcess(shell);
    return admin;
}

}  // namespace qz
