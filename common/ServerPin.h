#pragma once
// The guard server's identity, when the administrator pins it: the SHA-256 of
// its TLS certificate's public key, several allowed for a change of
// certificate. Process-wide, loaded at start from the agent's registry value;
// every TLS connection to the server (the HTTPS exchanges and downloads, the
// websocket over TLS) is checked against it, speaks TLS 1.2 and holds to
// OpenSSL's security level 2; a plain connection is refused outright. With no
// pin, any certificate and old TLS are taken, as the protocol always did.
#include <string>
#include <vector>

#include "common/KeyPins.h"

struct ssl_ctx_st;

namespace qz {

class TServerPins {
public:
    // Pins as an administrator writes them (ParsePins); empty text clears
    // them. False, with the reason, when the text doesn't parse: then no
    // server is accepted until valid pins are loaded, since an unreadable pin
    // must not quietly become none.
    static bool Load(const std::string& text, std::string& error);
    static bool Active();
};

// Why a plain (http, ws) connection to the server isn't made while a pin is in force.
constexpr const char* PlainServerRefusal =
    "The guard server's key is pinned, but its address is not https: no plain exchange is made";

// One TLS connection's check; it must live until the handshake has ended.
struct TPinCheck {
    bool active = false;
    std::vector<authenticode::TKeyHash> pins;
    std::string refusal;  // why the server was refused, once it was
};

// Takes the pins in force into check and, when any are, makes the handshakes
// made on ctx from now on check the server's key against them, with TLS 1.2
// and security level 2 (whatever older servers ctx was opened to).
void ArmPinCheck(ssl_ctx_st* ctx, TPinCheck& check);

}  // namespace qz
