/*
 * Writes log lines to a file that has a size cap and one backup. SetActive opens the file through
 * Open, which creates the folder and rotates the file when asked to or when the existing file
 * already reached its megabyte limit. Notify converts each line to the system's ANSI code page,
 * ends it with CRLF, and rotates through RotateFull before a line would take the file past
 * CapBytes. A failed rotation marks the file full, drops lines, and is retried at most once every
 * RetryRotationMs. One mutex keeps activation and writes apart.
 */
#include "common/LoggerHandlers.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "common/Utils.h"
#include "platform/Clock.h"
#include "platform/CodePage.h"

namespace qz {

namespace fs = std::filesystem;

TFileLoggerHandler::TFileLoggerHandler(int32_t level, std::string fileName, int32_t maxFileLogSizeMb)
    : TLoggerHandler(level), _maxFileLogSize(maxFileLogSizeMb), _fileName(std::move(fileName)) {}

TFileLoggerHandler::~TFileLoggerHandler() = default;

uint64_t TFileLoggerHandler::CapBytes() const {
    // A limit of 5 gives 5 << 20 = 5242880 bytes; zero or a negative limit falls back to
    // DefaultCapBytes.
    return _maxFileLogSize > 0 ? static_cast<uint64_t>(_maxFileLogSize) << 20 : DefaultCapBytes;
}

void TFileLoggerHandler::Open(bool rotate) {
    const fs::path file = ToFsPath(_fileName);
    std::error_code ec;
    if (file.has_parent_path() && !fs::exists(file.parent_path(), ec)) {
        fs::create_directories(file.parent_path(), ec);
        if (ec) throw std::runtime_error("Cannot create the log folder: " + ec.message());
    }
    uint64_t size = 0;
    const bool exists = fs::exists(file, ec);
    if (exists) {
        const auto bytes = fs::file_size(file, ec);
        if (!ec) size = bytes;
    }
    std::ios::openmode mode = std::ios::binary | std::ios::app;
    // The test works in whole megabytes: with a limit of 5 and a 5.5 MB file, 5 > 5 fails and the
    // file rotates. A limit of zero or below rotates on every opening.
    if (rotate || !(static_cast<int64_t>(_maxFileLogSize) > static_cast<int64_t>(size / 1024 / 1024))) {
        fs::path bak = file;
        bak.replace_extension(".bak");
        // Any older backup is removed first, so the rename has a free target; its error code is
        // not checked here.
        fs::remove(bak, ec);
        if (exists) {
            fs::rename(file, bak, ec);
            if (ec) throw std::runtime_error("Cannot rotate the log file: " + ec.message());
        }
        mode = std::ios::binary | std::ios::trunc;
        size = 0;
    }
    // The stream takes the path in the system's own form (wide on Windows).
    _file.open(file, std::ios::out | mode);
    if (!_file.is_open()) throw std::runtime_error("Cannot open the log file " + _fileName);
    _size = size;
    _full = false;
}

bool TFileLoggerHandler::RotateFull() {
    const uint64_t now = platform::sys::TickCountMs();
    // While the file is marked full, tries closer than RetryRotationMs apart return at once
    // without touching the file.
    if (_full && now - _failedAt < RetryRotationMs) return false;
    if (_file.is_open()) _file.close();
    try {
        Open(true);
        return true;
    } catch (const std::exception&) {
        // Still active: lines are dropped until a later try rotates the file.
        _full = true;
        _failedAt = now;
        return false;
    }
}

void TFileLoggerHandler::SetActive(bool value) {
    std::lock_guard<std::mutex> lock(_fileLock);
    if (value == FActive.load()) return;
    if (value) {
        Open(false);
        FActive.store(true);
    } else {
        FActive.store(false);
        if (_file.is_open()) _file.close();
    }
}

void TFileLoggerHandler::Notify(const std::string& message) {
    std::lock_guard<std::mutex> lock(_fileLock);
    if (!FActive.load()) return;
    const std::string line = platform::sys::Utf8ToAnsi(message) + "\r\n";
    // A log that grows while the agent runs (a chatty level for days, or a
    // peer causing lines) must not fill the disk.
    if ((_full || _size + line.size() > CapBytes()) && !RotateFull()) return;
    if (!_file.is_open()) return;
    // Write errors are dropped per line.
    _file.write(line.data(), static_cast<std::streamsize>(line.size()));
    _file.flush();
    _file.clear();
    _size += line.size();
}

}  // namespace qz
