#pragma once
// The message program's side of its fetch from the agent's command port:
// the raw HTTP answer turned into the message to show, or the reason there
// is none. Nothing in it throws.
#include <string>

#include "common/Crypto.h"

namespace qz {

struct TMessengerReply {
    bool ok = false;
    // An empty answer: the agent holds no such message (shown already, or
    // never stored); nothing worth a word to the user.
    bool gone = false;
    std::string title, message;
    std::string error;  // for the user, when there is nothing to show
};

// key: the message's own key, as the agent gave it on the command line.
TMessengerReply DecodeMessengerReply(const std::string& httpReply, const TBytes& key);
// An agent of the numbered fetch: every answer under the shared key material.
TMessengerReply DecodeMessengerReply(const std::string& httpReply);

}  // namespace qz
