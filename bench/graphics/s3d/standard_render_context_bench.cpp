// The standard software render context beside Mesa's llvmpipe (OpenGL ES 2
// through EGL on the surfaceless platform) drawing the same scenes into a
// 1920 x 1080 target with a depth test:
// - "mesh": 100,000 small lit triangles of about 10 pixels each, with
//   per-vertex colours and normals, one directional light and an ambient
//   term (the context lights per vertex through its engine; llvmpipe in
//   its vertex shader);
// - "scene": a lit, fogged grid of 80,000 triangles in perspective behind a
//   two-sided quad, then a rotated 2D fill on top.
// Items per second are triangles per second.
//
// The software renderer (S3DSoftwareRenderer) draws the same scenes with as
// many worker records as LP_NUM_THREADS says (1 when it is 0 or unset), its
// command arena sized for the mesh's vertices.
//
// Threads: the context's renderer runs in thread mode 1 (the calling thread
// alone) when LP_NUM_THREADS is 0 or unset (it is then set to 0, so that
// llvmpipe rasterises in the calling thread too), and in thread mode 0 (one
// thread per processor) otherwise; run once with LP_NUM_THREADS=0 and once
// with LP_NUM_THREADS set to the processor count to compare like with like.
// Every iteration of either side clears colour and depth, draws and waits
// for the picture (Flush, glFinish).
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/image/mgl_image.h"
#include "common/graphics/s3d/mgl_standard_render_context.h"
#include "common/graphics/s3d/s3d_software_renderer.h"

namespace {

using namespace MirelGL;

// Three drivers draw from the same two meshes: one for the standard context, one for the software
// renderer and one for llvmpipe. The bScene argument given at registration picks the mesh and
// whether fog is on. The meshes are built once in view space and only read afterwards; the GL
// driver copies them into its own vertex layout. Each driver sets up its state, then repeats one
// frame for timing. Lights, fog and projection are written out in each driver, as literals in the
// GL shaders, so a change to one has to be repeated in the others.
constexpr int kContextWidth = 1920;
constexpr int kContextHeight = 1080;
// At this z one view unit covers one pixel, since x is projected to x * distance / z. The GL
// vertex shader repeats the value as 1000.0.
constexpr float kContextDistance = 1000.0f;

// positions, normals and colors run in parallel, one entry a vertex, and indices holds three
// entries a triangle. A builder must push to the first three together, because the GL driver walks
// them all by the length of positions.
struct ContextMesh {
    std::vector<S3DFloatVector4> positions;  // view space
    std::vector<S3DFloatVector4> normals;
    std::vector<S3DColorTransform> colors;
    std::vector<uint32_t> indices;
};

// n separate triangles of legs `leg` pixels at the screen distance, laid in
// rows over the target, each tilted a little.
ContextMesh MakeSmallTriangles(int n, float leg) {
    ContextMesh m;
    // With leg 4.47 the pitch is 5.47, which gives 350 triangles a row and 197 rows. From index
    // 68,950 on the triangles start again at the top; as 68,950 is a multiple of 7, they fall
    // exactly on earlier ones of the same z, and are drawn only if the depth test passes on equal
    // depths.
    const int perRow = int((kContextWidth - 2) / (leg + 1));
    for (int i = 0; i < n; ++i) {
        const int row = (i / perRow) % int((kContextHeight - 2) / (leg + 1));
        const float x = 1.0f + float(i % perRow) * (leg + 1) - kContextWidth / 2.0f;
        const float y = 1.0f + float(row) * (leg + 1) - kContextHeight / 2.0f;
        const float z = kContextDistance + float(i % 7);
        const uint32_t base = uint32_t(m.positions.size());
        m.positions.push_back({x, y, z, 0});
        m.positions.push_back({x + leg, y, z, 0});
        m.positions.push_back({x, y + leg, z, 0});
        // Only the normal tilts; the triangle itself stays at one z. The normal is divided by its
        // length because the GL shader takes the dot product without normalising.
        const float tilt = 0.3f * std::sin(float(i));
        const float len = std::sqrt(1.0f + tilt * tilt);
        for (int k = 0; k < 3; ++k) {
            m.normals.push_back({tilt / len, 0.0f, -1.0f / len, 0});
            S3DColorTransform c;
            c.m_rgbMul = 0;
            // At most 0x3F is added to each byte, so even the largest, 0x80 + 0x3F = 0xBF, does
            // not carry into the next channel. The GL driver reads m_rgbAdd alone.
            c.m_rgbAdd = 0x406080u + uint32_t((i + k) & 0x3F) * 0x010101u;
            m.colors.push_back(c);
        }
        m.indices.insert(m.indices.end(), {base, base + 1, base + 2});
    }
    return m;
}

// A bumpy grid of nx x ny cells (two triangles each) in perspective.
ContextMesh MakeGrid(int nx, int ny) {
    // Neighbouring cells share vertices, so both loops run to nx and ny inclusive: 400 x 100 cells
    // make 401 x 101 = 40,501 vertices for 80,000 triangles.
    ContextMesh m;
    for (int j = 0; j <= ny; ++j) {
        for (int i = 0; i <= nx; ++i) {
            const float x = float(i - nx / 2) * 6.0f, y = float(j - ny / 2) * 6.0f;
            // For 100 rows z stays between about 909 and 1111, behind the quad at 700 to 760 and
            // inside the fog range of 900 to 1400.
            m.positions.push_back({x, y + 30.0f * std::sin(float(i) * 0.1f),
                                   900.0f + 2.0f * float(j) + 20.0f * std::cos(float(j) * 0.2f),
                                   0});
            const float nxv = -0.3f * std::cos(float(i) * 0.1f);
            const float len = std::sqrt(1.0f + nxv * nxv);
            m.normals.push_back({nxv / len, 0.0f, -1.0f / len, 0});
            S3DColorTransform c;
            c.m_rgbMul = 0;
            c.m_rgbAdd = 0x103050u + uint32_t(i & 0x7F) * 0x10000u;
            m.colors.push_back(c);
        }
    }
    for (int j = 0; j < ny; ++j) {
        for (int i = 0; i < nx; ++i) {
            // A row holds nx + 1 vertices. For nx = 400 the first cell has a = 0, b = 1, c = 401,
            // d = 402 and gives the triangles 0, 401, 1 and 1, 401, 402, both wound the same way.
            const uint32_t a = uint32_t(j * (nx + 1) + i);
            const uint32_t b = a + 1, c = a + uint32_t(nx + 1), d = c + 1;
            m.indices.insert(m.indices.end(), {a, c, b, b, c, d});
        }
    }
    return m;
}

const ContextMesh& SmallMesh() {
    static const ContextMesh m = MakeSmallTriangles(100000, 4.47f);
    return m;
}

const ContextMesh& SceneMesh() {
    static const ContextMesh m = MakeGrid(400, 100);
    return m;
}

// atoi gives 0 for text that is not a number, so such a value selects mode 1 just as 0 or unset
// does; 4 selects mode 0.
uint32_t ContextThreadMode() {
    const char* p = std::getenv("LP_NUM_THREADS");
    return (p == nullptr || std::atoi(p) == 0) ? 1 : 0;
}

class ContextBenchImage : public MGLImage {
public:
    ContextBenchImage() {
        CreateImage(kContextWidth, kContextHeight, MirelGL::formatARGB, 32, 0, 1, 0);
    }
};

// ---- the standard render context ----

void BM_StandardContext(benchmark::State& st, bool bScene) {
    MGLStandardRenderContext context;
    context.SetThreadMode(ContextThreadMode());
    ContextBenchImage target, depth;
    if (context.AttachTargetImage(&target, &depth, nullptr) != 0) {
        st.SkipWithError("attach failed");
        return;
    }
    context.SetProjectionScreen(
        S3DProjectionScreen{kContextWidth / 2.0f, kContextHeight / 2.0f, kContextDistance}, 1.0,
        1.0);
    context.SetZClipRange(1.0, 100000.0);
    S3DLightEntry lights[2];
    lights[0].nKind = s3dLightDirectional;
    lights[0].rgbColor = 0xE0E0E0;
    lights[0].rStrength = 1.0f;
    lights[0].vDirection[0] = 0.3f;
    lights[0].vDirection[1] = 0.5f;
    // The light travels along +z, away from the eye, while the mesh normals point along -z, so the
    // faces are lit. The vector's length is about 1.158; the GL driver divides by it before
    // handing the direction to its shader.
    lights[0].vDirection[2] = 1.0f;
    lights[1].nKind = s3dLightAmbient;
    lights[1].rgbColor = 0x404040;
    context.SetLightEntries(lights, 2);
    if (bScene) {
        context.SetFog(0x8090A0, 900.0, 1400.0);
        context.EnableFog(true);
    }
    S3DSurfaceAttribute lit;
    lit.nFlags = 0x1;
    lit.nDiffusion = 256;
    S3DMaterial material(lit);
    S3DMaterial twoSided(lit);
    twoSided.EnableBackSurfaceAttribute(true);
    const ContextMesh& m = bScene ? SceneMesh() : SmallMesh();
    const uint32_t nTriangles = uint32_t(m.indices.size() / 3);
    const S3DFloatVector4 quad[4] = {
        {-200, -150, 700, 0}, {100, -150, 760, 0}, {-200, 150, 700, 0}, {100, 150, 760, 0}};
    for (auto _ : st) {
        // The scene ends a frame with the fill's rotation still set, so each frame starts by
        // resetting it; otherwise it would carry over into the next one.
        context.ResetTransformation();
        context.FillClearTarget(0xFF204060, 0);
        context.AddIndexedTriangleList(&material, 0, nTriangles, uint32_t(m.positions.size()),
                                       m.positions.data(), m.normals.data(), nullptr,
                                       m.colors.data(), m.indices.data());
        if (bScene) {
            context.AddTriangleStrip(&twoSided, 0, 2, quad, nullptr, nullptr, nullptr);
        }
        context.Flush();
        if (bScene) {
            // 0.8 and 0.6 are the cosine and sine of about 37 degrees, and 0.64 + 0.36 = 1, so the
            // rectangle is turned without being scaled.
            context.SetTransformation(MGLAffine(0.8f, 0.6f, -0.6f, 0.8f, 1300.0f, 100.0f), 64);
            context.FillRectangle(0, 0, 400, 200, 0xC0FFFF00, 0, 0);
            context.Flush();
        }
    }
    // The images are declared after the context and so are destroyed before it; detaching ends
    // their use while they still exist.
    context.DetachTargetImage();
    // The quad counts as two triangles and the fill is not counted: 80,002 items a frame for the
    // scene, 100,000 for the mesh.
    st.SetItemsProcessed(int64_t(st.iterations()) * (nTriangles + (bScene ? 2 : 0)));
    st.SetLabel(std::string(bScene ? "scene" : "mesh") + ", thread mode " +
                std::to_string(ContextThreadMode()));
}

// ---- the software renderer ----

uint32_t ContextWorkerCount() {
    const char* p = std::getenv("LP_NUM_THREADS");
    const int n = p == nullptr ? 0 : std::atoi(p);
    return n <= 0 ? 1u : uint32_t(n);
}

void BM_SoftwareRenderer(benchmark::State& st, bool bScene) {
    const ContextMesh& m = bScene ? SceneMesh() : SmallMesh();
    S3DSoftwareRenderer r;
    r.SetWorkerLimit(ContextWorkerCount());
    // 300,000 vertices for the mesh and 40,501 for the scene, set before the first frame because
    // that frame makes the arena.
    r.SetRenderingBufferSize(uint32_t(m.positions.size()));
    ContextBenchImage target;
    MGLImage depth;
    depth.CreateImage(kContextWidth, kContextHeight, MirelGL::formatZ, 32, 0, 1, 0);
    r.SetProjectionScreen(
        S3DProjectionScreen{kContextWidth / 2.0f, kContextHeight / 2.0f, kContextDistance}, 1.0,
        1.0);
    r.SetZClipRange(1.0, 100000.0);
    if (r.AttachTargetImage(&target, &depth, nullptr) != 0) {
        st.SkipWithError("attach failed");
        return;
    }
    S3DLightEntry lights[2];
    lights[0].nKind = s3dLightDirectional;
    lights[0].rgbColor = 0xE0E0E0;
    lights[0].rStrength = 1.0f;
    lights[0].vDirection[0] = 0.3f;
    lights[0].vDirection[1] = 0.5f;
    lights[0].vDirection[2] = 1.0f;
    lights[1].nKind = s3dLightAmbient;
    lights[1].rgbColor = 0x404040;
    r.SetLightEntries(lights, 2);
    if (bScene) {
        r.SetFog(0x8090A0, 900.0, 1400.0);
        r.EnableFog(true);
    }
    S3DSurfaceAttribute lit;
    lit.nFlags = 0x1;
    lit.nDiffusion = 256;
    S3DMaterial material(lit);
    S3DMaterial twoSided(lit);
    twoSided.EnableBackSurfaceAttribute(true);
    const uint32_t nTriangles = uint32_t(m.indices.size() / 3);
    const S3DFloatVector4 quad[4] = {
        {-200, -150, 700, 0}, {100, -150, 760, 0}, {-200, 150, 700, 0}, {100, 150, 760, 0}};
    r.Begin3DRenderer(0);
    // The warm-up and the timed frames run through the same lambda, so the first one prepares for
    // the very work that is timed. Lights, fog and projection are set once outside it and hold for
    // all the frames.
    const auto frame = [&] {
        r.ResetTransformation();
        r.FillClearTarget(0xFF204060, 0);
        r.AddIndexedTriangleList(&material, 0, nTriangles, uint32_t(m.positions.size()),
                                 m.positions.data(), m.normals.data(), nullptr, m.colors.data(),
                                 m.indices.data());
        if (bScene) {
            r.AddTriangleStrip(&twoSided, 0, 2, quad, nullptr, nullptr, nullptr);
            r.SetTransformation(MGLAffine(0.8f, 0.6f, -0.6f, 0.8f, 1300.0f, 100.0f), 64);
            r.FillRectangle(0, 0, 400, 200, 0xC0FFFF00, 0, 0);
        }
        r.Finish();
    };
    // One frame before the timed ones (as on the llvmpipe side): the first
    // makes the renderer's command arena and triangle records.
    frame();
    for (auto _ : st) {
        frame();
    }
    r.End3DRenderer(0);
    r.DetachTargetImage();
    st.SetItemsProcessed(int64_t(st.iterations()) * (nTriangles + (bScene ? 2 : 0)));
    st.SetLabel(std::string(bScene ? "scene" : "mesh") + ", " +
                std::to_string(ContextWorkerCount()) + " worker records");
}

// ---- llvmpipe ----

class ContextGL {
public:
    // One context serves the whole process, current on the thread that first called this. A failed
    // set-up is kept as well: ok() stays false and later GL runs are skipped without another try.
    static ContextGL& Get() {
        static ContextGL c;
        return c;
    }
    bool ok() const { return m_bOk; }

private:
    ContextGL() {
        // These must be set before eglInitialize, as the driver reads them when it starts. The
        // last argument 0 keeps a value already in the environment. The helpers above treat the 0
        // set here like an unset variable, so it doesn't alter the thread choice of benchmarks run
        // later.
        setenv("LP_NUM_THREADS", "0", 0);
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
        setenv("GALLIUM_DRIVER", "llvmpipe", 0);
        auto getDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
            eglGetProcAddress("eglGetPlatformDisplayEXT"));
        if (!getDisplay) {
            return;
        }
        EGLDisplay dpy = getDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (dpy == EGL_NO_DISPLAY || !eglInitialize(dpy, nullptr, nullptr) ||
            !eglBindAPI(EGL_OPENGL_ES_API)) {
            return;
        }
        const EGLint ctxAttrs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
        EGLContext ctx = eglCreateContext(dpy, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, ctxAttrs);
        if (ctx == EGL_NO_CONTEXT || !eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, ctx)) {
            return;
        }
        // The names are not kept; later draws rely on this framebuffer staying bound, and on the
        // viewport and depth state set below.
        GLuint rb[2], fbo;
        glGenRenderbuffers(2, rb);
        glBindRenderbuffer(GL_RENDERBUFFER, rb[0]);
        glRenderbufferStorage(GL_RENDERBUFFER, 0x8058 /* GL_RGBA8_OES */, kContextWidth,
                              kContextHeight);
        glBindRenderbuffer(GL_RENDERBUFFER, rb[1]);
        glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT16, kContextWidth, kContextHeight);
        glGenFramebuffers(1, &fbo);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rb[0]);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, rb[1]);
        if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
            return;
        }
        glViewport(0, 0, kContextWidth, kContextHeight);
        glEnable(GL_DEPTH_TEST);
        glDepthFunc(GL_LEQUAL);
        m_bOk = true;
    }
    bool m_bOk = false;
};

GLuint ContextCompile(GLenum type, const char* src) {
    const GLuint s = glCreateShader(type);
    glShaderSource(s, 1, &src, nullptr);
    glCompileShader(s);
    return s;
}

// The vertex shader sets w to z, so the division by w gives the perspective: x = 480 at z = 1000
// becomes 500 / 1000 = 0.5 of the half width. Depth after the division is 0.00002 * z - 1 / z,
// which grows with z, so the nearer surface wins. The factors 0.25 and 0.875 are 0x40 / 256 and
// 0xE0 / 256, the ambient and directional colours of the other drivers.
void BM_Llvmpipe(benchmark::State& st, bool bScene) {
    if (!ContextGL::Get().ok()) {
        st.SkipWithError("no EGL surfaceless llvmpipe context");
        return;
    }
    // Per-vertex lighting and linear fog, the projection of the context.
    static const char* vs =
        "attribute vec3 p; attribute vec3 n; attribute vec4 c;\n"
        "uniform vec3 l; uniform float fogOn; varying vec4 vc; varying float f;\n"
        "void main() {\n"
        "  float d = max(dot(n, -l), 0.0);\n"
        "  vc = vec4(c.rgb * (0.25 + 0.875 * d), 1.0);\n"
        "  f = fogOn * clamp((p.z - 900.0) / 500.0, 0.0, 1.0);\n"
        "  gl_Position = vec4(p.x * 1000.0 / 960.0, -p.y * 1000.0 / 540.0,\n"
        "                     p.z * 0.00002 * p.z - 1.0, p.z); }\n";
    // f is 0 with fog off, which leaves vc as it is. The constants are the fog colour 0x8090A0
    // over 256, rounded; at z = 1100 f is 0.4.
    static const char* fs =
        "precision mediump float; varying vec4 vc; varying float f;\n"
        "void main() { gl_FragColor = mix(vc, vec4(0.5, 0.56, 0.63, 1.0), f); }\n";
    const GLuint program = glCreateProgram();
    glAttachShader(program, ContextCompile(GL_VERTEX_SHADER, vs));
    glAttachShader(program, ContextCompile(GL_FRAGMENT_SHADER, fs));
    // Locations take effect at the link, so they are bound before it; 0, 1 and 2 must match the
    // attribute pointers set below.
    glBindAttribLocation(program, 0, "p");
    glBindAttribLocation(program, 1, "n");
    glBindAttribLocation(program, 2, "c");
    glLinkProgram(program);
    glUseProgram(program);
    const float lx = 0.3f, ly = 0.5f, lz = 1.0f, ll = std::sqrt(lx * lx + ly * ly + lz * lz);
    glUniform3f(glGetUniformLocation(program, "l"), lx / ll, ly / ll, lz / ll);
    glUniform1f(glGetUniformLocation(program, "fogOn"), bScene ? 1.0f : 0.0f);
    const ContextMesh& m = bScene ? SceneMesh() : SmallMesh();
    // Six floats and one packed colour make 28 bytes without padding, with the three attributes at
    // offsets 0, 12 and 24.
    struct GLVertex {
        float p[3], n[3];
        uint32_t c;
    };
    std::vector<GLVertex> verts;
    verts.reserve(m.positions.size());
    for (size_t i = 0; i < m.positions.size(); ++i) {
        // GL reads the colour as bytes in the order red, green, blue, alpha, so on a little-endian
        // machine red has to be the low byte: 0x406080 becomes 0xFF806040.
        const uint32_t rgb = m.colors[i].m_rgbAdd;
        verts.push_back(
            {{m.positions[i].x, m.positions[i].y, m.positions[i].z},
             {m.normals[i].x, m.normals[i].y, m.normals[i].z},
             0xFF000000u | ((rgb & 0xFF) << 16) | (rgb & 0xFF00) | ((rgb >> 16) & 0xFF)});
    }
    GLuint buffers[2];
    glGenBuffers(2, buffers);
    glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(verts.size() * sizeof(GLVertex)), verts.data(),
                 GL_STATIC_DRAW);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers[1]);
    // OpenGL ES 2 takes 16-bit indices: draw unindexed copies instead.
    std::vector<GLVertex> flat;
    flat.reserve(m.indices.size());
    for (uint32_t i : m.indices) {
        flat.push_back(verts[i]);
    }
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(flat.size() * sizeof(GLVertex)), flat.data(),
                 GL_STATIC_DRAW);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, sizeof(GLVertex), nullptr);
    glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, sizeof(GLVertex),
                          reinterpret_cast<void*>(offsetof(GLVertex, n)));
    glVertexAttribPointer(2, 4, GL_UNSIGNED_BYTE, GL_TRUE, sizeof(GLVertex),
                          reinterpret_cast<void*>(offsetof(GLVertex, c)));
    for (GLuint i = 0; i < 3; ++i) {
        glEnableVertexAttribArray(i);
    }
    // 0x204060 over 256, the clear colour of the other two drivers.
    glClearColor(0.125f, 0.25f, 0.375f, 1.0f);
    // One frame before the timed ones: the first draw compiles the draw's
    // shader variants.
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glDrawArrays(GL_TRIANGLES, 0, GLsizei(flat.size()));
    glFinish();
    for (auto _ : st) {
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        glDrawArrays(GL_TRIANGLES, 0, GLsizei(flat.size()));
        glFinish();
    }
    glDeleteBuffers(2, buffers);
    glDeleteProgram(program);
    st.SetItemsProcessed(int64_t(st.iterations()) * int64_t(m.indices.size() / 3));
    const char* p = std::getenv("LP_NUM_THREADS");
    st.SetLabel(std::string(bScene ? "scene" : "mesh") + ", LP_NUM_THREADS=" + (p ? p : "0"));
}

// Rates use wall-clock time, because work done by pooled threads does not show in the calling
// thread's CPU time. The word after the driver goes into the benchmark's name, and the flag is
// passed as bScene.
BENCHMARK_CAPTURE(BM_StandardContext, mesh, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SoftwareRenderer, mesh, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Llvmpipe, mesh, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_StandardContext, scene, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SoftwareRenderer, scene, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Llvmpipe, scene, true)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
