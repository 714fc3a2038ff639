// Small ELF files made in memory for tests: a file header, the given
// sections with their bytes, and the section-name table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qgx_test {

struct ElfSection {
    std::string name;
    std::string bytes;
    uint32_t type = 1;  // 1: bytes in the file; 8: no bytes in the file
};

// An ELF file of class 64 (or 32) holding the sections, in that order, after
// the null section; the name table comes last.
inline std::string MakeElf(const std::vector<ElfSection>& sections, bool elf64 = true) {
    const size_t headerSize = elf64 ? 64 : 52;
    const size_t entrySize = elf64 ? 64 : 40;
    auto put = [](std::string& out, size_t at, uint64_t value, size_t bytes) {
        for (size_t i = 0; i < bytes; ++i) {
            out[at + i] = char((value >> (8 * i)) & 0xFF);
        }
    };
    std::string names(1, '\0');
    std::vector<uint32_t> nameAt;
    for (const auto& section : sections) {
        nameAt.push_back(uint32_t(names.size()));
        names += section.name + '\0';
    }
    const uint32_t namesName = uint32_t(names.size());
    names += std::string(".shstrtab") + '\0';

    std::string out(headerSize, '\0');
    std::vector<uint64_t> offsets;
    for (const auto& section : sections) {
        offsets.push_back(out.size());
        if (section.type != 8) {
            out += section.bytes;
        }
    }
    const uint64_t namesOffset = out.size();
    out += names;
    while (out.size() % 8 != 0) {
        out += '\0';
    }
    const uint64_t tableOffset = out.size();
    const size_t count = sections.size() + 2;
    out.resize(out.size() + count * entrySize, '\0');

    out[0] = 0x7f;
    out[1] = 'E';
    out[2] = 'L';
    out[3] = 'F';
    out[4] = elf64 ? 2 : 1;
    out[5] = 1;          // little-endian
    out[6] = 1;          // version
    put(out, 16, 1, 2);  // relocatable
    put(out, 18, elf64 ? 62 : 3, 2);
    put(out, 20, 1, 4);
    if (elf64) {
        put(out, 40, tableOffset, 8);
        put(out, 52, headerSize, 2);
        put(out, 58, entrySize, 2);
        put(out, 60, count, 2);
        put(out, 62, count - 1, 2);
    } else {
        put(out, 32, tableOffset, 4);
        put(out, 40, headerSize, 2);
        put(out, 46, entrySize, 2);
        put(out, 48, count, 2);
        put(out, 50, count - 1, 2);
    }
    auto entry = [&](size_t index, uint32_t name, uint32_t type, uint64_t offset, uint64_t size) {
        const size_t at = tableOffset + index * entrySize;
        put(out, at, name, 4);
        put(out, at + 4, type, 4);
        put(out, at + (elf64 ? 24 : 16), offset, elf64 ? 8 : 4);
        put(out, at + (elf64 ? 32 : 20), size, elf64 ? 8 : 4);
    };
    for (size_t i = 0; i < sections.size(); ++i) {
        entry(i + 1, nameAt[i], sections[i].type, offsets[i], sections[i].bytes.size());
    }
    entry(count - 1, namesName, 3, namesOffset, names.size());
    return out;
}

}  // namespace qgx_test
