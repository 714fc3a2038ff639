/*
 * Builds small PSD files in memory, reads them through MGLImageComposition and checks the layer
 * list, the group tree, the layer bounds and the refusals. File::layers runs from bottom to top
 * while m_arrayLayer and m_arrayRoot begin with the top layer, so indices in the input and in the
 * checks run opposite ways. Reading stops at the first layer that fails, and the layers read
 * before it stay in m_arrayLayer; the refusal tests use that length to tell how far ReadFile got.
 */
#include "common/image/psd/mgl_image_composition.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/image/psd/mgl_psd_reader.h"
#include "common/system/s_test_memory_file.h"
#include "psd/psd_test_writer.h"

using namespace PsdTest;
using MirelGL::MGLBoundRect;
using MirelGL::MGLImageComposition;

namespace {

// Channel -1, the alpha, is put first so that a test can edit it as channels[0]; the colours are
// 50 throughout. The channels hold w * h bytes, so a test that moves the rectangle must keep its
// size unless it wants the layer refused.
Layer Named(const char* name, int32_t w, int32_t h, uint8_t alpha) {
    Layer l;
    l.name = name;
    l.right = w;
    l.bottom = h;
    for (int16_t id : {-1, 0, 1, 2}) {
        Channel c;
        c.id = id;
        c.cols = w;
        c.pixels.assign(static_cast<size_t>(w * h), id == -1 ? alpha : 50);
        l.channels.push_back(c);
    }
    return l;
}

// Has channels without pixels, to match its empty rectangle. The length of the lsct block picks
// the kind of marker: the tests here expect 4 to read as a group end and 12 as a group start.
Layer Marker(const char* name, int32_t lsctLength) {
    Layer l;
    l.name = name;
    l.lsctLength = lsctLength;
    for (int16_t id : {-1, 0, 1, 2}) {
        l.channels.push_back(Channel{id, {}, 0, false, {}});
    }
    return l;
}

// The stream is gone when this returns, so what the tests ask of the composition afterwards must
// come from data that ReadFile has already loaded.
int Read(MGLImageComposition& c, const File& f) {
    s_test::MemoryFile stream(Write(f));
    return c.ReadFile(&stream);
}

// Makes a string object so that EXPECT_EQ compares characters and not pointers.
std::u16string Name(const MGLImageComposition::Layer* p) {
    return p->strName.GetText();
}

}  // namespace

TEST(MGLImageComposition, GroupsFromTheStack) {
    File f;
    f.width = 8;
    f.height = 8;
    // Bottom to top: background, group end, A, group start G.
    f.layers = {Named("background", 8, 8, 255), Marker("end", 4), Named("A", 2, 2, 255),
                Marker("G", 12)};
    f.layers[0].lnsr = "bgnd";
    f.layers[2].flags = PSD::layerFlagHidden;
    f.layers[2].opacity = 128;
    // The rectangle is still 2 x 2 (3 to 5, 4 to 6), as the channel data of A requires; x and y
    // below come from its left and top.
    f.layers[2].top = 3;
    f.layers[2].left = 4;
    f.layers[2].bottom = 5;
    f.layers[2].right = 6;
    f.merged.assign(3, std::vector<uint8_t>(64, 0));
    MGLImageComposition c;
    ASSERT_EQ(Read(c, f), 0);
    EXPECT_EQ(c.m_nWidth, 8);
    // The list keeps the group end as an entry of its own, so four layers give four entries but
    // just two roots: G, which takes A as its child, and the background.
    ASSERT_EQ(c.m_arrayLayer.GetLength(), 4u);
    ASSERT_EQ(c.m_arrayRoot.GetLength(), 2u);
    EXPECT_EQ(Name(c.m_arrayRoot.GetAt(0)), u"G");
    EXPECT_EQ(Name(c.m_arrayRoot.GetAt(1)), u"background");
    MGLImageComposition::Layer* g = c.m_arrayRoot.GetAt(0);
    ASSERT_EQ(g->m_arrayChild.GetLength(), 1u);
    MGLImageComposition::Layer* a = g->m_arrayChild.GetAt(0);
    EXPECT_EQ(Name(a), u"A");
    EXPECT_EQ(a->m_pParent, g);
    EXPECT_FALSE(a->fVisible);
    // 255 - 128: transparency is the reverse of the stored opacity.
    EXPECT_EQ(a->nTransparency, 127u);
    EXPECT_EQ(a->x, 4);
    EXPECT_EQ(a->y, 3);
    EXPECT_EQ(g->nSectionType, PSD::sectionGroupStart);
    EXPECT_EQ(c.m_arrayRoot.GetAt(1)->nSectionType, PSD::sectionBackground);
    // The group end is kept in the layer list, in no child list.
    EXPECT_EQ(Name(c.m_arrayLayer.GetAt(2)), u"end");
    EXPECT_EQ(c.m_arrayLayer.GetAt(2)->nSectionType, PSD::sectionGroupEnd);
}

// No group start lies above the stray marker, so there is nothing for it to close: the layer below
// must still become a root, and the marker stays in the layer list alone.
TEST(MGLImageComposition, GroupEndWithoutAnOpenGroupIsIgnored) {
    File f;
    // Bottom to top: a layer, then a stray group end on top.
    f.layers = {Named("below", 1, 1, 255), Marker("stray", 4)};
    f.merged.assign(3, std::vector<uint8_t>(1, 0));
    MGLImageComposition c;
    ASSERT_EQ(Read(c, f), 0);
    ASSERT_EQ(c.m_arrayRoot.GetLength(), 1u);
    EXPECT_EQ(Name(c.m_arrayRoot.GetAt(0)), u"below");
    EXPECT_EQ(c.m_arrayLayer.GetLength(), 2u);
}

TEST(MGLImageComposition, LayerBounds) {
    File f;
    f.width = 10;
    f.height = 10;
    Layer dot = Named("dot", 4, 3, 0);
    dot.top = 2;
    dot.left = 5;
    dot.bottom = 5;
    dot.right = 9;
    // The index is y * 4 + x in a layer 4 pixels wide. With the layer at (5, 2), the two pixels
    // lie at (7, 3) and (8, 4) of the picture.
    dot.channels[0].pixels[1 * 4 + 2] = 90;  // alpha at (2, 1)
    dot.channels[0].pixels[2 * 4 + 3] = 10;  // alpha at (3, 2)
    f.layers = {Named("clear", 3, 3, 0), dot};
    f.merged.assign(3, std::vector<uint8_t>(100, 0));
    MGLImageComposition c;
    ASSERT_EQ(Read(c, f), 0);
    MGLBoundRect r{};
    // With alpha 0 everywhere no pixel exceeds the threshold, and the result is false instead of
    // an empty rectangle.
    EXPECT_FALSE(MGLImageComposition::GetLayerBounds(&r, c.m_arrayLayer.GetAt(1), 0));
    ASSERT_TRUE(MGLImageComposition::GetLayerBounds(&r, c.m_arrayLayer.GetAt(0), 0));
    // Bounds are in picture coordinates, and right and bottom name the last pixel inside, not the
    // one after it.
    EXPECT_EQ(r.left, 7);
    EXPECT_EQ(r.top, 3);
    EXPECT_EQ(r.right, 8);
    EXPECT_EQ(r.bottom, 4);
    // A pixel counts when its alpha is above the threshold, not equal to it: the alpha of 10 drops
    // out and the one of 90 is left at (7, 3).
    ASSERT_TRUE(MGLImageComposition::GetLayerBounds(&r, c.m_arrayLayer.GetAt(0), 10));
    EXPECT_EQ(r.right, 7);
    EXPECT_EQ(r.bottom, 3);
}

TEST(MGLImageComposition, ThreeChannelLayersTestTheSumOfTheirColours) {
    File f;
    f.width = 3;
    f.height = 1;
    Layer l;
    l.right = 3;
    l.bottom = 1;
    // Without channel -1 there is no alpha to test. The middle pixel has the sum 1 + 1 + 1 = 3,
    // which is above 2 but not above 3.
    l.channels = {Channel{0, {0, 1, 0}, 3, false, {}}, Channel{1, {0, 1, 0}, 3, false, {}},
                  Channel{2, {0, 1, 0}, 3, false, {}}};
    f.layers = {l};
    f.merged.assign(3, std::vector<uint8_t>(3, 0));
    MGLImageComposition c;
    ASSERT_EQ(Read(c, f), 0);
    MGLBoundRect r{};
    ASSERT_TRUE(MGLImageComposition::GetLayerBounds(&r, c.m_arrayLayer.GetAt(0), 2));
    EXPECT_EQ(r.left, 1);
    EXPECT_EQ(r.right, 1);
    EXPECT_FALSE(MGLImageComposition::GetLayerBounds(&r, c.m_arrayLayer.GetAt(0), 3));
}

// Layers made in memory at other depths: 3-byte pixels test the sum of
// their three bytes; depths without a test value give the whole rectangle.
TEST(MGLImageComposition, LayerBoundsByBytesPerPixel) {
    // The expected edges include the layer's offset (10, 20): the pixel at (1, 2) gives (11, 22)
    // and the one at (3, 0) gives (13, 20). The whole 5 x 4 layer ends at 10 + 4 = 14 and 20 + 3 =
    // 23.
    struct Case {
        uint32_t format, depth;
        uint32_t threshold;
        bool found;
        MGLBoundRect want;
    } const cases[] = {
        // Bytes (10, 20, 30) at (1, 2) and (5, 5, 5) at (3, 0): sums 60 and 15.
        {MirelGL::formatRGB, 24, 0, true, {11, 20, 13, 22}},
        {MirelGL::formatRGB, 24, 14, true, {11, 20, 13, 22}},
        {MirelGL::formatRGB, 24, 15, true, {11, 22, 11, 22}},
        {MirelGL::formatRGB, 24, 59, true, {11, 22, 11, 22}},
        {MirelGL::formatRGB, 24, 60, false, {}},
        // 16-bit pixels: the whole layer.
        {MirelGL::formatRGB, 16, 200, true, {10, 20, 14, 23}},
    };
    for (const Case& c : cases) {
        MGLImageComposition::Layer layer;
        ASSERT_EQ(layer.CreateImage(5, 4, c.format, c.depth, 0, 1, 0), 0);
        layer.x = 10;
        layer.y = 20;
        MirelGL::MGLImageBufferInfo info{};
        auto* p = static_cast<uint8_t*>(layer.LockBuffer(&info, MirelGL::lockWrite, nullptr));
        ASSERT_NE(p, nullptr);
        // The offsets below are computed by hand from 3 bytes per pixel, so the pitch must be
        // confirmed first.
        ASSERT_EQ(info.pitchPixel, int32_t(c.depth / 8));
        // Clears row by row because pitchLine may be longer than the pixels of a row.
        for (int32_t y = 0; y < 4; ++y) {
            std::fill_n(p + y * info.pitchLine, 5 * info.pitchPixel, uint8_t{0});
        }
        if (c.depth == 24) {
            uint8_t* q = p + 2 * info.pitchLine + 1 * 3;
            q[0] = 10;
            q[1] = 20;
            q[2] = 30;
            std::fill_n(p + 0 * info.pitchLine + 3 * 3, 3, uint8_t{5});
        }
        layer.UnlockBuffer(MirelGL::lockWrite);
        // No case expects -1, so an edge that GetLayerBounds failed to write would show.
        MGLBoundRect r{-1, -1, -1, -1};
        EXPECT_EQ(MGLImageComposition::GetLayerBounds(&r, &layer, c.threshold), c.found)
            << c.depth << " " << c.threshold;
        if (c.found) {
            EXPECT_EQ(r.left, c.want.left) << c.depth << " " << c.threshold;
            EXPECT_EQ(r.top, c.want.top) << c.depth << " " << c.threshold;
            EXPECT_EQ(r.right, c.want.right) << c.depth << " " << c.threshold;
            EXPECT_EQ(r.bottom, c.want.bottom) << c.depth << " " << c.threshold;
        }
    }
}

TEST(MGLImageComposition, RefusedFilesAndLayers) {
    MGLImageComposition c;
    EXPECT_EQ(c.LoadFile(u"/nonexistent/folder/picture.psd"), 1);
    File f;
    f.layers = {Named("ok", 1, 1, 255), Named("bad", 1, 1, 255)};
    f.layers[1].right = 40000;  // refused when its image is read
    f.merged.assign(3, std::vector<uint8_t>(1, 0));
    EXPECT_EQ(Read(c, f), 1);
    EXPECT_EQ(c.m_arrayLayer.GetLength(), 0u);  // the top layer failed first
    // Differs from a PSD signature in the fourth byte.
    std::vector<uint8_t> junk = {'8', 'B', 'P', 'X'};
    s_test::MemoryFile stream(junk);
    EXPECT_EQ(c.ReadFile(&stream), 1);
}

// The layers' pixels in all are capped: rectangles beyond the cap refuse the
// file before any layer's image is made (the small top layer is not read).
TEST(MGLImageComposition, TotalPixelsAreCappedBeforeAnyLayerIsRead) {
    File f;
    f.layers = {Named("big", 1, 1, 255), Named("small", 1, 1, 255)};
    // 16384 * 16385 is 2^28 + 16384. Both sides stay under the reader's limit of 30000, so it is
    // the total that refuses the file.
    f.layers[0].right = 16384;
    f.layers[0].bottom = 16385;  // just above 2^28 pixels
    f.merged.assign(3, std::vector<uint8_t>(1, 0));
    MGLImageComposition c;
    EXPECT_EQ(Read(c, f), 1);
    EXPECT_EQ(c.m_arrayLayer.GetLength(), 0u);
    // Below the cap the rectangles pass, and the small layer is read before
    // the big one is refused for its missing data.
    f.layers[0].bottom = 16383;
    EXPECT_EQ(Read(c, f), 1);
    // 16384 * 16383 + 1 is 268419073, under 2^28. The one entry is the small top layer, read
    // before the big one failed.
    EXPECT_EQ(c.m_arrayLayer.GetLength(), 1u);
    // The sizes above are chosen around this value and must change with it.
    static_assert(MGLImageComposition::kMaxTotalPixels == uint64_t{1} << 28);
}

// The 144-byte file of a 30000 x 30000 layer without data is refused.
TEST(MGLImageComposition, ALayerWithoutDataIsRefused) {
    std::ifstream in(std::string(QGX_TEST_DATA_DIR) + "/common/image/psd/data/mask_only_layer.psd",
                     std::ios::binary);
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>()};
    s_test::MemoryFile stream(std::move(bytes));
    // A data file that could not be opened would give no bytes and be refused too; the length
    // makes sure that the real one is tested.
    ASSERT_EQ(stream.GetLength(), 144u);
    MGLImageComposition c;
    EXPECT_EQ(c.ReadFile(&stream), 1);
    EXPECT_EQ(c.m_arrayLayer.GetLength(), 0u);
}
