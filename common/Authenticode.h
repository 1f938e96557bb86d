#pragma once
// Whether a program file carries a valid Authenticode signature by a publisher
// we pinned. Portable (OpenSSL only), so it is tested natively and under Wine.
// Nothing in the file is trusted: every offset and length is bounded before it
// is used, and no call throws; each refusal comes back with its reason.
//
// The image hash is taken over file ranges, which is how signing tools hash a
// well-formed file: everything before the certificate table except the
// header's checksum and the certificate table's directory entry. Sections are
// not hashed one by one, so a file whose layout needs that (gaps or data after
// the table) is refused rather than half-covered: the table must be the last
// thing in the file and no section's data may reach into it.
//
// Time is not checked (no time-stamp service is involved, and a release must
// stay installable after its certificate expires): the pins are the trust.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/KeyPins.h"

namespace qz::authenticode {


enum class TVerdict {
    Accepted,
    TooLarge,           // over the size limit; not read
    NotAnImage,         // not a PE file, or its headers are cut short
    Unsigned,           // no certificate table
    DamagedTable,       // the certificate table or an entry of it is malformed
    DamagedSignature,   // the PKCS#7 or its content can't be read as a signature
    WeakDigest,         // SHA-1, MD5 or an unknown digest algorithm
    HashMismatch,       // the file is not what was signed
    BadSignature,       // the signer's signature or the signed attributes don't hold
    NotForCodeSigning,  // the signer (or a CA above it) is not for code signing
    NotPinned,          // a valid signature, but by nobody we trust
};

// "accepted", "unsigned", "hash mismatch", ...
const char* VerdictName(TVerdict verdict);

struct TResult {
    TVerdict Verdict = TVerdict::NotAnImage;
    std::string Reason;     // one sentence for the log
    std::string Signer;     // the signer certificate's subject, once one was found
    std::string SignerKey;  // its key's SHA-256 in hex, once one was found
    bool Accepted() const { return Verdict == TVerdict::Accepted; }
};

struct TLimits {
    uint64_t MaxImageBytes = 256ull << 20;
    uint32_t MaxTableBytes = 4u << 20;  // the certificate table, read whole
};

// Fills n bytes read at offset; false when they can't be read. Offsets asked
// for always lie within the size given to Check.
using TReadAt = std::function<bool(uint64_t offset, uint8_t* out, size_t n)>;

// Accepted when the certificate table holds the one signature, it holds, and
// its signer's key is among pins, or the signer names code signing and its
// chain (from the certificates in the signature) ends at a pinned CA key that
// signed the certificate below it. With no pins nothing is accepted.
TResult Check(uint64_t size, const TReadAt& read, const std::vector<TKeyHash>& pins, const TLimits& limits = {});
TResult Check(const uint8_t* data, size_t size, const std::vector<TKeyHash>& pins, const TLimits& limits = {});


}  // namespace qz::authenticode
