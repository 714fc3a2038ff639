/*
 * Keeps the parameters of a 3D render context (target images, camera, screen, parallax, lights,
 * fog, environment maps, render state) and a stack of transformations, for back ends that do the
 * drawing. Callers set values through the context and geometry sink methods; a back end then reads
 * the combined results, such as the model-view transform, or has the set copied into another
 * context. The stack nodes are recycled through a free list, and pushing or popping also saves and
 * restores the render state. Setters that change the view or the model mark the sphere culler as
 * outdated, and it is rebuilt at the next query.
 */
#include "common/graphics/s3d/s3d_render_parameter_context.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#include "common/image/mgl_image_object.h"
#include "common/graphics/s3d/mgl_matrix3d.h"
#include "platform/core/address_sanitizer.h"

namespace MirelGL {

VSL_IMPLEMENT_DYNAMIC(S3DRenderParameterContext, "S3DRenderParameterContext",
                      S3DRenderContextInterface)

namespace {

constexpr double kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// Multiplies a row-major 3x3 matrix by a column vector. The result is gathered in a local array
// first, so out and v may be the same array; GetModelViewTransform and ApplyPaintTransformation
// rely on this.
void TransformPoint(double* out, const double* m, const double* v) {
    double r[3];
    for (int i = 0; i < 3; ++i) {
        r[i] = m[3 * i] * v[0] + m[3 * i + 1] * v[1] + m[3 * i + 2] * v[2];
    }
    std::memcpy(out, r, sizeof(r));
}

// The inverse of a float matrix (identity when it cannot be inverted).
S3DFloatMatrix InverseOf(const S3DFloatMatrix& m) {
    double d[9];
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            d[3 * r + c] = m.m[r][c];
        }
    }
    // The inversion runs in place and in double precision; the values are rounded to float only
    // when they are copied out.
    mglInvertMatrix3D(d, d);
    S3DFloatMatrix out = {};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            out.m[r][c] = static_cast<float>(d[3 * r + c]);
        }
    }
    return out;
}

S3DFloatMatrix IdentityFloatMatrix() {
    S3DFloatMatrix m = {};
    m.m[0][0] = m.m[1][1] = m.m[2][2] = 1.0f;
    return m;
}

// Appends to an array; false when it could not grow.
template <class T>
bool Append(SSystem::SArray<T>& array, const T& value) {
    const uint32_t n = array.GetLength();
    // At this length n + 1 would wrap to 0 and the check after the append would mean nothing.
    if (n == 0xFFFFFFFFu) {
        return false;
    }
    array.AddElement(value);
    // Success is judged by the length having grown by one, so an append that could not get memory
    // is reported as false.
    return array.GetLength() == n + 1;
}

// Adds two packed colours byte by byte, capping each at 255 so that no carry reaches the next
// byte: 0xF0 + 0x20 is 0x110, which becomes 0xFF.
uint32_t AddSaturated(uint32_t a, uint32_t b) {
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        const uint32_t v = ((a >> shift) & 0xFF) + ((b >> shift) & 0xFF);
        out |= (v > 255 ? 255u : v) << shift;
    }
    return out;
}

// Scales each byte of m by the matching byte of e. The + 1 makes 255 exactly neutral, since m *
// 256 >> 8 is m, while 0 still gives 0. For 0x80 by 0x80 the result is 128 * 129 >> 8 = 64.
uint32_t MultiplyBytes(uint32_t m, uint32_t e) {
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        out |= ((((m >> shift) & 0xFF) * (((e >> shift) & 0xFF) + 1)) >> 8) << shift;
    }
    return out;
}

// The determinant of the source triangle's edges.
double EdgeDeterminant(const MGLVector2D* s) {
    // The coordinates are widened before subtracting, so that thin triangles far from the origin
    // don't lose their edges to float rounding. The result is twice the signed area: (0,0), (4,0),
    // (0,2) gives 4 * 2 - 0 * 0 = 8, and points on one line give 0.
    const double ax = static_cast<double>(s[1].x) - s[0].x;
    const double ay = static_cast<double>(s[1].y) - s[0].y;
    const double bx = static_cast<double>(s[2].x) - s[0].x;
    const double by = static_cast<double>(s[2].y) - s[0].y;
    return ax * by - ay * bx;
}

}  // namespace

S3DRenderParameterContext::S3DRenderParameterContext() {
    // The environment matrices are stored inverted, and the identity is its own inverse, so it can
    // be written directly.
    m_environment[0].matrix = IdentityFloatMatrix();
    m_environment[1].nFlags = 0x103;
}

S3DRenderParameterContext::~S3DRenderParameterContext() {
    // The reset moves the nodes still on the stack to the free list; FreeNodes then has one list
    // to delete. In the other order those nodes would leak.
    ResetTransformation();
    FreeNodes();
    for (SSystem::SObject* p : m_arrayAttached) {
        delete p;
    }
}

// With AddressSanitizer a node on the free list is poisoned (its link
// aside) until it is taken again.
void S3DRenderParameterContext::PoisonFreeNode(TransformNode* p) {
    // The link must be the first member of TransformNode: the bytes before this address stay
    // readable so that the free list can be walked.
    Platform::PoisonMemory(reinterpret_cast<char*>(p) + sizeof(TransformNode*),
                           sizeof(TransformNode) - sizeof(TransformNode*));
}

S3DRenderParameterContext::TransformNode* S3DRenderParameterContext::TakeNode() {
    TransformNode* p = m_pFree;
    if (p != nullptr) {
        // The whole node has to be unpoisoned before its fields are written below.
        Platform::UnpoisonMemory(p, sizeof(TransformNode));
        m_pFree = p->pNext;
    } else {
        p = new (std::nothrow) TransformNode;
        if (p == nullptr) {
            return nullptr;
        }
    }
    // A recycled node still holds the values of its last use, so each field is set back to neutral
    // for both kinds of node. Callers can then fill in just the part they have.
    p->pNext = nullptr;
    p->affine = MGLAffine();
    std::memcpy(p->matrix, kIdentity, sizeof(kIdentity));
    std::memset(p->offset, 0, sizeof(p->offset));
    p->color = S3DColorTransform();
    p->nTransparency = 0;
    p->saved = S3DRenderState();
    return p;
}

void S3DRenderParameterContext::FreeNodes() {
    while (m_pFree != nullptr) {
        TransformNode* p = m_pFree;
        // Unpoisoned first, because the delete runs on the whole node and not just its link.
        Platform::UnpoisonMemory(p, sizeof(TransformNode));
        m_pFree = p->pNext;
        delete p;
    }
}

// --- paint context ---------------------------------------------------------

MGLImageObject* S3DRenderParameterContext::GetTargetImage() {
    return m_pTarget;
}

MGLImageObject* S3DRenderParameterContext::GetTargetZBuffer() {
    return m_pZBuffer;
}

// The paint interface's out records may be null, as the 2D paint contexts
// allow: nothing is written then.
int S3DRenderParameterContext::GetViewPort(MGLRect* pViewPort) {
    if (pViewPort != nullptr) {
        *pViewPort = m_rectViewPort;
    }
    return 0;
}

int S3DRenderParameterContext::AttachTargetImage(MGLImageObject* pTarget, MGLImageObject* pZBuffer,
                                                 const MGLRect* pClip) {
    // The images are borrowed: this class keeps the pointers and does not delete them here or when
    // detaching.
    InvalidateSphereCuller();
    m_pTarget = pTarget;
    m_pZBuffer = pZBuffer;
    MGLImageBufferInfo info = {};
    // When a given target cannot report its size, the viewport keeps its former value. The same
    // happens when both the target and the clip are null.
    if (pTarget != nullptr && pTarget->GetImageInfo(&info) == 0) {
        m_rectViewPort = {0, 0, info.width, info.height};
        if (pClip != nullptr) {
            // Bounds are inclusive, hence the - 1 here and the + 1 when going back to a width. A
            // clip of {10, 5, 100, 50} on a 64 x 48 target has far edges 109 and 54, is cut to 63
            // and 47, and gives the viewport {10, 5, 54, 43}.
            MGLBoundRect a = {0, 0, info.width - 1, info.height - 1};
            // The far edges in 64 bits: a clip from a VM program may reach
            // past the 32-bit range, which the intersection then cuts.
            auto edge = [](int32_t nStart, int32_t nLength) {
                return int32_t(
                    std::clamp<int64_t>(int64_t{nStart} + nLength - 1, INT32_MIN, INT32_MAX));
            };
            const MGLBoundRect b = {pClip->x, pClip->y, edge(pClip->x, pClip->width),
                                    edge(pClip->y, pClip->height)};
            mglIntersectRect(&a, &b);
            m_rectViewPort = {a.left, a.top, a.right - a.left + 1, a.bottom - a.top + 1};
        }
    } else if (pTarget == nullptr && pClip != nullptr) {
        // With no target there is nothing to cut the clip against, so it is taken as it is.
        m_rectViewPort = *pClip;
    }
    return 0;
}

int S3DRenderParameterContext::DetachTargetImage() {
    InvalidateSphereCuller();
    m_pTarget = nullptr;
    m_pZBuffer = nullptr;
    m_bViewTargets = false;
    m_arrayTargets.SetCount(0);
    // Attached objects live until the target is detached or the context is destroyed. The array is
    // emptied after the deletes so that the destructor doesn't delete them a second time.
    for (SSystem::SObject* p : m_arrayAttached) {
        delete p;
    }
    m_arrayAttached.SetCount(0);
    return 0;
}

int S3DRenderParameterContext::AddTransformation(const MGLAffine& a, uint32_t nTransparency) {
    InvalidateSphereCuller();
    if (m_pTop == nullptr) {
        // An empty stack stands for the identity, so composing with it is the same as setting;
        // this also creates the first node.
        return SetTransformation(a, nTransparency);
    }
    m_pTop->affine = m_pTop->affine.ComposedWith(a);
    m_pTop->nTransparency = mglCombineTransparency(m_pTop->nTransparency, nTransparency);
    return 0;
}

// Replaces the affine and the transparency of the top node, and leaves its matrix, offset and
// colour alone. The affine and the 3D matrix are separate parts of one node, but both share the
// one transparency, so the later setter decides it.
int S3DRenderParameterContext::SetTransformation(const MGLAffine& a, uint32_t nTransparency) {
    InvalidateSphereCuller();
    if (m_pTop == nullptr) {
        m_pTop = TakeNode();
        if (m_pTop == nullptr) {
            // When no node could be had, the stack stays empty and the depth stays 0.
            return 1;
        }
        m_nDepth = 1;
    }
    m_pTop->affine = a;
    m_pTop->nTransparency = mglClampTransparency(nTransparency);
    return 0;
}

int S3DRenderParameterContext::CurrentAffine(MGLAffine* pAffine) {
    if (pAffine != nullptr) {
        *pAffine = m_pTop != nullptr ? m_pTop->affine : MGLAffine();
    }
    // The return value tells whether a node exists; with an empty stack the caller gets the
    // identity together with 1.
    return m_pTop != nullptr ? 0 : 1;
}

uint32_t S3DRenderParameterContext::CurrentTransparency() {
    return m_pTop != nullptr ? m_pTop->nTransparency : 0;
}

int S3DRenderParameterContext::PushTransformation() {
    InvalidateSphereCuller();
    // Bounds the stack against pushes that are not matched by pops; a refused push changes neither
    // the stack nor the render state.
    if (m_nDepth >= kMaxTransformationDepth) {
        return 1;
    }
    TransformNode* n = TakeNode();
    if (n == nullptr) {
        return 1;
    }
    // The new node starts with the current state, which is what ResetTransformation brings back
    // when this node is the bottom one.
    n->saved = m_state;
    if (TransformNode* t = m_pTop; t != nullptr) {
        // The state is recorded in the node being covered, because PopTransformation restores from
        // the node that becomes the top again. Whatever changes in m_state above it is undone by
        // that pop.
        t->saved = m_state;
        n->affine = t->affine;
        std::memcpy(n->matrix, t->matrix, sizeof(n->matrix));
        std::memcpy(n->offset, t->offset, sizeof(n->offset));
        n->color = t->color;
        n->nTransparency = t->nTransparency;
    }
    n->pNext = m_pTop;
    m_pTop = n;
    ++m_nDepth;
    return 0;
}

int S3DRenderParameterContext::PopTransformation() {
    InvalidateSphereCuller();
    if (m_pTop == nullptr) {
        return 1;
    }
    TransformNode* n = m_pTop;
    m_pTop = n->pNext;
    // The link is redirected to the free list before the node is poisoned, and the new top was
    // taken from the old link first.
    n->pNext = m_pFree;
    m_pFree = n;
    PoisonFreeNode(n);
    --m_nDepth;
    // Popping the last node leaves nothing to restore from, so m_state keeps its present values.
    if (m_pTop != nullptr) {
        m_state = m_pTop->saved;
    }
    return 0;
}

// Empties the stack in one step by joining it to the front of the free list. With nothing on the
// stack it returns early and leaves m_state untouched.
int S3DRenderParameterContext::ResetTransformation() {
    InvalidateSphereCuller();
    if (m_pTop == nullptr) {
        return 0;
    }
    TransformNode* bottom = m_pTop;
    while (bottom->pNext != nullptr) {
        bottom = bottom->pNext;
    }
    // The bottom node has the oldest saved state, so this undoes the changes of all the levels
    // above it at once.
    m_state = bottom->saved;
    bottom->pNext = m_pFree;
    // After the join the walk ends at the old head of the free list, whose nodes are poisoned
    // already. The next link is read before poisoning, though the link itself remains readable.
    for (TransformNode* p = m_pTop; p != m_pFree;) {
        TransformNode* pNext = p->pNext;
        PoisonFreeNode(p);
        p = pNext;
    }
    m_pFree = m_pTop;
    m_pTop = nullptr;
    m_nDepth = 0;
    return 0;
}

void S3DRenderParameterContext::SetPaintFlags(uint64_t nFlags) {
    m_nPaintFlags = nFlags;
}

uint64_t S3DRenderParameterContext::GetPaintFlags() {
    return m_nPaintFlags;
}

int S3DRenderParameterContext::DrawMesh(const MGLVector2D* pDstMesh, const MGLVector2D* pSrcMesh,
                                        uint32_t nColumns, uint32_t nRows,
                                        const MGLPaintParam& param, MGLImageObject* pSource,
                                        const MGLRect* pClip) {
    if (pSource == nullptr || pDstMesh == nullptr) {
        return 3;
    }
    // Counts that are negative as signed numbers, or grids too large to be
    // real, are refused.
    const uint64_t nPoints =
        (static_cast<uint64_t>(nColumns) + 1) * (static_cast<uint64_t>(nRows) + 1);
    // The product is 64-bit, and counts up to 0x7FFFFFFF keep it at 2^62 at most. Larger counts
    // could wrap it to a small number, so they are tested on their own. A grid of 16383 x 16383
    // cells has exactly 2^28 points and is still accepted.
    if (nColumns > 0x7FFFFFFFu || nRows > 0x7FFFFFFFu || nPoints > (uint64_t(1) << 28)) {
        return 3;
    }
    // The area that an absent source mesh is spread over: the clip when given, otherwise the whole
    // source image.
    MGLRect src = {0, 0, 0, 0};
    if (pClip != nullptr) {
        src = *pClip;
    } else {
        MGLImageBufferInfo info = {};
        pSource->GetImageInfo(&info);
        src = {0, 0, info.width, info.height};
    }
    // Points are stored row by row with one more point than cells in a row, so point (i, j) lies
    // at i * stride + j.
    const size_t stride = static_cast<size_t>(nColumns) + 1;
    // Gives the source point of a grid position, from the mesh or by even spacing. With 4 columns
    // over a source at x = 10 of width 200, column 1 lies at 10 + 1 * 200 / 4 = 60. It is called
    // just from inside the cell loops, so neither count is 0 when it divides.
    auto source = [&](uint32_t i, uint32_t j) {
        if (pSrcMesh != nullptr) {
            return pSrcMesh[i * stride + j];
        }
        return MGLVector2D{
            static_cast<float>(src.x) + static_cast<float>(j) * static_cast<float>(src.width) /
                                            static_cast<float>(nColumns),
            static_cast<float>(src.y) +
                static_cast<float>(i) * static_cast<float>(src.height) / static_cast<float>(nRows)};
    };
    // Each drawable triangle waits until the next one is known, so the last
    // one drawn carries the caller's flags and ends a delayed batch. A
    // triangle is painted as a polygon-shaped image draw: its vertices are
    // its source points, which the affine places onto the destination, so
    // that each triangle paints its own part and nothing else. The source
    // points are image coordinates; the source rectangle only chose them, so
    // the draw itself gets no clip (which would move the image's origin).
    bool bPending = false;
    MGLVector2D pendingSrc[3];
    MGLAffine pendingAffine;
    auto draw = [&](uint32_t nFlags) {
        MGLPaintParam p = param;
        p.nFlags = nFlags | paintPolygonShaped;
        p.pAffine = &pendingAffine;
        p.pVertices = pendingSrc;
        p.countVertex = 3;
        DrawImage(p, pSource, nullptr);
    };
    for (uint32_t i = 0; i < nRows; ++i) {
        for (uint32_t j = 0; j < nColumns; ++j) {
            const MGLVector2D tl = pDstMesh[i * stride + j];
            const MGLVector2D tr = pDstMesh[i * stride + j + 1];
            const MGLVector2D bl = pDstMesh[(i + 1) * stride + j];
            const MGLVector2D br = pDstMesh[(i + 1) * stride + j + 1];
            const MGLVector2D stl = source(i, j), str = source(i, j + 1);
            const MGLVector2D sbl = source(i + 1, j), sbr = source(i + 1, j + 1);
            // Each cell is split along the diagonal from top right to bottom left. Both halves use
            // the same two points on it, so they meet without a gap. Index 0 holds the destination
            // points and index 1 the source points, in the same order.
            const MGLVector2D tris[2][2][3] = {{{tl, tr, bl}, {stl, str, sbl}},
                                               {{tr, bl, br}, {str, sbl, sbr}}};
            for (const auto& t : tris) {
                // A source triangle without area has no affine that maps it, so it is skipped. The
                // destination is not tested, since a flat destination still has a mapping.
                if (std::fabs(EdgeDeterminant(t[1])) <= 1e-8) {
                    continue;
                }
                // The waiting triangle must be drawn before its points and affine are overwritten
                // below. A mesh of 2 x 1 cells with four usable triangles draws three this way and
                // the fourth after the loops.
                if (bPending) {
                    draw(param.nFlags | paintDelayable | paintOrderNoCare);
                }
                const float d[6] = {t[0][0].x, t[0][0].y, t[0][1].x,
                                    t[0][1].y, t[0][2].x, t[0][2].y};
                const float s[6] = {t[1][0].x, t[1][0].y, t[1][1].x,
                                    t[1][1].y, t[1][2].x, t[1][2].y};
                pendingAffine.MappingOf(d, s);
                std::memcpy(pendingSrc, t[1], sizeof(pendingSrc));
                bPending = true;
            }
        }
    }
    // If no triangle was usable, nothing is drawn and the result is still 0.
    if (bPending) {
        draw(param.nFlags);
    }
    return 0;
}

int S3DRenderParameterContext::DrawImageTriangle(const MGLVector2D* pDst, const MGLVector2D* pSrc,
                                                 const MGLPaintParam& param,
                                                 MGLImageObject* pSource) {
    // The same limit as in DrawMesh, but here a source triangle without area is reported to the
    // caller as 1 instead of being passed over.
    if (std::fabs(EdgeDeterminant(pSrc)) <= 1e-8) {
        return 1;
    }
    const float d[6] = {pDst[0].x, pDst[0].y, pDst[1].x, pDst[1].y, pDst[2].x, pDst[2].y};
    const float s[6] = {pSrc[0].x, pSrc[0].y, pSrc[1].x, pSrc[1].y, pSrc[2].x, pSrc[2].y};
    MGLAffine affine;
    affine.MappingOf(d, s);
    MGLPaintParam p = param;
    // The caller's flags are kept and no delay flags are added, so a single triangle is not held
    // back to be batched with later ones.
    p.nFlags |= paintPolygonShaped;
    p.pAffine = &affine;
    p.pVertices = pSrc;
    p.countVertex = 3;
    return DrawImage(p, pSource, nullptr);
}

// --- render context --------------------------------------------------------

int S3DRenderParameterContext::SetTargetImageArray(MGLImageObject* const* pImages,
                                                   uint32_t nCount) {
    // Emptied before it is resized, so old entries need not be carried over. If the length then
    // differs from nCount the array could not grow, and it is left empty rather than partly
    // filled.
    m_arrayTargets.SetCount(0);
    m_arrayTargets.SetCount(nCount);
    if (m_arrayTargets.GetLength() != nCount) {
        m_arrayTargets.SetCount(0);
        return 1;
    }
    // pImages may be null when nCount is 0, because it is not read then.
    if (nCount != 0) {
        std::memcpy(m_arrayTargets.GetData(), pImages, sizeof(MGLImageObject*) * nCount);
    }
    return 0;
}

MGLImageObject* const* S3DRenderParameterContext::GetTargetImageArray(uint32_t* pCount) {
    *pCount = m_arrayTargets.GetLength();
    return m_arrayTargets.GetLength() != 0 ? m_arrayTargets.GetData() : nullptr;
}

int S3DRenderParameterContext::SetProjectionScreen(const S3DProjectionScreen& screen, double rZoom,
                                                   double rDivisor) {
    InvalidateSphereCuller();
    m_screen = screen;
    m_rZoom = rZoom;
    m_rDivisor = rDivisor;
    // The centre as the caller gave it; ApplyParallaxCamera shifts each view from this value.
    m_xBaseCenter = screen.xCenter;
    return 0;
}

int S3DRenderParameterContext::GetProjectionScreen(S3DProjectionScreen* pScreen, double* pZoom,
                                                   double* pDivisor) {
    *pScreen = m_screen;
    *pZoom = m_rZoom;
    *pDivisor = m_rDivisor;
    return 0;
}

// A matrix set by the caller takes precedence while it is enabled; otherwise one is worked out
// from the viewport, the screen and the near and far limits at the time of the call.
bool S3DRenderParameterContext::GetPerspectiveMatrix(float* pMatrix) {
    if (m_bPerspective) {
        std::memcpy(pMatrix, m_perspective[0], sizeof(m_perspective[0]));
    } else {
        s3dComputePerspectiveMatrix(pMatrix, m_rectViewPort, m_screen, m_rNear, m_rFar);
    }
    return true;
}

// View 0 or 1 replaces just that view's matrix, and a larger number replaces both. The enable flag
// is shared by the two views, so the last call decides it for both.
void S3DRenderParameterContext::SetPerspectiveMatrix(uint32_t nView, const float* pMatrix,
                                                     bool bEnable) {
    for (uint32_t v = 0; v < 2; ++v) {
        if (nView == v || nView > 1) {
            std::memcpy(m_perspective[v], pMatrix, sizeof(m_perspective[v]));
        }
    }
    m_bPerspective = bEnable;
}

void S3DRenderParameterContext::EnablePerspectiveMatrix(bool bEnable) {
    m_bPerspective = bEnable;
}

// A point is seen at matrix * point - position: the position is subtracted after the matrix, so it
// is given in the camera's axes and not in world axes.
void S3DRenderParameterContext::SetCamera(const double* pMatrix, const double* pPosition) {
    InvalidateSphereCuller();
    std::memcpy(m_camera, pMatrix, sizeof(m_camera));
    std::memcpy(m_cameraPosition, pPosition, sizeof(m_cameraPosition));
}

void S3DRenderParameterContext::GetCamera(double* pMatrix, double* pPosition) {
    std::memcpy(pMatrix, m_camera, sizeof(m_camera));
    std::memcpy(pPosition, m_cameraPosition, sizeof(m_cameraPosition));
}

bool S3DRenderParameterContext::IsSphereInView(const double* pCenter, double rRadius) {
    // Built on demand, so a run of setter calls costs one rebuild and further queries reuse the
    // result.
    if (m_bCullerStale) {
        // the planes of the last culler serve while the viewport and
        // projection stay (an item's transformation changes only the model)
        m_culler = S3DSphereCuller(ViewStateOfContext(), m_culler);
        m_bCullerStale = false;
    }
    return m_culler.IsInView(pCenter, rRadius);
}

bool S3DRenderParameterContext::ProjectPoint(double* pScreen, const double* pPoint, double rLimit) {
    return ProjectPointOfState(pScreen, pPoint, rLimit);
}

void S3DRenderParameterContext::SetParallax(double rSeparation, double rConvergence,
                                            double rCenterShift) {
    m_rSeparation = rSeparation;
    m_rConvergence = rConvergence;
    m_rCenterShift = rCenterShift;
}

double S3DRenderParameterContext::GetParallax() {
    return m_rSeparation;
}

void S3DRenderParameterContext::SetZClipRange(double rNear, double rFar) {
    InvalidateSphereCuller();
    m_rNear = rNear;
    m_rFar = rFar;
}

// Sorts the lights into one list per use and folds the ambient kinds into single colours. This
// also drops the shadow maps, so SetShadowMap has to be called after it.
void S3DRenderParameterContext::SetLightEntries(const S3DLightEntry* pEntries, uint32_t nCount) {
    m_arrayDirectional.SetCount(0);
    m_arrayPoint.SetCount(0);
    m_arrayFogLight.SetCount(0);
    m_arrayShadow.SetCount(0);
    m_rgbAmbient = 0;
    // White is the neutral start for the product below, as 0 is for the ambient sum.
    m_rgbAmbientMultiplier = 0xFFFFFF;
    for (uint32_t i = 0; i < nCount; ++i) {
        S3DLightEntry e = pEntries[i];
        // The position in the caller's array is remembered, because the split into lists loses it
        // and CopyParametersTo needs it to rebuild the array.
        e.nIndex = i;
        switch (e.nKind) {
            case s3dLightAmbient:
                // Several ambient lights add up, capped per channel: 0x404040 and 0xD01010 give
                // 0xFF5050.
                m_rgbAmbient = AddSaturated(m_rgbAmbient, e.rgbColor);
                break;
            case s3dLightAmbientMultiplier:
                // Multipliers compound: two entries of 0x808080 bring white to 0x808080 and then
                // to 0x404040.
                m_rgbAmbientMultiplier = MultiplyBytes(m_rgbAmbientMultiplier, e.rgbColor);
                break;
            case s3dLightDirectional:
                Append(m_arrayDirectional, e);
                break;
            case s3dLightPoint:
            case s3dLightSpot:
                Append(m_arrayPoint, e);
                break;
            case s3dLightFog:
                Append(m_arrayFogLight, e);
                break;
            default:
                // Entries of other kinds, empty ones included, are left out but still count in the
                // index.
                break;
        }
    }
    // Drops the top byte that the entries may have carried, so that the later test for a non-zero
    // ambient looks at colour alone.
    m_rgbAmbient &= 0x00FFFFFF;
}

int S3DRenderParameterContext::SetShadowMap(uint32_t nKey, MGLImageObject* pImage,
                                            const uint32_t* pParameter,
                                            MGLImageObject* pSecondImage) {
    // A null image removes the entries with this key by moving the others forward in their order.
    // With keys 5, 7, 5 and key 5 to remove, the 7 moves to the front and the count becomes 1. A
    // key that is not there is no error.
    if (pImage == nullptr) {
        uint32_t kept = 0;
        for (uint32_t i = 0; i < m_arrayShadow.GetLength(); ++i) {
            if (m_arrayShadow[i].nKey != nKey) {
                m_arrayShadow[kept++] = m_arrayShadow[i];
            }
        }
        m_arrayShadow.SetCount(kept);
        return 0;
    }
    S3DShadowMapEntry e;
    e.nKey = nKey;
    e.pImage = pImage;
    e.pSecondImage = pSecondImage;
    if (pParameter != nullptr) {
        std::memcpy(e.nParameter, pParameter, sizeof(e.nParameter));
    }
    // An entry with the same key is not replaced; the new one is added behind it.
    return Append(m_arrayShadow, e) ? 0 : 1;
}

void S3DRenderParameterContext::SetFog(uint32_t rgbColor, double rStart, double rEnd) {
    m_rgbFog = rgbColor;
    m_rFogStart = rStart;
    m_rFogEnd = rEnd;
}

void S3DRenderParameterContext::EnableFog(bool bEnable) {
    m_bFog = bEnable;
}

void S3DRenderParameterContext::SetRayTracingParameter(const S3DRayTracingParameter& param) {
    m_rayTracing = param;
}

void S3DRenderParameterContext::SetEnvironmentMappingImage(MGLImageObject* pImage,
                                                           uint32_t nFlags) {
    // The flag selects one of the two maps, and just its image and flags change; the matrix is set
    // separately.
    S3DEnvironmentMap& map = m_environment[(nFlags & kS3DSecondEnvironmentMap) != 0 ? 1 : 0];
    map.pImage = pImage;
    map.nFlags = nFlags;
}

void S3DRenderParameterContext::SetEnvironmentMappingMatrix(const S3DFloatMatrix& matrix) {
    // Stored inverted, and written to both maps. A matrix meant for the second map alone must
    // therefore be set afterwards through SetOptionalFeature.
    m_environment[0].matrix = InverseOf(matrix);
    m_environment[1].matrix = m_environment[0].matrix;
}

void S3DRenderParameterContext::GetRenderingCapacity(S3DRenderingCapacity* pCapacity) {
    *pCapacity = S3DRenderingCapacity();
}

int32_t S3DRenderParameterContext::CurrentParallaxView() {
    return m_nView;
}

int S3DRenderParameterContext::SelectParallaxView(int32_t nView) {
    InvalidateSphereCuller();
    m_nView = nView;
    if (m_bViewTargets) {
        // View 1 uses the second pair of images; the other values, -1 included, use the first.
        const int i = nView == 1 ? 1 : 0;
        // A copy is needed: AttachTargetImage resets m_rectViewPort to the full image before it
        // reads the clip, so passing the member itself would lose the clipping.
        const MGLRect clip = m_rectViewPort;
        return AttachTargetImage(m_pViewTarget[i], m_pViewZBuffer[i], &clip);
    }
    return 0;
}

int S3DRenderParameterContext::SetRenderingBufferSize(uint32_t) {
    return 0;
}

int S3DRenderParameterContext::Begin3DRenderer(uint64_t) {
    return 0;
}

int S3DRenderParameterContext::End3DRenderer(uint64_t) {
    // Work collected between begin and end is issued here, and its result is passed on.
    return Flush();
}

SSystem::SObject* S3DRenderParameterContext::GetRenderDevice(uint32_t, uint32_t) {
    return nullptr;
}

int S3DRenderParameterContext::SetRenderDevice(SSystem::SObject*, uint32_t, uint32_t) {
    return 1;
}

// --- geometry sink ---------------------------------------------------------

void S3DRenderParameterContext::SetShadingFlag(uint64_t nFlag) {
    m_state.nShadingFlag = nFlag;
}

uint64_t S3DRenderParameterContext::GetShadingFlag() {
    return m_state.nShadingFlag;
}

int S3DRenderParameterContext::SetCustomShader(SSystem::SObject* pShader) {
    // The pointer is part of the render state, so pushing and popping save and restore it. The
    // shader is not owned and must outlive its use here.
    m_state.pCustomShader = pShader;
    return 0;
}

SSystem::SObject* S3DRenderParameterContext::GetCustomShader() {
    return m_state.pCustomShader;
}

int S3DRenderParameterContext::AddMatrixTransformation(const double* pMatrix, const double* pOffset,
                                                       const S3DColorTransform* pColor,
                                                       uint32_t nTransparency) {
    InvalidateSphereCuller();
    if (m_pTop == nullptr) {
        return SetMatrixTransformation(pMatrix, pOffset, pColor, nTransparency);
    }
    // Folds the given transformation into the top node in place: matrix, offset, colour and
    // transparency together. The node's affine takes no part.
    s3dComposeTransformation(m_pTop->matrix, m_pTop->offset, &m_pTop->color, &m_pTop->nTransparency,
                             pMatrix, pOffset, pColor, nTransparency);
    return 0;
}

int S3DRenderParameterContext::SetMatrixTransformation(const double* pMatrix, const double* pOffset,
                                                       const S3DColorTransform* pColor,
                                                       uint32_t nTransparency) {
    InvalidateSphereCuller();
    if (m_pTop == nullptr) {
        m_pTop = TakeNode();
        if (m_pTop == nullptr) {
            return 1;
        }
        m_nDepth = 1;
    }
    std::memcpy(m_pTop->matrix, pMatrix, sizeof(m_pTop->matrix));
    std::memcpy(m_pTop->offset, pOffset, sizeof(m_pTop->offset));
    // A null colour keeps the colour transform that the node already has, which on a new node is
    // the default one.
    if (pColor != nullptr) {
        m_pTop->color = *pColor;
    }
    m_pTop->nTransparency = mglClampTransparency(nTransparency);
    return 0;
}

int S3DRenderParameterContext::GetMatrixTransformation(double* pMatrix, double* pOffset,
                                                       S3DColorTransform* pColor,
                                                       uint32_t* pTransparency) {
    if (m_pTop == nullptr) {
        // An empty stack reads as the identity with no offset and counts as success, unlike
        // CurrentAffine, which returns 1 for it. The matrix and offset arrays are required; the
        // other two results may be null.
        std::memcpy(pMatrix, kIdentity, sizeof(kIdentity));
        std::memset(pOffset, 0, 3 * sizeof(double));
        if (pColor != nullptr) {
            *pColor = S3DColorTransform();
        }
        if (pTransparency != nullptr) {
            *pTransparency = 0;
        }
        return 0;
    }
    std::memcpy(pMatrix, m_pTop->matrix, sizeof(m_pTop->matrix));
    std::memcpy(pOffset, m_pTop->offset, sizeof(m_pTop->offset));
    if (pColor != nullptr) {
        *pColor = m_pTop->color;
    }
    if (pTransparency != nullptr) {
        *pTransparency = m_pTop->nTransparency;
    }
    return 0;
}

int S3DRenderParameterContext::SetShaderParameter(const char16_t*, uint32_t nType, const void*,
                                                  uint32_t) {
    // No shader parameter is stored at this level: a type above 8 gets 3, the code used here for
    // bad arguments, and the rest get 1.
    return nType > 8 ? 3 : 1;
}

int S3DRenderParameterContext::ClearShaderParameters() {
    return 1;
}

void S3DRenderParameterContext::SetOffsetBorderColor(uint32_t rgbColor) {
    m_state.rgbBorderColor = rgbColor;
}

void S3DRenderParameterContext::SetOffsetBorderCoefficient(float r1, float r2) {
    m_state.rBorderCoefficient1 = r1;
    m_state.rBorderCoefficient2 = r2;
}

// Sets a feature by number from either the argument or a record. The result is 0 on success, 3 for
// a missing record or one of the wrong size, and -1 for an unknown feature. A failed call changes
// nothing.
int S3DRenderParameterContext::SetOptionalFeature(uint32_t nFeature, uint32_t nArgument,
                                                  const void* pRecord, size_t nSize) {
    switch (nFeature) {
        case s3dFeatureSwitch:
            m_bFeatureSwitch = nArgument != 0;
            return 0;
        case s3dFeatureEnvironmentMap: {
            if (nSize != sizeof(S3DEnvironmentMap) || pRecord == nullptr) {
                return 3;
            }
            S3DEnvironmentMap given;
            // The record is copied into a local variable, so the caller's buffer needs no
            // particular alignment.
            std::memcpy(static_cast<void*>(&given), pRecord, sizeof(given));
            const bool bSecond = (nArgument & kS3DSecondEnvironmentMap) != 0;
            S3DEnvironmentMap& map = m_environment[bSecond ? 1 : 0];
            map.pImage = given.pImage;
            // The flag that names the second map is put back into its flags even if the record
            // lacks it; GetOptionalFeature removes it again.
            map.nFlags = bSecond ? given.nFlags | kS3DSecondEnvironmentMap : given.nFlags;
            map.matrix = InverseOf(given.matrix);
            return 0;
        }
        case s3dFeatureOffsetBorder: {
            if (nSize != sizeof(S3DOffsetBorder) || pRecord == nullptr) {
                return 3;
            }
            S3DOffsetBorder border;
            std::memcpy(&border, pRecord, sizeof(border));
            m_state.rgbBorderColor = border.rgbColor;
            m_state.rBorderCoefficient1 = border.rCoefficient1;
            m_state.rBorderCoefficient2 = border.rCoefficient2;
            return 0;
        }
        case s3dFeatureCulling:
            m_state.nCulling = nArgument;
            return 0;
        case s3dFeatureDepthTest:
            m_state.nDepthTest = nArgument;
            return 0;
        case s3dFeatureRenderState: {
            if (nSize != sizeof(S3DRenderState) || pRecord == nullptr) {
                return 3;
            }
            S3DRenderState given;
            std::memcpy(static_cast<void*>(&given), pRecord, sizeof(given));
            // Just the groups named in the record's mask are taken over, so a caller can change
            // one setting without knowing the others. The mask in m_state is not touched.
            if ((given.nMask & s3dStateShadingFlag) != 0) {
                m_state.nShadingFlag = given.nShadingFlag;
            }
            if ((given.nMask & s3dStateCustomShader) != 0) {
                m_state.pCustomShader = given.pCustomShader;
            }
            if ((given.nMask & s3dStateOffsetBorder) != 0) {
                m_state.rgbBorderColor = given.rgbBorderColor;
                m_state.rBorderCoefficient1 = given.rBorderCoefficient1;
                m_state.rBorderCoefficient2 = given.rBorderCoefficient2;
            }
            if ((given.nMask & s3dStateCulling) != 0) {
                m_state.nCulling = given.nCulling;
            }
            if ((given.nMask & s3dStateDepthTest) != 0) {
                m_state.nDepthTest = given.nDepthTest;
            }
            return 0;
        }
        default:
            return -1;
    }
}

int S3DRenderParameterContext::GetOptionalFeature(uint32_t nFeature, uint32_t nArgument,
                                                  void* pRecord, size_t nSize) {
    // Checked before the switch because each of these features writes to the record. A higher
    // feature number falls through to -1 even with a null record.
    if (pRecord == nullptr && nFeature <= s3dFeatureRenderState) {
        return 3;
    }
    switch (nFeature) {
        case s3dFeatureSwitch:
            // The switch can be read as a 32-bit value or as a single byte; other sizes are
            // refused.
            if (nSize == 4) {
                const uint32_t v = m_bFeatureSwitch ? 1 : 0;
                std::memcpy(pRecord, &v, 4);
                return 0;
            }
            if (nSize == 1) {
                *static_cast<uint8_t*>(pRecord) = m_bFeatureSwitch ? 1 : 0;
                return 0;
            }
            return 3;
        case s3dFeatureEnvironmentMap: {
            if (nSize != sizeof(S3DEnvironmentMap)) {
                return 3;
            }
            const S3DEnvironmentMap& map =
                m_environment[(nArgument & kS3DSecondEnvironmentMap) != 0 ? 1 : 0];
            S3DEnvironmentMap out;
            out.pImage = map.pImage;
            out.nFlags = map.nFlags & ~kS3DSecondEnvironmentMap;
            // Inverted back, so the caller gets the matrix it gave, apart from rounding. One that
            // could not be inverted comes back as the identity.
            out.matrix = InverseOf(map.matrix);
            std::memcpy(pRecord, static_cast<const void*>(&out), sizeof(out));
            return 0;
        }
        case s3dFeatureOffsetBorder: {
            if (nSize != sizeof(S3DOffsetBorder)) {
                return 3;
            }
            const S3DOffsetBorder border = {m_state.rgbBorderColor, m_state.rBorderCoefficient1,
                                            m_state.rBorderCoefficient2};
            std::memcpy(pRecord, &border, sizeof(border));
            return 0;
        }
        case s3dFeatureCulling:
        case s3dFeatureDepthTest: {
            if (nSize != 4) {
                return 3;
            }
            const uint32_t v =
                nFeature == s3dFeatureCulling ? m_state.nCulling : m_state.nDepthTest;
            std::memcpy(pRecord, &v, 4);
            return 0;
        }
        case s3dFeatureRenderState:
            if (nSize != sizeof(S3DRenderState)) {
                return 3;
            }
            // The whole record is handed out, including its mask, whichever groups were set.
            std::memcpy(pRecord, static_cast<const void*>(&m_state), sizeof(m_state));
            return 0;
        default:
            return -1;
    }
}

// Takes ownership of the object. If it cannot be listed it is deleted at once, so the caller must
// not rely on it after the call. An object may be attached once only, as each entry in the list is
// deleted.
void S3DRenderParameterContext::AttachObject(SSystem::SObject* pObject) {
    if (pObject != nullptr && !Append(m_arrayAttached, pObject)) {
        delete pObject;
    }
}

// --- for the back ends -----------------------------------------------------

void S3DRenderParameterContext::GetModelViewTransform(double* pMatrix, double* pOffset) const {
    if (m_pTop != nullptr) {
        // A point is first moved by the node and then by the camera: camera * (matrix * p +
        // offset) - position. The camera therefore applies to the node's offset as well, and the
        // camera position is subtracted after that.
        mglMultiplyMatrix3D(pMatrix, m_camera, m_pTop->matrix);
        TransformPoint(pOffset, m_camera, m_pTop->offset);
        for (int i = 0; i < 3; ++i) {
            pOffset[i] -= m_cameraPosition[i];
        }
    } else {
        std::memcpy(pMatrix, m_camera, sizeof(m_camera));
        for (int i = 0; i < 3; ++i) {
            pOffset[i] = -m_cameraPosition[i];
        }
    }
    // View -1 means no parallax: the plain camera transform is the result.
    if (m_rSeparation == 0.0 || m_nView == -1) {
        return;
    }
    const double s = m_nView == 0 ? m_rSeparation : -m_rSeparation;
    const double q = static_cast<double>(m_screen.rDistance) * m_rConvergence;
    double r[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // Without this test a convergence of 0 would make q 0 and turn the view by a quarter circle;
    // the identity keeps the two views parallel instead.
    if (m_rConvergence > 1e-8) {
        const double l = std::sqrt(s * s + q * q);
        // A rotation about the vertical axis, scaled by l to keep lengths. With s = 3 and q = 4, l
        // is 5 and the first row is 0.8, 0, 0.6.
        const double turn[9] = {q / l, 0, s / l, 0, 1, 0, -s / l, 0, q / l};
        std::memcpy(r, turn, sizeof(r));
    }
    // The matrix and the offset must take the same turn. The separation is subtracted after it, so
    // it shifts along the turned horizontal axis.
    mglMultiplyMatrix3D(pMatrix, r, pMatrix);
    TransformPoint(pOffset, r, pOffset);
    pOffset[0] -= s;
}

// The affine is always written; the result tells whether it scales, rotates or skews. A pure
// translation returns false, so callers still have to apply m4 and m5. The tolerance of 1e-5
// absorbs rounding from composed transformations.
bool S3DRenderParameterContext::GetPaintTransform(MGLAffine* pAffine) const {
    if (m_pTop == nullptr) {
        *pAffine = MGLAffine();
        return false;
    }
    *pAffine = m_pTop->affine;
    const MGLAffine& a = m_pTop->affine;
    return std::fabs(a.m0 - 1.0f) > 1e-5f || std::fabs(a.m1) > 1e-5f || std::fabs(a.m2) > 1e-5f ||
           std::fabs(a.m3 - 1.0f) > 1e-5f;
}

bool S3DRenderParameterContext::GetPaintColorEffect(S3DColorTransform* pColor) const {
    if (m_pTop == nullptr) {
        *pColor = S3DColorTransform();
        return false;
    }
    *pColor = m_pTop->color;
    // The top bytes are ignored: the effect counts as present when the multiplier is not white or
    // the added colour is not black.
    return (pColor->m_rgbMul & 0xFFFFFF) != 0xFFFFFF || (pColor->m_rgbAdd & 0xFFFFFF) != 0;
}

uint32_t S3DRenderParameterContext::GetPaintTransparency(uint32_t nTransparency) const {
    // From 256 up the result is 256 whatever the stack holds, and nothing needs combining.
    if (nTransparency >= 256) {
        return 256;
    }
    return m_pTop != nullptr ? mglCombineTransparency(m_pTop->nTransparency, nTransparency)
                             : nTransparency;
}

void S3DRenderParameterContext::ApplyPaintTransformation(double rZOrder,
                                                         S3DRenderBufferInterface* pSink,
                                                         uint64_t nPaintFlags) const {
    double k[9];
    // The sink's matrix is applied before the camera, so the camera's inverse is built in here to
    // cancel it. What is left is a plane facing the viewer.
    mglInvertMatrix3D(k, m_camera);  // the identity when the camera is singular
    const double cx = m_screen.xCenter;
    const double cy = m_screen.yCenter;
    const double dz = static_cast<double>(m_screen.rDistance) * m_rZoom;
    const double* p = m_cameraPosition;
    if (m_pTop == nullptr) {
        // After the camera and its position cancel out, a paint point (x, y) lies at (x - cx, y -
        // cy, dz). With the centre at x = 320, the point x = 330 is seen 10 to the right at depth
        // dz.
        double offset[3] = {p[0] - cx, p[1] - cy, dz + p[2]};
        TransformPoint(offset, k, offset);
        pSink->SetMatrixTransformation(k, offset, nullptr, 0);
        return;
    }
    const MGLAffine& t = m_pTop->affine;
    // The affine as a row-major matrix: m0 and m2 make x, m1 and m3 make y, and depth passes
    // through. Its translation m4, m5 goes into hx and hy.
    double a[9] = {t.m0, t.m2, 0, t.m1, t.m3, 0, 0, 0, 1};
    double hx = t.m4 - cx + p[0];
    double hy = t.m5 - cy + p[1];
    double matrix[9];
    double offset[3];
    if ((nPaintFlags & (paintWithZOrder | paintWithZOrderNoWrite)) != 0) {
        // The ratio of the asked depth to the screen's depth: 2000 against a dz of 1000 gives 2.
        const double g = rZOrder / dz;
        hx -= cx * (g - 1.0);
        hy -= cy * (g - 1.0);
        mglMultiplyMatrix3D(matrix, k, a);
        for (double& m : matrix) {
            m *= g;
        }
        const double h[3] = {hx, hy, rZOrder + p[2]};
        TransformPoint(offset, k, h);
        for (double& o : offset) {
            o *= g;
        }
    } else {
        const double o = dz + p[2];
        double plane = o;
        // A plane close to or beyond the near or far limit could be clipped away, so it is moved
        // midway between them and scaled by the same ratio. With the camera position at 0, near
        // 100, far 900 and depth 1000, the plane goes to 500 and f is 0.5. A point 100 from the
        // centre moves to 50, and 50 / 500 equals 100 / 1000, so it projects to the same place.
        if (m_rNear * 1.1 > o || o > m_rFar * 0.9) {
            plane = (m_rNear + m_rFar) / 2.0;
            const double f = plane / o;
            // Just the x and y parts are scaled; the depth of the plane is given by the offset.
            a[0] *= f;
            a[1] *= f;
            a[3] *= f;
            a[4] *= f;
            hx *= f;
            hy *= f;
        }
        mglMultiplyMatrix3D(matrix, k, a);
        const double h[3] = {hx, hy, plane};
        TransformPoint(offset, k, h);
    }
    pSink->SetMatrixTransformation(matrix, offset, &m_pTop->color, m_pTop->nTransparency);
}

void S3DRenderParameterContext::ApplyParallaxCamera(S3DRenderContextInterface* pTarget,
                                                    int32_t nView) const {
    const double s = m_rSeparation;
    const double q = static_cast<double>(m_screen.rDistance) * m_rConvergence;
    double b = 0.0;
    double c = 1.0;
    if (nView == 0) {
        b = -s;
        c = q;
    } else if (nView == 1) {
        b = s;
        c = q;
    }
    double r[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const double l = std::sqrt(b * b + c * c);
    // The test on l avoids a division by zero when both the separation and the screen distance are
    // 0.
    if (m_rConvergence > 1e-8 && l > 0.0) {
        const double turn[9] = {c / l, 0, b / l, 0, 1, 0, -b / l, 0, c / l};
        std::memcpy(r, turn, sizeof(r));
    }
    double matrix[9];
    double position[3];
    mglMultiplyMatrix3D(matrix, r, m_camera);
    TransformPoint(position, r, m_cameraPosition);
    // A camera position is subtracted from points, so adding s for view 0 moves the scene by -s,
    // the same shift that GetModelViewTransform applies.
    position[0] += nView == 1 ? -s : s;
    pTarget->SetCamera(matrix, position);
    // The screen of the target is touched only for a real shift. The views move in opposite
    // directions from the unshifted centre: with a base of 320 and a shift of 4 they get 324 and
    // 316.
    if (std::fabs(m_rCenterShift) > 1e-5) {
        S3DProjectionScreen screen = m_screen;
        const double h = m_rCenterShift;
        screen.xCenter = static_cast<float>(nView == 0   ? m_xBaseCenter + h
                                            : nView == 1 ? m_xBaseCenter - h
                                                         : m_xBaseCenter);
        pTarget->SetProjectionScreen(screen, m_rZoom, m_rDivisor);
    }
}

// Replays the parameters through the target's public setters, so the target may be another kind of
// context. The transformation stack, target images, viewport and attached objects are not passed
// on.
void S3DRenderParameterContext::CopyParametersTo(S3DRenderContextInterface* pTarget) {
    S3DRenderBufferInterface* pSink = pTarget;
    pTarget->SetPaintFlags(m_nPaintFlags);
    pTarget->SetRayTracingParameter(m_rayTracing);
    pTarget->SetEnvironmentMappingImage(m_environment[0].pImage, m_environment[0].nFlags);
    // The setter inverts what it gets, so the stored inverse is turned back first.
    pTarget->SetEnvironmentMappingMatrix(InverseOf(m_environment[0].matrix));
    S3DEnvironmentMap second = m_environment[1];
    second.matrix = InverseOf(m_environment[1].matrix);
    // Has to follow SetEnvironmentMappingMatrix, which in this class writes both maps and would
    // overwrite the second map's own matrix.
    pSink->SetOptionalFeature(s3dFeatureEnvironmentMap, kS3DSecondEnvironmentMap, &second,
                              sizeof(second));
    pSink->SetOptionalFeature(s3dFeatureRenderState, 0, &m_state, sizeof(m_state));
    pSink->SetOptionalFeature(s3dFeatureSwitch, m_bFeatureSwitch ? 1 : 0, nullptr, 0);
    pTarget->SetProjectionScreen(m_screen, m_rZoom, m_rDivisor);
    pTarget->SetCamera(m_camera, m_cameraPosition);
    pTarget->SetParallax(m_rSeparation, m_rConvergence, m_rCenterShift);
    pTarget->SetZClipRange(m_rNear, m_rFar);
    // Both views are sent, since either may be selected later. Otherwise the target is told to
    // compute its own, in case it had a matrix enabled before.
    if (m_bPerspective) {
        pTarget->SetPerspectiveMatrix(0, m_perspective[0], true);
        pTarget->SetPerspectiveMatrix(1, m_perspective[1], true);
    } else {
        pTarget->EnablePerspectiveMatrix(false);
    }
    // The light array rebuilt: every entry back at its index, then the
    // ambient colour and multiplier.
    SSystem::SArray<S3DLightEntry> lights;
    for (const SSystem::SArray<S3DLightEntry>* list :
         {&m_arrayDirectional, &m_arrayPoint, &m_arrayFogLight}) {
        for (const S3DLightEntry& e : *list) {
            if (e.nIndex >= lights.GetLength()) {
                const uint32_t n = lights.GetLength();
                // Lists are merged by index, so slots may be skipped and get a default entry for
                // now. A directional light at 3 makes four slots, and a point light at 1 then
                // fills one of them.
                lights.SetCount(e.nIndex + 1);
                for (uint32_t i = n; i < lights.GetLength(); ++i) {
                    lights[i] = S3DLightEntry();
                }
            }
            // If the array could not grow, the light is left out instead of being written past the
            // end.
            if (e.nIndex < lights.GetLength()) {
                lights[e.nIndex] = e;
            }
        }
    }
    if (m_rgbAmbient != 0) {
        const S3DLightEntry ambient = AmbientLightEntry();
        bool bPlaced = false;
        // The ambient sum goes into the first empty slot, so the other lights keep their indices;
        // without one it goes at the end.
        for (S3DLightEntry& e : lights) {
            if (e.nKind == s3dLightEmpty) {
                e = ambient;
                bPlaced = true;
                break;
            }
        }
        if (!bPlaced) {
            Append(lights, ambient);
        }
    }
    // A white multiplier changes nothing and is not sent. Appending it last leaves the indices of
    // the lights before it as they were.
    if ((m_rgbAmbientMultiplier & 0xFFFFFF) != 0xFFFFFF) {
        S3DLightEntry multiplier;
        multiplier.nKind = s3dLightAmbientMultiplier;
        multiplier.rgbColor = m_rgbAmbientMultiplier;
        multiplier.rStrength = 1.0f;
        multiplier.rAttenuation = 1.0f;
        Append(lights, multiplier);
    }
    // Must come before the shadow maps, because SetLightEntries in this class empties the shadow
    // list.
    pTarget->SetLightEntries(lights.GetData(), lights.GetLength());
    for (const S3DShadowMapEntry& e : m_arrayShadow) {
        if (e.pImage != nullptr) {
            pTarget->SetShadowMap(e.nKey, e.pImage, e.nParameter, e.pSecondImage);
        }
    }
    pTarget->SetFog(m_rgbFog, m_rFogStart, m_rFogEnd);
    pTarget->EnableFog(m_bFog);
    pTarget->SelectParallaxView(m_nView);
}

// Tells whether two states would draw alike, so the masks are not compared.
bool S3DRenderParameterContext::RenderStateEquals(const S3DRenderState& a,
                                                  const S3DRenderState& b) {
    if (a.nShadingFlag != b.nShadingFlag || a.pCustomShader != b.pCustomShader ||
        a.nCulling != b.nCulling || a.nDepthTest != b.nDepthTest) {
        return false;
    }
    // The border values count only while bit 19 of the flags is set and bit 37 is clear; in other
    // cases different values still compare as equal. Testing a alone is enough, as the flags were
    // found equal above.
    if ((a.nShadingFlag & 0x80000) != 0 && (a.nShadingFlag & (uint64_t(1) << 37)) == 0) {
        return a.rgbBorderColor == b.rgbBorderColor &&
               a.rBorderCoefficient1 == b.rBorderCoefficient1 &&
               a.rBorderCoefficient2 == b.rBorderCoefficient2;
    }
    return true;
}

}  // namespace MirelGL
