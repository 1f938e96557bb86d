// Shows one message of the agent to the user of this session. Started by
// the agent as `QZMessenger.exe <port> <number>`: fetches the message from
// the agent's command port (each message can be fetched once) and shows its
// caption and text in a message box. Anything wrong ends it quietly: a
// session program has nobody to report to.
#include <windows.h>
#include <shellapi.h>

#include <string>

#include <pugixml.hpp>

#include "common/Crypto.h"
#include "platform/Sockets.h"

namespace {

std::wstring Wide(const std::string& s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

bool AllDigits(const std::wstring& s) {
    if (s.empty() || s.size() > 10) return false;
    for (wchar_t c : s)
        if (c < L'0' || c > L'9') return false;
    return true;
}

// The message document, or empty. The reply is bounded: a message is short.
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
    const size_t body = reply.find("\r\n\r\n");
    if (reply.rfind("HTTP/1.", 0) != 0 || reply.compare(8, 5, " 200 ") != 0 || body == std::string::npos) return {};
    const std::string cipher = reply.substr(body + 4);
    try {
        const qz::TBytes plain = qz::TCrypto::Decrypt(qz::TBytes(cipher.begin(), cipher.end()),
                                                      qz::ToBytes(qz::MessengerKeyText));
        return qz::ToText(plain);
    } catch (...) {
        return {};
    }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc < 3 || !AllDigits(argv[1]) || !AllDigits(argv[2])) return 2;
    const unsigned long port = std::wcstoul(argv[1], nullptr, 10);
    const std::wstring number = argv[2];
    LocalFree(argv);
    if (port == 0 || port > 65535) return 2;

    const std::string text = Fetch(static_cast<uint16_t>(port), std::string(number.begin(), number.end()));
    pugi::xml_document doc;
    if (text.empty() || !doc.load_string(text.c_str())) return 1;
    const pugi::xml_node root = doc.child("response");
    const std::wstring title = Wide(root.child("title").text().get());
    const std::wstring message = Wide(root.child("message").text().get());
    if (!root || (title.empty() && message.empty())) return 1;
    MessageBoxW(nullptr, message.c_str(), title.c_str(), MB_OK | MB_ICONINFORMATION | MB_TOPMOST | MB_SETFOREGROUND);
    return 0;
}
