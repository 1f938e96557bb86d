// The screen belongs to the desktop's backend (a user's X or Wayland session,
// reached through logind): until it comes, a capture fails saying so rather
// than answering a picture nobody took.
#include "platform/Screen.h"

#include "platform/Errors.h"

namespace platform::screen {

namespace {
constexpr uint32_t ErrorNotSupported = 50;
}

Desktop CaptureDesktop() {
    throw SystemError(ErrorNotSupported, "Screen capture is not supported on Linux yet (no desktop backend)");
}

// No font to measure with: nothing is drawn, so the caption takes no room.
Size CaptionExtent(const std::string&) { return {}; }

void DrawCaption(Bitmap&, const std::string&, int, int) {}

}  // namespace platform::screen
