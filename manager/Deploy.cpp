#include "manager/Deploy.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <tuple>

#include "common/KeyPins.h"
#include "common/Text.h"
#include "common/Utils.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/FileSystem.h"
#include "platform/Processes.h"
#include "platform/Registry.h"

namespace qz {

TDeployProperties ParseDeployProperties(const std::string& lines) {
    TDeployProperties p;
    std::string serverPort;
    size_t start = 0;
    while (start < lines.size()) {
        size_t end = lines.find_first_of("\r\n", start);
        if (end == std::string::npos) end = lines.size();
        const std::string line = lines.substr(start, end - start);
        start = end + 1;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "SERVER") p.Server = value;
        else if (key == "PORT") p.Port = value;
        else if (key == "SERVERPORT") serverPort = value;
        else if (key == "LISTENPORT") p.ListenPort = value;
        else if (key == "PASSWORD") p.Password = value;
        else if (key == "UNLOCKPASSWORD") p.UnlockPassword = value;
        else if (key == "ROOM") p.Room = value;
        else if (key == "MODEL") p.Model = value;
        else if (key == "IMAGE") p.Image = value;
        else if (key == "UPDATEPUBLISHER") p.UpdatePublisher = value;
        else if (key == "SERVERPIN") p.ServerPin = value;
        else if (key == "ALLOWUNSIGNEDUPDATES") p.AllowUnsignedUpdates = value;
        else if (key == "FIREWALLSCOPE") p.FirewallScope = value;
        else if (key == "DEFAULTUPDATEPUBLISHER") p.DefaultUpdatePublisher = value;
    }
    if (!Trim(serverPort).empty()) p.Port = serverPort;
    return p;
}

int ParsePortNumber(const std::string& text) {
    if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    const int port = std::stoi(text);
    return port <= 65535 ? port : 0;
}

std::string UnattendedConfigText(const TDeployProperties& p) {
    std::string server = Trim(p.Server);
    const std::string port = Trim(p.Port), listenPort = Trim(p.ListenPort);
    // A value that isn't a port would make an address nobody answers at, or a
    // listener that never opens: the installation says so instead.
    if (!port.empty() && !ParsePortNumber(port))
        throw std::invalid_argument("SERVERPORT (PORT) is not a port number from 1 to 65535");
    if (!listenPort.empty() && !ParsePortNumber(listenPort))
        throw std::invalid_argument("LISTENPORT is not a port number from 1 to 65535");
    if (!listenPort.empty() && server.empty()) throw std::invalid_argument("LISTENPORT is applied with SERVER only");
    // Pins go into the file in one form (hex, comma-separated), whatever separated them here.
    std::string publisherPins, serverPins;
    for (auto [name, given, out] : {std::tuple<const char*, const std::string*, std::string*>{
                                        "UPDATEPUBLISHER", &p.UpdatePublisher, &publisherPins},
                                    {"SERVERPIN", &p.ServerPin, &serverPins}}) {
        if (Trim(*given).empty()) continue;
        std::vector<authenticode::TKeyHash> parsed;
        std::string error;
        if (!authenticode::ParsePins(*given, parsed, error) || parsed.empty())
            throw std::invalid_argument(std::string(name) + " is not a list of key pins: " +
                                        (error.empty() ? "no pin in it" : error));
        if (server.empty()) throw std::invalid_argument(std::string(name) + " is applied with SERVER only");
        for (const auto& pin : parsed) *out += (out->empty() ? "" : ",") + authenticode::ToHex(pin);
    }
    const std::string optOut = Trim(p.AllowUnsignedUpdates);
    if (!optOut.empty() && optOut != "1" && optOut != "0")
        throw std::invalid_argument("ALLOWUNSIGNEDUPDATES is not 0 or 1");
    if (!optOut.empty() && server.empty())
        throw std::invalid_argument("ALLOWUNSIGNEDUPDATES is applied with SERVER only");
    const std::string scope = Trim(p.FirewallScope);
    if (!scope.empty() && !IsFirewallScope(scope))
        throw std::invalid_argument("FIREWALLSCOPE is not a list of addresses");
    if (!scope.empty() && server.empty()) throw std::invalid_argument("FIREWALLSCOPE is applied with SERVER only");
    if (!port.empty()) {
        const size_t scheme = server.find("://");
        const size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
        const size_t hostEnd = std::min(server.find('/', hostStart), server.size());
        // A port written into the address already wins.
        if (server.substr(hostStart, hostEnd - hostStart).find(':') == std::string::npos)
            server.insert(hostEnd, ":" + port);
    }
    std::string text = "[Params]\r\n";
    const auto add = [&text](const char* key, const std::string& value) {
        if (value.empty()) return;
        std::string clean;
        for (char c : value)
            if (c != '\r' && c != '\n') clean += c;
        text += std::string(key) + "=\"" + clean + "\"\r\n";
    };
    add("serverip", server);
    add("serverpassword", p.Password);
    if (!listenPort.empty()) add("listenerport", std::to_string(ParsePortNumber(listenPort)));
    add("unlockpassword", p.UnlockPassword);
    add("room", p.Room);
    add("model", p.Model);
    add("image", p.Image);
    add("updatepublisher", publisherPins);
    add("serverpin", serverPins);
    add("allowunsignedupdates", optOut);
    add("firewallscope", scope);
    return text;
}

TDefaultPin PinDefaultUpdatePublisher(const TDeployProperties& p) {
    std::vector<authenticode::TKeyHash> pins;
    std::string error;
    if (!authenticode::ParsePins(p.DefaultUpdatePublisher, pins, error) || pins.empty())
        throw std::invalid_argument("the package's own update publisher is not a list of key pins: " +
                                    (error.empty() ? std::string("no pin in it") : error));
    if (!Trim(p.UpdatePublisher).empty()) return TDefaultPin::Given;
    // An administrator's pin from before, or an earlier default, stays: upgrades and
    // self-updates carry no pin, and must not undo what was chosen.
    if (!Trim(TUtils::ReadRegistryKey(UpdatePublisherValue)).empty()) return TDefaultPin::Kept;
    std::string hex;
    for (const auto& pin : pins) hex += (hex.empty() ? "" : ",") + authenticode::ToHex(pin);
    TUtils::WriteRegistryKey(UpdatePublisherValue, hex);
    return TDefaultPin::Pinned;
}

std::string UnattendedConfigPath() { return GetAgentDataFolder() + "config.ini"; }

namespace {

constexpr int kRemoveAttempts = 20;
constexpr uint32_t kRemoveRetryMs = 250;

void EnableOwnershipPrivileges(std::vector<std::string>& problems) {
    for (const char* privilege : platform::files::OwnershipPrivileges) {
        const auto outcome = platform::proc::SetOwnPrivilege(privilege, true);
        if (!outcome.ok())
            problems.push_back(std::string("Cannot enable ") + privilege + " - " +
                               platform::SystemErrorText(outcome.error));
    }
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

std::string WithoutTrailingSeparators(std::string path) {
    while (!path.empty() && IsSeparator(path.back())) path.pop_back();
    return path;
}

// A folder named by its full path, and not a whole drive or share.
bool IsFolderBelowARoot(const std::string& path) {
    if (path.size() >= 2 && path[1] == ':') return path.size() > 3 && IsSeparator(path[2]);
    if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
        // \\server\share\folder at the least.
        int parts = 0;
        for (size_t i = 2; i < path.size(); ++i)
            if (IsSeparator(path[i]) && !IsSeparator(path[i - 1])) ++parts;
        return parts >= 2;
    }
    return !path.empty() && IsSeparator(path[0]);
}

// Secures the tree; false with a line for each part that failed.
bool SecureTree(const std::string& folder, platform::files::Others others, std::vector<std::string>& problems) {
    std::vector<platform::files::SecureFailure> failed;
    try {
        platform::files::SecureFolder(folder, others, platform::files::Scope::Tree, &failed);
        return true;
    } catch (const std::exception& e) {
        for (const auto& f : failed)
            problems.push_back("Cannot secure " + f.path + " - " + platform::SystemErrorText(f.error));
        if (failed.empty()) problems.push_back("Cannot secure " + folder + " - " + e.what());
        return false;
    }
}

}  // namespace

const std::vector<std::string> ProgramFolderFiles = {"QZService.exe", "restart.exe",   "QZMessenger.exe",
                                                     "QZScreen.exe",  "DOZudezoz.exe", "QZManager.exe",
                                                     "uninstall.exe"};

std::vector<std::string> SecureProgramFolder(const std::string& folder) {
    std::vector<std::string> problems;
    const std::string path = WithoutTrailingSeparators(Trim(folder));
    // A whole drive's tree would get a program folder's list; a relative path names no known place.
    if (!IsFolderBelowARoot(path)) {
        problems.push_back("Refusing to secure \"" + folder + "\": not a folder below a drive's root");
        return problems;
    }
    // Judged before it gets our list: who could have put something in it.
    std::vector<std::string> open;
    std::error_code ec;
    if (std::filesystem::is_directory(ToFsPath(path), ec)) {
        try {
            open = ChangeableByUsers(platform::files::ReadAccessList(path));
        } catch (const std::exception& e) {
            open.push_back(std::string("its list can't be read - ") + e.what());
        }
    }
    // Privileges that can't be enabled only matter where the list needs them.
    std::vector<std::string> privileges;
    EnableOwnershipPrivileges(privileges);
    if (!SecureTree(path, platform::files::Others::Programs, problems)) {
        problems.insert(problems.begin(), privileges.begin(), privileges.end());
        return problems;
    }
    if (open.empty()) return problems;
    // Read once the list is ours, so nothing is added after the look (by a new handle).
    std::vector<std::string> strays;
    for (const auto& f : platform::files::FindFiles(path + "\\*")) {
        const auto named = [&](const std::string& n) { return AsciiLower(n) == AsciiLower(f.name); };
        bool ours = !f.directory() && std::any_of(ProgramFolderFiles.begin(), ProgramFolderFiles.end(), named);
        // The self-update's folder of versions: what it keeps is moved by a
        // switch record alone, so one holding a record is a stray (the
        // programs a record would move in could be anyone's).
        if (f.directory() && named("Versions") &&
            platform::files::FindFiles(path + "\\" + f.name + "\\switch.txt").empty())
            ours = true;
        std::string name = f.name;
        // Another name of the same file may be a system file's: ours would be written through it.
        if (ours && !f.directory()) {
            try {
                if (const uint32_t names = platform::files::LinkCount(path + "\\" + f.name); names > 1) {
                    ours = false;
                    name += " (a file with " + std::to_string(names) + " names)";
                }
            } catch (const std::exception&) {
            }
        }
        if (!ours) strays.push_back(name);
    }
    std::sort(strays.begin(), strays.end());
    std::string names;
    for (const auto& n : strays) names += (names.empty() ? "" : ", ") + n;
    if (!strays.empty())
        problems.push_back("Refusing the program folder " + path + ": it was there before and users could change it (" +
                           open.front() + "), and it holds what the installer does not put there: " + names +
                           " - empty it or choose another folder");
    return problems;
}

std::vector<std::string> RemoveAgentData() {
    std::vector<std::string> problems;
    const std::string data = GetAgentDataFolder();
    const std::string folder = data.substr(0, data.size() - 1);
    const std::string company = ExtractFilePath(folder);
    std::error_code ec;
    if (platform::files::IsReparsePoint(folder)) {
        // A link in its place: the link goes, never what it points at.
        if (!std::filesystem::remove(ToFsPath(folder), ec) || ec)
            problems.push_back("Cannot remove the link " + folder + " - " + ec.message());
    } else if (std::filesystem::exists(ToFsPath(folder), ec)) {
        std::vector<std::string> privileges;
        EnableOwnershipPrivileges(privileges);
        // Only a tree without links is removed: securing it removes them.
        if (!SecureTree(folder, platform::files::Others::None, problems)) {
            problems.insert(problems.begin(), privileges.begin(), privileges.end());
            problems.push_back("Left " + folder + " in place");
        } else {
            // The service reports its stop a little before its process lets go of its log.
            for (int attempt = 0; attempt < kRemoveAttempts; ++attempt) {
                ec.clear();
                std::filesystem::remove_all(ToFsPath(folder), ec);
                if (!ec) break;
                platform::sys::SleepMs(kRemoveRetryMs);
            }
            if (ec) problems.push_back("Cannot remove " + folder + " - " + ec.message());
        }
    }
    // The company folder only when nothing else of the company's is in it.
    std::error_code ignored;
    if (!company.empty() && std::filesystem::is_empty(ToFsPath(company), ignored) && !ignored)
        std::filesystem::remove(ToFsPath(company), ignored);
    try {
        platform::reg::DeleteKey(AgentKey());
    } catch (const std::exception& e) {
        problems.push_back(std::string("Cannot remove the agent's registry key - ") + e.what());
    }
    return problems;
}

}  // namespace qz
