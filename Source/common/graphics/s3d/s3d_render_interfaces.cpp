/*
 * Does the view arithmetic behind the 3D interfaces: composing transformations, testing spheres
 * against the view, projecting points and building a perspective matrix. The context's protected
 * methods gather viewport, projection, camera and model transformation into one S3DViewState and
 * hand it to free functions, which therefore need no context. S3DSphereCuller splits its
 * preparation into a model part, rebuilt for each culler, and a projection part that a later
 * culler can copy. The vertex buffer helpers derive visibility and totals from the buffer's own
 * virtual methods.
 */
#include "common/graphics/s3d/s3d_render_interfaces.h"

#include <cmath>
#include <cstring>

#include "common/graphics/s3d/mgl_matrix3d.h"
#include "common/graphics/s3d/s3d_render_buffer.h"

namespace MirelGL {

VSL_IMPLEMENT_DYNAMIC(S3DRenderBufferInterface, "S3DRenderBufferInterface", SSystem::SObject)
VSL_IMPLEMENT_DYNAMIC(S3DVertexVariantBuffer, "S3DVertexVariantBuffer", SSystem::SObject)
VSL_IMPLEMENT_DYNAMIC(S3DVertexBufferInterface, "S3DVertexBufferInterface",
                      S3DRenderBufferInterface, S3DVertexVariantBuffer)
VSL_IMPLEMENT_DYNAMIC(S3DRenderContextInterface, "S3DRenderContextInterface",
                      MGLPaintContextInterface, S3DRenderBufferInterface)

namespace {

void Transform(double* out, const double* m, const double* v) {
    double r[3];
    for (int i = 0; i < 3; ++i) {
        r[i] = m[3 * i] * v[0] + m[3 * i + 1] * v[1] + m[3 * i + 2] * v[2];
    }
    // The result is built in r and copied last, so out may be the same array as v.
    std::memcpy(out, r, sizeof(r));
}

// v = C x (M x p + T) - P.
void ToView(double* v, const S3DViewState& s, const double* p) {
    double w[3];
    Transform(w, s.model, p);
    for (int i = 0; i < 3; ++i) {
        w[i] += s.modelOffset[i];
    }
    Transform(v, s.camera, w);
    for (int i = 0; i < 3; ++i) {
        v[i] -= s.cameraPosition[i];
    }
}

bool Invertible(const double* m) {
    const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) + m[1] * (m[5] * m[6] - m[3] * m[8]) +
                       m[2] * (m[3] * m[7] - m[4] * m[6]);
    // A NaN determinant passes the comparison with zero; isfinite is what turns it away, along
    // with an overflow to infinity.
    return det != 0.0 && std::isfinite(det);
}

}  // namespace

void s3dComposeTransformation(double* pMatrix, double* pOffset, S3DColorTransform* pColor,
                              uint32_t* pTransparency, const double* pGivenMatrix,
                              const double* pGivenOffset, const S3DColorTransform* pGivenColor,
                              uint32_t nGivenTransparency) {
    // The offset has to be moved by the old pMatrix, before the product below overwrites it. With
    // a matrix scaling by 2, offset x 1 and given offset x 3, the new offset x is 1 + 2 x 3 = 7.
    double moved[3];
    Transform(moved, pMatrix, pGivenOffset);
    for (int i = 0; i < 3; ++i) {
        pOffset[i] += moved[i];
    }
    mglMultiplyMatrix3D(pMatrix, pMatrix, pGivenMatrix);
    if (pGivenColor != nullptr) {
        pColor->Concatenate(*pGivenColor);
    }
    *pTransparency = mglCombineTransparency(*pTransparency, nGivenTransparency);
}

// Scalars compare by value and arrays by bytes: 0.0 and -0.0 match in rZoom but differ in camera,
// and a NaN rZoom makes a state differ even from itself.
bool S3DSphereCuller::SameState(const S3DViewState& a, const S3DViewState& b) {
    return a.viewport.x == b.viewport.x && a.viewport.y == b.viewport.y &&
           a.viewport.width == b.viewport.width && a.viewport.height == b.viewport.height &&
           a.screen.xCenter == b.screen.xCenter && a.screen.yCenter == b.screen.yCenter &&
           a.screen.rDistance == b.screen.rDistance && a.rZoom == b.rZoom &&
           a.rDivisor == b.rDivisor && std::memcmp(a.camera, b.camera, sizeof(a.camera)) == 0 &&
           std::memcmp(a.cameraPosition, b.cameraPosition, sizeof(a.cameraPosition)) == 0 &&
           std::memcmp(a.model, b.model, sizeof(a.model)) == 0 &&
           std::memcmp(a.modelOffset, b.modelOffset, sizeof(a.modelOffset)) == 0;
}

S3DSphereCuller::S3DSphereCuller(const S3DViewState& s) : m_state(s) {
    PrepareModel();
    PreparePlanes();
}

S3DSphereCuller::S3DSphereCuller(const S3DViewState& s, const S3DSphereCuller& previous)
    : m_state(s) {
    PrepareModel();
    // The four copied members depend on viewport and projection alone and belong together. m_scale
    // stays out because it also depends on the new C x M; PrepareModel has just marked it as not
    // computed.
    if (SameProjection(s, previous.m_state)) {
        std::memcpy(m_plane, previous.m_plane, sizeof(m_plane));
        std::memcpy(m_box, previous.m_box, sizeof(m_box));
        std::memcpy(m_screen, previous.m_screen, sizeof(m_screen));
        m_bParallel = previous.m_bParallel;
    } else {
        PreparePlanes();
    }
}

// Comparing bits errs towards a rebuild: 0.0 against -0.0 counts as a change and costs one
// PreparePlanes call. Any further state field PreparePlanes comes to read must be compared here
// too, or planes of another projection would be copied.
bool S3DSphereCuller::SameProjection(const S3DViewState& a, const S3DViewState& b) {
    return a.viewport.x == b.viewport.x && a.viewport.y == b.viewport.y &&
           a.viewport.width == b.viewport.width && a.viewport.height == b.viewport.height &&
           std::memcmp(&a.screen.xCenter, &b.screen.xCenter, sizeof(a.screen.xCenter)) == 0 &&
           std::memcmp(&a.screen.yCenter, &b.screen.yCenter, sizeof(a.screen.yCenter)) == 0 &&
           std::memcmp(&a.screen.rDistance, &b.screen.rDistance, sizeof(a.screen.rDistance)) == 0 &&
           std::memcmp(&a.rZoom, &b.rZoom, sizeof(a.rZoom)) == 0 &&
           std::memcmp(&a.rDivisor, &b.rDivisor, sizeof(a.rDivisor)) == 0;
}

void S3DSphereCuller::PrepareModel() {
    const S3DViewState& s = m_state;
    mglMultiplyMatrix3D(m_matrix, s.camera, s.model);
    // ToView's formula multiplied out: (C x M) p + (C x T - P), so a sphere centre takes one
    // matrix product instead of two.
    Transform(m_offset, s.camera, s.modelOffset);
    for (int i = 0; i < 3; ++i) {
        m_offset[i] -= s.cameraPosition[i];
    }
    m_bInvertible = Invertible(m_matrix);
    m_bScales = false;
}

void S3DSphereCuller::PreparePlanes() {
    const S3DViewState& s = m_state;
    const double cx = s.screen.xCenter;
    const double cy = s.screen.yCenter;
    const double x = s.viewport.x;
    const double y = s.viewport.y;
    const double w = s.viewport.width;
    const double h = s.viewport.height;
    m_bParallel = s.screen.rDistance == 0.0f;
    m_box[0] = x;
    m_box[1] = y;
    m_box[2] = x + w;
    m_box[3] = y + h;
    m_screen[0] = cx;
    m_screen[1] = cy;
    m_screen[2] = s.rZoom / s.rDivisor;
    m_screen[3] = s.rZoom;
    const double u = s.rZoom * s.screen.rDistance;
    const double a = s.rDivisor;
    // Normals point out of the view, so a positive dot product means outside. With centre x 320,
    // distance 512, zoom and divisor 1 and viewport left 0, the left normal is (-512, 0, -320);
    // the view point (-400, 0, 512) gives 204800 - 163840 > 0, and it would project to x = -80.
    const double planes[5][3] = {
        {0, 0, -1},
        {0, -u, y - cy},
        {0, u, -(y + h - cy)},
        {-u, 0, (x - cx) * a},
        {u, 0, -(x + w - cx) * a},
    };
    for (int p = 0; p < 5; ++p) {
        double* n = m_plane[p];
        n[0] = planes[p][0];
        n[1] = planes[p][1];
        n[2] = planes[p][2];
        // Unit length makes the dot product in IsInView a distance in view units.
        mglNormalizeVector3D(n);
    }
}

// IsInView calls this after checking m_bInvertible, which the inverse relies on. It writes mutable
// members, so threads sharing one culler need outside locking.
void S3DSphereCuller::ComputeScales() const {
    double inverse[9];
    mglInvertMatrix3D(inverse, m_matrix);
    for (int p = 0; p < 5; ++p) {
        double back[3];
        Transform(back, inverse, m_plane[p]);
        // If C x M scales uniformly by 2, the length is 0.5: a centre 6 view units outside a plane
        // is 3 model units out, which is compared with the radius.
        m_scale[p] = std::sqrt(back[0] * back[0] + back[1] * back[1] + back[2] * back[2]);
    }
    m_bScales = true;
}

bool s3dIsSphereInView(const S3DViewState& s, const double* pCenter, double r) {
    return S3DSphereCuller(s).IsInView(pCenter, r);
}

bool s3dProjectPoint(const S3DViewState& s, double* pScreen, const double* pPoint, double rLimit) {
    double v[3];
    ToView(v, s, pPoint);
    const double d = s.screen.rDistance;
    double l = s.rZoom;
    if (d != 0.0) {
        // Written as a negation so that a NaN depth is rejected too.
        if (!(v[2] > 0.0)) {
            return false;
        }
        // Multiplied out rather than divided, which keeps the direction of the comparison because
        // v[2] is positive here. The limit applies to the offset from the screen centre before
        // zoom and divisor; parallel projection ignores it.
        if (std::fabs(d * v[0]) > v[2] * rLimit || std::fabs(d * v[1]) > v[2] * rLimit) {
            return false;
        }
        l = d / v[2] * s.rZoom;
    }
    // With distance 512, zoom and divisor 1 and centre (320, 240), the view point (100, 50, 1024)
    // has l = 0.5 and lands on (370, 265). On the false returns pScreen stays unwritten.
    pScreen[0] = v[0] * l / s.rDivisor + s.screen.xCenter;
    pScreen[1] = v[1] * l + s.screen.yCenter;
    return true;
}

void s3dComputePerspectiveMatrix(float* m, const MGLRect& vp, const S3DProjectionScreen& screen,
                                 double rNear, double rFar) {
    std::memset(m, 0, 16 * sizeof(float));
    const double d = screen.rDistance;
    const double hw = vp.width / 2.0;
    const double hh = vp.height / 2.0;
    if (hw != 0.0) {
        m[0] = static_cast<float>(d / hw);
        m[2] = static_cast<float>((vp.x + screen.xCenter - hw) / hw);
    }
    if (hh != 0.0) {
        // Negated because screen y grows downwards while y in the matrix's output grows upwards.
        m[5] = static_cast<float>(-d / hh);
        m[6] = static_cast<float>(-(vp.y + screen.yCenter - hh) / hh);
    }
    // Depth reaches -1 at rNear and +1 at twice rFar. For near 1 and far 50, m[10] = 101/99 and
    // m[11] = -200/99, so z = 1 gives -1 and z = 100 gives +1 after the division by w.
    const double f2 = 2.0 * rFar;
    const double span = f2 - rNear;
    if (span != 0.0) {
        m[10] = static_cast<float>((f2 + rNear) / span);
        m[11] = static_cast<float>(-2.0 * f2 * rNear / span);
    }
    // Copies view z into w, which brings about the perspective division.
    m[14] = 1.0f;
}

namespace {

S3DViewState StateOf(S3DRenderContextInterface& context) {
    // Starts from the defaults of S3DViewState, which remain wherever a getter writes nothing.
    S3DViewState s;
    context.GetViewPort(&s.viewport);
    context.GetProjectionScreen(&s.screen, &s.rZoom, &s.rDivisor);
    context.GetCamera(s.camera, s.cameraPosition);
    static_cast<S3DRenderBufferInterface&>(context).GetMatrixTransformation(s.model, s.modelOffset,
                                                                            nullptr, nullptr);
    return s;
}

}  // namespace

S3DViewState S3DRenderContextInterface::ViewStateOfContext() {
    return StateOf(*this);
}

// Reads the state and prepares a new culler on every call; for many spheres under one state, a
// culler built from ViewStateOfContext saves that work.
bool S3DRenderContextInterface::SphereInViewOfState(const double* pCenter, double rRadius) {
    return s3dIsSphereInView(StateOf(*this), pCenter, rRadius);
}

bool S3DRenderContextInterface::ProjectPointOfState(double* pScreen, const double* pPoint,
                                                    double rLimit) {
    return s3dProjectPoint(StateOf(*this), pScreen, pPoint, rLimit);
}

bool s3dIsVertexBufferInView(S3DVertexBufferInterface* pBuffer, S3DRenderContextInterface* pContext,
                             float rScale, float rMargin) {
    if (pContext == nullptr) {
        return false;
    }
    float center[3];
    const double r = pBuffer->GetCircumscribedSphere(center);
    const double c[3] = {center[0], center[1], center[2]};
    // rScale is the growth beyond the full radius, so 0 keeps the sphere as it is: radius 10,
    // scale 0.5 and margin 2 test a radius of 17.
    return pContext->IsSphereInView(c, r * (static_cast<double>(rScale) + 1.0) + rMargin);
}

// The sum is an unsigned 32-bit value and wraps on overflow; a buffer without meshes gives 0.
uint32_t s3dTotalPrimitiveCount(S3DVertexBufferInterface* pBuffer) {
    uint32_t n = 0;
    const uint32_t nCount = pBuffer->GetMeshCount();
    for (uint32_t i = 0; i < nCount; ++i) {
        S3DMeshInfo info;
        pBuffer->GetMeshInfoAt(&info, i, 0);
        n += info.nPrimitives;
    }
    return n;
}

uint32_t s3dTotalVertexCount(S3DVertexBufferInterface* pBuffer) {
    uint32_t n = 0;
    const uint32_t nCount = pBuffer->GetMeshCount();
    for (uint32_t i = 0; i < nCount; ++i) {
        S3DMeshInfo info;
        pBuffer->GetMeshInfoAt(&info, i, 0);
        n += info.nVertices;
    }
    return n;
}

}  // namespace MirelGL
