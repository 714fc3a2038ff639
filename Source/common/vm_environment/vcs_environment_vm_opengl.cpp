// The environment VM's OpenGL settings: the "opengl" element's switches and
// limits for the OpenGL back end, and the program cache.
#include <cstdint>

#include "common/graphics/opengl/mgl_opengl_api.h"
#include "common/graphics/opengl/s3d_shader_binary.h"
#include "common/system/s_file.h"
#include "common/vm_environment/vcs_environment_vm.h"

namespace VCSMirel2 {

namespace {

// An attribute's switch: "enabled" uses the feature and "disabled" does not
// (exactly these texts); any other text, or no attribute, keeps the value.
void ReadSwitch(SSystem::SXMLDocument& element, const char16_t* pwszName, bool& bValue) {
    const SSystem::SString* pText = element.FindAttribute(pwszName);
    if (pText == nullptr) {
        return;
    }
    if (*pText == u"enabled") {
        bValue = true;
    } else if (*pText == u"disabled") {
        bValue = false;
    }
}

// A limit: a decimal from 0 to the largest 32-bit signed value, else the
// current value (absent, not a number, negative or too large).
void ReadLimit(SSystem::SXMLDocument& element, const char16_t* pwszName, int32_t& nValue) {
    nValue = int32_t(
        EnvironmentVM::ReadDecimalAttribute(element, pwszName, uint32_t(nValue), 0x7FFFFFFF));
}

}  // namespace

void EnvironmentVM::ReadOpenGLElement(SSystem::SXMLDocument& element) {
    MirelGL::MGLOpenGLSettings& s = MirelGL::g_mglglSettings;
    ReadSwitch(element, u"any_thread", s.bAnyThread);
    ReadSwitch(element, u"non_power_of_2", s.bNonPowerOf2);
    ReadSwitch(element, u"element_index_uint", s.bElementIndexUint);
    ReadSwitch(element, u"gl2_0", s.bGL20);
    ReadSwitch(element, u"std_gouraud_shader", s.bStdGouraudShader);
    ReadSwitch(element, u"std_phong_shader", s.bStdPhongShader);
    ReadLimit(element, u"limit_bone", s.nLimitBone);
    ReadLimit(element, u"limit_light", s.nLimitLight);
    ReadLimit(element, u"limit_shadowmap", s.nLimitShadowMap);
    ReadSwitch(element, u"env_mapping", s.bEnvMapping);
    ReadSwitch(element, u"env_cube_mapping", s.bEnvCubeMapping);
    ReadSwitch(element, u"env_sphere_mapping", s.bEnvSphereMapping);
    ReadSwitch(element, u"env_viewport_mapping", s.bEnvViewportMapping);
    ReadSwitch(element, u"env_refraction", s.bEnvRefraction);
    ReadSwitch(element, u"normal_mapping", s.bNormalMapping);
    ReadSwitch(element, u"height_mapping", s.bHeightMapping);
    ReadSwitch(element, u"specular_mapping", s.bSpecularMapping);

    const SSystem::SString* pPath = element.FindAttribute(u"program_cache");
    if (pPath == nullptr || pPath->IsEmpty()) {
        return;
    }
    OpenGLProgramCache& cache = m_programCache;
    if (cache.m_pLibrary == nullptr) {
        cache.m_pLibrary = new MirelGL::S3DShaderBinaryLibrary;
    }
    cache.m_strPath = *pPath;
    cache.m_nVersion = ReadDecimalAttribute(element, u"program_ver", 0, 0xFFFFFFFFu);
    // Through the VM's opener (the modules', then the process's), else as a
    // plain file.
    const uint32_t nMode = SSystem::SFILE_OPEN_READ | SSystem::SFILE_OPEN_SHARE_READ;
    SSystem::SFileInterface* pFile = OpenFile(cache.m_strPath, nMode);
    if (pFile == nullptr) {
        pFile = SSystem::SFile::OpenPlainFile(cache.m_strPath, nMode);
    }
    if (pFile != nullptr && pFile->GetLength() < MirelGL::kShaderCacheMaxBytes) {
        cache.m_pLibrary->Read(pFile, cache.m_nVersion);
    }
    MirelGL::mglSetShaderBinaryLibrary(cache.m_pLibrary);
    delete pFile;
}

void EnvironmentVM::OpenGLProgramCache::Close() {
    if (m_pLibrary == nullptr) {
        return;
    }
    if (m_pLibrary->IsModified() && m_strPath.GetLength() != 0) {
        m_pLibrary->WriteFile(nullptr, m_strPath, m_nVersion);
    }
    if (MirelGL::mglGetShaderBinaryLibrary() == m_pLibrary) {
        MirelGL::mglSetShaderBinaryLibrary(nullptr);
    }
    delete m_pLibrary;
    m_pLibrary = nullptr;
}

}  // namespace VCSMirel2
