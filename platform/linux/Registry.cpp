// The registry's calls over the key store file (KeyStore.h): the same keys,
// names, types, views and hives, each compared without letter case.
#include "platform/Registry.h"

#include "platform/AsciiCase.h"
#include "platform/linux/KeyStore.h"

namespace platform::reg {

namespace {

using keystore::Keys;

const char* HiveId(Hive h) {
    switch (h) {
        case Hive::LocalMachine: return "hklm";
        case Hive::CurrentUser: return "hkcu";
        case Hive::Users: return "hku";
        case Hive::ClassesRoot: return "hkcr";
    }
    // A hive value outside the four listed is stored under the local machine's tag.
    return "hklm";
}

// Trailing backslashes are dropped so "Software\\App\\" and "Software\\App" name one key; a path
// made only of backslashes becomes empty.
std::string TrimmedPath(const Key& key) {
    std::string path = key.path;
    while (!path.empty() && path.back() == '\\') path.pop_back();
    return path;
}

// The native view is the default one: nothing is redirected.
std::string Root(const Key& key) {
    // The default view follows the build's pointer size, so on a 64-bit build a default-view key
    // under CurrentUser has the root "hkcu|64|".
    const bool wow32 = key.view == View::Wow32 || (key.view == View::Default && sizeof(void*) == 4);
    return std::string(HiveId(key.hive)) + "|" + (wow32 ? "32" : "64") + "|";
}

// Every lookup compares these ids, which is what makes paths case-blind: "Software\\App\\" under
// CurrentUser becomes "hkcu|64|software\\app".
std::string KeyId(const Key& key) { return Root(key) + AsciiLower(TrimmedPath(key)); }

// Creating a key creates the keys above it; each keeps the case it was first written with.
std::string Create(Keys& keys, const Key& key, bool* changed) {
    const std::string root = Root(key), path = TrimmedPath(key);
    // Each backslash ends one ancestor, and a final pass with npos takes the whole path, so
    // "A\\B\\C" tries "A", "A\\B", then "A\\B\\C"; an empty path adds only the root's own entry.
    for (size_t sep = path.find('\\');; sep = path.find('\\', sep + 1)) {
        const std::string sub = path.substr(0, sep == std::string::npos ? path.size() : sep);
        // try_emplace leaves an existing entry alone, so only a new key records its spelling and
        // raises changed.
        auto [it, added] = keys.try_emplace(root + AsciiLower(sub));
        if (added) {
            it->second.path = sub;
            *changed = true;
        }
        if (sep == std::string::npos) break;
    }
    // The same id KeyId would give, so Put can index the key it just made.
    return root + AsciiLower(path);
}

void Put(const Key& key, const std::string& name, Value v) {
    keystore::Update([&](Keys& keys) {
        // The callback always reports a change, because the value is written even when no key was
        // added.
        bool changed = false;
        auto& values = keys[Create(keys, key, &changed)].values;
        // Writing "Path" over "PATH" replaces the value and keeps the newer spelling of the name.
        values[AsciiLower(name)] = {name, std::move(v)};
        return true;
    });
}

}  // namespace

bool KeyExists(const Key& key) { return keystore::Read().count(KeyId(key)) != 0; }

std::optional<Value> QueryValue(const Key& key, const std::string& name) {
    const Keys keys = keystore::Read();
    const auto k = keys.find(KeyId(key));
    if (k == keys.end()) return std::nullopt;
    const auto v = k->second.values.find(AsciiLower(name));
    if (v == k->second.values.end()) return std::nullopt;
    return v->second.value;
}

void SetString(const Key& key, const std::string& name, const std::string& value) {
    Value v;
    v.type = ValueType::String;
    v.text = value;
    // The text's bytes carry no terminator.
    v.bytes.assign(value.begin(), value.end());
    Put(key, name, std::move(v));
}

void SetDWord(const Key& key, const std::string& name, uint32_t value) {
    Value v;
    v.type = ValueType::DWord;
    v.number = value;
    // Least significant byte first: 0x01020304 is stored as 04 03 02 01.
    for (int i = 0; i < 4; ++i) v.bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    Put(key, name, std::move(v));
}

void SetBinary(const Key& key, const std::string& name, const std::vector<uint8_t>& value) {
    Value v;
    v.type = ValueType::Binary;
    v.bytes = value;
    Put(key, name, std::move(v));
}

void CreateKey(const Key& key) {
    keystore::Update([&](Keys& keys) {
        bool changed = false;
        Create(keys, key, &changed);
        return changed;
    });
}

bool DeleteValue(const Key& key, const std::string& name) {
    bool deleted = false;
    keystore::Update([&](Keys& keys) {
        const auto k = keys.find(KeyId(key));
        // A missing key and a missing value both give false, and the callback then reports no
        // change.
        deleted = k != keys.end() && k->second.values.erase(AsciiLower(name)) != 0;
        return deleted;
    });
    return deleted;
}

bool DeleteKey(const Key& key) {
    bool deleted = false;
    keystore::Update([&](Keys& keys) {
        const std::string id = KeyId(key);
        if (keys.erase(id) == 0) return false;
        // The key goes with everything below it.
        const std::string prefix = id + "\\";
        // Descendants' ids share the prefix "id\\", so they follow one another from lower_bound
        // on; the trailing backslash keeps "software\\apple" from matching "software\\app".
        for (auto it = keys.lower_bound(prefix); it != keys.end() && it->first.compare(0, prefix.size(), prefix) == 0;)
            it = keys.erase(it);
        deleted = true;
        return true;
    });
    return deleted;
}

// The store is the agent's alone as a whole; a key has no list of its own.
// One that others could have written is set aside before the key is made.
void SecureKey(const Key& key) {
    // Done first, so the key is created in a store that has already been checked.
    keystore::SetAsideUntrusted();
    CreateKey(key);
}

std::vector<std::string> ValueNames(const Key& key) {
    const Keys keys = keystore::Read();
    std::vector<std::string> out;
    const auto k = keys.find(KeyId(key));
    if (k != keys.end())
        for (const auto& [lower, nv] : k->second.values) out.push_back(nv.name);
    return out;
}

std::vector<std::string> SubKeyNames(const Key& key) {
    const Keys keys = keystore::Read();
    std::vector<std::string> out;
    const std::string prefix = KeyId(key) + "\\";
    for (auto it = keys.lower_bound(prefix); it != keys.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
        const std::string rest = it->first.substr(prefix.size());
        // Only direct children are listed.
        if (rest.find('\\') != std::string::npos) continue;  // deeper down
        const std::string& path = it->second.path;
        // The name is the tail of the child's stored path, so it keeps its first spelling: stored
        // "Software\\MyApp" with rest "myapp" gives "MyApp".
        out.push_back(path.substr(path.size() - rest.size()));
    }
    return out;
}

}  // namespace platform::reg
