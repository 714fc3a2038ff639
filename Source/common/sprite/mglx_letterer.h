// The letterer: turns a UTF-16 string into positioned glyph images through
// a font object. It breaks lines inside a writable rectangle (line-start
// prohibition, Latin hyphenation, tab stops, horizontal or vertical
// writing, fixed or proportional pitch), aligns each line, colours the
// glyphs and gives them a border and a shadow, and can merge them into one
// image. The lettering context (where and how to write) and the lettering
// decoration (colours, border, shadow) travel with every text user.
#pragma once

#include <cstdint>
#include <vector>

#include "common/base/vsl_object.h"
#include "common/image/font/mgl_font.h"
#include "common/image/mgl_geometry.h"
#include "common/image/mgl_image_buffer.h"
#include "common/system/s_file_interface.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class MGLImageObject;

// The default set of characters that must not begin a line.
QGX_EXPORT extern const char16_t g_wszLetteringProhibition[];

// Alignment types of a line.
enum : uint16_t {
    letterAlignStart = 0,
    letterAlignEnd = 1,
    letterAlignCenter = 2,
    letterAlignJustify = 3,
};

// The longest border a decoration draws, in pixels.
constexpr uint32_t kLetteringMaxBorder = 64;
// The farthest a shadow is drawn from its glyph, in pixels along each axis.
constexpr int32_t kLetteringMaxShadowOffset = 1024;

// Where and how to write. Binary form: 72 bytes (WriteBinary).
struct QGX_EXPORT MGLLetteringContext {
    MGLPoint ptPen = {0, 0};
    MGLBoundRect rectWritable = {0, 0, -1, -1};  // right and bottom inclusive
    uint16_t typeAlignment = letterAlignStart;
    uint16_t flagVertical = 0;     // bit 0: columns from right to left
    int32_t pitchChar = 0;         // 0: each glyph's own advance
    int32_t offsetChar = 0;        // added to each step of the width test
    int32_t scalePitch = 0x10000;  // 16.16 factor of the width test
    int32_t offsetWideNarrow = 0;
    int32_t offsetNarrowWide = 0;
    int32_t pitchTab = 0;   // 0 or less: automatic
    int32_t pitchLine = 0;  // 0: the tallest (widest) glyph met so far
    int32_t widthIndent = 0;
    uint32_t minHyphening = 7;  // 0: never hyphenate
    uint32_t maxProhibition = 3;
    const char16_t* strProhibition = g_wszLetteringProhibition;  // not owned

    static constexpr uint32_t kBinarySize = 72;
    // Little-endian; a zero word stands for the prohibition set.
    void ToBinary(uint8_t* pBytes) const;
    // Reads everything but the prohibition set, which stays as it is.
    void FromBinary(const uint8_t* pBytes);
    // 0, or 1 when the stream takes or gives fewer bytes.
    int Write(SSystem::SFileInterface* pFile) const;
    int Read(SSystem::SFileInterface* pFile);
};

// Colours, border and shadow of glyphs. 28 bytes.
struct MGLLetteringDecoration {
    enum : uint32_t {
        flagShadow = 1,
        flagBorder = 2,
    };
    uint32_t nFlags = 0;
    uint32_t rgbaBody = 0xFFFFFFFF;  // premultiplied ARGB multiplied into the glyph
    uint32_t widthBorder = 0;
    uint32_t rgbaBorder = 0;
    uint32_t rgbaShadow = 0;
    MGLPoint ptShadow = {0, 0};
};
static_assert(sizeof(MGLLetteringDecoration) == 28);

class QGX_EXPORT MGLLetterer : public VSLObject {
    VSL_DECLARE_DYNAMIC(MGLLetterer)
public:
    struct Glyph {
        MGLImageBuffer* pImage;    // owned by the letterer; null for blanks
        int32_t xPos, yPos;        // the cell's top-left, set when the line is aligned
        int32_t xOrigin, yOrigin;  // the image's top-left relative to the cell
        int32_t xAdvance, yAdvance;
        uint32_t wch;
    };

    MGLLetterer() = default;
    ~MGLLetterer() override;
    MGLLetterer(const MGLLetterer&) = delete;
    MGLLetterer& operator=(const MGLLetterer&) = delete;

    // Appends a glyph per character (and per inserted hyphen), breaks and
    // aligns lines and moves the context's pen; the number of characters
    // consumed (the text's length when everything fit).
    virtual uint32_t Layout(MGLFontObject* pFont, MGLLetteringContext* pContext,
                            const char16_t* pwszText);
    // DecorateGlyph on count glyphs from the first (negative: to the end).
    virtual int DecorateRange(const MGLLetteringDecoration* pDecoration, uint32_t iFirst,
                              int32_t nCount);
    // Merges every glyph image into one 32-bit image held by one glyph; 1
    // when there is nothing to merge or the image cannot be made.
    virtual int Flatten();
    // Releases the glyphs from the index on.
    virtual void Truncate(uint32_t iFirst);
    // Fills one glyph from the font; the work bytes are a reusable buffer.
    virtual void PrepareGlyph(MGLFontObject* pFont, Glyph* pGlyph, std::vector<uint8_t>& work,
                              uint32_t wch);
    // Renders one decorated character into the target; 0.
    virtual int DrawCharacter(MGLImageObject* pTarget, MGLPoint* pOrigin, int32_t* pAdvance,
                              MGLFontObject* pFont, const MGLLetteringDecoration* pDecoration,
                              uint32_t wch);
    // Positions the glyphs of one line from the context's pen.
    virtual void AlignLine(MGLLetteringContext* pContext, uint32_t nType, uint32_t iFirst,
                           uint32_t nCount);
    // Colours one glyph and adds its shadow and border.
    virtual void DecorateGlyph(const MGLLetteringDecoration* pDecoration, Glyph* pGlyph);
    // Replaces an 8-bit grey image by its 32-bit ARGB form (coverage g
    // becomes the premultiplied white (g, g, g, g)).
    virtual void ConvertToARGB(MGLImageBuffer** ppImage);
    virtual void FillBody(const MGLLetteringDecoration* pDecoration, MGLImageBuffer* pImage,
                          MGLPoint* pOrigin, MGLPoint* pAdvance);
    virtual void FillBorder(const MGLLetteringDecoration* pDecoration, MGLImageBuffer* pImage,
                            MGLPoint* pOrigin, MGLPoint* pAdvance);
    virtual void FillShadow(const MGLLetteringDecoration* pDecoration, MGLImageBuffer* pImage,
                            MGLPoint* pOrigin, MGLPoint* pAdvance);

    // Layout ends, as in a full box, after the line in which the glyphs
    // with images reach this count (UINT32_MAX, the default: no limit).
    // A user that keeps only so many glyphs need not lay out the rest.
    void SetInkedGlyphLimit(uint32_t nLimit) { m_nInkLimit = nLimit; }

    uint32_t GetGlyphCount() const { return static_cast<uint32_t>(m_glyphs.size()); }
    Glyph* GetGlyph(uint32_t i) { return i < m_glyphs.size() ? &m_glyphs[i] : nullptr; }
    // The union of the glyph cells (moved by their origins); (0, 0, 0, 0)
    // without glyphs.
    void GetBounds(MGLRect* pRect) const;
    // Glyph 0 with a private, decorated copy of its image (the caller owns
    // it); 1 without glyph 0.
    int CopyDecoratedGlyph(Glyph* pGlyph, const MGLLetteringDecoration* pDecoration);

protected:
    std::vector<Glyph> m_glyphs;
    uint32_t m_nInkLimit = UINT32_MAX;
};

// A new cleared 32-bit ARGB buffer, or null.
QGX_EXPORT MGLImageBuffer* mglCreateLetteringImage(int64_t nWidth, int64_t nHeight);
// The union of two inclusive rectangles.
QGX_EXPORT MGLBoundRect mglUnionBoundRect(const MGLBoundRect& a, const MGLBoundRect& b);

}  // namespace MirelGL
