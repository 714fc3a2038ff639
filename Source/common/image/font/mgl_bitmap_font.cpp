/*
 * Serves glyphs that were rendered in advance and stored in a chunk file, scaled when the wanted
 * size differs from the stored one. Load reads the face records and leaves the glyph record open,
 * so pixels can be fetched later. A lookup goes from a code to an entry, from there to an offset
 * in the glyph body, and then through a cache of file pages; the cache and the file position are
 * shared under m_cs. SetStyle has to pick a face before GetMetrics can succeed. Reference fonts
 * ask the loader for a glyph and resample it themselves.
 */
#include "common/image/font/mgl_bitmap_font.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLBitmapFontLoader, "MirelGL::MGLBitmapFontLoader",
                      MirelGL::MGLFontObject)
VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLBitmapFontLoader::MGLReferenceFont,
                      "MirelGL::MGLBitmapFontLoader::MGLReferenceFont", MirelGL::MGLFontObject)

namespace MirelGL {

using SSystem::SChunkFile;
using SSystem::SCriticalSectionLock;

namespace {

// Builds the value low byte first, whatever the host's byte order. Each byte is widened to
// uint32_t before its shift, since 0x80 or more shifted by 24 would not fit an int. FF FF FF FF
// gives -1.
int32_t LE32(const uint8_t* p) {
    return static_cast<int32_t>(uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) |
                                (uint32_t{p[3]} << 24));
}

// The bitmap bytes of a glyph, or -1 when its size is out of bounds.
int64_t GlyphBytes(int32_t w, int32_t h, uint32_t nBits) {
    // With the sides and depth limited, the product below stays small: 4096 x 4096 at 32 bits
    // gives 67,108,864 bytes. A side of 0 passes and gives 0 bytes.
    if (w < 0 || h < 0 || w > kBitmapFontMaxGlyphSide || h > kBitmapFontMaxGlyphSide ||
        nBits > 32) {
        return -1;
    }
    return int64_t{w} * h * nBits / 8;
}

}  // namespace

MGLBitmapFontLoader::~MGLBitmapFontLoader() {
    Unload();
}

// m_pFace points into m_faces, so it is cleared with them, and GetMetrics returns 1 until SetStyle
// picks a face again. The stored style, the cache limit and the fill count are kept.
void MGLBitmapFontLoader::Unload() {
    SCriticalSectionLock lock(m_cs);
    for (Face* p : m_faces) {
        delete p;
    }
    m_faces.clear();
    for (Page* p : m_pages) {
        delete p;
    }
    m_pages.clear();
    m_nPages = 0;
    m_pFace = nullptr;
    m_nBodyLength = 0;
    if (m_pChunk != nullptr) {
        m_pChunk->Close();
        delete m_pChunk;
        m_pChunk = nullptr;
    }
}

const MGLBitmapFontLoader::Entry* MGLBitmapFontLoader::Face::Find(uint32_t nCode) const {
    // 0x10041 therefore finds the entry of 0x0041. The search relies on the table being sorted
    // with one slot per code, as ReadFaces leaves it.
    const auto nKey = static_cast<uint16_t>(nCode & 0xFFFF);
    const auto it =
        std::lower_bound(codeTable.begin(), codeTable.end(), nKey,
                         [](const CodeSlot& slot, uint16_t nValue) { return slot.nCode < nValue; });
    if (it == codeTable.end() || it->nCode != nKey) {
        return nullptr;
    }
    return &entries[it->nEntry];
}

int MGLBitmapFontLoader::Load(SSystem::SFileInterface* pFile) {
    // The former font goes first, so a failed Load, even one with a null file, leaves the loader
    // empty.
    Unload();
    if (pFile == nullptr) {
        return 1;
    }
    int nResult = 1;
    {
        SCriticalSectionLock lock(m_cs);
        m_pChunk = new SChunkFile;
        if (m_pChunk->Open(pFile, true, 0, nullptr) != 0) {
            delete m_pChunk;
            m_pChunk = nullptr;
            delete pFile;  // taken over whatever the result
            return 1;
        }
        try {
            nResult = ReadFaces();
        } catch (const std::bad_alloc&) {
            nResult = 1;  // tables too large for the memory at hand
        }
    }
    // Done after the scope above has released m_cs, because Unload takes it too. It frees the
    // faces read before the failure and closes the chunk file.
    if (nResult != 0) {
        Unload();
    }
    return nResult;
}

int MGLBitmapFontLoader::ReadFaces() {
    // Records with other tags are stepped over by the AscendChunk at the end of the loop. Reaching
    // the glyph record is the only way out with 0, so face records have to stand before it.
    for (;;) {
        if (m_pChunk->DescendChunk(nullptr) != 0) {
            return 1;
        }
        const SChunkFile::CHUNK_RECORD* pRecord = m_pChunk->GetCurrentRecord();
        const uint64_t nLength = pRecord != nullptr ? pRecord->m_nLength : 0;
        if (pRecord != nullptr && SChunkFile::MatchChunkId(pRecord->m_tag, "fontgrph")) {
            // There is no AscendChunk here: the record stays open because FillPage seeks in it,
            // with glyph offsets counted from its start.
            m_nBodyLength = std::min<uint64_t>(nLength, m_pChunk->GetLength());
            return 0;
        }
        if (pRecord != nullptr && SChunkFile::MatchChunkId(pRecord->m_tag, "fontentr")) {
            if (m_faces.size() >= kBitmapFontMaxFaces) {
                return 1;
            }
            // The fixed part of a face record: the size at byte 0, the ten template metrics at 8
            // to 47, the bit depth at 52 and the entry count at 56. Bytes 4 to 7 and 48 to 51 are
            // not used.
            uint8_t h[60];
            if (m_pChunk->Read(h, 60) != 60) {
                return 1;
            }
            // Room is made before the face is allocated, so push_back cannot throw and lose it.
            // Once in m_faces, the face is freed by Unload whichever return or exception follows.
            m_faces.reserve(m_faces.size() + 1);
            auto* pFace = new Face{};
            m_faces.push_back(pFace);
            pFace->nSize = LE32(h);
            for (int i = 0; i < 10; ++i) {
                pFace->metrics[i] = LE32(h + 8 + i * 4);
            }
            pFace->nBitsPerPixel = static_cast<uint32_t>(LE32(h + 52));
            const uint32_t n = static_cast<uint32_t>(LE32(h + 56));
            // The count is bounded by the record's bytes.
            const uint64_t nBody = std::min<uint64_t>(nLength, m_pChunk->GetLength());
            // The test against 60 comes first because the subtraction would wrap below it. The
            // product needs 64 bits: a count of 0x20000000 times 8 would be 0 in 32 bits and pass.
            // A body of 76 bytes allows 2 entries.
            if (nBody < 60 || uint64_t{n} * 8 > nBody - 60) {
                return 1;
            }
            std::vector<uint8_t> raw(static_cast<size_t>(n) * 8);
            if (n != 0 &&
                m_pChunk->Read(raw.data(), static_cast<uint32_t>(raw.size())) != raw.size()) {
                return 1;
            }
            pFace->entries.resize(n);
            for (uint32_t i = 0; i < n; ++i) {
                pFace->entries[i].nCode = static_cast<uint32_t>(LE32(&raw[i * 8]));
                pFace->entries[i].nOffset = static_cast<uint32_t>(LE32(&raw[i * 8 + 4]));
                // Codes of 65,536 and above are ignored.
                if (pFace->entries[i].nCode < 65536) {
                    pFace->codeTable.push_back(
                        CodeSlot{static_cast<uint16_t>(pFace->entries[i].nCode), i});
                }
            }
            // Sorted by code, a later entry of a code after an earlier one;
            // the last of each code is kept.
            std::stable_sort(
                pFace->codeTable.begin(), pFace->codeTable.end(),
                [](const CodeSlot& a, const CodeSlot& b) { return a.nCode < b.nCode; });
            // A slot is dropped when its right neighbour has the same code. Codes 65, 66, 65 in
            // entries 0, 1, 2 sort to 65/0, 65/2, 66/1, and 65/2 and 66/1 remain. nKept never
            // passes i, so packing in place overwrites no slot still to be read.
            auto& table = pFace->codeTable;
            size_t nKept = 0;
            for (size_t i = 0; i < table.size(); ++i) {
                if (i + 1 < table.size() && table[i + 1].nCode == table[i].nCode) {
                    continue;
                }
                table[nKept++] = table[i];
            }
            table.resize(nKept);
            table.shrink_to_fit();
        }
        m_pChunk->AscendChunk();
    }
}

const MGLBitmapFontLoader::Face* MGLBitmapFontLoader::NearestFace(int32_t nSize) const {
    const Face* pBest = nullptr;
    double best = 0;
    // Converted to double first, so the lowest int32_t has an absolute value too. A negative size
    // picks the same face as its positive counterpart.
    const double s = std::abs(static_cast<double>(nSize));
    for (const Face* p : m_faces) {
        if (p->nSize <= 0) {
            continue;
        }
        // The distance is relative to the face: for 15, a face of 10 is off by 0.5 and one of 20
        // by 0.25, so 20 wins. On a tie the face read earlier stays.
        const double d = std::fabs(s / p->nSize - 1.0);
        if (pBest == nullptr || d < best) {
            pBest = p;
            best = d;
        }
    }
    return pBest;
}

void MGLBitmapFontLoader::FillPage(Page* pPage, uint32_t nPage) {
    pPage->nPage = nPage;
    // Zeroed because a recycled page still holds its former bytes. When the page starts past the
    // body or the seek fails, it stays cached with nValid 0, and FaceGlyph refuses what it reads
    // from it.
    pPage->data.assign(kBitmapFontPageSize, 0);
    pPage->nValid = 0;
    ++m_nFills;
    const uint64_t nStart = uint64_t{nPage} * kBitmapFontPageSize;
    if (m_pChunk == nullptr || nStart >= m_nBodyLength ||
        m_pChunk->Seek(static_cast<int64_t>(nStart), SSystem::SFILE_SEEK_BEGIN) != nStart) {
        return;
    }
    pPage->nValid = m_pChunk->Read(pPage->data.data(), kBitmapFontPageSize);
}

MGLBitmapFontLoader::Page* MGLBitmapFontLoader::GetPage(uint64_t nOffset) {
    const uint32_t nPage = static_cast<uint32_t>(nOffset >> 16);
    for (auto it = m_pages.begin(); it != m_pages.end(); ++it) {
        if ((*it)->nPage == nPage) {
            Page* p = *it;
            // splice relinks the node without copying it, which keeps the list in order of use for
            // the search from the back below.
            m_pages.splice(m_pages.begin(), m_pages, it);
            ++p->nUseCount;
            return p;
        }
    }
    // At the limit the page unused for longest is refilled under the new number, so m_nPages does
    // not change. Pages with a raised use count are passed over; if no other is left, the cache
    // grows beyond its limit.
    if (m_nPages >= m_nCacheLimit) {
        for (auto it = m_pages.rbegin(); it != m_pages.rend(); ++it) {
            if ((*it)->nUseCount == 0) {
                Page* p = *it;
                // base() of a reverse iterator is the element after the one it shows, hence the
                // std::next before erasing.
                m_pages.erase(std::next(it).base());
                FillPage(p, nPage);
                m_pages.push_front(p);
                ++p->nUseCount;
                return p;
            }
        }
    }
    auto* p = new Page{};
    FillPage(p, nPage);
    m_pages.push_front(p);
    ++m_nPages;
    ++p->nUseCount;
    return p;
}

int MGLBitmapFontLoader::FaceGlyph(const Face* pFace, uint8_t* pBuffer, uint32_t nBufferSize,
                                   MGLGlyphMetrics* pMetrics, uint32_t nCode) {
    if (pFace == nullptr || pMetrics == nullptr) {
        return 1;
    }
    const Entry* pEntry = pFace->Find(nCode);
    if (pEntry == nullptr) {
        return 1;
    }
    const uint64_t nOffset = pEntry->nOffset;
    uint8_t header[20];
    {
        SCriticalSectionLock lock(m_cs);
        // 65,516 + 20 is 65,536, so a header starting any later would run over the page's end.
        // Refusing it lets the copy below take all 20 bytes from one page.
        if ((nOffset & 0xFFFF) > kBitmapFontLastHeaderOffset) {
            return 1;
        }
        Page* pPage = GetPage(nOffset);
        const uint32_t nAt = static_cast<uint32_t>(nOffset & 0xFFFF);
        // Only noted here and tested after the use count is lowered, so that the early return
        // leaves no page held.
        const bool bShort = nAt + 20 > pPage->nValid;
        std::memcpy(header, pPage->data.data() + nAt, 20);
        --pPage->nUseCount;
        if (bShort) {
            return 1;
        }
    }
    int32_t m[10];
    std::memcpy(m, pFace->metrics, sizeof(m));
    // The glyph's header replaces advance, x, y, width and height. Slots 0 to 3 and 5 keep the
    // values of the face's template.
    m[4] = LE32(header);
    m[6] = LE32(header + 4);
    m[7] = LE32(header + 8);
    m[8] = LE32(header + 12);
    m[9] = LE32(header + 16);
    const int64_t nBytes = GlyphBytes(m[8], m[9], pFace->nBitsPerPixel);
    // The whole bitmap has to lie in the body even when only metrics are asked for. The sum is
    // taken in 64 bits and cannot wrap.
    if (nBytes < 0 || nOffset + 20 + static_cast<uint64_t>(nBytes) > m_nBodyLength) {
        return 1;
    }
    std::memcpy(pMetrics, m, sizeof(m));
    if (pBuffer == nullptr) {
        return 0;
    }
    // A buffer smaller than the bitmap gets its leading bytes, and the result is still 0.
    uint64_t nCopy = std::min<uint64_t>(nBufferSize, static_cast<uint64_t>(nBytes));
    uint64_t nFrom = nOffset + 20;
    uint8_t* pOut = pBuffer;
    // A bitmap may span pages: 1,000 bytes from offset 65,000 are copied as 536 and then 464. m_cs
    // is taken anew for each page, so other threads can get in between.
    while (nCopy > 0) {
        SCriticalSectionLock lock(m_cs);
        Page* pPage = GetPage(nFrom);
        const uint32_t nAt = static_cast<uint32_t>(nFrom & 0xFFFF);
        const uint32_t nPart =
            static_cast<uint32_t>(std::min<uint64_t>(nCopy, kBitmapFontPageSize - nAt));
        // A page read short makes the glyph fail (its rest is zeros).
        const bool bShort = nAt + nPart > pPage->nValid;
        std::memcpy(pOut, pPage->data.data() + nAt, nPart);
        --pPage->nUseCount;
        if (bShort) {
            return 1;
        }
        pOut += nPart;
        nFrom += nPart;
        nCopy -= nPart;
    }
    return 0;
}

MGLFontObject* MGLBitmapFontLoader::CreateInstance(const MGLFontStyle* pStyle) {
    // The result of SetStyle is not passed on. Without a style or a usable face the font is still
    // returned, and its GetMetrics gives 1.
    auto* p = new MGLReferenceFont(this);
    p->SetStyle(pStyle);
    return p;
}

int MGLBitmapFontLoader::SetStyle(const MGLFontStyle* pStyle) {
    if (pStyle == nullptr) {
        return 3;
    }
    // The style is stored even when no face is found and the result is 1.
    m_nStyles = pStyle->nStyles;
    m_nSize = pStyle->nSize;
    m_strFace = SSystem::SString(pStyle->strFace != nullptr ? pStyle->strFace : u"");
    m_pFace = NearestFace(pStyle->nSize);
    return m_pFace != nullptr ? 0 : 1;
}

int MGLBitmapFontLoader::GetMetrics(uint8_t* pBuffer, uint32_t nBufferSize,
                                    MGLGlyphMetrics* pMetrics, uint32_t nCode) {
    if (m_pFace == nullptr) {
        return 1;
    }
    return FaceGlyph(m_pFace, pBuffer, nBufferSize, pMetrics, nCode);
}

MGLBitmapFontLoader::MGLReferenceFont::MGLReferenceFont(MGLBitmapFontLoader* pLoader) {
    if (pLoader != nullptr) {
        m_refLoader.SetObject(pLoader);
    }
}

MGLFontObject* MGLBitmapFontLoader::MGLReferenceFont::CreateInstance(const MGLFontStyle* pStyle) {
    MGLBitmapFontLoader* pLoader = m_refLoader.Get();
    if (pLoader == nullptr) {
        auto* p = new MGLFont;
        p->SetStyle(pStyle);
        return p;
    }
    auto* p = new MGLReferenceFont(pLoader);
    p->SetStyle(pStyle);
    return p;
}

int MGLBitmapFontLoader::MGLReferenceFont::SetStyle(const MGLFontStyle* pStyle) {
    MGLBitmapFontLoader* pLoader = m_refLoader.Get();
    if (pLoader == nullptr || pStyle == nullptr) {
        return 1;
    }
    m_pFace = pLoader->NearestFace(pStyle->nSize);
    m_nStyles = pStyle->nStyles;
    m_nSize = pStyle->nSize;
    m_strFace = SSystem::SString(pStyle->strFace != nullptr ? pStyle->strFace : u"");
    return m_pFace != nullptr ? 0 : 1;
}

int MGLBitmapFontLoader::MGLReferenceFont::GetMetrics(uint8_t* pBuffer, uint32_t nBufferSize,
                                                      MGLGlyphMetrics* pMetrics, uint32_t nCode) {
    MGLBitmapFontLoader* pLoader = m_refLoader.Get();
    if (pLoader == nullptr || m_pFace == nullptr || pMetrics == nullptr) {
        return 1;
    }
    const int64_t s = std::abs(int64_t{m_nSize});
    const int64_t a = m_pFace->nSize;
    // Size 0 is served unscaled, which also keeps it from the division by s below. The other
    // divisor, a, is above 0 because NearestFace skips other faces.
    if (s == a || s == 0) {
        return pLoader->FaceGlyph(m_pFace, pBuffer, nBufferSize, pMetrics, nCode);
    }
    MGLGlyphMetrics m{};
    int nResult = pLoader->FaceGlyph(m_pFace, nullptr, 0, &m, nCode);
    if (nResult != 0) {
        return nResult;
    }
    // 8.8 scale and inverse scale.
    const int64_t k = s * 256 / a;
    // For a face of 20 shown at 15, k is 192 (0.75) and j is 341 (about 1.332).
    const int64_t j = a * 256 / s;
    auto scaled = [k](int32_t v) { return static_cast<int32_t>((k * v + 128) >> 8); };
    // The edges are scaled, not the width: left and top round down, right and bottom up, so a
    // partly covered pixel still counts. With k 192, x 1 and width 10, the left is 192 >> 8 = 0
    // and the right (2112 + 255) >> 8 = 9, so w is 9.
    const int64_t kx = k * m.xGlyph;
    const int64_t ky = k * m.yGlyph;
    const int64_t w = ((k * (int64_t{m.xGlyph} + m.widthGlyph) + 255) >> 8) - (kx >> 8);
    const int64_t h = ((k * (int64_t{m.yGlyph} + m.heightGlyph) + 255) >> 8) - (ky >> 8);
    if (w < 0 || h < 0 || w > kBitmapFontMaxGlyphSide || h > kBitmapFontMaxGlyphSide) {
        return 1;
    }
    pMetrics->reserved = m.reserved;
    pMetrics->ascent = scaled(m.ascent);
    pMetrics->descent = scaled(m.descent);
    pMetrics->externalLeading = scaled(m.externalLeading);
    pMetrics->advance = scaled(m.advance);
    pMetrics->height = scaled(m.height);
    pMetrics->xGlyph = static_cast<int32_t>(kx >> 8);
    pMetrics->yGlyph = static_cast<int32_t>(ky >> 8);
    pMetrics->widthGlyph = static_cast<int32_t>(w);
    pMetrics->heightGlyph = static_cast<int32_t>(h);
    if (pBuffer == nullptr) {
        return 0;
    }
    // Unlike the unscaled path, this one refuses a buffer that cannot hold the whole glyph.
    // pMetrics is filled by then.
    if (uint64_t{nBufferSize} < static_cast<uint64_t>(w * h)) {
        return 1;
    }
    // The source: one byte per pixel whatever the face's depth; the work
    // buffer is capped by the glyph side limit.
    const size_t nSource = static_cast<size_t>(m.widthGlyph) * static_cast<size_t>(m.heightGlyph);
    // m_work keeps its memory between calls. No lock guards it, so an instance serves one call at
    // a time.
    m_work.assign(nSource, 0);
    if (pLoader->FaceGlyph(m_pFace, m_work.data(), static_cast<uint32_t>(nSource), &m, nCode) !=
        0) {
        // The metrics were read, so missing pixels give a blank glyph that still advances the
        // text.
        std::memset(pBuffer, 0, static_cast<size_t>(w * h));
        return 0;
    }
    const double t = static_cast<double>(j) / 256.0;
    // The fraction lost when kx and ky were rounded down is how far into the first output pixel
    // the glyph begins. Sampling starts that far before the source's edge, in 16.16 fixed point:
    // with kx 192, fx is 0.75, u0 is -65472 and step is 87296.
    const double fx = static_cast<double>(kx & 0xFF) / 256.0;
    const double fy = static_cast<double>(ky & 0xFF) / 256.0;
    const int64_t u0 = std::llround(-fx * t * 65536.0);
    const int64_t v0 = std::llround(-fy * t * 65536.0);
    const int64_t step = std::llround(t * 65536.0);
    const int32_t sw = m.widthGlyph;
    const int32_t sh = m.heightGlyph;
    // The source inside a border of zeros (and one spare byte), so that the
    // four taps need no bounds checks: a tap outside the glyph box reads the
    // border with the weight of the other tap at 0.
    const int64_t pw = int64_t{sw} + 2;
    std::vector<uint8_t> padded(static_cast<size_t>(pw * (int64_t{sh} + 2) + 1), 0);
    for (int32_t r = 0; r < sh && sw > 0; ++r) {
        std::memcpy(padded.data() + (r + 1) * pw + 1, m_work.data() + int64_t{r} * sw,
                    static_cast<size_t>(sw));
    }
    // Per output column and row: the padded index of the first tap and the
    // weight of the second.
    auto taps = [step](int64_t start, int64_t n, int64_t limit, std::vector<int64_t>& index,
                       std::vector<uint32_t>& weight) {
        index.resize(static_cast<size_t>(n));
        weight.resize(static_cast<size_t>(n));
        for (int64_t o = 0; o < n; ++o) {
            const int64_t u = start + o * step;
            // The shift rounds down: -65472 gives c -1 and weight 0, so only border is read, and
            // the next column at 21824 gives c 0 and weight 85. At c -1 the border is blended with
            // the first pixel, at limit - 1 the last pixel with the border.
            const int64_t c = u >> 16;
            uint32_t f = static_cast<uint32_t>((u >> 8) & 0xFF);
            int64_t i = c + 1;
            if (c < -1 || c >= limit) {
                // Both taps outside: the zero border with the other tap's
                // weight at 0.
                i = 0;
                f = 0;
            }
            index[static_cast<size_t>(o)] = i;
            weight[static_cast<size_t>(o)] = f;
        }
    };
    std::vector<int64_t> colIndex, rowIndex;
    std::vector<uint32_t> colWeight, rowWeight;
    taps(u0, w, sw, colIndex, colWeight);
    taps(v0, h, sh, rowIndex, rowWeight);
    for (int64_t oy = 0; oy < h; ++oy) {
        const uint8_t* top = padded.data() + rowIndex[static_cast<size_t>(oy)] * pw;
        const uint8_t* bottom = top + pw;
        const uint32_t fv = rowWeight[static_cast<size_t>(oy)];
        uint8_t* out = pBuffer + oy * w;
        for (int64_t ox = 0; ox < w; ++ox) {
            const int64_t c = colIndex[static_cast<size_t>(ox)];
            const uint32_t fu = colWeight[static_cast<size_t>(ox)];
            // Blends along the upper and the lower row, then between the two. Each pair of weights
            // adds up to 256, so a full 255 comes out as 255 and nothing exceeds it.
            const uint32_t t = (top[c] * (256 - fu) + top[c + 1] * fu) >> 8;
            const uint32_t b = (bottom[c] * (256 - fu) + bottom[c + 1] * fu) >> 8;
            out[ox] = static_cast<uint8_t>(((256 - fv) * t + fv * b) >> 8);
        }
    }
    return 0;
}

}  // namespace MirelGL
