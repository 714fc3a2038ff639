#include "common/vm_bindings/image/vcs_image_bindings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/vm/vcs_native_binding.h"
#include "common/vm_bindings/image/image_bindings_test_support.h"

using namespace VCSMirel2;
using ImageBindingsTest::ImageRig;
using ImageBindingsTest::InfoOf;
using MirelGL::MGLImageBufferInfo;

// The rows are sorted and bound after set-up, every native declares its
// slots, and the three constructors make their wrappers unregistered.
TEST(VcsImageBindings, RowsAreRegisteredByTheSetUp) {
    ASSERT_TRUE(vcsRegisterImageBindings());
    EXPECT_TRUE(vcsRegisterImageBindings());
    uint32_t nNatives = 0;
    const NATIVE_ENTRY* pNatives = vcsGetImageBindingNatives(&nNatives);
    EXPECT_EQ(nNatives, 32u + 22u + 14u + 3u);
    for (uint32_t i = 0; i < nNatives; ++i) {
        if (i > 0) {
            EXPECT_LT(
                NativeBinding::CompareName(pNatives[i - 1].m_pwszName, pNatives[i].m_pwszName), 0);
        }
        EXPECT_EQ(NativeBinding::FindBuiltinNative(pNatives[i].m_pwszName),
                  pNatives[i].m_pfnNative);
        EXPECT_LE(pNatives[i].m_nArguments, 8u);
    }
    uint32_t nConstructors = 0;
    const CONSTRUCTOR_ENTRY* pConstructors = vcsGetImageBindingConstructors(&nConstructors);
    ASSERT_EQ(nConstructors, 3u);
    const char16_t* names[] = {u"MirelGL::Font", u"MirelGL::Image", u"MirelGL::PaintContext"};
    for (uint32_t i = 0; i < nConstructors; ++i) {
        EXPECT_EQ(NativeBinding::FindBuiltinConstructor(pConstructors[i].m_pwszName),
                  pConstructors[i].m_pfnConstructor);
        Object* p = pConstructors[i].m_pfnConstructor(nullptr, 0);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::u16string(p->GetVMClassName()), names[i]);
        EXPECT_EQ(p->GetHandle(), 0u);
        delete p;
    }
    // The system bindings came along.
    EXPECT_NE(NativeBinding::FindBuiltinConstructor(u"SSystem_File"), nullptr);
}

namespace {

// A VM block of nBytes whose host address lies nSkew bytes past a 4-byte
// boundary.
uint64_t BindingsTestSkewedAlloc(ImageBindingsTest::ImageRig& rig, uint32_t nBytes,
                                 uint32_t nSkew) {
    const uint64_t p = rig.Alloc(nBytes + 8);
    const auto a = reinterpret_cast<uintptr_t>(rig.Host(p, 1));
    return p + (nSkew + 4 - a % 4) % 4;
}

// A VM image of w x h ARGB pixels whose bytes count up from nSeed; its engine
// buffer.
MirelGL::MGLImageBuffer* BindingsTestPatternImage(ImageBindingsTest::ImageRig& rig, int32_t w,
                                                  int32_t h, uint8_t nSeed, uint64_t* phImage) {
    *phImage = rig.NewImageWithBuffer(ImageBindingsTest::InfoOf(MirelGL::formatARGB, 32, w, h));
    MirelGL::MGLImageBuffer* pBuffer = rig.Image(*phImage)->GetImageBuffer();
    EXPECT_NE(pBuffer, nullptr);
    if (pBuffer != nullptr) {
        for (int32_t i = 0; i < pBuffer->pitchLine * h; ++i) {
            pBuffer->pImage[i] = uint8_t(nSeed + i);
        }
    }
    return pBuffer;
}

}  // namespace

// ReadFrameBuffer writes the frame only into memory its record describes
// whole, from the lowest to the highest byte its rows touch: rows at any
// address and pitch, upwards too, and never rows longer than their pitch,
// negative sizes or pitches beyond the memory; those fail with the pointer
// text and leave the memory as it was.
TEST(VcsImageBindings, ReadFrameBufferWritesOnlyTheBlockItsRecordDescribes) {
    ImageRig rig;
    uint64_t hImage;
    const MirelGL::MGLImageBuffer* pFrame = BindingsTestPatternImage(rig, 4, 3, 11, &hImage);
    ASSERT_NE(pFrame, nullptr);
    struct Case {
        const char* pszName;
        int32_t nWidth, nHeight, nPitchPixel, nPitchLine;
        uint32_t nBlock, nSkew, nFirst;  // the block, its alignment, the first row's place
        bool bAccepted;
    };
    const Case cases[] = {
        {"packed at an odd address", 4, 3, 4, 16, 48, 1, 0, true},
        {"odd pitch", 4, 3, 4, 19, 2 * 19 + 16, 3, 0, true},
        {"rows upwards", 4, 3, 4, -16, 48, 2, 32, true},
        {"rows upwards, odd pitch", 4, 3, 4, -17, 2 * 17 + 16, 1, 34, true},
        {"one byte short", 4, 3, 4, 16, 47, 0, 0, false},
        {"rows longer than the pitch", 4, 3, 4, 12, 48, 0, 0, false},
        {"rows without a pitch", 4, 3, 4, 0, 48, 0, 0, false},
        {"rows upwards longer than the pitch", 4, 3, 4, -12, 48, 0, 24, false},
        {"negative pixel pitch", 4, 3, -4, 16, 48, 0, 0, false},
        {"negative width", -4, 3, 4, 16, 48, 0, 0, false},
        {"negative height", 4, -3, 4, 16, 48, 0, 0, false},
        {"lowest pitch", 4, 3, 4, INT32_MIN, 48, 0, 0, false},
        {"highest pitch", 4, 3, 4, INT32_MAX, 48, 0, 0, false},
        {"highest width", INT32_MAX, 1, 4, 0, 48, 0, 0, false},
    };
    const uint64_t pInfo = rig.Alloc(40);
    for (const Case& c : cases) {
        MGLImageBufferInfo info = InfoOf(MirelGL::formatARGB, 32, c.nWidth, c.nHeight);
        info.pitchPixel = c.nPitchPixel;
        info.pitchLine = c.nPitchLine;
        std::memcpy(rig.Host(pInfo, 40), &info, 40);
        const uint64_t pBlock = BindingsTestSkewedAlloc(rig, c.nBlock, c.nSkew);
        auto* pVM = static_cast<uint8_t*>(rig.Host(pBlock, c.nBlock));
        ASSERT_NE(pVM, nullptr);
        std::vector<uint8_t> want(c.nBlock);
        for (uint32_t i = 0; i < c.nBlock; ++i) {
            want[i] = pVM[i] = uint8_t(0xF0 ^ i);
        }
        if (c.bAccepted) {
            for (int32_t y = 0; y < c.nHeight; ++y) {
                std::memcpy(want.data() + int64_t(c.nFirst) + int64_t(y) * c.nPitchLine,
                            pFrame->pImage + y * pFrame->pitchLine, 16);
            }
        }
        // Blocks of the rig's heap lie in larger memory objects: the block
        // one byte short ends inside an image's pixels instead.
        const uint64_t pFirst = c.nBlock == 47 ? rig.ExactBlock(48) + 1 : pBlock + c.nFirst;
        rig.R0() = 77;
        const std::u16string text =
            rig.Call(u"MirelGL::Image::ReadFrameBuffer", {hImage, pInfo, pFirst, 0, 0});
        if (c.bAccepted) {
            EXPECT_EQ(text, u"<null>") << c.pszName;
            EXPECT_EQ(rig.R0(), 0u) << c.pszName;
        } else {
            EXPECT_EQ(text, u"invalid pointer for Image::ReadFrameBuffer") << c.pszName;
            EXPECT_EQ(rig.R0(), 77u) << c.pszName;
        }
        EXPECT_EQ(std::vector<uint8_t>(pVM, pVM + c.nBlock), want) << c.pszName;
    }
}

// The pointer and the record that LockBuffer gives for a rectangle at the
// bottom right of an image describe the rectangle's rows, the last of which
// ends with the image's pixels: a pixel native takes them.
TEST(VcsImageBindings, ALockedRectangleReachesThePixelNatives) {
    ImageRig rig;
    uint64_t hImage;
    MirelGL::MGLImageBuffer* pBuffer = BindingsTestPatternImage(rig, 8, 4, 0, &hImage);
    ASSERT_NE(pBuffer, nullptr);
    const int32_t nPitch = pBuffer->pitchLine;
    ASSERT_EQ(nPitch, 32);
    const std::vector<uint8_t> before(pBuffer->pImage, pBuffer->pImage + nPitch * 4);
    const uint64_t pInfo = rig.Alloc(40);
    const uint64_t pRect = rig.Alloc(16);
    const MirelGL::MGLRect rect{2, 1, 6, 3};
    std::memcpy(rig.Host(pRect, 16), &rect, 16);
    ASSERT_EQ(rig.Call(u"MirelGL::Image::LockBuffer", {hImage, pInfo, MirelGL::lockWrite, pRect}),
              u"<null>");
    const uint64_t pLocked = rig.R0();
    ASSERT_EQ(uint32_t(pLocked), uint32_t(nPitch + 8));
    MGLImageBufferInfo info;
    std::memcpy(&info, rig.Host(pInfo, 40), 40);
    const uint64_t pRecord = rig.BufferRecord(info, pLocked);
    const uint32_t nValue = 0x12345678;
    const uint64_t pValue = rig.Alloc(4);
    std::memcpy(rig.Host(pValue, 4), &nValue, 4);
    ASSERT_EQ(rig.Call(u"MirelGL::mglFillImageBuffer", {pRecord, pValue, 0}), u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    rig.Call(u"MirelGL::Image::UnlockBuffer", {hImage, MirelGL::lockWrite});
    for (int32_t y = 0; y < 4; ++y) {
        for (int32_t x = 0; x < 8; ++x) {
            uint32_t n, nBefore;
            std::memcpy(&n, pBuffer->pImage + y * nPitch + x * 4, 4);
            std::memcpy(&nBefore, before.data() + y * nPitch + x * 4, 4);
            EXPECT_EQ(n, x >= 2 && y >= 1 ? nValue : nBefore) << x << " " << y;
        }
    }
}

// CreateBuffer hands the engine only descriptions creation can take, and
// only as many separate frames as fit in the engine's largest pixel block
// and no more than a side has pixels: a count from VM code cannot allocate
// frame after frame. A refused description fails as the engine fails it (1)
// and changes nothing.
TEST(VcsImageBindings, CreateBufferRefusesWhatCreationCannotTake) {
    ImageRig rig;
    struct Case {
        const char* pszName;
        int32_t nWidth, nHeight, nPitchPixel, nPitchLine;
        uint32_t nFlags, nFrames;
        bool bAccepted;
    };
    const int32_t kSide = int32_t(MirelGL::MGL_IMAGE_MAX_SIDE);
    const Case cases[] = {
        {"negative width", -1, 3, 0, 0, 0, 1, false},
        {"negative height", 4, -1, 0, 0, 0, 1, false},
        {"width beyond the side limit", kSide + 1, 1, 0, 0, 0, 1, false},
        {"height beyond the side limit", 1, kSide + 1, 0, 0, 0, 1, false},
        {"lowest width", INT32_MIN, 1, 0, 0, 0, 1, false},
        {"negative pixel pitch", 4, 3, -4, 0, 0, 1, false},
        {"negative pitch", 4, 3, 4, -16, 0, 1, false},
        {"every count of frames", 1, 1, 0, 0, 0, 0xFFFFFFFFu, false},
        {"frames beyond 2 GiB", 2048, 2048, 0, 0, 0, 129, false},
        {"frames on the device beyond 2 GiB", 1, 1, 0, 0, MirelGL::bufferOnDeviceOnly, 0xFFFFFFFFu,
         false},
        {"more frames than a side has pixels", 1, 1, 0, 0, 0, 32769, false},
        {"frames up to 2 GiB", 64, 64, 0, 0, 0, 5, true},
        {"as many frames as a side has pixels", 1, 1, 0, 0, 0, 32768, true},
        {"no frames", 4, 3, 0, 0, 0, 0, true},
        {"pitches to derive", 4, 3, 0, 0, 0, 2, true},
        {"sides at the limit", kSide, 1, 0, 0, 0, 1, true},
        // Cube maps and volumes stack their layers in one block that the
        // engine bounds itself.
        {"every count of cube faces", 4, 4, 0, 0, MirelGL::bufferCubeMap, 0xFFFFFFFFu, false},
        {"every count of volume layers", 4, 4, 0, 0, MirelGL::bufferVolume, 0xFFFFFFFFu, false},
        {"cube faces", 4, 4, 0, 0, MirelGL::bufferCubeMap, 6, true},
        {"volume layers", 4, 4, 0, 0, MirelGL::bufferVolume, 6, true},
    };
    const uint64_t pInfo = rig.Alloc(40);
    for (const Case& c : cases) {
        const uint64_t hImage = rig.NewImageWithBuffer(InfoOf(MirelGL::formatARGB, 32, 4, 3));
        MGLImageBufferInfo info = InfoOf(MirelGL::formatARGB, 32, c.nWidth, c.nHeight);
        info.pitchPixel = c.nPitchPixel;
        info.pitchLine = c.nPitchLine;
        std::memcpy(rig.Host(pInfo, 40), &info, 40);
        rig.R0() = 77;
        ASSERT_EQ(
            rig.Call(u"MirelGL::Image::CreateBuffer", {hImage, pInfo, c.nFlags, c.nFrames, 0}),
            u"<null>")
            << c.pszName;
        VCSImageObject* pImage = rig.Image(hImage);
        EXPECT_EQ(rig.R0(), c.bAccepted ? 0u : 1u) << c.pszName;
        if (!c.bAccepted && (c.nFlags & (MirelGL::bufferCubeMap | MirelGL::bufferVolume)) == 0) {
            // Refused before the engine saw it: the image keeps its buffer.
            ASSERT_EQ(pImage->GetFrameCount(), 1u) << c.pszName;
            ASSERT_NE(pImage->GetImageBuffer(), nullptr) << c.pszName;
            EXPECT_EQ(pImage->GetImageBuffer()->width, 4) << c.pszName;
            EXPECT_EQ(pImage->GetImageBuffer()->height, 3) << c.pszName;
        }
        rig.Vm().ReleaseObject(hImage, nullptr);
    }
}
