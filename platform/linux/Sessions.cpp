// Sessions are logind's, asked over the system bus; where no bus answers
// (early boot, a root of its own without one) its files under
// /run/systemd/sessions say the same (USER=, UID=, STATE=, REMOTE=, SEAT=).
// Its processes carry the session in their cgroup. Session ids are numbered
// as ProcFs.h numbers them; 0 stands for the system's services, as Windows'
// session 0. Logoff is logind's TerminateSession; messages on a session's
// screen belong to the desktop's backend: refused here.
#include "platform/Sessions.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "platform/Errors.h"
#include "platform/SystemInfo.h"
#include "platform/linux/Host.h"
#include "platform/linux/Logind.h"
#include "platform/linux/ProcFs.h"
#include "platform/linux/Token.h"

namespace platform::wts {

namespace {

constexpr uint32_t StateDisconnected = 4;

using Fields = std::map<std::string, std::string>;

std::string Folder() { return host::Under("/run/systemd/sessions/"); }

// logind's name for a session id: "3", or "c2" for a greeter's.
std::string LogindName(uint32_t id) {
    return id >= procfs::GreeterSessionBase ? "c" + std::to_string(id - procfs::GreeterSessionBase)
                                            : std::to_string(id);
}

std::optional<uint32_t> SeamId(const std::string& name) {
    const uint32_t id = procfs::SessionFromCgroup("0::/user.slice/user-0.slice/session-" + name + ".scope");
    return id ? std::optional<uint32_t>(id) : std::nullopt;
}

// The bus's answer in the files' terms, so both read alike.
Fields FromBus(const logind::Session& s) {
    return {{"USER", s.user},           {"UID", std::to_string(s.uid)},   {"SEAT", s.seat},
            {"REMOTE", s.remote ? "1" : "0"}, {"REMOTE_HOST", s.remoteHost}, {"STATE", s.state},
            {"CLASS", s.sessionClass},   {"ACTIVE", s.active ? "1" : "0"}};
}

std::optional<Fields> Read(uint32_t id) {
    if (id == 0) return std::nullopt;
    if (const auto s = logind::GetSession(LogindName(id))) return FromBus(*s);
    std::ifstream in(Folder() + LogindName(id));
    if (!in) return std::nullopt;
    Fields f;
    for (std::string line; std::getline(in, line);) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos && line[0] != '#') f[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return f;
}

std::string Station(const Fields& f) {
    if (f.count("REMOTE") && f.at("REMOTE") == "1") return "Remote";
    if (f.count("SEAT") && !f.at("SEAT").empty()) return "Console";
    return f.count("TTY") && !f.at("TTY").empty() ? f.at("TTY") : "Console";
}

uint32_t State(const Fields& f) {
    const auto state = f.find("STATE");
    return state != f.end() && state->second == "active" ? StateActive : StateDisconnected;
}

}  // namespace

std::optional<std::vector<SessionEntry>> EnumerateSessions() {
    std::vector<SessionEntry> out{{0, "Services", StateDisconnected}};
    if (const auto listed = logind::ListSessions()) {
        std::vector<std::pair<uint32_t, Fields>> found;
        for (const auto& s : *listed)
            if (const auto id = SeamId(s.id)) found.emplace_back(*id, FromBus(s));
        std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [id, f] : found) out.push_back({id, Station(f), State(f)});
        return out;
    }
    DIR* dir = opendir(Folder().c_str());
    if (!dir) return out;  // no logind: the services' session alone
    std::vector<uint32_t> ids;
    while (const dirent* d = readdir(dir))
        if (const auto id = SeamId(d->d_name)) ids.push_back(*id);
    closedir(dir);
    std::sort(ids.begin(), ids.end());
    for (uint32_t id : ids)
        if (const auto f = Read(id)) out.push_back({id, Station(*f), State(*f)});
    return out;
}

std::optional<std::string> QuerySessionString(uint32_t sessionId, uint32_t infoClass) {
    if (sessionId == 0) {
        if (infoClass == WTSUserName || infoClass == WTSClientName) return std::string();
        if (infoClass == WTSDomainName) return sys::ComputerNetName();
        return std::nullopt;
    }
    const auto f = Read(sessionId);
    if (!f) return std::nullopt;
    auto get = [&](const char* key) {
        const auto it = f->find(key);
        return it == f->end() ? std::string() : it->second;
    };
    switch (infoClass) {
        case WTSUserName: return get("USER");
        case WTSDomainName: return sys::ComputerNetName();
        case WTSClientName: return get("REMOTE_HOST");
        default: return std::nullopt;
    }
}

std::optional<uint16_t> QueryClientProtocolType(uint32_t sessionId) {
    if (sessionId == 0) return uint16_t{0};
    const auto f = Read(sessionId);
    if (!f) return std::nullopt;
    const auto remote = f->find("REMOTE");
    return static_cast<uint16_t>(remote != f->end() && remote->second == "1" ? ProtocolRdp : 0);
}

std::optional<std::string> QueryWinStationName(uint32_t sessionId) {
    if (sessionId == 0) return std::string("Services");
    const auto f = Read(sessionId);
    if (!f) return std::nullopt;
    return Station(*f);
}

bool LogoffSession(uint32_t sessionId) { return sessionId != 0 && logind::TerminateSession(LogindName(sessionId)); }

bool SendSessionMessage(uint32_t, const std::string&, const std::string&, uint32_t) { return false; }

std::optional<std::vector<ProcessEntry>> EnumerateProcesses() {
    const std::string root = "/proc";  // the processes that run, whatever root the folders are under
    std::vector<ProcessEntry> out;
    for (uint32_t pid : procfs::Pids(root)) {
        uint32_t error = 0;
        const auto e = procfs::Read(root, pid, error);
        if (!e) continue;
        std::string name = e->exe.substr(e->exe.find_last_of('/') + 1);
        if (name.empty()) {
            // No program to name it by (a kernel thread, or another user's without the right): its command name.
            std::ifstream comm(root + "/" + std::to_string(pid) + "/comm");
            std::getline(comm, name);
        }
        out.push_back({e->session, pid, name});
    }
    return out;
}

sec::TokenHandle QueryUserToken(uint32_t sessionId) {
    const auto f = Read(sessionId);
    const auto uid = f ? f->find("UID") : Fields::const_iterator();
    if (!f || uid == f->end() || uid->second.empty() ||
        uid->second.find_first_not_of("0123456789") != std::string::npos)
        ThrowSystemError(ErrorNoToken);
    const unsigned long long id = std::stoull(uid->second);
    if (id > 0xFFFFFFFEull) ThrowSystemError(ErrorNoToken);
    return sec::TokenForUid(static_cast<uid_t>(id));
}

}  // namespace platform::wts
