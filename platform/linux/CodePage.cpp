#include "platform/CodePage.h"

namespace platform::sys {

// The system's code page is UTF-8: the log file takes the text as it is.
std::string Utf8ToAnsi(const std::string& text) { return text; }

}  // namespace platform::sys
