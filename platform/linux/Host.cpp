#include "platform/linux/Host.h"

#include <mutex>

namespace platform::host {

namespace {

std::mutex lock;
std::string root;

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

}  // namespace platform::host
