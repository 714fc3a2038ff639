// Sprites of a 3D frame drawn band by band: each band copy of the engine
// draws the rows of a turned image exactly as drawing the whole frame does.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "common/base/vsl_heap.h"
#include "render_test_support.h"

namespace {

using namespace RenderTest;

// Draws a fixed random scene of turned, textured sprites once with a single engine and again with
// the frame cut into horizontal bands, then compares the colours pixel by pixel. The sprites are
// prepared and shaded once by the main engine; for each band a fresh engine clones its state,
// limited to the band's rows, and draws the same prepared primitives into the same target. The
// fixed seed makes each call build the same scene, so a differing pixel can only come from the
// split.
constexpr int32_t kSpriteBandWidth = 160, kSpriteBandHeight = 120;

// Turned sprites at places, sizes and angles of a fixed seed, drawn over a
// grey target by the whole engine (nBands 1) or by one engine copy a band.
std::vector<uint32_t> DrawSpritesInBands(int nBands) {
    Image target(kSpriteBandWidth, kSpriteBandHeight), depth(kSpriteBandWidth, kSpriteBandHeight);
    Image texture(13, 9);
    for (int32_t y = 0; y < 9; ++y) {
        for (int32_t x = 0; x < 13; ++x) {
            // The largest values, 12 x 19 = 228 and 8 x 28 = 224, fit their bytes. Different steps
            // along x and y and a checkerboard in the low byte make a fetch of a neighbouring
            // texel visible in the result.
            const uint32_t v = 0xFF000000u | uint32_t(x * 19) << 16 | uint32_t(y * 28) << 8 |
                               ((x ^ y) & 1 ? 0xC0u : 0x30u);
            std::memcpy(vslImageRow(texture.get(), y) + 4 * x, &v, 4);
        }
    }
    vslFillImage(target.get(), 0xFF808890u);
    vslFillImage(depth.get(), 0x7F000000u);
    Engine e;
    const VSLViewRecord view{kSpriteBandWidth / 2.0f, kSpriteBandHeight / 2.0f, 100.0f};
    e->ops.pfnAttachTarget(e.get(), target.get(), nullptr, depth.get(), &view);
    e->ops.pfnSetDepthRange(e.get(), 0.5f, 1000.0f);
    VSLSurfaceRecord material{};
    HVSLSTACKHEAP heap = vslStackHeapCreate(1 << 20, 0, 0);
    std::mt19937 rng(63);
    std::uniform_real_distribution<float> place(-1.0f, 1.0f), unit(0.0f, 1.0f);
    struct SpriteData {
        float centre[3], size[3];
        VSLSpriteRecord record;
    };
    // The vector gets its full size at once and never grows, because each record keeps pointers to
    // the centre and size inside its own element.
    std::vector<SpriteData> sprites(60);
    std::vector<VSLPreparedPrimitive*> prims;
    for (SpriteData& s : sprites) {
        const float z = 2.0f + 3.0f * unit(rng);
        // Scaling by z spreads the centres evenly over the screen: 100 x / z reaches 90 to each
        // side of column 80, so some centres fall up to 10 pixels outside the frame and the
        // sprites are cut by its borders.
        s.centre[0] = place(rng) * z * 0.9f;
        s.centre[1] = place(rng) * z * 0.7f;
        s.centre[2] = z;
        s.size[0] = 0.2f + 0.9f * unit(rng);
        s.size[1] = 0.2f + 0.7f * unit(rng);
        s.size[2] = z;
        s.record = VSLSpriteRecord{};
        s.record.nKind = VSL_PRIMITIVE_SPRITE;
        s.record.pMaterial = &material;
        s.record.pCentre = s.centre;
        s.record.pSize = s.size;
        s.record.anchor[0] = unit(rng);
        s.record.anchor[1] = unit(rng);
        s.record.fAngle = 6.2831853f * unit(rng);
        s.record.pTexture = texture.get();
        VSLPreparedPrimitive* p = e->ops.pfnPreparePrimitive(e.get(), heap, &s.record);
        if (p != nullptr) {
            p = e->ops.pfnShadePrimitive(e.get(), heap, p);
        }
        if (p != nullptr) {
            prims.push_back(p);
        }
    }
    // Refused primitives are left out above, so this makes sure that enough of the 60 remain for
    // the comparison to mean something.
    EXPECT_GT(prims.size(), size_t(40));
    auto draw = [&prims](VSLRenderEngine* d) {
        for (VSLPreparedPrimitive* p : prims) {
            if (d->ops.pfnSetUpPrimitiveDraw(d, p) == 0) {
                d->ops.pfnRunPrimitiveDraw(d);
            }
        }
    };
    if (nBands <= 1) {
        draw(e.get());
    }
    for (int b = 0; nBands > 1 && b < nBands; ++b) {
        // Both ends are inclusive and each band starts where the one before stopped. With 7 bands
        // the first is rows 0 to 16, the second 17 to 33 and the last 102 to 119; with 120 bands
        // each holds a single row.
        const VSLIntRect band{0, int32_t(int64_t(b) * kSpriteBandHeight / nBands),
                              kSpriteBandWidth - 1,
                              int32_t(int64_t(b + 1) * kSpriteBandHeight / nBands) - 1};
        Engine c;
        if (c->ops.pfnCloneState(c.get(), e.get(), &band) == 0) {
            draw(c.get());
        }
    }
    // The heap was handed to the prepare and shade calls, so it is released only after the last
    // band has been drawn.
    vslStackHeapDestroy(heap);
    std::vector<uint32_t> out(size_t(kSpriteBandWidth) * kSpriteBandHeight);
    for (int32_t y = 0; y < kSpriteBandHeight; ++y) {
        std::memcpy(&out[size_t(y) * kSpriteBandWidth], vslImageRow(target.get(), y),
                    size_t(kSpriteBandWidth) * 4);
    }
    return out;
}

class SpriteBandTest : public testing::TestWithParam<RenderTest::ProcessorSet> {};

TEST_P(SpriteBandTest, EveryBandSplitDrawsTheBitsOfTheWholeFrame) {
    // Declared before the first drawing and alive until the test ends, so the whole frame and the
    // bands are drawn under the same processor set.
    ProcessorWord word(GetParam().nWord);
    const std::vector<uint32_t> whole = DrawSpritesInBands(1);
    size_t nDrawn = 0;
    for (uint32_t v : whole) {
        nDrawn += (v & 0xFFFFFF) != 0x808890u;
    }
    // Two empty frames would also be equal, so at least a quarter of the pixels must differ from
    // the grey background.
    EXPECT_GT(nDrawn, whole.size() / 4);
    for (int nBands : {2, 3, 7, 13, 40, 120}) {
        const std::vector<uint32_t> banded = DrawSpritesInBands(nBands);
        size_t nDiffering = 0;
        for (size_t i = 0; i < whole.size(); ++i) {
            nDiffering += (whole[i] & 0xFFFFFF) != (banded[i] & 0xFFFFFF);
        }
        EXPECT_EQ(nDiffering, 0u) << nBands << " bands";
    }
}

INSTANTIATE_TEST_SUITE_P(Sets, SpriteBandTest, testing::ValuesIn(kProcessorSets), SetName);

}  // namespace
