/*
 * Holds an in-memory registry in the fake world: each key is an id "hive|view|lowercased path"
 * mapping lowercased value names to the name as written and its value, and keyNames keeps each
 * key's name in its first-written case. Writes create missing parent keys and throw code 5 when
 * the world is read-only. The key map is ordered, so a key's subkeys sort right after it, which
 * DeleteKey relies on; SubKeyNames scans every key instead.
 */
#include <algorithm>

#include "platform/Errors.h"
#include "platform/fake/FakeWorld.h"

namespace platform::reg {

namespace {

using fake::Locked;

// Trailing backslashes are dropped, so "Software\Foo\" and "Software\Foo" name one key.
std::string TrimmedPath(const Key& key) {
    std::string path = key.path;
    while (!path.empty() && path.back() == '\\') path.pop_back();
    return path;
}

// Local Machine keys at or under "software", matched without case, go to the 32-bit view only in a
// WOW64 process.
bool Redirected(const Key& key) {
    if (key.hive != Hive::LocalMachine || !Locked()->wow64Process) return false;
    const std::string path = AsciiLower(key.path);
    return path == "software" || path.rfind("software\\", 0) == 0;
}

std::string KeyId(const Key& key) {
    // With the default view only a redirected key uses 32, so Software\Foo under Local Machine in
    // a WOW64 process becomes "<hive number>|32|software\foo".
    const int view = key.view == View::Wow32 || (key.view == View::Default && Redirected(key)) ? 32 : 64;
    return std::to_string(static_cast<int>(key.hive)) + "|" + std::to_string(view) + "|" +
           AsciiLower(TrimmedPath(key));
}

// Creating a key creates the keys above it, as the system does; each keeps
// the letter case it was first written with.
std::string Create(fake::World& w, const Key& key) {
    const std::string id = KeyId(key);
    const std::string path = TrimmedPath(key);
    const size_t rootLen = id.size() - path.size();
    // For path "A\B\C" the loop ends at 1, 3 and 5, making ids ending "a", "a\b" and "a\b\c" named
    // "A", "B" and "C"; rootLen is the length of the "hive|view|" part of the id.
    for (size_t sep = path.find('\\');; sep = path.find('\\', sep + 1)) {
        const size_t end = sep == std::string::npos ? path.size() : sep;
        const std::string sub = id.substr(0, rootLen + end);
        // Indexing creates an empty key if missing and leaves an existing key's values alone;
        // emplace below keeps the first name case.
        w.keys[sub];
        const size_t nameStart = path.rfind('\\', end == 0 ? 0 : end - 1);
        const size_t from = nameStart == std::string::npos || nameStart >= end ? 0 : nameStart + 1;
        w.keyNames.emplace(sub, path.substr(from, end - from));
        if (sep == std::string::npos) break;
    }
    return id;
}

void Put(const Key& key, const std::string& name, Value v) {
    Locked w;
    if (w->registryReadOnly) ThrowSystemError(5);
    const std::string id = Create(*w, key);
    // Writing again under any case replaces both the value and the name's shown case.
    w->keys[id][AsciiLower(name)] = {name, std::move(v)};
}

}  // namespace

bool KeyExists(const Key& key) { return Locked()->keys.count(KeyId(key)) != 0; }

std::optional<Value> QueryValue(const Key& key, const std::string& name) {
    Locked w;
    auto k = w->keys.find(KeyId(key));
    if (k == w->keys.end()) return std::nullopt;
    auto v = k->second.find(AsciiLower(name));
    if (v == k->second.end()) return std::nullopt;
    return v->second.second;
}

void SetString(const Key& key, const std::string& name, const std::string& value) {
    Value v;
    v.type = ValueType::String;
    v.text = value;
    v.bytes.assign(value.begin(), value.end());
    Put(key, name, v);
}

void SetDWord(const Key& key, const std::string& name, uint32_t value) {
    Value v;
    v.type = ValueType::DWord;
    v.number = value;
    v.bytes.resize(4);
    // Stored low byte first: 0x12345678 becomes 78 56 34 12.
    for (int i = 0; i < 4; ++i) v.bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    Put(key, name, v);
}

void SetBinary(const Key& key, const std::string& name, const std::vector<uint8_t>& value) {
    Value v;
    v.type = ValueType::Binary;
    v.bytes = value;
    Put(key, name, v);
}

void CreateKey(const Key& key) {
    Locked w;
    if (w->registryReadOnly) ThrowSystemError(5);
    Create(*w, key);
}

bool DeleteValue(const Key& key, const std::string& name) {
    Locked w;
    auto k = w->keys.find(KeyId(key));
    if (k == w->keys.end()) return false;
    return k->second.erase(AsciiLower(name)) != 0;
}

bool DeleteKey(const Key& key) {
    Locked w;
    const std::string id = KeyId(key);
    if (w->keys.erase(id) == 0) return false;
    w->keyNames.erase(id);
    // The key goes with everything below it.
    const std::string prefix = id + "\\";
    // The trailing backslash in the prefix keeps deleting "…\foo" from taking "…\foobar" along.
    for (auto it = w->keys.lower_bound(prefix); it != w->keys.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
        w->keyNames.erase(it->first);
        it = w->keys.erase(it);
    }
    return true;
}

void SecureKey(const Key& key) {
    Locked w;
    if (w->registryReadOnly) ThrowSystemError(5);
    w->securedKeys.push_back(Create(*w, key));
}

std::vector<std::string> ValueNames(const Key& key) {
    Locked w;
    std::vector<std::string> out;
    auto k = w->keys.find(KeyId(key));
    if (k != w->keys.end())
        for (auto& [lower, nv] : k->second) out.push_back(nv.first);
    return out;
}

std::vector<std::string> SubKeyNames(const Key& key) {
    Locked w;
    std::vector<std::string> out;
    const std::string prefix = KeyId(key) + "\\";
    for (auto& [id, values] : w->keys) {
        if (id.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string rest = id.substr(prefix.size());
        // Only direct children count; a child with no recorded name falls back to its lowercased
        // part of the id.
        if (rest.find('\\') != std::string::npos) continue;  // deeper down
        const auto name = w->keyNames.find(id);
        out.push_back(name != w->keyNames.end() ? name->second : rest);
    }
    return out;
}

}  // namespace platform::reg
