/*
 * Small text helpers: trimming, a case-blind prefix test, strict decimal parsing through
 * std::from_chars with throwing wrappers, Boolean parsing, and UTF-16 to UTF-8 encoding.
 */
#include "common/Text.h"

#include <charconv>

namespace qz {

std::string Trim(const std::string& s) {
    // Every byte up to 0x20 counts as blank, tabs and newlines included; bytes from 0x80 up stay,
    // so UTF-8 letters are never cut.
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
    return s.substr(b, e - b);
}

bool StartsWithNoCase(const std::string& s, const std::string& lowerPrefix) {
    // Only s's prefix is lowered, so lowerPrefix must already be lower case.
    return s.size() >= lowerPrefix.size() && AsciiLower(s.substr(0, lowerPrefix.size())) == lowerPrefix;
}

namespace {
template <typename T>
std::optional<T> TryParseDecimal(const std::string& s) {
    const char* first = s.data();
    const char* last = s.data() + s.size();
    // from_chars takes no '+', so it is skipped here; "+-5" is refused rather than read as -5, and
    // a lone "+" leaves an empty range that fails.
    if (first != last && *first == '+') {
        ++first;
        if (first != last && *first == '-') return std::nullopt;
    }
    T value = 0;
    const auto r = std::from_chars(first, last, value);
    // Trailing text such as "12 " or "1.5" fails the ptr test; a value outside T gives
    // result_out_of_range.
    if (r.ec != std::errc() || r.ptr != last) return std::nullopt;
    return value;
}
}  // namespace

std::optional<int32_t> TryParseInt32(const std::string& s) { return TryParseDecimal<int32_t>(s); }

int32_t ParseInt32(const std::string& s) {
    if (auto v = TryParseInt32(s)) return *v;
    throw EConvertError("'" + s + "' is not a valid integer value");
}

std::optional<int64_t> TryParseInt64(const std::string& s) { return TryParseDecimal<int64_t>(s); }

int64_t ParseInt64(const std::string& s) {
    if (auto v = TryParseInt64(s)) return *v;
    throw EConvertError("'" + s + "' is not a valid integer value");
}

bool ParseBool(const std::string& s) {
    const std::string l = AsciiLower(s);
    if (l == "true") return true;
    if (l == "false") return false;
    throw EConvertError("'" + s + "' is not a valid boolean value");
}

std::string Utf16ToUtf8(const std::u16string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            // Only a surrogate pair reaches this branch, so c is at most 0x10FFFF and fits four
            // bytes.
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace qz
