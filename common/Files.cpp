/*
 * Provides file helpers: reading a file whole, swapping its extension, vetting a bare file name,
 * and replacing a file's content by writing a new file beside it and moving it over the old one.
 * TReplacingFile creates a randomly named temporary in the target's folder when constructed and
 * takes any number of Write calls. Its Commit finishes that file on disk, then moves it over the
 * target. ReplaceFileContent runs that sequence once for a whole buffer.
 */
#include "common/Files.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/Crypto.h"
#include "common/Utils.h"
#include "platform/AsciiCase.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/FileSystem.h"
#include "platform/SystemInfo.h"

namespace qz {

namespace fs = std::filesystem;

std::vector<uint8_t> ReadWholeFile(const std::string& fileName) {
    std::ifstream in(ToFsPath(fileName), std::ios::binary);
    if (!in) throw std::runtime_error("Cannot open file \"" + fileName + "\"");
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only badbit counts as a read failure, since reaching the end sets eofbit and failbit as the
    // normal finish; an empty file gives an empty vector.
    if (in.bad()) throw std::runtime_error("Cannot read file \"" + fileName + "\"");
    return data;
}

std::string ChangeFileExt(const std::string& name, const std::string& ext) {
    const auto dot = name.rfind('.');
    const auto slash = name.find_last_of("\\/");
    // A dot counts only after the last slash or backslash: "dir.v\x" with ".txt" gives
    // "dir.v\x.txt", and "a\x.log" gives "a\x.txt". ext is appended as given, so it brings its own
    // dot.
    const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    return (hasExt ? name.substr(0, dot) : name) + ext;
}

bool IsPlainFileName(const std::string& name) {
    // Rejects names that are empty, longer than 200 characters, ".", or contain "..", a control
    // character or any of <>:"/\|?*, as well as names ending in a dot or space.
    if (name.empty() || name.size() > 200 || name == "." || name.find("..") != std::string::npos) return false;
    for (unsigned char c : name)
        if (c < 32 || std::strchr("<>:\"/\\|?*", c)) return false;
    if (name.back() == '.' || name.back() == ' ') return false;
    // The device names stay devices whatever extension follows them.
    std::string base = platform::AsciiLower(name.substr(0, name.find('.')));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    static const char* const devices[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
    for (const char* d : devices)
        if (base == d) return false;
    // COM and LPT followed by one digit, or by one of three further listed suffixes, are rejected
    // as well. "com1.txt" fails, while "com10" passes since its suffix is two characters.
    if (base.size() >= 4 && (base.rfind("com", 0) == 0 || base.rfind("lpt", 0) == 0)) {
        const std::string n = base.substr(3);
        if ((n.size() == 1 && n[0] >= '0' && n[0] <= '9') || n == "\xC2\xB9" || n == "\xC2\xB2" || n == "\xC2\xB3")
            return false;
    }
    return true;
}

namespace {

// A fresh "sts*.tmp" name nobody can guess in advance, so no one can plant a
// file or link under it; the exclusive create below refuses one anyway.
std::string TempName() {
    // Eight random bytes become sixteen upper-case hex digits, so the name is always 23
    // characters.
    uint8_t b[8];
    SecureRandomBytes(b, sizeof b);
    char name[40];
    std::snprintf(name, sizeof name, "sts%02X%02X%02X%02X%02X%02X%02X%02X.tmp", b[0], b[1], b[2], b[3], b[4], b[5], b[6],
                  b[7]);
    return name;
}

}  // namespace

TReplacingFile::TReplacingFile(const std::string& fileName, bool usersRead) : FFileName(fileName) {
    const std::string folder = ExtractFilePath(fileName);
    // usersRead decides whether other users may read the new file.
    const auto others = usersRead ? platform::files::Others::Read : platform::files::Others::None;
    // Up to nine creations are tried, and only an existing file under the drawn name leads to
    // another name. The ninth such failure, or any other error, raises runtime_error naming the
    // temporary path.
    for (int attempt = 0;; ++attempt) {
        const std::string temp = folder + TempName();
        try {
            FTemp = std::make_unique<platform::files::NewFile>(temp, others);
            return;
        } catch (const platform::SystemError& e) {
            if (e.code() == platform::ErrorFileExists && attempt < 8) continue;
            throw std::runtime_error("Cannot write file \"" + temp + "\": " + e.what());
        }
    }
}

TReplacingFile::~TReplacingFile() = default;

void TReplacingFile::Write(const void* data, size_t size) {
    try {
        FTemp->Write(data, size);
    } catch (const platform::SystemError& e) {
        // System errors become runtime_error carrying the temporary's path.
        throw std::runtime_error("Cannot write file \"" + FTemp->Path() + "\": " + e.what());
    }
}

void TReplacingFile::Commit() {
    try {
        // Whole and on the disk before it can take the old file's place.
        FTemp->Finish();
    } catch (const platform::SystemError& e) {
        throw std::runtime_error("Cannot write file \"" + FTemp->Path() + "\": " + e.what());
    }
    // Windows refuses while another program (the manager, the agent) has the
    // old file open for a moment; a few short retries ride that out.
    std::string why;
    // Five tries with 20 ms between them, so at most 80 ms of waiting before giving up.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (attempt) platform::sys::SleepMs(20);
        try {
            platform::files::MoveOver(FTemp->Path(), FFileName);
            return;
        } catch (const platform::SystemError& e) {
            why = e.what();
        }
    }
    std::error_code ignored;
    // After the last failure the temporary is removed, ignoring any error, and EReplaceError
    // carries the last move's reason.
    fs::remove(ToFsPath(FTemp->Path()), ignored);
    throw EReplaceError(why);
}

void ReplaceFileContent(const std::string& fileName, const std::vector<uint8_t>& data) {
    // Construct, write everything, then commit; if an earlier step throws, Commit never runs and
    // the move over the target is never attempted.
    TReplacingFile file(fileName);
    file.Write(data.data(), data.size());
    file.Commit();
}

}  // namespace qz
