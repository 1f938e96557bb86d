// The agent leaves a Linux machine's firewall to its administrator (nftables,
// ufw or firewalld, each with its own rules and tools): every call says the
// request is not supported, and the agent logs that and goes on, as it does
// where Windows' firewall service is missing.
#include "platform/Firewall.h"

#include "platform/Errors.h"

namespace platform::fw {

namespace {
constexpr uint32_t ErrorNotSupported = 50;
}

int RenameRules(const std::function<std::string(const RuleView& rule)>&) { ThrowSystemError(ErrorNotSupported); }
void RemoveRule(const std::string&) { ThrowSystemError(ErrorNotSupported); }
void AddRule(const NewRule&) { ThrowSystemError(ErrorNotSupported); }

bool Managed() { return false; }

}  // namespace platform::fw
