// Reads a text style from outside data, then lays a fixed text out with it:
// the first byte chooses the form (odd: the 116-byte binary record, even:
// the XML element). The binary form must write back byte for byte (but for
// the two pointer words, written as zero); the layout must consume no more
// than the text and make no glyph out of range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/dizadada/sprite/mglx_letterer.h"
#include "common/dizadada/sprite/mglx_text_style.h"
#include "common/system/s_xml_document.h"

using namespace MirelGL;

namespace {

// Box glyphs of the style's size (held to 1 to 64 pixels).
class FuzzBoxFont : public MGLFontObject {
public:
    int32_t m_nSize = 16;
    MGLFontObject* CreateInstance(const MGLFontStyle*) override { return nullptr; }
    int SetStyle(const MGLFontStyle* pStyle) override {
        const int64_t n = pStyle->nSize < 0 ? -int64_t{pStyle->nSize} : pStyle->nSize;
        m_nSize = static_cast<int32_t>(n % 64) + 1;
        return 0;
    }
    int GetMetrics(uint8_t* pBuffer, uint32_t nBufferSize, MGLGlyphMetrics* pMetrics,
                   uint32_t nCode) override {
        *pMetrics = MGLGlyphMetrics{};
        pMetrics->advance = nCode >= 0x100 ? m_nSize : (m_nSize + 1) / 2;
        pMetrics->height = m_nSize;
        pMetrics->widthGlyph = pMetrics->advance;
        pMetrics->heightGlyph = m_nSize;
        const uint32_t n = static_cast<uint32_t>(pMetrics->widthGlyph * pMetrics->heightGlyph);
        if (pBuffer != nullptr) {
            if (nBufferSize < n) {
                std::abort();
            }
            std::memset(pBuffer, 0x80, n);
        }
        return 0;
    }
};

const char16_t kFuzzText[] =
    u"The quick brown fox\tjumps over extraordinarily long words, "
    u"日本語の文章、「括弧」。ーっ\nNext line\t\tend.";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    MGLTextStyle style;
    SSystem::SString face(u"Box");
    style.font.strFace = face.GetText();
    if ((data[0] & 1) != 0) {
        if (size < 1 + MGLTextStyle::kBinarySize) {
            return 0;
        }
        style.FromBinary(data + 1);
        if (style.font.strFace != nullptr || style.context.strProhibition == nullptr) {
            std::abort();
        }
        uint8_t again[MGLTextStyle::kBinarySize];
        style.ToBinary(again);
        uint8_t expected[MGLTextStyle::kBinarySize];
        std::memcpy(expected, data + 1, sizeof(expected));
        std::memset(expected + 12, 0, 4);
        std::memset(expected + 16 + 68, 0, 4);
        if (std::memcmp(again, expected, sizeof(expected)) != 0) {
            std::abort();
        }
        style.font.strFace = face.GetText();
    } else {
        SSystem::SXMLDocument doc;
        if (doc.ReadBytes(data + 1, static_cast<uint32_t>(size - 1)) != 0) {
            return 0;
        }
        const SSystem::SXMLDocument* pElement = nullptr;
        for (uint32_t i = 0; i < doc.GetChildCount(); ++i) {
            if (doc.GetChildAt(i)->GetNodeType() == SSystem::SXMLDocument::nodeElement) {
                pElement = doc.GetChildAt(i);
                break;
            }
        }
        if (pElement == nullptr) {
            return 0;
        }
        MGLTextStyle::ReadXML(&style, face, pElement);
        if (style.font.nSize > kTextStyleMaxFontSize || style.font.nSize < -kTextStyleMaxFontSize) {
            std::abort();
        }
    }

    FuzzBoxFont font;
    font.SetStyle(&style.font);
    MGLLetteringContext context = style.context;
    context.ptPen = MGLPoint{context.rectWritable.left, context.rectWritable.top};
    MGLLetterer letterer;
    const uint32_t n = static_cast<uint32_t>(std::char_traits<char16_t>::length(kFuzzText));
    const uint32_t nDone = letterer.Layout(&font, &context, kFuzzText);
    if (nDone > n || letterer.GetGlyphCount() > 2 * n) {
        std::abort();
    }
    // A few glyphs are decorated: the pixel work is the same for each.
    letterer.DecorateRange(&style.decoration, 0, 4);
    MGLRect bounds;
    letterer.GetBounds(&bounds);
    // Merge only what a test machine can hold quickly.
    if (static_cast<int64_t>(bounds.width) * bounds.height <= (int64_t{1} << 18) &&
        bounds.width < 2048 && bounds.height < 2048) {
        letterer.Flatten();
    }
    return 0;
}
