#pragma once
#include <cstdint>
#include <string>

#include "common/Utils.h"

namespace qz {

// Lets the guard server's connections in to the agent: one "allow" rule for
// the agent's program and its listener port, replacing the agent's earlier
// rule. Rules an administrator made, for this program or any other, stay.
class TFirewallUtils {
public:
    static constexpr const char* MarkerName = "{98FB6862-2384-4F07-82C2-C9D71C029CB9}";
    static constexpr const char* RuleName = "Tallisto Service";
    // The group the agent's rule carries: what marks a rule as the agent's own.
    static constexpr const char* RuleGroup = "Tallisto Client";
    // The agent's registry value with the remote addresses the rule admits.
    static constexpr const char* ScopeValue = FirewallScopeValue;
    // Whether the new rule was added; failures are logged.
    static bool OpenFirewall(const std::string& AProgramName, uint16_t port, const std::string& remoteAddresses);
};

}  // namespace qz
