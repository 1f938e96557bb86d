// Sockets: loopback is real everywhere, so the fake uses this file too, and
// tests and benchmarks of the command port run against a real listener.
#include "platform/Sockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/Errors.h"

namespace platform::sock {

namespace {

// errno is copied before anything else runs, so the error code and the strerror text describe the
// same failure.
[[noreturn]] void ThrowErrno() {
    const int code = errno;
    throw SystemError(static_cast<uint32_t>(code), std::strerror(code));
}

// 1 ready, 0 time-out, -1 error.
int WaitOne(int fd, short events, uint32_t timeoutMs) {
    pollfd p{fd, events, 0};
    int rc;
    // A signal that interrupts poll restarts the wait with the full timeoutMs, not the time that
    // was left.
    do rc = poll(&p, 1, static_cast<int>(timeoutMs));
    while (rc < 0 && errno == EINTR);
    return rc;
}

// Owns the listening socket and both ends of a non-blocking pipe, and closes all three on
// destruction; Wake writes to the pipe so that a thread blocked in Accept returns early.
class PosixListener final : public Listener {
public:
    PosixListener(int listen, int wakeRead, int wakeWrite, uint16_t port)
        : FListen(listen), FWakeRead(wakeRead), FWakeWrite(wakeWrite), FPort(port) {}
    ~PosixListener() override {
        close(FListen);
        close(FWakeRead);
        close(FWakeWrite);
    }
    uint16_t Port() const override { return FPort; }
    // Gives InvalidSocket on time-out, poll error, wake or failed accept, and peer is cleared
    // first, so in every one of those cases peer ends up empty.
    Socket Accept(uint32_t timeoutMs, std::string& peer) override {
        peer.clear();
        // The listener doesn't block: without a wait, accept answers at once.
        if (timeoutMs == 0) return TakeWaiting(peer);
        pollfd p[2] = {{FListen, POLLIN, 0}, {FWakeRead, POLLIN, 0}};
        int rc;
        do rc = poll(p, 2, static_cast<int>(timeoutMs));
        while (rc < 0 && errno == EINTR);
        // rc is 0 on time-out and negative on error; both give no socket.
        if (rc <= 0) return InvalidSocket;
        // A waiting connection comes first: a wake never keeps it out.
        if (p[0].revents) {
            const Socket c = TakeWaiting(peer);
            if (c != InvalidSocket) return c;
        }
        // Reads until the non-blocking pipe is empty, so several Wake calls collapse into one and
        // the next Accept waits its full time again.
        if (p[1].revents) {
            char drain[16];
            while (read(FWakeRead, drain, sizeof drain) > 0) {}
        }
        return InvalidSocket;
    }
    void Wake() override {
        const char b = 1;
        // If the pipe is full the write fails, but the bytes already in it still wake the next
        // poll.
        [[maybe_unused]] ssize_t n = write(FWakeWrite, &b, 1);
    }
    Socket Handle() const override { return static_cast<Socket>(FListen); }

private:
    // The peer is assumed to be IPv4, which holds because Listen only creates AF_INET sockets; the
    // text is dotted form, such as 127.0.0.1.
    Socket TakeWaiting(std::string& peer) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const int c = accept4(FListen, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) return InvalidSocket;
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        peer = text;
        return static_cast<Socket>(c);
    }
    int FListen, FWakeRead, FWakeWrite;
    uint16_t FPort;
};

}  // namespace

// With port 0 the kernel picks a free port, and getsockname reads it back so that Port() reports
// the real number.
std::unique_ptr<Listener> Listen(uint16_t port, int backlog, bool loopbackOnly) {
    // Non-blocking, so a connection that goes between the wait and accept
    // can't block the acceptor; accepted sockets block all the same.
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) ThrowErrno();
    const int one = 1;
    // SO_REUSEADDR lets the port be bound again while old connections on it are still in
    // TIME_WAIT.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY);
    socklen_t len = sizeof addr;
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, backlog) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // errno is saved across close, which may change it, so the exception reports the failing
        // bind, listen or getsockname.
        const int code = errno;
        close(s);
        errno = code;
        ThrowErrno();
    }
    int pipeFds[2];
    // Both pipe ends are non-blocking, so Wake never blocks and the drain loop in Accept ends once
    // the pipe is empty.
    if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int code = errno;
        close(s);
        errno = code;
        ThrowErrno();
    }
    return std::make_unique<PosixListener>(s, pipeFds[0], pipeFds[1], ntohs(addr.sin_port));
}

namespace {
// Caps each recv or send at 1 << 20 = 1048576 bytes, which keeps a byte count within ReceiveNow's
// int result.
constexpr size_t MaxChunk = 1 << 20;
}  // namespace

// Returns the bytes read, 0 when the peer has closed, NothingYet when no data is waiting, or -1 on
// error; MSG_DONTWAIT keeps each call from blocking even on a blocking socket.
int ReceiveNow(Socket s, char* buf, size_t size) {
    ssize_t n;
    do n = recv(static_cast<int>(s), buf, std::min(size, MaxChunk), MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? NothingYet : -1;
    return static_cast<int>(n);
}

int Receive(Socket s, char* buf, size_t size, uint32_t timeoutMs) {
    // What is there already needs no wait.
    const int first = ReceiveNow(s, buf, size);
    if (first != NothingYet) return first;
    // The deadline is on the steady clock and each loop waits only for what is left: with
    // timeoutMs 100 and a wake after 40 ms that brings no data, the next wait gets about 60 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        // A time-out and an error both return -1, so callers can't tell them apart; when left
        // reaches 0, poll returns at once with 0.
        if (left < 0 || WaitOne(static_cast<int>(s), POLLIN, static_cast<uint32_t>(left)) <= 0) return -1;
        const int n = ReceiveNow(s, buf, size);
        if (n != NothingYet) return n;
    }
}

// True only when every byte has gone out; timeoutMs bounds the whole call, not each chunk.
bool SendAll(Socket s, const char* data, size_t size, uint32_t timeoutMs) {
    const int fd = static_cast<int>(s);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (size > 0) {
        // Sent at once while the socket's buffer has room; a wait only when it has none.
        const ssize_t n = send(fd, data, std::min(size, MaxChunk), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0 || WaitOne(fd, POLLOUT, static_cast<uint32_t>(left)) <= 0) return false;
            continue;
        }
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Only stops traffic in both directions; the descriptor stays open until Close.
void Shutdown(Socket s) { shutdown(static_cast<int>(s), SHUT_RDWR); }

void Close(Socket s) {
    if (s != InvalidSocket) close(static_cast<int>(s));
}

Socket ConnectLoopback(uint16_t port, uint32_t timeoutMs, const std::string& from) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return InvalidSocket;
    if (!from.empty()) {
        sockaddr_in src{};
        src.sin_family = AF_INET;
        if (inet_pton(AF_INET, from.c_str(), &src.sin_addr) != 1 ||
            bind(s, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
            close(s);
            return InvalidSocket;
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // The socket is non-blocking so that connect can be bounded by timeoutMs; once it is writable,
    // SO_ERROR holds the outcome of the connect.
    if (!ok && errno == EINPROGRESS && WaitOne(s, POLLOUT, timeoutMs) > 0) {
        int err = 0;
        socklen_t len = sizeof err;
        ok = getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    // Blocking mode is restored before the socket is returned, on success as on failure.
    fcntl(s, F_SETFL, fcntl(s, F_GETFL) & ~O_NONBLOCK);
    if (!ok) {
        close(s);
        return InvalidSocket;
    }
    return static_cast<Socket>(s);
}

std::vector<std::string> ResolveIPv4(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::vector<std::string> out;
    // An empty host returns an empty list without a lookup.
    if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return out;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        // Addresses keep the order of their first appearance, and repeats are dropped.
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) &&
            std::find(out.begin(), out.end(), text) == out.end())
            out.push_back(text);
    }
    freeaddrinfo(found);
    return out;
}

// Only the first address that getaddrinfo returns is tried; on failure, error holds a readable
// reason and the result is InvalidSocket.
Socket Connect(const std::string& host, uint16_t port, uint32_t timeoutMs, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0 || !found) {
        error = "Host " + host + " not found: " + gai_strerror(rc);
        return InvalidSocket;
    }
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
        freeaddrinfo(found);
        error = std::strerror(errno);
        return InvalidSocket;
    }
    bool ok = connect(s, found->ai_addr, found->ai_addrlen) == 0;
    freeaddrinfo(found);
    int err = errno;
    if (!ok && err == EINPROGRESS) {
        if (WaitOne(s, POLLOUT, timeoutMs) > 0) {
            socklen_t len = sizeof err;
            ok = getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        } else {
            // A wait that times out or fails is reported as ETIMEDOUT in the error text.
            err = ETIMEDOUT;
        }
    }
    if (!ok) {
        close(s);
        error = "Could not connect to " + host + ":" + std::to_string(port) + ": " + std::strerror(err);
        return InvalidSocket;
    }
    fcntl(s, F_SETFL, fcntl(s, F_GETFL) & ~O_NONBLOCK);
    const int one = 1;
    // TCP_NODELAY sends small writes at once instead of holding them back to join later data.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return static_cast<Socket>(s);
}

namespace {

// fds[0] is always the wake pipe, so the socket at index i in the caller's list sits at fds[i +
// 1].
class PosixPoller final : public Poller {
public:
    PosixPoller(int r, int w) : FRead(r), FWrite(w) {}
    ~PosixPoller() override {
        close(FRead);
        close(FWrite);
    }
    std::vector<Socket> Wait(const std::vector<Socket>& sockets, uint32_t timeoutMs) override {
        std::vector<pollfd> fds;
        fds.push_back({FRead, POLLIN, 0});
        for (Socket s : sockets) fds.push_back({static_cast<int>(s), POLLIN, 0});
        std::vector<Socket> ready;
        // A failed or interrupted poll gives an empty list, the same as a time-out; so does a wake
        // alone.
        if (poll(fds.data(), fds.size(), static_cast<int>(timeoutMs)) <= 0) return ready;
        if (fds[0].revents) {
            char drain[64];
            while (read(FRead, drain, sizeof drain) > 0) {}
        }
        for (size_t i = 1; i < fds.size(); ++i)
            if (fds[i].revents) ready.push_back(sockets[i - 1]);
        return ready;
    }
    void Wake() override {
        const char b = 1;
        [[maybe_unused]] ssize_t n = write(FWrite, &b, 1);
    }

private:
    int FRead, FWrite;
};

}  // namespace

// Each poller gets its own pipe, so waking one never wakes another.
std::unique_ptr<Poller> MakePoller() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) ThrowErrno();
    return std::make_unique<PosixPoller>(fds[0], fds[1]);
}

}  // namespace platform::sock
