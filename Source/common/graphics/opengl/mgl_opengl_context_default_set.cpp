// The context's default program set: the unlit, per-vertex and per-pixel
// programs built from the packed sources or loaded from the program cache.
#include "common/graphics/opengl/mgl_opengl_context.h"
#include "common/graphics/opengl/mgl_opengl_default_shader.h"
#include "common/graphics/opengl/mgl_opengl_default_shader_source.h"
#include "common/graphics/opengl/s3d_shader_binary.h"
#include "common/system/s_synchronism.h"
#include "common/system/s_system_info.h"

namespace MirelGL {

namespace {

// Names of the set's programs in the program cache.
const char16_t* const kDefaultSetBinaryNames[3] = {u"std_unlit_shader", u"std_gouraud_shader",
                                                   u"std_phong_shader"};
// The program cache key of a program binary (the format record's first word).
constexpr uint32_t kDefaultSetBinaryKey = 1;

// The cached binary holds a program of exactly these switches.
bool DefaultSetBinaryMatches(S3DShaderBinary* pBinary, const MGL_SHADER_SWITCHES& sw) {
    const struct {
        const char16_t* pwszName;
        int64_t nValue;
    } kWanted[] = {
        {u"max_light", sw.nMaxLight},
        {u"max_bone", sw.nMaxBone},
        {u"shadowmapping", sw.nShadowMaps},
        {u"morphing", sw.bMorphing ? 1 : 0},
        {u"instancing", sw.bInstancing ? 1 : 0},
        {u"features", sw.nFeatures},
        {u"geometry", sw.bGeometry ? 1 : 0},
    };
    for (const auto& wanted : kWanted) {
        int64_t nValue = 0;
        // A parameter the binary lacks counts as a mismatch just like a different value, so a
        // stored max_bone of 16 against a wanted 12 sends the caller back to the sources.
        if (!pBinary->GetParameter(wanted.pwszName, &nValue) || nValue != wanted.nValue) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Returns how many of the three programs are ready. Programs that already exist are kept and
// counted, so a repeated call only fills the empty slots.
uint32_t MGLOpenGLContext::BuildDefaultShaders(MGLShaderBuildListener* pListener) {
    // Set before the early return and before any build can fail, so GetDefaultShader does not
    // start the whole build again on each request. ReleaseDefaultShaders clears it.
    m_bDefaultShadersBuilt = true;
    if (!g_mglglSwitch.bGLSL || !g_mglglSettings.bGL20) {
        return 0;
    }
    // The preset stands if the query writes nothing; 16 is also the least number of vertex
    // attributes OpenGL guarantees.
    GLint nMaxInputs = 16;
    g_mglgl.glGetIntegerv(GL_MAX_VERTEX_ATTRIBS, &nMaxInputs);
    mglCheckGLCall("glGetIntegerv(GL_MAX_VERTEX_ATTRIBS)");
    // Geometry shaders are core from OpenGL 3.2 on: 3.1 gives false, 3.2 and 4.0 give true.
    const bool bGeometryStages =
        m_nMajorVersion > 3 || (m_nMajorVersion == 3 && m_nMinorVersion >= 2);
    const bool bWanted[3] = {true, g_mglglSettings.bStdGouraudShader,
                             g_mglglSettings.bStdPhongShader};
    S3DShaderBinaryLibrary* pLibrary = mglGetShaderBinaryLibrary();
    uint32_t nReady = 0;
    for (uint32_t nProgram = 0; nProgram < 3; ++nProgram) {
        if (m_pDefaultShaders[nProgram] != nullptr) {
            ++nReady;
            continue;
        }
        if (!bWanted[nProgram]) {
            continue;
        }
        // Fitting comes first because the cache comparison, the build parameters and the generated
        // sources must all use the same final switches.
        const MGL_SHADER_SWITCHES sw =
            mglFitShaderSwitches(mglDefaultShaderSwitches(nProgram),
                                 uint32_t(nMaxInputs > 0 ? nMaxInputs : 16), bGeometryStages);
        auto* pShader = new MGLOpenGLDefaultShader(this);
        pShader->SetBuildParameters(sw.nMaxLight, sw.nMaxBone, sw.nShadowMaps, sw.bMorphing,
                                    sw.bInstancing, sw.bVertexTexture);
        bool bReady = false;
        if (pLibrary != nullptr) {
            // The lock is held through the load as well as the lookup, because pBinary is still
            // being read there.
            SSystem::SCriticalSectionLock lock(pLibrary->m_cs);
            S3DShaderBinary* pBinary =
                pLibrary->Get(kDefaultSetBinaryNames[nProgram], kDefaultSetBinaryKey);
            if (pBinary != nullptr && DefaultSetBinaryMatches(pBinary, sw)) {
                // A binary the driver refuses falls back to the sources.
                bReady = pShader->LoadProgramBinary(pBinary, pListener) == 0;
                // The same shader object is used for the build from sources below, so what the
                // refused load left behind is released first.
                if (!bReady) {
                    pShader->ReleaseProgram();
                } else {
                    // Origin 2 marks a program from the cache, 1 one built from sources and 0 an
                    // empty slot.
                    m_nDefaultShaderOrigin[nProgram] = 2;
                }
            }
        }
        if (!bReady) {
            const MGLShaderSourceSet sources(sw);
            bReady = pShader->BuildProgram(
                         sources.Lines(kShaderStageVertex), sources.Count(kShaderStageVertex),
                         sources.Lines(kShaderStageGeometry), sources.Count(kShaderStageGeometry),
                         sources.Lines(kShaderStageFragment), sources.Count(kShaderStageFragment),
                         pListener) == 0;
            if (bReady) {
                pShader->ResolveNames();
                m_nDefaultShaderOrigin[nProgram] = 1;
                if (pLibrary != nullptr) {
                    auto* pBinary = new S3DShaderBinary;
                    if (pShader->StoreProgramBinary(pBinary) == 0) {
                        // DefaultSetBinaryMatches asks for these two parameters too; a binary
                        // without them would be refused at the next lookup.
                        pBinary->SetParameter(u"features", sw.nFeatures);
                        pBinary->SetParameter(u"geometry", sw.bGeometry ? 1 : 0);
                        pBinary->m_strName = kDefaultSetBinaryNames[nProgram];
                        // A result of 0 hands the binary to the library; otherwise it still
                        // belongs to this function and is deleted.
                        if (pLibrary->Add(pBinary) != 0) {
                            delete pBinary;
                        }
                    } else {
                        delete pBinary;
                    }
                }
            } else {
                // A failed build does not end the loop: the slot stays null and the returned count
                // is lower.
                vslDebugPrintf("failed to build the default shader %u.\n", nProgram);
                pShader->ReleaseProgram();
            }
        }
        if (bReady) {
            // From here the context owns the shader, and ReleaseDefaultShaders deletes it.
            m_pDefaultShaders[nProgram] = pShader;
            ++nReady;
        } else {
            delete pShader;
        }
    }
    return nReady;
}

// Builds the set on first use. The result is null for an index of 3 or more, a program switched
// off in the settings, or one that failed to build.
MGLOpenGLDefaultShader* MGLOpenGLContext::GetDefaultShader(uint32_t nProgram) {
    if (nProgram >= 3) {
        return nullptr;
    }
    if (!m_bDefaultShadersBuilt) {
        BuildDefaultShaders(nullptr);
    }
    return m_pDefaultShaders[nProgram];
}

void MGLOpenGLContext::ReleaseDefaultShaders() {
    const bool bCurrent = IsCurrent();
    for (uint32_t nProgram = 0; nProgram < 3; ++nProgram) {
        MGLOpenGLDefaultShader* pShader = m_pDefaultShaders[nProgram];
        if (pShader == nullptr) {
            continue;
        }
        // The context must not keep a pointer to the shader deleted below.
        if (m_pCurrentProgram == pShader) {
            m_pCurrentProgram = nullptr;
        }
        // GL calls need the context current on this thread; without it only the processor-side
        // object is deleted.
        if (bCurrent) {
            pShader->ReleaseProgram();
        }
        delete pShader;
        m_pDefaultShaders[nProgram] = nullptr;
        m_nDefaultShaderOrigin[nProgram] = 0;
    }
    // Lets the next GetDefaultShader build the set again.
    m_bDefaultShadersBuilt = false;
}

}  // namespace MirelGL
