// Small Windows resource images made in memory for tests: a 32-bit image
// with one section ".rsrc" whose directory holds the given resources (type,
// name and language, each an identifier or a text), as resource compilers
// lay them out: types, names under each type, one language under each name.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace qgx_test {

// An identifier (id != 0) or a text (id == 0).
struct ResourceKey {
    // Zero marks a text key, so an identifier of 0 cannot be expressed: it would be written as an
    // empty text.
    uint16_t id = 0;
    std::u16string text;
    bool operator<(const ResourceKey& other) const {
        // Texts before identifiers, as the directory orders them.
        return std::make_tuple(id != 0, id, text) <
               std::make_tuple(other.id != 0, other.id, other.text);
    }
};

inline ResourceKey ResourceIdKey(uint16_t id) {
    return ResourceKey{id, {}};
}

inline ResourceKey ResourceTextKey(const char* text) {
    ResourceKey key;
    for (const char* p = text; *p != 0; ++p) {
        // Going through uint8_t keeps bytes above 0x7F from sign-extending: 0xE9 becomes 0x00E9,
        // not 0xFFE9. Each byte gives one unit, so UTF-8 is not decoded.
        key.text.push_back(char16_t(uint8_t(*p)));
    }
    return key;
}

struct PeResource {
    ResourceKey type;
    ResourceKey name;
    uint16_t language = 1041;
    std::string bytes;
};

// Builds the section in r first, since its final size goes into the headers in s, then returns s
// followed by r. An empty list still gives a root directory with no entries.
inline std::string MakePeResourceImage(const std::vector<PeResource>& resources) {
    constexpr uint32_t kRawStart = 512;
    constexpr uint32_t kVirtual = 0x1000;
    // Writes little-endian at a byte offset and grows the string when needed, which is how
    // putString appends.
    auto put16 = [](std::string& s, size_t at, uint32_t n) {
        if (s.size() < at + 2) {
            s.resize(at + 2, '\0');
        }
        s[at] = char(n & 0xFF);
        s[at + 1] = char((n >> 8) & 0xFF);
    };
    auto put32 = [&](std::string& s, size_t at, uint32_t n) {
        put16(s, at, n & 0xFFFF);
        put16(s, at + 2, n >> 16);
    };
    // Sorted maps give the entry order. Language is not part of the key, so of two resources with
    // the same type and name the later one wins. The pointers refer into the caller's vector.
    std::map<ResourceKey, std::map<ResourceKey, const PeResource*>> tree;
    for (const PeResource& resource : resources) {
        tree[resource.type][resource.name] = &resource;
    }
    // Sizes: directories first, then data entries, strings and data.
    size_t directories = 16 + 8 * tree.size();
    size_t nameCount = 0;
    for (const auto& type : tree) {
        directories += 16 + 8 * type.second.size();
        nameCount += type.second.size();
    }
    // Each name has a language directory with a single entry. One type with one name gives 24 + 24
    // + 24 = 72 bytes, so data entries start at 72 and strings at 88.
    directories += nameCount * (16 + 8);
    size_t entries = directories;
    size_t strings = entries + 16 * nameCount;
    std::string r(strings, '\0');
    // Stores a count of UTF-16 units, then the units without a terminator, and returns the offset
    // from the section start.
    auto putString = [&](const std::u16string& text) {
        size_t at = r.size();
        put16(r, at, uint32_t(text.size()));
        for (size_t i = 0; i < text.size(); ++i) {
            put16(r, at + 2 + 2 * i, text[i]);
        }
        return uint32_t(at);
    };
    auto keyField = [&](const ResourceKey& key) {
        // The high bit marks the field as an offset to a string instead of an identifier.
        return key.id != 0 ? uint32_t(key.id) : 0x80000000u | putString(key.text);
    };
    auto putDirectory = [&](size_t at, const auto& keys) {
        uint16_t named = 0, ids = 0;
        for (const auto& key : keys) {
            (key.first.id != 0 ? ids : named)++;
        }
        put16(r, at + 12, named);
        put16(r, at + 14, ids);
    };
    // This walk must hand out exactly the space summed above. Each type directory is followed by
    // the language directories of its names: two types with one name each put them at 32, 56, 80
    // and 104, ending at 128.
    size_t next = 16 + 8 * tree.size();
    putDirectory(0, tree);
    size_t rootEntry = 16;
    size_t entry = entries;
    std::vector<std::pair<size_t, const PeResource*>> dataEntries;
    for (const auto& type : tree) {
        size_t typeDirectory = next;
        next += 16 + 8 * type.second.size();
        put32(r, rootEntry, keyField(type.first));
        put32(r, rootEntry + 4, 0x80000000u | uint32_t(typeDirectory));
        rootEntry += 8;
        putDirectory(typeDirectory, type.second);
        size_t nameEntry = typeDirectory + 16;
        for (const auto& name : type.second) {
            size_t languageDirectory = next;
            next += 16 + 8;
            put32(r, nameEntry, keyField(name.first));
            put32(r, nameEntry + 4, 0x80000000u | uint32_t(languageDirectory));
            nameEntry += 8;
            put16(r, languageDirectory + 14, 1);
            put32(r, languageDirectory + 16, name.second->language);
            // With the high bit clear, the offset leads to a data entry, not to another directory.
            put32(r, languageDirectory + 20, uint32_t(entry));
            dataEntries.emplace_back(entry, name.second);
            entry += 16;
        }
    }
    // Data waits until the walk has appended every string, as only then is its position known.
    // Each block starts on a multiple of 8.
    for (const auto& [at, resource] : dataEntries) {
        r.resize((r.size() + 7) & ~size_t(7), '\0');
        // Data entries hold an address relative to the image base, unlike the section-relative
        // offsets in the directories.
        put32(r, at, kVirtual + uint32_t(r.size()));
        put32(r, at + 4, uint32_t(resource->bytes.size()));
        r += resource->bytes;
    }
    // Pads to whole 512-byte file blocks; the padded size serves as both virtual and raw size
    // below.
    r.resize((r.size() + 511) & ~size_t(511), '\0');

    std::string s(kRawStart, '\0');
    s[0] = 'M';
    s[1] = 'Z';
    // The DOS header's field at 60 points to the PE signature at 64.
    put32(s, 60, 64);
    std::memcpy(&s[64], "PE\0\0", 4);
    put16(s, 68, 0x14C);  // machine
    put16(s, 70, 1);      // sections
    put16(s, 84, 224);    // optional header size
    put16(s, 88, 0x10B);  // optional header magic
    // The section table follows the optional header, at 312; its one 40-byte entry ends at 352,
    // within the 512 header bytes.
    size_t section = 88 + 224;
    std::memcpy(&s[section], ".rsrc", 5);
    put32(s, section + 8, uint32_t(r.size()));
    put32(s, section + 12, kVirtual);
    put32(s, section + 16, uint32_t(r.size()));
    put32(s, section + 20, kRawStart);
    return s + r;
}

}  // namespace qgx_test
