/*
 * Keeps a rectangle's size and colour in the sprite and mirrors them into a drawer object, which
 * paints, measures and hit-tests from its own copy. The copy constructor, Load and the two partial
 * setters end in SetRectStyle, the one place here that writes both copies, under the sprite's
 * lock. Save and Load append a fixed 12-byte little-endian record to the base sprite's record, so
 * the two must change together. The affine point mapping at the end is independent of the sprite
 * and uses SSE2 when source and destination permit it.
 */
#include "common/sprite/mglx_sprite_rectangle.h"

#include <emmintrin.h>

VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLSpriteRectangle, "MirelGL::MGLSpriteRectangle",
                      MirelGL::MGLSprite)
VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLSpriteRectangle::MGLRectDrawer,
                      "MirelGL::MGLSpriteRectangle::MGLRectDrawer", MirelGL::MGLSpriteDrawer)

namespace MirelGL {

// Initialising these two constants runs the registration during static initialisation; the values
// themselves are not read here.
const bool g_bSpriteRectangleRegistered = MGLRegisterObjectClass<MGLSpriteRectangle>();
const bool g_bRectDrawerRegistered = MGLRegisterObjectClass<MGLSpriteRectangle::MGLRectDrawer>();

namespace {

// Lowest byte first whatever the processor's byte order: 0x11223344 is stored as 44 33 22 11.
void RectanglePutWord(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// The casts to unsigned come before the shifts because a byte of 0x80 or more moved up by 24 would
// not fit a signed int.
uint32_t RectangleGetWord(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

int MGLSpriteRectangle::MGLRectDrawer::Draw(MGLPaintContextInterface* pContext,
                                            const MGLPaintParam& param, MGLImageObject* pImage) {
    if (pImage != nullptr) {
        pContext->DrawImage(param, pImage, nullptr);
    }
    int32_t x = param.ptPaint.x;
    int32_t y = param.ptPaint.y;
    // Fixed positions carry 16 fraction bits, which the shift drops: 0x00018000 (1.5) paints at 1.
    if ((param.nFlags & paintFixedPosition) != 0) {
        x >>= 16;
        y >>= 16;
    }
    uint32_t color = m_color;
    // With an affine the transparency travels with the pushed transformation and the colour stays
    // as it is. Scaling the colour here as well would fade it twice.
    if (param.pAffine != nullptr) {
        pContext->PushTransformation();
        pContext->AddTransformation(*param.pAffine, param.nTransparency);
    } else {
        const uint32_t t = param.nTransparency;
        if (t >= 256) {
            color = 0;
        } else if (t != 0) {
            uint32_t scaled = 0;
            // Alpha is scaled by the same factor as the three colour channels, which keeps the
            // colour premultiplied. With t = 128 a channel of 255 becomes 255 * 128 >> 8 = 127.
            for (int shift = 0; shift < 32; shift += 8) {
                scaled |= ((((color >> shift) & 0xFF) * (256 - t)) >> 8) << shift;
            }
            color = scaled;
        }
    }
    if (color != 0) {
        pContext->FillRectangle(x, y, m_width, m_height, color, 0.0, param.nFlags);
    }
    // Same condition as the push, and outside the colour test, so the transformation stack is
    // balanced even when nothing was filled.
    if (param.pAffine != nullptr) {
        pContext->PopTransformation();
    }
    return 0;
}

bool MGLSpriteRectangle::MGLRectDrawer::GetBounds(MGLRect* pRect, MGLImageObject*) {
    *pRect = MGLRect{0, 0, m_width, m_height};
    return true;
}

bool MGLSpriteRectangle::MGLRectDrawer::HitTest(MGLImageObject*, double x, double y) {
    if ((m_color >> 24) < 0x80) {
        return false;
    }
    // Points beyond the 32-bit range are outside (the truncation would not fit).
    if (!(x > -2147483648.0 && x < 2147483648.0 && y > -2147483648.0 && y < 2147483648.0)) {
        return false;
    }
    // With a width of 10, x = 9.9 truncates to 9 and is inside, while 10.0 is outside.
    const int64_t ix = static_cast<int64_t>(x);
    const int64_t iy = static_cast<int64_t>(y);
    return ix >= 0 && ix < m_width && iy >= 0 && iy < m_height;
}

MGLSpriteRectangle::MGLSpriteRectangle(const MGLSpriteRectangle& other) : MGLSprite(other) {
    // m_style is still zero here because the initialiser list names only the base; this call fills
    // it and the drawer's copy together.
    SetRectStyle(other.m_style);
}

MGLObject* MGLSpriteRectangle::Duplicate() {
    return new MGLSpriteRectangle(*this);
}

int MGLSpriteRectangle::Save(SSystem::SFileInterface* pFile) {
    const int nResult = MGLSprite::Save(pFile);
    if (nResult != 0) {
        return nResult;
    }
    uint8_t bytes[12];
    RectanglePutWord(bytes, static_cast<uint32_t>(m_style.width));
    RectanglePutWord(bytes + 4, static_cast<uint32_t>(m_style.height));
    RectanglePutWord(bytes + 8, m_style.color);
    return pFile->Write(bytes, 12) == 12 ? 0 : 1;
}

// A short read still applies a style, with the bytes that did not arrive as zero, and then returns
// 1. If just 4 bytes arrive, the width is kept and height and colour become 0.
int MGLSpriteRectangle::Load(SSystem::SFileInterface* pFile) {
    const int nResult = MGLSprite::Load(pFile);
    if (nResult != 0) {
        return nResult;
    }
    uint8_t bytes[12] = {};
    const uint32_t nRead = pFile->Read(bytes, 12);
    RectStyle style;
    style.width = static_cast<int32_t>(RectangleGetWord(bytes));
    style.height = static_cast<int32_t>(RectangleGetWord(bytes + 4));
    style.color = RectangleGetWord(bytes + 8);
    SetRectStyle(style);
    return nRead == 12 ? 0 : 1;
}

MGLSpriteRectangle::MGLRectDrawer* MGLSpriteRectangle::RectDrawer() {
    MGLSpriteDrawer* pDrawer = GetDrawer();
    // The runtime class check is what makes the static_cast valid; a missing drawer or one of
    // another kind is replaced by a new rectangle drawer.
    if (pDrawer != nullptr && pDrawer->IsKindOf(&MGLRectDrawer::m_RuntimeClass)) {
        return static_cast<MGLRectDrawer*>(pDrawer);
    }
    auto* pRect = new MGLRectDrawer;
    SetDrawer(pRect, true);
    return pRect;
}

void MGLSpriteRectangle::SetRectStyle(const RectStyle& style) {
    MGLSpriteLockScope lock(this, __LINE__);
    MGLRectDrawer* pDrawer = RectDrawer();
    // Invalidated before and after the change, so that both the area the old size covered and the
    // new one are marked. The drawer is fetched first because it supplies the bounds.
    InvalidateBounds();
    m_style = style;
    pDrawer->m_color = style.color;
    pDrawer->m_width = style.width;
    pDrawer->m_height = style.height;
    InvalidateBounds();
}

void MGLSpriteRectangle::SetRectangleSize(int32_t nWidth, int32_t nHeight) {
    // Read and write under one hold so that a colour set at the same time
    // on another thread is not lost.
    MGLSpriteLockScope lock(this, __LINE__);
    RectStyle style = m_style;
    style.width = nWidth;
    style.height = nHeight;
    // SetRectStyle takes the same lock again while it is held here, so the lock has to be
    // re-entrant on one thread.
    SetRectStyle(style);
}

void MGLSpriteRectangle::SetRectangleColor(uint32_t nColor) {
    MGLSpriteLockScope lock(this, __LINE__);
    RectStyle style = m_style;
    style.color = nColor;
    SetRectStyle(style);
}

// Computes x' = m0 x + m2 y + m4 and y' = m1 x + m3 y + m5. With m0 = 2, m3 = 3, m4 = 10, m5 = 20
// and the rest 0, (1, 2) maps to (12, 26).
void mglTransformVectorsByAffine(const MGLAffine& a, MGLVector2D* pDst, const MGLVector2D* pSrc,
                                 uint32_t nCount) {
    uint32_t i = 0;
    // Two points a register when the destination is the source or lies
    // apart from it: each pair is read before it is written, so the results
    // are those of the point-by-point loop (the same products and sums, in
    // the same order, in 32-bit floats). A destination that overlaps the
    // source otherwise keeps the point-by-point order.
    const auto nDst = reinterpret_cast<uintptr_t>(pDst);
    const auto nSrc = reinterpret_cast<uintptr_t>(pSrc);
    const uint64_t nBytes = uint64_t{nCount} * sizeof(MGLVector2D);
    if (nDst == nSrc || nDst + nBytes <= nSrc || nSrc + nBytes <= nDst) {
        // With p = (x0, y0, x1, y1) and q = (y0, x0, y1, x1): the x lanes sum
        // m0 x + m2 y, the y lanes m3 y + m1 x (the same sum, a + b = b + a),
        // then the translation.
        const __m128 mp = _mm_setr_ps(a.m0, a.m3, a.m0, a.m3);
        const __m128 mq = _mm_setr_ps(a.m2, a.m1, a.m2, a.m1);
        const __m128 mt = _mm_setr_ps(a.m4, a.m5, a.m4, a.m5);
        // The vector path relies on MGLVector2D being two packed floats, x then y.
        auto* pOut = reinterpret_cast<float*>(pDst);
        const auto* pIn = reinterpret_cast<const float*>(pSrc);
        for (; i + 8 <= nCount; i += 8) {
            const __m128 p01 = _mm_loadu_ps(pIn + 2 * i);
            const __m128 p23 = _mm_loadu_ps(pIn + 2 * i + 4);
            const __m128 p45 = _mm_loadu_ps(pIn + 2 * i + 8);
            const __m128 p67 = _mm_loadu_ps(pIn + 2 * i + 12);
            // Swaps x and y inside each point, giving the q operand described above.
            const __m128 q01 = _mm_shuffle_ps(p01, p01, _MM_SHUFFLE(2, 3, 0, 1));
            const __m128 q23 = _mm_shuffle_ps(p23, p23, _MM_SHUFFLE(2, 3, 0, 1));
            const __m128 q45 = _mm_shuffle_ps(p45, p45, _MM_SHUFFLE(2, 3, 0, 1));
            const __m128 q67 = _mm_shuffle_ps(p67, p67, _MM_SHUFFLE(2, 3, 0, 1));
            _mm_storeu_ps(pOut + 2 * i,
                          _mm_add_ps(_mm_add_ps(_mm_mul_ps(mp, p01), _mm_mul_ps(mq, q01)), mt));
            _mm_storeu_ps(pOut + 2 * i + 4,
                          _mm_add_ps(_mm_add_ps(_mm_mul_ps(mp, p23), _mm_mul_ps(mq, q23)), mt));
            _mm_storeu_ps(pOut + 2 * i + 8,
                          _mm_add_ps(_mm_add_ps(_mm_mul_ps(mp, p45), _mm_mul_ps(mq, q45)), mt));
            _mm_storeu_ps(pOut + 2 * i + 12,
                          _mm_add_ps(_mm_add_ps(_mm_mul_ps(mp, p67), _mm_mul_ps(mq, q67)), mt));
        }
        for (; i + 2 <= nCount; i += 2) {
            const __m128 p01 = _mm_loadu_ps(pIn + 2 * i);
            const __m128 q01 = _mm_shuffle_ps(p01, p01, _MM_SHUFFLE(2, 3, 0, 1));
            _mm_storeu_ps(pOut + 2 * i,
                          _mm_add_ps(_mm_add_ps(_mm_mul_ps(mp, p01), _mm_mul_ps(mq, q01)), mt));
        }
    }
    // Takes the odd last point, or the whole array when the ranges partly overlap. Eleven separate
    // points go as 8, then 2, then 1.
    for (; i < nCount; ++i) {
        // Both inputs are copied first; in place, writing x would otherwise spoil the y sum.
        const float x = pSrc[i].x;
        const float y = pSrc[i].y;
        pDst[i].x = a.m0 * x + a.m2 * y + a.m4;
        pDst[i].y = a.m1 * x + a.m3 * y + a.m5;
    }
}

}  // namespace MirelGL
