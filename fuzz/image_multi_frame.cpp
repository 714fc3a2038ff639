// Multi-frame images from random frame counts, sizes, sequence tables and
// durations: frame lookups by time stay inside the sequence table, stacked
// (cube and volume) roots stay inside their size limits, selections, copies
// and references hold their records, and atlas packing with random limits
// keeps every frame's pixels and places no two frames over each other.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/image/mgl_multi_image.h"
#include "fuzz_byte_input.h"

using namespace MirelGL;

namespace {

using Input = fuzz_support::ByteInput;

// Builds a multi-frame image from the input and traps on the first broken promise. Modes 2 and 3
// check the stacked roots that CreateBuffer makes; modes 0 and 1 drop that result and add
// separately sized frames, whose pixels Pixels32 copies before atlas packing and compares after
// it. Timing, selection and references run in every mode. RootOf tells whether two frames share a
// root, since only then can their rectangles collide.
std::vector<uint32_t> Pixels32(const MGLImageBuffer* p) {
    std::vector<uint32_t> v;
    for (int32_t y = 0; y < p->height; ++y) {
        for (int32_t x = 0; x < p->width; ++x) {
            uint32_t px;
            std::memcpy(&px, p->pImage + int64_t{y} * p->pitchLine + int64_t{x} * 4, 4);
            v.push_back(px);
        }
    }
    return v;
}

// Follows pParent to the buffer that has none; a buffer without a parent is its own root. p must
// not be null.
MGLImageBuffer* RootOf(MGLImageBuffer* p) {
    while (p->pParent != nullptr) {
        p = p->pParent;
    }
    return p;
}

// The rectangles are half open, so touching edges do not count: x 0 with width 10 and x 10 with
// width 5 stay apart because 10 < 10 is false.
bool Overlap(const MGLRect& a, const MGLRect& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height &&
           b.y < a.y + a.height;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    MGLMultiImage image;
    const uint8_t mode = in.Take<uint8_t>() % 4;
    MGLImageBufferInfo info;
    mglInitImageBufferInfo(&info);
    info.format = (mode & 1) ? formatARGB : formatRGB;
    info.depth = 32;
    info.width = in.Take<uint8_t>() % 40;
    info.height = in.Take<uint16_t>() % 9000;
    const uint32_t nFrames = in.Take<uint8_t>() % 24;
    const uint32_t nFlags = mode == 2 ? bufferCubeMap : mode == 3 ? bufferVolume : 0;
    // Heights up to 8999 are kept for the stacked modes, where they press on the side limit; the
    // flat modes use 0 to 39.
    if (mode < 2) {
        info.height %= 40;
    }
    // CreateBuffer is the left operand, so it runs in every mode, and only the check is limited to
    // modes 2 and 3.
    if (image.CreateBuffer(&info, nFlags, nFrames, in.Take<uint16_t>()) == 0 && mode >= 2) {
        // Stacked roots: every layer in one root within the side limit.
        for (uint32_t i = 0; i < image.GetFrameCount(); ++i) {
            MGLImageBuffer* pRoot = RootOf(image.GetFrameBuffer(i));
            // Six layers of height 300 need a root of at least 1800 rows. A height of 0 counts as
            // one row per layer, and the product is 64-bit so that it cannot wrap.
            if (pRoot->height > MGL_IMAGE_MAX_SIDE ||
                int64_t{pRoot->nLayerCount} * std::max(info.height, 1) > pRoot->height) {
                __builtin_trap();
            }
        }
    }
    if (mode < 2) {
        // Frames of their own sizes, with their index in every pixel.
        image.ReleaseBuffer();
        for (uint32_t i = 0; i < nFrames; ++i) {
            MGLImageBufferInfo f = info;
            f.width = in.Take<uint8_t>() % 40;
            f.height = in.Take<uint8_t>() % 40;
            MGLImageBuffer* p = mglCreateImageBuffer(&f, 0);
            // A skipped frame leaves a gap in the numbering, so the number in the pixels can be
            // higher than the frame's position in the image.
            if (p == nullptr) {
                continue;
            }
            for (int32_t y = 0; y < p->height; ++y) {
                for (int32_t x = 0; x < p->width; ++x) {
                    // Index, row and column all stay below 40 and fit their bytes: frame 2, row 3,
                    // column 4 gives 0xFF020304.
                    const uint32_t v = 0xFF000000u | (i << 16) | (uint32_t(y) << 8) | uint32_t(x);
                    std::memcpy(p->pImage + int64_t{y} * p->pitchLine + 4 * x, &v, 4);
                }
            }
            image.AddFrame(p);
        }
    }
    // Sequence table and timing.
    std::vector<int32_t> sequence(in.Take<uint8_t>() % 16);
    for (int32_t& s : sequence) {
        // Entries run from -128 to 127, so the table can name frames that do not exist.
        s = in.Take<int8_t>();
    }
    image.SetSequenceTable(sequence.data(), static_cast<uint32_t>(sequence.size()));
    image.SetAnimationDuration(in.Take<int32_t>());
    for (int k = 0; k < 4; ++k) {
        const int32_t f = image.FrameFromMilliSec(in.Take<uint64_t>());
        // Without a table the answer must be an existing frame, or 0 when there are none. With a
        // table it must be one of the entries, unless the total time is 0.
        if (sequence.empty()
                ? (f < 0 || (image.GetFrameCount() != 0 && uint32_t(f) >= image.GetFrameCount()) ||
                   (image.GetFrameCount() == 0 && f != 0))
                : (std::find(sequence.begin(), sequence.end(), f) == sequence.end() &&
                   image.GetTotalTime() != 0)) {
            __builtin_trap();
        }
    }
    // Selections, copies and references.
    image.SelectFrame(in.Take<int8_t>(), in.Take<int8_t>() % 3);
    {
        const MGLRect r{in.Take<int8_t>(), in.Take<int8_t>(), in.Take<uint8_t>(),
                        in.Take<uint8_t>()};
        std::unique_ptr<MGLImageObject> pRef(
            image.NewReference(in.Take<uint8_t>() & 1 ? &r : nullptr, in.Take<int8_t>(), -1));
        if (pRef != nullptr) {
            MGLImageBufferInfo i2;
            pRef->GetImageInfo(&i2);
        }
    }
    if (mode < 2 && image.GetFrameCount() != 0) {
        // Atlas packing keeps every frame's pixels; no two frames overlap.
        std::vector<std::vector<uint32_t>> before;
        for (uint32_t i = 0; i < image.GetFrameCount(); ++i) {
            MGLImageBuffer* p = image.GetFrameBuffer(i);
            // A null frame is stored as an empty vector so that before keeps the same indices as
            // the image.
            before.push_back(p != nullptr ? Pixels32(p) : std::vector<uint32_t>{});
        }
        const uint32_t W = in.Take<uint8_t>() & 1 ? in.Take<uint8_t>() : 0;
        const uint32_t H = in.Take<uint8_t>() & 1 ? in.Take<uint16_t>() % 600 : 0;
        image.NormalizeFormat(0, 0, normalizeAtlas, W, H);
        for (uint32_t i = 0; i < image.GetFrameCount(); ++i) {
            MGLImageBuffer* p = image.GetFrameBuffer(i);
            if (p == nullptr || Pixels32(p) != before[i]) {
                __builtin_trap();
            }
            for (uint32_t j = 0; j < i; ++j) {
                MGLImageBuffer* q = image.GetFrameBuffer(j);
                // Empty frames are left out because Overlap would report a zero-width rectangle
                // lying strictly inside another one.
                if (RootOf(p) == RootOf(q) && p->width > 0 && p->height > 0 && q->width > 0 &&
                    q->height > 0 && Overlap(p->rectClip, q->rectClip)) {
                    __builtin_trap();
                }
            }
        }
    }
    return 0;
}
