#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "platform/Sockets.h"

using namespace platform;

namespace {

using Clock = std::chrono::steady_clock;

TEST(SocketsContract, AcceptTakesAWaitingConnectionEvenWhenWoken) {
    const auto listener = sock::Listen(0, 8, true);
    listener->Wake();
    listener->Wake();
    const sock::Socket client = sock::ConnectLoopback(listener->Port(), 2000, "127.0.0.2");
    ASSERT_NE(client, sock::InvalidSocket);
    std::string peer;
    // The connection is there before the wait starts: a pending wake must not hide it.
    const sock::Socket served = listener->Accept(2000, peer);
    ASSERT_NE(served, sock::InvalidSocket);
    EXPECT_EQ(peer, "127.0.0.2");
    ASSERT_TRUE(sock::SendAll(client, "x", 1, 1000));
    char b = 0;
    EXPECT_EQ(sock::Receive(served, &b, 1, 1000), 1);
    // With nothing waiting, the pending wake ends the next wait at once.
    const auto t0 = Clock::now();
    EXPECT_EQ(listener->Accept(20000, peer), sock::InvalidSocket);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
    sock::Close(served);
    sock::Close(client);
}

// Without a wait, Accept takes what is there and nothing else, and leaves a
// pending wake alone.
TEST(SocketsContract, AcceptWithoutAWaitTakesOnlyAWaitingConnection) {
    const auto listener = sock::Listen(0, 8, true);
    listener->Wake();
    std::string peer = "stale";
    EXPECT_EQ(listener->Accept(0, peer), sock::InvalidSocket);
    EXPECT_EQ(peer, "");
    const sock::Socket client = sock::ConnectLoopback(listener->Port(), 2000, "127.0.0.3");
    ASSERT_NE(client, sock::InvalidSocket);
    const auto poller = sock::MakePoller();
    ASSERT_FALSE(poller->Wait({listener->Handle()}, 2000).empty());
    const sock::Socket served = listener->Accept(0, peer);
    ASSERT_NE(served, sock::InvalidSocket);
    EXPECT_EQ(peer, "127.0.0.3");
    // The served socket carries data as one from a wait does.
    ASSERT_TRUE(sock::SendAll(client, "x", 1, 1000));
    char b = 0;
    EXPECT_EQ(sock::Receive(served, &b, 1, 1000), 1);
    EXPECT_EQ(b, 'x');
    sock::Close(served);
    sock::Close(client);
}

// The acceptor reads an accepted socket without a wait and must never block
// on it; a worker sends on it within its time-out, however the peer reads.
TEST(SocketsContract, AnAcceptedSocketNeverBlocksItsReaderOrSender) {
    const auto listener = sock::Listen(0, 8, true);
    const sock::Socket client = sock::ConnectLoopback(listener->Port(), 2000);
    ASSERT_NE(client, sock::InvalidSocket);
    std::string peer;
    const sock::Socket served = listener->Accept(2000, peer);
    ASSERT_NE(served, sock::InvalidSocket);
    char buf[64];
    auto t0 = Clock::now();
    EXPECT_EQ(sock::ReceiveNow(served, buf, sizeof buf), sock::NothingYet);
    EXPECT_EQ(sock::Receive(served, buf, sizeof buf, 300), -1);  // nothing within the wait
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
    ASSERT_TRUE(sock::SendAll(client, "hello", 5, 1000));
    int got = sock::NothingYet;
    for (int i = 0; i < 200 && got == sock::NothingYet; ++i) {
        got = sock::ReceiveNow(served, buf, sizeof buf);
        if (got == sock::NothingYet) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(std::string(buf, got > 0 ? got : 0), "hello");

    // Far more than the socket buffers hold, to a peer that reads it all: everything arrives.
    const std::string big(32u << 20, 'x');
    size_t received = 0;
    std::thread reader([&] {
        char chunk[65536];
        for (int n; received < big.size() && (n = sock::Receive(client, chunk, sizeof chunk, 5000)) > 0;)
            received += static_cast<size_t>(n);
    });
    EXPECT_TRUE(sock::SendAll(served, big.data(), big.size(), 20000));
    reader.join();
    EXPECT_EQ(received, big.size());
    // To a peer that reads nothing: false once the buffers are full and the
    // time-out has passed, not a hang. (How much the buffers take depends on
    // the system's tuning: sent again until they are full.)
    t0 = Clock::now();
    bool refused = false;
    for (int i = 0; i < 16 && !refused; ++i) refused = !sock::SendAll(served, big.data(), big.size(), 500);
    EXPECT_TRUE(refused);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(30));

    sock::Close(client);
    got = sock::NothingYet;
    for (int i = 0; i < 200 && got != 0 && got != -1; ++i) {
        got = sock::ReceiveNow(served, buf, sizeof buf);
        if (got == sock::NothingYet) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(got == 0 || got == -1) << got;  // closed (a reset once data was left unread)
    sock::Close(served);
}

TEST(SocketsContract, APollerWakesAndSeesItsSockets) {
    const auto poller = sock::MakePoller();
    const auto listener = sock::Listen(0, 8, true);
    const sock::Socket client = sock::ConnectLoopback(listener->Port(), 2000);
    std::string peer;
    const sock::Socket served = listener->Accept(2000, peer);
    ASSERT_NE(served, sock::InvalidSocket);
    EXPECT_EQ(peer, "127.0.0.1");
    poller->Wake();
    const auto t0 = Clock::now();
    EXPECT_TRUE(poller->Wait({served}, 20000).empty());
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
    ASSERT_TRUE(sock::SendAll(client, "x", 1, 1000));
    EXPECT_EQ(poller->Wait({served}, 5000), std::vector<sock::Socket>{served});
    sock::Close(served);
    sock::Close(client);
}

TEST(SocketsContract, LoopbackAddresses) {
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true},      {"127.4.5.6", true},   {"::1", true},         {"::ffff:127.0.0.2", true},
        {"10.0.0.7", false},      {"128.0.0.1", false},  {"12.7.0.0", false},   {"::ffff:10.0.0.1", false},
        {"", false},              {"::2", false},        {"1127.0.0.1", false},
    };
    for (const auto& [address, loopback] : cases) EXPECT_EQ(sock::IsLoopbackAddress(address), loopback) << address;
}

// Names and numeric addresses come back in the form Accept gives a peer's.
TEST(SocketsContract, ResolvesToAcceptsForm) {
    EXPECT_EQ(sock::ResolveIPv4("127.9.9.9"), std::vector<std::string>{"127.9.9.9"});
    const std::vector<std::string> local = sock::ResolveIPv4("localhost");
    EXPECT_NE(std::find(local.begin(), local.end(), "127.0.0.1"), local.end());
    EXPECT_TRUE(sock::ResolveIPv4("").empty());
}

}  // namespace
