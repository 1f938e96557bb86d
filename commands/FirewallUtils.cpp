#include "commands/FirewallUtils.h"

#include "common/Logger.h"
#include "platform/Firewall.h"

namespace qz {

namespace {
// The agent's own rule: its group, or the form earlier versions made (their
// name and description, for this program, in no group). An administrator's
// rule for the program, scoped or blocking, matches neither. A rule still
// under the marker name is one a removal that stopped half-way left behind.
bool OwnRule(const platform::fw::RuleView& r, const std::string& program) {
    if (r.grouping == TFirewallUtils::RuleGroup || r.name == TFirewallUtils::MarkerName) return true;
    return r.grouping.empty() && r.name == TFirewallUtils::RuleName && r.description == TFirewallUtils::RuleName &&
           r.applicationName == program;
}
}  // namespace

bool TFirewallUtils::OpenFirewall(const std::string& AProgramName, uint16_t port, const std::string& remoteAddresses) {
    TLogger::Finest("Trying to open the firewall");
    try {
        // The collection removes by name only: the agent's rules get one
        // marker name first, so no other rule is touched.
        const int count = platform::fw::RenameRules([&](const platform::fw::RuleView& r) {
            return OwnRule(r, AProgramName) ? std::string(MarkerName) : std::string();
        });
        for (int i = 0; i < count; ++i) platform::fw::RemoveRule(MarkerName);
    } catch (const std::exception& e) {
        TLogger::Warning(std::string("RemoveFirewallException error ") + e.what());
    }
    try {
        platform::fw::NewRule rule;
        rule.action = platform::fw::ActionAllow;
        rule.description = RuleName;
        rule.applicationName = AProgramName;
        rule.enabled = true;
        rule.interfaceTypes = "All";
        rule.name = RuleName;
        rule.grouping = RuleGroup;
        // Only the command port, and not on public networks (a cafe's, a
        // hotspot's): a lab's guard server is on its domain or private network.
        rule.protocol = platform::fw::ProtocolTcp;
        rule.localPorts = std::to_string(port);
        rule.profiles = platform::fw::ProfileDomain | platform::fw::ProfilePrivate;
        rule.remoteAddresses = remoteAddresses;
        platform::fw::AddRule(rule);
        return true;
    } catch (const std::exception& e) {
        TLogger::Warning(std::string("Open Vista firewall error ") + e.what());
        return false;
    }
}

}  // namespace qz
