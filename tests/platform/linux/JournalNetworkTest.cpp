// The event log's entries as the journal receives them, and the adapters.
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "platform/EventLog.h"
#include "platform/Network.h"
#include "platform/linux/Host.h"
#include "platform/linux/Journal.h"

using namespace platform;

namespace {

// The native protocol's fields: "NAME=value" lines, or a name, a line end,
// a 64-bit little-endian length and the value.
std::map<std::string, std::string> Fields(const std::string& d) {
    std::map<std::string, std::string> out;
    for (size_t at = 0; at < d.size();) {
        const size_t end = d.find('\n', at);
        const std::string head = d.substr(at, end - at);
        const size_t eq = head.find('=');
        if (eq != std::string::npos) {
            out[head.substr(0, eq)] = head.substr(eq + 1);
            at = end + 1;
            continue;
        }
        uint64_t n = 0;
        for (int i = 0; i < 8; ++i) n |= static_cast<uint64_t>(static_cast<uint8_t>(d[end + 1 + i])) << (8 * i);
        out[head] = d.substr(end + 9, n);
        at = end + 9 + n + 1;
    }
    return out;
}

TEST(LinuxJournal, AnEventIsAnEntryWithItsPriorityAndMessageId) {
    char folder[] = "/tmp/qz-journal-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/socket";
    const int server = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::strcpy(at.sun_path, path.c_str());
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    journal::UseSocket(path);

    const auto source = eventlog::RegisterSource("Tallisto Client");
    ASSERT_NE(source, 0u);
    const std::pair<uint16_t, const char*> cases[] = {
        {eventlog::TypeError, "3"}, {eventlog::TypeWarning, "4"}, {eventlog::TypeInformation, "6"}};
    for (const auto& [type, priority] : cases) {
        ASSERT_TRUE(eventlog::Report(source, type, 2, 1001, "first line\nsecond = line"));
        char buffer[65536];
        const ssize_t n = recv(server, buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0);
        auto f = Fields(std::string(buffer, static_cast<size_t>(n)));
        EXPECT_EQ(f["MESSAGE"], "first line\nsecond = line");
        EXPECT_EQ(f["PRIORITY"], priority);
        EXPECT_EQ(f["SYSLOG_IDENTIFIER"], "Tallisto Client");
        EXPECT_EQ(f["MESSAGE_ID"], journal::MessageId(1001));
        EXPECT_EQ(f["QZ_EVENT_ID"], "1001");
        EXPECT_EQ(f["QZ_EVENT_CATEGORY"], "2");
    }
    EXPECT_EQ(journal::MessageId(1001).size(), 32u);
    EXPECT_NE(journal::MessageId(1001), journal::MessageId(1002));
    // Nobody listening: the entry says it wasn't written.
    close(server);
    std::filesystem::remove_all(folder);
    EXPECT_FALSE(eventlog::Report(source, eventlog::TypeError, 0, 1, "lost"));
    eventlog::DeregisterSource(source);
    EXPECT_EQ(eventlog::RegisterSource(""), 0u);
    journal::UseSocket(journal::DefaultSocket);
}

TEST(LinuxNetwork, AdaptersAndSocketErrors) {
    const auto adapters = net::QueryAdapterAddresses();
    ASSERT_TRUE(adapters.has_value());
    for (const auto& a : *adapters) {
        EXPECT_NE(a.adapterName, "lo");
        EXPECT_GE(a.operStatus, 1u);
        EXPECT_LE(a.operStatus, 7u);
    }
    // A bus device (its "device" link in /sys) is a physical adapter; a
    // veth, bridge or tunnel has none.
    if (!adapters->empty()) {
        const std::string name = adapters->front().adapterName;
        const std::string device = platform::host::Under("/sys/class/net/" + name + "/device");
        std::filesystem::create_directories(device);
        const auto marked = net::QueryAdapterAddresses();
        std::filesystem::remove_all(platform::host::Under("/sys/class/net/" + name));
        ASSERT_TRUE(marked.has_value());
        for (const auto& a : *marked) EXPECT_EQ(a.physical, a.adapterName == name) << a.adapterName;
    }
    // A server on this machine goes through loopback, which has no hardware
    // address: the station is then known by its default route's adapter, one
    // of its own. A name isn't an address.
    if (const auto local = net::BestInterfaceHardwareAddress("127.0.0.1")) {
        EXPECT_EQ(local->size(), 6u);
        EXPECT_TRUE(std::any_of(adapters->begin(), adapters->end(),
                                [&](const net::AdapterAddress& a) { return a.hardwareAddress == *local; }));
    }
    EXPECT_FALSE(net::BestInterfaceHardwareAddress("server.example"));
    EXPECT_TRUE(net::NetbiosAdapterStatuses().empty());
    const std::pair<int, int> cases[] = {{ECONNRESET, 10054}, {EPIPE, 10054}, {ECONNREFUSED, 10061}, {ETIMEDOUT, 10060}};
    for (const auto& [err, code] : cases) {
        errno = err;
        EXPECT_EQ(net::LastSocketError(), code) << err;
    }
    net::ClearSocketError();
    EXPECT_EQ(net::LastSocketError(), 0);
}

}  // namespace
