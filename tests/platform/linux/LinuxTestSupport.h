#pragma once
// Small helpers the Linux backend's tests share.
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "platform/Errors.h"

namespace linuxtest {

// The code of the SystemError a call raises; 0 when it raises none.
inline uint32_t CodeOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const platform::SystemError& e) {
        return e.code();
    }
    return 0;
}

// A file's whole text; empty when it can't be read.
inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace linuxtest
