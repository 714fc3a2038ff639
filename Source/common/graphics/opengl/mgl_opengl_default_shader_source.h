// The sources of the default program set (and of the custom shaders built
// on its blocks): the version line and switch definitions that the build
// parameters select, and the packed blocks joined per stage.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/graphics/opengl/mgl_opengl_shader_program.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

// Stages of a program.
constexpr uint32_t kShaderStageVertex = 0;
constexpr uint32_t kShaderStageGeometry = 1;
constexpr uint32_t kShaderStageFragment = 2;

// Program kinds of the default set.
constexpr uint32_t kDefaultProgramUnlit = 0;
constexpr uint32_t kDefaultProgramGouraud = 1;  // per-vertex lighting
constexpr uint32_t kDefaultProgramPhong = 2;    // per-pixel lighting

// Bits of the feature word (FillDefaultFeatureSwitches starts it at 0xB01;
// the bits 1, 0x100, 0x200 and 0x800 select nothing).
constexpr uint32_t kShaderFeatureNoNormalTexture = 0x2;
constexpr uint32_t kShaderFeatureNoHeightTexture = 0x8;
constexpr uint32_t kShaderFeatureNoSpecularTexture = 0x10;
constexpr uint32_t kShaderFeatureLightLimit = 0x400;  // light limit below 8
constexpr uint32_t kShaderFeatureNoEnvironment = 0x1000;
constexpr uint32_t kShaderFeatureNoRefraction = 0x2000;
constexpr uint32_t kShaderFeatureNoCubeMap = 0x4000;
constexpr uint32_t kShaderFeatureNoSphereMap = 0x8000;
constexpr uint32_t kShaderFeatureNoViewportMap = 0x10000;
constexpr uint32_t kShaderFeatureTexture3D = 0x200000;  // _ENABLE_MATERIAL_TEXTURE_3D
constexpr uint32_t kShaderFeatureBase = 0xB01;

// What selects the switches of one program.
struct MGL_SHADER_SWITCHES {
    uint32_t nProgram = kDefaultProgramPhong;
    uint32_t nMaxLight = 8;    // on GL ES, 1 to 3 keep that many lights
    uint32_t nMaxBone = 16;    // rounded up to a group of four
    uint32_t nShadowMaps = 2;  // 0, 1 or 2
    bool bMorphing = true;
    bool bInstancing = false;
    bool bVertexTexture = false;  // all stages use #version 140 (the instance number)
    // A geometry stage supplies the texture axes (per-pixel program; the
    // axis attributes are then left out). All stages use #version 150.
    bool bGeometry = false;
    // The GL ES form (#version 100): kept for validation only.
    bool bGLES = false;
    uint32_t nRenderTargets = 0;  // _MULTIPLE_RENDER_TARGET (1 to 6), 0 for one output
    uint32_t nFeatures = kShaderFeatureBase;
};

// The switches of the environment settings (std_gouraud_shader and the
// others, limit_bone, limit_light, limit_shadowmap) for a default program.
QGX_EXPORT MGL_SHADER_SWITCHES mglDefaultShaderSwitches(uint32_t nProgram);

// Vertex inputs (attributes) a program of these switches uses.
QGX_EXPORT uint32_t mglCountShaderVertexInputs(const MGL_SHADER_SWITCHES& sw);
// The switches made to fit a driver's vertex-input limit: a per-pixel
// program first leaves its texture-axis attributes to a geometry stage
// (when geometry stages exist), then bone groups are dropped (the maximum
// bone count falls by four each time; meshes with more bones are deformed
// on the processor) until the inputs fit.
QGX_EXPORT MGL_SHADER_SWITCHES mglFitShaderSwitches(const MGL_SHADER_SWITCHES& sw,
                                                    uint32_t nMaxInputs, bool bGeometryStages);

// The version line and the switch definitions that go ahead of a stage's
// blocks (CR LF line ends).
QGX_EXPORT std::string mglMakeShaderPreamble(const MGL_SHADER_SWITCHES& sw, uint32_t nStage);

// The block lines of a stage of the default set, in their order; without
// the main when bMain is false (a custom shader adds its own library and
// main). The geometry stage is the geometry main alone.
QGX_EXPORT void mglAppendDefaultShaderBlocks(const MGL_SHADER_SWITCHES& sw, uint32_t nStage,
                                             bool bMain, std::vector<SHADER_SOURCE_LINE>& lines);

// The three stages of one default program: the preamble texts (the lines
// point into them, so the set is not copied) and the lines.
class QGX_EXPORT MGLShaderSourceSet {
public:
    MGLShaderSourceSet() = default;
    explicit MGLShaderSourceSet(const MGL_SHADER_SWITCHES& sw) { Assemble(sw); }
    MGLShaderSourceSet(const MGLShaderSourceSet&) = delete;
    MGLShaderSourceSet& operator=(const MGLShaderSourceSet&) = delete;

    void Assemble(const MGL_SHADER_SWITCHES& sw);
    const SHADER_SOURCE_LINE* Lines(uint32_t nStage) const {
        return m_lines[nStage].empty() ? nullptr : m_lines[nStage].data();
    }
    uint32_t Count(uint32_t nStage) const { return uint32_t(m_lines[nStage].size()); }
    // The stage's whole text, blocks decoded.
    std::string Text(uint32_t nStage) const;

private:
    std::string m_preamble[3];
    std::vector<SHADER_SOURCE_LINE> m_lines[3];
};

// The joined narrow text of source lines (blocks decoded).
QGX_EXPORT std::string mglJoinShaderSource(const SHADER_SOURCE_LINE* pLines, uint32_t nCount);

}  // namespace MirelGL
