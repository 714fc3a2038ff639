// Image buffer records from random descriptions, flags, views and clip
// rectangles, run through every pixel function and the format conversion:
// no fault, and the plain row routines and the vector ones leave the same
// bytes in every pixel block.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/kernels/vsl_processor.h"
#include "common/kernels/vsl_processor_internal.h"
#include "common/image/mgl_image_buffer.h"
#include "common/image/mgl_image_convert.h"
#include "common/image/mgl_pixel_functions.h"
#include "common/system/s_allocator_hooks.h"
#include "platform/core/cpu.h"
#include "fuzz_byte_input.h"

using namespace MirelGL;

namespace {

// Reads bytes of the input; zeros once it runs out.
using Input = fuzz_support::ByteInput;

// Build picks an entry by a byte modulo the eleven entries, so 13 gives index 2, formatGray.
// Adding or reordering entries changes what existing inputs build.
const uint32_t kTypes[] = {formatDefaultRGBA, formatRGB, formatGray, formatBGR, formatYUV,
                           formatHSB,         0x104,     0x304,      0x404,     formatZ,
                           formatFloatColor};
// Bit i of the flag byte adds entry i: 0x05 adds formatFlagPalette and formatFlagNoProductOfAlpha.
// Bits 5 to 7 have no entry and are ignored.
const uint32_t kFlagBits[] = {formatFlagPalette, formatFlagAlpha, formatFlagNoProductOfAlpha,
                              formatFlagSideBySide, formatFlagClipping};
const uint32_t kDepths[] = {1, 4, 8, 16, 24, 32, 12, 40};

// Run takes the third record's index from code / 9, which is kRecords squared, so the two must
// change together.
constexpr int kRecords = 3;

// One set of records: what the descriptions made, and the views on them.
struct World {
    MGLImageBuffer* records[kRecords] = {};
    ~World() {
        for (MGLImageBuffer* p : records) {
            if (p != nullptr) {
                mglReleaseImageBuffer(p);
            }
        }
    }
};

MGLRect TakeRect(Input& in) {
    // Braced initialisers are evaluated left to right, so the four bytes are read in a fixed
    // order. Each value runs from -128 to 127.
    return MGLRect{in.Take<int8_t>(), in.Take<int8_t>(), in.Take<int8_t>(), in.Take<int8_t>()};
}

// Builds the records the input describes; the same input builds the same.
void Build(Input in, World* pWorld) {
    // Restarting at 1 in each call gives both worlds the same pixels.
    uint32_t seed = 1;
    for (MGLImageBuffer*& pRecord : pWorld->records) {
        MGLImageBufferInfo info;
        mglInitImageBufferInfo(&info);
        const uint8_t nType = in.Take<uint8_t>();
        const uint8_t nBits = in.Take<uint8_t>();
        info.format = kTypes[nType % std::size(kTypes)];
        for (size_t i = 0; i < std::size(kFlagBits); ++i) {
            if (nBits & (1u << i)) {
                info.format |= kFlagBits[i];
            }
        }
        info.depth = kDepths[in.Take<uint8_t>() % std::size(kDepths)];
        info.width = in.Take<uint8_t>() % 72;
        info.height = in.Take<uint8_t>() % 20;
        info.pitchPixel = in.Take<uint8_t>() % 8 == 0 ? 5 : 0;
        const int32_t nFlags = static_cast<int32_t>(in.Take<uint8_t>() & 0x1F) & ~0x8;
        MGLImageBuffer* p = mglCreateImageBuffer(&info, nFlags);
        if (p == nullptr) {
            continue;
        }
        const uint8_t nView = in.Take<uint8_t>();
        // Bit 0 asks for a view, bit 1 limits it to the rectangle and bit 6 puts a second view on
        // the first. The last argument falls in -1 to 1: 0x43 gives 16 % 3 - 1 = 0, with the
        // rectangle and the second view.
        if (nView & 1) {
            // Read even when bit 1 is clear, so that bit does not shift the bytes that follow.
            const MGLRect r = TakeRect(in);
            MGLImageBuffer* v = mglCreateImageBufferView(p, (nView & 2) ? &r : nullptr,
                                                         int32_t(nView >> 2) % 3 - 1);
            // Released whether or not the view was made, so a failure leaks nothing and leaves the
            // slot null. Otherwise the slot holds only the view, and the walk up pParent below
            // relies on the view keeping its parent alive.
            mglReleaseImageBuffer(p);
            p = v;
            if (p != nullptr && (nView & 0x40)) {
                const MGLRect r2 = TakeRect(in);
                MGLImageBuffer* v2 = mglCreateImageBufferView(p, &r2, 0);
                mglReleaseImageBuffer(p);
                p = v2;
            }
        }
        pRecord = p;
        // Every byte of the root's block from a generator.
        MGLImageBuffer* pRoot = p;
        // The root's whole block is filled, not just the view's part, so a stray write outside the
        // view shows up when Blocks gathers the same bytes.
        while (pRoot != nullptr && pRoot->pParent != nullptr) {
            pRoot = pRoot->pParent;
        }
        if (pRoot != nullptr && pRoot->pImage != nullptr) {
            uint32_t nBytes;
            // The block's size in bytes is read from the four bytes just before its pixels; Blocks
            // reads it the same way.
            std::memcpy(&nBytes, pRoot->pImage - 4, 4);
            for (uint32_t i = 0; i < nBytes; ++i) {
                // Unsigned arithmetic wraps and the top byte is used: the first step from 1 gives
                // 1015568748, so the first byte is 60. The seed carries on into the next record.
                seed = seed * 1664525u + 1013904223u;
                pRoot->pImage[i] = uint8_t(seed >> 24);
            }
        }
    }
}

// Runs the operations the input lists on a world.
void Run(Input in, World* w) {
    // Each operation takes 12 bytes, so at most 144 are used; a short last one is completed with
    // zeros.
    for (int nOp = 0; nOp < 12 && !in.Empty(); ++nOp) {
        const uint8_t code = in.Take<uint8_t>();
        // The indices are base-3 digits of code: 133 gives a = 1, b = 2, c = 2, and its top bit
        // also turns the rectangle on. One record can come up as both source and target.
        MGLImageBuffer* a = w->records[code % kRecords];
        MGLImageBuffer* b = w->records[(code / kRecords) % kRecords];
        MGLImageBuffer* c = w->records[(code / 9) % kRecords];
        const int32_t x = in.Take<int8_t>(), y = in.Take<int8_t>();
        const MGLRect r = TakeRect(in);
        const MGLRect* pRect = (code & 0x80) ? &r : nullptr;
        const uint32_t value = in.Take<uint32_t>();
        const uint8_t op = in.Take<uint8_t>();
        // Tested only after all 12 bytes are taken, so a skipped operation does not shift the ones
        // after it.
        if (a == nullptr || b == nullptr || c == nullptr) {
            continue;
        }
        uint8_t tables[4][256];
        switch (op % 17) {
            case 0:
                mglFillImageBuffer(a, &value, pRect);
                break;
            case 1:
                mglCopyImageBuffer(a, b, x, y, pRect);
                break;
            case 2:
                mglBlendImageBuffer(a, b, x, y, pRect);
                break;
            case 3:
                mglAdditionalBlendImageBuffer(a, b, x, y, pRect);
                break;
            case 4:
                mglMultiplierBlendImageBuffer(a, b, x, y, pRect);
                break;
            case 5:
                mglHalfBlendImageBuffer(a, b, x, y, pRect);
                break;
            case 6:
                mglPutImageChannelTo(a, int32_t(value & 7) - 1, b, int32_t((value >> 3) & 7) - 1, x,
                                     y, pRect);
                break;
            case 7:
                mglMultiplyImageRGBAlpha(a);
                break;
            case 8:
                mglMakeGrayImageFromRGB(a);
                break;
            case 9: {
                const auto v = static_cast<int32_t>(value);
                mglMakeToneBrightness(tables[0], v);
                mglMakeToneMultiple(tables[1], v >> 4);
                mglMakeToneOffsetMultiple(tables[2], v >> 8);
                // A nonzero return from the gamma builder hands the fourth table to the additive
                // one. The tables start uninitialised, so one left unwritten could make the two
                // runs differ by chance.
                if (mglMakeToneGamma(tables[3], v & 0x3FF) != 0) {
                    mglMakeToneAdditional(tables[3], v >> 20);
                }
                mglApplyToneImageFilter(a, pRect, tables[0], (value & 1) ? nullptr : tables[1],
                                        tables[2], tables[3]);
                break;
            }
            case 10:
                mglBlendWithAlphaChannel(a, b, static_cast<int32_t>(value), x * 1000003, x, y,
                                         pRect);
                break;
            case 11:
                mglEnlargeHalfImageBuffer(a, b);
                break;
            case 12:
                mglOrthogonalRotateImageBuffer(a, b, static_cast<int32_t>(value));
                break;
            case 13:
                mglGaussianBlur(a, b, c, float(value & 0xFFFF) / 64.0f, int32_t(value >> 24) - 8);
                break;
            case 14:
            case 15:
                mglConvertImageBuffer(a, b, x, y, pRect);
                break;
            default:
                mglSwapImageRedBlue(a);
                break;
        }
    }
}

// Every pixel block of a world, in record order.
std::vector<uint8_t> Blocks(const World& w) {
    std::vector<uint8_t> out;
    for (MGLImageBuffer* p : w.records) {
        while (p != nullptr && p->pParent != nullptr) {
            p = p->pParent;
        }
        if (p != nullptr && p->pImage != nullptr) {
            uint32_t nBytes;
            std::memcpy(&nBytes, p->pImage - 4, 4);
            out.insert(out.end(), p->pImage, p->pImage + nBytes);
        }
    }
    return out;
}

// The allocator hooks on the C library's heap for one run, so that the
// sanitizer sees every record and pixel block.
class SanitizedHooks {
public:
    SanitizedHooks()
        : m_pfnMalloc(vsl_stub_malloc), m_pfnRelloc(vsl_stub_relloc), m_pfnFree(vsl_stub_free) {
        vsl_stub_malloc = [](size_t n) { return std::malloc(n); };
        vsl_stub_relloc = [](void* p, size_t n) { return std::realloc(p, n); };
        vsl_stub_free = [](void* p) { std::free(p); };
    }
    ~SanitizedHooks() {
        vsl_stub_malloc = m_pfnMalloc;
        vsl_stub_relloc = m_pfnRelloc;
        vsl_stub_free = m_pfnFree;
    }
    SanitizedHooks(const SanitizedHooks&) = delete;
    SanitizedHooks& operator=(const SanitizedHooks&) = delete;

private:
    void* (*m_pfnMalloc)(size_t);
    void* (*m_pfnRelloc)(void*, size_t);
    void (*m_pfnFree)(void*);
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize < 40) {
        return 0;
    }
    // Descriptions take the first 40 bytes, operations the rest.
    const Input descriptions(pData, 40);
    // A record can take 16 bytes (8 plus two rectangles), so three can ask for 48; past 40 the
    // descriptions read zeros and do not run into the operations.
    const Input operations(pData + 40, nSize - 40);
    // The settings changed from here on outlive this call unless put back after the runs, so an
    // early return in between would carry them into the next input.
    const uint32_t nSaved = vslEnabledProcessorType;
    // The first byte also picks the first record's format: 0xC0 gives index 5, formatHSB, and sets
    // both this switch and the threshold one below.
    const bool bWide = (pData[0] & 0x80) != 0 && Platform::GetVectorExtensions().bAvx2;
    const bool bSavedWide = mglSetImageWideRegisters(bWide);
    // Some runs lower the stream threshold, so that fills of these small
    // records take the stores that bypass the caches.
    const VSLMemoryThresholds savedThresholds = vslGetMemoryThresholds();
    if (pData[0] & 0x40) {
        VSLMemoryThresholds low = savedThresholds;
        low.nStreamThreshold = 64;
        vslSetMemoryThresholds(low);
    }

    // Declared before the worlds so that it is destroyed after them: their records are then freed
    // through the same hooks that allocated them.
    SanitizedHooks hooks;
    World plain, vector;
    Build(descriptions, &plain);
    Build(descriptions, &vector);
    // Switched only after both worlds are built, so they start from identical bytes and only the
    // operations run under different settings.
    vslEnabledProcessorType = 0;
    Run(operations, &plain);
    vslEnabledProcessorType = VSL_PROCESSOR_MMX | VSL_PROCESSOR_SSE | VSL_PROCESSOR_SSE2;
    Run(operations, &vector);
    vslEnabledProcessorType = nSaved;
    mglSetImageWideRegisters(bSavedWide);
    vslSetMemoryThresholds(savedThresholds);
    if (Blocks(plain) != Blocks(vector)) {
        __builtin_trap();
    }
    return 0;
}
