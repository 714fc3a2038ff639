// The XML model file's number forms against their plain first forms: the
// input's bytes as floats through the real-list writer and as a number
// text through the number-list reader; both must give what the reference
// forms give, unit for unit and bit for bit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "s3d_model_xml_values_reference.h"
#include "common/scene/model/files/s3d_model_files.h"
#include "common/system/s_string.h"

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
    }
    return 0;
}
