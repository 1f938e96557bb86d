#pragma once
// Key pins as an administrator writes them, for the update publishers and the
// guard server's certificate. Plain text work, no cryptography, so the
// installers' action library can check them too.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qz::authenticode {

// SHA-256 of a certificate's DER SubjectPublicKeyInfo.
using TKeyHash = std::array<uint8_t, 32>;

// Pins as an administrator writes them: 64 hex digits each (colons or spaces
// between the digits allowed), several separated by commas, semicolons or
// line breaks.
// False, with the offending entry named in error, when one doesn't parse.
bool ParsePins(const std::string& text, std::vector<TKeyHash>& pins, std::string& error);
std::string ToHex(const TKeyHash& hash);

}  // namespace qz::authenticode
