#include "platform/Accounts.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace platform::acct {

std::optional<std::string> LocalUserFullName(const std::string& userName) {
    if (userName.empty()) return std::nullopt;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwnam_r(userName.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    // The comment field's first part is the full name; the rest is office and phones.
    const std::string gecos = found->pw_gecos ? found->pw_gecos : "";
    return gecos.substr(0, gecos.find(','));
}

}  // namespace platform::acct
