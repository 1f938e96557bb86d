// Tokens are a process's user: its uid, read from /proc or the caller's own.
// An administrator is root or a member of sudo, wheel or admin (the groups
// Debian, Fedora and older Ubuntu give the right to become root).
#include "platform/Security.h"

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/AsciiCase.h"
#include "platform/Errors.h"
#include "platform/Processes.h"
#include "platform/SystemInfo.h"
#include "platform/linux/Token.h"

namespace platform::sec {

namespace {

struct Token {
    uid_t uid;
};

std::optional<std::string> UserName(uid_t uid, gid_t* primary) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
    if (primary) *primary = found->pw_gid;
    return std::string(found->pw_name);
}

bool AdministratorGroup(gid_t gid) {
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
    const std::string name = found->gr_name;
    return name == "sudo" || name == "wheel" || name == "admin";
}

TokenHandle MakeToken(uid_t uid) { return reinterpret_cast<TokenHandle>(new Token{uid}); }

}  // namespace

TokenHandle TokenForUid(uid_t uid) { return MakeToken(uid); }

bool TokenIsAdmin(TokenHandle token) {
    const auto* t = reinterpret_cast<const Token*>(token);
    if (!t) return false;
    if (t->uid == 0) return true;
    gid_t primary = 0;
    const auto name = UserName(t->uid, &primary);
    if (!name) return false;
    // The whole list, sized from what the first call says it needs.
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    while (getgrouplist(name->c_str(), primary, groups.data(), &count) < 0) groups.resize(static_cast<size_t>(count));
    groups.resize(static_cast<size_t>(count));
    for (gid_t g : groups)
        if (AdministratorGroup(g)) return true;
    return false;
}

void CloseToken(TokenHandle token) { delete reinterpret_cast<Token*>(token); }

// A process handle is its id (Processes.cpp).
TokenHandle OpenProcessTokenForQuery(ProcessHandle process) {
    if (process == 0) return 0;
    std::ifstream status("/proc/" + std::to_string(process) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Uid:", 0) == 0) {
            std::istringstream fields(line.substr(4));
            unsigned long real = 0;
            if (fields >> real) return MakeToken(static_cast<uid_t>(real));
        }
    return 0;
}

// The agent's user, root, is the system's account; anyone else is a Unix user.
std::string TokenUserSid(TokenHandle token) {
    const auto* t = reinterpret_cast<const Token*>(token);
    if (!t) return "";
    return t->uid == 0 ? LocalSystemSid : "S-1-22-1-" + std::to_string(t->uid);
}

}  // namespace platform::sec

namespace platform::proc {

// "host\\user", as a local account reads on Windows; root is the machine's own.
std::string TokenUserAccount(sec::TokenHandle token) {
    const auto* t = reinterpret_cast<const sec::Token*>(token);
    if (!t) ThrowSystemError(6);
    const auto name = sec::UserName(t->uid, nullptr);
    if (!name) ThrowSystemError(1332);  // no mapping between the account and its id
    return sys::ComputerNetName() + "\\" + *name;
}

}  // namespace platform::proc

namespace platform::sec {

TokenHandle OpenCurrentTokenForQuery() { return MakeToken(geteuid()); }

std::string AccountSidString(const std::string& accountName) {
    if (AsciiLower(accountName) == "administrators") return AdministratorsSid;
    // "computer\\user" or "user": the name past the separator.
    const std::string user = accountName.substr(accountName.find_last_of('\\') + 1);
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (user.empty() || getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        ThrowSystemError(1332);  // no mapping between account names and security ids
    return found->pw_uid == 0 ? LocalSystemSid : "S-1-22-1-" + std::to_string(found->pw_uid);
}

}  // namespace platform::sec
