// A reply as a server sends it to the agent's HTTP client: the status line,
// headers and (chunked) body read through the bounded stream over a real
// loopback connection, as a plain request and as a download into a sink.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "common/HttpClient.h"
#include "platform/fake/FakeWorld.h"

namespace {

// Answers each connection with the reply it was handed, after the request
// head, then ends its side and waits for the client to go.
class Server {
public:
    Server() {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(listener_, 8) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            __builtin_trap();
        port_ = ntohs(a.sin_port);
        std::thread([this] { Run(); }).detach();
    }

    int Port() const { return port_; }

    // The reply for the next connection.
    void Stage(std::string reply) {
        std::lock_guard<std::mutex> hold(lock_);
        reply_ = std::move(reply);
    }

private:
    void Run() {
        for (;;) {
            const int c = accept(listener_, nullptr, nullptr);
            if (c < 0) continue;
            std::string reply;
            {
                std::lock_guard<std::mutex> hold(lock_);
                reply = reply_;
            }
            Serve(c, reply);
            close(c);
        }
    }

    // Every wait is bounded: a client that stalls costs a second at most.
    static bool Readable(int c) {
        pollfd p{c, POLLIN, 0};
        return poll(&p, 1, 1000) > 0;
    }

    static void Serve(int c, const std::string& reply) {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos && Readable(c)) {
            const ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            head.append(buf, static_cast<size_t>(n));
        }
        for (size_t sent = 0; sent < reply.size();) {
            const ssize_t n = send(c, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;  // the client refused the rest
            sent += static_cast<size_t>(n);
        }
        shutdown(c, SHUT_WR);
        while (Readable(c) && recv(c, buf, sizeof buf, 0) > 0) {
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::mutex lock_;
    std::string reply_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (platform::fake::Reset(), true);
    (void)ready;
    static Server* server = new Server();
    if (size == 0) return 0;
    server->Stage(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    const std::string url = "http://127.0.0.1:" + std::to_string(server->Port()) + "/guard";
    qz::THttpClientTransport client;
    switch (data[0] % 3) {
    case 0: {  // a request: the whole body or nothing
        const qz::THttpReply r = client.Request("GET", url, "", 2000, 2000);
        if (r.ok && (r.status < 200 || r.status > 299)) __builtin_trap();
        if (r.body.size() > qz::THttpClientTransport::MaxReplyBytes) __builtin_trap();
        if (r.status == 0 && !r.body.empty()) __builtin_trap();
        break;
    }
    case 1: {  // a download under a small size limit
        qz::TDownloadLimits limits;
        limits.connectMs = limits.readMs = 2000;
        limits.totalMs = 4000;
        limits.maxBytes = 64;
        uint64_t got = 0;
        const qz::THttpReply r = client.Download(url, [&](const char*, size_t n) {
            got += n;
            return true;
        }, limits);
        if (got > limits.maxBytes) __builtin_trap();
        if (r.ok && (r.status < 200 || r.status > 299)) __builtin_trap();
        break;
    }
    default: {  // a download whose sink stops after a few bytes
        qz::TDownloadLimits limits;
        limits.connectMs = limits.readMs = 2000;
        limits.totalMs = 4000;
        uint64_t got = 0;
        bool stopped = false;
        const qz::THttpReply r = client.Download(url, [&](const char*, size_t n) {
            got += n;
            stopped = got > 16;
            return !stopped;
        }, limits);
        if (stopped && r.ok) __builtin_trap();
        break;
    }
    }
    return 0;
}
