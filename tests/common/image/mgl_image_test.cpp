/*
 * Exercises image objects from buffer creation to file output, checking return codes, pixels and
 * lock counts. A test describes a buffer, lets an image create it, then reaches the pixels through
 * a lock or through the record that GetImageBuffer returns. A logging interface records what
 * reaches a buffer's interfaces, and tiny codecs put in the registries show which decoder is
 * tried, in what order and from which stream position. Mutating calls and locks must be paired: a
 * lock is closed by an unlock with the same flags, and a detached interface goes back to the test
 * to delete.
 */
#include "common/image/mgl_image.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/image/mgl_codec_registry.h"
#include "common/image/mgl_image_buffer_interface.h"
#include "common/image/mgl_image_interfaces.h"
#include "common/image/mgl_multi_image.h"
#include "image_buffer_test_support.h"
#include "image_test_stream.h"
#include "support/temp_directory.h"

namespace {

using namespace MirelGL;
using ImageTest::Registries;
using ImageTest::Stream;

// The init call runs first, so fields not assigned here, the pitches among them, keep what it gave
// them. A caller that describes its own memory must set the pitches afterwards, as
// SelectSideAndReadFrame does.
MGLImageBufferInfo Info(uint32_t nFormat, uint32_t nDepth, int32_t nWidth, int32_t nHeight) {
    MGLImageBufferInfo info;
    mglInitImageBufferInfo(&info);
    info.format = nFormat;
    info.depth = nDepth;
    info.width = nWidth;
    info.height = nHeight;
    return info;
}

// Writes one log line per call, so a test can compare the order of notifications as a list of
// strings. The log is borrowed and has to be alive whenever the image may notify.
class LogInterface : public MGLImageBufferInterface {
public:
    explicit LogInterface(std::vector<std::string>* pLog)
        : MGLImageBufferInterface(1), m_pLog(pLog) {}
    // A null rectangle is logged as the whole buffer. The height is left out of the text, so {1,
    // 2, 3, 4} logs "modified 1,2,3".
    int NotifyModified(MGLImageBuffer*, const MGLRect* r) override {
        m_pLog->push_back(r == nullptr ? "modified all"
                                       : "modified " + std::to_string(r->x) + "," +
                                             std::to_string(r->y) + "," + std::to_string(r->width));
        return 0;
    }
    int CommitBuffer(MGLImageBuffer*) override {
        m_pLog->push_back("commit");
        return 0;
    }
    std::vector<std::string>* m_pLog;
};

// The asked rectangle runs from -10 to 10 on both axes, so 10 x 10 pixels remain inside the buffer
// and the pointer is that of pixel (0, 0). The line pitch stays that of the whole buffer, 100
// pixels of 4 bytes. m_rectLock keeps the values before clipping.
TEST(MGLSmartImage, LockClipsAndKeepsTheAskedRectangle) {
    MGLSmartImage image;
    const MGLImageBufferInfo info = Info(formatARGB, 32, 100, 100);
    ASSERT_EQ(image.CreateBuffer(&info, 0, 0, 0), 0);
    MGLImageBufferInfo locked;
    mglInitImageBufferInfo(&locked);
    const MGLRect r{-10, -10, 20, 20};
    void* p = image.LockBuffer(&locked, lockReadWrite, &r);
    EXPECT_EQ(p, image.GetImageBuffer()->pImage);
    EXPECT_EQ(locked.width, 10);
    EXPECT_EQ(locked.height, 10);
    EXPECT_EQ(locked.pitchLine, 400);
    EXPECT_EQ(image.m_rectLock.x, -10);
    EXPECT_EQ(image.m_rectLock.width, 20);
    EXPECT_EQ(image.m_nLockCount, 1);
    EXPECT_EQ(image.UnlockBuffer(lockReadWrite), 0);
    EXPECT_EQ(image.UnlockBuffer(lockReadWrite), 1);  // no lock open
    // A rectangle outside the buffer locks nothing.
    const MGLRect far{100, 0, 5, 5};
    // Columns run from 0 to 99, so x = 100 is the first one outside. The null result opens no lock
    // here that the test has to close.
    EXPECT_EQ(image.LockBuffer(&locked, lockRead, &far), nullptr);
    // The pixel of an inner rectangle.
    const MGLRect inner{3, 2, 4, 4};
    // The pointer is moved to the rectangle's corner: 2 rows of 400 bytes plus 3 pixels of 4
    // bytes, 812 bytes in.
    EXPECT_EQ(image.LockBuffer(&locked, lockRead, &inner),
              image.GetImageBuffer()->pImage + 2 * 400 + 3 * 4);
    image.UnlockBuffer(lockRead);
}

// With no pixels in system memory a read lock has nothing to give and must not create any: it
// returns null and leaves the interface chain empty. Only the write lock adds an
// MGLImageSystemMemory, whose memory later read locks then share.
TEST(MGLSmartImage, DeviceOnlyBufferGetsSystemMemoryOnAWriteLock) {
    MGLSmartImage image;
    const MGLImageBufferInfo info = Info(formatARGB, 32, 6, 5);
    ASSERT_EQ(image.CreateBuffer(&info, bufferOnDeviceOnly, 0, 0), 0);
    EXPECT_EQ(image.GetImageBuffer()->pImage, nullptr);
    EXPECT_NE(image.GetBufferFlags() & bufferOnDeviceOnly, 0u);
    MGLImageBufferInfo locked;
    mglInitImageBufferInfo(&locked);
    EXPECT_EQ(image.LockBuffer(&locked, lockRead, nullptr), nullptr);
    EXPECT_EQ(image.GetImageBuffer()->pInterface, nullptr);
    void* p = image.LockBuffer(&locked, lockWrite, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(locked.pitchLine, 24);
    ASSERT_NE(vslDynamicCast<MGLImageSystemMemory>(image.GetImageBuffer()->pInterface), nullptr);
    // Rows of 6 pixels take 24 bytes and there are 5 of them, so this writes byte 119, the last
    // one. The memory has to cover the full buffer.
    static_cast<uint8_t*>(p)[24 * 5 - 1] = 1;
    EXPECT_EQ(image.UnlockBuffer(lockWrite), 0);
    // Now a read lock finds the memory.
    EXPECT_EQ(image.LockBuffer(&locked, lockRead, nullptr), p);
    image.UnlockBuffer(lockRead);
}

// A read lock leaves the log empty through both flush and unlock. With a write lock, the flush and
// the unlock together give two modified entries, each with the locked rectangle, and one commit
// after them.
TEST(MGLSmartImage, UnlockNotifiesOnlyWhenWriting) {
    std::vector<std::string> log;
    MGLSmartImage image;
    const MGLImageBufferInfo info = Info(formatARGB, 32, 8, 8);
    image.CreateBuffer(&info, 0, 0, 0);
    // The interface is handed over with new and the test never deletes it. The log is declared
    // before the image, so it is destroyed after the image that holds the interface.
    ASSERT_TRUE(image.AttachBufferInterface(new LogInterface(&log), false));
    MGLImageBufferInfo locked;
    const MGLRect r{1, 2, 3, 4};
    image.LockBuffer(&locked, lockRead, &r);
    EXPECT_EQ(image.FlushBuffer(lockRead), 0);
    EXPECT_EQ(image.UnlockBuffer(lockRead), 0);
    EXPECT_TRUE(log.empty());
    image.LockBuffer(&locked, lockWrite, &r);
    EXPECT_EQ(image.FlushBuffer(lockWrite), 0);
    EXPECT_EQ(image.UnlockBuffer(lockWrite), 0);
    EXPECT_EQ(log, (std::vector<std::string>{"modified 1,2,3", "modified 1,2,3", "commit"}));
}

// The lock has its own hold on the pixels, so a caller in the middle of writing survives the
// release of the record. The first and last of the 8 x 32 bytes are written after the release to
// prove it.
TEST(MGLSmartImage, LockKeepsPixelsAliveWhenTheBufferGoes) {
    MGLSmartImage image;
    const MGLImageBufferInfo info = Info(formatARGB, 32, 8, 8);
    image.CreateBuffer(&info, 0, 0, 0);
    MGLImageBufferInfo locked;
    auto* p = static_cast<uint8_t*>(image.LockBuffer(&locked, lockWrite, nullptr));
    ASSERT_NE(p, nullptr);
    image.ReleaseBuffer();
    p[0] = 9;
    p[8 * 32 - 1] = 9;
    EXPECT_EQ(p[0], 9);
    EXPECT_EQ(image.UnlockBuffer(lockWrite), 1);  // no record any more
    // The unlock fails because the record is gone, and this failure does not clear the hold on the
    // pixels.
    EXPECT_NE(image.m_pLockMemory, nullptr);
}

// An 8-bit grey image has no stored palette but answers with a ramp in which index i fills all
// four bytes, so 128 gives 0x80808080. The count returned is what was delivered: 256 even when 300
// were asked.
TEST(MGLSmartImage, Palettes) {
    MGLSmartImage gray;
    const MGLImageBufferInfo gi = Info(formatGray, 8, 4, 4);
    gray.CreateBuffer(&gi, 0, 0, 0);
    uint32_t entries[300] = {};
    EXPECT_EQ(gray.GetPaletteTable(entries, 300), 256u);
    EXPECT_EQ(entries[0], 0u);
    EXPECT_EQ(entries[128], 0x80808080u);
    EXPECT_EQ(entries[255], 0xFFFFFFFFu);
    EXPECT_EQ(gray.SetPaletteTable(entries, 10), 0u);  // no palette to set

    MGLSmartImage indexed;
    const MGLImageBufferInfo pi = Info(formatRGB | formatFlagPalette, 8, 4, 4);
    indexed.CreateBuffer(&pi, 0, 0, 0);
    const uint32_t mine[3] = {0x11, 0x22, 0x33};
    EXPECT_EQ(indexed.SetPaletteTable(mine, 3), 3u);
    EXPECT_EQ(indexed.GetPaletteTable(entries, 4), 4u);
    EXPECT_EQ(entries[1], 0x22u);
    // Setting three entries replaces indices 0 to 2 only. Index 3 still has the grey ramp value
    // that a new palette starts with.
    EXPECT_EQ(entries[3], 0x03030303u);

    MGLSmartImage rgb;
    const MGLImageBufferInfo ri = Info(formatARGB, 32, 4, 4);
    rgb.CreateBuffer(&ri, 0, 0, 0);
    EXPECT_EQ(rgb.GetPaletteTable(entries, 4), 0u);
}

TEST(MGLSmartImage, CreateBufferShapesAndFlags) {
    // Each row gives the request, then the root's width, the record's depth and the flags read
    // back. A texture takes 24-bit pixels to 32 bits and rounds 30 up to 32, unless the
    // non-power-of-two flag keeps 30. A render target is reported as a non-power-of-two texture,
    // and the mipmap flag in the last row changes neither width nor depth.
    struct Case {
        uint32_t flags;
        int32_t rootWidth;
        uint32_t depth;
        uint32_t reported;
    } cases[] = {
        {bufferForTexture, 32, 32, bufferForTexture},
        {bufferForTexture | bufferNonPowerOf2, 30, 32, bufferForTexture | bufferNonPowerOf2},
        {bufferForRenderTarget, 30, 32, bufferForTexture | bufferNonPowerOf2},
        {bufferNoWritable | bufferForMipmapTexture, 30, 24,
         bufferNoWritable | bufferForMipmapTexture},
    };
    for (const Case& c : cases) {
        MGLSmartImage image;
        const MGLImageBufferInfo info = Info(formatBGR, 24, 30, 30);
        ASSERT_EQ(image.CreateBuffer(&info, c.flags, 0, 0), 0);
        MGLImageBuffer* p = image.GetImageBuffer();
        // A record without a parent is its own root, which is the case when no reshaping was
        // needed.
        MGLImageBuffer* pRoot = p->pParent != nullptr ? p->pParent : p;
        EXPECT_EQ(p->width, 30) << c.flags;
        EXPECT_EQ(pRoot->width, c.rootWidth) << c.flags;
        EXPECT_EQ(p->depth, c.depth) << c.flags;
        EXPECT_EQ(image.GetBufferFlags(), c.reported) << c.flags;
    }
    MGLSmartImage bad;
    // The oversized width must make creation fail without leaving a half-made record behind.
    const MGLImageBufferInfo huge = Info(formatARGB, 32, 40000, 4);
    EXPECT_EQ(bad.CreateBuffer(&huge, 0, 0, 0), 1);
    EXPECT_EQ(bad.GetImageBuffer(), nullptr);
}

// The sides 30 and 20 are both rounded up to 32 in the root, while the record becomes a view of
// it. Denormalizing clears the mipmap flag on the record and on the root, since both carry it, and
// leaves no interface on the root. The record pointer stays valid across the call.
TEST(MGLSmartImage, NormalizeAndDenormalize) {
    MGLSmartImage image;
    const MGLImageBufferInfo info = Info(formatBGR, 24, 30, 20);
    image.CreateBuffer(&info, 0, 0, 0);
    ASSERT_EQ(image.NormalizeToMipmapTexture(0), 0);
    MGLImageBuffer* p = image.GetImageBuffer();
    ASSERT_NE(p->pParent, nullptr);
    EXPECT_EQ(p->pParent->width, 32);
    EXPECT_EQ(p->pParent->height, 32);
    EXPECT_NE(p->nFlags & imageFlagMipmap, 0u);
    EXPECT_NE(image.GetBufferFlags() & bufferForMipmapTexture, 0u);
    std::vector<std::string> log;
    image.AttachBufferInterface(new LogInterface(&log), true);
    EXPECT_EQ(image.DenormalizeForTexture(bufferForMipmapTexture), 0);
    EXPECT_EQ(p->nFlags & imageFlagMipmap, 0u);
    EXPECT_EQ(p->pParent->nFlags & imageFlagMipmap, 0u);
    EXPECT_EQ(p->pParent->pInterface, nullptr);
    // Nothing in common: nothing happens.
    EXPECT_EQ(image.DenormalizeForTexture(bufferVolume), 0);
    MGLSmartImage empty;
    // Without a buffer both directions report failure, unlike the call above, where a buffer
    // exists but shares no flag and the result is 0.
    EXPECT_EQ(empty.NormalizeToTexture(0), 1);
    EXPECT_EQ(empty.DenormalizeForTexture(0x20), 1);
}

// An image that owns its root is its own source, and the rectangle returned covers all of it. A
// reference is a view: its source is another object on the root, and its position is the rectangle
// it was made with. The references are deleted by the test, but pSource is not, because the
// reference keeps it and returns it again.
TEST(MGLSmartImage, ReferencesPositionsAndSourceImages) {
    MGLSmartImage image;
    const MGLImageBufferInfo info = Info(formatARGB, 32, 40, 30);
    image.CreateBuffer(&info, 0, 0, 0);
    MGLRect rect{};
    EXPECT_EQ(image.GetBufferSourceImage(&rect, -1), &image);
    EXPECT_EQ(rect.width, 40);
    const MGLRect r{5, 6, 10, 8};
    MGLImageObject* pRef = image.NewReference(&r, 0, 0);
    ASSERT_NE(pRef, nullptr);
    EXPECT_EQ(pRef->GetImageSize().width, 10);
    EXPECT_EQ(pRef->GetBufferPosition(&rect, -1), 0);
    EXPECT_EQ(rect.x, 5);
    EXPECT_EQ(rect.y, 6);
    // A view's source is the image standing for its root, made once.
    MGLImageObject* pSource = pRef->GetBufferSourceImage(&rect, -1);
    ASSERT_NE(pSource, nullptr);
    EXPECT_EQ(pSource->GetImageBuffer(), image.GetImageBuffer());
    EXPECT_EQ(pRef->GetBufferSourceImage(nullptr, -1), pSource);
    // Animation reference of one: the root, with the view's place.
    MGLRect place{};
    MGLImageObject* pAnim = pRef->NewAnimationReference(&place, 1);
    ASSERT_NE(pAnim, nullptr);
    EXPECT_EQ(place.x, 5);
    EXPECT_EQ(pAnim->GetImageBuffer(), image.GetImageBuffer());
    // The image has a single frame, so a reference to two frames cannot be made and null comes
    // back.
    EXPECT_EQ(pRef->NewAnimationReference(&place, 2), nullptr);
    delete pAnim;
    delete pRef;
    MGLSmartImage empty;
    // The rectangle still holds values from the calls above, so the zero width shows that a
    // failing call clears it.
    EXPECT_EQ(empty.GetBufferPosition(&rect, -1), 1);
    EXPECT_EQ(rect.width, 0);
}

// The width in the info is that of one side, so the root is 8 x 2 pixels with the second side
// starting at column 4. Root pixel (5, 1) is therefore pixel (1, 1) of side 1.
TEST(MGLSmartImage, SelectSideAndReadFrame) {
    MGLSmartImage image;
    const MGLImageBufferInfo info = Info(formatARGB | formatFlagSideBySide, 32, 4, 2);
    image.CreateBuffer(&info, 0, 0, 0);
    MGLImageBuffer* pRoot = mglImageBufferRoot(image.GetImageBuffer());
    ImageBufferTest::Set(pRoot, 5, 1, 0xCAFE);
    uint32_t out[8] = {};
    // The destination is plain memory, so its layout has to be spelled out: 4 pixels of 4 bytes
    // make a line of 16.
    const MGLImageBufferInfo outInfo = [] {
        MGLImageBufferInfo i = Info(formatARGB, 32, 4, 2);
        i.pitchPixel = 4;
        i.pitchLine = 16;
        return i;
    }();
    EXPECT_EQ(image.ReadFrameBuffer(&outInfo, out, 0, 1), 0);
    EXPECT_EQ(out[4 + 1], 0xCAFEu);
    ASSERT_EQ(image.SelectFrame(0, 1), 0);
    // Selecting side 1 only moves the record's pixel pointer, by 4 pixels of 4 bytes. The root
    // stays as it was.
    EXPECT_EQ(image.GetImageBuffer()->pImage, pRoot->pImage + 16);
    // The 7 shows that the call writes the side. It reads 0 even though side 1 was just selected.
    int32_t side = 7;
    EXPECT_EQ(image.GetSelectedFrame(&side), 0);
    EXPECT_EQ(side, 0);
}

// The bitmap section has pixels of its own: a change made there reaches the image's buffer through
// the read back. Asking to read back a kind that is not attached returns 1.
TEST(MGLSmartImage, ReadBackFromTheDIBSection) {
    MGLSmartImage image;
    image.CreateImage(4, 3, formatARGB, 32, 0, 0, 0);
    MGLImageWin32DIBitmap* pDIB = mglGetImageDIBitmap(&image);
    ASSERT_NE(pDIB, nullptr);
    ImageBufferTest::Set(pDIB->GetDIBBuffer(), 2, 1, 0xFF00FF00);
    EXPECT_EQ(image.ReadBackBufferInterface(bufferInterfaceDIBitmap), 0);
    EXPECT_EQ(ImageBufferTest::Get(image.GetImageBuffer(), 2, 1), 0xFF00FF00u);
    EXPECT_EQ(image.ReadBackBufferInterface(bufferInterfaceOpenGLTexture), 1);
    // Released by kind: the next request makes a new section.
    EXPECT_EQ(image.ReleaseBufferInterface(bufferInterfaceDIBitmap), 0);
    EXPECT_EQ(image.GetBufferInterface(bufferInterfaceDIBitmap, nullptr, nullptr, false), nullptr);
    MGLImageWin32DIBitmap* pNew = mglGetImageDIBitmap(&image);
    ASSERT_NE(pNew, nullptr);
    EXPECT_TRUE(image.DetachBufferInterface(pNew));
    EXPECT_FALSE(image.DetachBufferInterface(pNew));
    EXPECT_EQ(image.GetImageBuffer()->pInterface, nullptr);
    mglDeleteImageBufferInterface(pNew);  // out of the chain: the caller deletes it
}

// With no held image every call must still answer: -1 for the selected frame and side, 0 for
// counts, flags and sizes, 1 for failed operations and null for pointers.
TEST(MGLImage, EmptyForwardingImageAnswers) {
    MGLImage image;
    int32_t side = 5;
    EXPECT_EQ(image.GetSelectedFrame(&side), -1);
    EXPECT_EQ(side, -1);
    EXPECT_EQ(image.GetFrameCount(), 0u);
    EXPECT_EQ(image.GetTotalTime(), 0u);
    EXPECT_EQ(image.SelectFrame(0, 0), 1);
    MGLImageBufferInfo info;
    EXPECT_EQ(image.GetImageInfo(&info), 1);
    EXPECT_EQ(image.LockBuffer(&info, lockRead, nullptr), nullptr);
    EXPECT_EQ(image.UnlockBuffer(lockRead), 1);
    EXPECT_EQ(image.NotifyBufferInterfaces(0), 1);
    EXPECT_EQ(image.GetBufferFlags(), 0u);
    EXPECT_FALSE(image.AttachBufferInterface(nullptr, false));
    MGLRect r{1, 2, 3, 4};
    EXPECT_EQ(image.GetBufferSourceImage(&r, -1), nullptr);
    // On failure only the size is cleared, so x keeps the 1 it was given and the zero width marks
    // the rectangle as empty.
    EXPECT_EQ(r.x, 1);
    EXPECT_EQ(r.width, 0);
    EXPECT_EQ(image.GetImageObject(), nullptr);
    EXPECT_EQ(image.GetImageSize().width, 0);
    EXPECT_EQ(image.GetImageSize().height, 0);
}

// A forwarding image holds another image and passes calls on to it. Creating a buffer in an empty
// one makes a multi-image that it owns, here with 3 frames and a total time of 500.
TEST(MGLImage, CreateBufferMakesAnOwnedMultiImage) {
    MGLImage image;
    const MGLImageBufferInfo info = Info(formatARGB, 32, 5, 4);
    ASSERT_EQ(image.CreateBuffer(&info, 0, 3, 500), 0);
    ASSERT_NE(vslDynamicCast<MGLMultiImage>(image.GetHeldImage()), nullptr);
    EXPECT_TRUE(image.IsOwned());
    EXPECT_EQ(image.GetFrameCount(), 3u);
    EXPECT_EQ(image.GetTotalTime(), 500u);
    EXPECT_EQ(image.GetImageObject(), image.GetHeldImage());
    // A borrowed image is not deleted with the forwarding one.
    MGLSmartImage other;
    other.CreateBuffer(&info, 0, 0, 0);
    image.AttachImageObject(&other);
    EXPECT_FALSE(image.IsOwned());
    EXPECT_EQ(image.GetImageBuffer(), other.GetImageBuffer());
    // Class information is not forwarded: the name is that of the outer object, whatever it holds,
    // and the kind check walks up through its base classes.
    EXPECT_STREQ(image.GetClassName(), "MirelGL::MGLImage");
    EXPECT_STREQ(other.GetClassName(), "MirelGL::MGLSmartImage");
    EXPECT_TRUE(image.IsKindOf(&MGLImageObject::m_RuntimeClass));
    EXPECT_TRUE(image.IsKindOf(&SSystem::SObject::m_RuntimeClass));
}

// A result of 0 does not mean that pixels were copied. When the depths differ only the other data,
// such as the origin, is taken over, so a caller that needs the pixels must match depths first.
TEST(MGLImageObject, CopyFromImageBuffer) {
    MGLSmartImage image;
    const MGLImageBufferInfo info = Info(formatARGB, 32, 4, 4);
    image.CreateBuffer(&info, 0, 0, 0);
    ImageBufferTest::Buffer src24(formatRGB, 24, 4, 4);
    src24->pImage[0] = 0x77;
    src24->ptOrigin = MGLPoint{3, 4};
    EXPECT_EQ(image.CopyFromImageBuffer(src24.get()), 0);
    EXPECT_EQ(image.GetImageBuffer()->pImage[0], 0);  // 24 into 32 bits: nothing copied
    EXPECT_EQ(image.GetImageBuffer()->ptOrigin.x, 3);
    ImageBufferTest::Buffer src32(formatARGB, 32, 2, 2);
    ImageBufferTest::Set(src32.get(), 1, 1, 0x01020304);
    EXPECT_EQ(image.CopyFromImageBuffer(src32.get()), 0);
    EXPECT_EQ(ImageBufferTest::Get(image.GetImageBuffer(), 1, 1), 0x01020304u);
    // A palette comes along.
    MGLSmartImage indexed;
    const MGLImageBufferInfo pi = Info(formatRGB | formatFlagPalette, 8, 2, 2);
    indexed.CreateBuffer(&pi, 0, 0, 0);
    ImageBufferTest::Buffer srcPal(formatRGB | formatFlagPalette, 8, 2, 2);
    srcPal->pPalette[9] = 0xABCDEF;
    indexed.CopyFromImageBuffer(srcPal.get());
    EXPECT_EQ(indexed.GetImageBuffer()->pPalette[9], 0xABCDEFu);
}

TEST(MGLImageObject, CopyAndBlendImages) {
    MGLSmartImage dst, src;
    const MGLImageBufferInfo di = Info(formatARGB, 32, 8, 8);
    const MGLImageBufferInfo si = Info(formatARGB, 32, 2, 2);
    dst.CreateImage(8, 8, formatARGB, 32, 0, 0, 0);
    src.CreateBuffer(&si, 0, 0, 0);
    EXPECT_EQ(dst.GetImageWidth(), 8);
    EXPECT_EQ(dst.GetImageHeight(), 8);
    static_cast<void>(di);
    ImageBufferTest::Set(src.GetImageBuffer(), 0, 0, 0xFF102030);
    // The colour is already multiplied by its alpha of 0x80. Blended over opaque blue, red stays
    // 0x40, blue drops to 0xFF * 127 / 255 = 0x7F, and alpha is 0x80 + 0x7F = 0xFF.
    ImageBufferTest::Set(src.GetImageBuffer(), 1, 1, 0x80400000);
    EXPECT_EQ(dst.CopyImage(&src, 3, 4), 0);
    EXPECT_EQ(ImageBufferTest::Get(dst.GetImageBuffer(), 3, 4), 0xFF102030u);
    EXPECT_EQ(dst.m_nLockCount, 0);
    EXPECT_EQ(src.m_nLockCount, 0);
    ImageBufferTest::Set(dst.GetImageBuffer(), 1, 1, 0xFF0000FF);
    // The rectangle picks the source pixel (1, 1) alone, so the blend touches one destination
    // pixel.
    const MGLRect one{1, 1, 1, 1};
    EXPECT_EQ(dst.BlendImage(&src, 1, 1, &one), 0);
    EXPECT_EQ(ImageBufferTest::Get(dst.GetImageBuffer(), 1, 1), 0xFF40007Fu);
    MGLSmartImage empty;
    // The failure must not leave the destination locked, even though its own buffer is fine. A
    // null source has a code of its own, 3.
    EXPECT_EQ(dst.CopyImage(&empty, 0, 0), 1);
    EXPECT_EQ(dst.m_nLockCount, 0);
    EXPECT_EQ(dst.CopyImage(nullptr, 0, 0), 3);
}

// A decoder of a tiny format: a magic letter, width, height, then 32-bit
// pixels. It logs where it started.
class TinyDecoder : public MGLImageDecoderInterface {
public:
    TinyDecoder(std::u16string ext, std::u16string type, char magic, std::vector<std::string>* pLog)
        : m_ext(std::move(ext)), m_type(std::move(type)), m_magic(magic), m_pLog(pLog) {}
    bool IsLoadableFileExtension(const char16_t* p) override { return p != nullptr && m_ext == p; }
    bool IsLoadableMIMEType(const char16_t* p) override { return p != nullptr && m_type == p; }
    int DecodeImage(MGLImageObject* pImage, SSystem::SFileInterface* pStream, uint32_t) override {
        // Logged before anything is read, so refused attempts show up too, and the position tells
        // whether the stream was put back for this decoder.
        m_pLog->push_back(std::string(1, m_magic) + "@" + std::to_string(pStream->GetPosition()));
        uint8_t head[3];
        // A short read counts as a refusal just like a wrong letter, so the caller can go on to
        // the next decoder.
        if (pStream->Read(head, 3) != 3 || head[0] != static_cast<uint8_t>(m_magic)) {
            return 1;
        }
        if (pImage->CreateImage(head[1], head[2], formatARGB, 32, 0, 1, 0) != 0) {
            return 1;
        }
        MGLImageBufferInfo info;
        auto* p = static_cast<uint8_t*>(pImage->LockBuffer(&info, lockWrite, nullptr));
        // The guard takes over the lock opened above, so the early return on a short row closes it
        // as well.
        MGLImageLockGuard guard(pImage, lockWrite);
        for (int y = 0; y < info.height; ++y) {
            // Rows are placed by the line pitch because it can exceed the bytes of the pixels: 3
            // pixels of 4 bytes may sit in a row of 16.
            if (pStream->Read(p + y * info.pitchLine, 4u * info.width) != 4u * info.width) {
                return 1;
            }
        }
        return 0;
    }
    std::u16string m_ext, m_type;
    char m_magic;
    std::vector<std::string>* m_pLog;
};

// Widens each char to one char16_t, which is a correct conversion for ASCII text only.
std::u16string U16(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the file
// is complete when the function returns.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// The expected log is B by extension, A by type, then all decoders in the order they were added:
// A, B and C. Decoders already refused are asked again in that last pass, each from position 0.
TEST(MGLImageObject, LoadImageTriesExtensionTypeThenAll) {
    Registries r;
    std::vector<std::string> log;
    r.decoders.Add(new TinyDecoder(u"aaa", u"image/a", 'A', &log));
    r.decoders.Add(new TinyDecoder(u"x/pic", u"image/b", 'B', &log));
    r.decoders.Add(new TinyDecoder(u"ccc", u"image/c", 'C', &log));
    qgx_test::TempDirectory dir;
    std::filesystem::create_directories(dir.Path() / "dir.x");
    const std::string path = dir / "dir.x/pic";
    WriteFile(path, {'C', 2, 1, 1, 2, 3, 4, 5, 6, 7, 8});
    MGLMultiImage image;
    // The only dot is in the folder name: the extension is "x/pic".
    ASSERT_EQ(image.LoadImage(U16(path).c_str(), u"image/a"), 0);
    EXPECT_EQ(log, (std::vector<std::string>{"B@0", "A@0", "A@0", "B@0", "C@0"}));
    EXPECT_EQ(image.GetImageSize().width, 2);
    // The second pixel's bytes are 5, 6, 7, 8 in the file, which read as a little-endian value
    // give 0x08070605.
    EXPECT_EQ(ImageBufferTest::Get(image.GetImageBuffer(), 1, 0), 0x08070605u);
    EXPECT_EQ(image.LoadImage(U16(dir / "missing.aaa").c_str(), nullptr), 1);
    // The one byte is shorter than the header, so every decoder refuses and the load fails
    // although the file could be opened.
    WriteFile(dir / "bad.aaa", {'Z'});
    EXPECT_EQ(image.LoadImage(U16(dir / "bad.aaa").c_str(), nullptr), 1);
}

// The bytes that a refused decoder has read cannot be fetched again from this stream, so they must
// be kept and replayed: each attempt still starts at 0. There is no file name, so the order is the
// type's decoder and then all.
TEST(MGLImageObject, ReadImageFromAStreamThatCannotSeek) {
    Registries r;
    std::vector<std::string> log;
    r.decoders.Add(new TinyDecoder(u"a", u"image/a", 'A', &log));
    r.decoders.Add(new TinyDecoder(u"b", u"image/b", 'B', &log));
    Stream pipe({'B', 1, 1, 9, 9, 9, 9}, false);
    MGLImage image;
    ASSERT_EQ(image.ReadImage(&pipe, u"image/a"), 0);
    EXPECT_EQ(log, (std::vector<std::string>{"A@0", "A@0", "B@0"}));
    EXPECT_NE(vslDynamicCast<MGLMultiImage>(image.GetHeldImage()), nullptr);
    EXPECT_EQ(ImageBufferTest::Get(image.GetImageBuffer(), 0, 0), 0x09090909u);
}

// Writes only a three-byte header and no pixels, so each side must fit in one byte.
class TinyEncoder : public MGLImageEncoderInterface {
public:
    // A string cannot be built from a null pointer, so the caller has to settle on a type before
    // asking, even when SaveImage itself was given none.
    bool IsEncodableMIMEType(const char16_t* p) override { return std::u16string(p) == u"image/t"; }
    int EncodeImage(SSystem::SFileInterface* pStream, MGLImageObject* pImage, const char16_t*,
                    int32_t) override {
        const MGLSize size = pImage->GetImageSize();
        const uint8_t head[3] = {'T', static_cast<uint8_t>(size.width),
                                 static_cast<uint8_t>(size.height)};
        return pStream->Write(head, 3) == 3 ? 0 : 1;
    }
};

TEST(MGLImageObject, SaveImageCreatesFoldersAndAsksForTheType) {
    Registries r;
    r.encoders.Add(new TinyEncoder);
    qgx_test::TempDirectory dir;
    MGLSmartImage image;
    image.CreateImage(7, 3, formatARGB, 32, 0, 0, 0);
    // Neither folder exists yet in the temporary directory, so the save has to make both before it
    // can open the file.
    const std::string path = dir / "new/folder/out.t";
    ASSERT_EQ(image.SaveImage(U16(path).c_str(), u"image/t", 90), 0);
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, std::string("T\x07\x03"));
    // No encoder for the engine's own format.
    EXPECT_EQ(image.SaveImage(U16(dir / "x.zri").c_str(), nullptr, 90), 1);
}

// A guard adopts a lock that is already open and takes none itself. That is why two locks are
// opened by hand, one for each guard.
TEST(MGLImageLockGuard, UnlocksOnceWithItsFlags) {
    MGLSmartImage image;
    image.CreateImage(2, 2, formatARGB, 32, 0, 0, 0);
    MGLImageBufferInfo info;
    image.LockBuffer(&info, lockRead, nullptr);
    image.LockBuffer(&info, lockRead, nullptr);
    {
        MGLImageLockGuard guard(&image, lockRead);
        // An early release unlocks once and clears m_pImage, so the destructor at the end of the
        // block has nothing left to undo. Otherwise the count would fall to 0 and the other lock
        // would be lost.
        mglReleaseImageLock(&guard);
        EXPECT_EQ(image.m_nLockCount, 1);
        EXPECT_EQ(guard.m_pImage, nullptr);
    }
    EXPECT_EQ(image.m_nLockCount, 1);
    { MGLImageLockGuard guard(&image, lockRead); }
    EXPECT_EQ(image.m_nLockCount, 0);
}

}  // namespace
