// The default program set's GLSL: the packed blocks, and every switch
// combination the build parameters produce compiled and linked on llvmpipe
// and validated under glslangValidator (the GL ES forms only there).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/graphics/opengl/mgl_opengl_default_shader_source.h"
#include "common/graphics/opengl/mgl_opengl_shader_blocks.h"
#include "default_shader_variants.h"
#include "platform/io/child_process.h"
#include "support/opengl_test_context.h"
#include "support/scoped_environment.h"
#include "support/temp_directory.h"

using namespace MirelGL;

namespace {

// The sources are found from the test data folder named at build time, so the working directory
// plays no part. EveryBlockDecodesToItsFile compares the files here byte for byte with the decoded
// blocks.
const std::filesystem::path kGlslFolder =
    std::filesystem::path(QGX_TEST_DATA_DIR) / "../Source/common/graphics/opengl/glsl";

// Binary mode keeps each CR LF as it is on disk, which the exact comparison with a decoded block
// needs. A file that can't be opened gives an empty string rather than an error, and the caller
// takes that as "no such file".
std::string ReadFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// glslangValidator picks the stage from the file extension, so these must agree with the stage
// whose text is written. Any value that is neither vertex nor geometry counts as fragment, here
// and in StageType.
const char* StageExtension(uint32_t nStage) {
    return nStage == kShaderStageVertex     ? ".vert"
           : nStage == kShaderStageGeometry ? ".geom"
                                            : ".frag";
}

GLenum StageType(uint32_t nStage) {
    return nStage == kShaderStageVertex     ? GL_VERTEX_SHADER
           : nStage == kShaderStageGeometry ? GL_GEOMETRY_SHADER
                                            : GL_FRAGMENT_SHADER;
}

// GL counts the terminating null in GL_INFO_LOG_LENGTH and reports 0 when there is no log. The
// buffer therefore has at least one character, and the returned string keeps the null at its end.
std::string ShaderLog(GLuint nShader) {
    GLint nLength = 0;
    g_mglgl.glGetShaderiv(nShader, GL_INFO_LOG_LENGTH, &nLength);
    std::string log(size_t(nLength > 0 ? nLength : 1), '\0');
    g_mglgl.glGetShaderInfoLog(nShader, GLsizei(log.size()), nullptr, log.data());
    return log;
}

// The program form of ShaderLog, with the same one-character minimum. It has to be called before
// the program is deleted, since the log goes with it.
std::string ProgramLog(GLuint nProgram) {
    GLint nLength = 0;
    g_mglgl.glGetProgramiv(nProgram, GL_INFO_LOG_LENGTH, &nLength);
    std::string log(size_t(nLength > 0 ? nLength : 1), '\0');
    g_mglgl.glGetProgramInfoLog(nProgram, GLsizei(log.size()), nullptr, log.data());
    return log;
}

// Names a variant in the failure trace, so that a failed compile or link can be tied to its
// switches. The boolean switches print as 0 or 1.
std::string Describe(const MGL_SHADER_SWITCHES& sw) {
    return "program " + std::to_string(sw.nProgram) + ", bones " + std::to_string(sw.nMaxBone) +
           ", shadow maps " + std::to_string(sw.nShadowMaps) + ", morphing " +
           std::to_string(sw.bMorphing) + ", instancing " + std::to_string(sw.bInstancing) +
           ", vertex texture " + std::to_string(sw.bVertexTexture) + ", geometry " +
           std::to_string(sw.bGeometry) + ", lights " + std::to_string(sw.nMaxLight) +
           ", features " + std::to_string(sw.nFeatures) + ", targets " +
           std::to_string(sw.nRenderTargets);
}

// The driver's GLSL optimisations are left out (MESA_GLSL=nopt, read when
// the context is made): the checks of compiling and linking stay, at half
// the time.
class DefaultShaderGLSLTest : public qgx_test::OpenGLContextTest {
protected:
    // As a member it is constructed after the base class but before gtest calls SetUp, and it
    // lives until after TearDown. The variable is thus in place for whatever SetUp creates.
    qgx_test::ScopedEnvironmentVariable m_noOptimisation{"MESA_GLSL", "nopt"};
};

}  // namespace

// Walks the block table, decodes each block that has a file in the folder, and holds the result
// against that file. A change to a .glsl file without a matching change to its packed block fails
// here.
TEST(DefaultShaderBlocks, EveryBlockDecodesToItsFile) {
    ASSERT_GE(mglGetShaderBlockCount(), 13u);
    uint32_t nFiles = 0;
    for (uint32_t i = 0; i < mglGetShaderBlockCount(); ++i) {
        const MGL_SHADER_BLOCK* pBlock = mglGetShaderBlock(i);
        SCOPED_TRACE(pBlock->pszName);
        const std::string file =
            ReadFileBytes(kGlslFolder / (std::string(pBlock->pszName) + ".glsl"));
        if (file.empty()) {
            continue;  // a block of another folder
        }
        ++nFiles;
        const SHADER_SOURCE_LINE line = mglShaderBlockLine(pBlock->pszName);
        // The line must point at the table's own bytes, not at a copy;
        // StagesJoinTheBlocksInTheirOrder relies on the same identity to recognise blocks.
        EXPECT_EQ(line.pBlock, pBlock->pBytes);
        EXPECT_LT(pBlock->nBytes, pBlock->nTextBytes);  // the coder packs
        // Joining a single line is what decodes the block. Its length is then checked against the
        // size recorded in the table, apart from the content.
        const std::string text = mglJoinShaderSource(&line, 1);
        EXPECT_EQ(text.size(), pBlock->nTextBytes);
        EXPECT_EQ(text, file);
        // Plain ASCII, every line ended by CR LF.
        for (size_t k = 0; k < text.size(); ++k) {
            // The cast gives the byte a value from 0 to 255 whether char is signed or not.
            ASSERT_LT(uint8_t(text[k]), 0x80u);
            if (text[k] == '\n') {
                // The test of k comes first so that a line feed at the very start fails the check
                // instead of reading before the text.
                ASSERT_TRUE(k > 0 && text[k - 1] == '\r');
            }
        }
    }
    // Without this floor a wrong folder would make every read empty, each block would be skipped,
    // and the test would pass having compared nothing.
    EXPECT_GE(nFiles, 13u);
    EXPECT_EQ(mglFindShaderBlock("no_such_block"), nullptr);
    // An unknown name gives a line with no block and an empty text, not a null text pointer.
    const SHADER_SOURCE_LINE missing = mglShaderBlockLine("no_such_block");
    EXPECT_EQ(missing.pBlock, nullptr);
    EXPECT_STREQ(missing.pszText, "");
}

TEST(DefaultShaderBlocks, StagesJoinTheBlocksInTheirOrder) {
    struct Case {
        uint32_t nProgram;
        uint32_t nStage;
        std::vector<const char*> blocks;
    };
    // The cases differ mainly in where lighting_functions goes: into the vertex stage for Gouraud,
    // into the fragment stage for Phong, and not into the unlit vertex stage.
    const Case kCases[] = {
        {kDefaultProgramUnlit,
         kShaderStageVertex,
         {"vertex_prelude", "common_declarations", "light_declarations", "vertex_functions",
          "vertex_vertex_main"}},
        {kDefaultProgramGouraud,
         kShaderStageVertex,
         {"vertex_prelude", "common_declarations", "light_declarations", "lighting_functions",
          "vertex_functions", "vertex_vertex_main"}},
        {kDefaultProgramPhong,
         kShaderStageVertex,
         {"vertex_prelude", "common_declarations", "light_declarations", "vertex_functions",
          "pixel_vertex_main"}},
        {kDefaultProgramGouraud,
         kShaderStageFragment,
         {"fragment_prelude", "common_declarations", "light_declarations", "texture_functions",
          "shadow_functions", "vertex_fragment_main"}},
        {kDefaultProgramPhong,
         kShaderStageFragment,
         {"fragment_prelude", "common_declarations", "light_declarations", "texture_functions",
          "shadow_functions", "lighting_functions", "pixel_fragment_main"}},
    };
    for (const Case& c : kCases) {
        MGL_SHADER_SWITCHES sw;
        sw.nProgram = c.nProgram;
        MGLShaderSourceSet set(sw);
        ASSERT_EQ(set.Count(c.nStage), c.blocks.size() + 1);
        EXPECT_EQ(set.Lines(c.nStage)[0].pBlock, nullptr);
        for (size_t i = 0; i < c.blocks.size(); ++i) {
            // Blocks are compared by address, so nothing is decoded. Each name in the table must
            // exist, as the found block is dereferenced.
            EXPECT_EQ(set.Lines(c.nStage)[i + 1].pBlock, mglFindShaderBlock(c.blocks[i])->pBytes)
                << c.blocks[i];
        }
        EXPECT_EQ(set.Count(kShaderStageGeometry), 0u);
    }
}

TEST(DefaultShaderBlocks, PreamblesFollowTheBuildParameters) {
    MGL_SHADER_SWITCHES sw;
    sw.nProgram = kDefaultProgramUnlit;
    sw.nShadowMaps = 1;
    sw.bMorphing = false;
    sw.bInstancing = true;
    sw.nMaxBone = 5;
    std::string vertex = mglMakeShaderPreamble(sw, kShaderStageVertex);
    std::string fragment = mglMakeShaderPreamble(sw, kShaderStageFragment);
    // Searching backwards from position 0 can match only at the start, so this is a "starts with"
    // test. #version has to come before everything else in the shader.
    EXPECT_EQ(vertex.rfind("#version 130\r\n#define _GLSL_VERSION_130_LATER_ 1\r\n", 0), 0u);
    for (const char* p :
         {"_DISABLE_SHADING", "_DISABLE_MORPHING", "_ENABLE_INSTANCING", "_DISABLE_BONE_OVER_8"}) {
        // The value and line end are part of the search, so a longer name that merely begins the
        // same does not match. _DISABLE_BONE_OVER_8 comes from the limit of 5 bones, rounded up.
        EXPECT_NE(vertex.find(std::string("#define ") + p + " 1\r\n"), std::string::npos) << p;
    }
    EXPECT_NE(fragment.find("#define _DISABLE_SHADOWMAPPING_2 1\r\n"), std::string::npos);
    // nMaxLight has not been set yet, so 8 is the default limit.
    EXPECT_NE(fragment.find("#define _LIGHT_LIMIT 8\r\n"), std::string::npos);
    sw.nMaxLight = 2;
    EXPECT_NE(mglMakeShaderPreamble(sw, kShaderStageVertex).find("#define _LIGHT_LIMIT 2\r\n"),
              std::string::npos);
    // Each stage gets only the switches meant for it: shadow maps stay out of the vertex preamble
    // and instancing out of the fragment one. Both strings still date from before nMaxLight was
    // changed.
    EXPECT_EQ(vertex.find("SHADOWMAPPING"), std::string::npos);
    EXPECT_EQ(fragment.find("_ENABLE_INSTANCING"), std::string::npos);

    // Bone limits round up to groups of four.
    const std::pair<uint32_t, const char*> kBones[] = {
        {0, "_DISABLE_BONE_OVER_0"}, {1, "_DISABLE_BONE_OVER_4"},  {4, "_DISABLE_BONE_OVER_4"},
        {8, "_DISABLE_BONE_OVER_8"}, {9, "_DISABLE_BONE_OVER_12"}, {16, nullptr}};
    // For example, 9 bones need three groups of four and give _DISABLE_BONE_OVER_12. At 16, the
    // last entry, no bone switch may appear at all, which the null name stands for.
    for (const auto& [nBones, pszSwitch] : kBones) {
        sw.nMaxBone = nBones;
        vertex = mglMakeShaderPreamble(sw, kShaderStageVertex);
        if (pszSwitch != nullptr) {
            EXPECT_NE(vertex.find(pszSwitch), std::string::npos) << nBones;
        } else {
            EXPECT_EQ(vertex.find("_DISABLE_BONE"), std::string::npos);
        }
    }

    // A geometry stage: #version 150 everywhere, the axes left to it.
    sw = MGL_SHADER_SWITCHES();
    sw.bGeometry = true;
    sw.nRenderTargets = 4;
    vertex = mglMakeShaderPreamble(sw, kShaderStageVertex);
    fragment = mglMakeShaderPreamble(sw, kShaderStageFragment);
    EXPECT_EQ(vertex.rfind("#version 150\r\n", 0), 0u);
    // Compared whole, so the geometry preamble may carry nothing beyond these two lines, not even
    // the render target count set above.
    EXPECT_EQ(mglMakeShaderPreamble(sw, kShaderStageGeometry),
              "#version 150\r\n#define _GLSL_VERSION_130_LATER_ 1\r\n");
    EXPECT_NE(vertex.find("_LINK_GEOMETRY_SHADER"), std::string::npos);
    EXPECT_NE(vertex.find("_DISABLE_UV_AXIS_ATTRIBUTE"), std::string::npos);
    EXPECT_EQ(fragment.find("_LINK_GEOMETRY_SHADER"), std::string::npos);
    EXPECT_NE(fragment.find("#define _MULTIPLE_RENDER_TARGET 4\r\n"), std::string::npos);

    // GL ES: no version 1.30 renames; the light limit picks its switch.
    sw = MGL_SHADER_SWITCHES();
    sw.bGLES = true;
    sw.nMaxLight = 2;
    fragment = mglMakeShaderPreamble(sw, kShaderStageFragment);
    EXPECT_EQ(fragment.rfind("#version 100\r\n", 0), 0u);
    EXPECT_EQ(fragment.find("_GLSL_VERSION_130_LATER_"), std::string::npos);
    EXPECT_NE(fragment.find("_DISABLE_LIGHT_OVER_2"), std::string::npos);
    EXPECT_EQ(fragment.find("_LIGHT_LIMIT"), std::string::npos);
}

// Inputs are saved first by moving to a geometry stage, where that is allowed, and then by
// lowering the bone limit; each group of four bones costs one input.
TEST(DefaultShaderBlocks, FittingKeepsTheVertexInputsInTheLimit) {
    MGL_SHADER_SWITCHES sw;  // per-pixel, morphing, 16 bones: 7 + 7 + 4 inputs
    EXPECT_EQ(mglCountShaderVertexInputs(sw), 18u);
    // The geometry stage takes over 4 inputs, so 18 becomes 14. That is within 16, and all the
    // bones stay.
    MGL_SHADER_SWITCHES fit = mglFitShaderSwitches(sw, 16, true);
    EXPECT_TRUE(fit.bGeometry);
    EXPECT_EQ(fit.nMaxBone, 16u);
    EXPECT_EQ(mglCountShaderVertexInputs(fit), 14u);
    // Without a geometry stage two bone groups must go: 18 - 2 = 16, leaving 8 bones.
    fit = mglFitShaderSwitches(sw, 16, false);
    EXPECT_FALSE(fit.bGeometry);
    EXPECT_EQ(fit.nMaxBone, 8u);
    sw.bInstancing = true;
    // Instancing adds 5 inputs: 18 + 5 = 23, less 4 for the geometry stage is 19, and dropping
    // three bone groups gives 16 with 4 bones left.
    fit = mglFitShaderSwitches(sw, 16, true);
    EXPECT_EQ(fit.nMaxBone, 4u);
    EXPECT_EQ(mglCountShaderVertexInputs(fit), 16u);
    sw.bVertexTexture = true;  // no morph or bone inputs: 7 + 5
    // 12 inputs already fit, so neither switch is touched although a geometry stage is allowed.
    fit = mglFitShaderSwitches(sw, 16, true);
    EXPECT_FALSE(fit.bGeometry);
    EXPECT_EQ(fit.nMaxBone, 16u);
}

// Every variant's stages compile; equal stage texts are compiled once. The
// stages meet only through the varyings, which the program kind and the
// geometry switch alone decide, and the common declarations, which every
// stage has: so each distinct stage is linked at least once, in a program
// of its own variant, and every default program's set is linked whole.
// QGX_GLSL_EVERY_LINK=1 links every variant (about a minute on llvmpipe).
TEST_F(DefaultShaderGLSLTest, EveryVariantCompilesAndLinks) {
    GLint nMaxInputs = 0;
    g_mglgl.glGetIntegerv(GL_MAX_VERTEX_ATTRIBS, &nMaxInputs);
    // Geometry shaders are core from OpenGL 3.2 on; below that the variants are built without
    // them.
    const bool bGeometry = m_pContext->m_nMajorVersion > 3 ||
                           (m_pContext->m_nMajorVersion == 3 && m_pContext->m_nMinorVersion >= 2);
    const char* pszEvery = std::getenv("QGX_GLSL_EVERY_LINK");
    const bool bEveryLink = pszEvery != nullptr && std::string(pszEvery) == "1";
    const std::vector<MGL_SHADER_SWITCHES> variants =
        qgx_test::DefaultShaderVariants(uint32_t(nMaxInputs), bGeometry);
    std::map<std::string, GLuint> compiled;  // stage text -> shader
    std::set<std::string> linked;            // stage texts linked so far
    uint32_t nLinked = 0, nLinksWanted = 0;
    GLuint nUnlitFragment = 0;
    for (const MGL_SHADER_SWITCHES& sw : variants) {
        SCOPED_TRACE(Describe(sw));
        EXPECT_LE(mglCountShaderVertexInputs(sw), uint32_t(nMaxInputs));
        MGLShaderSourceSet set(sw);
        std::vector<GLuint> shaders;
        bool bCompiled = true, bNew = bEveryLink, bFragmentNew = false;
        for (uint32_t nStage = 0; nStage < 3; ++nStage) {
            if (set.Count(nStage) == 0) {
                continue;
            }
            const std::string text = qgx_test::DefaultShaderStageText(set, nStage);
            // A new text gets the value 0, which GL never uses as a shader name, so 0 means "not
            // compiled yet". Being a reference, nShader stores the created shader straight into
            // the map.
            GLuint& nShader = compiled[text];
            if (nShader == 0) {
                nShader = g_mglgl.glCreateShader(StageType(nStage));
                const char* p = text.c_str();
                g_mglgl.glShaderSource(nShader, 1, &p, nullptr);
                g_mglgl.glCompileShader(nShader);
                GLint nStatus = 0;
                g_mglgl.glGetShaderiv(nShader, GL_COMPILE_STATUS, &nStatus);
                EXPECT_TRUE(nStatus) << StageExtension(nStage) << "\n" << ShaderLog(nShader);
                bCompiled = bCompiled && nStatus;
            }
            // The insertion stands on its own line because inside the || below it could be skipped
            // by short-circuiting, and the text would then not be recorded as linked.
            const bool bStageNew = linked.insert(text).second;
            bNew = bStageNew || bNew;
            bFragmentNew = bFragmentNew || (bStageNew && nStage != kShaderStageVertex);
            shaders.push_back(nShader);
        }
        // Stopping here also means a shader that failed to compile is never taken from the map by
        // a later variant.
        if (!bCompiled) {
            break;
        }
        if (nUnlitFragment == 0 && sw.nProgram == kDefaultProgramUnlit && !sw.bGeometry &&
            sw.nRenderTargets == 0) {
            nUnlitFragment = shaders.back();
        }
        if (!bNew) {
            continue;
        }
        // A variant that brings only a new vertex stage is linked with the
        // unlit program's fragment stage (the same varyings but the axes,
        // which that stage does not read).
        if (!bEveryLink && !sw.bGeometry && sw.nRenderTargets == 0 &&
            linked.count(qgx_test::DefaultShaderStageText(set, kShaderStageFragment)) != 0 &&
            !bFragmentNew) {
            shaders.back() = nUnlitFragment;
        }
        ++nLinksWanted;
        const GLuint nProgram = g_mglgl.glCreateProgram();
        for (GLuint nShader : shaders) {
            g_mglgl.glAttachShader(nProgram, nShader);
        }
        g_mglgl.glLinkProgram(nProgram);
        GLint nStatus = 0;
        g_mglgl.glGetProgramiv(nProgram, GL_LINK_STATUS, &nStatus);
        EXPECT_TRUE(nStatus) << ProgramLog(nProgram);
        nLinked += nStatus != 0;
        // Deleting the program detaches its shaders but does not delete them, so later variants
        // can attach them again.
        g_mglgl.glDeleteProgram(nProgram);
        // Any failure so far ends the loop, including the non-fatal input count check, so one
        // fault does not repeat over hundreds of variants.
        if (HasFailure()) {
            break;
        }
    }
    for (const auto& entry : compiled) {
        g_mglgl.glDeleteShader(entry.second);
    }
    EXPECT_EQ(nLinked, nLinksWanted);
    // Guards against a variant list that has shrunk, with which the loop would pass while covering
    // little.
    EXPECT_GT(variants.size(), 300u);
    RecordProperty("variants", int(variants.size()));
    RecordProperty("stages", int(compiled.size()));
    RecordProperty("links", int(nLinksWanted));
}

TEST(DefaultShaderGLSLValidator, EveryVariantAndTheESFormsValidate) {
    const std::string validator = Platform::FindProgram("glslangValidator");
    if (validator.empty()) {
        GTEST_SKIP() << "glslangValidator is not installed (Debian glslang-tools)";
    }
    qgx_test::TempDirectory folder;
    // Fixed limits instead of a driver's: this test needs no GL context, and the set is the same
    // on every machine.
    std::vector<MGL_SHADER_SWITCHES> variants = qgx_test::DefaultShaderVariants(16, true);
    const std::vector<MGL_SHADER_SWITCHES> es = qgx_test::DefaultShaderESVariants();
    variants.insert(variants.end(), es.begin(), es.end());
    std::map<std::string, std::string> files;  // text -> file
    std::vector<std::string> arguments = {validator};
    for (const MGL_SHADER_SWITCHES& sw : variants) {
        MGLShaderSourceSet set(sw);
        for (uint32_t nStage = 0; nStage < 3; ++nStage) {
            if (set.Count(nStage) == 0) {
                continue;
            }
            const std::string text = qgx_test::DefaultShaderStageText(set, nStage);
            if (files.count(text) != 0) {
                continue;
            }
            // The number is the map's size before the insertion, so every distinct text gets its
            // own file: s0, s1 and so on.
            const std::string path =
                (folder.Path() / ("s" + std::to_string(files.size()) + StageExtension(nStage)))
                    .string();
            // The temporary stream is closed at the end of the statement, so the file is complete
            // before the validator starts.
            std::ofstream(path, std::ios::binary) << text;
            files[text] = path;
            arguments.push_back(path);
        }
    }
    Platform::ChildProcess child;
    // One process checks all the files. No link option is passed, so each stage is validated by
    // itself; linking is left to EveryVariantCompilesAndLinks.
    ASSERT_TRUE(child.StartProgram(arguments));
    const int nExit = child.Wait(120000);
    // The validator exits with a nonzero code if any file fails, and its output then names the
    // file.
    EXPECT_EQ(nExit, 0) << child.Output() << child.Errors();
    RecordProperty("files", int(files.size()));
}
