// The default program's draw submission on Mesa's llvmpipe: a frame of
// 5,000 small meshes (quads of one vertex buffer, one vertex-array object
// each) with a material that changes at every mesh and with one repeated
// material, beside a minimal loop written directly against the driver
// (libOpenGL) that issues the same draws and the same uniforms: the
// model-view (4x4 and 3x3) for every mesh, the two material values that
// differ when the material changes. Same program, context, target and
// buffers on both sides; every frame ends with glFinish.
//
// The counters give the OpenGL calls per draw of the default program, with
// its cached-state record and with the record forgotten before every mesh.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/graphics/opengl/mgl_opengl_context.h"
#include "common/graphics/opengl/mgl_opengl_default_shader.h"
#include "common/graphics/opengl/mgl_opengl_vertex_buffer.h"
#include "common/graphics/s3d/s3d_material.h"

namespace {

using namespace MirelGL;

// The quads are laid on a grid of 64 x 64 places, so only the first 4,096 meshes have a place of
// their own; mesh 4,096 lands on mesh 0 again and the last 904 overlay the first rows.
constexpr uint32_t kShaderBenchMeshes = 5000;
constexpr int kShaderBenchSide = 64;

const SHADER_SOURCE_LINE kShaderBenchVertex[] = {
    {"#version 130\n"
     "in vec3 a_vVertexPosition; uniform mat4 u_mat4PerspectiveView; uniform mat4 "
     "u_mat4CameraView;\n"
     "uniform mat4 u_mat4ModelView; uniform mat3 u_mat3ModelViewForNormal; out float v_k;\n"
     "void main() { v_k = u_mat3ModelViewForNormal[0].x;\n"
     "  gl_Position = u_mat4PerspectiveView * u_mat4CameraView * u_mat4ModelView * "
     "vec4(a_vVertexPosition, 1.0); }\n",
     nullptr, 0},
};
const SHADER_SOURCE_LINE kShaderBenchFragment[] = {
    {"#version 130\n"
     "in float v_k; uniform vec3 u_vMaterialMulColor; uniform float u_fMaterialDiffusion;\n"
     "uniform vec3 u_vEffectMulColor; uniform float u_fpEffectAlpha; out vec4 fr_vColor;\n"
     "void main() { fr_vColor = vec4(u_vMaterialMulColor * u_vEffectMulColor * "
     "u_fMaterialDiffusion * v_k, u_fpEffectAlpha); }\n",
     nullptr, 0},
};

// Every entry of g_mglgl counted while the object lives.
class ShaderBenchCounter {
public:
    // Copies the whole table first, then puts a counting wrapper in front of each loaded entry.
    // Null entries stay null, so code that tests a pointer before calling it takes the same path
    // while counting. Two counters must not live at once: the second would store Call as its own
    // original, and the next call would recurse without end.
    ShaderBenchCounter() : m_saved(g_mglgl) {
        s_nCalls = 0;
#define QGX_BENCH_COUNT_ENTRY(type, name)                                 \
    Entry<&MGLOpenGLEntryPoints::name, type>::s_pOriginal = g_mglgl.name; \
    if (g_mglgl.name != nullptr) {                                        \
        g_mglgl.name = &Entry<&MGLOpenGLEntryPoints::name, type>::Call;   \
    }
        MGL_OPENGL_FUNCTIONS(QGX_BENCH_COUNT_ENTRY)
#undef QGX_BENCH_COUNT_ENTRY
    }
    ~ShaderBenchCounter() {
        // Puts the whole table back by value, so calls made after the counter's scope ends carry
        // no counting cost.
        g_mglgl = m_saved;
    }
    ShaderBenchCounter(const ShaderBenchCounter&) = delete;
    ShaderBenchCounter& operator=(const ShaderBenchCounter&) = delete;
    // Starts from zero with each new counter and covers only calls made through g_mglgl. Functions
    // called directly from libOpenGL, such as the glFinish calls below, are not in it.
    static uint64_t Calls() {
        return s_nCalls;
    }

private:
    template <auto Member, typename F>
    struct Entry;
    // The member pointer is part of the key, so two GL functions of the same signature still get
    // separate s_pOriginal values. Matching on R and A... rebuilds the exact signature, which lets
    // Call be stored in the table without a cast.
    template <auto Member, typename R, typename... A>
    struct Entry<Member, R (*)(A...)> {
        static inline R (*s_pOriginal)(A...) = nullptr;
        static R Call(A... a) {
            ++s_nCalls;
            return s_pOriginal(a...);
        }
    };
    // Static because Call is reached through a plain function pointer and has no counter object to
    // write to.
    static inline std::atomic<uint64_t> s_nCalls{0};
    MGLOpenGLEntryPoints m_saved;
};

// The shared scene: context, target, program and a buffer of 5,000 quads.
struct ShaderBenchScene {
    ShaderBenchScene() {
        // Mesa reads these variables when it loads its driver, so they must be set before the
        // context is created.
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        setenv("GALLIUM_DRIVER", "llvmpipe", 1);
        if (context.Create(MGLOpenGLContextParams{}) != 0 || !g_mglglSwitch.bVertexArray) {
            std::abort();
        }
        glGenFramebuffers(1, &nFrameBuffer);
        // Stays bound after the constructor: neither benchmark function binds a framebuffer
        // itself. It has a colour attachment only, so a depth test against it passes for every
        // fragment.
        glBindFramebuffer(GL_FRAMEBUFFER, nFrameBuffer);
        glGenRenderbuffers(1, &nColor);
        glBindRenderbuffer(GL_RENDERBUFFER, nColor);
        glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, kShaderBenchSide, kShaderBenchSide);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, nColor);
        glViewport(0, 0, kShaderBenchSide, kShaderBenchSide);
        shader = std::make_unique<MGLOpenGLDefaultShader>(&context);
        if (shader->BuildProgram(kShaderBenchVertex, 1, nullptr, 0, kShaderBenchFragment, 1,
                                 nullptr) != 0) {
            std::abort();
        }
        shader->ResolveNames();
        S3DSurfaceAttribute a;
        a.rgbColorMul = 0xFF8040;
        a.nDiffusion = 256;
        S3DSurfaceAttribute b = a;
        b.rgbColorMul = 0x4080FF;
        b.nDiffusion = 128;
        materials[0] = std::make_unique<S3DMaterial>(a);
        materials[1] = std::make_unique<S3DMaterial>(b);
        // Quads of 4 vertices, 2 pixels wide, spread over the target.
        for (uint32_t m = 0; m < kShaderBenchMeshes; ++m) {
            // One step of 0.03 in clip space is 0.96 pixel on the 64-pixel target and a quad is
            // 0.06, or 1.92 pixels, so neighbours overlap by about half.
            const float x = -1.0f + 0.03f * float(m % 64), y = -1.0f + 0.03f * float(m / 64 % 64);
            const S3DFloatVector4 v[4] = {{x, y, 0.5f, 0},
                                          {x + 0.06f, y, 0.5f, 0},
                                          {x, y + 0.06f, 0.5f, 0},
                                          {x + 0.06f, y + 0.06f, 0.5f, 0}};
            // Two triangles sharing the edge 1-2, both wound counter-clockwise. The numbers count
            // from the mesh's own first vertex.
            const uint32_t indices[6] = {0, 1, 2, 2, 1, 3};
            for (int k = 0; k < 2; ++k) {
                // The first pass fills changing, where m % 2 alternates the two materials so that
                // no two neighbouring meshes share one. The second pass fills repeated with
                // materials[1] throughout.
                S3DMaterial* p = materials[k].get();
                (k == 0 ? changing : repeated)
                    .AddIndexedPrimitiveList(k == 0 ? materials[m % 2].get() : p, 0, 4, 6, 4, v, v,
                                             nullptr, nullptr, indices);
            }
        }
        changing.Flush();
        repeated.Flush();
        // The hand-written side's buffers and objects: the same bytes.
        glGenBuffers(2, handBuffers);
        glBindBuffer(GL_ARRAY_BUFFER, handBuffers[0]);
        std::vector<float> positions;
        std::vector<uint32_t> indices;
        for (uint32_t m = 0; m < kShaderBenchMeshes; ++m) {
            // The geometry is read back from the mesh records instead of being computed again, so
            // a change to the quads above reaches both sides.
            const S3DRenderMesh* p = changing.GetMesh(m);
            for (uint32_t i = 0; i < 4; ++i) {
                // The fourth float pads a vertex to 16 bytes. A mesh then takes 4 x 16 = 64 bytes,
                // which the attribute offsets below rely on.
                positions.insert(positions.end(),
                                 {p->pPositions[i].x, p->pPositions[i].y, p->pPositions[i].z, 0});
            }
            // Indices are copied without adding a base vertex. That works because each vertex
            // array starts at its own mesh's vertices, so 0 to 3 are right for every mesh.
            indices.insert(indices.end(), p->pIndices, p->pIndices + 6);
        }
        glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(positions.size() * 4), positions.data(),
                     GL_STATIC_DRAW);
        handVertexArrays.resize(kShaderBenchMeshes);
        glGenVertexArrays(GLsizei(kShaderBenchMeshes), handVertexArrays.data());
        const GLint nPosition = shader->GetAttributeLocation(attr_a_vVertexPosition);
        glGenBuffers(1, &handElements);
        for (uint32_t m = 0; m < kShaderBenchMeshes; ++m) {
            glBindVertexArray(handVertexArrays[m]);
            // The element buffer binding belongs to the vertex array object, so it has to be made
            // again inside each one. The data is sent once, at the first binding.
            glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, handElements);
            if (m == 0) {
                glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(indices.size() * 4),
                             indices.data(), GL_STATIC_DRAW);
            }
            glEnableVertexAttribArray(GLuint(nPosition));
            // Records the buffer bound to GL_ARRAY_BUFFER at this moment, handBuffers[0], together
            // with the offset: mesh 3 starts at byte 192. Binding another array buffer later does
            // not change it.
            glVertexAttribPointer(GLuint(nPosition), 3, GL_FLOAT, GL_FALSE, 16,
                                  reinterpret_cast<const void*>(uintptr_t(m) * 64));
        }
        // The vertex array is unbound first; clearing the element buffer while it was still bound
        // would detach the indices from the last mesh.
        glBindVertexArray(0);
        glBindBuffer(GL_ARRAY_BUFFER, 0);
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    }

    // Declared before the shader, which is given its address, so it is built first and would be
    // destroyed last.
    MGLOpenGLContext context;
    GLuint nFrameBuffer = 0, nColor = 0;
    std::unique_ptr<MGLOpenGLDefaultShader> shader;
    std::unique_ptr<S3DMaterial> materials[2];
    MGLOpenGLVertexBuffer changing, repeated;
    GLuint handBuffers[2] = {};
    GLuint handElements = 0;
    std::vector<GLuint> handVertexArrays;
};

ShaderBenchScene& BenchScene() {
    // Built at the first call and never deleted, so both benchmarks draw from the same objects and
    // no GL clean-up runs at process exit.
    static ShaderBenchScene* scene = new ShaderBenchScene();
    if (!scene->context.IsCurrent()) {
        scene->context.MakeCurrent();
    }
    return *scene;
}

const float kShaderBenchIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

void BM_DefaultShaderFrame(benchmark::State& state) {
    ShaderBenchScene& scene = BenchScene();
    MGLOpenGLVertexBuffer& buffer = state.range(0) == 0 ? scene.changing : scene.repeated;
    scene.shader->BeginUse();
    // An untimed frame, so that the driver's shader compilation falls outside the loop.
    scene.shader->DrawVertexBuffer(kShaderBenchIdentity, nullptr, 0, &buffer, 0, -1, 0, nullptr,
                                   nullptr);
    glFinish();
    for (auto _ : state) {
        glClear(GL_COLOR_BUFFER_BIT);
        scene.shader->DrawVertexBuffer(kShaderBenchIdentity, nullptr, 0, &buffer, 0, -1, 0, nullptr,
                                       nullptr);
        glFinish();
    }
    {
        // Counting is done on an extra frame after the timed loop, so the wrappers do not slow the
        // measured frames. Calls made once per submission are spread over the meshes: 20,010 calls
        // would give 4.002 per draw. The closing brace restores the table before the next counter
        // copies it.
        ShaderBenchCounter counter;
        scene.shader->DrawVertexBuffer(kShaderBenchIdentity, nullptr, 0, &buffer, 0, -1, 0, nullptr,
                                       nullptr);
        state.counters["gl_calls_per_draw"] = double(counter.Calls()) / kShaderBenchMeshes;
    }
    {
        // The record forgotten before every mesh (a face-mode change does
        // that), each mesh its own call.
        ShaderBenchCounter counter;
        for (uint32_t m = 0; m < kShaderBenchMeshes; ++m) {
            // The mode ends at 0 again, so the meshes are drawn as before. Table calls made by
            // these two changes fall into the uncached figure too.
            scene.shader->SetFaceMode(3);
            scene.shader->SetFaceMode(0);
            scene.shader->DrawVertexBuffer(kShaderBenchIdentity, nullptr, 0, &buffer, m,
                                           int32_t(m + 1), 0, nullptr, nullptr);
        }
        state.counters["gl_calls_per_draw_uncached"] = double(counter.Calls()) / kShaderBenchMeshes;
    }
    glFinish();
    scene.shader->EndDrawing();
    state.SetItemsProcessed(int64_t(state.iterations()) * kShaderBenchMeshes);
}
BENCHMARK(BM_DefaultShaderFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_HandWrittenFrame(benchmark::State& state) {
    ShaderBenchScene& scene = BenchScene();
    const bool bChanging = state.range(0) == 0;
    MGLOpenGLDefaultShader& shader = *scene.shader;
    // glUniform calls write to the program in use, so this has to come before the uniforms are set
    // below.
    glUseProgram(shader.GetProgram());
    const GLint nPerspective = shader.GetUniformLocation(uni_u_mat4PerspectiveView);
    const GLint nCamera = shader.GetUniformLocation(uni_u_mat4CameraView);
    const GLint nModelView = shader.GetUniformLocation(uni_u_mat4ModelView);
    const GLint nNormal = shader.GetUniformLocation(uni_u_mat3ModelViewForNormal);
    const GLint nColor = shader.GetUniformLocation(uni_u_vMaterialMulColor);
    const GLint nDiffusion = shader.GetUniformLocation(uni_u_fMaterialDiffusion);
    const GLint nEffect = shader.GetUniformLocation(uni_u_vEffectMulColor);
    const GLint nAlpha = shader.GetUniformLocation(uni_u_fpEffectAlpha);
    const float identity3[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // The same values as the scene's two materials: 0xFF8040 is 255, 128 and 64 over 255, and a
    // diffusion of 128 out of 256 is 0.5.
    const float colors[2][3] = {{1.0f, 128 / 255.0f, 64 / 255.0f},
                                {64 / 255.0f, 128 / 255.0f, 1.0f}};
    const float diffusion[2] = {1.0f, 0.5f};
    glUniformMatrix4fv(nPerspective, 1, GL_TRUE, kShaderBenchIdentity);
    glUniformMatrix4fv(nCamera, 1, GL_TRUE, kShaderBenchIdentity);
    // Uniform values stay with the program between frames, so these are set once. One is neutral
    // here, as the fragment shader multiplies by both.
    glUniform3f(nEffect, 1, 1, 1);
    glUniform1f(nAlpha, 1);
    // The raster state the default program's material leaves.
    glEnable(GL_BLEND);
    glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    glDisable(GL_CULL_FACE);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LEQUAL);
    glDepthMask(GL_TRUE);
    // The first frame of a new state has the driver compile its variant of
    // the program: one frame before the timing, as on the other side.
    auto frame = [&]() {
        glClear(GL_COLOR_BUFFER_BIT);
        // No material has index -1, so mesh 0 sends its material in every frame. With changing
        // materials each mesh then costs seven GL calls; with a repeated one it costs five, plus a
        // single pair of material calls per frame.
        int nLast = -1;
        for (uint32_t m = 0; m < kShaderBenchMeshes; ++m) {
            glUniformMatrix4fv(nModelView, 1, GL_TRUE, kShaderBenchIdentity);
            glUniformMatrix3fv(nNormal, 1, GL_FALSE, identity3);
            const int k = bChanging ? int(m % 2) : 0;
            if (k != nLast) {
                glUniform3f(nColor, colors[k][0], colors[k][1], colors[k][2]);
                glUniform1f(nDiffusion, diffusion[k]);
                nLast = k;
            }
            glBindVertexArray(scene.handVertexArrays[m]);
            // Six 4-byte indices make 24 bytes per mesh, so mesh 2 reads from byte 48 of the
            // shared element buffer.
            glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_INT,
                           reinterpret_cast<const void*>(uintptr_t(m) * 24));
            glBindVertexArray(0);
        }
        glFinish();
    };
    frame();
    for (auto _ : state) {
        frame();
    }
    glUseProgram(0);
    // The program was switched here by direct GL calls that the context did not see. Clearing its
    // record keeps a later use from taking the shader as still bound.
    scene.context.m_pCurrentProgram = nullptr;
    state.SetItemsProcessed(int64_t(state.iterations()) * kShaderBenchMeshes);
}
BENCHMARK(BM_HandWrittenFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
