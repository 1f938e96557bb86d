/*
 * Keeps two process-wide settings behind one mutex: a root prefix that Under puts in front of
 * absolute system paths, and a table of named data blobs for ProgramData to look up. UseRoot drops
 * trailing slashes, so a root of "/" becomes empty and "/tmp/t/" gives "/tmp/t/var/lib".
 */
#include "platform/linux/Host.h"

#include <map>
#include <mutex>

namespace platform::host {

namespace {

std::mutex lock;
std::string root;
std::map<std::string, std::string> programData;

}  // namespace

void UseRoot(const std::string& prefix) {
    std::lock_guard<std::mutex> guard(lock);
    root = prefix;
    while (!root.empty() && root.back() == '/') root.pop_back();
}

std::string Under(const std::string& absolute) {
    std::lock_guard<std::mutex> guard(lock);
    return root + absolute;
}

void AddProgramData(const std::string& name, std::string data) {
    std::lock_guard<std::mutex> guard(lock);
    programData[name] = std::move(data);
}

std::optional<std::string> ProgramData(const std::string& name) {
    std::lock_guard<std::mutex> guard(lock);
    const auto it = programData.find(name);
    if (it == programData.end()) return std::nullopt;
    return it->second;
}

}  // namespace platform::host
