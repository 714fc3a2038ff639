// The OpenGL texture buffer and frame buffer on llvmpipe: the format table,
// texture sizes, band and rectangle uploads, the RGBA fallback, render
// buffers, depth images, pixels read back through a frame buffer,
// multisampling, pending clears and further colour attachments.
#include "common/graphics/opengl/mgl_opengl_texture_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/image/mgl_image.h"
#include "common/graphics/opengl/mgl_opengl_api.h"
#include "common/graphics/opengl/mgl_opengl_frame_buffer.h"
#include "common/graphics/opengl/mgl_opengl_view_state.h"
#include "support/artefact_png.h"
#include "support/captured_debug_output.h"
#include "support/opengl_test_context.h"
#include "support/shader_test_program.h"

using namespace MirelGL;
using qgx_test::GLCallCounter;

namespace {

// Some entry points replaced by recorders that hand on to the real ones.
struct GLRecord {
    // Offset and size are what the upload tests compare; the mipmap level, pixel format and data
    // pointer of the call are not kept.
    struct SubImage {
        GLenum target;
        GLint x, y;
        GLsizei width, height;
    };
    // The replacements in GLRecorder are lambdas without captures, so they have no object to write
    // to and can reach these lists only because they are static.
    static inline std::vector<SubImage> subImages;
    static inline std::vector<GLenum> enabled, disabled;
    static inline std::vector<GLbitfield> clears;
    static inline std::vector<GLsizei> drawBufferCounts;
    static inline std::vector<GLenum> detachedPoints;
    static inline std::vector<GLint> texImageInternals;
    // The table as it stood before the recorder changed it. The lambdas forward through this copy,
    // because calling through g_mglgl would land in the same lambda again and never end.
    static inline MGLOpenGLEntryPoints real;
};

// Records for as long as it lives, so its place in a test decides which calls are seen. Two must
// not be alive at once: the second would copy the first one's lambdas into GLRecord::real, and
// each lambda would then call itself without end.
class GLRecorder {
public:
    // The copy is taken before any slot is replaced, so the destructor can put the whole table
    // back. Clearing the lists keeps calls seen by an earlier recorder out of this one's counts.
    GLRecorder() : m_saved(g_mglgl) {
        GLRecord::real = g_mglgl;
        GLRecord::subImages.clear();
        GLRecord::enabled.clear();
        GLRecord::disabled.clear();
        GLRecord::clears.clear();
        GLRecord::drawBufferCounts.clear();
        GLRecord::detachedPoints.clear();
        GLRecord::texImageInternals.clear();
        g_mglgl.glTexSubImage2D = [](GLenum t, GLint l, GLint x, GLint y, GLsizei w, GLsizei h,
                                     GLenum f, GLenum ty, const void* p) {
            GLRecord::subImages.push_back({t, x, y, w, h});
            GLRecord::real.glTexSubImage2D(t, l, x, y, w, h, f, ty, p);
        };
        // Only the internal format is noted. An empty list afterwards shows that no storage call
        // was tried at all through this entry point.
        g_mglgl.glTexImage2D = [](GLenum t, GLint l, GLint i, GLsizei w, GLsizei h, GLint b,
                                  GLenum f, GLenum ty, const void* p) {
            GLRecord::texImageInternals.push_back(i);
            GLRecord::real.glTexImage2D(t, l, i, w, h, b, f, ty, p);
        };
        g_mglgl.glEnable = [](GLenum c) {
            GLRecord::enabled.push_back(c);
            GLRecord::real.glEnable(c);
        };
        g_mglgl.glDisable = [](GLenum c) {
            GLRecord::disabled.push_back(c);
            GLRecord::real.glDisable(c);
        };
        g_mglgl.glClear = [](GLbitfield m) {
            GLRecord::clears.push_back(m);
            GLRecord::real.glClear(m);
        };
        g_mglgl.glDrawBuffers = [](GLsizei n, const GLenum* p) {
            GLRecord::drawBufferCounts.push_back(n);
            GLRecord::real.glDrawBuffers(n, p);
        };
        // Attaching texture name 0 is how OpenGL detaches an attachment point, so only those calls
        // are noted; attaching a real texture passes through without a trace.
        g_mglgl.glFramebufferTexture2D = [](GLenum t, GLenum a, GLenum tt, GLuint tex, GLint l) {
            if (tex == 0) {
                GLRecord::detachedPoints.push_back(a);
            }
            GLRecord::real.glFramebufferTexture2D(t, a, tt, tex, l);
        };
    }
    // Puts back every entry point at once, including those that were never replaced.
    ~GLRecorder() { g_mglgl = m_saved; }
    GLRecorder(const GLRecorder&) = delete;
    GLRecorder& operator=(const GLRecorder&) = delete;

private:
    MGLOpenGLEntryPoints m_saved;
};

// A counted root record of 32-bit pixels, filled with a pattern.
struct TestRecord {
    // If creation fails, p stays null and At, Fill and Pixels must not be used. Only a format of
    // exactly formatARGB gets the pattern, since Fill writes 32-bit colours; all other formats
    // start as zero bytes.
    TestRecord(int32_t w, int32_t h, uint32_t format = formatARGB, uint32_t depth = 32,
               uint64_t nFlags = 0) {
        MGLImageBufferInfo info;
        mglInitImageBufferInfo(&info);
        info.format = format;
        info.depth = depth;
        info.width = w;
        info.height = h;
        p = mglCreateImageBuffer(&info, 0);
        if (p != nullptr) {
            // The flags go on after the record exists, so mglCreateImageBuffer does not see them;
            // only later readers such as CommitBuffer do.
            p->nFlags |= nFlags;
            if (format == formatARGB) {
                Fill(0);
            } else {
                // Clears whole rows by their pitch, padding included, with the product taken in
                // size_t.
                std::memset(p->pImage, 0, size_t(p->pitchLine) * size_t(h));
            }
        }
    }
    ~TestRecord() {
        if (p != nullptr) {
            mglReleaseImageBuffer(p);
        }
    }
    TestRecord(const TestRecord&) = delete;
    TestRecord& operator=(const TestRecord&) = delete;

    // Steps rows by the pitch in bytes and pixels by four bytes, so it fits 32-bit records only.
    // Nothing checks the range of x and y.
    uint32_t& At(int32_t x, int32_t y) {
        return *reinterpret_cast<uint32_t*>(p->pImage + int64_t(y) * p->pitchLine + x * 4);
    }
    // Alpha is always 0xFF, red grows by 7 per column, green by 5 per row, and blue is x ^ y. With
    // seed 0, pixel (3, 2) gets red 21, green 10 and blue 1, which is 0xFF150A01. The seed shifts
    // red alone, so two fills whose seeds differ modulo 256 differ in every pixel.
    void Fill(uint32_t nSeed) {
        for (int32_t y = 0; y < p->height; ++y) {
            for (int32_t x = 0; x < p->width; ++x) {
                At(x, y) = 0xFF000000u | (uint32_t(x * 7 + nSeed) & 0xFF) << 16 |
                           (uint32_t(y * 5) & 0xFF) << 8 | (uint32_t(x ^ y) & 0xFF);
            }
        }
    }
    // Packs the rows without their padding, so records of equal size can be compared whatever
    // their pitch is.
    std::vector<uint32_t> Pixels() {
        std::vector<uint32_t> v;
        for (int32_t y = 0; y < p->height; ++y) {
            for (int32_t x = 0; x < p->width; ++x) {
                v.push_back(At(x, y));
            }
        }
        return v;
    }
    MGLImageBuffer* p = nullptr;
};

class TextureBufferTest : public qgx_test::OpenGLContextTest {
protected:
    // The base SetUp can leave m_pContext null, and then nothing more is prepared. The fallback
    // switch and its count are globals that outlive a test, so they are saved and set to zero;
    // otherwise an earlier test could decide which format a texture here gets.
    void SetUp() override {
        OpenGLContextTest::SetUp();
        if (m_pContext == nullptr) {
            return;
        }
        m_savedFallback = g_flagTextureRGBAFallback;
        m_savedFallbackCount = g_nTextureRGBAFallbackCount;
        g_flagTextureRGBAFallback = 0;
        g_nTextureRGBAFallbackCount = 0;
    }
    void TearDown() override {
        if (m_pContext != nullptr) {
            g_flagTextureRGBAFallback = m_savedFallback;
            g_nTextureRGBAFallbackCount = m_savedFallbackCount;
        }
        OpenGLContextTest::TearDown();
    }
    // Reads the colour attachment of a frame buffer into the record.
    void ReadThrough(MGLOpenGLTextureBuffer& texture, TestRecord& out) {
        MGLOpenGLFrameBuffer frame;
        frame.Attach(&texture, nullptr);
        // The reader has never been committed and has no resource of its own, so what it delivers
        // comes from the frame buffer bound just before. Reading has to happen between Attach and
        // Unbind.
        MGLOpenGLTextureBuffer reader;
        reader.ReadBackBuffer(out.p, 0);
        frame.Unbind();
    }

    uint8_t m_savedFallback = 0;
    uint32_t m_savedFallbackCount = 0;
};

}  // namespace

// Needs no OpenGL context: the format is worked out from the record's header fields alone, and the
// record used here has no pixels.
TEST(TextureFormat, FollowsTheColourTypeAndTheFlags) {
    struct Case {
        uint32_t format;
        uint64_t flags;
        int32_t w, h;
        GLenum target, internal, pixel, type;
        int result;
    };
    // Some rows come in pairs. The device format is compressed at 8x8 but plain BGRA at 6x8, and
    // float colour gains a fourth channel only with the alpha flag. The cube face number sits from
    // bit 12 upwards, where 3 gives positive X and 7 negative X. YUV returns 1 and still fills in
    // all four values as BGRA.
    const Case cases[] = {
        {formatARGB, 0, 8, 8, GL_TEXTURE_2D, GL_BGRA, GL_BGRA, GL_UNSIGNED_BYTE, 0},
        {formatRGB, imageFlagDeviceFormat, 8, 8, GL_TEXTURE_2D, GL_COMPRESSED_RGBA, GL_BGRA,
         GL_UNSIGNED_BYTE, 0},
        {formatRGB, imageFlagDeviceFormat, 6, 8, GL_TEXTURE_2D, GL_BGRA, GL_BGRA, GL_UNSIGNED_BYTE,
         0},
        {formatGray, 0, 8, 8, GL_TEXTURE_2D, GL_LUMINANCE, GL_LUMINANCE, GL_UNSIGNED_BYTE, 0},
        {formatABGR, 0, 8, 8, GL_TEXTURE_2D, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE, 0},
        {formatZ, 0, 8, 8, GL_TEXTURE_2D, GL_DEPTH_COMPONENT, GL_DEPTH_COMPONENT, GL_FLOAT, 0},
        {formatDepth, 0, 8, 8, GL_TEXTURE_2D, GL_DEPTH_COMPONENT, GL_DEPTH_COMPONENT, GL_FLOAT, 0},
        {formatFloatColor | formatFlagAlpha, 0, 8, 8, GL_TEXTURE_2D, GL_RGBA32F, GL_RGBA, GL_FLOAT,
         0},
        {formatFloatColor, 0, 8, 8, GL_TEXTURE_2D, GL_RGB32F, GL_RGB, GL_FLOAT, 0},
        {formatYUV, 0, 8, 8, GL_TEXTURE_2D, GL_BGRA, GL_BGRA, GL_UNSIGNED_BYTE, 1},
        {formatARGB, imageFlagVolume, 8, 8, GL_TEXTURE_3D, GL_BGRA, GL_BGRA, GL_UNSIGNED_BYTE, 0},
        {formatARGB, imageFlagMultiSample, 8, 8, GL_TEXTURE_2D_MULTISAMPLE, GL_BGRA, GL_BGRA,
         GL_UNSIGNED_BYTE, 0},
        {formatARGB, imageFlagCubeFace | (3ull << 12), 8, 8, GL_TEXTURE_CUBE_MAP_POSITIVE_X,
         GL_BGRA, GL_BGRA, GL_UNSIGNED_BYTE, 0},
        {formatARGB, imageFlagCubeFace | (7ull << 12), 8, 8, GL_TEXTURE_CUBE_MAP_NEGATIVE_X,
         GL_BGRA, GL_BGRA, GL_UNSIGNED_BYTE, 0},
    };
    for (const Case& c : cases) {
        MGLImageBuffer record;
        mglInitEmptyImageBuffer(&record);
        record.format = c.format;
        record.nFlags = c.flags;
        record.width = c.w;
        record.height = c.h;
        MGLOpenGLTextureFormat f;
        EXPECT_EQ(mglGetTextureFormat(&f, &record), c.result) << std::hex << c.format;
        EXPECT_EQ(f.nTarget, c.target) << std::hex << c.format << " " << c.flags;
        EXPECT_EQ(f.nInternalFormat, c.internal) << std::hex << c.format << " " << c.flags;
        EXPECT_EQ(f.nFormat, c.pixel) << std::hex << c.format;
        EXPECT_EQ(f.nType, c.type) << std::hex << c.format;
    }
}

// A plain TEST without the fixture, so no context is made for it. A null record and a real one
// both give 1. ReadBackBuffer gives 0 here, so its result alone does not say that pixels arrived.
TEST(TextureBuffer, CommitWithoutContextFails) {
    TestRecord record(4, 4);
    MGLOpenGLTextureBuffer texture;
    EXPECT_EQ(texture.CommitBuffer(nullptr), 1);
    EXPECT_EQ(texture.CommitBuffer(record.p), 1);
    EXPECT_EQ(texture.ReadBackBuffer(record.p, 0), 0);
    EXPECT_EQ(texture.m_pResources, nullptr);
}

TEST_F(TextureBufferTest, PowerOfTwoStorageAndTheFirstBand) {
    // Forces the rounding up to powers of two even when the driver could take any size: 300
    // becomes 512 and 200 becomes 256.
    m_pContext->m_bNonPowerOf2 = 0;
    TestRecord record(300, 200);
    MGLOpenGLTextureBuffer texture;
    GLRecorder recorder;
    ASSERT_EQ(texture.CommitBuffer(record.p), 0);
    MGLOpenGLTextureBuffer::GLResource* pResource = texture.m_pLastResource;
    ASSERT_NE(pResource, nullptr);
    EXPECT_NE(pResource->m_nTexture, 0u);
    EXPECT_EQ(pResource->m_infoStorage.width, 512);
    EXPECT_EQ(pResource->m_infoStorage.height, 256);
    EXPECT_EQ(pResource->m_nTarget, GLenum(GL_TEXTURE_2D));
    // The first commit sends the record in a single call of 300x200. The rest of the 512x256
    // storage receives no pixels.
    ASSERT_EQ(GLRecord::subImages.size(), 1u);
    EXPECT_EQ(GLRecord::subImages[0].x, 0);
    EXPECT_EQ(GLRecord::subImages[0].y, 0);
    EXPECT_EQ(GLRecord::subImages[0].width, 300);
    EXPECT_EQ(GLRecord::subImages[0].height, 200);
    // Memory is counted by storage, not by image: 512 * 256 * 4 is 524288 bytes, where the record
    // itself has only 240000 bytes of pixels.
    EXPECT_EQ(m_pContext->m_nTextureBytes, 512u * 256u * 4u);
    EXPECT_EQ(m_pContext->m_nTexturePeak, 512u * 256u * 4u);
}

TEST_F(TextureBufferTest, ByteCountsPassFourGibibytes) {
    // The start lies 512 bytes below 2^32 and a 16x16 texture adds 16 * 16 * 4 = 1024, so the sum
    // is 2^32 + 512. A 32-bit counter would wrap round and show 512.
    const uint64_t nStart = (uint64_t(1) << 32) - 512;
    m_pContext->m_nTextureBytes = nStart;
    m_pContext->m_nTexturePeak = nStart;
    {
        // Record and texture live in an inner block, so that the texture is gone before the count
        // is looked at again.
        TestRecord record(16, 16);
        MGLOpenGLTextureBuffer texture;
        ASSERT_EQ(texture.CommitBuffer(record.p), 0);
        EXPECT_EQ(m_pContext->m_nTextureBytes, nStart + 1024);
        EXPECT_EQ(m_pContext->m_nTexturePeak, nStart + 1024);
    }
    EXPECT_EQ(m_pContext->m_nTextureBytes, nStart);  // the destroyer takes its bytes back
    // Takes the invented starting amount out again, since no texture stands behind it.
    m_pContext->m_nTextureBytes = 0;
}

// The changed part is first cut to the record: x 250 with width 40 ends at 290, so 6 of the 256
// columns remain, and -5 with width 10 leaves columns 0 to 4. A narrow change then goes up as it
// is, while one 200 columns wide goes up as full rows of 256.
TEST_F(TextureBufferTest, SmallChangesGoAsRectanglesLargeOnesAsBands) {
    struct Case {
        MGLRect change;
        MGLRect uploaded;  // x, y, w, h of the sub-image call
    };
    const Case cases[] = {
        {{20, 30, 10, 10}, {20, 30, 10, 10}},    // rectangle through the scratch block
        {{20, 30, 200, 10}, {0, 30, 256, 10}},   // band of full rows
        {{250, 250, 40, 40}, {250, 250, 6, 6}},  // clamped to the record
        {{-5, -5, 10, 10}, {0, 0, 5, 5}},        // clamped to the record
        {{300, 300, 10, 10}, {0, 0, 0, 0}},      // outside: nothing
    };
    for (const Case& c : cases) {
        TestRecord record(256, 256);
        MGLOpenGLTextureBuffer texture;
        // Sends the whole record once before the recorder starts, so that the only upload seen
        // later is the one for the change.
        ASSERT_EQ(texture.CommitBuffer(record.p), 0);
        GLRecorder recorder;
        // No pixel is altered here. The upload follows from the notification, not from a
        // comparison of the pixels.
        texture.NotifyModified(record.p, &c.change);
        ASSERT_EQ(texture.CommitBuffer(record.p), 0);
        // A width of 0 in the table stands for a change wholly outside the record, for which no
        // upload may happen.
        if (c.uploaded.width == 0) {
            EXPECT_TRUE(GLRecord::subImages.empty());
            continue;
        }
        ASSERT_EQ(GLRecord::subImages.size(), 1u) << c.change.x << "," << c.change.width;
        const GLRecord::SubImage& s = GLRecord::subImages[0];
        EXPECT_EQ(s.x, c.uploaded.x) << c.change.x << "," << c.change.width;
        EXPECT_EQ(s.y, c.uploaded.y) << c.change.x << "," << c.change.width;
        EXPECT_EQ(s.width, c.uploaded.width) << c.change.x << "," << c.change.width;
        EXPECT_EQ(s.height, c.uploaded.height) << c.change.x << "," << c.change.width;
    }
}

TEST_F(TextureBufferTest, ModifiedRectanglesGrowToTheirBoundingBox) {
    TestRecord record(64, 64);
    MGLOpenGLTextureBuffer texture;
    ASSERT_EQ(texture.CommitBuffer(record.p), 0);
    // The first rectangle covers columns 4 to 5 and rows 5 to 6, the second columns 10 to 12 and
    // rows 1 to 3. Their box runs from column 4 to 12 and row 1 to 6, so it is 9 wide and 6 high.
    const MGLRect a{4, 5, 2, 2}, b{10, 1, 3, 3};
    texture.NotifyModified(record.p, &a);
    texture.NotifyModified(record.p, &b);
    // A reference to the live rectangle, not a copy, so the last check sees what the third
    // notification did to it.
    const MGLRect& d = texture.m_pLastResource->m_rectDirty;
    EXPECT_EQ(d.x, 4);
    EXPECT_EQ(d.y, 1);
    EXPECT_EQ(d.width, 9);
    EXPECT_EQ(d.height, 6);
    texture.NotifyModified(record.p, nullptr);
    EXPECT_EQ(d.width, 64);  // grows to cover the whole record
}

TEST_F(TextureBufferTest, SecondCommitWithoutChangeMakesNoCall) {
    TestRecord record(32, 32);
    MGLOpenGLTextureBuffer texture;
    ASSERT_EQ(texture.CommitBuffer(record.p), 0);
    // Starts after the first commit, which has to make calls. Zero from here on means that an
    // unchanged record costs not even a bind or a query.
    GLCallCounter counter;
    ASSERT_EQ(texture.CommitBuffer(record.p), 0);
    EXPECT_EQ(counter.Calls(), 0u);
}

TEST_F(TextureBufferTest, PixelsComeBackThroughAFrameBuffer) {
    if (!g_mglglSwitch.bFrameBuffer) {
        GTEST_SKIP() << "no frame-buffer objects";
    }
    TestRecord record(64, 48);
    MGLOpenGLTextureBuffer texture;
    ASSERT_EQ(texture.CommitBuffer(record.p), 0);
    TestRecord out(64, 48);
    // Seed 99 makes every pixel differ from the source beforehand, so a read that left the record
    // untouched could not pass.
    out.Fill(99);
    ReadThrough(texture, out);
    EXPECT_EQ(out.Pixels(), record.Pixels());
    // A rectangle change reaches the texture, and nothing else moves.
    record.At(10, 12) = 0xFF123456u;
    record.At(11, 13) = 0xFF654321u;
    // The two changed pixels are opposite corners of this 2x2 rectangle. The comparison of all
    // pixels afterwards also shows that the other two corners and everything outside kept their
    // colours.
    const MGLRect change{10, 12, 2, 2};
    texture.NotifyModified(record.p, &change);
    ASSERT_EQ(texture.CommitBuffer(record.p), 0);
    ReadThrough(texture, out);
    EXPECT_EQ(out.Pixels(), record.Pixels());
    qgx_test::SaveArtefactPng("opengl_texture_read_back.png", out.Pixels(), 64, 48);
}

TEST_F(TextureBufferTest, RejectedBGRAMipmapsTurnTheFallbackOnFor128Uploads) {
    // Mesa refuses GL_BGRA as an internal format: the first mipmapped BGRA
    // texture sets the switch and later ones go straight to RGBA.
    QgxTest::CapturedDebugOutput output;
    // Held by pointer because TestRecord cannot be copied, and so not moved either, when the
    // vector grows.
    std::vector<std::unique_ptr<TestRecord>> records;
    std::vector<std::unique_ptr<MGLOpenGLTextureBuffer>> textures;
    for (uint32_t i = 0; i < kTextureRGBAFallbackUploads; ++i) {
        records.push_back(std::make_unique<TestRecord>(8, 8, formatARGB, 32, imageFlagMipmap));
        textures.push_back(std::make_unique<MGLOpenGLTextureBuffer>());
        ASSERT_EQ(textures.back()->CommitBuffer(records.back()->p), 0);
        // All uploads but the last must end up mipmapped. The last one is let through here because
        // it is the one that ends the fallback; its missing mipmaps are checked after the loop.
        ASSERT_TRUE(textures.back()->m_pLastResource->m_bMipmapped != 0 ||
                    i + 1 == kTextureRGBAFallbackUploads);
        // The count is one after the first texture and rises by one with each. The last upload is
        // left out because it sets both the switch and the count back to 0.
        if (i + 1 < kTextureRGBAFallbackUploads) {
            EXPECT_EQ(g_flagTextureRGBAFallback, 1) << i;
            EXPECT_EQ(g_nTextureRGBAFallbackCount, i + 1);
        }
    }
    EXPECT_EQ(g_flagTextureRGBAFallback, 0);
    EXPECT_EQ(g_nTextureRGBAFallbackCount, 0u);
    EXPECT_EQ(textures.back()->m_pLastResource->m_bMipmapped, 0);
    EXPECT_NE(
        output.Text().find("gluBuild2DMipmaps 8x8 in MGLOpenGLTextureBuffer::CommitBuffer.\n"),
        std::string::npos);
    // Only the first texture tried BGRA.
    EXPECT_NE(output.Text().find("failed to gluBuild2DMipmaps(GL_TEXTURE_2D)"), std::string::npos);
    // The first and the last place of the message are the same, so it occurs exactly once. The
    // check before it rules out that both searches found nothing.
    EXPECT_EQ(output.Text().find("failed to gluBuild2DMipmaps(GL_TEXTURE_2D)"),
              output.Text().rfind("failed to gluBuild2DMipmaps(GL_TEXTURE_2D)"));
}

// With this flag the resource holds a render buffer name and no texture name. Its contents can
// therefore be checked only through a frame buffer, which the second half does.
TEST_F(TextureBufferTest, DeviceOptionGivesARenderBuffer) {
    TestRecord record(30, 20, formatARGB, 32, imageFlagDeviceOption);
    MGLOpenGLTextureBuffer texture;
    GLCallCounter counter;
    ASSERT_EQ(texture.CommitBuffer(record.p), 0);
    MGLOpenGLTextureBuffer::GLResource* pResource = texture.m_pLastResource;
    EXPECT_EQ(pResource->m_nTexture, 0u);
    EXPECT_NE(pResource->m_nRenderBuffer, 0u);
    EXPECT_EQ(pResource->m_bCreated, 1);
    EXPECT_EQ(m_pContext->m_nTextureBytes, 0u);  // render buffers are not counted
    if (!g_mglglSwitch.bFrameBuffer) {
        return;
    }
    // Drawn into through a frame buffer: a pending clear lands in it.
    texture.NotifyParameter(record.p, 0xFF10C080u);
    MGLOpenGLFrameBuffer frame;
    // Attach carries out the clear that NotifyParameter left pending, so it has to come before the
    // read.
    frame.Attach(&texture, nullptr);
    TestRecord out(30, 20);
    MGLOpenGLTextureBuffer reader;
    reader.ReadBackBuffer(out.p, 0);
    // The far corner shows that the clear covered the whole 30x20 area. The pattern in out had
    // 0xFFCB5F0E at this place, so the value must have come from the read.
    EXPECT_EQ(out.At(29, 19), 0xFF10C080u);
    frame.Unbind();
}

TEST_F(TextureBufferTest, SizeBeyondTheDriverLimitIsRefused) {
    QgxTest::CapturedDebugOutput output;
    // A limit below the record's width of 100 forces the refusal on any driver.
    m_pContext->m_nMaxTextureSize = 64;
    TestRecord record(100, 8);
    MGLOpenGLTextureBuffer texture;
    GLRecorder recorder;
    // The commit still returns 0. The refusal shows only in the debug message and in the absence
    // of storage and upload calls.
    ASSERT_EQ(texture.CommitBuffer(record.p), 0);
    EXPECT_TRUE(GLRecord::texImageInternals.empty());
    EXPECT_TRUE(GLRecord::subImages.empty());
    // The message lists the arguments of the call that was held back, with the enums in
    // hexadecimal: GL_TEXTURE_2D, level 0, GL_BGRA, 100 by 8, border 0, GL_BGRA and
    // GL_UNSIGNED_BYTE.
    EXPECT_NE(output.Text().find("failed to glTexImage2D(00000DE1,0,000080E1,100,8,0,000080E1,"
                                 "00001401)"),
              std::string::npos)
        << output.Text();
    EXPECT_EQ(m_pContext->m_nTextureBytes, 0u);
}

TEST_F(TextureBufferTest, DestroyingHandsTheNamesToTheContext) {
    auto record = std::make_unique<TestRecord>(16, 16);
    auto texture = std::make_unique<MGLOpenGLTextureBuffer>();
    ASSERT_EQ(texture->CommitBuffer(record->p), 0);
    // The name is read now because the resource is gone after the reset below.
    const GLuint nName = texture->m_pLastResource->m_nTexture;
    // A live resource is registered with its context, which is how it learns that the context goes
    // away. Destroying the texture must take back both this entry and its bytes.
    EXPECT_EQ(m_pContext->GetNotifyCount(), 1u);
    EXPECT_GT(m_pContext->m_nTextureBytes, 0u);
    texture.reset();
    EXPECT_EQ(m_pContext->GetNotifyCount(), 0u);
    EXPECT_EQ(m_pContext->m_nTextureBytes, 0u);
    EXPECT_NE(nName, 0u);
}

TEST_F(TextureBufferTest, LostContextDropsTheResource) {
    TestRecord record(16, 16);
    MGLOpenGLTextureBuffer texture;
    ASSERT_EQ(texture.CommitBuffer(record.p), 0);
    // The context goes first while the texture still lives. Both pointers must be cleared at that
    // moment, or the texture's destructor would work on a resource whose context no longer exists.
    m_pContext.reset();
    EXPECT_EQ(texture.m_pResources, nullptr);
    EXPECT_EQ(texture.m_pLastResource, nullptr);
}

TEST_F(TextureBufferTest, ConvertToRGBASwapsTheRootOnce) {
    TestRecord record(2, 1, formatARGB);
    record.At(0, 0) = 0xFF112233u;
    // A view onto the same root. Converting through it must change the root's pixels and format,
    // and the view's own format has to follow.
    MGLImageBuffer* pView = mglCreateImageBufferView(record.p, nullptr, stereoBoth);
    ASSERT_NE(pView, nullptr);
    mglConvertImageToRGBA(pView);
    // Red and blue change places: 0xFF112233 becomes 0xFF332211, with alpha and green as they
    // were. A second swap would bring the old value back, which is why the repeated call must
    // recognise the new format and do nothing.
    EXPECT_EQ(record.At(0, 0), 0xFF332211u);
    EXPECT_EQ(record.p->format & formatTypeMask, uint32_t(formatBGR));
    EXPECT_EQ(pView->format, record.p->format);
    mglConvertImageToRGBA(pView);  // already RGBA order
    EXPECT_EQ(record.At(0, 0), 0xFF332211u);
    mglReleaseImageBuffer(pView);
}

TEST_F(TextureBufferTest, ImageTextureIsAttachedOnce) {
    MGLImage image;
    ASSERT_EQ(image.CreateImage(20, 10, formatARGB, 32, 0, 1, 0), 0);
    // Starts at zero and is filled in by the calls below, so the 20x10 checked at the end comes
    // from them.
    MGLRect rect{};
    MGLOpenGLTextureBuffer* pTexture = mglGetImageTexture(m_pContext.get(), &image, &rect);
    ASSERT_NE(pTexture, nullptr);
    // The second request returns the same object, so the texture stays with the image and is not
    // made anew for each use.
    EXPECT_EQ(mglGetImageTexture(m_pContext.get(), &image, &rect), pTexture);
    MGLOpenGLTextureBuffer::GLResource* pResource =
        mglGetImageTextureResource(m_pContext.get(), &image, &rect);
    ASSERT_NE(pResource, nullptr);
    EXPECT_NE(pResource->m_nTexture, 0u);
    EXPECT_EQ(rect.width, 20);
    EXPECT_EQ(rect.height, 10);
}

// Making and filling a texture binds it and then nothing on the commit
// unit: the unit's record says so, and whoever draws binds again.
TEST_F(TextureBufferTest, CommitLeavesTheCommitUnitRecordedEmpty) {
    MGLImage image;
    ASSERT_EQ(image.CreateImage(8, 8, formatARGB, 32, 0, 1, 0), 0);
    MGLRect rect{};
    MGLOpenGLTextureBuffer::GLResource* pResource =
        mglGetImageTextureResource(m_pContext.get(), &image, &rect);
    ASSERT_NE(pResource, nullptr);
    // Binds by hand and records it, as drawing code would, so that there is a binding and a record
    // which the next upload can be seen to remove.
    g_mglgl.glBindTexture(GL_TEXTURE_2D, pResource->m_nTexture);
    m_pContext->SetUnitTexture(0, pResource, GL_TEXTURE_2D);
    // Nothing changed: nothing uploaded, the binding and record stay.
    mglGetImageTextureResource(m_pContext.get(), &image, &rect);
    EXPECT_EQ(m_pContext->m_unitTextures[0].pResource, pResource);
    MGLImageBufferInfo info;
    // Locking for writing and unlocking is enough to count as a change, even though no pixel is
    // written.
    ASSERT_NE(image.LockBuffer(&info, lockWrite, nullptr), nullptr);
    image.UnlockBuffer(lockWrite);  // uploads on the current context
    // Starts at -1, so a query that wrote nothing cannot pass for the expected 0.
    GLint nBound = -1;
    g_mglgl.glGetIntegerv(GL_TEXTURE_BINDING_2D, &nBound);
    EXPECT_EQ(nBound, 0);
    uint32_t nTarget = 0;
    EXPECT_FALSE(m_pContext->GetUnitTextureTarget(0, &nTarget));
}

// ---------------------------------------------------------------------------
// Frame buffers.

class FrameBufferTest : public TextureBufferTest {
protected:
    // The switch is looked at only when a context exists. Skipping in SetUp keeps the test body
    // from running, so the tests of this class need no check of their own for frame-buffer
    // support.
    void SetUp() override {
        TextureBufferTest::SetUp();
        if (m_pContext != nullptr && !g_mglglSwitch.bFrameBuffer) {
            GTEST_SKIP() << "no frame-buffer objects";
        }
    }
};

TEST_F(FrameBufferTest, MultisampleFollowsTheColourTexture) {
    if (!g_mglglSwitch.bMultisampleTexture) {
        GTEST_SKIP() << "no multisample textures";
    }
    TestRecord multi(32, 32, formatARGB, 32, imageFlagMultiSample);
    // The layer fields are set by hand before the commit, because TestRecord fills in only size,
    // format, depth and flags.
    multi.p->nLayerCount = 4;
    multi.p->nLayerWidth = 32;
    multi.p->nLayerHeight = 32;
    TestRecord plain(32, 32);
    MGLOpenGLTextureBuffer multiTexture, plainTexture;
    ASSERT_EQ(multiTexture.CommitBuffer(multi.p), 0);
    ASSERT_EQ(plainTexture.CommitBuffer(plain.p), 0);
    EXPECT_EQ(multiTexture.m_pLastResource->m_nTarget, GLenum(GL_TEXTURE_2D_MULTISAMPLE));
    MGLOpenGLFrameBuffer frame;
    GLRecorder recorder;
    frame.Attach(&multiTexture, nullptr);
    // Attaching the same texture again must not enable GL_MULTISAMPLE a second time: the context
    // remembers the state in m_bMultisample and the list keeps one entry.
    frame.Attach(&multiTexture, nullptr);
    EXPECT_EQ(GLRecord::enabled, std::vector<GLenum>{GL_MULTISAMPLE});
    EXPECT_EQ(m_pContext->m_bMultisample, 1);
    // A plain colour texture turns multisampling off again, so the state follows whichever texture
    // was attached last.
    frame.Attach(&plainTexture, nullptr);
    EXPECT_EQ(GLRecord::disabled, std::vector<GLenum>{GL_MULTISAMPLE});
    EXPECT_EQ(m_pContext->m_bMultisample, 0);
    frame.Unbind();
}

TEST_F(FrameBufferTest, PendingClearsClearTheirBits) {
    struct Case {
        bool depthCleared;
        GLbitfield bits;
    };
    const Case cases[] = {
        {false, GL_COLOR_BUFFER_BIT},
        {true, GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT},
    };
    for (const Case& c : cases) {
        TestRecord color(16, 16);
        TestRecord depth(16, 16, formatZ, 32);
        MGLOpenGLTextureBuffer colorTexture, depthTexture;
        ASSERT_EQ(colorTexture.CommitBuffer(color.p), 0);
        ASSERT_EQ(depthTexture.CommitBuffer(depth.p), 0);
        // Only notes the colour to clear to. The clear itself waits until the texture is attached
        // to a frame buffer.
        colorTexture.NotifyParameter(color.p, 0xFF2040C0u);
        if (c.depthCleared) {
            depthTexture.NotifyParameter(depth.p, 0);
        }
        MGLOpenGLFrameBuffer frame;
        {
            GLRecorder recorder;
            // With both clears pending, one glClear with both bits is expected, not two calls.
            // With only the colour pending, the depth bit must stay out, or the depth image would
            // lose its contents.
            frame.Attach(&colorTexture, &depthTexture);
            EXPECT_EQ(GLRecord::clears, std::vector<GLbitfield>{c.bits});
        }
        EXPECT_EQ(colorTexture.m_pLastResource->m_bClearPending, 0);
        EXPECT_EQ(depthTexture.m_pLastResource->m_bClearPending, 0);
        TestRecord out(16, 16);
        MGLOpenGLTextureBuffer reader;
        // Reads while the frame is still bound. The fill pattern had 0xFF152304 at (3, 7), so the
        // clear colour there must have come from the attachment.
        reader.ReadBackBuffer(out.p, 0);
        EXPECT_EQ(out.At(3, 7), 0xFF2040C0u);
        frame.Unbind();
    }
}

TEST_F(FrameBufferTest, FewerColourBuffersDetachTheRest) {
    if (!g_mglglSwitch.bDrawBuffers) {
        GTEST_SKIP() << "no multiple draw buffers";
    }
    TestRecord main(8, 8);
    std::vector<std::unique_ptr<TestRecord>> records;
    std::vector<std::unique_ptr<MGLOpenGLTextureBuffer>> textures;
    std::vector<MGLOpenGLTextureBuffer*> list;
    for (int i = 0; i < 5; ++i) {
        records.push_back(std::make_unique<TestRecord>(8, 8));
        textures.push_back(std::make_unique<MGLOpenGLTextureBuffer>());
        ASSERT_EQ(textures.back()->CommitBuffer(records.back()->p), 0);
        list.push_back(textures.back().get());
    }
    MGLOpenGLTextureBuffer mainTexture;
    ASSERT_EQ(mainTexture.CommitBuffer(main.p), 0);
    MGLOpenGLFrameBuffer frame;
    frame.Attach(&mainTexture, nullptr);
    // The main texture keeps attachment 0 and the five others take 1 to 5, which makes six draw
    // buffers.
    frame.AttachColorBuffers(list.data(), 5);
    EXPECT_EQ(frame.m_drawBuffers.size(), 6u);
    GLRecorder recorder;
    // With three others left, attachments 0 to 3 stay in use and glDrawBuffers gets 4. Attachments
    // 4 and 5 have to be detached, or they would keep the textures of the longer list; the
    // expected list also includes attachment 6.
    frame.AttachColorBuffers(list.data(), 3);
    EXPECT_EQ(
        GLRecord::detachedPoints,
        (std::vector<GLenum>{GL_COLOR_ATTACHMENT4, GL_COLOR_ATTACHMENT5, GL_COLOR_ATTACHMENT6}));
    EXPECT_EQ(GLRecord::drawBufferCounts, std::vector<GLsizei>{4});
    frame.Unbind();
    EXPECT_TRUE(frame.m_drawBuffers.empty());
}

TEST_F(FrameBufferTest, UnbindWithoutDrawBuffersDoesNothing) {
    TestRecord main(8, 8);
    MGLOpenGLTextureBuffer mainTexture;
    ASSERT_EQ(mainTexture.CommitBuffer(main.p), 0);
    MGLOpenGLFrameBuffer frame;
    frame.Attach(&mainTexture, nullptr);
    // Without the switch, Unbind returns before any OpenGL call and the context goes on naming
    // this frame as bound. The switch is put back below so that the second Unbind can release it.
    g_mglglSwitch.bDrawBuffers = false;
    {
        GLCallCounter counter;
        frame.Unbind();
        EXPECT_EQ(counter.Calls(), 0u);
    }
    EXPECT_EQ(m_pContext->m_pBoundFrameBuffer, &frame);
    g_mglglSwitch.bDrawBuffers = true;
    frame.Unbind();
    EXPECT_EQ(m_pContext->m_pBoundFrameBuffer, nullptr);
}

TEST_F(FrameBufferTest, BlitCopiesIntoAnotherFrameBuffer) {
    TestRecord source(32, 32);
    TestRecord target(32, 32);
    // Seed 50 makes the target differ from the source in every pixel before the copy.
    target.Fill(50);
    MGLOpenGLTextureBuffer sourceTexture, targetTexture;
    ASSERT_EQ(sourceTexture.CommitBuffer(source.p), 0);
    ASSERT_EQ(targetTexture.CommitBuffer(target.p), 0);
    MGLOpenGLFrameBuffer from, to;
    to.Attach(&targetTexture, nullptr);
    // Attached after the target, so this frame is the bound one when BlitTo runs. The target is
    // passed by name and need not be bound.
    from.Attach(&sourceTexture, nullptr);
    // The first four numbers are the corners of the source area, the last four those of the
    // target, both the full 32x32.
    EXPECT_TRUE(from.BlitTo(to.GetName(), 0, 0, 32, 32, 0, 0, 32, 32));
    TestRecord out(32, 32);
    ReadThrough(targetTexture, out);
    EXPECT_EQ(out.Pixels(), source.Pixels());
    from.Unbind();
}

TEST_F(FrameBufferTest, ReleasePostsTheDeletionAndLostContextReleases) {
    MGLOpenGLFrameBuffer frame;
    ASSERT_EQ(frame.Create(), 0);
    const GLuint nName = frame.GetName();
    // A created frame buffer is registered with the context like a texture resource, and Release
    // must take the entry out again.
    EXPECT_EQ(m_pContext->GetNotifyCount(), 1u);
    frame.Release();
    EXPECT_EQ(frame.GetName(), 0u);
    EXPECT_EQ(m_pContext->GetNotifyCount(), 0u);
    EXPECT_NE(nName, 0u);
    // The same object can be created again after Release. This time the context goes away first,
    // and the frame must drop its name and its context pointer by itself.
    ASSERT_EQ(frame.Create(), 0);
    EXPECT_NE(frame.GetName(), 0u);
    m_pContext.reset();
    EXPECT_EQ(frame.GetName(), 0u);
    EXPECT_EQ(frame.GetContext(), nullptr);
}

TEST_F(FrameBufferTest, WithoutFrameBufferObjectsNothingHappens) {
    g_mglglSwitch.bFrameBuffer = false;
    MGLOpenGLFrameBuffer frame;
    EXPECT_EQ(frame.Create(), 1);
    // Starts after the failed Create, so the zero applies to Attach, Unbind and Release.
    GLCallCounter counter;
    frame.Attach(nullptr, nullptr);
    frame.Unbind();
    frame.Release();
    EXPECT_EQ(counter.Calls(), 0u);
}

TEST_F(FrameBufferTest, ZImageGoesToDepthAndComesBack) {
    MGLOpenGLViewState view;
    // Near 10 and far 100000 put the middle of the range at 50005. The samples run from 50010 to
    // 94110 and so lie just beyond it, at depths from about 0.0001 to 0.88.
    view.m_bZRange = 1;
    view.m_rNear = 10.0f;
    view.m_rFar = 100000.0f;
    qgx_test::TestShaderProgram program(nullptr);
    view.SetOrthoProjection(&program);
    // CommitBuffer takes no view as an argument, so the view is made current on the context before
    // the commit.
    m_pContext->m_pCurrentViewState = &view;
    QgxTest::CapturedDebugOutput output;
    TestRecord z(8, 8, formatZ, 32);
    std::vector<float> original;
    // The view state's depth values run from -1 (near) to 1 (far) and a
    // depth texture keeps 0 to 1: the far half of the range goes through.
    for (int32_t i = 0; i < 64; ++i) {
        const float value = 50010.0f + float(i) * 700.0f;
        // Rows of eight 4-byte floats are 32 bytes with no padding, so one index can run through
        // the whole block.
        std::memcpy(z.p->pImage + i * 4, &value, 4);
        original.push_back(value);
    }
    TestRecord color(8, 8);
    MGLOpenGLTextureBuffer zTexture, colorTexture;
    ASSERT_EQ(colorTexture.CommitBuffer(color.p), 0);
    ASSERT_EQ(zTexture.CommitBuffer(z.p), 0);
    EXPECT_NE(
        output.Text().find("convert Depth from ZBuffer in MGLOpenGLTextureBuffer::CommitBuffer.\n"),
        std::string::npos);
    // The commit converts the record in place: what was 50010 before is now a depth from 0 to 1.
    float first = 0;
    std::memcpy(&first, z.p->pImage, 4);
    EXPECT_GE(first, 0.0f);  // a depth value now
    EXPECT_LE(first, 1.0f);
    MGLOpenGLFrameBuffer frame;
    frame.Attach(&colorTexture, &zTexture);
    // Wipes all 8 * 8 * 4 = 256 bytes, so the values compared below can only come from the read,
    // which turns depth back into Z.
    std::memset(z.p->pImage, 0, 256);
    zTexture.ReadBackBuffer(z.p, 0);
    for (int32_t i = 0; i < 64; ++i) {
        float value = 0;
        std::memcpy(&value, z.p->pImage + i * 4, 4);
        // The tolerance of 0.2 percent is about 100 at the first sample and 188 at the last.
        // Neighbours are 700 apart, so a value from the wrong pixel would not pass.
        EXPECT_NEAR(value, original[i], original[i] * 2e-3f) << i;
    }
    frame.Unbind();
    // The view is a local object and the context outlives it, so the pointer must be dropped
    // before the function ends.
    m_pContext->m_pCurrentViewState = nullptr;
}

TEST_F(FrameBufferTest, CubeFacesTakeTheirBandsOfTheRoot) {
    const int32_t side = 16;
    // Six faces of 16x16 lie one below another in a root of 16x96; face 2, for example, takes rows
    // 32 to 47.
    TestRecord root(side, 6 * side, formatARGB, 32, imageFlagCubeFace);
    root.p->nLayerCount = 6;
    root.p->nLayerWidth = side;
    root.p->nLayerHeight = side;
    const uint32_t faceColors[6] = {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu,
                                    0xFFFFFF00u, 0xFF00FFFFu, 0xFFFF00FFu};
    for (int32_t y = 0; y < 6 * side; ++y) {
        for (int32_t x = 0; x < side; ++x) {
            // Flips the lowest blue bit like a chessboard, so a face moved by one row or column is
            // noticed even though its colour is otherwise even.
            root.At(x, y) = faceColors[y / side] ^ uint32_t((x + y) & 1);
        }
    }
    // The view covers the first face only. Committing it must still fill all six from the root,
    // which the layer count and the loop over the faces check.
    const MGLRect face0{0, 0, side, side};
    MGLImageBuffer* pView = mglCreateImageBufferView(root.p, &face0, stereoBoth);
    ASSERT_NE(pView, nullptr);
    MGLOpenGLTextureBuffer texture;
    ASSERT_EQ(texture.CommitBuffer(pView), 0);
    MGLOpenGLTextureBuffer::GLResource* pResource = texture.m_pLastResource;
    EXPECT_EQ(pResource->m_nTarget, GLenum(GL_TEXTURE_CUBE_MAP));
    EXPECT_EQ(pResource->m_nLayerCount, 6);
    MGLOpenGLFrameBuffer frame;
    ASSERT_EQ(frame.Create(), 0);
    m_pContext->BindFrameBuffer(&frame);
    std::vector<uint32_t> all;
    for (uint32_t i = 0; i < 6; ++i) {
        // Puts one face at a time on the colour attachment of the frame bound above, and the
        // reader then takes that face as a flat 16x16 image.
        frame.AttachResource(pResource, GL_COLOR_ATTACHMENT0, mglGetCubeFaceTarget(i));
        TestRecord out(side, side);
        MGLOpenGLTextureBuffer reader;
        reader.ReadBackBuffer(out.p, 0);
        for (int32_t y = 0; y < side; ++y) {
            for (int32_t x = 0; x < side; ++x) {
                ASSERT_EQ(out.At(x, y), root.At(x, int32_t(i) * side + y)) << i;
            }
        }
        const auto pixels = out.Pixels();
        all.insert(all.end(), pixels.begin(), pixels.end());
    }
    qgx_test::SaveArtefactPng("opengl_cube_faces.png", all, side, 6 * side);
    // Unbinds before the frame goes out of scope. The view is released while its root still
    // exists.
    m_pContext->BindFrameBuffer(nullptr);
    mglReleaseImageBuffer(pView);
}

TEST_F(TextureBufferTest, VolumesAllocateTheirLayers) {
    if (!g_mglglSwitch.bTexture3D) {
        GTEST_SKIP() << "no 3D textures";
    }
    TestRecord root(8, 32, formatARGB, 32, imageFlagVolume);
    root.p->nLayerCount = 4;
    root.p->nLayerWidth = 8;
    root.p->nLayerHeight = 8;
    MGLOpenGLTextureBuffer texture;
    GLCallCounter counter;
    ASSERT_EQ(texture.CommitBuffer(root.p), 0);
    EXPECT_EQ(texture.m_pLastResource->m_nTarget, GLenum(GL_TEXTURE_3D));
    EXPECT_EQ(texture.m_pLastResource->m_nLayerCount, 4);
    // Four layers of 8x8 pixels at 4 bytes are 1024 bytes, so every layer is counted and not just
    // the first.
    EXPECT_EQ(m_pContext->m_nTextureBytes, 8u * 8u * 4u * 4u);
    EXPECT_STREQ(mglGetLastSucceededGLCall(), "glTexImage2D(GL_TEXTURE_2D,0)");
}

TEST_F(TextureBufferTest, ReadBackHonoursTheRecordsPitch) {
    if (!g_mglglSwitch.bFrameBuffer) {
        GTEST_SKIP() << "no frame-buffer objects";
    }
    // Records read back at their own pitch: the derived one (rows rounded
    // to 8 bytes), a padded one, one that is no whole number of pixels, and
    // grey records of odd widths. The bytes between rows stay as they were.
    struct Case {
        int32_t width, height;
        uint32_t format, depth;
        int32_t pitch;  // 0: derived
    };
    // Derived pitches round up: 5 pixels of 4 bytes are 20 and become 24, and 9 grey bytes become
    // 16. A pitch of 22 is five and a half pixels, so it cannot be expressed as a row length in
    // whole pixels.
    const Case cases[] = {
        {5, 4, formatARGB, 32, 0}, {7, 3, formatARGB, 32, 64}, {5, 4, formatARGB, 32, 22},
        {1, 3, formatARGB, 32, 0}, {5, 3, formatGray, 8, 0},   {3, 2, formatGray, 8, 13},
        {9, 5, formatGray, 8, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.width << "x" << c.height << " depth " << c.depth << " pitch " << c.pitch);
        const bool bGray = c.format == formatGray;
        // The source: grey cases have red alone, which every reading of
        // luminance gives back unchanged.
        TestRecord source(c.width, c.height);
        ASSERT_NE(source.p, nullptr);
        for (int32_t y = 0; y < c.height; ++y) {
            for (int32_t x = 0; x < c.width; ++x) {
                // Pixel (2, 1) gets red 74 + 11 + 5 = 90. In a grey case it is 0xFF5A0000 and must
                // come back as the byte 0x5A; in a colour case it is 0xFF5A3303.
                const uint32_t r = uint32_t(x * 37 + y * 11 + 5) & 0xFF;
                source.At(x, y) =
                    0xFF000000u | r << 16 |
                    (bGray ? 0u : (uint32_t(y * 50 + 1) & 0xFF) << 8 | uint32_t(x ^ y));
            }
        }
        MGLOpenGLTextureBuffer texture;
        ASSERT_EQ(texture.CommitBuffer(source.p), 0);

        MGLImageBufferInfo info;
        mglInitImageBufferInfo(&info);
        info.format = c.format;
        info.depth = c.depth;
        info.width = c.width;
        info.height = c.height;
        info.pitchLine = c.pitch;
        MGLImageBuffer* pOut = mglCreateImageBuffer(&info, 0);
        ASSERT_NE(pOut, nullptr);
        if (c.pitch != 0) {
            // A given pitch has to be taken over exactly, or the case would test some other layout
            // than the one it names.
            ASSERT_EQ(pOut->pitchLine, c.pitch);
        }
        const size_t nBlock = size_t(pOut->pitchLine) * size_t(c.height);
        // Marks the whole block, so that any byte written between the rows shows up later.
        std::memset(pOut->pImage, 0xA5, nBlock);
        {
            MGLOpenGLFrameBuffer frame;
            frame.Attach(&texture, nullptr);
            MGLOpenGLTextureBuffer reader;
            EXPECT_EQ(reader.ReadBackBuffer(pOut, 0), 0);
            frame.Unbind();
        }
        const int32_t nPixel = int32_t(c.depth / 8);
        uint32_t nWrong = 0;
        for (int32_t y = 0; y < c.height; ++y) {
            const uint8_t* pRow = pOut->pImage + int64_t(y) * pOut->pitchLine;
            for (int32_t x = 0; x < c.width; ++x) {
                uint32_t nGot = 0;
                // Copied bytewise because with a pitch of 22 the second row starts at an address
                // that is no multiple of four. For grey, one byte lands in the low end of the
                // zeroed value on a little-endian machine.
                std::memcpy(&nGot, pRow + x * nPixel, size_t(nPixel));
                const uint32_t nWant = bGray ? (source.At(x, y) >> 16) & 0xFF : source.At(x, y);
                // Wrong pixels are counted and reported once per case.
                nWrong += nGot != nWant ? 1 : 0;
            }
            // Only the gaps between rows are checked, for 5x4 at pitch 24 the bytes 20 to 23 of
            // the first three rows. The end of the last row is left out.
            if (y + 1 < c.height) {
                for (int32_t i = c.width * nPixel; i < pOut->pitchLine; ++i) {
                    EXPECT_EQ(pRow[i], 0xA5) << "row " << y << " byte " << i;
                }
            }
        }
        EXPECT_EQ(nWrong, 0u);
        mglReleaseImageBuffer(pOut);
    }
}
