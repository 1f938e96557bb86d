#pragma once
#include <fstream>
#include <mutex>
#include <string>

#include "common/Logger.h"

namespace qz {

// The rotating log file. Created inactive; activation opens (and, at the size
// limit, rotates) the file. While active the file never grows past its cap: a
// line that would take it there rotates it first, as activation does.
class TFileLoggerHandler : public TLoggerHandler {
public:
    // The cap while running without a size limit (every activation rotates then).
    static constexpr uint64_t DefaultCapBytes = 16u << 20;
    // After a rotation that failed, lines are dropped until one succeeds; it
    // is tried again this often.
    static constexpr uint64_t RetryRotationMs = 5000;

    TFileLoggerHandler(int32_t level, std::string fileName, int32_t maxFileLogSizeMb);
    ~TFileLoggerHandler() override;

    // Raises when the folder or the file can't be made.
    void SetActive(bool value) override;
    void Notify(const std::string& message) override;
    const std::string& FileName() const { return _fileName; }
    // The size limit in megabytes, or the default cap without one.
    uint64_t CapBytes() const;

private:
    // Opens the file; rotates it first when `rotate` or when it reached the size limit.
    void Open(bool rotate);
    // Closes, rotates and reopens the full file; false (lines dropped) when that fails.
    bool RotateFull();
    int32_t _maxFileLogSize;
    uint64_t _size = 0;  // bytes in the open file
    bool _full = false;  // the file reached its cap and couldn't be rotated
    uint64_t _failedAt = 0;
    std::string _fileName;
    std::ofstream _file;
    std::mutex _fileLock;  // keeps activation apart from a line being written
};

}  // namespace qz
