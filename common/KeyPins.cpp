/*
 * Turns key pins as an administrator writes them into 32-byte hashes, and a hash back into text.
 * ParsePins cuts the text at commas, semicolons and line breaks, ignores colons, spaces and tabs
 * inside an entry, and skips entries with no digits. ToHex gives two lowercase digits a byte.
 */
#include "common/KeyPins.h"

#include <cctype>

namespace qz::authenticode {

bool ParsePins(const std::string& text, std::vector<TKeyHash>& pins, std::string& error) {
    std::vector<TKeyHash> parsed;
    size_t start = 0;
    // The bound lets the loop take the last entry after the final separator; empty text yields one
    // empty entry, so the result is true with no pins.
    while (start <= text.size()) {
        size_t end = text.find_first_of(",;\r\n", start);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(start, end - start);
        std::string digits;
        bool bad = false;
        for (char c : item) {
            if (c == ':' || c == ' ' || c == '\t') continue;
            if (!std::isxdigit(static_cast<unsigned char>(c))) bad = true;
            digits += c;
        }
        if (!digits.empty()) {
            if (bad || digits.size() != 64) {
                error = "not a SHA-256 key pin: " + item;
                return false;
            }
            TKeyHash h{};
            for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(std::stoi(digits.substr(2 * i, 2), nullptr, 16));
            parsed.push_back(h);
        }
        start = end + 1;
    }
    pins = std::move(parsed);
    return true;
}

std::string ToHex(const TKeyHash& hash) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t b : hash) {
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s;
}

}  // namespace qz::authenticode
