// The key store's file: its text, its atomic replacement, and its refusal of
// a store or folder anybody but the agent's user could have written.
#include "platform/linux/KeyStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/Errors.h"
#include "platform/Registry.h"
#include "tests/platform/linux/LinuxTestSupport.h"

using namespace platform;
using linuxtest::CodeOf;
using linuxtest::ReadAll;

namespace {

class KeyStore : public ::testing::Test {
protected:
    void SetUp() override {
        store_ = keystore::CurrentPath();
        folder_ = std::filesystem::path(store_).parent_path().string();
        std::filesystem::remove_all(folder_);
    }
    void TearDown() override {
        chmod(folder_.c_str(), 0700);
        std::filesystem::remove_all(folder_);
    }
    const reg::Key key_{reg::Hive::LocalMachine, "SOFTWARE\\Korvane Inc\\Tallisto Client", reg::View::Wow32};
    std::string store_, folder_;
};

TEST_F(KeyStore, NamesAndTextsOfAnyBytesComeBackAsWritten) {
    const std::string odd = "a=b%c[d]e\nf\r\tg\x7f Grüße";
    reg::SetString(key_, odd, odd);
    reg::SetString({reg::Hive::LocalMachine, "SOFTWARE\\[x]\\=y%", reg::View::Wow32}, "", "");
    reg::SetDWord(key_, "max", 0xFFFFFFFFu);
    EXPECT_EQ(reg::QueryValue(key_, odd)->text, odd);
    EXPECT_EQ(reg::SubKeyNames({reg::Hive::LocalMachine, "SOFTWARE\\[X]", reg::View::Wow32}),
              std::vector<std::string>{"=y%"});
    EXPECT_EQ(reg::QueryValue(key_, "MAX")->number, 0xFFFFFFFFu);
    // The text reads back to the same store.
    const keystore::Keys keys = keystore::Read();
    EXPECT_EQ(keystore::Serialize(keystore::Parse(keystore::Serialize(keys))), keystore::Serialize(keys));
}

TEST_F(KeyStore, AStoreItCantReadIsRefusedWholeNotGuessedAt) {
    const char* const bad[] = {
        "[hklm 64 A]\nv=dword:4294967296\n",  // beyond a DWord
        "[hklm 64 A]\nv=dword:-1\n",
        "[hklm 64 A]\nv=qword:99999999999999999999\n",
        "[hklm 64 A]\nv=binary:abc\n",
        "[hklm 64 A]\nv=binary:zz\n",
        "[hklm 64 A]\nv=sz:%4\n",
        "[hklm 64 A]\nv=sz:%G0\n",
        "[hklm 64 A]\nv=word:1\n",
        "[hklm 64 A]\nnovalue\n",
        "v=sz:before any key\n",
        "[hklm 64 A\n",
        "[hkxx 64 A]\n",
        "[hklm 16 A]\n",
        "[hklm64A]\n",
    };
    for (const char* text : bad) EXPECT_EQ(CodeOf([&] { keystore::Parse(text); }), 13u) << text;
    const keystore::Keys good = keystore::Parse("# note\n\n[hklm 32 A\\B]\nv=sz:%25%0A\nn=dword:7\n");
    ASSERT_EQ(good.count("hklm|32|a\\b"), 1u);
    EXPECT_EQ(good.at("hklm|32|a\\b").values.at("v").value.text, "%\n");
    EXPECT_EQ(good.at("hklm|32|a\\b").values.at("n").value.number, 7u);
}

// Each change replaces the file: a reader holding the old one still reads it
// whole, no temporary file stays, and the new one is the agent's alone.
TEST_F(KeyStore, AChangeReplacesTheFileWhole) {
    reg::SetString(key_, "Server", "old.example");
    const std::string before = ReadAll(store_);
    const std::string held = folder_ + "/held";
    ASSERT_EQ(link(store_.c_str(), held.c_str()), 0);
    reg::SetString(key_, "Server", "new.example");
    EXPECT_EQ(ReadAll(held), before);
    EXPECT_NE(ReadAll(store_), before);
    EXPECT_FALSE(std::filesystem::exists(store_ + ".new"));
    struct stat st{};
    ASSERT_EQ(stat(store_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(folder_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // A change that fails half-way writes nothing.
    EXPECT_THROW(keystore::Update([](keystore::Keys& keys) -> bool {
                     keys.clear();
                     throw SystemError(5, "stop");
                 }),
                 SystemError);
    EXPECT_EQ(reg::QueryValue(key_, "Server")->text, "new.example");
}

// Reads of an unchanged store are served from the last parse; anything that
// changes the file (the agent's own writes, an administrator's edit in place,
// a store put in its place) is read afresh.
TEST_F(KeyStore, EveryChangeIsSeenByTheNextRead) {
    reg::SetString(key_, "Server", "one.example");
    EXPECT_EQ(reg::QueryValue(key_, "Server")->text, "one.example");
    reg::SetString(key_, "Server", "two.example");
    EXPECT_EQ(reg::QueryValue(key_, "Server")->text, "two.example");
    // Edited in place: the same file, a value of the same length.
    std::string text = ReadAll(store_);
    text.replace(text.find("two.example"), 11, "six.example");
    {
        std::ofstream out(store_, std::ios::in | std::ios::out | std::ios::binary);
        out << text;
    }
    EXPECT_EQ(reg::QueryValue(key_, "Server")->text, "six.example");
    // Another store moved over it.
    const std::string other = folder_ + "/other";
    text.replace(text.find("six.example"), 11, "ten.example");
    {
        std::ofstream out(other, std::ios::binary);
        out << text;
    }
    chmod(other.c_str(), 0600);
    ASSERT_EQ(rename(other.c_str(), store_.c_str()), 0);
    EXPECT_EQ(reg::QueryValue(key_, "Server")->text, "ten.example");
    // Gone: nothing stored, not what was read before.
    std::filesystem::remove(store_);
    EXPECT_FALSE(reg::QueryValue(key_, "Server").has_value());
}

TEST_F(KeyStore, WritersTakeTurns) {
    reg::CreateKey(key_);
    auto writer = [this](const std::string& prefix) {
        for (int i = 0; i < 20; ++i) reg::SetDWord(key_, prefix + std::to_string(i), static_cast<uint32_t>(i));
    };
    std::thread a(writer, "a"), b(writer, "b");
    a.join();
    b.join();
    EXPECT_EQ(reg::ValueNames(key_).size(), 40u);
}

// A store or folder someone else could have written is never read or written
// over: its values could be planted (a server to report to, a port to open).
TEST_F(KeyStore, AStoreOthersCouldWriteIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "files of other users need root to make";
    struct Case {
        const char* what;
        std::function<void(const std::string& store, const std::string& folder)> spoil;
    };
    const Case cases[] = {
        {"others may write", [](const std::string& s, const std::string&) { chmod(s.c_str(), 0602); }},
        {"the group may write", [](const std::string& s, const std::string&) { chmod(s.c_str(), 0620); }},
        {"others may read", [](const std::string& s, const std::string&) { chmod(s.c_str(), 0604); }},
        {"another user's", [](const std::string& s, const std::string&) { ASSERT_EQ(chown(s.c_str(), 65534, 65534), 0); }},
        {"a link", [](const std::string& s, const std::string& f) {
             std::filesystem::rename(s, f + "/elsewhere");
             std::filesystem::create_symlink(f + "/elsewhere", s);
         }},
        {"a folder others may write", [](const std::string&, const std::string& f) { chmod(f.c_str(), 0777); }},
        {"a folder of another user", [](const std::string&, const std::string& f) { ASSERT_EQ(chown(f.c_str(), 65534, 65534), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(folder_);
        reg::SetString(key_, "Server", "ours.example");
        c.spoil(store_, folder_);
        const std::string planted = ReadAll(store_);
        EXPECT_EQ(CodeOf([&] { reg::QueryValue(key_, "Server"); }), ErrorAccessDenied);
        EXPECT_EQ(CodeOf([&] { reg::SetString(key_, "Server", "x"); }), ErrorAccessDenied);
        EXPECT_EQ(ReadAll(store_), planted);
        chmod(folder_.c_str(), 0700);
        ASSERT_EQ(chown(folder_.c_str(), geteuid(), getegid()), 0);
    }
}

// Securing the key sets an untrusted store aside and starts afresh; the
// administrator still finds the old file beside it.
TEST_F(KeyStore, SecuringSetsAnUntrustedStoreAside) {
    reg::SetString(key_, "Server", "planted.example");
    chmod(store_.c_str(), 0666);
    reg::SecureKey(key_);
    EXPECT_TRUE(reg::KeyExists(key_));
    EXPECT_FALSE(reg::QueryValue(key_, "Server"));
    int aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder_))
        if (e.path().filename().string().rfind("keys.untrusted-", 0) == 0) ++aside;
    EXPECT_EQ(aside, 1);
    // A trusted store stays as it is.
    reg::SetString(key_, "Server", "ours.example");
    reg::SecureKey(key_);
    EXPECT_EQ(reg::QueryValue(key_, "Server")->text, "ours.example");
}

}  // namespace
