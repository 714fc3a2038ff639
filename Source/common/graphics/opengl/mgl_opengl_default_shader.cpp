// The default program's interface: names, build parameters and their place
// in stored binaries, the cached-state record, transforms, BeginUse, and
// lights, fog, shadow maps, effects and outlines.
#include "common/graphics/opengl/mgl_opengl_default_shader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "common/image/mgl_image_object.h"
#include "common/graphics/opengl/mgl_opengl_context.h"
#include "common/graphics/opengl/s3d_shader_binary.h"

namespace MirelGL {

VSL_IMPLEMENT_DYNAMIC(MGLOpenGLDefaultShader, "MGLOpenGLDefaultShader", MGLOpenGLShaderProgram)

const char* const g_mglDefaultShaderAttributeNames[kShaderAttributeCount] = {
#define MGL_DEFAULT_SHADER_NAME(name) #name,
    MGL_DEFAULT_SHADER_ATTRIBUTES(MGL_DEFAULT_SHADER_NAME)
#undef MGL_DEFAULT_SHADER_NAME
};
// Position i in this table, the uni_ index and m_nUniform[i] must all mean the same uniform,
// because ResolveNames pairs name i with location i while the setters below index by uni_
// constants.
const char* const g_mglDefaultShaderUniformNames[kShaderUniformCount] = {
#define MGL_DEFAULT_SHADER_NAME(name) #name,
    MGL_DEFAULT_SHADER_UNIFORMS(MGL_DEFAULT_SHADER_NAME)
#undef MGL_DEFAULT_SHADER_NAME
};

namespace {

// The labels of the uniform checks: "glUniform1f(u_fpBorderOffset)" and
// its kin, made once.
struct DefaultShaderLabels {
    // The first index is the kind of call, in the order of the calls table below, and the second
    // is the uniform index. The raw senders pass these call numbers as literals 0 to 5, so
    // reordering the table would mislabel their checks.
    std::string text[6][kShaderUniformCount];
    DefaultShaderLabels() {
        static const char* const calls[6] = {"glUniform1i",        "glUniform1f",
                                             "glUniform2f",        "glUniform3f",
                                             "glUniformMatrix4fv", "glUniformMatrix3fv"};
        for (int c = 0; c < 6; ++c) {
            for (uint32_t u = 0; u < kShaderUniformCount; ++u) {
                text[c][u] = std::string(calls[c]) + "(" + g_mglDefaultShaderUniformNames[u] + ")";
            }
        }
    }
};

// The labels are built on the first call and the object is never freed, so the returned pointers
// stay valid until the process ends, static destruction included.
const char* DefaultShaderLabel(int nCall, uint32_t nUniform) {
    static const DefaultShaderLabels* pLabels = new DefaultShaderLabels();
    return pLabels->text[nCall][nUniform].c_str();
}

// The raw bits serve as a comparison key. 0.0 and -0.0 give different keys and so count as a
// change, while a NaN with the same bits counts as equal. The upper 32 bits come back zero, which
// leaves CachedVec2 room for a second float.
uint64_t DefaultShaderFloatBits(float r) {
    uint32_t n;
    std::memcpy(&n, &r, 4);
    return n;
}

void DefaultShaderIdentity(float* m) {
    for (int i = 0; i < 16; ++i) {
        // The multiples of 5 below 16 are 0, 5, 10 and 15, the diagonal of a 4x4 matrix in either
        // row or column order.
        m[i] = (i % 5) == 0 ? 1.0f : 0.0f;
    }
}

const float kDefaultShaderIdentity4[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// The red, green and blue of 0xRRGGBB over 255.
void DefaultShaderRGB(uint32_t rgb, float* p) {
    // The masks drop the top byte. For example 0xFF8000 gives 1.0, about 0.502 and 0.0.
    p[0] = float((rgb >> 16) & 0xFF) / 255.0f;
    p[1] = float((rgb >> 8) & 0xFF) / 255.0f;
    p[2] = float(rgb & 0xFF) / 255.0f;
}

}  // namespace

MGLOpenGLDefaultShader::MGLOpenGLDefaultShader(S3DRenderDevice* pDevice)
    : MGLOpenGLShaderProgram(pDevice) {
    // -1 is GL's own "not found" location. The glUniform calls ignore it silently, so the setters
    // need no test, but attribute code must check for it before it converts the number to an
    // index.
    std::fill(std::begin(m_nAttribute), std::end(m_nAttribute), -1);
    std::fill(std::begin(m_nUniform), std::end(m_nUniform), -1);
    DefaultShaderIdentity(m_matPerspective);
    DefaultShaderIdentity(m_matCamera);
    DefaultShaderIdentity(m_matModelView);
    // The neutral instance: identity rows, multiplier 0xFFFFFFFF, adder 0.
    std::memset(m_neutralInstance, 0, sizeof m_neutralInstance);
    // Three rows of four floats fill bytes 0 to 47 and the two colours fill bytes 48 to 55.
    // Whatever lies beyond keeps the zeros of the memset.
    const float rows[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    std::memcpy(m_neutralInstance, rows, 48);
    const uint32_t colors[2] = {0xFFFFFFFFu, 0};
    std::memcpy(m_neutralInstance + 48, colors, 8);
}

MGLOpenGLDefaultShader::~MGLOpenGLDefaultShader() = default;

// The result can be null, either without a device or when the device is not an MGLOpenGLContext,
// so callers have to test it. A separate flag marks the lookup as done because null is itself an
// answer worth remembering.
MGLOpenGLContext* MGLOpenGLDefaultShader::GetContext() const {
    // The device never changes: it is looked at once.
    if (!m_bContextKnown) {
        m_pContext = m_pDevice != nullptr ? static_cast<MGLOpenGLContext*>(m_pDevice->DynamicCast(
                                                &MGLOpenGLContext::m_RuntimeClass))
                                          : nullptr;
        m_bContextKnown = true;
    }
    return m_pContext;
}

void MGLOpenGLDefaultShader::SetBuildParameters(uint32_t nMaxLight, uint32_t nMaxBone,
                                                uint32_t nShadowMaps, bool bMorphing,
                                                bool bInstancing, bool bVertexTexture) {
    // The light limit is kept as given, and SetLights holds it to kLightSlots when it uses it.
    // Bones and shadow maps are cut here, since later code sizes its uploads and checks its slots
    // by these members.
    m_nMaxLight = nMaxLight;
    m_nMaxBone = std::min(nMaxBone, kMaxBones);
    m_nShadowMaps = std::min(nShadowMaps, 2u);
    m_bMorphing = bMorphing;
    m_bInstancing = bInstancing;
    m_bVertexTexture = bVertexTexture;
}

// ---- stored binaries ------------------------------------------------------------

int MGLOpenGLDefaultShader::StoreProgramBinary(S3DShaderBinary* pBinary) {
    // The base class stores the program first. If that fails, its code is returned unchanged and
    // no parameter is written.
    const int nResult = MGLOpenGLShaderProgram::StoreProgramBinary(pBinary);
    if (nResult != 0) {
        return nResult;
    }
    pBinary->SetParameter(u"max_light", m_nMaxLight);
    pBinary->SetParameter(u"max_bone", m_nMaxBone);
    pBinary->SetParameter(u"shadowmapping", m_nShadowMaps);
    pBinary->SetParameter(u"morphing", m_bMorphing ? 1 : 0);
    pBinary->SetParameter(u"instancing", m_bInstancing ? 1 : 0);
    return 0;
}

// Restores the parameters that StoreProgramBinary wrote, after the base class has loaded the
// program. On failure the members keep their earlier values. m_bVertexTexture is not among the
// stored parameters and stays as it was set on this object.
int MGLOpenGLDefaultShader::LoadProgramBinary(S3DShaderBinary* pBinary,
                                              MGLShaderBuildListener* pListener) {
    const int nResult = MGLOpenGLShaderProgram::LoadProgramBinary(pBinary, pListener);
    if (nResult != 0) {
        return nResult;
    }
    // A parameter missing from the binary takes the default given by the caller, so a binary
    // without "max_bone" loads as 16 bones, subject to the clamp.
    auto read = [&](const char16_t* pwszName, int64_t nDefault) {
        int64_t n = 0;
        return pBinary->GetParameter(pwszName, &n) ? n : nDefault;
    };
    // Out-of-range numbers are held to what the program's arrays allow.
    m_nMaxLight = uint32_t(std::clamp<int64_t>(read(u"max_light", 8), 0, kLightSlots));
    // The clamp works on the 64-bit number before it is narrowed. A stored -3 becomes 0, and
    // 4294967297 is held to the maximum instead of wrapping round to 1.
    m_nMaxBone = uint32_t(std::clamp<int64_t>(read(u"max_bone", 16), 0, kMaxBones));
    m_nShadowMaps = uint32_t(std::clamp<int64_t>(read(u"shadowmapping", 2), 0, 2));
    m_bMorphing = read(u"morphing", 1) != 0;
    m_bInstancing = read(u"instancing", 1) != 0;
    // Locations belong to one linked program, so those of an earlier program are useless after a
    // load and must be looked up again before any setter runs.
    ResolveNames();
    return 0;
}

// ---- names ---------------------------------------------------------------------

uint32_t MGLOpenGLDefaultShader::ResolveNames() {
    // Each entry ties the address of a location slot to its name, so the lookup can fill
    // m_nAttribute and m_nUniform in place.
    MGL_SHADER_NAME_ENTRY attributes[kShaderAttributeCount];
    for (uint32_t i = 0; i < kShaderAttributeCount; ++i) {
        attributes[i] = {&m_nAttribute[i], g_mglDefaultShaderAttributeNames[i]};
    }
    MGL_SHADER_NAME_ENTRY uniforms[kShaderUniformCount];
    for (uint32_t i = 0; i < kShaderUniformCount; ++i) {
        uniforms[i] = {&m_nUniform[i], g_mglDefaultShaderUniformNames[i]};
    }
    // With no program there is nothing to ask GL about. All locations go back to -1, so numbers
    // from an earlier program cannot be used by mistake.
    if (m_nProgram == 0) {
        std::fill(std::begin(m_nAttribute), std::end(m_nAttribute), -1);
        std::fill(std::begin(m_nUniform), std::end(m_nUniform), -1);
        return 0;
    }
    LookupAttributes(attributes, kShaderAttributeCount);
    return LookupUniforms(uniforms, kShaderUniformCount);
}

// ---- cached-state record ------------------------------------------------------------

bool MGLOpenGLDefaultShader::Changed(uint32_t nUniform, uint64_t nValue) {
    // A value counts as unchanged only when the record is valid and the bits match. Otherwise the
    // new value is recorded before it has been sent, so a caller that gets true must send it, or
    // the record and the program drift apart.
    if (m_cacheValid[nUniform] != 0 && m_cacheValue[nUniform] == nValue) {
        return false;
    }
    m_cacheValid[nUniform] = 1;
    m_cacheValue[nUniform] = nValue;
    return true;
}

// Only the valid marks are cleared. The old values remain in m_cacheValue but are not read until a
// new value has been recorded, since Changed and CachedStrength both test the mark first.
void MGLOpenGLDefaultShader::ForgetAll() {
    std::fill(std::begin(m_cacheValid), std::end(m_cacheValid), uint8_t(0));
    m_pCachedSurface = nullptr;
    m_nCachedFlags = kNoMaterialFlags;
    m_bMaterialCached = false;
    m_bEffectValid = false;
    m_bEnvironmentMatrixSent = false;
}

// The raw senders write to whichever program is current in GL, so BeginUse must have succeeded
// first. They do not touch the cached record: sending a uniform this way when it is also set
// through a Cached method would leave the record out of date.
void MGLOpenGLDefaultShader::Uniform1i(uint32_t u, int32_t n) {
    g_mglgl.glUniform1i(m_nUniform[u], n);
    mglCheckGLCall(DefaultShaderLabel(0, u));
}

void MGLOpenGLDefaultShader::Uniform1f(uint32_t u, float r) {
    g_mglgl.glUniform1f(m_nUniform[u], r);
    mglCheckGLCall(DefaultShaderLabel(1, u));
}

void MGLOpenGLDefaultShader::Uniform2f(uint32_t u, float a, float b) {
    g_mglgl.glUniform2f(m_nUniform[u], a, b);
    mglCheckGLCall(DefaultShaderLabel(2, u));
}

void MGLOpenGLDefaultShader::Uniform3f(uint32_t u, float a, float b, float c) {
    g_mglgl.glUniform3f(m_nUniform[u], a, b, c);
    mglCheckGLCall(DefaultShaderLabel(3, u));
}

// The matrices here are stored row by row, while GL reads columns. GL_TRUE asks GL to transpose
// them on the way in.
void MGLOpenGLDefaultShader::UniformMatrix4(uint32_t u, const float* pRows) {
    g_mglgl.glUniformMatrix4fv(m_nUniform[u], 1, GL_TRUE, pRows);
    mglCheckGLCall(DefaultShaderLabel(4, u));
}

// Elements 3, 7 and 11, the translation, are left out, so normals are turned by the matrix but not
// moved.
void MGLOpenGLDefaultShader::UniformMatrix3Of4(uint32_t u, const float* r) {
    // The upper-left 3x3 block, column by column, transpose flag clear.
    const float m[9] = {r[0], r[4], r[8], r[1], r[5], r[9], r[2], r[6], r[10]};
    g_mglgl.glUniformMatrix3fv(m_nUniform[u], 1, GL_FALSE, m);
    mglCheckGLCall(DefaultShaderLabel(5, u));
}

void MGLOpenGLDefaultShader::CachedBool(uint32_t u, bool b) {
    if (Changed(u, b ? 1 : 0)) {
        Uniform1i(u, b ? 1 : 0);
    }
}

void MGLOpenGLDefaultShader::CachedInt(uint32_t u, int32_t n) {
    if (Changed(u, uint32_t(n))) {
        Uniform1i(u, n);
    }
}

void MGLOpenGLDefaultShader::CachedFloat(uint32_t u, float r) {
    if (Changed(u, DefaultShaderFloatBits(r))) {
        Uniform1f(u, r);
    }
}

void MGLOpenGLDefaultShader::CachedColor(uint32_t u, uint32_t rgb) {
    // The top byte is removed before the comparison, so 0xFF112233 and 0x00112233 share one record
    // and the second is not sent again.
    rgb &= 0xFFFFFF;
    if (Changed(u, rgb)) {
        float c[3];
        DefaultShaderRGB(rgb, c);
        Uniform3f(u, c[0], c[1], c[2]);
    }
}

void MGLOpenGLDefaultShader::CachedVec2(uint32_t u, float a, float b) {
    // Both floats share one 64-bit key, a in the low half and b in the high half. A change in
    // either one sends the pair.
    if (!Changed(u, DefaultShaderFloatBits(a) | DefaultShaderFloatBits(b) << 32)) {
        return;
    }
    // GL rejects glUniform2f on a float array with GL_INVALID_OPERATION, so this uniform needs the
    // array call with a count of 2.
    if (u == uni_u_cosShadeCoefficient) {
        // An array of two floats, not a vector.
        const float v[2] = {a, b};
        g_mglgl.glUniform1fv(m_nUniform[u], 2, v);
        mglCheckGLCall("glUniform1fv(u_cosShadeCoefficient)");
        return;
    }
    Uniform2f(u, a, b);
}

// A record with tolerance, where steps under 0.01 are not sent. The comparison is with the last
// value sent and not the last one asked for, so slow drift still gets through: after 0.500, a
// request for 0.505 is skipped, but 0.511 is sent.
void MGLOpenGLDefaultShader::CachedStrength(uint32_t u, float r) {
    if (m_cacheValid[u] != 0) {
        float rOld;
        const uint32_t nOld = uint32_t(m_cacheValue[u]);
        std::memcpy(&rOld, &nOld, 4);
        if (std::fabs(r - rOld) < 0.01f) {
            return;
        }
    }
    m_cacheValid[u] = 1;
    m_cacheValue[u] = DefaultShaderFloatBits(r);
    Uniform1f(u, r);
}

// ---- switches and modes -------------------------------------------------------------

void MGLOpenGLDefaultShader::SetShadingFlag(uint32_t nLow, uint32_t nHigh) {
    // The seven switches are all assigned on each call, so a call replaces the earlier set and
    // does not add to it. Nothing is sent to the program here.
    m_bAllowSmoothing = (nLow & 0x400) != 0;
    m_bProtectDepth = (nLow & 0x40000) != 0;
    m_bForceToon = (nLow & 0x8) != 0;
    m_bForceOutline = (nLow & 0x80000) != 0;
    m_bNoOutline = (nHigh & 0x20) != 0;
    m_bSurfaceOffset = (nHigh & 0x4) != 0;
    m_bFullEmission = (nHigh & 0x10) != 0;
}

// These are the values SetOutline falls back on for surfaces without border parameters of their
// own. They are only stored, and take effect at the next SetOutline that turns the outline on.
void MGLOpenGLDefaultShader::SetOutlineState(uint32_t rgbColor, float rWidth, float rBase) {
    m_rgbOutline = rgbColor;
    m_rOutlineWidth = rWidth;
    m_rOutlineBase = rBase;
}

// Drops what is known about the last material, so that the next one is sent in full. SetFaceMode
// and SetDepthMode call it when their mode really changes, because a surface already recorded as
// applied would otherwise be skipped under the new mode.
void MGLOpenGLDefaultShader::ForgetMaterial() {
    m_bMaterialCached = false;
    m_pCachedSurface = nullptr;
    m_nCachedFlags = kNoMaterialFlags;
    // The loop depends on the order of the uni_ constants. A material uniform placed outside this
    // range would keep its old record through a mode change.
    for (uint32_t u = uni_u_bMaterialShading; u <= uni_u_vMaterialRimColor; ++u) {
        Forget(u);
    }
    Forget(uni_u_iEnableShadowmap);
    Forget(uni_u_iEnableShadowmap2);
    if (MGLOpenGLContext* pContext = GetContext()) {
        pContext->m_nCullMode = 0;
        pContext->m_nDepthMode = 0;
        pContext->m_nBlendMode = 0;
        pContext->m_bBlendEnabled = false;
    }
}

void MGLOpenGLDefaultShader::SetFaceMode(uint32_t nMode) {
    if (nMode != m_nFaceMode) {
        m_nFaceMode = nMode;
        ForgetMaterial();
    }
}

void MGLOpenGLDefaultShader::SetDepthMode(uint32_t nMode) {
    if (nMode != m_nDepthMode) {
        m_nDepthMode = nMode;
        ForgetMaterial();
    }
}

// Picks 2 for Phong, 1 for Gouraud or 0 for the plain program, limited to what the two switches
// allow. Bits 0x8 and 0x4 prefer Phong and are tested first, while bit 0x2 alone prefers Gouraud.
// With both allowed, flag 0x6 gives 2 and flag 0x2 gives 1. With only Phong allowed, flag 0x2
// gives 2.
int MGLOpenGLDefaultShader::SelectProgramVariant(uint64_t nShadingFlag, bool bGouraud,
                                                 bool bPhong) {
    if ((nShadingFlag & 0xC) != 0) {
        return bPhong ? 2 : bGouraud ? 1 : 0;
    }
    if ((nShadingFlag & 0x2) != 0) {
        return bGouraud ? 1 : bPhong ? 2 : 0;
    }
    return 0;
}

// Most of these bits mean "off": a feature that is enabled in the settings adds nothing. The array
// needs at least eight words, of which only 3, 5, 6 and 7 are written, so the caller has to fill
// the others.
void MGLOpenGLDefaultShader::FillDefaultFeatureSwitches(uint32_t* pDefinition) {
    const MGLOpenGLSettings& s = g_mglglSettings;
    // The starting bits overlap none of those added below, so each setting decides its own bit.
    // With only normal mapping off and a light limit of 4, the word becomes 0xB01 + 0x2 + 0x400 =
    // 0xF03.
    uint32_t nWord = 0xB01;
    nWord |= s.bEnvMapping ? 0 : 0x1000;
    nWord |= s.bEnvCubeMapping ? 0 : 0x4000;
    nWord |= s.bEnvSphereMapping ? 0 : 0x8000;
    nWord |= s.bEnvViewportMapping ? 0 : 0x10000;
    nWord |= s.bEnvRefraction ? 0 : 0x2000;
    nWord |= s.bNormalMapping ? 0 : 0x2;
    nWord |= s.bHeightMapping ? 0 : 0x8;
    nWord |= s.bSpecularMapping ? 0 : 0x10;
    nWord |= s.nLimitLight < 8 ? 0x400 : 0;
    pDefinition[3] = nWord;
    pDefinition[5] = uint32_t(s.nLimitBone);
    pDefinition[6] = uint32_t(s.nLimitLight);
    pDefinition[7] = uint32_t(s.nLimitShadowMap);
}

// ---- transforms ------------------------------------------------------------------------

void MGLOpenGLDefaultShader::SetPerspectiveMatrix(const float* pMatrix) {
    std::memcpy(m_matPerspective, pMatrix, sizeof m_matPerspective);
    UniformMatrix4(uni_u_mat4PerspectiveView, m_matPerspective);
}

// Only stored, nothing is sent. SetOutline later divides by the focal distance to scale the
// outline width with depth.
void MGLOpenGLDefaultShader::SetScreenParameter(float xCenter, float yCenter, float rFocal) {
    m_xScreenCenter = xCenter;
    m_yScreenCenter = yCenter;
    m_rScreenDistance = rFocal;
}

// Sends the position matrix and the normal matrix from the same source, so the two cannot
// disagree. Nonzero flags mark a back side and flip the normals.
void MGLOpenGLDefaultShader::SetModelViewMatrix(const float* pMatrix, int nFlags) {
    std::memcpy(m_matModelView, pMatrix, sizeof m_matModelView);
    UniformMatrix4(uni_u_mat4ModelView, m_matModelView);
    UniformMatrix3Of4(uni_u_mat3ModelViewForNormal, m_matModelView);
    m_bBackSide = nFlags != 0;
    // SetOutline writes this same uniform, so the later call wins. A model-view matrix set after
    // an outline was switched on puts the outline's -1 back to 1 when the flags are 0.
    CachedFloat(uni_u_fpInverseNormal, m_bBackSide ? -1.0f : 1.0f);
}

void MGLOpenGLDefaultShader::SetCameraMatrix(const float* pMatrix) {
    std::memcpy(m_matCamera, pMatrix, sizeof m_matCamera);
    UniformMatrix4(uni_u_mat4CameraView, m_matCamera);
    UniformMatrix3Of4(uni_u_mat3CameraViewForNormal, m_matCamera);
}

// ---- use -----------------------------------------------------------------------------

int MGLOpenGLDefaultShader::BeginUse() {
    // Both this test and a failed switch return 1 before any record is cleared or any default
    // sent.
    if (m_nProgram == 0) {
        return 1;
    }
    MGLOpenGLContext* pContext = GetContext();
    if (pContext != nullptr) {
        if (!pContext->UseProgram(this)) {
            return 1;
        }
    } else {
        g_mglgl.glUseProgram(m_nProgram);
        if (!mglCheckGLCall("glUseProgram")) {
            return 1;
        }
    }
    // The record must be empty before the defaults below go out. Otherwise a default equal to a
    // value remembered from earlier use would be skipped, although the program might hold
    // something else.
    ForgetAll();
    // 2: the bone-weight attributes off, the marks forgotten; a mesh set up
    // for another program is set up again.
    for (uint32_t a = attr_a_vVertexBoneWeight0; a <= attr_a_vVertexBoneWeight12; ++a) {
        // A missing attribute has location -1, which would turn into a huge index as GLuint and
        // raise a GL error. The loop also depends on the bone-weight attributes being consecutive
        // in the enumeration.
        if (m_nAttribute[a] >= 0) {
            g_mglgl.glDisableVertexAttribArray(GLuint(m_nAttribute[a]));
            mglCheckGLCall("glDisableVertexAttribArray");
        }
    }
    m_nVertexMarks = 0;
    if (pContext != nullptr) {
        pContext->m_nBoundMesh = -1;
    }
    // 3: transforms.
    SetPerspectiveMatrix(kDefaultShaderIdentity4);
    SetCameraMatrix(kDefaultShaderIdentity4);
    SetModelViewMatrix(kDefaultShaderIdentity4, 0);
    // 4, 5: deformation.
    CachedFloat(uni_u_fpBorderOffset, 0.0f);
    CachedFloat(uni_u_fpMorphApplication, 0.0f);
    CachedInt(uni_u_nBoneCount, 0);
    // A program without bones has no arrays to fill. Otherwise each bone gets nine floats, with
    // ones at offsets 0, 4 and 8, so that it starts without any rotation.
    if (m_nMaxBone != 0) {
        m_boneWork.assign(size_t(m_nMaxBone) * 9, 0.0f);
        for (uint32_t i = 0; i < m_nMaxBone; ++i) {
            m_boneWork[i * 9 + 0] = m_boneWork[i * 9 + 4] = m_boneWork[i * 9 + 8] = 1.0f;
        }
        g_mglgl.glUniformMatrix3fv(m_nUniform[uni_u_mat3BoneRotation], GLsizei(m_nMaxBone),
                                   GL_FALSE, m_boneWork.data());
        mglCheckGLCall("glUniformMatrix3fv(u_mat3BoneRotation)");
        // The same buffer now serves as zero translations. Three floats per bone are read from the
        // nine available, so with 16 bones GL reads 48 of 144.
        std::fill(m_boneWork.begin(), m_boneWork.end(), 0.0f);
        g_mglgl.glUniform3fv(m_nUniform[uni_u_vBoneTranslate], GLsizei(m_nMaxBone),
                             m_boneWork.data());
        mglCheckGLCall("glUniform3fv(u_vBoneTranslate)");
    }
    // 6: vertex texture.
    if (m_bVertexTexture) {
        CachedInt(uni_u_samplerVertex, 0);
        CachedBool(uni_u_bVertexMorphing, false);
        CachedBool(uni_u_bVertexBoneInstance, false);
        m_textures[shaderTextureVertex] = TextureBinding{};
    }
    // 7: effects.
    Uniform3f(uni_u_vEffectMulColor, 1.0f, 1.0f, 1.0f);
    Uniform3f(uni_u_vEffectAddColor, 0.0f, 0.0f, 0.0f);
    Uniform1f(uni_u_fpEffectAlpha, 1.0f);
    // The three colours above went out through the raw senders, so their mirror is set by hand.
    // SetEffect compares against these fields and can then skip a first call that asks for the
    // neutral effect.
    m_nEffectMul = 0xFFFFFF;
    m_nEffectAdd = 0;
    m_nEffectTransparency = 0;
    m_bEffectValid = true;
    // 8: lights.
    SetLights(nullptr, 0);
    // Only the switch is sent here. Fog colour and range wait for SetFog.
    CachedBool(uni_u_bEnableFog, false);
    // 9: material defaults.
    CachedBool(uni_u_bMaterialShading, false);
    CachedBool(uni_u_bMaterialToon, false);
    CachedBool(uni_u_bMaterialTriming, false);
    CachedBool(uni_u_bMaterialNoFogEffect, false);
    CachedBool(uni_u_bMaterialVertexAlpha, false);
    CachedBool(uni_u_bMaterialDoubleSide, false);
    CachedColor(uni_u_vMaterialMulColor, 0xFFFFFF);
    CachedColor(uni_u_vMaterialAddColor, 0);
    CachedColor(uni_u_vMaterialMulShade, 0);
    CachedColor(uni_u_vMaterialAddShade, 0);
    CachedColor(uni_u_vMaterialSpecularColor, 0xFFFFFF);
    CachedFloat(uni_u_fMaterialAmbient, 0.0f);
    CachedFloat(uni_u_fMaterialDiffusion, 1.0f);
    CachedFloat(uni_u_fMaterialSpecular, 0.0f);
    CachedFloat(uni_u_fMaterialSpecularPow, 1.0f);
    CachedFloat(uni_u_fMaterialAlpha, 1.0f);
    CachedFloat(uni_u_fMaterialDeepness, 0.0f);
    CachedFloat(uni_u_fMaterialDeepnessPow, 1.0f);
    CachedFloat(uni_u_fMaterialReflection, 0.0f);
    CachedFloat(uni_u_fMaterialEmission, 0.0f);
    CachedColor(uni_u_vMaterialBackLightMul, 0);
    CachedColor(uni_u_vMaterialBackLightAdd, 0);
    CachedVec2(uni_u_cosShadeCoefficient, 1.0f, 0.0f);
    CachedFloat(uni_u_fpToonShadeThreshold, 0.5f);
    CachedFloat(uni_u_fpToonShadeBrightness, 0.5f);
    CachedFloat(uni_u_fMaterialRimLight, 0.0f);
    CachedFloat(uni_u_fMaterialRimDeepness, 0.1f);
    CachedColor(uni_u_vMaterialRimColor, 0xFFFFFF);
    // 10: textures.
    CachedBool(uni_u_bMaterialTexture, false);
    g_mglgl.glActiveTexture(GL_TEXTURE0);
    mglCheckGLCall("glActiveTexture(GL_TEXTURE0)");
    g_mglgl.glBindTexture(GL_TEXTURE_2D, 0);
    mglCheckGLCall("glBindTexture(GL_TEXTURE_2D,0)");
    if (pContext != nullptr) {
        // The bind above went straight to GL, so the context has to be told, or its own note of
        // what unit 0 holds would be wrong.
        pContext->SetUnitTexture(0, nullptr, GL_TEXTURE_2D);
    }
    CachedFloat(uni_u_fpLuminousTexture, 0.0f);
    CachedInt(uni_u_typeEnvironmentMapping, 0);
    CachedInt(uni_u_typeEnvironmentRefraction, 0);
    CachedFloat(uni_u_fpRefractionRatio, 0.0f);
    // The identity is the same in row and column order, so the clear transpose flag makes no
    // difference. m_bEnvironmentMatrixSent stays false from ForgetAll, as this is only a default.
    const float identity3[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    g_mglgl.glUniformMatrix3fv(m_nUniform[uni_u_mat3EnvironmentMapping], 1, GL_FALSE, identity3);
    mglCheckGLCall("glUniformMatrix3fv(u_mat3EnvironmentMapping)");
    CachedFloat(uni_u_fpNormalTexture, 0.0f);
    CachedFloat(uni_u_fpBumpHeight, 0.0f);
    CachedBool(uni_u_bMaterialAlphaTexture, false);
    CachedFloat(uni_u_fpAlphaCoefficient, 1.0f);
    CachedFloat(uni_u_fpAlphaBase, 0.0f);
    CachedBool(uni_u_bMaterialSpecularTexture, false);
    for (uint32_t k = 0; k < shaderTextureKinds; ++k) {
        m_textures[k] = TextureBinding{};
    }
    // Samplers: the 2D ones on unit 0, the cube one apart from them.
    for (uint32_t u :
         {uint32_t(uni_u_samplerMaterialTexture), uint32_t(uni_u_samplerLuminousTexture),
          uint32_t(uni_u_samplerEnvironmentMapping), uint32_t(uni_u_samplerViewportMapping),
          uint32_t(uni_u_samplerNormalTexture), uint32_t(uni_u_samplerHeightTexture),
          uint32_t(uni_u_samplerAlphaMapping), uint32_t(uni_u_samplerSpecularTexture)}) {
        CachedInt(u, 0);
    }
    // GL refuses to draw when samplers of different types point to the same unit. The cube sampler
    // therefore needs a unit away from the 2D samplers on unit 0, even while no cube map is in
    // use.
    CachedInt(uni_u_samplerEnvironmentCube, GetCubeParkingUnit());
    BeginDrawing();
    return 0;
}

// The buffer is unbound only if the context has one recorded as bound. Without a context, only the
// attributes are turned off.
void MGLOpenGLDefaultShader::ReleaseVertexState() {
    DisableAttributes();
    MGLOpenGLContext* pContext = GetContext();
    if (pContext != nullptr && pContext->m_pBoundVertexResource != nullptr) {
        UnbindVertexBuffer();
    }
}

// Forgets which material was applied but leaves the per-uniform records valid. The next material
// is then worked out again, while uniforms with equal values are still not resent.
void MGLOpenGLDefaultShader::ResetVertexState() {
    m_pCachedSurface = nullptr;
    m_nCachedFlags = kNoMaterialFlags;
    m_bMaterialCached = false;
    ReleaseVertexState();
}

void MGLOpenGLDefaultShader::EndDrawing() {
    ReleaseVertexState();
    BindMaterial(nullptr, false);
}

// ---- lights ---------------------------------------------------------------------------

void MGLOpenGLDefaultShader::SetLights(const S3DLightEntry* pEntries, uint32_t nCount) {
    // The ambient sum starts at 0 and the multiplier at 1, so a call without entries, as in
    // BeginUse, gives black ambient light and no light sources. The arrays start zeroed and are
    // sent whole, which keeps lights of an earlier call from lingering in unused slots.
    float ambient[3] = {0, 0, 0};
    float ambientMul[3] = {1, 1, 1};
    int32_t types[kLightSlots] = {};
    float colors[kLightSlots][3] = {};
    float brightness[kLightSlots] = {};
    float attenuation[kLightSlots] = {};
    float positions[kLightSlots][3] = {};
    float directions[kLightSlots][3] = {};
    float angles[kLightSlots] = {};
    float gradations[kLightSlots] = {};
    // Maps each caller's entry index to its slot in the program, with -1 for entries that have
    // none. SetShadowMap reads it later to find the slot of the light that casts the shadow.
    m_lightSlots.assign(pEntries != nullptr ? nCount : 0, -1);
    uint32_t nSlots = 0;
    // The counted lights stop at the program's light limit, so that the
    // count never exceeds the arrays the program declares. The walk itself
    // goes on to the eighth light as for a program of eight: the ambient
    // entries after the lights a smaller program drops still count (the
    // renderers put them last).
    const uint32_t nLimit = std::min(m_nMaxLight, kLightSlots);
    uint32_t nLightsSeen = 0;
    // Fills the next slot and returns its number. It does not check for room, so both callers test
    // nSlots first. The first four bytes of the entry are sent as the light type, which ties this
    // code to the layout of S3DLightEntry.
    auto place = [&](const S3DLightEntry& e) {
        uint32_t nType;
        std::memcpy(&nType, &e, 4);
        types[nSlots] = int32_t(nType);
        DefaultShaderRGB(e.rgbColor, colors[nSlots]);
        brightness[nSlots] = e.rStrength;
        attenuation[nSlots] = e.rAttenuation;
        std::memcpy(positions[nSlots], e.vPosition, 12);
        const float x = e.vDirection[0], y = e.vDirection[1], z = e.vDirection[2];
        const float rLength = std::sqrt(x * x + y * y + z * z);
        // Directions are scaled to length 1, so (0, 3, 4) becomes (0, 0.6, 0.8). A zero vector, as
        // a light without direction may have, stays zero and avoids a division by zero.
        const float k = rLength > 0.0f ? 1.0f / rLength : 1.0f;
        directions[nSlots][0] = x * k;
        directions[nSlots][1] = y * k;
        directions[nSlots][2] = z * k;
        angles[nSlots] = e.rConeCosine;
        gradations[nSlots] = e.rConeFadeWidth;
        return int32_t(nSlots++);
    };
    for (uint32_t i = 0; pEntries != nullptr && i < nCount && nLightsSeen < kLightSlots; ++i) {
        const S3DLightEntry& e = pEntries[i];
        float c[3];
        DefaultShaderRGB(e.rgbColor, c);
        switch (e.nKind) {
            case s3dLightAmbient:
                // Ambient entries add up and are not capped: 0x404040 and 0x202020 together give
                // 96 / 255, about 0.376 per channel, and enough bright entries can pass 1.0.
                for (int k = 0; k < 3; ++k) {
                    ambient[k] += c[k];
                }
                break;
            case s3dLightAmbientMultiplier:
                for (int k = 0; k < 3; ++k) {
                    ambientMul[k] *= c[k];
                }
                break;
            case s3dLightDirectional:
            case s3dLightPoint:
            case s3dLightSpot:
                if (nSlots < nLimit) {
                    m_lightSlots[i] = place(e);
                }
                // A light beyond the limit is counted here too, though it gets no slot. With a
                // limit of 4 and six lights, entries 4 and 5 keep -1 while the walk still goes on
                // to the ambient entries behind them.
                ++nLightsSeen;
                break;
            default:
                break;
        }
    }
    // The count is taken before fog entries are placed. They sit in the slots behind the lights
    // and are not part of u_countLight: two lights and one fog entry give a count of 2, with the
    // fog in slot 2.
    const uint32_t nCounted = nSlots;
    for (uint32_t i = 0; pEntries != nullptr && i < nCount && nSlots < kLightSlots; ++i) {
        if (pEntries[i].nKind == s3dLightFog) {
            place(pEntries[i]);
        }
    }
    Uniform3f(uni_u_vLightAmbientColor, ambient[0], ambient[1], ambient[2]);
    Uniform3f(uni_u_vLightAmbientColorMul, ambientMul[0], ambientMul[1], ambientMul[2]);
    Uniform1i(uni_u_countLight, int32_t(nCounted));
    // The full kLightSlots are sent even if the program declares smaller arrays, because GL
    // ignores elements past the end of a uniform array.
    g_mglgl.glUniform1iv(m_nUniform[uni_u_typeLighting], kLightSlots, types);
    mglCheckGLCall("glUniform1iv(u_typeLighting)");
    g_mglgl.glUniform3fv(m_nUniform[uni_u_vLightColor], kLightSlots, &colors[0][0]);
    mglCheckGLCall("glUniform3fv(u_vLightColor)");
    g_mglgl.glUniform1fv(m_nUniform[uni_u_fpLightBrightness], kLightSlots, brightness);
    mglCheckGLCall("glUniform1fv(u_fpLightBrightness)");
    g_mglgl.glUniform1fv(m_nUniform[uni_u_fpLightAttenuationPower], kLightSlots, attenuation);
    mglCheckGLCall("glUniform1fv(u_fpLightAttenuationPower)");
    g_mglgl.glUniform3fv(m_nUniform[uni_u_vLightPosition], kLightSlots, &positions[0][0]);
    mglCheckGLCall("glUniform3fv(u_vLightPosition)");
    g_mglgl.glUniform3fv(m_nUniform[uni_u_vLightDirection], kLightSlots, &directions[0][0]);
    mglCheckGLCall("glUniform3fv(u_vLightDirection)");
    g_mglgl.glUniform1fv(m_nUniform[uni_u_fpLightAngle], kLightSlots, angles);
    mglCheckGLCall("glUniform1fv(u_fpLightAngle)");
    g_mglgl.glUniform1fv(m_nUniform[uni_u_fpLightGradation], kLightSlots, gradations);
    mglCheckGLCall("glUniform1fv(u_fpLightGradation)");

    // Shadow maps go with the lights that cast them.
    m_nShadowSlot[0] = m_nShadowSlot[1] = -1;
    // Forgetting first makes the -1 go out whatever was recorded. Since each SetLights turns both
    // shadow maps off and renews the slot map, SetShadowMap has to be called after it.
    Forget(uni_u_iEnableShadowmap);
    Forget(uni_u_iEnableShadowmap2);
    CachedInt(uni_u_iEnableShadowmap, -1);
    CachedInt(uni_u_iEnableShadowmap2, -1);
    MGLOpenGLContext* pContext = GetContext();
    // Without a context the unit count is 0, so the loop below skips both units and does not reach
    // the use of pContext.
    const int32_t nUnits = pContext != nullptr ? pContext->m_nTextureUnitCount : 0;
    for (uint32_t s = 0; s < 2; ++s) {
        const uint32_t nUnit = kDefaultShaderShadowUnit[s];
        if (int32_t(nUnit) >= nUnits) {
            continue;
        }
        g_mglgl.glActiveTexture(GL_TEXTURE0 + nUnit);
        mglCheckGLCall("glActiveTexture(GL_TEXTUREx)");
        g_mglgl.glBindTexture(GL_TEXTURE_2D, 0);
        mglCheckGLCall("glBindTexture(GL_TEXTURE_2D,0)");
        pContext->SetUnitTexture(nUnit, nullptr, 0);
    }
    // The active unit is put back to 0, where the material textures are bound. Units past 0 are
    // touched above only when there is more than one, so otherwise nothing needs restoring.
    if (nUnits > 1) {
        g_mglgl.glActiveTexture(GL_TEXTURE0);
        mglCheckGLCall("glActiveTexture(GL_TEXTURE0)");
    }
}

void MGLOpenGLDefaultShader::SetFog(bool bEnable, uint32_t rgbColor, float zNear, float zFar) {
    CachedBool(uni_u_bEnableFog, bEnable);
    CachedColor(uni_u_rgbFogColor, rgbColor);
    CachedFloat(uni_u_zFogNear, zNear);
    // The program receives the reciprocal of the range, not the range itself: near 10 and far 110
    // give 0.01. Equal planes give 0 instead of a division by zero.
    CachedFloat(uni_u_zFogDistance, zFar != zNear ? 1.0f / (zFar - zNear) : 0.0f);
}

// ---- shadow maps ---------------------------------------------------------------------

void MGLOpenGLDefaultShader::SetShadowMap(uint32_t nSlot, const float* pInverseCamera,
                                          uint32_t nLightEntry, MGLImageObject* pShadowImage,
                                          const MGLShadowMapParameters& params) {
    MGLOpenGLContext* pContext = GetContext();
    // When a requirement is missing the call returns without touching GL. The order of the tests
    // matters: the slot is checked against 2 before it indexes the unit table, and the entry is
    // checked against m_lightSlots before it is looked up further down.
    if (pContext == nullptr || pContext->m_bDepthTexture == 0 ||
        nLightEntry >= m_lightSlots.size() || pContext->m_nTextureUnitCount <= 1 ||
        nSlot >= m_nShadowMaps || nSlot >= 2 ||
        int32_t(kDefaultShaderShadowUnit[nSlot]) >= pContext->m_nTextureUnitCount) {
        return;
    }
    const uint32_t nUnit = kDefaultShaderShadowUnit[nSlot];
    const bool b2 = nSlot == 1;
    MGLRect rect{};
    MGLOpenGLTextureBuffer::GLResource* pTexture = nullptr;
    if (pShadowImage != nullptr) {
        pContext->m_nCommitTextureUnit = nUnit;
        pTexture = mglGetImageTextureResource(pContext, pShadowImage, &rect);
    }
    g_mglgl.glActiveTexture(GL_TEXTURE0 + nUnit);
    mglCheckGLCall("glActiveTexture(GL_TEXTUREx)");
    // A null image also ends up here, because pTexture then stays null. The code after this block
    // can therefore use pShadowImage without testing it again.
    if (pTexture == nullptr || pTexture->m_nTexture == 0) {
        g_mglgl.glBindTexture(GL_TEXTURE_2D, 0);
        mglCheckGLCall("glBindTexture(GL_TEXTURE_2D,0)");
        pContext->SetUnitTexture(nUnit, nullptr, 0);
        g_mglgl.glActiveTexture(GL_TEXTURE0);
        mglCheckGLCall("glActiveTexture(GL_TEXTURE0)");
        return;
    }
    g_mglgl.glBindTexture(GL_TEXTURE_2D, pTexture->m_nTexture);
    mglCheckGLCall("glBindTexture(GL_TEXTURE_2D)");
    pContext->SetUnitTexture(nUnit, pTexture, GL_TEXTURE_2D);
    g_mglgl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GLint(pTexture->m_nFilter));
    g_mglgl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GLint(pTexture->m_nFilter));
    g_mglgl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GLint(pTexture->m_nWrap));
    g_mglgl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GLint(pTexture->m_nWrap));
    mglCheckGLCall("glTexParameteri");

    // The slot is -1 when the light was dropped by the limit or the entry is not a placed light.
    // That is the same value SetLights sends to turn the map off, so no shadow is tied to a wrong
    // light.
    const int32_t nLightSlot = m_lightSlots[nLightEntry];
    m_nShadowSlot[nSlot] = nLightSlot;
    CachedInt(b2 ? uni_u_iEnableShadowmap2 : uni_u_iEnableShadowmap, nLightSlot);

    // Projection.
    const float W = float(pShadowImage->GetImageWidth()) * 0.5f;
    // W and H are half the image size in pixels, so dividing by them brings pixel distances from
    // the centre into GL's range of -1 to 1.
    const float H = float(pShadowImage->GetImageHeight()) * 0.5f;
    const float p = params.rPerspective, s = params.rScale, n = params.rNear, f = params.rFar;
    float proj[16] = {};
    // A nonzero perspective value selects a perspective projection, with the far plane set at
    // twice f. With n = 1 and f = 50, a point at z = 1 gets depth -1 and one at z = 100 gets depth
    // 1, after the division by w, which proj[14] sets to z.
    if (p != 0.0f) {
        proj[0] = s * p / W;
        proj[5] = -s * p / H;
        proj[10] = (2 * f + n) / (2 * f - n);
        proj[11] = -2.0f * (2 * f) * n / (2 * f - n);
        proj[14] = 1.0f;
    } else {
        // x from -W/s to W/s, y from -H/s to H/s, depth n to f (view space
        // looks along +z).
        proj[0] = s / W;
        proj[5] = s / H;
        // With n = 1 and f = 101 these two terms are 0.02 and -1.02, so z = 1 maps to -1 and z =
        // 101 maps to 1.
        proj[10] = 2.0f / (f - n);
        proj[11] = -(f + n) / (f - n);
        proj[15] = 1.0f;
    }
    UniformMatrix4(b2 ? uni_u_mat4PerspectiveShadowmap2 : uni_u_mat4PerspectiveShadowmap, proj);

    // Light view x inverse camera, second row negated.
    const float* R = params.matOrientation;
    const float* L = params.vLightPosition;
    float view[16] = {};
    // The last column is minus the rotated light position, so the light itself lands at the origin
    // of its own view.
    for (int r = 0; r < 3; ++r) {
        view[r * 4 + 0] = R[r * 3 + 0];
        view[r * 4 + 1] = R[r * 3 + 1];
        view[r * 4 + 2] = R[r * 3 + 2];
        view[r * 4 + 3] = -(R[r * 3 + 0] * L[0] + R[r * 3 + 1] * L[1] + R[r * 3 + 2] * L[2]);
    }
    view[15] = 1.0f;
    // Only the first three rows are read from pInverseCamera, so twelve floats are enough. The
    // last row is filled in as 0, 0, 0, 1.
    float inverse[16] = {};
    std::memcpy(inverse, pInverseCamera, 12 * sizeof(float));
    inverse[15] = 1.0f;
    float product[16] = {};
    // The inverse camera stands on the right and so acts first: a point goes from camera space to
    // world space, and from there into the light's view.
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            float sum = 0.0f;
            for (int k = 0; k < 4; ++k) {
                sum += view[r * 4 + k] * inverse[k * 4 + c];
            }
            product[r * 4 + c] = sum;
        }
    }
    for (int c = 0; c < 4; ++c) {
        product[4 + c] = -product[4 + c];
    }
    UniformMatrix4(b2 ? uni_u_mat4ModelViewShadowmap2 : uni_u_mat4ModelViewShadowmap, product);

    CachedInt(b2 ? uni_u_samplerShadowmap2 : uni_u_samplerShadowmap, int32_t(nUnit));
    // The texel step comes from the size of the stored texture, which need not be that of the
    // image used for the projection above. A width of 1024 gives 1 / 1024, and the floor of 1
    // prevents a division by zero.
    const float w = float(std::max(pTexture->m_infoStorage.width, 1));
    const float h = float(std::max(pTexture->m_infoStorage.height, 1));
    CachedVec2(b2 ? uni_u_vShadowmapUnit2 : uni_u_vShadowmapUnit, 1.0f / w, 1.0f / h);
    // The fixed gap is sent as 1 minus the precision, so 0.998 goes out as about 0.002. The
    // varying gap below is sent as given.
    CachedFloat(b2 ? uni_u_fpShadowmapFixErrorGap2 : uni_u_fpShadowmapFixErrorGap,
                1.0f - params.rErrorPrecision);
    CachedFloat(b2 ? uni_u_fpShadowmapVarErrorGap2 : uni_u_fpShadowmapVarErrorGap,
                params.rErrorSubPrecision);
    g_mglgl.glActiveTexture(GL_TEXTURE0);
    mglCheckGLCall("glActiveTexture(GL_TEXTURE0)");
}

// ---- effects and outlines ----------------------------------------------------------------

void MGLOpenGLDefaultShader::SetEffect(const S3DColorTransform* pEffect, uint32_t nTransparency) {
    // A null effect means the neutral one, multiplier white and adder black. The top bytes are
    // removed so that they cannot cause a needless resend.
    const uint32_t nMul = pEffect != nullptr ? pEffect->m_rgbMul & 0xFFFFFF : 0xFFFFFF;
    const uint32_t nAdd = pEffect != nullptr ? pEffect->m_rgbAdd & 0xFFFFFF : 0;
    // Multiplier, adder and transparency are compared one by one, so a change of transparency
    // alone sends a single float.
    if (!m_bEffectValid || nMul != m_nEffectMul) {
        float c[3] = {1, 1, 1};
        if (nMul != 0xFFFFFF) {
            DefaultShaderRGB(nMul, c);
        }
        Uniform3f(uni_u_vEffectMulColor, c[0], c[1], c[2]);
        m_nEffectMul = nMul;
    }
    if (!m_bEffectValid || nAdd != m_nEffectAdd) {
        float c[3];
        DefaultShaderRGB(nAdd, c);
        Uniform3f(uni_u_vEffectAddColor, c[0], c[1], c[2]);
        m_nEffectAdd = nAdd;
    }
    if (!m_bEffectValid || nTransparency != m_nEffectTransparency) {
        // Transparency runs from 0 for opaque to 256 for invisible: 64 gives 0.75 and 128 gives
        // 0.5. Larger values are caught first, because the unsigned subtraction would wrap round.
        const float rAlpha = nTransparency == 0     ? 1.0f
                             : nTransparency >= 256 ? 0.0f
                                                    : float(256 - nTransparency) / 256.0f;
        Uniform1f(uni_u_fpEffectAlpha, rAlpha);
        m_nEffectTransparency = nTransparency;
    }
    // This has to come last. Set any earlier, it would let the remaining comparisons trust fields
    // that are not yet known to match the program.
    m_bEffectValid = true;
}

void MGLOpenGLDefaultShader::SetOutline(float zView, bool bOn, const S3DColorTransform* pPaint,
                                        const S3DSurfaceAttribute* pSurface) {
    // Switching off restores only the normal direction and the offset. The effect colours stay as
    // last sent, so whatever is drawn next needs its own SetEffect call to lose the outline
    // colour.
    if (!bOn) {
        CachedFloat(uni_u_fpInverseNormal, 1.0f);
        CachedFloat(uni_u_fpBorderOffset, 0.0f);
        return;
    }
    uint32_t rgb = m_rgbOutline;
    float A = m_rOutlineWidth, B = m_rOutlineBase;
    // A flagged surface replaces the colour and both widths together, so its values are not mixed
    // with those of SetOutlineState.
    if (pSurface != nullptr && (pSurface->nExFlags & s3dSurfaceExBorderParam) != 0) {
        rgb = pSurface->rgbBorderColor;
        A = pSurface->rBorderThicknessA;
        B = pSurface->rBorderThicknessB;
    }
    const uint32_t nPaintMul = pPaint != nullptr ? pPaint->m_rgbMul : 0xFFFFFF;
    const uint32_t nPaintAdd = pPaint != nullptr ? pPaint->m_rgbAdd : 0;
    uint32_t nMul = 0, nAdd = 0;
    for (int shift = 0; shift < 24; shift += 8) {
        // Adding 1 lets the shift by 8 stand in for a division by 255 without losing full
        // brightness: 255 x 256 >> 8 is 255. An outline channel of 0x80 gives 255 x 129 >> 8 =
        // 128, and a channel of 0 gives 0. Each result fits in a byte, so channels cannot spill
        // into one another.
        const uint32_t o = ((rgb >> shift) & 0xFF) + 1;
        nMul |= ((((nPaintMul >> shift) & 0xFF) * o) >> 8) << shift;
        nAdd |= ((((nPaintAdd >> shift) & 0xFF) * o) >> 8) << shift;
    }
    S3DColorTransform effect;
    effect.m_rgbMul = nMul;
    effect.m_rgbAdd = nAdd;
    // The current transparency is passed on, so an outline fades together with the object it
    // surrounds.
    SetEffect(&effect, m_nEffectTransparency);
    CachedFloat(uni_u_fpInverseNormal, -1.0f);
    // A focal distance of 0 is replaced by 1 to avoid dividing by zero.
    const float d = m_rScreenDistance != 0.0f ? m_rScreenDistance : 1.0f;
    // A grows with depth, which keeps its width on screen about constant under perspective, while
    // B is a fixed amount. With A = 2, d = 500, zView = 1000 and B = 0.5 the offset is -4.5. Its
    // sign goes with the -1 sent as the inverse normal just above.
    CachedFloat(uni_u_fpBorderOffset, -(A / d * zView + B));
}

}  // namespace MirelGL
