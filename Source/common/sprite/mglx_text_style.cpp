/*
 * Converts text styles between memory, a fixed-size byte record and XML, and works out font faces
 * and colours on the way. The byte form goes through ToBinary and FromBinary, which Write and Read
 * wrap with a stack buffer. The XML form goes through ReadXML, which changes a style in place, so
 * several elements can be read over the same style. The style only points at its face name: the
 * text lives in the caller's string, which has to outlive that use.
 */
#include "common/sprite/mglx_text_style.h"

#include <algorithm>

#include "common/system/s_array.h"
#include "common/system/s_xml_document.h"

namespace MirelGL {

namespace {

// Bytes are stored one by one, lowest first, so neither the host's byte order nor the alignment of
// p matters: 0x11223344 becomes 44 33 22 11.
void TextStylePutWord(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t TextStyleGetWord(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// A number attribute held within +-limit; the default when absent or not a
// number.
int32_t TextStyleNumber(const SSystem::SXMLDocument* pElement, const char16_t* pwszName,
                        int32_t nDefault, int32_t nLimit) {
    // Clamped while still 64 bits wide, so a huge number ends at the limit instead of wrapping in
    // the cast. A default beyond the limit is clamped too.
    const int64_t v = pElement->GetAttributeNumber(pwszName, nDefault);
    return static_cast<int32_t>(std::clamp<int64_t>(v, -int64_t{nLimit}, nLimit));
}

// The words of a value, split at blanks, each handed to the callback.
template <class F>
void TextStyleForEachWord(const SSystem::SString& str, F f) {
    const char16_t* p = str.GetText();
    while (*p != 0) {
        while (*p == u' ' || *p == u'\t' || *p == u'\r' || *p == u'\n') {
            ++p;
        }
        const char16_t* pStart = p;
        while (*p != 0 && *p != u' ' && *p != u'\t' && *p != u'\r' && *p != u'\n') {
            ++p;
        }
        if (p > pStart) {
            f(SSystem::SString::FromPart(pStart, static_cast<int>(p - pStart)));
        }
    }
}

}  // namespace

void MGLTextStyle::ToBinary(uint8_t* pBytes) const {
    // The caller provides kBinarySize bytes. FromBinary reads the same offsets, so a change here
    // needs the same change there.
    TextStylePutWord(pBytes + 0, boxAlign);
    TextStylePutWord(pBytes + 4, font.nStyles);
    TextStylePutWord(pBytes + 8, static_cast<uint32_t>(font.nSize));
    TextStylePutWord(pBytes + 12, 0);
    context.ToBinary(pBytes + 16);
    // The seven decoration words take 28 bytes, which with the 16 in front leaves at most 72 of
    // the 116 for the context.
    uint8_t* d = pBytes + 16 + MGLLetteringContext::kBinarySize;
    TextStylePutWord(d + 0, decoration.nFlags);
    TextStylePutWord(d + 4, decoration.rgbaBody);
    TextStylePutWord(d + 8, decoration.widthBorder);
    TextStylePutWord(d + 12, decoration.rgbaBorder);
    TextStylePutWord(d + 16, decoration.rgbaShadow);
    TextStylePutWord(d + 20, static_cast<uint32_t>(decoration.ptShadow.x));
    TextStylePutWord(d + 24, static_cast<uint32_t>(decoration.ptShadow.y));
}

void MGLTextStyle::FromBinary(const uint8_t* pBytes) {
    boxAlign = TextStyleGetWord(pBytes + 0);
    font.nStyles = TextStyleGetWord(pBytes + 4);
    font.nSize = static_cast<int32_t>(TextStyleGetWord(pBytes + 8));
    // The record holds no face name, so the caller has to set a face again after loading.
    font.strFace = nullptr;
    context.FromBinary(pBytes + 16);
    const uint8_t* d = pBytes + 16 + MGLLetteringContext::kBinarySize;
    decoration.nFlags = TextStyleGetWord(d + 0);
    decoration.rgbaBody = TextStyleGetWord(d + 4);
    decoration.widthBorder = TextStyleGetWord(d + 8);
    decoration.rgbaBorder = TextStyleGetWord(d + 12);
    decoration.rgbaShadow = TextStyleGetWord(d + 16);
    decoration.ptShadow.x = static_cast<int32_t>(TextStyleGetWord(d + 20));
    decoration.ptShadow.y = static_cast<int32_t>(TextStyleGetWord(d + 24));
}

int MGLTextStyle::Write(SSystem::SFileInterface* pFile) const {
    uint8_t bytes[kBinarySize];
    ToBinary(bytes);
    return pFile->Write(bytes, kBinarySize) == kBinarySize ? 0 : 1;
}

int MGLTextStyle::Read(SSystem::SFileInterface* pFile) {
    uint8_t bytes[kBinarySize];
    // The bytes land in a local buffer first, so a short read leaves the style as it was.
    if (pFile->Read(bytes, kBinarySize) != kBinarySize) {
        return 1;
    }
    FromBinary(bytes);
    return 0;
}

uint32_t mglReadDecorationColor(uint32_t c, const SSystem::SXMLDocument* pElement) {
    const int64_t rgb = pElement->GetAttributeNumber(u"color", c & 0xFFFFFF);
    c = (c & 0xFF000000u) | (static_cast<uint32_t>(rgb) & 0xFFFFFF);
    // Alpha turned into transparency: 255 gives 0, 0 gives 256 and 128 gives 127 * 256 / 255 =
    // 127.
    const int64_t nDefault = (255 - static_cast<int64_t>(c >> 24)) * 256 / 255;
    const int64_t t =
        std::clamp<int64_t>(pElement->GetAttributeNumber(u"transparency", nDefault), 0, 256);
    uint32_t result = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        const uint32_t byte = (c >> shift) & 0xFF;
        // Colour bytes come out multiplied by the opacity. White with alpha 128 has t = 127, so
        // each byte becomes 255 * 129 >> 8 = 128. At t = 0 the factor 256 returns the byte
        // unchanged.
        result |= ((byte * static_cast<uint32_t>(256 - t)) >> 8) << shift;
    }
    // Alpha is worked out from t alone. The scaled top byte would count the transparency twice:
    // 128 would drop to 64 in the example above.
    const uint32_t alpha = static_cast<uint32_t>((256 - t) * 255 / 256);
    return (result & 0xFFFFFF) | (alpha << 24);
}

void mglResolveFaceList(SSystem::SString& strFace) {
    if (strFace.FindChar(u';') < 0) {
        return;
    }
    std::vector<SSystem::SString> candidates;
    const char16_t* p = strFace.GetText();
    const char16_t* pStart = p;
    for (;; ++p) {
        if (*p == u';' || *p == 0) {
            // Empty parts and blanks around ";" are kept: "A; B" gives "A" and " B".
            candidates.push_back(SSystem::SString::FromPart(pStart, static_cast<int>(p - pStart)));
            if (*p == 0) {
                break;
            }
            pStart = p + 1;
        }
    }
    SSystem::SObjectArray<SSystem::SString> installed;
    MGLFont::EnumerateFonts(installed);
    // The order of the list decides, not that of the installed fonts.
    for (const SSystem::SString& candidate : candidates) {
        for (uint32_t i = 0; i < installed.GetLength(); ++i) {
            if (*installed.GetAt(i) == candidate) {
                strFace = candidate;
                return;
            }
        }
    }
    strFace = candidates.back();
}

void mglReadFontStyleXML(MGLFontStyle* pStyle, SSystem::SString& strFace,
                         const SSystem::SXMLDocument* pElement) {
    // The style's face may point into strFace itself after an earlier read, so the default gets a
    // string of its own before strFace is assigned.
    const SSystem::SString current(pStyle->strFace != nullptr ? pStyle->strFace : u"");
    strFace = pElement->GetAttribute(u"face", current.GetText());
    mglResolveFaceList(strFace);
    // Taken after the list is resolved, since that may assign strFace again; a later change to
    // strFace would leave this pointer stale.
    pStyle->strFace = strFace.GetText();
    if (pElement->FindAttribute(u"size") != nullptr) {
        pStyle->nSize = TextStyleNumber(pElement, u"size", pStyle->nSize, kTextStyleMaxFontSize);
    }
    // The old flags are kept as defaults before both are cleared. Just the text "true" sets a
    // flag; "1" or "yes" clears it.
    const bool bItalic = (pStyle->nStyles & styleItalic) != 0;
    const bool bBold = (pStyle->nStyles & styleBold) != 0;
    pStyle->nStyles &= ~(styleItalic | styleBold);
    if (pElement->GetAttribute(u"italic", bItalic ? u"true" : u"false") == u"true") {
        pStyle->nStyles |= styleItalic;
    }
    if (pElement->GetAttribute(u"bold", bBold ? u"true" : u"false") == u"true") {
        pStyle->nStyles |= styleBold;
    }
}

void MGLTextStyle::ReadXML(MGLTextStyle* pStyle, SSystem::SString& strFace,
                           const SSystem::SXMLDocument* pElement) {
    using SSystem::SString;
    using SSystem::SXMLDocument;
    if (pElement == nullptr) {
        return;
    }
    MGLLetteringContext& ctx = pStyle->context;
    if (const SXMLDocument* pArrange = pElement->GetChildElement(u"arrange")) {
        if (const SString* pBox = pArrange->FindAttribute(u"box_align")) {
            // A present attribute replaces both directions, starting from left and top. "right
            // bottom" gives 1 | 16 = 17; unknown words add nothing.
            uint32_t nBox = 0;
            TextStyleForEachWord(*pBox, [&nBox](const SString& word) {
                if (word == u"right") {
                    nBox |= alignBoxRight;
                } else if (word == u"center") {
                    nBox |= alignBoxCenter;
                } else if (word == u"bottom") {
                    nBox |= alignBoxBottom;
                } else if (word == u"vcenter") {
                    nBox |= alignBoxVCenter;
                }
            });
            pStyle->boxAlign = nBox;
        }
        if (const SString* pAlign = pArrange->FindAttribute(u"align")) {
            static const struct {
                const char16_t* pwszWord;
                uint16_t nType;
                uint16_t nVertical;
            } kTextStyleAligns[] = {
                {u"left", letterAlignStart, 0},    {u"right", letterAlignEnd, 0},
                {u"center", letterAlignCenter, 0}, {u"accordance", letterAlignJustify, 0},
                {u"top", letterAlignStart, 1},
            };
            for (const auto& a : kTextStyleAligns) {
                // The whole value must match one word. "top" alone turns vertical layout on, the
                // other four turn it off, and an unknown value changes neither field.
                if (*pAlign == a.pwszWord) {
                    ctx.typeAlignment = a.nType;
                    ctx.flagVertical = a.nVertical;
                    break;
                }
            }
        }
        const int32_t kMax = kTextStyleMaxCoordinate;
        ctx.pitchLine = TextStyleNumber(pArrange, u"line_height", ctx.pitchLine, kMax);
        ctx.widthIndent = TextStyleNumber(pArrange, u"indent", ctx.widthIndent, kMax);
        ctx.pitchChar = TextStyleNumber(pArrange, u"pitch", ctx.pitchChar, kMax);
        ctx.pitchTab = TextStyleNumber(pArrange, u"tab_pitch", ctx.pitchTab, kMax);
        MGLBoundRect& r = ctx.rectWritable;
        // left and top go first because right and bottom are counted from them.
        r.left = TextStyleNumber(pArrange, u"left", std::clamp(r.left, -kMax, kMax), kMax);
        r.top = TextStyleNumber(pArrange, u"top", std::clamp(r.top, -kMax, kMax), kMax);
        if (pArrange->FindAttribute(u"width") != nullptr) {
            const int32_t w = TextStyleNumber(pArrange, u"width", 0, kMax);
            // Edges are inclusive: left 10 and width 100 give right 109, and width 0 gives right =
            // left - 1. Without a width the right edge stays put, so moving left changes the
            // width.
            r.right = r.left + w - 1;
        }
        if (pArrange->FindAttribute(u"height") != nullptr) {
            const int32_t h = TextStyleNumber(pArrange, u"height", 0, kMax);
            r.bottom = r.top + h - 1;
        }
    }
    if (const SXMLDocument* pFont = pElement->GetChildElement(u"font")) {
        mglReadFontStyleXML(&pStyle->font, strFace, pFont);
    }
    MGLLetteringDecoration& deco = pStyle->decoration;
    if (const SXMLDocument* pText = pElement->GetChildElement(u"text")) {
        deco.rgbaBody = mglReadDecorationColor(deco.rgbaBody, pText);
    }
    if (const SXMLDocument* pShadow = pElement->GetChildElement(u"shadow")) {
        deco.rgbaShadow = mglReadDecorationColor(deco.rgbaShadow, pShadow);
        // The flag follows the resulting alpha. A transparency of 255 already gives 1 * 255 / 256
        // = 0 and switches the shadow off. If the old alpha is 0, the default transparency is 256,
        // so a colour alone cannot switch it on.
        if ((deco.rgbaShadow >> 24) != 0) {
            deco.nFlags |= MGLLetteringDecoration::flagShadow;
        } else {
            deco.nFlags &= ~MGLLetteringDecoration::flagShadow;
        }
        deco.ptShadow.x = TextStyleNumber(pShadow, u"x", deco.ptShadow.x, kTextStyleMaxCoordinate);
        deco.ptShadow.y = TextStyleNumber(pShadow, u"y", deco.ptShadow.y, kTextStyleMaxCoordinate);
    }
    if (const SXMLDocument* pBorder = pElement->GetChildElement(u"border")) {
        deco.rgbaBorder = mglReadDecorationColor(deco.rgbaBorder, pBorder);
        if ((deco.rgbaBorder >> 24) != 0) {
            deco.nFlags |= MGLLetteringDecoration::flagBorder;
            deco.widthBorder = 1;
        } else {
            deco.nFlags &= ~MGLLetteringDecoration::flagBorder;
            deco.widthBorder = 0;
        }
    }
}

}  // namespace MirelGL
