// The default program set's sources from its build parameters.
#include "common/graphics/opengl/mgl_opengl_default_shader_source.h"

#include "common/graphics/opengl/mgl_opengl_api.h"
#include "common/graphics/opengl/mgl_opengl_shader_blocks.h"

namespace MirelGL {

namespace {

// Turns one set of build parameters into the GLSL source lines of a program's stages. The
// parameters come from the settings or the caller, can be reduced to a driver's vertex-input
// limit, and are then written out as a version line and #define lines ahead of the packed blocks
// picked for the stage. The same switches must drive the preamble and the block choice, because
// one block serves several program kinds and the defines tell it which form to take.
void DefineShaderSwitch(std::string& text, const char* pszName, const char* pszValue = "1") {
    text += "#define ";
    text += pszName;
    text += ' ';
    text += pszValue;
    text += "\r\n";
}

}  // namespace

// Limits from the settings are clamped first: 20 bones become 16 and a negative count becomes 0.
// Morphing, instancing and the other members not set here keep their struct defaults.
MGL_SHADER_SWITCHES mglDefaultShaderSwitches(uint32_t nProgram) {
    const MGLOpenGLSettings& s = g_mglglSettings;
    MGL_SHADER_SWITCHES sw;
    sw.nProgram = nProgram;
    sw.nMaxBone = uint32_t(s.nLimitBone < 0 ? 0 : s.nLimitBone > 16 ? 16 : s.nLimitBone);
    sw.nMaxLight = uint32_t(s.nLimitLight < 0 ? 0 : s.nLimitLight > 8 ? 8 : s.nLimitLight);
    sw.nShadowMaps = uint32_t(s.nLimitShadowMap < 0   ? 0
                              : s.nLimitShadowMap > 2 ? 2
                                                      : s.nLimitShadowMap);
    // Most bits are negative, so a setting that is off sets its bit: with only environment mapping
    // off and 8 lights the word is 0xB01 | 0x1000 = 0x1B01.
    uint32_t nFeatures = kShaderFeatureBase;
    nFeatures |= s.bEnvMapping ? 0 : kShaderFeatureNoEnvironment;
    nFeatures |= s.bEnvCubeMapping ? 0 : kShaderFeatureNoCubeMap;
    nFeatures |= s.bEnvSphereMapping ? 0 : kShaderFeatureNoSphereMap;
    nFeatures |= s.bEnvViewportMapping ? 0 : kShaderFeatureNoViewportMap;
    nFeatures |= s.bEnvRefraction ? 0 : kShaderFeatureNoRefraction;
    nFeatures |= s.bNormalMapping ? 0 : kShaderFeatureNoNormalTexture;
    nFeatures |= s.bHeightMapping ? 0 : kShaderFeatureNoHeightTexture;
    nFeatures |= s.bSpecularMapping ? 0 : kShaderFeatureNoSpecularTexture;
    nFeatures |= sw.nMaxLight < 8 ? kShaderFeatureLightLimit : 0;
    sw.nFeatures = nFeatures;
    return sw;
}

// Must agree with the defines of mglMakeShaderPreamble that remove attributes. The default
// per-pixel program needs 7 base inputs, 7 for morphing and 4 for bones, 18 in all; with a
// geometry stage it needs 5 + 5 + 4 = 14.
uint32_t mglCountShaderVertexInputs(const MGL_SHADER_SWITCHES& sw) {
    const bool bAxes = sw.nProgram == kDefaultProgramPhong && !sw.bGeometry;
    const uint32_t nBase = 5 + (bAxes ? 2 : 0);  // position, normal, coordinate, two colours
    uint32_t n = nBase;
    // With vertex-texture reads, morphing and bones cost no inputs.
    if (!sw.bVertexTexture) {
        n += sw.bMorphing ? nBase : 0;
        // One input serves four bones, rounded up: 5 bones take (5 + 3) / 4 = 2. The cost stops at
        // 4 inputs.
        n += sw.nMaxBone == 0 ? 0 : sw.nMaxBone > 12 ? 4 : (sw.nMaxBone + 3) / 4;
    }
    n += sw.bInstancing ? 5 : 0;
    return n;
}

// Works on a copy and gives up the cheapest thing first. For the default switches and a limit of
// 16, a geometry stage brings 18 inputs down to 14 and keeps all bones; without geometry stages
// the bones go 16, 12, 8, giving 17 and then 16 inputs. Morphing and instancing are never dropped,
// so the result can still exceed the limit.
MGL_SHADER_SWITCHES mglFitShaderSwitches(const MGL_SHADER_SWITCHES& sw, uint32_t nMaxInputs,
                                         bool bGeometryStages) {
    MGL_SHADER_SWITCHES fit = sw;
    if (mglCountShaderVertexInputs(fit) > nMaxInputs && fit.nProgram == kDefaultProgramPhong &&
        bGeometryStages && !fit.bGLES) {
        fit.bGeometry = true;
    }
    // Under vertex-texture reads fewer bones would not lower the count, so they are left alone.
    while (mglCountShaderVertexInputs(fit) > nMaxInputs && fit.nMaxBone > 0 &&
           !fit.bVertexTexture) {
        // Each pass frees one input: 6 bones fall to 4, then to 0. Counts above 16 go straight to
        // 12, since 16 would still cost 4 inputs.
        fit.nMaxBone = fit.nMaxBone > 16 ? 12 : ((fit.nMaxBone + 3) / 4 - 1) * 4;
    }
    return fit;
}

std::string mglMakeShaderPreamble(const MGL_SHADER_SWITCHES& sw, uint32_t nStage) {
    std::string text;
    // The version depends on the switches and not on nStage, so all stages of a program carry the
    // same one. It has to be the first text, as GLSL allows only white space and comments before
    // #version.
    if (sw.bGLES) {
        text += "#version 100\r\n";
    } else {
        // A geometry stage needs GLSL 1.50; the vertex-texture reads need
        // the instance number, which GLSL has from 1.40.
        text += sw.bGeometry        ? "#version 150\r\n"
                : sw.bVertexTexture ? "#version 140\r\n"
                                    : "#version 130\r\n";
        DefineShaderSwitch(text, "_GLSL_VERSION_130_LATER_");
    }
    if (nStage == kShaderStageGeometry) {
        return text;
    }
    // Per-vertex lighting is the form without a define.
    switch (sw.nProgram) {
        case kDefaultProgramUnlit:
            DefineShaderSwitch(text, "_DISABLE_SHADING");
            break;
        case kDefaultProgramPhong:
            DefineShaderSwitch(text, "_PHONG_SHADER");
            break;
        default:
            break;
    }
    // Each stage gets the switches it tests: the shadow maps only the
    // fragment stage, the vertex inputs only the vertex stage.
    if (nStage == kShaderStageFragment) {
        if (sw.nShadowMaps == 0) {
            DefineShaderSwitch(text, "_DISABLE_SHADOWMAPPING");
        } else if (sw.nShadowMaps == 1) {
            DefineShaderSwitch(text, "_DISABLE_SHADOWMAPPING_2");
        }
    } else {
        if (!sw.bMorphing) {
            DefineShaderSwitch(text, "_DISABLE_MORPHING");
        }
        if (sw.bInstancing) {
            DefineShaderSwitch(text, "_ENABLE_INSTANCING");
        }
        if (sw.bVertexTexture) {
            DefineShaderSwitch(text, "_ENABLE_VT_INSTANCING");
        }
        // The define names the highest count kept, in the same groups of four that
        // mglCountShaderVertexInputs charges for: 6 bones select the 8-bone form. Above 12 nothing
        // is written.
        if (sw.nMaxBone == 0) {
            DefineShaderSwitch(text, "_DISABLE_BONE_OVER_0");
        } else if (sw.nMaxBone <= 4) {
            DefineShaderSwitch(text, "_DISABLE_BONE_OVER_4");
        } else if (sw.nMaxBone <= 8) {
            DefineShaderSwitch(text, "_DISABLE_BONE_OVER_8");
        } else if (sw.nMaxBone <= 12) {
            DefineShaderSwitch(text, "_DISABLE_BONE_OVER_12");
        }
    }
    if (!sw.bGLES) {
        // The program's light limit: the light slots below it are unrolled.
        DefineShaderSwitch(text, "_LIGHT_LIMIT",
                           std::to_string(sw.nMaxLight > 8 ? 8 : sw.nMaxLight).c_str());
    } else {
        // Zero lights share the define of one light, and four or more write none.
        if (sw.nMaxLight <= 1) {
            DefineShaderSwitch(text, "_DISABLE_LIGHT_OVER_1");
        } else if (sw.nMaxLight == 2) {
            DefineShaderSwitch(text, "_DISABLE_LIGHT_OVER_2");
        } else if (sw.nMaxLight == 3) {
            DefineShaderSwitch(text, "_DISABLE_LIGHT_OVER_3");
        }
    }
    const uint32_t f = sw.nFeatures;
    const struct {
        uint32_t nBit;
        const char* pszName;
    } kFeatureSwitches[] = {
        {kShaderFeatureNoEnvironment, "_DISABLE_ENVIRONMENT_MAPPING"},
        {kShaderFeatureNoCubeMap, "_DISABLE_ENVIRONMENT_CUBMAP"},
        {kShaderFeatureNoSphereMap, "_DISABLE_ENVIRONMENT_SPHERE"},
        {kShaderFeatureNoViewportMap, "_DISABLE_ENVIRONMENT_VIEWPORT"},
        {kShaderFeatureNoRefraction, "_DISABLE_REFRACTION_MAPPING"},
        {kShaderFeatureNoNormalTexture, "_DISABLE_NORMAL_TEXTURE"},
        {kShaderFeatureNoHeightTexture, "_DISABLE_HEIGHT_TEXTURE"},
        {kShaderFeatureNoSpecularTexture, "_DISABLE_SPECULAR_TEXTURE"},
        {kShaderFeatureTexture3D, "_ENABLE_MATERIAL_TEXTURE_3D"},
    };
    for (const auto& entry : kFeatureSwitches) {
        if ((f & entry.nBit) != 0) {
            DefineShaderSwitch(text, entry.pszName);
        }
    }
    // Same condition under which mglCountShaderVertexInputs leaves out the two axis inputs; change
    // both together.
    if (sw.bGeometry && sw.nProgram == kDefaultProgramPhong) {
        DefineShaderSwitch(text, "_DISABLE_UV_AXIS_ATTRIBUTE");
    }
    if (sw.bGeometry && nStage == kShaderStageVertex) {
        DefineShaderSwitch(text, "_LINK_GEOMETRY_SHADER");
    }
    if (sw.nRenderTargets != 0 && nStage == kShaderStageFragment) {
        DefineShaderSwitch(text, "_MULTIPLE_RENDER_TARGET",
                           std::to_string(sw.nRenderTargets).c_str());
    }
    return text;
}

// Appends without clearing, so the preamble must already be in the list. The main goes last
// because GLSL needs functions declared before they are called.
void mglAppendDefaultShaderBlocks(const MGL_SHADER_SWITCHES& sw, uint32_t nStage, bool bMain,
                                  std::vector<SHADER_SOURCE_LINE>& lines) {
    const bool bPhong = sw.nProgram == kDefaultProgramPhong;
    if (nStage == kShaderStageGeometry) {
        if (bMain) {
            lines.push_back(mglShaderBlockLine(ShaderBlock::kGeometryMain));
        }
        return;
    }
    if (nStage == kShaderStageVertex) {
        lines.push_back(mglShaderBlockLine(ShaderBlock::kVertexPrelude));
        lines.push_back(mglShaderBlockLine(ShaderBlock::kCommonDeclarations));
        lines.push_back(mglShaderBlockLine(ShaderBlock::kLightDeclarations));
        // The lighting functions go to the stage that computes the light: here for per-vertex
        // lighting, in the fragment stage for per-pixel, and in neither for unlit.
        if (sw.nProgram == kDefaultProgramGouraud) {
            lines.push_back(mglShaderBlockLine(ShaderBlock::kLightingFunctions));
        }
        lines.push_back(mglShaderBlockLine(ShaderBlock::kVertexFunctions));
        if (bMain) {
            // Unlit and per-vertex programs share one main; the _DISABLE_SHADING define separates
            // them.
            lines.push_back(mglShaderBlockLine(bPhong ? ShaderBlock::kPixelVertexMain
                                                      : ShaderBlock::kVertexVertexMain));
        }
        return;
    }
    lines.push_back(mglShaderBlockLine(ShaderBlock::kFragmentPrelude));
    lines.push_back(mglShaderBlockLine(ShaderBlock::kCommonDeclarations));
    lines.push_back(mglShaderBlockLine(ShaderBlock::kLightDeclarations));
    lines.push_back(mglShaderBlockLine(ShaderBlock::kTextureFunctions));
    lines.push_back(mglShaderBlockLine(ShaderBlock::kShadowFunctions));
    if (bPhong) {
        lines.push_back(mglShaderBlockLine(ShaderBlock::kLightingFunctions));
    }
    if (bMain) {
        lines.push_back(mglShaderBlockLine(bPhong ? ShaderBlock::kPixelFragmentMain
                                                  : ShaderBlock::kVertexFragmentMain));
    }
}

// Can be called again for other switches, but pointers obtained earlier from Lines are then stale.
void MGLShaderSourceSet::Assemble(const MGL_SHADER_SWITCHES& sw) {
    for (uint32_t nStage = 0; nStage < 3; ++nStage) {
        m_lines[nStage].clear();
        m_preamble[nStage].clear();
        // A skipped geometry stage stays empty, so Lines gives null and Count gives 0.
        if (nStage == kShaderStageGeometry && !sw.bGeometry) {
            continue;
        }
        m_preamble[nStage] = mglMakeShaderPreamble(sw, nStage);
        // The line points into the stored string, so the preamble must be complete before c_str is
        // taken and stay unchanged afterwards.
        m_lines[nStage].push_back(SHADER_SOURCE_LINE{m_preamble[nStage].c_str(), nullptr, 0});
        mglAppendDefaultShaderBlocks(sw, nStage, true, m_lines[nStage]);
    }
}

std::string MGLShaderSourceSet::Text(uint32_t nStage) const {
    return mglJoinShaderSource(m_lines[nStage].data(), Count(nStage));
}

std::string mglJoinShaderSource(const SHADER_SOURCE_LINE* pLines, uint32_t nCount) {
    std::string text;
    for (uint32_t i = 0; i < nCount; ++i) {
        const SSystem::SString line = mglDecodeShaderSource(pLines[i]);
        for (uint32_t k = 0; k < line.GetLength(); ++k) {
            // Only the low byte of each character is kept, which suits ASCII source text.
            text += char(uint8_t(line.GetBuffer()[k]));
        }
    }
    return text;
}

}  // namespace MirelGL
