// The authorization library's switch through the stand-in library, loaded by
// full path: it answers yes while a file "Authorize.unlock" lies beside it.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/Library.h"
#include "platform/win32/WinText.h"
#include "tests/platform/PlatformTestSupport.h"

namespace {

TEST(Win32Library, TheStandInsSwitchFollowsItsFile) {
    const std::string dll = qztest::WinPath(QZ_BINARY_DIR "/Authorize.dll");
    const std::filesystem::path unlock =
        std::filesystem::path(dll).parent_path() / "Authorize.unlock";
    std::filesystem::remove(unlock);
    EXPECT_EQ(platform::lib::CallBoolEntry(dll, "LocalAdminAutoUnlockScreen"), std::optional<bool>(false));
    std::ofstream(unlock) << "1";
    EXPECT_EQ(platform::lib::CallBoolEntry(dll, "LocalAdminAutoUnlockScreen"), std::optional<bool>(true));
    std::filesystem::remove(unlock);
    EXPECT_EQ(platform::lib::CallBoolEntry(dll, "LocalAdminAutoUnlockScreen"), std::optional<bool>(false));
    for (const char* entry : {"UseInternalAuthorization", "DoPostLoginAction", "NoImmediateLoginForVista",
                              "ShowLoginFormImmediate", "LogoutAfterSleepMode", "EnableAccessibilityShortcuts"})
        EXPECT_EQ(platform::lib::CallBoolEntry(dll, entry), std::optional<bool>(false)) << entry;
    EXPECT_FALSE(platform::lib::CallBoolEntry(dll, "NoSuchEntry"));
    EXPECT_FALSE(platform::lib::CallBoolEntry(qztest::WinPath(QZ_BINARY_DIR "/nowhere/Authorize.dll"),
                                              "LocalAdminAutoUnlockScreen"));
}

// A library of a system library's name on the search path (the current
// folder, PATH, a folder set aside for libraries) is never bound in its place.
TEST(Win32Library, ASystemLibraryIsBoundFromTheSystemFolder) {
    const std::filesystem::path planted =
        std::filesystem::temp_directory_path() / ("qz-planted-" + std::to_string(GetCurrentProcessId()));
    std::filesystem::create_directories(planted);
    std::filesystem::copy_file(qztest::WinPath(QZ_BINARY_DIR "/Authorize.dll"), planted / "msimg32.dll",
                               std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(GetModuleHandleW(L"msimg32.dll"), nullptr) << "the library was loaded before the test";
    // Wine prefers its own system libraries to any file of the name; told to
    // take a file first, it searches as Windows does. Windows ignores the key.
    HKEY overrides = nullptr;
    RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wine\\DllOverrides", 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                    &overrides, nullptr);
    const wchar_t order[] = L"native,builtin";
    if (overrides) RegSetValueExW(overrides, L"msimg32", 0, REG_SZ, reinterpret_cast<const BYTE*>(order), sizeof order);
    SetDllDirectoryW(planted.wstring().c_str());
    SetCurrentDirectoryW(planted.wstring().c_str());
    FARPROC entry = nullptr;
    try {
        entry = platform::win::BindEntry(L"msimg32.dll", "AlphaBlend");
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    SetDllDirectoryW(nullptr);
    if (overrides) {
        RegDeleteValueW(overrides, L"msimg32");
        RegCloseKey(overrides);
    }
    ASSERT_NE(entry, nullptr);
    HMODULE module = nullptr;
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   reinterpret_cast<LPCWSTR>(entry), &module));
    wchar_t path[MAX_PATH], system[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(module, path, MAX_PATH), 0u);
    ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
    EXPECT_EQ(_wcsnicmp(path, system, wcslen(system)), 0) << platform::win::Utf8(path);
}

}  // namespace
