// Bitmap fonts: a chunk file of pre-rendered glyphs in several sizes
// (faces). The loader keeps the face tables in memory and reads glyph
// bitmaps on demand through a cache of 64 KB pages; registered in the font
// stock it serves every text that asks for its face name. Each style takes
// the face of the nearest size, and the loader's instances (reference fonts)
// scale that face's glyphs to the size asked for. The file is untrusted:
// counts, codes, offsets and glyph sizes are bounded by the file's records.
#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include "common/image/font/mgl_font.h"
#include "common/system/s_chunk_file.h"
#include "common/system/s_object.h"
#include "common/system/s_string.h"
#include "common/system/s_synchronism.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

// Page size of the glyph cache, and the last glyph-header position in a page.
constexpr uint32_t kBitmapFontPageSize = 65536;
constexpr uint32_t kBitmapFontLastHeaderOffset = 65516;
// Default cache limit in pages.
constexpr uint32_t kBitmapFontDefaultCachePages = 64;
// The largest glyph bitmap side read or scaled to.
constexpr int32_t kBitmapFontMaxGlyphSide = 4096;
// The most faces a file may hold; a file with more is refused.
constexpr uint32_t kBitmapFontMaxFaces = 1024;

class QGX_EXPORT MGLBitmapFontLoader : public MGLFontObject {
    VSL_DECLARE_DYNAMIC(MGLBitmapFontLoader)
public:
    struct Entry {
        uint32_t nCode;
        uint32_t nOffset;
    };
    struct CodeSlot {
        uint16_t nCode;
        uint32_t nEntry;  // index in entries
    };
    struct Face {
        int32_t nSize;
        int32_t metrics[10];  // the template, in the order of MGLGlyphMetrics
        uint32_t nBitsPerPixel;
        std::vector<Entry> entries;
        // One slot per code present (below 65,536), sorted by code; of
        // entries with the same code the last one is kept.
        std::vector<CodeSlot> codeTable;
        // The entry of a code (its low 16 bits), or null.
        const Entry* Find(uint32_t nCode) const;
    };

    class QGX_EXPORT MGLReferenceFont : public MGLFontObject {
        VSL_DECLARE_DYNAMIC(MGLReferenceFont)
    public:
        explicit MGLReferenceFont(MGLBitmapFontLoader* pLoader = nullptr);
        ~MGLReferenceFont() override = default;

        // A reference font on the same loader; an MGLFont once it is gone.
        MGLFontObject* CreateInstance(const MGLFontStyle* pStyle) override;
        int SetStyle(const MGLFontStyle* pStyle) override;
        // The face's glyph, scaled when the sizes differ.
        int GetMetrics(uint8_t* pBuffer, uint32_t nBufferSize, MGLGlyphMetrics* pMetrics,
                       uint32_t nCode) override;

        SSystem::SSmartReference<MGLBitmapFontLoader> m_refLoader;
        const Face* m_pFace = nullptr;
        uint32_t m_nStyles = 0;
        int32_t m_nSize = 0;
        SSystem::SString m_strFace;
        std::vector<uint8_t> m_work;
    };

    MGLBitmapFontLoader() = default;
    ~MGLBitmapFontLoader() override;

    // Reads the face tables of a chunk file; takes the file over. 0 or 1
    // (also for more than kBitmapFontMaxFaces faces, and when memory for the
    // tables cannot be had).
    int Load(SSystem::SFileInterface* pFile);
    void Unload();
    void SetCacheLimit(uint32_t nPages) { m_nCacheLimit = nPages < 2 ? 2 : nPages; }
    uint32_t GetCacheLimit() const { return m_nCacheLimit; }

    MGLFontObject* CreateInstance(const MGLFontStyle* pStyle) override;
    int SetStyle(const MGLFontStyle* pStyle) override;
    // The selected face's glyph, unscaled.
    int GetMetrics(uint8_t* pBuffer, uint32_t nBufferSize, MGLGlyphMetrics* pMetrics,
                   uint32_t nCode) override;

    // The face of the nearest size (faces of size 0 or less are skipped).
    const Face* NearestFace(int32_t nSize) const;
    // A face's glyph, unscaled; 1 for a code without glyph or a glyph that
    // does not lie in the body.
    int FaceGlyph(const Face* pFace, uint8_t* pBuffer, uint32_t nBufferSize,
                  MGLGlyphMetrics* pMetrics, uint32_t nCode);

    uint32_t GetFaceCount() const { return static_cast<uint32_t>(m_faces.size()); }
    uint32_t GetCachedPageCount() const { return m_nPages; }
    // Counts of page fills (file reads), for tests.
    uint64_t GetPageFillCount() const { return m_nFills; }

private:
    struct Page {
        uint32_t nPage;
        int32_t nUseCount;
        uint32_t nValid;  // bytes actually read; the rest is zero
        std::vector<uint8_t> data;
    };
    // Under m_cs: the page holding the offset, its use count raised.
    Page* GetPage(uint64_t nOffset);
    // Under m_cs, the chunk file open: reads the face records; 0 when the
    // glyph record was reached.
    int ReadFaces();
    void FillPage(Page* pPage, uint32_t nPage);

    SSystem::SCriticalSection m_cs;
    SSystem::SChunkFile* m_pChunk = nullptr;
    std::vector<Face*> m_faces;
    uint32_t m_nPages = 0;
    uint32_t m_nCacheLimit = kBitmapFontDefaultCachePages;
    std::list<Page*> m_pages;  // most recently used first
    uint32_t m_nStyles = 0;
    int32_t m_nSize = 0;
    SSystem::SString m_strFace;
    const Face* m_pFace = nullptr;
    uint64_t m_nBodyLength = 0;
    uint64_t m_nFills = 0;
};

}  // namespace MirelGL
