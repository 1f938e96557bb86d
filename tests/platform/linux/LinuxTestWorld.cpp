// The Linux backend's tests run under a root folder of their own: the system's
// folders (/var/lib, /run) and the key store are made there, nothing outside.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/linux/Host.h"
#include "platform/linux/KeyStore.h"

namespace {

class RootFolder : public ::testing::Environment {
public:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "qz-root-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        platform::host::UseRoot(folder_);
        std::filesystem::create_directories(folder_ + "/var/lib");
        std::filesystem::create_directories(folder_ + "/run");
        platform::keystore::UsePath(folder_ + "/store/keys");
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

private:
    std::string folder_;
};

const auto* const kFolder = ::testing::AddGlobalTestEnvironment(new RootFolder);

}  // namespace
