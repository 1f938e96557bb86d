#include "common/Utils.h"

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

#include "platform/DateTime.h"
#include "platform/FileSystem.h"
#include "platform/Errors.h"
#include "common/Text.h"
#include "platform/FsPath.h"
#include "platform/Processes.h"
#include "platform/Security.h"
#include "platform/SystemInfo.h"

namespace qz {

bool IsFirewallScope(const std::string& text) {
    if (text.empty() || text.size() > 1024) return false;
    for (char c : text) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        c == '.' || c == ':' || c == '/' || c == ',' || c == '-' || c == '*';
        if (!ok) return false;
    }
    return true;
}

platform::reg::Key AgentKey() {
    return {platform::reg::Hive::LocalMachine, "SOFTWARE\\Ostrune\\KorvaneGuard", platform::reg::View::Wow32};
}

namespace {
// The data folder without its trailing separator; `companyFolder` gets the
// maker's folder above it, empty where the system keeps none.
std::string AgentDataDir(std::string* companyFolder = nullptr) {
    return platform::sys::ServiceDataDir("Korvane Inc", "Tallisto Client", companyFolder);
}
}  // namespace

std::string GetAgentDataFolder() { return AgentDataDir() + "\\"; }

std::filesystem::path ToFsPath(const std::string& path) { return platform::FsPath(path); }

namespace {

bool TrustedOwner(const std::string& sid) {
    return sid == platform::sec::LocalSystemSid || sid == platform::sec::AdministratorsSid ||
           sid == platform::sec::TrustedInstallerSid;
}

std::string Who(const std::string& sid);

// A free name for what is moved aside, where what it held stays for the
// administrator: `base` + ".untrusted", numbered when taken.
std::string AsideName(const std::string& base) {
    std::error_code ec;
    for (int n = 1;; ++n) {
        const std::string aside = base + ".untrusted" + (n > 1 ? "-" + std::to_string(n) : std::string());
        if (n >= 100 || !std::filesystem::exists(std::filesystem::symlink_status(ToFsPath(aside), ec))) return aside;
    }
}

// Renames a folder out of the way for a new one; false, said, when it can't be.
bool MoveAside(const std::string& path, const std::string& aside, std::vector<std::string>& problems) {
    const std::string to = AsideName(aside);
    try {
        platform::files::MoveOver(path, to);
    } catch (const std::exception& e) {
        problems.push_back("Cannot move " + path + " aside - " + e.what());
        return false;
    }
    problems.push_back("Moved " + path + " aside to " + to);
    return true;
}

bool IsAsideName(const std::string& name) {
    const auto at = name.rfind(".untrusted");
    return at != std::string::npos && at > 0 &&
           (at + 10 == name.size() || (name[at + 10] == '-' && at + 11 < name.size() &&
                                       name.find_first_not_of("0123456789", at + 11) == std::string::npos));
}

// Why what the folder holds (itself included) can't be taken as the agent's:
// the first entry someone other than SYSTEM, the administrators or
// TrustedInstaller owns, or whose owner can't be read, or a file with more
// than one name (another name may be a system file's), or a folder that can't
// be held to be read through (someone keeps it open to move it). Links are
// passed by: securing removes them. Names in `apart` (directly in the folder)
// are judged on their own, and folders moved aside before are never read.
// Empty: none.
std::string ForeignEntry(const std::string& path, const std::vector<std::string>& apart) {
    using platform::files::Visit;
    std::string why;
    const auto unlisted = platform::files::WalkTree(path, [&](platform::files::TreeEntry& e) {
        const std::string name = e.path.substr(e.path.find_last_of('\\') + 1);
        // Folders judged on their own, or moved aside before; a file under such a name is judged here.
        const bool apartName = std::find_if(apart.begin(), apart.end(), [&](const std::string& a) {
                                   return AsciiLower(a) == AsciiLower(name);
                               }) != apart.end();
        if (e.depth == 1 && e.directory && (apartName || IsAsideName(name))) return Visit::Pass;
        if (e.link) return Visit::Pass;
        try {
            const std::string owner = e.OwnerSid();
            if (!TrustedOwner(owner)) {
                why = e.path + " is owned by " + Who(owner);
                return Visit::Stop;
            }
            if (e.directory) {
                if (e.depth < 32) return Visit::Descend;
                why = e.path + " lies too deep";
                return Visit::Stop;
            }
            if (const uint32_t names = e.LinkCount(); names > 1) {
                why = e.path + " has " + std::to_string(names) + " names (hard links)";
                return Visit::Stop;
            }
        } catch (const platform::SystemError& err) {
            if (err.code() == 2 || err.code() == 3) return Visit::Pass;  // gone meanwhile
            why = e.path + " has an owner that can't be read - " + err.what();
            return Visit::Stop;
        }
        return Visit::Pass;
    });
    if (!why.empty()) return why;
    for (const auto& f : unlisted)
        if (f.error != 2 && f.error != 3) return f.path + " can't be listed - " + platform::SystemErrorText(f.error);
    return {};
}

// Secures one folder; one that can't be secured is moved aside (to
// `aside`.untrusted) and made anew.
bool SecureOrReplace(const std::string& path, const std::string& aside, platform::files::Others others,
                     platform::files::Scope scope, std::vector<std::string>& problems) {
    auto attempt = [&] {
        std::vector<platform::files::SecureFailure> failed;
        try {
            platform::files::SecureFolder(path, others, scope, &failed);
            return true;
        } catch (const std::exception& e) {
            for (const auto& f : failed)
                problems.push_back("Cannot secure " + f.path + " - " + platform::SystemErrorText(f.error));
            if (failed.empty()) problems.push_back("Cannot secure " + path + " - " + e.what());
            return false;
        }
    };
    if (attempt()) return true;
    return MoveAside(path, aside, problems) && attempt();
}

// A folder someone else made, or put something in, is not adopted: it is
// moved aside, with what it holds, for a new one. False when it stays.
bool SetAsideIfForeign(const std::string& path, const std::string& aside, const std::vector<std::string>& apart,
                       std::vector<std::string>& problems) {
    std::error_code ec;
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(ToFsPath(path), ec))) return true;
    const std::string why = ForeignEntry(path, apart);
    if (why.empty()) return true;
    problems.push_back("Not adopting " + path + " - " + why);
    return MoveAside(path, aside, problems);
}

}  // namespace

TSecuredFolders SecureAgentFolders() {
    using platform::files::Others;
    using platform::files::Scope;
    TSecuredFolders r;
    for (const char* privilege : platform::files::OwnershipPrivileges) {
        const auto outcome = platform::proc::SetOwnPrivilege(privilege, true);
        if (!outcome.ok())
            r.Problems.push_back(std::string("Cannot enable ") + privilege + " - " +
                                 platform::SystemErrorText(outcome.error));
    }
    std::string companyFolder;
    const std::string folder = AgentDataDir(&companyFolder);
    const std::string data = folder + "\\";
    // Other programs of the company may keep their folders there: only its own
    // list and files. Where the system keeps no company folder (Linux: the data
    // folder sits in /var/lib, which is the system's), its file systems keep owners.
    const bool companySecured =
        !companyFolder.empty() &&
        SecureOrReplace(companyFolder, companyFolder, Others::Read, Scope::FolderAndFiles, r.Problems);
    // A system that keeps no owners (Wine's files) tells nobody's files apart:
    // the owner given just now doesn't read back.
    if (companySecured) {
        try {
            r.OwnersKept = platform::files::ReadAccessList(companyFolder).ownerSid == platform::sec::AdministratorsSid;
        } catch (const std::exception&) {
        }
        if (!r.OwnersKept)
            r.Problems.push_back("This file system keeps no owners: folders others made in " + companyFolder +
                                 " can't be told apart");
    }
    // Judged before any of them gets its list, which makes everything the
    // administrators'. Each moves aside into the company folder, out of the
    // data folder's tree, whose securing would otherwise reach into it.
    const char* parts[] = {"Logs", "Update", "Banners"};
    bool dataStays = true, updateStays = true;
    if (r.OwnersKept) {
        dataStays = SetAsideIfForeign(folder, folder, {parts, parts + 3}, r.Problems);
        SetAsideIfForeign(data + "Logs", folder + ".Logs", {}, r.Problems);
        updateStays = SetAsideIfForeign(data + "Update", folder + ".Update", {}, r.Problems);
        SetAsideIfForeign(data + "Banners", folder + ".Banners", {}, r.Problems);
    }
    r.Data = SecureOrReplace(folder, folder, Others::None, Scope::Tree, r.Problems) && dataStays;
    SecureOrReplace(data + "Logs", folder + ".Logs", Others::None, Scope::Tree, r.Problems);
    // These two come and go with their components; tightened when they are there.
    std::error_code ec;
    r.Update = r.Data && updateStays &&
               (!std::filesystem::is_directory(ToFsPath(data + "Update"), ec) ||
                SecureOrReplace(data + "Update", folder + ".Update", Others::None, Scope::Tree, r.Problems));
    if (std::filesystem::is_directory(ToFsPath(data + "Banners"), ec))
        SecureOrReplace(data + "Banners", folder + ".Banners", Others::Read, Scope::Tree, r.Problems);
    if (!r.Data) r.Problems.push_back("Cannot secure the data folder - its files are not read");
    return r;
}

namespace {

// The specific rights that change a file or folder, the generic ones mapped
// to them as the file system maps them.
uint32_t ChangingPart(uint32_t mask) {
    using namespace platform::files;
    constexpr uint32_t specific =
        RightWriteData | RightAppendData | RightDeleteChild | RightDelete | RightWriteDac | RightWriteOwner;
    if (mask & RightGenericAll) mask |= specific;
    if (mask & RightGenericWrite) mask |= RightWriteData | RightAppendData;
    return mask & specific;
}

bool Trusted(const std::string& sid) {
    // The creator-owner and owner-rights entries give what they give to the
    // owner, whom the check judges on its own.
    for (const char* t : {platform::sec::LocalSystemSid, platform::sec::AdministratorsSid,
                          platform::sec::TrustedInstallerSid, platform::sec::CreatorOwnerSid,
                          platform::sec::OwnerRightsSid})
        if (sid == t) return true;
    return false;
}

std::string Who(const std::string& sid) {
    static const std::pair<const char*, const char*> known[] = {
        {platform::sec::EveryoneSid, "Everyone"},
        {platform::sec::AuthenticatedUsersSid, "Authenticated Users"},
        {platform::sec::UsersSid, "Users"},
        {platform::sec::InteractiveSid, "INTERACTIVE"},
        {"S-1-5-32-546", "Guests"},
    };
    for (const auto& [s, name] : known)
        if (sid == s) return std::string(name) + " (" + sid + ")";
    return sid.empty() ? std::string("an unreadable account") : sid;
}

std::string Hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%X", v);
    return buf;
}

}  // namespace

std::vector<std::string> ChangeableByUsers(const platform::files::AccessList& list) {
    std::vector<std::string> why;
    if (!TrustedOwner(list.ownerSid)) why.push_back("owned by " + Who(list.ownerSid));
    if (list.noList) {
        why.push_back("no access list: anyone may change it");
        return why;
    }
    // What deny entries checked earlier took away, by account; Everyone's from all.
    std::map<std::string, uint32_t> denied;
    for (const auto& e : list.entries) {
        if (e.inheritOnly) continue;
        const uint32_t rights = ChangingPart(e.mask);
        if (!e.allow) {
            denied[e.sid] |= rights;
            continue;
        }
        if (Trusted(e.sid)) continue;
        const uint32_t left = rights & ~denied[e.sid] & ~denied[platform::sec::EveryoneSid];
        if (left)
            why.push_back(Who(e.sid) + " may change it (rights " + Hex(left) + (e.inherited ? ", inherited)" : ")"));
    }
    return why;
}

std::vector<std::string> ReadableByUsers(const platform::files::AccessList& list) {
    // Reading the data, alone or as part of the generic rights the file system maps.
    const auto reads = [](uint32_t mask) { return (mask & (0x1u | 0x80000000u | platform::files::RightGenericAll)) != 0; };
    if (list.noList) return {"no access list: anyone may read it"};
    std::vector<std::string> why;
    std::set<std::string> denied;
    for (const auto& e : list.entries) {
        if (e.inheritOnly || !reads(e.mask)) continue;
        if (!e.allow) {
            denied.insert(e.sid);
            continue;
        }
        if (Trusted(e.sid) || denied.count(e.sid) || denied.count(platform::sec::EveryoneSid)) continue;
        why.push_back(Who(e.sid) + " may read it");
    }
    return why;
}

std::vector<std::string> CheckInstallFolder(const std::string& folder) {
    std::string base = folder;
    while (!base.empty() && (base.back() == '\\' || base.back() == '/')) base.pop_back();
    std::vector<std::string> paths{base};
    for (const char* mask : {"\\*.exe", "\\*.dll"})
        for (const auto& f : platform::files::FindFiles(base + mask))
            if (!f.directory()) paths.push_back(base + "\\" + f.name);
    std::vector<std::string> lines;
    for (const auto& path : paths) {
        std::vector<std::string> why;
        try {
            why = ChangeableByUsers(platform::files::ReadAccessList(path));
        } catch (const std::exception& e) {
            why.push_back(std::string("its access list can't be read - ") + e.what());
        }
        for (const auto& w : why) lines.push_back("The install folder can be changed by users: " + path + " - " + w);
    }
    return lines;
}

std::string ExtractFilePath(const std::string& path) {
    const auto pos = path.find_last_of("\\/");
    return pos == std::string::npos ? std::string() : path.substr(0, pos + 1);
}

int32_t TUtils::ReadIntegerRegistryKey(const std::string& name) {
    auto v = platform::reg::QueryValue(AgentKey(), name);
    if (!v) throw std::runtime_error("Registry value \"" + name + "\" not found");
    if (v->type != platform::reg::ValueType::DWord) throw std::runtime_error("Invalid data type for '" + name + "'");
    return static_cast<int32_t>(static_cast<uint32_t>(v->number));
}

std::string TUtils::ReadRegistryKey(const std::string& name) {
    auto v = platform::reg::QueryValue(AgentKey(), name);
    if (!v) return {};
    if (v->type != platform::reg::ValueType::String && v->type != platform::reg::ValueType::ExpandString) return {};
    return v->text;
}

void TUtils::WriteRegistryKey(const std::string& name, const std::string& value) {
    platform::reg::SetString(AgentKey(), name, value);
}

void TUtils::WriteIntegerRegistryKey(const std::string& name, int32_t value) {
    platform::reg::SetDWord(AgentKey(), name, static_cast<uint32_t>(value));
}

std::optional<double> TUtils::ReadDateTimeRegistryKey(const std::string& name) {
    auto v = platform::reg::QueryValue(AgentKey(), name);
    if (!v || v->type != platform::reg::ValueType::Binary || v->bytes.size() != sizeof(double)) return std::nullopt;
    double d;
    std::memcpy(&d, v->bytes.data(), sizeof d);
    return d;
}

void TUtils::WriteDateTimeRegistryKey(const std::string& name, double value) {
    std::vector<uint8_t> bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    platform::reg::SetBinary(AgentKey(), name, bytes);
}

bool TUtils::DeleteRegistryValue(const std::string& name) {
    if (!platform::reg::KeyExists(AgentKey())) return false;
    return platform::reg::DeleteValue(AgentKey(), name);
}

std::string TUtils::FilterString(const std::string& str) {
    std::string out;
    out.reserve(str.size());
    for (unsigned char c : str) {
        if (c < 32 && c != 9 && c != 10 && c != 13) continue;
        out.push_back(static_cast<char>(c));
    }
    return out;
}

std::string TUtils::formatUTCTime(double dateTime) {
    const DateTimeParts p = DecodeDateTime(dateTime);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute, p.second);
    return buf;
}

namespace {
const platform::sys::OsVersion& Version() {
    static const platform::sys::OsVersion v = platform::sys::GetOsVersion();
    return v;
}
}  // namespace

bool IsWin8OrNewer() { return Version().major > 6 || (Version().major == 6 && Version().minor > 1); }
bool IsWin8Family() { return Version().major == 6 && Version().minor > 1; }

}  // namespace qz
