// Shows one message of the agent to the user of this session. Started by
// the agent as `QZMessenger.exe <port> <id> <key>` (the id and the key in
// hex): fetches the message by its id from the agent's command port (each
// message can be fetched once), reads the answer under the key and shows its
// caption and text in a message box. A message already fetched ends it
// quietly; any other failure is told in the box instead. An older agent's
// `<port> <number>` fetches by number under the shared key.
#include <windows.h>
#include <shellapi.h>

#include <optional>
#include <string>

#include "common/MessengerReply.h"
#include "platform/Library.h"
#include "platform/Sockets.h"

namespace {

std::wstring Wide(const std::string& s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

// Hex of a given length; the agent writes ids and keys this way.
std::optional<std::string> HexArgument(const std::wstring& s, size_t length) {
    if (s.size() != length) return std::nullopt;
    std::string out;
    for (wchar_t c : s) {
        if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F'))) return std::nullopt;
        out += static_cast<char>(c);
    }
    return out;
}

bool AllDigits(const std::wstring& s) {
    if (s.empty() || s.size() > 10) return false;
    for (wchar_t c : s)
        if (c < L'0' || c > L'9') return false;
    return true;
}

// The agent's whole answer, or what came of it. The reply is bounded: a message is short.
std::string Fetch(uint16_t port, const std::string& number) {
    namespace sock = platform::sock;
    const sock::Socket s = sock::ConnectLoopback(port, 5000);
    if (s == sock::InvalidSocket) return {};
    const std::string request = "GET /?" + number + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Authorization: Basic bWVzc2VuZ2VyOm1lc3Nlbmdlcg==\r\nConnection: close\r\n\r\n";
    std::string reply;
    if (sock::SendAll(s, request.data(), request.size(), 5000)) {
        char buf[8192];
        for (int n; reply.size() < (1u << 20) && (n = sock::Receive(s, buf, sizeof buf, 10000)) > 0;)
            reply.append(buf, static_cast<size_t>(n));
    }
    sock::Close(s);
    return reply;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    platform::lib::RestrictLibrarySearch();
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc < 3 || !AllDigits(argv[1])) return 2;
    const unsigned long port = std::wcstoul(argv[1], nullptr, 10);
    std::optional<std::string> id, key;
    if (argc >= 4) {
        id = HexArgument(argv[2], 32);
        key = HexArgument(argv[3], 32);
    } else if (AllDigits(argv[2])) {
        id = std::string(argv[2], argv[2] + std::wcslen(argv[2]));
    }
    LocalFree(argv);
    if (port == 0 || port > 65535 || !id || (argc >= 4 && !key)) return 2;

    const std::string answer = Fetch(static_cast<uint16_t>(port), *id);
    const qz::TMessengerReply reply =
        key ? qz::DecodeMessengerReply(answer, *qz::FromHexText(*key)) : qz::DecodeMessengerReply(answer);
    const UINT style = MB_OK | MB_TOPMOST | MB_SETFOREGROUND;
    if (reply.gone) return 1;
    if (!reply.ok) {
        MessageBoxW(nullptr, Wide(reply.error).c_str(), L"Tallisto", style | MB_ICONWARNING);
        return 1;
    }
    MessageBoxW(nullptr, Wide(reply.message).c_str(), Wide(reply.title).c_str(), style | MB_ICONINFORMATION);
    return 0;
}
