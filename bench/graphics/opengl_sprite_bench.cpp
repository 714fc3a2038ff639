// Sprite drawing on Mesa's llvmpipe at 1920 x 1080: 10,000 textured alpha
// sprites (32 x 32, premultiplied) a frame, each rotated and scaled,
// through the direct OpenGL renderer's DrawImage, beside SDL2's OpenGL
// renderer (SDL_RenderCopyExF into a target texture of the same size) and
// beside a plain loop written against the driver: one instanced quad draw
// of the same sprites with the same program kind. Every frame clears the
// target and ends with glFinish (SDL: a one-pixel read, which waits for the
// frame the same way). The buffered renderer records the same frame and
// replays it at its finish, beside the direct renderer finishing the same
// frame (both read the target back into its image).
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/image/mgl_image.h"
#include "common/graphics/opengl/mgl_opengl_context.h"
#include "common/graphics/opengl/mgl_opengl_default_shader.h"
#include "common/graphics/opengl/s3d_opengl_buffered_renderer.h"
#include "common/graphics/opengl/s3d_opengl_direct_renderer.h"
#include "platform/io/child_process.h"

namespace {

using namespace MirelGL;

constexpr int kSpriteBenchWidth = 1920;
constexpr int kSpriteBenchHeight = 1080;
constexpr int kSpriteBenchCount = 10000;
// The plain loop repeats this size as literals, in its corner list and in the division by 32.0 in
// its vertex shader, and the disc's centre, radii and colour ramp assume it too. All of them have
// to change together.
constexpr int kSpriteBenchSide = 32;

// One sprite: centre, angle (radians) and scale.
struct SpriteBenchItem {
    float x, y, angle, scale;
};

const std::vector<SpriteBenchItem>& SpriteBenchItems() {
    // Built once and shared, so all the benchmarks place exactly the same sprites in the same
    // order. The fixed seed makes runs comparable as well.
    static const std::vector<SpriteBenchItem> items = [] {
        std::vector<SpriteBenchItem> v;
        uint32_t seed = 12345;
        auto next = [&] {
            // Unsigned arithmetic wraps at 32 bits, which serves as the generator's modulus.
            seed = seed * 1664525u + 1013904223u;
            // Keeps the upper 24 bits, which a float holds exactly, so the result is at least 0
            // and never reaches 1. A seed of 0x80000000 gives 8388608 / 16777216 = 0.5.
            return float(seed >> 8) / float(1u << 24);
        };
        for (int i = 0; i < kSpriteBenchCount; ++i) {
            // A braced list is evaluated from left to right, so the four numbers always go to x,
            // y, angle and scale in that order. Scale lies between 0.5 and 1.5, which makes
            // sprites 16 to 48 pixels wide.
            v.push_back({next() * kSpriteBenchWidth, next() * kSpriteBenchHeight,
                         next() * 6.2831853f, 0.5f + next()});
        }
        return v;
    }();
    return items;
}

// The sprite's pixels: a disc with a soft edge, premultiplied ARGB.
std::vector<uint32_t> SpriteBenchPixels() {
    std::vector<uint32_t> p(kSpriteBenchSide * kSpriteBenchSide);
    for (int y = 0; y < kSpriteBenchSide; ++y) {
        for (int x = 0; x < kSpriteBenchSide; ++x) {
            // 15.5 is the middle of the pixel indices 0 to 31, so the disc is symmetrical.
            const float dx = float(x) - 15.5f, dy = float(y) - 15.5f;
            const float d = std::sqrt(dx * dx + dy * dy);
            // Alpha is full up to radius 12 and falls to nothing at 16: the 4 pixels between share
            // 255, or 63.75 each. A distance of 14 gives 127.5, cut to 127.
            const uint32_t a = d >= 16.0f ? 0 : d <= 12.0f ? 255 : uint32_t((16.0f - d) * 63.75f);
            // Each colour is scaled by alpha and so never exceeds it, as premultiplied blending
            // requires. With a = 127 and x = 16, red is 127 x 128 / 255 = 63.
            const uint32_t r = (a * uint32_t(x * 8)) / 255, g = (a * uint32_t(y * 8)) / 255,
                           b = (a * 200) / 255;
            p[size_t(y) * kSpriteBenchSide + x] = a << 24 | r << 16 | g << 8 | b;
        }
    }
    return p;
}

// A program for 2D painting alone, installed in place of the default set
// on a second context: what image painting reads (the material texture,
// the effect colours and alpha), no branches, no lighting.
const SHADER_SOURCE_LINE kSpriteBenchVertex[] = {
    {"#version 130\n"
     "in vec3 a_vVertexPosition; in vec2 a_vTextureCoord;\n"
     "uniform mat4 u_mat4PerspectiveView; uniform mat4 u_mat4ModelView;\n"
     "uniform vec2 u_vMaterialTextureScale; uniform vec2 u_vMaterialTextureBase;\n"
     "out vec2 v_vTexCoord;\n"
     "void main() {\n"
     "  gl_Position = u_mat4PerspectiveView * u_mat4ModelView * vec4(a_vVertexPosition, 1.0);\n"
     "  v_vTexCoord = a_vTextureCoord * u_vMaterialTextureScale + u_vMaterialTextureBase;\n"
     "}\n",
     nullptr, 0}};
// The added colour is weighted by the texel's alpha and the effect alpha scales all four channels,
// so the output stays premultiplied and a transparent texel adds nothing.
const SHADER_SOURCE_LINE kSpriteBenchFragment[] = {
    {"#version 130\n"
     "in vec2 v_vTexCoord; out vec4 fr_vColor;\n"
     "uniform vec3 u_vEffectMulColor; uniform vec3 u_vEffectAddColor;\n"
     "uniform float u_fpEffectAlpha; uniform sampler2D u_samplerMaterialTexture;\n"
     "void main() {\n"
     "  vec4 t = texture(u_samplerMaterialTexture, v_vTexCoord);\n"
     "  fr_vColor = vec4(t.rgb * u_vEffectMulColor + u_vEffectAddColor * t.a, t.a) *\n"
     "              u_fpEffectAlpha;\n"
     "}\n",
     nullptr, 0}};

// The off-screen contexts, made current: 0 with its default program set
// built, 1 with the 2D program installed in its place.
MGLOpenGLContext* SpriteBenchContext(int nPrograms = 0) {
    static std::unique_ptr<MGLOpenGLContext> contexts[2];
    // Set before the attempt, so a context that could not be made is not tried again: later calls
    // return null at once and each benchmark reports itself skipped.
    static bool bMade[2] = {false, false};
    const int k = nPrograms != 0 ? 1 : 0;
    if (!bMade[k]) {
        bMade[k] = true;
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        setenv("GALLIUM_DRIVER", "llvmpipe", 1);
        auto p = std::make_unique<MGLOpenGLContext>();
        bool ok = p->Create(MGLOpenGLContextParams{}) == 0 && g_mglglSwitch.bGLSL;
        if (ok && k == 0) {
            // Asking for a default program during set-up lets a failure to get one show up here as
            // a missing context, before any benchmark has begun.
            ok = p->GetDefaultShader(0) != nullptr;
        }
        for (uint32_t n = 0; ok && k == 1 && n < MGLOpenGLContext::kDefaultProgramCount; ++n) {
            // Every slot gets a program object of its own, built from the same source. One that
            // does not build is deleted here; one that does is handed to the context and not
            // touched again.
            auto* pProgram = new MGLOpenGLDefaultShader(p.get());
            if (pProgram->BuildProgram(kSpriteBenchVertex, 1, nullptr, 0, kSpriteBenchFragment, 1,
                                       nullptr) != 0) {
                delete pProgram;
                ok = false;
                break;
            }
            pProgram->ResolveNames();
            p->SetDefaultProgram(n, pProgram);
        }
        if (ok) {
            // The context is stored only when everything succeeded. Otherwise p destroys it at the
            // end of this block and the slot stays null.
            contexts[k] = std::move(p);
        }
    }
    if (contexts[k] != nullptr) {
        // Done on every call and not just the first, because the two contexts take turns on the
        // thread and the benchmarks issue GL calls of their own.
        contexts[k]->MakeCurrent();
    }
    return contexts[k].get();
}

// An ARGB image of the given pixels (or cleared).
std::unique_ptr<MGLSmartImage> SpriteBenchImage(int w, int h, const uint32_t* pPixels) {
    auto p = std::make_unique<MGLSmartImage>();
    MGLImageBufferInfo info;
    mglInitImageBufferInfo(&info);
    info.format = formatARGB;
    info.depth = 32;
    info.width = w;
    info.height = h;
    p->CreateBuffer(&info, 0, 0, 0);
    MGLImageBuffer* b = p->GetImageBuffer();
    for (int y = 0; y < h; ++y) {
        // The image's rows are stepped by pitchLine, in bytes, while the source is packed at w
        // pixels a row, so the two must not be copied as one block.
        auto* row = reinterpret_cast<uint32_t*>(b->pImage + int64_t{y} * b->pitchLine);
        for (int x = 0; x < w; ++x) {
            row[x] = pPixels != nullptr ? pPixels[size_t(y) * w + x] : 0;
        }
    }
    return p;
}

void SpriteBenchPaint(S3DRenderContextInterface& rc, MGLImageObject* pSprite) {
    rc.FillClearTarget(0xFF102030, 0);
    for (const SpriteBenchItem& s : SpriteBenchItems()) {
        const float c = std::cos(s.angle) * s.scale, n = std::sin(s.angle) * s.scale;
        // Rotate and scale about the sprite's centre, then place it.
        const float h = kSpriteBenchSide / 2.0f;
        // The matrix takes the centre (h, h) to (c*h - n*h, n*h + c*h), and subtracting that from
        // the place puts the centre on (s.x, s.y). Unrotated at scale 1 the offset is s.x - 16,
        // s.y - 16; at a quarter turn, with c = 0 and n = 1, it is s.x + 16, s.y - 16.
        const MGLAffine affine(c, n, -n, c, s.x - (c * h - n * h), s.y - (n * h + c * h));
        MGLPaintParam param{};
        // Points at a local that ends with this iteration, so a renderer that records the call may
        // not keep the pointer for its replay.
        param.pAffine = &affine;
        param.nFlags = paintSmoothStretch;
        rc.DrawImage(param, pSprite, nullptr);
    }
}

void BM_OpenGLSpritesDirect(benchmark::State& state) {
    // This also makes the chosen context current. The renderer below is given none, and the
    // glFinish calls act on whichever is current.
    MGLOpenGLContext* pContext = SpriteBenchContext(int(state.range(0)));
    if (pContext == nullptr) {
        state.SkipWithError("no OpenGL context with shader programs");
        return;
    }
    const std::vector<uint32_t> pixels = SpriteBenchPixels();
    auto pSprite = SpriteBenchImage(kSpriteBenchSide, kSpriteBenchSide, pixels.data());
    auto pTarget = SpriteBenchImage(kSpriteBenchWidth, kSpriteBenchHeight, nullptr);
    // Declared after the two images, so it is destroyed before them.
    S3DOpenGLDirectlyRenderer renderer;
    renderer.AttachTargetImage(pTarget.get(), nullptr, nullptr);
    // One frame before the clock: the driver compiles its shader variants.
    SpriteBenchPaint(renderer, pSprite.get());
    renderer.Flush();
    glFinish();
    // Read after the warm-up frame, so that frame's draws stay out of the per-frame figure.
    const uint64_t nDraws = pContext->m_statistics.nDrawCalls;
    for (auto _ : state) {
        SpriteBenchPaint(renderer, pSprite.get());
        renderer.Flush();
        // Waits until the rasterizer is done. Without it the loop would time little more than the
        // submission, and work from one frame would run into the next.
        glFinish();
    }
    // Shows how far sprites are joined into batches: 10,000 would be one draw per sprite, 1 the
    // whole frame in a single draw.
    state.counters["draw_calls_per_frame"] =
        double(pContext->m_statistics.nDrawCalls - nDraws) / double(state.iterations());
    state.SetItemsProcessed(state.iterations() * kSpriteBenchCount);
    renderer.DetachTargetImage();
}
// Argument 0: the default program set; 1: the 2D program in its place.
BENCHMARK(BM_OpenGLSpritesDirect)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

// The plain loop: one instanced draw of the sprites (a 2 x 2 matrix and a
// place per instance) into a frame-buffer texture of the same size.
void BM_OpenGLSpritesPlainInstanced(benchmark::State& state) {
    if (SpriteBenchContext() == nullptr) {
        state.SkipWithError("no OpenGL context with shader programs");
        return;
    }
    // a_matrix holds the 2 x 2 matrix column by column, and p is in pixels. Dividing by the target
    // size maps it to clip space: x = 960 of 1920 gives 0 and x = 1920 gives 1.
    const char* vs =
        "#version 130\n#extension GL_ARB_instanced_arrays : enable\n"
        "in vec2 a_corner; in vec4 a_matrix; in vec2 a_place;\n"
        "uniform vec2 u_size; out vec2 v_uv;\n"
        "void main() {\n"
        "  vec2 p = vec2(a_matrix.x * a_corner.x + a_matrix.z * a_corner.y,\n"
        "                a_matrix.y * a_corner.x + a_matrix.w * a_corner.y) + a_place;\n"
        "  gl_Position = vec4(p.x / u_size.x * 2.0 - 1.0, p.y / u_size.y * 2.0 - 1.0, 0.0, 1.0);\n"
        "  v_uv = a_corner / 32.0;\n"
        "}\n";
    const char* fs =
        "#version 130\nin vec2 v_uv; uniform sampler2D u_tex; out vec4 o;\n"
        "void main() { o = texture(u_tex, v_uv); }\n";
    // Compile errors are not looked at here: a shader that failed to compile makes the link fail,
    // and the link status is checked below.
    auto compile = [](GLenum type, const char* text) {
        const GLuint s = glCreateShader(type);
        glShaderSource(s, 1, &text, nullptr);
        glCompileShader(s);
        return s;
    };
    const GLuint program = glCreateProgram();
    glAttachShader(program, compile(GL_VERTEX_SHADER, vs));
    glAttachShader(program, compile(GL_FRAGMENT_SHADER, fs));
    glLinkProgram(program);
    GLint linked = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    if (linked == 0) {
        state.SkipWithError("the plain program does not link");
        return;
    }
    glUseProgram(program);
    GLuint textures[2], frame = 0, buffers[2];
    glGenTextures(2, textures);
    const std::vector<uint32_t> pixels = SpriteBenchPixels();
    glBindTexture(GL_TEXTURE_2D, textures[0]);
    // GL_BGRA with unsigned bytes matches how a 0xAARRGGBB word lies in memory on a little-endian
    // machine: blue, green, red, alpha.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kSpriteBenchSide, kSpriteBenchSide, 0, GL_BGRA,
                 GL_UNSIGNED_BYTE, pixels.data());
    // The default minifying filter expects mipmaps. With only level 0 present the texture would
    // count as incomplete and would not give the sprite's colours.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glBindTexture(GL_TEXTURE_2D, textures[1]);
    // No pixels are sent: this texture only provides storage to draw into and is never sampled.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kSpriteBenchWidth, kSpriteBenchHeight, 0, GL_BGRA,
                 GL_UNSIGNED_BYTE, nullptr);
    glGenFramebuffers(1, &frame);
    glBindFramebuffer(GL_FRAMEBUFFER, frame);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, textures[1], 0);
    glViewport(0, 0, kSpriteBenchWidth, kSpriteBenchHeight);
    // The target texture was bound last, so the sprite has to be bound again; otherwise the draw
    // would sample the texture it is writing to.
    glBindTexture(GL_TEXTURE_2D, textures[0]);
    glUniform1i(glGetUniformLocation(program, "u_tex"), 0);
    glUniform2f(glGetUniformLocation(program, "u_size"), float(kSpriteBenchWidth),
                float(kSpriteBenchHeight));
    // Benchmarks that ran earlier on this context may have left other state, so everything the
    // draw depends on is set explicitly. Without a depth test, overlapping sprites blend in
    // instance order.
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    glEnable(GL_BLEND);
    // The source already carries its alpha, so it is added whole: a source of 0.25 with alpha 0.5
    // over 0.4 gives 0.25 + 0.4 x 0.5 = 0.45.
    glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    GLuint vao = 0;
    glGenVertexArrays(1, &vao);
    glBindVertexArray(vao);
    glGenBuffers(2, buffers);
    // The corners run around the edge of the quad, as a triangle fan needs: it draws 0-1-2 and
    // 0-2-3 without an index buffer.
    const float corners[8] = {0, 0, 32, 0, 32, 32, 0, 32};
    glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
    glBufferData(GL_ARRAY_BUFFER, sizeof corners, corners, GL_STATIC_DRAW);
    // The linker assigns attribute locations, so they can be asked for only after a successful
    // link.
    const GLint corner = glGetAttribLocation(program, "a_corner");
    glEnableVertexAttribArray(GLuint(corner));
    glVertexAttribPointer(GLuint(corner), 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    // Six floats per sprite: four for the matrix and two for the place. That is 24 bytes each, the
    // stride used below, and 240,000 bytes a frame.
    std::vector<float> instances(size_t(kSpriteBenchCount) * 6);
    glBindBuffer(GL_ARRAY_BUFFER, buffers[1]);
    // Reserves the storage only. The buffer stays bound to GL_ARRAY_BUFFER up to the end of the
    // loop, where glBufferSubData relies on that binding.
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(instances.size() * 4), nullptr, GL_STREAM_DRAW);
    const GLint matrix = glGetAttribLocation(program, "a_matrix");
    const GLint place = glGetAttribLocation(program, "a_place");
    glEnableVertexAttribArray(GLuint(matrix));
    glVertexAttribPointer(GLuint(matrix), 4, GL_FLOAT, GL_FALSE, 24, nullptr);
    // A divisor of 1 moves this attribute on once per instance. The corner attribute keeps the
    // default of 0 and moves on with each vertex.
    glVertexAttribDivisor(GLuint(matrix), 1);
    glEnableVertexAttribArray(GLuint(place));
    glVertexAttribPointer(GLuint(place), 2, GL_FLOAT, GL_FALSE, 24,
                          reinterpret_cast<const void*>(16));
    glVertexAttribDivisor(GLuint(place), 1);
    bool bWarm = false;
    for (auto _ : state) {
        // The instance records are made and sent every frame, as the
        // renderer places its sprites every frame.
        if (!bWarm) {
            // One frame before the clock: the driver compiles its variants.
            state.PauseTiming();
            glClear(GL_COLOR_BUFFER_BIT);
            glDrawArraysInstanced(GL_TRIANGLE_FAN, 0, 4, kSpriteBenchCount);
            // Finishing before the clock resumes keeps the warm-up's work from running into the
            // first timed frame.
            glFinish();
            bWarm = true;
            state.ResumeTiming();
        }
        size_t k = 0;
        for (const SpriteBenchItem& s : SpriteBenchItems()) {
            const float c = std::cos(s.angle) * s.scale, n = std::sin(s.angle) * s.scale;
            const float h = kSpriteBenchSide / 2.0f;
            // Written in the order the attributes read it: the matrix in bytes 0 to 15, the place
            // from byte 16. The offset is the one SpriteBenchPaint uses, so both sides put a
            // sprite on the same centre.
            instances[k++] = c;
            instances[k++] = n;
            instances[k++] = -n;
            instances[k++] = c;
            instances[k++] = s.x - (c * h - n * h);
            instances[k++] = s.y - (n * h + c * h);
        }
        glClearColor(0.19f, 0.125f, 0.0625f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        glBufferSubData(GL_ARRAY_BUFFER, 0, GLsizeiptr(instances.size() * 4), instances.data());
        glDrawArraysInstanced(GL_TRIANGLE_FAN, 0, 4, kSpriteBenchCount);
        glFinish();
    }
    state.SetItemsProcessed(state.iterations() * kSpriteBenchCount);
    glBindVertexArray(0);
    glDeleteVertexArrays(1, &vao);
    glDeleteBuffers(2, buffers);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &frame);
    glDeleteTextures(2, textures);
    glUseProgram(0);
    glDeleteProgram(program);
    // The renderers' remembered state no longer holds.
    MGLOpenGLContext* pContext = SpriteBenchContext();
    // Program, blending, depth, culling and framebuffer were all changed here by direct GL calls.
    // The benchmarks registered below use this context again, and with a stale record a renderer
    // could leave out a change it believes is already in force.
    pContext->m_pCurrentProgram = nullptr;
    pContext->m_nBlendMode = 0;
    pContext->m_nDepthMode = 0;
    pContext->m_nCullMode = 0;
    pContext->m_bBlendEnabled = false;
    pContext->m_pBoundFrameBuffer = nullptr;
}
// Wall-clock time is used because llvmpipe rasterizes on worker threads, whose work the calling
// thread's CPU time would not show.
BENCHMARK(BM_OpenGLSpritesPlainInstanced)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

// Recording and replaying beside drawing directly: both finish the frame
// (replaying, then reading the target back into its image).
void RunSpriteBenchFinish(benchmark::State& state, bool bBuffered) {
    MGLOpenGLContext* pContext = SpriteBenchContext(int(state.range(0)));
    if (pContext == nullptr) {
        state.SkipWithError("no OpenGL context with shader programs");
        return;
    }
    const std::vector<uint32_t> pixels = SpriteBenchPixels();
    auto pSprite = SpriteBenchImage(kSpriteBenchSide, kSpriteBenchSide, pixels.data());
    auto pTarget = SpriteBenchImage(kSpriteBenchWidth, kSpriteBenchHeight, nullptr);
    // Both renderers are driven through the common interface, so SpriteBenchPaint issues exactly
    // the same calls to each and only the way they are carried out differs.
    std::unique_ptr<S3DRenderContextInterface> pRenderer;
    if (bBuffered) {
        pRenderer = std::make_unique<S3DOpenGLBufferedRenderer>(pContext);
    } else {
        pRenderer = std::make_unique<S3DOpenGLDirectlyRenderer>();
    }
    pRenderer->AttachTargetImage(pTarget.get(), nullptr, nullptr);
    // One frame before the clock: the driver compiles its variants.
    SpriteBenchPaint(*pRenderer, pSprite.get());
    // Unlike the Flush in BM_OpenGLSpritesDirect, this includes reading the target back, so these
    // times are not comparable with that benchmark's.
    pRenderer->Finish();
    const uint64_t nDraws = pContext->m_statistics.nDrawCalls;
    for (auto _ : state) {
        SpriteBenchPaint(*pRenderer, pSprite.get());
        pRenderer->Finish();
    }
    state.counters["draw_calls_per_frame"] =
        double(pContext->m_statistics.nDrawCalls - nDraws) / double(state.iterations());
    state.SetItemsProcessed(state.iterations() * kSpriteBenchCount);
    // The target is detached while pTarget is still alive; the images are destroyed only when the
    // function returns, after the renderer.
    pRenderer->DetachTargetImage();
}

void BM_OpenGLSpritesDirectFinish(benchmark::State& state) {
    RunSpriteBenchFinish(state, false);
}
BENCHMARK(BM_OpenGLSpritesDirectFinish)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

void BM_OpenGLSpritesBufferedFinish(benchmark::State& state) {
    RunSpriteBenchFinish(state, true);
}
BENCHMARK(BM_OpenGLSpritesBufferedFinish)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

// SDL2's OpenGL renderer on a virtual X server (GLX on the same llvmpipe).
// Registered last: after SDL has had its OpenGL library, the run makes no
// more contexts of its own.
const std::string& SpriteBenchDisplay() {
    static std::string name = [] {
        // Static so that the server outlives this initializer and keeps running while SDL draws on
        // it.
        static Platform::ChildProcess server;
        // The program is looked for first, so nothing is started on a machine without it. Each
        // failure gives an empty name, which is kept, so the start is not tried twice.
        if (Platform::FindProgram("Xvfb").empty() ||
            !server.StartProgram(
                {"Xvfb", "-displayfd", "1", "-screen", "0", "2560x1440x24", "-nolisten", "tcp"}) ||
            !server.WaitForOutput("\n", 15000)) {
            return std::string();
        }
        // With -displayfd 1 the server picks a free display number itself and writes it to its
        // standard output with a line end once it is ready. An output of 99 and a line end becomes
        // :99.
        std::string display = ":" + server.Output().substr(0, server.Output().find('\n'));
        // SDL finds the X server through this variable, so it must be set before the video
        // subsystem starts.
        setenv("DISPLAY", display.c_str(), 1);
        return display;
    }();
    return name;
}

void BM_Sdl2OpenGLSpritesRenderCopyEx(benchmark::State& state) {
    if (SpriteBenchDisplay().empty()) {
        state.SkipWithError("Xvfb is not available");
        return;
    }
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    setenv("GALLIUM_DRIVER", "llvmpipe", 1);
    // SDL's context takes the thread; the renderers' context leaves it.
    if (MGLOpenGLContext* pContext = MGLOpenGLContext::GetCurrentContext()) {
        pContext->ReleaseCurrent();
    }
    // Hints are read when the renderer is created, so they come first. They are a preference and
    // not a guarantee, which is why the renderer's name is checked afterwards.
    SDL_SetHint(SDL_HINT_RENDER_DRIVER, "opengl");
    SDL_SetHint(SDL_HINT_RENDER_BATCHING, "1");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        state.SkipWithError("SDL video is not available");
        return;
    }
    // The window is only there to give SDL a context. It stays hidden, and its size does not
    // matter because the sprites go into the target texture.
    SDL_Window* window =
        SDL_CreateWindow("sprites", 0, 0, 64, 64, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    SDL_Renderer* renderer =
        window != nullptr
            ? SDL_CreateRenderer(window, -1, SDL_RENDERER_ACCELERATED | SDL_RENDERER_TARGETTEXTURE)
            : nullptr;
    SDL_RendererInfo info{};
    if (renderer == nullptr || SDL_GetRendererInfo(renderer, &info) != 0 ||
        std::string(info.name) != "opengl") {
        state.SkipWithError("SDL's OpenGL renderer is not available");
        // Either object may be missing here, depending on which step failed. The renderer goes
        // before the window it belongs to.
        if (renderer != nullptr) {
            SDL_DestroyRenderer(renderer);
        }
        if (window != nullptr) {
            SDL_DestroyWindow(window);
        }
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return;
    }
    SDL_Texture* target =
        SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_TARGET,
                          kSpriteBenchWidth, kSpriteBenchHeight);
    SDL_Texture* sprite =
        SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STATIC,
                          kSpriteBenchSide, kSpriteBenchSide);
    const std::vector<uint32_t> pixels = SpriteBenchPixels();
    // The last argument is the length of a row in bytes: 32 x 4 = 128.
    SDL_UpdateTexture(sprite, nullptr, pixels.data(), kSpriteBenchSide * 4);
    // The pixels are premultiplied: source one, destination one minus alpha.
    SDL_SetTextureBlendMode(
        sprite,
        SDL_ComposeCustomBlendMode(SDL_BLENDFACTOR_ONE, SDL_BLENDFACTOR_ONE_MINUS_SRC_ALPHA,
                                   SDL_BLENDOPERATION_ADD, SDL_BLENDFACTOR_ONE,
                                   SDL_BLENDFACTOR_ONE_MINUS_SRC_ALPHA, SDL_BLENDOPERATION_ADD));
    SDL_SetTextureScaleMode(sprite, SDL_ScaleModeLinear);
    // Holds for all drawing and reading below, so the one-pixel read also comes from this texture
    // and not from the window.
    SDL_SetRenderTarget(renderer, target);
    uint32_t pixel = 0;
    const SDL_Rect one{0, 0, 1, 1};
    // One frame before the clock: the driver compiles its variants.
    for (const SpriteBenchItem& s : SpriteBenchItems()) {
        const SDL_FRect dst{s.x, s.y, 32.0f, 32.0f};
        // Places and sizes differ from those of the timed frames, which does no harm: this frame
        // only has to go through the same kind of copy with the same texture and blend mode.
        SDL_RenderCopyExF(renderer, sprite, nullptr, &dst, 1.0, nullptr, SDL_FLIP_NONE);
    }
    // Reading even one pixel makes SDL send its batched commands and wait for their result, so it
    // does the job glFinish has in the other benchmarks.
    SDL_RenderReadPixels(renderer, &one, SDL_PIXELFORMAT_ARGB8888, &pixel, 4);
    for (auto _ : state) {
        SDL_SetRenderDrawColor(renderer, 0x30, 0x20, 0x10, 0xFF);
        SDL_RenderClear(renderer);
        for (const SpriteBenchItem& s : SpriteBenchItems()) {
            const float w = kSpriteBenchSide * s.scale;
            // SDL takes the upper left corner, so half the scaled side is taken off the centre:
            // scale 1.5 gives w = 48 and a corner 24 pixels up and to the left.
            const SDL_FRect dst{s.x - w / 2, s.y - w / 2, w, w};
            // SDL wants degrees, and 57.29577951 is 180 divided by pi. The null centre makes it
            // turn the sprite about the middle of dst, as the affine does in SpriteBenchPaint.
            SDL_RenderCopyExF(renderer, sprite, nullptr, &dst, double(s.angle) * 57.29577951,
                              nullptr, SDL_FLIP_NONE);
        }
        SDL_RenderReadPixels(renderer, &one, SDL_PIXELFORMAT_ARGB8888, &pixel, 4);
    }
    state.SetItemsProcessed(state.iterations() * kSpriteBenchCount);
    // Textures go first: destroying the renderer also frees the textures it owns, and the two
    // pointers would then be dangling.
    SDL_DestroyTexture(sprite);
    SDL_DestroyTexture(target);
    SDL_DestroyRenderer(renderer);
    SDL_DestroyWindow(window);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}
BENCHMARK(BM_Sdl2OpenGLSpritesRenderCopyEx)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

}  // namespace
