// Texture views, perspective planes, texture frames and face planes.
#include "common/kernels/render/vsl_texture_view.h"

#include <xmmintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "common/kernels/image/vsl_draw2d.h"
#include "common/kernels/render/vsl_render_engine.h"

namespace VSLRender {

namespace {

uint32_t MagnitudeBits(float f) {
    return std::bit_cast<uint32_t>(f) & 0x7FFFFFFFu;
}

// |I| >= 2^97: the frame is too far from the view to give usable planes.
bool TooFar(float fI) {
    return MagnitudeBits(fI) >= 0x70000000u;
}

// The component of N the planes are scaled by: the largest by magnitude,
// ties going to y over x, z over y and x over z; z when even the largest is
// not above 2^-24.
int ChooseAxis(const float* N) {
    const uint32_t ax = MagnitudeBits(N[0]), ay = MagnitudeBits(N[1]), az = MagnitudeBits(N[2]);
    int k;
    uint32_t best;
    if (ay >= ax) {
        k = az >= ay ? 2 : 1;
        best = k == 2 ? az : ay;
    } else {
        k = az > ax ? 2 : 0;
        best = k == 2 ? az : ax;
    }
    return best <= 0x33800000u ? 2 : k;
}

template <typename T>
void Cross(T* out, const T* a, const T* b) {
    const T x = a[1] * b[2] - a[2] * b[1];
    const T y = a[2] * b[0] - a[0] * b[2];
    const T z = a[0] * b[1] - a[1] * b[0];
    out[0] = x, out[1] = y, out[2] = z;
}

template <typename T>
T Dot(const T* a, const T* b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// The row the planes start from: the first row of the whole span list, which
// is above the list's own first row when the engine draws a band of a frame.
int32_t FrameFirstRow(const VSLRenderEngine* e) {
    if (!e->pDrawSpans)
        return 0;
    return std::min(e->nFrameFirstRow, e->pDrawSpans->nFirstRow);
}

// Steps the row values from the frame's first row down to the span list's
// first row as the walkers step them from row to row (same operations, same
// precision), so that a band's rows get the bits of the whole frame's walk.
void StepPlanesToListRow(VSLRenderEngine* e, bool bTexture) {
    VSLPerspectivePlanes& pl = e->spanSetUp.planes;
    const int32_t nFirst = e->pDrawSpans ? e->pDrawSpans->nFirstRow : 0;
    for (int32_t y = pl.y0; y < nFirst; ++y) {
        pl.Q0 += pl.N[1];
        if (bTexture) {
            pl.U0 += pl.dUdy;
            pl.V0 += pl.dVdy;
        }
        if (pl.bDouble) {
            pl.Q0d += pl.Nd[1];
            if (bTexture) {
                pl.U0d += pl.dUdyd;
                pl.V0d += pl.dVdyd;
            }
        }
    }
    if (nFirst > pl.y0) {
        pl.y0 = nFirst;
        pl.r0[1] = float(double(nFirst) - double(e->projectionCy));
    }
}

// The planes in the precision T from single-precision inputs. Returns the
// values through the engine's single fields; the double fields when T is
// double.
template <typename T>
int TexturePlanes(VSLRenderEngine* e, const float* pFrame, bool bKeepDouble) {
    VSLPerspectivePlanes& pl = e->spanSetUp.planes;
    for (int i = 0; i < 3; ++i) {
        pl.O[i] = pFrame[i];
        pl.Tu[i] = pFrame[4 + i];
        pl.Tv[i] = pFrame[8 + i];
    }
    pl.O[3] = pl.Tu[3] = pl.Tv[3] = 0.0f;
    const T O[3] = {pl.O[0], pl.O[1], pl.O[2]};
    const T Tu[3] = {pl.Tu[0], pl.Tu[1], pl.Tu[2]};
    const T Tv[3] = {pl.Tv[0], pl.Tv[1], pl.Tv[2]};
    T N[3];
    Cross(N, Tu, Tv);
    const T I = Dot(O, N);
    const T d = e->projectionDistance;
    const T Sz = I * d;
    pl.N[0] = float(N[0]), pl.N[1] = float(N[1]), pl.N[2] = float(N[2]), pl.N[3] = 0.0f;
    pl.I = float(I);
    pl.Sz = float(Sz);
    pl.invSz = float(T(1) / Sz);
    if (TooFar(pl.I))
        return VSL_TEXTURE_PLANE_TOO_FAR;
    const int k = ChooseAxis(pl.N);
    pl.y0 = FrameFirstRow(e);
    const T r0[3] = {-T(e->projectionCx), T(pl.y0) - T(e->projectionCy), d};
    pl.r0[0] = float(r0[0]), pl.r0[1] = float(r0[1]), pl.r0[2] = float(r0[2]), pl.r0[3] = 0.0f;
    const T Q0 = Dot(N, r0);
    T A[3], B[3];  // Tv x O and O x Tu: u = r . A / Q, v = r . B / Q
    Cross(A, Tv, O);
    Cross(B, O, Tu);
    const T Nk = N[k];
    const T St = T(1) / Nk;
    const T U0 = Nk * Dot(r0, A), V0 = Nk * Dot(r0, B);
    const T dUdx = Nk * A[0], dVdx = Nk * B[0], dUdy = Nk * A[1], dVdy = Nk * B[1];
    pl.Q0 = float(Q0), pl.U0 = float(U0), pl.V0 = float(V0);
    pl.dUdx = float(dUdx), pl.dVdx = float(dVdx), pl.dUdy = float(dUdy), pl.dVdy = float(dVdy);
    pl.Nk = float(Nk), pl.St = float(St);
    pl.bDouble = bKeepDouble;
    if (bKeepDouble) {
        pl.Nd[0] = double(N[0]), pl.Nd[1] = double(N[1]), pl.Nd[2] = double(N[2]);
        pl.Id = double(I), pl.Szd = double(Sz), pl.invSzd = double(T(1) / Sz);
        pl.Q0d = double(Q0), pl.U0d = double(U0), pl.V0d = double(V0);
        pl.dUdxd = double(dUdx), pl.dVdxd = double(dVdx);
        pl.dUdyd = double(dUdy), pl.dVdyd = double(dVdy);
        pl.Nkd = double(Nk), pl.Std = double(St);
    }
    StepPlanesToListRow(e, true);
    return 0;
}

template <typename T>
void DepthPlane(VSLRenderEngine* e, const float* pPlane, bool bKeepDouble) {
    VSLPerspectivePlanes& pl = e->spanSetUp.planes;
    const T N[3] = {pPlane[0], pPlane[1], pPlane[2]};
    const T d = e->projectionDistance;
    pl.N[0] = pPlane[0], pl.N[1] = pPlane[1], pl.N[2] = pPlane[2], pl.N[3] = 0.0f;
    pl.y0 = FrameFirstRow(e);
    const T r0[3] = {-T(e->projectionCx), T(pl.y0) - T(e->projectionCy), d};
    pl.r0[0] = float(r0[0]), pl.r0[1] = float(r0[1]), pl.r0[2] = float(r0[2]), pl.r0[3] = 0.0f;
    const T Q0 = Dot(N, r0);
    const T Sz = -(T(pPlane[3]) * d);
    pl.Q0 = float(Q0);
    pl.Sz = float(Sz);
    pl.invSz = float(T(1) / Sz);
    pl.bDouble = bKeepDouble;
    if (bKeepDouble) {
        pl.Nd[0] = N[0], pl.Nd[1] = N[1], pl.Nd[2] = N[2];
        pl.Q0d = double(Q0), pl.Szd = double(Sz), pl.invSzd = double(T(1) / Sz);
    }
    StepPlanesToListRow(e, false);
}

void MakeTextureView(VSLTextureView& v, const VSLImageInfo* t) {
    const VSLIntArea whole{0, 0, t->m_nWidth, t->m_nHeight};
    vslGetImageView(&v.image, t, &whole);
    v.ppRows = t->m_ppRows;
    v.nWidth = t->m_nWidth;
    v.nHeight = t->m_nHeight;
    const uint16_t um = uint16_t(t->m_nWidthMask), vm = uint16_t(t->m_nHeightMask);
    v.mask[0] = v.mask[2] = um;
    v.mask[1] = v.mask[3] = vm;
    v.clamp[0] = v.clamp[2] = uint16_t(-t->m_nWidth);
    v.clamp[1] = v.clamp[3] = uint16_t(-t->m_nHeight);
    v.clamp32[0] = -t->m_nWidth;
    v.clamp32[1] = -t->m_nHeight;
    v.step[0] = v.step[1] = 4u | (uint32_t(t->m_nStride) << 16);
    v.pixels[0] = v.pixels[1] = t->m_pPixels;
}

void MarkAbsent(VSLTextureView& v) {
    std::memset(static_cast<void*>(&v), 0, sizeof(v));
}

bool UsableTexture(const VSLImageInfo* t) {
    return t->m_nHeaderSize == VSL_IMAGE_OWNED_HEADER && t->m_nBitsPerPixel == 32 && t->m_ppRows &&
           t->m_nWidth > 0 && t->m_nHeight > 0;
}

}  // namespace

int SetUpTextureViews(VSLRenderEngine* e, const VSLSurfaceRecord* m, const VSLImageInfo* pTexture,
                      const VSLImageInfo* pTexture2) {
    VSLSpanSetUpState& s = e->spanSetUp;
    const VSLDraw2DState& st = e->engine2D.state;
    const VSLImageInfo* target = st.pTarget;
    const VSLIntArea whole{0, 0, target->m_nWidth, target->m_nHeight};
    vslGetImageView(&s.targetView, target, &whole);
    if (st.pDepth && !(m && (m->nFlags & VSL_MATERIAL_NO_DEPTH))) {
        const VSLIntArea wholeDepth{0, 0, st.pDepth->m_nWidth, st.pDepth->m_nHeight};
        vslGetImageView(&s.depthView, st.pDepth, &wholeDepth);
    } else {
        // Every row of the substitute is the same column-buffer line.
        VSLImageInfo& v = s.depthView;
        std::memset(static_cast<void*>(&v), 0, sizeof(v));
        v.m_nHeaderSize = VSL_IMAGE_VIEW_HEADER;
        v.m_nFormat = formatZ;
        v.m_pPixels = reinterpret_cast<uint8_t*>(e->pColumns);
        v.m_nWidth = target->m_nWidth;
        v.m_nHeight = target->m_nHeight;
        v.m_nBitsPerPixel = 32;
    }
    if (!pTexture) {
        // No texture: no view either, or the last primitive's would be read
        // (its image may have gone since).
        MarkAbsent(s.texture);
        MarkAbsent(s.texture2);
        return 0;
    }
    if (!UsableTexture(pTexture))
        return VSL_TEXTURE_VIEW_BAD_TEXTURE;
    MakeTextureView(s.texture, pTexture);
    if (pTexture2) {
        if (!UsableTexture(pTexture2))
            return VSL_TEXTURE_VIEW_BAD_TEXTURE;
        MakeTextureView(s.texture2, pTexture2);
    } else {
        MarkAbsent(s.texture2);
    }
    const uint32_t nParam = m ? m->nTextureParam[1] : 0;
    e->nSecondTextureWeight = nParam >= 256 ? 0 : 256 - nParam;
    return 0;
}

int SetUpTexturePlanesX87(VSLRenderEngine* e, const float* pFrame) {
    return TexturePlanes<long double>(e, pFrame, false);
}

int SetUpTexturePlanesSSE(VSLRenderEngine* e, const float* pFrame, bool bDouble) {
    return bDouble ? TexturePlanes<double>(e, pFrame, true)
                   : TexturePlanes<float>(e, pFrame, false);
}

void SetUpDepthPlaneX87(VSLRenderEngine* e, const float* pPlane) {
    DepthPlane<long double>(e, pPlane, false);
}

void SetUpDepthPlaneSSE(VSLRenderEngine* e, const float* pPlane, bool bDouble) {
    if (bDouble)
        DepthPlane<double>(e, pPlane, true);
    else
        DepthPlane<float>(e, pPlane, false);
}

void BuildTextureFrameX87(float* pFrame, const float* P0, const float* P1, const float* P2,
                          const float* t0, const float* t1, const float* t2) {
    const float att[12] = {P0[0], P0[1], P0[2], 0, P1[0], P1[1], P1[2], 0, P2[0], P2[1], P2[2], 0};
    const VSLFloatPoint pts[3] = {{t0[0], t0[1]}, {t1[0], t1[1]}, {t2[0], t2[1]}};
    float out[16] = {};
    vslSetUpPlaneGradient(out, att, pts);
    std::memcpy(pFrame, out + 4, 12 * sizeof(float));
}

void BuildTextureFrameSSE(float* pFrame, const float* P0, const float* P1, const float* P2,
                          const float* t0, const float* t1, const float* t2) {
    constexpr float kTiny = 1e-13f;
    float au = t1[0] - t0[0], av = t1[1] - t0[1];
    float bu = t2[0] - t0[0], bv = t2[1] - t0[1];
    const float e[3] = {P1[0] - P0[0], P1[1] - P0[1], P1[2] - P0[2]};
    const float f[3] = {P2[0] - P0[0], P2[1] - P0[1], P2[2] - P0[2]};
    if (std::fabs(au) < kTiny && std::fabs(av) < kTiny) {
        const float qu = -0.707f * bv, qv = 0.707f * bu;
        const float len = std::sqrt(qu * qu + qv * qv);
        au = qu / len, av = qv / len;
    } else if (std::fabs(bu) < kTiny && std::fabs(bv) < kTiny) {
        const float qu = -0.707f * av, qv = 0.707f * au;
        const float len = std::sqrt(qu * qu + qv * qv);
        bu = qu / len, bv = qv / len;
    }
    const float k = 1.0f / (au * bv - av * bu);
    for (int i = 0; i < 3; ++i) {
        const float tu = (bv * e[i] - av * f[i]) * k;
        const float tv = (au * f[i] - bu * e[i]) * k;
        pFrame[4 + i] = tu;
        pFrame[8 + i] = tv;
    }
    for (int i = 0; i < 3; ++i)
        pFrame[i] = P0[i] - (t0[0] * pFrame[4 + i] + t0[1] * pFrame[8 + i]);
    pFrame[3] = pFrame[7] = pFrame[11] = 0.0f;
}

bool ComputeFacePlane(float* pPlane, const float* P0, const float* P1, const float* P2) {
    const float a[3] = {P1[0] - P0[0], P1[1] - P0[1], P1[2] - P0[2]};
    const float b[3] = {P2[0] - P0[0], P2[1] - P0[1], P2[2] - P0[2]};
    float n[3];
    Cross(n, a, b);
    const float len2 = Dot(n, n);
    if (!(len2 >= 1e-13f))
        return false;
    const float len = std::sqrt(len2);
    const float w = -Dot(n, P0);
    // The four quotients in one division (each lane rounds as a single one).
    _mm_storeu_ps(pPlane, _mm_div_ps(_mm_setr_ps(n[0], n[1], n[2], w), _mm_set1_ps(len)));
    return true;
}

float FogFactorTimes256(float f) {
    return f == 0.0f ? 0.0f : f * 256.0f;
}

}  // namespace VSLRender
