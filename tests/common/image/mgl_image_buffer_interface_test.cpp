/*
 * Checks the chain of interfaces that hangs on an image buffer record, and the two kinds that
 * supply memory for it: plain system memory and a DIB section. Notifications pass through a view's
 * chain and then its root's, with rectangles moved into root coordinates, and the logging fakes
 * record that path as text. Pushing hands an interface to the chain, which deletes it on removal
 * or when the record is released, while unlinking gives it back. Two tests remove an interface
 * while a walk is inside it, and the last ones compare pixels, dirty state and layout of the DIB.
 */
#include "common/image/mgl_image_buffer_interface.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/image/mgl_image.h"
#include "common/image/mgl_image_interfaces.h"
#include "common/system/s_synchronism.h"
#include "image_buffer_test_support.h"
#include "platform/gfx/memory_surface.h"

namespace {

using namespace MirelGL;
using ImageBufferTest::Buffer;

// Logs every call with its record and rectangle.
class LoggingInterface : public MGLImageBufferInterface {
public:
    // By default it answers 0, leaves on a reformat and stays on an image release. Tests change
    // these to see which interfaces each kind of drop takes.
    LoggingInterface(uint32_t nKind, std::string name, std::vector<std::string>* pLog,
                     int nAnswer = 0, bool bReformat = true, bool bRelease = false)
        : MGLImageBufferInterface(nKind),
          m_name(std::move(name)),
          m_pLog(pLog),
          m_nAnswer(nAnswer),
          m_bReformat(bReformat),
          m_bRelease(bRelease) {}
    // Makes deletion visible in the log. The log must outlive the interface, so tests declare it
    // before the buffer whose release deletes the chain.
    ~LoggingInterface() override { m_pLog->push_back(m_name + " deleted"); }
    int NotifyParameter(MGLImageBuffer*, uint32_t nValue) override {
        m_pLog->push_back(m_name + " param " + std::to_string(nValue));
        return m_nAnswer;
    }
    // A null rectangle stands for the whole record and is logged as "all", so a test can tell
    // whether null was passed on or replaced by real bounds.
    int NotifyModified(MGLImageBuffer*, const MGLRect* r) override {
        m_pLog->push_back(m_name + " modified " +
                          (r == nullptr
                               ? std::string("all")
                               : std::to_string(r->x) + "," + std::to_string(r->y) + "," +
                                     std::to_string(r->width) + "," + std::to_string(r->height)));
        return m_nAnswer;
    }
    // The logged width tells which record was passed, since a view and its root can differ in
    // size.
    int CommitBuffer(MGLImageBuffer* p) override {
        m_pLog->push_back(m_name + " commit " + std::to_string(p->width));
        return m_nAnswer;
    }
    int RequestMipmap() override {
        m_pLog->push_back(m_name + " mipmap");
        return 0;
    }
    bool ReleaseOnReformat(MGLImageBuffer*) override { return m_bReformat; }
    bool ReleaseOnImageRelease(MGLImageObject*) override { return m_bRelease; }
    std::string m_name;
    std::vector<std::string>* m_pLog;
    int m_nAnswer;
    bool m_bReformat, m_bRelease;
};

// The view lies at 5,6 in the root, so a change at 1,2 of size 3 by 4 reaches the root's chain as
// 6,8,3,4.
TEST(MGLImageBufferInterface, ViewChangesReachTheRootMovedByTheViewsPlace) {
    std::vector<std::string> log;
    Buffer root(formatARGB, 32, 40, 30);
    const MGLRect r{5, 6, 20, 10};
    MGLImageBuffer* pView = mglCreateImageBufferView(root.get(), &r, 0);
    mglPushImageBufferInterface(root.get(), new LoggingInterface(1, "root", &log));
    mglPushImageBufferInterface(pView, new LoggingInterface(1, "view", &log));
    const MGLRect changed{1, 2, 3, 4};
    EXPECT_EQ(mglNotifyImageModified(pView, &changed), 0);
    // For the view null means everything, but for the root that is only the part the view covers,
    // so the root is given 5,6,20,10 instead of null.
    EXPECT_EQ(mglNotifyImageModified(pView, nullptr), 0);
    EXPECT_EQ(log, (std::vector<std::string>{"view modified 1,2,3,4", "root modified 6,8,3,4",
                                             "view modified all", "root modified 5,6,20,10"}));
    log.clear();
    EXPECT_EQ(mglCommitImageBuffer(pView), 0);
    EXPECT_EQ(log, (std::vector<std::string>{"view commit 20", "root commit 40"}));
    log.clear();
    mglRequestImageMipmap(pView);
    EXPECT_EQ(log, (std::vector<std::string>{"view mipmap", "root mipmap"}));
    log.clear();
    // Releasing the view deletes its own chain only; the root's interface leaves no entry here.
    mglReleaseImageBuffer(pView);
    EXPECT_EQ(log, (std::vector<std::string>{"view deleted"}));
}

TEST(MGLImageBufferInterface, AnswersOfTheWalks) {
    std::vector<std::string> log;
    Buffer root(formatARGB, 32, 8, 8);
    MGLImageBuffer* pView = mglCreateImageBufferView(root.get(), nullptr, 0);
    // Chain of the view: a (answers 5), then b (answers 0): the last
    // non-zero answer of a chain is 5.
    mglPushImageBufferInterface(pView, new LoggingInterface(1, "b", &log, 0));
    // Pushing puts an interface at the head, so "a" is called before "b" although it was added
    // later.
    mglPushImageBufferInterface(pView, new LoggingInterface(1, "a", &log, 5));
    // The 5 from the view's own chain is not returned. The root has no interfaces yet, so the
    // result is 0.
    EXPECT_EQ(mglNotifyImageParameter(pView, 7), 0);  // the root's answer for a view
    mglPushImageBufferInterface(root.get(), new LoggingInterface(1, "r", &log, 9));
    EXPECT_EQ(mglNotifyImageParameter(pView, 7), 9);
    EXPECT_EQ(mglNotifyImageParameter(root.get(), 7), 9);
    // Commits take the last non-zero answer of every level.
    EXPECT_EQ(mglCommitImageBuffer(pView), 9);
    mglReleaseImageBuffer(pView);
}

TEST(MGLImageBufferInterface, ChainEdits) {
    std::vector<std::string> log;
    Buffer root(formatARGB, 32, 16, 16);
    const MGLRect r{4, 2, 8, 8};
    MGLImageBuffer* pView = mglCreateImageBufferView(root.get(), &r, 0);
    // Pushed in the order c, b, a, the chain reads a, b, c. Both a and c are of kind 16, which
    // shows that searches and removals take the first match.
    auto* pA = new LoggingInterface(16, "a", &log, 0, true, false);
    auto* pB = new LoggingInterface(4, "b", &log, 0, false, true);
    auto* pC = new LoggingInterface(16, "c", &log, 0, false, false);
    mglPushImageBufferInterface(pView, pC);
    mglPushImageBufferInterface(pView, pB);
    mglPushImageBufferInterface(pView, pA);
    auto* pRootKind = new LoggingInterface(256, "r", &log);
    mglPushImageBufferInterface(root.get(), pRootKind);

    MGLImageBuffer* pFound = nullptr;
    MGLRect rect{};
    // Found in the view itself, so the rectangle starts at 0,0 and has the view's own size.
    EXPECT_EQ(mglFindImageBufferInterface(pView, 16, &pFound, &rect, false), pA);
    EXPECT_EQ(pFound, pView);
    EXPECT_EQ(rect.x, 0);
    EXPECT_EQ(rect.width, 8);
    // Found in the root: the rectangle is the view's place there.
    EXPECT_EQ(mglFindImageBufferInterface(pView, 256, &pFound, &rect, false), pRootKind);
    // The record given back is still the view, although the interface hangs on the root; the
    // rectangle carries the offset.
    EXPECT_EQ(pFound, pView);
    EXPECT_EQ(rect.x, 4);
    EXPECT_EQ(rect.y, 2);
    // With the last argument true the search stays in the view's own chain and does not go on to
    // the root.
    EXPECT_EQ(mglFindImageBufferInterface(pView, 256, &pFound, &rect, true), nullptr);
    // Both outputs may be null when the caller only wants the interface.
    EXPECT_EQ(mglFindImageBufferInterface(pView, 99, nullptr, nullptr, false), nullptr);

    // Unlinking does not delete.
    EXPECT_TRUE(mglUnlinkImageBufferInterface(pView, pB));
    EXPECT_FALSE(mglUnlinkImageBufferInterface(pView, pB));
    EXPECT_TRUE(log.empty());
    // It goes back at the head, so the chain is now b, a, c.
    mglPushImageBufferInterface(pView, pB);
    // The first of the kind goes.
    EXPECT_TRUE(mglRemoveImageBufferInterface(pView, 16));
    EXPECT_EQ(log, (std::vector<std::string>{"a deleted"}));
    EXPECT_FALSE(mglRemoveImageBufferInterface(pView, 77));
    log.clear();
    // Only those that ask go.
    mglPushImageBufferInterface(pView, new LoggingInterface(1, "d", &log, 0, true, false));
    mglDropImageBufferInterfacesOnReformat(pView);
    EXPECT_EQ(log, (std::vector<std::string>{"d deleted"}));
    log.clear();
    // Of b and c only b answers true to an image release.
    mglDropImageBufferInterfacesOnRelease(pView, nullptr);
    EXPECT_EQ(log, (std::vector<std::string>{"b deleted"}));
    log.clear();
    mglRemoveAllImageBufferInterfaces(pView);
    EXPECT_EQ(log, (std::vector<std::string>{"c deleted"}));
    EXPECT_EQ(pView->pInterface, nullptr);
    mglReleaseImageBuffer(pView);
}

// Removes itself from its record while it is being called, as another
// thread may do to an interface a walk is inside.
class SelfRemoving : public MGLImageBufferInterface {
public:
    // The flags belong to the test, not to this object, so they can still be read after it has
    // been deleted.
    SelfRemoving(MGLImageBuffer* pRecord, bool* pDeleted, bool* pCalledAfter)
        : MGLImageBufferInterface(42),
          m_pRecord(pRecord),
          m_pDeleted(pDeleted),
          m_pCalledAfter(pCalledAfter) {}
    ~SelfRemoving() override { *m_pDeleted = true; }
    int NotifyModified(MGLImageBuffer*, const MGLRect*) override {
        EXPECT_TRUE(mglRemoveImageBufferInterface(m_pRecord, 42));
        // Still alive: the walk inside this call holds it.
        EXPECT_FALSE(*m_pDeleted);
        // Uses a member after the object has left the chain, which is only valid while the walk
        // keeps it alive.
        m_nMarker = 0x5A5A;
        *m_pCalledAfter = m_nMarker == 0x5A5A;
        return 0;
    }
    MGLImageBuffer* m_pRecord;
    bool* m_pDeleted;
    bool* m_pCalledAfter;
    int m_nMarker = 0;
};

TEST(MGLImageBufferInterface, InterfaceRemovedDuringAWalkIsDeletedWhenTheWalkLeaves) {
    std::vector<std::string> log;
    Buffer root(formatARGB, 32, 4, 4);
    bool bDeleted = false, bCalledAfter = false;
    mglPushImageBufferInterface(root.get(), new LoggingInterface(1, "after", &log));
    // Pushed last and therefore called first, with "after" behind it in the chain.
    mglPushImageBufferInterface(root.get(), new SelfRemoving(root.get(), &bDeleted, &bCalledAfter));
    mglNotifyImageModified(root.get(), nullptr);
    EXPECT_TRUE(bCalledAfter);
    EXPECT_TRUE(bDeleted);
    // The chain lost only the removed interface; the walk ended at it.
    ASSERT_NE(root->pInterface, nullptr);
    // One interface is left, so removing the head did not cut off the rest of the chain.
    EXPECT_EQ(root->pInterface->m_pNext, nullptr);
    EXPECT_FALSE(SSystem::g_csmutexGlobal->IsLocked());
}

// Blocks inside its call until told to go on.
class BlockingInterface : public MGLImageBufferInterface {
public:
    // The shared state runs from 0 before the call, to 1 inside it, 2 when the test lets it go on,
    // and 99 once the object is deleted.
    explicit BlockingInterface(std::atomic<int>* pState)
        : MGLImageBufferInterface(7), m_pState(pState) {}
    ~BlockingInterface() override { m_pState->store(99); }
    int CommitBuffer(MGLImageBuffer*) override {
        m_pState->store(1);
        // Spins until the value leaves 1, so the test decides how long the walk stays inside this
        // interface.
        while (m_pState->load() == 1) {
            std::this_thread::yield();
        }
        // The other thread removed this interface meanwhile; its members
        // are still there.
        m_nTouched += 1;
        return 0;
    }
    std::atomic<int>* m_pState;
    int m_nTouched = 0;
};

TEST(MGLImageBufferInterface, OtherThreadRemovingAnInterfaceDuringAWalk) {
    Buffer root(formatARGB, 32, 4, 4);
    std::atomic<int> state{0};
    mglPushImageBufferInterface(root.get(), new BlockingInterface(&state));
    std::thread walker([&] { mglCommitImageBuffer(root.get()); });
    // Waits until the walker is inside the call; removing earlier could take the interface away
    // before the walk reached it.
    while (state.load() != 1) {
        std::this_thread::yield();
    }
    // Has to return while the call is still blocked, because the state moves on only afterwards. A
    // removal that waited for the walk would hang here.
    EXPECT_TRUE(mglRemoveImageBufferInterface(root.get(), 7));
    EXPECT_EQ(state.load(), 1);  // not deleted under the call
    state.store(2);
    // The final value is read after the join, when the walk has certainly left the interface.
    walker.join();
    EXPECT_EQ(state.load(), 99);  // deleted by the walk on its way out
}

TEST(MGLImageBufferInterface, SystemMemoryForABufferWithoutPixels) {
    Buffer device(formatARGB, 32, 5, 3, imageFlagNoBuffer);
    MGLImageBuffer* pOut = nullptr;
    // The get form only looks for pixels and returns null when there are none; the make form below
    // creates them.
    EXPECT_EQ(mglGetSystemImagePixels(device.get(), &pOut), nullptr);
    uint8_t* p = mglMakeSystemImagePixels(device.get(), &pOut);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(pOut, device.get());
    // Five pixels of four bytes give 20, and three rows give 60 bytes, so index 59 is the last
    // one.
    EXPECT_EQ(pOut->pitchLine, 20);  // packed rows
    EXPECT_EQ(pOut->width, 5);
    p[59] = 3;  // the last byte is there
    // The memory is hung on the device record as an interface, which is how later requests find it
    // again.
    auto* pMemory = vslDynamicCast<MGLImageSystemMemory>(device->pInterface);
    ASSERT_NE(pMemory, nullptr);
    EXPECT_EQ(pMemory->m_nKind, 16u);
    // A second request finds the same memory.
    EXPECT_EQ(mglMakeSystemImagePixels(device.get(), nullptr), p);
    EXPECT_EQ(mglGetSystemImagePixels(device.get(), nullptr), p);
    // A record with pixels gives its own.
    Buffer plain(formatARGB, 32, 2, 2);
    EXPECT_EQ(mglGetSystemImagePixels(plain.get(), &pOut), plain->pImage);
    EXPECT_EQ(pOut, plain.get());
    EXPECT_TRUE(pMemory->ReleaseOnReformat(device.get()));
    EXPECT_EQ(vslDynamicCast<MGLImageWin32DIBitmap>(static_cast<MGLImageBufferInterface*>(pMemory)),
              nullptr);
}

// Two rectangles merge into their bounding box: x from 10 to 35 and y from 0 to 15, so 10,0 with
// size 25 by 15.
TEST(MGLImageBufferInterface, DIBDirtyRectangleGrows) {
    MGLImageWin32DIBitmap dib;
    Buffer b(formatARGB, 32, 64, 64);
    // A new section has copied nothing yet, so it starts all dirty and the first commit clears
    // that.
    EXPECT_TRUE(dib.m_fAllDirty);
    dib.CommitBuffer(b.get());
    EXPECT_FALSE(dib.m_fAllDirty);
    const MGLRect r1{10, 10, 5, 5}, r2{30, 0, 5, 5};
    dib.NotifyModified(b.get(), &r1);
    dib.NotifyModified(b.get(), &r2);
    EXPECT_TRUE(dib.m_fRectDirty);
    EXPECT_EQ(dib.m_rectDirty.x, 10);
    EXPECT_EQ(dib.m_rectDirty.y, 0);
    EXPECT_EQ(dib.m_rectDirty.width, 25);
    EXPECT_EQ(dib.m_rectDirty.height, 15);
    dib.NotifyModified(b.get(), nullptr);
    EXPECT_TRUE(dib.m_fAllDirty);
    dib.NotifyModified(b.get(), &r1);
    EXPECT_TRUE(dib.m_fAllDirty);  // stays all dirty until the commit
    dib.CommitBuffer(b.get());
    EXPECT_FALSE(dib.m_fAllDirty);
    EXPECT_FALSE(dib.m_fRectDirty);
    // A parameter change also makes everything dirty again, right after a commit had cleared it.
    EXPECT_EQ(dib.NotifyParameter(b.get(), 0), 0);
    EXPECT_TRUE(dib.m_fAllDirty);
}

// A row of three 3-byte pixels takes 9 bytes and is padded to 12. With rows stored bottom-up the
// pitch is -12, and the top row of two starts 12 bytes into the bits.
TEST(MGLImageBufferInterface, DIBSectionIsBottomUpWithPaddedRows) {
    Buffer b(formatBGR, 24, 3, 2);
    // Record bytes R, G, B for a BGR record.
    const uint8_t px[2][3][3] = {{{0x10, 0x20, 0x30}, {0x11, 0x21, 0x31}, {0x12, 0x22, 0x32}},
                                 {{0x40, 0x50, 0x60}, {0x41, 0x51, 0x61}, {0x42, 0x52, 0x62}}};
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 3; ++x) {
            // Steps by the record's own pitch, which need not equal the 9 bytes of pixels in a
            // row.
            std::memcpy(b->pImage + y * b->pitchLine + 3 * x, px[y][x], 3);
        }
    }
    MGLImageWin32DIBitmap dib;
    EXPECT_EQ(dib.CommitBuffer(b.get()), 0);
    ASSERT_NE(dib.GetBits(), nullptr);
    const MGLImageBuffer* pDIB = dib.GetDIBBuffer();
    EXPECT_EQ(pDIB->pitchLine, -12);
    EXPECT_EQ(pDIB->pitchPixel, 3);
    EXPECT_EQ(pDIB->format & formatTypeMask, uint32_t{formatRGB});
    EXPECT_EQ(pDIB->pImage, static_cast<uint8_t*>(dib.GetBits()) + 12);
    // Converted (red and blue swapped); the surface reads it top-down.
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 3; ++x) {
            // Builds 0xRRGGBB from the record's bytes, so the first pixel must read as 0x102030.
            const uint32_t expected =
                (uint32_t{px[y][x][0]} << 16) | (uint32_t{px[y][x][1]} << 8) | px[y][x][2];
            EXPECT_EQ(Platform::GetSurfacePixel(dib.GetMemorySurface(), x, y), expected)
                << x << "," << y;
        }
    }
    // Bottom row first in memory.
    EXPECT_EQ(static_cast<uint8_t*>(dib.GetBits())[0], 0x60);
    const Platform::SurfaceBitmapHeader h = Platform::GetSurfaceBitmapHeader(dib.GetBitmap());
    // A positive height in a bitmap header means bottom-up rows.
    EXPECT_EQ(h.nHeight, 2);
    EXPECT_EQ(h.nBitCount, 24);
}

TEST(MGLImageBufferInterface, DIBCopiesAnRgbRecordAndReadsBack) {
    Buffer b(formatARGB, 32, 4, 4);
    ImageBufferTest::Randomize(b.get(), 5);
    // Taken before the commit, to compare with the section and later with the record after the
    // read-back.
    const std::vector<uint32_t> before = ImageBufferTest::Pixels(b.get());
    MGLImageWin32DIBitmap dib;
    dib.CommitBuffer(b.get());
    EXPECT_EQ(ImageBufferTest::Pixels(dib.GetDIBBuffer()), before);
    // Pixels drawn into the section come back on a read-back.
    ImageBufferTest::Set(dib.GetDIBBuffer(), 1, 2, 0x12345678);
    const MGLRect r{1, 2, 1, 1};
    dib.NotifyModified(b.get(), &r);
    dib.ReadBackBuffer(b.get(), 0);
    EXPECT_EQ(ImageBufferTest::Get(b.get(), 1, 2), 0x12345678u);
    // A pixel outside the drawn one keeps its old value after the read-back.
    EXPECT_EQ(ImageBufferTest::Get(b.get(), 0, 0), before[0]);
}

TEST(MGLImageBufferInterface, DIBOfAnImageIsAttachedToTheCurrentBuffer) {
    MGLSmartImage image;
    MGLImageBufferInfo info;
    mglInitImageBufferInfo(&info);
    info.format = formatARGB;
    info.depth = 32;
    info.width = 6;
    info.height = 4;
    ASSERT_EQ(image.CreateBuffer(&info, 0, 0, 0), 0);
    // The chain of the image's buffer owns the result, so the test does not delete it.
    MGLImageWin32DIBitmap* pDIB = mglGetImageDIBitmap(&image);
    ASSERT_NE(pDIB, nullptr);
    EXPECT_EQ(image.GetImageBuffer()->pInterface, pDIB);
    // A second request returns the same object instead of adding another to the chain.
    EXPECT_EQ(mglGetImageDIBitmap(&image), pDIB);
    EXPECT_NE(Platform::GetSurfaceBitmap(pDIB->GetMemorySurface()), nullptr);
    EXPECT_EQ(mglGetImageDIBitmap(nullptr), nullptr);
}

}  // namespace
