/*
 * Builds a PE32 library image whose single section is a resource tree, and reads the strings of a
 * version resource back out. Write checks its arguments, lays out the section as tree, texts,
 * version block and data, then emits headers, directory, data and padding in one forward pass with
 * no seeking. Every size in the headers is therefore worked out before the first byte goes out.
 * VersionResource serialises a tree of nodes that ReadVersionStrings walks with the same alignment
 * rules, so a change to one needs the other changed too. The functions keep no state between
 * calls.
 */
#include "patch/resource_image.h"

#include <cstring>
#include <string>
#include <vector>

#include "common/base/vsl_file.h"
#include "common/base/vsl_string.h"
#include "patch/patch_texts.h"

namespace PatchResourceImage {

namespace {

constexpr uint32_t kFileAlignment = 0x200;
constexpr uint32_t kSectionAlignment = 0x1000;
constexpr uint32_t kSectionAddress = 0x1000;  // the section's relative virtual address
// The headers written below end at 64 + 4 + 20 + 224 + 40 = 352 bytes, so one 512-byte unit holds
// them. The section's raw data starts right behind, at this same file offset.
constexpr uint32_t kHeaderSize = 0x200;       // headers, rounded up to the file alignment
constexpr uint32_t kSignatureOffset = 0x40;
// 96 bytes of fields and 16 data directories of 8 bytes: 96 + 128 = 224.
constexpr uint32_t kOptionalHeaderSize = 224;
constexpr uint32_t kDataAlignment = 16;
constexpr uint32_t kCopyBlock = 65536;
// Counted in 16-bit units for each of the two texts. MaximumDataSize reserves room for this
// length, so raising it there and in Write has to stay in step.
constexpr uint32_t kMaxTextLength = 255;

// A value already on the boundary stays as it is: with alignment 16, 652 gives 656 and 656 gives
// 656. The 64-bit type keeps the addition from wrapping for sizes near 4 GB.
uint64_t AlignUp(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// A buffer of fixed size that starts as zeros, so header and directory fields nobody sets are
// written as 0. Offsets are not checked: each put must lie inside the size given at construction.
class Bytes {
public:
    explicit Bytes(size_t size) : m_bytes(size, 0) {}
    void Put16(size_t at, uint32_t value) { PutLittle(at, value, 2); }
    void Put32(size_t at, uint32_t value) { PutLittle(at, value, 4); }
    void PutText(size_t at, const char* pszText) {
        // Copies no terminator; the zeros already in the buffer end or pad the text.
        std::memcpy(&m_bytes[at], pszText, std::strlen(pszText));
    }
    uint8_t* Data() { return m_bytes.data(); }
    size_t Size() const { return m_bytes.size(); }

private:
    void PutLittle(size_t at, uint32_t value, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            m_bytes[at + i] = uint8_t(value >> (8 * i));
        }
    }
    std::vector<uint8_t> m_bytes;
};

// The directory: the resource's type and name (texts), and the program's
// version resource (type 16, id 1, Japanese), each with one language.
struct DirectoryLayout {
    // A directory table is a 16-byte header and 8 bytes for each entry. The root has two entries,
    // 16 + 2 * 8 = 32; the four tables after it have one each, 24 bytes, giving 56, 80, 104 and
    // 128. The two data entries take 16 bytes each, so texts start at 160. Another type, name or
    // language shifts every offset after it.
    uint32_t namesOfType = 32;      // the names under the resource's type
    uint32_t namesOfVersion = 56;   // the names under type 16
    uint32_t languagesOfName = 80;  // the languages of the resource's name
    uint32_t languagesOfVersion = 104;
    uint32_t dataEntry = 128;
    uint32_t versionEntry = 144;
    uint32_t typeString = 160;
    uint32_t nameString = 0;
    uint32_t version = 0;  // the version resource's bytes
    uint32_t data = 0;     // the resource's bytes
};

constexpr uint16_t kVersionType = 16;
constexpr uint16_t kVersionLanguage = 0x0411;

// A node of the version resource: key, value (bytes; text values are
// UTF-16 with their terminator) and children, each aligned to 32 bits.
struct VersionNode {
    std::u16string key;
    std::vector<uint8_t> value;
    bool text = false;
    std::vector<VersionNode> children;

    // Appends this node and, recursively, its children. Padding is counted from the start of the
    // vector, so the root must go into an empty one. Lengths are 16-bit fields, which limits a
    // node with all its children to less than 64 KB.
    void Put(std::vector<uint8_t>& out) const {
        auto pad = [&] {
            while (out.size() % 4 != 0) {
                out.push_back(0);
            }
        };
        auto put16 = [&](size_t at, uint32_t v) {
            out[at] = uint8_t(v);
            out[at + 1] = uint8_t(v >> 8);
        };
        pad();
        const size_t start = out.size();
        // Holds room for length, value length and type. The length is filled in last, because it
        // covers the children and is not known until they are written.
        out.resize(start + 6);
        // Text values are counted in 16-bit units with the terminator, others in bytes: "Patch"
        // counts as 6 although it takes 12 bytes, while the root's fixed part counts as 52.
        put16(start + 2, uint32_t(text ? value.size() / 2 : value.size()));
        put16(start + 4, text ? 1 : 0);
        for (char16_t c : key) {
            out.push_back(uint8_t(c));
            out.push_back(uint8_t(c >> 8));
        }
        out.push_back(0);
        out.push_back(0);
        pad();
        out.insert(out.end(), value.begin(), value.end());
        for (const VersionNode& child : children) {
            child.Put(out);
        }
        // Padding behind the node is not part of its length; the next node's own pad adds it. For
        // FileDescription the key ends at 38, the value starts at 40 and takes 22 bytes, so the
        // length is 62 and the next sibling starts at 64.
        put16(start, uint32_t(out.size() - start));
    }
};

std::vector<uint8_t> Utf16Value(const char* pszText) {
    std::vector<uint8_t> bytes;
    for (const char* p = pszText; *p != 0; ++p) {
        bytes.push_back(uint8_t(*p));  // the texts are ASCII
        bytes.push_back(0);
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

std::u16string Utf16Key(const char* pszText) {
    std::u16string key;
    for (const char* p = pszText; *p != 0; ++p) {
        // Going through uint8_t keeps a char with its top bit set from being sign-extended into a
        // different unit.
        key.push_back(char16_t(uint8_t(*p)));
    }
    return key;
}

// A short write counts as a failure; nothing is retried.
bool WriteAll(VSLFileObject* pOutput, const void* pBytes, uint32_t nCount) {
    return pOutput->Write(pBytes, nCount) == nCount;
}

}  // namespace

// The table is built on the first call and shared after that, so the reference stays valid.
// VersionResource writes the strings in this order, and ReadVersionStrings returns them in the
// order they are stored.
const std::vector<std::pair<std::string, std::string>>& VersionStrings() {
    static const std::vector<std::pair<std::string, std::string>> kStrings = {
        {"FileDescription", PatchTexts::kFileDescription},
        {"FileVersion", PatchTexts::kFileVersion},
        {"InternalName", PatchTexts::kInternalName},
        {"ProductVersion", PatchTexts::kProductVersion},
    };
    return kStrings;
}

std::vector<uint8_t> VersionResource() {
    // The fixed part: signature, structure version 1.0, file and product
    // version 1.0.0.1, no flags, 32-bit Windows, an application.
    const uint32_t fixed[13] = {0xFEEF04BD, 0x00010000, 0x00010000, 0x00000001, 0x00010000,
                                0x00000001, 0x3F,       0,          0x00040004, 1,
                                0,          0,          0};
    VersionNode root;
    root.key = u"VS_VERSION_INFO";
    for (uint32_t word : fixed) {
        for (int i = 0; i < 4; ++i) {
            root.value.push_back(uint8_t(word >> (8 * i)));
        }
    }
    VersionNode table;
    // The table's key has to name the same language and code page as the Translation value below,
    // since readers build the key from that pair.
    table.key = u"041104b0";  // Japanese, UTF-16 (code page 1200)
    table.text = true;
    for (const auto& [key, value] : VersionStrings()) {
        VersionNode entry;
        entry.key = Utf16Key(key.c_str());
        entry.value = Utf16Value(value.c_str());
        entry.text = true;
        table.children.push_back(entry);
    }
    VersionNode strings;
    strings.key = u"StringFileInfo";
    strings.text = true;
    strings.children.push_back(table);
    VersionNode translation;
    translation.key = u"Translation";
    // Two little-endian 16-bit words, 0x0411 and 0x04B0. The node is not marked as text, so its
    // value length is the 4 bytes.
    translation.value = {0x11, 0x04, 0xB0, 0x04};
    VersionNode variables;
    variables.key = u"VarFileInfo";
    variables.text = true;
    variables.children.push_back(translation);
    root.children.push_back(strings);
    root.children.push_back(variables);
    std::vector<uint8_t> out;
    root.Put(out);
    return out;
}

// Clears the result first, then adds strings as it meets them, so a false return can leave those
// read before the damaged node. Bytes behind the root's own length are ignored.
bool ReadVersionStrings(const uint8_t* pData, size_t nSize,
                        std::vector<std::pair<std::string, std::string>>* pStrings) {
    pStrings->clear();
    auto get16 = [&](size_t at) { return uint32_t(pData[at]) | (uint32_t(pData[at + 1]) << 8); };
    // Reads the node at `at` within [at, end): its key, where its value and
    // children begin, and its end.
    struct Node {
        std::string key;
        size_t value, valueLength, children, end;
        bool text;
    };
    auto read = [&](size_t at, size_t end, Node* node) {
        if (at + 6 > end) {
            return false;
        }
        const size_t length = get16(at);
        // A length of at least 6 puts the node's end past its start, so the loops below always
        // move forward. The upper bound keeps a child inside its parent.
        if (length < 6 || at + length > end) {
            return false;
        }
        node->end = at + length;
        node->text = get16(at + 4) == 1;
        node->key.clear();
        size_t p = at + 6;
        for (; p + 1 < node->end && get16(p) != 0; p += 2) {
            node->key.push_back(char(get16(p) < 0x80 ? get16(p) : '?'));
        }
        // p stands on the key's terminator: 2 steps over it and 3 rounds up to 4. For
        // FileDescription, 36 + 5 = 41 becomes 40 from the node's start.
        p = (p + 2 + 3) & ~size_t(3);
        node->value = p;
        node->valueLength = get16(at + 2) * (node->text ? 2 : 1);
        node->children = (p + node->valueLength + 3) & ~size_t(3);
        // The children offset may lie past the end when the node has none; the loops then do not
        // run.
        return node->value + node->valueLength <= node->end;
    };
    Node root;
    // The null test comes first because read fetches bytes straight away. A null or too short
    // block gives false.
    if (pData == nullptr || !read(0, nSize, &root) || root.key != "VS_VERSION_INFO") {
        return false;
    }
    for (size_t at = root.children; at < root.end;) {
        Node child;
        if (!read(at, root.end, &child)) {
            return false;
        }
        // Other blocks, such as VarFileInfo, are stepped over whole by their length.
        if (child.key == "StringFileInfo") {
            for (size_t t = child.children; t < child.end;) {
                Node table;
                if (!read(t, child.end, &table)) {
                    return false;
                }
                for (size_t e = table.children; e < table.end;) {
                    Node entry;
                    if (!read(e, table.end, &entry)) {
                        return false;
                    }
                    std::string value;
                    // Stops at the terminator or at the value's stated end, so a value without a
                    // terminator is read too.
                    for (size_t v = entry.value; v + 1 < entry.value + entry.valueLength; v += 2) {
                        const uint32_t unit = get16(v);
                        if (unit == 0) {
                            break;
                        }
                        value.push_back(char(unit < 0x80 ? unit : '?'));
                    }
                    pStrings->emplace_back(entry.key, value);
                    e = (entry.end + 3) & ~size_t(3);
                }
                t = (table.end + 3) & ~size_t(3);
            }
        }
        at = (child.end + 3) & ~size_t(3);
    }
    return true;
}

uint64_t MaximumDataSize() {
    // The directory, with texts of the greatest length, and the version
    // resource in front of the data; the section's raw size and the image
    // size must stay 32-bit.
    const uint64_t directory = AlignUp(
        AlignUp(160 + 2 * (2 + 2 * kMaxTextLength), kDataAlignment) + VersionResource().size(),
        kDataAlignment);
    // The largest result makes directory and data end at 0xFFFFE000. That is a multiple of both
    // alignments, so the raw size is the same and the image size becomes 0xFFFFF000, still 32-bit.
    // One section unit is held back for rounding up. Shorter texts only leave more room.
    return 0xFFFFFFFFull - kSectionAddress - kSectionAlignment - directory + 1;
}

// Returns 0, or 1 on a refused argument or a failed read or write. Arguments are checked before
// any output, but a later failure leaves a partial image that the caller has to discard. Both
// files are used from their current positions, and data beyond nDataSize is not read.
int Write(VSLFileObject* pOutput, const char* pszType, const char* pszName, uint16_t nLanguage,
          VSLFileObject* pData, uint64_t nDataSize) {
    if (pOutput == nullptr || pData == nullptr || pszType == nullptr || pszName == nullptr ||
        nDataSize > MaximumDataSize()) {
        return 1;
    }
    const EWideString wstrType = EWideString::ConstructFromAnsi(pszType);
    const EWideString wstrName = EWideString::ConstructFromAnsi(pszName);
    // The limit applies to the converted texts, whose 16-bit units are what the directory stores,
    // not to the bytes passed in.
    if (wstrType.IsEmpty() || wstrName.IsEmpty() || wstrType.GetLength() > kMaxTextLength ||
        wstrName.GetLength() > kMaxTextLength) {
        return 1;
    }

    const std::vector<uint8_t> version = VersionResource();
    DirectoryLayout layout;
    // Each text takes a 2-byte count and 2 bytes per unit. With 9 and 11 units the name is at 180,
    // the version block at 208 and, as that block is 444 bytes, the data at 656. With 1000 bytes
    // of data the virtual size is 1656, the raw size 2048 and the image size 0x2000.
    layout.nameString = layout.typeString + 2 + 2 * wstrType.GetLength();
    layout.version =
        uint32_t(AlignUp(layout.nameString + 2 + 2 * wstrName.GetLength(), kDataAlignment));
    layout.data = uint32_t(AlignUp(layout.version + version.size(), kDataAlignment));
    const uint64_t nVirtualSize = layout.data + nDataSize;
    const uint64_t nRawSize = AlignUp(nVirtualSize, kFileAlignment);
    const uint64_t nImageSize = kSectionAddress + AlignUp(nVirtualSize, kSectionAlignment);

    // Headers: DOS stub header, signature, file header, optional header,
    // section table.
    Bytes headers(kHeaderSize);
    headers.PutText(0, "MZ");
    // The loader finds the signature through this field at offset 60.
    headers.Put32(60, kSignatureOffset);
    headers.PutText(kSignatureOffset, "PE");
    const size_t file = kSignatureOffset + 4;
    headers.Put16(file + 0, 0x014C);  // i386
    headers.Put16(file + 2, 1);       // one section
    headers.Put16(file + 16, kOptionalHeaderSize);
    headers.Put16(file + 18, 0x2102);  // executable image, 32-bit, library
    const size_t optional = file + 20;
    headers.Put16(optional + 0, 0x010B);              // PE32
    headers.Put32(optional + 8, uint32_t(nRawSize));  // initialised data
    headers.Put32(optional + 24, kSectionAddress);    // base of data
    headers.Put32(optional + 28, 0x10000000);         // image base
    headers.Put32(optional + 32, kSectionAlignment);
    headers.Put32(optional + 36, kFileAlignment);
    headers.Put16(optional + 40, 4);  // operating system version 4.0
    headers.Put16(optional + 48, 4);  // subsystem version 4.0
    headers.Put32(optional + 56, uint32_t(nImageSize));
    headers.Put32(optional + 60, kHeaderSize);
    headers.Put16(optional + 68, 2);                        // graphical subsystem
    headers.Put32(optional + 72, 0x100000);                 // stack reserve
    headers.Put32(optional + 76, 0x1000);                   // stack commit
    headers.Put32(optional + 80, 0x100000);                 // heap reserve
    headers.Put32(optional + 84, 0x1000);                   // heap commit
    headers.Put32(optional + 92, 16);                       // data directories
    // Entry 2 of the data directories is the resource one. Its address is the section's own,
    // because the directory stands at the section's very start.
    headers.Put32(optional + 96 + 2 * 8, kSectionAddress);  // the resource directory
    headers.Put32(optional + 96 + 2 * 8 + 4, uint32_t(nVirtualSize));
    const size_t section = optional + kOptionalHeaderSize;
    headers.PutText(section, ".rsrc");
    headers.Put32(section + 8, uint32_t(nVirtualSize));
    headers.Put32(section + 12, kSectionAddress);
    headers.Put32(section + 16, uint32_t(nRawSize));
    headers.Put32(section + 20, kHeaderSize);
    headers.Put32(section + 36, 0x40000040);  // initialised data, readable

    // The resource directory: the resource's type (named) and type 16; under
    // them the resource's name (named) and id 1; under each its language.
    Bytes directory(layout.data);
    // The counts of named and numbered entries end the 16-byte table header; entries follow at
    // +16. Named entries must come before numbered ones, which is why the text type precedes type
    // 16 in the root.
    auto putDirectory = [&](uint32_t at, uint16_t named, uint16_t numbered) {
        directory.Put16(at + 12, named);
        directory.Put16(at + 14, numbered);
    };
    putDirectory(0, 1, 1);
    // The top bit marks the first word as the offset of a text rather than a number, and the
    // second as the offset of another table rather than a data entry. Both offsets count from the
    // start of the directory.
    directory.Put32(16, 0x80000000u | layout.typeString);
    directory.Put32(20, 0x80000000u | layout.namesOfType);
    directory.Put32(24, kVersionType);
    directory.Put32(28, 0x80000000u | layout.namesOfVersion);
    putDirectory(layout.namesOfType, 1, 0);
    directory.Put32(layout.namesOfType + 16, 0x80000000u | layout.nameString);
    directory.Put32(layout.namesOfType + 20, 0x80000000u | layout.languagesOfName);
    putDirectory(layout.namesOfVersion, 0, 1);
    directory.Put32(layout.namesOfVersion + 16, 1);
    directory.Put32(layout.namesOfVersion + 20, 0x80000000u | layout.languagesOfVersion);
    putDirectory(layout.languagesOfName, 0, 1);
    directory.Put32(layout.languagesOfName + 16, nLanguage);
    directory.Put32(layout.languagesOfName + 20, layout.dataEntry);
    putDirectory(layout.languagesOfVersion, 0, 1);
    directory.Put32(layout.languagesOfVersion + 16, kVersionLanguage);
    directory.Put32(layout.languagesOfVersion + 20, layout.versionEntry);
    // Unlike the offsets inside the tree, a data entry holds an address relative to the image, so
    // the section's address is added.
    directory.Put32(layout.dataEntry + 0, kSectionAddress + layout.data);
    directory.Put32(layout.dataEntry + 4, uint32_t(nDataSize));
    directory.Put32(layout.versionEntry + 0, kSectionAddress + layout.version);
    directory.Put32(layout.versionEntry + 4, uint32_t(version.size()));
    std::memcpy(directory.Data() + layout.version, version.data(), version.size());
    // Stores a unit count and the units without a terminator, matching the 2 + 2 * length reserved
    // in the layout.
    auto putString = [&](uint32_t at, const EWideString& wstrText) {
        directory.Put16(at, wstrText.GetLength());
        for (uint32_t i = 0; i < wstrText.GetLength(); ++i) {
            directory.Put16(at + 2 + 2 * i, wstrText.GetText()[i]);
        }
    };
    putString(layout.typeString, wstrType);
    putString(layout.nameString, wstrName);

    if (!WriteAll(pOutput, headers.Data(), uint32_t(headers.Size())) ||
        !WriteAll(pOutput, directory.Data(), uint32_t(directory.Size()))) {
        return 1;
    }
    // Copying block by block keeps memory use at 64 KB however large the data is.
    std::vector<uint8_t> block(kCopyBlock);
    for (uint64_t nDone = 0; nDone < nDataSize;) {
        const uint32_t nChunk =
            nDataSize - nDone >= kCopyBlock ? kCopyBlock : uint32_t(nDataSize - nDone);
        // Data that ends before nDataSize fails here, since the headers already promise the full
        // size.
        if (pData->Read(block.data(), nChunk) != nChunk ||
            !WriteAll(pOutput, block.data(), nChunk)) {
            return 1;
        }
        nDone += nChunk;
    }
    // The section's raw data fills whole file-alignment units.
    std::vector<uint8_t> padding(size_t(nRawSize - nVirtualSize), 0);
    // No padding is left when the virtual size is a multiple of 512, and the write is then
    // skipped. In the example above, 2048 - 1656 = 392 zero bytes follow.
    return padding.empty() || WriteAll(pOutput, padding.data(), uint32_t(padding.size())) ? 0 : 1;
}

}  // namespace PatchResourceImage
