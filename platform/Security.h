#pragma once
#include <cstdint>
#include <string>

// Tokens and security identifiers. Token calls answer 0 or false when they
// fail; AccountSidString raises SystemError for an unknown account.
namespace platform::sec {

using TokenHandle = uintptr_t;
using ProcessHandle = uintptr_t;

// Whether the token's group list holds the built-in Administrators group
// (membership, not enablement). The list is read whole, sized from the token:
// a domain account's is long.
bool TokenIsAdmin(TokenHandle token);
void CloseToken(TokenHandle token);
// 0 when the token can't be opened.
TokenHandle OpenProcessTokenForQuery(ProcessHandle process);
// The SID of the token's user as text ("S-1-5-18"); empty when unreadable.
std::string TokenUserSid(TokenHandle token);
constexpr const char* LocalSystemSid = "S-1-5-18";
constexpr const char* AdministratorsSid = "S-1-5-32-544";
constexpr const char* TrustedInstallerSid = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
constexpr const char* CreatorOwnerSid = "S-1-3-0";
constexpr const char* OwnerRightsSid = "S-1-3-4";
constexpr const char* EveryoneSid = "S-1-1-0";
constexpr const char* UsersSid = "S-1-5-32-545";
constexpr const char* AuthenticatedUsersSid = "S-1-5-11";
constexpr const char* InteractiveSid = "S-1-5-4";
// The calling thread's token, or the process token when the thread has none; 0 on failure.
TokenHandle OpenCurrentTokenForQuery();

// Raises SystemError when the account is unknown; empty when the conversion fails.
std::string AccountSidString(const std::string& accountName);

}  // namespace platform::sec
