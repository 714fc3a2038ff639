// The registry's hive: the key tree of one root key, and its text form in
// the registry export format. Internal to the registry service; the parser
// is also fed by the fuzz tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Platform {

// Names of keys and values compare ignoring ASCII case.
bool RegistryNamesEqual(std::string_view a, std::string_view b);

struct RegistryValueEntry {
    std::string name;  // "" is the key's default value
    uint32_t type = 0;
    std::vector<uint8_t> data;
    // Comment lines (';' ...) that stood before the value's line.
    std::vector<std::string> comments;
};

// A key. Children and values are kept in the order they came and indexed by
// their names with ASCII letters folded, so that looking one up does not
// depend on how many siblings it has; change them only through the
// functions below.
struct RegistryNode {
    std::string name;
    std::vector<RegistryValueEntry> values;
    std::vector<std::unique_ptr<RegistryNode>> children;
    // Comment lines that stood before the key's line; of the root key, those
    // before the first key line.
    std::vector<std::string> comments;
    // Of the root key: comment lines after the last value of the hive.
    std::vector<std::string> trailingComments;

    RegistryNode* FindChild(std::string_view childName) const;
    RegistryNode* AddChild(std::string_view childName);
    // Removes a child and everything below it; false when there is none.
    bool RemoveChild(std::string_view childName);
    RegistryValueEntry* FindValue(std::string_view valueName);
    void SetValue(std::string_view valueName, uint32_t type, std::vector<uint8_t> data);
    bool RemoveValue(std::string_view valueName);

private:
    std::unordered_map<std::string, RegistryNode*> m_childIndex;
    std::unordered_map<std::string, size_t> m_valueIndex;
};

// How a hive's text was stored: UTF-8 (with or without the byte-order mark)
// or UTF-16 little-endian with its mark. A rewrite keeps the form.
enum class RegistryHiveEncoding { kUtf8, kUtf8WithMark, kUtf16WithMark };

// Keys nest at most this deep below their root key.
constexpr size_t kMaxRegistryKeyDepth = 512;

// True for a name a key may have: not empty, at most 255 bytes, no '\' and
// no control character.
bool IsValidRegistryKeyName(std::string_view name);
// True for a name a value may have: at most 16,383 bytes, no control character.
bool IsValidRegistryValueName(std::string_view name);

// Reads a hive's text into root (which should be empty). Keys of other root
// keys than rootName are skipped. Returns true when every line was
// understood; what could be read is kept either way. Comment lines are kept
// with the key or value that follows them. *encoding (may be null) receives
// the form the text was stored in.
bool ParseRegistryHive(std::string_view text, std::string_view rootName, RegistryNode* root,
                       RegistryHiveEncoding* encoding = nullptr);

// The text of a hive: header, then one section per key (the root key's only
// when it has values), parents before children, each after its comment
// lines; stored in the form given.
std::string FormatRegistryHive(const RegistryNode& root, std::string_view rootName,
                               RegistryHiveEncoding encoding = RegistryHiveEncoding::kUtf8);

}  // namespace Platform
