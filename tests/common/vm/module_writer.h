// A small writer of executable module files for the tests and the fuzz seeds.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/base/archive/vmc_file.h"

namespace VmTest {

// Builds the bytes of a module file in memory. Static helpers append little-endian values to any
// byte vector, and Record wraps a body with its tag and length. Header, Link and Natives add a
// finished record at once, while Function and Symbol only collect entries that Build turns into
// one record each. Records therefore lie in call order, with the function and symbol records after
// those added before Build.
class ModuleWriter {
public:
    using Bytes = std::vector<uint8_t>;
    using OffsetList = std::vector<std::pair<std::u16string, std::vector<uint32_t>>>;

    static void U32(Bytes& b, uint32_t n) {
        for (int i = 0; i < 4; ++i) {
            b.push_back(uint8_t(n >> (8 * i)));
        }
    }
    // The count is in UTF-16 units, not bytes, and no terminator follows: u"ab" becomes 02 00 00
    // 00 61 00 62 00.
    static void Str(Bytes& b, const std::u16string& s) {
        U32(b, uint32_t(s.size()));
        for (char16_t c : s) {
            b.push_back(uint8_t(c));
            b.push_back(uint8_t(c >> 8));
        }
    }
    static void Array(Bytes& b, const std::vector<uint32_t>& a) {
        U32(b, uint32_t(a.size()));
        for (uint32_t n : a) {
            U32(b, n);
        }
    }
    static void StrList(Bytes& b, const std::vector<std::u16string>& list) {
        U32(b, uint32_t(list.size()));
        for (const auto& s : list) {
            Str(b, s);
        }
    }
    static void Offsets(Bytes& b, const OffsetList& list) {
        U32(b, uint32_t(list.size()));
        for (const auto& [name, offsets] : list) {
            Str(b, name);
            Array(b, offsets);
        }
    }
    // A record: the 8-byte tag, the 64-bit length, the body.
    static Bytes Record(const char* pszTag, const Bytes& body) {
        Bytes b;
        uint8_t tag[8];
        VMCFile::MakeTag(tag, pszTag);
        b.insert(b.end(), tag, tag + 8);
        // The length covers the body alone, so a 3-byte body makes a 19-byte record.
        uint64_t n = body.size();
        for (int i = 0; i < 8; ++i) {
            b.push_back(uint8_t(n >> (8 * i)));
        }
        b.insert(b.end(), body.begin(), body.end());
        return b;
    }

    void Add(const char* pszTag, const Bytes& body) {
        Bytes r = Record(pszTag, body);
        m_records.insert(m_records.end(), r.begin(), r.end());
    }
    void Header(uint32_t nStack, uint32_t nHeap, uint32_t nMain, uint32_t nInit) {
        // Sixteen filler bytes come before the five words, which makes the body 36 bytes long.
        Bytes b(16, 0xAB);
        U32(b, nStack);
        U32(b, nHeap);
        U32(b, nMain);
        U32(b, nInit);
        U32(b, 0xFFFFFFFFu);
        Add("header", b);
    }
    void Function(const std::u16string& name, uint32_t nFlags, uint32_t nOffset, int32_t nSize,
                  const Bytes& extra = {}) {
        U32(m_functions, nFlags);
        U32(m_functions, nOffset);
        U32(m_functions, uint32_t(nSize));
        // The size of the extra bytes stands before the name, but the bytes themselves come after
        // it.
        U32(m_functions, uint32_t(extra.size()));
        Str(m_functions, name);
        m_functions.insert(m_functions.end(), extra.begin(), extra.end());
        ++m_nFunctions;
    }
    void Symbol(const std::u16string& name, uint32_t nOffset, uint32_t hSegment) {
        Bytes b(8, 0x11);
        m_symbols.insert(m_symbols.end(), b.begin(), b.end());
        U32(m_symbols, nOffset);
        U32(m_symbols, hSegment);
        Str(m_symbols, name);
        ++m_nSymbols;
    }
    void Link(uint32_t nFlags, const std::vector<std::vector<uint32_t>>& self,
              const std::vector<OffsetList>& imports) {
        Bytes b;
        U32(b, nFlags);
        // Each array carries its own count, but the number of arrays is not written: {{7}, {}}
        // gives the words 1, 7, 0. A reader has to know how many to expect, and the same holds for
        // the import lists below.
        for (size_t i = 0; i < self.size(); ++i) {
            Array(b, self[i]);
        }
        for (const auto& list : imports) {
            Offsets(b, list);
        }
        Add("linkex64", b);
    }
    void Natives(const std::vector<std::u16string>& names, const std::vector<uint32_t>& offsets) {
        Bytes b;
        StrList(b, names);
        Array(b, offsets);
        // The body is itself a run of records, with a small one of another tag ahead of the one
        // that holds the names and offsets.
        Bytes children = Record("unknownc", Bytes{1, 2, 3});
        Bytes naked = Record("nakedfnc", b);
        children.insert(children.end(), naked.begin(), naked.end());
        Add("impnativ", children);
    }

    Bytes Build() {
        // Without functions the record is left out entirely, not written with a zero count.
        if (m_nFunctions != 0) {
            Bytes b;
            U32(b, m_nFunctions);
            b.insert(b.end(), m_functions.begin(), m_functions.end());
            Add("funcinfo", b);
            // The finished record stays in m_records, so clearing the collected entries keeps a
            // second Build from adding them again.
            m_nFunctions = 0;
            m_functions.clear();
        }
        if (m_nSymbols != 0) {
            Bytes b;
            U32(b, m_nSymbols);
            b.insert(b.end(), m_symbols.begin(), m_symbols.end());
            Add("symblinf", b);
            m_nSymbols = 0;
            m_symbols.clear();
        }
        Bytes file(VMCFile::HEADER_SIZE);
        VMCFile::MakeFileHeader(file.data(), 0x01000100, "module");
        file.insert(file.end(), m_records.begin(), m_records.end());
        return file;
    }

private:
    Bytes m_records;
    Bytes m_functions;
    Bytes m_symbols;
    uint32_t m_nFunctions = 0;
    uint32_t m_nSymbols = 0;
};

}  // namespace VmTest
