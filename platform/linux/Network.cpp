// Network adapters from getifaddrs and /sys/class/net; the adapter toward a
// server is the one holding the address the kernel's route picks.
#include "platform/Network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>

#include "platform/linux/Host.h"
#include "platform/linux/Posix.h"

namespace platform::net {

namespace {

// The kernel's operstate in the numbers Windows gives an adapter's status.
uint32_t OperStatus(const std::string& name) {
    std::ifstream in(host::Under("/sys/class/net/" + name + "/operstate"));
    std::string state;
    in >> state;
    static const std::pair<const char*, uint32_t> kStates[] = {
        {"up", 1}, {"down", 2}, {"testing", 3}, {"unknown", 4}, {"dormant", 5}, {"notpresent", 6}, {"lowerlayerdown", 7},
    };
    for (const auto& [text, status] : kStates)
        if (state == text) return status;
    return 4;
}

struct Interfaces {
    std::map<std::string, std::vector<uint8_t>> hardware;  // by name, loopback left out
    std::map<std::string, std::string> byIPv4;             // dotted address -> name
};

std::optional<Interfaces> ReadInterfaces() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    Interfaces out;
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || !i->ifa_name || (i->ifa_flags & IFF_LOOPBACK)) continue;
        if (i->ifa_addr->sa_family == AF_PACKET) {
            const auto* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
            const size_t n = ll->sll_halen <= sizeof ll->sll_addr ? ll->sll_halen : 0;
            out.hardware[i->ifa_name].assign(ll->sll_addr, ll->sll_addr + n);
        } else if (i->ifa_addr->sa_family == AF_INET) {
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
            out.byIPv4[text] = i->ifa_name;
        }
    }
    freeifaddrs(list);
    return out;
}

}  // namespace

std::optional<std::vector<AdapterAddress>> QueryAdapterAddresses() {
    const auto interfaces = ReadInterfaces();
    if (!interfaces) return std::nullopt;
    std::vector<AdapterAddress> out;
    for (const auto& [name, hardware] : interfaces->hardware) {
        // A bus device has its "device" link; veth, bridges, tunnels and VPNs have none.
        struct stat st {};
        const bool physical = stat(host::Under("/sys/class/net/" + name + "/device").c_str(), &st) == 0;
        out.push_back({name, hardware, OperStatus(name), physical});
    }
    return out;
}

// NetBIOS is no part of Linux: no adapter answers.
std::vector<std::optional<std::vector<uint8_t>>> NetbiosAdapterStatuses(const std::vector<uint8_t>&) { return {}; }

namespace {

// The hardware address of the adapter the kernel would send to ipv4 through;
// empty for one without (loopback).
std::optional<std::vector<uint8_t>> RouteHardwareAddress(const std::string& ipv4) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    if (inet_pton(AF_INET, ipv4.c_str(), &to.sin_addr) != 1) return std::nullopt;
    // Connecting a datagram socket sends nothing: the kernel only picks the route and its source address.
    posix::Fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s || connect(s.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return std::nullopt;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (getsockname(s.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    const auto interfaces = ReadInterfaces();
    if (!interfaces) return std::nullopt;
    // Loopback's addresses aren't listed: no adapter of the station's holds them.
    const auto name = interfaces->byIPv4.find(text);
    if (name == interfaces->byIPv4.end()) return std::vector<uint8_t>{};
    const auto hardware = interfaces->hardware.find(name->second);
    if (hardware == interfaces->hardware.end()) return std::vector<uint8_t>{};
    return hardware->second;
}

}  // namespace

// A server on this machine is reached through loopback, which has no
// hardware address: the adapter of the default route then stands for the
// station, as the first LAN adapter's status does on Windows.
std::optional<std::vector<uint8_t>> BestInterfaceHardwareAddress(const std::string& ipv4) {
    auto hardware = RouteHardwareAddress(ipv4);
    if (hardware && hardware->empty()) hardware = RouteHardwareAddress("192.0.2.1");  // any address off this machine
    if (!hardware || hardware->empty()) return std::nullopt;
    return hardware;
}

// Socket failures in Windows' numbering, which the HTTP client reports.
int LastSocketError() {
    switch (errno) {
        case 0: return 0;
        case ECONNRESET:
        case EPIPE: return SocketConnectionReset;
        case ECONNABORTED: return 10053;
        case ETIMEDOUT: return 10060;
        case ECONNREFUSED: return 10061;
        case ENETUNREACH: return 10051;
        case EHOSTUNREACH: return 10065;
        case ENETDOWN: return 10050;
        case EADDRINUSE: return 10048;
        case EWOULDBLOCK: return 10035;
        case ENOTCONN: return 10057;
        default: return 10000 + errno;
    }
}

void ClearSocketError() { errno = 0; }

}  // namespace platform::net
