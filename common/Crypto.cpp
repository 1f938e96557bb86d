/*
 * Implements the byte-level helpers shared by the rest of the program: AES-128 ECB with its own
 * padding over OpenSSL's EVP interface, MD5 and SHA-1 digests, random bytes and uniform draws, and
 * hex and Base64 text. Encrypt and Decrypt each build a fresh cipher context from PrepareKey's
 * 16-byte key and push whole blocks through Run, so no cipher state outlives a call. The random
 * helpers take a pluggable source, with SecureRandomBytes as the default.
 */
#include "common/Crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace qz {
namespace {

constexpr size_t kBlock = 16;

// Lets a Ctx free its context on every exit, including the throws in MakeContext and Run.
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// One context per call; padding is ours, so the cipher runs block by block.
Ctx MakeContext(const TBytes& password, bool encrypt) {
    Ctx ctx(EVP_CIPHER_CTX_new());
    const TBytes key = TCrypto::PrepareKey(password);
    // Fetched once: looking the cipher up again costs about as much as a small message.
    static EVP_CIPHER* const fetched = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
    const EVP_CIPHER* cipher = fetched ? fetched : EVP_aes_128_ecb();
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1)
        throw ECipherError("Cipher initialisation failed");
    // With padding off, each update returns exactly as many bytes as it takes, which Run checks;
    // Encrypt and Decrypt handle the pad themselves.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    return ctx;
}

// Callers pass only multiples of 16 bytes, so the whole input comes back in one update; any
// shortfall raises ECipherError.
void Run(EVP_CIPHER_CTX* ctx, const uint8_t* in, size_t n, uint8_t* out) {
    int outLen = 0;
    if (EVP_CipherUpdate(ctx, out, &outLen, in, static_cast<int>(n)) != 1 || static_cast<size_t>(outLen) != n)
        throw ECipherError("Cipher failed");
}

// -1 marks a character that isn't a hex digit of either case.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void SecureRandomBytes(uint8_t* out, size_t n) {
    while (n > 0) {
        // RAND_bytes takes an int count, so the request goes in pieces of at most 1 MiB; n == 0
        // draws nothing.
        const int chunk = static_cast<int>(std::min<size_t>(n, 1u << 20));
        if (RAND_bytes(out, chunk) != 1) throw ECipherError("The random generator failed");
        out += chunk;
        n -= static_cast<size_t>(chunk);
    }
}

uint64_t RandomBelow(uint64_t bound, const TRandomSource& source) {
    if (bound == 0) throw std::invalid_argument("RandomBelow: empty range");
    // Values at or past the last whole multiple of bound would favour the low residues.
    const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
    for (;;) {
        uint8_t b[8];
        source(b, sizeof b);
        uint64_t v = 0;
        // The eight bytes are read big-endian, so the first byte drawn becomes the top eight bits.
        for (uint8_t x : b) v = (v << 8) | x;
        if (v < limit) return v % bound;
    }
}

std::string HexText(const TBytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // {0xAB, 0x01} gives "ab01".
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::optional<TBytes> FromHexText(const std::string& text) {
    // Odd length fails. Empty text gives an empty vector, not nullopt, and "aB0f" gives {0xAB,
    // 0x0F}.
    if (text.size() % 2) return std::nullopt;
    TBytes out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return out;
}

TBytes TCrypto::PrepareKey(const TBytes& Password) {
    // Key material "abc" gives 'a', 'b', 'c' then thirteen 0x01 bytes. Bytes past the sixteenth
    // are dropped, and empty material gives sixteen 0x01 bytes.
    TBytes key(kBlock, 0x01);
    if (!Password.empty()) std::memcpy(key.data(), Password.data(), std::min(Password.size(), kBlock));
    return key;
}

namespace {
TBytes Digest(const TBytes& value, const EVP_MD* md, const char* name) {
    TBytes digest(static_cast<size_t>(EVP_MD_size(md)));
    unsigned int len = 0;
    // The written length must match EVP_MD_size, or ECipherError is raised instead of returning a
    // partly filled digest.
    if (EVP_Digest(value.data(), value.size(), digest.data(), &len, md, nullptr) != 1 || len != digest.size())
        throw ECipherError(std::string(name) + " failed");
    return digest;
}
}  // namespace

TBytes TCrypto::CalculateMD5(const TBytes& AValue) { return Digest(AValue, EVP_md5(), "MD5"); }

TBytes TCrypto::CalculateMD5(const std::string& AValue) { return CalculateMD5(ToBytes(AValue)); }

TBytes TCrypto::CalculateSHA1(const TBytes& AValue) { return Digest(AValue, EVP_sha1(), "SHA-1"); }

TBytes TCrypto::RandomBytes(size_t count) {
    TBytes out(count);
    SecureRandomBytes(out.data(), count);
    return out;
}

TBytes TCrypto::Encrypt(const TBytes& InputBytes, const TBytes& Password) {
    const size_t full = InputBytes.size() / kBlock * kBlock;
    const size_t rest = InputBytes.size() - full;
    // The whole blocks go straight from the input; only the last one is built.
    uint8_t last[kBlock];
    if (rest) std::memcpy(last, InputBytes.data() + full, rest);
    // The pad is always 1 to 16 bytes, each holding the pad length. A 10-byte input gives one
    // block ending in six 0x06; a 16-byte input gives two blocks, the second all 0x10; an empty
    // input gives one block of sixteen 0x10.
    std::memset(last + rest, static_cast<int>(kBlock - rest), kBlock - rest);
    TBytes out(full + kBlock);
    Ctx ctx = MakeContext(Password, true);
    if (full) Run(ctx.get(), InputBytes.data(), full, out.data());
    Run(ctx.get(), last, kBlock, out.data() + full);
    return out;
}

TBytes TCrypto::Decrypt(const TBytes& InputBytes, const TBytes& Password) {
    const size_t blocks = InputBytes.size() / kBlock;
    // Input shorter than 16 bytes, including an empty reply, raises ECipherError; trailing bytes
    // past the last whole block are ignored.
    if (blocks == 0) throw ECipherError("Invalid file format");
    TBytes out(blocks * kBlock);
    Ctx ctx = MakeContext(Password, false);
    Run(ctx.get(), InputBytes.data(), out.size(), out.data());
    // Only the last byte is read as the pad length, and the other pad bytes aren't checked; a last
    // byte of 6 drops six bytes.
    const size_t pad = out.back();
    // 0 keeps the whole last block; above 16 drops all of it.
    const size_t drop = pad > kBlock ? kBlock : pad;
    out.resize(out.size() - drop);
    return out;
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

uint32_t Sextet(char c) {
    if (c >= 'A' && c <= 'Z') return static_cast<uint32_t>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<uint32_t>(c - 'a' + 26);
    if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0' + 52);
    if (c == '+') return 62;
    if (c == '/') return 63;
    // Returns 0 for '=' and for every character outside the alphabet, so padding contributes only
    // zero bits.
    return 0;
}
}  // namespace

std::string TBase64::EncodeBase64(const TBytes& in) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        const uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One leftover byte gives two characters and "==", and two give three characters and "=": "M"
    // gives "TQ==", "Ma" gives "TWE=" and "Man" gives "TWFu".
    const size_t rest = in.size() - i;
    if (rest) {
        uint32_t v = uint32_t(in[i]) << 16;
        if (rest == 2) v |= uint32_t(in[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

TBytes TBase64::DecodeBase64(const std::string& in) {
    TBytes out;
    const size_t groups = in.size() / 4;
    out.reserve(groups * 3);
    for (size_t g = 0; g < groups; ++g) {
        const char* p = in.data() + g * 4;
        const uint32_t v = (Sextet(p[0]) << 18) | (Sextet(p[1]) << 12) | (Sextet(p[2]) << 6) | Sextet(p[3]);
        out.push_back(static_cast<uint8_t>(v >> 16));
        // '=' in the third place yields one byte from the group, and '=' in the fourth yields two;
        // text after the last whole group of four is ignored.
        if (p[2] == '=') continue;
        out.push_back(static_cast<uint8_t>(v >> 8));
        if (p[3] == '=') continue;
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

}  // namespace qz
