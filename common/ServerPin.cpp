#include "common/ServerPin.h"

#include <algorithm>
#include <mutex>

#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/Text.h"

namespace qz {

namespace {

std::mutex g_lock;
bool g_active = false;
std::vector<authenticode::TKeyHash> g_pins;

int CheckServerKey(X509_STORE_CTX* store, void* arg) {
    auto& check = *static_cast<TPinCheck*>(arg);
    std::string key = "none";
    if (X509* leaf = X509_STORE_CTX_get0_cert(store)) {
        unsigned char* der = nullptr;
        const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(leaf), &der);
        if (len > 0) {
            authenticode::TKeyHash hash;
            SHA256(der, static_cast<size_t>(len), hash.data());
            OPENSSL_free(der);
            if (std::find(check.pins.begin(), check.pins.end(), hash) != check.pins.end()) return 1;
            key = authenticode::ToHex(hash);
        }
    }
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
        check.active = g_active;
        check.pins = g_pins;
    }
    if (!check.active || !ctx) return;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, CheckServerKey, &check);
}

}  // namespace qz
