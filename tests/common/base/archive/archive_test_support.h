// Helpers of the archive tests: listings, trees of entries written and read
// back, hand-made archive bytes, and a memory file whose writes can fail.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <utility>
#include <string>
#include <vector>

#include "common/base/archive/orvix_archive.h"

namespace archive_test {

using Entries = OrvixArchive::EFileEntries;
using Info = OrvixArchive::FILE_INFO;

// Lowest byte first, by shifts, so the host's byte order does not matter: 0x01020304 gives 04 03
// 02 01.
inline std::string LE32(uint32_t n) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        s.push_back(char(n >> (8 * i)));
    }
    return s;
}

// The low half goes first, which keeps all eight bytes in lowest-first order.
inline std::string LE64(uint64_t n) {
    return LE32(uint32_t(n)) + LE32(uint32_t(n >> 32));
}

// The uint8_t casts matter where char is signed: a byte 0x80 would otherwise widen to 0xFFFFFF80
// and spoil the higher bytes. The caller must make sure that four bytes exist from "at" on.
inline uint32_t GetLE32(const std::string& s, size_t at) {
    return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 |
           uint32_t(uint8_t(s[at + 2])) << 16 | uint32_t(uint8_t(s[at + 3])) << 24;
}

inline uint64_t GetLE64(const std::string& s, size_t at) {
    return uint64_t(GetLE32(s, at)) | uint64_t(GetLE32(s, at + 4)) << 32;
}

// A record is an 8-byte tag, a 64-bit body length and the body, so its head takes 16 bytes, which
// the length does not count. The tag must have at least 8 characters, as exactly 8 are read.
inline std::string Record(const char* pszTag, const std::string& body) {
    return std::string(pszTag, 8) + LE64(body.size()) + body;
}

// Copied by size, not as a C string, so zero bytes in the header survive.
inline std::string ArchiveHeader() {
    uint8_t header[VMCFile::HEADER_SIZE];
    VMCFile::MakeFileHeader(header, VMC_FILE_TYPE_ARCHIVE, nullptr);
    return std::string(reinterpret_cast<char*>(header), sizeof(header));
}

// One stored listing entry; the name is given without its terminator.
inline std::string EntryBytes(const std::string& name, uint64_t nSize = 0,
                              uint32_t nAttributes = ORVIX_ATTRIBUTE_UTF8_NAME,
                              uint32_t nEncoding = 0, uint64_t nOffset = 0,
                              const std::string& extra = "") {
    // The fixed fields take 40 bytes; the extra data, the name and its terminator come on top. A
    // name "a" without extra data makes 42 bytes.
    std::string s = LE64(nSize) + LE32(nAttributes) + LE32(nEncoding) + LE64(nOffset);
    s += std::string("\x05\x04\x03\x02\x0E\x07\xDA\x07", 8);  // 2010-07-14 03:04:05
    s += LE32(uint32_t(extra.size())) + extra;
    // The stored name length counts the terminator.
    s += LE32(uint32_t(name.size() + 1)) + name + std::string(1, '\0');
    return s;
}

// One entry of a hand-made listing: its name, attributes and size, and the
// record it points at (an index into the records that follow the listing)
// plus a shift into that record.
struct HandEntry {
    std::string m_strName;
    uint32_t m_nAttributes;
    // Written into the listing as given, without comparing it with the record, so a test can claim
    // a wrong size.
    uint64_t m_nSize;
    // Negative for an entry without a record; m_nShift is then the whole offset.
    int m_nRecord;
    int64_t m_nShift = 0;
    bool m_bPlainName = false;  // in the system code page: no UTF-8 bit
    uint32_t m_nEncoding = 0;
};

// A body: the listing of the entries, then the records (each "filedata"
// with the given body), every entry's offset pointing at its record.
inline std::string HandBody(const std::vector<HandEntry>& entries,
                            const std::vector<std::string>& records) {
    auto attributes = [](const HandEntry& e) {
        return e.m_bPlainName ? e.m_nAttributes : e.m_nAttributes | ORVIX_ATTRIBUTE_UTF8_NAME;
    };
    // A first pass with zero offsets, only to measure the listing. Offsets have a fixed width, so
    // the real listing below has the same length.
    std::string probe = LE32(uint32_t(entries.size()));
    for (const HandEntry& e : entries) {
        probe += EntryBytes(e.m_strName, e.m_nSize, attributes(e));
    }
    std::vector<uint64_t> offsets;
    // Offsets count from the start of this body, and 16 is the listing record's own head. With one
    // entry "a" the listing is 4 + 42 = 46 bytes, so the first record lies at 62; if its body has
    // 10 bytes, the next lies at 62 + 16 + 10 = 88.
    uint64_t nAt = 16 + probe.size();
    for (const std::string& r : records) {
        offsets.push_back(nAt);
        nAt += 16 + r.size();
    }
    std::string listing = LE32(uint32_t(entries.size()));
    for (const HandEntry& e : entries) {
        // The sum is signed, so a negative shift can point before the record: 62 with shift -1
        // gives 61. Without a shift the offset points at the record's tag, not at its body. The
        // index must be below the number of records.
        uint64_t nOffset = e.m_nRecord < 0
                               ? uint64_t(e.m_nShift)
                               : uint64_t(int64_t(offsets[size_t(e.m_nRecord)]) + e.m_nShift);
        listing += EntryBytes(e.m_strName, e.m_nSize, attributes(e), e.m_nEncoding, nOffset);
    }
    std::string body = Record("DirEntry", listing);
    for (const std::string& r : records) {
        body += Record("filedata", r);
    }
    return body;
}

// Takes the whole buffer, wherever the file's position is.
inline std::string Contents(EMemoryFile& file) {
    return std::string(reinterpret_cast<const char*>(file.GetBuffer()), file.GetLength());
}

// Writing leaves the position at the end, so the file is rewound for the reader.
inline void Load(EMemoryFile& file, const std::string& bytes) {
    file.Create(uint32_t(bytes.size()));
    file.Write(bytes.data(), uint32_t(bytes.size()));
    file.Seek(0, VSL_FILE_BEGIN);
}

// The time stamp is fixed, so results do not depend on the clock. The caller gets a heap object to
// hand on; AddEntry passes it to the listing.
inline Info* MakeInfo(const char* pszName, uint32_t nAttributes, uint32_t nEncoding = 0) {
    Info* pInfo = new Info;
    pInfo->m_nAttributes = nAttributes;
    pInfo->m_nEncoding = nEncoding;
    pInfo->m_timeStamp = {1, 2, 3, 4, 5, 6, 2024};
    pInfo->SetName(pszName);
    return pInfo;
}

inline void AddEntry(Entries& entries, const char* pszName, uint32_t nAttributes,
                     uint32_t nEncoding = 0) {
    entries.SetTagged(MakeInfo(pszName, nAttributes, nEncoding), OrvixArchive::EFileName(pszName));
}

// A tree of entries to write.
struct Node {
    std::string m_strName;
    std::string m_strData;
    // Chooses which fields count: folders use m_children and ignore m_strData, files the reverse.
    bool m_bDirectory = false;
    uint32_t m_nEncoding = 0;
    std::vector<Node> m_children;
};

inline Node File(const std::string& name, const std::string& data, uint32_t nEncoding = 0) {
    Node n;
    n.m_strName = name;
    n.m_strData = data;
    n.m_nEncoding = nEncoding;
    return n;
}

inline Node Folder(const std::string& name, std::vector<Node> children) {
    Node n;
    n.m_strName = name;
    n.m_bDirectory = true;
    n.m_children = std::move(children);
    return n;
}

// Lists one level only; WriteLevel makes the listing of each folder when it descends into it.
inline void ListingOf(const std::vector<Node>& nodes, Entries& entries) {
    for (const Node& n : nodes) {
        AddEntry(entries, n.m_strName.c_str(),
                 n.m_bDirectory ? ORVIX_ATTRIBUTE_DIRECTORY : ORVIX_ATTRIBUTE_ARCHIVE,
                 n.m_nEncoding);
    }
}

// Writes entries in listing order and recurses into folders. A failed ASSERT leaves only the
// current call, so outer levels carry on after it.
inline void WriteLevel(OrvixArchive& archive, const std::vector<Node>& nodes, uint32_t nPiece) {
    for (const Node& n : nodes) {
        if (n.m_bDirectory) {
            // A folder's listing must be complete before the descent, and it stays alive until
            // after the matching ascent.
            Entries listing;
            ListingOf(n.m_children, listing);
            ASSERT_EQ(archive.DescendDirectory(n.m_strName.c_str(), &listing), 0) << n.m_strName;
            WriteLevel(archive, n.m_children, nPiece);
            ASSERT_EQ(archive.AscendDirectory(), 0) << n.m_strName;
            continue;
        }
        ASSERT_EQ(archive.OpenFile(n.m_strName.c_str(), nullptr, 1), 0) << n.m_strName;
        // nPiece must not be 0, or the loop would not advance. With the default, 100,000 bytes go
        // out as 65,536 and 34,464; an empty file is opened and closed without a write.
        for (size_t i = 0; i < n.m_strData.size(); i += nPiece) {
            uint32_t nCount = uint32_t(std::min<size_t>(nPiece, n.m_strData.size() - i));
            ASSERT_EQ(archive.Write(n.m_strData.data() + i, nCount), nCount);
        }
        // The position counts the plain bytes given, whatever encoding the entry has.
        EXPECT_EQ(archive.GetLargePosition(), n.m_strData.size());
        ASSERT_EQ(archive.CloseFile(), 0) << n.m_strName;
    }
}

// Writes the tree as a new archive into the memory file and leaves the
// file at its start.
inline void WriteArchive(EMemoryFile& file, const std::vector<Node>& nodes,
                         uint32_t nPiece = 0x10000) {
    file.Create(0);
    // Declared before the archive, so it outlives it.
    Entries listing;
    ListingOf(nodes, listing);
    OrvixArchive archive;
    ASSERT_EQ(archive.Open(&file, &listing), 0);
    WriteLevel(archive, nodes, nPiece);
    ASSERT_EQ(archive.Close(), 0);
    file.Seek(0, VSL_FILE_BEGIN);
}

// Path -> contents ("path/" for folders), the way a reader sees the archive.
using Tree = std::map<std::string, std::string>;

// Builds the same keys as ReadLevel, so the tree written and the tree read back can be compared
// directly. Folders get an entry of their own, so empty ones show up too.
inline void Flatten(const std::vector<Node>& nodes, const std::string& prefix, Tree& tree) {
    for (const Node& n : nodes) {
        std::string path = prefix + n.m_strName;
        if (n.m_bDirectory) {
            tree[path + "/"] = "";
            Flatten(n.m_children, path + "/", tree);
        } else {
            tree[path] = n.m_strData;
        }
    }
}

// Reads an entry of the current level up to its size in blocks.
inline std::string ReadEntry(OrvixArchive& archive, const Info& info, int bStreaming,
                             int* pnClose = nullptr) {
    std::string data;
    EXPECT_EQ(archive.OpenFile(info.m_pszName, nullptr, bStreaming), 0) << info.m_pszName;
    EXPECT_EQ(archive.GetLargeLength(), info.m_nSize);
    std::vector<char> block(0x10000);
    // A read of 0 ends the loop early, so damaged data cannot hang the test; the caller then sees
    // a shorter string.
    while (data.size() < info.m_nSize) {
        uint32_t n = archive.Read(block.data(), uint32_t(block.size()));
        if (n == 0) {
            break;
        }
        data.append(block.data(), n);
    }
    // Reading past the entry's size must give nothing, not bytes of whatever follows.
    char extra;
    EXPECT_EQ(archive.Read(&extra, 1), 0u);
    int nClose = archive.CloseFile();
    // A caller that passes pnClose judges the close result itself; otherwise a non-zero result
    // fails the test.
    if (pnClose != nullptr) {
        *pnClose = nClose;
    } else {
        EXPECT_EQ(nClose, 0) << info.m_pszName;
    }
    return data;
}

// Returns its result through tree because ASSERT macros need a void function. Each call has its
// own entries, so info stays valid while deeper levels are read.
inline void ReadLevel(OrvixArchive& archive, const std::string& prefix, int bStreaming,
                      Tree& tree) {
    Entries entries;
    ASSERT_EQ(archive.GetFileEntries(entries), 0);
    for (uint32_t i = 0; i < entries.GetCount(); ++i) {
        const Info& info = *entries.GetAt(i)->GetValue();
        std::string path = prefix + info.m_pszName;
        if ((info.m_nAttributes & ORVIX_ATTRIBUTE_DIRECTORY) != 0) {
            tree[path + "/"] = "";
            ASSERT_EQ(archive.DescendDirectory(info.m_pszName, nullptr), 0) << path;
            ReadLevel(archive, path + "/", bStreaming, tree);
            ASSERT_EQ(archive.AscendDirectory(), 0) << path;
        } else {
            tree[path] = ReadEntry(archive, info, bStreaming);
        }
    }
}

// Reading begins at the file's current position, which WriteArchive and Load leave at 0. After a
// failure the tree holds what was read up to then.
inline Tree ReadArchive(VSLFileObject& file, int bStreaming) {
    Tree tree;
    OrvixArchive archive;
    EXPECT_EQ(archive.Open(&file, nullptr), 0);
    ReadLevel(archive, "", bStreaming, tree);
    archive.Close();
    return tree;
}

// A memory file that accepts only so many bytes in all.
class ShortMemoryFile : public EMemoryFile {
public:
    explicit ShortMemoryFile(uint64_t nBudget) : m_nBudget(nBudget) {}
    // The budget covers all writes together, and seeking back returns none of it. With 10 left,
    // two writes of 6 accept 6 and then 4, and later ones accept 0.
    uint32_t Write(const void* pBuffer, uint32_t nBytes) override {
        uint32_t n = nBytes < m_nBudget ? nBytes : uint32_t(m_nBudget);
        m_nBudget -= n;
        return n == 0 ? 0 : EMemoryFile::Write(pBuffer, n);
    }
    uint64_t m_nBudget;
};

// The entry's "filedata" body as stored.
inline std::string StoredBody(EMemoryFile& memory, const char* pszName) {
    memory.Seek(0, VSL_FILE_BEGIN);
    OrvixArchive archive;
    EXPECT_EQ(archive.Open(&memory, nullptr), 0);
    EWideString wstrName(pszName);
    VSLFileObject* pView = archive.OpenRelativeFile(wstrName.GetText(), VSL_FILE_READ);
    EXPECT_NE(pView, nullptr);
    // EXPECT_NE lets the function go on, so null needs its own exit.
    if (pView == nullptr) {
        return "";
    }
    std::string body(pView->GetLength(), '\0');
    // Cut to the count really read, so a short read leaves no zero padding. The view is deleted
    // before the archive it came from goes away.
    body.resize(pView->Read(body.data(), uint32_t(body.size())));
    delete pView;
    return body;
}

// Where the entry's body lies in the archive file.
inline uint64_t BodyOffset(EMemoryFile& memory, const char* pszName) {
    memory.Seek(0, VSL_FILE_BEGIN);
    OrvixArchive archive;
    EXPECT_EQ(archive.Open(&memory, nullptr), 0);
    Entries entries;
    archive.GetFileEntries(entries);
    const Info* pInfo = entries.Find(OrvixArchive::EFileName(pszName));
    EXPECT_NE(pInfo, nullptr);
    // The stored offset leads to the record's tag, counted from 64 bytes into the file; 16 more
    // skip the tag and length. Offset 62 gives 142. A missing entry fails the test and gives 0.
    return pInfo != nullptr ? 64 + pInfo->m_nOffset + 16 : 0;
}

}  // namespace archive_test
