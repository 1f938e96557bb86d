#include "platform/WindowsWay.h"
#include "platform/fake/FakeWorld.h"

namespace platform::net {

using fake::Locked;

std::optional<std::vector<AdapterAddress>> QueryAdapterAddresses() {
    auto adapters = Locked()->adapterAddresses;  // the registry is read unlocked
    if (adapters) windows_way::MarkPhysicalAdapters(*adapters);
    return adapters;
}

std::vector<std::optional<std::vector<uint8_t>>> NetbiosAdapterStatuses(const std::vector<uint8_t>& stopUnless) {
    Locked w;
    std::vector<std::optional<std::vector<uint8_t>>> out;
    for (const auto& s : w->netbiosStatuses) {
        out.push_back(s);
        if (!s || *s != stopUnless) break;
    }
    return out;
}

// The route query takes an IPv4 address; a host name is no address and has no route.
// https://learn.microsoft.com/windows/win32/api/iphlpapi/nf-iphlpapi-getbestinterface
std::optional<std::vector<uint8_t>> BestInterfaceHardwareAddress(const std::string& ipv4) {
    Locked w;
    if (ipv4.empty() || ipv4.find_first_not_of("0123456789.") != std::string::npos) return std::nullopt;
    auto it = w->bestInterface.find(ipv4);
    if (it == w->bestInterface.end()) return std::nullopt;
    return it->second;
}

int LastSocketError() { return Locked()->lastSocketError; }
void ClearSocketError() { Locked()->lastSocketError = 0; }

}  // namespace platform::net
