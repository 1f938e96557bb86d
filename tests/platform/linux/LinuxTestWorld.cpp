// The Linux backend's tests keep their key store in a folder of their own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/linux/KeyStore.h"

namespace {

class KeyStoreFolder : public ::testing::Environment {
public:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "qz-keys-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        platform::keystore::UsePath(folder_ + "/store/keys");
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

private:
    std::string folder_;
};

const auto* const kFolder = ::testing::AddGlobalTestEnvironment(new KeyStoreFolder);

}  // namespace
