// What the message program gets back from the agent's command port: the raw
// HTTP answer, or a document sealed under the message key behind a good head
// (where the XML reading is).
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/Crypto.h"
#include "common/MessengerReply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1)
        text = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" +
               qz::ToText(qz::TCrypto::Encrypt(qz::ToBytes(text), qz::ToBytes(qz::MessengerKeyText)));
    const qz::TMessengerReply r = qz::DecodeMessengerReply(text);
    // Exactly one outcome: a message to show, or a reason in words.
    if (r.ok != r.error.empty()) __builtin_trap();
    if (r.ok && r.title.empty() && r.message.empty()) __builtin_trap();
    if (r.gone && r.ok) __builtin_trap();
    return 0;
}
