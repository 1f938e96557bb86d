/*
 * Keeps the per-session state of a multi-session host and the list of those sessions.
 * AddUserSession looks up the user's security identifier and then the client host name.
 * FindHostname picks the method by station type: session queries on terminal servers, retried
 * registry reads on the two virtual-desktop types. The session is built and only then appended
 * under FCS. Lookups, copies and XML writes take FCS, while each session's running-application
 * list has its own mutex inside FLMData. ApplyAppCtrlStates and ApplyLockStates apply inbound XML
 * rows to the session each row names, found by id or by host name.
 */
#include "sessions/UserSessions.h"

#include <cctype>

#include <algorithm>
#include <set>

#include "common/Logger.h"
#include "common/Text.h"
#include "common/WinUtils.h"
#include "platform/AsciiCase.h"
#include "platform/Clock.h"
#include "platform/Registry.h"
#include "platform/Sessions.h"
#include "protocol/GuardEventsInfo.h"
#include "sessions/UserCache.h"

namespace qz {

// ---- TUserSession ----

TUserSession::TUserSession(uint32_t SessionId, const std::string& Username, const std::string& Hostname,
                           const std::string& Sid, const TProcessTemplateList& appCache, TSessionLimitDeps limits)
    : FHostname(Hostname), FSessionId(SessionId), FSid(Sid), FUsername(Username) {
    // The metering data is filled from the template list the owning list's FAppCache callback
    // produced, before the locker and managers are built.
    FLMData = std::make_unique<TLicenseManagerData>();
    FLMData->InitFromAppState(appCache);
    FLocker = std::make_unique<TLocker>(Hostname);
    FMessageLogoutManager = std::make_unique<TMessageLogoutManager>(Hostname, static_cast<int32_t>(SessionId));
    // The countdown belongs to this session: its warnings and its logoff go here,
    // whatever the console's active session or another session's host name.
    limits.ResolveTarget = [SessionId](const std::string&) { return SessionId; };
    // limits arrives by value, so overriding ResolveTarget here changes only this session's copy;
    // the list's FSessionLimits keeps whatever target it had.
    FSessionLimitManager = std::make_unique<TSessionLimitManager>(std::move(limits));
}

// FPort stays -1 unless something outside this file sets it, so the text usually ends with "Port -
// -1".
std::string TUserSession::ToString() const {
    return "Username - " + FUsername + ", Sid - " + FSid + ", SessionId - " + std::to_string(FSessionId) +
           ", Hostname - " + FHostname + ", Port - " + std::to_string(FPort);
}

void TUserSession::SaveToXML(pugi::xml_node XMLNode) {
    // A session with no client name writes nothing, so the "tcs" list holds only sessions that can
    // be addressed by host name.
    if (FHostname.empty()) return;
    std::string user, domain;
    TUserCache::SeparateDomainAndUser(FUsername, user, domain);
    pugi::xml_node tc = XMLNode.append_child("tc");
    tc.append_attribute("hostname") = FHostname.c_str();
    tc.append_attribute("username") = user.c_str();
    tc.append_attribute("domain") = domain.c_str();
    tc.append_attribute("session_id") = std::to_string(FSessionId).c_str();
    // The running-application list is read under its own mutex. TUserSessionsList::SaveToXML calls
    // here while holding FCS, so the lock order is FCS first, then FCSRunningApps.
    std::lock_guard<std::mutex> lock(FLMData->FCSRunningApps);
    for (const int32_t id : FLMData->FRunningObservedApps) {
        const std::string text = std::to_string(id);
        pugi::xml_node a = tc.append_child("application_state");
        a.append_attribute("id") = text.c_str();
        // No time is taken: modifytime carries the same id text as id, and every row is marked
        // unrestricted.
        a.append_attribute("restrict") = "no";
        a.append_attribute("modifytime") = text.c_str();
    }
}

void TUserSession::StopApplications(TGuardEventsInfo& guardEvents) {
    std::lock_guard<std::mutex> lock(FLMData->FCSRunningApps);
    // One stop an application, as the metering reports them, however many processes ran it.
    std::set<int32_t> ids(FLMData->FRunningObservedApps.begin(), FLMData->FRunningObservedApps.end());
    // The set also sorts the events by ascending id. For example, running ids [7, 3, 7] give
    // "app_stop" for 3, then for 7. ScopeText gives user\host as each event's scope.
    for (const int32_t id : ids) guardEvents.AddAppEvent("app_stop", id, ScopeText());
}

// ---- TUserSessionsList ----

TUserSessionsList::TUserSessionsList(TStationType AStationType, std::function<TProcessTemplateList()> appCache,
                                     TSessionLimitDeps sessionLimits)
    : FStationType(AStationType), FAppCache(std::move(appCache)), FSessionLimits(std::move(sessionLimits)) {}

// An enum value outside the four cases falls out of the switch and yields an empty name in the
// station-type log line.
std::string TUserSessionsList::StationTypeName(TStationType type) {
    switch (type) {
        case TStationType::stRegular: return "stRegular";
        case TStationType::stTerminalServer: return "stTerminalServer";
        case TStationType::stCitrixMachine: return "stCitrixMachine";
        case TStationType::stHorizonMachine: return "stHorizonMachine";
    }
    return std::string();
}

namespace {

// The client's reported name wins. Only when it is empty and the session uses RDP is the
// window-station name taken instead. A failed query counts as empty text or protocol 0, so the
// result can still be empty.
std::string TerminalServerHostname(uint32_t sessionId) {
    std::string name = platform::wts::QuerySessionString(sessionId, platform::wts::WTSClientName).value_or("");
    if (!name.empty()) return name;
    if (platform::wts::QueryClientProtocolType(sessionId).value_or(0) == platform::wts::ProtocolRdp)
        name = platform::wts::QueryWinStationName(sessionId).value_or("");
    return name;
}

// nullopt means the key is missing or a read threw; an existing key without the value gives an
// empty string. Callers can thus log "can't open" apart from "no value". All reads go through the
// Wow64 view.
std::optional<std::string> RegistryString(platform::reg::Hive hive, const std::string& path, const std::string& name) {
    try {
        const platform::reg::Key key{hive, path, platform::reg::View::Wow64};
        if (!platform::reg::KeyExists(key)) return std::nullopt;
        const auto v = platform::reg::QueryValue(key, name);
        return v ? v->text : std::string();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The per-session connection key counts only when its UserSid equals the session user's sid; for
// session 4 the path ends "Session\4\Connection". A mismatch, a missing key or a missing
// ClientName returns empty, which makes FindHostname try again.
std::string CitrixAttempt(uint32_t sessionId, const std::string& sid) {
    const std::string path = "SOFTWARE\\Citrix\\ICA\\Session\\" + std::to_string(sessionId) + "\\Connection";
    const auto userSid = RegistryString(platform::reg::Hive::LocalMachine, path, "UserSid");
    if (!userSid || *userSid != sid) return std::string();
    const auto client = RegistryString(platform::reg::Hive::LocalMachine, path, "ClientName");
    if (!client) return std::string();
    TLogger::Fine("ClientName" + *client);
    return *client;
}

// A client machine's name as a network knows it: letters, digits, dots,
// hyphens and underscores, 255 at most.
bool IsHostName(const std::string& name) {
    // Each byte must pass isalnum (taken as unsigned char so high bytes don't go negative) or be
    // '.', '-' or '_'. Empty text, or text longer than 255 characters, fails.
    if (name.empty() || name.size() > 255) return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return false;
    return true;
}

std::string HorizonAttempt(uint32_t sessionId, const std::string& sid) {
    // The session's client name is the system's; the user's own key below is
    // the user's to write, so what comes from there must at least be a name.
    const std::string client = platform::wts::QuerySessionString(sessionId, platform::wts::WTSClientName).value_or("");
    // Only a client name that passes IsHostName is taken from the session query; otherwise the
    // registry under the user's hive is tried.
    if (IsHostName(client)) {
        TLogger::Finest("terminal_hostname=" + client);
        return client;
    }
    const char* const value = "ViewClient_Machine_Name";
    auto name = RegistryString(platform::reg::Hive::Users, sid + "\\Volatile Environment", value);
    if (!name) TLogger::Fine("Can not open volatile environment");
    // The per-session subkey is tried when the first read found no key or an empty value.
    if (name.value_or("").empty()) {
        name = RegistryString(platform::reg::Hive::Users,
                              sid + "\\Volatile Environment\\" + std::to_string(sessionId), value);
        if (!name) TLogger::Fine("Can not open volatile environment with session id");
    }
    // A registry name that fails IsHostName becomes empty, so this attempt counts as failed and
    // FindHostname tries again.
    if (name && !name->empty() && !IsHostName(*name)) {
        TLogger::Warning("Horizon client name refused: not a host name");
        name = std::string();
    }
    TLogger::Finest("terminal_hostname=" + name.value_or(""));
    return name.value_or("");
}

}  // namespace

// Regular stations never have a client name, and terminal servers are asked once. The two
// virtual-desktop types fall through to the retry loop.
std::string TUserSessionsList::FindHostname(TStationType type, uint32_t sessionId, const std::string& sid) {
    switch (type) {
        case TStationType::stRegular: return std::string();
        case TStationType::stTerminalServer: return TerminalServerHostname(sessionId);
        case TStationType::stCitrixMachine:
        case TStationType::stHorizonMachine: break;
    }
    // The loop sleeps before every attempt but the first. With 22 attempts that makes 21 sleeps of
    // 250 ms, about 5.25 s plus the reads, before an empty name is returned.
    for (int attempt = 1; attempt <= HostnameAttempts; ++attempt) {
        if (attempt > 1) platform::sys::SleepMs(HostnameAttemptDelayMs);
        std::string name;
        if (type == TStationType::stCitrixMachine) {
            TLogger::Fine("Attempt - " + std::to_string(attempt));
            name = CitrixAttempt(sessionId, sid);
        } else {
            name = HorizonAttempt(sessionId, sid);
        }
        if (!name.empty()) return name;
    }
    return std::string();
}

// A failed SID lookup only logs. The session is still added, and the host-name search then runs
// with an empty sid.
TUserSessionPtr TUserSessionsList::AddUserSession(uint32_t SessionId, const std::string& Username) {
    std::string sid;
    try {
        sid = TWinUtils::GetUserSIDStr("", Username);
    } catch (const std::exception& e) {
        TLogger::Fine("No security identifier for " + Username + ": " + e.what());
    }
    TLogger::Fine("Station type - " + StationTypeName(FStationType));
    // FindHostname runs before FCS is taken, so its retries and sleeps never block lookups on
    // other threads.
    const std::string hostname = FindHostname(FStationType, SessionId, sid);
    auto session =
        std::make_shared<TUserSession>(SessionId, Username, hostname, sid,
                                      FAppCache ? FAppCache() : TProcessTemplateList{}, FSessionLimits);
    std::lock_guard<std::mutex> lock(FCS);
    FList.push_back(session);
    return session;
}

void TUserSessionsList::RemoveUserSession(const TUserSessionPtr& UserSession) {
    std::lock_guard<std::mutex> lock(FCS);
    // Shared pointers are compared, so only that very object is removed, and an absent one changes
    // nothing. Anyone still holding the pointer keeps the session alive.
    auto it = std::find(FList.begin(), FList.end(), UserSession);
    if (it != FList.end()) FList.erase(it);
}

TUserSessionPtr TUserSessionsList::GetUserSessionBySessionId(uint32_t SessionId) {
    std::lock_guard<std::mutex> lock(FCS);
    // The scan runs in logon order, so the first session with the id wins and any later duplicate
    // is never returned.
    for (const auto& s : FList)
        if (s->FSessionId == SessionId) return s;
    return nullptr;
}

TUserSessionPtr TUserSessionsList::GetUserSessionByHostname(const std::string& Hostname) {
    // The wanted name is lowercased once, outside the lock, and each session's name is lowercased
    // as it is compared, so "pc-3" finds "PC-3".
    const std::string wanted = platform::AsciiLower(Hostname);
    std::lock_guard<std::mutex> lock(FCS);
    for (const auto& s : FList)
        if (platform::AsciiLower(s->FHostname) == wanted) return s;
    return nullptr;
}

// Appends to the caller's vector without clearing it first.
void TUserSessionsList::GetSessionIdsList(std::vector<uint32_t>& Sessions) {
    std::lock_guard<std::mutex> lock(FCS);
    for (const auto& s : FList) Sessions.push_back(s->FSessionId);
}

void TUserSessionsList::GetHostnameList(std::vector<std::string>* SL) {
    // A null list pointer returns without taking the lock.
    if (!SL) return;
    std::lock_guard<std::mutex> lock(FCS);
    for (const auto& s : FList) SL->push_back(s->FHostname);
}

void TUserSessionsList::SaveToXML(pugi::xml_node XMLNode) {
    // The "tcs" element is appended even when the list is empty or no session has a host name.
    pugi::xml_node tcs = XMLNode.append_child("tcs");
    std::lock_guard<std::mutex> lock(FCS);
    for (const auto& s : FList) s->SaveToXML(tcs);
}

bool TUserSessionsList::AnyNeedsRelock() {
    // The list is copied under FCS and the lockers are asked outside it, so a slow NeedAdminRelock
    // can't hold up adds or lookups. Sessions removed meanwhile stay alive through the copied
    // pointers. The scan stops at the first session that needs a relock.
    std::vector<TUserSessionPtr> sessions;
    {
        std::lock_guard<std::mutex> lock(FCS);
        sessions = FList;
    }
    for (const auto& s : sessions)
        if (s->FLocker->NeedAdminRelock()) {
            TLogger::Fine("User from terminal " + s->FHostname + " need to relock");
            return true;
        }
    return false;
}

void TUserSessionsList::ApplyAppCtrlStates(const pugi::xml_node& node, const TProcessTemplateList& appCache) {
    for (pugi::xml_node e = node.child("app_ctrl_state"); e; e = e.next_sibling("app_ctrl_state")) {
        const std::string hostname = e.attribute("hostname").value();
        // A missing or non-numeric session_id becomes -1. A positive id takes precedence over the
        // host name, and rows with neither are skipped.
        const int32_t id = TryParseInt32(e.attribute("session_id").value()).value_or(-1);
        if (id <= 0 && hostname.empty()) continue;
        const TUserSessionPtr s =
            id > 0 ? GetUserSessionBySessionId(static_cast<uint32_t>(id)) : GetUserSessionByHostname(hostname);
        // Every matched session gets a fresh copy of the templates; a row naming an unknown
        // session is ignored.
        if (s) s->FLMData->SetObservedApps(CopyTemplates(appCache));
    }
}

void TUserSessionsList::ApplyLockStates(const pugi::xml_node& node) {
    for (pugi::xml_node e = node.first_child(); e; e = e.next_sibling()) {
        // Only element children are rows; text and comment nodes between them are skipped.
        if (e.type() != pugi::node_element) continue;
        const std::string hostname = e.attribute("hostname").value();
        const std::string text = e.text().get();
        // The row's text is the lock status and its hostname attribute names the session. A host
        // with no session is only logged.
        const TLockedStatus status = StrToLockedStatus(text);
        if (const TUserSessionPtr s = GetUserSessionByHostname(hostname)) {
            TLogger::Fine("Set lock status for " + hostname + " to " + text);
            s->FLocker->SetLocked(status);
        } else {
            TLogger::Fine("Empty user session for " + hostname);
        }
    }
}

}  // namespace qz
