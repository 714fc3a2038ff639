// Triangles per second of the software render engine beside Mesa's llvmpipe
// (OpenGL ES 2 through EGL on the surfaceless platform) drawing the same
// triangles into a 512 x 512 target with a depth test: small triangles of
// about 10 pixels and large ones of about 10,000 pixels, flat, Gouraud and
// textured (64 x 64 texture, point sampled, repeating). Items per second are
// triangles per second.
//
// The engine draws one mesh per iteration (prepare, shade, set-up, run) with
// the plain or the SSE operation set; llvmpipe draws the same triangles from
// a vertex buffer with one glDrawArrays and a glFinish. Every triangle lies at
// one depth and the depth test passes on equal depths (LEQUAL), so every
// iteration writes every pixel on both sides without clearing.
//
// Threads: the engine draws in the benchmark's thread. llvmpipe is told to
// rasterise in the calling thread too (LP_NUM_THREADS=0, set before EGL
// initialises, unless the variable is set already): with LP_NUM_THREADS=1 it
// still runs one rasteriser thread beside the calling thread. Every
// benchmark measures the processor time of all the process's threads (the
// CPU column) besides the wall time, and the llvmpipe rows count the
// process's threads, so the two sides compare like with like.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/base/vsl_heap.h"
#include "common/kernels/image/vsl_image.h"
#include "common/kernels/render/vsl_render_engine.h"
#include "common/kernels/vsl_processor.h"

namespace {

// MakeTriangles lays out its vertices in pixels of this square target. The vertex shader has half
// of it written in as 256.0, so a change here needs one there too.
constexpr int kSize = 512;
constexpr float kDepth = 10.0f;
constexpr float kDistance = 512.0f;

// The values are benchmark arguments and also index the label table in SetLabel, so numbers and
// order have to stay in step with both.
enum Kind { kFlat = 0, kGouraud = 1, kTextured = 2 };

// GLScene uploads this layout as it is and finds the fields by offsetof and a stride of
// sizeof(Vertex); EngineScene converts it field by field.
struct Vertex {
    float x, y;  // screen
    float u, v;  // texels
    uint32_t color;
};

// n triangles of legs `leg` pixels (area leg^2 / 2), laid out in a grid
// that covers the target, alternating orientation.
std::vector<Vertex> MakeTriangles(int n, float leg) {
    std::vector<Vertex> out;
    // Legs of 4.47 give int(510 / 5.47) = 93 cells a row, legs of 141.4 give 3. The last column
    // ends by pixel 510.25 at the latest, so no triangle needs clipping at the target's edge.
    const int perRow = std::max(1, int((kSize - 2) / (leg + 1)));
    // The seed is fixed, so the engine and llvmpipe get identical triangles from separate calls.
    // The shift drops the low bits, which repeat after short periods in a generator modulo a power
    // of two.
    uint32_t seed = 12345;
    auto rnd = [&] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    for (int i = 0; i < n; ++i) {
        // Cells are reused once the grid is full: 20 large triangles on 9 cells draw cells 0 and 1
        // three times and the others twice. The 4000 small ones fit into 93 * 93 = 8649 cells
        // without reuse.
        const int cell = i % (perRow * perRow);
        const float x0 = 1.0f + float(cell % perRow) * (leg + 1) + 0.25f;
        const float y0 = 1.0f + float(cell / perRow) * (leg + 1) + 0.25f;
        const float u0 = float(rnd() % 64);
        const Vertex a{x0, y0, u0, 0, rnd() & 0xFFFFFF};
        // Texture coordinates advance half a texel per pixel. A large triangle spans 70.7 texels,
        // more than the 64 of the texture, so it depends on repeating.
        const Vertex b{x0 + leg, y0, u0 + leg * 0.5f, 0, rnd() & 0xFFFFFF};
        const Vertex c{x0, y0 + leg, u0, leg * 0.5f, rnd() & 0xFFFFFF};
        out.push_back(a);
        // Swapping b and c reverses the winding of every second triangle, so a side that culled by
        // facing would draw only half of them.
        if (i & 1) {
            out.push_back(c);
            out.push_back(b);
        } else {
            out.push_back(b);
            out.push_back(c);
        }
    }
    return out;
}

// A checkerboard of 8 x 8 texel squares: (0, 0) and (8, 8) give even sums and the dark colour, (8,
// 0) gives 1 and the light one. Both sides fill their texture from here.
uint32_t TexelAt(int x, int y) {
    return ((x / 8 + y / 8) & 1) ? 0xFFE0C0A0u : 0xFF304060u;
}

// ---- the engine ----

struct EngineScene {
    // Turns the screen triangles into one mesh record that Draw hands to the engine again and
    // again. The record points at material, positions and block inside this object, so a scene has
    // to stay where it was built.
    explicit EngineScene(Kind kind, const std::vector<Vertex>& tris) {
        target = vslCreateImage(0, kSize, kSize, 32, 0);
        depth = vslCreateImage(0, kSize, kSize, 32, 0);
        texture = vslCreateImage(0, 64, 64, 32, 0);
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x)
                vslSetPixel(texture, x, y, TexelAt(x, y));
        vslFillImage(target, 0);
        vslFillImage(depth, 0x7F000000);
        e = vslCreateRenderEngine();
        const VSLViewRecord view{kSize / 2.0f, kSize / 2.0f, kDistance};
        e->ops.pfnAttachTarget(e, target, nullptr, depth, &view);
        e->ops.pfnSetDepthRange(e, 1.0f, 1000.0f);
        // The size follows the vertex count, not the triangle count: 4000 small triangles are
        // 12,000 vertices and ask for 2,465,536 bytes.
        heap = vslStackHeapCreate(size_t(tris.size()) * 200 + 65536, 0, 0);

        material.nFlags = kind == kTextured ? 0x1000u | 0x100u : 0u;
        material.rgbColor1 = kind == kTextured ? 0xFFFFFFu : 0u;
        // Both slots take the same image, so the texture is the same whichever side of the switch
        // distance a triangle lies on.
        material.pNearTexture = material.pFarTexture = texture;
        const uint32_t far = 0x7F000000;
        std::memcpy(&material.fSwitchDistance, &far, 4);

        const size_t n = tris.size();
        positions.resize(n);
        // Undoes the perspective division, so that projecting gives the screen position back.
        // Screen x = 356 becomes (356 - 256) * 10 / 512 = 1.953125, and 1.953125 * 512 / 10 + 256
        // is 356 again.
        const float s = kDepth / kDistance;
        for (size_t i = 0; i < n; ++i)
            positions[i] = {(tris[i].x - kSize / 2.0f) * s, (tris[i].y - kSize / 2.0f) * s, kDepth,
                            0};
        // Counted in 32-bit words: two for the header and four per triangle. Twenty triangles need
        // 2 + 60 / 3 * 4 = 82 words, which list[0] states as 328 bytes.
        const size_t nList = 2 + n / 3 * 4;
        block.assign((sizeof(VSLMeshRecord) + n * 8 + nList * 4 + 7) / 8, 0);
        auto* r = reinterpret_cast<VSLMeshRecord*>(block.data());
        r->nKind = VSL_PRIMITIVE_MESH |
                   (kind == kTextured ? VSL_PRIMITIVE_TEXTURED : VSL_PRIMITIVE_COLORED);
        r->pMaterial = &material;
        r->nVertexCount = uint32_t(n);
        r->pPositions = positions.data();
        auto* entries = reinterpret_cast<uint32_t*>(r + 1);
        // Two words per vertex, read according to the kind set in nKind: the raw float bits of u
        // and v for a textured mesh, otherwise a zero and the colour. A flat mesh gives all
        // vertices one colour.
        for (size_t i = 0; i < n; ++i) {
            if (kind == kTextured) {
                std::memcpy(&entries[2 * i], &tris[i].u, 4);
                std::memcpy(&entries[2 * i + 1], &tris[i].v, 4);
            } else {
                entries[2 * i] = 0;  // opaque
                entries[2 * i + 1] = kind == kFlat ? 0x00C08040u : tris[i].color;
            }
        }
        uint32_t* list = entries + 2 * n;
        list[0] = uint32_t(nList * 4);
        list[1] = uint32_t(n / 3);
        for (size_t t = 0; t < n / 3; ++t) {
            list[2 + 4 * t] = 3;
            for (int k = 0; k < 3; ++k)
                list[3 + 4 * t + size_t(k)] = uint32_t(3 * t + size_t(k));
        }
        record = r;
    }
    ~EngineScene() {
        vslStackHeapDestroy(heap);
        e->ops.pfnDestroy(e);
        vslReleaseImage(target);
        vslReleaseImage(depth);
        vslReleaseImage(texture);
    }
    // Runs the whole pipeline once. Prepare and shade work on the heap, set-up takes their result,
    // and only a successful set-up is run. A null primitive or a non-zero set-up result ends the
    // draw with false.
    bool Draw() {
        // The previous draw's primitive is given up before a new one is prepared, so memory use
        // does not grow with the number of iterations.
        vslStackHeapFree(heap);
        VSLPreparedPrimitive* p = e->ops.pfnPreparePrimitive(e, heap, record);
        if (p)
            p = e->ops.pfnShadePrimitive(e, heap, p);
        if (!p || e->ops.pfnSetUpPrimitiveDraw(e, p) != 0)
            return false;
        e->ops.pfnRunPrimitiveDraw(e);
        return true;
    }

    VSLImageInfo *target, *depth, *texture;
    VSLRenderEngine* e;
    HVSLSTACKHEAP heap;
    VSLSurfaceRecord material{};
    std::vector<VSLPoint4> positions;
    std::vector<uint64_t> block;
    const void* record;
};

// ---- llvmpipe ----

class GLContext {
public:
    // The context is made on first use, shared by all llvmpipe runs and kept until the process
    // ends. Callers have to check ok() before any GL call.
    static GLContext& Get() {
        static GLContext c;
        return c;
    }
    bool ok() const { return m_bOk; }

private:
    // Each failing step returns early and leaves m_bOk false; only the last line sets it. On
    // success the context is current and the framebuffer bound, and GLScene relies on both.
    GLContext() {
        setenv("LP_NUM_THREADS", "0", 0);
        // The last argument 0 keeps a value the user has already set. The variables have to be in
        // place before EGL loads the driver.
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
        setenv("GALLIUM_DRIVER", "llvmpipe", 0);
        // An extension function has to be looked up at run time, and the lookup may give null.
        auto getDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
            eglGetProcAddress("eglGetPlatformDisplayEXT"));
        if (!getDisplay)
            return;
        m_dpy = getDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (m_dpy == EGL_NO_DISPLAY || !eglInitialize(m_dpy, nullptr, nullptr))
            return;
        if (!eglBindAPI(EGL_OPENGL_ES_API))
            return;
        // The surfaceless platform offers no configs: a context without one
        // (EGL_KHR_no_config_context) draws into our framebuffer object.
        const EGLint ctxAttrs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
        m_ctx = eglCreateContext(m_dpy, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, ctxAttrs);
        if (m_ctx == EGL_NO_CONTEXT ||
            !eglMakeCurrent(m_dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, m_ctx))
            return;
        GLuint rb[2], fbo;
        glGenRenderbuffers(2, rb);
        glBindRenderbuffer(GL_RENDERBUFFER, rb[0]);
        // RGBA4 is a colour format every ES 2 implementation takes. If the next call is refused,
        // it only raises a GL error and this storage stays; if it succeeds, it replaces this one.
        glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA4, kSize, kSize);
        // RGBA8 where the implementation offers it (OES_rgb8_rgba8).
        glRenderbufferStorage(GL_RENDERBUFFER, 0x8058 /* GL_RGBA8_OES */, kSize, kSize);
        glBindRenderbuffer(GL_RENDERBUFFER, rb[1]);
        glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT16, kSize, kSize);
        glGenFramebuffers(1, &fbo);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rb[0]);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, rb[1]);
        if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
            return;
        glViewport(0, 0, kSize, kSize);
        glEnable(GL_DEPTH_TEST);
        glDepthFunc(GL_LEQUAL);
        glClearColor(0, 0, 0, 0);
        // The only clear. Clip z of 0.5 becomes depth (0.5 + 1) / 2 = 0.75, which passes against
        // the cleared 1.0 on the first draw and against itself on later ones.
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        const char* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
        // glGetString may return null, which a std::string cannot be assigned from.
        m_renderer = renderer ? renderer : "";
        m_bOk = true;
    }

    bool m_bOk = false;
    EGLDisplay m_dpy = EGL_NO_DISPLAY;
    EGLContext m_ctx = EGL_NO_CONTEXT;

public:
    std::string m_renderer;
};

GLuint Compile(GLenum type, const char* src) {
    const GLuint s = glCreateShader(type);
    glShaderSource(s, 1, &src, nullptr);
    glCompileShader(s);
    return s;
}

// Needs the context of GLContext to be current. The constructor leaves its program, buffer,
// attributes and texture bound, and Draw binds nothing itself, so scenes have to be used one after
// the other.
struct GLScene {
    GLScene(Kind kind, const std::vector<Vertex>& tris) : count(GLsizei(tris.size())) {
        // Maps pixels to clip space with y turned over, since GL's y points up: pixel (128, 384)
        // becomes (-0.5, -0.5). Dividing t by 64 turns texels into the 0 to 1 range of one texture
        // repeat.
        static const char* vs =
            "attribute vec2 p; attribute vec2 t; attribute vec4 c;\n"
            "varying vec2 vt; varying vec4 vc;\n"
            "void main() { vt = t / 64.0; vc = c;\n"
            "  gl_Position = vec4(p.x / 256.0 - 1.0, 1.0 - p.y / 256.0, 0.5, 1.0); }\n";
        static const char* fsFlat =
            "precision mediump float; uniform vec4 k; void main() { gl_FragColor = k; }\n";
        static const char* fsGouraud =
            "precision mediump float; varying vec4 vc; void main() { gl_FragColor = vc; }\n";
        static const char* fsTextured =
            "precision mediump float; varying vec2 vt; uniform sampler2D s;\n"
            "void main() { gl_FragColor = texture2D(s, vt); }\n";
        program = glCreateProgram();
        glAttachShader(program, Compile(GL_VERTEX_SHADER, vs));
        glAttachShader(program, Compile(GL_FRAGMENT_SHADER, kind == kFlat      ? fsFlat
                                                            : kind == kGouraud ? fsGouraud
                                                                               : fsTextured));
        // Locations take effect at the next link, so they are bound before it. They match the
        // indices given to glVertexAttribPointer below.
        glBindAttribLocation(program, 0, "p");
        glBindAttribLocation(program, 1, "t");
        glBindAttribLocation(program, 2, "c");
        glLinkProgram(program);
        glUseProgram(program);
        // Only the flat shader has k. For the others the location is -1, which glUniform4f ignores
        // without an error. The program has to be in use before this call.
        glUniform4f(glGetUniformLocation(program, "k"), 0.25f, 0.5f, 0.75f, 1.0f);
        glGenBuffers(1, &vbo);
        glBindBuffer(GL_ARRAY_BUFFER, vbo);
        glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(tris.size() * sizeof(Vertex)), tris.data(),
                     GL_STATIC_DRAW);
        glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, sizeof(Vertex), nullptr);
        glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, sizeof(Vertex),
                              reinterpret_cast<void*>(offsetof(Vertex, u)));
        // GL_TRUE scales each byte from 0..255 to 0..1 for the shader's vec4.
        glVertexAttribPointer(2, 4, GL_UNSIGNED_BYTE, GL_TRUE, sizeof(Vertex),
                              reinterpret_cast<void*>(offsetof(Vertex, color)));
        for (GLuint i = 0; i < 3; ++i)
            glEnableVertexAttribArray(i);
        std::vector<uint32_t> texels(64 * 64);
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x) {
                const uint32_t t = TexelAt(x, y);  // B, G, R, A bytes -> R, G, B, A
                // Swaps the first and third colour bytes and keeps green and alpha: 0xFFE0C0A0
                // becomes 0xFFA0C0E0, which lies in little-endian memory as E0, C0, A0, FF.
                texels[size_t(y) * 64 + size_t(x)] =
                    (t & 0xFF00FF00u) | ((t >> 16) & 0xFF) | ((t & 0xFF) << 16);
            }
        glGenTextures(1, &tex);
        glBindTexture(GL_TEXTURE_2D, tex);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 64, 64, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                     texels.data());
        // The default minifying filter expects mipmaps. With only level 0 uploaded the texture
        // would be incomplete and would not be sampled.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
        // Waits for the uploads, so they do not run into the first draw.
        glFinish();
    }
    ~GLScene() {
        glDeleteTextures(1, &tex);
        glDeleteBuffers(1, &vbo);
        glDeleteProgram(program);
    }
    void Draw() {
        glDrawArrays(GL_TRIANGLES, 0, count);
        // glDrawArrays may return before any pixel is written. Without the wait the loop would
        // time the queueing of commands, not the drawing.
        glFinish();
    }
    GLsizei count;
    GLuint program = 0, vbo = 0, tex = 0;
};

// Arguments: kind, small (0) or large (1).
int TriangleCount(bool bLarge) {
    // Large runs cover about 20 * 10,000 = 200,000 pixels a draw, small ones about 4000 * 10 =
    // 40,000.
    return bLarge ? 20 : 4000;
}

float Leg(bool bLarge) {
    // The area is half the leg squared: 141.4 * 141.4 / 2 is about 9997 pixels and 4.47 * 4.47 / 2
    // about 9.99.
    return bLarge ? 141.4f : 4.47f;
}

void SetLabel(benchmark::State& st, Kind kind, bool bLarge) {
    static const char* kinds[] = {"flat", "gouraud", "textured"};
    st.SetLabel(std::string(kinds[kind]) + (bLarge ? " 10000px" : " 10px"));
}

// An nWord of 0 asks for the plain operations, other values for those of the enabled processor
// type. The choice goes through a global, which has to be set before EngineScene creates its
// engine.
void BM_Engine(benchmark::State& st, uint32_t nWord) {
    const Kind kind = Kind(st.range(0));
    const bool bLarge = st.range(1) != 0;
    const uint32_t nSaved = vslEnabledProcessorType;
    if (nWord == 0)
        vslEnabledProcessorType = 0;
    else if (vslEnabledProcessorType == 0)
        qgxEnableProcessorType(0);
    {
        const std::vector<Vertex> tris = MakeTriangles(TriangleCount(bLarge), Leg(bLarge));
        EngineScene scene(kind, tris);
        // An untimed draw proves that the mesh gets through the pipeline, so the loop does not
        // time an early return.
        if (!scene.Draw()) {
            st.SkipWithError("the engine drew nothing");
        } else {
            for (auto _ : st)
                benchmark::DoNotOptimize(scene.Draw());
        }
    }
    // Put back on both paths, since other benchmarks in the process read the same global. The
    // block above has already destroyed the scene by now.
    vslEnabledProcessorType = nSaved;
    st.SetItemsProcessed(int64_t(st.iterations()) * TriangleCount(bLarge));
    SetLabel(st, kind, bLarge);
}

void BM_EnginePlain(benchmark::State& st) {
    BM_Engine(st, 0);
}

void BM_EngineSSE(benchmark::State& st) {
    BM_Engine(st, 1);
}

// The threads of this process (Linux lists them under /proc/self/task).
int ThreadCount() {
    // With an error code the iterator does not throw: if the directory cannot be read, the loop
    // ends and the count reached so far is returned, 0 at worst.
    std::error_code ec;
    int n = 0;
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
         it.increment(ec))
        ++n;
    return n;
}

void BM_Llvmpipe(benchmark::State& st) {
    const Kind kind = Kind(st.range(0));
    const bool bLarge = st.range(1) != 0;
    GLContext& gl = GLContext::Get();
    if (!gl.ok()) {
        st.SkipWithError("no EGL surfaceless context");
        return;
    }
    const std::vector<Vertex> tris = MakeTriangles(TriangleCount(bLarge), Leg(bLarge));
    GLScene scene(kind, tris);
    // llvmpipe compiles its shader code when a state is first drawn, so one draw is made before
    // timing starts.
    scene.Draw();
    for (auto _ : st)
        scene.Draw();
    st.SetItemsProcessed(int64_t(st.iterations()) * TriangleCount(bLarge));
    st.counters["threads"] = double(ThreadCount());
    SetLabel(st, kind, bLarge);
}

// Registers six runs, the three kinds with small triangles and then with large ones. The order
// within the braces is that of range(0) and range(1).
void Args(benchmark::internal::Benchmark* b) {
    for (int large = 0; large < 2; ++large)
        for (int kind = 0; kind < 3; ++kind)
            b->Args({kind, large});
}

// With UseRealTime the triangles per second follow the wall time, while the processor time is only
// reported beside it.
BENCHMARK(BM_EngineSSE)->Apply(Args)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_EnginePlain)->Apply(Args)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_Llvmpipe)->Apply(Args)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace
