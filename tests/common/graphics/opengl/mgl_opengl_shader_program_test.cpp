// The GLSL program on llvmpipe: building with its listener steps, the
// failures and their logs, binaries, source decoding and the lookups.
#include "common/graphics/opengl/mgl_opengl_shader_program.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/base/codec/mgl_bit_stream.h"
#include "common/base/codec/mgl_orvix_n_coder.h"
#include "common/graphics/opengl/s3d_shader_binary.h"
#include "support/captured_debug_output.h"
#include "support/opengl_test_context.h"
#include "support/shader_test_program.h"

using namespace MirelGL;
using qgx_test::GLCallCounter;
using qgx_test::kTestFragment;
using qgx_test::kTestVertex;
using qgx_test::TestShaderProgram;

namespace {

// Keeps each step number with its result in the order of the calls, so a test can compare the
// whole sequence or look at the last step alone. The program pointer is ignored.
class StepRecorder : public MGLShaderBuildListener {
public:
    void OnBuildStep(MGLOpenGLShaderProgram*, int nStep, bool bSuccess) override {
        steps.emplace_back(nStep, bSuccess);
    }
    std::vector<std::pair<int, bool>> steps;
};

using Steps = std::vector<std::pair<int, bool>>;

// Passes each triangle through unchanged. The null pointer and zero size mark an entry as plain
// text; a compressed entry carries its block there instead. The line counts given to BuildProgram
// are entries of such an array, here 3, not newlines in the text.
const SHADER_SOURCE_LINE kGeometry[] = {
    {"#version 150\n", nullptr, 0},
    {"layout(triangles) in; layout(triangle_strip, max_vertices = 3) out;\n", nullptr, 0},
    {"void main() { for (int i = 0; i < 3; ++i) { gl_Position = gl_in[i].gl_Position; "
     "EmitVertex(); } EndPrimitive(); }\n",
     nullptr, 0},
};
// Vertex and fragment partners for kGeometry, written in the same GLSL version so that the three
// stages can link.
const SHADER_SOURCE_LINE kVertex150[] = {
    {"#version 150\n", nullptr, 0},
    {"in vec4 a_position;\nvoid main() { gl_Position = a_position; }\n", nullptr, 0},
};
const SHADER_SOURCE_LINE kFragment150[] = {
    {"#version 150\n", nullptr, 0},
    {"out vec4 o_color;\nvoid main() { o_color = vec4(1.0); }\n", nullptr, 0},
};
// The version line is valid, so it is the body that fails to compile. Both entries joined give the
// source text the failure test expects back.
const SHADER_SOURCE_LINE kBadFragment[] = {
    {"#version 130\n", nullptr, 0},
    {"void main() { this is not glsl; }\n", nullptr, 0},
};

// Compresses text into a block for the decoding test. The checks inside are EXPECT because an
// ASSERT needs a function returning void; after a failure the helper still returns whatever was
// written.
std::vector<uint8_t> EncodeOrderN(const std::string& text) {
    class Sink : public SSystem::SOutputStream {
    public:
        // Appends, so output arriving in several pieces ends up as one block, and reports all n
        // bytes as taken.
        uint32_t Write(const void* p, uint32_t n) override {
            bytes.insert(bytes.end(), static_cast<const uint8_t*>(p),
                         static_cast<const uint8_t*>(p) + n);
            return n;
        }
        std::vector<uint8_t> bytes;
    } sink;
    Orvix::MGLEncodeBitStream bits(0x4000);
    bits.AttachOutputStream(&sink);
    Orvix::MGLOrvixNEncodeContext encoder(&bits);
    EXPECT_EQ(encoder.PrepareToEncode(nullptr), 0);
    encoder.Write(text.data(), uint32_t(text.size()));
    // The bytes are read only after the flush, since the coder may still hold bits that have not
    // reached the sink.
    EXPECT_EQ(encoder.Flush(), 0);
    return sink.bytes;
}

class ShaderProgramTest : public qgx_test::OpenGLContextTest {};

}  // namespace

TEST_F(ShaderProgramTest, BuildsAndReportsEveryStep) {
    TestShaderProgram program(m_pContext.get());
    StepRecorder recorder;
    // Steps 3 and 4 belong to the geometry stage and step 7 to loading a binary, so none of them
    // shows up here.
    ASSERT_EQ(program.BuildProgram(kTestVertex, 3, nullptr, 0, kTestFragment, 4, &recorder), 0);
    // No geometry lines: step 5 right after step 2.
    EXPECT_EQ(recorder.steps, (Steps{{0, true},
                                     {1, true},
                                     {2, true},
                                     {5, true},
                                     {6, true},
                                     {8, true},
                                     {9, true},
                                     {10, true}}));
    EXPECT_NE(program.GetProgram(), 0u);
    // The build itself fetches the binary; no store call came before this.
    EXPECT_TRUE(program.IsBinaryPresent());

    // A second build without a release: 1, and no OpenGL call.
    {
        // Lives in its own block, so it covers just the rejected build and not the release and
        // rebuild below.
        GLCallCounter counter;
        EXPECT_EQ(program.BuildProgram(kTestVertex, 3, nullptr, 0, kTestFragment, 4, nullptr), 1);
        EXPECT_EQ(counter.Calls(), 0u);
    }
    program.ReleaseProgram();
    EXPECT_EQ(program.GetProgram(), 0u);
    EXPECT_EQ(program.BuildProgram(kTestVertex, 3, nullptr, 0, kTestFragment, 4, nullptr), 0);
    program.ReleaseProgram();
}

TEST_F(ShaderProgramTest, GeometryStageSteps) {
    TestShaderProgram program(m_pContext.get());
    StepRecorder recorder;
    // Differs from the build without geometry only by steps 3 and 4, which run between 2 and 5.
    ASSERT_EQ(program.BuildProgram(kVertex150, 2, kGeometry, 3, kFragment150, 2, &recorder), 0);
    EXPECT_EQ(recorder.steps, (Steps{{0, true},
                                     {1, true},
                                     {2, true},
                                     {3, true},
                                     {4, true},
                                     {5, true},
                                     {6, true},
                                     {8, true},
                                     {9, true},
                                     {10, true}}));
    EXPECT_FALSE(program.GetGeometryText().empty());
    program.ReleaseProgram();
}

TEST_F(ShaderProgramTest, FragmentErrorKeepsSourceAndLog) {
    TestShaderProgram program(m_pContext.get());
    StepRecorder recorder;
    QgxTest::CapturedDebugOutput output;
    EXPECT_EQ(program.BuildProgram(kTestVertex, 3, nullptr, 0, kBadFragment, 2, &recorder), 1);
    // The failing step is the last one reported: the build stops at 6 and never gets to steps 8 to
    // 10.
    EXPECT_EQ(recorder.steps.back(), std::make_pair(6, false));
    // The two source entries are joined with nothing added between them; the line break comes from
    // the first entry itself.
    EXPECT_TRUE(program.GetFailedSource() == u"#version 130\nvoid main() { this is not glsl; }\n");
    EXPECT_GT(program.GetInfoLog().GetLength(), 0u);
    EXPECT_NE(output.Text().find("GLSL compile log:\n"), std::string::npos);
    EXPECT_NE(output.Text().find("failed to compile GLSL fragment shader.\n"), std::string::npos);
    // The failed build leaves its names; a release makes a new build possible.
    EXPECT_EQ(program.BuildProgram(kTestVertex, 3, nullptr, 0, kTestFragment, 4, nullptr), 1);
    program.ReleaseProgram();
    EXPECT_EQ(program.BuildProgram(kTestVertex, 3, nullptr, 0, kTestFragment, 4, nullptr), 0);
    program.ReleaseProgram();
}

TEST_F(ShaderProgramTest, SwitchesOffGiveMinusOneWithoutCalls) {
    TestShaderProgram program(m_pContext.get());
    S3DShaderBinary binary;
    {
        // The switches are global, so they are saved here and put back at the end of the block.
        // The checks between are EXPECT, which lets the restore run even when one fails.
        const MGLOpenGLSwitches saved = g_mglglSwitch;
        g_mglglSwitch = MGLOpenGLSwitches();
        GLCallCounter counter;
        EXPECT_EQ(program.BuildProgram(kTestVertex, 3, nullptr, 0, kTestFragment, 4, nullptr), -1);
        EXPECT_EQ(program.LoadProgramBinary(&binary, nullptr), -1);
        EXPECT_EQ(counter.Calls(), 0u);
        g_mglglSwitch = saved;
    }
    {
        // Only the binary switch off.
        g_mglglSwitch.bProgramBinary = false;
        GLCallCounter counter;
        // The binary is empty, yet the result is -1 for "switched off" and not the 1 of a failed
        // load.
        EXPECT_EQ(program.LoadProgramBinary(&binary, nullptr), -1);
        EXPECT_EQ(counter.Calls(), 0u);
        EXPECT_EQ(program.GetProgram(), 0u);
    }
}

TEST_F(ShaderProgramTest, BinaryRoundTrip) {
    TestShaderProgram built(m_pContext.get());
    ASSERT_EQ(built.BuildProgram(kTestVertex, 3, nullptr, 0, kTestFragment, 4, nullptr), 0);
    S3DShaderBinary binary;
    ASSERT_EQ(built.StoreProgramBinary(&binary), 0);
    ASSERT_EQ(binary.m_format.size(), 16u);
    // Starts at 0 so that reading 1 proves GetKey wrote the value.
    uint32_t nKey = 0;
    EXPECT_TRUE(binary.GetKey(&nKey));
    EXPECT_EQ(nKey, 1u);
    EXPECT_EQ(binary.m_binary, built.GetBinary());

    TestShaderProgram loaded(m_pContext.get());
    StepRecorder recorder;
    // A separate program object, so nothing can be left over from the build. Step 7 takes the
    // place of the compile steps, and 8 to 10 are the same as in a build.
    ASSERT_EQ(loaded.LoadProgramBinary(&binary, &recorder), 0);
    EXPECT_EQ(recorder.steps, (Steps{{7, true}, {8, true}, {9, true}, {10, true}}));
    // The start values can't pass by accident: -5 fails the check for a location of at least 0,
    // and 0 fails the check for -1.
    int32_t nPosition = -5, nColor = -5, nMissing = 0;
    const MGL_SHADER_NAME_ENTRY attributes[] = {{&nPosition, "a_position"},
                                                {&nMissing, "a_missing"}};
    // The result counts the names found, 1 of 2 here; the missing one still gets its variable set
    // to -1.
    EXPECT_EQ(loaded.LookupAttributes(attributes, 2), 1u);
    EXPECT_GE(nPosition, 0);
    EXPECT_EQ(nMissing, -1);
    const MGL_SHADER_NAME_ENTRY uniforms[] = {{&nColor, "u_color"}};
    EXPECT_EQ(loaded.LookupUniforms(uniforms, 1), 1u);
    EXPECT_GE(nColor, 0);

    // A binary the driver refuses: step 8 fails.
    TestShaderProgram refused(m_pContext.get());
    // Copying the good binary keeps its format and key, so only the replaced program bytes can
    // cause the refusal.
    S3DShaderBinary bad = binary;
    bad.m_binary.assign(32, 0x5A);
    StepRecorder badSteps;
    EXPECT_EQ(refused.LoadProgramBinary(&bad, &badSteps), 1);
    EXPECT_FALSE(badSteps.steps.back().second);
    // Without a binary nothing is stored.
    TestShaderProgram empty(m_pContext.get());
    EXPECT_EQ(empty.StoreProgramBinary(&binary), 1);
    refused.ReleaseProgram();
    loaded.ReleaseProgram();
    built.ReleaseProgram();
}

TEST_F(ShaderProgramTest, HighCharactersReachTheDriverAsTheirLowByte) {
    // U+0141 becomes 0x41 ('A') in the text handed to the driver.
    const std::string utf8 =
        "#version 130\n// \xC5\x81\nvoid main() { gl_Position = vec4(0.0); }\n";
    // The bytes C5 81 decode to one character, 0x141, whose low byte is 0x41. It sits in a GLSL
    // comment, so the shader compiles whatever it turns into. The entry only points into utf8,
    // which must outlive the build.
    const SHADER_SOURCE_LINE vertex[] = {{utf8.c_str(), nullptr, 0}};
    TestShaderProgram program(m_pContext.get());
    ASSERT_EQ(program.BuildProgram(vertex, 1, nullptr, 0, kTestFragment, 4, nullptr), 0);
    const std::vector<char>& text = program.GetVertexText();
    // Reads up to the first zero, so the kept text has to be zero-terminated.
    EXPECT_EQ(std::string(text.data()),
              "#version 130\n// A\nvoid main() { gl_Position = vec4(0.0); }\n");
    program.ReleaseProgram();
}

// Needs no OpenGL context, hence a plain TEST without the fixture.
TEST(ShaderSource, CompressedLinesDecodeToTheirText) {
    const std::string text = "uniform vec4 u_color; // decoded\n";
    const std::vector<uint8_t> block = EncodeOrderN(text);
    // With a block present the text member is not used; "ignored" would show up in the result if
    // it were.
    const SHADER_SOURCE_LINE line{"ignored", block.data(), uint32_t(block.size())};
    // The coder of the tests writes no end mark, so the decoder runs on to
    // the end of the block: the text comes first.
    const SSystem::SString decoded = mglDecodeShaderSource(line);
    // Stops the test on a short result, because the next check reads text.size() characters from
    // the buffer.
    ASSERT_GE(decoded.GetLength(), text.size());
    EXPECT_TRUE(SSystem::SString(decoded.GetBuffer(), int(text.size())) ==
                u"uniform vec4 u_color; // decoded\n");
    const SHADER_SOURCE_LINE plain{"plain\n", nullptr, 0};
    EXPECT_TRUE(mglDecodeShaderSource(plain) == u"plain\n");
}

// A lookup stores -1 for a name the program lacks, so callers can pass that location on unchecked
// and no OpenGL call is made.
TEST_F(ShaderProgramTest, AttributeSettersSkipNegativeLocations) {
    GLCallCounter counter;
    mglEnableVertexAttrib(-1);
    mglSetVertexAttrib(-1, 4, GL_FLOAT, GL_FALSE, 0, nullptr, 0);
    EXPECT_EQ(counter.Calls(), 0u);
}
