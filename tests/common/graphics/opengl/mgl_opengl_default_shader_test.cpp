// The default program's processor side on llvmpipe: names, stored
// parameters, the cached-state record, lights, shadow maps, effects and
// outlines, materials and texture units, and the draws of client arrays and
// vertex buffers, read back through glGetUniform, GL state and pixels.
#include "common/graphics/opengl/mgl_opengl_default_shader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/image/mgl_image.h"
#include "common/graphics/opengl/s3d_shader_binary.h"
#include "default_shader_sources.h"
#include "platform/gl/gl_context.h"
#include "support/opengl_test_context.h"

using namespace MirelGL;
using qgx_test::GLCallCounter;

namespace {

// Pixels are 2 / 16 = 0.125 wide in view coordinates, so the pixel (8, 8) that many tests read has
// its centre at 0.0625, just right of and above the middle.
constexpr int kShaderTestSize = 16;

using GetUniformfv = void (*)(GLuint, GLint, GLfloat*);
using GetUniformiv = void (*)(GLuint, GLint, GLint*);

// glVertexAttribPointer calls recorded (location and pointer) and handed on.
struct AttribRecord {
    // The record is static because the entry points are plain function pointers: the replacement
    // can carry no object of its own. It is therefore shared by all recorders, and a new one
    // empties it.
    static inline std::vector<std::pair<GLuint, const void*>> calls;
    static inline MGLOpenGLEntryPoints real;
};

class AttribRecorder {
public:
    // The whole table is copied, both to put it back later and to give the replacement the real
    // function to call.
    AttribRecorder() : m_saved(g_mglgl) {
        AttribRecord::real = g_mglgl;
        AttribRecord::calls.clear();
        // The lambda captures nothing, which is what lets it turn into a function pointer. It
        // notes the call and then makes it, so drawing works as usual while recorded.
        g_mglgl.glVertexAttribPointer = [](GLuint i, GLint n, GLenum t, GLboolean b, GLsizei s,
                                           const void* p) {
            AttribRecord::calls.emplace_back(i, p);
            AttribRecord::real.glVertexAttribPointer(i, n, t, b, s, p);
        };
    }
    // Puts back the entire table, so a change made to any other entry during the recorder's life
    // is undone as well. Overlapping recorders have to end in the reverse order of their making.
    ~AttribRecorder() { g_mglgl = m_saved; }
    // A copy would write the saved table back a second time, at a moment of its own.
    AttribRecorder(const AttribRecorder&) = delete;
    AttribRecorder& operator=(const AttribRecorder&) = delete;

    // Gives the pointer of the last call for the location, the one a draw would use, and null if
    // there was none. Location -1 matches nothing, since recorded locations come from unsigned
    // values that GL accepted.
    static const void* PointerOf(GLint nLocation) {
        const void* p = nullptr;
        for (const auto& c : AttribRecord::calls) {
            if (GLint(c.first) == nLocation) {
                p = c.second;
            }
        }
        return p;
    }

private:
    MGLOpenGLEntryPoints m_saved;
};

const float kShaderIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// Two triangles over the whole view at depth 0.5.
const S3DFloatVector4 kQuad[4] = {
    {-1, -1, 0.5f, 0}, {1, -1, 0.5f, 0}, {-1, 1, 0.5f, 0}, {1, 1, 0.5f, 0}};
// Both triangles run counter-clockwise, so GL's default rule takes them both as front faces and
// culling treats the quad as one.
const uint32_t kQuadIndices[6] = {0, 1, 2, 2, 1, 3};

class DefaultShaderTest : public qgx_test::OpenGLContextTest {
protected:
    // The base may leave the context null. The fixture then makes nothing, and TearDown tests each
    // handle before it releases it.
    void SetUp() override {
        OpenGLContextTest::SetUp();
        if (m_pContext == nullptr) {
            return;
        }
        // The two readers are fetched by name. Through them the tests see what the program object
        // really holds, not what the shader class believes it sent.
        m_getf = reinterpret_cast<GetUniformfv>(Platform::GetGLProcAddress("glGetUniformfv"));
        m_geti = reinterpret_cast<GetUniformiv>(Platform::GetGLProcAddress("glGetUniformiv"));
        ASSERT_NE(m_getf, nullptr);
        // A 16 x 16 colour and depth target.
        g_mglgl.glGenFramebuffers(1, &m_nFrameBuffer);
        g_mglgl.glBindFramebuffer(GL_FRAMEBUFFER, m_nFrameBuffer);
        g_mglgl.glGenRenderbuffers(2, m_renderBuffers);
        g_mglgl.glBindRenderbuffer(GL_RENDERBUFFER, m_renderBuffers[0]);
        g_mglgl.glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, kShaderTestSize, kShaderTestSize);
        g_mglgl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER,
                                          m_renderBuffers[0]);
        g_mglgl.glBindRenderbuffer(GL_RENDERBUFFER, m_renderBuffers[1]);
        g_mglgl.glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, kShaderTestSize,
                                      kShaderTestSize);
        g_mglgl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER,
                                          m_renderBuffers[1]);
        ASSERT_EQ(g_mglgl.glCheckFramebufferStatus(GL_FRAMEBUFFER),
                  GLenum(GL_FRAMEBUFFER_COMPLETE));
        // The viewport matches the target, so view coordinates -1 to 1 cover exactly its 16 x 16
        // pixels.
        g_mglgl.glViewport(0, 0, kShaderTestSize, kShaderTestSize);
        m_pShader = std::make_unique<MGLOpenGLDefaultShader>(m_pContext.get());
    }
    // Everything here needs the current GL context, so the shader goes first, then the frame
    // buffer, and the base, which ends the context, comes last.
    void TearDown() override {
        if (m_pShader != nullptr) {
            m_pShader->ResetVertexState();
            m_pShader->ReleaseProgram();
            m_pShader.reset();
        }
        if (m_nFrameBuffer != 0) {
            // Binds the default frame buffer before the test's own is deleted, so the deleted one
            // is no longer the target.
            g_mglgl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
            g_mglgl.glDeleteFramebuffers(1, &m_nFrameBuffer);
            g_mglgl.glDeleteRenderbuffers(2, m_renderBuffers);
        }
        OpenGLContextTest::TearDown();
    }

    // Builds the full program (bones and instances, or morph targets) or
    // the sparse one, and makes it current.
    enum class Sources { bones, morphing, sparse };
    void Build(Sources sources = Sources::bones) {
        if (sources != Sources::sparse) {
            // The version line stands first, as GLSL allows no other code before it. The second
            // part decides between the morph and the bone attributes, and the three body parts are
            // common to both.
            MirelGL::SHADER_SOURCE_LINE vertex[5] = {{"#version 130\n", nullptr, 0},
                                                     sources == Sources::morphing
                                                         ? qgx_test::kFullDefaultVertexMorphing
                                                         : qgx_test::kFullDefaultVertexBones,
                                                     qgx_test::kFullDefaultVertexBody[0],
                                                     qgx_test::kFullDefaultVertexBody[1],
                                                     qgx_test::kFullDefaultVertexBody[2]};
            ASSERT_EQ(m_pShader->BuildProgram(vertex, 5, nullptr, 0, qgx_test::kFullDefaultFragment,
                                              5, nullptr),
                      0)
                << [&] {
                       // Copies the build log into a narrow string that gtest can print. The
                       // lambda is streamed into the assertion, so it runs when the build has
                       // failed and not otherwise.
                       std::string text;
                       const SSystem::SString& log = m_pShader->GetInfoLog();
                       for (uint32_t i = 0; i < log.GetLength(); ++i) {
                           text += char(log.GetBuffer()[i]);
                       }
                       return text;
                   }();
        } else {
            ASSERT_EQ(m_pShader->BuildProgram(qgx_test::kSparseDefaultVertex, 1, nullptr, 0,
                                              qgx_test::kSparseDefaultFragment, 1, nullptr),
                      0);
        }
        // ResolveNames finds the locations, and BeginUse then makes the program current and gives
        // its uniforms their starting values. A test may therefore read defaults straight after
        // Build.
        m_pShader->ResolveNames();
        ASSERT_EQ(m_pShader->BeginUse(), 0);
    }

    float F(uint32_t nUniform, int nElement = 0) {
        // GL writes the whole uniform whatever the caller wants of it, so there is room for a 4 x
        // 4 matrix although one float is returned.
        GLfloat v[16] = {};
        const GLint nLocation = m_pShader->GetUniformLocation(nUniform);
        EXPECT_GE(nLocation, 0) << g_mglDefaultShaderUniformNames[nUniform];
        // An array element is reached by adding its index to the location of the first. Reading
        // goes by program name, so the program need not be the current one.
        m_getf(m_pShader->GetProgram(), nLocation + nElement, v);
        return v[0];
    }
    std::vector<float> V(uint32_t nUniform, int nCount) {
        // The buffer holds 16 values, so nCount must not exceed that. For an array uniform the
        // first element is returned.
        GLfloat v[16] = {};
        m_getf(m_pShader->GetProgram(), m_pShader->GetUniformLocation(nUniform), v);
        return std::vector<float>(v, v + nCount);
    }
    int I(uint32_t nUniform, int nElement = 0) {
        // Boolean uniforms are read through this as well, as 0 or 1, and samplers as their unit
        // number.
        GLint v[4] = {};
        const GLint nLocation = m_pShader->GetUniformLocation(nUniform);
        EXPECT_GE(nLocation, 0) << g_mglDefaultShaderUniformNames[nUniform];
        m_geti(m_pShader->GetProgram(), nLocation + nElement, v);
        return v[0];
    }
    // 0xAABBGGRR as read (red in the low byte).
    uint32_t Pixel(int x, int y) {
        uint32_t n = 0;
        // Coordinates count from the lower left corner, as GL has them.
        g_mglgl.glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, &n);
        return n;
    }
    void Clear() {
        g_mglgl.glClearColor(0, 0, 0, 0);
        // glClear obeys the depth mask, and a material without depth writes leaves it off, so it
        // is switched on or the old depths would stay. That goes past the context's record of the
        // depth mode, which is why the record is reset below.
        g_mglgl.glDepthMask(GL_TRUE);
        g_mglgl.glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        m_pContext->m_nDepthMode = 0;
    }
    GLint GetInteger(GLenum nName) {
        // Room for one value, so this suits names for which GL returns a single integer.
        GLint n = 0;
        g_mglgl.glGetIntegerv(nName, &n);
        return n;
    }

    GetUniformfv m_getf = nullptr;
    GetUniformiv m_geti = nullptr;
    GLuint m_nFrameBuffer = 0;
    GLuint m_renderBuffers[2] = {};
    std::unique_ptr<MGLOpenGLDefaultShader> m_pShader;
};

S3DLightEntry ShaderLight(uint8_t nKind, uint32_t rgb) {
    S3DLightEntry e;
    e.nKind = nKind;
    e.rgbColor = rgb;
    e.rStrength = 1.0f;
    // The length 2 is deliberate: a light test expects the direction to arrive with length 1.
    e.vDirection[2] = 2.0f;
    return e;
}

// An image of one colour (0xAARRGGBB), with or without alpha.
std::unique_ptr<MGLImage> ShaderImage(int32_t w, int32_t h, uint32_t argb, bool bAlpha) {
    auto p = std::make_unique<MGLImage>();
    EXPECT_EQ(p->CreateImage(w, h, bAlpha ? formatARGB : formatRGB, 32, 0, 1, 0), 0);
    MGLImageBufferInfo info;
    // The pixels are reached through the lock, and each row starts a pitch further on, which need
    // not be the width times four bytes.
    auto* pBytes = static_cast<uint8_t*>(p->LockBuffer(&info, lockWrite, nullptr));
    // A failed lock gives a null pointer, and the loop then writes nothing.
    for (int32_t y = 0; pBytes != nullptr && y < h; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(pBytes + int64_t(y) * info.pitchLine);
        for (int32_t x = 0; x < w; ++x) {
            row[x] = argb;
        }
    }
    p->UnlockBuffer(lockWrite);
    return p;
}

}  // namespace

// ---- names and parameters ----------------------------------------------------------------

TEST(DefaultShaderNames, TablesHoldEveryNameOnce) {
    // Spot checks tie names to their enumerators, so an entry added to just one of the two lists
    // shows as a shift.
    EXPECT_STREQ(g_mglDefaultShaderAttributeNames[attr_a_vVertexPosition], "a_vVertexPosition");
    EXPECT_STREQ(g_mglDefaultShaderAttributeNames[attr_a_vInstancingAddColor],
                 "a_vInstancingAddColor");
    EXPECT_STREQ(g_mglDefaultShaderUniformNames[uni_u_mat4PerspectiveView],
                 "u_mat4PerspectiveView");
    EXPECT_STREQ(g_mglDefaultShaderUniformNames[uni_u_fpEffectAlpha], "u_fpEffectAlpha");
    EXPECT_STREQ(g_mglDefaultShaderUniformNames[uni_u_mat3EnvironmentMapping],
                 "u_mat3EnvironmentMapping");
    // Compares every pair. Two entries with the same name would get the same location, and one of
    // the enumerators would then stand for the wrong uniform.
    for (uint32_t i = 0; i < kShaderUniformCount; ++i) {
        for (uint32_t j = i + 1; j < kShaderUniformCount; ++j) {
            EXPECT_STRNE(g_mglDefaultShaderUniformNames[i], g_mglDefaultShaderUniformNames[j]);
        }
    }
}

TEST(DefaultShaderNames, TextureUnitSequenceSkipsTheShadowUnits) {
    // The units run 2, 3, 5, 6 and so on: 4 is left out, and so are 0, which the material texture
    // uses, and 1, which the first shadow map uses. From position 2 on the unit is the position
    // plus 3, so position 15 gives 18.
    const uint32_t expected[] = {2, 3, 5, 6, 7, 8, 18};
    const uint32_t positions[] = {0, 1, 2, 3, 4, 5, 15};
    for (size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(mglDefaultShaderSequenceUnit(positions[i]), expected[i]);
    }
}

TEST(DefaultShaderFeatures, DefinitionWordAndLimitsFromTheSettings) {
    // The settings are global, so they are saved here and put back at the end for the tests that
    // follow.
    const MGLOpenGLSettings saved = g_mglglSettings;
    struct Case {
        void (*change)(MGLOpenGLSettings&);
        uint32_t nWord, nBone, nLight, nShadow;
    };
    // Each row changes the default settings and gives the word and limits that follow. Turning the
    // environment mapping off adds 0x1000 to 0xF01, raising the light limit to 8 takes 0x400 away,
    // and the last row gathers the bits of seven settings switched off together, with changed
    // limits.
    const Case cases[] = {
        {[](MGLOpenGLSettings&) {}, 0xF01, 12, 2, 1},
        {[](MGLOpenGLSettings& s) { s.bEnvMapping = false; }, 0x1F01, 12, 2, 1},
        {[](MGLOpenGLSettings& s) { s.nLimitLight = 8; }, 0xB01, 12, 8, 1},
        {[](MGLOpenGLSettings& s) {
             s.bEnvCubeMapping = s.bEnvSphereMapping = s.bEnvViewportMapping = false;
             s.bEnvRefraction = s.bNormalMapping = s.bHeightMapping = s.bSpecularMapping = false;
             s.nLimitBone = 4;
             s.nLimitShadowMap = 2;
         },
         0xF01 | 0x4000 | 0x8000 | 0x10000 | 0x2000 | 2 | 8 | 0x10, 4, 2, 2},
    };
    for (const Case& c : cases) {
        // Every case starts from fresh defaults, so the changes of the row before do not add up.
        g_mglglSettings = MGLOpenGLSettings();
        c.change(g_mglglSettings);
        uint32_t words[17] = {};
        // A marker in the word between those filled in: the function has to leave it as it finds
        // it.
        words[4] = 0x55;
        MGLOpenGLDefaultShader::FillDefaultFeatureSwitches(words);
        EXPECT_EQ(words[3], c.nWord);
        EXPECT_EQ(words[5], c.nBone);
        EXPECT_EQ(words[6], c.nLight);
        EXPECT_EQ(words[7], c.nShadow);
        EXPECT_EQ(words[4], 0x55u);
    }
    g_mglglSettings = saved;
}

TEST(DefaultShaderFeatures, ProgramVariantPerShadingFlag) {
    struct Case {
        uint64_t nFlag;
        bool bGouraud, bPhong;
        int nExpected;
    };
    // When the wanted program is missing the other shading program stands in: 0x4 asks for 2 and
    // falls back to 1, while 0x2 asks for 1 and goes up to 2. With neither present, or no flag
    // set, the answer is 0. For 0x6, with both flags, the higher one wins.
    const Case cases[] = {
        {0x4, true, true, 2},   {0x8, true, true, 2}, {0x4, true, false, 1},
        {0x4, false, false, 0}, {0x2, true, true, 1}, {0x2, false, true, 2},
        {0x2, false, false, 0}, {0x0, true, true, 0}, {0x6, true, true, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MGLOpenGLDefaultShader::SelectProgramVariant(c.nFlag, c.bGouraud, c.bPhong),
                  c.nExpected)
            << c.nFlag << c.bGouraud << c.bPhong;
    }
}

TEST_F(DefaultShaderTest, FullSourcesResolveEveryName) {
    // The morph attributes in one variant, the bone and instance attributes
    // in the other.
    Build(Sources::morphing);
    // The loop ends at the first bone weight: the attributes before it, the morph ones among them,
    // are in this variant, and the bone weight is checked to be absent just after.
    for (uint32_t a = 0; a < attr_a_vVertexBoneWeight0; ++a) {
        EXPECT_GE(m_pShader->GetAttributeLocation(a), 0) << g_mglDefaultShaderAttributeNames[a];
    }
    EXPECT_EQ(m_pShader->GetAttributeLocation(attr_a_vVertexBoneWeight0), -1);
    // The first program is given up before the same shader object builds the second.
    m_pShader->ReleaseProgram();
    Build(Sources::bones);
    // Calling it again is harmless and returns the number of uniforms found, which must be all of
    // them for this source.
    EXPECT_EQ(m_pShader->ResolveNames(), kShaderUniformCount);
    for (uint32_t a = 0; a < kShaderAttributeCount; ++a) {
        const bool bMorph = a >= attr_a_vMorphPosition && a <= attr_a_vMorphAddColor;
        // One comparison covers both directions: an attribute has a location exactly when it is
        // not one of the morph range.
        EXPECT_EQ(m_pShader->GetAttributeLocation(a) >= 0, !bMorph)
            << g_mglDefaultShaderAttributeNames[a];
    }
    for (uint32_t u = 0; u < kShaderUniformCount; ++u) {
        EXPECT_GE(m_pShader->GetUniformLocation(u), 0) << g_mglDefaultShaderUniformNames[u];
    }
    // BeginUse's defaults.
    EXPECT_FLOAT_EQ(F(uni_u_fMaterialDiffusion), 1.0f);
    EXPECT_FLOAT_EQ(F(uni_u_fMaterialRimDeepness), 0.1f);
    // -1 means that no light slot has a shadow map. 0 would not do as the neutral value, as it is
    // the first slot.
    EXPECT_EQ(I(uni_u_iEnableShadowmap), -1);
    EXPECT_EQ(I(uni_u_iEnableShadowmap2), -1);
    EXPECT_EQ(V(uni_u_vLightAmbientColorMul, 3), (std::vector<float>{1, 1, 1}));
    EXPECT_EQ(V(uni_u_mat3BoneRotation, 9), (std::vector<float>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
    EXPECT_FLOAT_EQ(F(uni_u_fpInverseNormal), 1.0f);
}

TEST_F(DefaultShaderTest, SourcesThatOmitNamesStillDraw) {
    Build(Sources::sparse);
    // -1 is GL's answer for a name the program does not use, and GL ignores uniform calls with
    // that location. That is what lets the calls below go through without an error.
    EXPECT_EQ(m_pShader->GetUniformLocation(uni_u_fpEffectAlpha), -1);
    EXPECT_GE(m_pShader->GetUniformLocation(uni_u_vMaterialMulColor), 0);
    EXPECT_EQ(m_pShader->GetAttributeLocation(attr_a_vVertexNormal), -1);
    Clear();
    S3DSurfaceAttribute surface;
    surface.rgbColorMul = 0x00FF00;
    S3DMaterial material(surface);
    m_pShader->SetEffect(nullptr, 128);  // a uniform the program lacks
    m_pShader->BindMaterial(&material, false);
    EXPECT_EQ(
        m_pShader->DrawPrimitiveList(0, 4, 6, 4, kQuad, nullptr, nullptr, nullptr, kQuadIndices),
        0);
    // Read back with red in the low byte, so opaque green is 0xFF00FF00 in either byte order.
    EXPECT_EQ(Pixel(8, 8), 0xFF00FF00u);
    EXPECT_EQ(g_mglgl.glGetError(), GLenum(GL_NO_ERROR));
}

TEST_F(DefaultShaderTest, StoredParametersAndTheirDefaults) {
    Build();
    if (!m_pShader->IsBinaryPresent()) {
        GTEST_SKIP() << "no program binaries";
    }
    // The arguments are, in order, the light, bone and shadow map limits and the morphing and
    // instancing switches, as the stored names below show. They must be set before the binary is
    // stored.
    m_pShader->SetBuildParameters(5, 12, 1, false, true);
    S3DShaderBinary binary;
    ASSERT_EQ(m_pShader->StoreProgramBinary(&binary), 0);
    struct Stored {
        const char16_t* pwszName;
        int64_t nValue;
    };
    for (const Stored& s :
         {Stored{u"max_light", 5}, Stored{u"max_bone", 12}, Stored{u"shadowmapping", 1},
          Stored{u"morphing", 0}, Stored{u"instancing", 1}}) {
        // Starts at a value none of the parameters has, so one that was not written cannot pass.
        int64_t n = -1;
        EXPECT_TRUE(binary.GetParameter(s.pwszName, &n));
        EXPECT_EQ(n, s.nValue);
    }
    // Loaded as stored; then without "max_light", "morphing" and
    // "instancing": 8 and both switches on.
    MGLOpenGLDefaultShader loaded(m_pContext.get());
    // The second shader is made from the binary alone. Its limits and switches come from the
    // stored parameters, and its names are resolved by the load, since no ResolveNames call is
    // made here.
    ASSERT_EQ(loaded.LoadProgramBinary(&binary, nullptr), 0);
    EXPECT_EQ(loaded.GetMaxLight(), 5u);
    EXPECT_EQ(loaded.GetMaxBone(), 12u);
    EXPECT_FALSE(loaded.IsMorphing());
    EXPECT_TRUE(loaded.IsInstancing());
    EXPECT_GE(loaded.GetUniformLocation(uni_u_fpEffectAlpha), 0);
    loaded.ReleaseProgram();
    // These three imitate a binary that does not carry them. The bone and shadow map limits stay
    // in, so the defaults checked below belong to the erased ones.
    binary.m_parameters.erase(u"max_light");
    binary.m_parameters.erase(u"morphing");
    binary.m_parameters.erase(u"instancing");
    MGLOpenGLDefaultShader defaults(m_pContext.get());
    ASSERT_EQ(defaults.LoadProgramBinary(&binary, nullptr), 0);
    EXPECT_EQ(defaults.GetMaxLight(), 8u);
    EXPECT_TRUE(defaults.IsMorphing());
    EXPECT_TRUE(defaults.IsInstancing());
    defaults.ReleaseProgram();
}

TEST_F(DefaultShaderTest, BeginUseWithoutProgramFails) {
    // A shader that has not been built reports 1 here and does not make anything current.
    EXPECT_EQ(m_pShader->BeginUse(), 1);
}

// ---- the cached-state record ------------------------------------------------------------------

TEST_F(DefaultShaderTest, TheSameMaterialTwiceMakesNoCall) {
    Build();
    S3DSurfaceAttribute surface;
    surface.nFlags = s3dSurfaceGouraudShading | s3dSurfaceSingleSide;
    surface.rgbColorMul = 0x804020;
    surface.nSpecularSize = 8;
    S3DMaterial material(surface);
    uint64_t nFirst = 0;
    {
        // The counter counts GL calls during its lifetime, so each measured bind has a block of
        // its own.
        GLCallCounter counter;
        m_pShader->BindMaterial(&material, false);
        nFirst = counter.Calls();
        EXPECT_GT(nFirst, 0u);
    }
    {
        GLCallCounter counter;
        m_pShader->BindMaterial(&material, false);
        // The shader compares the material with what it sent last and finds nothing to do, so not
        // a single GL call is made.
        EXPECT_EQ(counter.Calls(), 0u);
    }
    // A material of other values sends only what differs.
    S3DSurfaceAttribute other = surface;
    // With one field changed, the bind must send less than the first one did. That the change did
    // arrive is checked separately: 100 is sent as 100 / 256.
    other.nDiffusion = 100;
    S3DMaterial second(other);
    {
        GLCallCounter counter;
        m_pShader->BindMaterial(&second, false);
        EXPECT_LT(counter.Calls(), nFirst);
    }
    EXPECT_FLOAT_EQ(F(uni_u_fMaterialDiffusion), 100.0f / 256.0f);
    // Face mode 0 -> 3 -> 0 forgets the material: the next bind works again.
    m_pShader->BindMaterial(&material, false);
    // The round trip ends in the mode it started from, yet the stored material must be dropped,
    // because the face mode bears on the culling a bind sets.
    m_pShader->SetFaceMode(3);
    m_pShader->SetFaceMode(0);
    {
        GLCallCounter counter;
        m_pShader->BindMaterial(&material, false);
        EXPECT_GT(counter.Calls(), 0u);
    }
    EXPECT_EQ(GetInteger(GL_CULL_FACE_MODE), GL_BACK);
    // Five binds, four changes: the immediate repeat of the first material is not counted, while
    // the one after the face mode round trip is.
    EXPECT_EQ(m_pContext->m_statistics.nMaterialChanges, 4u);
}

TEST_F(DefaultShaderTest, EffectsAreSentWhenTheyChange) {
    Build();
    struct Case {
        uint32_t nTransparency;
        float rAlpha;
    };
    // Alpha is 1 - transparency / 256: 64 gives 0.75 and 128 gives 0.5. Past 256 the value is held
    // at 0, as 300 shows. Values that go down again after 300 show that the change is sent in both
    // directions.
    for (const Case& c :
         {Case{128, 0.5f}, Case{256, 0.0f}, Case{300, 0.0f}, Case{0, 1.0f}, Case{64, 0.75f}}) {
        m_pShader->SetEffect(nullptr, c.nTransparency);
        EXPECT_FLOAT_EQ(F(uni_u_fpEffectAlpha), c.rAlpha) << c.nTransparency;
    }
    S3DColorTransform effect;
    // Colours are divided by 255: 0x80 is 128 / 255 and 0x33 is 51 / 255 = 0.2.
    effect.m_rgbMul = 0xFF8000;
    effect.m_rgbAdd = 0x000033;
    m_pShader->SetEffect(&effect, 64);
    EXPECT_EQ(V(uni_u_vEffectMulColor, 3), (std::vector<float>{1.0f, 128 / 255.0f, 0.0f}));
    EXPECT_EQ(V(uni_u_vEffectAddColor, 3), (std::vector<float>{0.0f, 0.0f, 0.2f}));
    // Both the effect and the transparency are the ones sent last, so nothing may be sent again.
    GLCallCounter counter;
    m_pShader->SetEffect(&effect, 64);
    EXPECT_EQ(counter.Calls(), 0u);
}

// ---- lights, shadows, outlines ------------------------------------------------------------

TEST_F(DefaultShaderTest, LightSlotsCountsAndFogLights) {
    Build();
    struct Case {
        std::vector<S3DLightEntry> lights;
        int nCount;
        std::vector<int> types;  // the eight slots
        float rAmbientRed;
    };
    const S3DLightEntry vec = ShaderLight(s3dLightDirectional, 0xFF0000);
    const S3DLightEntry fog = ShaderLight(s3dLightFog, 0x00FF00);
    const S3DLightEntry amb = ShaderLight(s3dLightAmbient, 0x800000);
    // The ambient entry stands behind nine lights, past the point where reading stops, so its red
    // must not turn up in the ambient colour.
    std::vector<S3DLightEntry> nine(9, vec);
    nine.push_back(amb);
    // A fog light at the front does not take a slot from the eight that follow. It goes behind the
    // ordinary lights, and here they leave no room for it.
    std::vector<S3DLightEntry> fogFirst{fog};
    fogFirst.insert(fogFirst.end(), 8, vec);
    // In the third row the ambient entry takes no slot, the two directional lights and the spot
    // light fill slots 0 to 2, and the fog light follows in slot 3. The count is 3, as it leaves
    // the fog light out although its type is sent.
    const Case cases[] = {
        {nine, 8, {2, 2, 2, 2, 2, 2, 2, 2}, 0.0f},
        {fogFirst, 8, {2, 2, 2, 2, 2, 2, 2, 2}, 0.0f},
        {{amb, vec, fog, vec, ShaderLight(s3dLightSpot, 0)},
         3,
         {2, 2, 6, 8, 0, 0, 0, 0},
         128 / 255.0f},
        {{}, 0, {0, 0, 0, 0, 0, 0, 0, 0}, 0.0f},
    };
    // All rows run on the same shader, so each also checks that slots left over from the row
    // before are cleared. The empty list comes last for that reason and must clear everything.
    for (const Case& c : cases) {
        m_pShader->SetLights(c.lights.data(), uint32_t(c.lights.size()));
        EXPECT_EQ(I(uni_u_countLight), c.nCount);
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(I(uni_u_typeLighting, i), c.types[i]) << i;
        }
        EXPECT_FLOAT_EQ(F(uni_u_vLightAmbientColor), c.rAmbientRed);
    }
    // Directions arrive normalised, colours over 255.
    m_pShader->SetLights(&vec, 1);
    // The test light's direction (0, 0, 2) arrives with length 1.
    EXPECT_EQ(V(uni_u_vLightDirection, 3), (std::vector<float>{0, 0, 1}));
    EXPECT_EQ(V(uni_u_vLightColor, 3), (std::vector<float>{1, 0, 0}));
    EXPECT_EQ(m_pShader->GetLightSlotMap(), (std::vector<int32_t>{0}));
}

TEST_F(DefaultShaderTest, LightCountStopsAtTheProgramsLimit) {
    // Set before the build: three lights, sixteen bones, two shadow maps, morphing but no
    // instancing.
    m_pShader->SetBuildParameters(3, 16, 2, true, false);
    Build();
    std::vector<S3DLightEntry> lights(6, ShaderLight(s3dLightPoint, 0xFFFFFF));
    // The ambient entries after the dropped lights still count.
    lights.push_back(ShaderLight(s3dLightAmbient, 0x400000));
    lights.push_back(ShaderLight(s3dLightAmbientMultiplier, 0x008000));
    m_pShader->SetLights(lights.data(), uint32_t(lights.size()));
    EXPECT_EQ(I(uni_u_countLight), 3);
    EXPECT_FLOAT_EQ(F(uni_u_vLightAmbientColor), 0x40 / 255.0f);
    EXPECT_EQ(V(uni_u_vLightAmbientColorMul, 3), (std::vector<float>{0.0f, 0x80 / 255.0f, 0.0f}));
    // The map has one entry for each light handed in. The first three hold their slots, the next
    // three found none, and the two ambient entries at the end do not use slots at all.
    EXPECT_EQ(m_pShader->GetLightSlotMap(), (std::vector<int32_t>{0, 1, 2, -1, -1, -1, -1, -1}));
    // As for a program of eight, an entry after the eighth light is not read.
    std::vector<S3DLightEntry> nine(9, ShaderLight(s3dLightPoint, 0xFFFFFF));
    nine.push_back(ShaderLight(s3dLightAmbient, 0x400000));
    m_pShader->SetLights(nine.data(), uint32_t(nine.size()));
    // The ninth light ends the reading before the ambient entry is reached, which is why its
    // colour stays 0 below, although this program shows just three lights.
    EXPECT_EQ(I(uni_u_countLight), 3);
    EXPECT_FLOAT_EQ(F(uni_u_vLightAmbientColor), 0.0f);
}

TEST_F(DefaultShaderTest, ShadowMapsFollowTheirLightSlots) {
    Build();
    auto image = ShaderImage(8, 4, 0xFFFFFFFF, false);
    // Light 0 is ambient and has no slot, light 1 gets slot 0. Light number and slot differ, so a
    // mix-up of the two would show in the results.
    const S3DLightEntry lights[2] = {ShaderLight(s3dLightAmbient, 0x101010),
                                     ShaderLight(s3dLightDirectional, 0xFFFFFF)};
    const float inverse[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    MGLShadowMapParameters params;
    params.rErrorPrecision = 0.75f;
    params.rErrorSubPrecision = 0.125f;
    m_pShader->SetLights(lights, 2);
    m_pShader->SetShadowMap(0, inverse, 0, image.get(), params);  // ambient: no slot
    // The call for the ambient light changes nothing. A shadow map needs the slot of its light, so
    // SetLights has to come before it.
    EXPECT_EQ(I(uni_u_iEnableShadowmap), -1);
    m_pShader->SetShadowMap(0, inverse, 1, image.get(), params);
    // The uniform holds the light's slot, 0, and not the light number 1 that was passed in.
    EXPECT_EQ(I(uni_u_iEnableShadowmap), 0);
    EXPECT_EQ(I(uni_u_samplerShadowmap), 1);
    // The fixed gap is 1 - 0.75 = 0.25, while the second precision value is passed on as it is.
    EXPECT_FLOAT_EQ(F(uni_u_fpShadowmapFixErrorGap), 0.25f);
    EXPECT_FLOAT_EQ(F(uni_u_fpShadowmapVarErrorGap), 0.125f);
    EXPECT_EQ(V(uni_u_vShadowmapUnit, 2), (std::vector<float>{1 / 8.0f, 1 / 4.0f}));
    // Binding the map used unit 1. The active unit must be back at 0, or a later texture call
    // would reach the shadow map's unit.
    EXPECT_EQ(GetInteger(GL_ACTIVE_TEXTURE), GL_TEXTURE0);
    // Slot 2 lies beyond a program with one shadow map.
    m_pShader->SetShadowMap(5, inverse, 1, image.get(), params);
    EXPECT_EQ(I(uni_u_iEnableShadowmap2), -1);
    // A material that drops no shadow keeps it; "no_drop_shadow" turns it off.
    S3DSurfaceAttribute surface;
    surface.nFlags = s3dSurfaceNoDropShadow;
    S3DMaterial material(surface);
    m_pShader->BindMaterial(&material, false);
    EXPECT_EQ(I(uni_u_iEnableShadowmap), -1);
    // New lights clear the shadow maps.
    m_pShader->SetLights(lights, 2);
    EXPECT_EQ(I(uni_u_iEnableShadowmap), -1);
    // The unit itself is released too, so the context holds on to no texture of a shadow map that
    // is gone.
    EXPECT_EQ(m_pContext->m_unitTextures[1].pResource, nullptr);
}

TEST_F(DefaultShaderTest, OutlineOffsetAndColour) {
    Build();
    // The distance d of the outline formula is 100 here, by which A is divided.
    m_pShader->SetScreenParameter(0, 0, 100.0f);
    struct Case {
        float A, B, z, offset;
    };
    // The offset is -(A / d x z + B). With A at 0 the depth makes no difference, -2 at z = 10 as
    // at z = 1000. The last row gives 50 / 100 x 10 + 1 = 6.
    for (const Case& c : {Case{0.0f, 2.0f, 10.0f, -2.0f}, Case{0.0f, 2.0f, 1000.0f, -2.0f},
                          Case{50.0f, 1.0f, 10.0f, -6.0f}}) {
        m_pShader->SetOutlineState(0x808080, c.A, c.B);
        m_pShader->SetOutline(c.z, true, nullptr, nullptr);
        EXPECT_FLOAT_EQ(F(uni_u_fpBorderOffset), c.offset);
        EXPECT_FLOAT_EQ(F(uni_u_fpInverseNormal), -1.0f);
    }
    // (paint 255 x (128 + 1)) >> 8 = 128 per channel.
    EXPECT_FLOAT_EQ(F(uni_u_vEffectMulColor), 128 / 255.0f);
    // The material's border parameters win.
    S3DSurfaceAttribute surface;
    // This flag makes the surface's own border colour and thickness count. The state set in the
    // last round of the loop is still active and would otherwise give -6.
    surface.nExFlags = s3dSurfaceExBorderParam;
    surface.rgbBorderColor = 0xFFFFFF;
    surface.rBorderThicknessA = 0.0f;
    surface.rBorderThicknessB = 3.0f;
    m_pShader->SetOutline(10.0f, true, nullptr, &surface);
    EXPECT_FLOAT_EQ(F(uni_u_fpBorderOffset), -3.0f);
    EXPECT_FLOAT_EQ(F(uni_u_vEffectMulColor), 1.0f);
    // Ending the outline must bring back both uniforms. A normal left inverted would light the
    // next ordinary draw from the wrong side.
    m_pShader->SetOutline(10.0f, false, nullptr, nullptr);
    EXPECT_FLOAT_EQ(F(uni_u_fpBorderOffset), 0.0f);
    EXPECT_FLOAT_EQ(F(uni_u_fpInverseNormal), 1.0f);
}

// ---- materials -------------------------------------------------------------------------------

TEST_F(DefaultShaderTest, MaterialUniformsAndRasterState) {
    Build();
    struct Case {
        S3DSurfaceAttribute surface;
        bool bBack;
        uint32_t nFaceMode;
        GLint nCull;  // 0: culling off
        float rSpecularPow;
        float cos0, cos1;
        bool bDepthWrite;
    };
    S3DSurfaceAttribute single;
    single.nFlags = s3dSurfaceSingleSide;
    S3DSurfaceAttribute sizes = single;
    sizes.nSpecularSize = 1;
    S3DSurfaceAttribute four;
    four.nSpecularSize = 4;
    four.nFlags = s3dSurfaceNoWriteZBuffer;
    S3DSurfaceAttribute threshold;
    // This flag brings the shade threshold into play. Without it the two coefficients are 1 and 0,
    // as in the upper rows of the table.
    threshold.nExFlags = s3dSurfaceExVarietyShade;
    threshold.rShadeThreshold = 1.0f;
    S3DSurfaceAttribute half = threshold;
    half.rShadeThreshold = 0.5f;
    S3DSurfaceAttribute above = threshold;
    above.rShadeThreshold = 3.0f;
    // Drawing backs turns the culled side of a single-sided surface from back to front. Face mode
    // 1 culls back faces and 2 front faces, even for a surface not marked single-sided, and 3
    // stops culling even for one that is. The specular power is 256 / size, so 4 gives 64. The
    // first coefficient is 1 / threshold with the threshold held at 1: 0.5 gives 2, and 3 gives 1.
    const Case cases[] = {
        {single, true, 0, GL_FRONT, 256.0f, 1.0f, 0.0f, true},
        {single, false, 0, GL_BACK, 256.0f, 1.0f, 0.0f, true},
        {sizes, false, 3, 0, 256.0f, 1.0f, 0.0f, true},
        {four, false, 1, GL_BACK, 64.0f, 1.0f, 0.0f, false},
        {four, false, 2, GL_FRONT, 64.0f, 1.0f, 0.0f, false},
        {threshold, false, 0, 0, 256.0f, 1.0f, 1.0f, true},
        {half, false, 0, 0, 256.0f, 2.0f, 1.0f, true},
        {above, false, 0, 0, 256.0f, 1.0f, 1.0f, true},
    };
    for (const Case& c : cases) {
        S3DMaterial material(c.surface);
        // The face mode goes first, as the bind works out the culling from it.
        m_pShader->SetFaceMode(c.nFaceMode);
        m_pShader->BindMaterial(&material, c.bBack);
        if (c.nCull == 0) {
            // glIsEnabled is fetched by name here. The culled side alone would not do, because GL
            // keeps it while culling is off.
            auto isEnabled =
                reinterpret_cast<GLboolean (*)(GLenum)>(Platform::GetGLProcAddress("glIsEnabled"));
            EXPECT_EQ(isEnabled(GL_CULL_FACE), GL_FALSE);
            EXPECT_EQ(I(uni_u_bMaterialDoubleSide), 1);
        } else {
            EXPECT_EQ(GetInteger(GL_CULL_FACE_MODE), c.nCull);
            EXPECT_EQ(I(uni_u_bMaterialDoubleSide), 0);
        }
        EXPECT_FLOAT_EQ(F(uni_u_fMaterialSpecularPow), c.rSpecularPow);
        EXPECT_FLOAT_EQ(F(uni_u_cosShadeCoefficient, 0), c.cos0);
        EXPECT_FLOAT_EQ(F(uni_u_cosShadeCoefficient, 1), c.cos1);
        EXPECT_EQ(GetInteger(GL_DEPTH_WRITEMASK), c.bDepthWrite ? GL_TRUE : GL_FALSE);
    }
}

TEST_F(DefaultShaderTest, MaterialColoursAndFactors) {
    Build();
    S3DSurfaceAttribute s;
    s.nFlags = s3dSurfacePhongShading | s3dSurfaceToonShading | s3dSurfaceVertexAlpha;
    s.rgbColorMul = 0x804000;
    s.rgbShadeMul = 0x008000;
    s.nAmbient = 64;
    s.nEmission = 64;
    s.nTransparency = 64;
    s.nExFlags = s3dSurfaceExBackLight | s3dSurfaceExSpecularColor;
    s.rBackLight = 0.5f;
    s.rgbBackLightMul = 0xFF0000;
    s.rgbSpecularColor = 0x0000FF;
    S3DMaterial material(s);
    m_pShader->BindMaterial(&material, false);
    // The shade colour is taken away from the main colour channel by channel: (128, 64, 0) - (0,
    // 128, 0) = (128, -64, 0). The negative green is kept, so that adding the shade colour in the
    // program gives back the full colour.
    EXPECT_EQ(V(uni_u_vMaterialMulColor, 3),
              (std::vector<float>{128 / 255.0f, -64 / 255.0f, 0.0f}));
    EXPECT_EQ(V(uni_u_vMaterialMulShade, 3), (std::vector<float>{0.0f, 128 / 255.0f, 0.0f}));
    EXPECT_EQ(V(uni_u_vMaterialSpecularColor, 3), (std::vector<float>{0, 0, 1}));
    // 255 x 0.5 = 127.5 is cut down to 127, not rounded up.
    EXPECT_EQ(V(uni_u_vMaterialBackLightMul, 3), (std::vector<float>{127 / 255.0f, 0, 0}));
    // The same 64 reaches the program as 0.5 for the ambient factor but as 0.25 for the emission,
    // and as a transparency it leaves an alpha of 1 - 64 / 256 = 0.75.
    EXPECT_FLOAT_EQ(F(uni_u_fMaterialAmbient), 0.5f);
    EXPECT_FLOAT_EQ(F(uni_u_fMaterialAlpha), 0.75f);
    EXPECT_FLOAT_EQ(F(uni_u_fMaterialEmission), 0.25f);
    EXPECT_EQ(I(uni_u_bMaterialShading), 1);
    EXPECT_EQ(I(uni_u_bMaterialToon), 1);
    EXPECT_EQ(I(uni_u_bMaterialVertexAlpha), 1);
    // Full emission from the shading flag.
    m_pShader->SetShadingFlag(0x400, 0x10);
    // The material is the same as before, so the bind would be skipped. Changing the face mode
    // makes the shader forget it, and the new shading flag comes into effect.
    m_pShader->SetFaceMode(1);
    m_pShader->BindMaterial(&material, false);
    EXPECT_FLOAT_EQ(F(uni_u_fMaterialEmission), 1.0f);
}

TEST_F(DefaultShaderTest, SixUnitsDropNormalAndSpecularTextures) {
    Build();
    // Six units are numbered 0 to 5. The textures are given 2, 3 and 5 in turn, so the normal and
    // specular textures would need 6 and 7.
    m_pContext->m_nTextureUnitCount = 6;
    auto a = ShaderImage(4, 4, 0xFF808080, true);
    auto b = ShaderImage(4, 4, 0xFF808080, true);
    auto c = ShaderImage(4, 4, 0xFF808080, true);
    auto d = ShaderImage(4, 4, 0xFF808080, true);
    auto e = ShaderImage(4, 4, 0xFF808080, true);
    S3DSurfaceAttribute s;
    s.nFlags = s3dSurfaceEnvironmentMapping | s3dSurfaceLuminousTexture | s3dSurfaceAlphaTexture |
               s3dSurfaceNormalTexture | s3dSurfaceSpecularMapping;
    S3DMaterial material(s);
    material.SetTexture(0, a.get(), s3dTextureEnvironment, 1.0f, 0.0f, nullptr);
    material.SetTexture(1, b.get(), s3dTextureLuminous, 0.5f, 0.0f, nullptr);
    material.SetTexture(2, c.get(), s3dTextureAlpha, 0.25f, 0.125f, nullptr);
    material.SetTexture(3, d.get(), s3dTextureNormal, 1.0f, 0.0f, nullptr);
    material.SetTexture(4, e.get(), s3dTextureSpecular, 1.0f, 0.0f, nullptr);
    // The result is one more than the highest unit in use: 6 for unit 5 here, 8 for unit 7 further
    // down.
    EXPECT_EQ(m_pShader->BindMaterial(&material, false), 6u);
    EXPECT_EQ(I(uni_u_samplerEnvironmentMapping), 2);
    EXPECT_EQ(I(uni_u_typeEnvironmentMapping), 1);
    EXPECT_EQ(I(uni_u_samplerLuminousTexture), 3);
    EXPECT_FLOAT_EQ(F(uni_u_fpLuminousTexture), 0.5f);
    EXPECT_EQ(I(uni_u_samplerAlphaMapping), 5);
    EXPECT_EQ(I(uni_u_bMaterialAlphaTexture), 1);
    EXPECT_FLOAT_EQ(F(uni_u_fpAlphaCoefficient), 0.25f);
    EXPECT_FLOAT_EQ(F(uni_u_fpAlphaBase), 0.125f);
    // A strength of 0 stands for no normal texture, so the program does not depend on a sampler
    // that was left without a unit.
    EXPECT_FLOAT_EQ(F(uni_u_fpNormalTexture), 0.0f);
    EXPECT_EQ(I(uni_u_bMaterialSpecularTexture), 0);
    EXPECT_EQ(m_pShader->GetTextureBinding(shaderTextureNormal).nUnit, -1);
    EXPECT_NE(m_pContext->m_unitTextures[5].pResource, nullptr);
    // With every unit the two come back, on 6 and 7.
    m_pContext->m_nTextureUnitCount = 16;
    // Changing the face mode drops the remembered material. Without that the second bind of the
    // same material would do nothing, and the larger unit count would not show.
    m_pShader->SetFaceMode(3);
    EXPECT_EQ(m_pShader->BindMaterial(&material, false), 8u);
    EXPECT_EQ(I(uni_u_samplerNormalTexture), 6);
    EXPECT_EQ(I(uni_u_samplerSpecularTexture), 7);
    // No material unbinds them all.
    m_pShader->EndDrawing();
    // Goes through units 0 to 7, which takes in the highest one the last bind used.
    for (uint32_t u = 0; u < 8; ++u) {
        EXPECT_EQ(m_pContext->m_unitTextures[u].pResource, nullptr) << u;
    }
    EXPECT_EQ(m_pContext->m_nUnitsInUse, 0u);
}

TEST_F(DefaultShaderTest, BlendingFollowsAlphaAndTransparency) {
    Build();
    auto opaque = ShaderImage(4, 4, 0xFFFF0000, false);
    auto alpha = ShaderImage(4, 4, 0x80800000, true);
    struct Case {
        MGLImageObject* pImage;
        uint32_t nTransparency;
        uint64_t nExtra;
        GLint nDst;
    };
    // An opaque texture replaces what is there, and a single step of transparency is enough to
    // turn blending on. An alpha image blends at any transparency. So does a surface that asks for
    // a texture but has none. Additive blending keeps the destination whole.
    const Case cases[] = {
        {opaque.get(), 0, 0, GL_ZERO},
        {opaque.get(), 1, 0, GL_ONE_MINUS_SRC_ALPHA},
        {alpha.get(), 0, 0, GL_ONE_MINUS_SRC_ALPHA},
        {nullptr, 0, 0, GL_ONE_MINUS_SRC_ALPHA},
        {opaque.get(), 0, s3dSurfaceBlendAdd, GL_ONE},
    };
    for (const Case& c : cases) {
        S3DSurfaceAttribute s;
        s.nFlags = s3dSurfaceTextureMapping | c.nExtra;
        S3DMaterial material(s);
        if (c.pImage != nullptr) {
            material.SetTexture(0, c.pImage, s3dTextureDiffusion, 1.0f, 0.0f, nullptr);
        }
        // The transparency is set before the bind, because the bind chooses the blending from it.
        m_pShader->SetEffect(nullptr, c.nTransparency);
        m_pShader->BindMaterial(&material, false);
        EXPECT_EQ(GetInteger(GL_BLEND_DST_RGB), c.nDst) << c.nTransparency;
        // The source factor is 1 in every row, as the colours are already multiplied by their
        // alpha.
        EXPECT_EQ(GetInteger(GL_BLEND_SRC_RGB), GL_ONE);
        EXPECT_EQ(I(uni_u_bMaterialTexture), c.pImage != nullptr ? 1 : 0);
    }
}

TEST_F(DefaultShaderTest, TexturedQuadDrawsTheTexture) {
    Build();
    Clear();
    auto image = ShaderImage(4, 4, 0xFF0000FF, false);  // blue
    S3DSurfaceAttribute s;
    s.nFlags = s3dSurfaceTextureMapping;
    S3DMaterial material(s);
    material.SetTexture(0, image.get(), s3dTextureDiffusion, 1.0f, 0.0f, nullptr);
    m_pShader->BindMaterial(&material, false);
    // Coordinates count texels, so 4 is the far edge of the 4 x 4 image. The scale of 0.25 checked
    // below turns them into the 0 to 1 range.
    const float uv[8] = {0, 0, 4, 0, 0, 4, 4, 4};
    EXPECT_EQ(m_pShader->DrawPrimitiveList(0, 4, 6, 4, kQuad, nullptr, uv, nullptr, kQuadIndices),
              0);
    EXPECT_EQ(Pixel(3, 3), 0xFFFF0000u);  // RGBA bytes: blue in the third
    EXPECT_EQ(I(uni_u_samplerMaterialTexture), 0);
    EXPECT_EQ(V(uni_u_vMaterialTextureScale, 2), (std::vector<float>{0.25f, 0.25f}));
    EXPECT_EQ(m_pContext->m_statistics.nDrawCalls, 1u);
    // The statistics count the six indices drawn, not the four vertices they share.
    EXPECT_EQ(m_pContext->m_statistics.nVertices, 6u);
    EXPECT_EQ(m_pShader->GetVertexMarks(), 0u);
}

// Pixels written into the texture between two draws show in the second.
TEST_F(DefaultShaderTest, ChangedTexturePixelsShowInTheNextDraw) {
    Build();
    Clear();
    auto image = ShaderImage(4, 4, 0xFF0000FF, false);  // blue
    S3DSurfaceAttribute s;
    s.nFlags = s3dSurfaceTextureMapping;
    S3DMaterial material(s);
    material.SetTexture(0, image.get(), s3dTextureDiffusion, 1.0f, 0.0f, nullptr);
    const float uv[8] = {0, 0, 4, 0, 0, 4, 4, 4};
    m_pShader->BindMaterial(&material, false);
    m_pShader->DrawPrimitiveList(0, 4, 6, 4, kQuad, nullptr, uv, nullptr, kQuadIndices);
    // An ASSERT, since the second draw proves nothing unless the first one showed the old colour.
    ASSERT_EQ(Pixel(3, 3), 0xFFFF0000u);
    MGLImageBufferInfo info;
    auto* pBytes = static_cast<uint8_t*>(image->LockBuffer(&info, lockWrite, nullptr));
    ASSERT_NE(pBytes, nullptr);
    for (int32_t y = 0; y < 4; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(pBytes + int64_t(y) * info.pitchLine);
        for (int32_t x = 0; x < 4; ++x) {
            row[x] = 0xFF00FF00;  // green
        }
    }
    image->UnlockBuffer(lockWrite);  // uploads at once on the current context
    // The material and its image object are the same as before. The test shows that the remembered
    // state does not keep the old pixels on screen.
    m_pShader->BindMaterial(&material, false);
    m_pShader->DrawPrimitiveList(0, 4, 6, 4, kQuad, nullptr, uv, nullptr, kQuadIndices);
    EXPECT_EQ(Pixel(3, 3), 0xFF00FF00u);
}

// ---- geometry --------------------------------------------------------------------------------

TEST_F(DefaultShaderTest, NormalsForStripsAndIndexedLists) {
    Build();
    struct Case {
        uint32_t nKind;
        bool bIndexed;
        bool bComputed;
    };
    const uint32_t stripIndices[4] = {0, 1, 2, 3};
    for (const Case& c :
         {Case{5, false, true}, Case{5, true, false}, Case{4, true, true}, Case{3, false, false}}) {
        // A recorder for each case: its record starts empty, so the pointer looked up belongs to
        // this draw.
        AttribRecorder recorder;
        EXPECT_EQ(
            m_pShader->DrawPrimitiveList(
                0, c.nKind, c.bIndexed ? (c.nKind == 4 ? 6 : 4) : 0, 4, kQuad, nullptr, nullptr,
                nullptr, c.bIndexed ? (c.nKind == 4 ? kQuadIndices : stripIndices) : nullptr),
            0);
        const void* pNormals =
            AttribRecorder::PointerOf(m_pShader->GetAttributeLocation(attr_a_vVertexNormal));
        ASSERT_NE(pNormals, nullptr);
        // No normals are passed in. Either the shader works them out into an array of its own, or
        // it hands GL the position array in their place, and comparing the pointer with kQuad
        // tells which. They are computed for the strip without indices and for the indexed list.
        EXPECT_EQ(pNormals != static_cast<const void*>(kQuad), c.bComputed) << c.nKind;
    }
    // Without positions nothing can be drawn, and the call answers 3.
    EXPECT_EQ(
        m_pShader->DrawPrimitiveList(0, 4, 6, 4, nullptr, nullptr, nullptr, nullptr, kQuadIndices),
        3);
}

TEST_F(DefaultShaderTest, IndicesBeyondSixteenBitsAreNotTruncated) {
    Build();
    // Makes the context claim that it has no 32-bit element indices, whatever the driver can do.
    m_pContext->m_bElementIndexUint = 0;
    // 70,000 vertices; the quad lies at 65,536 to 65,539, so truncated
    // indices would draw vertices 0 to 3, which lie outside the view.
    std::vector<S3DFloatVector4> positions(70000, S3DFloatVector4{5, 5, 0.5f, 0});
    for (int i = 0; i < 4; ++i) {
        // Cut to 16 bits, 65536 becomes 0 and 65539 becomes 3, so the four corners would land on
        // the first four vertices.
        positions[65536 + i] = kQuad[i];
    }
    std::vector<uint32_t> indices(kQuadIndices, kQuadIndices + 6);
    for (uint32_t& n : indices) {
        n += 65536;
    }
    S3DSurfaceAttribute s;
    s.rgbColorMul = 0xFF0000;
    S3DMaterial material(s);
    struct Case {
        uint32_t nOffset;
        uint32_t nPixel;
    };
    for (const Case& c : {Case{65536, 0xFF0000FFu}, Case{0, 0xFF0000FFu}}) {
        Clear();
        m_pShader->BindMaterial(&material, false);
        std::vector<uint32_t> list(kQuadIndices, kQuadIndices + 6);
        for (uint32_t& n : list) {
            n += c.nOffset;
        }
        EXPECT_EQ(
            m_pShader->DrawPrimitiveList(0, 4, 6, 70000, positions.data(), nullptr, nullptr,
                                         nullptr, c.nOffset == 0 ? kQuadIndices : list.data()),
            0);
        // The second case draws those first vertices on purpose and gets nothing. This confirms
        // that cut indices in the first case would have left the pixel empty.
        if (c.nOffset == 0) {
            // Vertices 0 to 3 lie outside: nothing drawn.
            EXPECT_EQ(Pixel(8, 8), 0u);
        } else {
            EXPECT_EQ(Pixel(8, 8), c.nPixel);
        }
    }
    // An index beyond the arrays is refused.
    indices[0] = 70000;
    // 70000 equals the number of vertices and is the first index past the end. The draw answers 3,
    // the same as for missing positions.
    EXPECT_EQ(m_pShader->DrawPrimitiveList(0, 4, 6, 70000, positions.data(), nullptr, nullptr,
                                           nullptr, indices.data()),
              3);
}

class DefaultShaderBufferTest : public DefaultShaderTest {
protected:
    // The base has to run first. The switch is changed afterwards and before any test makes a
    // buffer, since a mesh's layout depends on it.
    void SetUp() override {
        DefaultShaderTest::SetUp();
        if (m_pContext == nullptr) {
            return;
        }
        // Morph targets and bones in attributes, not in float textures.
        g_mglglSwitch.bVertexTexture = false;
    }
    // One quad mesh of a colour.
    void AddQuad(MGLOpenGLVertexBuffer& buffer, S3DMaterial* pMaterial) {
        const S3DColorTransform white[4] = {};
        // The positions are passed a second time as normals, and no texture coordinates are given.
        ASSERT_EQ(buffer.AddIndexedPrimitiveList(pMaterial, 0, 4, 6, 4, kQuad, kQuad, nullptr,
                                                 white, kQuadIndices),
                  0);
        buffer.Flush();
    }
};

TEST_F(DefaultShaderBufferTest, MeshDrawsWithItsMaterial) {
    Build();
    Clear();
    S3DSurfaceAttribute s;
    s.rgbColorMul = 0x00FF00;
    S3DMaterial material(s);
    MGLOpenGLVertexBuffer buffer;
    AddQuad(buffer, &material);
    EXPECT_EQ(m_pShader->DrawVertexBuffer(kShaderIdentity, nullptr, 0, &buffer, 0, -1, 0, nullptr,
                                          nullptr),
              0);
    EXPECT_EQ(Pixel(8, 8), 0xFF00FF00u);
    // Transparency 128 halves it (premultiplied).
    Clear();
    EXPECT_EQ(m_pShader->DrawVertexBuffer(kShaderIdentity, nullptr, 128, &buffer, 0, -1, 0, nullptr,
                                          nullptr),
              0);
    // Green and alpha are each 255 x 0.5 = 127.5, so 127 and 128 are both right, hence the
    // tolerance of one step.
    const uint32_t n = Pixel(8, 8);
    EXPECT_NEAR(double((n >> 8) & 0xFF), 128.0, 1.0);
    EXPECT_NEAR(double(n >> 24), 128.0, 1.0);
    // A missing buffer is reported as 1.
    EXPECT_EQ(m_pShader->DrawVertexBuffer(kShaderIdentity, nullptr, 0, nullptr, 0, -1, 0, nullptr,
                                          nullptr),
              1);
}

TEST_F(DefaultShaderBufferTest, WithoutVertexArraysAttributesAreSetOnce) {
    // Switched off before the buffer is first drawn, so the mesh gets no vertex-array object and
    // its attribute pointers have to be set directly.
    g_mglglSwitch.bVertexArray = false;
    Build();
    S3DMaterial material;
    MGLOpenGLVertexBuffer buffer;
    AddQuad(buffer, &material);
    {
        AttribRecorder recorder;
        m_pShader->DrawVertexBuffer(kShaderIdentity, nullptr, 0, &buffer, 0, -1, 0, nullptr,
                                    nullptr);
        EXPECT_GT(AttribRecord::calls.size(), 0u);
    }
    {
        AttribRecorder recorder;
        const uint64_t nDraws = m_pContext->m_statistics.nDrawCalls;
        m_pShader->DrawVertexBuffer(kShaderIdentity, nullptr, 0, &buffer, 0, -1, 0, nullptr,
                                    nullptr);
        // The attributes still point into the bound buffer, so the second draw sets none of them.
        // The draw count is checked along with it, as a draw that did not happen would also record
        // nothing.
        EXPECT_EQ(AttribRecord::calls.size(), 0u);
        EXPECT_EQ(m_pContext->m_statistics.nDrawCalls, nDraws + 1);
    }
    // Client arrays in between unbind the buffer; the next draw sets them
    // again.
    m_pShader->DrawPrimitiveList(0, 4, 6, 4, kQuad, nullptr, nullptr, nullptr, kQuadIndices);
    // Client arrays overwrite the attribute pointers, so the context has to forget which buffer
    // they belonged to. Without that the next buffer draw would skip its setup and read the client
    // arrays.
    EXPECT_EQ(m_pContext->m_pBoundVertexResource, nullptr);
    AttribRecorder recorder;
    m_pShader->DrawVertexBuffer(kShaderIdentity, nullptr, 0, &buffer, 0, -1, 0, nullptr, nullptr);
    EXPECT_GT(AttribRecord::calls.size(), 0u);
}

TEST_F(DefaultShaderBufferTest, VertexArraysAreMadeOncePerMesh) {
    if (!g_mglglSwitch.bVertexArray) {
        GTEST_SKIP() << "no vertex-array objects";
    }
    Build();
    Clear();
    S3DSurfaceAttribute s;
    s.rgbColorMul = 0xFF0000;
    S3DMaterial material(s);
    MGLOpenGLVertexBuffer buffer;
    AddQuad(buffer, &material);
    // The first draw makes the mesh's vertex-array object and is left unrecorded. The recorder
    // starts after it.
    m_pShader->DrawVertexBuffer(kShaderIdentity, nullptr, 0, &buffer, 0, -1, 0, nullptr, nullptr);
    AttribRecorder recorder;
    m_pShader->DrawVertexBuffer(kShaderIdentity, nullptr, 0, &buffer, 0, -1, 0, nullptr, nullptr);
    EXPECT_EQ(AttribRecord::calls.size(), 0u);
    EXPECT_EQ(Pixel(8, 8), 0xFF0000FFu);
    // The object is unbound after the draw, or attribute calls made for something else would be
    // stored in it.
    EXPECT_EQ(GetInteger(GL_VERTEX_ARRAY_BINDING), 0);
}

TEST_F(DefaultShaderBufferTest, SeventeenBonesAreDeformedOnTheProcessor) {
    Build();
    struct Case {
        uint32_t nBones;
        int nBoneUniform;
        uint64_t nDeformUploads;
    };
    // 17 bones are too many for the program, so the vertices are skinned and uploaded once and the
    // bone count is sent as 0, or they would be skinned twice. Four bones stay in the vertex stage
    // and need no upload.
    for (const Case& c : {Case{17, 0, 1}, Case{4, 4, 0}}) {
        S3DMaterial material;
        MGLOpenGLVertexBuffer buffer;
        AddQuad(buffer, &material);
        // Each bone has the weight 1 / n on all four vertices, and one array serves for all of
        // them. With unmoved bones the weighted sum is the original position.
        std::vector<float> weights(4, 1.0f / float(c.nBones));
        std::vector<const float*> arrays(c.nBones, weights.data());
        ASSERT_EQ(buffer.SetBoneWeightMap(0, c.nBones, arrays.data()), 0);
        std::vector<S3DFloatMatrix> bones(c.nBones);
        for (S3DFloatMatrix& m : bones) {
            m = S3DFloatMatrix{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};
        }
        std::vector<float> offsets(size_t(c.nBones) * 3, 0.0f);
        ASSERT_EQ(buffer.SetBoneMatrix(0, c.nBones, bones.data(), offsets.data()), 0);
        const uint64_t nBefore = m_pContext->m_statistics.nDeformUploads;
        Clear();
        m_pShader->DrawVertexBuffer(kShaderIdentity, nullptr, 0, &buffer, 0, -1, 0, nullptr,
                                    nullptr);
        // Compared as a difference, because the counter belongs to the context and runs on through
        // both cases.
        EXPECT_EQ(m_pContext->m_statistics.nDeformUploads - nBefore, c.nDeformUploads) << c.nBones;
        EXPECT_EQ(I(uni_u_nBoneCount), c.nBoneUniform);
        // Either way the quad is drawn in place (weights sum to one).
        EXPECT_EQ(Pixel(8, 8), 0xFFFFFFFFu) << c.nBones;
    }
}

TEST_F(DefaultShaderBufferTest, MorphTargetsInTheVertexStage) {
    Build(Sources::morphing);
    S3DMaterial material;
    MGLOpenGLVertexBuffer buffer;
    AddQuad(buffer, &material);
    ASSERT_EQ(buffer.AllocateMorphing(0, 2), 0);
    S3DFloatVector4 shifted[4];
    for (int i = 0; i < 4; ++i) {
        // The shift of 4 moves the quad to x from 3 to 5. A quarter of it is 1, giving 0 to 2,
        // which still covers the pixel read at x = 0.0625.
        shifted[i] = kQuad[i];
        shifted[i].x += 4.0f;  // out of view
    }
    // Target 0 is the shifted quad and target 1 equals the mesh, so the picture tells which
    // weights were used. The null arrays mean that just positions are morphed.
    ASSERT_EQ(buffer.SetMorphingTargetMesh(0, 0, 4, shifted, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(buffer.SetMorphingTargetMesh(0, 1, 4, kQuad, nullptr, nullptr, nullptr), 0);
    struct Case {
        std::vector<uint32_t> targets;
        std::vector<float> weights;
        float rApplication;
        uint32_t nPixel;
        uint64_t nDeformUploads;
    };
    const Case cases[] = {
        // One target and the mesh: blended in the vertex stage; a quarter
        // of the way still covers the centre, all the way does not.
        {{0}, {0.25f}, 0.25f, 0xFFFFFFFFu, 0},
        {{0}, {1.0f}, 1.0f, 0u, 0},
        // Two targets and the mesh's remainder: three in use, blended on
        // the processor.
        {{0, 1}, {0.0f, 1.0f}, 0.0f, 0xFFFFFFFFu, 1},
        // Back to the vertex stage: the mesh's own arrays go up again.
        {{0}, {0.0f}, 0.0f, 0xFFFFFFFFu, 1},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(buffer.SetMorphingApplication(0, c.targets.data(), c.weights.data(),
                                                uint32_t(c.targets.size())),
                  0);
        Clear();
        m_pShader->DrawVertexBuffer(kShaderIdentity, nullptr, 0, &buffer, 0, -1, 0, nullptr,
                                    nullptr);
        EXPECT_FLOAT_EQ(F(uni_u_fpMorphApplication), c.rApplication);
        // This column holds a running total, not uploads per case. The third case makes the one
        // upload, and in the fourth the total has to stay at 1.
        EXPECT_EQ(m_pContext->m_statistics.nDeformUploads, c.nDeformUploads);
        EXPECT_EQ(Pixel(8, 8), c.nPixel);
    }
}

TEST_F(DefaultShaderBufferTest, InstanceCountZeroDrawsOnce) {
    if (!g_mglglSwitch.bInstancedDraw) {
        GTEST_SKIP() << "no instanced draws";
    }
    // The last argument turns instancing on in the program, and it has to be set before the build.
    m_pShader->SetBuildParameters(8, 16, 2, true, true);
    Build();
    Clear();
    S3DMaterial material;
    MGLOpenGLVertexBuffer buffer;
    AddQuad(buffer, &material);
    const uint64_t nDraws = m_pContext->m_statistics.nDrawCalls;
    m_pShader->DrawVertexBuffer(kShaderIdentity, nullptr, 0, &buffer, 0, -1, 0, nullptr, nullptr);
    // A count of 0 stands for an ordinary draw, and in the statistics it counts as one instance.
    EXPECT_EQ(m_pContext->m_statistics.nDrawCalls, nDraws + 1);
    EXPECT_EQ(Pixel(8, 8), 0xFFFFFFFFu);
    // Two instances, the second moved out of view, in one call.
    float matrices[32];
    std::memcpy(matrices, kShaderIdentity, sizeof kShaderIdentity);
    std::memcpy(matrices + 16, kShaderIdentity, sizeof kShaderIdentity);
    // Matrices take 16 floats each, row by row, so element 3 of the second one is its shift along
    // x.
    matrices[16 + 3] = 10.0f;
    const S3DColorTransform colors[2] = {};
    m_pShader->DrawVertexBuffer(kShaderIdentity, nullptr, 0, &buffer, 0, -1, 2, matrices, colors);
    // Both instances go out in a single call, which raises the draw count by one and the instance
    // count by two.
    EXPECT_EQ(m_pContext->m_statistics.nDrawCalls, nDraws + 2);
    EXPECT_EQ(m_pContext->m_statistics.nInstances, 1u + 2u);
}

TEST_F(DefaultShaderBufferTest, InstancesWithoutInstancingDrawOneByOne) {
    // The program is built without instancing, so the shader has to draw each instance by itself
    // and set the matrix and the effect in between.
    Build();
    Clear();
    S3DMaterial material;
    MGLOpenGLVertexBuffer buffer;
    AddQuad(buffer, &material);
    float matrices[32];
    std::memcpy(matrices, kShaderIdentity, sizeof kShaderIdentity);
    std::memcpy(matrices + 16, kShaderIdentity, sizeof kShaderIdentity);
    matrices[3] = 10.0f;  // the first out of view
    S3DColorTransform colors[2];
    colors[1].m_rgbMul = 0x0000FF;
    const uint64_t nDraws = m_pContext->m_statistics.nDrawCalls;
    m_pShader->DrawVertexBuffer(kShaderIdentity, nullptr, 0, &buffer, 0, -1, 2, matrices, colors);
    EXPECT_EQ(m_pContext->m_statistics.nDrawCalls, nDraws + 2);
    // The second instance stays in view and its multiplier keeps just blue, so the pixel is blue.
    // White would mean that the first instance's colour had been used.
    EXPECT_EQ(Pixel(8, 8), 0xFFFF0000u);
    // The model-view and the effect are put back.
    EXPECT_FLOAT_EQ(F(uni_u_vEffectMulColor), 1.0f);
    // Together with the effect above, this shows that a draw after the instances starts from the
    // caller's state.
    EXPECT_FLOAT_EQ(F(uni_u_mat4ModelView, 0), 1.0f);
}

TEST_F(DefaultShaderBufferTest, LevelOfDetailChoosesAReducedList) {
    Build();
    S3DMaterial material;
    MGLOpenGLVertexBuffer buffer;
    AddQuad(buffer, &material);
    S3DRenderMesh* p = buffer.GetMesh(0);
    m_pShader->SetScreenParameter(0, 0, 100.0f);
    struct Case {
        intptr_t nSetting;
        float z;
        uint32_t nLevel;
    };
    // Without reduced lists every level falls back to the full list.
    EXPECT_EQ(m_pShader->SelectLevelOfDetail(p, 10000.0f), 0u);
    // One triangle is enough for a reduced list. It is stored as the first one, which the
    // selection calls level 1, with 0 being the full list.
    const uint32_t reduced[3] = {0, 1, 2};
    ASSERT_EQ(buffer.UpdateSubIndexedTriangleList(0, 0, 0, 1, reduced), 0);
    // The setting -1 chooses by depth: the full list at 100, the reduced one at 400. At 5000 the
    // choice ends at level 1, as no further list exists. The settings 0 and 3 leave the full list
    // even at depth 1 and also end at level 1. A depth behind the viewer gives the full list.
    for (const Case& c : {Case{-1, 100.0f, 0}, Case{-1, 400.0f, 1}, Case{-1, 5000.0f, 1},
                          Case{0, 1.0f, 1}, Case{3, 1.0f, 1}, Case{-1, -50.0f, 0}}) {
        // The setting is kept in an unsigned field, so -1 is stored as its largest value and has
        // to be recognised as such.
        p->nDensityData = uintptr_t(c.nSetting);
        EXPECT_EQ(m_pShader->SelectLevelOfDetail(p, c.z), c.nLevel) << c.nSetting << " " << c.z;
    }
}

TEST_F(DefaultShaderTest, TwoDimensionalImagesBindWithoutMaterial) {
    Build();
    Clear();
    auto image = ShaderImage(8, 8, 0xFF00FF00, false);  // green
    // The source rectangle's origin moves the texture base.
    EXPECT_NE(m_pShader->BindImage(image.get(), 2, 4, false, false), 0u);
    EXPECT_EQ(I(uni_u_bMaterialTexture), 1);
    // The base is the origin over the image size: 2 / 8 and 4 / 8.
    EXPECT_EQ(V(uni_u_vMaterialTextureBase, 2), (std::vector<float>{0.25f, 0.5f}));
    // An image without alpha and without a material needs no blending.
    EXPECT_EQ(GetInteger(GL_BLEND_DST_RGB), GL_ZERO);
    GLint nFilter = 0;
    auto getTexParameteriv = reinterpret_cast<void (*)(GLenum, GLenum, GLint*)>(
        Platform::GetGLProcAddress("glGetTexParameteriv"));
    // Reads the texture bound to the active unit, so it relies on BindImage leaving the image
    // bound there.
    getTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &nFilter);
    EXPECT_EQ(nFilter, GL_NEAREST);
    // Smoothing and tiling of the same image change only the filters.
    {
        GLCallCounter counter;
        m_pShader->BindImage(image.get(), 2, 4, true, true);
        EXPECT_GT(counter.Calls(), 0u);
    }
    getTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &nFilter);
    EXPECT_EQ(nFilter, GL_LINEAR);
    getTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, &nFilter);
    EXPECT_EQ(nFilter, GL_REPEAT);
    {
        GLCallCounter counter;
        m_pShader->BindImage(image.get(), 2, 4, true, true);
        // The origin, smoothing and tiling are unchanged as well as the image. All of them count
        // in deciding that nothing needs sending.
        EXPECT_EQ(counter.Calls(), 0u);  // nothing changed
    }
    const float uv[8] = {0, 0, 4, 0, 0, 4, 4, 4};
    m_pShader->DrawPrimitiveList(0, 4, 6, 4, kQuad, nullptr, uv, nullptr, kQuadIndices);
    EXPECT_EQ(Pixel(8, 8), 0xFF00FF00u);
    // Binding no image switches texturing off in the program and also empties the unit.
    m_pShader->BindImage(nullptr, 0, 0, false, false);
    EXPECT_EQ(I(uni_u_bMaterialTexture), 0);
    EXPECT_EQ(m_pContext->m_unitTextures[0].pResource, nullptr);
}

TEST_F(DefaultShaderTest, GlobalEnvironmentTypeAndMatrix) {
    Build();
    auto image = ShaderImage(4, 4, 0xFF808080, false);
    // Rows of a 3x4 matrix; D M D with D = diag(1, -1, 1) negates the
    // elements that mix y with x or z.
    const float m[12] = {1, 2, 3, 10, 4, 5, 6, 11, 7, 8, 9, 12};
    // Of the 3 x 4 matrix the left 3 x 3 part is used. The fourth column, 10 to 12, appears
    // nowhere in the result, as a direction has no position to shift.
    m_pShader->SetGlobalEnvironment(image.get(), 0x101, m);
    S3DSurfaceAttribute s;
    s.nFlags = s3dSurfaceGlobalEnvironmentMapping;
    S3DMaterial material(s);
    m_pShader->BindMaterial(&material, false);
    EXPECT_EQ(I(uni_u_typeEnvironmentMapping), 2);
    EXPECT_EQ(I(uni_u_samplerEnvironmentMapping), 2);
    // Column by column: (1, -4, 7), (-2, 5, -8), (3, -6, 9).
    EXPECT_EQ(V(uni_u_mat3EnvironmentMapping, 9),
              (std::vector<float>{1, -4, 7, -2, 5, -8, 3, -6, 9}));
    // Taking the image away leaves the material as it was. The next bind must notice the change
    // and give up the texture unit.
    m_pShader->SetGlobalEnvironment(nullptr, 0x101, nullptr);
    m_pShader->BindMaterial(&material, false);
    EXPECT_EQ(I(uni_u_typeEnvironmentMapping), 0);
    EXPECT_EQ(m_pShader->GetTextureBinding(shaderTextureEnvironment).nUnit, -1);
}

TEST_F(DefaultShaderBufferTest, MeshesBeyondSixteenBitIndicesDrawFromTheirArrays) {
    Build();
    m_pContext->m_bElementIndexUint = 0;  // before the buffer's resource is made
    std::vector<S3DFloatVector4> positions(70000, S3DFloatVector4{5, 5, 0.5f, 0});
    for (int i = 0; i < 4; ++i) {
        // The quad is placed where 16-bit indices cannot reach. The other vertices lie out of view
        // at (5, 5).
        positions[65536 + i] = kQuad[i];
    }
    uint32_t indices[6];
    for (int i = 0; i < 6; ++i) {
        indices[i] = kQuadIndices[i] + 65536;
    }
    S3DSurfaceAttribute s;
    s.rgbColorMul = 0x00FF00;
    S3DMaterial material(s);
    MGLOpenGLVertexBuffer buffer;
    ASSERT_EQ(buffer.AddIndexedPrimitiveList(&material, 0, 4, 6, 70000, positions.data(),
                                             positions.data(), nullptr, nullptr, indices),
              0);
    // The second mesh puts both kinds in one buffer. The first one's large indices must not stop
    // this one from using the element buffer.
    AddQuad(buffer, &material);  // a second mesh that fits
    Clear();
    EXPECT_EQ(m_pShader->DrawVertexBuffer(kShaderIdentity, nullptr, 0, &buffer, 0, 1, 0, nullptr,
                                          nullptr),
              0);
    MGLOpenGLVertexBuffer::GLResource* pResource = buffer.GetResource(m_pContext.get());
    ASSERT_NE(pResource, nullptr);
    // The element buffer holds 16-bit indices, so a mesh with larger ones is marked to draw from
    // its own array in memory.
    EXPECT_EQ(pResource->m_nIndexType, GLenum(GL_UNSIGNED_SHORT));
    EXPECT_TRUE(pResource->NeedsClientIndices(0));
    EXPECT_EQ(Pixel(8, 8), 0xFF00FF00u);
    // The mesh that fits draws from the element buffer, after it.
    Clear();
    EXPECT_EQ(m_pShader->DrawVertexBuffer(kShaderIdentity, nullptr, 0, &buffer, 1, -1, 0, nullptr,
                                          nullptr),
              0);
    // Drawing the second mesh after the first also shows that the element buffer is bound again
    // once indices have come from memory.
    EXPECT_FALSE(pResource->NeedsClientIndices(1));
    EXPECT_EQ(Pixel(8, 8), 0xFF00FF00u);
}

TEST_F(DefaultShaderBufferTest, AListBeyondSixteenBitsStaysOnItsArraysWhenAnotherIsUpdated) {
    Build();
    m_pContext->m_bElementIndexUint = 0;  // before the buffer's resource is made
    // The quad twice in the arrays: at 0 (a list that fits) and at 65536.
    std::vector<S3DFloatVector4> positions(70000, S3DFloatVector4{5, 5, 0.5f, 0});
    for (int i = 0; i < 4; ++i) {
        positions[i] = kQuad[i];
        positions[65536 + i] = kQuad[i];
    }
    uint32_t high[6];
    for (int i = 0; i < 6; ++i) {
        high[i] = kQuadIndices[i] + 65536;
    }
    S3DSurfaceAttribute s;
    s.rgbColorMul = 0x00FF00;
    S3DMaterial material(s);
    // Drawn: the main list (level 0) or the first reduced list (level 1);
    // updated between the draws: the other one.
    struct Case {
        const uint32_t* pMain;
        const uint32_t* pLevel;
        bool bDrawLevel;
    };
    const Case cases[] = {{high, kQuadIndices, false}, {kQuadIndices, high, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bDrawLevel ? "reduced list drawn" : "main list drawn");
        // A new buffer for each case, so the marks left by the case before do not carry over.
        MGLOpenGLVertexBuffer buffer;
        ASSERT_EQ(buffer.AddIndexedPrimitiveList(&material, 0, 4, 6, 70000, positions.data(),
                                                 positions.data(), nullptr, nullptr, c.pMain),
                  0);
        buffer.Flush();
        ASSERT_EQ(buffer.UpdateSubIndexedTriangleList(0, 0, 0, 2, c.pLevel), 0);
        if (c.bDrawLevel) {
            ASSERT_EQ(buffer.SetSubMeshDensity(0, 1.0f, nullptr), 0);  // always level 1
        }
        // Round 0 draws before any update of the other list. Rounds 1 and 2 draw after one, and
        // that update must not take away the mark that keeps the drawn list on its array.
        for (int nRound = 0; nRound < 3; ++nRound) {
            Clear();
            EXPECT_EQ(m_pShader->DrawVertexBuffer(kShaderIdentity, nullptr, 0, &buffer, 0, -1, 0,
                                                  nullptr, nullptr),
                      0);
            EXPECT_EQ(Pixel(8, 8), 0xFF00FF00u) << "round " << nRound;
            if (c.bDrawLevel) {
                // Just the indices are handed in. The null arrays leave the vertices as they are,
                // and the next round draws from them.
                ASSERT_EQ(buffer.UpdateIndexedPrimitiveList(0, 0, 6, 70000, nullptr, nullptr,
                                                            nullptr, nullptr, c.pMain),
                          0);
            } else {
                ASSERT_EQ(buffer.UpdateSubIndexedTriangleList(0, 0, 0, 2, c.pLevel), 0);
            }
        }
    }
}

// ---- processor-deformed arrays --------------------------------------------------------------

TEST_F(DefaultShaderBufferTest, DeformedArraysAreKeptWhileNothingChanges) {
    Build();
    S3DMaterial material;
    MGLOpenGLVertexBuffer buffer;
    AddQuad(buffer, &material);
    // 17 bones: beyond the vertex stage, skinned on the processor.
    const uint32_t nBones = 17;
    // The weights add up to one, so with unmoved bones the skinned quad equals the original.
    std::vector<float> weights(4, 1.0f / float(nBones));
    std::vector<const float*> arrays(nBones, weights.data());
    ASSERT_EQ(buffer.SetBoneWeightMap(0, nBones, arrays.data()), 0);
    std::vector<S3DFloatMatrix> bones(nBones,
                                      S3DFloatMatrix{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}});
    std::vector<float> offsets(size_t(nBones) * 3, 0.0f);
    ASSERT_EQ(buffer.SetBoneMatrix(0, nBones, bones.data(), offsets.data()), 0);
    // Draws once and returns how many uploads that one draw caused, which is how the test tells
    // kept arrays from newly deformed ones.
    auto draw = [&] {
        const uint64_t nBefore = m_pContext->m_statistics.nDeformUploads;
        Clear();
        m_pShader->DrawVertexBuffer(kShaderIdentity, nullptr, 0, &buffer, 0, -1, 0, nullptr,
                                    nullptr);
        return m_pContext->m_statistics.nDeformUploads - nBefore;
    };
    EXPECT_EQ(draw(), 1u);
    // Nothing has changed since the first draw, so the skinned vertices already in the buffer are
    // drawn again.
    EXPECT_EQ(draw(), 0u);
    EXPECT_EQ(Pixel(8, 8), 0xFFFFFFFFu);
    // Bones moved: deformed and uploaded again; the quad leaves the view.
    for (uint32_t b = 0; b < nBones; ++b) {
        // Three floats to a bone, so this is the x shift of each. As all bones move alike and the
        // weights add up to one, the whole quad moves by 4 and leaves the view.
        offsets[3 * b] = 4.0f;
    }
    ASSERT_EQ(buffer.SetBoneMatrix(0, nBones, bones.data(), offsets.data()), 0);
    EXPECT_EQ(draw(), 1u);
    EXPECT_EQ(Pixel(8, 8), 0u);
    EXPECT_EQ(draw(), 0u);
    // New vertices of the mesh: their upload replaces the deformed ones.
    ASSERT_EQ(
        buffer.UpdateIndexedPrimitiveList(0, 0, 6, 4, kQuad, kQuad, nullptr, nullptr, kQuadIndices),
        0);
    // The vertices are new but the bones are still moved, so the quad has to be skinned again and
    // stays out of view. Drawing the new vertices as uploaded would show it in the middle.
    EXPECT_EQ(draw(), 1u);
    EXPECT_EQ(Pixel(8, 8), 0u);
}

TEST_F(DefaultShaderBufferTest, DeformedMorphTargetsAreKeptWhileTheWeightsStay) {
    Build(Sources::morphing);
    S3DMaterial material;
    MGLOpenGLVertexBuffer buffer;
    AddQuad(buffer, &material);
    ASSERT_EQ(buffer.AllocateMorphing(0, 2), 0);
    S3DFloatVector4 shifted[4];
    for (int i = 0; i < 4; ++i) {
        shifted[i] = kQuad[i];
        shifted[i].x += 4.0f;
    }
    ASSERT_EQ(buffer.SetMorphingTargetMesh(0, 0, 4, shifted, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(buffer.SetMorphingTargetMesh(0, 1, 4, kQuad, nullptr, nullptr, nullptr), 0);
    // The weights are set again before every draw, even when they are the same. Setting them is
    // therefore not what counts: an upload is expected when their values differ.
    auto draw = [&](std::vector<uint32_t> targets, std::vector<float> weights) {
        EXPECT_EQ(buffer.SetMorphingApplication(0, targets.data(), weights.data(),
                                                uint32_t(targets.size())),
                  0);
        const uint64_t nBefore = m_pContext->m_statistics.nDeformUploads;
        Clear();
        m_pShader->DrawVertexBuffer(kShaderIdentity, nullptr, 0, &buffer, 0, -1, 0, nullptr,
                                    nullptr);
        return m_pContext->m_statistics.nDeformUploads - nBefore;
    };
    // Three entries in use (two targets and the mesh): on the processor.
    EXPECT_EQ(draw({0, 1}, {0.0f, 1.0f}), 1u);
    // The same targets and weights as in the draw before, so the blended arrays are kept.
    EXPECT_EQ(draw({0, 1}, {0.0f, 1.0f}), 0u);
    EXPECT_EQ(Pixel(8, 8), 0xFFFFFFFFu);
    EXPECT_EQ(draw({0, 1}, {1.0f, 0.0f}), 1u);
    // All the weight now lies on the shifted target, which takes the quad out of view and shows
    // that the new blend was really uploaded.
    EXPECT_EQ(Pixel(8, 8), 0u);
}

// ---- vertex-texture mode ----------------------------------------------------------------------

TEST(DefaultShaderVertexTexture, FourStrongestWeights) {
    struct Case {
        std::vector<uint32_t> targets;
        std::vector<float> weights;
        float expectWeights[4];
        float expectTargets[4];
    };
    // In the first row the weights add up to 0.8 and the 0.2 left over belongs to the mesh itself,
    // so it takes no place. In the second, targets 0 and 2 are equal at 0.3 and keep their order,
    // and the 0.05 finds no place. Places left free hold 0 for weight and target, and such an
    // entry adds nothing.
    const Case cases[] = {
        // Strongest first; the mesh's own remainder is skipped.
        {{0, 1, 2}, {0.1f, 0.5f, 0.2f}, {0.5f, 0.2f, 0.1f, 0}, {1, 2, 0, 0}},
        // Five in use: the weakest drops out; an equal weight stays behind.
        {{0, 1, 2, 3, 4}, {0.3f, 0.1f, 0.3f, 0.2f, 0.05f}, {0.3f, 0.3f, 0.2f, 0.1f}, {0, 2, 3, 1}},
        // A negative weight still takes a free place.
        {{3, 4}, {-0.5f, 0.25f}, {0.25f, -0.5f, 0, 0}, {4, 3, 0, 0}},
        {{}, {}, {0, 0, 0, 0}, {0, 0, 0, 0}},
    };
    // The weights are worked out from the buffer's own data, so this test needs neither a GL
    // context nor a program.
    for (const Case& c : cases) {
        MGLOpenGLVertexBuffer buffer;
        const S3DColorTransform white[4] = {};
        ASSERT_EQ(buffer.AddIndexedPrimitiveList(nullptr, 0, 4, 6, 4, kQuad, kQuad, nullptr, white,
                                                 kQuadIndices),
                  0);
        buffer.Flush();
        ASSERT_EQ(buffer.AllocateMorphing(0, 5), 0);
        ASSERT_EQ(buffer.SetMorphingApplication(0, c.targets.data(), c.weights.data(),
                                                uint32_t(c.targets.size())),
                  0);
        float w[4], t[4];
        MGLOpenGLVertexBuffer::GetStrongestMorphWeights(&buffer, 0, w, t);
        for (int k = 0; k < 4; ++k) {
            EXPECT_FLOAT_EQ(w[k], c.expectWeights[k]) << c.targets.size() << " " << k;
            EXPECT_FLOAT_EQ(t[k], c.expectTargets[k]) << c.targets.size() << " " << k;
        }
    }
}

class DefaultShaderVertexTextureTest : public DefaultShaderBufferTest {
protected:
    void SetUp() override {
        // Calls the base of the base on purpose: the buffer fixture's SetUp would turn vertex
        // textures off, and here they are what is tested.
        DefaultShaderTest::SetUp();
        if (m_pContext == nullptr) {
            return;
        }
        // Remembered before Render changes the switch, so that a test can skip where the context
        // offers no vertex textures.
        m_bCapable = g_mglglSwitch.bVertexTexture;
    }

    // A quad with one morph target (moved right by 1) and two bones, as
    // the case asks for.
    struct Mesh {
        bool bMorph = false;
        bool bBones = false;
    };
    void Fill(MGLOpenGLVertexBuffer& buffer, const Mesh& m) {
        S3DSurfaceAttribute s;
        // The fixture owns the material, so that it is still there when the caller draws the
        // buffer after Fill has returned.
        m_material = std::make_unique<S3DMaterial>(s);
        // Morph targets and bones before the flush that lays the mesh out.
        const S3DColorTransform white[4] = {};
        ASSERT_EQ(buffer.AddIndexedPrimitiveList(m_material.get(), 0, 4, 6, 4, kQuad, kQuad,
                                                 nullptr, white, kQuadIndices),
                  0);
        if (m.bMorph) {
            ASSERT_EQ(buffer.AllocateMorphing(0, 1), 0);
            S3DFloatVector4 shifted[4];
            for (int i = 0; i < 4; ++i) {
                shifted[i] = kQuad[i];
                shifted[i].x += 1.0f;
            }
            ASSERT_EQ(buffer.SetMorphingTargetMesh(0, 0, 4, shifted, nullptr, nullptr, nullptr), 0);
            const uint32_t target = 0;
            // Half of the shift by 1 moves the quad by 0.5, which is four of the sixteen pixel
            // columns and shows clearly in the coverage.
            const float weight = 0.5f;
            ASSERT_EQ(buffer.SetMorphingApplication(0, &target, &weight, 1), 0);
        }
        if (m.bBones) {
            // Per-vertex weights: the right-hand vertices half on each bone.
            static const float w0[4] = {1.0f, 0.5f, 1.0f, 0.5f};
            static const float w1[4] = {0.0f, 0.5f, 0.0f, 0.5f};
            const float* arrays[2] = {w0, w1};
            ASSERT_EQ(buffer.SetBoneWeightMap(0, 2, arrays), 0);
            // The first bone moves by 0.25 along x, the second shrinks x and y to half and moves
            // along y. The left-hand vertices follow the first alone and shift two pixels, while
            // the right-hand ones take half from each, so the shape changes and not just the
            // place.
            const S3DFloatMatrix bones[2] = {
                S3DFloatMatrix{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}},
                S3DFloatMatrix{{{0.5f, 0, 0, 0}, {0, 0.5f, 0, 0}, {0, 0, 1, 0}}}};
            const float offsets[6] = {0.25f, 0, 0, 0, 0.125f, 0};
            ASSERT_EQ(buffer.SetBoneMatrix(0, 2, bones, offsets), 0);
        }
        buffer.Flush();
    }
    void BuildVertexTexture(bool bInstancing) {
        // Here the last argument builds the program for vertex textures, in which bones and morph
        // targets are read from a texture and not from attributes.
        m_pShader->SetBuildParameters(8, 16, 2, true, bInstancing, true);
        ASSERT_EQ(m_pShader->BuildProgram(qgx_test::kVertexTextureVertex, 2, nullptr, 0,
                                          qgx_test::kVertexTextureFragment, 1, nullptr),
                  0)
            << [&] {
                   std::string text;
                   const SSystem::SString& log = m_pShader->GetInfoLog();
                   for (uint32_t i = 0; i < log.GetLength(); ++i) {
                       text += char(log.GetBuffer()[i]);
                   }
                   return text;
               }();
        m_pShader->ResolveNames();
        ASSERT_EQ(m_pShader->BeginUse(), 0);
    }
    void NewShader() {
        // The old program is released while its shader still exists, as in TearDown. Each path
        // then starts without state remembered from the one before.
        m_pShader->ResetVertexState();
        m_pShader->ReleaseProgram();
        m_pShader = std::make_unique<MGLOpenGLDefaultShader>(m_pContext.get());
    }
    std::vector<uint32_t> Frame() {
        std::vector<uint32_t> pixels(kShaderTestSize * kShaderTestSize);
        g_mglgl.glReadPixels(0, 0, kShaderTestSize, kShaderTestSize, GL_RGBA, GL_UNSIGNED_BYTE,
                             pixels.data());
        return pixels;
    }
    // The mesh drawn by one path: "processor", "attributes" or "texture".
    std::vector<uint32_t> Render(const Mesh& m, const std::string& path) {
        NewShader();
        // Set before the buffer is filled, since the flush lays the mesh out for a texture or for
        // attributes according to it.
        g_mglglSwitch.bVertexTexture = path == "texture";
        if (path == "texture") {
            BuildVertexTexture(false);
        } else if (path == "processor") {
            // A limit of no bones and no morphing leaves the program unable to deform anything,
            // which forces the work onto the processor.
            m_pShader->SetBuildParameters(8, 0, 2, false, false);
            Build();
        } else {
            Build(m.bMorph ? Sources::morphing : Sources::bones);
        }
        MGLOpenGLVertexBuffer buffer;
        Fill(buffer, m);
        Clear();
        const uint64_t nUploads = m_pContext->m_statistics.nDeformUploads;
        EXPECT_EQ(m_pShader->DrawVertexBuffer(kShaderIdentity, nullptr, 0, &buffer, 0, -1, 0,
                                              nullptr, nullptr),
                  0);
        // Makes sure that the path asked for was really taken: the processor path uploads deformed
        // vertices once, the other two not at all.
        EXPECT_EQ(m_pContext->m_statistics.nDeformUploads - nUploads, path == "processor" ? 1u : 0u)
            << path;
        if (path == "texture") {
            EXPECT_EQ(buffer.GetLayouts()[0].bVertexTexture, 1);
            // The texture is unbound after the mesh, its switches off.
            EXPECT_EQ(I(uni_u_bVertexMorphing), 0);
            EXPECT_EQ(I(uni_u_bVertexBoneInstance), 0);
            EXPECT_EQ(m_pShader->GetTextureBinding(shaderTextureVertex).nUnit, -1);
            // Words 6 and 7 of the layout turn texels into texture coordinates across and down.
            // The row numbers in words 12 to 14 are therefore divided by word 7 before they are
            // sent.
            const uint32_t* w = buffer.GetLayouts()[0].words;
            EXPECT_FLOAT_EQ(F(uni_u_vVertexTextureScale), 1.0f / float(w[6]));
            if (m.bMorph) {
                EXPECT_FLOAT_EQ(F(uni_u_yVertexMorphingInstance), float(w[13]) / float(w[7]));
                // A single draw has one set of weights, so the stride between instances is 0.
                EXPECT_FLOAT_EQ(F(uni_u_xVertexMorphingInstanceStride), 0.0f);
            }
            if (m.bBones) {
                EXPECT_FLOAT_EQ(F(uni_u_yVertexBoneMatrix), float(w[14]) / float(w[7]));
                EXPECT_FLOAT_EQ(F(uni_u_yVertexBoneIndex), float(w[12]) / float(w[7]));
            }
        }
        return Frame();
    }
    // Which pixels are drawn (the programs' colours differ).
    static std::vector<bool> Coverage(const std::vector<uint32_t>& pixels) {
        std::vector<bool> drawn(pixels.size());
        for (size_t i = 0; i < pixels.size(); ++i) {
            // Clear fills the target with 0, so any other value was drawn.
            drawn[i] = pixels[i] != 0;
        }
        return drawn;
    }

    bool m_bCapable = false;
    std::unique_ptr<S3DMaterial> m_material;
};

TEST_F(DefaultShaderVertexTextureTest, TextureReadsMatchTheAttributesAndTheProcessor) {
    if (!m_bCapable) {
        GTEST_SKIP() << "no vertex textures";
    }
    struct Case {
        Mesh mesh;
        bool bAttributes;  // the vertex stage's attribute path can draw it too
    };
    // The attribute path is left out when a mesh has both morph targets and bones, because each
    // variant of the test sources has the attributes for one of them and not for the other.
    const Case cases[] = {
        {{true, false}, true},
        {{false, true}, true},
        {{true, true}, false},
    };
    MGLOpenGLVertexBuffer plain;
    // The coverage of the quad as it is, for comparison with each deformed one.
    const std::vector<uint32_t> undeformed = [&] {
        NewShader();
        Build();
        Fill(plain, Mesh{});
        Clear();
        m_pShader->DrawVertexBuffer(kShaderIdentity, nullptr, 0, &plain, 0, -1, 0, nullptr,
                                    nullptr);
        return Frame();
    }();
    for (const Case& c : cases) {
        const std::string name =
            std::string(c.mesh.bMorph ? "morph" : "") + (c.mesh.bBones ? "bones" : "");
        const std::vector<bool> texture = Coverage(Render(c.mesh, "texture"));
        EXPECT_EQ(texture, Coverage(Render(c.mesh, "processor"))) << name;
        // Without this the paths could agree simply because none of them moved anything.
        EXPECT_NE(texture, Coverage(undeformed)) << name;
        if (c.bAttributes) {
            EXPECT_EQ(texture, Coverage(Render(c.mesh, "attributes"))) << name;
        }
    }
}

TEST_F(DefaultShaderVertexTextureTest, InstancesDrawInBatchesWithTheirOwnWeights) {
    if (!m_bCapable || !g_mglglSwitch.bInstancedDraw) {
        GTEST_SKIP() << "no vertex textures or instanced draws";
    }
    NewShader();
    g_mglglSwitch.bVertexTexture = true;
    BuildVertexTexture(true);
    // A quad over the left third; the target moves it one third right.
    S3DFloatVector4 third[4], moved[4];
    for (int i = 0; i < 4; ++i) {
        third[i] = kQuad[i];
        // The quad spans x from -1 to -1/3. A weight of 1 moves it by 2/3 into the middle third,
        // and a weight of 2, which goes beyond the target, by 4/3 into the right one.
        third[i].x = kQuad[i].x < 0 ? -1.0f : -1.0f / 3.0f;
        moved[i] = third[i];
        moved[i].x += 2.0f / 3.0f;
    }
    S3DMaterial material;
    MGLOpenGLVertexBuffer buffer;
    const S3DColorTransform white[4] = {};
    ASSERT_EQ(buffer.AddIndexedPrimitiveList(&material, 0, 4, 6, 4, third, third, nullptr, white,
                                             kQuadIndices),
              0);
    ASSERT_EQ(buffer.AllocateMorphing(0, 1), 0);
    ASSERT_EQ(buffer.SetMorphingTargetMesh(0, 0, 4, moved, nullptr, nullptr, nullptr), 0);
    // The morph target is in place before the flush, which then lays the mesh out for the vertex
    // texture. The layout, the batch size included, can be read after that.
    buffer.Flush();
    ASSERT_EQ(buffer.GetLayouts()[0].bVertexTexture, 1);
    // One more instance than a batch holds: two calls. Instances 0, 1 and
    // 2 (and the ones after, like 2) move 0, 1 and 2 thirds right.
    const uint32_t nBatch = buffer.GetLayouts()[0].words[15];
    // With a batch of two or more there are at least three instances, so all three weights are in
    // use.
    ASSERT_GE(nBatch, 2u);
    const uint32_t nCount = nBatch + 1;
    std::unique_ptr<S3DVertexVariantBuffer> variants[3];
    std::vector<S3DVertexVariantBuffer*> sources(nCount);
    std::vector<float> matrices(size_t(nCount) * 16);
    std::vector<S3DColorTransform> colors(nCount);
    const uint32_t rgb[3] = {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu};
    for (uint32_t i = 0; i < nCount; ++i) {
        // From the third instance on, all share the last variant and its colour. They lie exactly
        // on top of one another, so their number does not change the picture.
        const uint32_t k = std::min(i, 2u);
        if (i < 3) {
            variants[i].reset(buffer.CreateVariantBuffer());
            const uint32_t target = 0;
            const float weight = float(i);
            ASSERT_EQ(variants[i]->SetMorphingApplication(0, &target, &weight, 1), 0);
        }
        // Plain pointers are handed to the draw, while the variants array owns the buffers and
        // must live until the draw is done.
        sources[i] = variants[k].get();
        std::memcpy(matrices.data() + 16 * i, kShaderIdentity, sizeof kShaderIdentity);
        colors[i].m_rgbMul = rgb[k];
    }
    Clear();
    const uint64_t nDraws = m_pContext->m_statistics.nDrawCalls;
    const uint64_t nInstances = m_pContext->m_statistics.nInstances;
    EXPECT_EQ(m_pShader->DrawVertexBuffer(kShaderIdentity, nullptr, 0, &buffer, 0, -1, nCount,
                                          matrices.data(), colors.data(), sources.data()),
              0);
    // One instance more than a batch holds takes a second call. The instance that falls into it
    // has to find its own weights, matrix and colour there.
    EXPECT_EQ(m_pContext->m_statistics.nDrawCalls, nDraws + 2);
    EXPECT_EQ(m_pContext->m_statistics.nInstances, nInstances + nCount);
    // The columns 2, 8 and 13 have their centres at x = -0.6875, 0.0625 and 0.6875, one in each
    // third. Red, green and blue from left to right show that instance, weight and colour belong
    // together.
    EXPECT_EQ(Pixel(2, 8), 0xFF0000FFu);
    EXPECT_EQ(Pixel(8, 8), 0xFF00FF00u);
    EXPECT_EQ(Pixel(13, 8), 0xFFFF0000u);
    // Without variants every instance takes the mesh's own weights (none):
    // all three on the left third, the last one's colour on top.
    Clear();
    EXPECT_EQ(m_pShader->DrawVertexBuffer(kShaderIdentity, nullptr, 0, &buffer, 0, -1, 3,
                                          matrices.data(), colors.data()),
              0);
    // The three instances cover one another here, so the check asks just whether something was
    // drawn. The empty middle and right thirds show that no weights from the draw before were used
    // again.
    EXPECT_NE(Pixel(2, 8), 0u);
    EXPECT_EQ(Pixel(8, 8), 0u);
    EXPECT_EQ(Pixel(13, 8), 0u);
}
