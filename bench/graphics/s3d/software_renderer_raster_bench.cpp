// Triangles per second of the software renderer beside Mesa's llvmpipe
// (OpenGL ES 2 through EGL on the surfaceless platform): 100,000 small
// triangles (about 10 pixels each) spread over a 1920 x 1080 target with a
// depth buffer, textured (64 x 64, point sampled, repeating) and lit per
// vertex by one directional light from their normals. The LargeTriangles
// rows draw the same kind of mesh with 10,000 triangles of about 1,000
// pixels (argument 1000) or 500 of about 20,000 pixels (argument 20000),
// ten million pixels a frame either way.
//
// The renderer takes the mesh in view space (identity camera) with one
// AddIndexedTriangleList and a Finish per iteration: transform, lighting,
// set-up and drawing. llvmpipe draws the same triangles from a vertex buffer
// (the vertex shader lights them) with one glDrawArrays and a glFinish.
// Every triangle lies at one depth and both depth tests pass on equal
// depths, so every iteration writes every pixel on both sides.
//
// The buffered software renderer (factory kind 2) draws the same frame: the
// mesh recorded into its frame, replayed into its inner software renderer by
// Finish.
//
// Threads: both sides draw with the same number of threads: LP_NUM_THREADS
// when it is set to 1 or more, 4 when it is unset. The renderer gets that
// many worker records (the calling thread and pooled workers), llvmpipe
// LP_NUM_THREADS set to it before EGL initialises. LP_NUM_THREADS=0 is
// llvmpipe's own single-thread setting (it rasterises in the calling thread):
// it is passed on as it stands and the renderer draws with the calling thread
// alone. The CPU column is the processor time of all the process's threads.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/image/mgl_image.h"
#include "common/image/mgl_pixel_functions.h"
#include "common/graphics/s3d/s3d_material.h"
#include "common/graphics/s3d/s3d_software_buffered_renderer.h"
#include "common/graphics/s3d/s3d_software_renderer.h"

using namespace MirelGL;

namespace {

constexpr int32_t kRasterWidth = 1920;
constexpr int32_t kRasterHeight = 1080;
constexpr uint32_t kRasterTriangles = 100000;
constexpr float kRasterDepth = 100.0f;

struct RasterMesh {
    std::vector<S3DFloatVector4> pos, normal;
    std::vector<float> uv;
    std::vector<uint32_t> idx;
    uint32_t nTriangles;
    // Right triangles of legs `leg` pixels, inside the target.
    RasterMesh(uint32_t n, float leg) : nTriangles(n) {
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> ux(-950.0f, 950.0f - leg - 0.5f),
            uy(-530.0f, 530.0f - leg - 0.5f);
        std::uniform_real_distribution<float> un(-0.5f, 0.5f);
        for (uint32_t i = 0; i < n; ++i) {
            const float x = ux(rng), y = uy(rng);
            const S3DFloatVector4 nrm = {un(rng), un(rng), -1.0f, 0};
            const float pts[3][2] = {{x, y}, {x + leg, y}, {x, y + leg}};
            for (const auto& p : pts) {
                pos.push_back({p[0], p[1], kRasterDepth, 0});
                normal.push_back(nrm);
                uv.push_back(p[0]);
                uv.push_back(p[1]);
                idx.push_back(uint32_t(idx.size()));
            }
        }
    }
};

// LP_NUM_THREADS as llvmpipe gets it: as set (0 included), 4 when unset or
// not a number.
uint32_t RasterLlvmpipeThreads() {
    const char* p = std::getenv("LP_NUM_THREADS");
    if (p == nullptr || *p < '0' || *p > '9') {
        return 4u;
    }
    return uint32_t(std::atoi(p));
}

// The threads drawing on each side: llvmpipe's 0 is one thread, the caller's.
uint32_t RasterBenchThreads() {
    const uint32_t n = RasterLlvmpipeThreads();
    return n == 0 ? 1u : n;
}

// The small mesh (argument 10 or none), or the large ones by pixels per
// triangle.
const RasterMesh& Mesh(int64_t nPixels = 10) {
    static const RasterMesh small(kRasterTriangles, 4.47f);
    static const RasterMesh medium(10000, 44.72f);
    static const RasterMesh large(500, 200.0f);
    return nPixels >= 20000 ? large : nPixels >= 1000 ? medium : small;
}

uint32_t RasterTexel(int x, int y) {
    return 0xFF000000u | (uint32_t(x * 4) << 16) | (uint32_t(y * 4) << 8) | uint32_t((x ^ y) * 4);
}

// The renderer draws the mesh once per iteration; with the buffered
// renderer the mesh is recorded into its frame and replayed into its inner
// software renderer by the Finish.
template <class Renderer>
void RunTriangles(benchmark::State& st, Renderer& r, S3DSoftwareRenderer& inner,
                  const RasterMesh& mesh) {
    const uint32_t nTriangles = mesh.nTriangles;
    MGLSmartImage target, depth, texture;
    if (target.CreateImage(kRasterWidth, kRasterHeight, formatARGB, 32, 0, 1, 0) != 0 ||
        depth.CreateImage(kRasterWidth, kRasterHeight, formatZ, 32, 0, 1, 0) != 0 ||
        texture.CreateImage(64, 64, formatARGB, 32, 0, 1, 0) != 0) {
        st.SkipWithError("no images");
        return;
    }
    {
        MGLImageBufferInfo info{};
        auto* p = static_cast<uint8_t*>(texture.LockBuffer(&info, lockWrite, nullptr));
        for (int y = 0; y < 64 && p != nullptr; ++y) {
            for (int x = 0; x < 64; ++x) {
                reinterpret_cast<uint32_t*>(p + y * info.pitchLine)[x] = RasterTexel(x, y);
            }
        }
        texture.UnlockBuffer(lockWrite);
    }
    S3DSurfaceAttribute attr;
    attr.nFlags = s3dSurfaceGouraudShading | s3dSurfaceTextureMapping | s3dSurfaceTextureTiling;
    attr.nAmbient = 64;
    attr.nDiffusion = 256;
    S3DMaterial material(attr);
    material.SetTexture(0, &texture, s3dTextureDiffusion, 1.0f, 0.0f, nullptr);

    inner.SetWorkerLimit(RasterBenchThreads());
    // The command arena sized for the mesh (56 bytes a vertex), as a program
    // that knows its vertex counts sizes it: the mesh's arrays then come from
    // arena blocks kept from frame to frame instead of blocks of their own,
    // made (and zero-filled) anew every frame.
    inner.SetRenderingBufferSize(uint32_t(mesh.pos.size()));
    S3DProjectionScreen screen{kRasterWidth / 2.0f, kRasterHeight / 2.0f, kRasterDepth};
    r.SetProjectionScreen(screen, 1.0, 1.0);
    r.SetZClipRange(1.0, 10000.0);
    if (r.AttachTargetImage(&target, &depth, nullptr) != 0) {
        st.SkipWithError("attach failed");
        return;
    }
    r.FillClearTarget(0, 0);
    S3DLightEntry light;
    light.nKind = 2;
    light.rgbColor = 0xFFFFFF;
    light.rStrength = 1.0f;
    light.vDirection[2] = 1.0f;
    r.Begin3DRenderer(0);
    r.SetLightEntries(&light, 1);
    r.Finish();
    // One frame before the timed ones, as on the llvmpipe side: the command
    // arena's block is made (and zero-filled) by the first frame.
    r.AddIndexedTriangleList(&material, 0, nTriangles, uint32_t(mesh.pos.size()), mesh.pos.data(),
                             mesh.normal.data(), mesh.uv.data(), nullptr, mesh.idx.data());
    r.Finish();
    for (auto _ : st) {
        r.AddIndexedTriangleList(&material, 0, nTriangles, uint32_t(mesh.pos.size()),
                                 mesh.pos.data(), mesh.normal.data(), mesh.uv.data(), nullptr,
                                 mesh.idx.data());
        r.Finish();
    }
    r.End3DRenderer(0);
    r.DetachTargetImage();
    st.SetItemsProcessed(int64_t(st.iterations()) * nTriangles);
    st.counters["threads"] = RasterBenchThreads();
}

void BM_SoftwareRenderer_SmallTriangles(benchmark::State& st) {
    S3DSoftwareRenderer r;
    RunTriangles(st, r, r, Mesh());
}
BENCHMARK(BM_SoftwareRenderer_SmallTriangles)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// The same frame recorded and replayed through the buffered software
// renderer (factory kind 2).
void BM_SoftwareBufferedRenderer_SmallTriangles(benchmark::State& st) {
    S3DSoftwareBufferedRenderer r;
    RunTriangles(st, r, r.GetInnerRenderer(), Mesh());
}
BENCHMARK(BM_SoftwareBufferedRenderer_SmallTriangles)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

void BM_SoftwareRenderer_LargeTriangles(benchmark::State& st) {
    S3DSoftwareRenderer r;
    RunTriangles(st, r, r, Mesh(st.range(0)));
}
BENCHMARK(BM_SoftwareRenderer_LargeTriangles)
    ->Arg(1000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// The same with the SSE2 line routines (256-bit registers turned off for
// the image and paint functions, whose choice the rasteriser follows).
void BM_SoftwareRenderer_LargeTrianglesSse2(benchmark::State& st) {
    const bool bWide = mglSetImageWideRegisters(false);
    S3DSoftwareRenderer r;
    RunTriangles(st, r, r, Mesh(st.range(0)));
    mglSetImageWideRegisters(bWide);
}
BENCHMARK(BM_SoftwareRenderer_LargeTrianglesSse2)
    ->Arg(1000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

class RasterGLContext {
public:
    static RasterGLContext& Get() {
        static RasterGLContext c;
        return c;
    }
    bool ok() const { return m_bOk; }

private:
    RasterGLContext() {
        setenv("LP_NUM_THREADS", std::to_string(RasterLlvmpipeThreads()).c_str(), 1);
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
        setenv("GALLIUM_DRIVER", "llvmpipe", 0);
        auto getDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
            eglGetProcAddress("eglGetPlatformDisplayEXT"));
        if (!getDisplay) {
            return;
        }
        m_dpy = getDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (m_dpy == EGL_NO_DISPLAY || !eglInitialize(m_dpy, nullptr, nullptr) ||
            !eglBindAPI(EGL_OPENGL_ES_API)) {
            return;
        }
        const EGLint ctxAttrs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
        m_ctx = eglCreateContext(m_dpy, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, ctxAttrs);
        if (m_ctx == EGL_NO_CONTEXT ||
            !eglMakeCurrent(m_dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, m_ctx)) {
            return;
        }
        GLuint rb[2], fbo;
        glGenRenderbuffers(2, rb);
        glBindRenderbuffer(GL_RENDERBUFFER, rb[0]);
        glRenderbufferStorage(GL_RENDERBUFFER, 0x8058 /* GL_RGBA8_OES */, kRasterWidth,
                              kRasterHeight);
        glBindRenderbuffer(GL_RENDERBUFFER, rb[1]);
        glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT16, kRasterWidth, kRasterHeight);
        glGenFramebuffers(1, &fbo);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rb[0]);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, rb[1]);
        if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
            return;
        }
        glViewport(0, 0, kRasterWidth, kRasterHeight);
        glEnable(GL_DEPTH_TEST);
        glDepthFunc(GL_LEQUAL);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        m_bOk = true;
    }

    bool m_bOk = false;
    EGLDisplay m_dpy = EGL_NO_DISPLAY;
    EGLContext m_ctx = EGL_NO_CONTEXT;
};

GLuint RasterCompile(GLenum type, const char* src) {
    const GLuint s = glCreateShader(type);
    glShaderSource(s, 1, &src, nullptr);
    glCompileShader(s);
    return s;
}

void RunLlvmpipe(benchmark::State& st, const RasterMesh& mesh) {
    if (!RasterGLContext::Get().ok()) {
        st.SkipWithError("no EGL surfaceless context");
        return;
    }
    const uint32_t nTriangles = mesh.nTriangles;
    struct V {
        float x, y, z, nx, ny, nz, u, v;
    };
    std::vector<V> verts;
    for (size_t i = 0; i < mesh.pos.size(); ++i) {
        verts.push_back({mesh.pos[i].x, mesh.pos[i].y, mesh.pos[i].z, mesh.normal[i].x,
                         mesh.normal[i].y, mesh.normal[i].z, mesh.uv[2 * i], mesh.uv[2 * i + 1]});
    }
    static const char* vs =
        "attribute vec3 p; attribute vec3 n; attribute vec2 t;\n"
        "varying vec2 vt; varying vec3 vc;\n"
        "void main() { vt = t / 64.0;\n"
        "  float s = dot(normalize(n), vec3(0.0, 0.0, 1.0));\n"
        "  vc = vec3(0.25) + vec3(max(-s, 0.0));\n"
        "  gl_Position = vec4(p.x / 960.0, -p.y / 540.0, 0.5, 1.0); }\n";
    static const char* fs =
        "precision mediump float; varying vec2 vt; varying vec3 vc; uniform sampler2D s;\n"
        "void main() { vec4 c = texture2D(s, vt); gl_FragColor = vec4(c.rgb * vc, c.a); }\n";
    const GLuint program = glCreateProgram();
    glAttachShader(program, RasterCompile(GL_VERTEX_SHADER, vs));
    glAttachShader(program, RasterCompile(GL_FRAGMENT_SHADER, fs));
    glBindAttribLocation(program, 0, "p");
    glBindAttribLocation(program, 1, "n");
    glBindAttribLocation(program, 2, "t");
    glLinkProgram(program);
    glUseProgram(program);
    GLuint vbo, tex;
    glGenBuffers(1, &vbo);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(verts.size() * sizeof(V)), verts.data(),
                 GL_STATIC_DRAW);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, sizeof(V), nullptr);
    glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, sizeof(V), reinterpret_cast<void*>(12));
    glVertexAttribPointer(2, 2, GL_FLOAT, GL_FALSE, sizeof(V), reinterpret_cast<void*>(24));
    for (GLuint i = 0; i < 3; ++i) {
        glEnableVertexAttribArray(i);
    }
    std::vector<uint32_t> texels(64 * 64);
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            const uint32_t t = RasterTexel(x, y);
            texels[size_t(y) * 64 + size_t(x)] =
                (t & 0xFF00FF00u) | ((t >> 16) & 0xFF) | ((t & 0xFF) << 16);
        }
    }
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 64, 64, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
    // One frame before the timed ones: the draw's shader variants are
    // compiled by the first draw.
    glDrawArrays(GL_TRIANGLES, 0, GLsizei(verts.size()));
    glFinish();
    for (auto _ : st) {
        glDrawArrays(GL_TRIANGLES, 0, GLsizei(verts.size()));
        glFinish();
    }
    glDeleteTextures(1, &tex);
    glDeleteBuffers(1, &vbo);
    glDeleteProgram(program);
    st.SetItemsProcessed(int64_t(st.iterations()) * nTriangles);
    st.counters["threads"] = RasterBenchThreads();
}
void BM_Llvmpipe_SmallTriangles(benchmark::State& st) {
    RunLlvmpipe(st, Mesh());
}
BENCHMARK(BM_Llvmpipe_SmallTriangles)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

void BM_Llvmpipe_LargeTriangles(benchmark::State& st) {
    RunLlvmpipe(st, Mesh(st.range(0)));
}
BENCHMARK(BM_Llvmpipe_LargeTriangles)
    ->Arg(1000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace
