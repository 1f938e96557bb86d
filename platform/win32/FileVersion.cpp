#include "platform/FileVersion.h"

#include <vector>

#include "platform/win32/Com.h"
#include "platform/win32/WinText.h"
// After windows.h: they need the declarations that header brings.
#include <shellapi.h>
#include <shlwapi.h>

namespace platform::sys {
namespace {

// The file's whole version resource; nullopt when it has none.
std::optional<std::vector<BYTE>> ReadVersionResource(const std::wstring& path) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) return std::nullopt;
    std::vector<BYTE> data(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, data.data())) return std::nullopt;
    return data;
}

// One string of a block such as L"\\StringFileInfo\\040904E4\\"; empty when the block lacks it.
std::string BlockString(const std::vector<BYTE>& data, const std::wstring& block, const std::string& name) {
    const std::wstring query = block + win::Wide(name);
    wchar_t* value = nullptr;
    UINT chars = 0;
    if (!VerQueryValueW(data.data(), query.c_str(), reinterpret_cast<void**>(&value), &chars) || !value) return {};
    return win::Utf8(value, wcsnlen(value, chars));
}

bool UnderWow64() {
    static const bool wow64 = [] {
        BOOL is = FALSE;
        return IsWow64Process(GetCurrentProcess(), &is) && is;
    }();
    return wow64;
}

// The paths asked about here are the real paths of running images: a 32-bit
// program on 64-bit Windows names the real System32 as Sysnative. The
// redirection stays on: switched off, the DLLs the shell loads meanwhile would
// come from the 64-bit folder and fail, and a failed delayed load stays failed.
std::wstring NativeView(const std::string& filePath) {
    if (!UnderWow64()) return win::Wide(filePath);
    wchar_t dir[MAX_PATH + 1] = {};
    const UINT n = GetSystemWindowsDirectoryW(dir, MAX_PATH);
    if (n == 0 || n > MAX_PATH) return win::Wide(filePath);
    return win::Wide(NativeViewPath(filePath, win::Utf8(dir, n), true));
}

}  // namespace

std::optional<std::string> VersionString(const std::string& filePath, const std::string& name) {
    const auto data = ReadVersionResource(win::Wide(filePath));
    if (!data) return std::nullopt;
    return BlockString(*data, L"\\StringFileInfo\\040904E4\\", name);
}

ImageShellFacts DescribeImage(const std::string& filePath, bool withTypeName) {
    ImageShellFacts facts;
    const std::wstring path = NativeView(filePath);
    if (PathIsNetworkPathW(path.c_str())) return facts;
    if (withTypeName) {
        // The shell reads type names through COM, which must be set up on the
        // thread that asks; without the name COM isn't needed, nor loaded.
        try {
            const win::ComScope com(COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
            SHFILEINFOW info{};
            if (SHGetFileInfoW(path.c_str(), 0, &info, sizeof info, SHGFI_TYPENAME))
                facts.fileType = win::Utf8(info.szTypeName, wcsnlen(info.szTypeName, 80));
        } catch (const SystemError&) {
            // No COM: no type name, the rest still holds.
        }
    }
    facts.executable = SHGetFileInfoW(path.c_str(), 0, nullptr, 0, SHGFI_EXETYPE) != 0;
    return facts;
}

std::optional<std::vector<std::string>> TranslatedVersionStrings(const std::string& filePath,
                                                                 const std::vector<std::string>& names) {
    const auto data = ReadVersionResource(NativeView(filePath));
    if (!data) return std::nullopt;
    WORD* pair = nullptr;
    UINT len = 0;
    if (!VerQueryValueW(data->data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&pair), &len) ||
        !pair || len < 2 * sizeof(WORD))
        return std::nullopt;
    wchar_t block[40];
    swprintf(block, 40, L"\\StringFileInfo\\%04x%04x\\", pair[0], pair[1]);
    std::vector<std::string> out;
    for (const auto& name : names) out.push_back(BlockString(*data, block, name));
    return out;
}

}  // namespace platform::sys
