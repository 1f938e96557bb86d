/*
 * Keeps the firewall's rules as a list in the shared fake world, touched only under its lock, so
 * tests can stage rules and read back what was added, removed or renamed. Every call first throws
 * the service-missing error while the world marks the firewall unavailable.
 */
#include "platform/Errors.h"
#include "platform/Firewall.h"
#include "platform/fake/FakeWorld.h"

namespace platform::fw {

using fake::Locked;

namespace {
constexpr uint32_t ServiceMissing = 0x800706D9;  // no endpoints: the firewall service isn't running
constexpr uint32_t InvalidArgument = 0x80070057;
}

// Copies the rules under the lock, asks fn for each new name with the lock released, then writes
// the whole copy back. An empty answer keeps the old name and isn't counted.
int RenameRules(const std::function<std::string(const RuleView&)>& fn) {
    std::vector<fake::FirewallWorld::Rule> rules;
    {
        Locked w;
        if (w->firewallUnavailable) ThrowSystemError(ServiceMissing);
        rules = w->firewallRules;
    }
    int renamed = 0;
    for (auto& r : rules) {
        const std::string name = fn({r.name, r.description, r.applicationName, r.grouping});
        if (name.empty()) continue;
        r.name = name;
        ++renamed;
    }
    Locked()->firewallRules = rules;
    return renamed;
}

void RemoveRule(const std::string& name) {
    Locked w;
    if (w->firewallUnavailable) ThrowSystemError(ServiceMissing);
    // firewallRemoveFailsAfter is the number of removals still allowed: at 2, two calls succeed
    // and the third throws; below zero, removals never fail. The count drops even when no rule
    // matches.
    if (w->firewallRemoveFailsAfter == 0) ThrowSystemError(ErrorAccessDenied);
    if (w->firewallRemoveFailsAfter > 0) --w->firewallRemoveFailsAfter;
    // Names match without case and only the first match goes; an unknown name is no error.
    for (auto it = w->firewallRules.begin(); it != w->firewallRules.end(); ++it)
        if (AsciiLower(it->name) == AsciiLower(name)) {
            w->firewallRules.erase(it);
            return;
        }
}

void AddRule(const NewRule& r) {
    Locked w;
    if (w->firewallUnavailable) ThrowSystemError(ServiceMissing);
    if (w->firewallAddFails) ThrowSystemError(ErrorAccessDenied);
    // "The Protocol property must be set before the LocalPorts or RemotePorts
    // properties or an error will be returned" (INetFwRule::put_Protocol, Microsoft Learn).
    if (!r.localPorts.empty() && r.protocol != ProtocolTcp && r.protocol != ProtocolUdp)
        ThrowSystemError(InvalidArgument);
    w->firewallRules.push_back({r.name, r.description, r.applicationName, r.interfaceTypes, r.action, r.enabled,
                                r.grouping, r.localPorts, r.remoteAddresses, r.protocol, r.profiles});
}

// As on Windows.
bool Managed() { return true; }

}  // namespace platform::fw
