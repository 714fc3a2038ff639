#include "common/sprite/mglx_letterer.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "common/image/mgl_image_object.h"
#include "common/image/mgl_pixel_functions.h"

VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLLetterer, "MirelGL::MGLLetterer", VSLObject)

namespace MirelGL {

const char16_t g_wszLetteringProhibition[] =
    u",.!?;:)]，．、。！？；：」】）〕｝〉》』ぁぃぅぇぉっゃゅょァィゥェォッャュョー～";

namespace {

// Character classes of the layout.
enum LettererClass { kLettererClassNone, kLettererClassNarrow, kLettererClassWide };

LettererClass LettererClassOf(uint32_t wch) {
    if (wch >= 0x100) {
        return kLettererClassWide;
    }
    if (wch >= 0x21) {
        return kLettererClassNarrow;
    }
    return kLettererClassNone;
}

bool LettererIsLatin(uint32_t wch) {
    return (wch >= u'A' && wch <= u'Z') || (wch >= u'a' && wch <= u'z');
}

bool LettererIsProhibited(const char16_t* pwszSet, uint32_t wch) {
    if (pwszSet == nullptr) {
        return false;
    }
    for (; *pwszSet != 0; ++pwszSet) {
        if (*pwszSet == wch) {
            return true;
        }
    }
    return false;
}

int32_t LettererSaturate(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

void LettererPutWord(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t LettererGetWord(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

MGLImageBuffer* LettererCreateGray(int32_t nWidth, int32_t nHeight) {
    MGLImageBufferInfo info;
    mglInitImageBufferInfo(&info);
    info.format = formatGray;
    info.depth = 8;
    info.width = nWidth;
    info.height = nHeight;
    info.pitchPixel = 1;
    info.pitchLine = nWidth;
    return mglCreateImageBuffer(&info, 0);
}

// A grey glyph image turned a quarter clockwise, or null: the pixel at
// (x, y) of the turned image is the source's (y, height - 1 - x).
MGLImageBuffer* LettererTurnClockwise(const MGLImageBuffer* pSource) {
    MGLImageBuffer* pTurned = LettererCreateGray(pSource->height, pSource->width);
    if (pTurned == nullptr) {
        return nullptr;
    }
    for (int32_t y = 0; y < pTurned->height; ++y) {
        uint8_t* pOut = pTurned->pImage + static_cast<ptrdiff_t>(y) * pTurned->pitchLine;
        for (int32_t x = 0; x < pTurned->width; ++x) {
            pOut[x] =
                pSource
                    ->pImage[static_cast<ptrdiff_t>(pSource->height - 1 - x) * pSource->pitchLine +
                             static_cast<ptrdiff_t>(y) * pSource->pitchPixel];
        }
    }
    return pTurned;
}

// A private copy of a buffer (same description), or null.
MGLImageBuffer* LettererCopyImage(const MGLImageBuffer* pSource) {
    MGLImageBufferInfo info;
    mglCopyImageBufferInfo(&info, pSource);
    info.pitchLine = 0;
    MGLImageBuffer* pCopy = mglCreateImageBuffer(&info, 0);
    if (pCopy != nullptr) {
        mglCopyImageBuffer(pCopy, pSource, 0, 0, nullptr);
    }
    return pCopy;
}

// The vertical presentation form of a character that vertical writing
// turns (punctuation and brackets drawn upright in a column); 0 for the rest.
uint32_t LettererVerticalForm(uint32_t wch) {
    static const uint16_t kForms[][2] = {
        {0x2013, 0xFE32}, {0x2014, 0xFE31}, {0x2015, 0xFE31}, {0x2025, 0xFE30}, {0x2026, 0xFE19},
        {0x3001, 0xFE11}, {0x3002, 0xFE12}, {0x3008, 0xFE3F}, {0x3009, 0xFE40}, {0x300A, 0xFE3D},
        {0x300B, 0xFE3E}, {0x300C, 0xFE41}, {0x300D, 0xFE42}, {0x300E, 0xFE43}, {0x300F, 0xFE44},
        {0x3010, 0xFE3B}, {0x3011, 0xFE3C}, {0x3014, 0xFE39}, {0x3015, 0xFE3A}, {0x3016, 0xFE17},
        {0x3017, 0xFE18}, {0xFF01, 0xFE15}, {0xFF08, 0xFE35}, {0xFF09, 0xFE36}, {0xFF0C, 0xFE10},
        {0xFF1A, 0xFE13}, {0xFF1B, 0xFE14}, {0xFF1F, 0xFE16}, {0xFF3B, 0xFE47}, {0xFF3D, 0xFE48},
        {0xFF3F, 0xFE33}, {0xFF5B, 0xFE37}, {0xFF5D, 0xFE38},
    };
    for (const auto& form : kForms) {
        if (form[0] == wch) {
            return form[1];
        }
    }
    return 0;
}

// Marks that sit at the bottom left of a horizontal cell and at the top
// right of a vertical one: moved there when the font has no vertical form.
bool LettererIsVerticalShiftMark(uint32_t wch) {
    return wch == 0x3001 || wch == 0x3002 || wch == 0xFF0C || wch == 0xFF0E;
}

// Marks drawn along the line: turned a quarter clockwise in a column.
bool LettererIsVerticalTurnMark(uint32_t wch) {
    return wch == 0x30FC || wch == 0x301C || wch == 0xFF5E;
}

// The step along the line a character takes in the width test.
int64_t LettererStep(const MGLLetteringContext* pContext, int32_t nAdvance) {
    const int64_t nPitch = pContext->pitchChar != 0 ? pContext->pitchChar : nAdvance;
    return ((nPitch * static_cast<int64_t>(pContext->scalePitch)) >> 16) + pContext->offsetChar;
}

// The border's coverage: the 32-bit glyph placed at (b, b) of the cleared
// 32-bit border image, then grown b times. Each step adds to every byte the
// same byte of its four neighbours (saturating at 255); the first step
// starts from nothing, later ones from the previous step. Bytes of each
// channel grow on their own, so a channel is grown in a plane of its own
// (once when every channel is alike, as in glyphs), and each step touches
// only the glyph's box grown by that step: nothing lies outside it.
void LettererGrowBorder(MGLImageBuffer* pBorder, const MGLImageBuffer* pGlyph, int64_t b) {
    const int64_t w = pGlyph->width;
    const int64_t h = pGlyph->height;
    // Planes with a zero frame of one byte, so that neighbours never leave them.
    const int64_t pw = w + 2 * b + 2;
    const int64_t ph = h + 2 * b + 2;
    const auto glyphByte = [pGlyph](int64_t x, int64_t y, int c) {
        return pGlyph->pImage[y * pGlyph->pitchLine + 4 * x + c];
    };
    bool bAlike = true;
    for (int64_t y = 0; y < h && bAlike; ++y) {
        for (int64_t x = 0; x < w && bAlike; ++x) {
            const uint8_t v = glyphByte(x, y, 0);
            bAlike = glyphByte(x, y, 1) == v && glyphByte(x, y, 2) == v && glyphByte(x, y, 3) == v;
        }
    }
    std::vector<uint8_t> cur(static_cast<size_t>(pw * ph));
    std::vector<uint8_t> next(cur.size());
    for (int c = 0; c < 4; ++c) {
        if (c == 0 || !bAlike) {
            std::fill(cur.begin(), cur.end(), uint8_t{0});
            std::fill(next.begin(), next.end(), uint8_t{0});
            for (int64_t y = 0; y < h; ++y) {
                for (int64_t x = 0; x < w; ++x) {
                    cur[static_cast<size_t>((y + b + 1) * pw + x + b + 1)] = glyphByte(x, y, c);
                }
            }
            for (int64_t s = 0; s < b; ++s) {
                // the box grown by s + 1, in plane coordinates
                const int64_t x0 = b - s, x1 = b + 1 + w + s + 1;
                const int64_t y0 = b - s, y1 = b + 1 + h + s + 1;
                const bool bSelf = s != 0;
                for (int64_t y = y0; y < y1; ++y) {
                    const uint8_t* pRow = cur.data() + y * pw;
                    uint8_t* pOut = next.data() + y * pw;
                    int64_t x = x0;
                    // Sixteen bytes at a time: saturating adds of bytes give
                    // the saturated sum.
                    for (; x + 16 <= x1; x += 16) {
                        const auto load = [](const uint8_t* p) {
                            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
                        };
                        __m128i v = _mm_adds_epu8(load(pRow + x - 1), load(pRow + x + 1));
                        v = _mm_adds_epu8(v, load(pRow + x - pw));
                        v = _mm_adds_epu8(v, load(pRow + x + pw));
                        if (bSelf) {
                            v = _mm_adds_epu8(v, load(pRow + x));
                        }
                        _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut + x), v);
                    }
                    for (; x < x1; ++x) {
                        const int v = (bSelf ? pRow[x] : 0) + pRow[x - 1] + pRow[x + 1] +
                                      pRow[x - pw] + pRow[x + pw];
                        pOut[x] = static_cast<uint8_t>(v < 255 ? v : 255);
                    }
                }
                cur.swap(next);
            }
        }
        for (int64_t y = 0; y < h + 2 * b; ++y) {
            uint8_t* pOut = pBorder->pImage + y * pBorder->pitchLine + c;
            const uint8_t* pIn = cur.data() + (y + 1) * pw + 1;
            for (int64_t x = 0; x < w + 2 * b; ++x) {
                pOut[4 * x] = pIn[x];
            }
        }
    }
}

}  // namespace

// ------------------------------------------------------------ records

void MGLLetteringContext::ToBinary(uint8_t* pBytes) const {
    LettererPutWord(pBytes + 0, static_cast<uint32_t>(ptPen.x));
    LettererPutWord(pBytes + 4, static_cast<uint32_t>(ptPen.y));
    LettererPutWord(pBytes + 8, static_cast<uint32_t>(rectWritable.left));
    LettererPutWord(pBytes + 12, static_cast<uint32_t>(rectWritable.top));
    LettererPutWord(pBytes + 16, static_cast<uint32_t>(rectWritable.right));
    LettererPutWord(pBytes + 20, static_cast<uint32_t>(rectWritable.bottom));
    LettererPutWord(pBytes + 24, static_cast<uint32_t>(typeAlignment) |
                                     (static_cast<uint32_t>(flagVertical) << 16));
    const int32_t words[] = {pitchChar,        offsetChar, scalePitch, offsetWideNarrow,
                             offsetNarrowWide, pitchTab,   pitchLine,  widthIndent};
    for (uint32_t i = 0; i < 8; ++i) {
        LettererPutWord(pBytes + 28 + 4 * i, static_cast<uint32_t>(words[i]));
    }
    LettererPutWord(pBytes + 60, minHyphening);
    LettererPutWord(pBytes + 64, maxProhibition);
    LettererPutWord(pBytes + 68, 0);
}

void MGLLetteringContext::FromBinary(const uint8_t* pBytes) {
    ptPen.x = static_cast<int32_t>(LettererGetWord(pBytes + 0));
    ptPen.y = static_cast<int32_t>(LettererGetWord(pBytes + 4));
    rectWritable.left = static_cast<int32_t>(LettererGetWord(pBytes + 8));
    rectWritable.top = static_cast<int32_t>(LettererGetWord(pBytes + 12));
    rectWritable.right = static_cast<int32_t>(LettererGetWord(pBytes + 16));
    rectWritable.bottom = static_cast<int32_t>(LettererGetWord(pBytes + 20));
    const uint32_t nTypes = LettererGetWord(pBytes + 24);
    typeAlignment = static_cast<uint16_t>(nTypes);
    flagVertical = static_cast<uint16_t>(nTypes >> 16);
    int32_t* words[] = {&pitchChar,        &offsetChar, &scalePitch, &offsetWideNarrow,
                        &offsetNarrowWide, &pitchTab,   &pitchLine,  &widthIndent};
    for (uint32_t i = 0; i < 8; ++i) {
        *words[i] = static_cast<int32_t>(LettererGetWord(pBytes + 28 + 4 * i));
    }
    minHyphening = LettererGetWord(pBytes + 60);
    maxProhibition = LettererGetWord(pBytes + 64);
}

int MGLLetteringContext::Write(SSystem::SFileInterface* pFile) const {
    uint8_t bytes[kBinarySize];
    ToBinary(bytes);
    return pFile->Write(bytes, kBinarySize) == kBinarySize ? 0 : 1;
}

int MGLLetteringContext::Read(SSystem::SFileInterface* pFile) {
    uint8_t bytes[kBinarySize];
    if (pFile->Read(bytes, kBinarySize) != kBinarySize) {
        return 1;
    }
    FromBinary(bytes);
    return 0;
}

MGLImageBuffer* mglCreateLetteringImage(int64_t nWidth, int64_t nHeight) {
    if (nWidth <= 0 || nHeight <= 0 || nWidth > MGL_IMAGE_MAX_SIDE ||
        nHeight > MGL_IMAGE_MAX_SIDE) {
        return nullptr;
    }
    MGLImageBufferInfo info;
    mglInitImageBufferInfo(&info);
    info.format = formatARGB;
    info.depth = 32;
    info.width = static_cast<int32_t>(nWidth);
    info.height = static_cast<int32_t>(nHeight);
    info.pitchPixel = 4;
    info.pitchLine = static_cast<int32_t>(nWidth * 4);
    MGLImageBuffer* pBuffer = mglCreateImageBuffer(&info, 0);
    if (pBuffer != nullptr) {
        const uint32_t nZero = 0;
        mglFillImageBuffer(pBuffer, &nZero, nullptr);
    }
    return pBuffer;
}

MGLBoundRect mglUnionBoundRect(const MGLBoundRect& a, const MGLBoundRect& b) {
    return MGLBoundRect{std::min(a.left, b.left), std::min(a.top, b.top),
                        std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
}

// ------------------------------------------------------------ letterer

namespace {

// A glyph of vertical writing: the font's vertical presentation form of the
// character when it has one (the glyph keeps the text's character);
// otherwise the horizontal glyph, with a full stop or comma moved from the
// bottom left of its cell to the top right, and a long-vowel mark or a wave
// dash turned a quarter clockwise about the cell's centre.
void LettererPrepareVertical(MGLLetterer& letterer, MGLFontObject* pFont,
                             MGLLetterer::Glyph* pGlyph, std::vector<uint8_t>& work, uint32_t wch) {
    const uint32_t nForm = LettererVerticalForm(wch);
    if (nForm != 0 && pFont != nullptr) {
        MGLGlyphMetrics metrics = {};
        MGLGlyphMetrics question = {};
        const bool bForm =
            pFont->GetMetrics(nullptr, 0, &metrics, nForm) == 0 &&
            (metrics.advance > 0 || (metrics.widthGlyph > 0 && metrics.heightGlyph > 0));
        // A font that draws the form as "?" (a narrow font, where the form
        // has no Shift-JIS code) has no form either.
        const bool bQuestion = bForm && pFont->GetMetrics(nullptr, 0, &question, u'?') == 0 &&
                               std::memcmp(&question, &metrics, sizeof(metrics)) == 0;
        if (bForm && !bQuestion) {
            letterer.PrepareGlyph(pFont, pGlyph, work, nForm);
            pGlyph->wch = wch;
            return;
        }
    }
    letterer.PrepareGlyph(pFont, pGlyph, work, wch);
    if (pGlyph->pImage == nullptr) {
        return;
    }
    if (LettererIsVerticalShiftMark(wch)) {
        const int64_t d = (int64_t{pGlyph->xAdvance} * 5 + 4) / 8;
        pGlyph->xOrigin = LettererSaturate(pGlyph->xOrigin + d);
        pGlyph->yOrigin = LettererSaturate(pGlyph->yOrigin - d);
    } else if (LettererIsVerticalTurnMark(wch)) {
        MGLImageBuffer* pTurned = LettererTurnClockwise(pGlyph->pImage);
        if (pTurned == nullptr) {
            return;
        }
        // About the cell's centre (cx, cy): x' = cx + cy - y0 - h, y' = cy - cx + x0.
        const int64_t xAdv = pGlyph->xAdvance;
        const int64_t yAdv = pGlyph->yAdvance;
        const int64_t x0 = pGlyph->xOrigin;
        const int64_t y0 = pGlyph->yOrigin;
        const int64_t h = pGlyph->pImage->height;
        pGlyph->xOrigin = LettererSaturate((xAdv + yAdv - 2 * y0 - 2 * h) >> 1);
        pGlyph->yOrigin = LettererSaturate(((yAdv - xAdv) >> 1) + x0);
        mglReleaseImageBuffer(pGlyph->pImage);
        pGlyph->pImage = pTurned;
    }
}

// Where a glyph's ink lies along the line, from its cell's start: [first, end).
// False for a glyph without image.
bool LettererInkAlong(const MGLLetterer::Glyph& g, bool bVertical, int64_t* pFirst, int64_t* pEnd) {
    if (g.pImage == nullptr) {
        return false;
    }
    *pFirst = bVertical ? g.yOrigin : g.xOrigin;
    *pEnd = *pFirst + (bVertical ? g.pImage->height : g.pImage->width);
    return true;
}

}  // namespace

MGLLetterer::~MGLLetterer() {
    Truncate(0);
}

void MGLLetterer::Truncate(uint32_t iFirst) {
    for (size_t i = iFirst; i < m_glyphs.size(); ++i) {
        if (m_glyphs[i].pImage != nullptr) {
            mglReleaseImageBuffer(m_glyphs[i].pImage);
        }
    }
    if (iFirst < m_glyphs.size()) {
        m_glyphs.resize(iFirst);
    }
}

void MGLLetterer::PrepareGlyph(MGLFontObject* pFont, Glyph* pGlyph, std::vector<uint8_t>& work,
                               uint32_t wch) {
    if (pGlyph->pImage != nullptr) {
        mglReleaseImageBuffer(pGlyph->pImage);
        pGlyph->pImage = nullptr;
    }
    pGlyph->wch = wch;
    pGlyph->xAdvance = 0;
    pGlyph->yAdvance = 0;
    if (pFont == nullptr) {
        return;
    }
    MGLGlyphMetrics metrics = {};
    if (pFont->GetMetrics(nullptr, 0, &metrics, wch) != 0) {
        return;
    }
    pGlyph->xOrigin = metrics.xGlyph;
    pGlyph->yOrigin = metrics.yGlyph;
    pGlyph->xAdvance = metrics.advance;
    pGlyph->yAdvance = metrics.height;
    if (wch <= 0x20 || wch == 0x3000 || metrics.widthGlyph <= 0 || metrics.heightGlyph <= 0 ||
        metrics.widthGlyph > MGL_IMAGE_MAX_SIDE || metrics.heightGlyph > MGL_IMAGE_MAX_SIDE) {
        return;
    }
    const int32_t nWidth = metrics.widthGlyph;
    const int32_t nHeight = metrics.heightGlyph;
    const size_t nBytes = static_cast<size_t>(nWidth) * static_cast<size_t>(nHeight);
    if (nBytes > 0xFFFFFFFFu) {
        return;
    }
    if (work.size() < nBytes) {
        work.resize(nBytes);
    }
    MGLGlyphMetrics bitmapMetrics = metrics;
    if (pFont->GetMetrics(work.data(), static_cast<uint32_t>(nBytes), &bitmapMetrics, wch) != 0) {
        return;
    }
    MGLImageBuffer* pImage = LettererCreateGray(nWidth, nHeight);
    if (pImage == nullptr) {
        return;
    }
    for (int32_t y = 0; y < nHeight; ++y) {
        std::memcpy(pImage->pImage + static_cast<ptrdiff_t>(y) * pImage->pitchLine,
                    work.data() + static_cast<size_t>(y) * nWidth, static_cast<size_t>(nWidth));
    }
    pGlyph->pImage = pImage;
}

uint32_t MGLLetterer::Layout(MGLFontObject* pFont, MGLLetteringContext* pContext,
                             const char16_t* pwszText) {
    if (pwszText == nullptr || pwszText[0] == 0 || pContext == nullptr) {
        return 0;
    }
    uint32_t n = 0;
    while (pwszText[n] != 0) {
        ++n;
    }
    const uint32_t base = static_cast<uint32_t>(m_glyphs.size());
    m_glyphs.resize(static_cast<size_t>(base) + n, Glyph{});
    std::vector<uint8_t> work;

    const bool bVertical = (pContext->flagVertical & 1) != 0;
    const MGLBoundRect& rect = pContext->rectWritable;
    const int64_t nLineStart = bVertical ? rect.top : rect.left;
    const int64_t e = bVertical ? rect.bottom : rect.right;
    int64_t p = bVertical ? pContext->ptPen.y : pContext->ptPen.x;
    uint32_t nHyphens = 0;  // inserted so far, all before the current line
    uint32_t L = 0;
    LettererClass prevClass = kLettererClassNone;
    int32_t maxX = 0;
    int32_t maxY = 0;
    // The start of the last line that placed nothing: a line that starts
    // again at the same character and position would place nothing again.
    uint32_t iEmptyLine = UINT32_MAX;
    int64_t pEmptyLine = 0;
    int64_t pLine = p;  // where the current line started

    auto alongOf = [bVertical](Glyph& g) -> int32_t& {
        return bVertical ? g.yAdvance : g.xAdvance;
    };

    // Slots from here on have never been prepared (they are still Glyph{}):
    // a hyphen moves only the prepared glyphs after it, not the rest of a
    // long text.
    size_t iUnprepared = base;
    // Glyphs with images in the lines ended so far (counted under a limit).
    uint64_t nInked = 0;

    uint32_t i = 0;
    while (i < n) {
        Glyph* pGlyph = &m_glyphs[base + i + nHyphens];
        const uint32_t wch = pwszText[i];
        if (bVertical) {
            LettererPrepareVertical(*this, pFont, pGlyph, work, wch);
        } else {
            PrepareGlyph(pFont, pGlyph, work, wch);
        }
        iUnprepared = std::max<size_t>(iUnprepared, size_t{base} + i + nHyphens + 1);
        maxX = std::max(maxX, pGlyph->xAdvance);
        maxY = std::max(maxY, pGlyph->yAdvance);

        uint32_t k = 0;  // the character that begins the next line
        bool bBroken = false;
        bool bHyphen = false;
        bool bCarried = false;  // a prohibited character took the one before it along
        uint32_t nBlanks = 0;   // blanks that end the line with no width
        if (wch == 10) {
            pGlyph->xAdvance = 0;
            pGlyph->yAdvance = 0;
            k = i + 1;
        } else if (wch == 9) {
            const int64_t d = p - nLineStart;
            int64_t t = 64;
            if (pContext->pitchTab > 0) {
                t = pContext->pitchTab;
            } else if (pContext->pitchChar > 0) {
                t = 4 * (static_cast<int64_t>(pContext->pitchChar) + pContext->offsetChar);
            }
            if (t <= 0) {
                t = 64;  // an offset that cancels the pitch gives no stops of its own
            }
            const int64_t s = nLineStart + (d / t + 1) * t;
            alongOf(*pGlyph) = LettererSaturate(s - p);
            p = s;
            prevClass = kLettererClassNone;
            ++i;
            continue;
        } else {
            const int64_t step = LettererStep(pContext, alongOf(*pGlyph));
            const LettererClass cls = LettererClassOf(wch);
            if (i > L) {
                Glyph& prev = m_glyphs[base + i + nHyphens - 1];
                if (cls == kLettererClassWide && prevClass == kLettererClassNarrow) {
                    alongOf(prev) =
                        LettererSaturate(int64_t{alongOf(prev)} + pContext->offsetNarrowWide);
                    p += pContext->offsetNarrowWide;
                } else if (cls == kLettererClassNarrow && prevClass == kLettererClassWide) {
                    alongOf(prev) =
                        LettererSaturate(int64_t{alongOf(prev)} + pContext->offsetWideNarrow);
                    p += pContext->offsetWideNarrow;
                }
            }
            prevClass = cls;
            // The cell must fit, and so must the glyph's ink (a glyph may
            // draw past its advance), but for the line's first character,
            // which is placed whatever its ink.
            int64_t inkFirst = 0;
            int64_t inkEnd = 0;
            const bool bInkFits = i == L ||
                                  !LettererInkAlong(*pGlyph, bVertical, &inkFirst, &inkEnd) ||
                                  p + inkEnd <= e + 1;
            if (p + step <= e && bInkFits) {
                p += step;
                ++i;
                continue;
            }
            bBroken = true;
            k = i;
            if (LettererIsProhibited(pContext->strProhibition, wch)) {
                // The character before a run of prohibited characters goes to
                // the next line with the run; a run as long as maxProhibition
                // begins the next line itself, so that no more than
                // maxProhibition characters are carried. 0 and 1 carry
                // exactly one character.
                uint32_t j = 1;
                if (pContext->maxProhibition > 1) {
                    while (i >= j && i - j > L + 1) {
                        if (!LettererIsProhibited(pContext->strProhibition, pwszText[i - j])) {
                            break;
                        }
                        if (j + 1 >= pContext->maxProhibition) {
                            break;  // i - j is the run's first carried character
                        }
                        ++j;
                    }
                }
                // The carried characters begin the next line even when that
                // leaves this one empty (one character fitted in front of the
                // prohibited one): a prohibited character never begins a
                // line because the line is narrow. The next line starts at
                // the same character, so a line too narrow for the pair ends
                // the layout there, as a glyph too wide for it does.
                k = i >= j ? std::max(i - j, L) : L;
                bCarried = true;
            } else if (pContext->minHyphening != 0 && LettererIsLatin(wch)) {
                uint32_t j = 1;
                while (j < pContext->minHyphening && i >= j && i - j > L + 1) {
                    if (!LettererIsLatin(pwszText[i - j])) {
                        break;
                    }
                    ++j;
                }
                if (j < pContext->minHyphening || j < 3) {
                    // The word moves whole, with the character in front of
                    // it; but one that must not begin a line (the full stop
                    // of "。ABC") already fits here, so it stays.
                    k = i >= j ? i - j : 0;
                    if (k > L && !LettererIsLatin(pwszText[k]) &&
                        LettererIsProhibited(pContext->strProhibition, pwszText[k])) {
                        ++k;
                    }
                    // A word that begins the line would not fit the next one
                    // either: moved whole, every line would keep one letter.
                    // It is broken where it overflows instead.
                    bool bWordBeginsLine = true;
                    for (uint32_t m = L; m < i && bWordBeginsLine; ++m) {
                        bWordBeginsLine = LettererIsLatin(pwszText[m]);
                    }
                    if (bWordBeginsLine) {
                        k = i;
                    }
                } else {
                    Glyph hyphen = {};
                    PrepareGlyph(pFont, &hyphen, work, u'-');
                    const int64_t hstep = LettererStep(pContext, alongOf(hyphen));
                    k = p + hstep > e ? i - 1 : i;
                    const size_t iAt = size_t{base} + k + nHyphens;
                    m_glyphs.push_back(Glyph{});
                    std::move_backward(m_glyphs.begin() + static_cast<ptrdiff_t>(iAt),
                                       m_glyphs.begin() + static_cast<ptrdiff_t>(iUnprepared),
                                       m_glyphs.begin() + static_cast<ptrdiff_t>(iUnprepared + 1));
                    m_glyphs[iAt] = hyphen;
                    ++iUnprepared;
                    bHyphen = true;
                }
            }
            // A break can never reach back into the previous line, nor leave
            // the line empty while it holds a character that fits (but for
            // the carried pair above).
            if (k <= L && !bHyphen && !bCarried) {
                k = i;
            }
            // Blanks where the line breaks end this line, taking no room,
            // instead of beginning the next: a line never begins with a
            // breaking space, and a justified line ends at its last letter.
            if (!bHyphen && !bCarried) {
                while (k < n && pwszText[k] == u' ') {
                    Glyph& blank = m_glyphs[base + k + nHyphens];
                    if (k > i) {  // a blank after the one that broke the line
                        PrepareGlyph(pFont, &blank, work, u' ');
                        iUnprepared =
                            std::max<size_t>(iUnprepared, size_t{base} + k + nHyphens + 1);
                    }
                    blank.xAdvance = 0;
                    blank.yAdvance = 0;
                    ++k;
                    ++nBlanks;
                }
            }
        }

        // End the line [L, k); trailing blanks stand where its last glyph ends.
        const uint32_t iFirstGlyph = base + L + nHyphens;
        const uint32_t nCount = (k - L) + (bHyphen ? 1u : 0u);
        if (nCount > nBlanks) {
            AlignLine(pContext, bBroken ? letterAlignJustify : pContext->typeAlignment, iFirstGlyph,
                      nCount - nBlanks);
        }
        for (uint32_t b = nCount - nBlanks; b < nCount; ++b) {
            m_glyphs[iFirstGlyph + b].xPos = pContext->ptPen.x;
            m_glyphs[iFirstGlyph + b].yPos = pContext->ptPen.y;
        }
        if (bHyphen) {
            ++nHyphens;
        }
        const int64_t nPitchLine = pContext->pitchLine;
        const int64_t nNatural =
            nPitchLine != 0 ? nPitchLine : static_cast<int64_t>(bVertical ? maxX : maxY);
        // A line always moves on by at least one pixel.
        const int64_t nAdvance = std::max<int64_t>(1, nNatural);
        bool bStop = false;
        if (!bVertical) {
            pContext->ptPen.x = rect.left;
            pContext->ptPen.y = LettererSaturate(int64_t{pContext->ptPen.y} + nAdvance);
            if (bBroken) {
                pContext->ptPen.x = LettererSaturate(int64_t{rect.left} + pContext->widthIndent);
            }
            p = pContext->ptPen.x;
            bStop = int64_t{pContext->ptPen.y} - 1 + nPitchLine > rect.bottom;
        } else {
            pContext->ptPen.x = LettererSaturate(int64_t{pContext->ptPen.x} - nAdvance);
            pContext->ptPen.y = rect.top;
            if (bBroken) {
                pContext->ptPen.y = LettererSaturate(int64_t{rect.top} + pContext->widthIndent);
            }
            p = pContext->ptPen.y;
            bStop = int64_t{pContext->ptPen.x} + nPitchLine < rect.left;
        }
        if (m_nInkLimit != UINT32_MAX) {
            for (uint32_t g = iFirstGlyph; g < iFirstGlyph + nCount && g < m_glyphs.size(); ++g) {
                nInked += m_glyphs[g].pImage != nullptr ? 1u : 0u;
            }
            bStop = bStop || nInked >= m_nInkLimit;
        }
        if (nCount == 0 && !bStop) {
            if (nNatural <= 0) {
                // Nothing placed and no line height (a font without metrics,
                // a negative pitch): the lines would never reach the end.
                bStop = true;
            } else if (iEmptyLine == L && pEmptyLine == pLine) {
                // A second empty line at the same place: every further line
                // would be this one again, one pitch on, until the end of the
                // rectangle stops the layout. Go there at once.
                if (!bVertical) {
                    const int64_t nRoom = int64_t{rect.bottom} + 1 - nPitchLine - pContext->ptPen.y;
                    pContext->ptPen.y = LettererSaturate(int64_t{pContext->ptPen.y} +
                                                         (nRoom / nAdvance + 1) * nAdvance);
                } else {
                    const int64_t nRoom = int64_t{pContext->ptPen.x} + nPitchLine - rect.left;
                    pContext->ptPen.x = LettererSaturate(int64_t{pContext->ptPen.x} -
                                                         (nRoom / nAdvance + 1) * nAdvance);
                }
                bStop = true;
            }
            iEmptyLine = L;
            pEmptyLine = p;
        }
        if (bStop) {
            Truncate(base + k + nHyphens);
            return k;
        }
        prevClass = kLettererClassNone;
        L = k;
        i = k;
        pLine = p;
    }
    if (L < n) {
        AlignLine(pContext, pContext->typeAlignment, base + L + nHyphens, n - L);
    }
    return n;
}

void MGLLetterer::AlignLine(MGLLetteringContext* pContext, uint32_t nType, uint32_t iFirst,
                            uint32_t nCount) {
    if (nCount == 0 || iFirst >= m_glyphs.size()) {
        return;
    }
    nCount = static_cast<uint32_t>(std::min<size_t>(nCount, m_glyphs.size() - iFirst));
    const bool bVertical = (pContext->flagVertical & 1) != 0;
    Glyph* pLine = &m_glyphs[iFirst];
    int64_t S = 0;
    int64_t C = 0;
    if (pContext->pitchChar != 0) {
        S = static_cast<int64_t>(pContext->pitchChar) * nCount;
    } else {
        for (uint32_t k = 0; k < nCount; ++k) {
            S += bVertical ? pLine[k].yAdvance : pLine[k].xAdvance;
            C = std::max<int64_t>(C, bVertical ? pLine[k].xAdvance : pLine[k].yAdvance);
        }
    }
    if (!bVertical && C < pContext->pitchLine) {
        const int64_t D = pContext->pitchLine - C;
        for (uint32_t k = 0; k < nCount; ++k) {
            pLine[k].yOrigin = LettererSaturate(int64_t{pLine[k].yOrigin} + D - (D >> 2));
        }
    }
    // Ink that reaches before the line's start (U) or past its end (O), with
    // the glyphs at their natural places: the line is placed so that it
    // stays inside the rectangle too.
    int64_t U = 0;
    int64_t O = 0;
    {
        int64_t run = 0;
        for (uint32_t k = 0; k < nCount; ++k) {
            int64_t first = 0;
            int64_t last = 0;
            if (LettererInkAlong(pLine[k], bVertical, &first, &last)) {
                U = std::max(U, -(run + first));
                O = std::max(O, run + last - S);
            }
            run += pContext->pitchChar != 0 ? pContext->pitchChar
                                            : (bVertical ? pLine[k].yAdvance : pLine[k].xAdvance);
        }
    }
    int64_t pen = bVertical ? pContext->ptPen.y : pContext->ptPen.x;
    const int64_t end = bVertical ? pContext->rectWritable.bottom : pContext->rectWritable.right;
    int64_t X = 0;
    if (nType == letterAlignEnd) {
        // The last cell ends at the edge; ink one pixel past it still fits.
        pen = end - S - std::max<int64_t>(0, O - 1);
    } else if (nType == letterAlignCenter) {
        pen += U + (end - pen + 1 - S - U - O) / 2;
    } else if (nType == letterAlignJustify && pContext->pitchChar == 0) {
        const int64_t nSpare = end - pen - S + 1;
        pen += U;
        X = end - pen - S + 1 - O;
        if (X < 0 && nSpare >= 0) {
            X = 0;
        }
    } else {
        pen += U;
    }
    for (uint32_t k = 0; k < nCount; ++k) {
        Glyph& g = pLine[k];
        if (bVertical) {
            g.xPos = pContext->ptPen.x;
            g.yPos = LettererSaturate(pen);
        } else {
            g.xPos = LettererSaturate(pen);
            g.yPos = pContext->ptPen.y;
        }
        int64_t gap = 0;
        if (X != 0 && k < nCount - 1) {
            const int64_t m = nCount - 1;
            gap = (k * X + X) / m - (k * X) / m;
        }
        if (pContext->pitchChar != 0) {
            pen += pContext->pitchChar;
        } else {
            pen += (bVertical ? g.yAdvance : g.xAdvance) + gap;
        }
    }
    if (bVertical) {
        pContext->ptPen.y = LettererSaturate(pen);
    } else {
        pContext->ptPen.x = LettererSaturate(pen);
    }
}

void MGLLetterer::ConvertToARGB(MGLImageBuffer** ppImage) {
    MGLImageBuffer* pGray = *ppImage;
    if (pGray == nullptr || (pGray->format & formatTypeMask) != formatGray || pGray->depth != 8) {
        return;
    }
    MGLImageBuffer* pArgb = mglCreateLetteringImage(pGray->width, pGray->height);
    if (pArgb == nullptr) {
        return;
    }
    for (int32_t y = 0; y < pGray->height; ++y) {
        const uint8_t* pSrc = pGray->pImage + static_cast<ptrdiff_t>(y) * pGray->pitchLine;
        uint8_t* pDst = pArgb->pImage + static_cast<ptrdiff_t>(y) * pArgb->pitchLine;
        for (int32_t x = 0; x < pGray->width; ++x) {
            const uint8_t g = pSrc[static_cast<ptrdiff_t>(x) * pGray->pitchPixel];
            pDst[4 * x + 0] = g;
            pDst[4 * x + 1] = g;
            pDst[4 * x + 2] = g;
            pDst[4 * x + 3] = g;
        }
    }
    mglReleaseImageBuffer(pGray);
    *ppImage = pArgb;
}

void MGLLetterer::FillBody(const MGLLetteringDecoration* pDecoration, MGLImageBuffer* pImage,
                           MGLPoint*, MGLPoint*) {
    mglFillImageBuffer(pImage, &pDecoration->rgbaBody, nullptr);
}

void MGLLetterer::FillBorder(const MGLLetteringDecoration* pDecoration, MGLImageBuffer* pImage,
                             MGLPoint*, MGLPoint*) {
    mglFillImageBuffer(pImage, &pDecoration->rgbaBorder, nullptr);
}

void MGLLetterer::FillShadow(const MGLLetteringDecoration* pDecoration, MGLImageBuffer* pImage,
                             MGLPoint*, MGLPoint*) {
    mglFillImageBuffer(pImage, &pDecoration->rgbaShadow, nullptr);
}

void MGLLetterer::DecorateGlyph(const MGLLetteringDecoration* pDecoration, Glyph* pGlyph) {
    if (pGlyph->pImage == nullptr) {
        return;
    }
    ConvertToARGB(&pGlyph->pImage);
    if (pDecoration->rgbaBody == 0xFFFFFFFF && pDecoration->nFlags == 0) {
        return;
    }
    MGLImageBuffer* pGlyphImage = pGlyph->pImage;
    const int32_t w = pGlyphImage->width;
    const int32_t h = pGlyphImage->height;
    MGLPoint ptOrigin = {pGlyph->xOrigin, pGlyph->yOrigin};
    MGLPoint ptAdvance = {pGlyph->xAdvance, pGlyph->yAdvance};
    MGLImageBuffer* pBody = mglCreateLetteringImage(w, h);
    if (pBody == nullptr) {
        return;
    }
    FillBody(pDecoration, pBody, &ptOrigin, &ptAdvance);
    if (pDecoration->nFlags == 0) {
        mglMultiplierBlendImageBuffer(pGlyphImage, pBody, 0, 0, nullptr);
        mglReleaseImageBuffer(pBody);
        return;
    }
    mglMultiplierBlendImageBuffer(pBody, pGlyphImage, 0, 0, nullptr);
    const bool bShadow = (pDecoration->nFlags & MGLLetteringDecoration::flagShadow) != 0;
    const bool bBorder = (pDecoration->nFlags & MGLLetteringDecoration::flagBorder) != 0;
    // Styles and markup give the border width: a wider one would only cost.
    const int64_t nBorder = std::min<uint32_t>(pDecoration->widthBorder, kLetteringMaxBorder);
    // A shadow far from its glyph only costs memory: held to 1,024 pixels.
    const int64_t sx = std::clamp<int64_t>(pDecoration->ptShadow.x, -kLetteringMaxShadowOffset,
                                           kLetteringMaxShadowOffset);
    const int64_t sy = std::clamp<int64_t>(pDecoration->ptShadow.y, -kLetteringMaxShadowOffset,
                                           kLetteringMaxShadowOffset);
    int64_t x0 = 0, y0 = 0, x1 = w - 1, y1 = h - 1;
    if (bShadow) {
        x0 = std::min<int64_t>(x0, sx);
        y0 = std::min<int64_t>(y0, sy);
        x1 = std::max<int64_t>(x1, sx + w - 1);
        y1 = std::max<int64_t>(y1, sy + h - 1);
    }
    if (bBorder) {
        x0 = std::min<int64_t>(x0, -nBorder);
        y0 = std::min<int64_t>(y0, -nBorder);
        x1 = std::max<int64_t>(x1, w - 1 + nBorder);
        y1 = std::max<int64_t>(y1, h - 1 + nBorder);
    }
    MGLImageBuffer* pResult = mglCreateLetteringImage(x1 - x0 + 1, y1 - y0 + 1);
    if (pResult == nullptr) {
        mglReleaseImageBuffer(pBody);
        return;
    }
    if (bShadow) {
        MGLImageBuffer* pShadow = mglCreateLetteringImage(w, h);
        if (pShadow != nullptr) {
            FillShadow(pDecoration, pShadow, &ptOrigin, &ptAdvance);
            mglMultiplierBlendImageBuffer(pShadow, pGlyphImage, 0, 0, nullptr);
            mglBlendImageBuffer(pResult, pShadow, static_cast<int32_t>(sx - x0),
                                static_cast<int32_t>(sy - y0), nullptr);
            mglReleaseImageBuffer(pShadow);
        }
    }
    if (bBorder) {
        // The grown glyph never leaves the glyph's box grown by the border,
        // so the border images need only that box, not the shadow's room.
        const int64_t bw = w + 2 * nBorder;
        const int64_t bh = h + 2 * nBorder;
        MGLImageBuffer* pA = mglCreateLetteringImage(bw, bh);
        MGLImageBuffer* pB = mglCreateLetteringImage(bw, bh);
        if (pA != nullptr && pB != nullptr) {
            if (pGlyphImage->depth == 32 && pGlyphImage->pitchPixel == 4) {
                LettererGrowBorder(pB, pGlyphImage, nBorder);
                if (nBorder > 0) {
                    mglCopyImageBuffer(pA, pB, 0, 0, nullptr);  // as the steps leave it
                }
            } else {
                mglAdditionalBlendImageBuffer(pB, pGlyphImage, static_cast<int32_t>(nBorder),
                                              static_cast<int32_t>(nBorder), nullptr);
                for (int64_t s = 0; s < nBorder; ++s) {
                    mglAdditionalBlendImageBuffer(pA, pB, -1, 0, nullptr);
                    mglAdditionalBlendImageBuffer(pA, pB, 1, 0, nullptr);
                    mglAdditionalBlendImageBuffer(pA, pB, 0, -1, nullptr);
                    mglAdditionalBlendImageBuffer(pA, pB, 0, 1, nullptr);
                    mglCopyImageBuffer(pB, pA, 0, 0, nullptr);
                }
            }
            FillBorder(pDecoration, pA, &ptOrigin, &ptAdvance);
            mglMultiplierBlendImageBuffer(pA, pB, 0, 0, nullptr);
            mglBlendImageBuffer(pResult, pA, static_cast<int32_t>(-nBorder - x0),
                                static_cast<int32_t>(-nBorder - y0), nullptr);
        }
        if (pA != nullptr) {
            mglReleaseImageBuffer(pA);
        }
        if (pB != nullptr) {
            mglReleaseImageBuffer(pB);
        }
    }
    mglBlendImageBuffer(pResult, pBody, static_cast<int32_t>(-x0), static_cast<int32_t>(-y0),
                        nullptr);
    mglReleaseImageBuffer(pBody);
    mglReleaseImageBuffer(pGlyph->pImage);
    pGlyph->pImage = pResult;
}

int MGLLetterer::DecorateRange(const MGLLetteringDecoration* pDecoration, uint32_t iFirst,
                               int32_t nCount) {
    size_t iEnd = m_glyphs.size();
    if (nCount >= 0) {
        iEnd = std::min<size_t>(iEnd, static_cast<size_t>(iFirst) + static_cast<uint32_t>(nCount));
    }
    for (size_t i = iFirst; i < iEnd; ++i) {
        if (m_glyphs[i].pImage != nullptr) {
            DecorateGlyph(pDecoration, &m_glyphs[i]);
        }
    }
    return 0;
}

int MGLLetterer::Flatten() {
    bool bAny = false;
    int64_t ux0 = 0, uy0 = 0, ux1 = 0, uy1 = 0;  // images, exclusive right and bottom
    int64_t cx0 = 0, cy0 = 0, cx1 = 0, cy1 = 0;  // cells
    for (const Glyph& g : m_glyphs) {
        if (g.pImage == nullptr) {
            continue;
        }
        const int64_t ix = int64_t{g.xPos} + g.xOrigin;
        const int64_t iy = int64_t{g.yPos} + g.yOrigin;
        const int64_t ix1 = ix + g.pImage->width;
        const int64_t iy1 = iy + g.pImage->height;
        const int64_t gx1 = int64_t{g.xPos} + g.xAdvance;
        const int64_t gy1 = int64_t{g.yPos} + g.yAdvance;
        if (!bAny) {
            ux0 = ix, uy0 = iy, ux1 = ix1, uy1 = iy1;
            cx0 = g.xPos, cy0 = g.yPos, cx1 = gx1, cy1 = gy1;
            bAny = true;
            continue;
        }
        ux0 = std::min(ux0, ix), uy0 = std::min(uy0, iy);
        ux1 = std::max(ux1, ix1), uy1 = std::max(uy1, iy1);
        cx0 = std::min<int64_t>(cx0, g.xPos), cy0 = std::min<int64_t>(cy0, g.yPos);
        cx1 = std::max(cx1, gx1), cy1 = std::max(cy1, gy1);
    }
    if (!bAny) {
        Truncate(0);
        return 1;
    }
    MGLImageBuffer* pMerged = mglCreateLetteringImage(ux1 - ux0, uy1 - uy0);
    if (pMerged == nullptr) {
        return 1;
    }
    for (Glyph& g : m_glyphs) {
        if (g.pImage == nullptr) {
            continue;
        }
        ConvertToARGB(&g.pImage);
        mglBlendImageBuffer(pMerged, g.pImage,
                            static_cast<int32_t>(int64_t{g.xPos} + g.xOrigin - ux0),
                            static_cast<int32_t>(int64_t{g.yPos} + g.yOrigin - uy0), nullptr);
    }
    Truncate(0);
    Glyph merged = {};
    merged.pImage = pMerged;
    merged.xPos = LettererSaturate(cx0);
    merged.yPos = LettererSaturate(cy0);
    merged.xOrigin = LettererSaturate(ux0 - cx0);
    merged.yOrigin = LettererSaturate(uy0 - cy0);
    merged.xAdvance = LettererSaturate(cx1 - cx0);
    merged.yAdvance = LettererSaturate(cy1 - cy0);
    m_glyphs.push_back(merged);
    return 0;
}

void MGLLetterer::GetBounds(MGLRect* pRect) const {
    if (m_glyphs.empty()) {
        *pRect = MGLRect{0, 0, 0, 0};
        return;
    }
    int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool bFirst = true;
    for (const Glyph& g : m_glyphs) {
        const int64_t gx = int64_t{g.xPos} + g.xOrigin;
        const int64_t gy = int64_t{g.yPos} + g.yOrigin;
        const int64_t gx1 = gx + g.xAdvance;
        const int64_t gy1 = gy + g.yAdvance;
        if (bFirst) {
            x0 = gx, y0 = gy, x1 = gx1, y1 = gy1;
            bFirst = false;
            continue;
        }
        x0 = std::min(x0, gx), y0 = std::min(y0, gy);
        x1 = std::max(x1, gx1), y1 = std::max(y1, gy1);
    }
    *pRect = MGLRect{LettererSaturate(x0), LettererSaturate(y0), LettererSaturate(x1 - x0),
                     LettererSaturate(y1 - y0)};
}

int MGLLetterer::CopyDecoratedGlyph(Glyph* pGlyph, const MGLLetteringDecoration* pDecoration) {
    if (m_glyphs.empty()) {
        return 1;
    }
    *pGlyph = m_glyphs[0];
    if (pGlyph->pImage != nullptr) {
        pGlyph->pImage = LettererCopyImage(m_glyphs[0].pImage);
        DecorateGlyph(pDecoration, pGlyph);
    }
    return 0;
}

int MGLLetterer::DrawCharacter(MGLImageObject* pTarget, MGLPoint* pOrigin, int32_t* pAdvance,
                               MGLFontObject* pFont, const MGLLetteringDecoration* pDecoration,
                               uint32_t wch) {
    Glyph glyph = {};
    std::vector<uint8_t> work;
    PrepareGlyph(pFont, &glyph, work, wch);
    DecorateGlyph(pDecoration, &glyph);
    if (pOrigin != nullptr) {
        *pOrigin = MGLPoint{glyph.xOrigin, glyph.yOrigin};
    }
    if (pAdvance != nullptr) {
        *pAdvance = glyph.xAdvance;
    }
    if (glyph.pImage != nullptr) {
        if (pTarget != nullptr) {
            MGLImageBufferInfo info;
            mglCopyImageBufferInfo(&info, glyph.pImage);
            if (pTarget->CreateBuffer(&info, 0, 1, 0) == 0) {
                pTarget->CopyFromImageBuffer(glyph.pImage);
            }
        }
        mglReleaseImageBuffer(glyph.pImage);
    }
    return 0;
}

}  // namespace MirelGL
