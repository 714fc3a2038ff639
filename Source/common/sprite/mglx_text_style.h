// Text styles: the font, the place of the text image in its box, the line
// layout and the decoration of a piece of text, with their 116-byte binary
// form and their XML form, and the resolution of face lists ("A;B;C": the
// first candidate that is installed or remapped).
#pragma once

#include <cstdint>

#include "common/sprite/mglx_letterer.h"
#include "common/image/font/mgl_font.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace SSystem {
class SXMLDocument;
}

namespace MirelGL {

// The largest rectangle coordinate and size a style reads from XML, and the
// largest font size (the font service's own limit).
constexpr int32_t kTextStyleMaxCoordinate = 32768;
constexpr int32_t kTextStyleMaxFontSize = 2048;

struct QGX_EXPORT MGLTextStyle {
    // Placement of the text image in the writable rectangle.
    enum : uint32_t {
        alignBoxLeft = 0,
        alignBoxRight = 1,
        alignBoxCenter = 2,
        alignBoxHorzMask = 15,
        alignBoxTop = 0,
        alignBoxBottom = 16,
        alignBoxVCenter = 32,
        alignBoxVertMask = 240,
    };

    uint32_t boxAlign = 0;
    MGLFontStyle font;
    MGLLetteringContext context;
    MGLLetteringDecoration decoration;

    static constexpr uint32_t kBinarySize = 116;
    // Little-endian; zero words stand for the face and prohibition sets.
    void ToBinary(uint8_t* pBytes) const;
    // Sets strFace to null and leaves strProhibition as it is.
    void FromBinary(const uint8_t* pBytes);
    // 0, or 1 when the stream takes or gives fewer bytes.
    int Write(SSystem::SFileInterface* pFile) const;
    int Read(SSystem::SFileInterface* pFile);

    // Reads the children "arrange", "font", "text", "shadow", "border" of
    // the element; absent values keep the style's. The face goes into
    // strFace (resolved as a face list) and the style's strFace points at it.
    static void ReadXML(MGLTextStyle* pStyle, SSystem::SString& strFace,
                        const SSystem::SXMLDocument* pElement);
};

// Reads "face", "size", "bold" and "italic" of a "font" element.
QGX_EXPORT void mglReadFontStyleXML(MGLFontStyle* pStyle, SSystem::SString& strFace,
                                    const SSystem::SXMLDocument* pElement);
// Resolves a face list in place: the first candidate the remap table knows
// or that names an installed family, else the last one. A face without ";"
// stays as it is.
QGX_EXPORT void mglResolveFaceList(SSystem::SString& strFace);
// The colour rule of decoration colours: the colour replaces c's RGB, the
// transparency (0 to 256; default from c's alpha) scales every byte.
QGX_EXPORT uint32_t mglReadDecorationColor(uint32_t c, const SSystem::SXMLDocument* pElement);

}  // namespace MirelGL
