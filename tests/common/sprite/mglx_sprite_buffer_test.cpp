/*
 * Exercises the off-screen buffer a sprite can own: its target, second-eye and depth images, its
 * back fill, the render context that paints into it, and its stored form. Most tests create the
 * buffer on a local sprite with CreateBuffer, where 0 means success, and then look at the images
 * through the sprite or through the Buffer itself. The painting tests attach the sprite's image to
 * the context, paint, finish, detach and only then lock the pixels. The tests on the OpenGL
 * fixture need its live context, while the others run without one. The last tests cover saving,
 * loading, duplicating and the dirty state.
 */
#include "common/sprite/mglx_sprite_buffer.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/graphics/opengl/s3d_opengl_buffered_renderer.h"
#include "common/graphics/s3d/mgl_standard_render_context.h"
#include "common/graphics/s3d/s3d_software_buffered_renderer.h"

#include "common/graphics/s3d/s3d_recording_context.h"
#include "common/graphics/s3d/s3d_render_context.h"
#include "common/system/s_test_memory_file.h"
#include "mglx_sprite_test_support.h"
#include "support/opengl_test_context.h"

using MirelGL::MGLBoundRect;
using MirelGL::MGLImageBufferInfo;
using MirelGL::MGLObject;
using MirelGL::MGLSprite;
using sprite_test::RecordingSprite;
using sprite_test::SameRect;

namespace {

// A render context that counts its destruction.
class CountedContext : public S3DTest::RecordingContext {
public:
    // The counter belongs to the test and has to outlive the context, since the destructor writes
    // through this pointer.
    explicit CountedContext(int* pDestroyed) : m_pDestroyed(pDestroyed) {}
    ~CountedContext() override { ++*m_pDestroyed; }
    int* m_pDestroyed;
};

// Reads an image's description. On null it records a failure and returns the zeroed struct, so the
// caller's comparisons still run instead of crashing.
MGLImageBufferInfo InfoOf(MirelGL::MGLImageObject* p) {
    MGLImageBufferInfo info = {};
    EXPECT_NE(p, nullptr);
    if (p != nullptr) {
        EXPECT_EQ(p->GetImageInfo(&info), 0);
    }
    return info;
}

}  // namespace

TEST(SpriteBuffer, CreateBufferMakesTheSpritesImage) {
    MGLSprite sprite;
    // The default RGBA format is a request that gets resolved: the image reports formatARGB below.
    ASSERT_EQ(sprite.CreateBuffer(320, 240, MirelGL::formatDefaultRGBA, 32, MirelGL::bufferOnMemory,
                                  false, false, 1),
              0);
    MGLSprite::Buffer* pBuffer = sprite.GetBuffer();
    ASSERT_NE(pBuffer, nullptr);
    EXPECT_TRUE(sprite.IsBuffered());
    // The sprite shows the buffer's own target, so the pointer holds only as long as the buffer
    // does.
    EXPECT_EQ(sprite.GetImage(), &pBuffer->m_target);
    EXPECT_EQ(sprite.GetImage2(), nullptr);
    const MGLImageBufferInfo info = InfoOf(sprite.GetImage());
    EXPECT_EQ(info.width, 320);
    EXPECT_EQ(info.height, 240);
    EXPECT_EQ(info.format, MirelGL::formatARGB);
    // The stored flags differ from the ones passed in: bufferOnMemory is gone and
    // bufferNonPowerOf2 has been added.
    EXPECT_EQ(pBuffer->m_flagsBuffer, uint32_t{MirelGL::bufferNonPowerOf2});
    EXPECT_FALSE(pBuffer->m_flagSecond);
    EXPECT_FALSE(pBuffer->m_flagDepth);

    sprite.ReleaseBuffer();
    EXPECT_EQ(sprite.GetBuffer(), nullptr);
    EXPECT_EQ(sprite.GetImage(), nullptr);
}

TEST(SpriteBuffer, StereoBufferGivesTheSecondEyeItsImage) {
    MGLSprite sprite;
    // The first bool asks for the depth image, the second for the second eye's image. The saved
    // words further down tell the two apart, as only the first is set there.
    ASSERT_EQ(sprite.CreateBuffer(64, 32, MirelGL::formatARGB, 32, 0, true, true, 1), 0);
    MGLSprite::Buffer* pBuffer = sprite.GetBuffer();
    ASSERT_NE(pBuffer, nullptr);
    EXPECT_TRUE(pBuffer->m_flagSecond);
    EXPECT_TRUE(pBuffer->m_flagDepth);
    EXPECT_EQ(sprite.GetImage2(), &pBuffer->m_target2);
    EXPECT_EQ(InfoOf(&pBuffer->m_depth).format, MirelGL::formatDepth);
    // A mono buffer made again drops the second eye's image.
    ASSERT_EQ(sprite.CreateBuffer(64, 32, MirelGL::formatARGB, 32, 0, false, false, 1), 0);
    EXPECT_EQ(sprite.GetImage2(), nullptr);
    // An image set on the sprite drops the buffer.
    sprite_test::TestImage image(4, 4);
    sprite.SetImage(&image);
    EXPECT_EQ(sprite.GetBuffer(), nullptr);
    EXPECT_EQ(sprite.GetImage(), &image);
}

TEST(SpriteBuffer, FailedTargetReportsFailure) {
    MGLSprite sprite;
    // A zero width, a negative height and a width of 40000 each give 1, and the sprite is left
    // without an image.
    EXPECT_EQ(sprite.CreateBuffer(0, 10, MirelGL::formatARGB, 32, 0, false, false, 1), 1);
    EXPECT_EQ(sprite.CreateBuffer(10, -1, MirelGL::formatARGB, 32, 0, false, false, 1), 1);
    EXPECT_EQ(sprite.CreateBuffer(40000, 10, MirelGL::formatARGB, 32, 0, false, false, 1), 1);
    EXPECT_EQ(sprite.GetImage(), nullptr);
}

TEST(SpriteBuffer, FillColour) {
    MGLSprite sprite;
    // An arbitrary start value, which shows that the getter leaves its output alone when there is
    // no buffer.
    uint32_t argb = 0x12345678;
    EXPECT_EQ(sprite.SetFillBackColor(0xFF00FF00, false), 1);
    EXPECT_FALSE(sprite.GetFillBackColor(&argb));
    EXPECT_EQ(argb, 0x12345678u);
    ASSERT_EQ(sprite.CreateBuffer(8, 8, MirelGL::formatARGB, 32, 0, false, false, 1), 0);
    // A new buffer starts with filling on and colour 0, that is, fully transparent.
    EXPECT_TRUE(sprite.GetFillBackColor(&argb));
    EXPECT_EQ(argb, 0u);
    // False turns the filling off but the colour is stored all the same: the getter then returns
    // false and still writes 0xFF00FF00.
    EXPECT_EQ(sprite.SetFillBackColor(0xFF00FF00, false), 0);
    EXPECT_FALSE(sprite.GetFillBackColor(&argb));
    EXPECT_EQ(argb, 0xFF00FF00u);
}

TEST(SpriteBuffer, ExistingBufferKeepsItsKind) {
    MGLSprite sprite;
    ASSERT_EQ(sprite.CreateBuffer(8, 8, MirelGL::formatARGB, 32, 0, false, false, 1), 0);
    // The buffer already exists, so the 3 passed here is ignored: the images are remade 16 wide
    // and the kind stays 1.
    ASSERT_EQ(sprite.CreateBuffer(16, 8, MirelGL::formatARGB, 32, 0, false, false, 3), 0);
    EXPECT_EQ(sprite.GetBuffer()->m_kind, 1);
    EXPECT_EQ(InfoOf(sprite.GetImage()).width, 16);
}

TEST(SpriteBuffer, RenderContextKindsThroughTheFactory) {
    // Every kind goes through one routing point to the 3D base's factory:
    // 0, 1 and any kind but 2 and 3 give the standard software context; 2
    // the buffered software renderer; 3 (the buffered OpenGL renderer) gives
    // null while the OpenGL back end has not installed it, and the buffer
    // then has no context.
    enum Made { kStandard, kBufferedSoftware, kNone };
    struct Row {
        int32_t nKind;
        Made made;
    };
    const Row rows[] = {{0, kStandard}, {1, kStandard}, {2, kBufferedSoftware},
                        {3, kNone},     {7, kStandard}, {-1, kStandard}};
    // Tests both casts for every row, so that a null context has to fail both and a standard
    // context can't pass as the buffered one.
    auto check = [](MirelGL::S3DRenderContextInterface* p, Made made) {
        EXPECT_EQ(p != nullptr, made != kNone);
        EXPECT_EQ(vslDynamicCast<MirelGL::MGLStandardRenderContext>(p) != nullptr,
                  made == kStandard);
        EXPECT_EQ(vslDynamicCast<MirelGL::S3DSoftwareBufferedRenderer>(p) != nullptr,
                  made == kBufferedSoftware);
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.nKind);
        MirelGL::S3DRenderContextInterface* pMade = MGLSprite::Buffer::NewRenderContext(row.nKind);
        check(pMade, row.made);
        // The factory's result belongs to the caller. For kind 3 it is null, which delete accepts.
        delete pMade;
        MGLSprite sprite;
        // Creation succeeds for kind 3 as well: the images exist even when no context could be
        // made.
        ASSERT_EQ(sprite.CreateBuffer(8, 8, MirelGL::formatARGB, 32, 0, false, false, row.nKind),
                  0);
        MirelGL::S3DRenderContextInterface* pContext = sprite.GetBufferContext();
        check(pContext, row.made);
        // Nothing is an OpenGL context here (3).
        EXPECT_EQ(sprite.SetBufferOpenGLContext(nullptr), 3);
        if (pContext == nullptr) {
            continue;
        }
        // The context paints into the sprite's image.
        ASSERT_EQ(pContext->AttachTargetImage(sprite.GetImage(), nullptr, nullptr), 0);
        pContext->FillClearTarget(0xFF204060, 0);
        pContext->FillRectangle(2, 2, 3, 3, 0xFFFF0000, 0, 0);
        pContext->Finish();
        pContext->DetachTargetImage();
        MirelGL::MGLImageBufferInfo info = {};
        auto* pPixels =
            static_cast<uint8_t*>(sprite.GetImage()->LockBuffer(&info, MirelGL::lockRead, nullptr));
        ASSERT_NE(pPixels, nullptr);
        uint32_t corner = 0, middle = 0;
        std::memcpy(&corner, pPixels, 4);
        // Pixel (3, 3) lies inside the red rectangle that starts at (2, 2). Its offset is three
        // lines of pitchLine bytes plus 3 * 4 bytes; the pitch is used because a line may be
        // longer than 8 * 4 bytes.
        std::memcpy(&middle, pPixels + 3 * info.pitchLine + 3 * 4, 4);
        sprite.GetImage()->UnlockBuffer(MirelGL::lockRead);
        EXPECT_EQ(corner, 0xFF204060u);
        EXPECT_EQ(middle, 0xFFFF0000u);
    }
}

using SpriteBufferOpenGL = qgx_test::OpenGLContextTest;

TEST_F(SpriteBufferOpenGL, Kind3PaintsThroughTheOpenGLContext) {
    // With an OpenGL context, kind 3 is the buffered OpenGL renderer on it:
    // the painting is recorded, replayed into the image's texture on the
    // context's thread and read back into the sprite's image.
    MGLSprite sprite;
    ASSERT_EQ(sprite.CreateBuffer(8, 8, MirelGL::formatARGB, 32, 0, false, false, 3), 0);
    MirelGL::S3DRenderContextInterface* pContext = sprite.GetBufferContext();
    ASSERT_NE(pContext, nullptr);
    auto* pRenderer = vslDynamicCast<MirelGL::S3DOpenGLBufferedRenderer>(pContext);
    ASSERT_NE(pRenderer, nullptr);
    // The test hands over no context of its own, so the renderer must have picked up the
    // fixture's.
    EXPECT_EQ(pRenderer->GetContext(), m_pContext.get());
    ASSERT_EQ(pContext->AttachTargetImage(sprite.GetImage(), nullptr, nullptr), 0);
    pContext->FillClearTarget(0xFF204060, 0);
    pContext->FillRectangle(2, 2, 3, 3, 0xFFFF0000, 0, 0);
    // The read-back must have succeeded by now, as the lock below reads the sprite's image and not
    // the texture.
    EXPECT_EQ(pContext->Finish(), 0);
    pContext->DetachTargetImage();
    MirelGL::MGLImageBufferInfo info = {};
    auto* pPixels =
        static_cast<uint8_t*>(sprite.GetImage()->LockBuffer(&info, MirelGL::lockRead, nullptr));
    ASSERT_NE(pPixels, nullptr);
    uint32_t corner = 0, middle = 0;
    std::memcpy(&corner, pPixels, 4);
    std::memcpy(&middle, pPixels + 3 * info.pitchLine + 3 * 4, 4);
    sprite.GetImage()->UnlockBuffer(MirelGL::lockRead);
    EXPECT_EQ(corner, 0xFF204060u);
    EXPECT_EQ(middle, 0xFFFF0000u);
    // The buffer and its renderer go while the fixture's OpenGL context still exists.
    sprite.ReleaseBuffer();
}

TEST_F(SpriteBufferOpenGL, OnlyTheOpenGLKindTakesAnOpenGLContext) {
    // The setter takes a plain SObject and finds out for itself whether that is an OpenGL context,
    // hence the cast.
    SSystem::SObject* pGL = vslDynamicCast<SSystem::SObject>(m_pContext.get());
    ASSERT_NE(pGL, nullptr);
    MGLSprite glSprite;
    ASSERT_EQ(glSprite.CreateBuffer(8, 8, MirelGL::formatARGB, 32, 0, false, false, 3), 0);
    // The results are 0 for a context that was taken, 3 for an object that is no OpenGL context,
    // and 1 for a missing buffer or a kind that takes none. The object is judged before the kind:
    // null gave 3 on a software buffer in the factory test above.
    EXPECT_EQ(glSprite.SetBufferOpenGLContext(pGL), 0);
    auto* pRenderer =
        vslDynamicCast<MirelGL::S3DOpenGLBufferedRenderer>(glSprite.GetBufferContext());
    ASSERT_NE(pRenderer, nullptr);
    EXPECT_EQ(pRenderer->GetContext(), m_pContext.get());
    // An object that is no OpenGL context: 3, the renderer keeps its context.
    MGLSprite other;
    ASSERT_EQ(other.CreateBuffer(8, 8, MirelGL::formatARGB, 32, 0, false, false, 1), 0);
    EXPECT_EQ(glSprite.SetBufferOpenGLContext(vslDynamicCast<SSystem::SObject>(&other)), 3);
    EXPECT_EQ(pRenderer->GetContext(), m_pContext.get());
    // A software kind takes none.
    EXPECT_EQ(other.SetBufferOpenGLContext(pGL), 1);
    // The facade of the 3D base answers the same.
    MirelGL::S3DRenderContext facade(glSprite.GetBufferContext(), false);
    EXPECT_EQ(facade.AttachOpenGLContext(pGL, 0, 0), 0);
    EXPECT_EQ(facade.AttachOpenGLContext(nullptr, 0, 0), 3);
}

TEST(SpriteBuffer, RenderContextGivenByTheCaller) {
    // Declared first and so destroyed last: the contexts below still count into it when they go
    // out of scope.
    int nDestroyed = 0;
    MGLSprite unbuffered;
    EXPECT_EQ(unbuffered.GetBufferContext(), nullptr);
    EXPECT_EQ(unbuffered.SetBufferOpenGLContext(nullptr), 1);
    // Without a buffer an owned context is destroyed.
    EXPECT_EQ(unbuffered.SetBufferRenderContext(new CountedContext(&nDestroyed), true), 0);
    EXPECT_EQ(nDestroyed, 1);

    MGLSprite sprite;
    ASSERT_EQ(sprite.CreateBuffer(8, 8, MirelGL::formatARGB, 32, 0, false, false, 1), 0);
    auto* pOwned = new CountedContext(&nDestroyed);
    // The result is 1 when the buffer took ownership. It is 0 for a borrowed context and also when
    // there was no buffer to hold an owned one.
    EXPECT_EQ(sprite.SetBufferRenderContext(pOwned, true), 1);
    EXPECT_EQ(sprite.GetBufferContext(), pOwned);
    // Lives on the stack and dies before the sprite does, so the sprite must have let go of it by
    // then; ReleaseBuffer below sees to that.
    CountedContext borrowed(&nDestroyed);
    EXPECT_EQ(sprite.SetBufferRenderContext(&borrowed, false), 0);  // the owned one dies
    EXPECT_EQ(nDestroyed, 2);
    sprite.ReleaseBuffer();  // the borrowed one lives on
    EXPECT_EQ(nDestroyed, 2);
}

TEST(SpriteBuffer, SavedAndLoadedByDescription) {
    MGLSprite::Buffer buffer(2);
    ASSERT_EQ(buffer.CreateImages(48, 16, MirelGL::formatARGB, 32, MirelGL::bufferForTexture, true,
                                  false),
              0);
    // Only the colour is set here. The fill flag found in the first word comes from the buffer's
    // initial state.
    buffer.m_argbFillBack = 0x80FF0000;
    s_test::MemoryFile file;
    ASSERT_EQ(MGLObject::WriteObject(&buffer, &file), 0);
    const std::vector<uint8_t> first = file.m_bytes;
    // name, length 32, then the eight words
    const size_t nName = 4 + 2 * std::string("MirelGL::MGLSprite::Buffer").size();
    ASSERT_EQ(first.size(), nName + 4 + 32);
    auto word = [&](int i) {
        const size_t at = nName + 4 + 4 * static_cast<size_t>(i);
        // Puts a little-endian word together. The top byte is cast before the shift because 0x80
        // << 24 does not fit a signed int, and the fill colour has just that top byte.
        return first[at] | first[at + 1] << 8 | first[at + 2] << 16 |
               static_cast<uint32_t>(first[at + 3]) << 24;
    };
    EXPECT_EQ(word(0), 0x6u);  // depth image, fill back
    EXPECT_EQ(word(1), 2u);
    EXPECT_EQ(word(2), 0x80FF0000u);
    EXPECT_EQ(word(3), uint32_t{MirelGL::bufferForTexture | MirelGL::bufferNonPowerOf2});
    EXPECT_EQ(word(4), uint32_t{MirelGL::formatARGB});
    EXPECT_EQ(word(5), 32u);
    EXPECT_EQ(word(6), 48u);
    EXPECT_EQ(word(7), 16u);

    // Rewinds the same file, so that ReadObject meets the name first and can create the object
    // from it.
    file.m_nPos = 0;
    MGLObject* pRead = MGLObject::ReadObject(&file);
    auto* pBuffer = vslDynamicCast<MGLSprite::Buffer>(pRead);
    ASSERT_NE(pBuffer, nullptr);
    EXPECT_EQ(pBuffer->m_kind, 2);
    EXPECT_TRUE(pBuffer->m_flagDepth);
    EXPECT_NE(pBuffer->m_depth.GetImageBuffer(), nullptr);  // recreated, empty
    EXPECT_EQ(InfoOf(&pBuffer->m_target).width, 48);
    s_test::MemoryFile again;
    ASSERT_EQ(MGLObject::WriteObject(pBuffer, &again), 0);
    // Writing the loaded buffer gives the same bytes, so no part of the description is lost or
    // altered on the way.
    EXPECT_EQ(again.m_bytes, first);
    delete pRead;
}

TEST(SpriteBuffer, LoadRefusesDescriptionsBeyondImageLimits) {
    struct Case {
        const char* name;
        uint32_t width, height, depth;
    };
    // 40000 is over the width limit and 0xFFFFFFFF is -1 when read as signed. In the last row each
    // side is 32768, but 32768 * 32768 * 4 bytes comes to 4 GiB.
    const Case cases[] = {
        {"too wide", 40000, 4, 32},
        {"no height", 511, 0, 32},
        {"negative", 0xFFFFFFFFu, 4, 32},
        {"more than the block limit", 32768, 32768, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> body;
        // The same eight words as in the saved form: flags, kind, fill colour, buffer flags,
        // format, depth, width, height.
        for (uint32_t n :
             {4u, 1u, 0u, 0u, uint32_t{MirelGL::formatARGB}, c.depth, c.width, c.height}) {
            // Lowest byte first: 40000, or 0x9C40, becomes 40 9C 00 00.
            for (int k = 0; k < 32; k += 8) {
                body.push_back(static_cast<uint8_t>(n >> k));
            }
        }
        s_test::MemoryFile file(body);
        MGLSprite::Buffer buffer;
        // Load reads the body alone, so the name and length that WriteObject puts in front are
        // left out of this stream.
        EXPECT_EQ(buffer.Load(&file), 1);
        EXPECT_EQ(buffer.m_target.GetImageBuffer(), nullptr);
    }
    // A stream that ends inside the words fails too.
    s_test::MemoryFile cut(std::vector<uint8_t>(31, 0));
    MGLSprite::Buffer buffer;
    // 31 bytes are one short of the eight words.
    EXPECT_EQ(buffer.Load(&cut), 1);
}

TEST(SpriteBuffer, DuplicateMakesNewTargetsOfTheSameDescription) {
    MGLSprite sprite;
    ASSERT_EQ(sprite.CreateBuffer(20, 10, MirelGL::formatARGB, 32, 0, false, true, 1), 0);
    sprite.SetFillBackColor(0x01020304, true);
    MGLSprite* pCopy = vslDynamicCast<MGLSprite>(sprite.Duplicate());
    ASSERT_NE(pCopy, nullptr);
    ASSERT_NE(pCopy->GetBuffer(), nullptr);
    // The copy must have images of its own, or painting into one sprite would change the other.
    EXPECT_NE(pCopy->GetImage(), sprite.GetImage());
    EXPECT_EQ(pCopy->GetImage(), &pCopy->GetBuffer()->m_target);
    EXPECT_EQ(pCopy->GetImage2(), &pCopy->GetBuffer()->m_target2);
    EXPECT_EQ(InfoOf(pCopy->GetImage()).width, 20);
    uint32_t argb = 0;
    EXPECT_TRUE(pCopy->GetFillBackColor(&argb));
    EXPECT_EQ(argb, 0x01020304u);
    delete pCopy;
}

TEST(SpriteBuffer, WholeTargetInvalidationMakesTheSpriteDirty) {
    RecordingSprite parent;
    MGLSprite sprite;
    ASSERT_EQ(sprite.CreateBuffer(100, 100, MirelGL::formatARGB, 32, 0, false, false, 1), 0);
    parent.AddChild(&sprite);
    // Creating and attaching may already have marked the sprite, so the count starts afresh.
    // Below, 1 means that parts are due and 2 that the whole target is.
    sprite.ClearDirty();
    const MGLBoundRect part = {10, 10, 20, 20};
    sprite.Invalidate(&part);
    EXPECT_EQ(sprite.GetDirty(), 1);
    // Bounds include their last pixel, so 0 to 99 covers all 100 columns and rows.
    const MGLBoundRect whole = {0, 0, 99, 99};
    sprite.Invalidate(&whole);
    EXPECT_EQ(sprite.GetDirty(), 2);
    // Everything is due: the next invalidation returns at once.
    parent.m_invalidated.clear();
    sprite.Invalidate(&part);
    sprite.Invalidate(nullptr);
    EXPECT_TRUE(parent.m_invalidated.empty());
    // Both sprites are locals and the child is destroyed first, so it is unlinked from the parent
    // before that.
    parent.RemoveChild(&sprite);
}
