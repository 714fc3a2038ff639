// The sprite's transform into its parent's space (with the perspective
// projection and the stereo shift), the mappings of points and rectangles,
// bounds, and the repaint bookkeeping that carries changes up the tree.
#include <cmath>
#include <cstdint>

#include "common/dizadada/sprite/mglx_sprite.h"
#include "common/dizadada/sprite/mglx_sprite_buffer.h"
#include "common/s3d/mgl_matrix3d.h"

namespace MirelGL {

namespace {

constexpr double kRadiansPerDegree = 0.017453292519943295;

// A coordinate as a 32-bit integer: the value rounded as given, held within
// the integer range (a NaN gives 0).
int32_t ClampToInt(double r) {
    // NaN is the one value unequal to itself. It fails both range tests below, so it must be
    // caught before it reaches the cast, which is undefined for it.
    if (!(r == r)) {
        return 0;
    }
    if (r <= -2147483648.0) {
        return INT32_MIN;
    }
    if (r >= 2147483647.0) {
        return INT32_MAX;
    }
    // The cast cuts toward zero, so callers apply floor or trunc first: -1.5 passed directly would
    // give -1, not -2.
    return static_cast<int32_t>(r);
}

// The sum is formed in double, where it cannot overflow, and then clamped: INT32_MAX plus 1 stays
// INT32_MAX.
int32_t AddClamped(int32_t n, double r) {
    return ClampToInt(static_cast<double>(n) + r);
}

}  // namespace

// Gives the cosine and sine of both sprite axes, from a one-entry cache guarded by a sequence
// number. An odd number means that a writer is busy. A reader accepts the values when the number
// is even, unchanged after the copy, and the cached angles equal the current ones; otherwise it
// computes them itself without waiting.
void MGLSprite::AnglesOf(double* pValues) const {
    const double zAngle = m_param.zAngle;
    const double xyCross = m_param.xyCross;
    AngleCache& cache = m_angles;
    const uint32_t nSequence = cache.nSequence.load(std::memory_order_acquire);
    if ((nSequence & 1) == 0) {
        const double zCached = cache.zAngle.load(std::memory_order_relaxed);
        const double crossCached = cache.xyCross.load(std::memory_order_relaxed);
        for (int i = 0; i < 4; ++i) {
            pValues[i] = cache.values[i].load(std::memory_order_relaxed);
        }
        // Keeps the value loads above ahead of the second load of the sequence number; without it
        // a half-replaced set could pass the check.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (cache.nSequence.load(std::memory_order_relaxed) == nSequence && zCached == zAngle &&
            crossCached == xyCross) {
            return;
        }
    }
    const double theta = zAngle * kRadiansPerDegree;
    // The second axis is turned by xyCross from the first: zAngle 0 with xyCross 90 gives cosines
    // and sines of about (1, 0) and (0, 1), an unskewed sprite.
    const double phi = theta + xyCross * kRadiansPerDegree;
    pValues[0] = std::cos(theta);
    pValues[1] = std::sin(theta);
    pValues[2] = std::cos(phi);
    pValues[3] = std::sin(phi);
    // Publish when no other thread is writing; otherwise leave it to them.
    uint32_t nExpected = nSequence & ~1u;
    // If the number read was odd, the even number below it is expected, which the busy writer has
    // already passed, so the exchange fails. The caller has its values in pValues either way.
    if (cache.nSequence.compare_exchange_strong(nExpected, nExpected + 1,
                                                std::memory_order_acquire)) {
        // Orders the odd number before the value stores, so a reader that picks up a new value
        // also finds the number changed.
        std::atomic_thread_fence(std::memory_order_release);
        cache.zAngle.store(zAngle, std::memory_order_relaxed);
        cache.xyCross.store(xyCross, std::memory_order_relaxed);
        for (int i = 0; i < 4; ++i) {
            cache.values[i].store(pValues[i], std::memory_order_relaxed);
        }
        cache.nSequence.store(nExpected + 2, std::memory_order_release);
    }
}

// Builds the matrix that takes the local origin plus centre to (x, y). With zoom 2, no rotation,
// xyCross 90, origin (10, 5) and target (100, 50), m0 and m3 are 2, m4 is 100 - 20 = 80 and m5 is
// 50 - 10 = 40.
void MGLSprite::ComposeAffine(MGLAffine* pAffine, double x, double y, double k) const {
    const double ox = m_ptOrigin.x + m_param.vCenter.x;
    const double oy = m_ptOrigin.y + m_param.vCenter.y;
    const double sx = m_param.vZoom.x * k;
    const double sy = m_param.vZoom.y * k;
    double c[4];
    AnglesOf(c);
    pAffine->m0 = static_cast<float>(c[0] * sx);
    pAffine->m1 = static_cast<float>(c[1] * sx);
    pAffine->m2 = static_cast<float>(c[2] * sy);
    pAffine->m3 = static_cast<float>(c[3] * sy);
    // The offsets use the coefficients already rounded to float, so the rounding of m0 to m3 does
    // not shift the origin away from its target.
    pAffine->m4 = static_cast<float>(x - pAffine->m0 * ox - pAffine->m2 * oy);
    pAffine->m5 = static_cast<float>(y - pAffine->m1 * ox - pAffine->m3 * oy);
}

// Fills the matrix and the paint parameters for one view. It fails, leaving both untouched, when a
// perspective sprite lies less than 1 in front of the eye. pParam keeps the pointer pAffine, so
// the matrix must outlive its use.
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
        // The negated test also refuses a NaN depth, and it keeps the divisions by Z below away
        // from zero.
        if (!(Z >= 1.0)) {
            return false;
        }
        // View 0 is the right eye, view 1 the left: the shift is +a for
        // view 0 and -a for view 1.
        const double e = iView == 0 ? P->aParallax : iView == 1 ? -P->aParallax : 0.0;
        const float fScreen = P->zScreen * P->xScale;
        // Scale falls with depth. With xScale 1 and zScreen 100, a sprite at Z 200 gets k = 0.5,
        // and X 420 around xScreen 320 lands on 370. At Z equal to zScreen the eye shift is zero.
        k = fScreen / Z;
        x = (X - P->xScreen) * k + P->xScreen + (Z - P->zScreen) * e * P->xScale / Z;
        y = (Y - P->yScreen) * k + P->yScreen;
        depth = Z;
    } else if (P != nullptr && z >= 1.0) {
        // Without perspective scaling the sprite keeps its size and moves sideways only, by
        // nothing at z equal to zScreen. Views other than 0 and 1 get no shift.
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
    // A negative count becomes 0 here; cast to unsigned it would turn into a huge one.
    pParam->countVertex = m_param.countVertex > 0 ? static_cast<uint32_t>(m_param.countVertex) : 0;
    pParam->zOrder = static_cast<float>(depth);
    pParam->pAffine = pAffine;
    return true;
}

// Picks the perspective for mapping points and rectangles: the parent's, and only for a sprite
// that scales with depth. The mappings pass view -1, so neither eye's shift enters the result.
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
    // Both coordinates are copied first, because the new x is stored before y is computed from the
    // old one.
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
    // Taken in double, since the difference of two float products would lose digits for small or
    // strongly skewed sprites.
    const double det = static_cast<double>(a.m0) * a.m3 - static_cast<double>(a.m2) * a.m1;
    // A collapsed sprite uses its near-zero determinant itself as the
    // factor.
    const double r = std::fabs(det) > 1e-8 ? 1.0 / det : det;
    const double X = pPoint->x - a.m4;
    const double Y = pPoint->y - a.m5;
    // The inverse of LocalToParent: the offset is removed, then the inverted 2 by 2 part is
    // applied. With m0 and m3 of 2 and m4 of 80, parent x 100 gives (100 - 80) / 2 = 10.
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
    // A matrix that merely moves keeps the rectangle's size and skips the corner mapping. An
    // offset of 3.7 moves every edge by 3; one of -0.5 moves left and top by -1 and leaves right
    // and bottom.
    if (std::fabs(a.m0 - 1.0f) <= 1e-5f && std::fabs(a.m3 - 1.0f) <= 1e-5f &&
        std::fabs(a.m1) <= 1e-5f && std::fabs(a.m2) <= 1e-5f) {
        pRect->left = AddClamped(pRect->left, std::floor(a.m4));
        pRect->top = AddClamped(pRect->top, std::floor(a.m5));
        pRect->right = AddClamped(pRect->right, std::trunc(a.m4));
        pRect->bottom = AddClamped(pRect->bottom, std::trunc(a.m5));
        return true;
    }
    // Right and bottom are inclusive, so 1 is added to reach the outer corners before the four
    // points are mapped and their extremes taken.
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
    // Rounded outward: a rectangle from 0 to 9 at zoom 2 has mapped corners at 0 and 20 and gives
    // left 0 and right 21.
    pRect->left = ClampToInt(std::floor(xMin));
    pRect->top = ClampToInt(std::floor(yMin));
    pRect->right = ClampToInt(std::trunc(xMax + 1.0));
    pRect->bottom = ClampToInt(std::trunc(yMax + 1.0));
    return true;
}

namespace {

// Unites the bounds of the visible children. GetBounds answers in the parent's space, so the
// result is in the local space of the sprite that holds the list. With no child that has bounds it
// returns false and leaves pRect unset.
bool ChildrenBounds(const MGLReferenceList& children, MGLBoundRect* pRect) {
    bool bAny = false;
    for (uint32_t i = children.GetLength(); i-- > 0;) {
        MGLSprite* pChild = children.Get<MGLSprite>(i);
        MGLBoundRect r;
        if (pChild == nullptr || !pChild->IsVisible() || !pChild->GetBounds(&r)) {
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

// Bounds in the parent's space, taken from the drawer if there is one, else from the image, else
// from the children. False means that there is nothing to measure or that the mapping failed.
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
        // The image starts at local (0, 0); 100 by 50 pixels become the inclusive edges 0 to 99
        // and 0 to 49 below.
        r = MGLRect{0, 0, info.width, info.height};
    }
    *pRect =
        MGLBoundRect{r.x, r.y, AddClamped(r.x, r.width - 1.0), AddClamped(r.y, r.height - 1.0)};
    return LocalRectToParent(pRect);
}

// Records what must be repainted and passes it up the tree. m_dirty 1 means that m_rectDirty holds
// the area, 2 that everything is due; a null pRect asks for everything.
void MGLSprite::Invalidate(const MGLBoundRect* pRect) {
    // Already fully due and buffered: nothing can be added. Without a buffer the call still goes
    // on, so the ancestors hear of the change.
    if (m_dirty == 2 && m_buffer != nullptr) {
        return;
    }
    MGLSpriteLockScope lock(this, __LINE__);
    bool bHasFilter = false;
    for (uint32_t i = 0; i < m_filters.GetLength() && !bHasFilter; ++i) {
        bHasFilter = m_filters.Get<MGLSpriteFilter>(i) != nullptr;
    }
    MGLSprite* pParent = GetParent();
    // Everything is due: for the whole sprite, for a sprite with filters,
    // and once everything was due already (a rectangle does not narrow it).
    if (pRect == nullptr || bHasFilter || m_dirty == 2) {
        m_dirty = 2;
        if (pParent != nullptr) {
            MGLBoundRect bounds;
            pParent->Invalidate(GetBounds(&bounds) ? &bounds : nullptr);
        }
        return;
    }
    if (m_dirty == 1) {
        m_rectDirty.left = pRect->left < m_rectDirty.left ? pRect->left : m_rectDirty.left;
        m_rectDirty.top = pRect->top < m_rectDirty.top ? pRect->top : m_rectDirty.top;
        m_rectDirty.right = pRect->right > m_rectDirty.right ? pRect->right : m_rectDirty.right;
        m_rectDirty.bottom =
            pRect->bottom > m_rectDirty.bottom ? pRect->bottom : m_rectDirty.bottom;
    } else {
        // No area was pending, so m_rectDirty may hold an old one and is replaced, not united.
        m_dirty = 1;
        m_rectDirty = *pRect;
    }
    // An area that covers the whole buffer counts as everything: for width 640, left 0 and right
    // 639 are enough. The 64-bit sum keeps a clamped right edge of INT32_MAX from overflowing.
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
        // The parent receives the whole area gathered so far, mapped into its space, not just the
        // new rectangle.
        MGLBoundRect mapped = m_rectDirty;
        // A rectangle that cannot be mapped asks for everything.
        pParent->Invalidate(LocalRectToParent(&mapped) ? &mapped : nullptr);
    }
}

}  // namespace MirelGL
