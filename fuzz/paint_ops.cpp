// Random paints into the software paint buffer: polygons, lines and points
// with any coordinates (NaN, infinite, huge, negative), rectangles,
// gradients, image paints with any affine, clip, polygon and flags, into 8-,
// 16-, 24- and 32-bit targets with and without a depth image. The same
// paints run on the plain stages and row routines with one worker, on the
// SSE2 ones with four, and (where the processor has it) on the AVX2 ones
// with four: no fault, and the same bytes in the target and the depth image.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/kernels/vsl_processor.h"
#include "common/image/mgl_image.h"
#include "common/image/mgl_pixel_functions.h"
#include "common/image/paint/mgl_paint_buffer.h"
#include "fuzz_byte_input.h"

using namespace MirelGL;

namespace {

// Copying an Input copies its reading position, which lets the fuzzer entry replay one byte stream
// for every side.
class Input : public fuzz_support::ByteInput {
public:
    using ByteInput::ByteInput;
    // A coordinate: mostly small, sometimes extreme.
    float Coord() {
        const uint8_t kind = Take<uint8_t>();
        // Of eight kinds, 0 gives raw float bits, 1 a whole 32-bit integer, and the other six a
        // 16-bit value in steps of 1/64: 96 becomes 1.5, and the range is -512 to just under 512.
        // Most points thus fall near the small targets.
        switch (kind % 8) {
            case 0: {
                const uint32_t bits = Take<uint32_t>();
                float f;
                std::memcpy(&f, &bits, 4);
                return f;  // any float, NaN and infinities included
            }
            case 1:
                return static_cast<float>(Take<int32_t>());
            default:
                return static_cast<float>(Take<int16_t>()) / 64.0f;
        }
    }
};

// The override returns 0 and does nothing, so a call to it leaves the pixels as MakeImage or the
// paints left them.
class KeptImage : public MGLSmartImage {
public:
    int NormalizeToTexture(uint32_t) override { return 0; }
};

// The order matters: targets are picked with % 5 from the first five rows, sources with % 10 from
// all ten. A new row needs the matching modulus changed, and one that is no target format must
// stay below the fifth.
const uint32_t kFormats[][2] = {{formatARGB, 32},
                                {formatRGB, 32},
                                {formatRGB, 16},
                                {formatARGB, 16},
                                {formatRGB, 24},
                                {formatGray, 8},
                                {formatBGR, 32},
                                {formatARGB | formatFlagNoProductOfAlpha, 32},
                                {formatARGB | formatFlagPalette | formatFlagClipping, 8},
                                {formatRGB | formatFlagPalette, 8}};

// Builds an image whose clip colour, pixels and palette depend only on the input, so each side
// gets identical contents. It takes eight input bytes, or none when no buffer was made.
void MakeImage(KeptImage* p, uint32_t iFormat, int32_t w, int32_t h, Input& in) {
    MGLImageBufferInfo info;
    mglInitImageBufferInfo(&info);
    info.format = kFormats[iFormat][0];
    info.depth = kFormats[iFormat][1];
    info.width = w;
    info.height = h;
    p->CreateBuffer(&info, 0, 0, 0);
    MGLImageBuffer* b = p->GetImageBuffer();
    if (b == nullptr || b->pImage == nullptr)
        return;
    b->colorClip = in.Take<uint32_t>();
    uint32_t seed = in.Take<uint32_t>() | 1;
    for (int32_t y = 0; y < b->height; ++y) {
        for (int32_t x = 0; x < b->width * b->pitchPixel; ++x) {
            seed = seed * 1103515245u + 12345u;
            // The byte comes from bits 16 to 23, as the low bits of such a generator repeat after
            // very few steps. y is widened before the multiplication so that the row offset is
            // computed in 64 bits.
            b->pImage[int64_t{y} * b->pitchLine + x] = static_cast<uint8_t>(seed >> 16);
        }
    }
    // The palette goes on with the same seed and is set for every format, not only those with the
    // palette flag.
    uint32_t pal[256];
    for (auto& e : pal) {
        seed = seed * 1103515245u + 12345u;
        e = seed;
    }
    p->SetPaletteTable(pal, 256);
}

// Members are destroyed in reverse order, so the paint buffer goes before the two images it may be
// attached to.
struct Side {
    KeptImage target, depth;
    MGLPaintBuffer pb;
};

}  // namespace

// The head bytes fix the target, depth image and view once; the bytes after them are then replayed
// on each side as up to 24 operations, and the resulting pixels are compared at the end.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096)
        return 0;
    Input head(data, size);
    const uint32_t iTarget = head.Take<uint8_t>() % 5;  // the first five are target formats
    const int32_t tw = 1 + head.Take<uint8_t>() % 48, th = 1 + head.Take<uint8_t>() % 40;
    const bool bDepth = head.Take<uint8_t>() & 1;
    // The view's four bytes are taken even if bView turns out false, so the operations start at
    // the same offset either way. Values of -128 to 127 let it reach outside the target.
    MGLRect view{head.Take<int8_t>(), head.Take<int8_t>(), head.Take<int8_t>(),
                 head.Take<int8_t>()};
    const bool bView = head.Take<uint8_t>() & 1;

    std::vector<uint8_t> results[3];
    const uint32_t saved = vslEnabledProcessorType;
    const bool bWide = mglSetImageWideRegisters(false);
    const MGLPaintStageSet* pAvx2 = mglPaintStagesAvx2();
    const int nSides = pAvx2 != nullptr ? 3 : 2;
    for (int side = 0; side < nSides; ++side) {
        // Built from saved, not from the current value, because side 0 has just cleared every bit.
        vslEnabledProcessorType = side == 0 ? 0 : (saved | VSL_PROCESSOR_SSE2);
        // The row routines of the same width as the stages.
        mglSetImageWideRegisters(side == 2);
        // A fresh copy for each side; reading from head itself would start side 1 where side 0
        // stopped.
        Input in = head;
        Side s;
        MakeImage(&s.target, iTarget, tw, th, in);
        if (bDepth) {
            MGLImageBufferInfo info;
            mglInitImageBufferInfo(&info);
            info.format = formatZ;
            info.depth = 32;
            info.width = tw;
            info.height = th;
            s.depth.CreateBuffer(&info, 0, 0, 0);
        }
        s.pb.SetStageSet(side == 0   ? &mglPaintStagesPlain()
                         : side == 1 ? &mglPaintStagesSse2()
                                     : pAvx2);
        // Zero means attached. Otherwise the paints are skipped, but the images are still
        // collected and compared below.
        if (s.pb.AttachTargetImage(&s.target, bDepth ? &s.depth : nullptr,
                                   bView ? &view : nullptr) == 0) {
            s.pb.SetWorkSlotCount(side == 0 ? 1 : 4);
            KeptImage src;
            // One paint buffer serves all operations, so state left by one, such as a gradient or
            // a transformation, can meet the next.
            for (int op = 0; op < 24 && !in.Empty(); ++op) {
                const uint8_t code = in.Take<uint8_t>();
                const uint32_t flags = in.Take<uint32_t>();
                const uint32_t color = in.Take<uint32_t>();
                MGLVector2D pts[6];
                const uint32_t n = in.Take<uint8_t>() % 7;
                // All six points are read whatever n is, so the later cases can use any of them.
                for (uint32_t i = 0; i < 6; ++i)
                    pts[i] = MGLVector2D{in.Coord(), in.Coord()};
                switch (code % 12) {
                    case 0:
                        s.pb.FillPolygon(pts, n, color, 0, flags);
                        break;
                    case 1:
                        // n points make n - 1 lines; the test for zero keeps the unsigned
                        // subtraction from wrapping to 4294967295.
                        s.pb.DrawThinLines(pts, n > 0 ? n - 1 : 0, color, 0, flags);
                        break;
                    case 2:
                        s.pb.DrawPoints(pts, n, color, 0, flags);
                        break;
                    case 3:
                        s.pb.FillRectangle(in.Take<int16_t>(), in.Take<int16_t>(),
                                           in.Take<int16_t>(), in.Take<int16_t>(), color, 0, flags);
                        break;
                    case 4: {
                        // color and flags double as the first two stops. n % 5 passes 0 to 4
                        // stops, never more than the array holds.
                        const uint32_t stops[4] = {color, flags, in.Take<uint32_t>(),
                                                   in.Take<uint32_t>()};
                        s.pb.SetLinearGradient(pts[0].x, pts[0].y, pts[1].x, pts[1].y, stops,
                                               n % 5);
                        break;
                    }
                    case 5: {
                        const uint32_t stops[4] = {color, flags, in.Take<uint32_t>(),
                                                   in.Take<uint32_t>()};
                        s.pb.SetConicGradient(pts[0].x, pts[0].y, pts[1].x, stops, n % 5);
                        break;
                    }
                    case 6:
                        s.pb.SetSolidFill();
                        break;
                    case 7:
                        s.pb.FillClearTarget(color, flags & 3);
                        break;
                    case 8:
                        s.pb.AddTransformation(
                            MGLAffine(pts[0].x, pts[0].y, pts[1].x, pts[1].y, pts[2].x, pts[2].y),
                            color);
                        break;
                    case 9:
                        s.pb.ResetTransformation();
                        break;
                    // Codes 10 and 11 both draw an image; only 11 can become a mesh, when bit 2 of
                    // how is set.
                    default: {
                        MakeImage(&src, in.Take<uint8_t>() % 10, 1 + in.Take<uint8_t>() % 24,
                                  1 + in.Take<uint8_t>() % 24, in);
                        const MGLAffine a(pts[0].x, pts[0].y, pts[1].x, pts[1].y, pts[2].x,
                                          pts[2].y);
                        MGLPaintParam param{};
                        param.nFlags = flags;
                        param.ptPaint = MGLPoint{in.Take<int16_t>(), in.Take<int16_t>()};
                        param.nTransparency = in.Take<uint16_t>() % 300;
                        param.zOrder = in.Coord();
                        param.rgbColorParam = color;
                        const uint8_t how = in.Take<uint8_t>();
                        // Each low bit of how switches one option: 1 the affine, 2 the polygon, 4
                        // the mesh, 8 the clip. A value of 9 gives affine and clip without a
                        // polygon.
                        param.pAffine = (how & 1) ? &a : nullptr;
                        // The polygon starts at the fourth point and has at most n % 4 = 3
                        // vertices, so it ends within pts.
                        param.pVertices = (how & 2) ? pts + 3 : nullptr;
                        param.countVertex = n % 4;
                        const MGLRect clip{in.Take<int8_t>(), in.Take<int8_t>(), in.Take<int8_t>(),
                                           in.Take<int8_t>()};
                        if (code % 12 == 11 && (how & 4)) {
                            // A mesh of 2 by 1 cells has 3 * 2 = 6 corners, which uses up all the
                            // points.
                            const MGLVector2D mesh[6] = {pts[0], pts[1], pts[2],
                                                         pts[3], pts[4], pts[5]};
                            s.pb.DrawMesh(mesh, nullptr, 2, 1, param, &src,
                                          (how & 8) ? &clip : nullptr);
                        } else {
                            s.pb.DrawImage(param, &src, (how & 8) ? &clip : nullptr);
                        }
                        break;
                    }
                }
            }
        }
        // Runs after a refused attach too, and before the pixels are read, so the comparison sees
        // the images as detaching leaves them.
        s.pb.DetachTargetImage();
        for (KeptImage* p : {&s.target, &s.depth}) {
            const MGLImageBuffer* b = p->GetImageBuffer();
            if (b == nullptr || b->pImage == nullptr)
                continue;
            for (int32_t y = 0; y < b->height; ++y) {
                const uint8_t* row = b->pImage + int64_t{y} * b->pitchLine;
                // Only width * pitchPixel bytes of each row are kept; padding up to pitchLine is
                // left out, so it cannot cause a mismatch.
                results[side].insert(results[side].end(), row,
                                     row + int64_t{b->width} * b->pitchPixel);
            }
        }
    }
    // Both settings outlast this call, so they are put back before the next input reads them as
    // its starting values.
    vslEnabledProcessorType = saved;
    mglSetImageWideRegisters(bWide);
    for (int side = 1; side < nSides; ++side) {
        // Side 0 is the reference. The vectors compare by length as well as bytes, so an image
        // that exists on one side only also aborts.
        if (results[0] != results[side])
            std::abort();
    }
    return 0;
}
