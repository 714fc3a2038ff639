// Per-pixel shading of the SSE set: lights, fog, transparency and texel in
// 16-bit integer channels, ray shadows, refraction and reflection through the
// ray queries.
#include "common/kernels/render/vsl_render_shade_points.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/kernels/render/vsl_ray_trace.h"
#include "common/kernels/render/vsl_render_light.h"

namespace VSLRender {

namespace {

// ShadePoints folds material and light settings into a Context once, then rewrites the colour pair
// of each point in place: c1 ends as the weight of what lies behind, c2 as the light added. A
// light that passes the facing test is dimmed by ShadowWeights and may add a highlight through
// AddSpecular. Fog, fade, texel, refraction and reflection follow in that order, since they build
// on the values left before them. Refract and Reflect use TraceSecondary and ShadeHit, which calls
// ShadePoints again with one less depth; at depth 0 no rays are sent, so the recursion ends.
constexpr float kFarLimit = 1.7014118346046923e38f;  // 2^127

int32_t Sat16(int64_t v) {
    return int32_t(std::clamp<int64_t>(v, -32768, 32767));
}
// Keeps the low 16 bits and reads them as signed, so 40000 becomes -25536, where Sat16 would give
// 32767. The two are not interchangeable.
int32_t Wrap16(int64_t v) {
    return int32_t(int16_t(uint16_t(uint64_t(v))));
}
int32_t Clamp255(int32_t v) {
    return std::clamp(v, 0, 255);
}
// Rounds by the current rounding mode, by default to even on ties (2.5 gives 2). Values too large
// for int64_t, infinities included, become a quarter of the range, which leaves room for later
// additions; NaN becomes 0.
int64_t RoundF(float f) {
    if (!(std::fabs(f) < 9.2e18f))
        return f > 0 ? INT64_MAX / 4 : (f < 0 ? INT64_MIN / 4 : 0);
    return int64_t(std::nearbyint(f));
}
float Dot3(const float* a, const float* b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
uint8_t Byte(uint32_t v, int c) {
    return uint8_t(v >> (8 * c));
}
// |z| scaled down by 2^-n (the float's exponent lowered), 0 for tiny values.
float Epsilon(float z, int n) {
    const float a = std::fabs(z);
    // The negated test sends NaN to 0 as well. For n = 10 a depth of 2048 gives 2, so ray offsets
    // grow with distance from the eye, as float spacing does.
    if (!(a >= std::ldexp(1.0f, -127 + n)))
        return 0.0f;
    return std::ldexp(a, -n);
}

// Before puts the texel into the sums ahead of the lights; After applies it to the pair once fog
// and fade are done.
enum class Texel { None, Before, After };
// Transmit pulls A towards 256 while B shrinks; Both shrinks A and B alike.
enum class Fade { None, Transmit, Both };
// Full sends no shadow ray, Opaque looks at one hit, and Colored multiplies the transmission of
// several.
enum class Shadow { Full, Opaque, Colored };

// Settings shared by the points of one call and handed to the helpers as const. F holds the
// material flags after the engine's masks, so test F rather than m->nFlags here. kd and ks lie in
// 0 to 4096 and r in 0 to 256; H is negative.
struct Context {
    const VSLRenderEngine* e;
    const VSLSurfaceRecord* m;
    const VSLTraceBlock* trace;
    int32_t nDepth;
    uint32_t F;
    bool bFlip;
    int64_t kd, ks, E, H;
    int32_t Amb[4], M1[4], M2[4];
    Texel texel;
    Fade fade;
    Shadow shadow;
    bool bRefract, bReflect;
    int32_t r;
};

// Transparency of a view cosine d (the view-angle form) or the constant form.
void ApplyFade(Fade kind, int32_t v, int32_t* A, int32_t* B) {
    // At v <= 0 the pair stays as it is, fourth channel included. Above that, the zero in m[3]
    // forces A[3] to 256 for Transmit or 0 for Both, and B[3] to 0.
    if (v <= 0)
        return;
    int32_t m[4];
    for (int c = 0; c < 3; ++c)
        m[c] = std::max(256 - v, 0) * 128;
    m[3] = 0;
    for (int c = 0; c < 4; ++c) {
        // With v = 128, m is 16384: an A of 100 becomes 256 - 78 = 178 and a B of 100 becomes 50.
        // From v = 256 on, A is 256 and B is 0.
        if (kind == Fade::Transmit)
            A[c] = 256 + int32_t((int64_t(2 * (A[c] - 256)) * m[c]) >> 16);
        else
            A[c] = int32_t((int64_t(2 * A[c]) * m[c]) >> 16);
        B[c] = int32_t((int64_t(2 * B[c]) * m[c]) >> 16);
    }
}

// Hit record with room for n entries, on the stack up to 32.
struct Hits {
    VSLHitRecordOf<32> local;
    std::vector<uint8_t> heap;
    VSLHitRecord* p;
    explicit Hits(uint32_t n) {
        if (n <= 32) {
            p = &local.header;
        } else {
            heap.resize(sizeof(VSLHitRecord) + size_t(n) * sizeof(VSLHitEntry));
            p = reinterpret_cast<VSLHitRecord*>(heap.data());
        }
        *p = {};
        p->nMax = n;
    }
};

// The diffuse weights Wd and specular visibility Ws of one light.
void ShadowWeights(const Context& x, int64_t Id, float c, const float* pos, const float* N,
                   const float* dir, float fLength, int32_t* Wd, int32_t* Ws) {
    // The unshadowed result: 16384 stands for full visibility, and the diffuse weight is Id
    // itself.
    auto full = [&] {
        for (int k = 0; k < 3; ++k)
            Wd[k] = int32_t(Id), Ws[k] = 16384;
        Wd[3] = 0, Ws[3] = 16384;
    };
    if (x.shadow == Shadow::Full)
        return full();
    const VSLRayTraceState& rt = x.e->rayTrace;
    const float eps = Epsilon(pos[2], 10);
    // c is positive when the normal faces the light, so the start point moves off the surface to
    // the lit side. Without the shift the ray could hit the surface it starts from.
    const float sgn = c > 0 ? eps : -eps;
    const float o[4] = {pos[0] + sgn * N[0], pos[1] + sgn * N[1], pos[2] + sgn * N[2], 0.0f};
    const float d[4] = {dir[0], dir[1], dir[2], 0.0f};
    const float Ks = rt.fInverseMaxShadowDistance;
    // One entry is enough for an opaque shadow. The sum is formed in 64 bits so that a large
    // nExtra cannot wrap, and the cap of 4096 bounds the buffer.
    const uint32_t nMax =
        x.shadow == Shadow::Opaque
            ? 1
            : uint32_t(std::min<uint64_t>(uint64_t(std::max(x.nDepth, 0)) + rt.nExtra, 4096));
    Hits hits(nMax);
    VSLHitRecord& h = *hits.p;
    h.tMin = eps;
    h.tMax = fLength;
    h.pMarked = x.trace ? x.trace->pPrimitive : nullptr;
    h.nMarkedTriangle = x.trace ? x.trace->nPolygon : 0xFFFFFFFFu;
    h.pExcluded = (x.F & 0x2000000) ? h.pMarked : nullptr;
    QueryPacketList(rt.ppShadowCandidates, rt.nShadowCandidates, &h, d, o);
    if (h.nCount == 0)
        return full();
    if (x.shadow == Shadow::Opaque) {
        // The shadow weakens as the blocker gets farther away. With Ks = 0.001 and a hit at t =
        // 250, sigma is 0.25, so Wd is a quarter of Id and Ws is 4096.
        const float sigma = Ks * std::max(h.Entries()[0].t, 0.0f);
        const int64_t s16 = RoundF(16384.0f * sigma);
        for (int k = 0; k < 3; ++k) {
            Wd[k] = Sat16(RoundF(float(Id) * sigma));
            Ws[k] = Sat16(s16);
        }
        Wd[3] = Ws[3] = int32_t((s16 >> 16) & 0xFFFF);
        return;
    }
    int32_t W[4] = {16384, 16384, 16384, 16384};
    for (uint32_t i = 0; i < h.nCount; ++i) {
        const VSLHitEntry& hit = h.Entries()[i];
        VSLHitSurface s;
        EvaluateHit(x.e, &s, &hit);
        int32_t T[4], Bdummy[4] = {0, 0, 0, 0};
        if (s.nFlags & VSL_MATERIAL_TEXTURE_MAPPING) {
            // A textured blocker lets through the inverse of its texel's alpha, equally in three
            // channels; an untextured one uses its c1 colour.
            for (int k = 0; k < 3; ++k)
                T[k] = 255 - Byte(s.nTexel, 3);
            T[3] = 0;
        } else {
            for (int k = 0; k < 4; ++k)
                T[k] = s.color.c1[k];
        }
        int64_t v = s.nTransparency;
        // The squared cosine makes the sign of the normal irrelevant: a head-on ray adds the full
        // angle term and a grazing one almost nothing.
        if (!(s.nFlags & 0x2)) {
            const float cosine = Dot3(d, s.normal);
            v += RoundF(cosine * cosine * float(s.nAngleTransparency));
        }
        ApplyFade(Fade::Transmit, int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)), T, Bdummy);
        const float t = std::max(hit.t, 0.0f);
        for (int k = 0; k < 3; ++k)
            W[k] = Sat16(RoundF(float(W[k]) * Ks *
                                (float(T[k]) * (rt.fMaxShadowDistance - t) / 256.0f + t)));
        W[3] = 0;
    }
    for (int k = 0; k < 3; ++k) {
        Ws[k] = int32_t(std::min<uint32_t>(uint16_t(W[k]), 16383));
        // Equals Ws * Id / 16384: 10240 and 8192 give 5120.
        Wd[k] = int32_t((int64_t(Ws[k]) * (4 * Id)) >> 16);
    }
    Ws[3] = 0, Wd[3] = 0;
}

// Specular term of one light: R the mirrored light direction x 256.
void AddSpecular(const Context& x, const float* R, const float* Vf, const int16_t* CL,
                 const int32_t* Ws, int32_t* spec) {
    // R and Vf both have length 256, so the product is -65536 when the mirrored light heads
    // straight for the eye. Adding E leaves g negative just inside a cone around that direction,
    // which narrows as sharpness grows.
    const int64_t g = RoundF(Dot3(R, Vf)) + x.E;
    if (g >= 0)
        return;
    // g and H are both negative, so the strength is positive and falls linearly to 0 at the cone's
    // edge. At the centre g * H is 2^24, so ks = 128 gives 8192, and ks = 256 already reaches the
    // cap of 16384.
    const int64_t sp =
        std::min<int64_t>(int32_t(uint32_t(uint64_t((g * x.ks) * x.H) >> 18)), 16384);
    for (int c = 0; c < 4; ++c) {
        // Scaling by 4 and shifting by 16 makes 16384 a factor of 1: a light colour of 200 with sp
        // = 8192 gives 100, and full visibility keeps it.
        const uint32_t a = uint16_t(CL[c] * 4);
        const uint32_t b = (a * uint16_t(sp)) >> 16;
        const uint32_t d = (uint16_t(b * 4) * uint32_t(uint16_t(Ws[c]))) >> 16;
        spec[c] = Sat16(int64_t(spec[c]) + d);
    }
}

// The nearest hit of a secondary ray, skipping the backs of one-sided
// surfaces at most nDepth times. False: nothing (or only backs) was hit.
bool TraceSecondary(const Context& x, const float* origin, const float* dir, VSLHitEntry* pHit,
                    VSLHitSurface* pSurface) {
    const VSLRayTraceState& rt = x.e->rayTrace;
    VSLHitRecordOf<1> rec{};
    VSLHitRecord& h = rec.header;
    h.nMax = 1;
    h.tMin = Epsilon(origin[2], 9);
    h.pMarked = x.trace ? x.trace->pPrimitive : nullptr;
    h.nMarkedTriangle = x.trace ? x.trace->nPolygon : 0xFFFFFFFFu;
    h.pExcluded = (x.F & 0x2000000) ? h.pMarked : nullptr;
    float o[4] = {origin[0], origin[1], origin[2], 0.0f};
    const float d[4] = {dir[0], dir[1], dir[2], 0.0f};
    for (int32_t k = 0; k <= x.nDepth; ++k) {
        // Set again for each attempt, because the fallback below raises it to kFarLimit.
        h.tMax = rt.fRayLength;
        QueryPacketList(rt.ppTraceCandidates, rt.nTraceCandidates, &h, d, o);
        // The third list is a fallback, asked when the trace candidates gave no hit, and without
        // the ray length limit.
        if (h.nCount == 0 && rt.pThirdList && rt.nThirdCount) {
            h.tMax = kFarLimit;
            QueryPacketArray(static_cast<const VSLSpherePacket*>(rt.pThirdList), rt.nThirdCount, &h,
                             d, o);
        }
        if (h.nCount == 0)
            return false;
        *pHit = rec.entries[0];
        EvaluateHit(x.e, pSurface, pHit);
        // A negative product means that the ray meets the front. On a false return the outputs may
        // still hold a skipped back, so callers must not use them.
        if (!(pSurface->nFlags & VSL_MATERIAL_ONE_SIDED) || Dot3(pSurface->normal, d) < 0)
            return true;
        // The back of a one-sided surface: go on from the hit point.
        o[0] = pHit->p[0], o[1] = pHit->p[1], o[2] = pHit->p[2];
        // The ray now starts exactly on a surface, so the hit triangle becomes the marked one and
        // tMin drops to 0, in place of the depth-based offset.
        h.pMarked = pHit->pObject;
        h.nMarkedTriangle = pHit->nTriangle;
        h.tMin = 0.0f;
    }
    return false;
}

// Shades the hit of a secondary ray with one less depth: its pair.
VSLVertexColor ShadeHit(const Context& x, const float* origin, const VSLHitEntry& hit,
                        const VSLHitSurface& s) {
    VSLTraceBlock block{};
    // The ray's origin acts as the eye, so view direction, highlights and fog distance are
    // measured along the secondary ray.
    block.eye = {origin[0], origin[1], origin[2], 0.0f};
    block.face = {s.faceNormal[0], s.faceNormal[1], s.faceNormal[2], 0.0f};
    block.pPrimitive = hit.pObject;
    block.nPolygon = hit.nTriangle;
    const VSLPoint4 normal{s.normal[0], s.normal[1], s.normal[2], 0.0f};
    const VSLPoint4 position{hit.p[0], hit.p[1], hit.p[2], 0.0f};
    VSLVertexColor pair = s.color;
    const uint32_t texel = s.nTexel;
    ShadePoints(x.e, s.pMaterial, &normal, &position, &pair,
                (s.nFlags & VSL_MATERIAL_TEXTURE_MAPPING) ? &texel : nullptr, 1, &block,
                x.nDepth - 1);
    return pair;
}

void Refract(const Context& x, const float* pos, const float* N, const float* Vf, const float* Nf,
             float d, int32_t* A, int32_t* B) {
    // One channel without transmission is enough to skip the ray and leave the pair as it is.
    for (int c = 0; c < 4; ++c)
        if (A[c] < 1)
            return;
    const float eta = x.m->fRefraction;
    float T[3];
    for (int c = 0; c < 3; ++c)
        T[c] = Vf[c] + eta * Nf[c];
    const float tn = T[0] * eta * Nf[0] + T[1] * eta * Nf[1] + T[2] * eta * Nf[2];
    // Goes on only if the bent ray still crosses to the far side. For d = 0.2 and eta = 0.5, tn is
    // 65536 * 0.5 * 0.3, about 9830; neither value is negative, so the pair stays unchanged.
    if (!((tn < 0) != (d < 0)))
        return;
    const float inv = 1.0f / std::sqrt(Dot3(T, T));
    const float dir[3] = {T[0] * inv, T[1] * inv, T[2] * inv};
    const float eps = Epsilon(pos[2], 9);
    // Moves the start through the surface, away from the viewer; Reflect uses the opposite sign to
    // stay on the viewer's side.
    const float sgn = d < 0 ? -eps : eps;
    const float o[3] = {pos[0] + sgn * N[0], pos[1] + sgn * N[1], pos[2] + sgn * N[2]};
    VSLHitEntry hit;
    VSLHitSurface s;
    if (!TraceSecondary(x, o, dir, &hit, &s)) {
        for (int c = 0; c < 4; ++c)
            A[c] = 0;
        return;
    }
    const VSLVertexColor pair = ShadeHit(x, o, hit, s);
    for (int c = 0; c < 4; ++c) {
        // Adds A * c2 / 256, so A = 128 and a hit colour of 200 add 100. A is then cleared,
        // because what lies behind is now part of B.
        B[c] = Sat16(B[c] + ((int64_t(2 * A[c]) * (pair.c2[c] * 128)) >> 16));
        A[c] = 0;
    }
}

void Reflect(const Context& x, const float* pos, const float* N, const float* Vf, const float* Nf,
             float d, int32_t* B) {
    // k equals -2d, which makes dir the unit vector Vh - 2d * N, the view direction mirrored at
    // the surface.
    const float k = Dot3(Nf, Vf) * (1.0f / 32768.0f);
    const float dir[3] = {(Vf[0] - Nf[0] * k) / 256.0f, (Vf[1] - Nf[1] * k) / 256.0f,
                          (Vf[2] - Nf[2] * k) / 256.0f};
    const float eps = Epsilon(pos[2], 9);
    const float sgn = d < 0 ? eps : -eps;
    const float o[3] = {pos[0] + sgn * N[0], pos[1] + sgn * N[1], pos[2] + sgn * N[2]};
    VSLHitEntry hit;
    VSLHitSurface s;
    if (!TraceSecondary(x, o, dir, &hit, &s))
        return;
    const VSLVertexColor pair = ShadeHit(x, o, hit, s);
    for (int c = 0; c < 4; ++c) {
        const int32_t r = c < 3 ? x.r : 0;
        // Keeps the part of B that the reflection does not replace. With r = 128, c1 = 0, B = 200
        // and c2 = 100, W is 16447, so B becomes 100 + 50 = 150. The fourth channel has r = 0 and
        // takes nothing from the hit.
        const uint32_t W = uint32_t(65535 - (255 - pair.c1[c]) * r) >> 1;
        B[c] = Sat16(((int64_t(2 * B[c]) * W) >> 16) + ((pair.c2[c] * r) >> 8));
    }
}

}  // namespace

int ShadePoints(const VSLRenderEngine* e, const VSLSurfaceRecord* m, const VSLPoint4* pNormals,
                const VSLPoint4* pPositions, VSLVertexColor* pPairs, const uint32_t* pTexels,
                int32_t nCount, const VSLTraceBlock* pTrace, int32_t nDepth) {
    if (!e || !m || !pPairs || nCount <= 0)
        return 0;
    // Unlit materials are decided by their own flags, before the engine's masks, and need neither
    // normals nor positions; hence the null check for those comes later.
    if ((m->nFlags & 0xFF) == 0) {
        if (!(m->nFlags & VSL_MATERIAL_TEXTURE_MAPPING) || !pTexels)
            return 0;
        for (int32_t i = 0; i < nCount; ++i) {
            VSLVertexColor& p = pPairs[i];
            const uint32_t t = pTexels[i];
            const int32_t a = Byte(t, 3);
            for (int c = 0; c < 4; ++c) {
                // c1 = 255, c2 = 50, a texel channel of 100 and alpha 128 give 100 + 25 = 125, and
                // c1 becomes 127. The texel colour itself is not weighted by alpha.
                const int32_t b = ((p.c1[c] + 1) * Byte(t, c) >> 8) + ((p.c2[c] * a) >> 8);
                p.c2[c] = uint8_t(Clamp255(b));
                p.c1[c] = uint8_t(255 - a);
            }
        }
        return 0;
    }
    if (!pNormals || !pPositions)
        return 0;

    Context x{};
    x.e = e;
    x.m = m;
    x.trace = pTrace;
    x.nDepth = nDepth;
    // The OR mask is applied last, so its bits win over the AND mask.
    x.F = (m->nFlags & e->nMaterialAndMask) | e->nMaterialOrMask;
    x.bFlip = !(x.F & VSL_MATERIAL_ONE_SIDED);
    x.kd = std::clamp<int64_t>(int16_t(uint16_t(m->nDiffuse)), 0, 4096);
    x.ks = std::clamp<int64_t>(int16_t(uint16_t(m->nSpecular)), 0, 4096);
    const int64_t ep = std::min<uint32_t>(m->nSharpness, 256);
    x.E = ep * 256;
    // Sharpness 256 would divide by 0, so 1 is used there.
    x.H = -(65536 / (ep == 256 ? 1 : 256 - ep));
    const VSLLightState& L = e->lights;
    const uint32_t level = uint16_t(m->nEmission);
    for (int c = 0; c < 4; ++c) {
        const uint32_t a = uint16_t(level * 16), z = uint16_t(L.ambientScale[c] * 16);
        // Adds emission * scale / 256 to the ambient sum: level 128 at scale 256 adds 128.
        x.Amb[c] = Sat16(int64_t(int16_t(L.ambientSum[c])) + ((a * z) >> 16));
        x.M1[c] = int32_t((Byte(m->rgbColorA, c) * uint32_t(L.ambientScale[c])) >> 8);
        x.M2[c] = int32_t((Byte(m->rgbColorB, c) * uint32_t(L.ambientScale[c])) >> 8);
    }
    x.texel = Texel::None;
    if ((x.F & VSL_MATERIAL_TEXTURE_MAPPING) && pTexels)
        x.texel = (x.F & 0x2) ? Texel::After : Texel::Before;
    const int32_t c0 = m->nTransparency, c1 = m->nAngleTransparency;
    // For these textured materials a constant transparency alone causes no fade; an angle term is
    // needed, and then both halves of the pair shrink.
    const bool bTexturedFade = (x.F & VSL_MATERIAL_TEXTURE_MAPPING) && (x.F & 6) != 4;
    x.fade = Fade::None;
    if (c1 != 0)
        x.fade = bTexturedFade ? Fade::Both : Fade::Transmit;
    else if (c0 > 0 && !bTexturedFade)
        x.fade = Fade::Transmit;
    const VSLRayTraceState& rt = e->rayTrace;
    x.shadow = Shadow::Full;
    if (rt.ppShadowCandidates && rt.nShadowCandidates && nDepth > 0)
        x.shadow = (rt.nFlags & 0x4) ? Shadow::Colored : Shadow::Opaque;
    x.bRefract = nDepth > 0 && (x.F & 0x40);
    x.r = std::clamp(m->nReflection, 0, 256);
    x.bReflect = nDepth > 0 && (x.F & 0x60) && x.r > 0;

    const float eye[3] = {pTrace ? pTrace->eye.x : 0.0f, pTrace ? pTrace->eye.y : 0.0f,
                          pTrace ? pTrace->eye.z : 0.0f};
    const float face[3] = {pTrace ? pTrace->face.x : 0.0f, pTrace ? pTrace->face.y : 0.0f,
                           pTrace ? pTrace->face.z : 0.0f};
    const auto* dirLights = static_cast<const VSLDirectionalLight*>(L.pDirectional);
    const auto* pointLights = static_cast<const VSLPointLight*>(L.pPoint);
    const uint32_t nDir = dirLights ? L.nDirectionalCount : 0;
    const uint32_t nPoint = pointLights ? L.nPointCount : 0;

    for (int32_t i = 0; i < nCount; ++i) {
        const float pos[3] = {pPositions[i].x, pPositions[i].y, pPositions[i].z};
        const float V[3] = {pos[0] - eye[0], pos[1] - eye[1], pos[2] - eye[2]};
        // This length serves both the view direction and the fog. Neither it nor the normal's
        // length may be 0, since both are divided by.
        const float lenV = std::sqrt(Dot3(V, V));
        const float q = 1.0f / lenV;
        const float* n = &pNormals[i].x;
        const float qn = 1.0f / std::sqrt(Dot3(n, n));
        const float N[3] = {n[0] * qn, n[1] * qn, n[2] * qn};
        const float Vh[3] = {V[0] * q, V[1] * q, V[2] * q};
        const float d = Dot3(Vh, N);
        const float Vf[3] = {256.0f * Vh[0], 256.0f * Vh[1], 256.0f * Vh[2]};
        // The normal is negated because light directions point away from the light, so a light in
        // front gives a positive product.
        const float Nf[3] = {-256.0f * N[0], -256.0f * N[1], -256.0f * N[2]};
        int32_t Nw[3];
        for (int c = 0; c < 3; ++c)
            Nw[c] = Sat16(RoundF(Nf[c]));
        const float s = Dot3(face, V);
        // A two-sided surface is lit when light and eye are on the same side, s being negative
        // with the eye in front of the face. A one-sided surface takes light from the front alone.
        auto facing = [&](float p) {
            if (x.bFlip)
                return (p >= 0 && s < 0) || (p < 0 && s >= 0);
            return p >= 0;
        };

        int32_t acc[4], spec[4] = {0, 0, 0, 0};
        std::memcpy(acc, x.Amb, sizeof(acc));
        const uint32_t t = pTexels ? pTexels[i] : 0;
        const int32_t ta = Byte(t, 3);
        if (x.texel == Texel::Before) {
            for (int c = 0; c < 4; ++c) {
                // Ambient light tints the texel and goes to spec, which is added to B directly;
                // acc restarts from the inverse alpha before the lights add to it.
                spec[c] = int32_t((int64_t(x.Amb[c] + 1) * Byte(t, c)) >> 8);
                acc[c] = 255 - ta;
            }
        }

        for (uint32_t k = 0; k < nDir; ++k) {
            const VSLDirectionalLight& l = dirLights[k];
            const int64_t p = int64_t(l.direction[0]) * Nw[0] + int64_t(l.direction[1]) * Nw[1] +
                              int64_t(l.direction[2]) * Nw[2];
            if (!facing(float(p)))
                continue;
            // 1024 is a factor of 1 in the sum below: p = 32768 with kd = 256 gives 512, and a
            // light colour of 200 then adds 100.
            const int64_t Id = std::min<int64_t>(((p < 0 ? -p : p) * x.kd) >> 14, 16384);
            const float c = Dot3(Nf, l.directionF) * (1.0f / 32768.0f);
            const float toLight[3] = {-l.directionF[0] / 256.0f, -l.directionF[1] / 256.0f,
                                      -l.directionF[2] / 256.0f};
            int32_t Wd[4], Ws[4];
            ShadowWeights(x, Id, c, pos, N, toLight, rt.fMaxShadowDistance, Wd, Ws);
            for (int ch = 0; ch < 4; ++ch) {
                const uint32_t prod = uint32_t(int32_t(l.color[ch]) * Wd[ch]);
                acc[ch] = Sat16(int64_t(acc[ch]) + Sat16(int32_t(prod >> 10)));
            }
            if (x.ks > 0) {
                const float R[3] = {l.directionF[0] - Nf[0] * c, l.directionF[1] - Nf[1] * c,
                                    l.directionF[2] - Nf[2] * c};
                AddSpecular(x, R, Vf, l.color, Ws, spec);
            }
        }
        for (uint32_t k = 0; k < nPoint; ++k) {
            const VSLPointLight& l = pointLights[k];
            const float D[3] = {pos[0] - l.position[0], pos[1] - l.position[1],
                                pos[2] - l.position[2]};
            const float dist = std::sqrt(Dot3(D, D));
            const float u = 1.0f / dist;
            // The shadow ray ends at the light, so objects beyond it cast no shadow here.
            const float len = std::min(dist, rt.fMaxShadowDistance);
            const float Dh[3] = {D[0] * u, D[1] * u, D[2] * u};
            const float w = Dot3(Nf, Dh);
            // Brightness falls with l.f / dist. A head-on light with l.f = 100 at distance 200
            // gives 128, and with kd = 256 an Id of 512, on the same scale as directional lights.
            const float pm = w * (u * l.f);
            if (!facing(pm))
                continue;
            const int64_t rp = RoundF(pm * float(x.kd));
            const int64_t Id = std::min<int64_t>((rp < 0 ? -rp : rp) >> 6, 16384);
            const float toLight[3] = {-Dh[0], -Dh[1], -Dh[2]};
            const float c = w / 128.0f;
            int32_t Wd[4], Ws[4];
            ShadowWeights(x, Id, c, pos, N, toLight, len, Wd, Ws);
            for (int ch = 0; ch < 4; ++ch)
                acc[ch] = Sat16(int64_t(acc[ch]) +
                                ((int64_t(Wrap16(int64_t(l.color[ch]) * 64)) * Wd[ch]) >> 16));
            if (x.ks > 0) {
                const float R[3] = {256.0f * Dh[0] - Nf[0] * c, 256.0f * Dh[1] - Nf[1] * c,
                                    256.0f * Dh[2] - Nf[2] * c};
                AddSpecular(x, R, Vf, l.color, Ws, spec);
            }
        }

        VSLVertexColor& pair = pPairs[i];
        int32_t A[4], B[4];
        for (int c = 0; c < 4; ++c) {
            const int32_t o = std::max(acc[c] - 256, 0);
            const int64_t a2 = Wrap16(2 * int64_t(acc[c]));
            // Blends from M1 to the incoming colour by acc / 256: M1 = 40, c1 = 200 and acc = 128
            // give 120. Light beyond 256 is held in o and added to B as extra brightness.
            A[c] = Sat16(x.M1[c] + ((int64_t(Wrap16((pair.c1[c] - x.M1[c]) * 128)) * a2) >> 16));
            B[c] = Sat16(x.M2[c] + ((int64_t(Wrap16((pair.c2[c] - x.M2[c]) * 128)) * a2) >> 16));
            B[c] = Sat16(int64_t(Sat16(int64_t(B[c]) + spec[c])) + o);
        }

        const int64_t f = RoundF(L.fFogScale * (lenV - L.fFogStart));
        if (f >= 256) {
            for (int c = 0; c < 4; ++c)
                B[c] = L.fogColor[c], A[c] = 0;
        } else if (f > 0) {
            for (int c = 0; c < 4; ++c) {
                // With f = 64, a B of 100 moves to 125 under a fog colour of 200, and an A of 80
                // drops to 60.
                B[c] = Sat16(
                    B[c] +
                    ((int64_t(Wrap16(2 * (int32_t(L.fogColor[c]) - B[c]))) * (f * 128)) >> 16));
                A[c] = int32_t((int64_t(Wrap16(2 * A[c])) * (32768 - f * 128)) >> 16);
            }
        }

        if (x.fade != Fade::None) {
            int64_t v = c0;
            if (c1 != 0)
                v += RoundF(d * d * float(c1));
            ApplyFade(x.fade, int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)), A, B);
        }
        if (x.texel == Texel::After) {
            for (int c = 0; c < 4; ++c) {
                // B must be computed before A is overwritten, since A still weights the texel
                // here; afterwards A is the inverse alpha.
                const int32_t b = int32_t((int64_t(2 * (A[c] + 1)) * (Byte(t, c) * 128)) >> 16) +
                                  int32_t((int64_t(2 * B[c]) * (ta * 128)) >> 16);
                B[c] = Sat16(b);
                A[c] = 255 - ta;
            }
        }
        // Refraction comes first, so that the reflection also attenuates the light seen through
        // the surface.
        if (x.bRefract)
            Refract(x, pos, N, Vf, Nf, d, A, B);
        if (x.bReflect)
            Reflect(x, pos, N, Vf, Nf, d, B);
        for (int c = 0; c < 4; ++c) {
            // A can be 256 and B can exceed a byte until this point, so clamping any earlier would
            // change the steps above.
            pair.c1[c] = uint8_t(Clamp255(A[c]));
            pair.c2[c] = uint8_t(Clamp255(B[c]));
        }
    }
    return 0;
}

}  // namespace VSLRender
