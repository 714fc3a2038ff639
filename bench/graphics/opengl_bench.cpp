// The OpenGL back end on Mesa's llvmpipe, each beside the driver's own calls
// made directly (libOpenGL), in the same run and on the same context:
// - a program created from a cached binary (MGLOpenGLShaderProgram::
//   LoadProgramBinary) beside compiling and linking the same program from
//   its sources (BuildProgram), and both beside the bare OpenGL calls;
// - mglCheckGLCall after each call beside a bare glGetError.
// Sources carry a number that changes with every iteration so that the
// driver's own shader cache never serves a compile.
#include <GL/gl.h>
#include <GL/glext.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/graphics/opengl/mgl_opengl_context.h"
#include "common/graphics/opengl/mgl_opengl_shader_program.h"
#include "common/graphics/opengl/s3d_shader_binary.h"

namespace {

using namespace MirelGL;

// Times creating and releasing a shader program from text and from a saved binary, through the
// program class and through bare driver calls, and times a single error check. The benchmarks
// share one context, created on first use and made current again when needed, and one serial
// number that each generated pair of sources uses up. The binary benchmarks build a program once
// before the timed loop, take its binary and release it, so the loop covers loading and release
// alone. BenchProgram gives the uniform and matrix hooks empty bodies, as nothing here draws.
class BenchProgram : public MGLOpenGLShaderProgram {
public:
    using MGLOpenGLShaderProgram::MGLOpenGLShaderProgram;
    int DeclareUniform(const char16_t*, uint32_t, uint32_t) override { return -1; }
    void SetPerspectiveMatrix(const float*) override {}
    void SetScreenParameter(float, float, float) override {}
    void SetModelViewMatrix(const float*, int) override {}
};

// One off-screen context for the run, current on the benchmark thread.
MGLOpenGLContext& Context() {
    // Held by a pointer that is not deleted, so no context is torn down among the static
    // destructors at exit.
    static MGLOpenGLContext* context = [] {
        // Mesa reads these variables while it loads its driver, so they must be set before Create.
        // The last argument overwrites a value already in the environment.
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        setenv("GALLIUM_DRIVER", "llvmpipe", 1);
        auto* c = new MGLOpenGLContext;
        if (c->Create(MGLOpenGLContextParams{}) != 0) {
            std::abort();
        }
        return c;
    }();
    // Other code may have made a different context current since the last call.
    if (!context->IsCurrent()) {
        context->MakeCurrent();
    }
    return *context;
}

// A lit vertex and fragment program of a realistic size.
std::string VertexSource(int n) {
    // The number becomes a constant in the shader: 7 gives "a_uv * 7.0;". The text is new each
    // time while the amount of work stays the same.
    return "#version 130\n"
           "in vec4 a_position; in vec3 a_normal; in vec2 a_uv;\n"
           "uniform mat4 u_projection; uniform mat4 u_modelView;\n"
           "out vec3 v_normal; out vec2 v_uv; out vec3 v_eye;\n"
           "void main() {\n"
           "  vec4 eye = u_modelView * a_position;\n"
           "  v_eye = eye.xyz; v_normal = mat3(u_modelView) * a_normal;\n"
           "  v_uv = a_uv * " +
           std::to_string(n) +
           ".0;\n"
           "  gl_Position = u_projection * eye;\n"
           "}\n";
}

std::string FragmentSource(int n) {
    // The number goes into the colour constant here, so the fragment stage changes along with the
    // vertex stage and neither compile repeats an earlier one.
    return "#version 130\n"
           "in vec3 v_normal; in vec2 v_uv; in vec3 v_eye;\n"
           "uniform sampler2D u_texture; uniform vec3 u_lightDir[4]; uniform vec4 "
           "u_lightColor[4];\n"
           "out vec4 o_color;\n"
           "void main() {\n"
           "  vec3 n = normalize(v_normal); vec4 c = texture(u_texture, v_uv);\n"
           "  vec3 sum = vec3(0.0);\n"
           "  for (int i = 0; i < 4; ++i) {\n"
           "    float d = max(dot(n, -u_lightDir[i]), 0.0);\n"
           "    vec3 h = normalize(-u_lightDir[i] - normalize(v_eye));\n"
           "    sum += u_lightColor[i].rgb * d + pow(max(dot(n, h), 0.0), 16.0);\n"
           "  }\n"
           "  o_color = vec4(c.rgb * sum * " +
           std::to_string(n) +
           ".0, c.a);\n"
           "}\n";
}

// Global and not reset, because the library may call a benchmark function several times while it
// looks for an iteration count. A local counter would start again and repeat old sources.
int g_nSerial = 1;

void BM_ProgramFromSources(benchmark::State& state) {
    MGLOpenGLContext& context = Context();
    for (auto _ : state) {
        // The strings are made inside the timed loop. The reference from sources does the same, so
        // the cost falls on both sides.
        const std::string vs = VertexSource(g_nSerial), fs = FragmentSource(g_nSerial);
        ++g_nSerial;
        // The entries point into vs and fs, which must stay alive until BuildProgram returns.
        const SHADER_SOURCE_LINE v[] = {{vs.c_str(), nullptr, 0}};
        const SHADER_SOURCE_LINE f[] = {{fs.c_str(), nullptr, 0}};
        BenchProgram program(&context);
        if (program.BuildProgram(v, 1, nullptr, 0, f, 1, nullptr) != 0) {
            state.SkipWithError("build failed");
            break;
        }
        // Release is part of the measured work, matching the glDeleteProgram of the reference.
        program.ReleaseProgram();
    }
}
BENCHMARK(BM_ProgramFromSources)->Unit(benchmark::kMillisecond);

void BM_ProgramFromCache(benchmark::State& state) {
    MGLOpenGLContext& context = Context();
    const std::string vs = VertexSource(g_nSerial), fs = FragmentSource(g_nSerial);
    ++g_nSerial;
    const SHADER_SOURCE_LINE v[] = {{vs.c_str(), nullptr, 0}};
    const SHADER_SOURCE_LINE f[] = {{fs.c_str(), nullptr, 0}};
    BenchProgram built(&context);
    S3DShaderBinary binary;
    // StoreProgramBinary is called only after a successful build, since there is no linked program
    // to store otherwise.
    if (built.BuildProgram(v, 1, nullptr, 0, f, 1, nullptr) != 0 ||
        built.StoreProgramBinary(&binary) != 0) {
        state.SkipWithError("no program binary");
        return;
    }
    // The loop loads from the binary after this release, so the binary must not depend on the
    // program that produced it.
    built.ReleaseProgram();
    for (auto _ : state) {
        // A new object in each iteration keeps state of the previous load out of the measurement.
        BenchProgram program(&context);
        if (program.LoadProgramBinary(&binary, nullptr) != 0) {
            state.SkipWithError("load failed");
            break;
        }
        program.ReleaseProgram();
    }
}
BENCHMARK(BM_ProgramFromCache)->Unit(benchmark::kMillisecond);

// The reference: the same work with the driver's functions called directly.
GLuint CompileDirect(GLenum type, const std::string& source) {
    auto* createShader = reinterpret_cast<PFNGLCREATESHADERPROC>(g_mglgl.glCreateShader);
    const GLuint s = createShader(type);
    // With null lengths the driver reads up to the terminating zero. It copies the text, so the
    // source string may go once the call returns.
    const char* p = source.c_str();
    g_mglgl.glShaderSource(s, 1, &p, nullptr);
    g_mglgl.glCompileShader(s);
    return s;
}

void BM_ReferenceProgramFromSources(benchmark::State& state) {
    // Called for its effect of making the context current, which the bare calls below depend on.
    Context();
    for (auto _ : state) {
        const std::string vs = VertexSource(g_nSerial), fs = FragmentSource(g_nSerial);
        ++g_nSerial;
        const GLuint program = g_mglgl.glCreateProgram();
        const GLuint a = CompileDirect(GL_VERTEX_SHADER, vs),
                     b = CompileDirect(GL_FRAGMENT_SHADER, fs);
        g_mglgl.glAttachShader(program, a);
        g_mglgl.glAttachShader(program, b);
        // The hint takes effect at the next link, so it has to come before glLinkProgram.
        g_mglgl.glProgramParameteri(program, GL_PROGRAM_BINARY_RETRIEVABLE_HINT, 1);
        g_mglgl.glLinkProgram(program);
        GLint linked = 0;
        // A driver may put off compiling and linking. Asking for the status makes it finish, so
        // that the work falls inside the timed iteration.
        g_mglgl.glGetProgramiv(program, GL_LINK_STATUS, &linked);
        benchmark::DoNotOptimize(linked);
        // An attached shader is only marked for deletion here and goes when the program is
        // deleted.
        g_mglgl.glDeleteShader(a);
        g_mglgl.glDeleteShader(b);
        g_mglgl.glDeleteProgram(program);
    }
}
BENCHMARK(BM_ReferenceProgramFromSources)->Unit(benchmark::kMillisecond);

void BM_ReferenceProgramFromBinary(benchmark::State& state) {
    MGLOpenGLContext& context = Context();
    const std::string vs = VertexSource(g_nSerial), fs = FragmentSource(g_nSerial);
    ++g_nSerial;
    const SHADER_SOURCE_LINE v[] = {{vs.c_str(), nullptr, 0}};
    const SHADER_SOURCE_LINE f[] = {{fs.c_str(), nullptr, 0}};
    BenchProgram built(&context);
    // Uses the binary that the program object holds after its own build, with no separate
    // StoreProgramBinary step.
    if (built.BuildProgram(v, 1, nullptr, 0, f, 1, nullptr) != 0 || !built.IsBinaryPresent()) {
        state.SkipWithError("no program binary");
        return;
    }
    // Bytes and format are copied before the release. They belong together: glProgramBinary
    // accepts the bytes only with the format the driver gave for them.
    const std::vector<uint8_t> bytes = built.GetBinary();
    const GLenum format = built.GetBinaryFormat();
    built.ReleaseProgram();
    for (auto _ : state) {
        const GLuint program = g_mglgl.glCreateProgram();
        g_mglgl.glProgramBinary(program, format, bytes.data(), GLsizei(bytes.size()));
        GLint linked = 0;
        // glProgramBinary reports a refused binary through the link status, as a link would.
        g_mglgl.glGetProgramiv(program, GL_LINK_STATUS, &linked);
        benchmark::DoNotOptimize(linked);
        g_mglgl.glDeleteProgram(program);
    }
}
BENCHMARK(BM_ReferenceProgramFromBinary)->Unit(benchmark::kMillisecond);

void BM_CheckGLCall(benchmark::State& state) {
    Context();
    for (auto _ : state) {
        // No OpenGL call comes between the checks, so this times the path on which there is no
        // error to report.
        benchmark::DoNotOptimize(mglCheckGLCall("glUniform1f(u_fpBorderOffset)"));
    }
}
BENCHMARK(BM_CheckGLCall);

void BM_ReferenceGetError(benchmark::State& state) {
    Context();
    for (auto _ : state) {
        benchmark::DoNotOptimize(glGetError());
    }
}
BENCHMARK(BM_ReferenceGetError);

}  // namespace
