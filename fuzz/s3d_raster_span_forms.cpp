// The software rasteriser's line routines of every processor set (one pixel
// at a time, SSE2, AVX2 where the processor has it) on random lines: any
// pipeline, texture size and line placement, planes of ordinary or raw float
// values (zeros, infinities, not-a-numbers), random targets and depths. All
// must leave the same pixels and depth bits.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/graphics/s3d/s3d_software_rasterizer.h"
#include "fuzz_byte_input.h"

using namespace MirelGL;

namespace {

constexpr int32_t kSpanFuzzWidth = 520;

class SpanFormsInput : public fuzz_support::ByteInput {
public:
    using ByteInput::ByteInput;
    // Mostly a value of the given scale built from a small integer, sometimes
    // any bit pattern.
    float Value(float scale) {
        const auto mode = Take<uint8_t>();
        if (mode < 24) {
            return Take<float>();
        }
        return scale * static_cast<float>(Take<int16_t>()) / 4096.0f;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SpanFormsInput in(data, size);
    S3DRasterPipeline pipe;
    const auto flags = in.Take<uint8_t>();
    pipe.nFetch = flags & 3;
    pipe.nConvert = (flags >> 2) & 3;
    pipe.bVertexColor = pipe.nFetch != s3dRasterFetchNone && ((flags >> 4) & 1) != 0;
    pipe.nWriter = ((flags >> 5) & 3) % 3;  // bits 5 and 6
    pipe.nOpacity = 2 + in.Take<uint8_t>() % 255;
    pipe.bOpacity = pipe.nOpacity < 255;
    const int32_t texW = 1 + in.Take<uint8_t>() % 70;
    const int32_t texH = 1 + in.Take<uint8_t>() % 70;
    std::vector<uint32_t> texels(size_t(texW) * texH);
    const uint32_t texSeed = in.Take<uint32_t>();
    for (size_t i = 0; i < texels.size(); ++i) {
        texels[i] = (texSeed * 2654435761u) ^ static_cast<uint32_t>(i * 0x9E3779B9u);
        if ((texels[i] & 7) == 0) {
            texels[i] = 0;
        }
    }
    // Bit 7: stored bottom up (the first row last, the pitch negative).
    const bool bBottomUp = (flags & 0x80) != 0;
    pipe.texture.pPixels = reinterpret_cast<const uint8_t*>(texels.data()) +
                           (bBottomUp ? static_cast<ptrdiff_t>(texH - 1) * texW * 4 : 0);
    pipe.texture.nWidth = texW;
    pipe.texture.nHeight = texH;
    pipe.texture.nPitch = bBottomUp ? -texW * 4 : texW * 4;

    S3DRasterLine line;
    line.nCount = 1 + in.Take<uint16_t>() % kSpanFuzzWidth;
    line.xLeft = in.Take<uint16_t>() % (kSpanFuzzWidth - line.nCount + 1);
    line.y = in.Take<uint8_t>() & 1;
    line.pairLeft[0] = in.Take<uint32_t>();
    line.pairLeft[1] = in.Take<uint32_t>();
    line.pairRight[0] = in.Take<uint32_t>();
    line.pairRight[1] = in.Take<uint32_t>();

    S3DRasterSpanContext ctx;
    ctx.pipeline = pipe;
    ctx.cx = in.Value(4096.0f);
    ctx.cy = in.Value(512.0f);
    ctx.rFocal = in.Value(1024.0f);
    S3DRasterPlane plane;
    for (float& f : plane.n) {
        f = in.Value(1.0f);
    }
    plane.d = in.Value(512.0f);
    for (int k = 0; k < 3; ++k) {
        plane.gu[k] = in.Value(0.25f);
        plane.gv[k] = in.Value(0.25f);
    }
    plane.uOff = in.Value(256.0f);
    plane.vOff = in.Value(256.0f);

    std::vector<uint32_t> pixels(size_t{2} * kSpanFuzzWidth);
    std::vector<float> depth(size_t{2} * kSpanFuzzWidth);
    const uint32_t pixelSeed = in.Take<uint32_t>();
    const float depthBase = in.Value(1024.0f);
    for (size_t i = 0; i < pixels.size(); ++i) {
        const uint32_t h = (pixelSeed + static_cast<uint32_t>(i)) * 2246822519u;
        pixels[i] = h ^ (h >> 13);
        depth[i] = depthBase * (0.5f + static_cast<float>(h >> 24) / 256.0f);
    }
    ctx.target.nPitch = kSpanFuzzWidth * 4;
    ctx.target.nDepthPitch = kSpanFuzzWidth * 4;
    ctx.target.clip = {0, 0, kSpanFuzzWidth - 1, 1};
    const bool bDepth = pipe.nWriter != s3dRasterWriteNoDepth;

    std::vector<uint32_t> plainPixels;
    std::vector<float> plainDepth;
    for (const uint32_t nSet : {s3dRasterSetPlain, s3dRasterSetSse2, s3dRasterSetAvx2}) {
        std::vector<uint32_t> p = pixels;
        std::vector<float> z = depth;
        ctx.target.pPixels = reinterpret_cast<uint8_t*>(p.data());
        ctx.target.pDepth = bDepth ? reinterpret_cast<uint8_t*>(z.data()) : nullptr;
        const S3DRasterSpanFunction pfn = s3dRasterSpanFunctionOfSet(pipe, ctx.target, nSet);
        if (pfn == nullptr) {
            continue;  // the processor lacks the set
        }
        pfn(ctx, plane, line);
        if (nSet == s3dRasterSetPlain) {
            plainPixels = p;
            plainDepth = z;
        } else if (p != plainPixels ||
                   std::memcmp(z.data(), plainDepth.data(), z.size() * sizeof(float)) != 0) {
            std::abort();
        }
    }
    return 0;
}
