#include "platform/Screen.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/Sessions.h"
#include "platform/win32/ChildStart.h"
#include "platform/win32/WinText.h"

namespace platform::screen {

namespace {

// The step that failed, with the system's reason.
[[noreturn]] void Fail(const char* step, DWORD code) {
    throw SystemError(code, std::string(step) + ": " + SystemErrorText(code));
}

std::wstring ObjectName(HANDLE object) {
    wchar_t name[256] = {};
    DWORD needed = 0;
    if (!GetUserObjectInformationW(object, UOI_NAME, name, sizeof name - sizeof(wchar_t), &needed)) return {};
    return name;
}

class ScreenDc {
public:
    ScreenDc() : window_(GetDesktopWindow()), dc_(GetDC(window_)) {}
    ~ScreenDc() {
        if (dc_) ReleaseDC(window_, dc_);
    }
    ScreenDc(const ScreenDc&) = delete;
    ScreenDc& operator=(const ScreenDc&) = delete;
    HDC get() const { return dc_; }

private:
    HWND window_;
    HDC dc_;
};

// A top-down 24-bit section the size of the picture, selected into a memory DC.
class Section {
public:
    Section(HDC reference, int width, int height) : dc_(CreateCompatibleDC(reference)) {
        if (!dc_) Fail("CreateCompatibleDC", GetLastError());
        BITMAPINFO bi{};
        bi.bmiHeader.biSize = sizeof bi.bmiHeader;
        bi.bmiHeader.biWidth = width;
        bi.bmiHeader.biHeight = -height;
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = 24;
        bi.bmiHeader.biCompression = BI_RGB;
        bitmap_ = CreateDIBSection(reference, &bi, DIB_RGB_COLORS, &bits_, nullptr, 0);
        if (!bitmap_ || !bits_) {
            const DWORD e = GetLastError();
            DeleteDC(dc_);
            Fail("CreateDIBSection", e ? e : ERROR_NOT_ENOUGH_MEMORY);
        }
        old_ = SelectObject(dc_, bitmap_);
        stride_ = (static_cast<size_t>(width) * 3 + 3) & ~size_t{3};
    }
    ~Section() {
        SelectObject(dc_, old_);
        DeleteObject(bitmap_);
        DeleteDC(dc_);
    }
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;
    HDC dc() const { return dc_; }
    uint8_t* Row(int y) const { return static_cast<uint8_t*>(bits_) + stride_ * static_cast<size_t>(y); }

private:
    HDC dc_;
    HBITMAP bitmap_ = nullptr;
    HGDIOBJ old_ = nullptr;
    void* bits_ = nullptr;
    size_t stride_ = 0;
};

class CaptionFont {
public:
    explicit CaptionFont(HDC dc)
        : dc_(dc),
          font_(CreateFontW(20, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                            CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, L"Arial")),
          old_(font_ ? SelectObject(dc, font_) : nullptr) {}
    ~CaptionFont() {
        if (font_) {
            SelectObject(dc_, old_);
            DeleteObject(font_);
        }
    }
    CaptionFont(const CaptionFont&) = delete;
    CaptionFont& operator=(const CaptionFont&) = delete;

private:
    HDC dc_;
    HFONT font_;
    HGDIOBJ old_;
};

}  // namespace

namespace {

bool OnInteractiveStation() {
    HWINSTA station = GetProcessWindowStation();
    return !station || _wcsicmp(ObjectName(station).c_str(), L"WinSta0") == 0;
}

Size PrimaryHere() { return {GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)}; }

// The screen as this process's desktop shows it.
Bitmap CaptureHere() {
    const int left = GetSystemMetrics(SM_XVIRTUALSCREEN), top = GetSystemMetrics(SM_YVIRTUALSCREEN);
    const int width = GetSystemMetrics(SM_CXVIRTUALSCREEN), height = GetSystemMetrics(SM_CYVIRTUALSCREEN);
    if (width <= 0 || height <= 0 || int64_t{width} * height > MaxDesktopPixels)
        Fail("Desktop size", ERROR_INVALID_PARAMETER);
    ScreenDc screen;
    if (!screen.get()) Fail("GetDC", GetLastError() ? GetLastError() : ERROR_DC_NOT_FOUND);
    Section section(screen.get(), width, height);
    SetLastError(0);
    if (!BitBlt(section.dc(), 0, 0, width, height, screen.get(), left, top, SRCCOPY | CAPTUREBLT)) {
        // Say which desktop the picture was asked of: a service's own shows nothing.
        const std::string where = "BitBlt on " + win::Utf8(ObjectName(GetProcessWindowStation())) + "\\" +
                                  win::Utf8(ObjectName(GetThreadDesktop(GetCurrentThreadId())));
        Fail(where.c_str(), GetLastError() ? GetLastError() : ERROR_INVALID_HANDLE);
    }
    GdiFlush();
    Bitmap picture(width, height);
    for (int y = 0; y < height; ++y) std::memcpy(picture.Row(y), section.Row(y), static_cast<size_t>(width) * 3);
    return picture;
}

// A copy of the agent's own token moved into the session (the system
// account may move it); null when it can't be made.
HANDLE SystemTokenIn(DWORD session) {
    HANDLE token = nullptr, primary = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ASSIGN_PRIMARY, &token))
        return nullptr;
    if (!DuplicateTokenEx(token, MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenPrimary, &primary)) primary = nullptr;
    CloseHandle(token);
    if (primary && !SetTokenInformation(primary, TokenSessionId, &session, sizeof session)) {
        CloseHandle(primary);
        primary = nullptr;
    }
    return primary;
}

// The token the capture program runs under, as ChooseCaptureStart picks it;
// null: the agent's own, in its own session.
HANDLE HelperToken(CaptureStart& start) {
    const DWORD consoleId = WTSGetActiveConsoleSessionId();
    std::optional<uint32_t> console;
    if (consoleId != 0xFFFFFFFF) console = consoleId;
    DWORD own = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &own)) own = consoleId;
    HANDLE userToken = nullptr;
    if (console) {
        try {
            userToken = reinterpret_cast<HANDLE>(wts::QueryUserToken(*console));
        } catch (const SystemError&) {
            // Nobody logged on there: the logon screen.
        }
    }
    win::Handle user(userToken);
    start = ChooseCaptureStart(console, own, user.get() != nullptr);
    switch (start.as) {
    case CaptureAs::ConsoleUser:
        return user.release();
    case CaptureAs::SystemInConsole:
        return SystemTokenIn(start.sessionId);
    case CaptureAs::Caller:
        break;
    }
    return nullptr;
}

// A service's window station is one nobody sees, and a process keeps the
// display it started with. The picture is taken by the capture program,
// started on the interactive desktop (in the console session when there is
// one), which hands the pixels back through a pipe.
Desktop CaptureThroughHelper() {
    // One at a time: each capture's pipe is its own.
    static std::mutex serial;
    std::lock_guard<std::mutex> hold(serial);
    std::wstring module(MAX_PATH, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, module.data(), static_cast<DWORD>(module.size()));
    module.resize(n);
    const std::wstring helper = module.substr(0, module.find_last_of(L"\\/") + 1) + L"QZScreen.exe";

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readRaw = nullptr, writeRaw = nullptr;
    if (!CreatePipe(&readRaw, &writeRaw, &inherit, 1 << 20)) Fail("CreatePipe", GetLastError());
    win::Handle reader(readRaw), writer(writeRaw);
    SetHandleInformation(reader.get(), HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW si{};
    si.cb = sizeof si;
    wchar_t desktop[] = L"WinSta0\\Default";
    si.lpDesktop = desktop;
    // No busy cursor: it would be in the picture, and on the user's screen.
    si.dwFlags = STARTF_USESTDHANDLES | STARTF_FORCEOFFFEEDBACK;
    si.hStdOutput = writer.get();
    CaptureStart start;
    win::Handle token(HelperToken(start));
    std::wstring cmd = L"\"" + helper + L"\"";
    if (start.inputDesktop) cmd += L" " + win::Wide(InputDesktopSwitch);
    PROCESS_INFORMATION pi{};
    // The pipe's end is all it inherits.
    if (!win::StartInheritingOnly(token.get(), helper, cmd, CREATE_NO_WINDOW, si, {writer.get()}, pi))
        Fail("Starting QZScreen.exe", GetLastError());
    CloseHandle(pi.hThread);
    win::Handle process(pi.hProcess);
    CloseHandle(writer.release());  // the helper's copy is the only writer left

    // Whatever the helper sends, no more than a desktop of the largest size,
    // and no longer than 20 s.
    const ULONGLONG deadline = GetTickCount64() + 20000;
    std::vector<uint8_t> data;
    auto readSome = [&](size_t want) -> bool {
        while (data.size() < want) {
            DWORD avail = 0;
            if (!PeekNamedPipe(reader.get(), nullptr, 0, nullptr, &avail, nullptr)) return false;  // helper gone
            if (!avail) {
                if (GetTickCount64() > deadline) return false;
                Sleep(5);
                continue;
            }
            const size_t at = data.size();
            const DWORD chunk = static_cast<DWORD>(std::min<size_t>(avail, want - at));
            data.resize(at + chunk);
            DWORD got = 0;
            if (!ReadFile(reader.get(), data.data() + at, chunk, &got, nullptr)) return false;
            data.resize(at + got);
        }
        return true;
    };
    auto fail = [&](const char* why) {
        TerminateProcess(process.get(), 1);
        DWORD code = 0;
        GetExitCodeProcess(process.get(), &code);
        Fail(why, code && code != STILL_ACTIVE ? code : ERROR_BROKEN_PIPE);
    };
    // "QZS2", the picture's width and height, the primary screen's, the pixels.
    constexpr size_t head = 20;
    if (!readSome(head) || std::memcmp(data.data(), "QZS2", 4) != 0) fail("QZScreen.exe sent no picture");
    int32_t size[4] = {};
    std::memcpy(size, data.data() + 4, sizeof size);
    const int32_t width = size[0], height = size[1];
    if (width <= 0 || height <= 0 || int64_t{width} * height > MaxDesktopPixels) fail("QZScreen.exe picture size");
    const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 3;
    if (!readSome(head + bytes)) fail("QZScreen.exe picture cut short");
    WaitForSingleObject(process.get(), 2000);
    Desktop taken;
    taken.picture.width = width;
    taken.picture.height = height;
    taken.picture.pixels.assign(data.begin() + head, data.end());
    // A primary screen the program couldn't tell is the whole picture.
    taken.primary = size[2] > 0 && size[3] > 0 ? Size{size[2], size[3]} : Size{width, height};
    return taken;
}

}  // namespace

Desktop CaptureDesktop() {
    if (!OnInteractiveStation()) return CaptureThroughHelper();
    Desktop desktop;
    desktop.picture = CaptureHere();
    desktop.primary = PrimaryHere();
    return desktop;
}

bool WriteCaptureTo(void* output, bool inputDesktop) {
    // The logon screen, a locked station or an elevation prompt is on the
    // secure desktop, not the one the program was started on. Only the
    // system's token may open it; otherwise the program's own is drawn.
    if (inputDesktop) {
        if (HDESK input = OpenInputDesktop(0, FALSE, GENERIC_ALL)) {
            if (!SetThreadDesktop(input)) CloseDesktop(input);
        }
    }
    Bitmap picture;
    try {
        picture = CaptureHere();
    } catch (const SystemError&) {
        return false;
    }
    HANDLE out = static_cast<HANDLE>(output);
    auto put = [out](const void* p, size_t n) {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        while (n) {
            DWORD done = 0;
            const DWORD chunk = static_cast<DWORD>(std::min<size_t>(n, 1u << 20));
            if (!WriteFile(out, b, chunk, &done, nullptr) || !done) return false;
            b += done;
            n -= done;
        }
        return true;
    };
    const Size primary = PrimaryHere();
    const int32_t size[4] = {picture.width, picture.height, primary.width, primary.height};
    return put("QZS2", 4) && put(size, sizeof size) && put(picture.pixels.data(), picture.pixels.size());
}

Size CaptionExtent(const std::string& text) {
    HDC dc = CreateCompatibleDC(nullptr);
    if (!dc) return {};
    Size size;
    {
        CaptionFont font(dc);
        const std::wstring w = win::Wide(text);
        SIZE s{};
        if (GetTextExtentPoint32W(dc, w.c_str(), static_cast<int>(w.size()), &s)) size = {s.cx, s.cy};
    }
    DeleteDC(dc);
    return size;
}

void DrawCaption(Bitmap& picture, const std::string& text, int x, int y) {
    if (picture.width <= 0 || picture.height <= 0) return;
    Section section(nullptr, picture.width, picture.height);
    const size_t rowBytes = static_cast<size_t>(picture.width) * 3;
    for (int r = 0; r < picture.height; ++r) std::memcpy(section.Row(r), picture.Row(r), rowBytes);
    {
        CaptionFont font(section.dc());
        SetBkMode(section.dc(), TRANSPARENT);
        SetTextColor(section.dc(), RGB(255, 255, 255));
        const std::wstring w = win::Wide(text);
        TextOutW(section.dc(), x, y, w.c_str(), static_cast<int>(w.size()));
        GdiFlush();
    }
    for (int r = 0; r < picture.height; ++r) std::memcpy(picture.Row(r), section.Row(r), rowBytes);
}

}  // namespace platform::screen
