// Font objects: for a style (face name, size, style flags) and a character
// they give the glyph's metrics and an 8-bit coverage bitmap. MGLFont is the
// proxy everyone holds: it takes a face from the process-wide font stock
// (bitmap fonts registered by name) or else makes a system font; the
// process-wide remap table renames faces ("Default", "FixedDefault") before
// they reach the system. MGLWindowsFont renders through the platform's font
// service.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "common/system/s_array.h"
#include "common/system/s_object.h"
#include "common/system/s_sort_array.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace Platform {
class FontFace;
}

namespace MirelGL {

class MGLImageObject;

// Style flags.
enum : uint32_t {
    styleItalic = 0x1,
    styleBold = 0x2,
    styleNoSmooth = 0x10000,
};

struct MGLFontStyle {
    uint32_t nStyles = 0;
    int32_t nSize = 16;
    const char16_t* strFace = u"Default";  // not owned
};

// Filled by GetMetrics; read by programs as 40 bytes.
struct MGLGlyphMetrics {
    int32_t reserved;
    int32_t ascent;
    int32_t descent;
    int32_t externalLeading;
    int32_t advance;
    int32_t height;
    int32_t xGlyph;  // bitmap left from the pen position
    int32_t yGlyph;  // bitmap top from the cell's top
    int32_t widthGlyph;
    int32_t heightGlyph;
};
static_assert(sizeof(MGLGlyphMetrics) == 40);

class QGX_EXPORT MGLFontObject : public SSystem::SObject {
    VSL_DECLARE_DYNAMIC(MGLFontObject)
public:
    MGLFontObject() = default;
    ~MGLFontObject() override = default;
    MGLFontObject(const MGLFontObject&) = delete;
    MGLFontObject& operator=(const MGLFontObject&) = delete;

    // A new font object set to the style, owned by the caller.
    virtual MGLFontObject* CreateInstance(const MGLFontStyle* pStyle) = 0;
    // 0 on success.
    virtual int SetStyle(const MGLFontStyle* pStyle) = 0;
    // The character's metrics and (with a buffer) its coverage bitmap,
    // widthGlyph x heightGlyph bytes, rows top-down; 0 on success.
    virtual int GetMetrics(uint8_t* pBuffer, uint32_t nBufferSize, MGLGlyphMetrics* pMetrics,
                           uint32_t nCode) = 0;

    // Draws the glyph into the image as a 32-bit ARGB picture of its box:
    // each channel of the colour times (coverage + 1) >> 8.
    int DrawGlyphImage(MGLImageObject* pImage, MGLGlyphMetrics* pMetrics, uint32_t nCode,
                       uint32_t nColor);
};

using MGLFontRemapTable = SSystem::SStrSortObjectArray<SSystem::SString>;
using MGLFontStockTable = SSystem::SStrSortObjectArray<MGLFontObject>;

class QGX_EXPORT MGLFont : public MGLFontObject {
public:
    QGX_EXPORT static VSLRuntimeClass m_RuntimeClass;
    const VSLRuntimeClass* GetRuntimeClass() const override;
    const char* GetClassName() const override;
    // Answers for the proxy's own kinds, then asks the held object.
    bool IsKindOf(const VSLRuntimeClass* pClass) const override;
    void* DynamicCast(const VSLRuntimeClass* pClass) override;

    MGLFont() = default;
    ~MGLFont() override;

    MGLFontObject* CreateInstance(const MGLFontStyle* pStyle) override;
    int SetStyle(const MGLFontStyle* pStyle) override;
    int GetMetrics(uint8_t* pBuffer, uint32_t nBufferSize, MGLGlyphMetrics* pMetrics,
                   uint32_t nCode) override;

    // The remap table: face name -> replacement.
    static void AddFontRemap(const char16_t* pwszFace, const char16_t* pwszReplacement);
    // Follows the remap table from the face; stops at a name without entry,
    // at a name met before, or after 16 steps.
    static SSystem::SString RemapFaceName(const char16_t* pwszFace);
    // Registers a font object under a face name; the table owns it.
    static void AddFontStock(const char16_t* pwszFace, MGLFontObject* pFont);
    // Installed families, then remap names, then stock names.
    static void EnumerateFonts(SSystem::SObjectArray<SSystem::SString>& list);

    static MGLFontStockTable* m_pFontStock;
    static MGLFontRemapTable* m_pFontRemap;

    MGLFontObject* m_pFont = nullptr;
    bool m_fOwned = false;
};

// Steps RemapFaceName takes at most.
constexpr int kFontRemapMaxSteps = 16;

class QGX_EXPORT MGLWindowsFont : public MGLFontObject {
    VSL_DECLARE_DYNAMIC(MGLWindowsFont)
public:
    MGLWindowsFont() = default;
    ~MGLWindowsFont() override;

    MGLFontObject* CreateInstance(const MGLFontStyle* pStyle) override;
    // Opens the face the system picks for the style; 1 when it has none.
    int SetStyle(const MGLFontStyle* pStyle) override;
    int GetMetrics(uint8_t* pBuffer, uint32_t nBufferSize, MGLGlyphMetrics* pMetrics,
                   uint32_t nCode) override;

    // The face name asked of the system (UTF-8, at most 31 bytes).
    const std::vector<char>& GetRequestedFace() const { return m_faceName; }
    int32_t GetRequestedSize() const { return m_nRequestedSize; }
    uint32_t GetRequestedWeight() const { return m_nWeight; }
    bool GetRequestedItalic() const { return m_fItalic; }
    Platform::FontFace* GetFace() const { return m_pFace; }

    // Each font keeps the glyphs it has drawn, up to kMaxCachedGlyphs
    // characters, as coverage bytes with their placement: a character is
    // looked up once, without a lock, and rendered (under the font's lock)
    // only the first time. Glyphs beyond the bound are rendered on every
    // call. Several threads may ask one font for glyphs at once; SetStyle,
    // ClearGlyphCache and the destructor need the font to themselves.
    static constexpr uint32_t kMaxCachedGlyphs = 4096;
    // Drops every kept glyph (the next calls render again).
    void ClearGlyphCache();
    uint32_t GetCachedGlyphCount() const;

    // The platform word the character path is chosen by (tests force it);
    // 0 reads the system's.
    static uint32_t m_nPlatformOverride;

private:
    struct GlyphCache;
    struct CachedGlyph;
    int FillGlyph(uint8_t* pBuffer, uint32_t nBufferSize, MGLGlyphMetrics* pMetrics,
                  uint32_t nChar);

    Platform::FontFace* m_pFace = nullptr;
    GlyphCache* m_pGlyphs = nullptr;
    // The kept glyphs' table now in use (read without a lock; null: none).
    std::atomic<const std::atomic<uint64_t>*> m_pGlyphTable{nullptr};
    int32_t m_ascent = 0, m_descent = 0, m_height = 0, m_externalLeading = 0;
    bool m_fSmooth = true;
    std::vector<char> m_faceName;
    int32_t m_nRequestedSize = 0;
    uint32_t m_nWeight = 0;
    bool m_fItalic = false;
};

// A grey level of 0 to 64 as a coverage byte: min(255, g * 255 / 63).
constexpr uint8_t mglGrayLevelToCoverage(uint32_t g) {
    const uint32_t v = g * 255 / 63;
    return static_cast<uint8_t>(v > 255 ? 255 : v);
}

}  // namespace MirelGL
