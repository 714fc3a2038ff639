#include "common/vm_bindings/image/vcs_image_buffer_natives.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "common/image/mgl_image_convert.h"
#include "common/image/mgl_pixel_functions.h"
#include "common/vm_bindings/image/image_bindings_test_support.h"

using namespace VCSMirel2;
using ImageBindingsTest::ImageRig;
using ImageBindingsTest::InfoOf;
using ImageBindingsTest::TwinBuffer;
using MirelGL::MGLImageBuffer;
using MirelGL::MGLImageBufferInfo;

namespace {

uint64_t PixelTestDouble(double f) {
    uint64_t n;
    std::memcpy(&n, &f, 8);
    return n;
}

}  // namespace

// Every pixel function through its native gives exactly the pixels and the
// result of the same engine call on engine buffers: random pixels, every
// format the functions take, with and without rectangles.
TEST(VcsImageBufferNatives, NativesGiveTheEnginesPixels) {
    ImageRig rig;
    std::mt19937 random(105);
    const uint32_t kARGB = MirelGL::formatARGB, kRGB = MirelGL::formatRGB,
                   kGray = MirelGL::formatGray;
    struct Format {
        uint32_t nFormat, nDepth;
    };
    const Format formats[] = {{kARGB, 32}, {kRGB, 24}, {kGray, 8}};
    const MirelGL::MGLRect rect{3, 2, 9, 7};
    uint8_t tone[256];
    MirelGL::mglMakeToneGamma(tone, 150);
    const uint64_t pTone = rig.Alloc(256);
    std::memcpy(rig.Host(pTone, 256), tone, 256);
    const uint64_t pRect = rig.Alloc(16);
    std::memcpy(rig.Host(pRect, 16), &rect, 16);
    const uint32_t nPixel = 0x80306090;
    const uint64_t pPixel = rig.Alloc(4);
    std::memcpy(rig.Host(pPixel, 4), &nPixel, 4);

    struct Call {
        const char16_t* pwszName;
        // The VM slots from the records (dst, src, temp) and the engine call.
        std::function<std::vector<uint64_t>(uint64_t, uint64_t, uint64_t)> slots;
        std::function<int(MGLImageBuffer*, MGLImageBuffer*, MGLImageBuffer*)> engine;
        bool bSameFormat;  // the source takes the destination's format
    };
    const Call calls[] = {
        {u"MirelGL::mglFillImageBuffer",
         [&](uint64_t d, uint64_t, uint64_t) {
             return std::vector<uint64_t>{d, pPixel, pRect};
         },
         [&](MGLImageBuffer* d, MGLImageBuffer*, MGLImageBuffer*) {
             return MirelGL::mglFillImageBuffer(d, &nPixel, &rect);
         },
         true},
        {u"MirelGL::mglCopyImageBuffer",
         [&](uint64_t d, uint64_t s, uint64_t) {
             return std::vector<uint64_t>{d, s, 2, 1, pRect};
         },
         [&](MGLImageBuffer* d, MGLImageBuffer* s, MGLImageBuffer*) {
             return MirelGL::mglCopyImageBuffer(d, s, 2, 1, &rect);
         },
         true},
        {u"MirelGL::mglBlendImageBuffer",
         [&](uint64_t d, uint64_t s, uint64_t) {
             return std::vector<uint64_t>{d, s, uint64_t(-3) & 0xFFFFFFFF, 4, 0};
         },
         [&](MGLImageBuffer* d, MGLImageBuffer* s, MGLImageBuffer*) {
             return MirelGL::mglBlendImageBuffer(d, s, -3, 4, nullptr);
         },
         true},
        {u"MirelGL::mglAdditionalBlendImageBuffer",
         [&](uint64_t d, uint64_t s, uint64_t) {
             return std::vector<uint64_t>{d, s, 1, 1, pRect};
         },
         [&](MGLImageBuffer* d, MGLImageBuffer* s, MGLImageBuffer*) {
             return MirelGL::mglAdditionalBlendImageBuffer(d, s, 1, 1, &rect);
         },
         true},
        {u"MirelGL::mglMultiplierBlendImageBuffer",
         [&](uint64_t d, uint64_t s, uint64_t) {
             return std::vector<uint64_t>{d, s, 0, 0, 0};
         },
         [&](MGLImageBuffer* d, MGLImageBuffer* s, MGLImageBuffer*) {
             return MirelGL::mglMultiplierBlendImageBuffer(d, s, 0, 0, nullptr);
         },
         true},
        {u"MirelGL::mglEnlargeHalfImageBuffer",
         [&](uint64_t d, uint64_t s, uint64_t) {
             return std::vector<uint64_t>{d, s};
         },
         [&](MGLImageBuffer* d, MGLImageBuffer* s, MGLImageBuffer*) {
             return MirelGL::mglEnlargeHalfImageBuffer(d, s);
         },
         true},
        {u"MirelGL::mglOrthogonalRotateImageBuffer",
         [&](uint64_t d, uint64_t s, uint64_t) {
             return std::vector<uint64_t>{d, s, 90};
         },
         [&](MGLImageBuffer* d, MGLImageBuffer* s, MGLImageBuffer*) {
             return MirelGL::mglOrthogonalRotateImageBuffer(d, s, 90);
         },
         true},
        {u"MirelGL::mglConvertImageBuffer",
         [&](uint64_t d, uint64_t s, uint64_t) {
             return std::vector<uint64_t>{d, s, 1, 2, pRect};
         },
         [&](MGLImageBuffer* d, MGLImageBuffer* s, MGLImageBuffer*) {
             return MirelGL::mglConvertImageBuffer(d, s, 1, 2, &rect);
         },
         false},
        {u"MirelGL::mglMultiplyImageRGBAlpha",
         [&](uint64_t d, uint64_t, uint64_t) { return std::vector<uint64_t>{d}; },
         [&](MGLImageBuffer* d, MGLImageBuffer*, MGLImageBuffer*) {
             return MirelGL::mglMultiplyImageRGBAlpha(d);
         },
         true},
        {u"MirelGL::mglMakeGrayImageFromRGB",
         [&](uint64_t d, uint64_t, uint64_t) { return std::vector<uint64_t>{d}; },
         [&](MGLImageBuffer* d, MGLImageBuffer*, MGLImageBuffer*) {
             return MirelGL::mglMakeGrayImageFromRGB(d);
         },
         true},
        {u"MirelGL::mglPutImageChannelTo",
         [&](uint64_t d, uint64_t s, uint64_t) {
             return std::vector<uint64_t>{d, 0, s, 0, 1, 1, pRect};
         },
         [&](MGLImageBuffer* d, MGLImageBuffer* s, MGLImageBuffer*) {
             return MirelGL::mglPutImageChannelTo(d, 0, s, 0, 1, 1, &rect);
         },
         false},
        {u"MirelGL::mglApplyToneImageFilter",
         [&](uint64_t d, uint64_t, uint64_t) {
             return std::vector<uint64_t>{d, pRect, pTone, 0, pTone, 0};
         },
         [&](MGLImageBuffer* d, MGLImageBuffer*, MGLImageBuffer*) {
             return MirelGL::mglApplyToneImageFilter(d, &rect, tone, nullptr, tone, nullptr);
         },
         true},
        {u"MirelGL::mglBlendWithAlphaChannel",
         [&](uint64_t d, uint64_t s, uint64_t) {
             return std::vector<uint64_t>{d, s, 0x100, 0, 2, 1, 0};
         },
         [&](MGLImageBuffer* d, MGLImageBuffer* s, MGLImageBuffer*) {
             return MirelGL::mglBlendWithAlphaChannel(d, s, 0x100, 0, 2, 1, nullptr);
         },
         false},
        {u"MirelGL::mglGaussianBlur",
         [&](uint64_t d, uint64_t s, uint64_t t) {
             return std::vector<uint64_t>{d, s, t, PixelTestDouble(2.5), 4};
         },
         [&](MGLImageBuffer* d, MGLImageBuffer* s, MGLImageBuffer* t) {
             return MirelGL::mglGaussianBlur(d, s, t, 2.5f, 4);
         },
         true},
    };
    int nSucceeded = 0;
    for (const Call& call : calls) {
        for (const Format& dst : formats) {
            for (const Format& src : formats) {
                if (call.bSameFormat && (src.nFormat != dst.nFormat)) {
                    continue;
                }
                TwinBuffer d(rig, dst.nFormat, dst.nDepth, 17, 13, random);
                TwinBuffer s(rig, src.nFormat, src.nDepth, 17, 13, random);
                TwinBuffer t(rig, dst.nFormat, dst.nDepth, 17, 13, random);
                rig.R0() = 12345;
                ASSERT_EQ(
                    rig.Call(call.pwszName, call.slots(d.m_pRecord, s.m_pRecord, t.m_pRecord)),
                    u"<null>");
                const int nEngine = call.engine(&d.m_engine, &s.m_engine, &t.m_engine);
                EXPECT_EQ(rig.R0(), uint64_t(int64_t(nEngine)))
                    << &call - calls << " " << dst.nDepth << " " << src.nDepth;
                EXPECT_EQ(d.VMBytes(), d.m_host);
                EXPECT_EQ(s.VMBytes(), s.m_host);
                nSucceeded += nEngine == 0;
            }
        }
    }
    EXPECT_GT(nSucceeded, 20);
}

TEST(VcsImageBufferNatives, BadPointersAndRecords) {
    ImageRig rig;
    std::mt19937 random(7);
    TwinBuffer d(rig, MirelGL::formatARGB, 32, 8, 8, random);
    TwinBuffer s(rig, MirelGL::formatARGB, 32, 8, 8, random);
    const uint64_t pBad = 0x5A00FFFF00000000ull;
    const std::vector<uint8_t> before = d.VMBytes();

    // An unmappable work buffer fails before anything changes; r0 stays.
    rig.R0() = 99;
    EXPECT_EQ(rig.Call(u"MirelGL::mglGaussianBlur",
                       {d.m_pRecord, s.m_pRecord, pBad, PixelTestDouble(2.0), 3}),
              u"invalid pointer for imgTemp of mglGaussianBlur");
    EXPECT_EQ(rig.R0(), 99u);
    EXPECT_EQ(d.VMBytes(), before);
    // The checks run in slot order.
    EXPECT_EQ(rig.Call(u"MirelGL::mglGaussianBlur", {pBad, pBad, pBad, 0, 0}),
              u"invalid pointer for imgDst of mglGaussianBlur");
    EXPECT_EQ(rig.Call(u"MirelGL::mglCopyImageBuffer", {d.m_pRecord, pBad, 0, 0, 0}),
              u"invalid pointer for imgSrc of mglCopyImageBuffer");
    EXPECT_EQ(rig.Call(u"MirelGL::mglFillImageBuffer", {d.m_pRecord, pBad, 0}),
              u"invalid pointer for pxcmp of mglFillImageBuffer");
    EXPECT_EQ(rig.Call(u"MirelGL::mglBlendWithAlphaChannel", {d.m_pRecord, pBad, 0, 0, 0, 0, 0}),
              u"invalid pointer for imgAlpha of mglBlendWithAlphaChannel");
    EXPECT_EQ(rig.Call(u"MirelGL::mglApplyToneImageFilter", {pBad, 0, 0, 0, 0, 0}),
              u"invalid pointer for imgbuf of mglApplyToneImageFilter");

    // A null record is an empty engine record: the engine's failure code.
    MGLImageBuffer empty;
    MirelGL::mglInitEmptyImageBuffer(&empty);
    EXPECT_EQ(rig.Call(u"MirelGL::mglMultiplyImageRGBAlpha", {0}), u"<null>");
    EXPECT_EQ(rig.R0(), uint64_t(int64_t(MirelGL::mglMultiplyImageRGBAlpha(&empty))));
    EXPECT_NE(rig.R0(), 0u);

    // Pixels that do not map, or a block shorter than the description,
    // reach the engine as no pixels.
    MGLImageBufferInfo info = InfoOf(MirelGL::formatARGB, 32, 8, 8);
    info.pitchPixel = 4;
    info.pitchLine = 32;
    const uint64_t pShort = rig.ExactBlock(32 * 8 - 4);
    for (uint64_t pPixels : {pBad, pShort}) {
        const uint64_t pRecord = rig.BufferRecord(info, pPixels);
        EXPECT_EQ(rig.Call(u"MirelGL::mglCopyImageBuffer", {pRecord, s.m_pRecord, 0, 0, 0}),
                  u"<null>");
        EXPECT_EQ(
            rig.R0(),
            uint64_t(int64_t(MirelGL::mglCopyImageBuffer(&empty, &s.m_engine, 0, 0, nullptr))));
        EXPECT_NE(rig.R0(), 0u);
    }
    // A negative width or height describes no block: the pixels reach the
    // engine as none, and the block is left as it was.
    for (const auto& [nWidth, nHeight] : {std::pair{-1, 1}, std::pair{1, -1}, std::pair{-8, -8}}) {
        MGLImageBufferInfo bad = InfoOf(MirelGL::formatARGB, 32, 1, 1);
        bad.width = nWidth;
        bad.height = nHeight;
        bad.pitchPixel = 4;
        bad.pitchLine = 4;
        const uint64_t pSmall = rig.ExactBlock(16);
        std::memset(rig.Host(pSmall, 16), 0x80, 16);
        const uint64_t pRecord = rig.BufferRecord(bad, pSmall);
        EXPECT_EQ(rig.Call(u"MirelGL::mglMultiplyImageRGBAlpha", {pRecord}), u"<null>");
        EXPECT_NE(rig.R0(), 0u) << nWidth << " x " << nHeight;
        const auto* pHost = static_cast<const uint8_t*>(rig.Host(pSmall, 16));
        EXPECT_EQ(std::vector<uint8_t>(pHost, pHost + 16), std::vector<uint8_t>(16, 0x80));
    }
    // A negative pitch covers the rows above the first one.
    MGLImageBufferInfo upward = info;
    upward.pitchLine = -32;
    const uint64_t pBlock = rig.ExactBlock(32 * 8);
    EXPECT_EQ(rig.Call(u"MirelGL::mglCopyImageBuffer",
                       {rig.BufferRecord(upward, pBlock), s.m_pRecord, 0, 0, 0}),
              u"<null>");
    EXPECT_NE(rig.R0(), 0u);
    EXPECT_EQ(rig.Call(u"MirelGL::mglCopyImageBuffer",
                       {rig.BufferRecord(upward, pBlock + 32 * 7), s.m_pRecord, 0, 0, 0}),
              u"<null>");
    EXPECT_EQ(rig.R0(), 0u);

    // Four null tone tables leave every channel; an unmappable rectangle is
    // the whole buffer.
    EXPECT_EQ(rig.Call(u"MirelGL::mglApplyToneImageFilter", {d.m_pRecord, 0, 0, pBad, 0, 0}),
              u"<null>");
    EXPECT_EQ(d.VMBytes(), before);
    const uint32_t nPixel = 0x11223344;
    const uint64_t pPixel = rig.Alloc(4);
    std::memcpy(rig.Host(pPixel, 4), &nPixel, 4);
    EXPECT_EQ(rig.Call(u"MirelGL::mglFillImageBuffer", {d.m_pRecord, pPixel, pBad}), u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    for (size_t i = 0; i < d.m_nBytes; i += 4) {
        uint32_t n;
        std::memcpy(&n, d.VMBytes().data() + i, 4);
        ASSERT_EQ(n, nPixel) << i;
    }
}

TEST(VcsImageBufferNatives, PalettesAreMappedForTheirDepth) {
    ImageRig rig;
    MGLImageBufferInfo info = InfoOf(MirelGL::formatRGB | MirelGL::formatFlagPalette, 4, 8, 2);
    info.pitchPixel = 1;
    info.pitchLine = 4;
    const uint64_t pPixels = rig.Alloc(8);
    struct Case {
        uint32_t nDepth, nPaletteBytes;
        bool bMapped;
    };
    const Case cases[] = {
        {4, 64, true}, {4, 60, false}, {8, 1024, true}, {8, 1020, false}, {32, 8, true}};
    for (const Case& c : cases) {
        info.depth = c.nDepth;
        const uint64_t pPalette = rig.ExactBlock(c.nPaletteBytes);
        const uint64_t pRecord = rig.BufferRecord(info, pPixels, pPalette);
        VMMemoryScope scope(rig.Ctx());
        MGLImageBuffer buffer;
        ASSERT_EQ(vcsConvertImageBuffer(scope, pRecord, buffer), VM_MAP_OK);
        EXPECT_EQ(buffer.pPalette != nullptr, c.bMapped) << c.nDepth << " " << c.nPaletteBytes;
    }
}
