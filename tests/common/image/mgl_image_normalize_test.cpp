#include "common/image/mgl_image_normalize.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/image/mgl_image_buffer_interface.h"
#include "image_buffer_test_support.h"

namespace {

using namespace MirelGL;
using ImageBufferTest::Buffer;

class Dropping : public MGLImageBufferInterface {
public:
    Dropping(bool bReformat, int* pDeleted) : m_bReformat(bReformat), m_pDeleted(pDeleted) {}
    ~Dropping() override { ++*m_pDeleted; }
    bool ReleaseOnReformat(MGLImageBuffer*) override { return m_bReformat; }
    bool m_bReformat;
    int* m_pDeleted;
};

TEST(MGLImageNormalize, RootBecomesViewOfTexturedRoot) {
    int nDeleted = 0;
    Buffer b(formatBGR, 24, 30, 30);
    ImageBufferTest::Randomize(b.get(), 3);
    std::vector<uint32_t> before;
    for (int y = 0; y < 30; ++y) {
        for (int x = 0; x < 30; ++x) {
            before.push_back(ImageBufferTest::Get(b.get(), x, y) & 0xFFFFFF);
        }
    }
    mglPushImageBufferInterface(b.get(), new Dropping(false, &nDeleted));
    mglPushImageBufferInterface(b.get(), new Dropping(true, &nDeleted));
    MGLImageBuffer* pSame = b.get();
    ASSERT_EQ(mglNormalizeImageBuffer(b.get(), 0x3), 0);
    EXPECT_EQ(b.get(), pSame);
    ASSERT_NE(b->pParent, nullptr);
    const MGLImageBuffer* pRoot = b->pParent;
    EXPECT_EQ(pRoot->width, 32);
    EXPECT_EQ(pRoot->height, 32);
    EXPECT_EQ(pRoot->pitchPixel, 4);
    EXPECT_EQ(pRoot->depth, 32u);
    EXPECT_EQ(b->width, 30);
    EXPECT_EQ(b->height, 30);
    EXPECT_EQ(b->pitchPixel, 4);
    EXPECT_EQ(b->nRefCount, 1);
    EXPECT_EQ(pRoot->nRefCount, 1);
    // Converted pixels: bytes B, G, R kept, alpha filled.
    std::vector<uint32_t> after;
    for (int y = 0; y < 30; ++y) {
        for (int x = 0; x < 30; ++x) {
            after.push_back(ImageBufferTest::Get(b.get(), x, y) & 0xFFFFFF);
        }
    }
    EXPECT_EQ(after, before);
    // The interface that asked to go on a reshape went; the other stayed.
    EXPECT_EQ(nDeleted, 1);
    ASSERT_NE(b->pInterface, nullptr);
    EXPECT_EQ(b->pInterface->m_pNext, nullptr);
}

TEST(MGLImageNormalize, RecordInShapeIsLeftAlone) {
    Buffer b(formatARGB, 32, 64, 16);
    uint8_t* pPixels = b->pImage;
    EXPECT_EQ(mglNormalizeImageBuffer(b.get(), 0x3), 0);
    EXPECT_EQ(b->pParent, nullptr);
    EXPECT_EQ(b->pImage, pPixels);
    EXPECT_EQ(mglNormalizeImageBuffer(nullptr, 0x3), 1);
}

TEST(MGLImageNormalize, MarksGoOnRecordAndRoot) {
    Buffer b(formatARGB, 32, 16, 16);
    MGLImageBuffer* pView = mglCreateImageBufferView(b.get(), nullptr, 0);
    EXPECT_EQ(mglNormalizeImageBuffer(pView, 0x100 | 0x10000 | 0x25000000), 0);
    EXPECT_EQ(pView->nFlags & 0x7F010100, 0x25010100u);
    EXPECT_EQ(b->nFlags & 0x7F010100, 0x25010100u);
    EXPECT_EQ(mglNormalizeImageBuffer(pView, 0x10000 | 0x13000000), 0);
    EXPECT_EQ(b->nFlags & 0x7F000000, 0x13000000u);
    mglReleaseImageBuffer(pView);
}

TEST(MGLImageNormalize, ViewKeepsItsPlaceInTheNewRoot) {
    Buffer root(formatARGB, 32, 20, 20);
    ImageBufferTest::Randomize(root.get(), 9);
    const MGLRect r{5, 7, 6, 4};
    MGLImageBuffer* pView = mglCreateImageBufferView(root.get(), &r, 0);
    const std::vector<uint32_t> before = ImageBufferTest::Pixels(pView);
    ASSERT_EQ(mglNormalizeImageBuffer(pView, 0x3), 0);
    EXPECT_NE(pView->pParent, root.get());
    EXPECT_EQ(pView->rectClip.x, 5);
    EXPECT_EQ(pView->rectClip.y, 7);
    EXPECT_EQ(ImageBufferTest::Pixels(pView), before);
    EXPECT_EQ(root->nRefCount, 1);
    mglReleaseImageBuffer(pView);
}

TEST(MGLImageNormalize, PackedRowsWhenAsked) {
    Buffer b(formatARGB, 32, 3, 5);  // rows of 16 bytes for 12 bytes of pixels
    ASSERT_EQ(b->pitchLine, 16);
    ASSERT_EQ(mglNormalizeImageBuffer(b.get(), 0x5), 0);
    EXPECT_EQ(b->pParent->pitchLine, 12);
    EXPECT_EQ(b->pParent->width, 3);
}

TEST(MGLImageNormalize, FormatAndSizeCuts) {
    Buffer b(formatARGB, 32, 100, 80);
    ImageBufferTest::Randomize(b.get(), 1);
    struct Case {
        uint32_t options;
        int32_t y;
    } cases[] = {{0x2, 0}, {0x6, 16}};
    for (const Case& c : cases) {
        MGLImageBuffer* p = mglNormalizeImageBufferFormat(b.get(), 0, 0, c.options, 64, 64);
        ASSERT_NE(p, nullptr);
        ASSERT_NE(p, b.get());
        EXPECT_EQ(p->width, 64);
        EXPECT_EQ(p->height, 64);
        EXPECT_EQ(p->pParent, b.get());
        EXPECT_EQ(p->rectClip.y, c.y);
        EXPECT_EQ(p->pImage, b->pImage + c.y * b->pitchLine);
        mglReleaseImageBuffer(p);
    }
    // No cut asked, or nothing to cut: the record itself.
    EXPECT_EQ(mglNormalizeImageBufferFormat(b.get(), 0, 0, 0, 64, 64), b.get());
    EXPECT_EQ(mglNormalizeImageBufferFormat(b.get(), 0, 0, 0x2, 200, 200), b.get());
    EXPECT_EQ(mglNormalizeImageBufferFormat(nullptr, 0, 0, 0, 0, 0), nullptr);
}

TEST(MGLImageNormalize, ConvertedAndCutReplacementIsTheOnlyHolder) {
    Buffer b(formatARGB, 32, 10, 10, 0x3);  // a view of a 16 x 16 texture root
    ImageBufferTest::Set(b.get(), 2, 9, 0xFF204060);
    MGLImageBuffer* p = mglNormalizeImageBufferFormat(b.get(), formatGray, 8, 0x6, 8, 4);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->format, uint32_t{formatGray});
    EXPECT_EQ(p->width, 8);
    EXPECT_EQ(p->height, 4);
    ASSERT_NE(p->pParent, nullptr);
    EXPECT_EQ(p->pParent->nRefCount, 1);
    // The record's texture flags are kept: 4-byte pixels (a 32-bit grey pixel
    // keeps its value in the first byte) on a power-of-two root.
    EXPECT_EQ(p->nFlags, uint64_t{0x3});
    EXPECT_EQ(p->depth, 32u);
    EXPECT_EQ(p->pitchPixel, 4);
    EXPECT_EQ(p->pParent->width, 16);
    EXPECT_EQ(p->pParent->height, 16);
    // Row 9 of the source is row 3 of the kept bottom.
    EXPECT_EQ(p->pImage[3 * p->pitchLine + 2 * 4], (75 * 0x20 + 149 * 0x40 + 32 * 0x60) >> 8);
    mglReleaseImageBuffer(p);
}

// A converted record keeps the record's flags, the device shape bits 0x1,
// 0x2 and 0x4 with the others, and the shape they ask for.
TEST(MGLImageNormalize, ConvertedRecordKeepsTheRecordFlags) {
    struct Case {
        int32_t flags;
        uint32_t depth;         // of the replacement
        int32_t rootWidth;      // of its root
        int32_t rootPitchLine;  // of its root
    } const cases[] = {
        // No shape: a 24-bit request gives 24 bits, rows rounded to 8 bytes.
        {0, 24, 10, 32},
        // Packed rows: 3 bytes a pixel, 30 bytes a row.
        {0x4, 24, 10, 30},
        // 4-byte pixels with packed rows (a render target).
        {0x5, 32, 10, 40},
        // 4-byte pixels on power-of-two sides, with the device bits beside.
        {0x3 | 0x100 | 0x20, 32, 16, 64},
    };
    for (const Case& c : cases) {
        Buffer b(formatARGB, 32, 10, 6, c.flags);
        ASSERT_NE(b.get(), nullptr);
        ImageBufferTest::Set(b.get(), 9, 5, 0xFF102030);
        MGLImageBuffer* p = mglNormalizeImageBufferFormat(b.get(), formatRGB, 24, 0, 0, 0);
        ASSERT_NE(p, nullptr) << c.flags;
        ASSERT_NE(p, b.get()) << c.flags;
        EXPECT_EQ(p->nFlags, uint64_t(c.flags)) << c.flags;
        EXPECT_EQ(p->depth, c.depth) << c.flags;
        EXPECT_EQ(p->width, 10) << c.flags;
        EXPECT_EQ(p->height, 6) << c.flags;
        const MGLImageBuffer* pRoot = p->pParent != nullptr ? p->pParent : p;
        EXPECT_EQ(pRoot->width, c.rootWidth) << c.flags;
        EXPECT_EQ(pRoot->pitchLine, c.rootPitchLine) << c.flags;
        EXPECT_EQ(ImageBufferTest::Get(p, 9, 5) & 0xFFFFFF, 0x102030u) << c.flags;
        mglReleaseImageBuffer(p);
    }
}

}  // namespace
