// The custom-shader library, the mixed-ground main and the effect mains,
// assembled as custom shaders: every main compiles and links on llvmpipe in
// the program kinds it is written for and validates under
// glslangValidator; and the examples, rendered into small frame buffers and
// read back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/image/mgl_image.h"
#include "common/graphics/opengl/mgl_opengl_custom_shader.h"
#include "common/graphics/opengl/mgl_opengl_shader_blocks.h"
#include "common/graphics/window/mgl_window_display_method.h"
#include "platform/gl/gl_context.h"
#include "support/opengl_test_context.h"
#include "support/temp_directory.h"

using namespace MirelGL;

namespace {

constexpr int kEffectSize = 16;
// The vertex inputs every OpenGL 3 driver has (the validated texts are
// fitted to them as the context fits its programs to its driver).
constexpr uint32_t kEffectVertexInputs = 16;

// A definition naming a fragment main (and, optionally, a vertex main).
MGL_CUSTOM_SHADER_DEFINITION EffectDefinition(const char* pszFragment, uint32_t nKind,
                                              uint32_t nFeatures = kShaderFeatureBase,
                                              const char* pszVertex = nullptr) {
    MGL_CUSTOM_SHADER_DEFINITION def;
    std::memset(&def, 0, sizeof def);
    def.nWord[1] = nKind;
    def.nWord[3] = nFeatures;
    def.nWord[5] = 16;
    def.nWord[6] = 8;
    def.nWord[7] = 2;
    if (pszVertex != nullptr) {
        def.first = mglShaderBlockLine(pszVertex);
    }
    def.second = mglShaderBlockLine(pszFragment);
    return def;
}

std::string EffectLog(const MGLOpenGLShaderProgram& shader) {
    std::string text;
    for (const SSystem::SString* p : {&shader.GetInfoLog(), &shader.GetFailedSource()}) {
        for (uint32_t i = 0; i < p->GetLength() && i < 400000; ++i) {
            text += char(p->GetBuffer()[i]);
        }
    }
    return text;
}

// An image whose texel (x, y) has the colour f(x, y) (0xAARRGGBB).
template <class F>
std::unique_ptr<MGLImage> EffectImage(int32_t w, int32_t h, F f) {
    auto p = std::make_unique<MGLImage>();
    EXPECT_EQ(p->CreateImage(w, h, formatARGB, 32, 0, 1, 0), 0);
    MGLImageBufferInfo info;
    auto* pBytes = static_cast<uint8_t*>(p->LockBuffer(&info, lockWrite, nullptr));
    for (int32_t y = 0; pBytes != nullptr && y < h; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(pBytes + int64_t(y) * info.pitchLine);
        for (int32_t x = 0; x < w; ++x) {
            row[x] = f(x, y);
        }
    }
    p->UnlockBuffer(lockWrite);
    return p;
}

uint32_t EffectTexel(MGLImage& image, int32_t x, int32_t y) {
    MGLImageBufferInfo info;
    const auto* pBytes = static_cast<const uint8_t*>(image.LockBuffer(&info, lockRead, nullptr));
    uint32_t n = 0;
    if (pBytes != nullptr) {
        std::memcpy(&n, pBytes + int64_t(y) * info.pitchLine + x * 4, 4);
    }
    image.UnlockBuffer(lockRead);
    return n;
}

// The view covered by two triangles at depth 0.5; texture coordinates in
// texels of a 16 x 16 image.
const S3DFloatVector4 kEffectQuad[4] = {
    {-1, -1, 0.5f, 0}, {1, -1, 0.5f, 0}, {-1, 1, 0.5f, 0}, {1, 1, 0.5f, 0}};
const uint32_t kEffectQuadIndices[6] = {0, 1, 2, 2, 1, 3};
const float kEffectQuadUV[8] = {0, 0, 16, 0, 0, 16, 16, 16};

using ReadBufferProc = void (*)(GLenum);

class EffectShaderTest : public qgx_test::OpenGLContextTest {
protected:
    void TearDown() override {
        if (m_pShader != nullptr) {
            m_pShader->ResetVertexState();
            m_pContext->UseProgram(nullptr);
            m_pShader->ReleaseProgram();
            m_pShader.reset();
        }
        DeleteTarget();
        OpenGLContextTest::TearDown();
    }

    // nTargets colour buffers of the format, cleared to the colour.
    void MakeTarget(int nTargets, GLenum nFormat = GL_RGBA8) {
        DeleteTarget();
        g_mglgl.glGenFramebuffers(1, &m_nFrameBuffer);
        g_mglgl.glBindFramebuffer(GL_FRAMEBUFFER, m_nFrameBuffer);
        m_renderBuffers.resize(size_t(nTargets));
        g_mglgl.glGenRenderbuffers(nTargets, m_renderBuffers.data());
        std::vector<GLenum> buffers;
        for (int i = 0; i < nTargets; ++i) {
            g_mglgl.glBindRenderbuffer(GL_RENDERBUFFER, m_renderBuffers[size_t(i)]);
            g_mglgl.glRenderbufferStorage(GL_RENDERBUFFER, nFormat, kEffectSize, kEffectSize);
            g_mglgl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GLenum(GL_COLOR_ATTACHMENT0 + i),
                                              GL_RENDERBUFFER, m_renderBuffers[size_t(i)]);
            buffers.push_back(GLenum(GL_COLOR_ATTACHMENT0 + i));
        }
        g_mglgl.glDrawBuffers(nTargets, buffers.data());
        ASSERT_EQ(g_mglgl.glCheckFramebufferStatus(GL_FRAMEBUFFER),
                  GLenum(GL_FRAMEBUFFER_COMPLETE));
        g_mglgl.glViewport(0, 0, kEffectSize, kEffectSize);
    }
    void Clear(float r, float g, float b, float a) {
        g_mglgl.glClearColor(r, g, b, a);
        g_mglgl.glClear(GL_COLOR_BUFFER_BIT);
    }
    void DeleteTarget() {
        if (m_nFrameBuffer != 0) {
            g_mglgl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
            g_mglgl.glDeleteFramebuffers(1, &m_nFrameBuffer);
            g_mglgl.glDeleteRenderbuffers(GLsizei(m_renderBuffers.size()), m_renderBuffers.data());
            m_nFrameBuffer = 0;
        }
    }
    // RGBA bytes of a pixel of a colour buffer, red in the low byte.
    uint32_t Pixel(int x, int y, int nTarget = 0) {
        auto readBuffer =
            reinterpret_cast<ReadBufferProc>(Platform::GetGLProcAddress("glReadBuffer"));
        readBuffer(GLenum(GL_COLOR_ATTACHMENT0 + nTarget));
        uint32_t n = 0;
        g_mglgl.glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, &n);
        return n;
    }
    std::vector<float> FloatPixel(int x, int y) {
        auto readBuffer =
            reinterpret_cast<ReadBufferProc>(Platform::GetGLProcAddress("glReadBuffer"));
        readBuffer(GL_COLOR_ATTACHMENT0);
        std::vector<float> v(4);
        g_mglgl.glReadPixels(x, y, 1, 1, GL_RGBA, GL_FLOAT, v.data());
        return v;
    }

    // Makes the program of a definition through the context and makes it
    // current with its defaults.
    void Make(const MGL_CUSTOM_SHADER_DEFINITION& def, uint32_t nOption = 0) {
        m_pShader = std::make_unique<MGLOpenGLCustomShader>(m_pContext.get());
        ASSERT_EQ(m_pContext->MakeCustomShader(m_pShader.get(), &def, nOption), 0)
            << EffectLog(*m_pShader);
        ASSERT_EQ(m_pShader->BeginUse(), 0);
    }
    void Set(const char16_t* pwszName, uint32_t nType, const void* pValues, uint32_t nCount = 1) {
        ASSERT_EQ(m_pShader->DeclareUniform(pwszName, nType, nCount), 0);
        ASSERT_EQ(m_pShader->SetUniform(m_pShader->FindUniform(pwszName), nType, pValues, nCount),
                  0);
    }
    void SetFloat(const char16_t* pwszName, float r) { Set(pwszName, s3dShaderFloat, &r); }
    void SetImage(const char16_t* pwszName, MGLImage* pImage) {
        MGLImageObject* p = pImage;
        Set(pwszName, s3dShaderTexture, &p);
    }
    void Draw() {
        m_pShader->BeginDrawing();
        g_mglgl.glDisable(GL_BLEND);
        g_mglgl.glDisable(GL_DEPTH_TEST);
        ASSERT_EQ(m_pShader->DrawPrimitiveList(0, 4, 6, 4, kEffectQuad, nullptr, kEffectQuadUV,
                                               nullptr, kEffectQuadIndices),
                  0);
        ASSERT_EQ(g_mglgl.glGetError(), GLenum(GL_NO_ERROR));
    }

    GLuint m_nFrameBuffer = 0;
    std::vector<GLuint> m_renderBuffers;
    std::unique_ptr<MGLOpenGLCustomShader> m_pShader;
};

bool EffectNear(uint32_t a, uint32_t b, int nTolerance = 1) {
    for (int s = 0; s < 32; s += 8) {
        if (std::abs(int((a >> s) & 0xFF) - int((b >> s) & 0xFF)) > nTolerance) {
            return false;
        }
    }
    return true;
}

}  // namespace

// ---- assembly ----------------------------------------------------------------------------

TEST_F(EffectShaderTest, EveryMainCompilesLinksAndValidates) {
    // Every main in the program kinds and output counts it is written for
    // validates; those that no rendering test below draws are also made on
    // llvmpipe here (the others are made by their tests).
    struct Case {
        const char* pszFragment;
        const char* pszVertex;
        uint32_t nKind;
        uint32_t nFeatures;
        uint32_t nOption;
        bool bMake;
    };
    const uint32_t k3D = kShaderFeatureBase | kShaderFeatureTexture3D;
    const uint32_t kPixel = kCustomShaderKindPerPixel;
    const uint32_t kVertex = kCustomShaderKindPerVertex;
    const uint32_t kUnlit = kCustomShaderKindUnlit;
    std::vector<Case> cases = {
        {CustomShaderBlock::kMixedGround, nullptr, kVertex, k3D, 0, false},
        {CustomShaderBlock::kMixedGround, nullptr, kVertex, k3D, 2, false},
        {CustomShaderBlock::kMixedGround, nullptr, kUnlit, k3D, 6, true},
        {CustomShaderBlock::kMosaic, nullptr, kPixel, kShaderFeatureBase, 2, true},
        {CustomShaderBlock::kBumpWater, CustomShaderBlock::kWaterWaves, kPixel, kShaderFeatureBase,
         0, false},
        {CustomShaderBlock::kBumpWater, CustomShaderBlock::kWaterWaves, kPixel, kShaderFeatureBase,
         6, true},
    };
    for (const char* pszMain : {CustomShaderBlock::kRadialBlur, CustomShaderBlock::kDirectionalBlur,
                                CustomShaderBlock::kFocusBlend, CustomShaderBlock::kAnaglyph,
                                CustomShaderBlock::kInterleave, CustomShaderBlock::kDeferredLight,
                                CustomShaderBlock::kGISampler, CustomShaderBlock::kGIComposer}) {
        const bool bDrawn =
            pszMain != CustomShaderBlock::kGISampler && pszMain != CustomShaderBlock::kGIComposer;
        cases.push_back({pszMain, nullptr, kVertex, kShaderFeatureBase, 0, false});
        cases.push_back({pszMain, nullptr, kPixel, kShaderFeatureBase, 2, !bDrawn});
        cases.push_back({pszMain, nullptr, kUnlit, kShaderFeatureBase, 6, false});
    }
    qgx_test::TempDirectory folder;
    // One run for all files (each is compiled on its own); the log only on
    // failure.
    const std::string command =
        "cd '" + folder.Path().string() +
        "' && glslangValidator *.vert *.frag > validate.log 2>&1 "
        "|| { grep -v '^[0-9]*_.*\\.\\(vert\\|frag\\)$' validate.log; exit 1; }";
    int nFile = 0;
    std::map<const void*, std::string> decoded;
    for (const Case& c : cases) {
        const MGL_CUSTOM_SHADER_DEFINITION def =
            EffectDefinition(c.pszFragment, c.nKind, c.nFeatures, c.pszVertex);
        if (c.bMake) {
            MGLOpenGLCustomShader shader(m_pContext.get());
            EXPECT_EQ(m_pContext->MakeCustomShader(&shader, &def, c.nOption), 0)
                << c.pszFragment << " kind " << c.nKind << " option " << c.nOption << "\n"
                << EffectLog(shader);
            shader.ReleaseProgram();
        }
        const MGLCustomShaderSources sources(def, c.nOption, kEffectVertexInputs);
        for (uint32_t nStage : {kShaderStageVertex, kShaderStageFragment}) {
            const std::string name = std::to_string(nFile++) + "_" + c.pszFragment +
                                     (nStage == kShaderStageVertex ? ".vert" : ".frag");
            std::ofstream out(folder.Path() / name, std::ios::binary);
            for (uint32_t i = 0; i < sources.Count(nStage); ++i) {
                // Each shared block decoded once for all the files; a text
                // line belongs to this set of sources (its preamble), whose
                // storage a later set may reuse, so it is never cached.
                const SHADER_SOURCE_LINE& line = sources.Lines(nStage)[i];
                if (line.pBlock == nullptr) {
                    out << mglJoinShaderSource(&line, 1);
                    continue;
                }
                std::string& text = decoded[line.pBlock];
                if (text.empty()) {
                    text = mglJoinShaderSource(&line, 1);
                }
                out << text;
            }
        }
    }
    if (std::system("glslangValidator --version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no glslangValidator";
    }
    EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST_F(EffectShaderTest, MixedGroundNeedsTheUnlitOrPerVertexProgramWith3DTextures) {
    // The main passes a three-component offset to the 11-argument library
    // form, which only the unlit and per-vertex programs have.
    for (const auto& c :
         {std::pair<uint32_t, uint32_t>{kCustomShaderKindPerPixel,
                                        kShaderFeatureBase | kShaderFeatureTexture3D},
          {kCustomShaderKindPerVertex, kShaderFeatureBase}}) {
        const auto def = EffectDefinition(CustomShaderBlock::kMixedGround, c.first, c.second);
        MGLOpenGLCustomShader shader(m_pContext.get());
        EXPECT_EQ(m_pContext->MakeCustomShader(&shader, &def, 0), 1) << c.first;
        shader.ReleaseProgram();
    }
}

// ---- blurs and blends --------------------------------------------------------------------

TEST_F(EffectShaderTest, BlursWithOnlyTheFirstWeightGiveTheTexelTimesTheEffectAlpha) {
    MakeTarget(1);
    auto pImage = EffectImage(16, 16, [](int32_t x, int32_t y) {
        return 0xFF000000u | uint32_t(x * 16) << 16 | uint32_t(y * 16) << 8 | 0x40u;
    });
    const float weights[9] = {1, 0, 0, 0, 0, 0, 0, 0, 0};
    for (const char* pszMain :
         {CustomShaderBlock::kRadialBlur, CustomShaderBlock::kDirectionalBlur}) {
        Make(EffectDefinition(pszMain, kCustomShaderKindPerPixel));
        Clear(0, 0, 0, 0);
        ASSERT_NE(m_pShader->BindImage(pImage.get(), 0, 0, false, false), 0u);
        m_pShader->SetEffect(nullptr, 128);  // "u_fpEffectAlpha" 0.5
        Set(u"u_fpGaussianWeight", s3dShaderFloat, weights, 9);
        const float centre[2] = {8, 8};
        const float direction[2] = {1, 0};
        if (pszMain == CustomShaderBlock::kRadialBlur) {
            Set(u"u_vRadialCenter", s3dShaderVec2, centre);
            SetFloat(u"u_fpSamplingUnit", 1.0f);
            SetFloat(u"u_fpBlurScale", 1.0f);
            SetFloat(u"u_fpBlurPower", 1.0f);
        } else {
            Set(u"u_vSamplingDirection", s3dShaderVec2, direction);
        }
        Draw();
        for (int y : {0, 7, 8, 15}) {
            for (int x : {0, 8, 13}) {
                // Texel ARGB, read back as RGBA bytes with red low; halved.
                const uint32_t t = EffectTexel(*pImage, x, y);
                const uint32_t expected = ((t >> 16) & 0xFF) / 2 | (((t >> 8) & 0xFF) / 2) << 8 |
                                          ((t & 0xFF) / 2) << 16 | (((t >> 24) & 0xFF) / 2) << 24;
                EXPECT_TRUE(EffectNear(Pixel(x, y), expected))
                    << pszMain << " at " << x << "," << y << ": " << std::hex << Pixel(x, y)
                    << " against " << expected;
            }
        }
        m_pShader->ResetVertexState();
        m_pContext->UseProgram(nullptr);
        m_pShader->ReleaseProgram();
    }
}

TEST_F(EffectShaderTest, FocusBlendAtTheFocusDepthCoversNothing) {
    MakeTarget(2);
    auto pImage = EffectImage(16, 16, [](int32_t, int32_t) { return 0x80FF8040u; });
    auto pDepth = EffectImage(16, 16, [](int32_t, int32_t) { return 0xFF800000u; });
    Make(EffectDefinition(CustomShaderBlock::kFocusBlend, kCustomShaderKindPerPixel), 2);
    ASSERT_NE(m_pShader->BindImage(pImage.get(), 0, 0, false, false), 0u);
    SetImage(u"u_samplerDepth", pDepth.get());
    const float scale[2] = {1.0f / 16, 1.0f / 16};
    Set(u"u_vDepthTextureScale", s3dShaderVec2, scale);
    const float m22 = -1.0f, m23 = 2.0f;
    SetFloat(u"u_fpPersM22", m22);
    SetFloat(u"u_fpPersM23", m23);
    SetFloat(u"u_fpFocusNearRange", 1.0f);
    SetFloat(u"u_fpFocusFarRange", 4.0f);
    const float d = 128.0f / 255.0f;
    const float z = m23 / ((2.0f * d - 1.0f) - m22);
    struct {
        float rFocus;
        uint32_t nExpected;  // RGBA, red low
    } cases[] = {
        {z, 0x00000000u},           // at the focus: coverage 0
        {z - 0.5f, 0xFF4080FFu},    // behind it by 0.5 x 4: the whole layer, alpha 1
        {z + 0.125f, 0x20081020u},  // before it by 0.125 x 1: an eighth of (255, 128, 64, 255)
    };
    for (const auto& c : cases) {
        Clear(0.2f, 0.2f, 0.2f, 0.2f);
        SetFloat(u"u_fpFocusDepth", c.rFocus);
        Draw();
        EXPECT_TRUE(EffectNear(Pixel(5, 5), c.nExpected))
            << c.rFocus << ": " << std::hex << Pixel(5, 5);
        EXPECT_EQ(Pixel(5, 5, 1), 0xFF000000u);  // the second target (0, 0, 0, 1)
    }
}

// ---- stereo ----------------------------------------------------------------------------------

TEST_F(EffectShaderTest, AnaglyphMatchesTheDisplayMethod) {
    MakeTarget(1);
    auto pRight = EffectImage(16, 16, [](int32_t, int32_t) { return 0xFFFF0000u; });
    auto pLeft = EffectImage(16, 16, [](int32_t, int32_t) { return 0xFFFFFFFFu; });
    Make(EffectDefinition(CustomShaderBlock::kAnaglyph, kCustomShaderKindPerPixel));
    const float scale[2] = {1.0f / 16, 1.0f / 16};
    const float base[2] = {0, 0};
    SetFloat(u"u_fpLuminousTexture", 1.0f);
    Set(u"u_vLuminousTextureScale", s3dShaderVec2, scale);
    Set(u"u_vLuminousTextureBase", s3dShaderVec2, base);
    auto draw = [&](MGLImage* pRightImage, MGLImage* pLeftImage) {
        Clear(0, 0, 0, 0);
        ASSERT_NE(m_pShader->BindImage(pRightImage, 0, 0, false, false), 0u);
        MGLImageObject* p = pLeftImage;
        if (m_pShader->FindUniform(u"u_samplerLuminousTexture") ==
            int(m_pShader->GetUniformCount())) {
            ASSERT_EQ(m_pShader->DeclareUniform(u"u_samplerLuminousTexture", s3dShaderTexture, 1),
                      0);
        }
        ASSERT_EQ(m_pShader->SetUniform(m_pShader->FindUniform(u"u_samplerLuminousTexture"),
                                        s3dShaderTexture, &p, 1),
                  0);
        Draw();
    };
    // Red right, white left: (1.0, 0, 0.5, 1).
    draw(pRight.get(), pLeft.get());
    EXPECT_TRUE(EffectNear(Pixel(3, 3), 0xFF8000FFu)) << std::hex << Pixel(3, 3);
    // Varied views against the display method's composition, pixel by pixel:
    // the method divides in integers, so red may lie up to 2 below and blue
    // 1 below the shader's rounded values.
    auto pA = EffectImage(16, 16, [](int32_t x, int32_t y) {
        return 0xFF000000u | uint32_t((x * 37 + y * 11) & 0xFF) << 16 |
               uint32_t((x * 5 + y * 71) & 0xFF) << 8 | uint32_t((x * 91 + y * 3) & 0xFF);
    });
    auto pB = EffectImage(16, 16, [](int32_t x, int32_t y) {
        return 0xFF000000u | uint32_t((x * 13 + y * 57) & 0xFF) << 16 |
               uint32_t((x * 29 + y * 7) & 0xFF) << 8 | uint32_t((x * 3 + y * 99) & 0xFF);
    });
    draw(pA.get(), pB.get());
    MGLAnaglyphGDIDisplayMethod method;
    method.OnClientSizeChanged(nullptr, 16, 16);
    ASSERT_TRUE(method.Compose(pA.get(), pB.get()));
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            const uint32_t m = EffectTexel(method.m_imgOutput, x, y);  // ARGB
            const uint32_t s = Pixel(x, y);                            // RGBA, red low
            const int dr = int(s & 0xFF) - int((m >> 16) & 0xFF);
            const int dg = int((s >> 8) & 0xFF) - int((m >> 8) & 0xFF);
            const int db = int((s >> 16) & 0xFF) - int(m & 0xFF);
            EXPECT_TRUE(dr >= 0 && dr <= 2 && dg == 0 && db >= 0 && db <= 1)
                << x << "," << y << ": " << dr << " " << dg << " " << db;
        }
    }
}

TEST_F(EffectShaderTest, InterleaveTakesOddRowsOrColumnsFromTheRightEye) {
    MakeTarget(1);
    auto pRight = EffectImage(16, 16, [](int32_t, int32_t) { return 0xFFFF0000u; });
    auto pLeft = EffectImage(16, 16, [](int32_t, int32_t) { return 0xFF0000FFu; });
    Make(EffectDefinition(CustomShaderBlock::kInterleave, kCustomShaderKindPerPixel));
    const float scale[2] = {1.0f / 16, 1.0f / 16};
    SetFloat(u"u_fpLuminousTexture", 1.0f);
    Set(u"u_vLuminousTextureScale", s3dShaderVec2, scale);
    SetImage(u"u_samplerLuminousTexture", pLeft.get());
    ASSERT_NE(m_pShader->BindImage(pRight.get(), 0, 0, false, false), 0u);
    const uint32_t kRed = 0xFF0000FFu, kBlue = 0xFFFF0000u;
    struct {
        int32_t bVertical, bOdd;
        uint32_t at00, at10, at01;
    } cases[] = {{0, 0, kBlue, kBlue, kRed}, {1, 0, kBlue, kRed, kBlue}, {0, 1, kRed, kRed, kBlue}};
    ASSERT_EQ(m_pShader->DeclareUniform(u"u_bVertical", s3dShaderInt, 1), 0);
    ASSERT_EQ(m_pShader->DeclareUniform(u"u_bOddLine", s3dShaderInt, 1), 0);
    for (const auto& c : cases) {
        m_pShader->SetUniform(m_pShader->FindUniform(u"u_bVertical"), s3dShaderInt, &c.bVertical,
                              1);
        m_pShader->SetUniform(m_pShader->FindUniform(u"u_bOddLine"), s3dShaderInt, &c.bOdd, 1);
        Clear(0, 0, 0, 0);
        Draw();
        EXPECT_EQ(Pixel(0, 0), c.at00) << c.bVertical << c.bOdd;
        EXPECT_EQ(Pixel(1, 0), c.at10) << c.bVertical << c.bOdd;
        EXPECT_EQ(Pixel(0, 1), c.at01) << c.bVertical << c.bOdd;
    }
}

// ---- deferred light ---------------------------------------------------------------------

class DeferredLightTest : public EffectShaderTest {
protected:
    // The scene's targets: diffusion white, depth 0.5, normals toward the
    // camera, specular off; a 90-degree projection with depth from 1 to 100.
    void Prepare(GLenum nFormat) {
        MakeTarget(1, nFormat);
        m_pDiffusion = EffectImage(16, 16, [](int32_t, int32_t) { return 0xFFFFFFFFu; });
        m_pDepth = EffectImage(16, 16, [](int32_t, int32_t) { return 0xFFFF0000u; });
        m_pNormal = EffectImage(16, 16, [](int32_t, int32_t) { return 0xFF808000u; });
        m_pSpecular = EffectImage(16, 16, [](int32_t, int32_t) { return 0xFF000000u; });
        Make(EffectDefinition(CustomShaderBlock::kDeferredLight, kCustomShaderKindPerPixel));
        ASSERT_NE(m_pShader->BindImage(m_pDiffusion.get(), 0, 0, false, false), 0u);
        SetImage(u"u_samplerDepth", m_pDepth.get());
        SetImage(u"u_samplerNormal", m_pNormal.get());
        SetImage(u"u_samplerSpecular", m_pSpecular.get());
        const float n = 1.0f, f = 100.0f;
        const float rows[16] = {
            1, 0, 0, 0, 0, 1, 0, 0, 0, 0, (f + n) / (f - n), -2 * f * n / (f - n), 0, 0, 1, 0};
        Set(u"u_mat4SamplePers", s3dShaderMat4, rows);
        SetFloat(u"u_fpDiffusion", 1.0f);
        SetFloat(u"u_fpSpecular", 0.0f);
        SetFloat(u"u_fpAirRcpUnit", 1.0f);
        SetFloat(u"u_fpDLBrightness", 1.0f);
        SetFloat(u"u_fpDLAttenuationPower", 0.0f);
        SetFloat(u"u_fpDLAngle", 0.99f);
        SetFloat(u"u_fpDLGradation", 0.001f);
        const float colour[3] = {0.5f, 0.5f, 0.5f};
        Set(u"u_vDLColor", s3dShaderVec3, colour);
    }
    void SetLight(int32_t nType, const float* pPosition, const float* pDirection, float rScatter) {
        if (m_pShader->FindUniform(u"u_typeDLighting") == int(m_pShader->GetUniformCount())) {
            ASSERT_EQ(m_pShader->DeclareUniform(u"u_typeDLighting", s3dShaderInt, 1), 0);
            ASSERT_EQ(m_pShader->DeclareUniform(u"u_vDLPosition", s3dShaderVec3, 1), 0);
            ASSERT_EQ(m_pShader->DeclareUniform(u"u_vDLDirection", s3dShaderVec3, 1), 0);
            ASSERT_EQ(m_pShader->DeclareUniform(u"u_fpAirScattering", s3dShaderFloat, 1), 0);
        }
        m_pShader->SetUniform(m_pShader->FindUniform(u"u_typeDLighting"), s3dShaderInt, &nType, 1);
        m_pShader->SetUniform(m_pShader->FindUniform(u"u_vDLPosition"), s3dShaderVec3, pPosition,
                              1);
        m_pShader->SetUniform(m_pShader->FindUniform(u"u_vDLDirection"), s3dShaderVec3, pDirection,
                              1);
        m_pShader->SetUniform(m_pShader->FindUniform(u"u_fpAirScattering"), s3dShaderFloat,
                              &rScatter, 1);
    }

    std::unique_ptr<MGLImage> m_pDiffusion, m_pDepth, m_pNormal, m_pSpecular;
};

TEST_F(DeferredLightTest, ASpotWithoutScatteringDiscardsOutsideItsCone) {
    Prepare(GL_RGBA8);
    const float eye[3] = {0, 0, 0};
    const float forward[3] = {0, 0, 1};
    SetLight(6, eye, forward, 0.0f);
    Clear(0.2f, 0.2f, 0.2f, 0.2f);
    Draw();
    // The corners lie 45 degrees off the axis: kept as cleared. The middle
    // is lit (alpha 0: added by premultiplied blending).
    const uint32_t kCleared = 0x33333333u;
    EXPECT_EQ(Pixel(0, 0), kCleared);
    EXPECT_EQ(Pixel(15, 15), kCleared);
    const uint32_t middle = Pixel(8, 8);
    EXPECT_EQ(middle >> 24, 0u);
    EXPECT_TRUE(EffectNear(middle & 0xFFFFFF, 0x808080u, 2)) << std::hex << middle;
    // With scattering nothing is discarded.
    SetLight(6, eye, forward, 0.5f);
    Clear(0.2f, 0.2f, 0.2f, 0.2f);
    Draw();
    EXPECT_EQ(Pixel(0, 0) >> 24, 0u);
}

TEST_F(DeferredLightTest, GlowOfALightOnTheViewRayStaysFinite) {
    Prepare(GL_RGBA32F);
    // A point light on the view ray of pixel (8, 8), whose centre lies at
    // (0.0625, 0.0625) in the view: the ray passes through the light, and
    // the glow terms divide by the light's distance from it. That distance
    // is held at 0.00001 (times the unit), so the glow is at most 2 / 0.00001.
    const float light[3] = {0.03125f, 0.03125f, 0.5f};
    const float forward[3] = {0, 0, 1};
    const float rScatter = 0.01f;
    SetLight(4, light, forward, rScatter);
    Clear(0, 0, 0, 0);
    Draw();
    const std::vector<float> v = FloatPixel(8, 8);
    for (float c : v) {
        EXPECT_TRUE(std::isfinite(c));
    }
    EXPECT_GT(v[0], 0.0f);
    EXPECT_LE(v[0], 0.5f * rScatter * 2.0f / 0.00001f + 1.0f);
    // A pixel whose ray passes by the light glows less.
    EXPECT_LT(FloatPixel(2, 2)[0], v[0]);
}

// ---- water --------------------------------------------------------------------------------

// The custom vertex main replaces the default one: a wave of phase pi/2
// lifts the surface along its normal by the amplitude; still water stays.
TEST_F(EffectShaderTest, WaterWavesMoveTheSurfaceAlongItsNormal) {
    MakeTarget(1);
    // Any fragment main does: the anaglyph's writes alpha 1 wherever it
    // draws (and spares the lighting of bump water a compile).
    Make(EffectDefinition(CustomShaderBlock::kAnaglyph, kCustomShaderKindPerPixel,
                          kShaderFeatureBase, CustomShaderBlock::kWaterWaves));
    // The left half of the view, its normals along +x.
    const S3DFloatVector4 quad[4] = {
        {-1, -1, 0.5f, 0}, {0, -1, 0.5f, 0}, {-1, 1, 0.5f, 0}, {0, 1, 0.5f, 0}};
    const S3DFloatVector4 normals[4] = {{1, 0, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 0}};
    const float axisX[3] = {1, 0, 0}, axisY[3] = {0, 1, 0};
    Set(u"u_vWaterAxisX", s3dShaderVec3, axisX);
    Set(u"u_vWaterAxisY", s3dShaderVec3, axisY);
    const float directions[8] = {1, 0, 0, 1, 1, 0, 0, 1};
    Set(u"u_vDirection", s3dShaderVec2, directions, 4);
    const float zero[4] = {0, 0, 0, 0};
    Set(u"u_vFrequency", s3dShaderVec4, zero);
    const float time[4] = {1.5707964f, 0, 0, 0};
    Set(u"u_vTime", s3dShaderVec4, time);
    ASSERT_EQ(m_pShader->DeclareUniform(u"u_vAmplitude", s3dShaderVec4, 1), 0);
    struct {
        float rAmplitude;
        bool b2, b10, b12;  // covered at x = 2, 10, 12
    } cases[] = {{0.0f, true, false, false}, {0.5f, false, true, false}};
    for (const auto& c : cases) {
        const float amplitude[4] = {c.rAmplitude, 0, 0, 0};
        m_pShader->SetUniform(m_pShader->FindUniform(u"u_vAmplitude"), s3dShaderVec4, amplitude, 1);
        Clear(0, 0, 0, 0);
        m_pShader->BeginDrawing();
        g_mglgl.glDisable(GL_BLEND);
        g_mglgl.glDisable(GL_DEPTH_TEST);
        ASSERT_EQ(m_pShader->DrawPrimitiveList(0, 4, 6, 4, quad, normals, kEffectQuadUV, nullptr,
                                               kEffectQuadIndices),
                  0);
        const bool covered[3] = {Pixel(2, 8) != 0, Pixel(10, 8) != 0, Pixel(12, 8) != 0};
        EXPECT_EQ(covered[0], c.b2) << c.rAmplitude;
        EXPECT_EQ(covered[1], c.b10) << c.rAmplitude;
        EXPECT_EQ(covered[2], c.b12) << c.rAmplitude;
    }
}

// ---- mixed ground ------------------------------------------------------------------------

class MixedGroundTest : public EffectShaderTest {
protected:
    void MakeMixedGround(uint32_t nTargets) {
        MGL_CUSTOM_SHADER_DEFINITION def;
        mglInitMixedGroundDefinition(&def);
        m_pMixed = std::make_unique<MGLOpenGLMixedGroundShader>(m_pContext.get());
        ASSERT_EQ(m_pContext->MakeCustomShader(m_pMixed.get(), &def, nTargets), 0)
            << EffectLog(*m_pMixed);
        ASSERT_EQ(m_pMixed->BeginUse(), 0);
        // The mix map and density are the shader's own; no ground layer is
        // needed for the colours below (no material texture).
        m_pMixImage = EffectImage(16, 16, [](int32_t, int32_t) { return 0xFF800000u; });
        ASSERT_EQ(m_pMixed->SetMixTexture(m_pMixImage.get()), 0);
        ASSERT_EQ(m_pMixed->SetMixDensity(1.0f, 1.0f), 0);
    }
    void TearDown() override {
        if (m_pMixed != nullptr) {
            m_pMixed->ResetVertexState();
            m_pContext->UseProgram(nullptr);
            m_pMixed->ReleaseProgram();
            m_pMixed.reset();
        }
        EffectShaderTest::TearDown();
    }
    // The adder the effect colour gives an untextured draw whose vertex
    // multiplier is white: its alpha is 0, so the colour alone decides.
    void DrawWithAdder(float r, float g, float b, bool bOpaque = false) {
        g_mglgl.glUniform3f(m_pMixed->GetUniformLocation(uni_u_vEffectAddColor), r, g, b);
        m_pMixed->BeginDrawing();
        g_mglgl.glDisable(GL_BLEND);
        g_mglgl.glDisable(GL_DEPTH_TEST);
        const S3DFloatVector4 normals[4] = {
            {0, 0, -1, 0}, {0, 0, -1, 0}, {0, 0, -1, 0}, {0, 0, -1, 0}};
        // A black vertex multiplier lets nothing through: alpha 1.
        S3DColorTransform black[4];
        for (S3DColorTransform& c : black) {
            c.m_rgbMul = 0xFF000000u;
        }
        ASSERT_EQ(m_pMixed->DrawPrimitiveList(0, 4, 6, 4, kEffectQuad, normals, kEffectQuadUV,
                                              bOpaque ? black : nullptr, kEffectQuadIndices),
                  0);
        ASSERT_EQ(g_mglgl.glGetError(), GLenum(GL_NO_ERROR));
    }

    std::unique_ptr<MGLOpenGLMixedGroundShader> m_pMixed;
    std::unique_ptr<MGLImage> m_pMixImage;
};

TEST_F(MixedGroundTest, TwoOutputsAgainstSixAndTheDiscardRule) {
    using GetResourceIndexProc = GLuint (*)(GLuint, GLenum, const GLchar*);
    using GetResourceProc =
        void (*)(GLuint, GLenum, GLuint, GLsizei, const GLenum*, GLsizei, GLsizei*, GLint*);
    auto getIndex = reinterpret_cast<GetResourceIndexProc>(
        Platform::GetGLProcAddress("glGetProgramResourceIndex"));
    auto getResource =
        reinterpret_cast<GetResourceProc>(Platform::GetGLProcAddress("glGetProgramResourceiv"));
    for (uint32_t nTargets : {2u, 6u}) {
        MakeTarget(6, GL_RGBA32F);
        MakeMixedGround(nTargets);
        // The output array has as many colours as asked for.
        if (getIndex != nullptr && getResource != nullptr) {
            const GLuint n = getIndex(m_pMixed->GetProgram(), GL_PROGRAM_OUTPUT, "fr_FragData");
            const GLenum property = GL_ARRAY_SIZE;
            GLint nSize = 0;
            getResource(m_pMixed->GetProgram(), GL_PROGRAM_OUTPUT, n, 1, &property, 1, nullptr,
                        &nSize);
            EXPECT_EQ(nSize, GLint(nTargets));
        }
        Clear(0.2f, 0.2f, 0.2f, 0.2f);
        DrawWithAdder(0.5f, 0.25f, 0.0f, true);
        // Colour, and emission (alpha 1 in the per-vertex program).
        EXPECT_TRUE(EffectNear(Pixel(8, 8, 0), 0xFF004080u)) << std::hex << Pixel(8, 8, 0);
        EXPECT_EQ(Pixel(8, 8, 1), 0xFF000000u);
        if (nTargets == 6) {
            // The normal (0, 0, -1) as (0.5, 0.5, 0); diffusion, ambient and
            // specular are 0 without lighting in the fragment stage.
            EXPECT_TRUE(EffectNear(Pixel(8, 8, 2), 0xFF008080u)) << std::hex << Pixel(8, 8, 2);
            for (int t = 3; t < 6; ++t) {
                EXPECT_EQ(Pixel(8, 8, t), 0xFF000000u) << t;
            }
        }
        if (nTargets == 6) {
            // The registry's declarations: the mix map on unit 2; the stock
            // program has no ground sampler (the ground is the material's 3D
            // texture).
            EXPECT_EQ(uint32_t(m_pMixed->m_nGroundIndex), m_pMixed->GetUniformCount());
            EXPECT_EQ(m_pMixed->SetGroundTexture(m_pMixImage.get()), 1);
            // A colour whose channels and alpha sum to 1/128 is drawn; a
            // little less is discarded.
            for (const auto& c : {std::pair<float, bool>{0.0078125f, true}, {0.0078124f, false}}) {
                Clear(0.5f, 0.5f, 0.5f, 0.5f);
                DrawWithAdder(c.first, 0.0f, 0.0f);
                const std::vector<float> v = FloatPixel(8, 8);
                if (c.second) {
                    EXPECT_EQ(v, (std::vector<float>{0.0078125f, 0, 0, 0}));
                } else {
                    EXPECT_EQ(v, (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f}));
                }
            }
        }
        m_pMixed->ResetVertexState();
        m_pContext->UseProgram(nullptr);
        m_pMixed->ReleaseProgram();
        m_pMixed.reset();
    }
}
