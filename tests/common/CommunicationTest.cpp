/*
 * Tests the module that talks to the server: how host names are escaped into addresses, how
 * one-byte status replies and encrypted bodies are decoded, and the method, address, body and read
 * timeout of each request kind. It also covers the ten-digit one-time key for key-exchange
 * requests, the count of connection resets that leads to a restart request, and how adapter
 * hardware addresses are picked. Most tests swap the network for ScriptedTransport, which records
 * every request so its address and encrypted body can be checked afterwards. The fixture sets the
 * computer name and adapters before each test, and releases the socket-error singleton around each
 * test so no count carries over. RealHttpTest runs the real client against a local HTTP server on
 * its own thread.
 */
#include "common/Communication.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <set>
#include <thread>

#include "common/SocketError.h"
#include "common/Utils.h"
#include "tests/support/TestSupport.h"

using namespace qz;
using qztest::PlatformTest;

namespace {

// One recorded request; readTimeout is the read limit in milliseconds the module asked for, and
// the connect timeout is not kept.
struct Sent {
    std::string method, url, body;
    uint32_t readTimeout = 0;
};

// Records each request and answers from a script.
class ScriptedTransport : public THttpTransport {
public:
    // Kept in call order, so tests pick a request by its position, e.g. sent[1] is the second
    // call.
    std::vector<Sent> sent;
    // By default every request gets the single byte 0xF2, which DecodeResponse reads as
    // rrNoChange, so tests that only check the address need no script.
    std::function<THttpReply(const Sent&)> answer = [](const Sent&) {
        THttpReply r;
        r.ok = true;
        r.status = 200;
        r.body = std::string(1, '\xF2');
        return r;
    };
    // The connect timeout is unnamed because no test checks it.
    THttpReply Request(const std::string& method, const std::string& url, const std::string& body, uint32_t,
                       uint32_t readTimeoutMs) override {
        // The request is stored before answering, so the script sees the same record the test
        // inspects later.
        sent.push_back({method, url, body, readTimeoutMs});
        return answer(sent.back());
    }
};

// A successful 200 reply carrying the given bytes unchanged.
THttpReply Body(const std::string& body) {
    THttpReply r;
    r.ok = true;
    r.status = 200;
    r.body = body;
    return r;
}

// Takes the text after the first "name=" up to the next '&', or to the end when there is none,
// because npos minus start makes substr take the rest. For example "g?a=1&b=2" with "b" gives "2".
// An absent name gives an empty string, which tests use as "not present".
std::string QueryValue(const std::string& url, const std::string& name) {
    const size_t at = url.find(name + "=");
    if (at == std::string::npos) return {};
    const size_t start = at + name.size() + 1;
    // The match is by substring, so a name that ends a longer parameter name would also match.
    return url.substr(start, url.find('&', start) - start);
}

// Turns each "%XX" into its byte so Base64 characters escaped in the address can be decoded. A '%'
// with fewer than two characters after it is copied as is, and non-hex digits make stoi throw.
std::string Unescape(std::string s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The password hash in its stored Base64 form; KeyOf uses its decoded bytes as the decryption key.
const std::string kHash = "CGCbzzh9ExYqUp+8Dt/1CA==";  // "harbour"

class CommunicationTest : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        // A name with a space, so every address shows the escaping as LAB%20PC.
        W().computerName = "LAB PC";
        transport = std::make_shared<ScriptedTransport>();
        comm = std::make_unique<TCommunicationModule>(transport);
        params.ServerUrl = "http://guard.example:8080/server";
        params.PasswordHash = kHash;
        params.ListenerPort = 8087;
        // Released at the start as well as in TearDown, so a singleton left by an earlier test
        // cannot hold counts or a threshold.
        T10054SocketError::ReleaseInstance();
    }
    void TearDown() override {
        T10054SocketError::ReleaseInstance();
        PlatformTest::TearDown();
    }
    // The one-time key the server would recover from a key-exchange address.
    std::string KeyOf(const std::string& url, const std::string& param) {
        // The parameter carries the key encrypted under the password-hash bytes, then Base64
        // encoded and percent-escaped. The steps are undone in reverse order: unescape,
        // Base64-decode, decrypt.
        const TBytes e = TBase64::DecodeBase64(Unescape(QueryValue(url, param)));
        return ToText(TCrypto::Decrypt(e, TBase64::DecodeBase64(kHash)));
    }
    // Registers an adapter in two places: its PnpInstanceID under the adapter's Connection key,
    // and the adapter list with its address and status. PhysicalAdapters shows that a missing or
    // non-PCI registry entry keeps an adapter out.
    void AddPciAdapter(const std::string& id, const std::vector<uint8_t>& mac, uint32_t status = 1,
                       const std::string& pnp = "PCI\\VEN_8086") {
        platform::reg::SetString(
            {platform::reg::Hive::LocalMachine,
             "SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\" + id +
                 "\\Connection"},
            "PnpInstanceID", pnp);
        W().adapterAddresses->push_back({id, mac, status});
    }
    // Shared with the module, so the test keeps a handle to read what was sent.
    std::shared_ptr<ScriptedTransport> transport;
    std::unique_ptr<TCommunicationModule> comm;
    TServerParams params;
};

}  // namespace

// Spaces, the listed punctuation and bytes from 0x80 up become uppercase %XX. Letters, digits,
// '-', ':', '=', '&' and '/' pass through, so a MAC or a query fragment is unchanged. 0x01 is
// escaped but 0x7f is not.
TEST(PathEncode, ReferenceValues) {
    const std::pair<std::string, std::string> cases[] = {
        {"MY PC", "MY%20PC"},
        {"LAB-07", "LAB-07"},
        {"a*b<c>d#e%f\"g{h}i|j\\k^l[m]n`o+p", "a%2Ab%3Cc%3Ed%23e%25f%22g%7Bh%7Di%7Cj%5Ck%5El%5Bm%5Dn%60o%2Bp"},
        {"AA:BB:CC:DD:EE:FF", "AA:BB:CC:DD:EE:FF"},
        {"caf\xc3\xa9", "caf%C3%A9"},
        {"x=1&y/z:w", "x=1&y/z:w"},
        {std::string("\x01\x7f", 2), "%01\x7f"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(TCommunicationModule::PathEncode(in), out) << in;
}

// The bytes 0xF0 to 0xF3 are status replies with no text. Anything else shorter than a cipher
// block (empty, one byte, fifteen bytes) is rrError. Only a reply that decrypts under the key
// gives rrOk and the plain text.
TEST(DecodeResponse, Outcomes) {
    const TBytes key = ToBytes("secret");
    const struct {
        std::string reply;
        TRequestResult result;
        std::string text;
    } cases[] = {
        {"\xF0", TRequestResult::rrNotRecognizeResponse, ""},
        {"\xF1", TRequestResult::rrDecryptFailed, ""},
        {"\xF2", TRequestResult::rrNoChange, ""},
        {"\xF3", TRequestResult::rrStationBanned, ""},
        {"A", TRequestResult::rrError, ""},
        {"", TRequestResult::rrError, ""},
        {std::string(15, 'x'), TRequestResult::rrError, ""},
        {ToText(TCrypto::Encrypt(ToBytes("<ok/>"), key)), TRequestResult::rrOk, "<ok/>"},
    };
    for (const auto& c : cases) {
        // r starts as rrOk, so each case proves DecodeResponse set the result itself.
        TRequestResult r = TRequestResult::rrOk;
        EXPECT_EQ(TCommunicationModule::DecodeResponse(c.reply, key, r), c.text);
        EXPECT_EQ(r, c.result) << RequestResultName(c.result);
    }
}

TEST_F(CommunicationTest, EmptyReplyIsAnErrorWithTheCipherMessage) {
    TRequestResult r;
    TCommunicationModule::DecodeResponse("", ToBytes("k"), r);
    EXPECT_EQ(r, TRequestResult::rrError);
    // The cipher's own error message reaches the log, which helps when a reply cannot be read.
    EXPECT_TRUE(log->Has("decode response error=Invalid file format"));
}

// Communicate POSTs to ServerUrl plus "/guard" with the hostname in the query. The body is
// encrypted under the connection password, and the read limit is 60 seconds.
TEST_F(CommunicationTest, CommunicateAddressAndBody) {
    const TBytes password = ToBytes("conn-pass");
    transport->answer = [&](const Sent&) { return Body(ToText(TCrypto::Encrypt(ToBytes("<reply/>"), password))); };
    TRequestResult r;
    EXPECT_EQ(comm->Communicate("<state/>", password, "", params, r), "<reply/>");
    EXPECT_EQ(r, TRequestResult::rrOk);
    ASSERT_EQ(transport->sent.size(), 1u);
    const Sent& s = transport->sent[0];
    EXPECT_EQ(s.method, "POST");
    // No physical adapter: the address ends with "&".
    EXPECT_EQ(s.url, "http://guard.example:8080/server/guard?hostname=LAB%20PC&");
    EXPECT_EQ(ToText(TCrypto::Decrypt(ToBytes(s.body), password)), "<state/>");
    EXPECT_EQ(s.readTimeout, 60000u);
    EXPECT_TRUE(log->Has("Requesting the server"));
    EXPECT_TRUE(log->Has("Request string - " + s.url));

    // The second call adds an adapter, a trailing slash on ServerUrl and a non-empty third
    // argument. The slash is not doubled, the argument becomes nochange=123, and the adapter
    // appends mac=.
    AddPciAdapter("{A1}", {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x01});
    params.ServerUrl += "/";
    comm->Communicate("<state/>", password, "123", params, r);
    EXPECT_EQ(transport->sent[1].url,
              "http://guard.example:8080/server/guard?hostname=LAB%20PC&nochange=123&mac=AA:BB:CC:DD:EE:01");
}

TEST_F(CommunicationTest, KeyExchangeRequests) {
    // The server answers under the one-time key it finds in the address.
    std::string lastKey;
    // The fake server finds whichever key-exchange parameter the address carries and encrypts its
    // answer under the key it recovers. "<answer/>" only comes back if the module decrypts with
    // the same key it sent.
    transport->answer = [&](const Sent& s) {
        for (const char* p : {"register_me", "test", "give_station_register", "add_ws"})
            if (!QueryValue(s.url, p).empty()) lastKey = KeyOf(s.url, p);
        return Body(ToText(TCrypto::Encrypt(ToBytes("<answer/>"), ToBytes(lastKey))));
    };
    TRequestResult r;
    EXPECT_EQ(comm->RegisterMe(params, r), "<answer/>");
    EXPECT_EQ(r, TRequestResult::rrOk);
    const std::string reg = transport->sent[0].url;
    EXPECT_EQ(transport->sent[0].method, "GET");
    EXPECT_EQ(reg.substr(0, reg.find('?')), "http://guard.example:8080/server/guard");
    // RegisterMe is a GET whose query carries f=13, the platform, the listener port from params
    // and the escaped host name.
    EXPECT_NE(reg.find("&f=13&platform=Win32NT&guard_port=8087&hostname=LAB%20PC&"), std::string::npos) << reg;
    // The one-time key is exactly ten decimal digits.
    EXPECT_EQ(lastKey.size(), 10u);
    EXPECT_EQ(lastKey.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_TRUE(log->Has("Register URL=" + reg));

    EXPECT_EQ(comm->TestConnection(params, r), "<answer/>");
    // Both TestConnection and GetStationDirectory read for at most two seconds.
    EXPECT_EQ(transport->sent[1].readTimeout, 2000u);
    EXPECT_NE(transport->sent[1].url.find("?test="), std::string::npos);
    EXPECT_NE(transport->sent[1].url.find("&hostname=LAB%20PC&"), std::string::npos);

    EXPECT_EQ(comm->GetStationDirectory(params, r), "<answer/>");
    EXPECT_EQ(transport->sent[2].readTimeout, 2000u);
    // No '&' at all: the directory request carries only its key parameter, with no host name.
    EXPECT_EQ(transport->sent[2].url.find("&"), std::string::npos);

    EXPECT_EQ(comm->RegisterStation("<ws/>", params, r), "<answer/>");
    EXPECT_EQ(transport->sent[3].method, "POST");
    // RegisterStation sends its document encrypted under its own one-time key, not the password
    // hash.
    EXPECT_EQ(ToText(TCrypto::Decrypt(ToBytes(transport->sent[3].body), ToBytes(lastKey))), "<ws/>");
    // The log says whether the secrets are set, never what they are.
    EXPECT_TRUE(log->Has("hash=***"));
    EXPECT_TRUE(log->Has("key=***"));
    // Neither the password hash nor the last key appears in any log line.
    for (const auto& line : log->Lines()) {
        EXPECT_EQ(line.find(kHash), std::string::npos) << line;
        EXPECT_NE(line, "key=" + lastKey);
    }

    // Each exchange has its own key.
    EXPECT_NE(KeyOf(transport->sent[0].url, "register_me"), KeyOf(transport->sent[1].url, "test"));
}

// The eight bytes are read big-endian. 0x2540BE3FF is 9999999999, the largest key. 0x2540BE42A is
// 10^10 + 42, which is below the last whole multiple of 10^10, so it is kept and reduced to 42.
// The result is then zero-padded to ten digits.
TEST(OneTimeKey, DrawnFromTheGivenGeneratorAtFullWidth) {
    // The key is the generator's draw below 10^10, written as ten digits.
    struct Case {
        TBytes bytes;
        std::string key;
    };
    const Case cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 7}, "0000000007"},
        {{0, 0, 0, 2, 0x54, 0x0B, 0xE3, 0xFF}, "9999999999"},
        {{0, 0, 0, 2, 0x54, 0x0B, 0xE4, 0x2A}, "0000000042"},
    };
    for (const auto& c : cases) {
        const auto source = [&c](uint8_t* out, size_t n) {
            // The key needs exactly one eight-byte draw; any other request size fails the test.
            ASSERT_EQ(n, c.bytes.size());
            std::copy(c.bytes.begin(), c.bytes.end(), out);
        };
        EXPECT_EQ(TCommunicationModule::MakeOneTimeKey(source), c.key);
    }
}

TEST(OneTimeKey, EveryDigitOfTheSystemDrawVaries) {
    // Ten digits every time, and each place takes every digit: two small
    // numbers side by side would often give shorter keys.
    std::set<std::string> keys;
    std::vector<std::set<char>> places(10);
    for (int i = 0; i < 1000; ++i) {
        const std::string key = TCommunicationModule::MakeOneTimeKey();
        ASSERT_EQ(key.size(), 10u) << key;
        ASSERT_EQ(key.find_first_not_of("0123456789"), std::string::npos) << key;
        keys.insert(key);
        for (size_t p = 0; p < 10; ++p) places[p].insert(key[p]);
    }
    // A thousand draws from a space of 10^10 are expected to be distinct, and every place sees all
    // ten digits, including the leading one.
    EXPECT_EQ(keys.size(), 1000u);
    for (size_t p = 0; p < 10; ++p) EXPECT_EQ(places[p].size(), 10u) << "place " << p;
}

// A reply that is not ok, here a 500, gives rrError on both request paths. Communicate logs
// "communicate error", and the key-exchange path logs "web request failed".
TEST_F(CommunicationTest, TransportFailuresAreErrors) {
    transport->answer = [](const Sent&) {
        THttpReply r;
        r.status = 500;
        r.error = "HTTP/1.1 500 Internal Server Error";
        return r;
    };
    TRequestResult r = TRequestResult::rrOk;
    EXPECT_EQ(comm->Communicate("<s/>", ToBytes("p"), "", params, r), "");
    EXPECT_EQ(r, TRequestResult::rrError);
    EXPECT_TRUE(log->Has("communicate error HTTP/1.1 500 Internal Server Error"));
    r = TRequestResult::rrOk;
    comm->RegisterMe(params, r);
    EXPECT_EQ(r, TRequestResult::rrError);
    EXPECT_TRUE(log->Has("web request failed HTTP/1.1 500 Internal Server Error"));
}

TEST_F(CommunicationTest, ConnectionResetsRestartTheAgentAndRaiseTheThreshold) {
    // Start reads the threshold, which is 2 with nothing stored.
    T10054SocketError::Instance()->Start();
    EXPECT_EQ(T10054SocketError::Instance()->MaxValue(), 2);
    int socketError = 10054;
    transport->answer = [&](const Sent&) {
        THttpReply r;
        r.error = "Failed to read connection";
        r.socketError = socketError;
        return r;
    };
    TRequestResult r;
    const std::string restart = "Number of socket error is exceeded. It is time to restart.";
    // The first reset comes from Communicate and stays under the threshold. The second, from
    // RegisterMe, reaches it, logs the restart request and raises the stored threshold from 2 to
    // 4.
    comm->Communicate("<s/>", ToBytes("p"), "", params, r);
    EXPECT_FALSE(log->Has(restart));
    comm->RegisterMe(params, r);
    EXPECT_TRUE(log->Has(restart));
    EXPECT_EQ(TUtils::ReadIntegerRegistryKey("Socket10054"), 4);
    // Other socket errors and the manager's requests don't count.
    socketError = 10061;
    comm->Communicate("<s/>", ToBytes("p"), "", params, r);
    socketError = 10054;
    comm->TestConnection(params, r);
    EXPECT_EQ(T10054SocketError::Instance()->Counter(), 2);

    // Reset brings the stored value back to 2.
    T10054SocketError::Instance()->Reset();
    EXPECT_EQ(TUtils::ReadIntegerRegistryKey("Socket10054"), 2);
    // The constructor and AccessInstance with that argument throw; the tests reach the singleton
    // only through Instance.
    EXPECT_ANY_THROW(T10054SocketError());
    EXPECT_ANY_THROW(T10054SocketError::AccessInstance(7));
}

// A stored threshold of 20 is used as the limit. Twenty resets trigger the restart request, and
// the stored value stays at 20 instead of rising.
TEST_F(CommunicationTest, StoredThresholdIsUsedAndCapped) {
    TUtils::WriteIntegerRegistryKey("Socket10054", 20);
    T10054SocketError::Instance()->Start();
    for (int i = 0; i < 20; ++i) T10054SocketError::Instance()->HandleException(10054);
    EXPECT_TRUE(log->Has("Number of socket error is exceeded. It is time to restart."));
    EXPECT_EQ(TUtils::ReadIntegerRegistryKey("Socket10054"), 20);
}

TEST_F(CommunicationTest, PhysicalAdapters) {
    // Only {a1} and {F6} are kept. {B2} repeats an address, {C3} has status 7, {D4} has a non-PCI
    // PnpInstanceID, {E5} has no address, and the last adapter has no registry entry.
    AddPciAdapter("{a1}", {0xaa, 0xbb, 0xcc, 0, 0, 1});
    AddPciAdapter("{B2}", {0xaa, 0xbb, 0xcc, 0, 0, 1});             // same address again
    AddPciAdapter("{C3}", {1, 2, 3, 4, 5, 6}, 7);                    // lower layer down
    AddPciAdapter("{D4}", {1, 2, 3, 4, 5, 7}, 1, "ROOT\\NET\\0000");  // virtual
    AddPciAdapter("{E5}", {}, 1);                                    // no hardware address
    AddPciAdapter("{F6}", {0x10, 0x20, 0x30, 0x40, 0x50, 0x60}, 2);
    W().adapterAddresses->push_back({"{NOTINREGISTRY}", {9, 9, 9, 9, 9, 9}, 1});
    std::vector<std::string> macs;
    EXPECT_TRUE(GetPhysicalAdapterMacs(macs));
    // Addresses come out as uppercase colon-separated hex, in the order the adapters were listed.
    EXPECT_EQ(macs, (std::vector<std::string>{"AA:BB:CC:00:00:01", "10:20:30:40:50:60"}));
    EXPECT_EQ(TCommunicationModule::GetMacAddressParameters(), "mac=AA:BB:CC:00:00:01&mac=10:20:30:40:50:60");

    // With no adapter list the lookup fails, and the output vector is emptied even though it still
    // held two entries.
    W().adapterAddresses.reset();
    EXPECT_FALSE(GetPhysicalAdapterMacs(macs));
    EXPECT_TRUE(macs.empty());
}

TEST_F(CommunicationTest, PrimaryMac) {
    using Bytes = std::vector<uint8_t>;
    W().bestInterface["10.0.0.5"] = {0xAB, 0xCD, 0xEF, 1, 2, 3};
    const struct {
        std::vector<std::optional<Bytes>> netbios;
        std::string url, mac;
    } cases[] = {
        {{Bytes{0, 0, 0, 0, 0, 0}, Bytes{0x0A, 0x0B, 0x0C, 1, 2, 3}}, "http://10.0.0.5/s", "0A:0B:0C:01:02:03"},
        {{}, "http://10.0.0.5:8080/s", "ab:cd:ef:01:02:03"},
        {{std::nullopt, Bytes{1, 1, 1, 1, 1, 1}}, "https://10.0.0.5/s", "ab:cd:ef:01:02:03"},
        {{Bytes{0, 0, 0, 0, 0, 0}}, "http://10.0.0.5/s", "ab:cd:ef:01:02:03"},
        {{}, "http://10.9.9.9/s", ""},
        {{}, "not a url", ""},
    };
    for (const auto& c : cases) {
        W().netbiosStatuses = c.netbios;
        EXPECT_EQ(GetPrimaryMac(c.url), c.mac) << c.url;
    }
}

// A server named by DNS: its name is resolved, and the first of its IPv4
// addresses with a route names the adapter.
TEST_F(CommunicationTest, PrimaryMacOfAServerNamedByDns) {
    W().bestInterface["10.0.0.5"] = {0xAB, 0xCD, 0xEF, 1, 2, 3};
    // NetBIOS answers all zeros here, so every address comes from the route.
    W().netbiosStatuses = {std::vector<uint8_t>{0, 0, 0, 0, 0, 0}};
    std::vector<std::string> asked;
    const std::map<std::string, std::vector<std::string>> names = {
        {"guard.lab.example", {"10.0.0.5"}},
        {"far.lab.example", {"10.9.9.9", "10.0.0.5"}},
        {"gone.lab.example", {}},
        {"odd.lab.example", {"not-an-address"}},
    };
    // Records every host name asked, to prove each name is resolved once and addresses are never
    // resolved.
    const THostResolver resolve = [&](const std::string& host) {
        asked.push_back(host);
        const auto it = names.find(host);
        return it == names.end() ? std::vector<std::string>{} : it->second;
    };
    const struct {
        std::string url, mac;
    } cases[] = {
        {"http://guard.lab.example:8080/s", "ab:cd:ef:01:02:03"},
        {"https://far.lab.example/s", "ab:cd:ef:01:02:03"},
        {"http://gone.lab.example/s", ""},
        {"http://odd.lab.example/s", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(GetPrimaryMac(c.url, resolve), c.mac) << c.url;
    EXPECT_EQ(asked, (std::vector<std::string>{"guard.lab.example", "far.lab.example", "gone.lab.example",
                                               "odd.lab.example"}));
    // An address is used as it is, never resolved.
    asked.clear();
    EXPECT_EQ(GetPrimaryMac("http://10.0.0.5/s", resolve), "ab:cd:ef:01:02:03");
    EXPECT_TRUE(asked.empty());
}

// The real client against a real local server.
class RealHttpTest : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        // Binds to a free loopback port before the thread starts listening. The wait lets the
        // first request find the server running, giving up after five seconds.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        qztest::WaitUntil([this] { return server.is_running(); }, 5000);
        params.ServerUrl = "http://127.0.0.1:" + std::to_string(port) + "/server";
        params.PasswordHash = kHash;
    }
    void TearDown() override {
        // stop comes before join, because the listen call on the thread only returns once the
        // server stops.
        server.stop();
        thread.join();
        PlatformTest::TearDown();
    }
    httplib::Server server;
    std::thread thread;
    int port = 0;
    TServerParams params;
};

TEST_F(RealHttpTest, ExchangeOverHttp) {
    const TBytes password = ToBytes("pw");
    std::string seenQuery, seenBody;
    server.Post("/server/guard", [&](const httplib::Request& req, httplib::Response& res) {
        seenQuery = req.get_param_value("hostname");
        seenBody = req.body;
        res.set_content(ToText(TCrypto::Encrypt(ToBytes("<back/>"), password)), "application/octet-stream");
    });
    // A module built with no transport uses the real HTTP client.
    TCommunicationModule comm;
    TRequestResult r;
    W().computerName = "LAB-07";
    EXPECT_EQ(comm.Communicate("<doc/>", password, "", params, r), "<back/>");
    EXPECT_EQ(r, TRequestResult::rrOk);
    // The server reads the host name back unescaped.
    EXPECT_EQ(seenQuery, "LAB-07");
    EXPECT_EQ(ToText(TCrypto::Decrypt(ToBytes(seenBody), password)), "<doc/>");
}

TEST_F(RealHttpTest, OversizedSlowAndMissingReplies) {
    server.Post("/server/guard", [](const httplib::Request&, httplib::Response& res) {
        // One byte over the client's limit: the reply is refused and the request becomes an error.
        res.set_content(std::string(THttpClientTransport::MaxReplyBytes + 1, 'x'), "application/octet-stream");
    });
    server.Get("/server/guard", [](const httplib::Request&, httplib::Response& res) {
        // Sleeps three seconds, past the two-second read limit the connection test sets.
        std::this_thread::sleep_for(std::chrono::milliseconds(3000));
        res.set_content("late", "text/plain");
    });
    TCommunicationModule comm;
    TRequestResult r = TRequestResult::rrOk;
    EXPECT_EQ(comm.Communicate("<doc/>", ToBytes("pw"), "", params, r), "");
    EXPECT_EQ(r, TRequestResult::rrError);
    EXPECT_TRUE(log->Has("communicate error Reply larger than 16777216 bytes refused"));

    // The connection test gives up after two seconds.
    r = TRequestResult::rrOk;
    comm.TestConnection(params, r);
    EXPECT_EQ(r, TRequestResult::rrError);

    // No handler serves this path, so the server's 404 status line appears in the log.
    params.ServerUrl = "http://127.0.0.1:" + std::to_string(port) + "/nowhere";
    r = TRequestResult::rrOk;
    comm.Communicate("<doc/>", ToBytes("pw"), "", params, r);
    EXPECT_EQ(r, TRequestResult::rrError);
    EXPECT_TRUE(log->Has("communicate error HTTP/1.1 404 Not Found"));
}
