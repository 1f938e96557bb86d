#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/Registry.h"

namespace qz {

// The agent's key; both programs are 32-bit, so it lives in the 32-bit view.
platform::reg::Key AgentKey();

// The agent's data folder, with its trailing separator: the common
// application-data folder + "\Korvane Inc\Tallisto Client\" on Windows,
// "/var/lib/tallisto-client\" on Linux.
std::string GetAgentDataFolder();

// What SecureAgentFolders achieved: whether files in the data folder and in
// "Update" may be trusted, and a line for the log about each thing that failed.
struct TSecuredFolders {
    bool Data = false;    // guard.ini, guard.data, config.ini
    bool Update = false;  // the update markers
    // Whether the file system keeps owners (Wine's doesn't); without them,
    // folders others made can't be told from the agent's own.
    bool OwnersKept = true;
    std::vector<std::string> Problems;
};

// Gives the agent's folders their protected access lists and owner, made
// when missing: the company folder (users may read it) and the data folder
// and "Logs" for SYSTEM and the administrators only; "Update" likewise and
// "Banners", which session programs show, readable by the users too, when
// they exist. It enables the privileges to take ownership and restore first,
// goes on past a part that fails, removes links planted in their place, and
// moves a folder that still can't be secured aside (kept for the
// administrator) to make a new one. The data folder and those three are
// never adopted from someone else: one that holds anything (itself
// included) owned by anyone but SYSTEM, the administrators or
// TrustedInstaller, or a file with more than one name, is moved aside into
// the company folder ("Tallisto Client.untrusted", "Tallisto
// Client.Update.untrusted", ...) before any list is given, and made anew.
// Raises nothing.
TSecuredFolders SecureAgentFolders();

// Why users other than the administrators could change a file or folder
// with this list, one line each: an owner other than SYSTEM, the
// administrators or TrustedInstaller (an owner may always change the list),
// no list at all, or an entry that lets anyone else write, append, delete, or
// change the list or the owner (less what deny entries checked before it
// take away). Empty when only those three can.
std::vector<std::string> ChangeableByUsers(const platform::files::AccessList& list);
// Who besides SYSTEM, the administrators and TrustedInstaller may read what
// has this list (less what deny entries checked before take away), one line
// each; no list at all lets anyone. Empty when nobody else may.
std::vector<std::string> ReadableByUsers(const platform::files::AccessList& list);
// Checks the agent's install folder and the programs and libraries in it
// (*.exe, *.dll): a line "The install folder can be changed by users: <path>
// - <why>" for each fault, and for a list that can't be read.
std::vector<std::string> CheckInstallFolder(const std::string& folder);

// Paths are kept in the Windows form; this turns one into a file-system path
// (UTF-8 aware, and with "/" separators where the host uses them).
std::filesystem::path ToFsPath(const std::string& path);
// The folder part of a path, with its trailing separator.
std::string ExtractFilePath(const std::string& path);

// The agent's registry value naming the update publishers it trusts: key
// pins (SHA-256 of a certificate's public key, in hex), several separated by
// commas. Both installers pin the build's own signer where nothing is pinned;
// unset, no update runs.
constexpr const char* UpdatePublisherValue = "UpdatePublisher";
// "1": the administrator's opt-out of the update check; installers run
// unchecked, whatever is pinned.
constexpr const char* AllowUnsignedUpdatesValue = "AllowUnsignedUpdates";
// The agent's registry value pinning the guard server's TLS key (see
// common/ServerPin.h), in the same form.
constexpr const char* ServerPinValue = "ServerKeyPin";
// The remote addresses the agent's firewall rule admits, in the firewall's
// own form (addresses, ranges, subnets, keywords such as "LocalSubnet", or
// "*" for any, separated by commas). Unset: any address.
constexpr const char* FirewallScopeValue = "FirewallRemoteAddresses";
// Whether a text can be the firewall rule's scope: at most 1024 characters of
// the firewall's address forms only, so nothing else reaches the rule.
bool IsFirewallScope(const std::string& text);

class TUtils {
public:
    // Raises when the key or value is missing or is not an integer.
    static int32_t ReadIntegerRegistryKey(const std::string& name);
    // Empty when the key or value is missing, or holds something other than text.
    static std::string ReadRegistryKey(const std::string& name);
    static void WriteRegistryKey(const std::string& name, const std::string& value);
    static void WriteIntegerRegistryKey(const std::string& name, int32_t value);
    // An 8-byte date-time value; nullopt when missing or of another size.
    static std::optional<double> ReadDateTimeRegistryKey(const std::string& name);
    static void WriteDateTimeRegistryKey(const std::string& name, double value);
    // Opens the key without creating it; false when there was nothing to delete.
    static bool DeleteRegistryValue(const std::string& name);

    // Drops control characters other than tab, line feed and carriage return.
    static std::string FilterString(const std::string& str);
    // yyyy-mm-ddThh:nn:ss of the value as given, no zone conversion.
    static std::string formatUTCTime(double dateTime);
};

// Windows version tests over the version read once per process.
bool IsWin8OrNewer();
bool IsWin8Family();

}  // namespace qz
