// Image records of any depth, format, size, view and flip state, taken from
// the input, run through the whole-image operations, filters and alpha
// utilities: no operation may read or write outside the records' pixels.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/kernels/image/vsl_image.h"
#include "common/kernels/image/vsl_image_filter.h"
#include "common/kernels/image/vsl_image_ops.h"
#include "common/kernels/vsl_processor.h"

namespace {

// Turns the input into three pictures and one operation on them, chosen by the input like the
// processor set. One Input is shared by reference, so a, b and c are made in turn and the
// operation and its arguments use the bytes that remain. A Picture owns one record and may offer a
// view into it; the operations work through p, which points at one or the other, and the record is
// released when the Picture goes out of scope.
class Input {
public:
    Input(const uint8_t* p, size_t n) : m_p(p), m_n(n) {}
    // Takes up to four bytes, the first as the highest: 1 and 2 at the end of the input give 258,
    // and with a bound of 7 the result is 6. A bound of 0 returns the whole value, and exhausted
    // input gives 0.
    uint32_t Take(uint32_t nBound) {
        uint32_t v = 0;
        for (int i = 0; i < 4 && m_n > 0; ++i, ++m_p, --m_n) {
            v = (v << 8) | *m_p;
        }
        return nBound != 0 ? v % nBound : v;
    }

private:
    const uint8_t* m_p;
    size_t m_n;
};

constexpr uint32_t kDepths[] = {1, 2, 4, 8, 16, 24, 32};
constexpr uint32_t kModels[] = {formatDefaultRGBA, formatRGB, formatGray, formatBGR,
                                formatYUV,         formatHSB, formatZ};
constexpr uint32_t kFlags[] = {0, formatFlagPalette, formatFlagClipping, formatFlagAlpha};

// An owned record and, when asked, a view of part of it.
struct Picture {
    VSLImageInfo* pOwned = nullptr;
    VSLImageInfo view{};
    // Can point into this same object, so a Picture must not be copied: the copy's p would still
    // refer to the first one's view, and both would release pOwned.
    VSLImageInfo* p = nullptr;

    void Make(Input& in) {
        // Two separate draws from kFlags let a record carry none, one or two of the flags.
        const uint32_t nFormat = kModels[in.Take(7)] | kFlags[in.Take(4)] | kFlags[in.Take(4)];
        // Widths run from -2 to 37 and heights from -2 to 21, so empty and negative sizes reach
        // vslCreateImage too.
        const int32_t w = static_cast<int32_t>(in.Take(40)) - 2;
        const int32_t h = static_cast<int32_t>(in.Take(24)) - 2;
        pOwned = vslCreateImage(nFormat, w, h, kDepths[in.Take(7)], 0);
        if (pOwned == nullptr) {
            return;
        }
        pOwned->m_nColorKey = in.Take(4);
        if (pOwned->m_pPalette != nullptr && in.Take(2) == 0) {
            // The bound is one more than the current count, so the palette can shrink, even to 0,
            // but never grow past its entries.
            pOwned->m_nPaletteEntries = in.Take(pOwned->m_nPaletteEntries + 1);
        }
        for (int32_t i = 0; i < pOwned->m_nSize; ++i) {
            // Each pixel byte uses up four input bytes while they last and keeps the last of them;
            // after that the pixels are 0.
            pOwned->m_pPixels[i] = static_cast<uint8_t>(in.Take(256));
        }
        // Flipping comes before the view is made, so a view can also be cut from a flipped record.
        if (in.Take(2) == 0) {
            vslFlipImage(pOwned);
        }
        p = pOwned;
        if (in.Take(2) == 0) {
            const VSLIntArea area{
                static_cast<int32_t>(in.Take(40)) - 4, static_cast<int32_t>(in.Take(30)) - 4,
                static_cast<int32_t>(in.Take(40)), static_cast<int32_t>(in.Take(30))};
            // If no view can be made, p stays on the owned record.
            if (vslGetImageView(&view, pOwned, &area) == 0) {
                p = &view;
            }
        }
    }
    ~Picture() {
        if (pOwned != nullptr) {
            vslReleaseImage(pOwned);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    Input in(pData, nSize);
    constexpr uint32_t kSets[] = {0, VSL_PROCESSOR_MMX, VSL_PROCESSOR_MMX | VSL_PROCESSOR_SSE,
                                  VSL_PROCESSOR_MMX | VSL_PROCESSOR_SSE | VSL_PROCESSOR_SSE2};
    // Set before the first image call of each run, so a value left by an earlier run has no
    // effect.
    vslEnabledProcessorType = kSets[in.Take(4)];
    Picture a, b, c;
    a.Make(in);
    b.Make(in);
    c.Make(in);
    // The destructors still release the pictures that were created.
    if (a.p == nullptr || b.p == nullptr || c.p == nullptr) {
        return 0;
    }
    uint8_t table[256];
    switch (in.Take(16)) {
        case 0:
            vslCopyImageData(a.p, b.p);
            break;
        case 1:
            vslAverageImages(a.p, b.p, c.p);
            break;
        case 2:
            vslConvertImage(a.p, b.p, 0);
            break;
        case 3:
            vslApplyDifference(a.p, b.p);
            break;
        case 4:
            vslSumAbsDifference(a.p, b.p);
            break;
        case 5: {
            uint8_t mask[64];
            for (uint8_t& m : mask) {
                m = static_cast<uint8_t>(in.Take(2));
            }
            vslSmoothImage(a.p, in.Take(2) ? b.p : nullptr, in.Take(2) ? mask : nullptr);
            break;
        }
        case 6:
            // The cast turns the full 32-bit value into a signed one, so negative arguments occur
            // as well.
            vslMakeToneTable(table, static_cast<int32_t>(in.Take(0)),
                             static_cast<int32_t>(in.Take(4)));
            vslApplyToneTables(a.p, b.p, table, table, table, table);
            break;
        case 7:
            vslAdjustTone(a.p, b.p, static_cast<int32_t>(in.Take(0)), 3, -3, 300);
            break;
        case 8:
            vslGrayscaleImage(a.p, b.p);
            break;
        case 9:
            vslDoubleImage(a.p, b.p);
            break;
        case 10:
            vslHalveImage(a.p, b.p);
            break;
        case 11:
            // Take(4) is 0 for one remainder in four, so an optional picture is usually passed but
            // null is tried too.
            vslMergeAlphaChannel(a.p, in.Take(4) ? b.p : nullptr, in.Take(4) ? c.p : nullptr,
                                 in.Take(8), static_cast<int32_t>(in.Take(0)),
                                 static_cast<int32_t>(in.Take(0)));
            break;
        case 12:
            vslSplitAlphaChannel(in.Take(4) ? a.p : nullptr, in.Take(4) ? b.p : nullptr, c.p,
                                 in.Take(2));
            break;
        case 13: {
            const VSLIntRect region{
                static_cast<int32_t>(in.Take(50)) - 5, static_cast<int32_t>(in.Take(50)) - 5,
                static_cast<int32_t>(in.Take(50)) - 5, static_cast<int32_t>(in.Take(50)) - 5};
            // The new image belongs to this block and is released here, apart from the three
            // pictures.
            if (VSLImageInfo* p =
                    vslCreateImage32(a.p, in.Take(2) ? &region : nullptr, in.Take(2) * 0x10)) {
                vslFillImage(p, in.Take(0));
                vslReleaseImage(p);
            }
            break;
        }
        case 14:
            if (VSLImageInfo* p = vslDuplicateImage(a.p, 0)) {
                vslReleaseImage(p);
            }
            break;
        // Take(16) ends at 15, so this branch is exactly that one value.
        default: {
            uint32_t v = in.Take(0);
            vslRGBToHSB(&v);
            vslHSBToRGB(&v);
            vslRGBToYUV(&v);
            vslYUVToRGB(&v);
            vslComposePixel(v, in.Take(0));
            break;
        }
    }
    return 0;
}
