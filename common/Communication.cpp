/*
 * Builds and sends every request to the guard server and turns each reply into text plus a
 * TRequestResult. Communicate posts the station state encrypted under the caller's password. The
 * key exchanges draw a fresh ten-digit one-time key and send it in the address, encrypted under
 * the Base64-decoded password hash; they read the reply under that key through KeyedRequest. Every
 * path ends in DecodeResponse, which maps one-byte replies to status codes and decrypts anything
 * longer. The MAC discovery helpers at the end supply the mac= parameters and one address reported
 * for a given server.
 */
#include "common/Communication.h"
#include "common/Settings.h"

#include <algorithm>
#include <cstdio>

#include "common/LogSafety.h"
#include "common/Logger.h"
#include "common/SocketError.h"
#include "common/Url.h"
#include "common/WinUtils.h"
#include "platform/Network.h"
#include "platform/Registry.h"
#include "platform/Sockets.h"

namespace qz {

// Copies the three values the requests use into a plain struct, so a request under way holds its
// own strings.
TServerParams ServerParamsOf(const TSettings& s) { return {s.ServerURI(), s.PasswordHash(), s.ListenerPort()}; }

// Gives the enumerator's own name for logging; a value outside the enumeration falls through the
// switch and reads as rrError.
std::string RequestResultName(TRequestResult r) {
    switch (r) {
    case TRequestResult::rrError: return "rrError";
    case TRequestResult::rrNotRecognizeResponse: return "rrNotRecognizeResponse";
    case TRequestResult::rrDecryptFailed: return "rrDecryptFailed";
    case TRequestResult::rrOk: return "rrOk";
    case TRequestResult::rrNoChange: return "rrNoChange";
    case TRequestResult::rrStationBanned: return "rrStationBanned";
    }
    return "rrError";
}

// A null transport is replaced with the HTTP client transport, so FTransport is never null and
// Cancel and the requests call it unchecked.
TCommunicationModule::TCommunicationModule(std::shared_ptr<THttpTransport> transport)
    : FTransport(transport ? std::move(transport) : std::make_shared<THttpClientTransport>()) {}

std::string TCommunicationModule::EndpointUrl(const std::string& serverUrl, const std::string& endpoint) {
    std::string url = serverUrl;
    if (url.empty() || url.back() != '/') url += '/';
    return url + endpoint;
}

// Every byte below 0x21 (space and controls), above 0x7F, or listed in kEscaped becomes %XX in
// upper-case hex, and the rest pass unchanged. For example, "a b+c" gives "a%20b%2Bc", a UTF-8
// byte 0xC3 gives "%C3", and the colons of a MAC address pass as they are.
std::string TCommunicationModule::PathEncode(const std::string& value) {
    static const std::string kEscaped = "*<>#%\"{}|\\^[]`+";
    std::string out;
    out.reserve(value.size());
    for (unsigned char c : value) {
        if (c < 0x21 || c > 0x7F || kEscaped.find(static_cast<char>(c)) != std::string::npos) {
            char buf[4];
            // buf holds the three characters of %XX and the terminator.
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string TCommunicationModule::MakeOneTimeKey(const TRandomSource& source) {
    // Ten digits is the longest key text a server takes; every one of them is drawn.
    char text[16];
    // %010llu zero-pads, so a draw of 42 gives "0000000042". RandomBelow never returns more than
    // 9999999999 here, so the text is always exactly ten digits.
    std::snprintf(text, sizeof text, "%010llu", static_cast<unsigned long long>(RandomBelow(OneTimeKeySpace, source)));
    return text;
}

// Joins one mac= pair per physical adapter with '&', as in "mac=00:11:22:33:44:55&mac=...". With
// no adapter found, or a failed query, it returns empty text.
std::string TCommunicationModule::GetMacAddressParameters() {
    std::vector<std::string> macs;
    GetPhysicalAdapterMacs(macs);
    std::string out;
    for (const auto& m : macs) {
        if (!out.empty()) out += '&';
        out += "mac=" + PathEncode(m);
    }
    return out;
}

std::string TCommunicationModule::DecodeResponse(const std::string& Response, const TBytes& password,
                                                 TRequestResult& RequestResult) {
    // rrError is the default, left in place by any path below that sets nothing else.
    RequestResult = TRequestResult::rrError;
    // A reply of exactly one byte is read as a status, never as ciphertext, since Encrypt always
    // yields at least one 16-byte block. An unknown byte stays rrError, and every status returns
    // empty text.
    if (Response.size() == 1) {
        switch (static_cast<uint8_t>(Response[0])) {
        case 0xF0: RequestResult = TRequestResult::rrNotRecognizeResponse; break;
        case 0xF1: RequestResult = TRequestResult::rrDecryptFailed; break;
        case 0xF2: RequestResult = TRequestResult::rrNoChange; break;
        case 0xF3: RequestResult = TRequestResult::rrStationBanned; break;
        default: break;
        }
        return {};
    }
    try {
        // An empty reply makes Decrypt throw, so it ends as rrError in the catch. Only a
        // decryption that returns sets rrOk.
        std::string text = ToText(TCrypto::Decrypt(ToBytes(Response), password));
        RequestResult = TRequestResult::rrOk;
        return text;
    } catch (const std::exception& e) {
        TLogger::Warning(std::string("decode response error=") + e.what());
        RequestResult = TRequestResult::rrError;
        return {};
    }
}

namespace {

// The computer's network name, percent-encoded for the query.
std::string HostParam() { return TCommunicationModule::PathEncode(TWinUtils::GetComputerNetName()); }

// E: the one-time key under the password hash, as it travels in the address.
std::string EncryptedKeyParam(const std::string& key, const TServerParams& settings) {
    // The hash travels as Base64, so it is decoded to bytes before PrepareKey takes their first
    // 16. A ten-digit key fills one block, so E is 16 bytes of ciphertext: 24 Base64 characters
    // ending in "==". PathEncode turns any '+' in it into %2B.
    const TBytes hash = TBase64::DecodeBase64(settings.PasswordHash);
    return TCommunicationModule::PathEncode(TBase64::EncodeBase64(TCrypto::Encrypt(ToBytes(key), hash)));
}

}  // namespace

std::string TCommunicationModule::Communicate(const std::string& State, const TBytes& password,
                                              const std::string& NoChangeCode, const TServerParams& settings,
                                              TRequestResult& RequestResult, TExchangeBounds bounds) {
    // Set before the attempt, so every early return reports rrError, including a transport
    // failure.
    RequestResult = TRequestResult::rrError;
    try {
        TLogger::Fine("Requesting the server");
        // The body is the state encrypted under the caller's password, and DecodeResponse reads
        // the reply under that same password.
        const TBytes body = TCrypto::Encrypt(ToBytes(State), password);
        std::string url = EndpointUrl(settings.ServerUrl, "guard") + "?hostname=" + HostParam();
        // nochange is sent only when the caller has a code.
        if (!NoChangeCode.empty()) url += "&nochange=" + NoChangeCode;
        url += "&" + GetMacAddressParameters();
        TLogger::Finest("Request string - " + url);
        // The bounds come from the caller and default to 20 s to connect and 60 s to read.
        const THttpReply reply = FTransport->Request("POST", url, ToText(body), bounds.ConnectMs, bounds.ReadMs);
        if (!reply.ok) {
            TLogger::Warning("communicate error " + reply.error);
            // A socket error reported by the transport is handed to the T10054SocketError
            // singleton; the result stays rrError.
            if (reply.socketError) T10054SocketError::Instance()->HandleException(reply.socketError);
            return {};
        }
        return DecodeResponse(reply.body, password, RequestResult);
    } catch (const std::exception& e) {
        TLogger::Warning(std::string("communicate error ") + e.what());
        RequestResult = TRequestResult::rrError;
        return {};
    }
}

std::string TCommunicationModule::KeyExchangeGet(KeyExchange kind, const TServerParams& settings,
                                                 TRequestResult& RequestResult) {
    // This value stands when the request fails, since KeyedRequest leaves RequestResult untouched
    // on a failed reply.
    RequestResult = TRequestResult::rrError;
    if (kind == KeyExchange::Register)
        TLogger::Fine("Registering at the server");
    else
        TLogger::Fine("hash=" + MaskSecret(settings.PasswordHash));
    // A fresh key for each exchange goes out as E under the password hash. The reply is decrypted
    // with the key's ten ASCII digits as key material, which PrepareKey pads with six 0x01 bytes.
    const std::string key = MakeOneTimeKey();
    const std::string e = EncryptedKeyParam(key, settings);
    const std::string guard = EndpointUrl(settings.ServerUrl, "guard");
    std::string url;
    // Register keeps the 60 s read time-out, while Test and Directory wait only 2 s for the reply.
    uint32_t readTimeout = ReadTimeoutMs;
    switch (kind) {
    case KeyExchange::Register:
        url = guard + "?register_me=" + e + "&f=13&platform=Win32NT&guard_port=" +
              std::to_string(settings.ListenerPort) + "&hostname=" + HostParam() + "&" + GetMacAddressParameters();
        TLogger::Fine("Register URL=" + url);
        break;
    case KeyExchange::Test:
        url = guard + "?test=" + e + "&hostname=" + HostParam() + "&" + GetMacAddressParameters();
        readTimeout = ShortReadTimeoutMs;
        break;
    case KeyExchange::Directory:
        url = guard + "?give_station_register=" + e;
        readTimeout = ShortReadTimeoutMs;
        break;
    }
    // Only a registration passes connection resets to the socket-error singleton; every exchange
    // connects within ConnectTimeoutMs.
    return KeyedRequest("GET", url, {}, readTimeout, key, kind == KeyExchange::Register, RequestResult);
}

std::string TCommunicationModule::KeyedRequest(const std::string& method, const std::string& url,
                                               const std::string& body, uint32_t readTimeoutMs,
                                               const std::string& key, bool countResets,
                                               TRequestResult& RequestResult) {
    // A failed reply returns empty text without setting RequestResult, so callers set rrError
    // before calling.
    try {
        const THttpReply reply = FTransport->Request(method, url, body, ConnectTimeoutMs, readTimeoutMs);
        if (!reply.ok) {
            TLogger::Info("web request failed " + reply.error);
            if (countResets && reply.socketError) T10054SocketError::Instance()->HandleException(reply.socketError);
            return {};
        }
        // The reply is decrypted with the one-time key's text as key material, not with the
        // password.
        return DecodeResponse(reply.body, ToBytes(key), RequestResult);
    } catch (const std::exception& ex) {
        TLogger::Info(std::string("web request failed ") + ex.what());
        RequestResult = TRequestResult::rrError;
        return {};
    }
}

std::string TCommunicationModule::RegisterMe(const TServerParams& settings, TRequestResult& RequestResult) {
    return KeyExchangeGet(KeyExchange::Register, settings, RequestResult);
}

std::string TCommunicationModule::TestConnection(const TServerParams& settings, TRequestResult& RequestResult) {
    return KeyExchangeGet(KeyExchange::Test, settings, RequestResult);
}

std::string TCommunicationModule::GetStationDirectory(const TServerParams& settings, TRequestResult& RequestResult) {
    return KeyExchangeGet(KeyExchange::Directory, settings, RequestResult);
}

std::string TCommunicationModule::RegisterStation(const std::string& message, const TServerParams& settings,
                                                  TRequestResult& RequestResult) {
    RequestResult = TRequestResult::rrError;
    const std::string key = MakeOneTimeKey();
    // Whoever reads the log learns only whether they are set: the hash is the
    // station's key and the one-time key opens this exchange.
    TLogger::Fine("key=" + MaskSecret(key));
    TLogger::Fine("hash=" + MaskSecret(settings.PasswordHash));
    const std::string url = EndpointUrl(settings.ServerUrl, "guard") + "?add_ws=" + EncryptedKeyParam(key, settings);
    // Unlike the GET exchanges, the message goes as a POST body encrypted under the one-time key
    // itself, while E carries that key under the password hash. Resets are not counted.
    const TBytes body = TCrypto::Encrypt(ToBytes(message), ToBytes(key));
    return KeyedRequest("POST", url, ToText(body), ReadTimeoutMs, key, false, RequestResult);
}

// ---- MAC discovery ----

namespace {

// Writes two hex digits per byte, joined by colons. {0x00,0x1A,0x2B} gives "00:1A:2B" in upper
// case or "00:1a:2b" in lower; an empty vector gives empty text.
std::string FormatMac(const std::vector<uint8_t>& bytes, bool upper) {
    std::string out;
    char buf[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, upper ? "%02X" : "%02x", bytes[i]);
        if (i) out += ':';
        out += buf;
    }
    return out;
}

// "a.b.c.d", each part a decimal number up to 255: what the route query takes.
bool IsDottedIPv4(const std::string& host) {
    int parts = 0;
    size_t at = 0;
    while (at <= host.size()) {
        const size_t dot = std::min(host.find('.', at), host.size());
        const std::string part = host.substr(at, dot - at);
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(part) > 255)
            return false;
        ++parts;
        at = dot + 1;
    }
    return parts == 4;
}

}  // namespace

bool GetPhysicalAdapterMacs(std::vector<std::string>& list) {
    // Cleared first, so a failed query leaves the list empty as well as returning false.
    list.clear();
    const auto adapters = platform::net::QueryAdapterAddresses();
    if (!adapters) return false;
    for (const auto& a : *adapters) {
        // Adapters are skipped when they have no hardware address, an operStatus of 6 or above, or
        // no physical flag.
        if (a.hardwareAddress.empty() || a.operStatus >= 6) continue;
        if (!a.physical) continue;
        const std::string mac = FormatMac(a.hardwareAddress, true);
        // A MAC seen on two adapters is listed once, in first-seen order.
        if (std::find(list.begin(), list.end(), mac) == list.end()) list.push_back(mac);
    }
    return true;
}

std::string GetPrimaryMac(const std::string& serverUrl, const THostResolver& resolve) {
    std::string result;
    const std::vector<uint8_t> zero(6, 0);
    // The NetBIOS statuses are scanned in order: a missing one ends the scan, an all-zero one is
    // passed over, and the first other one is returned in upper case.
    for (const auto& status : platform::net::NetbiosAdapterStatuses(zero)) {
        if (!status) break;
        if (*status != zero) {
            result = FormatMac(*status, true);
            break;
        }
    }
    // An all-zero adapter status names no adapter: fall back to the route.
    if (!result.empty()) return result;
    try {
        const std::string host = SplitUrl(serverUrl).host;
        TLogger::Fine("Host for mac address - " + host);
        // The route query takes an address: a server named by DNS is resolved first.
        std::vector<std::string> addresses{host};
        // A host already in dotted IPv4 form is used as is. Otherwise the caller's resolver
        // supplies the addresses, or the platform's resolver when none is given.
        if (!IsDottedIPv4(host)) addresses = resolve ? resolve(host) : platform::sock::ResolveIPv4(host);
        for (const auto& address : addresses) {
            // Each resolved address is checked again, since only dotted IPv4 goes to the route
            // query. The first non-empty interface address wins, in lower case, unlike the NetBIOS
            // path.
            if (!IsDottedIPv4(address)) continue;
            const auto hw = platform::net::BestInterfaceHardwareAddress(address);
            if (hw && !hw->empty()) return FormatMac(*hw, false);
        }
    } catch (const std::exception&) {
    }
    // Any exception from splitting the URL, resolving or querying ends the search here with empty
    // text, the same as finding nothing.
    return {};
}

}  // namespace qz
