/*
 * Decides whether a PE image in memory, or one read through a callback, is Authenticode-signed by
 * a pinned key, and returns a verdict with a reason. Check bounds the size, ReadLayout finds the
 * checksum field, the certificate directory entry and the certificate table, and CheckSignature
 * then works through four steps. ReadEntry takes the table's single PKCS#7 entry. ReadIndirectData
 * reads the signed digest, which HashImage recomputes over the file. The signer info is checked
 * with OpenSSL, and the signer's key is matched against the pins directly or through CheckChain.
 * No state is shared between calls, and each exit clears the OpenSSL error queue.
 */
#include "common/Authenticode.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <new>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace qz::authenticode {

namespace {

// Values the certificate entry's header must hold: a revision-2 entry of the PKCS signed-data
// type.
constexpr uint16_t kCertRevision2 = 0x0200;
constexpr uint16_t kCertTypePkcsSignedData = 0x0002;
constexpr uint16_t kMagicPe32 = 0x010b, kMagicPe32Plus = 0x020b;
constexpr uint32_t kMaxSections = 96;  // the loader's own limit
constexpr uint32_t kSecurityDirectory = 4;
constexpr int kMaxChainDepth = 8;

constexpr const char* kOidIndirectData = "1.3.6.1.4.1.311.2.1.4";
constexpr const char* kOidPeImageData = "1.3.6.1.4.1.311.2.1.15";

// Builds every result, including success, which is Refuse(Accepted, "") or an Accepted with a log
// sentence.
TResult Refuse(TVerdict verdict, std::string reason) {
    TResult r;
    r.Verdict = verdict;
    r.Reason = std::move(reason);
    return r;
}

// Little-endian readers for header fields; callers must have read at least 2 or 4 bytes at p.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Fixed-width lowercase hex for reasons, e.g. Hex32(0x20b, 4) gives "0x020b"; higher bits beyond
// digits are dropped.
std::string Hex32(uint32_t v, int digits) {
    static const char* d = "0123456789abcdef";
    std::string s = "0x";
    for (int i = digits - 1; i >= 0; --i) s += d[(v >> (4 * i)) & 15];
    return s;
}

// The last OpenSSL error as text, and the queue left empty for the next caller.
std::string SslError() {
    // Only the most recent error is reported, with ": " in front so it can be appended to a
    // reason; earlier queued errors are discarded by the clear.
    const unsigned long e = ERR_peek_last_error();
    std::string text;
    if (e != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        text = std::string(": ") + buf;
    }
    ERR_clear_error();
    return text;
}

// Adapts an OpenSSL free function to unique_ptr, so each parsed object is released on every early
// return.
template <typename T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;
using ObjectPtr = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT, ASN1_OBJECT_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;

// Frees the stack and each element it holds, not just the stack.
void FreeSequence(STACK_OF(ASN1_TYPE) * s) { sk_ASN1_TYPE_pop_free(s, ASN1_TYPE_free); }
using SequencePtr = std::unique_ptr<STACK_OF(ASN1_TYPE), Deleter<STACK_OF(ASN1_TYPE), FreeSequence>>;

// OBJ_txt2obj with 1 accepts only dotted numbers, so the constants above are never looked up by
// name; a null obj or an unparsable OID compares unequal.
bool IsOid(const ASN1_OBJECT* obj, const char* dotted) {
    ObjectPtr want(OBJ_txt2obj(dotted, 1));
    return obj && want && OBJ_cmp(obj, want.get()) == 0;
}

// The elements of a DER SEQUENCE that must fill the bytes exactly.
SequencePtr ReadSequence(const uint8_t* der, long length) {
    const unsigned char* p = der;
    SequencePtr seq(d2i_ASN1_SEQUENCE_ANY(nullptr, &p, length));
    // Trailing bytes after the SEQUENCE make the whole read fail, so nothing can hide behind the
    // parsed content.
    if (seq && p != der + length) seq.reset();
    return seq;
}

// An element that is itself a SEQUENCE, as its own DER.
bool SequenceDer(const ASN1_TYPE* t, const uint8_t*& der, long& length) {
    // Rejects an empty encoding, so the ReadSequence that follows always gets a positive length.
    if (!t || t->type != V_ASN1_SEQUENCE || !t->value.sequence) return false;
    der = t->value.sequence->data;
    length = t->value.sequence->length;
    return der != nullptr && length > 0;
}

// Digests we accept for code: SHA-1 and older are refused.
const EVP_MD* StrongDigest(const ASN1_OBJECT* alg, std::string& name) {
    const int nid = OBJ_obj2nid(alg);
    name = nid != NID_undef ? OBJ_nid2sn(nid) : "an unknown algorithm";
    switch (nid) {
        case NID_sha256: return EVP_sha256();
        case NID_sha384: return EVP_sha384();
        case NID_sha512: return EVP_sha512();
        default: return nullptr;
    }
}

// False when the key can't be encoded: such a certificate matches no pin.
bool KeyHash(X509* cert, TKeyHash& h) {
    // The pin value is the SHA-256 of the DER SubjectPublicKeyInfo, so any certificate carrying
    // the same key matches, whatever its other fields.
    unsigned char* der = nullptr;
    const int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    const bool ok = n > 0 && EVP_Digest(der, static_cast<size_t>(n), h.data(), nullptr, EVP_sha256(), nullptr) == 1;
    OPENSSL_free(der);
    return ok;
}

std::string Subject(X509* cert) {
    char buf[512];
    // Gives an empty string when the name can't be printed; long subjects are cut to the buffer.
    return X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf) ? buf : "";
}

// A key that can't be hashed is never pinned.
bool Pinned(X509* cert, const std::vector<TKeyHash>& pins) {
    TKeyHash h;
    return KeyHash(cert, h) && std::find(pins.begin(), pins.end(), h) != pins.end();
}

// Where the image's excluded fields and its certificate table are.
struct TLayout {
    // File offsets of the 4-byte checksum and the 8-byte directory entry that HashImage skips.
    uint64_t ChecksumAt = 0;
    uint64_t DirectoryAt = 0;  // the certificate table's entry in the data directory
    uint64_t TableAt = 0;
    uint32_t TableSize = 0;
};

// Checks the headers field by field, each read bounded by size before it is made, and fills out
// only on the way to success. Unsigned means no table at all, while DamagedTable means a table
// that breaks the layout the hash relies on.
TResult ReadLayout(uint64_t size, const TReadAt& read, TLayout& out) {
    uint8_t dos[64];
    if (size < sizeof dos || !read(0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z')
        return Refuse(TVerdict::NotAnImage, "not a program: no MZ header");
    // The PE header's offset; held in 64 bits so pe + 24 can't wrap.
    const uint64_t pe = Le32(dos + 0x3c);
    uint8_t coff[24];
    if (pe + sizeof coff > size || !read(pe, coff, sizeof coff) || std::memcmp(coff, "PE\0\0", 4) != 0)
        return Refuse(TVerdict::NotAnImage, "not a program: no PE header");
    const uint32_t sections = Le16(coff + 6);
    const uint32_t optionalSize = Le16(coff + 20);
    const uint64_t opt = pe + sizeof coff;
    // Bounds the section table at 96 * 40 bytes before it is allocated.
    if (sections > kMaxSections) return Refuse(TVerdict::NotAnImage, "not a program: too many sections");
    if (optionalSize < 2 || opt + optionalSize > size)
        return Refuse(TVerdict::NotAnImage, "not a program: the optional header is cut short");
    std::vector<uint8_t> optional(optionalSize);
    if (!read(opt, optional.data(), optional.size()))
        return Refuse(TVerdict::NotAnImage, "not a program: the optional header can't be read");

    // PE32 and PE32+ put the directory count and the data directory at different offsets in the
    // optional header; any other magic is refused.
    const uint16_t magic = Le16(optional.data());
    uint32_t countAt, directoriesAt;
    if (magic == kMagicPe32) {
        countAt = 92;
        directoriesAt = 96;
    } else if (magic == kMagicPe32Plus) {
        countAt = 108;
        directoriesAt = 112;
    } else {
        return Refuse(TVerdict::NotAnImage, "not a program: unknown optional header " + Hex32(magic, 4));
    }
    if (optionalSize < directoriesAt) return Refuse(TVerdict::NotAnImage, "not a program: the optional header is cut short");
    const uint32_t sizeOfHeaders = Le32(optional.data() + 60);
    // The declared count is capped by what the header really holds, e.g. a PE32+ optional header
    // of 240 bytes fits (240 - 112) / 8 = 16 entries, whatever the count says.
    const uint32_t directories = std::min<uint32_t>(Le32(optional.data() + countAt), (optionalSize - directoriesAt) / 8);
    // The certificate entry is index 4, so at least five entries are needed for it to exist.
    if (directories <= kSecurityDirectory) return Refuse(TVerdict::Unsigned, "the file carries no signature");
    const uint8_t* entry = optional.data() + directoriesAt + 8 * kSecurityDirectory;
    out.ChecksumAt = opt + 64;
    out.DirectoryAt = opt + directoriesAt + 8 * kSecurityDirectory;
    out.TableAt = Le32(entry);
    out.TableSize = Le32(entry + 4);
    // An all-zero entry means unsigned; a half-set one is treated below as damage.
    if (out.TableAt == 0 && out.TableSize == 0) return Refuse(TVerdict::Unsigned, "the file carries no signature");

    const uint64_t sectionTable = opt + optionalSize;
    // 40ull keeps the product in 64 bits; the ordering checks below depend on headersEnd being the
    // end of the section headers.
    const uint64_t headersEnd = sectionTable + 40ull * sections;
    if (headersEnd > size) return Refuse(TVerdict::NotAnImage, "not a program: the section table is cut short");
    std::vector<uint8_t> table(40ull * sections);
    if (!table.empty() && !read(sectionTable, table.data(), table.size()))
        return Refuse(TVerdict::NotAnImage, "not a program: the section table can't be read");
    // dataEnd is the furthest byte claimed by the headers or any section's raw data, e.g. a
    // section at 0x400 with 0x1200 raw bytes pushes it to at least 0x1600.
    uint64_t dataEnd = std::max<uint64_t>(headersEnd, sizeOfHeaders);
    for (uint32_t i = 0; i < sections; ++i) {
        const uint8_t* s = table.data() + 40 * i;
        const uint32_t rawSize = Le32(s + 16);
        // Sections without raw data occupy no file bytes, so their pointer is ignored.
        if (rawSize != 0) dataEnd = std::max<uint64_t>(dataEnd, uint64_t{Le32(s + 20)} + rawSize);
    }

    const uint64_t tableEnd = out.TableAt + out.TableSize;
    // An entry smaller than 8 bytes can't hold even one certificate entry header.
    if (out.TableAt == 0 || out.TableSize < 8)
        return Refuse(TVerdict::DamagedTable, "damaged certificate table: its directory entry is incomplete");
    if (tableEnd > size) return Refuse(TVerdict::DamagedTable, "damaged certificate table: it runs past the end of the file");
    // The hash stops at TableAt, so any bytes after the table would go unhashed; the table must
    // end exactly at the file's end.
    if (tableEnd < size) return Refuse(TVerdict::DamagedTable, "damaged certificate table: data follows it");
    // Table offsets must sit on an 8-byte boundary.
    if (out.TableAt % 8 != 0) return Refuse(TVerdict::DamagedTable, "damaged certificate table: it is not aligned");
    // Because the table starts at or after dataEnd, the three hash ranges come out in order and
    // never overlap the table.
    if (out.TableAt < dataEnd)
        return Refuse(TVerdict::DamagedTable, "damaged certificate table: it overlaps the headers or a section");
    return Refuse(TVerdict::Accepted, "");
}

// The one entry's PKCS#7 bytes. The table is not hashed, so nothing may
// stand beside the entry: a second entry, or bytes beyond its padding to 8,
// would be carried along unsigned.
TResult ReadEntry(const std::vector<uint8_t>& table, size_t& at, size_t& length) {
    // The table was read whole from TableAt, and its size is at least 8 by ReadLayout, so this
    // holds unless a caller passes less.
    if (table.size() < 8) return Refuse(TVerdict::DamagedTable, "damaged certificate table: no entry");
    const uint32_t len = Le32(table.data());
    const uint16_t revision = Le16(table.data() + 4);
    const uint16_t type = Le16(table.data() + 6);
    // len counts the 8-byte entry header as well as the PKCS#7 bytes that follow it.
    if (len < 8 || len > table.size())
        return Refuse(TVerdict::DamagedTable, "damaged certificate table: an entry's length runs past the table");
    if (revision != kCertRevision2)
        return Refuse(TVerdict::DamagedTable, "damaged certificate table: unknown entry revision " + Hex32(revision, 4));
    if (type != kCertTypePkcsSignedData)
        return Refuse(TVerdict::DamagedTable, "damaged certificate table: the entry is not a PKCS#7 signature");
    // Rounds the entry up to 8, e.g. len 13 gives 16; a 24-byte table then has 8 bytes left over.
    const uint64_t padded = (uint64_t{len} + 7) / 8 * 8;
    // Anything past the padded entry is refused; leftover bytes that start with a plausible length
    // are reported as a second entry, so the log names the likelier case.
    if (table.size() > padded) {
        if (table.size() - padded >= 8 && Le32(table.data() + padded) >= 8)
            return Refuse(TVerdict::DamagedTable, "damaged certificate table: it holds more than one entry");
        return Refuse(TVerdict::DamagedTable, "damaged certificate table: bytes follow its entry");
    }
    // The padding between len and the table's end must be zeros.
    for (size_t i = len; i < table.size(); ++i)
        if (table[i] != 0) return Refuse(TVerdict::DamagedTable, "damaged certificate table: its padding is not zero");
    // The PKCS#7 starts right after the 8-byte header and runs to len.
    at = 8;
    length = len - 8;
    return Refuse(TVerdict::Accepted, "");
}

// Streams the ranges through md in 64 KiB reads, so the image is never held in memory whole; false
// on a read or digest failure.
bool HashImage(uint64_t size, const TReadAt& read, const TLayout& layout, const EVP_MD* md, std::vector<uint8_t>& out) {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return false;
    // Everything before the table except the checksum and the directory entry; nothing follows the
    // table, so this covers the rest of the file.
    const std::pair<uint64_t, uint64_t> ranges[] = {
        {0, layout.ChecksumAt},
        {layout.ChecksumAt + 4, layout.DirectoryAt},
        {layout.DirectoryAt + 8, layout.TableAt},
    };
    std::vector<uint8_t> buf(64 * 1024);
    for (const auto& [from, to] : ranges) {
        // Guards the callback's contract that offsets lie within size.
        if (to > size) return false;
        for (uint64_t at = from; at < to;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), to - at));
            if (!read(at, buf.data(), n) || EVP_DigestUpdate(ctx.get(), buf.data(), n) != 1) return false;
            at += n;
        }
    }
    // The result must be exactly the digest's size, which ReadIndirectData already required of the
    // signed value.
    out.resize(static_cast<size_t>(EVP_MD_get_size(md)));
    unsigned int n = 0;
    return EVP_DigestFinal_ex(ctx.get(), out.data(), &n) == 1 && n == out.size();
}

// What the signed content says about the image: its digest algorithm and value.
TResult ReadIndirectData(const uint8_t* der, long length, const EVP_MD*& md, std::vector<uint8_t>& digest) {
    const auto damaged = [](const char* what) {
        return Refuse(TVerdict::DamagedSignature, std::string("damaged signature: ") + what);
    };
    // The content is read as a SEQUENCE of a data part and a digest part. The data part must name
    // the PE image type, and the digest part must be an algorithm and an octet string.
    SequencePtr content = ReadSequence(der, length);
    if (!content || sk_ASN1_TYPE_num(content.get()) < 2) return damaged("the signed content is not readable");
    const uint8_t* p;
    long n;
    if (!SequenceDer(sk_ASN1_TYPE_value(content.get(), 0), p, n)) return damaged("the signed content has no data type");
    SequencePtr data = ReadSequence(p, n);
    if (!data || sk_ASN1_TYPE_num(data.get()) < 1) return damaged("the signed content has no data type");
    const ASN1_TYPE* type = sk_ASN1_TYPE_value(data.get(), 0);
    // Only the first element's type is checked; whatever follows it in that SEQUENCE is not read.
    if (type->type != V_ASN1_OBJECT || !IsOid(type->value.object, kOidPeImageData))
        return damaged("the signed content is not for a program image");

    if (!SequenceDer(sk_ASN1_TYPE_value(content.get(), 1), p, n)) return damaged("the signed content has no digest");
    SequencePtr info = ReadSequence(p, n);
    // Exactly two elements: the algorithm identifier and the digest value.
    if (!info || sk_ASN1_TYPE_num(info.get()) != 2) return damaged("the signed content has no digest");
    if (!SequenceDer(sk_ASN1_TYPE_value(info.get(), 0), p, n)) return damaged("the signed content has no digest algorithm");
    SequencePtr alg = ReadSequence(p, n);
    if (!alg || sk_ASN1_TYPE_num(alg.get()) < 1 || sk_ASN1_TYPE_value(alg.get(), 0)->type != V_ASN1_OBJECT)
        return damaged("the signed content has no digest algorithm");
    std::string name;
    md = StrongDigest(sk_ASN1_TYPE_value(alg.get(), 0)->value.object, name);
    // Reported as weak before any hashing, so an image signed only with SHA-1 is never hashed.
    if (!md) return Refuse(TVerdict::WeakDigest, "weak digest: the image digest uses " + name);
    const ASN1_TYPE* value = sk_ASN1_TYPE_value(info.get(), 1);
    // The length check keeps a short or long value from ever comparing equal to the recomputed
    // digest.
    if (value->type != V_ASN1_OCTET_STRING || !value->value.octet_string ||
        value->value.octet_string->length != EVP_MD_get_size(md))
        return damaged("the image digest has the wrong size");
    digest.assign(value->value.octet_string->data, value->value.octet_string->data + value->value.octet_string->length);
    return Refuse(TVerdict::Accepted, "");
}

// A chain from the signer to a pinned CA key. The signature brings the CA's
// certificate along, but only its key is trusted: the chain must end at a
// certificate whose key is pinned, and that key must have signed the one
// below it (a copy with the CA's name and another key, or with the pinned key
// and made-up attributes, proves nothing).
TResult CheckChain(X509* signer, STACK_OF(X509) * certs, const std::vector<TKeyHash>& pins) {
    // Under a CA, only a certificate made for code signing signs code.
    const uint32_t flags = X509_get_extension_flags(signer);
    // The signer must carry an extended key usage with code signing; having no such extension is
    // not enough here, unlike for a directly pinned signer.
    if (!(flags & EXFLAG_XKUSAGE) || !(X509_get_extended_key_usage(signer) & XKU_CODE_SIGN))
        return Refuse(TVerdict::NotForCodeSigning,
                      "not for code signing: under a pinned CA the certificate must name code signing");
    StorePtr store(X509_STORE_new());
    if (!store) throw std::bad_alloc();
    int anchors = 0;
    // Only CA certificates from the signature whose own key is pinned go into the store, and the
    // signer is kept out of it. The pins then decide which certificates can serve as anchors, and
    // the signature's bag of certificates cannot.
    for (int i = 0; i < sk_X509_num(certs); ++i) {
        X509* c = sk_X509_value(certs, i);
        if (c != signer && X509_check_ca(c) > 0 && Pinned(c, pins) && X509_STORE_add_cert(store.get(), c) == 1)
            ++anchors;
    }
    // No pinned CA among the certificates means no chain can succeed.
    if (anchors == 0) return Refuse(TVerdict::NotPinned, "publisher not pinned: " + Subject(signer));
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), signer, certs) != 1) throw std::bad_alloc();
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    // PARTIAL_CHAIN lets a store certificate that isn't self-signed end the chain; NO_CHECK_TIME
    // skips validity dates, as releases must outlive certificates.
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
    X509_VERIFY_PARAM_set_depth(param, kMaxChainDepth);
    if (X509_verify_cert(ctx.get()) != 1) {
        const int err = X509_STORE_CTX_get_error(ctx.get());
        ERR_clear_error();
        return Refuse(TVerdict::NotPinned, std::string("publisher not pinned: the chain to the pinned CA fails (") +
                                               X509_verify_cert_error_string(err) + ")");
    }
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
    const int n = sk_X509_num(chain);
    // Checked here, not left to the verifier's notion of a trust anchor.
    X509* anchor = n >= 2 ? sk_X509_value(chain, n - 1) : nullptr;
    // A chain of length one would be the signer alone, and a directly pinned signer was handled
    // before this call.
    EVP_PKEY* anchorKey = anchor ? X509_get0_pubkey(anchor) : nullptr;
    // Re-checks the last certificate's pin and its signature over the one below it with that key.
    if (!anchorKey || !Pinned(anchor, pins) || X509_verify(sk_X509_value(chain, n - 2), anchorKey) != 1) {
        ERR_clear_error();
        return Refuse(TVerdict::NotPinned, "publisher not pinned: the chain does not end at the pinned CA's key");
    }
    // A CA restricted to other uses can't vouch for code.
    for (int i = 1; i < n; ++i) {
        // Starts at 1 so the signer, already checked, is skipped; a CA without the extension is
        // unrestricted and passes.
        X509* c = sk_X509_value(chain, i);
        if ((X509_get_extension_flags(c) & EXFLAG_XKUSAGE) &&
            !(X509_get_extended_key_usage(c) & (XKU_CODE_SIGN | XKU_ANYEKU)))
            return Refuse(TVerdict::NotForCodeSigning, "not for code signing: the CA " + Subject(c) + " excludes it");
    }
    return Refuse(TVerdict::Accepted, "signed by " + Subject(signer) + " under a pinned CA");
}

// Parses the single entry and checks it in stages, stopping at the first failure. The stages are
// the content's digest against the file, then the signer's signed attributes and signature, then
// the signer's key usages, then the pins.
TResult CheckSignature(uint64_t size, const TReadAt& read, const TLayout& layout, const std::vector<uint8_t>& table,
                       const std::vector<TKeyHash>& pins) {
    size_t at = 0, length = 0;
    TResult entry = ReadEntry(table, at, length);
    if (!entry.Accepted()) return entry;

    const auto damaged = [](const std::string& what) {
        return Refuse(TVerdict::DamagedSignature, "damaged signature: " + what);
    };
    const unsigned char* p = table.data() + at;
    // d2i advances p past the parsed DER; only zero bytes may lie between there and the entry's
    // end.
    Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(length)));
    if (!p7) return damaged("not PKCS#7" + SslError());
    for (const unsigned char* q = p; q < table.data() + at + length; ++q)
        if (*q != 0) return damaged("bytes follow the PKCS#7");
    if (!PKCS7_type_is_signed(p7.get()) || !p7->d.sign) return damaged("not signed data");
    PKCS7_SIGNED* sd = p7->d.sign;
    PKCS7* inner = sd->contents;
    // The signed content must be the indirect-data type and a SEQUENCE; its DER is what both the
    // image digest and the message digest are read from.
    if (!inner || !IsOid(inner->type, kOidIndirectData) || !inner->d.other ||
        inner->d.other->type != V_ASN1_SEQUENCE || !inner->d.other->value.sequence)
        return damaged("the signed content is not a program's digest");
    const ASN1_STRING* contentDer = inner->d.other->value.sequence;

    const EVP_MD* md = nullptr;
    std::vector<uint8_t> signedDigest;
    TResult content = ReadIndirectData(contentDer->data, contentDer->length, md, signedDigest);
    if (!content.Accepted()) return content;
    std::vector<uint8_t> imageDigest;
    // Hashing uses the content's own algorithm, which StrongDigest already limited to SHA-256,
    // SHA-384 or SHA-512.
    if (!HashImage(size, read, layout, md, imageDigest))
        return Refuse(TVerdict::NotAnImage, "the file can't be read" + SslError());
    // The hash is compared before the signature is verified, so a mismatch is reported even when
    // the signature would also fail.
    if (imageDigest != signedDigest) return Refuse(TVerdict::HashMismatch, "hash mismatch: the file is not what was signed");

    // A second signer is refused rather than ignored.
    if (sk_PKCS7_SIGNER_INFO_num(sd->signer_info) != 1) return damaged("it needs exactly one signer");
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(sd->signer_info, 0);
    if (!si || !si->issuer_and_serial || !si->digest_alg) return damaged("the signer is not named");
    // The signer is looked up in the certificates the signature carries, by issuer and serial.
    X509* signer = X509_find_by_issuer_and_serial(sd->cert, si->issuer_and_serial->issuer, si->issuer_and_serial->serial);
    if (!signer) return damaged("the signer's certificate is missing");
    TResult r;
    r.Signer = Subject(signer);
    TKeyHash signerKey;
    if (!KeyHash(signer, signerKey)) return damaged("the signer's key is not readable");
    r.SignerKey = ToHex(signerKey);
    // Copies the signer's subject and key into every later result, so refusals still say who
    // signed.
    const auto with = [&r](TResult x) {
        x.Signer = r.Signer;
        x.SignerKey = r.SignerKey;
        return x;
    };

    std::string name;
    const EVP_MD* attrMd = StrongDigest(si->digest_alg->algorithm, name);
    // The attribute digest is checked separately from the image digest, because the two algorithms
    // may differ.
    if (!attrMd) return with(Refuse(TVerdict::WeakDigest, "weak digest: the signer uses " + name));
    // Without signed attributes the content type below can't be bound to the signature, so they
    // are required.
    if (sk_X509_ATTRIBUTE_num(si->auth_attr) <= 0)
        return with(Refuse(TVerdict::BadSignature, "bad signature: no signed attributes"));
    const ASN1_TYPE* contentType = PKCS7_get_signed_attribute(si, NID_pkcs9_contentType);
    if (!contentType || contentType->type != V_ASN1_OBJECT || !IsOid(contentType->value.object, kOidIndirectData))
        return with(Refuse(TVerdict::BadSignature, "bad signature: the signed content type is wrong"));

    // The message digest covers the content's value, without its SEQUENCE header.
    const unsigned char* body = contentDer->data;
    long bodyLength = 0;
    int tag = 0, cls = 0;
    // ASN1_get_object sets 0x80 on error; the header must span exactly the content's DER, e.g. a
    // 2-byte header and 300 bytes of value for a 302-byte content.
    if ((ASN1_get_object(&body, &bodyLength, &tag, &cls, contentDer->length) & 0x80) || tag != V_ASN1_SEQUENCE ||
        body + bodyLength != contentDer->data + contentDer->length) {
        ERR_clear_error();
        return with(damaged("the signed content is not readable"));
    }
    // Runs the content body through an md BIO into a null sink. PKCS7_signatureVerify then takes
    // that digest, compares it with the signed message-digest attribute and checks the signature
    // over the attributes.
    BioPtr bio(BIO_new(BIO_f_md()));
    BIO* sink = BIO_new(BIO_s_null());
    if (!bio || !sink) {
        BIO_free(sink);
        throw std::bad_alloc();
    }
    BIO_push(bio.get(), sink);
    // Failures of this setup are treated like allocation failures and end in Check's handler.
    if (BIO_set_md(bio.get(), attrMd) != 1 ||
        (bodyLength > 0 && BIO_write(bio.get(), body, static_cast<int>(bodyLength)) != bodyLength))
        throw std::bad_alloc();
    // The signer's certificate is given explicitly, so no store or chain is involved in this step.
    if (PKCS7_signatureVerify(bio.get(), p7.get(), si, signer) != 1)
        return with(Refuse(TVerdict::BadSignature, "bad signature" + SslError()));

    const uint32_t flags = X509_get_extension_flags(signer);
    // Key-usage checks below read these flags, so certificates whose extensions failed to parse
    // are refused first.
    if (flags & EXFLAG_INVALID) return with(damaged("the signer's certificate has malformed extensions"));
    if ((flags & EXFLAG_XKUSAGE) && !(X509_get_extended_key_usage(signer) & XKU_CODE_SIGN))
        return with(Refuse(TVerdict::NotForCodeSigning, "not for code signing: the certificate's key usage excludes it"));
    if ((flags & EXFLAG_KUSAGE) && !(X509_get_key_usage(signer) & KU_DIGITAL_SIGNATURE))
        return with(Refuse(TVerdict::NotForCodeSigning, "not for code signing: the key may not sign"));

    // A pinned signer key is accepted as is: no code-signing usage and no chain are required of
    // it.
    if (Pinned(signer, pins)) return with(Refuse(TVerdict::Accepted, "signed by the pinned publisher " + r.Signer));
    // Otherwise acceptance depends on CheckChain, and the signer fields are added to whatever it
    // returns.
    return with(CheckChain(signer, sd->cert, pins));
}

}  // namespace

// Names every verdict for logs; "?" only for a value outside the enum.
const char* VerdictName(TVerdict verdict) {
    switch (verdict) {
        case TVerdict::Accepted: return "accepted";
        case TVerdict::TooLarge: return "too large";
        case TVerdict::NotAnImage: return "not a program";
        case TVerdict::Unsigned: return "unsigned";
        case TVerdict::DamagedTable: return "damaged certificate table";
        case TVerdict::DamagedSignature: return "damaged signature";
        case TVerdict::WeakDigest: return "weak digest";
        case TVerdict::HashMismatch: return "hash mismatch";
        case TVerdict::BadSignature: return "bad signature";
        case TVerdict::NotForCodeSigning: return "not for code signing";
        case TVerdict::NotPinned: return "publisher not pinned";
    }
    return "?";
}

// Rejects too-large files before reading anything, and caps the table before allocating it; any
// exception becomes a DamagedSignature verdict, so callers only ever get a TResult.
TResult Check(uint64_t size, const TReadAt& read, const std::vector<TKeyHash>& pins, const TLimits& limits) {
    try {
        if (size > limits.MaxImageBytes) return Refuse(TVerdict::TooLarge, "the file is too large to check");
        TLayout layout;
        TResult r = ReadLayout(size, read, layout);
        if (!r.Accepted()) return r;
        // ReadLayout has already bounded the table by the file, and this caps its allocation
        // further.
        if (layout.TableSize > limits.MaxTableBytes)
            return Refuse(TVerdict::DamagedTable, "damaged certificate table: it is too large");
        std::vector<uint8_t> table(layout.TableSize);
        if (!read(layout.TableAt, table.data(), table.size()))
            return Refuse(TVerdict::NotAnImage, "the file can't be read");
        // Cleared here as well as in the handlers below, so no error from a success path reaches
        // the next caller.
        r = CheckSignature(size, read, layout, table, pins);
        ERR_clear_error();
        return r;
    } catch (const std::bad_alloc&) {
        ERR_clear_error();
        return Refuse(TVerdict::DamagedSignature, "out of memory while checking the signature");
    } catch (...) {
        ERR_clear_error();
        return Refuse(TVerdict::DamagedSignature, "the signature could not be checked");
    }
}

TResult Check(const uint8_t* data, size_t size, const std::vector<TKeyHash>& pins, const TLimits& limits) {
    // Adapts a buffer to TReadAt; the comparison is written as n > size - offset so offset + n
    // can't overflow.
    const TReadAt read = [data, size](uint64_t offset, uint8_t* out, size_t n) {
        // Zero-length reads at offset == size succeed, and memcpy is skipped for them.
        if (offset > size || n > size - offset) return false;
        if (n) std::memcpy(out, data + offset, n);
        return true;
    };
    return Check(size, read, pins, limits);
}

}  // namespace qz::authenticode
