// Reads a text style from outside data, then lays a fixed text out with it:
// the first byte chooses the form (odd: the 116-byte binary record, even:
// the XML element). The binary form must write back byte for byte (but for
// the two pointer words, written as zero); the layout must consume no more
// than the text and make no glyph out of range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_box_font.h"
#include "common/sprite/mglx_letterer.h"
#include "common/sprite/mglx_text_style.h"
#include "common/system/s_xml_document.h"

using namespace MirelGL;

namespace {

uint8_t TextStyleGlyphFill(uint32_t) {
    return 0x80;
}
// Box glyphs of the style's size (1 to 64 pixels).
using FuzzBoxFont = qgx_fuzz::BoxFont<64, TextStyleGlyphFill>;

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
