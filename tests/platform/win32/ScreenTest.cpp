// The capture program's channel on the real system: a named pipe the program
// opens by name, with nothing inherited (a start into another session can't
// inherit handles). A probe stands in for the capture program.
#include "platform/Screen.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/Errors.h"
#include "tests/platform/PlatformTestSupport.h"

using namespace platform;

namespace {

// An inheritable pipe whose write end the probe is told of: what reaches the
// read end came through inheritance.
struct LeakWatch {
    HANDLE read = nullptr, write = nullptr;
    LeakWatch() {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        CreatePipe(&read, &write, &inherit, 4096);
        SetEnvironmentVariableA("QZ_PROBE_HANDLE", std::to_string(reinterpret_cast<uintptr_t>(write)).c_str());
    }
    ~LeakWatch() {
        SetEnvironmentVariableA("QZ_PROBE_HANDLE", nullptr);
        CloseHandle(write);
        CloseHandle(read);
    }
    DWORD Leaked() const {
        DWORD avail = 0;
        PeekNamedPipe(read, nullptr, 0, nullptr, &avail, nullptr);
        return avail;
    }
};

TEST(Screen, TheCaptureProgramSendsThroughTheNamedPipeAndInheritsNothing) {
    LeakWatch watch;
    ASSERT_NE(watch.write, nullptr);
    const screen::Desktop taken = screen::CaptureThroughProgram(qztest::WinPath(QZ_HANDLE_PROBE));
    EXPECT_EQ(taken.picture.width, 2);
    EXPECT_EQ(taken.picture.height, 1);
    EXPECT_EQ(taken.picture.pixels, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(taken.primary.width, 640);
    EXPECT_EQ(taken.primary.height, 480);
    EXPECT_EQ(watch.Leaked(), 0u);
}

// A program that ends without opening its pipe fails the capture when it
// ends, not at the 20 s bound.
TEST(Screen, ACaptureProgramThatNeverOpensThePipeFailsTheCapture) {
    SetEnvironmentVariableA("QZ_PROBE_SILENT", "1");
    const ULONGLONG started = GetTickCount64();
    EXPECT_THROW(screen::CaptureThroughProgram(qztest::WinPath(QZ_HANDLE_PROBE)), SystemError);
    const ULONGLONG took = GetTickCount64() - started;
    SetEnvironmentVariableA("QZ_PROBE_SILENT", nullptr);
    std::printf("a capture program that never connected failed after %llu ms\n", took);
}

}  // namespace
