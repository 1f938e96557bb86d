/*
 * Keeps one process-wide set of pinned key hashes under a lock and applies it to OpenSSL
 * handshakes. Load parses the administrator's text and replaces the set. ArmPinCheck copies the
 * current set into a per-connection TPinCheck and, when pinning is on, installs CheckServerKey as
 * the verify callback with that TPinCheck as its argument, so the TPinCheck must outlive the
 * handshake. CheckServerKey hashes the leaf certificate's DER-encoded public key with SHA-256 and
 * accepts only a listed hash whose key is strong enough; otherwise it records a refusal and an
 * X509 error.
 */
#include "common/ServerPin.h"

#include <algorithm>
#include <mutex>

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/Text.h"

namespace qz {

namespace {

// OpenSSL's security level 2: 112 bits (RSA and DH of 2048 bits, ECC of 224).
constexpr int SecurityLevel = 2;
constexpr int MinSecurityBits = 112;

std::mutex g_lock;
bool g_active = false;
std::vector<authenticode::TKeyHash> g_pins;

int CheckServerKey(X509_STORE_CTX* store, void* arg) {
    auto& check = *static_cast<TPinCheck*>(arg);
    // Stays "none" in the refusal text when there is no leaf or its key can't be encoded.
    std::string key = "none";
    if (X509* leaf = X509_STORE_CTX_get0_cert(store)) {
        unsigned char* der = nullptr;
        const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(leaf), &der);
        if (len > 0) {
            authenticode::TKeyHash hash;
            SHA256(der, static_cast<size_t>(len), hash.data());
            OPENSSL_free(der);
            key = authenticode::ToHex(hash);
            if (std::find(check.pins.begin(), check.pins.end(), hash) != check.pins.end()) {
                // This callback stands in for the chain's checks, the key's size among them.
                const int bits = EVP_PKEY_get_security_bits(X509_get0_pubkey(leaf));
                if (bits >= MinSecurityBits) return 1;
                check.refusal = "The guard server's key is too weak for security level 2 (" + std::to_string(bits) +
                                " bits of security, its key is " + key + ")";
                X509_STORE_CTX_set_error(store, X509_V_ERR_EE_KEY_TOO_SMALL);
                return 0;
            }
        }
    }
    // Pins can be empty while active only after a Load whose text didn't parse.
    check.refusal = check.pins.empty() ? "The guard server's pinned key can't be read: no server is accepted"
                                       : "The guard server's certificate does not match the pinned key (its key is " +
                                             key + ")";
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

}  // namespace

bool TServerPins::Load(const std::string& text, std::string& error) {
    std::vector<authenticode::TKeyHash> pins;
    const bool blank = Trim(text).empty();
    const bool ok = blank || authenticode::ParsePins(text, pins, error);
    std::lock_guard<std::mutex> hold(g_lock);
    // Blank text turns pinning off. A parse failure leaves it on with no pins, so CheckServerKey
    // then refuses every server.
    g_active = !blank;
    g_pins = ok ? pins : std::vector<authenticode::TKeyHash>{};
    return ok;
}

bool TServerPins::Active() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_active;
}

void ArmPinCheck(ssl_ctx_st* ctx, TPinCheck& check) {
    {
        std::lock_guard<std::mutex> hold(g_lock);
        // Copied under the lock, so a later Load doesn't change a handshake already armed.
        check.active = g_active;
        check.pins = g_pins;
    }
    // With pinning off or no context, ctx is left untouched; check.active tells the caller whether
    // a check runs.
    if (!check.active || !ctx) return;
    // A pinned key means the administrator controls the server: nothing old is needed.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_security_level(ctx, SecurityLevel);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, CheckServerKey, &check);
}

}  // namespace qz
