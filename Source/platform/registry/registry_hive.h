// The registry's hive: the key tree of one root key, and its text form in
// the registry export format. Internal to the registry service; the parser
// is also fed by the fuzz tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Platform {

// Names of keys and values compare ignoring ASCII case.
bool RegistryNamesEqual(std::string_view a, std::string_view b);

struct RegistryValueEntry {
    std::string name;  // "" is the key's default value
    uint32_t type = 0;
    std::vector<uint8_t> data;
};

struct RegistryNode {
    std::string name;
    std::vector<RegistryValueEntry> values;
    std::vector<std::unique_ptr<RegistryNode>> children;

    RegistryNode* FindChild(std::string_view childName) const;
    RegistryNode* AddChild(std::string_view childName);
    // Removes a child and everything below it; false when there is none.
    bool RemoveChild(std::string_view childName);
    RegistryValueEntry* FindValue(std::string_view valueName);
    void SetValue(std::string_view valueName, uint32_t type, std::vector<uint8_t> data);
    bool RemoveValue(std::string_view valueName);
};

// Keys nest at most this deep below their root key.
constexpr size_t kMaxRegistryKeyDepth = 512;

// True for a name a key may have: not empty, at most 255 bytes, no '\' and
// no control character.
bool IsValidRegistryKeyName(std::string_view name);
// True for a name a value may have: at most 16,383 bytes, no control character.
bool IsValidRegistryValueName(std::string_view name);

// Reads a hive's text into root (which should be empty). Keys of other root
// keys than rootName are skipped. Returns true when every line was
// understood; what could be read is kept either way.
bool ParseRegistryHive(std::string_view text, std::string_view rootName, RegistryNode* root);

// The text of a hive: header, then one section per key (the root key's only
// when it has values), parents before children.
std::string FormatRegistryHive(const RegistryNode& root, std::string_view rootName);

}  // namespace Platform
