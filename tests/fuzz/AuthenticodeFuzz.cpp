// A program file as a download brings it: the PE headers, the certificate
// table and the PKCS#7 in it, read under the file's own offsets and lengths.
// The seeds are the build's signed test programs, and their test CA's key comes
// in QZ_FUZZ_PINS (the PKI's pins.txt), so mutations reach the signature,
// code-signing and chain checks, not only the parsing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/Authenticode.h"

namespace {

std::vector<qz::authenticode::TKeyHash> Pins() {
    std::vector<qz::authenticode::TKeyHash> pins;
    const char* file = std::getenv("QZ_FUZZ_PINS");
    if (!file) return pins;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        // "<name> <pin>" per line
        std::istringstream fields(line);
        std::string name, pin, error;
        if (fields >> name >> pin) qz::authenticode::ParsePins(pin, pins, error);
    }
    return pins;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const auto pins = Pins();
    qz::authenticode::TLimits limits;
    limits.MaxImageBytes = 1 << 20;
    limits.MaxTableBytes = 64 * 1024;
    const auto r = qz::authenticode::Check(data, size, pins, limits);
    if (r.Reason.empty()) __builtin_trap();
    // A read outside the file would be a parsing fault even where the bytes happen to be there.
    const qz::authenticode::TReadAt read = [&](uint64_t offset, uint8_t* out, size_t n) {
        if (offset > size || n > size - offset) __builtin_trap();
        std::memcpy(out, data + offset, n);
        return true;
    };
    if (qz::authenticode::Check(size, read, pins, limits).Verdict != r.Verdict) __builtin_trap();
    return 0;
}
