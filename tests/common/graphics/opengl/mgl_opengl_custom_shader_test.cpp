// Custom shaders on llvmpipe: typed uniforms declared by name, sent when
// they change (counted at the entry points), texture uniforms on sampler
// units of their own, matrices turned into columns, the mixed-ground
// shader's declarations, and the typed shader values.
#include "common/graphics/opengl/mgl_opengl_custom_shader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/image/mgl_image.h"
#include "platform/gl/gl_context.h"
#include "support/opengl_test_context.h"

using namespace MirelGL;

namespace {

// Calls of a few entry points counted by name (with the argument that
// matters), handed on to the driver.
struct CustomCallLog {
    // Static, because the entry points are plain function pointers and a lambda stored in one
    // cannot capture an object to write to.
    static inline std::map<std::string, int> counts;
    static inline std::vector<GLint> activeUnits;
    static inline std::vector<GLfloat> matrix;
    // Starts as GL_TRUE, so finding GL_FALSE shows that an upload passed it.
    static inline GLboolean bTranspose = GL_TRUE;
    static inline MGLOpenGLEntryPoints real;
};

// Puts counting functions into the global entry-point table for as long as the object lives, so a
// test can wrap just the calls it wants counted in a block. Each one passes its call on to the
// driver, so GL's state still changes as usual.
class CustomCallRecorder {
public:
    CustomCallRecorder() : m_saved(g_mglgl) {
        // The table is copied before any entry is replaced. The counting functions call through
        // this copy; going through g_mglgl they would call themselves without end.
        CustomCallLog::real = g_mglgl;
        CustomCallLog::counts.clear();
        CustomCallLog::activeUnits.clear();
        CustomCallLog::matrix.clear();
        g_mglgl.glUniform1i = [](GLint l, GLint v) {
            ++CustomCallLog::counts["glUniform1i"];
            CustomCallLog::real.glUniform1i(l, v);
        };
        g_mglgl.glUniform1iv = [](GLint l, GLsizei n, const GLint* v) {
            ++CustomCallLog::counts["glUniform1iv"];
            CustomCallLog::real.glUniform1iv(l, n, v);
        };
        g_mglgl.glUniform3f = [](GLint l, GLfloat a, GLfloat b, GLfloat c) {
            ++CustomCallLog::counts["glUniform3f"];
            CustomCallLog::real.glUniform3f(l, a, b, c);
        };
        g_mglgl.glUniformMatrix3fv = [](GLint l, GLsizei n, GLboolean t, const GLfloat* v) {
            ++CustomCallLog::counts["glUniformMatrix3fv"];
            // Each matrix has 9 floats. They are copied because the caller's array need not
            // outlive the call.
            CustomCallLog::matrix.assign(v, v + 9 * n);
            CustomCallLog::bTranspose = t;
            CustomCallLog::real.glUniformMatrix3fv(l, n, t, v);
        };
        g_mglgl.glActiveTexture = [](GLenum u) {
            // Logged as a plain unit number, so GL_TEXTURE2 is recorded as 2.
            CustomCallLog::activeUnits.push_back(GLint(u - GL_TEXTURE0));
            CustomCallLog::real.glActiveTexture(u);
        };
        g_mglgl.glBindTexture = [](GLenum t, GLuint n) {
            // Binding texture name 0 empties a unit, so it is counted apart from real binds.
            ++CustomCallLog::counts[n != 0 ? "bind" : "unbind"];
            CustomCallLog::real.glBindTexture(t, n);
        };
    }
    ~CustomCallRecorder() { g_mglgl = m_saved; }
    // A copy would write the saved table back a second time when it ended, possibly over a later
    // change.
    CustomCallRecorder(const CustomCallRecorder&) = delete;
    CustomCallRecorder& operator=(const CustomCallRecorder&) = delete;

    // Looking up a name that was not called inserts it with 0, so an absent call reads as a count
    // of zero.
    static int Count(const char* pszName) { return CustomCallLog::counts[pszName]; }

private:
    MGLOpenGLEntryPoints m_saved;
};

// A program with custom uniforms of every kind, all of them used.
const SHADER_SOURCE_LINE kCustomTestVertex[] = {
    {"#version 130\nin vec3 a_vVertexPosition;\n"
     "void main() { gl_Position = vec4(a_vVertexPosition, 1.0); }\n",
     nullptr, 0},
};
// Each uniform feeds the output colour, because a GLSL compiler may drop one that has no effect,
// and its name would then have no location. The sampler arrays are read with constant indices, as
// this GLSL version requires.
const SHADER_SOURCE_LINE kCustomTestFragment[] = {
    {"#version 130\n"
     "uniform vec3 u_vTint; uniform sampler2D u_samplerPair[2]; uniform sampler2D u_samplerOne;\n"
     "uniform mat3 u_mat3Turn; uniform int u_nSteps; uniform vec4 u_vFour[3];\n"
     "uniform float u_fpOne; uniform vec2 u_vTwo; uniform mat2 u_mat2Turn; uniform mat4 "
     "u_mat4Turn;\n"
     "uniform sampler2D u_samplerMany[15]; uniform sampler2D u_samplerLast;\n"
     "out vec4 o;\n"
     "void main() {\n"
     "  vec4 s = texture(u_samplerPair[0], vec2(0.5)) + texture(u_samplerPair[1], vec2(0.5))\n"
     "         + texture(u_samplerOne, vec2(0.5)) + texture(u_samplerLast, vec2(0.5));\n"
     "  s += texture(u_samplerMany[0], vec2(0.5)) + texture(u_samplerMany[1], vec2(0.5));\n"
     "  s += texture(u_samplerMany[2], vec2(0.5)) + texture(u_samplerMany[3], vec2(0.5));\n"
     "  s += texture(u_samplerMany[4], vec2(0.5)) + texture(u_samplerMany[5], vec2(0.5));\n"
     "  s += texture(u_samplerMany[6], vec2(0.5)) + texture(u_samplerMany[7], vec2(0.5));\n"
     "  s += texture(u_samplerMany[8], vec2(0.5)) + texture(u_samplerMany[9], vec2(0.5));\n"
     "  s += texture(u_samplerMany[10], vec2(0.5)) + texture(u_samplerMany[11], vec2(0.5));\n"
     "  s += texture(u_samplerMany[12], vec2(0.5)) + texture(u_samplerMany[13], vec2(0.5));\n"
     "  s += texture(u_samplerMany[14], vec2(0.5));\n"
     "  o = vec4(u_vTint + u_mat3Turn[0] + vec3(float(u_nSteps) + u_fpOne), 1.0) + s\n"
     "      + u_vFour[2] + vec4(u_vTwo, u_mat2Turn[0]) + u_mat4Turn[0];\n"
     "}\n",
     nullptr, 0},
};

// Narrows the log one unit at a time so that it can be streamed into a test message; characters
// beyond 8 bits are cut.
std::string CustomShaderLog(const MGLOpenGLShaderProgram& shader) {
    std::string text;
    const SSystem::SString& log = shader.GetInfoLog();
    for (uint32_t i = 0; i < log.GetLength(); ++i) {
        text += char(log.GetBuffer()[i]);
    }
    return text;
}

using GetUniformivProc = void (*)(GLuint, GLint, GLint*);
using GetUniformfvProc = void (*)(GLuint, GLint, GLfloat*);

// Gives each test a freshly built program whose names are resolved but with no uniforms declared,
// and reads uniform values back from GL itself, so that a test can tell what was sent from what
// the shader object just stores.
class CustomShaderTest : public qgx_test::OpenGLContextTest {
protected:
    void SetUp() override {
        OpenGLContextTest::SetUp();
        // A skip in the base SetUp returns from that function alone, so this one has to notice the
        // missing context and stop too.
        if (m_pContext == nullptr) {
            return;
        }
        // These two read-back functions are looked up directly through the platform layer; the
        // tests call them outside the table whose calls are being counted.
        m_geti = reinterpret_cast<GetUniformivProc>(Platform::GetGLProcAddress("glGetUniformiv"));
        m_getf = reinterpret_cast<GetUniformfvProc>(Platform::GetGLProcAddress("glGetUniformfv"));
        m_pShader = std::make_unique<MGLOpenGLCustomShader>(m_pContext.get());
        ASSERT_EQ(m_pShader->BuildProgram(kCustomTestVertex, 1, nullptr, 0, kCustomTestFragment, 1,
                                          nullptr),
                  0)
            << CustomShaderLog(*m_pShader);
        // Names can be looked up once the program is linked, so this follows the build and comes
        // before any declaration.
        m_pShader->ResolveNames();
    }
    void TearDown() override {
        // Null when SetUp stopped early. Otherwise the program is taken out of use before it is
        // released, since GL keeps a deleted program alive while it is current, and all of this
        // happens before the base class ends the context.
        if (m_pShader != nullptr) {
            m_pContext->UseProgram(nullptr);
            m_pShader->ReleaseProgram();
            m_pShader.reset();
        }
        OpenGLContextTest::TearDown();
    }
    GLint Int(const char* pszName, int nElement = 0) {
        GLint v[4] = {};
        const GLint n = g_mglgl.glGetUniformLocation(m_pShader->GetProgram(), pszName);
        // An array element is read at the location of the array's name plus its index, so element
        // 1 of u_samplerPair is one past its base.
        m_geti(m_pShader->GetProgram(), n + nElement, v);
        return v[0];
    }
    std::vector<float> Floats(const char* pszName, int nCount) {
        // Room for the largest type, a mat4 of 16 floats. GL returns matrices column by column, so
        // asking for the first 3 floats of a mat3 gives its first column.
        GLfloat v[16] = {};
        m_getf(m_pShader->GetProgram(),
               g_mglgl.glGetUniformLocation(m_pShader->GetProgram(), pszName), v);
        return std::vector<float>(v, v + nCount);
    }

    GetUniformivProc m_geti = nullptr;
    GetUniformfvProc m_getf = nullptr;
    std::unique_ptr<MGLOpenGLCustomShader> m_pShader;
};

// Makes a 2 x 2 image filled with one colour, just enough for a texture uniform to have something
// to bind.
std::unique_ptr<MGLImage> CustomShaderImage(uint32_t argb) {
    auto p = std::make_unique<MGLImage>();
    EXPECT_EQ(p->CreateImage(2, 2, formatARGB, 32, 0, 1, 0), 0);
    MGLImageBufferInfo info;
    auto* pBytes = static_cast<uint8_t*>(p->LockBuffer(&info, lockWrite, nullptr));
    // The null test in the condition skips the filling when the lock failed. Rows are stepped by
    // pitchLine, because a line may be longer than its pixels.
    for (int32_t y = 0; pBytes != nullptr && y < 2; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(pBytes + int64_t(y) * info.pitchLine);
        row[0] = row[1] = argb;
    }
    p->UnlockBuffer(lockWrite);
    return p;
}

}  // namespace

TEST_F(CustomShaderTest, TheSameVec3TwiceIsSentOnce) {
    ASSERT_EQ(m_pShader->DeclareUniform(u"u_vTint", s3dShaderVec3, 1), 0);
    const int n = m_pShader->FindUniform(u"u_vTint");
    // FindUniform answers the uniform count for an unknown name, so an index below the count means
    // it was found. The unsigned cast makes a negative index fail as well.
    ASSERT_LT(uint32_t(n), m_pShader->GetUniformCount());
    ASSERT_TRUE(m_pContext->UseProgram(m_pShader.get()));
    // A declaration leaves its zeros waiting to be sent. They are flushed before the recorder
    // starts, or they would add to the count.
    m_pShader->BeginDrawing();  // the declaration's zeros
    const float tint[3] = {0.25f, 0.5f, 0.75f};
    {
        CustomCallRecorder recorder;
        // In use on this thread: sent at once, and once only.
        EXPECT_EQ(m_pShader->SetUniform(n, s3dShaderVec3, tint, 1), 0);
        // Equal to the stored value, so it is neither sent nor marked as pending, and the
        // BeginDrawing that follows has nothing to do.
        EXPECT_EQ(m_pShader->SetUniform(n, s3dShaderVec3, tint, 1), 0);
        m_pShader->BeginDrawing();
        EXPECT_EQ(CustomCallRecorder::Count("glUniform3f"), 1);
        EXPECT_FALSE(m_pShader->IsPending());
    }
    EXPECT_EQ(Floats("u_vTint", 3), std::vector<float>(tint, tint + 3));
    // Not in use: stored, and sent at the next BeginDrawing.
    m_pContext->UseProgram(nullptr);
    const float other[3] = {1, 0, 0};
    {
        CustomCallRecorder recorder;
        EXPECT_EQ(m_pShader->SetUniform(n, s3dShaderVec3, other, 1), 0);
        EXPECT_EQ(CustomCallRecorder::Count("glUniform3f"), 0);
        EXPECT_TRUE(m_pShader->IsPending());
        ASSERT_TRUE(m_pContext->UseProgram(m_pShader.get()));
        m_pShader->BeginDrawing();
        // The first BeginDrawing cleared the pending mark, so this second one sends nothing and
        // the count stays at 1.
        m_pShader->BeginDrawing();
        EXPECT_EQ(CustomCallRecorder::Count("glUniform3f"), 1);
    }
    EXPECT_EQ(Floats("u_vTint", 3), std::vector<float>(other, other + 3));
}

TEST_F(CustomShaderTest, ATextureUniformIsResentEveryTime) {
    auto pImage = CustomShaderImage(0xFF336699u);
    ASSERT_EQ(m_pShader->DeclareUniform(u"u_samplerOne", s3dShaderTexture, 1), 0);
    const int n = m_pShader->FindUniform(u"u_samplerOne");
    ASSERT_TRUE(m_pContext->UseProgram(m_pShader.get()));
    MGLImageObject* pObject = pImage.get();
    CustomCallRecorder recorder;
    EXPECT_EQ(m_pShader->SetUniform(n, s3dShaderTexture, &pObject, 1), 0);
    // Unlike the vec3 above, an equal texture value is not skipped: two calls give two uploads of
    // the unit number and at least two binds.
    EXPECT_EQ(m_pShader->SetUniform(n, s3dShaderTexture, &pObject, 1), 0);
    EXPECT_EQ(CustomCallRecorder::Count("glUniform1i"), 2);
    EXPECT_GE(CustomCallRecorder::Count("bind"), 2);
    // The first sampler slot is on unit 2.
    EXPECT_EQ(Int("u_samplerOne"), 2);
    // The unit is recorded, and unit 0 is active again afterwards.
    uint32_t nTarget = 0;
    EXPECT_TRUE(m_pContext->GetUnitTextureTarget(2, &nTarget));
    EXPECT_EQ(nTarget, uint32_t(GL_TEXTURE_2D));
    ASSERT_FALSE(CustomCallLog::activeUnits.empty());
    EXPECT_EQ(CustomCallLog::activeUnits.back(), 0);
    // ReleaseVertexState empties the sampler units.
    m_pShader->ReleaseVertexState();
    EXPECT_FALSE(m_pContext->GetUnitTextureTarget(2, &nTarget));
    EXPECT_GE(CustomCallRecorder::Count("unbind"), 1);
}

TEST_F(CustomShaderTest, SamplerCountsTwoAndOneTakeUnitsTwoThreeAndFive) {
    auto pA = CustomShaderImage(0xFF0000FFu);
    auto pB = CustomShaderImage(0xFF00FF00u);
    ASSERT_EQ(m_pShader->DeclareUniform(u"u_samplerPair", s3dShaderTexture, 2), 0);
    ASSERT_EQ(m_pShader->DeclareUniform(u"u_samplerOne", s3dShaderTexture, 1), 0);
    // Slots are handed out in the order of declaration: the pair takes 0 and 1, the single sampler
    // takes 2, making 3 in all.
    EXPECT_EQ(m_pShader->GetReservedTextureUnitCount(), 3u);
    MGLImageObject* pair[2] = {pA.get(), pB.get()};
    MGLImageObject* pOne = pA.get();
    // The program is not in use yet, so both values are stored and go out together at
    // BeginDrawing.
    EXPECT_EQ(
        m_pShader->SetUniform(m_pShader->FindUniform(u"u_samplerPair"), s3dShaderTexture, pair, 2),
        0);
    EXPECT_EQ(
        m_pShader->SetUniform(m_pShader->FindUniform(u"u_samplerOne"), s3dShaderTexture, &pOne, 1),
        0);
    ASSERT_TRUE(m_pContext->UseProgram(m_pShader.get()));
    {
        CustomCallRecorder recorder;
        m_pShader->BeginDrawing();
        // The pair goes out as one array call and the single sampler as a scalar call.
        EXPECT_EQ(CustomCallRecorder::Count("glUniform1iv"), 1);
        EXPECT_EQ(CustomCallRecorder::Count("glUniform1i"), 1);
    }
    // Slots 0 and 1 lie on units 2 and 3, but slot 2 lies on unit 5: from there on the unit is the
    // slot number plus 3, and unit 4 is left out.
    EXPECT_EQ(Int("u_samplerPair", 0), 2);
    EXPECT_EQ(Int("u_samplerPair", 1), 3);
    EXPECT_EQ(Int("u_samplerOne"), 5);
    // The default shader's own textures go on after the reserved units.
    EXPECT_EQ(m_pShader->GetVertexTextureUnit(), 6u);
}

TEST_F(CustomShaderTest, SamplersBeyondTheSixteenSlotsAreRefused) {
    // 2 + 1 + 15 would need 18 slots: the third declaration is refused and
    // takes no unit past the table.
    ASSERT_EQ(m_pShader->DeclareUniform(u"u_samplerPair", s3dShaderTexture, 2), 0);
    ASSERT_EQ(m_pShader->DeclareUniform(u"u_samplerOne", s3dShaderTexture, 1), 0);
    EXPECT_EQ(m_pShader->DeclareUniform(u"u_samplerMany", s3dShaderTexture, 15), 1);
    EXPECT_EQ(m_pShader->GetReservedTextureUnitCount(), 3u);
    // The refused name was not added to the list, so the lookup answers the count.
    EXPECT_EQ(uint32_t(m_pShader->FindUniform(u"u_samplerMany")), m_pShader->GetUniformCount());
    // 3 + 13 fills the table exactly; one more is refused.
    EXPECT_EQ(m_pShader->DeclareUniform(u"u_samplerMany", s3dShaderTexture, 13), 0);
    EXPECT_EQ(m_pShader->GetReservedTextureUnitCount(), 16u);
    EXPECT_EQ(m_pShader->DeclareUniform(u"u_samplerLast", s3dShaderTexture, 1), 1);
    EXPECT_EQ(m_pShader->GetReservedTextureUnitCount(), 16u);
    const auto* pMany = m_pShader->GetUniform(uint32_t(m_pShader->FindUniform(u"u_samplerMany")));
    ASSERT_NE(pMany, nullptr);
    // The array starts right after the 2 + 1 slots taken before it; the refused declarations left
    // no gap.
    EXPECT_EQ(pMany->nFirstSlot, 3u);
    // The last of the 16 slots, number 15, lies on unit 15 + 3 = 18.
    EXPECT_EQ(MGLOpenGLCustomShader::SamplerUnit(15), 18u);
}

TEST_F(CustomShaderTest, AMat3GivenAsRowsReachesGLAsColumns) {
    ASSERT_EQ(m_pShader->DeclareUniform(u"u_mat3Turn", s3dShaderMat3, 1), 0);
    ASSERT_TRUE(m_pContext->UseProgram(m_pShader.get()));
    const float rows[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    CustomCallRecorder recorder;
    EXPECT_EQ(m_pShader->SetUniform(m_pShader->FindUniform(u"u_mat3Turn"), s3dShaderMat3, rows, 1),
              0);
    EXPECT_EQ(CustomCallRecorder::Count("glUniformMatrix3fv"), 1);
    // The matrix is turned before the upload: the second float sent is 4, the start of the second
    // row given. GL is therefore told not to transpose, or the turn would be undone.
    EXPECT_EQ(CustomCallLog::matrix, (std::vector<float>{1, 4, 7, 2, 5, 8, 3, 6, 9}));
    EXPECT_EQ(CustomCallLog::bTranspose, GLboolean(GL_FALSE));
    // GLSL's first column is the first row given.
    EXPECT_EQ(Floats("u_mat3Turn", 3), (std::vector<float>{1, 4, 7}));
}

TEST_F(CustomShaderTest, EveryTypeIsSentAsDeclared) {
    struct Case {
        const char16_t* pwszName;
        const char* pszName;
        uint32_t nType, nCount;
        std::vector<float> values;  // ints as floats for type 0
        // What is read back, which may be just the start of the value: for the mat4 it is the
        // first column alone. The mat2 {1, 2, 3, 4} comes back whole as {1, 3, 2, 4}, column by
        // column.
        std::vector<float> expected;
    } cases[] = {
        {u"u_nSteps", "u_nSteps", s3dShaderInt, 1, {}, {7}},
        {u"u_fpOne", "u_fpOne", s3dShaderFloat, 1, {0.5f}, {0.5f}},
        {u"u_vTwo", "u_vTwo", s3dShaderVec2, 1, {1, 2}, {1, 2}},
        {u"u_mat2Turn", "u_mat2Turn", s3dShaderMat2, 1, {1, 2, 3, 4}, {1, 3, 2, 4}},
        {u"u_mat4Turn",
         "u_mat4Turn",
         s3dShaderMat4,
         1,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
         {1, 5, 9, 13}},
    };
    // With the program in use each SetUniform is sent at once, so the values can be read back
    // without a BeginDrawing.
    ASSERT_TRUE(m_pContext->UseProgram(m_pShader.get()));
    for (const Case& c : cases) {
        ASSERT_EQ(m_pShader->DeclareUniform(c.pwszName, c.nType, c.nCount), 0) << c.pszName;
    }
    for (const Case& c : cases) {
        const int n = m_pShader->FindUniform(c.pwszName);
        // The integer case has no entry in values, as the float list would hand over the wrong bit
        // pattern; a real int32_t is passed instead.
        if (c.nType == s3dShaderInt) {
            const int32_t v = 7;
            EXPECT_EQ(m_pShader->SetUniform(n, c.nType, &v, 1), 0);
            EXPECT_EQ(Int(c.pszName), 7);
        } else {
            EXPECT_EQ(m_pShader->SetUniform(n, c.nType, c.values.data(), c.nCount), 0);
            EXPECT_EQ(Floats(c.pszName, int(c.expected.size())), c.expected) << c.pszName;
        }
    }
    // Arrays: fewer elements than declared update the first ones.
    ASSERT_EQ(m_pShader->DeclareUniform(u"u_vFour", s3dShaderVec4, 3), 0);
    const float four[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Two of the three declared elements are given. A smaller count is accepted, while a larger
    // one is refused, as the next test shows.
    EXPECT_EQ(m_pShader->SetUniform(m_pShader->FindUniform(u"u_vFour"), s3dShaderVec4, four, 2), 0);
    GLfloat v[4] = {};
    // Element 1 is looked up by its own name and has to hold the second group of four floats.
    m_getf(m_pShader->GetProgram(),
           g_mglgl.glGetUniformLocation(m_pShader->GetProgram(), "u_vFour[1]"), v);
    EXPECT_EQ(std::vector<float>(v, v + 4), (std::vector<float>{5, 6, 7, 8}));
}

TEST_F(CustomShaderTest, WrongIndexTypeOrCountChangesNothing) {
    ASSERT_EQ(m_pShader->DeclareUniform(u"u_vTint", s3dShaderVec3, 1), 0);
    // A name the program lacks, and an unknown type, declare nothing.
    EXPECT_EQ(m_pShader->DeclareUniform(u"u_vMissing", s3dShaderVec3, 1), 1);
    EXPECT_EQ(m_pShader->DeclareUniform(u"u_fpOne", 9, 1), 1);
    EXPECT_EQ(m_pShader->GetUniformCount(), 1u);
    // A second declaration of a name keeps the first.
    EXPECT_EQ(m_pShader->DeclareUniform(u"u_vTint", s3dShaderFloat, 4), 0);
    EXPECT_EQ(m_pShader->GetUniform(0)->value.GetType(), uint32_t(s3dShaderVec3));
    const int n = m_pShader->FindUniform(u"u_vTint");
    // Six floats, enough for the case that offers two vec3, so its data would be there to read.
    const float v[6] = {1, 1, 1, 1, 1, 1};
    // In turn: an index below zero, an index one past the single uniform, a type other than the
    // declared one, more elements than declared, and a type number that does not exist.
    struct {
        int nIndex;
        uint32_t nType, nCount;
    } bad[] = {{-1, s3dShaderVec3, 1},
               {1, s3dShaderVec3, 1},
               {n, s3dShaderVec4, 1},
               {n, s3dShaderVec3, 2},
               {n, 9, 1}};
    for (const auto& b : bad) {
        EXPECT_EQ(m_pShader->SetUniform(b.nIndex, b.nType, v, b.nCount), 1) << b.nIndex << b.nType;
    }
    const auto* pValue = static_cast<const float*>(m_pShader->GetUniform(0)->value.GetData());
    // Still the zero from the declaration. The refused calls all carried ones, so a write that
    // slipped through would show here.
    EXPECT_EQ(pValue[0], 0.0f);
    // The default shader and the bare program take no uniforms of their own.
    MGLOpenGLDefaultShader plain(m_pContext.get());
    // A plain default shader answers a declaration with -1, not with the 1 that a custom shader
    // gives for a refused one.
    EXPECT_EQ(plain.DeclareUniform(u"u_vTint", s3dShaderVec3, 1), -1);
    EXPECT_EQ(plain.SetUniform(0, s3dShaderVec3, v, 1), 1);
}

// The mixed-ground shader's declarations on a program whose sources lack
// "u_vMixDensity".
TEST_F(CustomShaderTest, MixedGroundWithoutDensityDeclaresTheTwoSamplers) {
    const SHADER_SOURCE_LINE fragment[] = {
        {"#version 130\nuniform sampler2D u_samplerMix; uniform sampler2D u_samplerGround;\n"
         "out vec4 o;\n"
         "void main() { o = texture(u_samplerMix, vec2(0.5)) + texture(u_samplerGround, "
         "vec2(0.5)); }\n",
         nullptr, 0},
    };
    MGLOpenGLMixedGroundShader shader(m_pContext.get());
    ASSERT_EQ(shader.BuildProgram(kCustomTestVertex, 1, nullptr, 0, fragment, 1, nullptr), 0)
        << CustomShaderLog(shader);
    // Called by hand because the program was built directly. This is the step that looks up the
    // shader's own names and declares those the program has.
    shader.OnProgramReady();
    EXPECT_EQ(shader.GetUniformCount(), 2u);
    EXPECT_LT(uint32_t(shader.m_nMixIndex), 2u);
    EXPECT_LT(uint32_t(shader.m_nGroundIndex), 2u);
    // An index at or past the count marks a uniform that was not declared, so setting the density
    // is refused with 1 while the two samplers work on.
    EXPECT_GE(uint32_t(shader.m_nDensityIndex), 2u);
    EXPECT_EQ(shader.SetMixDensity(1.0f, 0.5f), 1);
    auto pImage = CustomShaderImage(0xFFFFFFFFu);
    EXPECT_EQ(shader.SetGroundTexture(pImage.get()), 0);
    EXPECT_EQ(shader.SetMixTexture(pImage.get()), 0);
    // Mix on slot 0 (unit 2), ground on slot 1 (unit 3).
    EXPECT_EQ(shader.GetUniform(uint32_t(shader.m_nMixIndex))->nFirstSlot, 0u);
    EXPECT_EQ(shader.GetUniform(uint32_t(shader.m_nGroundIndex))->nFirstSlot, 1u);
    // This shader is local to the test, so the fixture's TearDown does not release its program;
    // that has to happen while the context still exists.
    shader.ReleaseProgram();
}

TEST(S3DShaderParameter, ValuesLiveInlineUpToSixtyFourBytes) {
    S3DShaderParameter p;
    // Room for two mat4 values; the floats not listed are zero.
    const float mat[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
    ASSERT_TRUE(p.SetValue(s3dShaderMat4, mat, 1));  // 64 bytes
    EXPECT_FALSE(p.IsOnHeap());
    EXPECT_EQ(p.GetBytes(), 64u);
    EXPECT_EQ(std::memcmp(p.GetData(), mat, 64), 0);
    ASSERT_TRUE(p.SetValue(s3dShaderMat4, mat, 2));  // 128 bytes
    EXPECT_TRUE(p.IsOnHeap());
    const void* pBlock = p.GetData();
    // Five vec4 take 5 x 16 = 80 bytes: too many for the 64 inline bytes, but fewer than the 128
    // already allocated.
    ASSERT_TRUE(p.SetValue(s3dShaderVec4, mat, 5));  // 80 bytes: the block is reused
    EXPECT_EQ(p.GetData(), pBlock);
    EXPECT_EQ(p.GetType(), uint32_t(s3dShaderVec4));
    EXPECT_EQ(p.GetCount(), 5u);
    S3DShaderParameter copy(p);
    // A copy owns a block of its own; sharing one would let two objects free it.
    EXPECT_NE(copy.GetData(), p.GetData());
    EXPECT_EQ(std::memcmp(copy.GetData(), mat, 80), 0);
    ASSERT_TRUE(p.SetValue(s3dShaderVec3, mat, 1));  // back inline, the block freed
    EXPECT_FALSE(p.IsOnHeap());
    EXPECT_FALSE(p.SetValue(9, mat, 1));
    // Nine floats of 4 bytes, packed without the padding that some GPU layouts add to each row.
    EXPECT_EQ(kS3DShaderValueBytes[s3dShaderMat3], 36u);
    EXPECT_EQ(kS3DShaderValueBytes[s3dShaderTexture], 4u);
}

TEST(CustomShaderDefinition, MixedGroundRecord) {
    MGL_CUSTOM_SHADER_DEFINITION def;
    // Filled with a non-zero pattern first, so a field that the init function forgot would not
    // pass for zero or null.
    std::memset(&def, 0xCD, sizeof def);
    mglInitMixedGroundDefinition(&def);
    uint32_t expected[8] = {};
    MGLOpenGLDefaultShader::FillDefaultFeatureSwitches(expected);
    EXPECT_EQ(def.nWord[0], 1u);
    EXPECT_EQ(def.nWord[1], 0u);
    EXPECT_EQ(def.nWord[2], 2u);
    // The expected words come from the default shader's own function, so a change of the defaults
    // is followed here; this word differs from its default by one added bit.
    EXPECT_EQ(def.nWord[3], expected[3] | 0x200000u);
    EXPECT_EQ(def.nWord[4], 4u);
    EXPECT_EQ(def.nWord[5], 0u);
    EXPECT_EQ(def.nWord[6], expected[6]);
    EXPECT_EQ(def.nWord[7], expected[7]);
    EXPECT_EQ(def.first.pszText, nullptr);
    EXPECT_EQ(def.first.pBlock, nullptr);
    EXPECT_EQ(def.second.pszText, nullptr);
    // The text of the second source line comes as a packed block, which is why it has to be
    // decoded below before it can be searched.
    EXPECT_NE(def.second.pBlock, nullptr);
    // The three words joined by OR give zero only if each of them is zero.
    EXPECT_EQ(def.nReserved[0] | def.nReserved[1] | def.nReserved[2], 0u);
    // The main decodes to CR LF text that uses the mix sampler and density.
    const SSystem::SString text = mglDecodeShaderSource(def.second);
    std::string narrow;
    for (uint32_t i = 0; i < text.GetLength(); ++i) {
        narrow += char(text.GetBuffer()[i]);
    }
    EXPECT_NE(narrow.find("u_vMixDensity"), std::string::npos);
    EXPECT_NE(narrow.find("utilCustomShader"), std::string::npos);
    EXPECT_NE(narrow.find("\r\n"), std::string::npos);
    // Switches: the per-vertex program with 3D material textures, no bones.
    const MGL_SHADER_SWITCHES sw = mglCustomShaderSwitches(def, 0);
    EXPECT_EQ(sw.nProgram, kDefaultProgramGouraud);
    EXPECT_EQ(sw.nMaxBone, 0u);
    EXPECT_NE(sw.nFeatures & kShaderFeatureTexture3D, 0u);
    // The second argument is the number of render targets and is passed through to the switches.
    EXPECT_EQ(mglCustomShaderSwitches(def, 6).nRenderTargets, 6u);
}

// The ground mesh's path: look the name up, make and register the shader.
TEST_F(CustomShaderTest, RegisteringTheMixedGroundMakesItOnce) {
    // The name must be free at the start, because registering a name that is already taken is
    // refused.
    ASSERT_EQ(m_pContext->FindCustomShader(g_wszMixedGroundShaderName), nullptr);
    MGLOpenGLMixedGroundShader shader(m_pContext.get());
    MGL_CUSTOM_SHADER_DEFINITION def;
    mglInitMixedGroundDefinition(&def);
    ASSERT_EQ(m_pContext->RegisterCustomShader(g_wszMixedGroundShaderName, &shader, &def), 0)
        << CustomShaderLog(shader);
    EXPECT_EQ(m_pContext->FindCustomShader(u"MIXED_GROUND"), &shader);
    EXPECT_NE(shader.GetProgram(), 0u);
    // Made with the definition's limits and its declarations in place.
    EXPECT_EQ(shader.GetMaxBone(), 0u);
    // No OnProgramReady call is made by the test here: registering has built the program and also
    // carried out the declarations.
    EXPECT_LT(uint32_t(shader.m_nMixIndex), shader.GetUniformCount());
    EXPECT_LT(uint32_t(shader.m_nDensityIndex), shader.GetUniformCount());
    // One sampler slot is reserved, against two for the hand-written program in the earlier test,
    // since the declarations follow what the program's own sources contain.
    EXPECT_EQ(shader.GetReservedTextureUnitCount(), 1u);
    {
        qgx_test::GLCallCounter counter;
        MGLOpenGLMixedGroundShader other(m_pContext.get());
        // The taken name is refused before any entry point is called, so the second shader costs
        // no compilation and leaves the first one registered.
        EXPECT_EQ(m_pContext->RegisterCustomShader(g_wszMixedGroundShaderName, &other, &def), 1);
        EXPECT_EQ(counter.Calls(), 0u);
    }
    // Released while the context is still alive, since the local shader ends before the fixture's
    // TearDown runs.
    shader.ReleaseProgram();
}
