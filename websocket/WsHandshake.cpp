/*
 * Builds the client side of the websocket opening handshake and reads the server's reply. MakeKey
 * creates the key and Request formats the upgrade request around it. Feed splits arriving response
 * bytes into lines, and Line parses them into FResponse until a blank line sets FComplete. Check
 * then tests that response against the key sent, using AcceptFor for the expected accept value.
 */
#include "websocket/WsHandshake.h"


#include "common/Crypto.h"
#include "common/Text.h"
#include "platform/AsciiCase.h"
#include "websocket/WsFrame.h"

namespace qz {

std::string TWsHandshake::MakeKey() {
    // Sixteen bytes, each 32 plus RandomBelow(95); base64 of 16 bytes gives a 24-character key.
    TBytes chars(16);
    for (auto& c : chars) c = static_cast<uint8_t>(32 + RandomBelow(95));
    return TBase64::EncodeBase64(chars);
}

std::string TWsHandshake::AcceptFor(const std::string& key) {
    // The key is trimmed before hashing, so spaces around a stored value do not change the result.
    return TBase64::EncodeBase64(TCrypto::CalculateSHA1(ToBytes(Trim(key) + Guid)));
}

std::string TWsHandshake::Request(const std::string& host, uint16_t port, const std::string& resourceName,
                                  const std::string& key, bool tls) {
    const std::string origin = std::string(tls ? "https" : "http") + "://" + host + ":" + std::to_string(port);
    // resourceName follows a slash added here, and the request target carries scheme, host and
    // port, not only the path.
    return "GET " + origin + "/" + resourceName + " HTTP/1.1\r\n" +
           "Host: " + host + ":" + std::to_string(port) + "\r\n" +
           "Upgrade: websocket\r\n"
           "Connection: upgrade\r\n"
           "Sec-WebSocket-Key: " + key + "\r\n"
           "Sec-WebSocket-Version: 13\r\n"
           // No extensions header: an empty one is malformed, and strict servers refuse the upgrade for it.
           "Cache-Control: no-cache\r\n"
           "Pragma: no-cache\r\n"
           "Origin: " + origin + "\r\n\r\n";
}

// Takes one byte at a time and stops right after the blank line, so the return value tells the
// caller where bytes following the headers begin.
size_t TWsHandshake::Feed(const char* data, size_t size) {
    size_t used = 0;
    while (used < size && !FComplete) {
        const char c = data[used++];
        if (c != '\n') {
            // Checked before appending, and the carriage return counts too.
            if (FLine.size() >= MaxLineBytes)
                throw EWebsocketError("Handshake line longer than " + std::to_string(MaxLineBytes) + " bytes refused");
            FLine += c;
            continue;
        }
        if (!FLine.empty() && FLine.back() == '\r') FLine.pop_back();
        Line(FLine);
        FLine.clear();
    }
    return used;
}

void TWsHandshake::Line(const std::string& line) {
    if (!FStatusRead) {
        // "HTTP/1.1 101 Switching Protocols"
        if (line.rfind("HTTP/", 0) != 0) throw EWebsocketError("Not an HTTP response: " + line.substr(0, 64));
        // For "HTTP/1.1 101 Switching Protocols", sp is 8 and sp2 is 12, giving code "101" and
        // statusText "Switching Protocols"; with no second space the code runs to the end and the
        // text is empty.
        const auto sp = line.find(' ');
        const auto sp2 = sp == std::string::npos ? sp : line.find(' ', sp + 1);
        const std::string code = sp == std::string::npos ? "" : line.substr(sp + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp - 1);
        const auto n = TryParseInt32(code);
        if (!n || *n < 100 || *n > 999) throw EWebsocketError("Not an HTTP response: " + line.substr(0, 64));
        FResponse.status = *n;
        FResponse.statusText = sp2 == std::string::npos ? "" : line.substr(sp2 + 1);
        FStatusRead = true;
        return;
    }
    if (line.empty()) {
        FComplete = true;
        return;
    }
    // Counts distinct names: a repeated header overwrites the earlier value and adds nothing, and
    // lines without a colon are not counted.
    if (FResponse.headers.size() >= MaxHeaders)
        throw EWebsocketError("More than " + std::to_string(MaxHeaders) + " handshake headers refused");
    const auto colon = line.find(':');
    if (colon == std::string::npos) return;  // not a header: ignored
    FResponse.headers[platform::AsciiLower(Trim(line.substr(0, colon)))] = Trim(line.substr(colon + 1));
}

// Returns an empty string when the upgrade is accepted, otherwise the message of the first check
// that fails; a missing header reads as empty and so fails.
std::string TWsHandshake::Check(const Response& r, const std::string& key) {
    auto header = [&](const char* name) {
        auto it = r.headers.find(name);
        return it == r.headers.end() ? std::string() : it->second;
    };
    if (r.status != 101)
        return "Error while upgrading: \"" + std::to_string(r.status) + ": " + r.statusText + "\"";
    // The whole value must equal "upgrade" ignoring case, so a list such as "keep-alive, Upgrade"
    // is reported as not upgraded.
    if (platform::AsciiLower(header("connection")) != "upgrade")
        return "Connection not upgraded: \"" + header("connection") + "\"";
    if (platform::AsciiLower(header("upgrade")) != "websocket")
        return "Not upgraded to websocket: \"" + header("upgrade") + "\"";
    if (platform::AsciiLower(header("sec-websocket-accept")) != platform::AsciiLower(AcceptFor(key)))
        return "Invalid key handshake";
    return {};
}

}  // namespace qz
