// The switch combinations of the default program set that the build
// parameters produce, for the tests of its GLSL sources.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/graphics/opengl/mgl_opengl_default_shader_source.h"

namespace qgx_test {

// A stage's text, each packed block decoded once per process (the decoder
// prepares large models, so the many variants reuse the texts).
inline std::string DefaultShaderStageText(const MirelGL::MGLShaderSourceSet& set, uint32_t nStage) {
    static std::map<const void*, std::string> s_blocks;
    std::string text;
    for (uint32_t i = 0; i < set.Count(nStage); ++i) {
        const MirelGL::SHADER_SOURCE_LINE& line = set.Lines(nStage)[i];
        if (line.pBlock == nullptr) {
            text += line.pszText;
            continue;
        }
        auto it = s_blocks.find(line.pBlock);
        if (it == s_blocks.end()) {
            it = s_blocks.emplace(line.pBlock, MirelGL::mglJoinShaderSource(&line, 1)).first;
        }
        text += it->second;
    }
    return text;
}

// Every combination of program kind, bone limit, shadow-map count,
// morphing, instancing and vertex-texture mode, fitted to the vertex-input
// limit; and, for the per-pixel program, each texture-feature switch alone
// and all together. Combinations that the fitting makes equal are kept once.
inline std::vector<MirelGL::MGL_SHADER_SWITCHES> DefaultShaderVariants(uint32_t nMaxInputs,
                                                                       bool bGeometryStages) {
    using namespace MirelGL;
    std::vector<MGL_SHADER_SWITCHES> variants;
    std::set<std::string> seen;
    auto add = [&](const MGL_SHADER_SWITCHES& given) {
        const MGL_SHADER_SWITCHES sw = mglFitShaderSwitches(given, nMaxInputs, bGeometryStages);
        std::string key;
        for (uint32_t nStage = 0; nStage < 3; ++nStage) {
            key += mglMakeShaderPreamble(sw, nStage) + "|";
        }
        key += std::to_string(sw.nProgram);
        if (seen.insert(key).second) {
            variants.push_back(sw);
        }
    };
    for (uint32_t nProgram = 0; nProgram < 3; ++nProgram) {
        for (uint32_t nBones : {0u, 4u, 8u, 12u, 16u}) {
            for (uint32_t nShadows = 0; nShadows < 3; ++nShadows) {
                for (int nBits = 0; nBits < 8; ++nBits) {
                    MGL_SHADER_SWITCHES sw;
                    sw.nProgram = nProgram;
                    sw.nMaxBone = nBones;
                    sw.nShadowMaps = nShadows;
                    sw.bMorphing = (nBits & 1) != 0;
                    sw.bInstancing = (nBits & 2) != 0;
                    sw.bVertexTexture = (nBits & 4) != 0;
                    add(sw);
                }
            }
        }
    }
    const uint32_t kFeatureBits[] = {
        kShaderFeatureNoNormalTexture,   kShaderFeatureNoHeightTexture,
        kShaderFeatureNoSpecularTexture, kShaderFeatureNoEnvironment,
        kShaderFeatureNoRefraction,      kShaderFeatureNoCubeMap,
        kShaderFeatureNoSphereMap,       kShaderFeatureNoViewportMap,
    };
    uint32_t nAll = 0;
    for (uint32_t nBit : kFeatureBits) {
        for (bool bGeometry : {false, true}) {
            MGL_SHADER_SWITCHES sw;
            sw.nFeatures |= nBit;
            sw.bGeometry = bGeometry;
            add(sw);
        }
        nAll |= nBit;
    }
    for (uint32_t nProgram = 0; nProgram < 3; ++nProgram) {
        MGL_SHADER_SWITCHES sw;
        sw.nProgram = nProgram;
        sw.nFeatures |= nAll;
        add(sw);
        // Several render targets (the deferred passes read them).
        for (uint32_t nTargets : {2u, 6u}) {
            sw.nFeatures = kShaderFeatureBase;
            sw.nRenderTargets = nTargets;
            add(sw);
        }
    }
    return variants;
}

// The GL ES forms (kept for validation only): every program kind with each
// light limit and shadow-map count, and the vertex-input switches.
inline std::vector<MirelGL::MGL_SHADER_SWITCHES> DefaultShaderESVariants() {
    using namespace MirelGL;
    std::vector<MGL_SHADER_SWITCHES> variants;
    for (uint32_t nProgram = 0; nProgram < 3; ++nProgram) {
        for (uint32_t nLights : {1u, 2u, 3u, 5u}) {
            for (uint32_t nShadows = 0; nShadows < 3; ++nShadows) {
                MGL_SHADER_SWITCHES sw;
                sw.bGLES = true;
                sw.nProgram = nProgram;
                sw.nMaxLight = nLights;
                sw.nShadowMaps = nShadows;
                sw.nMaxBone = nShadows * 4;
                sw.bMorphing = nLights % 2 == 1;
                sw.bInstancing = nLights == 2;
                variants.push_back(sw);
            }
        }
    }
    return variants;
}

}  // namespace qgx_test
