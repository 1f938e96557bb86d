#pragma once
// The screen as the screenshot command reads it. CaptureDesktop raises
// SystemError; the other calls answer zero sizes when the system can't tell.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::screen {

// 24-bit pixels, blue, green, red; rows top-down without padding.
struct Bitmap {
    int width = 0, height = 0;
    std::vector<uint8_t> pixels;
    Bitmap() = default;
    Bitmap(int w, int h) : width(w), height(h), pixels(static_cast<size_t>(w) * static_cast<size_t>(h) * 3) {}
    uint8_t* Row(int y) { return pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(width) * 3; }
    const uint8_t* Row(int y) const { return pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(width) * 3; }
};

// The largest desktop taken (all monitors together), so a request can't make
// the agent hold an unbounded picture.
constexpr int64_t MaxDesktopPixels = 64ll << 20;

struct Size {
    int width = 0, height = 0;
};

// The whole virtual desktop (every monitor), copied one to one in physical
// pixels, and the size of the primary screen as the session that took it
// sees it. A program on a window station nobody sees (a service) has it taken
// by the capture program QZScreen.exe from its own folder, on the interactive
// desktop: a service's own station is session 0's, whose screen no monitor shows.
struct Desktop {
    Bitmap picture;
    Size primary;
};
Desktop CaptureDesktop();
// The picture as the capture program at programPath takes it, the way
// CaptureDesktop has it taken from a station nobody sees (there with
// QZScreen.exe from the caller's own folder).
Desktop CaptureThroughProgram(const std::string& programPath);
// Whose token the capture program runs under, for a caller on a station
// nobody sees. A process keeps the session of its token, so the program must
// run in the console session to see its screen.
enum class CaptureAs {
    Caller,           // the caller's own token, in the caller's session
    ConsoleUser,      // the token of the user logged on at the console
    SystemInConsole,  // a copy of the caller's token moved into the console session
};
struct CaptureStart {
    CaptureAs as = CaptureAs::Caller;
    uint32_t sessionId = 0;  // where the program runs
    bool inputDesktop = false;  // draws the desktop taking input, not its own
};
// consoleSession: the active console session (none when no session is
// attached to the console); consoleHasUser: someone is logged on there, so
// the session has a user's token.
CaptureStart ChooseCaptureStart(std::optional<uint32_t> consoleSession, uint32_t ownSession, bool consoleHasUser);

// How the capture program is started and hands the picture back. Handles
// can't be inherited into another session (a start that asks fails), so
// nothing is: the program opens a named pipe by the name on its command line,
// made by the caller as the pipe's first and only instance, local clients
// only, with an access list that lets the system and the program's user write
// and nobody else open it; the caller reads only once the client is the
// process it started.
struct CaptureLaunch {
    std::string arguments;         // the command line after the program's quoted path
    bool inheritsHandles = false;  // the start passes the caller's inheritable handles on
    std::string channelAccess;     // the pipe's security descriptor, in the system's text form
};
// channelName: "\\.\pipe\" and a name nobody can guess; programUserSid:
// the user of the token the program runs under.
CaptureLaunch PlanCaptureLaunch(const CaptureStart& start, const std::string& channelName,
                                const std::string& programUserSid);
// What the program reads from its command line; nullopt for anything but a
// pipe's local name (no blanks) and, optionally, the input-desktop switch.
struct CaptureArguments {
    std::string channelName;
    bool inputDesktop = false;
};
std::optional<CaptureArguments> ParseCaptureArguments(const std::string& commandLine);
// The capture program's switches: the pipe's name follows ChannelSwitch.
constexpr const char* InputDesktopSwitch = "/input";
constexpr const char* ChannelSwitch = "/pipe:";
constexpr const char* LocalPipePrefix = "\\\\.\\pipe\\";
// Rights the program's user gets on the pipe: writing data, reading its
// attributes, waiting on it.
constexpr uint32_t ChannelWriterRights = 0x00100082;

// The capture program's side: the picture of this process's desktop (or of
// the desktop taking input, when asked and it can be opened), as "QZS2", the
// picture's width and height, the primary screen's (32 bits each) and the
// pixels, written to the named pipe. False when it can't be taken or written.
bool SendCaptureTo(const std::string& channelName, bool inputDesktop);

// The caption's font is Arial, 20 pixels high, bold.
Size CaptionExtent(const std::string& text);
// Draws the text in white at (x, y) with a transparent background.
void DrawCaption(Bitmap& picture, const std::string& text, int x, int y);

}  // namespace platform::screen
