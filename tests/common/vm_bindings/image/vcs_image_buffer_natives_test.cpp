#include "common/vm_bindings/image/vcs_image_buffer_natives.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "common/image/mgl_image_convert.h"
#include "common/image/mgl_pixel_functions.h"
#include "common/kernels/vsl_processor.h"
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

// The fourteen natives, each with the engine call it makes: the VM slots
// from the records (dst, src, temp) and the same call on engine records. The
// pixel value, the rectangle and the tone table lie in VM memory nSkew bytes
// past a 4-byte boundary.
struct PixelCall {
    const char16_t* pwszName;
    std::function<std::vector<uint64_t>(uint64_t, uint64_t, uint64_t)> slots;
    std::function<int(MGLImageBuffer*, MGLImageBuffer*, MGLImageBuffer*)> engine;
    bool bSameFormat;  // the source takes the destination's format
};

// A VM block of nBytes whose host address lies nSkew bytes past a 4-byte
// boundary.
uint64_t PixelTestSkewedAlloc(ImageRig& rig, uint32_t nBytes, uint32_t nSkew) {
    const uint64_t p = rig.Alloc(nBytes + 8);
    const auto a = reinterpret_cast<uintptr_t>(rig.Host(p, 1));
    return p + (nSkew + 4 - a % 4) % 4;
}

struct PixelCallTable {
    PixelCallTable(ImageRig& rig, uint32_t nSkew) {
        MirelGL::mglMakeToneGamma(tone, 150);
        pTone = PixelTestSkewedAlloc(rig, 256, nSkew);
        std::memcpy(rig.Host(pTone, 256), tone, 256);
        pRect = PixelTestSkewedAlloc(rig, 16, nSkew);
        std::memcpy(rig.Host(pRect, 16), &rect, 16);
        pPixel = PixelTestSkewedAlloc(rig, 4, nSkew);
        std::memcpy(rig.Host(pPixel, 4), &nPixel, 4);
        calls = {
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
    }
    PixelCallTable(const PixelCallTable&) = delete;
    PixelCallTable& operator=(const PixelCallTable&) = delete;

    const MirelGL::MGLRect rect{3, 2, 9, 7};
    uint8_t tone[256];
    const uint32_t nPixel = 0x80306090;
    uint64_t pTone = 0, pRect = 0, pPixel = 0;
    std::vector<PixelCall> calls;
};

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
    PixelCallTable table(rig, 0);
    const std::vector<PixelCall>& calls = table.calls;
    int nSucceeded = 0;
    for (const PixelCall& call : calls) {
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
                    << &call - calls.data() << " " << dst.nDepth << " " << src.nDepth;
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
    // Up to 8 bits a pixel names 2^depth entries, which must all be there;
    // deeper pixels need one entry. The engine reads a copy: every entry up
    // to 256 that lies in the memory, zero past them.
    const Case cases[] = {{4, 64, true}, {4, 60, false},   {8, 1024, true}, {8, 1020, false},
                          {32, 8, true}, {12, 1024, true}, {16, 8, true},   {24, 2048, true},
                          {0, 4, true},  {1, 4, false},    {16, 0, false}};
    for (const Case& c : cases) {
        info.depth = c.nDepth;
        const uint64_t pPalette = c.nPaletteBytes != 0 ? rig.ExactBlock(c.nPaletteBytes) : 0;
        std::vector<uint32_t> entries(c.nPaletteBytes / 4);
        for (size_t i = 0; i < entries.size(); ++i) {
            entries[i] = 0x01020304u * uint32_t(i + 1);
        }
        if (pPalette != 0) {
            std::memcpy(rig.Host(pPalette, c.nPaletteBytes), entries.data(), c.nPaletteBytes);
        }
        const uint64_t pRecord = rig.BufferRecord(info, pPixels, pPalette);
        VMMemoryScope scope(rig.Ctx());
        MGLImageBuffer buffer;
        uint32_t palette[256];
        std::memset(palette, 0xEE, sizeof palette);
        ASSERT_EQ(vcsConvertImageBuffer(scope, pRecord, buffer, palette), VM_MAP_OK);
        EXPECT_EQ(buffer.pPalette != nullptr, c.bMapped) << c.nDepth << " " << c.nPaletteBytes;
        if (buffer.pPalette == nullptr) {
            continue;
        }
        EXPECT_EQ(buffer.pPalette, palette);
        for (size_t i = 0; i < 256; ++i) {
            ASSERT_EQ(palette[i], i < entries.size() ? entries[i] : 0u) << c.nDepth << " " << i;
        }
    }
}

namespace {

// A random block of pixels in VM memory whose first pixel lies nSkew bytes
// past a 4-byte boundary and whose rows are nPad bytes longer than their
// pixels (gaps that no native may write), beside an engine copy of the same
// pixels in aligned host memory with rows packed to 4 bytes. The VM record's
// palette lies at an odd address and holds the engine's 256 random entries.
struct SkewedTwin {
    SkewedTwin(ImageRig& rig, uint32_t nFormat, uint32_t nDepth, int32_t w, int32_t h,
               uint32_t nSkew, uint32_t nPad, std::mt19937& random)
        : m_rig(rig), m_nHeight(uint32_t(h)) {
        m_info = InfoOf(nFormat, nDepth, w, h);
        m_info.pitchPixel = int32_t((nDepth + 7) / 8);
        m_nRow = uint32_t(w) * uint32_t(m_info.pitchPixel);
        m_info.pitchLine = int32_t(m_nRow + nPad);
        m_nBytes = uint32_t(m_info.pitchLine) * m_nHeight;
        m_pPixels = PixelTestSkewedAlloc(rig, m_nBytes, nSkew);
        auto* pVM = static_cast<uint8_t*>(rig.Host(m_pPixels, m_nBytes));
        for (uint32_t i = 0; i < m_nBytes; ++i) {
            pVM[i] = uint8_t(random());
        }
        m_before.assign(pVM, pVM + m_nBytes);
        MGLImageBufferInfo host = m_info;
        host.pitchLine = int32_t((m_nRow + 3) & ~3u);
        m_host.resize(size_t(host.pitchLine) * m_nHeight);
        for (uint32_t y = 0; y < m_nHeight; ++y) {
            std::memcpy(m_host.data() + y * uint32_t(host.pitchLine),
                        pVM + y * uint32_t(m_info.pitchLine), m_nRow);
        }
        m_palette.resize(256);
        for (uint32_t& n : m_palette) {
            n = uint32_t(random());
        }
        const uint64_t pPalette = PixelTestSkewedAlloc(rig, 1024, 3 - nSkew % 3);
        std::memcpy(rig.Host(pPalette, 1024), m_palette.data(), 1024);
        MirelGL::mglInitEmptyImageBuffer(&m_engine);
        MirelGL::mglInitImageBufferFromInfo(&m_engine, &host);
        m_engine.pImage = m_host.data();
        m_engine.pPalette = m_palette.data();
        m_pRecord = rig.BufferRecord(m_info, m_pPixels, pPalette);
    }
    // The pixels of each row, of the VM block and of the engine's copy.
    std::vector<uint8_t> VMRows() const { return Rows(VM(), uint32_t(m_info.pitchLine)); }
    std::vector<uint8_t> HostRows() const {
        return Rows(m_host.data(), uint32_t(m_engine.pitchLine));
    }
    // The VM block's gaps between rows, now and as they were made.
    std::vector<uint8_t> VMGaps() const { return Gaps(VM()); }
    std::vector<uint8_t> GapsBefore() const { return Gaps(m_before.data()); }

    const uint8_t* VM() const {
        return static_cast<const uint8_t*>(m_rig.Host(m_pPixels, m_nBytes));
    }
    std::vector<uint8_t> Rows(const uint8_t* p, uint32_t nPitch) const {
        std::vector<uint8_t> rows;
        for (uint32_t y = 0; y < m_nHeight; ++y) {
            rows.insert(rows.end(), p + y * nPitch, p + y * nPitch + m_nRow);
        }
        return rows;
    }
    std::vector<uint8_t> Gaps(const uint8_t* p) const {
        std::vector<uint8_t> gaps;
        for (uint32_t y = 0; y < m_nHeight; ++y) {
            const uint32_t nAt = y * uint32_t(m_info.pitchLine);
            gaps.insert(gaps.end(), p + nAt + m_nRow, p + nAt + uint32_t(m_info.pitchLine));
        }
        return gaps;
    }

    ImageRig& m_rig;
    MGLImageBufferInfo m_info{};
    MGLImageBuffer m_engine{};
    uint32_t m_nHeight, m_nRow = 0, m_nBytes = 0;
    std::vector<uint8_t> m_host, m_before;
    std::vector<uint32_t> m_palette;
    uint64_t m_pPixels = 0;
    uint64_t m_pRecord = 0;
};

// Sets the processor word and the wide-register switch for the life of the
// object: the pixel functions then run on the plain rows, the SSE2 rows or
// the widest the processor has.
class PixelTestRoute {
public:
    PixelTestRoute(uint32_t nProcessor, bool bWide)
        : m_nSaved(vslEnabledProcessorType),
          m_bSavedWide(MirelGL::mglSetImageWideRegisters(bWide)) {
        vslEnabledProcessorType = nProcessor;
    }
    ~PixelTestRoute() {
        vslEnabledProcessorType = m_nSaved;
        MirelGL::mglSetImageWideRegisters(m_bSavedWide);
    }
    PixelTestRoute(const PixelTestRoute&) = delete;
    PixelTestRoute& operator=(const PixelTestRoute&) = delete;

private:
    uint32_t m_nSaved;
    bool m_bSavedWide;
};

}  // namespace

// Records whose pixels, rows, palettes, pixel values, rectangles and tone
// tables lie at addresses that are not 4-byte aligned give exactly the
// engine's pixels and results on aligned copies, on every row set, and no
// native writes the gaps between rows. 8-bit palette pixels and 16-bit
// pixels with a palette read their 32-bit entries by index.
TEST(VcsImageBufferNatives, OddAddressesGiveTheEnginesPixels) {
    ImageRig rig;
    std::mt19937 random(31);
    struct Format {
        uint32_t nFormat, nDepth;
    };
    const Format formats[] = {{MirelGL::formatARGB, 32},
                              {MirelGL::formatRGB, 24},
                              {MirelGL::formatGray, 8},
                              {MirelGL::formatRGB | MirelGL::formatFlagPalette, 8},
                              {MirelGL::formatRGB | MirelGL::formatFlagPalette, 16}};
    struct Route {
        const char* pszName;
        uint32_t nProcessor;
        bool bWide;
    };
    const uint32_t nAll = vslEnabledProcessorType;
    const Route routes[] = {{"plain", 0, false}, {"sse2", nAll, false}, {"wide", nAll, true}};
    PixelCallTable table(rig, 1);
    int nSucceeded = 0;
    for (const Route& route : routes) {
        PixelTestRoute inForce(route.nProcessor, route.bWide);
        for (const PixelCall& call : table.calls) {
            for (const Format& dst : formats) {
                for (const Format& src : formats) {
                    if (call.bSameFormat &&
                        (src.nFormat != dst.nFormat || src.nDepth != dst.nDepth)) {
                        continue;
                    }
                    SkewedTwin d(rig, dst.nFormat, dst.nDepth, 17, 13, 1, 3, random);
                    SkewedTwin s(rig, src.nFormat, src.nDepth, 17, 13, 3, 1, random);
                    SkewedTwin t(rig, dst.nFormat, dst.nDepth, 17, 13, 2, 5, random);
                    rig.R0() = 12345;
                    ASSERT_EQ(
                        rig.Call(call.pwszName, call.slots(d.m_pRecord, s.m_pRecord, t.m_pRecord)),
                        u"<null>");
                    const int nEngine = call.engine(&d.m_engine, &s.m_engine, &t.m_engine);
                    const std::string where =
                        std::string(route.pszName) + " " +
                        std::to_string(&call - table.calls.data()) + " " +
                        std::to_string(dst.nFormat) + "/" + std::to_string(dst.nDepth) + " " +
                        std::to_string(src.nFormat) + "/" + std::to_string(src.nDepth);
                    EXPECT_EQ(rig.R0(), uint64_t(int64_t(nEngine))) << where;
                    EXPECT_EQ(d.VMRows(), d.HostRows()) << where;
                    EXPECT_EQ(s.VMRows(), s.HostRows()) << where;
                    EXPECT_EQ(t.VMRows(), t.HostRows()) << where;
                    for (const SkewedTwin* p : {&d, &s, &t}) {
                        EXPECT_EQ(p->VMGaps(), p->GapsBefore()) << where;
                    }
                    nSucceeded += nEngine == 0;
                }
            }
        }
    }
    EXPECT_GT(nSucceeded, 60);
}

// The palette of pixels deeper than 8 bits with fewer than 256 entries in
// the memory: the converter looks entries up by a pixel's low byte, and
// reads zero past the ones the program has, never the memory beyond them.
TEST(VcsImageBufferNatives, ShortPalettesOfDeepPixelsAreReadOnlyWhereTheyLie) {
    ImageRig rig;
    std::mt19937 random(77);
    for (const uint32_t nDepth : {16u, 24u}) {
        for (const uint32_t nEntries : {1u, 2u, 255u}) {
            TwinBuffer d(rig, MirelGL::formatARGB, 32, 17, 13, random);
            TwinBuffer s(rig, MirelGL::formatRGB | MirelGL::formatFlagPalette, nDepth, 17, 13,
                         random);
            std::vector<uint32_t> palette(256, 0);
            for (uint32_t i = 0; i < nEntries; ++i) {
                palette[i] = uint32_t(random());
            }
            const uint64_t pPalette = rig.ExactBlock(4 * nEntries);
            std::memcpy(rig.Host(pPalette, 4 * nEntries), palette.data(), 4 * nEntries);
            MGLImageBufferInfo info{};
            MirelGL::mglCopyImageBufferInfo(&info, &s.m_engine);
            const uint64_t pSource = rig.BufferRecord(info, s.m_pPixels, pPalette);
            ASSERT_EQ(rig.Call(u"MirelGL::mglConvertImageBuffer", {d.m_pRecord, pSource, 0, 0, 0}),
                      u"<null>");
            s.m_engine.pPalette = palette.data();
            const int nEngine =
                MirelGL::mglConvertImageBuffer(&d.m_engine, &s.m_engine, 0, 0, nullptr);
            EXPECT_EQ(nEngine, 0);
            EXPECT_EQ(rig.R0(), uint64_t(int64_t(nEngine))) << nDepth << " " << nEntries;
            EXPECT_EQ(d.VMBytes(), d.m_host) << nDepth << " " << nEntries;
        }
    }
}

// What a record describes is checked before the engine sees it: the bytes
// from the lowest to the highest one its rows touch must lie in the memory,
// rows may not be longer than the distance between them, and no size may be
// negative or beyond what VM memory holds. A record that holds no block
// reaches the engine without pixels (its failure code, the memory as it
// was); one that does gives the engine's pixels on a copy of the memory.
TEST(VcsImageBufferNatives, RecordsAreCheckedFromTheirLowestToTheirHighestByte) {
    ImageRig rig;
    struct Case {
        const char* pszName;
        uint32_t nDepth;
        int32_t nWidth, nHeight, nPitchPixel, nPitchLine;
        uint32_t nBlock, nOffset;  // the exact block and the first row's place in it
        bool bAccepted;
    };
    const int32_t kMin = INT32_MIN, kMax = INT32_MAX;
    const Case cases[] = {
        // The bottom right 6 x 3 of an 8 x 4 block: the last row ends where
        // the block does, short of a whole pitch.
        {"sub-rectangle", 32, 6, 3, 4, 32, 128, 32 + 8, true},
        {"sub-rectangle one byte long", 32, 6, 3, 4, 32, 124, 32 + 8, false},
        {"rows upwards", 32, 6, 3, 4, -32, 128, 96 + 8, true},
        {"rows upwards before the block", 32, 6, 3, 4, -32, 128, 56, false},
        // Sub-byte pixels are counted in bits: 20 one-bit pixels are 3 bytes.
        {"one-bit rows", 1, 20, 3, 1, 4, 12, 1, true},
        {"one-bit rows one byte long", 1, 20, 3, 1, 4, 12, 2, false},
        {"four-bit rows", 4, 7, 2, 1, 4, 8, 0, true},
        {"one row, no pitch", 32, 2, 1, 4, 0, 8, 0, true},
        {"one column", 32, 1, 8, 4, 4, 32, 0, true},
        {"empty", 32, 0, 0, 4, 0, 4, 0, true},
        // Rows longer than their pitch overlap.
        {"rows longer than the pitch", 32, 8, 8, 4, 28, 256, 0, false},
        {"rows upwards longer than the pitch", 32, 8, 2, 4, -28, 256, 28, false},
        {"two rows without a pitch", 32, 8, 2, 4, 0, 256, 0, false},
        {"pixel pitch longer than the row", 32, 2, 2, 8, 8, 32, 0, false},
        // Negative, overflowing and huge sizes.
        {"negative pixel pitch", 32, 2, 2, -4, 8, 32, 0, false},
        {"negative width", 32, -1, 2, 4, 8, 32, 0, false},
        {"negative height", 32, 2, -2, 4, 8, 32, 0, false},
        {"lowest pitch", 32, 1, 2, 4, kMin, 256, 4, false},
        {"highest pitch", 32, 1, 2, 4, kMax, 256, 0, false},
        {"rows beyond 4 GiB", 32, kMax, 1, 4, 0, 256, 0, false},
        {"highest pixel pitch", 32, 2, 1, kMax, 0, 256, 0, false},
        {"highest sides", 32, kMax, kMax, 4, kMax, 256, 0, false},
        {"depth beyond the pixel pitch", 0xFFFFFFFFu, 8, 8, 4, 32, 256, 0, false},
    };
    const uint32_t nValue = 0xA5C3E1F7;
    const uint64_t pValue = rig.Alloc(4);
    std::memcpy(rig.Host(pValue, 4), &nValue, 4);
    for (const Case& c : cases) {
        MGLImageBufferInfo info = InfoOf(MirelGL::formatARGB, c.nDepth, c.nWidth, c.nHeight);
        info.pitchPixel = c.nPitchPixel;
        info.pitchLine = c.nPitchLine;
        const uint64_t pBlock = rig.ExactBlock(c.nBlock);
        auto* pVM = static_cast<uint8_t*>(rig.Host(pBlock, c.nBlock));
        std::vector<uint8_t> host(c.nBlock);
        for (uint32_t i = 0; i < c.nBlock; ++i) {
            host[i] = pVM[i] = uint8_t(i * 13 + 1);
        }
        const std::vector<uint8_t> before = host;
        rig.R0() = 12345;
        ASSERT_EQ(rig.Call(u"MirelGL::mglFillImageBuffer",
                           {rig.BufferRecord(info, pBlock + c.nOffset), pValue, 0}),
                  u"<null>")
            << c.pszName;
        MGLImageBuffer engine;
        MirelGL::mglInitEmptyImageBuffer(&engine);
        if (c.bAccepted) {
            MirelGL::mglInitImageBufferFromInfo(&engine, &info);
            engine.pImage = host.data() + c.nOffset;
        }
        const int nEngine = MirelGL::mglFillImageBuffer(&engine, &nValue, nullptr);
        EXPECT_EQ(rig.R0(), uint64_t(int64_t(nEngine))) << c.pszName;
        EXPECT_EQ(std::vector<uint8_t>(pVM, pVM + c.nBlock), host) << c.pszName;
        if (c.bAccepted && c.nWidth > 0 && c.nHeight > 0) {
            EXPECT_EQ(nEngine, 0) << c.pszName;
            EXPECT_NE(host, before) << c.pszName;
        } else if (!c.bAccepted) {
            EXPECT_EQ(nEngine, 3) << c.pszName;
        }
    }
}
