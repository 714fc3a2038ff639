// Random light lists, materials, vertices and polygons through the lighting
// stage and the rasteriser: light records, both vertex light models (with
// shadow maps and environment images), near-plane clipping, projection, plane
// outlines, colour effects and span lists with colours and normals; the
// vertex directions against their extended-precision definition. Any float
// the input spells (zeros, infinities, not-a-numbers, huge values) must give
// defined results and no access outside the buffers.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/kernels/render/vsl_rasterizer.h"
#include "common/kernels/render/vsl_render_light.h"

using namespace VSLRender;

namespace {

// Turns input words into lights, a material and a small polygon, then passes them down the
// lighting and drawing steps in order. Light records are counted and built into a light set, the
// vertices are lit, and the lit polygon is clipped, projected and turned into spans, each step
// feeding the next. Along the way the direction helpers are checked against a long double quotient
// or against each other, and the SSE lighting against its full form; any difference traps. The x87
// and SSE results are not compared with each other, since those calls are only required to run
// cleanly on whatever they get.
class Input {
public:
    Input(const uint8_t* p, size_t n) : m_p(p), m_n(n) {}
    uint32_t Word() {
        uint32_t v = 0;
        // Bytes are taken high first and a short tail is not padded: the last two bytes 01 02 give
        // 0x0102, and an empty input gives 0.
        for (int i = 0; i < 4 && m_n > 0; ++i, ++m_p, --m_n)
            v = (v << 8) | *m_p;
        return v;
    }
    uint32_t Take(uint32_t nBound) { return Word() % nBound; }
    // Mostly small ordinary values, sometimes any bit pattern.
    float Float() {
        const uint32_t w = Word();
        // One word in eight on average switches to raw bits. An exhausted input also comes this
        // way and yields 0.0.
        if ((w & 7) == 0) {
            float f;
            const uint32_t bits = Word();
            std::memcpy(&f, &bits, 4);
            return f;
        }
        // The top 12 bits as a signed number over 16 give -128 to 127.9375 in steps of 1/16; the
        // word 0x00300001 gives 3 / 16 = 0.1875.
        return float(int32_t(w) >> 20) / 16.0f;
    }
    bool Empty() const { return m_n == 0; }

private:
    const uint8_t* m_p;
    size_t m_n;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    // A 3 x 2 float image serves as shadow map and environment image.
    float texels[6];
    for (float& t : texels)
        t = in.Float();
    // The view is filled by hand over the local array: 3 pixels of 4 bytes make the stride of 12.
    // It owns nothing, so texels must outlive each use of it.
    VSLImageInfo img{};
    img.m_nHeaderSize = VSL_IMAGE_VIEW_HEADER;
    img.m_pPixels = reinterpret_cast<uint8_t*>(texels);
    img.m_nWidth = 3;
    img.m_nHeight = 2;
    img.m_nBitsPerPixel = 32;
    img.m_nStride = 12;
    VSLShadowMapRecord sm{};
    for (int c = 0; c < 3; ++c) {
        sm.position[c] = in.Float();
        sm.axis[c] = in.Float();
        sm.reference[c] = in.Float();
        sm.uRow[c] = in.Float();
        sm.vRow[c] = in.Float();
    }
    sm.pImage = &img;
    sm.fBias1 = in.Float();
    sm.fBias2 = in.Float();

    const uint32_t nLights = in.Take(6);
    std::vector<VSLLightEntry> entries(nLights);
    for (VSLLightEntry& e : entries) {
        e.nKind = in.Word();
        const uint32_t c = in.Word();
        std::memcpy(e.color, &c, 4);
        e.fIntensity = in.Float();
        e.fFogStart = in.Float();
        for (float& v : e.vector)
            v = in.Float();
        // Bit 8 of the random kind decides whether the entry gets the shadow map, so that flag
        // never comes with a null map.
        e.pShadowMap = (e.nKind & 0x100) ? &sm : nullptr;
    }
    uint32_t nDir = 0, nPoint = 0;
    // Counting comes first because its totals size the two arrays that BuildLights fills; both
    // arrays must stay alive as long as the light set is used.
    CountLights(nLights, entries.data(), &nDir, &nPoint);
    std::vector<VSLDirectionalLight> dir(nDir);
    std::vector<VSLPointLight> point(nPoint);
    VSLLightSet lights;
    BuildLights(&lights, nLights, entries.data(), dir.data(), point.data());

    VSLShadeMaterial m{};
    m.nFlags = in.Word();
    m.nEmission = int32_t(in.Word());
    // The random shift spreads the magnitudes: a shift of 0 keeps the full 32-bit range, while 24
    // leaves only -128 to 127.
    m.nDiffuse = int32_t(in.Word()) >> in.Take(32);
    m.nSpecular = int32_t(in.Word()) >> in.Take(32);
    m.nSharpness = in.Word();
    m.nTransparency = int32_t(in.Word()) >> in.Take(32);
    m.nAngleTransparency = int32_t(in.Word()) >> in.Take(32);
    const uint32_t a = in.Word(), b = in.Word();
    std::memcpy(m.colorA, &a, 4);
    std::memcpy(m.colorB, &b, 4);
    m.pTexture = (m.nFlags & 0x20000) ? &img : nullptr;
    VSLShadeEnvironment env{};
    for (auto& row : env.inverse)
        for (float& v : row)
            v = in.Float();
    env.pImage = &img;

    const uint32_t n = 3 + in.Take(6);
    std::vector<float> pos(4 * n), nrm(4 * n);
    std::vector<uint8_t> col(8 * n);
    for (uint32_t i = 0; i < 4 * n; ++i) {
        pos[i] = in.Float();
        nrm[i] = in.Float();
    }
    for (uint8_t& c : col)
        c = uint8_t(in.Word());
    // The vertex directions are the floats of the extended-precision
    // quotient whatever path gives them.
    for (uint32_t i = 0; i < n; ++i) {
        for (const float* v : {&nrm[4 * i], &pos[4 * i]}) {
            // The x87 extended format holds the square of any finite float without overflow or
            // underflow, so huge and tiny vectors still get a proper length. A zero vector gives 0
            // / 0, not a number.
            const long double l = std::sqrt((long double)v[0] * v[0] + (long double)v[1] * v[1] +
                                            (long double)v[2] * v[2]);
            for (float s : {256.0f, -256.0f}) {
                float got[3];
                LightScaledUnit(v, s, got);
                for (int k = 0; k < 3; ++k) {
                    const float want = float((long double)s * v[k] / l);
                    // Comparing bytes makes the sign of zero and the exact not-a-number bits
                    // count. For (3, 4, 0) and s = -256 the length is 5 and the expected floats
                    // are -153.6, -204.8 and -0.0.
                    if (std::memcmp(&got[k], &want, 4) != 0)
                        __builtin_trap();
                }
            }
        }
    }
    // The lighting calls write the colours in place, so the copies are taken before the first call
    // to give all three the same start. Only col, with the x87 result, goes on to the clipping.
    std::vector<uint8_t> col2 = col, col3 = col;
    LightVerticesX87(lights, m, nrm.data(), pos.data(), col.data(), n);
    const float* pFacing = (m.nFlags & 0x40000) ? pos.data() : nullptr;
    LightVerticesSSE(lights, m, env, nrm.data(), pos.data(), col2.data(), n, pFacing);
    // The SSE model's shortcuts give the colours of its full steps.
    LightVerticesSSEModel(lights, m, env, nrm.data(), pos.data(), col3.data(), n, pFacing, false);
    if (col2 != col3)
        __builtin_trap();
    // The same directions two at a time.
    std::vector<std::array<float, 3>> pairs(n);
    // n runs from 3 to 8, so odd counts, where the last vertex has no partner, are covered too.
    LightScaledUnits(nrm.data(), n, -256.0f, reinterpret_cast<float(*)[3]>(pairs.data()));
    for (uint32_t i = 0; i < n; ++i) {
        float want[3];
        LightScaledUnit(&nrm[4 * i], -256.0f, want);
        if (std::memcmp(pairs[i].data(), want, sizeof(want)) != 0)
            __builtin_trap();
    }
    // The rounded directions of the directional model: the floats rounded to
    // nearest (0 for not a number), of normals and positions.
    std::vector<std::array<int32_t, 4>> rounded(n);
    for (const std::vector<float>* v : {&nrm, &pos}) {
        for (const float s : {256.0f, -256.0f}) {
            LightRoundedUnits(v->data(), n, s, reinterpret_cast<int32_t(*)[4]>(rounded.data()));
            for (uint32_t i = 0; i < n; ++i) {
                float f[3];
                LightScaledUnit(&(*v)[4 * i], s, f);
                // A component can't exceed 256 in size, so the conversion to int always fits.
                // nearbyint takes ties to even in the default rounding mode: 153.6 becomes 154 and
                // 2.5 becomes 2. The test f == f is false only for not a number.
                for (int k = 0; k < 3; ++k)
                    if (rounded[i][k] != (f[k] == f[k] ? int32_t(std::nearbyint(f[k])) : 0))
                        __builtin_trap();
                if (rounded[i][3] != 0)
                    __builtin_trap();
            }
        }
    }

    const float fNear = in.Float();
    // Room for twice the input vertices: 4 floats for each position and normal, 8 bytes for each
    // colour. With n = 5 that is 10 vertices, the limit the count is checked against below.
    std::vector<float> cpos(8 * n), cnrm(8 * n);
    std::vector<uint8_t> ccol(16 * n);
    const uint32_t nc = ClipNearPlane(fNear, n, pos.data(), nrm.data(), col.data(), cpos.data(),
                                      cnrm.data(), ccol.data());
    if (nc > 2 * n)
        __builtin_trap();
    const float cx = in.Float(), cy = in.Float(), d = in.Float();
    // The extra element keeps the arrays non-empty when clipping leaves nothing.
    std::vector<VSLFloatPoint> proj(nc + 1), proj2(nc + 1);
    ProjectX87(cx, cy, d, proj.data(), cpos.data(), nc);
    ProjectSSE(cx, cy, d, proj2.data(), cpos.data(), nc);
    ColorEffectX87(ccol.data(), nc, col.data());
    ColorEffectSSE(ccol.data(), nc, col.data(), (m.nFlags & 2) != 0);
    (void)CombineTransparency(in.Word(), in.Word());

    VSLIntRect clip;
    clip.left = int32_t(in.Word() % 200) - 100;
    clip.top = int32_t(in.Word() % 200) - 100;
    // Adding 0 to 199 to the left and top edges means the rectangle is never inverted, though it
    // may lie wholly at negative coordinates.
    clip.right = clip.left + int32_t(in.Take(200));
    clip.bottom = clip.top + int32_t(in.Take(200));
    const float plane[4] = {in.Float(), in.Float(), in.Float(), in.Float()};
    VSLFloatPoint outline[4];
    PlaneOutline(plane, clip, cx, cy, d, outline);
    BoundsAccumulator acc(clip);
    for (uint32_t i = 0; i < nc; ++i)
        acc.Add(proj[i].x, proj[i].y);
    (void)acc.Result();

    // Clipping can leave fewer than three vertices, which make no polygon.
    if (nc >= 3) {
        // The bottom row is included, hence the + 1: from -100 to 99 there are 200 rows. The span
        // buffer is sized from this, so both must use the same clip.
        const uint32_t nRows = uint32_t(clip.bottom - clip.top + 1);
        std::vector<uint8_t> spans(vslSpanListBytes(nRows));
        auto* list = reinterpret_cast<VSLSpanList*>(spans.data());
        vslRasterizePolygonX87(list, &clip, nc, proj.data(), ccol.data(), cnrm.data());
        // Reuses the same span buffer, so the spans of the first call are not kept.
        vslRasterizePolygonSSE(list, &clip, nc, proj2.data(), ccol.data(), cnrm.data());
    }
    return 0;
}
