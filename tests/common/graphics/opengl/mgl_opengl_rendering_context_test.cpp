// The fixed-function rendering context on llvmpipe (a compatibility-profile
// context): lights, fog, the colour transform and the surface attribute read
// back as OpenGL state, the passes counted through recording entry points,
// the surface and texture caches through the counting table, and pixels of
// drawn primitives, with a lit scene kept as a PNG artefact.
#include "common/graphics/opengl/mgl_opengl_rendering_context.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/image/mgl_image.h"
#include "platform/gl/gl_context.h"
#include "support/artefact_png.h"
#include "support/opengl_test_context.h"

using namespace MirelGL;
using qgx_test::GLCallCounter;

namespace {

// The edge in pixels of the square colour and depth buffers, of the viewport and of the read-back.
// The sample positions and windows in LitSceneArtefact are written for 64, so another size means
// working those out again.
constexpr int kFixedSize = 64;

// Read-back functions that only the tests need.
struct FixedGetters {
    // SetUpTestSuite fills these pointers by name. A name that is not found leaves its pointer
    // null, and SetUp stops a test whose getLightfv, isEnabled or pushAttrib is null.
    void (*getLightfv)(GLenum, GLenum, GLfloat*) = nullptr;
    void (*getMaterialfv)(GLenum, GLenum, GLfloat*) = nullptr;
    void (*getTexParameteriv)(GLenum, GLenum, GLint*) = nullptr;
    GLboolean (*isEnabled)(GLenum) = nullptr;
    void (*getBooleanv)(GLenum, GLboolean*) = nullptr;
    // OpenGL keeps server state and client state (the vertex array pointers and enables) on two
    // separate stacks, so saving a test's state takes both pairs.
    void (*pushAttrib)(GLbitfield) = nullptr;
    void (*popAttrib)() = nullptr;
    void (*pushClientAttrib)(GLbitfield) = nullptr;
    void (*popClientAttrib)() = nullptr;
};

// Draw and blend calls recorded and handed on.
struct FixedRecord {
    // The data is static because the replacement functions are lambdas without captures, turned
    // into plain function pointers, and cannot reach a FixedRecorder object. Recorders therefore
    // share one set of counts and cannot be nested: a second one would store the first one's
    // lambdas in real, and those would then call themselves without end.
    static inline uint32_t nDraws = 0;
    // Source and destination factor of every glBlendFunc call made through the table, in call
    // order.
    static inline std::vector<std::pair<GLenum, GLenum>> blends;
    static inline std::vector<std::string> checkedLabels;
    // The table as it was before the lambdas went in. They hand calls on through this copy, since
    // g_mglgl would lead them back to themselves.
    static inline MGLOpenGLEntryPoints real;
};

// A scope guard over the entry point table: it puts in three recording functions for its lifetime
// and starts the counts from zero, so a new recorder in each turn of a loop counts that turn
// alone. The counts stay readable after it is gone, until the next recorder is made.
class FixedRecorder {
public:
    FixedRecorder() : m_saved(g_mglgl) {
        // The real table has to be copied before the first entry below is replaced.
        FixedRecord::real = g_mglgl;
        FixedRecord::nDraws = 0;
        FixedRecord::blends.clear();
        // A draw without indices arrives here and one with indices in glDrawElements. Both raise
        // the same counter, so nDraws is the number of passes whichever way the geometry is given.
        g_mglgl.glDrawArrays = [](GLenum m, GLint f, GLsizei n) {
            ++FixedRecord::nDraws;
            FixedRecord::real.glDrawArrays(m, f, n);
        };
        g_mglgl.glDrawElements = [](GLenum m, GLsizei n, GLenum t, const void* p) {
            ++FixedRecord::nDraws;
            FixedRecord::real.glDrawElements(m, n, t, p);
        };
        g_mglgl.glBlendFunc = [](GLenum s, GLenum d) {
            FixedRecord::blends.emplace_back(s, d);
            FixedRecord::real.glBlendFunc(s, d);
        };
    }
    // The whole table is put back, so any other entry changed during the recorder's lifetime
    // returns to its earlier value too.
    ~FixedRecorder() { g_mglgl = m_saved; }
    // A copy would put the saved table back a second time, possibly over a later recorder's
    // functions.
    FixedRecorder(const FixedRecorder&) = delete;
    FixedRecorder& operator=(const FixedRecorder&) = delete;

private:
    MGLOpenGLEntryPoints m_saved;
};

// Builds an entry from a kind, a colour as 0xRRGGBB and a strength. The other fields keep the
// defaults of S3DLightEntry, and a test sets position, direction, cone or exponent afterwards
// where it needs them.
S3DLightEntry FixedLight(uint8_t nKind, uint32_t rgb, float rStrength = 1.0f) {
    S3DLightEntry e;
    e.nKind = nKind;
    e.rgbColor = rgb;
    e.rStrength = rStrength;
    return e;
}

// An image of one colour (0xAARRGGBB) in the given format.
std::unique_ptr<MGLImage> FixedImage(int32_t w, int32_t h, uint32_t argb, uint32_t nFormat) {
    auto p = std::make_unique<MGLImage>();
    // The checks here are EXPECT_ because the fatal ASSERT_ macros return without a value, which a
    // function returning a pointer cannot do.
    EXPECT_EQ(p->CreateImage(w, h, nFormat, 32, 0, 1, 0), 0);
    MGLImageBufferInfo info;
    auto* pBytes = static_cast<uint8_t*>(p->LockBuffer(&info, lockWrite, nullptr));
    // The null test sits in the loop condition, so a failed lock writes no pixels and the function
    // still goes on to return the image.
    for (int32_t y = 0; pBytes != nullptr && y < h; ++y) {
        // Rows are stepped by the pitch in bytes, which need not be w * 4. The product is taken in
        // 64 bits so that a large image cannot overflow it.
        auto* row = reinterpret_cast<uint32_t*>(pBytes + int64_t(y) * info.pitchLine);
        for (int32_t x = 0; x < w; ++x) {
            row[x] = argb;
        }
    }
    p->UnlockBuffer(lockWrite);
    return p;
}

// Two triangles over the whole view at depth 0.5, facing the viewer.
const S3DFloatVector4 kFixedQuad[4] = {
    {-1, -1, 0.5f, 0}, {1, -1, 0.5f, 0}, {-1, 1, 0.5f, 0}, {1, 1, 0.5f, 0}};
// The normals point along +z, towards the viewer, so a directional light travelling along -z meets
// the quad head on and gives its full diffuse colour.
const S3DFloatVector4 kFixedQuadNormals[4] = {
    {0, 0, 1, 0}, {0, 0, 1, 0}, {0, 0, 1, 0}, {0, 0, 1, 0}};
// Both triangles, 0-1-2 and 2-1-3, run counter-clockwise, which is OpenGL's default front face, so
// the quad stays visible when back faces are culled. The same four vertices taken in order form a
// triangle strip over the same area.
const uint32_t kFixedQuadIndices[6] = {0, 1, 2, 2, 1, 3};
// The coordinates are in image pixels, not in 0 to 1: the quad spans the 4 x 4 test images exactly
// once. The rendering context scales them by its texture transform before drawing.
const float kFixedQuadTexCoords[8] = {0, 0, 4, 0, 0, 4, 4, 4};

// One off-screen context for the whole suite (llvmpipe then keeps the
// fixed-function programs it built), made current for each test with the
// OpenGL state saved on the attribute stacks and put back afterwards.
class FixedFunctionTest : public testing::Test {
protected:
    // Creates the shared context and a framebuffer with colour and depth. When no context can be
    // made, the reason is kept and the context pointer stays null, which SetUp turns into a
    // skipped test instead of a failure.
    static void SetUpTestSuite() {
        // The member initialisers of Suite copy the global switches and settings at this point,
        // before creating the context can change them.
        s_pSuite = new Suite();
        s_pSuite->context = std::make_unique<MGLOpenGLContext>();
        if (s_pSuite->context->Create(MGLOpenGLContextParams{}) != 0) {
            s_pSuite->strWhy = s_pSuite->context->GetError();
            s_pSuite->context.reset();
            return;
        }
        auto get = [](const char* pszName) { return Platform::GetGLProcAddress(pszName); };
        FixedGetters& g = s_pSuite->get;
        g.getLightfv = reinterpret_cast<decltype(g.getLightfv)>(get("glGetLightfv"));
        g.getMaterialfv = reinterpret_cast<decltype(g.getMaterialfv)>(get("glGetMaterialfv"));
        g.getTexParameteriv =
            reinterpret_cast<decltype(g.getTexParameteriv)>(get("glGetTexParameteriv"));
        g.isEnabled = reinterpret_cast<decltype(g.isEnabled)>(get("glIsEnabled"));
        g.getBooleanv = reinterpret_cast<decltype(g.getBooleanv)>(get("glGetBooleanv"));
        g.pushAttrib = reinterpret_cast<decltype(g.pushAttrib)>(get("glPushAttrib"));
        g.popAttrib = reinterpret_cast<decltype(g.popAttrib)>(get("glPopAttrib"));
        g.pushClientAttrib =
            reinterpret_cast<decltype(g.pushClientAttrib)>(get("glPushClientAttrib"));
        g.popClientAttrib = reinterpret_cast<decltype(g.popClientAttrib)>(get("glPopClientAttrib"));
        g_mglgl.glGenFramebuffers(1, &s_pSuite->nFrameBuffer);
        g_mglgl.glBindFramebuffer(GL_FRAMEBUFFER, s_pSuite->nFrameBuffer);
        g_mglgl.glGenRenderbuffers(2, s_pSuite->renderBuffers);
        g_mglgl.glBindRenderbuffer(GL_RENDERBUFFER, s_pSuite->renderBuffers[0]);
        // The colour buffer has an alpha channel because the tests read alpha back too, for
        // example 0x80 for a half transparent surface.
        g_mglgl.glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, kFixedSize, kFixedSize);
        g_mglgl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER,
                                          s_pSuite->renderBuffers[0]);
        g_mglgl.glBindRenderbuffer(GL_RENDERBUFFER, s_pSuite->renderBuffers[1]);
        // The depth buffer is needed for the depth test that surfaces turn on; without one, OpenGL
        // lets every fragment pass.
        g_mglgl.glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, kFixedSize,
                                      kFixedSize);
        g_mglgl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER,
                                          s_pSuite->renderBuffers[1]);
        // Set once for the suite. The viewport belongs to the attributes that each test saves and
        // restores, so it holds for later tests.
        g_mglgl.glViewport(0, 0, kFixedSize, kFixedSize);
    }
    // Runs after a failed creation as well: the OpenGL objects are deleted when there is a
    // context, while the globals are restored and the suite freed either way.
    static void TearDownTestSuite() {
        if (s_pSuite->context != nullptr) {
            // Deleting OpenGL objects acts on the current context, so it has to be made current
            // first, and the objects have to go before the context does.
            s_pSuite->context->MakeCurrent();
            g_mglgl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
            g_mglgl.glDeleteFramebuffers(1, &s_pSuite->nFrameBuffer);
            g_mglgl.glDeleteRenderbuffers(2, s_pSuite->renderBuffers);
            s_pSuite->context.reset();
        }
        // The globals go back after the context is destroyed, so its destruction still sees the
        // values it ran with.
        MirelGL::g_mglglSwitch = s_pSuite->savedSwitches;
        MirelGL::g_mglglSettings = s_pSuite->savedSettings;
        delete s_pSuite;
        s_pSuite = nullptr;
    }

    // Brings the shared context to a known state: current, attributes saved, remembered state
    // cleared, framebuffer bound and cleared to opaque black. The order matters, because the
    // attributes must be saved before anything is changed.
    void SetUp() override {
        if (s_pSuite->context == nullptr) {
            GTEST_SKIP() << "no OpenGL context: " << s_pSuite->strWhy;
        }
        m_pContext = s_pSuite->context.get();
        ASSERT_TRUE(m_pContext->MakeCurrent());
        m_get = s_pSuite->get;
        ASSERT_NE(m_get.getLightfv, nullptr);
        ASSERT_NE(m_get.isEnabled, nullptr);
        ASSERT_NE(m_get.pushAttrib, nullptr);
        // Saved before the test changes anything, so that the matching pops in TearDown give the
        // next test the state the suite started with.
        m_get.pushAttrib(GL_ALL_ATTRIB_BITS);
        m_get.pushClientAttrib(GL_CLIENT_ALL_ATTRIB_BITS);
        // googletest runs TearDown even after a skip or a fatal failure in SetUp. This flag keeps
        // it from popping stacks that were never pushed.
        m_bPushed = true;
        // What the context remembers of the state starts unknown.
        m_pContext->SetUnitTexture(0, nullptr, GL_TEXTURE_2D);
        // MGLOpenGLContext remembers the state it last set. The pops at the end of the previous
        // test changed the real state without telling it, so old values here could make it leave
        // out a call that is needed.
        m_pContext->m_nBlendMode = 0;
        m_pContext->m_nDepthMode = 0;
        m_pContext->m_nCullMode = 0;
        m_pContext->m_bCullBack = 0;
        m_pContext->m_bCullDisabled = 0;
        m_pContext->m_bBlendEnabled = false;
        m_pContext->m_pBoundVertexResource = nullptr;
        // The framebuffer binding is not part of the attribute stacks, so it is set again for each
        // test.
        g_mglgl.glBindFramebuffer(GL_FRAMEBUFFER, s_pSuite->nFrameBuffer);
        ASSERT_EQ(g_mglgl.glCheckFramebufferStatus(GL_FRAMEBUFFER),
                  GLenum(GL_FRAMEBUFFER_COMPLETE));
        Clear(0xFF000000);
        // A new object for each test starts with no current material, image or texture and with
        // empty work arrays, so no cache carries over from one test to the next.
        m_pFixed = std::make_unique<MGLOpenGLRenderingContext>();
    }
    // Undoes SetUp in reverse: the rendering context goes first, while its OpenGL context is still
    // current and the test's state is in place, and then the two stacks are popped.
    void TearDown() override {
        m_pFixed.reset();
        if (m_bPushed) {
            m_get.popClientAttrib();
            m_get.popAttrib();
            g_mglgl.glBindTexture(GL_TEXTURE_2D, 0);
            // Reports an OpenGL error that the test body raised and did not read itself, and keeps
            // it from showing up in the next test.
            EXPECT_EQ(g_mglgl.glGetError(), GLenum(GL_NO_ERROR));
        }
    }

    // Splits the colour into OpenGL's four floats: 0xFF101820 gives red 0x10, green 0x18, blue
    // 0x20 and alpha 0xFF, each over 255.
    void Clear(uint32_t argb) {
        g_mglgl.glClearColor(float((argb >> 16) & 0xFF) / 255.0f,
                             float((argb >> 8) & 0xFF) / 255.0f, float(argb & 0xFF) / 255.0f,
                             float(argb >> 24) / 255.0f);
        // glClear obeys the depth mask. A surface that writes no depth leaves the mask off, and
        // without this line the old depths would stay and could hide the next draw.
        g_mglgl.glDepthMask(GL_TRUE);
        g_mglgl.glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    }
    // Pixels as 0xAARRGGBB, rows top-down.
    std::vector<uint32_t> Pixels() {
        std::vector<uint8_t> rgba(size_t(kFixedSize) * kFixedSize * 4);
        // A row is 64 * 4 = 256 bytes, a multiple of OpenGL's default pack alignment of 4, so the
        // rows come without padding.
        g_mglgl.glReadPixels(0, 0, kFixedSize, kFixedSize, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
        std::vector<uint32_t> v(size_t(kFixedSize) * kFixedSize);
        for (int y = 0; y < kFixedSize; ++y) {
            for (int x = 0; x < kFixedSize; ++x) {
                // OpenGL returns the bottom row first. Row y of the result is taken from row 63 -
                // y, so y = 0 is the top of the picture.
                const uint8_t* p = &rgba[(size_t(kFixedSize - 1 - y) * kFixedSize + x) * 4];
                // The bytes arrive as R, G, B, A and are packed as A, R, G, B from the high byte
                // down.
                v[size_t(y) * kFixedSize + x] =
                    uint32_t(p[3]) << 24 | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
            }
        }
        return v;
    }
    // Reads the pixel at column 32, row 32 from the top. It lies on the edge shared by the quad's
    // two triangles, where OpenGL's fill rule draws it once per pass, so blended passes are not
    // counted double.
    uint32_t Centre() { return Pixels()[size_t(kFixedSize / 2) * kFixedSize + kFixedSize / 2]; }

    // The vector starts at -99 so that values the query does not write can be told from zeros. A
    // light's spot direction has three components, for instance, and leaves the fourth at -99.
    std::vector<float> Light(GLenum nLight, GLenum nName) {
        std::vector<float> v(4, -99.0f);
        m_get.getLightfv(nLight, nName, v.data());
        return v;
    }
    // Reads the front material, with the same -99 filler for names that return fewer than four
    // values, such as the shininess.
    std::vector<float> Material(GLenum nName) {
        std::vector<float> v(4, -99.0f);
        m_get.getMaterialfv(GL_FRONT, nName, v.data());
        return v;
    }
    // Some state names return up to four values, so there is room for four although the first
    // alone is returned.
    float GetFloat(GLenum nName) {
        GLfloat v[4] = {};
        g_mglgl.glGetFloatv(nName, v);
        return v[0];
    }
    GLint GetInt(GLenum nName) {
        GLint v[4] = {};
        g_mglgl.glGetIntegerv(nName, v);
        return v[0];
    }
    bool Enabled(GLenum nCap) { return m_get.isEnabled(nCap) != 0; }

    // What the tests of the suite share. The software member comes first, so it is built before
    // the context and destroyed after it, and the two saved copies are taken from the globals when
    // the object is made.
    struct Suite {
        qgx_test::SoftwareGL software;
        MirelGL::MGLOpenGLSwitches savedSwitches = MirelGL::g_mglglSwitch;
        MirelGL::MGLOpenGLSettings savedSettings = MirelGL::g_mglglSettings;
        std::unique_ptr<MGLOpenGLContext> context;
        std::string strWhy;
        FixedGetters get;
        GLuint nFrameBuffer = 0;
        GLuint renderBuffers[2] = {};
    };
    // Null before SetUpTestSuite and again after TearDownTestSuite. The tests reach the suite's
    // context and framebuffer through it.
    static inline Suite* s_pSuite = nullptr;

    // Borrowed from the suite, which owns it; a test must not delete it.
    MGLOpenGLContext* m_pContext = nullptr;
    FixedGetters m_get;
    bool m_bPushed = false;
    std::unique_ptr<MGLOpenGLRenderingContext> m_pFixed;
};

// The tolerance of 0.001 is smaller than one colour step (1 / 255, about 0.004), so a value that
// is off by one step in 8 bits fails.
void FixedExpectColor(const std::vector<float>& v, float r, float g, float b, float a,
                      const char* pszWhat) {
    // The size is checked first and fatally, since the lines below index four elements. It ends
    // this helper, not the calling test.
    ASSERT_EQ(v.size(), 4u);
    EXPECT_NEAR(v[0], r, 1e-3) << pszWhat;
    EXPECT_NEAR(v[1], g, 1e-3) << pszWhat;
    EXPECT_NEAR(v[2], b, 1e-3) << pszWhat;
    EXPECT_NEAR(v[3], a, 1e-3) << pszWhat;
}

// Channels within a tolerance of 2.
void FixedExpectPixel(uint32_t nGot, uint32_t nWant, const char* pszWhat) {
    // The shifts 0, 8, 16 and 24 visit blue, green, red and alpha, so a wrong alpha fails as a
    // wrong colour does.
    for (int s = 0; s < 32; s += 8) {
        // The channels become int before the subtraction, so that the difference can be negative
        // and std::abs can work on it.
        const int g = int((nGot >> s) & 0xFF), w = int((nWant >> s) & 0xFF);
        EXPECT_LE(std::abs(g - w), 2)
            << pszWhat << ": got " << std::hex << nGot << " want " << nWant;
    }
}

}  // namespace

// ---- without a context ---------------------------------------------------------------------

TEST(FixedFunctionPrimitive, ModesOfPrimitiveTypes) {
    // Types 0 and 1 both give points, and so does 9, which stands here for a type beyond the
    // listed ones: an unknown type falls back to points.
    const struct {
        uint32_t nType;
        GLenum nMode;
    } cases[] = {{0, GL_POINTS},    {1, GL_POINTS},         {2, GL_LINES}, {3, GL_LINE_STRIP},
                 {4, GL_TRIANGLES}, {5, GL_TRIANGLE_STRIP}, {9, GL_POINTS}};
    for (const auto& c : cases) {
        EXPECT_EQ(mglFixedFunctionPrimitiveMode(c.nType), c.nMode) << c.nType;
    }
}

TEST(FixedFunctionState, StartValues) {
    // Built without any OpenGL context, so the constructor has to get by without one.
    MGLOpenGLRenderingContext fixed;
    // The transform is six floats, with the x scale at index 0 and the x offset at index 4 as the
    // tests of views use them. memcmp asks for the exact bits, which 0 and 1 allow.
    const float identity[6] = {1, 0, 0, 1, 0, 0};
    EXPECT_EQ(std::memcmp(fixed.m_texTransform, identity, sizeof(identity)), 0);
    EXPECT_EQ(fixed.m_bLighting, 0);
    EXPECT_EQ(fixed.m_bSmoothingAllowed, 1);
    EXPECT_EQ(fixed.m_rAlpha, 1.0f);
    EXPECT_EQ(fixed.m_rTransparencyFactor, 1.0f);
    EXPECT_EQ(fixed.m_pCurrentMaterial, nullptr);
}

TEST(FixedFunctionState, ColorTransformTable) {
    // The third number, t, is a transparency from 0 (opaque) to 256 (invisible), with alpha = 1 -
    // t / 256: 64 gives 0.75 and 128 gives 0.5, while 300 is held at 0 instead of going negative.
    // bMul and bAdd tell whether a colour differs from the neutral one, with its top byte left out
    // of the comparison.
    const struct {
        const char* pszName;
        bool bPair;
        uint32_t rgbMul, rgbAdd, t;
        uint8_t bMul, bAdd;
        float rMulRed, rAddRed, rAlpha;
    } cases[] = {
        {"no pair", false, 0, 0, 0, 0, 0, 1.0f, 0.0f, 1.0f},
        {"neutral pair", true, 0xFFFFFF, 0, 0, 0, 0, 1.0f, 0.0f, 1.0f},
        {"alpha byte ignored", true, 0xFFFFFFFF, 0xFF000000, 0, 0, 0, 1.0f, 0.0f, 1.0f},
        {"multiply", true, 0x800000, 0, 64, 1, 0, 128.0f / 255.0f, 0.0f, 0.75f},
        {"add", true, 0xFFFFFF, 0x400000, 128, 0, 1, 1.0f, 64.0f / 255.0f, 0.5f},
        // White is an add colour like any other: it whitens.
        {"white add", true, 0xFFFFFF, 0xFFFFFF, 0, 0, 1, 1.0f, 1.0f, 1.0f},
        {"invisible", false, 0, 0, 256, 0, 0, 1.0f, 0.0f, 0.0f},
        {"beyond invisible", false, 0, 0, 300, 0, 0, 1.0f, 0.0f, 0.0f},
    };
    for (const auto& c : cases) {
        MGLOpenGLRenderingContext fixed;
        S3DColorTransform pair;
        pair.m_rgbMul = c.rgbMul;
        pair.m_rgbAdd = c.rgbAdd;
        // A null pair means no colour change: multiply by 1 and add 0, with the transparency still
        // applied.
        fixed.SetColorTransform(c.bPair ? &pair : nullptr, c.t);
        EXPECT_EQ(fixed.m_bMultiplyActive, c.bMul) << c.pszName;
        EXPECT_EQ(fixed.m_bAddActive, c.bAdd) << c.pszName;
        EXPECT_NEAR(fixed.m_rgbMultiply[0], c.rMulRed, 1e-6) << c.pszName;
        EXPECT_NEAR(fixed.m_rgbAdd[0], c.rAddRed, 1e-6) << c.pszName;
        // Compared exactly, because a whole number over 256 has an exact float value.
        EXPECT_EQ(fixed.m_rAlpha, c.rAlpha) << c.pszName;
        EXPECT_EQ(fixed.m_rTransparencyFactor, c.rAlpha) << c.pszName;
    }
}

// ---- lights and fog ----------------------------------------------------------------------------

TEST_F(FixedFunctionTest, NinePointLightsUseTheEightOpenGLLights) {
    // SetLights reads this byte when it is called, so it has to be set first; at 0 the lights
    // would stay off.
    m_pFixed->m_bLighting = 1;
    std::vector<S3DLightEntry> entries;
    for (int i = 0; i < 9; ++i) {
        S3DLightEntry e = FixedLight(s3dLightPoint, 0x102030, 2.0f);
        // A different x for each light shows which entry ended up in which OpenGL light.
        e.vPosition[0] = float(i);
        entries.push_back(e);
    }
    // Not read: the walk ends with the eighth light.
    entries.push_back(FixedLight(s3dLightAmbient, 0x808080));
    m_pFixed->SetLights(entries.data(), uint32_t(entries.size()));
    EXPECT_TRUE(Enabled(GL_LIGHTING));
    for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(Enabled(GL_LIGHT0 + i)) << i;
        // The fourth component is 1, which makes the light a point in space; 0 would make it a
        // direction.
        FixedExpectColor(Light(GL_LIGHT0 + i, GL_POSITION), float(i), 0, 0, 1, "position");
        // The strength of 2 is not in the colour, which stays 0x10 / 255, 0x20 / 255 and 0x30 /
        // 255. A point light carries its strength in the attenuation instead.
        FixedExpectColor(Light(GL_LIGHT0 + i, GL_DIFFUSE), 16 / 255.0f, 32 / 255.0f, 48 / 255.0f, 1,
                         "diffuse");
        // Brightness 2 over the distance: 1 / (d / 2).
        EXPECT_FLOAT_EQ(Light(GL_LIGHT0 + i, GL_LINEAR_ATTENUATION)[0], 0.5f);
        EXPECT_FLOAT_EQ(Light(GL_LIGHT0 + i, GL_CONSTANT_ATTENUATION)[0], 0.0f);
        // 180 is OpenGL's value for a light without a cone.
        EXPECT_FLOAT_EQ(Light(GL_LIGHT0 + i, GL_SPOT_CUTOFF)[0], 180.0f);
    }
    EXPECT_EQ(g_mglgl.glGetError(), GLenum(GL_NO_ERROR));
}

// The two ambient colours add up to 0x80 + 0xA0 = 0x120 per channel, which is held at 1. The fog
// entry between them adds nothing and takes no OpenGL light. Diffuse and specular have to be set
// to black explicitly, since OpenGL starts GL_LIGHT0 with both white, and a constant attenuation
// of 1 keeps the ambient light from fading with distance.
TEST_F(FixedFunctionTest, AmbientEntriesSumIntoOneSaturatedLight) {
    m_pFixed->m_bLighting = 1;
    const S3DLightEntry entries[] = {FixedLight(s3dLightAmbient, 0x808080),
                                     FixedLight(s3dLightFog, 0xFFFFFF),
                                     FixedLight(s3dLightAmbient, 0xA0A0A0)};
    m_pFixed->SetLights(entries, 3);
    EXPECT_TRUE(Enabled(GL_LIGHTING));
    EXPECT_TRUE(Enabled(GL_LIGHT0));
    FixedExpectColor(Light(GL_LIGHT0, GL_AMBIENT), 1, 1, 1, 1, "ambient");
    FixedExpectColor(Light(GL_LIGHT0, GL_DIFFUSE), 0, 0, 0, 1, "diffuse");
    FixedExpectColor(Light(GL_LIGHT0, GL_SPECULAR), 0, 0, 0, 1, "specular");
    FixedExpectColor(Light(GL_LIGHT0, GL_POSITION), 0, 0, 0, 1, "position");
    EXPECT_FLOAT_EQ(Light(GL_LIGHT0, GL_CONSTANT_ATTENUATION)[0], 1.0f);
    for (int i = 1; i < 8; ++i) {
        EXPECT_FALSE(Enabled(GL_LIGHT0 + i)) << i;
    }
}

TEST_F(FixedFunctionTest, DirectionalLightShinesAgainstItsDirection) {
    m_pFixed->m_bLighting = 1;
    S3DLightEntry e = FixedLight(s3dLightDirectional, 0xFF8000, 0.5f);
    e.vDirection[0] = 1.0f;
    e.vDirection[2] = -2.0f;
    // The ambient entry comes first in the list and still ends up in GL_LIGHT1, because the sum is
    // written after the walk over the entries.
    const S3DLightEntry entries[] = {FixedLight(s3dLightAmbient, 0x101010), e};
    m_pFixed->SetLights(entries, 2);
    FixedExpectColor(Light(GL_LIGHT0, GL_POSITION), -1, 0, 2, 0, "position");
    // The brightness scales the colour.
    FixedExpectColor(Light(GL_LIGHT0, GL_SPECULAR), 0.5f, 64 / 255.0f, 0, 1, "specular");
    FixedExpectColor(Light(GL_LIGHT0, GL_DIFFUSE), 0.5f, 64 / 255.0f, 0, 1, "diffuse");
    EXPECT_FLOAT_EQ(Light(GL_LIGHT0, GL_CONSTANT_ATTENUATION)[0], 1.0f);
    EXPECT_FLOAT_EQ(Light(GL_LIGHT0, GL_LINEAR_ATTENUATION)[0], 0.0f);
    // The ambient sum comes after the lights.
    FixedExpectColor(Light(GL_LIGHT1, GL_AMBIENT), 16 / 255.0f, 16 / 255.0f, 16 / 255.0f, 1,
                     "ambient");
    EXPECT_TRUE(Enabled(GL_LIGHT1));
    EXPECT_FALSE(Enabled(GL_LIGHT2));
}

// The cutoff is the arc cosine of the cone value in degrees: 0.5 gives 60 and 0 gives 90. OpenGL
// accepts 0 to 90 or exactly 180, so -0.5, which would be 120 degrees, becomes 180, and 1.5, which
// has no arc cosine, is treated as 1 and gives 0.
TEST_F(FixedFunctionTest, SpotCutoffIsTheConeAngle) {
    m_pFixed->m_bLighting = 1;
    const struct {
        float rCosine, rCutoff;
    } cases[] = {
        {0.5f, 60.0f},
        {1.0f, 0.0f},
        {0.0f, 90.0f},
        // OpenGL has no cone wider than a half space, nor a cosine beyond
        // 1: the widest and narrowest it has, without an OpenGL error.
        {-0.5f, 180.0f},
        {1.5f, 0.0f},
    };
    for (const auto& c : cases) {
        S3DLightEntry e = FixedLight(s3dLightSpot, 0xFFFFFF, 3.0f);
        e.rConeCosine = c.rCosine;
        e.vDirection[2] = -1.0f;
        e.vPosition[1] = 4.0f;
        m_pFixed->SetLights(&e, 1);
        // Read directly after SetLights, so that an error belongs to that call and not to the
        // queries below.
        EXPECT_EQ(g_mglgl.glGetError(), GLenum(GL_NO_ERROR)) << c.rCosine;
        EXPECT_NEAR(Light(GL_LIGHT0, GL_SPOT_CUTOFF)[0], c.rCutoff, 1e-3) << c.rCosine;
        // A spot direction has three values; -99 is the filler that Light puts into the fourth.
        FixedExpectColor(Light(GL_LIGHT0, GL_SPOT_DIRECTION), 0, 0, -1, -99, "direction");
        FixedExpectColor(Light(GL_LIGHT0, GL_POSITION), 0, 4, 0, 1, "position");
        EXPECT_FLOAT_EQ(Light(GL_LIGHT0, GL_LINEAR_ATTENUATION)[0], 1.0f / 3.0f);
    }
}

// A point light's brightness over the distance to the power of its
// exponent, the exponent to the nearest OpenGL term; no brightness is no
// light.
TEST_F(FixedFunctionTest, PointLightAttenuationFollowsBrightnessAndExponent) {
    m_pFixed->m_bLighting = 1;
    // One over the brightness goes into a single term and the other two are 0. Brightness 2 with
    // exponent 2 gives a quadratic term of 0.5, exponent 1.4 rounds to linear and 1.6 to
    // quadratic. The constant term has to be cleared as well, because OpenGL starts it at 1.
    const struct {
        float rBrightness, rExponent;
        float constant, linear, quadratic;
    } cases[] = {
        {1.0f, 1.0f, 0.0f, 1.0f, 0.0f}, {4.0f, 1.0f, 0.0f, 0.25f, 0.0f},
        {2.0f, 2.0f, 0.0f, 0.0f, 0.5f}, {2.0f, 0.0f, 0.5f, 0.0f, 0.0f},
        {1.0f, 1.4f, 0.0f, 1.0f, 0.0f}, {1.0f, 1.6f, 0.0f, 0.0f, 1.0f},
    };
    for (const auto& c : cases) {
        S3DLightEntry e = FixedLight(s3dLightPoint, 0xFFFFFF, c.rBrightness);
        e.rAttenuation = c.rExponent;
        m_pFixed->SetLights(&e, 1);
        EXPECT_FLOAT_EQ(Light(GL_LIGHT0, GL_CONSTANT_ATTENUATION)[0], c.constant) << c.rExponent;
        EXPECT_FLOAT_EQ(Light(GL_LIGHT0, GL_LINEAR_ATTENUATION)[0], c.linear) << c.rExponent;
        EXPECT_FLOAT_EQ(Light(GL_LIGHT0, GL_QUADRATIC_ATTENUATION)[0], c.quadratic) << c.rExponent;
        FixedExpectColor(Light(GL_LIGHT0, GL_DIFFUSE), 1, 1, 1, 1, "point colour");
    }
    // One over a brightness of 0 has no finite value. The test asks for a linear term above 1e30,
    // which leaves nothing visible of the light, and for no OpenGL error.
    S3DLightEntry off = FixedLight(s3dLightPoint, 0xFFFFFF, 0.0f);
    m_pFixed->SetLights(&off, 1);
    EXPECT_GT(Light(GL_LIGHT0, GL_LINEAR_ATTENUATION)[0], 1e30f);
    EXPECT_EQ(g_mglgl.glGetError(), GLenum(GL_NO_ERROR));
}

// A light slot keeps no cone of an earlier spot light.
TEST_F(FixedFunctionTest, LightsAfterASpotLightHaveNoCone) {
    m_pFixed->m_bLighting = 1;
    S3DLightEntry spot = FixedLight(s3dLightSpot, 0xFFFFFF);
    spot.rConeCosine = 0.5f;
    spot.vDirection[2] = -1.0f;
    // Two spot lights, so that both slots used further down hold a cone before they are reused.
    const S3DLightEntry spots[] = {spot, spot};
    m_pFixed->SetLights(spots, 2);
    // Fatal, because without a cone in the slot the checks after the second SetLights would prove
    // nothing.
    ASSERT_NEAR(Light(GL_LIGHT1, GL_SPOT_CUTOFF)[0], 60.0f, 1e-3);
    S3DLightEntry directional = FixedLight(s3dLightDirectional, 0xFFFFFF);
    directional.vDirection[2] = -1.0f;
    const S3DLightEntry after[] = {directional, FixedLight(s3dLightAmbient, 0x202020)};
    // The directional light takes slot 0 and the ambient sum slot 1. Both have to write the cutoff
    // of 180 themselves, or the 60 degrees from before would still apply.
    m_pFixed->SetLights(after, 2);
    EXPECT_FLOAT_EQ(Light(GL_LIGHT0, GL_SPOT_CUTOFF)[0], 180.0f);
    EXPECT_FLOAT_EQ(Light(GL_LIGHT1, GL_SPOT_CUTOFF)[0], 180.0f);
}

TEST_F(FixedFunctionTest, LightingOffOrNoLightsDisablesLighting) {
    S3DLightEntry e = FixedLight(s3dLightDirectional, 0xFFFFFF);
    // Turned on by hand, so that the call below has something to turn off.
    g_mglgl.glEnable(GL_LIGHTING);
    m_pFixed->SetLights(&e, 1);  // the lighting byte is 0
    EXPECT_FALSE(Enabled(GL_LIGHTING));
    EXPECT_FALSE(Enabled(GL_LIGHT0));
    m_pFixed->m_bLighting = 1;
    m_pFixed->SetLights(&e, 1);
    EXPECT_TRUE(Enabled(GL_LIGHTING));
    // A fog entry and the unknown kind 9 are both skipped. With no light left, lighting as a whole
    // goes off, although the lighting byte is 1.
    const S3DLightEntry none[] = {FixedLight(s3dLightFog, 0xFFFFFF), FixedLight(9, 0x808080)};
    m_pFixed->SetLights(none, 2);
    EXPECT_FALSE(Enabled(GL_LIGHTING));
    EXPECT_FALSE(Enabled(GL_LIGHT0));
    // A null list counts as empty whatever the number says, so the three entries are not read.
    m_pFixed->SetLights(nullptr, 3);
    EXPECT_FALSE(Enabled(GL_LIGHTING));
}

// SetFog sets the parameters and leaves the switch alone, so the caller turns GL_FOG on when it
// wants fog. In linear mode the share of the surface colour is (end - depth) / (end - start): with
// 10 and 250, a depth of 130 is half fog.
TEST_F(FixedFunctionTest, FogIsLinearAndLeftDisabled) {
    m_pFixed->SetFog(0x336699, 10.0f, 250.0f);
    EXPECT_EQ(GetInt(GL_FOG_MODE), GL_LINEAR);
    EXPECT_EQ(GetInt(GL_FOG_HINT), GL_DONT_CARE);
    GLfloat color[4] = {};
    g_mglgl.glGetFloatv(GL_FOG_COLOR, color);
    FixedExpectColor({color[0], color[1], color[2], color[3]}, 0x33 / 255.0f, 0x66 / 255.0f,
                     0x99 / 255.0f, 1, "fog colour");
    EXPECT_FLOAT_EQ(GetFloat(GL_FOG_DENSITY), 1.0f);
    EXPECT_FLOAT_EQ(GetFloat(GL_FOG_START), 10.0f);
    EXPECT_FLOAT_EQ(GetFloat(GL_FOG_END), 250.0f);
    EXPECT_FALSE(Enabled(GL_FOG));
}

// ---- surfaces ----------------------------------------------------------------------------------

TEST_F(FixedFunctionTest, SurfaceFlagsBecomeCullAndDepthState) {
    // nCullFace is compared just for the cases that cull. nDepthMode is the value the context
    // remembers for the depth state, checked beside the real OpenGL state because later calls rely
    // on it. Turning the z-buffer off ends both the test and the writes, while the last case keeps
    // the test and stops the writes.
    const struct {
        const char* pszName;
        uint64_t nFlags;
        bool bCull;
        GLenum nCullFace;
        bool bDepthTest;
        GLboolean bDepthWrite;
        uint32_t nDepthMode;
    } cases[] = {
        {"both sides", 0, false, 0, true, GL_TRUE, 0},
        {"single side", s3dSurfaceSingleSide, true, GL_BACK, true, GL_TRUE, 0},
        {"no z-buffer", s3dSurfaceNoZBuffer, false, 0, false, GL_FALSE, 0x20000},
        {"no z writes", s3dSurfaceNoWriteZBuffer | s3dSurfaceSingleSide, true, GL_BACK, true,
         GL_FALSE, 0x40000},
    };
    for (const auto& c : cases) {
        S3DSurfaceAttribute a;
        a.nFlags = c.nFlags;
        S3DMaterial material(a);
        ASSERT_EQ(m_pFixed->SetMaterial(m_pContext, &material, 0), 0) << c.pszName;
        EXPECT_EQ(Enabled(GL_CULL_FACE), c.bCull) << c.pszName;
        EXPECT_EQ(m_pContext->m_bCullDisabled, c.bCull ? 0 : 1) << c.pszName;
        if (c.bCull) {
            EXPECT_EQ(GetInt(GL_CULL_FACE_MODE), GLint(c.nCullFace)) << c.pszName;
            EXPECT_EQ(m_pContext->m_bCullBack, 1) << c.pszName;
        }
        EXPECT_EQ(Enabled(GL_DEPTH_TEST), c.bDepthTest) << c.pszName;
        // 2 is neither GL_TRUE nor GL_FALSE, so a query that writes nothing fails the comparison.
        GLboolean bWrite = 2;
        m_get.getBooleanv(GL_DEPTH_WRITEMASK, &bWrite);
        EXPECT_EQ(bWrite, c.bDepthWrite) << c.pszName;
        if (c.bDepthTest) {
            EXPECT_EQ(GetInt(GL_DEPTH_FUNC), GL_LEQUAL) << c.pszName;
        }
        EXPECT_EQ(m_pContext->m_nDepthMode, c.nDepthMode) << c.pszName;
        // Blending is on for opaque surfaces too; what differs between surfaces is the blend
        // function.
        EXPECT_TRUE(Enabled(GL_BLEND)) << c.pszName;
        // The context points into the material instead of holding a copy, so the material has to
        // live for as long as it is the current one.
        EXPECT_EQ(m_pFixed->m_pCurrentAttribute, &material.m_face.attribute) << c.pszName;
        // Drops the pointers into this turn's material before it is destroyed. The next turn may
        // build its material at the same address, which would otherwise look like the one already
        // set.
        m_pFixed->Reset();
    }
}

// Side 1 is the second surface, seen from behind, so front faces are culled where side 0 culls
// back faces. SetMaterial returns 3 when that side is not to be drawn, which tells the caller to
// leave out the pass. That happens before a second surface is set and enabled, and again when the
// face itself is double-sided.
TEST_F(FixedFunctionTest, SecondSurfaceCullsFrontFacesAndNeedsASingleSidedFace) {
    S3DSurfaceAttribute face;
    face.nFlags = s3dSurfaceSingleSide;
    S3DMaterial material(face);
    // No second surface yet.
    EXPECT_EQ(m_pFixed->SetMaterial(m_pContext, &material, 1), 3);
    S3DSurfaceAttribute back;
    back.nTransparency = 10;
    material.SetBackSurfaceAttribute(back);
    material.EnableBackSurfaceAttribute(true);
    ASSERT_EQ(m_pFixed->SetMaterial(m_pContext, &material, 1), 0);
    EXPECT_EQ(m_pFixed->m_pCurrentAttribute, &material.m_back.attribute);
    EXPECT_EQ(m_pFixed->m_nCurrentSide, 1);
    EXPECT_TRUE(Enabled(GL_CULL_FACE));
    EXPECT_EQ(GetInt(GL_CULL_FACE_MODE), GL_FRONT);
    EXPECT_EQ(m_pContext->m_bCullBack, 0);
    // A double-sided face has no second surface to draw.
    face.nFlags = 0;
    material.SetSurfaceAttribute(face);
    m_pFixed->Reset();
    EXPECT_EQ(m_pFixed->SetMaterial(m_pContext, &material, 1), 3);
}

// An opaque texture overwrites the target (ONE, ZERO). A premultiplied one adds its colour to what
// its alpha lets through, and a straight one is multiplied by its alpha during the blend. Without
// a texture the surface is blended as premultiplied.
TEST_F(FixedFunctionTest, TextureFormatChoosesTheBlendFunction) {
    const struct {
        const char* pszName;
        uint32_t nFormat;  // 0: no texture
        GLenum nSource, nDestination;
        uint8_t nMode;
    } cases[] = {
        {"no texture", 0, GL_ONE, GL_ONE_MINUS_SRC_ALPHA, 2},
        {"opaque texture", formatRGB, GL_ONE, GL_ZERO, 1},
        {"premultiplied texture", formatARGB, GL_ONE, GL_ONE_MINUS_SRC_ALPHA, 2},
        {"straight alpha texture", formatARGB | formatFlagNoProductOfAlpha, GL_SRC_ALPHA,
         GL_ONE_MINUS_SRC_ALPHA, 3},
    };
    for (const auto& c : cases) {
        // Declared before the material, so that the image is destroyed after the material that
        // refers to it.
        std::unique_ptr<MGLImage> image;
        S3DSurfaceAttribute a;
        a.nFlags = s3dSurfaceTextureMapping | s3dSurfaceTextureSmoothing;
        S3DMaterial material(a);
        if (c.nFormat != 0) {
            image = FixedImage(4, 4, 0x80FFFFFF, c.nFormat);
            material.SetTexture(0, image.get(), s3dTextureDiffusion, 1.0f, 0.0f, nullptr);
        }
        ASSERT_EQ(m_pFixed->SetMaterial(m_pContext, &material, 0), 0) << c.pszName;
        EXPECT_EQ(GetInt(GL_BLEND_SRC_RGB), GLint(c.nSource)) << c.pszName;
        EXPECT_EQ(GetInt(GL_BLEND_DST_RGB), GLint(c.nDestination)) << c.pszName;
        EXPECT_EQ(m_pContext->m_nBlendMode, c.nMode) << c.pszName;
        // The mapping flag is set in every case, also in the one without an image: the flag alone
        // does not turn texturing on.
        EXPECT_EQ(Enabled(GL_TEXTURE_2D), c.nFormat != 0) << c.pszName;
        EXPECT_EQ(m_pFixed->m_pCurrentTexture != nullptr, c.nFormat != 0) << c.pszName;
        m_pFixed->Reset();
    }
}

// Linear filtering needs both the material's smoothing flag and m_bSmoothingAllowed; one without
// the other gives nearest. Filter and wrap are stored in the OpenGL texture, which the cases share
// through one image, so every SetMaterial has to write them again and not trust what an earlier
// case left.
TEST_F(FixedFunctionTest, TextureFilterAndWrapFollowTheFlags) {
    auto image = FixedImage(4, 4, 0xFFFFFFFF, formatRGB);
    const struct {
        uint64_t nFlags;
        uint8_t bSmoothingAllowed;
        GLint nFilter, nWrap;
    } cases[] = {
        {s3dSurfaceTextureMapping, 1, GL_NEAREST, GL_CLAMP_TO_EDGE},
        {s3dSurfaceTextureMapping | s3dSurfaceTextureSmoothing, 1, GL_LINEAR, GL_CLAMP_TO_EDGE},
        {s3dSurfaceTextureMapping | s3dSurfaceTextureSmoothing, 0, GL_NEAREST, GL_CLAMP_TO_EDGE},
        {s3dSurfaceTextureMapping | s3dSurfaceTextureTiling, 1, GL_NEAREST, GL_REPEAT},
    };
    for (const auto& c : cases) {
        S3DSurfaceAttribute a;
        a.nFlags = c.nFlags;
        S3DMaterial material(a);
        material.SetTexture(0, image.get(), s3dTextureDiffusion, 1.0f, 0.0f, nullptr);
        m_pFixed->m_bSmoothingAllowed = c.bSmoothingAllowed;
        ASSERT_EQ(m_pFixed->SetMaterial(m_pContext, &material, 0), 0);
        GLint v = 0;
        m_get.getTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &v);
        EXPECT_EQ(v, c.nFilter) << c.nFlags;
        m_get.getTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &v);
        EXPECT_EQ(v, c.nFilter) << c.nFlags;
        m_get.getTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, &v);
        EXPECT_EQ(v, c.nWrap) << c.nFlags;
        m_get.getTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, &v);
        EXPECT_EQ(v, c.nWrap) << c.nFlags;
        m_pFixed->Reset();
    }
    // Without the mapping flag the texture is not used.
    S3DSurfaceAttribute a;
    S3DMaterial material(a);
    material.SetTexture(0, image.get(), s3dTextureDiffusion, 1.0f, 0.0f, nullptr);
    ASSERT_EQ(m_pFixed->SetMaterial(m_pContext, &material, 0), 0);
    EXPECT_FALSE(Enabled(GL_TEXTURE_2D));
    EXPECT_EQ(m_pFixed->m_pCurrentTexture, nullptr);
}

// The material's 64 gives 1 - 64 / 256 = 0.75, multiplied by the factor of the colour transform:
// with 128 that is 0.75 * 0.5 = 0.375. When the surface is neither lit nor textured, the
// material's part is left out and the transform's alpha stands alone.
TEST_F(FixedFunctionTest, TransparencyGivesAlphaWhenLitOrTextured) {
    auto image = FixedImage(4, 4, 0xFFFFFFFF, formatRGB);
    const struct {
        const char* pszName;
        bool bLit, bTexture;
        uint32_t nTransformTransparency;
        float rAlpha;
    } cases[] = {
        {"lit", true, false, 0, 0.75f},
        {"textured", false, true, 0, 0.75f},
        {"lit and textured", true, true, 0, 0.75f},
        {"lit with factor 0.5", true, false, 128, 0.375f},
        // Unlit and untextured: as the colour transform left it.
        {"neither", false, false, 0, 1.0f},
        {"neither with factor 0.5", false, false, 128, 0.5f},
    };
    for (const auto& c : cases) {
        S3DSurfaceAttribute a;
        a.nFlags = s3dSurfaceGouraudShading | (c.bTexture ? s3dSurfaceTextureMapping : 0);
        a.nTransparency = 64;
        S3DMaterial material(a);
        // Every case gets the texture; whether it is used depends on the mapping flag above.
        material.SetTexture(0, image.get(), s3dTextureDiffusion, 1.0f, 0.0f, nullptr);
        m_pFixed->m_bLighting = c.bLit ? 1 : 0;
        // Comes before SetMaterial, which multiplies the material's alpha by the factor stored
        // here.
        m_pFixed->SetColorTransform(nullptr, c.nTransformTransparency);
        ASSERT_EQ(m_pFixed->SetMaterial(m_pContext, &material, 0), 0);
        EXPECT_FLOAT_EQ(m_pFixed->m_rAlpha, c.rAlpha) << c.pszName;
        m_pFixed->Reset();
    }
}

// One material's transparency does not stay for the next material.
TEST_F(FixedFunctionTest, OpaqueMaterialAfterATransparentOneIsOpaque) {
    m_pFixed->m_bLighting = 1;
    m_pFixed->SetColorTransform(nullptr, 0);
    S3DSurfaceAttribute a;
    a.nFlags = s3dSurfaceGouraudShading;
    // For an untextured surface a multiply colour of 0 means alpha 1, so the 0.75 read below comes
    // from the transparency alone.
    a.rgbColorMul = 0;
    a.rgbColorAdd = 0xFFFFFF;
    a.nDiffusion = 256;
    a.nTransparency = 64;
    S3DMaterial glass(a);
    ASSERT_EQ(m_pFixed->SetMaterial(m_pContext, &glass, 0), 0);
    EXPECT_NEAR(Material(GL_DIFFUSE)[3], 0.75f, 1e-3);
    a.nTransparency = 0;
    S3DMaterial stone(a);
    // No Reset comes between the two materials. The alpha has to be worked out from the
    // transform's factor, not from the last m_rAlpha, or this opaque material would come out at
    // 0.75.
    ASSERT_EQ(m_pFixed->SetMaterial(m_pContext, &stone, 0), 0);
    EXPECT_FLOAT_EQ(m_pFixed->m_rAlpha, 1.0f);
    EXPECT_NEAR(Material(GL_DIFFUSE)[3], 1.0f, 1e-3);
}

// The rates are in 256ths, so 128 halves the colour D, 64 takes a quarter and 256 takes it whole.
// D is what light can add between the shade colour B and the full colour A. Emission is D *
// ambient + B, which with an ambient rate of 256 gives A again.
TEST_F(FixedFunctionTest, LitSurfaceBecomesMaterialColours) {
    m_pFixed->m_bLighting = 1;
    m_pFixed->SetColorTransform(nullptr, 0);
    // Untextured: the pairs (colour, shade) convert to add colour x alpha
    // with alpha from the multiply colour.
    S3DSurfaceAttribute a;
    a.nFlags = s3dSurfaceGouraudShading;
    a.rgbColorMul = 0;         // alpha 1
    a.rgbColorAdd = 0xFF8040;  // A = (1, 0.502, 0.251, 1)
    a.rgbShadeMul = 0xFFFFFF;  // alpha 0
    a.rgbShadeAdd = 0x400000;  // B = (0.251, 0, 0, 0)
    a.nDiffusion = 128;
    a.nSpecular = 64;
    a.nAmbient = 256;
    a.nSpecularSize = 40;
    S3DMaterial material(a);
    ASSERT_EQ(m_pFixed->SetMaterial(m_pContext, &material, 0), 0);
    const float r = 1.0f - 64 / 255.0f, g = 128 / 255.0f, b = 64 / 255.0f;  // D = A - B
    // The ambient reflectance is 0 because the ambient part is already contained in the emission;
    // setting both would count it twice.
    FixedExpectColor(Material(GL_AMBIENT), 0, 0, 0, 0, "ambient");
    FixedExpectColor(Material(GL_DIFFUSE), r / 2, g / 2, b / 2, 1, "diffuse");
    FixedExpectColor(Material(GL_SPECULAR), r / 4, g / 4, b / 4, 1, "specular");
    FixedExpectColor(Material(GL_EMISSION), 1, g, b, 1, "emission");
    // The exponent given to OpenGL is half the specular size: 40 becomes 20.
    EXPECT_FLOAT_EQ(Material(GL_SHININESS)[0], 20.0f);
    EXPECT_EQ(GetInt(GL_SHADE_MODEL), GL_SMOOTH);

    // Textured: the multiply colours, alpha 1.
    auto image = FixedImage(4, 4, 0xFFFFFFFF, formatRGB);
    a.nFlags = s3dSurfaceGouraudShading | s3dSurfaceTextureMapping;
    a.rgbColorMul = 0x808080;
    // A shade colour of black makes B zero, so D is the whole multiply colour, 0x80 / 255. With an
    // ambient rate of 0 nothing is left for the emission.
    a.rgbShadeMul = 0x000000;
    a.nDiffusion = 256;
    a.nAmbient = 0;
    S3DMaterial textured(a);
    textured.SetTexture(0, image.get(), s3dTextureDiffusion, 1.0f, 0.0f, nullptr);
    ASSERT_EQ(m_pFixed->SetMaterial(m_pContext, &textured, 0), 0);
    const float h = 128 / 255.0f;
    FixedExpectColor(Material(GL_DIFFUSE), h, h, h, 1, "textured diffuse");
    FixedExpectColor(Material(GL_EMISSION), 0, 0, 0, 1, "textured emission");

    // No shading bits: emission only.
    a.nFlags = s3dSurfaceTextureMapping;
    S3DMaterial unshaded(a);
    ASSERT_EQ(m_pFixed->SetMaterial(m_pContext, &unshaded, 0), 0);
    FixedExpectColor(Material(GL_DIFFUSE), 0, 0, 0, 1, "unshaded diffuse");
    // White emission and black diffuse make the lit colour 1 whatever the lights are, so the
    // texture shows unchanged.
    FixedExpectColor(Material(GL_EMISSION), 1, 1, 1, 1, "unshaded emission");
}

// The ambient light reaches a lit surface through its emission (the
// material's ambient reflectance stays 0): D x (ambient + light sum) x
// multiplier + B, as the programs light it; new lights set the same
// material again.
TEST_F(FixedFunctionTest, AmbientLightJoinsTheLitEmission) {
    m_pFixed->m_bLighting = 1;
    m_pFixed->SetColorTransform(nullptr, 0);
    S3DSurfaceAttribute a;
    a.nFlags = s3dSurfaceGouraudShading;
    a.rgbColorMul = 0;
    a.rgbColorAdd = 0xFF8000;
    a.rgbShadeAdd = 0x200000;  // D = (0xDF, 0x80, 0) / 255, B = (0x20, 0, 0) / 255
    a.nDiffusion = 256;
    a.nAmbient = 64;
    S3DMaterial material(a);
    // D is the colour minus the shade, 0xFF - 0x20 = 0xDF in red. B is the shade itself and has
    // red alone.
    const float dr = 0xDF / 255.0f, dg = 0x80 / 255.0f, br = 0x20 / 255.0f;
    ASSERT_EQ(m_pFixed->SetMaterial(m_pContext, &material, 0), 0);
    // Without lights just the material's own ambient rate counts, 64 / 256 = 0.25. Red is 0.875 *
    // 0.25 + 0.125, about 0.344.
    FixedExpectColor(Material(GL_EMISSION), dr * 0.25f + br, dg * 0.25f, 0, 1, "no lights");
    const S3DLightEntry entries[] = {
        FixedLight(s3dLightDirectional, 0xFFFFFF), FixedLight(s3dLightAmbient, 0x404040),
        FixedLight(s3dLightAmbient, 0x404040), FixedLight(s3dLightAmbientMultiplier, 0xFF8080)};
    m_pFixed->SetLights(entries, 4);
    ASSERT_EQ(m_pFixed->SetMaterial(m_pContext, &material, 0), 0);
    // The two ambient lights sum to 0x80, so the factor is 0.25 + 0.502 = 0.752. The multiplier
    // leaves red alone and halves green: red is 0.875 * 0.752 + 0.125, about 0.783, and green
    // 0.502 * 0.752 * 0.502, about 0.189.
    const float s = 0.25f + 0x80 / 255.0f, h = 0x80 / 255.0f;
    FixedExpectColor(Material(GL_EMISSION), dr * s + br, dg * s * h, 0, 1, "ambient light");
    FixedExpectColor(Material(GL_AMBIENT), 0, 0, 0, 0, "ambient reflectance");
    // Passing one entry leaves out the ambient lights and the multiplier, and both have to fall
    // back to their neutral values. The material itself has not changed, so a cache that compares
    // materials alone would keep the old emission.
    m_pFixed->SetLights(entries, 1);
    ASSERT_EQ(m_pFixed->SetMaterial(m_pContext, &material, 0), 0);
    FixedExpectColor(Material(GL_EMISSION), dr * 0.25f + br, dg * 0.25f, 0, 1, "lights again");
}

// OpenGL takes specular exponents up to 128; a larger size is the sharpest
// highlight, not a refused call that leaves the last material's.
TEST_F(FixedFunctionTest, LargeSpecularSizeIsTheSharpestHighlight) {
    m_pFixed->m_bLighting = 1;
    S3DSurfaceAttribute a;
    a.nFlags = s3dSurfaceGouraudShading;
    // A valid size first: half of 30 is an exponent of 15. If half of 400 went to OpenGL as it is,
    // the call would be refused and this 15 would still be there.
    a.nSpecularSize = 30;
    S3DMaterial soft(a);
    ASSERT_EQ(m_pFixed->SetMaterial(m_pContext, &soft, 0), 0);
    a.nSpecularSize = 400;
    S3DMaterial sharp(a);
    ASSERT_EQ(m_pFixed->SetMaterial(m_pContext, &sharp, 0), 0);
    EXPECT_EQ(g_mglgl.glGetError(), GLenum(GL_NO_ERROR));
    EXPECT_FLOAT_EQ(Material(GL_SHININESS)[0], 128.0f);
}

// ---- caches ------------------------------------------------------------------------------------

TEST_F(FixedFunctionTest, RepeatedSurfaceAndTextureChangeNoState) {
    auto image = FixedImage(4, 4, 0xFFFFFFFF, formatRGB);
    S3DSurfaceAttribute a;
    a.nFlags = s3dSurfaceTextureMapping | s3dSurfaceSingleSide;
    S3DMaterial material(a);
    material.SetTexture(0, image.get(), s3dTextureDiffusion, 1.0f, 0.0f, nullptr);
    ASSERT_EQ(m_pFixed->SetMaterial(m_pContext, &material, 0), 0);
    MGLOpenGLTextureBuffer::GLResource* pTexture = m_pFixed->m_pCurrentTexture;
    ASSERT_NE(pTexture, nullptr);
    EXPECT_EQ(m_pContext->m_unitTextures[0].pResource, pTexture);
    {
        // The counter sees calls made through the entry point table. It lives in a block of its
        // own, so that other work does not add to the count.
        GLCallCounter counter;
        EXPECT_EQ(m_pFixed->SetMaterial(m_pContext, &material, 0), 0);
        // Binding the image already in use returns the same resource without an OpenGL call.
        EXPECT_EQ(m_pFixed->BindTexture(image.get()), pTexture);
        EXPECT_EQ(counter.Calls(), 0u);
    }
    // Another side, another material or a Reset sets the state again.
    S3DMaterial other(a);
    {
        // This material has equal attributes but is another object without a texture, so its state
        // has to be set in full.
        GLCallCounter counter;
        EXPECT_EQ(m_pFixed->SetMaterial(m_pContext, &other, 0), 0);
        EXPECT_GT(counter.Calls(), 0u);
    }
    // After a Reset even the same material is unknown, because the OpenGL state it stood for has
    // been turned off.
    m_pFixed->Reset();
    {
        GLCallCounter counter;
        EXPECT_EQ(m_pFixed->SetMaterial(m_pContext, &other, 0), 0);
        EXPECT_GT(counter.Calls(), 0u);
    }
    // A repeated draw with one material sets no surface state.
    m_pFixed->Draw(&other, S3D_PRIMITIVE_TRIANGLE_LIST, 6, 4, kFixedQuad, nullptr,
                   kFixedQuadTexCoords, nullptr, kFixedQuadIndices);
    // The recorder starts after a first draw with this material, so what it sees belongs to the
    // repeated draw: one pass and no blend call.
    FixedRecorder recorder;
    m_pFixed->Draw(&other, S3D_PRIMITIVE_TRIANGLE_LIST, 6, 4, kFixedQuad, nullptr,
                   kFixedQuadTexCoords, nullptr, kFixedQuadIndices);
    EXPECT_TRUE(FixedRecord::blends.empty());
    EXPECT_EQ(FixedRecord::nDraws, 1u);
}

// The surface cache holds while the material stays as it was: a material
// changed between draws is drawn as it is now.
TEST_F(FixedFunctionTest, ChangedMaterialIsSetAgain) {
    S3DSurfaceAttribute a;
    a.nFlags = s3dSurfaceSingleSide;
    S3DMaterial material(a);
    ASSERT_EQ(m_pFixed->SetMaterial(m_pContext, &material, 0), 0);
    ASSERT_TRUE(Enabled(GL_CULL_FACE));
    a.nFlags = s3dSurfaceNoZBuffer;
    // The address of the material stays the same and its content changes, so comparing pointers is
    // not enough to know that the surface is still set.
    material.SetSurfaceAttribute(a);
    ASSERT_EQ(m_pFixed->SetMaterial(m_pContext, &material, 0), 0);
    EXPECT_FALSE(Enabled(GL_CULL_FACE));
    EXPECT_FALSE(Enabled(GL_DEPTH_TEST));
    // A texture put in later is used.
    auto image = FixedImage(4, 4, 0xFFFFFFFF, formatRGB);
    a.nFlags = s3dSurfaceTextureMapping;
    material.SetSurfaceAttribute(a);
    ASSERT_EQ(m_pFixed->SetMaterial(m_pContext, &material, 0), 0);
    EXPECT_FALSE(Enabled(GL_TEXTURE_2D));
    material.SetTexture(0, image.get(), s3dTextureDiffusion, 1.0f, 0.0f, nullptr);
    // The flags are the same as in the call before and only the texture is new, so the check for
    // changes has to cover the textures as well as the attribute.
    ASSERT_EQ(m_pFixed->SetMaterial(m_pContext, &material, 0), 0);
    EXPECT_TRUE(Enabled(GL_TEXTURE_2D));
    EXPECT_NE(m_pFixed->m_pCurrentTexture, nullptr);
}

// Pixels written into a texture image between draws with one material show
// in the next draw.
TEST_F(FixedFunctionTest, ChangedTexturePixelsShowInTheNextDraw) {
    auto image = FixedImage(4, 4, 0xFFFFFFFF, formatRGB);
    S3DSurfaceAttribute a;
    a.nFlags = s3dSurfaceTextureMapping;
    S3DMaterial material(a);
    material.SetTexture(0, image.get(), s3dTextureDiffusion, 1.0f, 0.0f, nullptr);
    m_pFixed->SetColorTransform(nullptr, 0);
    // This first draw puts the white pixels into the OpenGL texture, so the later write has an
    // existing copy to replace.
    m_pFixed->Draw(&material, S3D_PRIMITIVE_TRIANGLE_LIST, 6, 4, kFixedQuad, nullptr,
                   kFixedQuadTexCoords, nullptr, kFixedQuadIndices);
    FixedExpectPixel(Centre(), 0xFFFFFFFF, "white texture");
    MGLImageBufferInfo info;
    auto* pBytes = static_cast<uint8_t*>(image->LockBuffer(&info, lockWrite, nullptr));
    ASSERT_NE(pBytes, nullptr);
    for (int32_t y = 0; y < 4; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(pBytes + int64_t(y) * info.pitchLine);
        for (int32_t x = 0; x < 4; ++x) {
            row[x] = 0xFF00FF00;
        }
    }
    // Unlike FixedImage, which fills an image that no draw has used yet, this write comes after a
    // draw, and FlushBuffer is called for it before the unlock.
    image->FlushBuffer(lockWrite);
    image->UnlockBuffer(lockWrite);
    // Same material and same image pointer, and no Reset in between: the draw has to notice the
    // new pixels although the surface is already set.
    m_pFixed->Draw(&material, S3D_PRIMITIVE_TRIANGLE_LIST, 6, 4, kFixedQuad, nullptr,
                   kFixedQuadTexCoords, nullptr, kFixedQuadIndices);
    FixedExpectPixel(Centre(), 0xFF00FF00, "green texture");
}

// Views of one picture share its texture and differ in their place in it.
TEST_F(FixedFunctionTest, ViewsSharingATextureKeepTheirOwnPlace) {
    auto image = FixedImage(16, 8, 0xFFFFFFFF, formatRGB);
    const MGLRect left{0, 0, 8, 8}, right{8, 0, 8, 8};
    // The views are kept in owning pointers declared after the image, so they are released before
    // the picture they refer to.
    std::unique_ptr<MGLImageObject> viewLeft(image->NewReference(&left, 0, 0));
    std::unique_ptr<MGLImageObject> viewRight(image->NewReference(&right, 0, 0));
    ASSERT_NE(viewLeft, nullptr);
    ASSERT_NE(viewRight, nullptr);
    MGLOpenGLTextureBuffer::GLResource* pLeft = m_pFixed->BindTexture(viewLeft.get());
    ASSERT_NE(pLeft, nullptr);
    // The expected values use the width of the stored texture, which need not be the image's 16.
    const float w = float(pLeft->m_infoStorage.width);
    EXPECT_FLOAT_EQ(m_pFixed->m_texTransform[0], 1.0f / w);
    EXPECT_FLOAT_EQ(m_pFixed->m_texTransform[4], 0.0f);
    MGLOpenGLTextureBuffer::GLResource* pRight = m_pFixed->BindTexture(viewRight.get());
    // The resource does not change here, but the transform has to. A shortcut that looks at the
    // resource alone would leave the second view showing the first view's pixels.
    ASSERT_EQ(pRight, pLeft) << "the views do not share one texture";
    // The right view starts 8 pixels into the picture, so its x offset is 8 / w, which is 0.5 for
    // a texture 16 wide.
    EXPECT_FLOAT_EQ(m_pFixed->m_texTransform[4], 8.0f / w);
    EXPECT_EQ(m_pFixed->m_pCurrentImage, viewRight.get());
}

// Turns on lighting, fog, texturing and depth test first, so that every check after the Reset sees
// a real change.
TEST_F(FixedFunctionTest, ResetTurnsTheStateOffAndForgets) {
    auto image = FixedImage(4, 4, 0xFFFFFFFF, formatRGB);
    S3DSurfaceAttribute a;
    a.nFlags = s3dSurfaceTextureMapping | s3dSurfaceSingleSide;
    S3DMaterial material(a);
    material.SetTexture(0, image.get(), s3dTextureDiffusion, 1.0f, 0.0f, nullptr);
    m_pFixed->m_bLighting = 1;
    S3DLightEntry e = FixedLight(s3dLightDirectional, 0xFFFFFF);
    m_pFixed->SetLights(&e, 1);
    g_mglgl.glEnable(GL_FOG);
    ASSERT_EQ(m_pFixed->SetMaterial(m_pContext, &material, 0), 0);
    // Given a value other than 0 by hand, so that the check further down shows Reset clearing it.
    m_pContext->m_nCullMode = 2;
    m_pFixed->Reset();
    EXPECT_FALSE(Enabled(GL_LIGHTING));
    EXPECT_FALSE(Enabled(GL_FOG));
    EXPECT_FALSE(Enabled(GL_TEXTURE_2D));
    EXPECT_FALSE(Enabled(GL_DEPTH_TEST));
    EXPECT_EQ(GetInt(GL_TEXTURE_BINDING_2D), 0);
    uint32_t nTarget = 0;
    // The unit reports no target in use, while its slot still names GL_TEXTURE_2D as checked in
    // the next line.
    EXPECT_FALSE(m_pContext->GetUnitTextureTarget(0, &nTarget));
    EXPECT_EQ(m_pContext->m_unitTextures[0].nTarget, uint32_t(GL_TEXTURE_2D));
    // The remembered modes go back to 0, the value that SetUp uses for unknown, so the next user
    // of the context sets its own state instead of trusting what was there.
    EXPECT_EQ(m_pContext->m_nBlendMode, 0);
    EXPECT_EQ(m_pContext->m_nDepthMode, 0u);
    EXPECT_EQ(m_pContext->m_nCullMode, 0);
    EXPECT_EQ(m_pFixed->m_pCurrentMaterial, nullptr);
    EXPECT_EQ(m_pFixed->m_pCurrentAttribute, nullptr);
    EXPECT_EQ(m_pFixed->m_pCurrentImage, nullptr);
    EXPECT_EQ(m_pFixed->m_pCurrentTexture, nullptr);
}

// ---- drawing -----------------------------------------------------------------------------------

TEST_F(FixedFunctionTest, PassesPerDraw) {
    auto image = FixedImage(4, 4, 0xFFFFFFFF, formatRGB);
    // The add colours are all 0, so one pass is enough whatever the multiply colours are, black
    // included.
    const S3DColorTransform noAdd[4] = {{0xFFFFFF, 0}, {0xFFFFFF, 0}, {0x808080, 0}, {0, 0}};
    // A single vertex with a red add colour of 1 is enough to call for the additive pass.
    const S3DColorTransform oneAdd[4] = {
        {0xFFFFFF, 0}, {0xFFFFFF, 0x010000}, {0xFFFFFF, 0}, {0xFFFFFF, 0}};
    const S3DColorTransform transformAdd{0xFFFFFF, 0x202020};
    // A textured surface needs a second pass for add colours, whether they come from the vertices
    // or the transform. An untextured one takes the add colour as its own colour in the first
    // pass. A second surface doubles the count: two sides with two passes each give 4.
    const struct {
        const char* pszName;
        bool bTexture, bBack;
        const S3DColorTransform* pPairs;
        const S3DColorTransform* pTransform;
        uint32_t nDraws;
    } cases[] = {
        {"no add colour", true, false, noAdd, nullptr, 1},
        {"a vertex's add colour", true, false, oneAdd, nullptr, 2},
        {"the transform's add colour", true, false, noAdd, &transformAdd, 2},
        {"untextured pairs", false, false, oneAdd, nullptr, 1},
        {"second surface", true, true, noAdd, nullptr, 2},
        {"second surface with add colours", true, true, oneAdd, nullptr, 4},
        {"attribute colour with the transform's add", true, false, nullptr, &transformAdd, 2},
    };
    for (const auto& c : cases) {
        S3DSurfaceAttribute a;
        // The single-side flag is what lets the second surface be drawn at all.
        a.nFlags = (c.bTexture ? s3dSurfaceTextureMapping : 0) | s3dSurfaceSingleSide;
        S3DMaterial material(a);
        material.SetTexture(0, image.get(), s3dTextureDiffusion, 1.0f, 0.0f, nullptr);
        if (c.bBack) {
            material.SetBackSurfaceAttribute(a);
            material.SetBackTexture(0, image.get(), s3dTextureDiffusion, 1.0f, 0.0f, nullptr);
            material.EnableBackSurfaceAttribute(true);
        }
        m_pFixed->SetColorTransform(c.pTransform, 0);
        // Made after the setup of the case, so that nDraws starts at 0 and counts this draw alone.
        FixedRecorder recorder;
        EXPECT_EQ(m_pFixed->Draw(&material, S3D_PRIMITIVE_TRIANGLE_LIST, 6, 4, kFixedQuad, nullptr,
                                 kFixedQuadTexCoords, c.pPairs, kFixedQuadIndices),
                  0);
        EXPECT_EQ(FixedRecord::nDraws, c.nDraws) << c.pszName;
        EXPECT_EQ(g_mglgl.glGetError(), GLenum(GL_NO_ERROR)) << c.pszName;
        // The arrays are off again.
        EXPECT_FALSE(Enabled(GL_VERTEX_ARRAY)) << c.pszName;
        // The arrays point into memory of the caller or of the work buffers. One left on would
        // make a later draw read memory that may be gone.
        EXPECT_FALSE(Enabled(GL_COLOR_ARRAY)) << c.pszName;
        EXPECT_FALSE(Enabled(GL_TEXTURE_COORD_ARRAY)) << c.pszName;
        EXPECT_FALSE(Enabled(GL_NORMALIZE)) << c.pszName;
        m_pFixed->Reset();
    }
}

// The capacity goes up in steps of 256: 4 vertices get 256 and 300 get 512. Later draws with 4 or
// 256 vertices keep the 512, so alternating sizes do not allocate again.
TEST_F(FixedFunctionTest, WorkArraysGrowInStepsAndNeverShrink) {
    auto image = FixedImage(4, 4, 0xFFFFFFFF, formatRGB);
    S3DSurfaceAttribute a;
    a.nFlags = s3dSurfaceTextureMapping;
    S3DMaterial material(a);
    material.SetTexture(0, image.get(), s3dTextureDiffusion, 1.0f, 0.0f, nullptr);
    const S3DFloatVector4 point{0, 0, 0.5f, 0};
    const std::vector<S3DFloatVector4> positions(300, point);
    // Two floats per vertex, so 600 for the largest step of 300.
    const std::vector<float> texCoords(600, 1.0f);
    const std::vector<S3DColorTransform> colors(300, S3DColorTransform{0xFFFFFF, 0});
    const struct {
        uint32_t nVertices, nCapacity;
    } steps[] = {{4, 256}, {300, 512}, {4, 512}, {256, 512}};
    for (const auto& step : steps) {
        m_pFixed->Draw(&material, S3D_PRIMITIVE_POINTS, 0, step.nVertices, positions.data(),
                       nullptr, texCoords.data(), colors.data(), nullptr);
        EXPECT_EQ(m_pFixed->m_nWorkTexCoords, step.nCapacity) << step.nVertices;
        EXPECT_EQ(m_pFixed->m_nWorkVertexColors, step.nCapacity) << step.nVertices;
        EXPECT_EQ(m_pFixed->m_nWorkAddColors, step.nCapacity) << step.nVertices;
    }
    // The texture coordinates in image pixels, through the texture's place.
    const float w = float(m_pFixed->m_pCurrentTexture->m_infoStorage.width);
    // Every coordinate given was 1 pixel, so the array handed to OpenGL holds 1 / w.
    EXPECT_FLOAT_EQ(m_pFixed->m_pWorkTexCoords[0], 1.0f / w);
    EXPECT_EQ(g_mglgl.glGetError(), GLenum(GL_NO_ERROR));
}

// Without a material: no shading, both sides, the depth test with writes,
// no texture; a second side is never drawn.
TEST_F(FixedFunctionTest, DrawWithoutMaterial) {
    EXPECT_EQ(m_pFixed->SetMaterial(m_pContext, nullptr, 1), 3);
    // Without a texture the add colour is the visible colour, and a multiply colour of 0 makes it
    // opaque.
    const S3DColorTransform blue[4] = {{0, 0x0000FF}, {0, 0x0000FF}, {0, 0x0000FF}, {0, 0x0000FF}};
    m_pFixed->SetColorTransform(nullptr, 0);
    FixedRecorder recorder;
    EXPECT_EQ(m_pFixed->Draw(nullptr, S3D_PRIMITIVE_TRIANGLE_LIST, 6, 4, kFixedQuad, nullptr,
                             nullptr, blue, kFixedQuadIndices),
              0);
    EXPECT_EQ(FixedRecord::nDraws, 1u);
    FixedExpectPixel(Centre(), 0xFF0000FF, "blue");
    EXPECT_FALSE(Enabled(GL_CULL_FACE));
    EXPECT_TRUE(Enabled(GL_DEPTH_TEST));
    EXPECT_FALSE(Enabled(GL_TEXTURE_2D));
}

// Missing positions and a vertex count of 0 both return 0, as a finished draw does, and leave
// before any OpenGL state is set, hence the count of 0 calls.
TEST_F(FixedFunctionTest, DrawWithoutPositionsDrawsNothing) {
    S3DMaterial material;
    GLCallCounter counter;
    EXPECT_EQ(m_pFixed->Draw(&material, S3D_PRIMITIVE_TRIANGLE_LIST, 6, 4, nullptr, nullptr,
                             nullptr, nullptr, kFixedQuadIndices),
              0);
    EXPECT_EQ(m_pFixed->Draw(&material, S3D_PRIMITIVE_TRIANGLE_LIST, 0, 0, kFixedQuad, nullptr,
                             nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(counter.Calls(), 0u);
}

TEST_F(FixedFunctionTest, DrawnPixels) {
    auto white = FixedImage(4, 4, 0xFFFFFFFF, formatRGB);
    const S3DColorTransform red[4] = {{0, 0xFF0000}, {0, 0xFF0000}, {0, 0xFF0000}, {0, 0xFF0000}};
    const S3DColorTransform grey[4] = {{0x808080, 0}, {0x808080, 0}, {0x808080, 0}, {0x808080, 0}};
    const S3DColorTransform greyAdd[4] = {
        {0x808080, 0x200000}, {0x808080, 0x200000}, {0x808080, 0x200000}, {0x808080, 0x200000}};
    const S3DColorTransform blueMul{0x0000FF, 0};
    const S3DColorTransform whiteAdd{0xFFFFFF, 0xFFFFFF};
    // Worked by channel: 0x80 + 0x20 = 0xA0 for the red add, and 0x80 times a multiply colour of
    // blue alone leaves 0x80 in blue. A white add is held at 0xFF. With transparency 128 the grey
    // is halved to 0x40 and the alpha becomes 0x80, with nothing of the black background added
    // because the opaque texture's blend replaces the target.
    const struct {
        const char* pszName;
        bool bTexture;
        const S3DColorTransform* pPairs;
        const S3DColorTransform* pTransform;
        uint32_t nTransparency;
        uint32_t nWant;
    } cases[] = {
        // Untextured: add colour, alpha from the multiply colour.
        {"untextured red", false, red, nullptr, 0, 0xFFFF0000},
        // Textured: texture x multiply colour, then the add colours.
        {"textured grey", true, grey, nullptr, 0, 0xFF808080},
        {"textured grey with add", true, greyAdd, nullptr, 0, 0xFFA08080},
        {"textured grey through blue", true, grey, &blueMul, 0, 0xFF000080},
        {"textured grey whitened", true, grey, &whiteAdd, 0, 0xFFFFFFFF},
        // An opaque texture replaces what was there, alpha included.
        {"textured, half transparent", true, grey, nullptr, 128, 0x80404040},
    };
    for (const auto& c : cases) {
        Clear(0xFF000000);
        S3DSurfaceAttribute a;
        a.nFlags = c.bTexture ? s3dSurfaceTextureMapping : 0;
        S3DMaterial material(a);
        material.SetTexture(0, white.get(), s3dTextureDiffusion, 1.0f, 0.0f, nullptr);
        m_pFixed->SetColorTransform(c.pTransform, c.nTransparency);
        // A strip without indices: the index count is 0 and the four vertices are taken in order.
        m_pFixed->Draw(&material, S3D_PRIMITIVE_TRIANGLE_STRIP, 0, 4, kFixedQuad, nullptr,
                       kFixedQuadTexCoords, c.pPairs, nullptr);
        FixedExpectPixel(Centre(), c.nWant, c.pszName);
        m_pFixed->Reset();
    }
}

// A vertex buffer that the programs' path left bound does not take the
// place of the arrays in memory.
TEST_F(FixedFunctionTest, DrawReadsArraysFromMemoryAfterABoundVertexBuffer) {
    GLuint buffers[2] = {};
    g_mglgl.glGenBuffers(2, buffers);
    const std::vector<uint8_t> zeros(64, 0);
    // While a buffer is bound, OpenGL reads an array pointer as an offset into that buffer. These
    // buffers hold zeros, so wrongly reading them would not draw the red quad and the centre would
    // stay black.
    g_mglgl.glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
    g_mglgl.glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(zeros.size()), zeros.data(), GL_STATIC_DRAW);
    g_mglgl.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers[1]);
    g_mglgl.glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(zeros.size()), zeros.data(),
                         GL_STATIC_DRAW);
    int nToken = 0;
    // The address of a local variable serves as a mark that is not null, to show that the draw
    // clears it.
    m_pContext->m_pBoundVertexResource = &nToken;
    const S3DColorTransform red[4] = {{0, 0xFF0000}, {0, 0xFF0000}, {0, 0xFF0000}, {0, 0xFF0000}};
    S3DMaterial material;
    m_pFixed->Draw(&material, S3D_PRIMITIVE_TRIANGLE_LIST, 6, 4, kFixedQuad, nullptr, nullptr, red,
                   kFixedQuadIndices);
    EXPECT_EQ(GetInt(GL_ARRAY_BUFFER_BINDING), 0);
    EXPECT_EQ(GetInt(GL_ELEMENT_ARRAY_BUFFER_BINDING), 0);
    // The draw unbinds the buffers, so the remembered resource has to be forgotten with them;
    // otherwise the context would take it as still bound.
    EXPECT_EQ(m_pContext->m_pBoundVertexResource, nullptr);
    FixedExpectPixel(Centre(), 0xFFFF0000, "drawn from memory");
    g_mglgl.glDeleteBuffers(2, buffers);
}

// Fog fades the add colours like the surface, and its colour comes once.
TEST_F(FixedFunctionTest, AdditivePassUnderFogAddsNoSecondFogColour) {
    auto white = FixedImage(4, 4, 0xFFFFFFFF, formatRGB);
    S3DSurfaceAttribute a;
    a.nFlags = s3dSurfaceTextureMapping;
    S3DMaterial material(a);
    material.SetTexture(0, white.get(), s3dTextureDiffusion, 1.0f, 0.0f, nullptr);
    const S3DColorTransform pairs[4] = {
        {0x808080, 0x400000}, {0x808080, 0x400000}, {0x808080, 0x400000}, {0x808080, 0x400000}};
    // Depth 0.5 with the fog from 0 to 1: half fog.
    m_pFixed->SetFog(0x0000FF, 0.0f, 1.0f);
    // SetFog does not turn fog on, so the test does.
    g_mglgl.glEnable(GL_FOG);
    m_pFixed->SetColorTransform(nullptr, 0);
    m_pFixed->Draw(&material, S3D_PRIMITIVE_TRIANGLE_LIST, 6, 4, kFixedQuad, nullptr,
                   kFixedQuadTexCoords, pairs, kFixedQuadIndices);
    // (0x80 + 0x40, 0x80, 0x80) / 2 + (0, 0, 0xFF) / 2.
    FixedExpectPixel(Centre(), 0xFF6040BF, "fogged surface and add colour");
    // The additive pass must not bring the fog colour in again, which would push the blue channel
    // to 0xFF. Once the draw is over the fog colour has to be the caller's blue, ready for the
    // next draw.
    GLfloat color[4] = {};
    g_mglgl.glGetFloatv(GL_FOG_COLOR, color);
    EXPECT_FLOAT_EQ(color[2], 1.0f);
    g_mglgl.glDisable(GL_FOG);
}

// The additive pass adds the add colours, not the lit surface again.
TEST_F(FixedFunctionTest, AdditivePassOfALitSurfaceIsNotLit) {
    auto white = FixedImage(4, 4, 0xFFFFFFFF, formatRGB);
    m_pFixed->m_bLighting = 1;
    S3DLightEntry e = FixedLight(s3dLightDirectional, 0x808080);
    // The light travels along -z and the normals point along +z, so the angle factor is 1 and the
    // diffuse part is the light's full 0x80.
    e.vDirection[2] = -1.0f;
    m_pFixed->SetLights(&e, 1);
    S3DSurfaceAttribute a;
    a.nFlags = s3dSurfaceGouraudShading | s3dSurfaceTextureMapping;
    a.rgbShadeMul = 0;
    a.nDiffusion = 256;
    S3DMaterial material(a);
    material.SetTexture(0, white.get(), s3dTextureDiffusion, 1.0f, 0.0f, nullptr);
    const S3DColorTransform pairs[4] = {
        {0xFFFFFF, 0x202020}, {0xFFFFFF, 0x202020}, {0xFFFFFF, 0x202020}, {0xFFFFFF, 0x202020}};
    m_pFixed->SetColorTransform(nullptr, 0);
    m_pFixed->Draw(&material, S3D_PRIMITIVE_TRIANGLE_LIST, 6, 4, kFixedQuad, kFixedQuadNormals,
                   kFixedQuadTexCoords, pairs, kFixedQuadIndices);
    // The first pass gives 0x80 and the second adds 0x20, which makes 0xA0. With lighting left on
    // in the second pass, the lit colour would be added again.
    FixedExpectPixel(Centre(), 0xFFA0A0A0, "lit 0x80 plus 0x20");
    // Lighting is turned off for the additive pass, so it has to be on again for the next surface.
    EXPECT_TRUE(Enabled(GL_LIGHTING));
}

// A small lit scene: three faces of a box turned towards a directional
// light, a point light and an ambient light, one face textured, one lit
// from a second surface; kept as a PNG for the comparison with the
// programs' path.
TEST_F(FixedFunctionTest, LitSceneArtefact) {
    auto checker = std::make_unique<MGLImage>();
    ASSERT_EQ(checker->CreateImage(8, 8, formatRGB, 32, 0, 1, 0), 0);
    {
        MGLImageBufferInfo info;
        auto* pBytes = static_cast<uint8_t*>(checker->LockBuffer(&info, lockWrite, nullptr));
        ASSERT_NE(pBytes, nullptr);
        for (int32_t y = 0; y < 8; ++y) {
            auto* row = reinterpret_cast<uint32_t*>(pBytes + int64_t(y) * info.pitchLine);
            for (int32_t x = 0; x < 8; ++x) {
                // Squares of 4 x 4 pixels: x / 4 + y / 4 is even at (0, 0), which gives blue, and
                // odd at (4, 0), which gives white.
                row[x] = ((x / 4 + y / 4) & 1) != 0 ? 0xFFFFFFFF : 0xFF4080C0;
            }
        }
        checker->UnlockBuffer(lockWrite);
    }
    m_pFixed->m_bLighting = 1;
    m_pFixed->m_bSmoothingAllowed = 1;
    S3DLightEntry sun = FixedLight(s3dLightDirectional, 0xA0A0A0, 1.0f);
    sun.vDirection[0] = 0.5f;
    sun.vDirection[1] = -0.5f;
    sun.vDirection[2] = -1.0f;
    S3DLightEntry lamp = FixedLight(s3dLightPoint, 0x806040, 1.5f);
    lamp.vPosition[0] = -0.5f;
    lamp.vPosition[1] = 0.5f;
    lamp.vPosition[2] = 1.0f;
    const S3DLightEntry lights[] = {FixedLight(s3dLightAmbient, 0x202020), sun, lamp};
    // Set before the draws, because the ambient light enters the material colours when a surface
    // is set.
    m_pFixed->SetLights(lights, 3);
    m_pFixed->SetColorTransform(nullptr, 0);
    Clear(0xFF101820);

    // Left face: untextured red, facing the viewer and tilted left.
    S3DSurfaceAttribute red;
    red.nFlags = s3dSurfaceGouraudShading;
    red.rgbColorMul = 0;
    red.rgbColorAdd = 0xE03020;
    red.nDiffusion = 230;
    red.nSpecular = 64;
    red.nSpecularSize = 20;
    red.nAmbient = 40;
    S3DMaterial redMaterial(red);
    const S3DFloatVector4 left[4] = {{-0.9f, -0.8f, 0.4f, 0},
                                     {-0.1f, -0.8f, 0.6f, 0},
                                     {-0.9f, 0.4f, 0.4f, 0},
                                     {-0.1f, 0.4f, 0.6f, 0}};
    const S3DFloatVector4 leftNormals[4] = {
        {-0.3f, 0, 1, 0}, {-0.3f, 0, 1, 0}, {-0.3f, 0, 1, 0}, {-0.3f, 0, 1, 0}};
    m_pFixed->Draw(&redMaterial, S3D_PRIMITIVE_TRIANGLE_STRIP, 0, 4, left, leftNormals, nullptr,
                   nullptr, nullptr);

    // Right face: the checker texture, tiled twice, smoothed.
    S3DSurfaceAttribute textured;
    // The tiling flag is needed because the texture coordinates run to 16 on an image of 8 pixels;
    // without it the edge pixels would be stretched over the rest of the face.
    textured.nFlags = s3dSurfaceGouraudShading | s3dSurfaceTextureMapping |
                      s3dSurfaceTextureTiling | s3dSurfaceSingleSide;
    textured.rgbColorMul = 0xFFFFFF;
    textured.rgbShadeMul = 0x202020;
    textured.nDiffusion = 256;
    textured.nAmbient = 64;
    S3DMaterial texturedMaterial(textured);
    texturedMaterial.SetTexture(0, checker.get(), s3dTextureDiffusion, 1.0f, 0.0f, nullptr);
    const S3DFloatVector4 right[4] = {{0.1f, -0.8f, 0.6f, 0},
                                      {0.9f, -0.8f, 0.4f, 0},
                                      {0.1f, 0.4f, 0.6f, 0},
                                      {0.9f, 0.4f, 0.4f, 0}};
    const S3DFloatVector4 rightNormals[4] = {
        {0.4f, 0.1f, 1, 0}, {0.4f, 0.1f, 1, 0}, {0.4f, 0.1f, 1, 0}, {0.4f, 0.1f, 1, 0}};
    // The upper two vertices have y = 0 and the lower two 16, because image rows run downwards
    // while OpenGL's y runs upwards.
    const float rightTexCoords[8] = {0, 16, 16, 16, 0, 0, 16, 0};
    m_pFixed->Draw(&texturedMaterial, S3D_PRIMITIVE_TRIANGLE_STRIP, 0, 4, right, rightNormals,
                   rightTexCoords, nullptr, nullptr);

    // Top face: green, tilted towards the light, drawn with indices.
    S3DSurfaceAttribute green = red;
    // The attribute starts as a copy of the red one, so ambient, diffusion and specular size are
    // the same and the two faces differ in colour and specular strength.
    green.rgbColorAdd = 0x30C050;
    green.nSpecular = 128;
    S3DMaterial greenMaterial(green);
    const S3DFloatVector4 top[4] = {{-0.9f, 0.5f, 0.5f, 0},
                                    {0.9f, 0.5f, 0.5f, 0},
                                    {-0.7f, 0.95f, 0.7f, 0},
                                    {0.7f, 0.95f, 0.7f, 0}};
    const S3DFloatVector4 topNormals[4] = {
        {0, 0.7f, 0.7f, 0}, {0, 0.7f, 0.7f, 0}, {0, 0.7f, 0.7f, 0}, {0, 0.7f, 0.7f, 0}};
    // The vertices are in the same order as those of kFixedQuad, so its indices fit this face too.
    m_pFixed->Draw(&greenMaterial, S3D_PRIMITIVE_TRIANGLE_LIST, 6, 4, top, topNormals, nullptr,
                   nullptr, kFixedQuadIndices);
    EXPECT_EQ(g_mglgl.glGetError(), GLenum(GL_NO_ERROR));

    // Read once, so that the saved picture and the checks below use the same pixels. The picture
    // is saved before the checks and is there to look at when one of them fails.
    const std::vector<uint32_t> pixels = Pixels();
    const std::string path =
        qgx_test::SaveArtefactPng("fixed_function_lit_scene.png", pixels, kFixedSize, kFixedSize);
    EXPECT_FALSE(path.empty());
    auto at = [&](int x, int y) { return pixels[size_t(y) * kFixedSize + x]; };
    auto channel = [](uint32_t p, int nShift) { return int((p >> nShift) & 0xFF); };
    // The red face is red, the green face green, the background untouched.
    const uint32_t pRed = at(16, 40), pGreen = at(32, 4), pBack = at(0, 63);
    // Column 16, row 40 is about (-0.48, -0.27) in view coordinates, inside the left face, and
    // column 32, row 4 is about (0.02, 0.86), inside the top face. The margin of 40 leaves room
    // for shading and highlights.
    EXPECT_GT(channel(pRed, 16), channel(pRed, 8) + 40) << std::hex << pRed;
    EXPECT_GT(channel(pGreen, 8), channel(pGreen, 16) + 40) << std::hex << pGreen;
    FixedExpectPixel(pBack, 0xFF101820, "background");
    // The checker's two colours both show on the textured face.
    int nBright = 0, nBlue = 0;
    // The window lies inside the textured face, from about 0.20 to 0.80 in x and from -0.61 to
    // 0.11 in y, and so avoids its edges. It holds 20 * 24 = 480 pixels, of which each colour has
    // to show in more than 40.
    for (int y = 28; y < 52; ++y) {
        for (int x = 38; x < 58; ++x) {
            const uint32_t p = at(x, y);
            // A white square has both red and blue high. A blue one has clearly more blue than
            // red, 0xC0 against 0x40 before lighting.
            nBright += channel(p, 16) > 150 && channel(p, 0) > 150 ? 1 : 0;
            nBlue += channel(p, 0) > channel(p, 16) + 30 ? 1 : 0;
        }
    }
    EXPECT_GT(nBright, 40);
    EXPECT_GT(nBlue, 40);
}
