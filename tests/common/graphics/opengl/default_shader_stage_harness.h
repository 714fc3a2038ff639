// A harness for the default program set's stages on llvmpipe: a program of
// given switches built from the packed sources (its uniforms at their
// defaults through BeginUse), small frame buffers read back, client-side
// attributes, and vertex outputs captured through transform feedback.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/graphics/opengl/mgl_opengl_default_shader.h"
#include "common/graphics/opengl/mgl_opengl_default_shader_source.h"
#include "platform/gl/gl_context.h"
#include "support/opengl_test_context.h"

namespace qgx_test {

// Entry points the back end's table does not hold, resolved by name.
struct StageGL {
    // The pointers are null until Resolve has run, so no call may go through them before that.
    // APIENTRY gives them the calling convention GL uses on the platform.
    void(APIENTRY* Clear)(GLbitfield) = nullptr;
    void(APIENTRY* ClearColor)(GLfloat, GLfloat, GLfloat, GLfloat) = nullptr;
    void(APIENTRY* Enable)(GLenum) = nullptr;
    void(APIENTRY* Disable)(GLenum) = nullptr;
    void(APIENTRY* DrawArrays)(GLenum, GLint, GLsizei) = nullptr;
    void(APIENTRY* BindTexture)(GLenum, GLuint) = nullptr;
    void(APIENTRY* DeleteTextures)(GLsizei, const GLuint*) = nullptr;
    void(APIENTRY* VertexAttrib4f)(GLuint, GLfloat, GLfloat, GLfloat, GLfloat) = nullptr;
    // The names take effect at the program's next link, not at once, which is why Build links a
    // second program to capture outputs.
    void(APIENTRY* TransformFeedbackVaryings)(GLuint, GLsizei, const GLchar* const*,
                                              GLenum) = nullptr;
    void(APIENTRY* BindBufferBase)(GLenum, GLuint, GLuint) = nullptr;
    void(APIENTRY* BeginTransformFeedback)(GLenum) = nullptr;
    void(APIENTRY* EndTransformFeedback)() = nullptr;
    void(APIENTRY* GetBufferSubData)(GLenum, GLintptr, GLsizeiptr, void*) = nullptr;

    // Casts each address to the type of the member it fills, so the declarations above are the
    // only place where a signature is written, and each must match GL's own prototype.
    void Resolve() {
#define QGX_STAGE_GL(member, name) \
    member = reinterpret_cast<decltype(member)>(Platform::GetGLProcAddress(name))
        QGX_STAGE_GL(Clear, "glClear");
        QGX_STAGE_GL(ClearColor, "glClearColor");
        QGX_STAGE_GL(Enable, "glEnable");
        QGX_STAGE_GL(Disable, "glDisable");
        QGX_STAGE_GL(DrawArrays, "glDrawArrays");
        QGX_STAGE_GL(BindTexture, "glBindTexture");
        QGX_STAGE_GL(DeleteTextures, "glDeleteTextures");
        QGX_STAGE_GL(VertexAttrib4f, "glVertexAttrib4f");
        QGX_STAGE_GL(TransformFeedbackVaryings, "glTransformFeedbackVaryings");
        QGX_STAGE_GL(BindBufferBase, "glBindBufferBase");
        QGX_STAGE_GL(BeginTransformFeedback, "glBeginTransformFeedback");
        QGX_STAGE_GL(EndTransformFeedback, "glEndTransformFeedback");
        QGX_STAGE_GL(GetBufferSubData, "glGetBufferSubData");
#undef QGX_STAGE_GL
    }
};

// The default program, able to take a program linked elsewhere.
class StageShader : public MirelGL::MGLOpenGLDefaultShader {
public:
    using MGLOpenGLDefaultShader::MGLOpenGLDefaultShader;
    // Takes the program in place of its own (which is deleted).
    void Adopt(GLuint nProgram) {
        // Unbinds first, because GL only marks a program in use for deletion and keeps it alive
        // until it is no longer current.
        MirelGL::g_mglgl.glUseProgram(0);
        MirelGL::g_mglgl.glDeleteProgram(m_nProgram);
        // From here the shader object owns nProgram and the caller must not delete it. Names
        // resolved for the former program don't carry over, so ResolveNames has to follow, as it
        // does in Build.
        m_nProgram = nProgram;
    }
};

// A test calls Build first, since the uniform and attribute helpers look names up in the program
// it leaves in use. It then either makes a frame buffer, draws and checks ReadPixels with
// PixelNear, or names outputs in Build and reads their values from Capture. GL objects made on the
// way are kept in the members and freed in TearDown.
class DefaultShaderStageTest : public OpenGLContextTest {
protected:
    void SetUp() override {
        OpenGLContextTest::SetUp();
        // Without a context there is nothing to resolve against; m_gl then stays null and the test
        // body must not draw.
        if (m_pContext == nullptr) {
            return;
        }
        m_gl.Resolve();
    }
    // Releases before the base class tears down, because deleting GL objects needs the context
    // they were made in.
    void TearDown() override {
        if (m_pContext != nullptr) {
            ReleaseAll();
        }
        OpenGLContextTest::TearDown();
    }

    // Each handle is tested and then cleared, so this may run with only some objects made, or
    // twice in a row.
    void ReleaseAll() {
        if (m_pShader != nullptr) {
            // The program must not be current when it is released, or GL would put off its
            // deletion.
            g_use(0);
            m_pShader->ReleaseProgram();
            m_pShader.reset();
        }
        // The frame buffer goes before the depth buffer and the colour texture, so these are no
        // longer attached to it when they are deleted.
        if (m_nFrameBuffer != 0) {
            MirelGL::g_mglgl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
            MirelGL::g_mglgl.glDeleteFramebuffers(1, &m_nFrameBuffer);
            m_nFrameBuffer = 0;
        }
        if (m_nDepthBuffer != 0) {
            MirelGL::g_mglgl.glDeleteRenderbuffers(1, &m_nDepthBuffer);
            m_nDepthBuffer = 0;
        }
        // The list also holds the colour texture of the frame buffer, since MakeFrameBuffer gets
        // it from MakeTexture.
        if (!m_textures.empty()) {
            m_gl.DeleteTextures(GLsizei(m_textures.size()), m_textures.data());
            m_textures.clear();
        }
        if (m_nFeedback != 0) {
            MirelGL::g_mglgl.glDeleteBuffers(1, &m_nFeedback);
            m_nFeedback = 0;
        }
    }
    static void g_use(GLuint n) { MirelGL::g_mglgl.glUseProgram(n); }

    // Builds the program; feedback names the captured outputs (interleaved).
    bool Build(const MirelGL::MGL_SHADER_SWITCHES& sw,
               const std::vector<const char*>& feedback = {}) {
        using namespace MirelGL;
        // A test may build several programs in turn; the earlier one is released here, before the
        // pointer is replaced. Frame buffer, textures and feedback buffer stay as they are.
        if (m_pShader != nullptr) {
            g_use(0);
            m_pShader->ReleaseProgram();
        }
        m_pShader = std::make_unique<StageShader>(m_pContext.get());
        // The shader gets the same switches as the source set below, so that its settings and the
        // text it compiles agree. Only the leading count is fixed, at 8.
        m_pShader->SetBuildParameters(8, sw.nMaxBone, sw.nShadowMaps, sw.bMorphing, sw.bInstancing,
                                      sw.bVertexTexture);
        const MGLShaderSourceSet set(sw);
        // A result other than 0 is a failure. The log is copied by pointer and length, so it needs
        // no terminator. ADD_FAILURE doesn't stop the test; the caller has to look at the returned
        // false.
        if (m_pShader->BuildProgram(
                set.Lines(kShaderStageVertex), set.Count(kShaderStageVertex),
                set.Lines(kShaderStageGeometry), set.Count(kShaderStageGeometry),
                set.Lines(kShaderStageFragment), set.Count(kShaderStageFragment), nullptr) != 0) {
            ADD_FAILURE() << "build: "
                          << std::string(m_pShader->GetInfoLog().GetBuffer(),
                                         m_pShader->GetInfoLog().GetBuffer() +
                                             m_pShader->GetInfoLog().GetLength());
            return false;
        }
        if (!feedback.empty()) {
            // The outputs to capture are named before linking: the program
            // is linked again from its stages with the names.
            const GLuint nProgram = g_mglgl.glCreateProgram();
            // Counts on the stage constants being 0, 1 and 2. A stage with no lines, such as an
            // unused geometry stage, is left out of the link.
            for (uint32_t nStage = 0; nStage < 3; ++nStage) {
                if (set.Count(nStage) == 0) {
                    continue;
                }
                const std::string text = mglJoinShaderSource(set.Lines(nStage), set.Count(nStage));
                const GLuint nShader =
                    g_mglgl.glCreateShader(nStage == kShaderStageVertex     ? GL_VERTEX_SHADER
                                           : nStage == kShaderStageGeometry ? GL_GEOMETRY_SHADER
                                                                            : GL_FRAGMENT_SHADER);
                // GL copies the text in glShaderSource, so the string may end with this pass of
                // the loop. The null length array means that the text is read up to its
                // terminator.
                const char* p = text.c_str();
                g_mglgl.glShaderSource(nShader, 1, &p, nullptr);
                g_mglgl.glCompileShader(nShader);
                g_mglgl.glAttachShader(nProgram, nShader);
                // Only marks the shader: it lives on while attached and goes away together with
                // the program. Compile status isn't read here; a stage that did not compile makes
                // the link below fail.
                g_mglgl.glDeleteShader(nShader);
            }
            // Interleaved outputs lie one after another for each vertex, in the order of the
            // names. A vec4 followed by a vec2 makes 6 floats a vertex, and that is the nFloats to
            // give Capture.
            m_gl.TransformFeedbackVaryings(nProgram, GLsizei(feedback.size()), feedback.data(),
                                           GL_INTERLEAVED_ATTRIBS);
            g_mglgl.glLinkProgram(nProgram);
            GLint nStatus = 0;
            g_mglgl.glGetProgramiv(nProgram, GL_LINK_STATUS, &nStatus);
            if (nStatus == 0) {
                // The program has not been adopted yet, so it has to be deleted here; the shader
                // keeps the one it built itself.
                g_mglgl.glDeleteProgram(nProgram);
                ADD_FAILURE() << "link with transform feedback failed";
                return false;
            }
            m_pShader->Adopt(nProgram);
        }
        // Comes after Adopt, because uniform and attribute locations belong to one link and may
        // differ in the program linked again. BeginUse then makes the program current, which the
        // uniform setters below rely on.
        m_pShader->ResolveNames();
        return m_pShader->BeginUse() == 0;
    }

    // Gives -1 for a name the program doesn't have or the compiler dropped. GL ignores a set on
    // -1, so a misspelt name in a test changes nothing and raises no error.
    GLint U(const char* pszName) const {
        return MirelGL::g_mglgl.glGetUniformLocation(m_pShader->GetProgram(), pszName);
    }
    void F(const char* pszName, float a) { MirelGL::g_mglgl.glUniform1f(U(pszName), a); }
    void F3(const char* pszName, float a, float b, float c) {
        MirelGL::g_mglgl.glUniform3f(U(pszName), a, b, c);
    }
    void F2(const char* pszName, float a, float b) {
        MirelGL::g_mglgl.glUniform2f(U(pszName), a, b);
    }
    // Serves int and bool uniforms, and samplers too, whose value is the texture unit number.
    void I(const char* pszName, int n) { MirelGL::g_mglgl.glUniform1i(U(pszName), n); }
    // A 4x4 matrix given as rows.
    void M4(const char* pszName, const float* pRows) {
        // GL_TRUE makes GL transpose on upload, as GLSL matrices are stored by columns. In row
        // form a translation sits in elements 3, 7 and 11.
        MirelGL::g_mglgl.glUniformMatrix4fv(U(pszName), 1, GL_TRUE, pRows);
    }
    // One attribute: an array (n components a vertex) or, without one, a
    // constant value.
    void Attribute(const char* pszName, GLint n, const float* pData) {
        const GLint nLocation =
            MirelGL::g_mglgl.glGetAttribLocation(m_pShader->GetProgram(), pszName);
        // An attribute the chosen switches compile out has no location; skipping it lets one test
        // body serve several variants.
        if (nLocation < 0) {
            return;
        }
        // With no buffer bound, pData is taken as an address in client memory, and GL reads it at
        // the draw, not here. The array must therefore live until the draw is done. Stride 0 means
        // tightly packed vertices.
        MirelGL::g_mglgl.glBindBuffer(GL_ARRAY_BUFFER, 0);
        MirelGL::g_mglgl.glEnableVertexAttribArray(GLuint(nLocation));
        MirelGL::g_mglgl.glVertexAttribPointer(GLuint(nLocation), n, GL_FLOAT, GL_FALSE, 0, pData);
    }
    void Constant(const char* pszName, float a, float b, float c, float d) {
        const GLint nLocation =
            MirelGL::g_mglgl.glGetAttribLocation(m_pShader->GetProgram(), pszName);
        if (nLocation >= 0) {
            // An enabled array would win over the constant. The constant is context state kept by
            // location, not by program, so set it again after another Build.
            MirelGL::g_mglgl.glDisableVertexAttribArray(GLuint(nLocation));
            m_gl.VertexAttrib4f(GLuint(nLocation), a, b, c, d);
        }
    }

    // A w x h RGBA frame buffer, cleared to the colour.
    void MakeFrameBuffer(int32_t w, int32_t h, float r = 0, float g = 0, float b = 0, float a = 0,
                         bool bDepth = false) {
        // Leaves this texture bound to unit 0, so a texture to be sampled from unit 0 has to be
        // made after the frame buffer.
        GLuint nTexture = MakeTexture(w, h, GL_RGBA8, GL_UNSIGNED_BYTE, nullptr);
        MirelGL::g_mglgl.glGenFramebuffers(1, &m_nFrameBuffer);
        MirelGL::g_mglgl.glBindFramebuffer(GL_FRAMEBUFFER, m_nFrameBuffer);
        MirelGL::g_mglgl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                                                nTexture, 0);
        if (bDepth) {
            MirelGL::g_mglgl.glGenRenderbuffers(1, &m_nDepthBuffer);
            MirelGL::g_mglgl.glBindRenderbuffer(GL_RENDERBUFFER, m_nDepthBuffer);
            MirelGL::g_mglgl.glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, w, h);
            MirelGL::g_mglgl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT,
                                                       GL_RENDERBUFFER, m_nDepthBuffer);
        }
        // A failed ASSERT returns from this function only. The size members are then not updated,
        // and the test goes on unless it checks for the failure itself.
        ASSERT_EQ(MirelGL::g_mglgl.glCheckFramebufferStatus(GL_FRAMEBUFFER),
                  GLenum(GL_FRAMEBUFFER_COMPLETE));
        MirelGL::g_mglgl.glViewport(0, 0, w, h);
        m_gl.ClearColor(r, g, b, a);
        // The new texture's content is undefined until this clear. The depth clear value isn't set
        // here; GL starts with 1.0, the far end.
        m_gl.Clear(GL_COLOR_BUFFER_BIT | (bDepth ? GL_DEPTH_BUFFER_BIT : 0));
        // With blending off, a pixel read back is the fragment stage's output itself, not a mix
        // with the clear colour. Culling is off so that winding can't hide a shape.
        m_gl.Disable(GL_BLEND);
        if (bDepth) {
            m_gl.Enable(GL_DEPTH_TEST);
        } else {
            m_gl.Disable(GL_DEPTH_TEST);
        }
        m_gl.Disable(GL_CULL_FACE);
        // ReadPixels sizes its buffers from these, so they must match the bound frame buffer.
        m_nWidth = w;
        m_nHeight = h;
    }
    // A 2D texture (nearest, clamped) on the unit.
    GLuint MakeTexture(int32_t w, int32_t h, GLint nFormat, GLenum nType, const void* pPixels,
                       uint32_t nUnit = 0) {
        GLuint nTexture = 0;
        MirelGL::g_mglgl.glGenTextures(1, &nTexture);
        MirelGL::g_mglgl.glActiveTexture(GL_TEXTURE0 + nUnit);
        m_gl.BindTexture(GL_TEXTURE_2D, nTexture);
        // nFormat is the storage format, while the pixels passed in always have four channels. For
        // float data use GL_RGBA32F with GL_FLOAT; null pixels only reserve the storage.
        MirelGL::g_mglgl.glTexImage2D(GL_TEXTURE_2D, 0, nFormat, w, h, 0, GL_RGBA, nType, pPixels);
        // Needed because GL's default minifying filter uses mipmaps: with level 0 alone the
        // texture would be incomplete and not sample its texels. Nearest also returns stored
        // values unmixed.
        MirelGL::g_mglgl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        MirelGL::g_mglgl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        MirelGL::g_mglgl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        MirelGL::g_mglgl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        // Goes back to unit 0, so that later binds don't land on nUnit; the texture stays bound
        // there for the draw.
        MirelGL::g_mglgl.glActiveTexture(GL_TEXTURE0);
        m_textures.push_back(nTexture);
        return nTexture;
    }
    // Pixels as 0xAARRGGBB, rows top-down.
    std::vector<uint32_t> ReadPixels() {
        // Four bytes a pixel make every row a multiple of 4, so GL's default pack alignment adds
        // no padding.
        std::vector<uint8_t> bytes(size_t(m_nWidth) * m_nHeight * 4);
        MirelGL::g_mglgl.glReadPixels(0, 0, m_nWidth, m_nHeight, GL_RGBA, GL_UNSIGNED_BYTE,
                                      bytes.data());
        std::vector<uint32_t> pixels(size_t(m_nWidth) * m_nHeight);
        for (int32_t y = 0; y < m_nHeight; ++y) {
            for (int32_t x = 0; x < m_nWidth; ++x) {
                // GL's first row is the bottom one. With a height of 4, output row 0 is read from
                // GL row 3.
                const uint8_t* p = &bytes[(size_t(m_nHeight - 1 - y) * m_nWidth + x) * 4];
                // Bytes arrive as R, G, B, A and are packed with alpha on top: 255, 128, 0, 255
                // becomes 0xFFFF8000.
                pixels[size_t(y) * m_nWidth + x] =
                    uint32_t(p[3]) << 24 | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
            }
        }
        return pixels;
    }
    // Draws the quad covering the frame buffer at camera depth z (the
    // projection keeps x and y and puts every depth at 0).
    void DrawQuad(float z) {
        // The zero third row drops z and the last row gives w = 1, so (x, y, z) becomes (x, y, 0,
        // 1) and z can vary without the quad being clipped. The matrix is symmetric, so row or
        // column order makes no difference.
        static const float kFlat[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        m_pShader->SetPerspectiveMatrix(kFlat);
        // Two triangles share the diagonal from (-1, -1) to (1, 1). The array is local and read
        // during the draw below, so a later draw needs its own Attribute call for positions.
        const float positions[18] = {-1, -1, z, 1, -1, z, 1, 1, z, -1, -1, z, 1, 1, z, -1, 1, z};
        Attribute("a_vVertexPosition", 3, positions);
        m_gl.DrawArrays(GL_TRIANGLES, 0, 6);
    }
    // Runs the vertex (or geometry) stage on the vertices and captures
    // nFloats floats a vertex.
    std::vector<float> Capture(GLenum nMode, GLsizei nVertices, GLsizei nFloats,
                               GLsizei nInstances = 1) {
        using namespace MirelGL;
        if (m_nFeedback == 0) {
            g_mglgl.glGenBuffers(1, &m_nFeedback);
        }
        if (m_nFrameBuffer == 0) {  // draws need a complete frame buffer
            MakeFrameBuffer(1, 1);
        }
        // Counts as many captured vertices as drawn ones: 3 vertices, 2 instances and 4 floats
        // make 24 floats, 96 bytes. A geometry stage that emits more than it takes in needs a
        // larger nFloats to make room, as GL doesn't write primitives that no longer fit.
        const size_t nBytes = size_t(nVertices) * nInstances * nFloats * sizeof(float);
        g_mglgl.glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, m_nFeedback);
        g_mglgl.glBufferData(GL_TRANSFORM_FEEDBACK_BUFFER, GLsizeiptr(nBytes), nullptr,
                             GL_STATIC_READ);
        // Output 0 is where interleaved varyings are written. The call also sets the general
        // binding of the target, which GetBufferSubData reads from.
        m_gl.BindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, m_nFeedback);
        // Stops the primitives after capture, so the frame buffer keeps its pixels. It has to be
        // turned off again below, or later draws and clears would have no effect.
        m_gl.Enable(GL_RASTERIZER_DISCARD);
        // GL accepts only GL_POINTS, GL_LINES or GL_TRIANGLES here. The same mode is used for the
        // draw, so strips and fans can't be captured.
        m_gl.BeginTransformFeedback(nMode);
        if (nInstances > 1) {
            g_mglgl.glDrawArraysInstanced(nMode, 0, nVertices, nInstances);
        } else {
            m_gl.DrawArrays(nMode, 0, nVertices);
        }
        // Capture has to end before the buffer is read back.
        m_gl.EndTransformFeedback();
        m_gl.Disable(GL_RASTERIZER_DISCARD);
        std::vector<float> out(nBytes / sizeof(float));
        // Waits for the draw to finish, so the values are complete on return. They come vertex by
        // vertex, one instance after another.
        m_gl.GetBufferSubData(GL_TRANSFORM_FEEDBACK_BUFFER, 0, GLsizeiptr(nBytes), out.data());
        return out;
    }

    StageGL m_gl;
    // Null until the first Build, and kept after a failed one, so the release still finds it.
    std::unique_ptr<StageShader> m_pShader;
    // Zero means not made yet; Capture and ReleaseAll decide by it.
    GLuint m_nFrameBuffer = 0, m_nFeedback = 0, m_nDepthBuffer = 0;
    std::vector<GLuint> m_textures;
    int32_t m_nWidth = 0, m_nHeight = 0;
};

// Channels of a 0xAARRGGBB pixel against 0..1 values, within a tolerance in
// 1/255 steps.
inline ::testing::AssertionResult PixelNear(uint32_t nPixel, float r, float g, float b, float a,
                                            int nTolerance = 1) {
    // Alpha comes first so that the order matches the shifts below; the two arrays must be changed
    // together.
    const float want[4] = {a, r, g, b};
    const int shifts[4] = {24, 16, 8, 0};
    for (int i = 0; i < 4; ++i) {
        const int got = int((nPixel >> shifts[i]) & 0xFF);
        // Adding 0.5 rounds to the nearest step: 0.5 gives 128, and with the default tolerance 127
        // to 129 pass. Values outside 0..1 are not clamped, so 2.0 expects 510 and can't match.
        const int expected = int(want[i] * 255.0f + 0.5f);
        // The first channel that is off ends the check, but the message gives the whole pixel and
        // all four expected values.
        if (std::abs(got - expected) > nTolerance) {
            char text[96];
            std::snprintf(text, sizeof text, "pixel %08X, expected (%.4f, %.4f, %.4f, %.4f)",
                          nPixel, r, g, b, a);
            return ::testing::AssertionFailure() << text;
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace qgx_test
