#include "platform/Errors.h"
#include "platform/Screen.h"
#include "platform/Security.h"
#include "platform/Sessions.h"
#include "platform/fake/FakeWorld.h"

namespace platform::screen {

using fake::Locked;

namespace {

// The capture program's start, chosen from the staged sessions as the real
// backend chooses it from the system's, and launched as it launches it.
void StartCaptureProgram() {
    Locked w;
    bool consoleHasUser = false;
    std::string userSid;
    if (w->consoleSession) {
        try {
            const sec::TokenHandle user = wts::QueryUserToken(*w->consoleSession);
            userSid = sec::TokenUserSid(user);
            sec::CloseToken(user);
            consoleHasUser = true;
        } catch (const SystemError&) {
        }
    }
    const CaptureStart start = ChooseCaptureStart(w->consoleSession, w->ownSession, consoleHasUser);
    w->captureStarts.push_back(start);
    const std::string programSid = start.as == CaptureAs::ConsoleUser ? userSid : sec::LocalSystemSid;
    const CaptureLaunch launch =
        PlanCaptureLaunch(start, LocalPipePrefix + std::string("QZScreen-fake-") + std::to_string(w->captureCount),
                          programSid);
    w->captureLaunches.push_back(launch);
    // Handles can't be inherited into another session: such a start fails.
    // https://learn.microsoft.com/windows/win32/api/processthreadsapi/nf-processthreadsapi-createprocessasuserw
    if (launch.inheritsHandles && start.sessionId != w->ownSession) ThrowSystemError(87);
}

}  // namespace

// The capture program reports the primary screen of the console's session.
Desktop CaptureDesktop() {
    Locked w;
    ++w->captureCount;
    if (w->serviceStation) StartCaptureProgram();
    if (w->captureFails || w->desktop.width <= 0 || w->desktop.height <= 0) ThrowSystemError(6);  // invalid handle
    return {w->desktop, w->primary};
}

// The fake's capture program is the one it stages.
Desktop CaptureThroughProgram(const std::string&) {
    Locked w;
    ++w->captureCount;
    StartCaptureProgram();
    if (w->captureFails || w->desktop.width <= 0 || w->desktop.height <= 0) ThrowSystemError(6);
    return {w->desktop, w->primary};
}

// The fake has no capture program: its tests stage the desktop itself.
bool SendCaptureTo(const std::string&, bool) { return false; }

// The fake's font: every character a cell 11 pixels wide and 23 high.
Size CaptionExtent(const std::string& text) { return {static_cast<int>(text.size()) * 11, text.empty() ? 0 : 23}; }

// Each character leaves one white stroke down the middle of its cell.
void DrawCaption(Bitmap& picture, const std::string& text, int x, int y) {
    for (size_t i = 0; i < text.size(); ++i) {
        const int cx = x + static_cast<int>(i) * 11 + 5;
        for (int cy = y + 4; cy < y + 19; ++cy) {
            if (cx < 0 || cx >= picture.width || cy < 0 || cy >= picture.height) continue;
            uint8_t* p = picture.Row(cy) + static_cast<size_t>(cx) * 3;
            p[0] = p[1] = p[2] = 255;
        }
    }
}

}  // namespace platform::screen
