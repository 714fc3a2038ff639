// The paint parameter context: images, viewport, transform stack, flags and
// the mesh and triangle paints.
#include "common/image/paint/mgl_paint_parameter_context.h"

#include <algorithm>

#include "common/image/mgl_image_object.h"

namespace MirelGL {

// Holds the state that a paint reads and turns mesh and triangle paints into DrawImage calls.
// Attaching sets the images and derives the viewport from the target's size; detaching clears the
// two image pointers and leaves the viewport and stack alone. The transform stack is a linked list
// owned here: Add and Set change its top entry in place, so a caller that wants the earlier state
// back pushes first and pops afterwards. The mesh and triangle paints do not read the stack or the
// context flags; they pass their own matrix and flags in a copy of the caller's parameters.
VSL_IMPLEMENT_DYNAMIC(MGLPaintParameterContext, "MGLPaintParameterContext",
                      MGLPaintContextInterface)

MGLPaintParameterContext::~MGLPaintParameterContext() {
    MGLPaintParameterContext::ResetTransformation();
}

MGLImageObject* MGLPaintParameterContext::GetTargetImage() {
    return m_pTargetImage;
}

MGLImageObject* MGLPaintParameterContext::GetTargetZBuffer() {
    return m_pZBufferImage;
}

int MGLPaintParameterContext::GetViewPort(MGLRect* pViewPort) {
    if (pViewPort != nullptr) {
        *pViewPort = m_rectViewPort;
    }
    return 0;
}

int MGLPaintParameterContext::AttachTargetImage(MGLImageObject* pTarget, MGLImageObject* pZBuffer,
                                                const MGLRect* pViewPort) {
    // Both pointers are stored before the null test, so a null target returns 3 with the old
    // target already gone and the old viewport still in place.
    m_pTargetImage = pTarget;
    m_pZBufferImage = pZBuffer;
    if (pTarget == nullptr) {
        return 3;
    }
    MGLImageBufferInfo info{};
    // A target that cannot report its size counts as 0 by 0, which ends in an empty viewport and
    // the result 1.
    if (pTarget->GetImageInfo(&info) != 0) {
        info.width = info.height = 0;
    }
    m_rectViewPort = MGLRect{0, 0, info.width, info.height};
    if (pViewPort != nullptr) {
        // Inclusive rectangles, in 64 bits so that no corner overflows.
        int64_t l = std::max<int64_t>(0, pViewPort->x);
        int64_t t = std::max<int64_t>(0, pViewPort->y);
        // The right edge is the last column inside. For a target 100 wide and a viewport with x =
        // 90 and width = 20, r = min(99, 109) = 99 and l = 90, so the width kept is 10.
        int64_t r = std::min<int64_t>(int64_t{info.width} - 1,
                                      int64_t{pViewPort->x} + pViewPort->width - 1);
        int64_t b = std::min<int64_t>(int64_t{info.height} - 1,
                                      int64_t{pViewPort->y} + pViewPort->height - 1);
        // A rectangle that misses the target would give a negative size; 0 to -1 turns into width
        // 0 and height 0 below.
        if (l > r || t > b) {
            l = t = 0;
            r = b = -1;
        }
        m_rectViewPort = MGLRect{static_cast<int32_t>(l), static_cast<int32_t>(t),
                                 static_cast<int32_t>(r - l + 1), static_cast<int32_t>(b - t + 1)};
    }
    // An empty viewport is reported as 1, but the images stay attached.
    return (m_rectViewPort.width <= 0 || m_rectViewPort.height <= 0) ? 1 : 0;
}

int MGLPaintParameterContext::DetachTargetImage() {
    m_pTargetImage = nullptr;
    m_pZBufferImage = nullptr;
    return 0;
}

int MGLPaintParameterContext::AddTransformation(const MGLAffine& a, uint32_t nTransparency) {
    nTransparency = mglClampTransparency(nTransparency);
    if (m_pTransform == nullptr) {
        m_pTransform = new TransformEntry{nullptr, a, nTransparency};
        return 0;
    }
    // The current matrix is the receiver and the new one the argument. Matrix composition depends
    // on order, so swapping them changes the result.
    m_pTransform->affine = m_pTransform->affine.ComposedWith(a);
    m_pTransform->nTransparency =
        mglCombineTransparency(m_pTransform->nTransparency, nTransparency);
    return 0;
}

int MGLPaintParameterContext::SetTransformation(const MGLAffine& a, uint32_t nTransparency) {
    // With an empty stack an entry is made first; otherwise the top is overwritten and the entries
    // below keep their values for a later pop.
    if (m_pTransform == nullptr) {
        m_pTransform = new TransformEntry{nullptr, MGLAffine(), 0};
    }
    m_pTransform->affine = a;
    m_pTransform->nTransparency = mglClampTransparency(nTransparency);
    return 0;
}

// Returns 1 when the stack is empty, yet still fills the output with a default matrix, so callers
// can use it either way.
int MGLPaintParameterContext::CurrentAffine(MGLAffine* pAffine) {
    if (m_pTransform == nullptr) {
        if (pAffine != nullptr) {
            *pAffine = MGLAffine();
        }
        return 1;
    }
    if (pAffine != nullptr) {
        *pAffine = m_pTransform->affine;
    }
    return 0;
}

uint32_t MGLPaintParameterContext::CurrentTransparency() {
    return m_pTransform != nullptr ? m_pTransform->nTransparency : 0;
}

int MGLPaintParameterContext::PushTransformation() {
    // The new top starts as a copy of the old one, so a push alone does not change the current
    // state. After Add(A), Push, Add(B), one pop brings A back, a second empties the stack and a
    // third returns 1.
    auto* pEntry = new TransformEntry{m_pTransform, MGLAffine(), 0};
    if (m_pTransform != nullptr) {
        pEntry->affine = m_pTransform->affine;
        pEntry->nTransparency = m_pTransform->nTransparency;
    }
    m_pTransform = pEntry;
    return 0;
}

int MGLPaintParameterContext::PopTransformation() {
    if (m_pTransform == nullptr) {
        return 1;
    }
    TransformEntry* pTop = m_pTransform;
    m_pTransform = pTop->pNext;
    delete pTop;
    return 0;
}

int MGLPaintParameterContext::ResetTransformation() {
    while (m_pTransform != nullptr) {
        TransformEntry* pTop = m_pTransform;
        m_pTransform = pTop->pNext;
        delete pTop;
    }
    return 0;
}

void MGLPaintParameterContext::SetPaintFlags(uint64_t nFlags) {
    m_nPaintFlags = nFlags;
}

uint64_t MGLPaintParameterContext::GetPaintFlags() {
    return m_nPaintFlags;
}

namespace {

// Flattens the points to x, y pairs and passes the destination first and the source second; the
// order sets the direction of the mapping.
MGLAffine TriangleAffine(const MGLVector2D* d, const MGLVector2D* s) {
    const float dt[6] = {d[0].x, d[0].y, d[1].x, d[1].y, d[2].x, d[2].y};
    const float st[6] = {s[0].x, s[0].y, s[1].x, s[1].y, s[2].x, s[2].y};
    MGLAffine a;
    a.MappingOf(dt, st);
    return a;
}

}  // namespace

// The meshes hold (widthMesh + 1) * (heightMesh + 1) points, row by row. A 2 by 1 mesh has 6
// points and gives 4 triangles.
int MGLPaintParameterContext::DrawMesh(const MGLVector2D* pDstMesh, const MGLVector2D* pSrcMesh,
                                       uint32_t widthMesh, uint32_t heightMesh,
                                       const MGLPaintParam& param, MGLImageObject* pSource,
                                       const MGLRect* pClip) {
    if (pSource == nullptr) {
        return 3;
    }
    if (pDstMesh == nullptr || widthMesh == 0 || heightMesh == 0) {
        return 0;
    }
    MGLPaintParam copy = param;
    MGLRect rect{0, 0, 0, 0};
    if (pClip != nullptr) {
        rect = *pClip;
    } else {
        MGLImageBufferInfo info{};
        if (pSource->GetImageInfo(&info) == 0) {
            rect = MGLRect{0, 0, info.width, info.height};
        }
    }
    // Without a source mesh the rectangle is divided evenly: a width of 100 over 4 cells gives 25
    // per cell, and point 4 lands on x + 100. The zero tests above keep the divisors from being 0.
    const float cw = static_cast<float>(rect.width) / static_cast<float>(widthMesh);
    const float ch = static_cast<float>(rect.height) / static_cast<float>(heightMesh);
    const size_t row = size_t{widthMesh} + 1;
    auto src = [&](uint32_t i, uint32_t j) {
        if (pSrcMesh != nullptr) {
            return pSrcMesh[j * row + i];
        }
        return MGLVector2D{static_cast<float>(rect.x) + static_cast<float>(i) * cw,
                           static_cast<float>(rect.y) + static_cast<float>(j) * ch};
    };
    const uint32_t nDeferred = paintPolygonShaped | paintDelayable | paintOrderNoCare;
    for (uint32_t j = 0; j < heightMesh; ++j) {
        for (uint32_t i = 0; i < widthMesh; ++i) {
            const MGLVector2D p00 = pDstMesh[j * row + i], p10 = pDstMesh[j * row + i + 1];
            const MGLVector2D p01 = pDstMesh[(j + 1) * row + i];
            const MGLVector2D p11 = pDstMesh[(j + 1) * row + i + 1];
            const MGLVector2D s00 = src(i, j), s10 = src(i + 1, j), s01 = src(i, j + 1),
                              s11 = src(i + 1, j + 1);
            const bool bLast = (j + 1 == heightMesh) && (i + 1 == widthMesh);
            // The two triangles of a cell share the diagonal from p10 to p01, and source and
            // destination corners are listed in the same order so that they pair up.
            const MGLVector2D tris[2][2][3] = {{{p00, p10, p01}, {s00, s10, s01}},
                                               {{p10, p01, p11}, {s10, s01, s11}}};
            for (int k = 0; k < 2; ++k) {
                const MGLAffine a = TriangleAffine(tris[k][0], tris[k][1]);
                copy.nFlags = param.nFlags | nDeferred;
                // The last triangle of the mesh drops both deferral flags, even if the caller set
                // them, so the run of delayable triangles ends with one that is not.
                if (bLast && k == 1) {
                    copy.nFlags = (param.nFlags | paintPolygonShaped) &
                                  ~uint32_t{paintDelayable | paintOrderNoCare};
                }
                // These pointers refer to locals of this iteration and are valid only until
                // DrawImage returns.
                copy.pAffine = &a;
                copy.pVertices = tris[k][1];
                copy.countVertex = 3;
                DrawImage(copy, pSource, nullptr);
            }
        }
    }
    return 0;
}

int MGLPaintParameterContext::DrawTriangle(const MGLVector2D* pDstTriangle,
                                           const MGLVector2D* pSrcTriangle,
                                           const MGLPaintParam& param, MGLImageObject* pSource) {
    if (pDstTriangle == nullptr || pSrcTriangle == nullptr) {
        return 3;
    }
    const MGLAffine a = TriangleAffine(pDstTriangle, pSrcTriangle);
    MGLPaintParam copy = param;
    // Unlike the mesh, a single triangle keeps the caller's deferral flags as given and only adds
    // the polygon flag.
    copy.nFlags |= paintPolygonShaped;
    copy.pAffine = &a;
    copy.pVertices = pSrcTriangle;
    copy.countVertex = 3;
    return DrawImage(copy, pSource, nullptr);
}

}  // namespace MirelGL
