/*
 * Tests VM image objects, mostly through natives called by name on an ImageRig and partly on the
 * C++ object itself. A native's arguments and records go into VM memory through Alloc and Host.
 * The call hands back a text, and its result is in R0; a failed load or read still gives the text
 * "<null>", so text and R0 are checked separately. The later tests run natives on threads with a
 * Context of their own, and use a memory scope, a FIFO or a gate to hold one at a known point
 * while the image is replaced or released.
 */
#include "common/vm_bindings/image/vcs_image_object.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/image/mgl_codec_registry.h"
#include "common/image/mgl_pixel_functions.h"
#include "common/vm/vcs_context.h"
#include "common/vm/vm_test_support.h"
#include "common/vm_bindings/image/image_bindings_test_support.h"
#include "common/vm_bindings/system/vcs_file_object.h"
#include "support/temp_directory.h"

using namespace VCSMirel2;
using ImageBindingsTest::ImageRig;
using ImageBindingsTest::InfoOf;
using MirelGL::MGLImageBufferInfo;

namespace {

// Each byte becomes one UTF-16 unit without decoding, so the text has to be ASCII.
std::u16string ImageTestWide(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

// A PNG file of a w x h ARGB picture whose pixel (x, y) is 0xFF000000 |
// (x << 8) | y, written by the host's encoder.
void ImageTestWritePng(const std::string& path, int32_t w, int32_t h) {
    // A failing ASSERT leaves this helper alone: the failure is recorded, but the calling test
    // goes on.
    MirelGL::MGLMultiImage image;
    ASSERT_EQ(image.CreateImage(w, h, MirelGL::formatARGB, 32, 0, 1, 0), 0);
    MGLImageBufferInfo info{};
    auto* p = static_cast<uint8_t*>(image.LockBuffer(&info, MirelGL::lockWrite, nullptr));
    ASSERT_NE(p, nullptr);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            const uint32_t v = 0xFF000000u | uint32_t(x) << 8 | uint32_t(y);
            // Rows are pitchLine bytes apart, which may be more than w * 4. Pixel (2, 1) has the
            // value 0xFF000201 and goes to byte pitchLine + 8.
            std::memcpy(p + y * info.pitchLine + x * 4, &v, 4);
        }
    }
    image.UnlockBuffer(MirelGL::lockWrite);
    ASSERT_EQ(image.SaveImage(ImageTestWide(path).c_str(), u"image/png", 100), 0);
}

// A decoder of the tests: it takes one extension and one MIME type, writes
// its name into the log for every attempt and fails.
class LoggingDecoder : public MirelGL::MGLImageDecoderInterface {
public:
    // The log is borrowed, so it has to outlive the decoder's stay in the decoder array.
    LoggingDecoder(const char16_t* pwszName, std::vector<std::u16string>* pLog)
        : m_name(pwszName), m_pLog(pLog) {}
    bool IsLoadableFileExtension(const char16_t* p) override {
        // Both test decoders take the same extension, so the one that was added first wins the
        // search by extension.
        return p != nullptr && std::u16string(p) == u"fake";
    }
    bool IsLoadableMIMEType(const char16_t* p) override {
        // The type contains the decoder's name, so a search by type can pick the second decoder
        // where the extension picks the first.
        return p != nullptr && std::u16string(p) == u"image/x-" + m_name;
    }
    int DecodeImage(MirelGL::MGLImageObject*, SSystem::SFileInterface*, uint32_t) override {
        m_pLog->push_back(m_name);
        // A result other than 0 is a failure, which sends the loader on to its next choice.
        return 1;
    }

private:
    std::u16string m_name;
    std::vector<std::u16string>* m_pLog;
};

}  // namespace

TEST(VcsImageObject, NewImageHasNoBufferMemoryAndCreateBufferGivesIt) {
    ImageRig rig;
    const uint64_t hImage = rig.NewImage();
    BUFFER_INFO info{};
    // GetBufferInfo answers 0 for "no memory" and 1 for "memory described". Without a buffer the
    // handle must not map even a single byte.
    EXPECT_EQ(rig.Image(hImage)->GetBufferInfo(info), 0);
    EXPECT_EQ(rig.Host(hImage, 1), nullptr);

    const uint64_t hFilled = rig.NewImageWithBuffer(InfoOf(MirelGL::formatARGB, 32, 7, 5));
    VCSImageObject* pImage = rig.Image(hFilled);
    EXPECT_EQ(pImage->GetSourceKind(), uint32_t(VCSImageObject::sourceBuffer));
    ASSERT_EQ(pImage->GetBufferInfo(info), 1);
    EXPECT_EQ(info.m_nBase, 0u);
    // The size counts whole rows with their padding: pitchLine times the 5 rows, not 7 * 4 * 5.
    EXPECT_EQ(info.m_nSize, uint32_t(pImage->GetImageBuffer()->pitchLine * 5));
    // The VM sees the image's own pixels at this address, not a copy of them.
    EXPECT_EQ(info.m_pHost, pImage->GetImageBuffer()->pImage);
}

TEST(VcsImageObject, LockBufferPointerAddressesThePixelsThroughTheHandle) {
    ImageRig rig;
    const uint64_t hImage = rig.NewImageWithBuffer(InfoOf(MirelGL::formatARGB, 32, 8, 4));
    VCSImageObject* pImage = rig.Image(hImage);
    const int32_t nPitch = pImage->GetImageBuffer()->pitchLine;
    // The description record is copied as 40 bytes and the rectangle as 16, here and in the later
    // tests.
    const uint64_t pInfo = rig.Alloc(40);
    const uint64_t pRect = rig.Alloc(16);
    struct Case {
        MirelGL::MGLRect rect;
        bool bRect;
        uint32_t nOffset;
    };
    // The offset is y * pitchLine + x * 4. Rectangle (2, 1) gives pitch + 8, and the last pixel
    // (7, 3) gives 3 * pitch + 28. Without a rectangle the pointer is the start of the buffer.
    const Case cases[] = {
        {{0, 0, 0, 0}, false, 0},
        {{2, 1, 3, 2}, true, uint32_t(nPitch + 8)},
        {{7, 3, 1, 1}, true, uint32_t(3 * nPitch + 28)},
    };
    for (const Case& c : cases) {
        std::memcpy(rig.Host(pRect, 16), &c.rect, 16);
        ASSERT_EQ(rig.Call(u"MirelGL::Image::LockBuffer",
                           {hImage, pInfo, MirelGL::lockReadWrite, c.bRect ? pRect : 0}),
                  u"<null>");
        const uint64_t p = rig.R0();
        // A VM pointer carries the handle in its upper 32 bits and the byte offset in its lower 32
        // bits.
        EXPECT_EQ(p >> 32, hImage >> 32);
        EXPECT_EQ(uint32_t(p), c.nOffset);
        EXPECT_EQ(rig.Host(p, 4), pImage->GetImageBuffer()->pImage + c.nOffset);
        MGLImageBufferInfo info;
        std::memcpy(&info, rig.Host(pInfo, 40), 40);
        // Locking a rectangle still reports the line pitch of the whole buffer, so the caller can
        // step from row to row.
        EXPECT_EQ(info.pitchLine, nPitch);
        ASSERT_EQ(rig.Call(u"MirelGL::Image::UnlockBuffer", {hImage, MirelGL::lockReadWrite}),
                  u"<null>");
    }
    // The whole buffer maps through the handle; one byte more does not.
    const uint64_t pBase = hImage & 0xFFFFFFFF00000000ull;
    // The 4 rows take pitch * 4 bytes from offset 0. The third check starts at offset 1 with the
    // full length and so ends one byte too far.
    EXPECT_NE(rig.Host(pBase, uint32_t(nPitch * 4)), nullptr);
    EXPECT_EQ(rig.Host(pBase, uint32_t(nPitch * 4 + 1)), nullptr);
    EXPECT_EQ(rig.Host(pBase + 1, uint32_t(nPitch * 4)), nullptr);
}

TEST(VcsImageObject, BufferMemoryThatDoesNotFit32BitsIsNone) {
    VCSImageObject image;
    MirelGL::MGLImageBuffer record;
    MirelGL::mglInitEmptyImageBuffer(&record);
    uint8_t pixel[4] = {};
    // The record claims far more memory than these four bytes in some cases, so the test relies on
    // sizes being calculated without reading the pixels.
    record.pImage = pixel;
    record.width = 1;
    record.pitchPixel = 4;
    struct Case {
        int32_t nPitch, nHeight;
        int nHas;
    };
    // 0x7FFFFFF0 * 3 is 0x17FFFFFD0. Cut to 32 bits it would be 0x7FFFFFD0 and look like a usable
    // size, so the product has to be formed in more than 32 bits before it is judged.
    const Case cases[] = {
        {4, 1, 1},
        {0x10000, 0x10000, 0},  // 2^32 bytes
        {0x7FFFFFF0, 3, 0},
        {-4, 1, 0},  // rows upwards: no memory
    };
    for (const Case& c : cases) {
        record.pitchLine = c.nPitch;
        record.height = c.nHeight;
        image.BorrowImageBuffer(&record);
        BUFFER_INFO info{};
        EXPECT_EQ(image.GetBufferInfo(info), c.nHas) << c.nPitch << " x " << c.nHeight;
    }
    // The image was declared first and is destroyed last, after the record and the pixel. The
    // borrowed record is taken away here so that the image's destructor does not find a dead one.
    image.BorrowImageBuffer(nullptr);
}

TEST(VcsImageObject, ErrorTextsNameTheirMethod) {
    ImageRig rig;
    const uint64_t hImage = rig.NewImageWithBuffer(InfoOf(MirelGL::formatARGB, 32, 4, 4));
    // The upper half is still the image's valid handle, so the object is found and it is the range
    // check that fails.
    const uint64_t pBad = (hImage & 0xFFFFFFFF00000000ull) + 0x100000;  // past the pixels
    struct Case {
        const char16_t* pwszName;
        std::vector<uint64_t> args;
        const char16_t* pwszText;
    };
    // A handle of 0 gives the "this pointer" text, a bad address the "pointer" text. LoadImage
    // reports itself as LoadImageA. ReadImage is given the image's own handle where a file object
    // belongs, which gives the "object pointer" text.
    const Case cases[] = {
        {u"MirelGL::Image::GetFrameCount", {0}, u"invalid this pointer at Image::GetFrameCount"},
        {u"MirelGL::Image::LoadImage", {0, 0, 0, 0}, u"invalid this pointer at Image::LoadImageA"},
        {u"MirelGL::Image::LoadImage",
         {hImage, pBad, 0, 0},
         u"invalid pointer for Image::LoadImageA"},
        {u"MirelGL::Image::GetImageInfo",
         {hImage, pBad},
         u"invalid pointer for Image::GetImageInfo"},
        {u"MirelGL::Image::LockBuffer",
         {hImage, pBad, 1, 0},
         u"invalid pointer for Image::LockBuffer"},
        {u"MirelGL::Image::GetSequenceTable",
         {hImage, pBad, 1},
         u"invalid pointer for Image::GetSequenceTable"},
        {u"MirelGL::Image::SetPaletteTable",
         {hImage, pBad, 2},
         u"invalid pointer for Image::SetPaletteTable"},
        {u"MirelGL::Image::CreateBuffer",
         {hImage, pBad, 0, 1, 0},
         u"invalid pointer for Image::CreateBuffer"},
        {u"MirelGL::Image::NewAnimationReference",
         {hImage, pBad, 1},
         u"invalid pointer for Image::NewAnimationReference"},
        {u"MirelGL::Image::ReadImage",
         {hImage, hImage, 0, 0},
         u"invalid object pointer at Image::ReadImage"},
        {u"MirelGL::Image::NormalizeFormat",
         {0, 0, 0, 0, 0},
         u"invalid this pointer at Image::NormalizeFormat"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rig.Call(c.pwszName, c.args), c.pwszText);
    }
}

TEST(VcsImageObject, TablesWithCountZeroPassNullWhateverThePointer) {
    ImageRig rig;
    // The third argument of the rig's helper is the frame count, so the image has 3 frames and the
    // sequence below has one entry for each.
    const uint64_t hImage = rig.NewImageWithBuffer(InfoOf(MirelGL::formatARGB, 32, 4, 4), 3);
    const uint64_t pTable = rig.Alloc(12);
    const int32_t sequence[3] = {2, 0, 1};
    std::memcpy(rig.Host(pTable, 12), sequence, 12);
    ASSERT_EQ(rig.Call(u"MirelGL::Image::SetSequenceTable", {hImage, pTable, 3}), u"<null>");
    const uint64_t pBad = 0x5A00FFFF00000000ull;
    // A value the native would not return, so that the 0 below shows that R0 was written.
    rig.R0() = 77;
    EXPECT_EQ(rig.Call(u"MirelGL::Image::GetSequenceTable", {hImage, pBad, 0}), u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    // Exactly four 32-bit entries fit. Asking for 4 is allowed by the block, and the result 3
    // tells how many entries the table really holds.
    const uint64_t pOut = rig.ExactBlock(16);
    EXPECT_EQ(rig.Call(u"MirelGL::Image::GetSequenceTable", {hImage, pOut, 4}), u"<null>");
    EXPECT_EQ(rig.R0(), 3u);
    EXPECT_EQ(std::memcmp(rig.Host(pOut, 12), sequence, 12), 0);
    // A count whose bytes pass the block fails; a negative count never maps.
    EXPECT_EQ(rig.Call(u"MirelGL::Image::GetSequenceTable", {hImage, pOut, 5}),
              u"invalid pointer for Image::GetSequenceTable");
    // Read as a signed 32-bit number this count is -1.
    EXPECT_EQ(rig.Call(u"MirelGL::Image::SetSequenceTable", {hImage, pOut, 0xFFFFFFFF}),
              u"invalid pointer for Image::SetSequenceTable");
    // The palette getter follows the same rule: with a count of 0 the bad pointer is no error.
    EXPECT_EQ(rig.Call(u"MirelGL::Image::GetPaletteTable", {hImage, pBad, 0}), u"<null>");
}

TEST(VcsImageObject, ReadFrameBufferMapsTheWholeFrame) {
    ImageRig rig;
    const uint64_t hImage = rig.NewImageWithBuffer(InfoOf(MirelGL::formatARGB, 32, 4, 3));
    // Fill the frame with a pattern through the locked VM pointer.
    const uint64_t pInfo = rig.Alloc(40);
    ASSERT_EQ(rig.Call(u"MirelGL::Image::LockBuffer", {hImage, pInfo, MirelGL::lockWrite, 0}),
              u"<null>");
    const uint64_t pPixels = rig.R0();
    // The 48 bytes are 3 rows of 4 pixels at 4 bytes each, without padding.
    auto* pHost = static_cast<uint8_t*>(rig.Host(pPixels, 48));
    ASSERT_NE(pHost, nullptr);
    for (int i = 0; i < 48; ++i) {
        // Because 7 is odd, the 48 values stay different from each other even where they wrap at
        // 256, so a shifted or swapped row shows in the comparison.
        pHost[i] = uint8_t(i * 7);
    }
    rig.Call(u"MirelGL::Image::UnlockBuffer", {hImage, MirelGL::lockWrite});

    MGLImageBufferInfo want = InfoOf(MirelGL::formatARGB, 32, 4, 3);
    // The caller's layout has to give its pitches, as they decide how many bytes of the target are
    // mapped: 16 * 3 = 48.
    want.pitchPixel = 4;
    want.pitchLine = 16;
    std::memcpy(rig.Host(pInfo, 40), &want, 40);
    // R0 is set to 9 so that the 1 below must come from the call. A null target passes the pointer
    // check, and the failure is told by the result rather than by a text.
    rig.R0() = 9;
    EXPECT_EQ(rig.Call(u"MirelGL::Image::ReadFrameBuffer", {hImage, pInfo, 0, 0, 0}), u"<null>");
    EXPECT_EQ(rig.R0(), 1u);

    // Four bytes less than the frame needs. The whole range is checked, so a block that would hold
    // the first two rows is still refused.
    const uint64_t pShort = rig.ExactBlock(44);
    EXPECT_EQ(rig.Call(u"MirelGL::Image::ReadFrameBuffer", {hImage, pInfo, pShort, 0, 0}),
              u"invalid pointer for Image::ReadFrameBuffer");
    EXPECT_EQ(static_cast<uint8_t*>(rig.Host(pShort, 44))[0], 0);
    const uint64_t pFrame = rig.Alloc(48);
    EXPECT_EQ(rig.Call(u"MirelGL::Image::ReadFrameBuffer", {hImage, pInfo, pFrame, 0, 0}),
              u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    EXPECT_EQ(std::memcmp(rig.Host(pFrame, 48), pHost, 48), 0);
}

TEST(VcsImageObject, LoadImageTriesTheExtensionThenTheTypeThenEveryDecoder) {
    ImageRig rig;
    qgx_test::TempDirectory folder;
    const std::string png = (folder.Path() / "picture.png").string();
    const std::string fake = (folder.Path() / "picture.fake").string();
    ImageTestWritePng(png, 5, 3);
    // The contents are a PNG, but the extension leads to the test decoders, so the name alone
    // cannot find the right decoder.
    ImageTestWritePng(fake, 5, 3);
    std::vector<std::u16string> log;
    // The decoder array is static state shared by the whole process, so what this test adds has to
    // be taken out again at its end.
    MirelGL::MGLImageDecoderArray* pDecoders = MirelGL::MGLImageDecoderManager::m_arrayImageDecoder;
    ASSERT_NE(pDecoders, nullptr);
    // The index of the first decoder added here; the removal at the end starts from it.
    const uint32_t nBefore = pDecoders->GetLength();
    pDecoders->Add(new LoggingDecoder(u"one", &log));
    pDecoders->Add(new LoggingDecoder(u"two", &log));

    const uint64_t hImage = rig.NewImage();
    VCSImageObject* pImage = rig.Image(hImage);
    // This type is taken by the decoder "two", while the extension finds "one".
    const uint64_t pType = rig.Text(u"image/x-two");
    // The extension's decoder (the first that takes "fake"), then the type's,
    // then every decoder in turn: the PNG decoder reads it.
    ASSERT_EQ(
        rig.Call(u"MirelGL::Image::LoadImage", {hImage, rig.Text(ImageTestWide(fake)), pType, 0}),
        u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    // One entry comes from the extension and one from the type. In the full pass the PNG decoder
    // stands before the added ones and succeeds, so they are not asked again.
    EXPECT_EQ(log, (std::vector<std::u16string>{u"one", u"two"}));
    EXPECT_EQ(pImage->GetSourceKind(), uint32_t(VCSImageObject::sourceFile));
    // The type is kept with the image when the extension's decoder did not do the job.
    EXPECT_EQ(std::u16string(pImage->GetLoadedType().GetText()), u"image/x-two");
    EXPECT_EQ(pImage->GetImageWidth(), 5);

    // The ".png" name finds the PNG decoder first; the type is not kept.
    log.clear();
    ASSERT_EQ(
        rig.Call(u"MirelGL::Image::LoadImage", {hImage, rig.Text(ImageTestWide(png)), pType, 0}),
        u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    EXPECT_TRUE(log.empty());
    // The type of the previous load is dropped, although the same type was passed again.
    EXPECT_TRUE(pImage->GetLoadedType().IsEmpty());

    // Nothing reads it: every decoder was asked, and the load fails.
    log.clear();
    const std::string junk = (folder.Path() / "junk.fake").string();
    FILE* f = std::fopen(junk.c_str(), "wb");
    std::fputs("not a picture", f);
    std::fclose(f);
    ASSERT_EQ(
        rig.Call(u"MirelGL::Image::LoadImage", {hImage, rig.Text(ImageTestWide(junk)), pType, 0}),
        u"<null>");
    EXPECT_EQ(rig.R0(), 1u);
    // The first pair is the extension step and the type step, the second pair the pass over every
    // decoder. A decoder that has already failed is asked again there.
    EXPECT_EQ(log, (std::vector<std::u16string>{u"one", u"two", u"one", u"two"}));
    // The image held a loaded picture before this call; the failed load does not leave it marked
    // as coming from a file.
    EXPECT_EQ(pImage->GetSourceKind(), uint32_t(VCSImageObject::sourceNone));
    // A path that does not open fails too.
    ASSERT_EQ(rig.Call(u"MirelGL::Image::LoadImage",
                       {hImage, rig.Text(ImageTestWide(folder.Path() / "none.png")), 0, 0}),
              u"<null>");
    EXPECT_EQ(rig.R0(), 1u);
    // The two decoders point to the local log, so they must not be asked after this test. Removing
    // by index relies on nothing else having been added since nBefore was read.
    pDecoders->RemoveAt(nBefore, 2);
}

TEST(VcsImageObject, SavedStatesRebuildTheImageByKind) {
    ImageRig rig;
    qgx_test::TempDirectory folder;
    const std::string png = (folder.Path() / "state.png").string();
    ImageTestWritePng(png, 6, 4);

    // Loaded and normalised to a texture: loaded and normalised again.
    const uint64_t hLoaded = rig.NewImage();
    // A type of 0 is a null pointer, so the decoder is found without a type.
    ASSERT_EQ(rig.Call(u"MirelGL::Image::LoadImage", {hLoaded, rig.Text(ImageTestWide(png)), 0, 0}),
              u"<null>");
    ASSERT_EQ(rig.R0(), 0u);
    ASSERT_EQ(rig.Call(u"MirelGL::Image::NormalizeToTexture", {hLoaded, 8}), u"<null>");
    ASSERT_EQ(rig.Call(u"MirelGL::Image::NormalizeToMipmapTexture", {hLoaded, 8}), u"<null>");
    // The flags are compared with the rebuilt image's below: they are the note by which a load
    // knows which normalisations to repeat.
    EXPECT_EQ(rig.Image(hLoaded)->GetCreationBlock().nFlags, 0x38u);
    // A buffer made by CreateBuffer, frame 1 of 2 selected.
    const uint64_t hMade = rig.NewImageWithBuffer(InfoOf(MirelGL::formatARGB, 32, 3, 2), 2);
    ASSERT_EQ(rig.Call(u"MirelGL::Image::SelectFrame", {hMade, 1, 0}), u"<null>");
    // References to the loaded image: the whole of it, and frame 0 through
    // a rectangle.
    const uint64_t pRect = rig.Alloc(16);
    const MirelGL::MGLRect rect{1, 1, 2, 2};
    std::memcpy(rig.Host(pRect, 16), &rect, 16);
    // The frame argument is -1, widened with its sign to fill the 64-bit argument; together with
    // the null rectangle it asks for the whole image.
    ASSERT_EQ(rig.Call(u"MirelGL::Image::NewReference", {hLoaded, 0, uint64_t(-1), 0}), u"<null>");
    const uint64_t hWhole = rig.R0();
    ASSERT_EQ(rig.Call(u"MirelGL::Image::NewReference", {hLoaded, pRect, 0, 0}), u"<null>");
    const uint64_t hPart = rig.R0();
    ASSERT_NE(hWhole, 0u);
    ASSERT_NE(hPart, 0u);
    // A reference remembers its source by the upper half of the handle, not by address. This is
    // what makes it possible to find the source again after a load.
    EXPECT_EQ(rig.Image(hPart)->GetSourceRecord().hSource, uint32_t(hLoaded >> 32));
    // A null rectangle is stored resolved, as the full 6 pixels of width.
    EXPECT_EQ(rig.Image(hWhole)->GetSourceRecord().rect.width, 6);

    struct Saved {
        uint64_t hImage;
        VmTest::MemoryFile state;
    };
    std::vector<std::unique_ptr<Saved>> saved;
    // The order fixes the indexes used below: 0 is the loaded image, 1 the made buffer, 2 the
    // whole reference and 3 the partial one.
    for (uint64_t h : {hLoaded, hMade, hWhole, hPart}) {
        auto p = std::make_unique<Saved>();
        p->hImage = h;
        ASSERT_EQ(rig.Image(h)->SaveFullState(p->state.Get(), &rig.Vm(), nullptr), 0);
        // Saving leaves the position behind the data, so the file is rewound for the load.
        p->state.Get()->Seek(0, SSystem::SFILE_SEEK_BEGIN);
        saved.push_back(std::move(p));
    }

    // Each state loaded into a new image; the references find their source
    // (still registered) by its handle when relinked.
    std::vector<VCSImageObject*> loaded;
    for (auto& p : saved) {
        auto* pImage = new VCSImageObject();
        ASSERT_EQ(pImage->LoadFullState(p->state.Get(), &rig.Vm(), nullptr), 0);
        rig.Add(pImage);
        loaded.push_back(pImage);
    }
    // Relinking is a second pass over the images, made after all of them have been loaded and
    // registered.
    for (VCSImageObject* p : loaded) {
        EXPECT_EQ(p->RelinkAfterLoad(&rig.Vm(), nullptr), 0);
    }
    EXPECT_EQ(loaded[0]->GetImageWidth(), 6);
    EXPECT_EQ(loaded[0]->GetCreationBlock().nFlags, 0x38u);
    EXPECT_EQ(loaded[0]->GetSourceKind(), uint32_t(VCSImageObject::sourceFile));
    // Normalised again as before.
    const uint64_t nRootFlags =
        MirelGL::mglImageBufferRoot(rig.Image(hLoaded)->GetImageBuffer())->nFlags;
    EXPECT_NE(nRootFlags & MirelGL::imageFlagMipmap, 0u);
    EXPECT_EQ(MirelGL::mglImageBufferRoot(loaded[0]->GetImageBuffer())->nFlags, nRootFlags);
    EXPECT_EQ(loaded[1]->GetFrameCount(), 2u);
    EXPECT_EQ(loaded[1]->GetSelectedFrame(nullptr), 1);
    EXPECT_EQ(loaded[1]->GetImageWidth(), 3);
    EXPECT_EQ(loaded[2]->GetImageWidth(), 6);
    // The rectangle {1, 1, 2, 2} survives the state: 2 x 2 pixels out of the 6 x 4 picture.
    EXPECT_EQ(loaded[3]->GetImageWidth(), 2);
    EXPECT_EQ(loaded[3]->GetImageHeight(), 2);

    // A reference whose source was released stays empty.
    saved[3]->state.Get()->Seek(0, SSystem::SFILE_SEEK_BEGIN);
    // The source has to go before the relink, so that the saved handle finds nothing.
    rig.Vm().ReleaseObject(hLoaded, rig.Ctx());
    VCSImageObject orphan;
    ASSERT_EQ(orphan.LoadFullState(saved[3]->state.Get(), &rig.Vm(), nullptr), 0);
    // A missing source is not an error for the relink, which still returns 0; callers have to look
    // at the buffer to notice it.
    EXPECT_EQ(orphan.RelinkAfterLoad(&rig.Vm(), nullptr), 0);
    EXPECT_EQ(orphan.GetImageBuffer(), nullptr);
}

TEST(VcsImageObject, ASavedKindBeyondThreeFailsTheLoad) {
    // 0 and 3 are the ends of the valid range and 4 is the first value past it. 0xFFFFFFFF would
    // pass as -1 if the kind were compared as a signed number.
    for (uint32_t nKind : {0u, 3u, 4u, 0xFFFFFFFFu}) {
        // The state is 8 zero bytes, the kind and 16 zero words, 76 bytes in all. The other fields
        // are zero, so that the kind alone decides the result.
        std::vector<uint8_t> bytes(8, 0);
        VmTest::PutU32(bytes, nKind);
        for (int i = 0; i < 6 + 10; ++i) {
            VmTest::PutU32(bytes, 0);
        }
        VmTest::MemoryFile file(bytes);
        VCSImageObject image;
        // No VM is passed, so reading such an empty state has to work without one.
        EXPECT_EQ(image.LoadFullState(file.Get(), nullptr, nullptr), nKind <= 3 ? 0 : 1) << nKind;
    }
}

// One VM thread blurs and blends the image's locked pixels through the
// natives while another releases, re-creates and reloads its buffer.
TEST(VcsImageObject, PixelsStayValidWhileAnotherThreadReplacesThem) {
    ImageRig rig;
    qgx_test::TempDirectory folder;
    const std::string png = (folder.Path() / "reload.png").string();
    constexpr int32_t kSide = 96;
    ImageTestWritePng(png, kSide, kSide);
    const MGLImageBufferInfo info = InfoOf(MirelGL::formatARGB, 32, kSide, kSide);
    const uint64_t hImage = rig.NewImageWithBuffer(info);
    const uint64_t pInfo = rig.Alloc(40);
    std::memcpy(rig.Host(pInfo, 40), &info, 40);
    const uint64_t pPath = rig.Text(ImageTestWide(png));
    // Work buffers of the blur and the blend in VM memory.
    MGLImageBufferInfo full = info;
    // Tightly packed rows: 96 * 4 = 384 bytes each, which matches the kSide * kSide * 4 bytes
    // allocated for each work buffer.
    full.pitchPixel = 4;
    full.pitchLine = kSide * 4;
    const uint64_t pTemp = rig.BufferRecord(full, rig.Alloc(kSide * kSide * 4));
    const uint64_t pOther = rig.BufferRecord(full, rig.Alloc(kSide * kSide * 4));

    std::atomic<bool> bStop{false};
    std::atomic<int> nReplaced{0};
    std::thread replacer([&] {
        // The thread needs registers and a run state of its own; the rig's context is in use by
        // the test's thread.
        Context c;
        c.vm = &rig.Vm();
        std::atomic_ref<uint32_t>(c.runState).store(VCSMirel2Processor::RUN_RUNNING);
        // The stop flag is read between steps, so a replacement that has begun is finished before
        // the thread ends.
        for (int i = 0; !bStop; ++i) {
            switch (i % 4) {
                case 0:
                case 2:
                    rig.CallOn(&c, u"MirelGL::Image::CreateBuffer", {hImage, pInfo, 0, 1, 0});
                    break;
                case 1:
                    rig.CallOn(&c, u"MirelGL::Image::ReleaseBuffer", {hImage});
                    // Right after the release the image has no buffer, so this also runs the
                    // normalisation on an empty image.
                    rig.CallOn(&c, u"MirelGL::Image::NormalizeToTexture", {hImage, 0});
                    break;
                default:
                    // Loading exchanges the created buffer for one made by the decoder; as the
                    // picture is also 96 x 96, the records used by the blur keep a fitting size.
                    rig.CallOn(&c, u"MirelGL::Image::LoadImage", {hImage, pPath, 0, 0});
                    break;
            }
            ++nReplaced;
        }
    });
    // The VM pointer of the lock stays the image's memory whatever buffer the
    // image holds later: each native maps it again.
    const uint64_t pLocked = rig.Alloc(40);
    ASSERT_EQ(rig.Call(u"MirelGL::Image::LockBuffer", {hImage, pLocked, MirelGL::lockReadWrite, 0}),
              u"<null>");
    // The record stores the VM pointer from the lock, not a host address, so a replaced buffer
    // does not leave it pointing at freed memory.
    const uint64_t pRecord = rig.BufferRecord(full, rig.R0());
    double fSpread = 128.0;
    uint64_t nSpread;
    // A floating-point argument travels as its bits in a 64-bit slot. 128.0 becomes
    // 0x4060000000000000; a plain conversion would pass the integer 128 instead.
    std::memcpy(&nSpread, &fSpread, 8);
    // The loop runs at least 300 rounds and goes on until 20 replacements were made, so the two
    // threads really overlap even if one starts late.
    for (int i = 0; i < 300 || nReplaced < 20; ++i) {
        // The returned texts are ignored on purpose: at the moment of a call the image may have no
        // buffer. The test is about the process surviving, not about the picture.
        rig.Call(u"MirelGL::mglGaussianBlur", {pRecord, pRecord, pTemp, nSpread, 8});
        rig.Call(u"MirelGL::mglBlendImageBuffer", {pRecord, pOther, 0, 0, 0});
    }
    rig.Call(u"MirelGL::Image::UnlockBuffer", {hImage, MirelGL::lockReadWrite});
    bStop = true;
    replacer.join();
}

// Pixels VM code can see are replaced only under the stop-the-world lock:
// while a thread is inside a memory scope (as a pixel native is), creation,
// loading and normalisation wait, and each notes a mapping change.
TEST(VcsImageObject, ReplacingPixelsWaitsForThreadsInMemoryScopes) {
    ImageRig rig;
    qgx_test::TempDirectory folder;
    const std::string png = (folder.Path() / "wait.png").string();
    ImageTestWritePng(png, 4, 4);
    const MGLImageBufferInfo info = InfoOf(MirelGL::formatARGB, 32, 8, 8);
    const uint64_t hImage = rig.NewImageWithBuffer(info);
    const uint64_t pInfo = rig.Alloc(40);
    std::memcpy(rig.Host(pInfo, 40), &info, 40);
    const uint64_t pPath = rig.Text(ImageTestWide(png));
    struct Case {
        const char16_t* pwszName;
        std::vector<uint64_t> args;
    };
    const Case cases[] = {
        {u"MirelGL::Image::CreateBuffer", {hImage, pInfo, 0, 1, 0}},
        {u"MirelGL::Image::LoadImage", {hImage, pPath, 0, 0}},
        {u"MirelGL::Image::NormalizeToTexture", {hImage, 0}},
        {u"MirelGL::Image::NormalizeFormat", {hImage, MirelGL::formatARGB, 32, 0, 0}},
    };
    for (const Case& c : cases) {
        // Read before the native runs, so that the comparison after the join shows the change made
        // by this one case.
        const uint64_t nGeneration = VCSMirel2Processor::GetMappingGeneration();
        std::atomic<bool> bDone{false};
        // Declared outside the scope so that it can be joined after the scope has ended. A join
        // inside would wait for a thread that is itself waiting for the scope.
        std::thread other;
        {
            VMMemoryScope scope(rig.Ctx());
            // If the scope was not admitted it would hold nobody up, and the check below would
            // prove nothing.
            ASSERT_TRUE(scope.IsAdmitted());
            other = std::thread([&] {
                Context context;
                context.vm = &rig.Vm();
                std::atomic_ref<uint32_t>(context.runState).store(VCSMirel2Processor::RUN_RUNNING);
                rig.CallOn(&context, c.pwszName, c.args);
                bDone = true;
            });
            // Time for the native to reach its wait. On a slow machine the thread may not have got
            // that far, which lets the check pass and does not make it fail.
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            EXPECT_FALSE(bDone) << &c - cases;
        }
        other.join();
        EXPECT_TRUE(bDone);
        EXPECT_NE(VCSMirel2Processor::GetMappingGeneration(), nGeneration);
    }
    // Inside a scope of its own a replacement is refused instead of waiting
    // for the calling thread itself.
    VMMemoryScope scope(rig.Ctx());
    // The refusal is the result 1, and it comes at once: waiting here would deadlock, as the scope
    // belongs to this very thread.
    EXPECT_EQ(rig.Image(hImage)->CreateBuffer(&info, 0, 1, 0), 1);
}

namespace {

std::vector<char> ImageTestBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The writer of a FIFO, on a thread of its own: a source that delivers its
// data slowly. With bOpenNow it opens the FIFO at once (which waits for a
// reader) and writes the first nFirst bytes; Finish opens it if it has not,
// writes the rest and closes it.
class PipeFeeder {
public:
    PipeFeeder(const std::string& path, std::vector<char> bytes, bool bOpenNow, size_t nFirst)
        : m_thread([this, path, bytes = std::move(bytes), bOpenNow, nFirst] {
              std::ofstream out;
              if (bOpenNow) {
                  out.open(path, std::ios::binary);
                  // With nFirst 0 nothing is written: the pipe is open but empty, and a reader
                  // waits for data rather than for the open.
                  out.write(bytes.data(), std::streamsize(nFirst));
                  // Without the flush the bytes could stay in the stream's buffer, and the reader
                  // would not see them before Finish.
                  out.flush();
              }
              {
                  std::unique_lock<std::mutex> lock(m_mutex);
                  // The predicate also covers a Finish that came before this wait began, whose
                  // notification would otherwise be lost.
                  m_go.wait(lock, [this] { return m_bGo; });
              }
              if (!out.is_open()) {
                  out.open(path, std::ios::binary);
              }
              const size_t nDone = bOpenNow ? nFirst : 0;
              // What is left follows: from byte nFirst if the pipe was opened early, otherwise
              // from the start. The stream closes as the thread function returns, and this gives
              // the reader its end of file.
              out.write(bytes.data() + nDone, std::streamsize(bytes.size() - nDone));
          }) {}
    ~PipeFeeder() { Finish(); }
    // May be called repeatedly: the flag stays set, and a thread that was joined is no longer
    // joinable. It returns after the writer has ended, which needs a reader on the pipe.
    void Finish() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bGo = true;
        }
        m_go.notify_all();
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_go;
    bool m_bGo = false;
    // Declared last because it starts in the constructor's initialiser list; the mutex, the
    // condition and the flag have to exist before the thread uses them.
    std::thread m_thread;
};

// A native called on a VM thread of its own: its text and r0 once it ends.
class NativeOnThread {
public:
    NativeOnThread(ImageRig& rig, const char16_t* pwszName, std::vector<uint64_t> args)
        : m_thread([this, &rig, pwszName, args] {
              Context c;
              c.vm = &rig.Vm();
              std::atomic_ref<uint32_t>(c.runState).store(VCSMirel2Processor::RUN_RUNNING);
              m_text = rig.CallOn(&c, pwszName, args);
              // Read from this thread's own context, as R0 of the rig belongs to another one.
              m_nResult = c.regs[VCSMirel2Processor::REG_ACC];
              // Set last, after the text and the result are stored. Done can be polled at any
              // time; the text and the result are read after Join.
              m_bDone = true;
          }) {}
    ~NativeOnThread() { Join(); }
    void Join() {
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    bool Done() const { return m_bDone; }
    std::u16string m_text;
    uint64_t m_nResult = 0;

private:
    std::atomic<bool> m_bDone{false};
    // Last member, so that the thread does not start before the text, the result and the flag are
    // initialised.
    std::thread m_thread;
};

}  // namespace

// LoadImage and ReadImage from a pipe whose writer is slow: an image
// released while the load waits for the pipe (to be opened, or for the rest
// of its data) is released at once, and the load then fails without
// touching it; without a release the same load succeeds.
TEST(VcsImageObject, ReleaseDuringALoadFromAPipeReturnsAndTheLoadFails) {
    ImageRig rig;
    qgx_test::TempDirectory folder;
    const std::string png = (folder.Path() / "picture.png").string();
    ImageTestWritePng(png, 64, 48);
    const std::vector<char> bytes = ImageTestBytes(png);
    // Some cases write 100 bytes first and need data left over, or the load would not have to wait
    // for Finish.
    ASSERT_GT(bytes.size(), 100u);
    struct Case {
        bool bRead;     // ReadImage of a VM file over the pipe, else LoadImage of its path
        bool bOpenNow;  // the writer opens the pipe before the release
        size_t nFirst;  // bytes written before the release
        bool bRelease;
    };
    // ReadImage has no case with a late writer: the test opens the file itself, and opening a FIFO
    // for reading waits for its writer, which would stop the test before the load began.
    const Case cases[] = {
        {false, false, 0, true},   {false, true, 0, true}, {false, true, 100, true},
        {false, true, 100, false}, {true, true, 0, true},  {true, true, 100, true},
        {true, true, 100, false},
    };
    for (const Case& c : cases) {
        const int i = int(&c - cases);
        // Each case gets a pipe of its own, and the name ends in ".png" so that the extension
        // leads to the PNG decoder.
        const std::string pipe = (folder.Path() / ("slow" + std::to_string(i) + ".png")).string();
        ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
        // The image starts with an 8 x 8 buffer, so a finished load can be told from an untouched
        // image by its width of 64.
        const uint64_t hImage = rig.NewImageWithBuffer(InfoOf(MirelGL::formatARGB, 32, 8, 8));
        PipeFeeder feeder(pipe, bytes, c.bOpenNow, c.nFirst);
        std::unique_ptr<NativeOnThread> load;
        if (c.bRead) {
            SSystem::SFileInterface* pFile =
                SSystem::vslOpenFile(ImageTestWide(pipe).c_str(), MirelGL::imageOpenRead);
            ASSERT_NE(pFile, nullptr);
            const uint64_t hFile =
                rig.Add(new FileObject(ImageTestWide(pipe).c_str(), pFile, 0x12, true));
            load = std::make_unique<NativeOnThread>(rig, u"MirelGL::Image::ReadImage",
                                                    std::vector<uint64_t>{hImage, hFile, 0, 0});
        } else {
            const uint64_t pPath = rig.Text(ImageTestWide(pipe));
            load = std::make_unique<NativeOnThread>(rig, u"MirelGL::Image::LoadImage",
                                                    std::vector<uint64_t>{hImage, pPath, 0, 0});
        }
        // Lets the load get as far as the pipe, so that the release below meets it while it is
        // waiting.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(load->Done()) << i;
        if (c.bRelease) {
            // Run on another thread so that a release that hangs shows as a failure after 10
            // seconds instead of stopping the test.
            std::future<void> release =
                std::async(std::launch::async, [&] { rig.Vm().ReleaseObject(hImage, rig.Ctx()); });
            EXPECT_EQ(release.wait_for(std::chrono::seconds(10)), std::future_status::ready) << i;
            // The load is still waiting on the pipe, so the release cannot have been waiting for
            // it to end.
            EXPECT_FALSE(load->Done()) << i;
            // Feeding the rest ends the load, and a release that was stuck behind it could then
            // finish too; the wait that follows would otherwise hang.
            feeder.Finish();
            release.wait();
        }
        feeder.Finish();
        load->Join();
        EXPECT_EQ(load->m_text, u"<null>") << i;
        // The text is "<null>" in both outcomes; the result alone tells a load that lost its image
        // (1) from one that succeeded (0).
        EXPECT_EQ(load->m_nResult, c.bRelease ? 1u : 0u) << i;
        if (c.bRelease) {
            EXPECT_EQ(rig.Image(hImage), nullptr) << i;
        } else {
            ASSERT_NE(rig.Image(hImage), nullptr) << i;
            EXPECT_EQ(rig.Image(hImage)->GetImageSize().width, 64) << i;
            // ReadImage works on an open file without a path of its own to record, and it leaves
            // the kind at sourceNone even when it succeeds.
            EXPECT_EQ(rig.Image(hImage)->GetSourceKind(),
                      c.bRead ? uint32_t(VCSImageObject::sourceNone)
                              : uint32_t(VCSImageObject::sourceFile))
                << i;
        }
    }
}

namespace {

// A gate that image operations pass once it is armed: each then waits until
// the gate opens.
struct ImageCallGate {
    std::mutex mutex;
    std::condition_variable changed;
    // Atomic because it is read without the mutex; while it is false, operations pass without
    // being counted, which lets a test set up its image first.
    std::atomic<bool> bArmed{false};
    bool bOpen = false;
    int nEntered = 0;

    void Pass() {
        if (!bArmed) {
            return;
        }
        std::unique_lock<std::mutex> lock(mutex);
        // Counted under the mutex before waiting, so WaitEntered returns with the operation known
        // to be inside. The count is not reset, so a gate serves one round.
        ++nEntered;
        // One condition stands for both events, an entry and the opening. All waiters are
        // therefore woken, and each checks its own predicate.
        changed.notify_all();
        changed.wait(lock, [&] { return bOpen; });
    }
    void WaitEntered() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return nEntered > 0; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(mutex);
        // The gate stays open for good: later operations are still counted but do not wait.
        bOpen = true;
        changed.notify_all();
    }
};

// A VM image whose operations wait at a gate before they run and which
// tells of its end.
class GatedImage : public VCSImageObject {
public:
    GatedImage(ImageCallGate* pGate, std::atomic<bool>* pGone) : m_pGate(pGate), m_pGone(pGone) {}
    // Sets the flag as destruction begins. The flag is borrowed and has to outlive the image,
    // which the tests ensure by declaring it before the rig.
    ~GatedImage() override { *m_pGone = true; }

    uint32_t GetFrameCount() override {
        // The wait comes before the base class does its work, so whatever runs after the gate
        // opens still needs a live image. The other overrides do the same.
        m_pGate->Pass();
        return VCSImageObject::GetFrameCount();
    }
    MirelGL::MGLImageObject* NewReference(const MirelGL::MGLRect* pRect, int32_t iFrame,
                                          int32_t nFlags) override {
        m_pGate->Pass();
        return VCSImageObject::NewReference(pRect, iFrame, nFlags);
    }
    int NormalizeToTexture(uint32_t n) override {
        m_pGate->Pass();
        return VCSImageObject::NormalizeToTexture(n);
    }
    int NormalizeToMipmapTexture(uint32_t n) override {
        m_pGate->Pass();
        return VCSImageObject::NormalizeToMipmapTexture(n);
    }
    int NormalizeToRenderTarget(uint32_t n) override {
        m_pGate->Pass();
        return VCSImageObject::NormalizeToRenderTarget(n);
    }
    int DenormalizeForTexture(uint32_t n) override {
        m_pGate->Pass();
        return VCSImageObject::DenormalizeForTexture(n);
    }
    int CreateBuffer(const MGLImageBufferInfo* pInfo, uint32_t nBufferFlags, uint32_t nFrames,
                     uint64_t nDuration) override {
        m_pGate->Pass();
        return VCSImageObject::CreateBuffer(pInfo, nBufferFlags, nFrames, nDuration);
    }
    void ReleaseBuffer() override {
        m_pGate->Pass();
        VCSImageObject::ReleaseBuffer();
    }
    int NormalizeFormat(uint32_t nFormat, uint32_t nDepth, uint32_t nOptions, uint32_t nMaxWidth,
                        uint32_t nMaxHeight) override {
        m_pGate->Pass();
        return VCSImageObject::NormalizeFormat(nFormat, nDepth, nOptions, nMaxWidth, nMaxHeight);
    }
    MirelGL::MGLImageObject* NewAnimationReference(MirelGL::MGLRect* pRects,
                                                   uint32_t nCount) override {
        m_pGate->Pass();
        return VCSImageObject::NewAnimationReference(pRects, nCount);
    }
    int FlushImageObject() override {
        m_pGate->Pass();
        return VCSImageObject::FlushImageObject();
    }

private:
    ImageCallGate* m_pGate;
    std::atomic<bool>* m_pGone;
};

}  // namespace

// An image native waiting in the engine on one VM thread while another
// releases the image: the release waits for the native, which finishes on
// a live image, and the image is gone after.
TEST(VcsImageObject, ReleaseWaitsForTheNativesUsingTheImage) {
    const MGLImageBufferInfo info = InfoOf(MirelGL::formatARGB, 32, 8, 8);
    struct Case {
        const char16_t* native;
        bool bInfoArgument;  // a[1] is a description record
        std::vector<uint64_t> rest;
    };
    // The arguments after the handle, and after the description record where there is one.
    // NewReference, for example, gets no rectangle, frame 0 and flags 0.
    const Case cases[] = {
        {u"MirelGL::Image::GetFrameCount", false, {}},
        {u"MirelGL::Image::NewReference", false, {0, 0, 0}},
        {u"MirelGL::Image::NormalizeToTexture", false, {0}},
        {u"MirelGL::Image::NormalizeToMipmapTexture", false, {0}},
        {u"MirelGL::Image::NormalizeToRenderTarget", false, {0}},
        {u"MirelGL::Image::DenormalizeForTexture", false, {0}},
        {u"MirelGL::Image::CreateBuffer", true, {0, 1, 0}},
        {u"MirelGL::Image::ReleaseBuffer", false, {}},
        {u"MirelGL::Image::NormalizeFormat", false, {MirelGL::formatARGB, 32, 0, 64}},
        {u"MirelGL::Image::NewAnimationReference", false, {0, 0}},
        {u"MirelGL::Image::FlushImageObject", false, {}},
    };
    for (const Case& k : cases) {
        // The names are ASCII, so narrowing them unit by unit gives a readable trace.
        SCOPED_TRACE(
            std::string(k.native, k.native + std::char_traits<char16_t>::length(k.native)));
        // The gate and the flag come before the rig so that they are destroyed after it; an image
        // still held by the rig would use both.
        ImageCallGate gate;
        std::atomic<bool> bGone{false};
        ImageRig rig;
        const uint64_t hImage = rig.Add(new GatedImage(&gate, &bGone));
        const uint64_t pInfo = rig.Alloc(sizeof(info));
        std::memcpy(rig.Host(pInfo, sizeof(info)), &info, sizeof(info));
        // Made while the gate is not armed, so the setup call goes straight through, and each
        // native then has a buffer to work on.
        ASSERT_EQ(rig.Call(u"MirelGL::Image::CreateBuffer", {hImage, pInfo, 0, 1, 0}), u"<null>");
        ASSERT_EQ(rig.R0(), 0u);
        std::vector<uint64_t> args{hImage};
        if (k.bInfoArgument) {
            args.push_back(pInfo);
        }
        args.insert(args.end(), k.rest.begin(), k.rest.end());
        // From here on the next operation stops at the gate.
        gate.bArmed = true;
        NativeOnThread call(rig, k.native, args);
        // The release must not start before the native is inside, or it would find nothing to wait
        // for.
        gate.WaitEntered();
        std::atomic<bool> bReleased{false};
        std::thread releaser([&] {
            // Releases on a plain thread without a context, so this thread cannot count as the
            // holder of the image.
            rig.Vm().ReleaseObject(hImage, nullptr);
            bReleased = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Still waiting after 100 ms. The second check shows that the image was not destroyed
        // behind the native's back while the release waits.
        EXPECT_FALSE(bReleased);
        EXPECT_FALSE(bGone);
        gate.Open();
        // The native is joined first, so its text and result are complete when they are read
        // below.
        call.Join();
        releaser.join();
        EXPECT_EQ(call.m_text, u"<null>");
        EXPECT_TRUE(bGone);
        // A new reference made by the call may have the released handle.
        const bool bMakes = std::u16string(k.native).find(u"Reference") != std::u16string::npos;
        // The new reference is released before the lookup below. If it had been given the freed
        // handle, that lookup would find it and not the null expected.
        if (bMakes && call.m_nResult != 0) {
            rig.Vm().ReleaseObject(call.m_nResult, nullptr);
        }
        EXPECT_EQ(rig.Image(hImage), nullptr);
        // A released handle resolves to nothing: the same native now fails.
        EXPECT_EQ(rig.Call(k.native, args).substr(0, 20), u"invalid this pointer");
    }
}

// A thread's own hold on an image does not delay its release.
TEST(VcsImageObject, AThreadsOwnHoldOnAnImageDoesNotDelayItsRelease) {
    ImageCallGate gate;
    // The gate is neither armed nor closed here; in this test the image is wanted for its flag
    // that tells of its end.
    gate.Open();
    std::atomic<bool> bGone{false};
    ImageRig rig;
    const uint64_t hImage = rig.Add(new GatedImage(&gate, &bGone));
    {
        HeldObject held(rig.Ctx(), hImage);
        ASSERT_NE(held.As<VCSImageObject>(), nullptr);
        // The release gets the same context as the hold. This is how the hold is known to be the
        // caller's own; waiting for it would be a deadlock.
        rig.Vm().ReleaseObject(hImage, rig.Ctx());
        // The image is gone while the hold still exists, so a pointer taken from the hold must not
        // be used after such a release.
        EXPECT_TRUE(bGone);
    }
    // Reached after the hold has ended on an image that no longer exists; the handle now resolves
    // to nothing.
    EXPECT_EQ(rig.Call(u"MirelGL::Image::GetFrameCount", {hImage}),
              u"invalid this pointer at Image::GetFrameCount");
}
