#include "platform/fake/FakeWorld.h"

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace platform::fake {

namespace {
// The last world's folder goes with the process, so test and fuzz runs don't
// leave one folder each behind in the temporary folder.
void RemoveLastFolder() {
    World& w = W();
    // A thread still busy in the world at exit keeps its folder rather than wait.
    std::unique_lock<std::recursive_mutex> lock(w.lock, std::try_to_lock);
    std::error_code ec;
    if (lock.owns_lock() && !w.commonAppData.empty()) std::filesystem::remove_all(w.commonAppData, ec);
}
}  // namespace

World& W() {
    static World* w = new World;
    return *w;
}

void Reset() {
    World& w = W();
    std::lock_guard<std::recursive_mutex> lock(w.lock);
    const std::string keepDir = w.commonAppData;
    static_cast<WorldData&>(w) = WorldData();
    static int counter = 0;
    if (counter == 0) std::atexit(RemoveLastFolder);
    auto dir = std::filesystem::temp_directory_path() /
               ("qzfake-" + std::to_string(static_cast<long>(::getpid())) + "-" + std::to_string(++counter));
    std::error_code ec;
    if (!keepDir.empty()) std::filesystem::remove_all(keepDir, ec);
    std::filesystem::remove_all(dir, ec);  // left over by an earlier process with our pid
    std::filesystem::create_directories(dir, ec);
    w.commonAppData = dir.string();
}

}  // namespace platform::fake
