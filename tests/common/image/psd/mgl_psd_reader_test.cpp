/*
 * Tests PSD::FileReader on files that PsdTest::Write makes in memory and on files kept in the data
 * folder. A test edits a File, opens its bytes through Opened, asks the reader for layer
 * information or an image, and compares the packed bytes that Pixels returns. Open must have
 * succeeded before images are read. Errors split into two stages: lengths that overrun their
 * container fail in Open, while bad rectangles and short channel data pass Open and fail when that
 * layer's image is read.
 */
#include "common/image/psd/mgl_psd_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/image/mgl_image.h"
#include "common/image/mgl_multi_image.h"
#include "common/system/s_test_memory_file.h"
#include "psd/psd_test_writer.h"

using namespace PsdTest;
using MirelGL::MGLImageBufferInfo;
using MirelGL::MGLMultiImage;

namespace {

// Keeps the stream and the reader together for as long as a test uses them. Members are
// initialised in the order of their declaration, so result must stay last: its initialiser calls
// Open on the reader with the stream, and both must exist by then. The stream also outlives the
// reader, as destruction runs the other way.
struct Opened {
    s_test::MemoryFile stream;
    PSD::FileReader reader;
    int result;
    explicit Opened(const File& f) : stream(Write(f)), result(reader.Open(&stream)) {}
    // Takes finished bytes, for files that are damaged after writing or loaded from disk.
    explicit Opened(std::vector<uint8_t> bytes)
        : stream(std::move(bytes)), result(reader.Open(&stream)) {}
};

// Pixel bytes of an image, packed (width x bytes per pixel per row).
std::vector<uint8_t> Pixels(MirelGL::MGLImageObject& image, MGLImageBufferInfo* pInfo) {
    // LockBuffer also fills pInfo, so callers may look at format, width and height only after this
    // call.
    auto* p = static_cast<uint8_t*>(image.LockBuffer(pInfo, MirelGL::lockRead, nullptr));
    std::vector<uint8_t> out;
    // An image without a buffer gives an empty vector, which then fails the caller's comparison or
    // size check.
    if (p == nullptr) {
        return out;
    }
    for (int32_t y = 0; y < pInfo->height; ++y) {
        const uint8_t* row = p + int64_t{y} * pInfo->pitchLine;
        // Copies the pixels alone and leaves out what pitchLine adds at the end of a row, so
        // expected values don't depend on row padding.
        out.insert(out.end(), row, row + int64_t{pInfo->width} * pInfo->pitchPixel);
    }
    image.UnlockBuffer(MirelGL::lockRead);
    return out;
}

// Takes top before left and height before width. Pixel i gets alpha 200, red 10 + i, green 20 + i
// and blue 30 + i, cut to a byte, so a swapped channel or a shifted row shows up as a wrong value.
Layer RgbaLayer(int32_t top, int32_t left, int32_t h, int32_t w, bool packBits) {
    Layer l;
    l.top = top;
    l.left = left;
    l.bottom = top + h;
    l.right = left + w;
    const int16_t ids[] = {-1, 0, 1, 2};
    for (int16_t id : ids) {
        Channel c;
        c.id = id;
        c.cols = w;
        c.packBits = packBits;
        for (int32_t i = 0; i < w * h; ++i) {
            c.pixels.push_back(static_cast<uint8_t>(id == -1 ? 200 : 10 * (id + 1) + i));
        }
        l.channels.push_back(c);
    }
    return l;
}

}  // namespace

TEST(PSDFileReader, PackBitsRows) {
    struct Case {
        std::vector<uint8_t> source;
        uint32_t rowLength;
        std::vector<uint8_t> expected;
    };
    // A control byte n above 0x7F repeats the next byte 257 - n times, and a smaller one copies n
    // + 1 bytes. So FE 2A gives three 2A and 01 copies two bytes. In the last case 80 09 gives 129
    // nines, then 00 05 copies the one 5; 0x80 is a run here and not a byte to skip.
    const Case cases[] = {
        {{0xFE, 0x2A, 0x01, 0x10, 0x20}, 5, {0x2A, 0x2A, 0x2A, 0x10, 0x20}},
        // A run cut at the row end, a copy cut at the end of the source.
        {{0x81, 0x07}, 4, {7, 7, 7, 7}},
        {{0x05, 1, 2}, 6, {1, 2, 0, 0, 0, 0}},
        // A lone control byte is not decoded.
        {{0x00}, 2, {0, 0}},
        {{0x80, 0x09, 0x00, 0x05}, 130, {}},
    };
    for (const Case& c : cases) {
        // The row starts at zero, so the zeros in the expected rows are bytes that the decoder had
        // no data for.
        std::vector<uint8_t> row(c.rowLength, 0);
        PSD::DecodePackBitsRow(row.data(), c.rowLength, c.source.data(),
                               static_cast<uint32_t>(c.source.size()));
        // The 130-byte case leaves expected empty and checks just the seam: index 128 is the last
        // byte of the run and index 129 the copied byte.
        if (!c.expected.empty()) {
            EXPECT_EQ(row, c.expected);
        } else {
            EXPECT_EQ(row[128], 9);
            EXPECT_EQ(row[129], 5);
        }
    }
}

TEST(PSDFileReader, SectionLengthZeroHasNoLayersAndTheMergedImageReads) {
    File f;
    f.width = 2;
    f.height = 2;
    f.writeLayerSection = false;
    // One vector for each colour plane, in the order red, green, blue; the image interleaves them
    // the other way round, as B, G, R.
    f.merged = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}};
    Opened o(f);
    ASSERT_EQ(o.result, 0);
    EXPECT_EQ(o.reader.GetLayerCount(), 0u);
    MGLMultiImage image;
    ASSERT_EQ(o.reader.ReadMergedImage(&image), 0);
    MGLImageBufferInfo info{};
    const std::vector<uint8_t> px = Pixels(image, &info);
    EXPECT_EQ(info.format, MirelGL::formatRGB);
    // 2 x 2 pixels of 4 bytes: an image without alpha still gets 32-bit pixels, and its format is
    // what tells it from one with alpha.
    ASSERT_EQ(px.size(), 16u);
    EXPECT_EQ(px[0], 9);  // blue
    EXPECT_EQ(px[1], 5);  // green
    EXPECT_EQ(px[2], 1);  // red
    // Bytes 12 to 15 are the last pixel, so 12 is the end of the blue plane and 4 the end of the
    // red one.
    EXPECT_EQ(px[12], 12);
    EXPECT_EQ(px[14], 4);
}

TEST(PSDFileReader, MergedPackBitsRgbaCopiesAlpha) {
    File f;
    f.channels = 4;
    f.width = 3;
    f.height = 1;
    f.writeLayerSection = false;
    f.mergedPackBits = true;
    f.merged = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {255, 128, 0}};
    Opened o(f);
    ASSERT_EQ(o.result, 0);
    MGLMultiImage image;
    // Layer index -1 stands for the merged image.
    ASSERT_EQ(o.reader.ReadLayerImage(&image, -1), 0);
    MGLImageBufferInfo info{};
    const std::vector<uint8_t> px = Pixels(image, &info);
    EXPECT_EQ(info.format, MirelGL::formatARGB);
    // The fourth plane goes into the alpha byte unchanged: pixel 0 takes 7, 4, 1 from the blue,
    // green and red planes and then 255.
    EXPECT_EQ(px, (std::vector<uint8_t>{7, 4, 1, 255, 8, 5, 2, 128, 9, 6, 3, 0}));
}

TEST(PSDFileReader, NegativeLayerCountAndOpacityAndSections) {
    File f;
    f.width = 4;
    f.height = 4;
    // Stores the layer count as a negative number; the reader must still report four layers.
    f.layerCountSign = -1;
    const uint8_t opacities[] = {255, 128, 127, 0};
    // The upper half of the range maps to 255 - opacity, the lower half to 256 - opacity: 128
    // gives 127, but 127 gives 129 and 0 gives 256. Full opacity is thus exactly 0 and none at all
    // exactly 256.
    const uint32_t transparencies[] = {0, 127, 129, 256};
    for (uint8_t o : opacities) {
        Layer l = RgbaLayer(0, 0, 1, 1, false);
        l.opacity = o;
        f.layers.push_back(l);
    }
    // The section type can come from either block: lnsr with "bgnd" or "lset", or lsct with type 1
    // for a group start and type 3 for a group end.
    f.layers[0].lnsr = "bgnd";
    f.layers[1].lsctLength = 12;
    f.layers[1].lsctType = 1;
    f.layers[2].lsctLength = 4;
    f.layers[2].lsctType = 3;
    f.layers[3].lnsr = "lset";
    f.merged.assign(3, std::vector<uint8_t>(16, 0));
    Opened o(f);
    ASSERT_EQ(o.result, 0);
    ASSERT_EQ(o.reader.GetLayerCount(), 4u);
    const int32_t sections[] = {PSD::sectionBackground, PSD::sectionGroupStart,
                                PSD::sectionGroupEnd, PSD::sectionGroupEnd};
    for (int32_t i = 0; i < 4; ++i) {
        PSD::LayerInfo info;
        ASSERT_EQ(o.reader.GetLayerInfo(&info, i), 0);
        EXPECT_EQ(info.nTransparency, transparencies[i]) << i;
        EXPECT_EQ(info.nSectionType, sections[i]) << i;
        EXPECT_EQ(info.nBlendMode, 0x6E6F726Du);
    }
    PSD::LayerInfo info;
    o.reader.GetLayerInfo(&info, 1);
    // The 12-byte lsct block has room for a blend mode after its type. The text is turned into a
    // number in the byte order of the file, so that the two compare equal.
    EXPECT_EQ(info.nSectionBlendMode,
              PSD::mglReadBigEndian32(reinterpret_cast<const uint8_t*>("pass")));
    // Valid indices are 0 to 3. Unlike ReadLayerImage, GetLayerInfo does not take -1 for the
    // merged image.
    EXPECT_EQ(o.reader.GetLayerInfo(&info, 4), 1);
    EXPECT_EQ(o.reader.GetLayerInfo(&info, -1), 1);
}

TEST(PSDFileReader, RgbaLayersReadRawAndPackBits) {
    for (bool packBits : {false, true}) {
        File f;
        f.width = 300;
        f.height = 3;
        // A row of 260 pixels is longer than one PackBits run or copy can cover, so the packed
        // variant needs several of them in a row.
        f.layers.push_back(RgbaLayer(1, 5, 2, 260, packBits));
        f.merged.assign(3, std::vector<uint8_t>(900, 0));
        Opened o(f);
        ASSERT_EQ(o.result, 0);
        MGLMultiImage image;
        ASSERT_EQ(o.reader.ReadLayerImage(&image, 0), 0);
        MGLImageBufferInfo info{};
        const std::vector<uint8_t> px = Pixels(image, &info);
        EXPECT_EQ(info.format, 0xC000001u);
        EXPECT_EQ(info.width, 260);
        EXPECT_EQ(info.height, 2);
        for (int32_t i = 0; i < 520; ++i) {
            // The cast repeats the wrap at 256 that RgbaLayer applied: i runs to 519, past the
            // range of a byte.
            ASSERT_EQ(px[i * 4 + 0], static_cast<uint8_t>(30 + i)) << i;
            ASSERT_EQ(px[i * 4 + 1], static_cast<uint8_t>(20 + i)) << i;
            ASSERT_EQ(px[i * 4 + 2], static_cast<uint8_t>(10 + i)) << i;
            ASSERT_EQ(px[i * 4 + 3], 200) << i;
        }
        PSD::LayerInfo li;
        o.reader.GetLayerInfo(&li, 0);
        EXPECT_EQ(li.x, 5);
        EXPECT_EQ(li.y, 1);
        // The layer has no mask, and its mask rectangle then equals the layer's own.
        EXPECT_EQ(li.xMask, 5);
        EXPECT_EQ(li.nMaskWidth, 260);
    }
}

TEST(PSDFileReader, GrayscaleLayerWithTransparencyBecomesThirtyTwoBit) {
    File f;
    f.mode = 1;
    f.channels = 1;
    f.width = 2;
    f.height = 1;
    Layer l;
    l.right = 2;
    l.bottom = 1;
    // One channel is raw and the other PackBits, so the compression has to be read for each
    // channel on its own.
    l.channels = {Channel{-1, {255, 64}, 2, false, {}}, Channel{0, {100, 50}, 2, true, {}}};
    f.layers.push_back(l);
    f.merged = {{0, 0}};
    Opened o(f);
    ASSERT_EQ(o.result, 0);
    MGLMultiImage image;
    ASSERT_EQ(o.reader.ReadLayerImage(&image, 0), 0);
    MGLImageBufferInfo info{};
    // An 8-bit gray pixel has no room for alpha, so the gray value is repeated in the three colour
    // bytes and the transparency becomes the fourth.
    EXPECT_EQ(Pixels(image, &info), (std::vector<uint8_t>{100, 100, 100, 255, 50, 50, 50, 64}));
    EXPECT_EQ(info.depth, 32u);
    EXPECT_EQ(info.format, 0xC000001u);
}

TEST(PSDFileReader, SixteenBitRgbIsRefusedSixteenBitGrayReadsAsBytes) {
    File f;
    f.depth = 16;
    f.width = 2;
    f.height = 1;
    f.writeLayerSection = false;
    // Two bytes per sample: four bytes in a plane make the two pixels of the row.
    f.merged = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}};
    {
        Opened o(f);
        // The depth doesn't stop Open; it is the reading of the image that refuses 16-bit RGB.
        ASSERT_EQ(o.result, 0);
        MGLMultiImage image;
        EXPECT_EQ(o.reader.ReadMergedImage(&image), 1);
    }
    f.mode = 1;
    f.channels = 1;
    f.merged = {{0x12, 0x34, 0x56, 0x78}};
    Opened o(f);
    ASSERT_EQ(o.result, 0);
    MGLMultiImage image;
    ASSERT_EQ(o.reader.ReadMergedImage(&image), 0);
    MGLImageBufferInfo info{};
    EXPECT_EQ(Pixels(image, &info), (std::vector<uint8_t>{0x12, 0x34}));
    EXPECT_EQ(info.format, MirelGL::formatGray);
}

TEST(PSDFileReader, NamesFromShiftJisAndUnicodeBlocks) {
    File f;
    f.layers.push_back(RgbaLayer(0, 0, 1, 1, false));
    f.layers[0].name = "\x83\x8C\x83\x43\x83\x84";  // katakana "reiya" in Shift-JIS
    f.layers.push_back(RgbaLayer(0, 0, 1, 1, false));
    f.layers[1].name = "ascii";
    // When a layer has both names, the Unicode block wins over the plain one.
    f.layers[1].unicode = {u'\u65E5', u'\u672C', u'A'};
    f.layers.push_back(RgbaLayer(0, 0, 1, 1, false));
    f.layers[2].unicode = {u'x', u'y'};
    f.layers[2].luniCount = 1000000;  // bounded by its block
    f.merged.assign(3, std::vector<uint8_t>(1, 0));
    Opened o(f);
    ASSERT_EQ(o.result, 0);
    // One info serves the three layers, so each call must replace the former name and not add to
    // it.
    PSD::LayerInfo info;
    o.reader.GetLayerInfo(&info, 0);
    EXPECT_EQ(std::u16string(info.strName.GetText()), u"\u30EC\u30A4\u30E4");
    o.reader.GetLayerInfo(&info, 1);
    EXPECT_EQ(std::u16string(info.strName.GetText()), u"\u65E5\u672CA");
    o.reader.GetLayerInfo(&info, 2);
    // The stated count of 1000000 is cut to the two characters that the block holds.
    EXPECT_EQ(std::u16string(info.strName.GetText()), u"xy");
}

TEST(PSDFileReader, IndexedImagesTakeThePalette) {
    File f;
    f.mode = 2;
    f.channels = 1;
    f.width = 2;
    f.height = 1;
    // The palette is stored by colour, not by entry: 256 reds, then 256 greens, then 256 blues.
    // Entry 3 is therefore spread over the bytes 3, 259 and 515.
    f.colorData.assign(768, 0);
    f.colorData[3] = 0x11;        // red of entry 3
    f.colorData[256 + 3] = 0x22;  // green
    f.colorData[512 + 3] = 0x33;  // blue
    f.writeLayerSection = false;
    f.merged = {{3, 0}};
    Opened o(f);
    ASSERT_EQ(o.result, 0);
    MGLMultiImage image;
    ASSERT_EQ(o.reader.ReadMergedImage(&image), 0);
    MGLImageBufferInfo info{};
    // The pixels stay palette indices; colours are found through the palette table alone.
    EXPECT_EQ(Pixels(image, &info), (std::vector<uint8_t>{3, 0}));
    EXPECT_EQ(info.format, 0x5000001u);
    uint32_t palette[256] = {};
    ASSERT_EQ(image.GetPaletteTable(palette, 256), 256u);
    // The reader puts the three bytes together as 0xAARRGGBB and makes the entry opaque.
    EXPECT_EQ(palette[3], 0xFF112233u);
    EXPECT_EQ(o.reader.GetColorModeData().size(), 768u);
}

TEST(PSDFileReader, UserMaskMultipliesInsideAndClearsOutside) {
    File f;
    f.width = 4;
    f.height = 1;
    Layer l = RgbaLayer(0, 0, 1, 4, false);
    // Mask rectangle: top 0, left 1, bottom 1, right 6 (cut at the layer's
    // right edge), default colour 0.
    for (uint32_t v : {0u, 1u, 1u, 6u}) {
        Put32(l.mask, v);
    }
    // The first of these bytes is the default colour, which applies outside the mask rectangle.
    l.mask.push_back(0);
    l.mask.push_back(0);
    l.mask.push_back(0);
    l.mask.push_back(0);
    // Channel -2 is the user mask. Its row is 5 wide, from x = 1 to 5, but the layer ends after x
    // = 3, so the two nines must have no effect.
    l.channels.push_back(Channel{-2, {255, 127, 0, 9, 9}, 5, false, {}});
    f.layers.push_back(l);
    f.merged.assign(3, std::vector<uint8_t>(4, 0));
    Opened o(f);
    ASSERT_EQ(o.result, 0);
    MGLMultiImage image;
    ASSERT_EQ(o.reader.ReadLayerImage(&image, 0), 0);
    MGLImageBufferInfo info{};
    const std::vector<uint8_t> px = Pixels(image, &info);
    // Index 4 * x + 3 is the alpha of pixel x. Mask value m scales alpha by (m + 1) / 256, so 255
    // leaves 200 as it is and 127 halves it to 100.
    EXPECT_EQ(px[3], 0);                  // outside the mask
    EXPECT_EQ(px[7], 200);                // 200 * 256 >> 8
    EXPECT_EQ(px[11], (200 * 128) >> 8);  // 100
    EXPECT_EQ(px[15], 0);                 // mask value 0
}

// Lengths and sizes that run past their section or the file, and rectangles
// beyond the reader's limits: Open or ReadLayerImage gives 1 and reads
// nothing outside the data.
TEST(PSDFileReader, BrokenLengthsAreRefused) {
    // Each case damages one thing in a sound file. The edit is a plain function pointer, so its
    // lambda can't capture anything.
    struct Case {
        const char* name;
        void (*edit)(File&);
        int open;
        int layer;  // ReadLayerImage of layer 0 when open succeeds
    };
    // The first case is the control: it shows that the unedited file reads, so a refusal in the
    // others comes from their edit. Where open is 1, the layer value isn't used.
    const Case cases[] = {
        {"sound file", [](File&) {}, 0, 0},
        {"colour data past the file", [](File& f) { f.colorLengthOverride = 0x7FFFFFFF; }, 1, 0},
        {"resources past the file", [](File& f) { f.resourceLengthOverride = 0xFFFFFFF0; }, 1, 0},
        {"section past the file", [](File& f) { f.sectionLengthOverride = 0x10000000; }, 1, 0},
        {"extra data past the section", [](File& f) { f.layers[0].extraOverride = 0x7FFFFFF0; }, 1,
         0},
        {"channel data past the section",
         [](File& f) { f.layers[0].channels[1].lengthOverride = 0xFFFFFFF0; }, 1, 0},
        {"mask data past the extra data", [](File& f) { f.layers[0].extraOverride = 3; }, 1, 0},
        {"too many channels",
         [](File& f) {
             // Added to the four channels the layer already has, this makes 25.
             for (int i = 0; i < 21; ++i)
                 f.layers[0].channels.push_back(f.layers[0].channels[0]);
         },
         1, 0},
        {"negative width", [](File& f) { f.layers[0].right = -5; }, 0, 1},
        {"side above 30000", [](File& f) { f.layers[0].bottom = 30001; }, 0, 1},
        {"wrapping rectangle",
         [](File& f) {
             // The height is 2^32 - 1, which would wrap to -1 in 32 bits.
             f.layers[0].top = INT32_MIN;
             f.layers[0].bottom = INT32_MAX;
         },
         0, 1},
        {"PackBits counts past the channel",
         [](File& f) { f.layers[0].channels[0].lengthOverride = 4; }, 0, 1},
        {"raw channel shorter than its rows",
         [](File& f) {
             // Leaves 7 of the 8 bytes that two raw rows of 4 need.
             f.layers[0].channels[0].pixels.pop_back();
             f.layers[0].channels[0].packBits = false;
         },
         0, 1},
        {"channel shorter than its compression word",
         [](File& f) { f.layers[0].channels[0].lengthOverride = 1; }, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new File for each case, so that an edit doesn't carry over into the next one.
        File f;
        f.width = 4;
        f.height = 2;
        f.layers.push_back(RgbaLayer(0, 0, 2, 4, true));
        // A second layer puts more channel data behind that of layer 0, so the file doesn't end
        // where layer 0 does.
        f.layers.push_back(RgbaLayer(0, 0, 1, 1, false));
        f.merged.assign(3, std::vector<uint8_t>(8, 0));
        c.edit(f);
        Opened o(f);
        EXPECT_EQ(o.result, c.open);
        if (o.result == 0) {
            MGLMultiImage image;
            EXPECT_EQ(o.reader.ReadLayerImage(&image, 0), c.layer);
        }
    }
}

TEST(PSDFileReader, EmptyRectanglesReadAsNoImageAndOtherRejections) {
    File f;
    f.width = 2;
    f.height = 1;
    Layer group;  // a group marker: empty rectangle, channels of 2 bytes each
    group.lsctLength = 12;
    for (int16_t id : {-1, 0, 1, 2}) {
        group.channels.push_back(Channel{id, {}, 0, false, {}});
    }
    f.layers.push_back(group);
    f.merged.assign(3, std::vector<uint8_t>(2, 0));
    Opened o(f);
    ASSERT_EQ(o.result, 0);
    MGLMultiImage image;
    // An empty rectangle is no error: the call succeeds and leaves the image without a size.
    EXPECT_EQ(o.reader.ReadLayerImage(&image, 0), 0);
    EXPECT_EQ(image.GetImageWidth(), 0);
    EXPECT_EQ(o.reader.ReadLayerImage(&image, 1), 1);
    // -1 would be the merged image; -2 is no index at all.
    EXPECT_EQ(o.reader.ReadLayerImage(&image, -2), 1);

    std::vector<uint8_t> bytes = Write(f);
    // Breaks the signature alone, with the rest of the file intact.
    bytes[0] = 'X';
    EXPECT_EQ(Opened(bytes).result, 1);
    // Cuts the file inside its 26-byte header. The first byte is put right again, so the missing
    // data is the one reason left to refuse it.
    bytes.resize(20);
    bytes[0] = '8';
    EXPECT_EQ(Opened(bytes).result, 1);

    // A reader on which Open was never called must give an error instead of using a stream it
    // doesn't have.
    PSD::FileReader closed;
    EXPECT_EQ(closed.ReadLayerImage(&image, 0), 1);
    EXPECT_EQ(closed.ReadMergedImage(&image), 1);
}

// Files that ImageMagick wrote (raw and PackBits), read against what
// psd-tools reads from them (data/make_data.sh makes both).
TEST(PSDFileReader, ImageMagickFilesMatchPsdTools) {
    for (const char* stem : {"im_rle", "im_raw"}) {
        SCOPED_TRACE(stem);
        const std::string base = std::string(QGX_TEST_DATA_DIR) + "/common/image/psd/data/";
        std::ifstream psd(base + stem + ".psd", std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(psd)),
                                   std::istreambuf_iterator<char>());
        // Stops here when the data file is missing, before the failure could look like a parsing
        // error.
        ASSERT_FALSE(bytes.empty());
        Opened o(bytes);
        ASSERT_EQ(o.result, 0);
        std::ifstream ref(base + stem + ".ref");
        std::string line;
        // Counts the layer lines, which must stand in the reader's order of layers.
        int32_t iLayer = 0;
        while (std::getline(ref, line)) {
            std::istringstream in(line);
            std::string kind;
            in >> kind;
            // Two hex digits make one byte: "0aff" gives 10 and 255. A single digit left at the
            // end is ignored.
            auto toBytes = [](const std::string& hex) {
                std::vector<uint8_t> v;
                for (size_t i = 0; i + 1 < hex.size(); i += 2) {
                    v.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
                }
                return v;
            };
            // Our 32-bit pixels are B, G, R, A in memory.
            auto toRgba = [](const std::vector<uint8_t>& bgra) {
                // Swaps red and blue, since the reference lists R, G, B, A.
                std::vector<uint8_t> v(bgra.size());
                for (size_t i = 0; i + 3 < bgra.size(); i += 4) {
                    v[i] = bgra[i + 2];
                    v[i + 1] = bgra[i + 1];
                    v[i + 2] = bgra[i];
                    v[i + 3] = bgra[i + 3];
                }
                return v;
            };
            MGLMultiImage image;
            MGLImageBufferInfo info{};
            // Fields are split at white space, so a layer name in the reference can't contain a
            // space.
            if (kind == "layer") {
                std::string name, hex;
                int32_t x0, y0, x1, y1, opacity;
                in >> name >> x0 >> y0 >> x1 >> y1 >> opacity >> hex;
                PSD::LayerInfo li;
                ASSERT_EQ(o.reader.GetLayerInfo(&li, iLayer), 0);
                // Widens the name one char at a time, which is right for ASCII names.
                EXPECT_EQ(std::u16string(li.strName.GetText()),
                          std::u16string(name.begin(), name.end()));
                EXPECT_EQ(li.x, x0);
                EXPECT_EQ(li.y, y0);
                // x1 and y1 lie one past the last pixel, so the plain difference is the size.
                EXPECT_EQ(li.nWidth, x1 - x0);
                EXPECT_EQ(li.nHeight, y1 - y0);
                // This form fits opacities from 128 up; smaller ones map to 256 - opacity.
                EXPECT_EQ(li.nTransparency, 255u - static_cast<uint32_t>(opacity));
                ASSERT_EQ(o.reader.ReadLayerImage(&image, iLayer), 0);
                EXPECT_EQ(toRgba(Pixels(image, &info)), toBytes(hex)) << name;
                ++iLayer;
            } else {
                std::string hex;
                int32_t w, h;
                in >> w >> h >> hex;
                ASSERT_EQ(o.reader.ReadMergedImage(&image), 0);
                EXPECT_EQ(toRgba(Pixels(image, &info)), toBytes(hex));
                // info is filled by the call of Pixels above, so the size can be checked only
                // after it.
                EXPECT_EQ(info.width, w);
                EXPECT_EQ(info.height, h);
            }
        }
        // Catches reference lines that are missing: without this check, layers that the reference
        // doesn't list would pass unnoticed.
        EXPECT_EQ(static_cast<uint32_t>(iLayer), o.reader.GetLayerCount());
    }
}

namespace {

// A 30000 x 30000 layer whose only channel is a user mask with no rows
// (default colour 0): nothing in the file backs the layer's pixels. 144
// bytes; also a seed of the reader's and the composition's fuzz targets.
File MaskOnlyLayerFile() {
    File f;
    f.channels = 4;
    Layer l;
    // 30000 is the longest side that the reader accepts, so a refusal can't be put down to the
    // side limit and must come from the missing data.
    l.bottom = 30000;
    l.right = 30000;
    l.name = "mask without any row";
    for (int i = 0; i < 20; ++i) {
        l.mask.push_back(0);  // rectangle 0,0,0,0; default colour 0; flags 0
    }
    l.channels.push_back(Channel{-2, {}, 0, false, {}});
    f.layers.push_back(l);
    // Four planes of one byte, to go with channels = 4.
    f.merged.assign(4, std::vector<uint8_t>(1, 0));
    return f;
}

}  // namespace

// A layer's pixels are bounded by its data: a layer that no channel covers
// is refused before its image is made; a mask that covers the layer backs it.
TEST(PSDFileReader, LayerPixelsAreBoundedByTheirData) {
    const std::vector<uint8_t> bytes = Write(MaskOnlyLayerFile());
    EXPECT_EQ(bytes.size(), 144u);
    // The same bytes are kept in data/ and as a fuzz seed.
    std::ifstream kept(
        std::string(QGX_TEST_DATA_DIR) + "/common/image/psd/data/mask_only_layer.psd",
        std::ios::binary);
    // Ties the kept file to the writer: when Write or MaskOnlyLayerFile changes its output, the
    // file in data/ has to be made again.
    EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(kept),
                                   std::istreambuf_iterator<char>()),
              bytes);
    Opened o(bytes);
    ASSERT_EQ(o.result, 0);
    PSD::LayerInfo info;
    ASSERT_EQ(o.reader.GetLayerInfo(&info, 0), 0);
    EXPECT_EQ(info.nWidth, 30000);
    // The mask has a rectangle of its own, though an empty one, so the layer's rectangle doesn't
    // take its place.
    EXPECT_EQ(info.nMaskHeight, 0);
    MGLMultiImage image;
    EXPECT_EQ(o.reader.ReadLayerImage(&image, 0), 1);
    // No buffer may have been made for the 900000000 pixels before the refusal.
    EXPECT_EQ(image.GetImageBuffer(), nullptr);

    // The mask rows cut short of the layer's bottom or right edge do not
    // cover it either; a mask over the whole layer does.
    struct Case {
        uint32_t bottom, right;
        int result;
    };
    // For a layer 3 wide and 2 high: an exact fit, one row short, one column short, and one larger
    // both ways. The mask starts at (0, 0), so bottom and right are also its height and width.
    for (const Case& c : {Case{2, 3, 0}, Case{1, 3, 1}, Case{2, 2, 1}, Case{3, 4, 0}}) {
        SCOPED_TRACE(testing::Message() << c.bottom << " " << c.right);
        File f;
        f.channels = 4;
        f.width = 3;
        f.height = 2;
        Layer l;
        l.bottom = 2;
        l.right = 3;
        // The rectangle is stored as top, left, bottom, right.
        for (uint32_t v : {0u, 0u, c.bottom, c.right}) {
            Put32(l.mask, v);
        }
        // The default colour is 255 here, and still it doesn't stand in for the pixels that the
        // mask leaves uncovered.
        l.mask.insert(l.mask.end(), {255, 0, 0, 0});
        l.channels.push_back(Channel{
            -2, std::vector<uint8_t>(size_t{c.bottom} * c.right, 77), int32_t(c.right), true, {}});
        f.layers.push_back(l);
        f.merged.assign(4, std::vector<uint8_t>(6, 0));
        Opened m(f);
        ASSERT_EQ(m.result, 0);
        MGLMultiImage layer;
        ASSERT_EQ(m.reader.ReadLayerImage(&layer, 0), c.result);
        if (c.result == 0) {
            MGLImageBufferInfo li{};
            const std::vector<uint8_t> px = Pixels(layer, &li);
            ASSERT_EQ(li.width, 3);
            EXPECT_EQ(px[0], 77);  // gray layer: the mask is its one byte
            // Index 5 is the last of the 3 x 2 one-byte pixels.
            EXPECT_EQ(px[5], 77);
        }
    }
}

// Two PackBits bytes fill up to 129 bytes of a row (0x80 repeats 129 times):
// a row of 129 coded 80 2A reads in a layer and in the merged image; a row
// of 130 cannot be filled by them and is refused.
TEST(PSDFileReader, OneRunFillsARowOf129) {
    for (uint32_t width : {129u, 130u}) {
        SCOPED_TRACE(width);
        const int expected = width == 129 ? 0 : 1;
        File f;
        f.channels = 1;
        f.mode = 1;
        f.width = width;
        Layer l;
        l.bottom = 1;
        l.right = static_cast<int32_t>(width);
        // Lists the channel without pixels, because channelBytes gives its coded bytes as they are
        // to be stored.
        l.channels.push_back(Channel{0, {}, 0, false, {}});
        // 0, 1 is the compression word for PackBits and 0, 2 the byte count of the single row; the
        // run itself is 80 2A.
        l.channelBytes = {{0, 1, 0, 2, 0x80, 0x2A}};  // PackBits, 1 row of 2 bytes
        f.layers.push_back(l);
        // The merged image gets the same coding, as it has one row and one channel too.
        f.mergedBytes = {0, 1, 0, 2, 0x80, 0x2A};
        Opened o(f);
        // Open succeeds for both widths; the row that can't be filled is found when the image is
        // read.
        ASSERT_EQ(o.result, 0);
        // Layer 0 first, then -1 for the merged image: both must treat the run alike.
        for (int32_t i : {0, -1}) {
            MGLMultiImage image;
            ASSERT_EQ(o.reader.ReadLayerImage(&image, i), expected) << i;
            if (expected == 0) {
                MGLImageBufferInfo info{};
                EXPECT_EQ(Pixels(image, &info), std::vector<uint8_t>(129, 0x2A)) << i;
            }
        }
    }
}
