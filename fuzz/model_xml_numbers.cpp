// The XML model file's number forms against their plain first forms: the
// input's bytes as floats through the real-list writer and as a number
// text through the number-list and integer-list readers; each must give
// what the reference forms give, unit for unit and bit for bit. The same bytes as an XML
// document keeps a long text (from its first unit above a blank, up to a
// '<') through the byte readers: whenever those tell, the numbers of the
// units the document makes of them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "s3d_model_xml_values_reference.h"
#include "common/scene/model/files/s3d_model_files.h"
#include "common/system/s_string.h"
#include "common/system/s_xml_document.h"

using namespace MirelGL;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize < 1 || nSize > (1u << 16)) {
        return 0;
    }
    const uint32_t nPerLine = pData[0] % 20;
    // the floats of the bytes after the first
    std::vector<float> values((nSize - 1) / 4);
    if (!values.empty()) {
        std::memcpy(values.data(), pData + 1, values.size() * 4);
    }
    SSystem::SString ours;
    SSystem::SString reference;
    const uint32_t nOurs =
        s3dFormatRealList(ours, values.data(), uint32_t(values.size()), nPerLine);
    const uint32_t nReference = model_xml_reference::ReferenceFormatRealList(
        reference, values.data(), uint32_t(values.size()), nPerLine);
    if (nOurs != nReference || ours.GetLength() != reference.GetLength() ||
        std::memcmp(ours.GetText(), reference.GetText(), ours.GetLength() * 2) != 0) {
        std::abort();
    }
    // the bytes after the first as a number text, and the list just written
    std::u16string text(pData + 1, pData + nSize);
    for (const std::u16string* pText :
         {static_cast<const std::u16string*>(&text), static_cast<const std::u16string*>(nullptr)}) {
        const char16_t* pUnits = pText != nullptr ? pText->c_str() : ours.GetText();
        const uint32_t nLength = pText != nullptr ? uint32_t(pText->size()) : ours.GetLength();
        const uint32_t nCount = nLength / 2 + 1;
        std::vector<double> a(nCount, 7.0);
        std::vector<double> b(nCount, 7.0);
        const uint32_t nA = s3dReadNumberList(a.data(), nCount, pUnits, nLength);
        const uint32_t nB =
            model_xml_reference::ReferenceReadNumberList(b.data(), nCount, pUnits, nLength);
        if (nA != nB || std::memcmp(a.data(), b.data(), nCount * sizeof(double)) != 0) {
            std::abort();
        }
        std::vector<uint32_t> c(nCount, 7);
        std::vector<uint32_t> d(nCount, 7);
        const uint32_t nC = s3dReadIntegerList(c.data(), nCount, pUnits, nLength);
        const uint32_t nD =
            model_xml_reference::ReferenceReadIntegerList(d.data(), nCount, pUnits, nLength);
        if (nC != nD || std::memcmp(c.data(), d.data(), nCount * sizeof(uint32_t)) != 0) {
            std::abort();
        }
    }
    // as a document keeps a text: ASCII, every '&' the first of "&#"
    std::string kept(pData + 1, pData + nSize);
    kept = kept.substr(0, kept.find('<'));
    const size_t nFirst = kept.find_first_not_of(std::string("\0", 1) +
                                                 "\x01\x02\x03\x04\x05"
                                                 "\x06\x07\x08\t\n\x0b\x0c\r\x0e\x0f"
                                                 "\x10\x11\x12\x13\x14\x15\x16\x17\x18"
                                                 "\x19\x1a\x1b\x1c\x1d\x1e\x1f ");
    kept = nFirst == std::string::npos ? std::string() : kept.substr(nFirst);
    bool bPlain = true;
    for (size_t k = 0; k < kept.size() && bPlain; ++k) {
        bPlain = static_cast<uint8_t>(kept[k]) < 0x80 &&
                 (kept[k] != '&' || (k + 1 < kept.size() && kept[k + 1] == '#'));
    }
    if (bPlain) {
        const std::string document = "<r>" + kept + "</r>";
        SSystem::SXMLDocument doc;
        doc.ReadBytes(reinterpret_cast<const uint8_t*>(document.data()),
                      static_cast<uint32_t>(document.size()));
        const SSystem::SString* pUnits =
            doc.GetChildAt(0) != nullptr ? doc.GetChildAt(0)->FindTextContent() : nullptr;
        const char16_t* pText = pUnits != nullptr ? pUnits->GetText() : u"";
        const uint32_t nLength = pUnits != nullptr ? pUnits->GetLength() : 0;
        const auto* pBytes = reinterpret_cast<const uint8_t*>(kept.data());
        const uint32_t nBytes = static_cast<uint32_t>(kept.size());
        for (const uint32_t nCount : {1u, nBytes / 2 + 1}) {
            std::vector<double> a(nCount, 7.0);
            std::vector<double> b(nCount, 7.0);
            const uint32_t nA = s3dReadNumberList(a.data(), nCount, pBytes, nBytes);
            const uint32_t nB = s3dReadNumberList(b.data(), nCount, pText, nLength);
            if (nA != UINT32_MAX &&
                (nA != nB || std::memcmp(a.data(), b.data(), nA * sizeof(double)) != 0)) {
                std::abort();
            }
            std::vector<uint32_t> c(nCount, 7);
            std::vector<uint32_t> d(nCount, 7);
            const uint32_t nC = s3dReadHexList(c.data(), nCount, pBytes, nBytes);
            const uint32_t nD = s3dReadHexList(d.data(), nCount, pText, nLength);
            if (nC != UINT32_MAX &&
                (nC != nD || std::memcmp(c.data(), d.data(), nC * sizeof(uint32_t)) != 0)) {
                std::abort();
            }
            std::vector<uint32_t> e(nCount, 7);
            std::vector<uint32_t> f(nCount, 7);
            const uint32_t nE = s3dReadIntegerList(e.data(), nCount, pBytes, nBytes);
            const uint32_t nF = s3dReadIntegerList(f.data(), nCount, pText, nLength);
            if (nE != UINT32_MAX &&
                (nE != nF || std::memcmp(e.data(), f.data(), nE * sizeof(uint32_t)) != 0)) {
                std::abort();
            }
        }
    }
    return 0;
}
