#pragma once
// Version resources and shell facts of program files. A file without a
// version resource reads as nullopt; nothing here raises.
#include <optional>
#include <string>
#include <vector>

namespace platform::sys {

// The fixed language block 040904E4 of a file's version resource: the text,
// "" when the block lacks the name, nullopt when the file has no version resource.
std::optional<std::string> VersionString(const std::string& filePath, const std::string& name);

// The shell's view of an image: its type name (at most 80 characters) and
// whether it is an executable. Network paths are not asked: empty and false.
// A 32-bit program reads the file the path names, not its SysWOW64 twin
// (NativeViewPath), with the system's redirection left on. The type name only
// when asked: the shell reads it through COM (set up on the calling thread for
// the call when it isn't), which under Wine then stays loaded in the process.
struct ImageShellFacts {
    std::string fileType;
    bool executable = false;
};
ImageShellFacts DescribeImage(const std::string& filePath, bool withTypeName = true);

// The named strings of the first language and code page that the version
// resource's translation table lists, in the order asked ("" for a missing
// one); nullopt when there is no version resource or no translation. As
// above, a 32-bit program reads the file the path names, not its SysWOW64 twin.
std::optional<std::vector<std::string>> TranslatedVersionStrings(const std::string& filePath,
                                                                 const std::vector<std::string>& names);

// The path a program must name to reach the file a path names in the system's
// own view. A 32-bit program on 64-bit Windows (underWow64) is sent to SysWOW64
// when it names System32, and reaches the real one as Sysnative; switching the
// redirection off instead would also send the DLLs the shell loads meanwhile to
// the 64-bit folder. Other paths, and every path of a native program, stay.
// Portable: the Windows folder is given (the system's, not a user's).
std::string NativeViewPath(const std::string& path, std::string windowsDir, bool underWow64);

}  // namespace platform::sys
