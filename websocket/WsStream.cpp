/*
 * Opens the byte stream a websocket runs over, a plain socket or a TLS session, behind the
 * TWsStream interface. OpenWsStream connects, refuses plain connections while server pins are
 * active, and for TLS builds a context and completes the handshake before returning the stream.
 * TLS traffic passes through a custom BIO whose callbacks use the platform socket calls with
 * time-outs kept in TBioTarget, which Handshake, Read and Write set before each OpenSSL call.
 * Close may come from another thread and runs once.
 */
#include "websocket/WsStream.h"

#include <atomic>
#include <mutex>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "common/Logger.h"
#include "common/ServerPin.h"

namespace qz {

namespace sock = platform::sock;

namespace {

class TPlainStream : public TWsStream {
public:
    explicit TPlainStream(sock::Socket s) : FSocket(s) {}
    ~TPlainStream() override { TPlainStream::Close(); }
    int Read(uint8_t* buf, size_t size, uint32_t timeoutMs) override {
        if (FClosed) return -1;
        return sock::Receive(FSocket, reinterpret_cast<char*>(buf), size, timeoutMs);
    }
    bool Write(const uint8_t* data, size_t size, uint32_t timeoutMs) override {
        return !FClosed && sock::SendAll(FSocket, reinterpret_cast<const char*>(data), size, timeoutMs);
    }
    bool Pending() override { return false; }
    sock::Socket Socket() const override { return FSocket; }
    void Close() override {
        // exchange lets only the first Close, from the destructor or earlier, shut and close the
        // socket.
        if (FClosed.exchange(true)) return;
        sock::Shutdown(FSocket);
        sock::Close(FSocket);
    }

private:
    sock::Socket FSocket;
    std::atomic<bool> FClosed{false};
};

// TLS reads and writes go through the platform's socket calls, so every wait
// has its time-out: a BIO of our own over the connection.
struct TBioTarget {
    sock::Socket socket;
    // Defaults until Handshake, Read or Write set them; Handshake sets only the read time-out, so
    // its writes wait up to 2000 ms.
    uint32_t readTimeoutMs = 5000;
    uint32_t writeTimeoutMs = 2000;
};

int BioWrite(BIO* b, const char* data, size_t size, size_t* written) {
    auto* t = static_cast<TBioTarget*>(BIO_get_data(b));
    // All or nothing: a failed send reports no bytes written.
    if (!sock::SendAll(t->socket, data, size, t->writeTimeoutMs)) return 0;
    *written = size;
    return 1;
}

int BioRead(BIO* b, char* data, size_t size, size_t* read) {
    auto* t = static_cast<TBioTarget*>(BIO_get_data(b));
    const int n = sock::Receive(t->socket, data, size, t->readTimeoutMs);
    // A closed connection, a time-out and an error all read as failure; no retry flag is set, so
    // the SSL call fails instead of waiting again.
    if (n <= 0) return 0;
    *read = static_cast<size_t>(n);
    return 1;
}

// Flush succeeds at once since each write is sent immediately; every other control command answers
// 0.
long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* Method() {
    // Built on first use and shared by every TLS stream.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qz socket");
        BIO_meth_set_write_ex(m, BioWrite);
        BIO_meth_set_read_ex(m, BioRead);
        BIO_meth_set_ctrl(m, BioCtrl);
        return m;
    }();
    return method;
}

class TTlsStream : public TWsStream {
public:
    TTlsStream(sock::Socket s, SSL_CTX* ctx) : FTarget{s}, FCtx(ctx) {
        // The pin check is armed on ctx before SSL_new creates the session from it; the stream
        // owns ctx from here and frees it when destroyed.
        ArmPinCheck(ctx, FPin);
        FSsl = SSL_new(ctx);
    }
    ~TTlsStream() override {
        TTlsStream::Close();
        SSL_free(FSsl);
        SSL_CTX_free(FCtx);
    }
    bool Handshake(const std::string& host, uint32_t timeoutMs, std::string& error) {
        // A null FSsl left by the constructor is reported here.
        if (!FSsl) return Fail("TLS set-up failed", error);
        BIO* bio = BIO_new(Method());
        if (!bio) return Fail("TLS set-up failed", error);
        BIO_set_data(bio, &FTarget);
        BIO_set_init(bio, 1);
        // The one BIO serves both directions and, once set, belongs to FSsl, which frees it.
        SSL_set_bio(FSsl, bio, bio);
        SSL_set_tlsext_host_name(FSsl, host.c_str());
        FTarget.readTimeoutMs = timeoutMs;
        if (SSL_connect(FSsl) != 1) {
            // A refusal recorded by the pin check replaces OpenSSL's error text.
            if (FPin.refusal.empty()) return Fail("TLS handshake failed", error);
            error = FPin.refusal + " - " + host;
            TLogger::Warning(error);
            ERR_clear_error();
            return false;
        }
        return true;
    }
    int Read(uint8_t* buf, size_t size, uint32_t timeoutMs) override {
        std::lock_guard<std::mutex> hold(FLock);
        if (FClosed) return -1;
        FTarget.readTimeoutMs = timeoutMs;
        size_t got = 0;
        if (SSL_read_ex(FSsl, buf, size, &got) == 1) return static_cast<int>(got);
        // Only a clean TLS closure gives 0; time-outs and other errors give -1.
        return SSL_get_error(FSsl, 0) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
    bool Write(const uint8_t* data, size_t size, uint32_t timeoutMs) override {
        std::lock_guard<std::mutex> hold(FLock);
        if (FClosed) return false;
        FTarget.writeTimeoutMs = timeoutMs;
        size_t done = 0;
        // Loops in case a call writes less than asked; any failure abandons the rest.
        while (done < size) {
            size_t n = 0;
            if (SSL_write_ex(FSsl, data + done, size - done, &n) != 1) return false;
            done += n;
        }
        return true;
    }
    bool Pending() override {
        std::lock_guard<std::mutex> hold(FLock);
        // Counts decrypted bytes already held by the session, which do not show as readable on
        // Socket().
        return !FClosed && SSL_pending(FSsl) > 0;
    }
    sock::Socket Socket() const override { return FTarget.socket; }
    void Close() override {
        if (FClosed.exchange(true)) return;
        // A thread blocked in a read returns once the socket is shut.
        sock::Shutdown(FTarget.socket);
        // Taken only after the shutdown, so it waits for the woken reader to leave before the
        // socket is closed.
        std::lock_guard<std::mutex> hold(FLock);
        sock::Close(FTarget.socket);
    }

private:
    bool Fail(const char* what, std::string& error) {
        char text[256] = {};
        // Reports only the earliest queued error, then clears the queue so it does not reach later
        // calls.
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        error = std::string(what) + (text[0] ? std::string(": ") + text : std::string());
        ERR_clear_error();
        return false;
    }
    TBioTarget FTarget;
    SSL_CTX* FCtx;
    TPinCheck FPin;  // the server's key, when pinned
    SSL* FSsl = nullptr;
    std::mutex FLock;  // reads and writes on the one TLS session
    std::atomic<bool> FClosed{false};
};

}  // namespace

std::unique_ptr<TWsStream> OpenWsStream(const std::string& host, uint16_t port, bool tls, uint32_t timeoutMs,
                                        std::string& error) {
    // Checked before connecting, so no socket is opened.
    if (!tls && TServerPins::Active()) {
        error = std::string(PlainServerRefusal) + " - " + host;
        TLogger::Warning(error);
        return nullptr;
    }
    const sock::Socket s = sock::Connect(host, port, timeoutMs, error);
    if (s == sock::InvalidSocket) return nullptr;
    if (!tls) return std::make_unique<TPlainStream>(s);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        // No stream owns the socket yet; once the stream below exists, its destructor closes the
        // socket and frees ctx, also when Handshake fails.
        sock::Close(s);
        error = "TLS set-up failed";
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    auto stream = std::make_unique<TTlsStream>(s, ctx);
    if (!stream->Handshake(host, timeoutMs, error)) return nullptr;
    return stream;
}

}  // namespace qz
