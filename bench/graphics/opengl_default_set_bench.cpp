// The default program set on Mesa's llvmpipe (one thread):
// - building the three programs (unlit, per-vertex, per-pixel, with the
//   switches the default settings select) from the packed sources beside
//   loading them from their program binaries (the program cache's path);
//   each build's sources end with a line of their own, so that the driver's
//   shader cache does not serve them;
// - the per-pixel program's fragment throughput with two point lights on a
//   full 256 x 256 quad, beside a minimal hand-written per-pixel shader
//   (diffuse and specular of the same two lights), driven directly through
//   the driver's functions (libOpenGL). Both frames end with glFinish.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/graphics/opengl/mgl_opengl_context.h"
#include "common/graphics/opengl/mgl_opengl_default_shader.h"
#include "common/graphics/opengl/mgl_opengl_default_shader_source.h"
#include "common/graphics/opengl/s3d_shader_binary.h"

namespace {

using namespace MirelGL;

// Times making the three default programs, from source text and from stored binaries, then times
// filling a 256 x 256 target with the per-pixel program and with a small shader for the same two
// lights. A scene made on first use holds the context, the frame buffer and the switches of each
// program, and SetBenchScene makes its context current for each benchmark. BuildFromSources is the
// one route from switches to a linked default program. Both fill benchmarks set up program,
// uniforms and constant attributes first and then draw through SetBenchFrame, which relies on the
// program in use.
constexpr int kSetBenchSide = 256;

// The constructor leaves the frame buffer bound and the viewport set, and the benchmarks draw
// without binding them again. Code that changes either on this context must put it back.
struct DefaultSetBenchScene {
    DefaultSetBenchScene() {
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        setenv("GALLIUM_DRIVER", "llvmpipe", 1);
        // With zero worker threads llvmpipe rasterises on the calling thread. Like the two
        // variables above, it has to be set before the context loads the driver.
        setenv("LP_NUM_THREADS", "0", 1);
        if (context.Create(MGLOpenGLContextParams{}) != 0) {
            std::abort();
        }
        glGenFramebuffers(1, &nFrameBuffer);
        glBindFramebuffer(GL_FRAMEBUFFER, nFrameBuffer);
        glGenRenderbuffers(1, &nColor);
        glBindRenderbuffer(GL_RENDERBUFFER, nColor);
        // Colour is the only attachment. There is no depth buffer, and the fill benchmarks switch
        // the depth test off.
        glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, kSetBenchSide, kSetBenchSide);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, nColor);
        glViewport(0, 0, kSetBenchSide, kSetBenchSide);
        // Keeps the value 16 if the query fails, since a failed glGetIntegerv leaves the variable
        // untouched.
        GLint nMaxInputs = 16;
        glGetIntegerv(GL_MAX_VERTEX_ATTRIBS, &nMaxInputs);
        for (uint32_t n = 0; n < 3; ++n) {
            // Cuts the default switches down to what the context can take. The version is joined
            // into one number, so 3.2 gives 32 and passes while 3.1 gives 31 and does not; 3.2 is
            // where geometry shaders entered core OpenGL.
            switches[n] =
                mglFitShaderSwitches(mglDefaultShaderSwitches(n), uint32_t(nMaxInputs),
                                     context.m_nMajorVersion * 10 + context.m_nMinorVersion >= 32);
        }
    }

    MGLOpenGLContext context;
    GLuint nFrameBuffer = 0, nColor = 0;
    MGL_SHADER_SWITCHES switches[3];
};

DefaultSetBenchScene& SetBenchScene() {
    // Not deleted, so no OpenGL object is released during static destruction at exit.
    static DefaultSetBenchScene* scene = new DefaultSetBenchScene();
    if (!scene->context.IsCurrent()) {
        scene->context.MakeCurrent();
    }
    return *scene;
}

// Builds the program of the switches; a line of its own at the end of each
// stage (nSalt) keeps the driver's cache out.
std::unique_ptr<MGLOpenGLDefaultShader> BuildFromSources(DefaultSetBenchScene& scene,
                                                         const MGL_SHADER_SWITCHES& sw,
                                                         uint64_t nSalt) {
    auto pShader = std::make_unique<MGLOpenGLDefaultShader>(&scene.context);
    // The object gets its limits from the same switches that select the source text below, so the
    // two agree.
    pShader->SetBuildParameters(sw.nMaxLight, sw.nMaxBone, sw.nShadowMaps, sw.bMorphing,
                                sw.bInstancing, sw.bVertexTexture);
    // The copied line entries hold pointers, so this set and the salt string must both outlive the
    // BuildProgram call.
    MGLShaderSourceSet set(sw);
    // A salt of 7 gives the line "// 7", a comment to the compiler, so the text differs while the
    // program stays the same.
    const std::string salt = "// " + std::to_string(nSalt) + "\r\n";
    std::vector<SHADER_SOURCE_LINE> lines[3];
    for (uint32_t s = 0; s < 3; ++s) {
        // Works on a copy of the stage's line table, to which the extra line can be added.
        lines[s].assign(set.Lines(s), set.Lines(s) + set.Count(s));
        // An absent stage must stay empty. With the salt added it would be passed on as a shader
        // that has a comment and no main function.
        if (!lines[s].empty()) {
            lines[s].push_back(SHADER_SOURCE_LINE{salt.c_str(), nullptr, 0});
        }
    }
    // The middle stage is optional and goes in as null when it has no lines. The first and last
    // are passed as they are, so the switches must give text for both.
    if (pShader->BuildProgram(lines[0].data(), uint32_t(lines[0].size()),
                              lines[1].empty() ? nullptr : lines[1].data(),
                              uint32_t(lines[1].size()), lines[2].data(), uint32_t(lines[2].size()),
                              nullptr) != 0) {
        std::abort();
    }
    // Comes after the build because locations exist only once the program is linked. The fill
    // benchmark later asks this object for its attribute locations.
    pShader->ResolveNames();
    return pShader;
}

// Runs on across benchmark calls, since the library may call a function several times to settle
// the iteration count and a restarted number would repeat earlier text.
uint64_t g_nSetBenchSalt = 1;

void BM_DefaultSetFromSources(benchmark::State& state) {
    DefaultSetBenchScene& scene = SetBenchScene();
    for (auto _ : state) {
        for (uint32_t n = 0; n < 3; ++n) {
            // The increment gives each of the three programs in an iteration its own salt. Release
            // is timed along with the build.
            auto pShader = BuildFromSources(scene, scene.switches[n], g_nSetBenchSalt++);
            pShader->ReleaseProgram();
        }
    }
    // Counts programs, so the reported rate is per program and not per set of three.
    state.SetItemsProcessed(int64_t(state.iterations()) * 3);
}
BENCHMARK(BM_DefaultSetFromSources)->Unit(benchmark::kMillisecond);

void BM_DefaultSetFromBinaries(benchmark::State& state) {
    DefaultSetBenchScene& scene = SetBenchScene();
    // Tested before anything is built, because a failed store further down aborts the whole run.
    if (!scene.context.m_bProgramBinaries) {
        state.SkipWithError("the driver offers no program binaries");
        return;
    }
    S3DShaderBinary binaries[3];
    for (uint32_t n = 0; n < 3; ++n) {
        // The builds that supply the binaries stay outside the timed loop. Each program is
        // released once its binary is stored.
        auto pShader = BuildFromSources(scene, scene.switches[n], g_nSetBenchSalt++);
        if (pShader->StoreProgramBinary(&binaries[n]) != 0) {
            std::abort();
        }
        pShader->ReleaseProgram();
    }
    for (auto _ : state) {
        for (uint32_t n = 0; n < 3; ++n) {
            // A fresh object for each load, so nothing is carried over from the previous one. The
            // binary holds the linked program, so no source text is needed.
            MGLOpenGLDefaultShader shader(&scene.context);
            if (shader.LoadProgramBinary(&binaries[n], nullptr) != 0) {
                std::abort();
            }
            shader.ReleaseProgram();
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 3);
}
BENCHMARK(BM_DefaultSetFromBinaries)->Unit(benchmark::kMillisecond);

// ---- fragment throughput ------------------------------------------------------

const float kSetBenchIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
// Keeps x and y, puts every depth at 0.
const float kSetBenchFlat[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
// The quad at camera depth 2 covering the target.
const float kSetBenchQuad[18] = {-1, -1, 2, 1, -1, 2, 1, 1, 2, -1, -1, 2, 1, 1, 2, -1, 1, 2};
// Two positions, x y z each: (-1, 1, 1) and (1, -0.5, 0.5). Both lie between the camera at the
// origin and the quad at depth 2, so they light the side that is seen.
const float kSetBenchLightPositions[6] = {-1, 1, 1, 1, -0.5f, 0.5f};
const float kSetBenchLightColors[6] = {1, 0.9f, 0.8f, 0.3f, 0.4f, 1};

// Hands on the position and normal in camera space, where the lighting is done. With the flat
// matrix, corner (1, 1, 2) ends at (1, 1, 0, 1), a corner of the target.
const char* const kMinimalPhongVertex =
    "#version 130\n"
    "in vec3 a_vVertexPosition; in vec3 a_vVertexNormal;\n"
    "uniform mat4 u_mat4PerspectiveView; uniform mat4 u_mat4ModelView;\n"
    "uniform mat3 u_mat3ModelViewForNormal;\n"
    "out vec3 v_vPosition; out vec3 v_vNormal;\n"
    "void main() {\n"
    "  vec4 p = u_mat4ModelView * vec4(a_vVertexPosition, 1.0);\n"
    "  v_vPosition = p.xyz; v_vNormal = u_mat3ModelViewForNormal * a_vVertexNormal;\n"
    "  gl_Position = u_mat4PerspectiveView * p;\n"
    "}\n";
// l points from the light to the surface, hence the negated dot products. At the quad's centre (0,
// 0, 2) the first light gives d = (1, -1, 1), so r * r = 3, k = 0.333 and q = 0.577; its diffuse
// red is 1 * 0.333 * 0.577 * 0.8 = 0.154. The lower bound on r prevents a division by zero at the
// light itself.
const char* const kMinimalPhongFragment =
    "#version 130\n"
    "in vec3 v_vPosition; in vec3 v_vNormal;\n"
    "uniform vec3 u_vLightPosition[2]; uniform vec3 u_vLightColor[2];\n"
    "uniform vec3 u_vMaterialAddColor; uniform vec3 u_vMaterialSpecularColor;\n"
    "uniform float u_fMaterialSpecular; uniform float u_fMaterialSpecularPow;\n"
    "out vec4 fr_vColor;\n"
    "void main() {\n"
    "  vec3 n = normalize(v_vNormal); vec3 v = normalize(v_vPosition); vec3 c = vec3(0.0);\n"
    "  for (int i = 0; i < 2; ++i) {\n"
    "    vec3 d = v_vPosition - u_vLightPosition[i]; float r = max(length(d), 0.00001);\n"
    "    vec3 l = d / r; float k = 1.0 / (r * r);\n"
    "    float q = max(-dot(n, l), 0.0);\n"
    "    c += u_vLightColor[i] * k * q * u_vMaterialAddColor;\n"
    "    float s = max(-dot(reflect(l, n), v), 0.0);\n"
    "    c += u_vLightColor[i] * k * u_vMaterialSpecularColor * pow(s, u_fMaterialSpecularPow) *\n"
    "         u_fMaterialSpecular;\n"
    "  }\n"
    "  fr_vColor = vec4(c, 1.0);\n"
    "}\n";

void SetBenchFrame(GLint nPosition, GLint nNormal) {
    glClear(GL_COLOR_BUFFER_BIT);
    // With no buffer bound, the pointer below is an address in the program's own memory and not an
    // offset into a buffer.
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glEnableVertexAttribArray(GLuint(nPosition));
    glVertexAttribPointer(GLuint(nPosition), 3, GL_FLOAT, GL_FALSE, 0, kSetBenchQuad);
    // The location is -1 when the linked program has no active normal attribute. The position has
    // no such test and must be valid.
    if (nNormal >= 0) {
        // With its array disabled, an attribute takes one constant value for all vertices. Here
        // that is a normal pointing back at the camera.
        glDisableVertexAttribArray(GLuint(nNormal));
        glVertexAttrib3f(GLuint(nNormal), 0, 0, -1);
    }
    glDrawArrays(GL_TRIANGLES, 0, 6);
    // Makes the frame's pixels part of the measured time, as the draw call alone may return before
    // they are shaded.
    glFinish();
}

void BM_PerPixelProgramTwoLights(benchmark::State& state) {
    DefaultSetBenchScene& scene = SetBenchScene();
    // 0: the switches of the default settings; 1: the settings of an
    // application without texture features, shadow maps, morphing or bones
    // (environment, normal, height and specular mapping off, limits 0).
    MGL_SHADER_SWITCHES sw = scene.switches[kDefaultProgramPhong];
    if (state.range(0) == 1) {
        // These flags turn a feature off when set, so they are added to the mask. The switches are
        // a local copy, and the scene keeps its own for the other benchmarks.
        sw.nFeatures |= kShaderFeatureNoEnvironment | kShaderFeatureNoNormalTexture |
                        kShaderFeatureNoHeightTexture | kShaderFeatureNoSpecularTexture;
        sw.nShadowMaps = 0;
        sw.nMaxBone = 0;
        sw.bMorphing = false;
        sw.bGeometry = false;
    }
    // The salt is just the case number. This build is not timed, so it does no harm if the
    // driver's cache serves it.
    auto pShader = BuildFromSources(scene, sw, uint64_t(state.range(0)));
    // Must come before the uniforms, because glUniform calls act on the program in use.
    pShader->BeginUse();
    pShader->SetPerspectiveMatrix(kSetBenchFlat);
    const GLuint nProgram = pShader->GetProgram();
    // A name the linked program does not use gives -1, and glUniform ignores that without an
    // error. A misspelt name therefore goes unnoticed.
    auto u = [&](const char* pszName) { return glGetUniformLocation(nProgram, pszName); };
    glUniform1i(u("u_bMaterialShading"), 1);
    glUniform3f(u("u_vMaterialMulColor"), 0, 0, 0);
    glUniform3f(u("u_vMaterialAddColor"), 0.8f, 0.7f, 0.6f);
    glUniform3f(u("u_vMaterialSpecularColor"), 1, 1, 1);
    glUniform1f(u("u_fMaterialSpecular"), 0.5f);
    glUniform1f(u("u_fMaterialSpecularPow"), 16.0f);
    glUniform1i(u("u_countLight"), 2);
    const GLint types[2] = {4, 4};
    // The minimal shader has these fixed in its text: a falloff of 1 / (r * r) and no brightness
    // factor.
    const float powers[2] = {2, 2}, brightness[2] = {1, 1};
    glUniform1iv(u("u_typeLighting"), 2, types);
    glUniform3fv(u("u_vLightPosition"), 2, kSetBenchLightPositions);
    glUniform3fv(u("u_vLightColor"), 2, kSetBenchLightColors);
    glUniform1fv(u("u_fpLightAttenuationPower"), 2, powers);
    glUniform1fv(u("u_fpLightBrightness"), 2, brightness);
    // Blending would add a read of the target to each pixel, and the minimal benchmark switches it
    // off too.
    glDisable(GL_BLEND);
    glDisable(GL_DEPTH_TEST);
    const GLint nPosition = pShader->GetAttributeLocation(attr_a_vVertexPosition);
    const GLint nNormal = pShader->GetAttributeLocation(attr_a_vVertexNormal);
    const GLint nMul = pShader->GetAttributeLocation(attr_a_vVertexMulColor);
    // No array supplies this colour, so the constant white set next applies to each vertex.
    glDisableVertexAttribArray(GLuint(nMul));
    glVertexAttrib4f(GLuint(nMul), 1, 1, 1, 1);
    SetBenchFrame(nPosition, nNormal);  // the driver compiles its variant
    for (auto _ : state) {
        SetBenchFrame(nPosition, nNormal);
    }
    // The quad covers the target, so an iteration shades 256 * 256 = 65,536 pixels and the rate is
    // in pixels per second.
    state.SetItemsProcessed(int64_t(state.iterations()) * kSetBenchSide * kSetBenchSide);
    // A program still in use is only marked for deletion, so it is taken out of use before the
    // release.
    glUseProgram(0);
    pShader->ReleaseProgram();
}
BENCHMARK(BM_PerPixelProgramTwoLights)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_MinimalPhongTwoLights(benchmark::State& state) {
    // Called to make the context current. Its frame buffer and viewport are still set from
    // construction.
    SetBenchScene();
    const GLuint nProgram = glCreateProgram();
    for (const auto& [nType, pszText] : {std::pair{GL_VERTEX_SHADER, kMinimalPhongVertex},
                                         std::pair{GL_FRAGMENT_SHADER, kMinimalPhongFragment}}) {
        const GLuint nShader = glCreateShader(nType);
        glShaderSource(nShader, 1, &pszText, nullptr);
        glCompileShader(nShader);
        glAttachShader(nProgram, nShader);
        // The shader stays alive while attached and goes with the program.
        glDeleteShader(nShader);
    }
    glLinkProgram(nProgram);
    GLint nStatus = 0;
    glGetProgramiv(nProgram, GL_LINK_STATUS, &nStatus);
    if (nStatus == 0) {
        state.SkipWithError("the minimal shader did not link");
        return;
    }
    glUseProgram(nProgram);
    auto u = [&](const char* pszName) { return glGetUniformLocation(nProgram, pszName); };
    // The transpose flag says the arrays are in row order. Both matrices are diagonal, so the
    // result is the same either way.
    glUniformMatrix4fv(u("u_mat4PerspectiveView"), 1, GL_TRUE, kSetBenchFlat);
    glUniformMatrix4fv(u("u_mat4ModelView"), 1, GL_TRUE, kSetBenchIdentity);
    const float identity3[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    glUniformMatrix3fv(u("u_mat3ModelViewForNormal"), 1, GL_FALSE, identity3);
    // Lights and material get the same values as in the per-pixel benchmark, which keeps the two
    // pictures comparable.
    glUniform3fv(u("u_vLightPosition"), 2, kSetBenchLightPositions);
    glUniform3fv(u("u_vLightColor"), 2, kSetBenchLightColors);
    glUniform3f(u("u_vMaterialAddColor"), 0.8f, 0.7f, 0.6f);
    glUniform3f(u("u_vMaterialSpecularColor"), 1, 1, 1);
    glUniform1f(u("u_fMaterialSpecular"), 0.5f);
    glUniform1f(u("u_fMaterialSpecularPow"), 16.0f);
    glDisable(GL_BLEND);
    glDisable(GL_DEPTH_TEST);
    const GLint nPosition = glGetAttribLocation(nProgram, "a_vVertexPosition");
    const GLint nNormal = glGetAttribLocation(nProgram, "a_vVertexNormal");
    // An untimed first frame, as in the per-pixel benchmark, so that work done at the first draw
    // stays out of the loop.
    SetBenchFrame(nPosition, nNormal);
    for (auto _ : state) {
        SetBenchFrame(nPosition, nNormal);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kSetBenchSide * kSetBenchSide);
    glUseProgram(0);
    glDeleteProgram(nProgram);
}
BENCHMARK(BM_MinimalPhongTwoLights)->Unit(benchmark::kMillisecond);

}  // namespace
