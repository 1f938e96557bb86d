#pragma once
// The registry's values on Linux: one file, readable and writable by the
// agent's user alone, replaced as a whole at every change (written beside it,
// flushed, then renamed over it), so a reader sees the old store or the new,
// never half of one. A store or folder others own or can write is refused
// (SystemError 5), never read: its values could have been planted.
#include <functional>
#include <map>
#include <string>

#include "platform/Registry.h"

namespace platform::keystore {

// Where the programs keep it, under the root in use (Host.h); a test may give
// a file of its own.
constexpr const char* DefaultPath = "/var/lib/tallisto-client/keys";
void UsePath(const std::string& path);
std::string CurrentPath();

struct NamedValue {
    std::string name;  // as first written
    reg::Value value;
};
struct KeyData {
    std::string path;                          // as first written
    std::map<std::string, NamedValue> values;  // by lower-case name
};
// By "hive|view|lower-case path".
using Keys = std::map<std::string, KeyData>;

// The file's text and back; Parse raises SystemError 13 (invalid data) on a line it can't read.
std::string Serialize(const Keys& keys);
Keys Parse(const std::string& text);

// The store as it is now (empty when there is none).
Keys Read();
// Runs `change` on the store under its lock (a bounded wait for other
// writers) and writes the result back when it answers true.
void Update(const std::function<bool(Keys&)>& change);
// A store refused for its owner or modes is renamed aside (".untrusted-<time>")
// so a new one can start; a folder others can write still raises.
void SetAsideUntrusted();

}  // namespace platform::keystore
