// Fixtures of the direct and buffered OpenGL renderer tests: a small GLSL
// program that honours the default program's 2D contract (the material
// texture times the effect multiplier plus the adder; an untextured fill
// as the adder with alpha 1 - multiplier; otherwise the unlit material's
// colour pair under the vertex colour pair: the add colour, alpha from the
// multiply colour). The model-view holds the camera already; the camera
// matrix is for lights only, as in the default program., installed as the context's three
// default programs; images with pixel access; and recorders of single OpenGL entry points.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/image/mgl_image.h"
#include "common/graphics/opengl/mgl_opengl_default_shader.h"
#include "support/opengl_test_context.h"

namespace renderer_test {

using namespace MirelGL;

inline const SHADER_SOURCE_LINE kPaintVertex[] = {
    {"#version 130\n"
     "in vec3 a_vVertexPosition; in vec2 a_vTextureCoord; in vec4 a_vVertexMulColor;\n"
     "in vec3 a_vVertexAddColor;\n"
     "uniform mat4 u_mat4PerspectiveView;\n"
     "uniform mat4 u_mat4ModelView;\n"
     "out vec2 v_vTexCoord; out vec3 v_vMul; out vec3 v_vAdd;\n"
     "void main() {\n"
     "  gl_Position = u_mat4PerspectiveView * u_mat4ModelView * vec4(a_vVertexPosition, 1.0);\n"
     "  v_vTexCoord = a_vTextureCoord;\n"
     "  v_vMul = a_vVertexMulColor.zyx;\n"
     "  v_vAdd = a_vVertexAddColor.zyx;\n"
     "}\n",
     nullptr, 0}};

inline const SHADER_SOURCE_LINE kPaintFragment[] = {
    {"#version 130\n"
     "in vec2 v_vTexCoord; in vec3 v_vMul; in vec3 v_vAdd; out vec4 fr_vColor;\n"
     "uniform vec3 u_vEffectMulColor; uniform vec3 u_vEffectAddColor;\n"
     "uniform float u_fpEffectAlpha; uniform bool u_bMaterialTexture;\n"
     "uniform sampler2D u_samplerMaterialTexture; uniform vec2 u_vMaterialTextureScale;\n"
     "uniform vec2 u_vMaterialTextureBase; uniform vec3 u_vMaterialMulColor;\n"
     "uniform vec3 u_vMaterialMulShade; uniform float u_fMaterialAlpha;\n"
     "uniform vec3 u_vMaterialAddColor; uniform vec3 u_vMaterialAddShade;\n"
     "uniform bool u_bEnableFog; uniform vec3 u_rgbFogColor; uniform float u_zFogNear;\n"
     "uniform float u_zFogDistance;\n"
     "void main() {\n"
     "  vec4 c;\n"
     "  if (u_bMaterialTexture) {\n"
     "    vec4 t = texture(u_samplerMaterialTexture,\n"
     "                     v_vTexCoord * u_vMaterialTextureScale + u_vMaterialTextureBase);\n"
     "    c = vec4(t.rgb * u_vEffectMulColor + u_vEffectAddColor * t.a, t.a);\n"
     "  } else if (u_vEffectMulColor != vec3(1.0) || u_vEffectAddColor != vec3(0.0)) {\n"
     "    c = vec4(u_vEffectAddColor, 1.0 - u_vEffectMulColor.g);\n"
     "  } else {\n"
     "    vec3 m = (u_vMaterialMulColor + u_vMaterialMulShade) * v_vMul;\n"
     "    vec3 a = (u_vMaterialAddColor + u_vMaterialAddShade) * v_vMul + v_vAdd;\n"
     "    c = vec4(a, 1.0 - (m.r + m.g + m.b) / 3.0) * u_fMaterialAlpha;\n"
     "  }\n"
     "  float s = float(u_bEnableFog) + u_rgbFogColor.x + u_zFogNear + u_zFogDistance;\n"
     "  fr_vColor = c * u_fpEffectAlpha + vec4(clamp(s, -1.0, 1.0) * 1e-20);\n"
     "}\n",
     nullptr, 0}};

// Builds the program three times (unlit, Gouraud, Phong slots).
inline bool InstallPaintPrograms(MGLOpenGLContext* pContext) {
    for (uint32_t n = 0; n < MGLOpenGLContext::kDefaultProgramCount; ++n) {
        auto* pProgram = new MGLOpenGLDefaultShader(pContext);
        if (pProgram->BuildProgram(kPaintVertex, 1, nullptr, 0, kPaintFragment, 1, nullptr) != 0) {
            delete pProgram;
            return false;
        }
        pProgram->ResolveNames();
        pContext->SetDefaultProgram(n, pProgram);
    }
    return true;
}

// An ARGB image (premultiplied) with pixel access.
class TestImage {
public:
    TestImage(int32_t w, int32_t h, uint32_t nFormat = formatARGB, uint32_t nDepth = 32) {
        MGLImageBufferInfo info;
        mglInitImageBufferInfo(&info);
        info.format = nFormat;
        info.depth = nDepth;
        info.width = w;
        info.height = h;
        m_image.CreateBuffer(&info, 0, 0, 0);
    }
    MGLImageObject* get() { return &m_image; }
    MGLImageBuffer* buf() { return m_image.GetImageBuffer(); }
    uint32_t Get(int32_t x, int32_t y) {
        MGLImageBuffer* b = buf();
        uint32_t v = 0;
        std::memcpy(&v, b->pImage + int64_t{y} * b->pitchLine + int64_t{x} * b->pitchPixel,
                    size_t(b->pitchPixel));
        return v;
    }
    void Set(int32_t x, int32_t y, uint32_t v) {
        MGLImageBuffer* b = buf();
        std::memcpy(b->pImage + int64_t{y} * b->pitchLine + int64_t{x} * b->pitchPixel, &v,
                    size_t(b->pitchPixel));
    }
    void Fill(uint32_t v) {
        for (int32_t y = 0; y < buf()->height; ++y) {
            for (int32_t x = 0; x < buf()->width; ++x) {
                Set(x, y, v);
            }
        }
        m_image.FlushRect(nullptr);
    }
    std::vector<uint32_t> Pixels() {
        std::vector<uint32_t> out;
        for (int32_t y = 0; y < buf()->height; ++y) {
            for (int32_t x = 0; x < buf()->width; ++x) {
                out.push_back(Get(x, y));
            }
        }
        return out;
    }

private:
    MGLSmartImage m_image;
};

// Records the calls of one entry point (its arguments as 64-bit words) and
// hands them on unless told not to; the table comes back at the end.
struct CallLog {
    static inline std::vector<std::vector<uint64_t>> calls;
    static inline MGLOpenGLEntryPoints real;
    static inline bool bPassOn = true;
};

class CallRecorder {
public:
    CallRecorder() : m_saved(g_mglgl) {
        CallLog::real = g_mglgl;
        CallLog::calls.clear();
        CallLog::bPassOn = true;
    }
    ~CallRecorder() { g_mglgl = m_saved; }
    CallRecorder(const CallRecorder&) = delete;
    CallRecorder& operator=(const CallRecorder&) = delete;

    // Every recorded call of the entry whose first word is nTag.
    static std::vector<std::vector<uint64_t>> Of(uint64_t nTag) {
        std::vector<std::vector<uint64_t>> out;
        for (const auto& c : CallLog::calls) {
            if (c[0] == nTag) {
                out.emplace_back(c.begin() + 1, c.end());
            }
        }
        return out;
    }
    enum : uint64_t {
        tagClear = 1,
        tagBlend,
        tagDrawBuffer,
        tagFrontFace,
        tagDrawElements,
        tagDrawArrays,
        tagEnable,
        tagDisable
    };
    void RecordAll() {
        g_mglgl.glClear = [](GLbitfield m) {
            CallLog::calls.push_back({tagClear, m});
            CallLog::real.glClear(m);
        };
        g_mglgl.glBlendFunc = [](GLenum s, GLenum d) {
            CallLog::calls.push_back({tagBlend, s, d});
            CallLog::real.glBlendFunc(s, d);
        };
        g_mglgl.glDrawBuffer = [](GLenum b) {
            CallLog::calls.push_back({tagDrawBuffer, b});
            if (CallLog::bPassOn) {
                CallLog::real.glDrawBuffer(b);
            }
        };
        g_mglgl.glFrontFace = [](GLenum f) {
            CallLog::calls.push_back({tagFrontFace, f});
            CallLog::real.glFrontFace(f);
        };
        g_mglgl.glDrawElements = [](GLenum m, GLsizei n, GLenum t, const void* p) {
            CallLog::calls.push_back({tagDrawElements, m, uint64_t(n), t});
            CallLog::real.glDrawElements(m, n, t, p);
        };
        g_mglgl.glDrawArrays = [](GLenum m, GLint f, GLsizei n) {
            CallLog::calls.push_back({tagDrawArrays, m, uint64_t(f), uint64_t(n)});
            CallLog::real.glDrawArrays(m, f, n);
        };
        g_mglgl.glEnable = [](GLenum c) {
            CallLog::calls.push_back({tagEnable, c});
            CallLog::real.glEnable(c);
        };
        g_mglgl.glDisable = [](GLenum c) {
            CallLog::calls.push_back({tagDisable, c});
            CallLog::real.glDisable(c);
        };
    }

private:
    MGLOpenGLEntryPoints m_saved;
};

// The per-channel largest difference of two 0xAARRGGBB words.
inline int ChannelDifference(uint32_t a, uint32_t b) {
    int d = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        const int x = int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF);
        d = std::max(d, x < 0 ? -x : x);
    }
    return d;
}

}  // namespace renderer_test
