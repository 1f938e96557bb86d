#include "common/Authenticode.h"

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

using namespace qz::authenticode;

namespace {

// Made by tests/common/signed_samples.py in the build tree.
std::string SamplePath(const std::string& name) {
    const std::string dir = QZ_SIGNED_SAMPLES;
    return (qztest::kHostIsWindows ? "Z:" : "") + dir + "/" + name;
}

std::vector<uint8_t> Sample(const std::string& name) {
    std::ifstream in(SamplePath(name + ".exe"), std::ios::binary);
    EXPECT_TRUE(in) << name;
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The test PKI's key pins by name ("publisher", "ca", ...).
const std::map<std::string, TKeyHash>& KeyPins() {
    static const std::map<std::string, TKeyHash> pins = [] {
        std::map<std::string, TKeyHash> m;
        std::ifstream in(SamplePath("pki/pins.txt"));
        std::string name, hex, error;
        while (in >> name >> hex) {
            std::vector<TKeyHash> one;
            if (ParsePins(hex, one, error) && one.size() == 1) m[name] = one[0];
        }
        return m;
    }();
    return pins;
}

std::vector<TKeyHash> PinsOf(const std::vector<std::string>& names) {
    std::vector<TKeyHash> out;
    for (const auto& n : names) out.push_back(KeyPins().at(n));
    return out;
}

TResult CheckSample(const std::string& name, const std::vector<std::string>& pins) {
    const auto data = Sample(name);
    return Check(data.data(), data.size(), PinsOf(pins));
}

}  // namespace

TEST(Authenticode, SignedSamples) {
    ASSERT_EQ(KeyPins().size(), 8u);
    struct Case {
        const char* file;
        std::vector<std::string> pins;
        TVerdict verdict;
    };
    const Case cases[] = {
        {"pe64-publisher", {"publisher"}, TVerdict::Accepted},
        {"pe32-publisher", {"publisher"}, TVerdict::Accepted},
        {"pe64-publisher", {"other", "ca"}, TVerdict::Accepted},
        {"pe32-publisher", {"ca"}, TVerdict::Accepted},
        {"pe64-checksum-changed", {"publisher"}, TVerdict::Accepted},  // the checksum is not signed
        {"pe64-leaf-only", {"publisher"}, TVerdict::Accepted},
        // Without the CA's certificate in the signature its pin can't be checked.
        {"pe64-leaf-only", {"ca"}, TVerdict::NotPinned},
        {"pe64-publisher", {"other", "other-ca"}, TVerdict::NotPinned},
        {"pe64-publisher", {}, TVerdict::NotPinned},
        {"pe64-other", {"publisher", "ca"}, TVerdict::NotPinned},
        {"pe64-unsigned", {"publisher"}, TVerdict::Unsigned},
        {"pe32-unsigned", {"publisher"}, TVerdict::Unsigned},
        {"pe64-section-byte", {"publisher"}, TVerdict::HashMismatch},
        {"pe64-header-byte", {"publisher"}, TVerdict::HashMismatch},
        {"pe64-content-digest", {"publisher"}, TVerdict::HashMismatch},
        {"pe64-signature-byte", {"publisher"}, TVerdict::BadSignature},
        {"pe64-attribute-byte", {"publisher"}, TVerdict::BadSignature},
        {"pe64-entry-length", {"publisher"}, TVerdict::DamagedTable},
        {"pe64-entry-revision", {"publisher"}, TVerdict::DamagedTable},
        {"pe64-entry-type", {"publisher"}, TVerdict::DamagedTable},
        {"pe64-directory-past-end", {"publisher"}, TVerdict::DamagedTable},
        {"pe64-data-after-table", {"publisher"}, TVerdict::DamagedTable},
        {"pe64-section-into-table", {"publisher"}, TVerdict::DamagedTable},
        {"pe64-truncated", {"publisher"}, TVerdict::NotAnImage},
        // Issued by the pinned CA, but for TLS servers: not even its own pin makes it a publisher.
        {"pe64-server-cert", {"ca"}, TVerdict::NotForCodeSigning},
        {"pe64-server-cert", {"server"}, TVerdict::NotForCodeSigning},
        {"pe64-sha1", {"publisher"}, TVerdict::WeakDigest},
        // The table is not hashed: a further entry, or anything after the one entry's padding, rides along unsigned.
        {"pe64-second-entry", {"publisher"}, TVerdict::DamagedTable},
        {"pe64-second-entry", {"ca"}, TVerdict::DamagedTable},
        {"pe64-zeros-after-entry", {"publisher"}, TVerdict::DamagedTable},
        // Under a CA only a certificate that names code signing signs code; pinned itself, it may.
        {"pe64-no-usage", {"ca"}, TVerdict::NotForCodeSigning},
        {"pe64-no-usage", {"noeku"}, TVerdict::Accepted},
        // The CA's name on another key, alone or beside the real CA's certificate; or a copy of the
        // CA's key under the impostor's signature: the chain must end at the pinned key itself.
        {"pe64-impostor", {"ca"}, TVerdict::NotPinned},
        {"pe64-impostor-with-ca", {"ca"}, TVerdict::NotPinned},
        {"pe64-forged-ca", {"ca"}, TVerdict::NotPinned},
        {"pe64-impostor", {"impostor-ca"}, TVerdict::Accepted},
    };
    for (const auto& c : cases) {
        std::string pins;
        for (const auto& p : c.pins) pins += p + " ";
        const TResult r = CheckSample(c.file, c.pins);
        EXPECT_EQ(VerdictName(r.Verdict), std::string(VerdictName(c.verdict)))
            << c.file << " pinned " << pins << ": " << r.Reason;
        EXPECT_FALSE(r.Reason.empty()) << c.file;
    }
}

TEST(Authenticode, AcceptedNamesItsSigner) {
    const TResult r = CheckSample("pe64-publisher", {"publisher"});
    ASSERT_TRUE(r.Accepted()) << r.Reason;
    EXPECT_NE(r.Signer.find("QZ Test Publisher"), std::string::npos) << r.Signer;
    EXPECT_EQ(r.SignerKey, ToHex(KeyPins().at("publisher")));
    // A refusal after the signer was found names it too, for the log.
    const TResult other = CheckSample("pe64-other", {"publisher"});
    EXPECT_NE(other.Signer.find("Unrelated Publisher"), std::string::npos) << other.Signer;
    EXPECT_EQ(other.SignerKey, ToHex(KeyPins().at("other")));
}

// Only the checksum and the certificate table's place may change; any other
// byte changed, or any cut, is refused.
TEST(Authenticode, NoOtherByteOrCutPasses) {
    for (const char* name : {"pe32-publisher", "pe64-publisher"}) {
        const auto signed_ = Sample(name);
        const auto pins = PinsOf({"publisher"});
        ASSERT_GT(signed_.size(), 0x40u);
        const uint32_t pe = signed_[0x3c] | signed_[0x3d] << 8;
        const size_t checksum = pe + 24 + 64;
        const uint16_t magic = signed_[pe + 24] | signed_[pe + 25] << 8;
        const size_t dir = pe + 24 + (magic == 0x10b ? 96 : 112) + 32;
        const size_t table =
            signed_[dir] | signed_[dir + 1] << 8 | signed_[dir + 2] << 16 | size_t{signed_[dir + 3]} << 24;
        ASSERT_LT(table, signed_.size());
        for (size_t i = 0; i < table; ++i) {
            if (i >= checksum && i < checksum + 4) continue;
            auto changed = signed_;
            changed[i] ^= 0x20;
            const TResult r = Check(changed.data(), changed.size(), pins);
            ASSERT_FALSE(r.Accepted()) << name << " byte " << i;
        }
        for (size_t n = 0; n < signed_.size(); ++n) {
            const TResult r = Check(signed_.data(), n, pins);
            ASSERT_FALSE(r.Accepted()) << name << " cut at " << n;
        }
    }
}

TEST(Authenticode, LimitsAndFailedReads) {
    const auto data = Sample("pe64-publisher");
    const auto pins = PinsOf({"publisher"});
    TLimits small;
    small.MaxImageBytes = data.size() - 1;
    EXPECT_EQ(Check(data.data(), data.size(), pins, small).Verdict, TVerdict::TooLarge);
    small = {};
    small.MaxTableBytes = 64;
    EXPECT_EQ(Check(data.data(), data.size(), pins, small).Verdict, TVerdict::DamagedTable);

    // A read that fails part-way (a file shrinking under us) refuses, whatever part it was.
    for (uint64_t failAt : {uint64_t{0}, uint64_t{0x40}, uint64_t{0x200}, uint64_t{data.size() - 16}}) {
        const TReadAt read = [&](uint64_t offset, uint8_t* out, size_t n) {
            if (offset + n > failAt) return false;
            std::copy(data.begin() + static_cast<long>(offset), data.begin() + static_cast<long>(offset + n), out);
            return true;
        };
        const TResult r = Check(data.size(), read, pins);
        EXPECT_FALSE(r.Accepted()) << failAt;
        EXPECT_FALSE(r.Reason.empty()) << failAt;
    }
}

TEST(Authenticode, ParsePins) {
    const std::string a = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    const std::string b = "FF:EE:DD:CC:BB:AA:99:88:77:66:55:44:33:22:11:00:FF:EE:DD:CC:BB:AA:99:88:77:66:55:44:33:22:11:00";
    std::vector<TKeyHash> pins;
    std::string error;
    ASSERT_TRUE(ParsePins(" " + a + " ;\r\n" + b + ",", pins, error)) << error;
    ASSERT_EQ(pins.size(), 2u);
    EXPECT_EQ(ToHex(pins[0]), a);
    EXPECT_EQ(ToHex(pins[1]), "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100");
    ASSERT_TRUE(ParsePins("", pins, error));
    EXPECT_TRUE(pins.empty());

    for (const std::string& bad : {a.substr(1), a + "0", "zz" + a.substr(2), a + " " + a}) {
        pins.assign(1, TKeyHash{});
        EXPECT_FALSE(ParsePins(a + ";" + bad, pins, error)) << bad;
        EXPECT_NE(error.find(bad), std::string::npos) << error;
        EXPECT_EQ(pins.size(), 1u) << "left as it was";
    }
}
