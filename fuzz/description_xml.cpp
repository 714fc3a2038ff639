// Drives the description reader over arbitrary bytes in every format and a
// chosen encoding, into a tree of derived nodes and into a plain tree (whose
// nodes the reader lays out in its arena) and checks that both are the same;
// writes what it built in every format and encoding and reads that again; checks that nothing grows
// beyond a fixed factor of the input (no entity expansion) and that the text helpers keep their
// round trips.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/base/text/vsl_charset.h"
#include "common/base/text/vsl_description.h"
#include "common/base/text/vsl_stream_buffer.h"
#include "common/base/vsl_file.h"
#include "common/base/vsl_string.h"

namespace {

void Check(bool bCondition) {
    if (!bCondition) {
        __builtin_trap();
    }
}

// A tree that counts what the reader reports and makes its own nodes.
class CountingTree : public EDescription {
public:
    explicit CountingTree(int* pnReports) : m_pnReports(pnReports) {}
    EDescription* CreateContent() override { return new CountingTree(m_pnReports); }
    int OnParseError(const char16_t* psz) override {
        Check(psz != nullptr && psz[0] != 0);
        ++*m_pnReports;
        return 0;
    }
    int OnParseWarning(const char16_t* psz) override {
        Check(psz != nullptr && psz[0] != 0);
        ++*m_pnReports;
        return 0;
    }

private:
    int* m_pnReports;
};

// Units held by the tree: tags, contents, attribute names and values.
uint64_t Size(const EDescription& node, int nDepth) {
    Check(nDepth <= EDescription::kMaxDepth + 1);
    uint64_t n = node.GetTag().GetLength() + node.GetContentText().GetLength();
    const EWStrTagArray<EWideString>& attributes = node.GetAttributes();
    for (uint32_t i = 0; i < attributes.GetCount(); ++i) {
        const auto* p = attributes.GetElement(i);
        n += p->GetLength() + p->GetValue()->GetLength();
        if (i > 0) {
            Check(attributes.GetElement(i - 1)->Compare(p->GetText()) < 0);  // sorted, unique
        }
    }
    for (uint32_t i = 0; i < node.GetContentCount(); ++i) {
        const EDescription* pChild = node.GetContentAt(i);
        Check(pChild != nullptr && pChild->GetParent() == &node);
        n += Size(*pChild, nDepth + 1);
    }
    return n;
}

intptr_t ReadBytes(EDescription& tree, const uint8_t* p, size_t n, int nFormat, int nEncoding) {
    EStreamBuffer buffer;
    if (n != 0) {
        std::memcpy(buffer.GetWriteBuffer(static_cast<uint32_t>(n)), p, n);
        buffer.Commit(static_cast<uint32_t>(n));
    }
    const intptr_t r = tree.ReadDescription(buffer, nFormat, nEncoding);
    Check(buffer.GetCount() == 0);
    return r;
}

bool SameText(const EWideString& a, const EWideString& b) {
    return a.GetLength() == b.GetLength() &&
           std::memcmp(a.GetText(), b.GetText(), a.GetLength() * sizeof(char16_t)) == 0;
}

// The same tags, texts, attributes and children, in the same order.
void CheckSame(const EDescription& a, const EDescription& b, int nDepth) {
    Check(nDepth <= EDescription::kMaxDepth + 2);
    Check(SameText(a.GetTag(), b.GetTag()) && SameText(a.GetContentText(), b.GetContentText()));
    const EWStrTagArray<EWideString>& aa = a.GetAttributes();
    const EWStrTagArray<EWideString>& ba = b.GetAttributes();
    Check(aa.GetCount() == ba.GetCount());
    for (uint32_t i = 0; i < aa.GetCount(); ++i) {
        Check(SameText(*aa.GetElement(i), *ba.GetElement(i)));
        Check(SameText(*aa.GetElement(i)->GetValue(), *ba.GetElement(i)->GetValue()));
    }
    Check(a.GetContentCount() == b.GetContentCount());
    for (uint32_t i = 0; i < a.GetContentCount(); ++i) {
        Check(b.GetContentAt(i)->GetParent() == &b);
        CheckSame(*a.GetContentAt(i), *b.GetContentAt(i), nDepth + 1);
    }
}

void CheckHelpers(const EWideString& wstrText) {
    const uint32_t n = wstrText.GetLength();
    EWideString decoded(wstrText);
    decoded.DecodeXMLEntities();
    Check(decoded.GetLength() <= n);
    EWideString unescaped(wstrText);
    unescaped.DecodeEscapes();
    Check(unescaped.GetLength() <= n);

    EWideString escaped(wstrText);
    escaped.EncodeEscapes();
    escaped.DecodeEscapes();
    Check(escaped.GetLength() == n &&
          std::memcmp(escaped.GetText(), wstrText.GetText(), n * sizeof(char16_t)) == 0);

    bool bZero = false;
    for (uint32_t i = 0; i < n; ++i) {
        bZero = bZero || wstrText.GetText()[i] == 0;
    }
    if (!bZero) {
        EWideString xml;
        vslEncodeXMLText(xml, wstrText, -1);
        xml.DecodeXMLEntities();
        Check(xml.GetLength() == n &&
              std::memcmp(xml.GetText(), wstrText.GetText(), n * sizeof(char16_t)) == 0);
    }
    wstrText.DetectRadix(true);
    wstrText.ToReal(10);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize < 1 || nSize > 1 << 16) {
        return 0;
    }
    const int nFormat = pData[0] % 3;
    const int nEncoding = (pData[0] / 3) % 6;  // 5 is invalid
    const uint8_t* p = pData + 1;
    const size_t n = nSize - 1;

    int nReports = 0;
    CountingTree tree(&nReports);
    const intptr_t r = ReadBytes(tree, p, n, nFormat, nEncoding);
    if (r != 0 && r != 1) {
        // Only an invalid encoding number (which a declaration may replace).
        Check(nEncoding == 5 && reinterpret_cast<const char*>(r) == vslInvalidEncodingMessage &&
              tree.GetContentCount() == 0);
        return 0;
    }
    if (r == 1) {
        Check(nReports > 0);
    }
    // Every unit of the tree comes from the text: a decoded character is never
    // longer than its reference, and a comment adds its three-character tag.
    const uint64_t nUnits = static_cast<uint64_t>(n) * 2 + 16;
    Check(Size(tree, 0) <= 2 * nUnits);

    // A plain tree, read into the arena, is the same tree; changed after
    // the reading, it is deleted node by node.
    {
        EDescription plain;
        Check(ReadBytes(plain, p, n, nFormat, nEncoding) == r);
        CheckSame(tree, plain, 0);
        if (EDescription* pFirst = plain.GetContentAt(0)) {
            pFirst->SetAttrString(u"fuzz", u"value");
            pFirst->SetContentText(u"changed");
        }
    }

    // Written and read again, in every format and encoding.
    for (int nWriteEncoding = 0; nWriteEncoding < VSL_ENCODING_COUNT; ++nWriteEncoding) {
        for (int nWriteFormat = 0; nWriteFormat < 3; ++nWriteFormat) {
            if (nWriteEncoding != 1 && nWriteFormat != 2) {
                continue;  // the other encodings once each
            }
            EMemoryFile file;
            file.Create(256);
            Check(tree.WriteDescription(&file, 0, nWriteFormat, nWriteEncoding) == 0);
            EDescription again;
            const int nReadFormat = nWriteEncoding == VSL_ENCODING_UTF16 ? 0 : nWriteFormat;
            const intptr_t r2 =
                ReadBytes(again, file.GetBuffer(), file.GetLength(), nReadFormat, nWriteEncoding);
            Check(r2 == 0 || r2 == 1);
        }
    }

    // The text helpers on the input read as UTF-8.
    if (n <= 4096) {
        CheckHelpers(EWideString(reinterpret_cast<const char*>(p), static_cast<int>(n)));
    }
    return 0;
}
