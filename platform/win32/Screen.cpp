#include "platform/Screen.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/Security.h"
#include "platform/Sessions.h"
#include "platform/win32/WinText.h"
// After windows.h: it needs the declarations that header brings.
#include <sddl.h>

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

// A name for the capture's pipe that nobody can guess, so nobody can be
// waiting on it first (and the first instance is ours alone anyway).
std::wstring ChannelName() {
    using GenRandomFn = LONG(WINAPI*)(void*, PUCHAR, ULONG, ULONG);
    static const GenRandomFn gen = win::Bind<GenRandomFn>(L"bcrypt.dll", "BCryptGenRandom");
    constexpr ULONG SystemPreferredRng = 0x00000002;  // BCRYPT_USE_SYSTEM_PREFERRED_RNG
    uint8_t bytes[16] = {};
    if (gen(nullptr, bytes, sizeof bytes, SystemPreferredRng) < 0) Fail("BCryptGenRandom", ERROR_GEN_FAILURE);
    wchar_t text[2 * sizeof bytes + 1] = {};
    for (size_t i = 0; i < sizeof bytes; ++i) swprintf(text + 2 * i, 3, L"%02x", bytes[i]);
    return win::Wide(LocalPipePrefix) + L"QZScreen-" + std::to_wstring(GetCurrentProcessId()) + L"-" + text;
}

// The user of the token the program runs under; the caller's own when none.
std::string ProgramUserSid(HANDLE token) {
    if (token) return sec::TokenUserSid(reinterpret_cast<sec::TokenHandle>(token));
    HANDLE own = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &own)) Fail("OpenProcessToken", GetLastError());
    win::Handle held(own);
    return sec::TokenUserSid(reinterpret_cast<sec::TokenHandle>(held.get()));
}

// Milliseconds left until the deadline, 0 once it has passed.
DWORD Left(ULONGLONG deadline) {
    const ULONGLONG now = GetTickCount64();
    return now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
}

// One overlapped operation on the pipe, waited for until the deadline (and,
// when given, until the process ends first). Cancelled and waited out when it
// doesn't complete in time, so the buffer is never written after return.
bool Complete(HANDLE pipe, OVERLAPPED& ov, BOOL started, ULONGLONG deadline, HANDLE process, DWORD& done) {
    done = 0;
    if (!started) {
        const DWORD e = GetLastError();
        if (e == ERROR_PIPE_CONNECTED) return true;
        if (e != ERROR_IO_PENDING) return false;
        const HANDLE waits[2] = {ov.hEvent, process};
        const DWORD got = WaitForMultipleObjects(process ? 2 : 1, waits, FALSE, Left(deadline));
        if (got != WAIT_OBJECT_0) {
            CancelIoEx(pipe, &ov);
            GetOverlappedResult(pipe, &ov, &done, TRUE);
            return false;
        }
    }
    return GetOverlappedResult(pipe, &ov, &done, FALSE) != FALSE;
}

// A service's window station is one nobody sees, and a process keeps the
// display it started with. The picture is taken by the capture program,
// started on the interactive desktop (in the console session when there is
// one), which hands the pixels back through a named pipe: handles can't be
// inherited into another session, so it inherits none.
Desktop CaptureThroughHelper(const std::wstring& helper) {
    // One at a time: a capture is rare, and it bounds what runs.
    static std::mutex serial;
    std::lock_guard<std::mutex> hold(serial);
    const std::wstring folder = helper.substr(0, helper.find_last_of(L"\\/") + 1);
    // Whatever the helper does, no longer than 20 s in all.
    const ULONGLONG deadline = GetTickCount64() + 20000;

    CaptureStart start;
    win::Handle token(HelperToken(start));
    const std::wstring name = ChannelName();
    const CaptureLaunch launch = PlanCaptureLaunch(start, win::Utf8(name), ProgramUserSid(token.get()));
    const win::SecurityDescriptor access(win::Wide(launch.channelAccess), "Pipe access list");
    SECURITY_ATTRIBUTES sa{sizeof sa, access.get(), FALSE};
    constexpr DWORD openMode = PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED;
    constexpr DWORD pipeMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
    win::Handle pipe(CreateNamedPipeW(name.c_str(), openMode, pipeMode, 1, 0, 1 << 20, 0, &sa));
    if (!pipe) Fail("CreateNamedPipe", GetLastError());
    win::Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) Fail("CreateEvent", GetLastError());
    // Listening before the program starts: it may connect at once.
    OVERLAPPED connect{};
    connect.hEvent = event.get();
    const BOOL connectStarted = ConnectNamedPipe(pipe.get(), &connect);
    if (!connectStarted && GetLastError() != ERROR_IO_PENDING && GetLastError() != ERROR_PIPE_CONNECTED)
        Fail("ConnectNamedPipe", GetLastError());
    const DWORD connectState = connectStarted ? ERROR_SUCCESS : GetLastError();
    // However the capture ends, no wait on the pipe is left behind.
    struct CancelOnExit {
        HANDLE pipe;
        OVERLAPPED* ov;
        bool pending;
        ~CancelOnExit() {
            if (!pending) return;
            DWORD ignored = 0;
            CancelIoEx(pipe, ov);
            GetOverlappedResult(pipe, ov, &ignored, TRUE);
        }
    } cancel{pipe.get(), &connect, connectState == ERROR_IO_PENDING};

    STARTUPINFOW si{};
    si.cb = sizeof si;
    wchar_t desktop[] = L"WinSta0\\Default";
    si.lpDesktop = desktop;
    // No busy cursor: it would be in the picture, and on the user's screen.
    si.dwFlags = STARTF_FORCEOFFFEEDBACK;
    std::wstring cmd = L"\"" + helper + L"\" " + win::Wide(launch.arguments);
    cmd.push_back(L'\0');
    PROCESS_INFORMATION pi{};
    const BOOL inherit = launch.inheritsHandles ? TRUE : FALSE;
    constexpr DWORD flags = CREATE_NO_WINDOW;
    const BOOL started = token ? CreateProcessAsUserW(token.get(), helper.c_str(), cmd.data(), nullptr, nullptr,
                                                      inherit, flags, nullptr, folder.c_str(), &si, &pi)
                               : CreateProcessW(helper.c_str(), cmd.data(), nullptr, nullptr, inherit, flags, nullptr,
                                                folder.c_str(), &si, &pi);
    if (!started) Fail("Starting QZScreen.exe", GetLastError());
    CloseHandle(pi.hThread);
    win::Handle process(pi.hProcess);

    auto fail = [&](const char* why) {
        TerminateProcess(process.get(), 1);
        WaitForSingleObject(process.get(), 2000);
        DWORD code = 0;
        GetExitCodeProcess(process.get(), &code);
        Fail(why, code && code != STILL_ACTIVE ? code : ERROR_BROKEN_PIPE);
    };
    DWORD ignored = 0;
    SetLastError(connectState);
    const bool connected = Complete(pipe.get(), connect, connectStarted, deadline, process.get(), ignored);
    cancel.pending = false;
    if (!connected) fail("QZScreen.exe never opened its pipe");
    // Only the program we started may hand us a picture.
    ULONG client = 0;
    if (!GetNamedPipeClientProcessId(pipe.get(), &client) || client != pi.dwProcessId)
        fail("QZScreen.exe's pipe opened by another process");

    std::vector<uint8_t> data;
    auto readSome = [&](size_t want) -> bool {
        while (data.size() < want) {
            const size_t at = data.size();
            const DWORD chunk = static_cast<DWORD>(std::min<size_t>(want - at, 1u << 20));
            data.resize(at + chunk);
            OVERLAPPED read{};
            read.hEvent = event.get();
            ResetEvent(event.get());
            DWORD got = 0;
            const BOOL ok = Complete(pipe.get(), read, ReadFile(pipe.get(), data.data() + at, chunk, nullptr, &read),
                                     deadline, nullptr, got);
            data.resize(at + got);
            if (!ok || !got) return false;  // helper gone, or out of time
        }
        return true;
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
    WaitForSingleObject(process.get(), std::min<DWORD>(2000, Left(deadline)));
    Desktop taken;
    taken.picture.width = width;
    taken.picture.height = height;
    taken.picture.pixels.assign(data.begin() + head, data.end());
    // A primary screen the program couldn't tell is the whole picture.
    taken.primary = size[2] > 0 && size[3] > 0 ? Size{size[2], size[3]} : Size{width, height};
    return taken;
}

}  // namespace

Desktop CaptureThroughProgram(const std::string& programPath) { return CaptureThroughHelper(win::Wide(programPath)); }

Desktop CaptureDesktop() {
    if (!OnInteractiveStation()) {
        std::wstring module(MAX_PATH, L'\0');
        const DWORD n = GetModuleFileNameW(nullptr, module.data(), static_cast<DWORD>(module.size()));
        module.resize(n);
        return CaptureThroughHelper(module.substr(0, module.find_last_of(L"\\/") + 1) + L"QZScreen.exe");
    }
    Desktop desktop;
    desktop.picture = CaptureHere();
    desktop.primary = PrimaryHere();
    return desktop;
}

bool SendCaptureTo(const std::string& channelName, bool inputDesktop) {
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
    // Writing only; the pipe's end may learn who we are, never act as us
    // (at the logon screen we hold the system's token).
    const std::wstring name = win::Wide(channelName);
    win::Handle out(CreateFileW(name.c_str(), FILE_WRITE_DATA | SYNCHRONIZE, 0, nullptr, OPEN_EXISTING,
                                SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (!out) return false;
    auto put = [&out](const void* p, size_t n) {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        while (n) {
            DWORD done = 0;
            const DWORD chunk = static_cast<DWORD>(std::min<size_t>(n, 1u << 20));
            if (!WriteFile(out.get(), b, chunk, &done, nullptr) || !done) return false;
            b += done;
            n -= done;
        }
        return true;
    };
    const Size primary = PrimaryHere();
    const int32_t size[4] = {picture.width, picture.height, primary.width, primary.height};
    return put("QZS2", 4) && put(size, sizeof size) && put(picture.pixels.data(), picture.pixels.size()) &&
           FlushFileBuffers(out.get());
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
