#pragma once
// The firewall's rule collection. Every call raises SystemError on failure
// (no firewall service, no rights, no such rule).
#include <cstdint>
#include <functional>
#include <string>

namespace platform::fw {

constexpr int32_t ActionAllow = 1;
constexpr int32_t ProtocolTcp = 6;
constexpr int32_t ProtocolUdp = 17;
constexpr int32_t ProtocolAny = 256;
// Profile bits; "all" is the rule object's default.
constexpr int32_t ProfileDomain = 1;
constexpr int32_t ProfilePrivate = 2;
constexpr int32_t ProfilePublic = 4;
constexpr int32_t ProfileAll = 0x7FFFFFFF;

// What a rule in the collection shows of itself.
struct RuleView {
    std::string name, description, applicationName, grouping;
};

struct NewRule {
    std::string name, description, applicationName, interfaceTypes, grouping;
    // Empty: any. Ports need a protocol of TCP or UDP, set first.
    std::string localPorts, remoteAddresses;
    int32_t protocol = ProtocolAny;
    int32_t profiles = ProfileAll;
    int32_t action = ActionAllow;
    bool enabled = true;
};

// Whether the machine has a firewall this agent keeps its rule in; where it
// hasn't, the calls below only say they are not supported.
bool Managed();

// Shows fn every rule; a rule for which fn answers a name is renamed to it.
// Answers how many were renamed.
int RenameRules(const std::function<std::string(const RuleView& rule)>& fn);
// Removes one rule by name: the collection removes by name only.
void RemoveRule(const std::string& name);
// Adds a rule; what it doesn't set keeps the rule object's defaults
// (inbound, every protocol, port and profile).
void AddRule(const NewRule& rule);

}  // namespace platform::fw
