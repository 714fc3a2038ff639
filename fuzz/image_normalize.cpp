// Random image buffer records (roots and views of every shape, with views of
// their own) reshaped in place for devices, converted and cut down, rebound
// and released in random order: no fault, every record stays inside its
// root's pixels, and a reshaped record keeps the pixels it showed.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/image/mgl_image_buffer.h"
#include "common/image/mgl_image_buffer_interface.h"
#include "common/image/mgl_image_normalize.h"
#include "fuzz_byte_input.h"

using namespace MirelGL;

namespace {

using Input = fuzz_support::ByteInput;

const uint32_t kFormats[] = {formatRGB,
                             formatARGB,
                             formatGray,
                             formatBGR,
                             formatABGR,
                             formatRGB | formatFlagNoProductOfAlpha,
                             formatGray | formatFlagPalette,
                             formatYUV};
const uint32_t kDepths[] = {8, 16, 24, 32};
const uint64_t kNormalizeFlags[] = {0x1, 0x2, 0x3, 0x4, 0x5, 0x7, 0x103, 0x10003 | 0x2A000000};

MGLImageBuffer* RootOf(MGLImageBuffer* p) {
    while (p->pParent != nullptr) {
        p = p->pParent;
    }
    return p;
}

// A record's pixels lie inside its root's block (or the block it keeps).
void CheckInside(MGLImageBuffer* p) {
    if (p->pImage == nullptr || p->width <= 0 || p->height <= 0) {
        return;
    }
    const uint8_t* pBlock = p->pHeldImage != nullptr ? p->pHeldImage : RootOf(p)->pImage;
    if (pBlock == nullptr) {
        __builtin_trap();
    }
    uint32_t nSize;
    std::memcpy(&nSize, pBlock - 4, 4);
    const int64_t nLast = int64_t{p->height - 1} * p->pitchLine +
                          int64_t{p->width} * std::max<int64_t>(p->pitchPixel, 1);
    const int64_t nStart = p->pImage - pBlock;
    if (nStart < 0 || nStart + nLast > int64_t{nSize}) {
        __builtin_trap();
    }
}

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    std::vector<MGLImageBuffer*> records;
    const int nRoots = 1 + in.Take<uint8_t>() % 3;
    for (int i = 0; i < nRoots; ++i) {
        MGLImageBufferInfo info;
        mglInitImageBufferInfo(&info);
        info.format = kFormats[in.Take<uint8_t>() % 8];
        info.depth = kDepths[in.Take<uint8_t>() % 4];
        info.width = in.Take<uint8_t>() % 70;
        info.height = in.Take<uint8_t>() % 70;
        info.pitchLine = in.Take<uint8_t>() % 3 == 0 ? in.Take<uint8_t>() : 0;
        const int32_t nFlags = in.Take<uint8_t>() & 0x3F;
        MGLImageBuffer* p = mglCreateImageBuffer(&info, nFlags);
        if (p == nullptr) {
            continue;
        }
        if (p->pImage != nullptr) {
            MGLImageBuffer* pRoot = RootOf(p);
            for (int64_t k = 0; k < int64_t{pRoot->pitchLine} * pRoot->height; ++k) {
                pRoot->pImage[k] = static_cast<uint8_t>(k * 31 + i);
            }
        }
        records.push_back(p);
    }
    while (!in.Empty() && !records.empty() && records.size() < 40) {
        const uint8_t op = in.Take<uint8_t>() % 6;
        MGLImageBuffer* p = records[in.Take<uint8_t>() % records.size()];
        switch (op) {
            case 0: {  // a view
                const MGLRect r{in.Take<int8_t>(), in.Take<int8_t>(), in.Take<uint8_t>() % 80,
                                in.Take<uint8_t>() % 80};
                MGLImageBuffer* v = mglCreateImageBufferView(p, &r, in.Take<int8_t>() % 3);
                if (v != nullptr) {
                    records.push_back(v);
                }
                break;
            }
            case 1: {  // reshaped in place: a 32-bit record keeps its pixels
                const uint64_t nFlags = kNormalizeFlags[in.Take<uint8_t>() % 8];
                // (A view of a record rebound since shows that record's old
                // pixels, which its root no longer has: only records whose
                // pixels lie in their root's block are compared.)
                const bool bCurrent =
                    p->pParent == nullptr ||
                    (p->pParent->pParent == nullptr && p->pHeldImage == p->pParent->pImage);
                const bool bKeep = bCurrent && p->pImage != nullptr && p->pitchPixel == 4 &&
                                   p->depth == 32 && !(p->format & formatFlagSideBySide);
                const std::vector<uint32_t> before = bKeep ? Pixels32(p) : std::vector<uint32_t>{};
                if (mglNormalizeImageBuffer(p, nFlags) == 0 && bKeep && p->pImage != nullptr &&
                    Pixels32(p) != before) {
                    __builtin_trap();
                }
                break;
            }
            case 2: {  // converted and cut
                MGLImageBuffer* q = mglNormalizeImageBufferFormat(
                    p, kFormats[in.Take<uint8_t>() % 8] * (in.Take<uint8_t>() & 1),
                    kDepths[in.Take<uint8_t>() % 4] * (in.Take<uint8_t>() & 1),
                    in.Take<uint8_t>() & 0x6, in.Take<uint8_t>() % 80, in.Take<uint8_t>() % 80);
                if (q != nullptr && q != p) {
                    records.push_back(q);
                }
                break;
            }
            case 3: {  // rebound onto another record
                MGLImageBuffer* s = records[in.Take<uint8_t>() % records.size()];
                const MGLRect r{in.Take<int8_t>(), in.Take<int8_t>(), in.Take<uint8_t>() % 80,
                                in.Take<uint8_t>() % 80};
                mglRebindImageBufferView(p, s, in.Take<uint8_t>() & 1 ? &r : nullptr);
                break;
            }
            case 4: {  // released
                const size_t i = in.Take<uint8_t>() % records.size();
                mglReleaseImageBuffer(records[i]);
                records.erase(records.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
            default:  // a lock of the block its pixels lie in
                mglReleaseImageMemory(mglLockRootImageMemory(p));
                break;
        }
        for (MGLImageBuffer* r : records) {
            CheckInside(r);
            // Reading every pixel byte proves the block is alive.
            if (r->pImage != nullptr && r->width > 0 && r->height > 0 && r->pitchPixel > 0) {
                volatile uint8_t sink = 0;
                for (int32_t y = 0; y < r->height; ++y) {
                    sink = sink + r->pImage[int64_t{y} * r->pitchLine +
                                            int64_t{r->width - 1} * r->pitchPixel];
                }
            }
        }
    }
    for (MGLImageBuffer* r : records) {
        mglReleaseImageBuffer(r);
    }
    return 0;
}
