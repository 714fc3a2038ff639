// The sprite's transform into its parent's space (with the perspective
// projection and the stereo shift), the mappings of points and rectangles,
// bounds, and the repaint bookkeeping that carries changes up the tree.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "common/sprite/mglx_sprite.h"
#include "common/sprite/mglx_sprite_buffer.h"
#include "common/graphics/s3d/mgl_matrix3d.h"

namespace MirelGL {

#define SPRITE_TRANSFORM_LOCK() MGLSpriteLockScope transformLock_(this, __LINE__)

namespace {

constexpr double kRadiansPerDegree = 0.017453292519943295;

// A coordinate as a 32-bit integer: the value rounded as given, held within
// the integer range (a NaN gives 0).
int32_t ClampToInt(double r) {
    if (!(r == r)) {
        return 0;
    }
    if (r <= -2147483648.0) {
        return INT32_MIN;
    }
    if (r >= 2147483647.0) {
        return INT32_MAX;
    }
    return static_cast<int32_t>(r);
}

// The cosines and sines ComposeAffine takes for an upright sprite (angle
// +0, axes at 90 degrees), worked out once at run time by the same
// expressions (the compiler must not fold them into constants that might
// differ in the last bit).
struct SpriteTransformUpright {
    double values[4];
};

const SpriteTransformUpright& SpriteTransformUprightValues() {
    static const SpriteTransformUpright s_upright = [] {
        volatile double zAngle = 0.0;
        volatile double xyCross = 90.0;
        const double theta = zAngle * kRadiansPerDegree;
        const double phi = theta + xyCross * kRadiansPerDegree;
        return SpriteTransformUpright{
            {std::cos(theta), std::sin(theta), std::cos(phi), std::sin(phi)}};
    }();
    return s_upright;
}

int32_t AddClamped(int32_t n, double r) {
    return ClampToInt(static_cast<double>(n) + r);
}

// floor and trunc to a 32-bit integer, as ClampToInt of std::floor and
// std::trunc give them; without a call for values well inside the range.
int32_t SpriteTransformFloorToInt(double r) {
    if (r > -2147483648.0 && r < 2147483647.0) {
        const auto n = static_cast<int32_t>(r);
        return static_cast<double>(n) > r ? n - 1 : n;
    }
    return ClampToInt(std::floor(r));
}

int32_t SpriteTransformTruncToInt(double r) {
    if (r > -2147483648.0 && r < 2147483647.0) {
        return static_cast<int32_t>(r);
    }
    return ClampToInt(std::trunc(r));
}

// An affine's six floats as three words.
void SpriteTransformPackFloats(const MGLAffine& a, uint64_t* pWords) {
    const float af[6] = {a.m0, a.m1, a.m2, a.m3, a.m4, a.m5};
    std::memcpy(pWords, af, sizeof(af));
}

// The whole pixels a rectangle covers under an affine.
void SpriteTransformMapRect(const MGLAffine& a, MGLBoundRect* pRect) {
    if (std::fabs(a.m0 - 1.0f) <= 1e-5f && std::fabs(a.m3 - 1.0f) <= 1e-5f &&
        std::fabs(a.m1) <= 1e-5f && std::fabs(a.m2) <= 1e-5f) {
        pRect->left = AddClamped(pRect->left, std::floor(a.m4));
        pRect->top = AddClamped(pRect->top, std::floor(a.m5));
        pRect->right = AddClamped(pRect->right, std::trunc(a.m4));
        pRect->bottom = AddClamped(pRect->bottom, std::trunc(a.m5));
        return;
    }
    const double xs[4] = {static_cast<double>(pRect->left), pRect->right + 1.0, pRect->right + 1.0,
                          static_cast<double>(pRect->left)};
    const double ys[4] = {static_cast<double>(pRect->top), static_cast<double>(pRect->top),
                          pRect->bottom + 1.0, pRect->bottom + 1.0};
    double xMin = 0, xMax = 0, yMin = 0, yMax = 0;
    for (int i = 0; i < 4; ++i) {
        const double X = a.m0 * xs[i] + a.m2 * ys[i] + a.m4;
        const double Y = a.m1 * xs[i] + a.m3 * ys[i] + a.m5;
        if (i == 0 || X < xMin) {
            xMin = X;
        }
        if (i == 0 || X > xMax) {
            xMax = X;
        }
        if (i == 0 || Y < yMin) {
            yMin = Y;
        }
        if (i == 0 || Y > yMax) {
            yMax = Y;
        }
    }
    pRect->left = SpriteTransformFloorToInt(xMin);
    pRect->top = SpriteTransformFloorToInt(yMin);
    pRect->right = SpriteTransformTruncToInt(xMax + 1.0);
    pRect->bottom = SpriteTransformTruncToInt(yMax + 1.0);
}

}  // namespace

template <uint32_t N>
template <uint32_t K>
bool MGLSprite::CachedWords<N>::Find(const uint64_t (&anKey)[K], uint64_t* pRest) const {
    static_assert(K <= N);
    const uint32_t nStart = nSequence.load(std::memory_order_acquire);
    if (nStart == 0 || (nStart & 1) != 0) {
        return false;
    }
    uint64_t nDifferent = 0;
    for (uint32_t i = 0; i < K; ++i) {
        nDifferent |= an[i].load(std::memory_order_relaxed) ^ anKey[i];
    }
    for (uint32_t i = K; i < N; ++i) {
        pRest[i - K] = an[i].load(std::memory_order_relaxed);
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    return nSequence.load(std::memory_order_relaxed) == nStart && nDifferent == 0;
}

template <uint32_t N>
void MGLSprite::CachedWords<N>::Store(const uint64_t* pWords) {
    uint32_t nExpected = nSequence.load(std::memory_order_relaxed) & ~1u;
    if (!nSequence.compare_exchange_strong(nExpected, nExpected + 1, std::memory_order_acquire)) {
        return;
    }
    std::atomic_thread_fence(std::memory_order_release);
    for (uint32_t i = 0; i < N; ++i) {
        an[i].store(pWords[i], std::memory_order_relaxed);
    }
    // (0 would read as empty)
    const uint32_t nNext = nExpected + 2 != 0 ? nExpected + 2 : 2;
    nSequence.store(nNext, std::memory_order_release);
}

void MGLSprite::ComposeAffine(MGLAffine* pAffine, double x, double y, double k) const {
    const double ox = m_ptOrigin.x + m_param.vCenter.x;
    const double oy = m_ptOrigin.y + m_param.vCenter.y;
    const double sx = m_param.vZoom.x * k;
    const double sy = m_param.vZoom.y * k;
    const double zAngle = m_param.zAngle;
    const double xyCross = m_param.xyCross;
    // The linear part (the translation is worked out each time) comes from
    // the entry when it was made from the same scales and angles, compared
    // by bit pattern: equal patterns give equal floats, while -0 and 0
    // (which compare equal) may not.
    const uint64_t anKey[kAffineKeyWords] = {
        std::bit_cast<uint64_t>(sx), std::bit_cast<uint64_t>(sy), std::bit_cast<uint64_t>(zAngle),
        std::bit_cast<uint64_t>(xyCross)};
    uint64_t anLinear[2];
    float af[4];
    if (anKey[2] == std::bit_cast<uint64_t>(0.0) && anKey[3] == std::bit_cast<uint64_t>(90.0)) {
        const double* c = SpriteTransformUprightValues().values;
        af[0] = static_cast<float>(c[0] * sx);
        af[1] = static_cast<float>(c[1] * sx);
        af[2] = static_cast<float>(c[2] * sy);
        af[3] = static_cast<float>(c[3] * sy);
    } else if (m_affineCache.Find(anKey, anLinear)) {
        std::memcpy(af, anLinear, sizeof(af));
    } else {
        const double theta = zAngle * kRadiansPerDegree;
        const double phi = theta + xyCross * kRadiansPerDegree;
        af[0] = static_cast<float>(std::cos(theta) * sx);
        af[1] = static_cast<float>(std::sin(theta) * sx);
        af[2] = static_cast<float>(std::cos(phi) * sy);
        af[3] = static_cast<float>(std::sin(phi) * sy);
        uint64_t anEntry[kAffineKeyWords + 2];
        std::memcpy(anEntry, anKey, sizeof(anKey));
        std::memcpy(anEntry + kAffineKeyWords, af, sizeof(af));
        m_affineCache.Store(anEntry);
    }
    pAffine->m0 = af[0];
    pAffine->m1 = af[1];
    pAffine->m2 = af[2];
    pAffine->m3 = af[3];
    pAffine->m4 = static_cast<float>(x - af[0] * ox - af[2] * oy);
    pAffine->m5 = static_cast<float>(y - af[1] * ox - af[3] * oy);
}

bool MGLSprite::GetTransform(MGLPaintParam* pParam, MGLAffine* pAffine,
                             const Perspective* pPerspective, int32_t iView) {
    double x = m_param.vDst.x;
    double y = m_param.vDst.y;
    const double z = m_param.vDst.z;
    double depth = z;
    double k = 1.0;
    const Perspective* P = pPerspective;
    if (P != nullptr && (m_param.nSpriteFlags & flagZScale) != 0 && P->zScreen != 0.0f) {
        double M[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        const double d[3] = {P->vTarget.x - P->vEye.x, P->vTarget.y - P->vEye.y,
                             P->vTarget.z - P->vEye.z};
        mglRotateMatrix3DByAngleOn(M, d);
        const double dx = x - P->vEye.x;
        const double dy = y - P->vEye.y;
        const double dz = z - P->vEye.z;
        const double X = M[0] * dx + M[1] * dy + M[2] * dz;
        const double Y = M[3] * dx + M[4] * dy + M[5] * dz;
        const double Z = M[6] * dx + M[7] * dy + M[8] * dz;
        if (!(Z >= 1.0)) {
            return false;
        }
        // View 0 is the right eye, view 1 the left: the shift is +a for
        // view 0 and -a for view 1.
        const double e = iView == 0 ? P->aParallax : iView == 1 ? -P->aParallax : 0.0;
        const float fScreen = P->zScreen * P->xScale;
        k = fScreen / Z;
        x = (X - P->xScreen) * k + P->xScreen + (Z - P->zScreen) * e * P->xScale / Z;
        y = (Y - P->yScreen) * k + P->yScreen;
        depth = Z;
    } else if (P != nullptr && z >= 1.0) {
        const double s = (z - P->zScreen) * P->aParallax * P->xScale / z;
        if (iView == 0) {
            x += s;
        } else if (iView == 1) {
            x -= s;
        }
    }
    ComposeAffine(pAffine, x, y, k);
    pParam->nFlags = m_param.nFlags | paintDelayable;
    pParam->nTransparency = static_cast<uint32_t>(m_param.nTransparency);
    pParam->rgbColorParam = m_param.rgbColorParam;
    pParam->pVertices = m_param.pVertices;
    pParam->countVertex = m_param.countVertex > 0 ? static_cast<uint32_t>(m_param.countVertex) : 0;
    pParam->zOrder = static_cast<float>(depth);
    pParam->pAffine = pAffine;
    return true;
}

const MGLSprite::Perspective* MGLSprite::MappingPerspective() {
    if ((m_param.nSpriteFlags & flagZScale) == 0) {
        return nullptr;
    }
    MGLSprite* pParent = GetParent();
    return pParent != nullptr ? pParent->m_perspective : nullptr;
}

bool MGLSprite::LocalToParent(MGLRealPoint* pPoint) {
    MGLPaintParam param = {};
    MGLAffine a;
    if (!GetTransform(&param, &a, MappingPerspective(), -1)) {
        return false;
    }
    const double x = pPoint->x;
    const double y = pPoint->y;
    pPoint->x = a.m0 * x + a.m2 * y + a.m4;
    pPoint->y = a.m1 * x + a.m3 * y + a.m5;
    return true;
}

bool MGLSprite::ParentToLocal(MGLRealPoint* pPoint) {
    MGLPaintParam param = {};
    MGLAffine a;
    if (!GetTransform(&param, &a, MappingPerspective(), -1)) {
        return false;
    }
    const double det = static_cast<double>(a.m0) * a.m3 - static_cast<double>(a.m2) * a.m1;
    // A collapsed sprite uses its near-zero determinant itself as the
    // factor.
    const double r = std::fabs(det) > 1e-8 ? 1.0 / det : det;
    const double X = pPoint->x - a.m4;
    const double Y = pPoint->y - a.m5;
    pPoint->x = a.m3 * r * X - a.m2 * r * Y;
    pPoint->y = a.m0 * r * Y - a.m1 * r * X;
    return true;
}

bool MGLSprite::LocalRectToParent(MGLBoundRect* pRect) {
    MGLPaintParam param = {};
    MGLAffine a;
    if (!GetTransform(&param, &a, MappingPerspective(), -1)) {
        return false;
    }
    // Bounds and invalidation map the same rectangle through the same
    // affine, frame after frame.
    uint64_t anKey[3 + 2];
    SpriteTransformPackFloats(a, anKey);
    std::memcpy(anKey + 3, pRect, sizeof(*pRect));
    uint64_t anMapped[2];
    if (m_rectCache.Find(anKey, anMapped)) {
        std::memcpy(pRect, anMapped, sizeof(*pRect));
        return true;
    }
    SpriteTransformMapRect(a, pRect);
    uint64_t anEntry[3 + 2 + 2];
    std::memcpy(anEntry, anKey, sizeof(anKey));
    std::memcpy(anEntry + 5, pRect, sizeof(*pRect));
    m_rectCache.Store(anEntry);
    return true;
}

namespace {

// The bounds a sprite passing "everything" up to its parent has just worked
// out, so that the parent's own bounds (the union of its children's) do not
// walk that sprite's subtree again: without it a change at the bottom of a
// chain of n sprites without images walks n subtrees, n^2 sprites, and a
// chain built link by link costs n^3. Only the parent's Invalidate, called
// right after the bounds were taken, reads it.
struct SpriteKnownBounds {
    MGLSprite* pSprite = nullptr;
    bool bBounds = false;
    MGLBoundRect rect = {0, 0, -1, -1};
};
thread_local SpriteKnownBounds t_spriteKnownBounds;

// Sets the known bounds for a scope; the previous ones come back after it.
class SpriteKnownBoundsScope {
public:
    SpriteKnownBoundsScope(MGLSprite* pSprite, bool bBounds, const MGLBoundRect& rect)
        : m_saved(t_spriteKnownBounds) {
        t_spriteKnownBounds = SpriteKnownBounds{pSprite, bBounds, rect};
    }
    ~SpriteKnownBoundsScope() { t_spriteKnownBounds = m_saved; }
    SpriteKnownBoundsScope(const SpriteKnownBoundsScope&) = delete;
    SpriteKnownBoundsScope& operator=(const SpriteKnownBoundsScope&) = delete;

private:
    SpriteKnownBounds m_saved;
};

bool ChildBounds(MGLSprite* pChild, MGLBoundRect* pRect) {
    const SpriteKnownBounds& known = t_spriteKnownBounds;
    if (known.pSprite != nullptr && known.pSprite == pChild) {
        *pRect = known.rect;
        return known.bBounds;
    }
    return pChild->GetBounds(pRect);
}

bool ChildrenBounds(const MGLReferenceList& children, MGLBoundRect* pRect) {
    bool bAny = false;
    for (uint32_t i = children.GetLength(); i-- > 0;) {
        MGLSprite* pChild = children.Get<MGLSprite>(i);
        MGLBoundRect r;
        if (pChild == nullptr || !pChild->IsVisible() || !ChildBounds(pChild, &r)) {
            continue;
        }
        if (!bAny) {
            *pRect = r;
            bAny = true;
            continue;
        }
        pRect->left = r.left < pRect->left ? r.left : pRect->left;
        pRect->top = r.top < pRect->top ? r.top : pRect->top;
        pRect->right = r.right > pRect->right ? r.right : pRect->right;
        pRect->bottom = r.bottom > pRect->bottom ? r.bottom : pRect->bottom;
    }
    return bAny;
}

}  // namespace

void MGLSprite::InvalidateBounds() {
    if (!m_visible) {
        return;
    }
    SPRITE_TRANSFORM_LOCK();
    if (MGLSprite* pParent = GetParent()) {
        MGLBoundRect rect = {0, 0, -1, -1};
        const bool bBounds = GetBounds(&rect);
        SpriteKnownBoundsScope known(this, bBounds, rect);
        pParent->Invalidate(bBounds ? &rect : nullptr);
    }
}

bool MGLSprite::GetBounds(MGLBoundRect* pRect) {
    MGLImageObject* pImage = m_refImage.Get();
    MGLRect r = {0, 0, 0, 0};
    if (m_drawer != nullptr) {
        if (!m_drawer->GetBounds(&r, pImage)) {
            return false;
        }
    } else if (pImage == nullptr) {
        MGLBoundRect children;
        if (!ChildrenBounds(m_children, &children)) {
            return false;
        }
        *pRect = children;
        return LocalRectToParent(pRect);
    } else {
        MGLImageBufferInfo info;
        if (pImage->GetImageInfo(&info) != 0) {
            return false;
        }
        r = MGLRect{0, 0, info.width, info.height};
    }
    *pRect =
        MGLBoundRect{r.x, r.y, AddClamped(r.x, r.width - 1.0), AddClamped(r.y, r.height - 1.0)};
    return LocalRectToParent(pRect);
}

void MGLSprite::Invalidate(const MGLBoundRect* pRect) {
    if (m_dirty == 2 && m_buffer != nullptr) {
        return;
    }
    SPRITE_TRANSFORM_LOCK();
    bool bHasFilter = false;
    for (uint32_t i = 0; i < m_filters.GetLength() && !bHasFilter; ++i) {
        bHasFilter = m_filters.Get<MGLSpriteFilter>(i) != nullptr;
    }
    MGLSprite* pParent = GetParent();
    // Everything is due: for the whole sprite and for a sprite with filters.
    if (pRect == nullptr || bHasFilter) {
        m_dirty = 2;
        if (pParent != nullptr) {
            MGLBoundRect bounds = {0, 0, -1, -1};
            const bool bBounds = GetBounds(&bounds);
            SpriteKnownBoundsScope known(this, bBounds, bounds);
            pParent->Invalidate(bBounds ? &bounds : nullptr);
        }
        return;
    }
    // A rectangle: a sprite that had everything due (and no buffer, or it
    // would have returned above) now has only this rectangle due; its
    // whole bounds went up when everything became due.
    if (m_dirty == 1) {
        m_rectDirty.left = pRect->left < m_rectDirty.left ? pRect->left : m_rectDirty.left;
        m_rectDirty.top = pRect->top < m_rectDirty.top ? pRect->top : m_rectDirty.top;
        m_rectDirty.right = pRect->right > m_rectDirty.right ? pRect->right : m_rectDirty.right;
        m_rectDirty.bottom =
            pRect->bottom > m_rectDirty.bottom ? pRect->bottom : m_rectDirty.bottom;
    } else {
        m_dirty = 1;
        m_rectDirty = *pRect;
    }
    if (m_buffer != nullptr) {
        MGLImageBufferInfo info;
        if (m_buffer->m_target.GetImageBuffer() != nullptr &&
            m_buffer->m_target.GetImageInfo(&info) == 0 && m_rectDirty.left <= 0 &&
            m_rectDirty.top <= 0 && static_cast<int64_t>(m_rectDirty.right) + 1 >= info.width &&
            static_cast<int64_t>(m_rectDirty.bottom) + 1 >= info.height) {
            m_dirty = 2;
        }
    }
    if (pParent != nullptr) {
        MGLBoundRect mapped = m_rectDirty;
        // A rectangle that cannot be mapped asks for everything.
        const bool bMapped = LocalRectToParent(&mapped);
        SpriteKnownBoundsScope unknown(nullptr, false, mapped);
        pParent->Invalidate(bMapped ? &mapped : nullptr);
    }
}

}  // namespace MirelGL

#undef SPRITE_TRANSFORM_LOCK
