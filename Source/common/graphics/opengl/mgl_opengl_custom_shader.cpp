// Custom shaders: typed uniforms declared by name, stored at any time, sent
// when changed; texture uniforms on sampler units of their own; and the
// mixed-ground shader with its definition record.
#include "common/graphics/opengl/mgl_opengl_custom_shader.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/image/mgl_image_object.h"
#include "common/graphics/opengl/mgl_opengl_context.h"
#include "common/graphics/opengl/mgl_opengl_shader_blocks.h"
#include "common/graphics/opengl/mgl_opengl_texture_buffer.h"

namespace MirelGL {

// Uniform values are kept in processor-side records and sent to GL when the shader is used.
// DeclareUniform finds the location in the linked program and makes the record, SetUniform stores
// into it and marks it, and BeginDrawing, reached through ResetVertexState, sends the marked
// records. m_bPending tells whether a record may be waiting, so an unchanged shader skips the
// loop. Declaring needs a linked program, which is why OnProgramReady runs after a successful
// build in MakeCustomShader or a successful LoadProgramBinary. MGLCustomShaderSources assembles
// the text that MakeCustomShader builds.
VSL_IMPLEMENT_DYNAMIC(MGLOpenGLCustomShader, "MGLOpenGLCustomShader", MGLOpenGLDefaultShader)
VSL_IMPLEMENT_DYNAMIC(MGLOpenGLMixedGroundShader, "MGLOpenGLMixedGroundShader",
                      MGLOpenGLCustomShader)

const char16_t g_wszMixedGroundShaderName[] = u"MIXED_GROUND";

namespace {

// Words of one element of each type as they are sent.
constexpr uint32_t kCustomShaderElementWords[s3dShaderTypeCount] = {1, 1, 2, 3, 4, 4, 9, 16, 0};

// Each 16-bit unit is cut to one char, which is exact for the ASCII names GLSL identifiers use.
// The pointer must not be null; DeclareUniform checks that first.
std::string CustomShaderNarrow(const char16_t* pwsz) {
    std::string text;
    for (; *pwsz != 0; ++pwsz) {
        text += char(*pwsz);
    }
    return text;
}

// Stores values into a record: the bytes compared and copied are the
// smaller of the declared size and the size of the given elements. True
// when the record changed (it is then marked modified).
bool CustomShaderStore(MGLOpenGLCustomShader::Uniform& u, const void* pValues, uint32_t nBytes) {
    // Giving fewer elements than declared updates only the front: one vec2 stored into an array of
    // three touches 8 of its 24 bytes, and the other two elements keep their values.
    const uint32_t n = std::min(u.value.GetBytes(), nBytes);
    // The comparison is by bytes, not by float value, so 0.0 replaced by -0.0 counts as a change.
    if (n == 0 || std::memcmp(u.value.GetData(), pValues, n) == 0) {
        return false;
    }
    std::memcpy(u.value.GetData(), pValues, n);
    u.bModified = 1;
    return true;
}

// A row-major n x n matrix as columns.
void CustomShaderTranspose(const float* pRows, float* pColumns, uint32_t n) {
    for (uint32_t r = 0; r < n; ++r) {
        for (uint32_t c = 0; c < n; ++c) {
            // With n = 3 the element at row 0, column 2 moves from index 2 to index 6. The two
            // arrays must not overlap, since inputs are still read after outputs are written.
            pColumns[c * n + r] = pRows[r * n + c];
        }
    }
}

}  // namespace

MGLOpenGLCustomShader::MGLOpenGLCustomShader(S3DRenderDevice* pDevice)
    : MGLOpenGLDefaultShader(pDevice) {}

MGLOpenGLCustomShader::~MGLOpenGLCustomShader() = default;

const MGLOpenGLCustomShader::Uniform* MGLOpenGLCustomShader::GetUniform(uint32_t nIndex) const {
    return nIndex < m_uniforms.GetLength() ? m_uniforms[nIndex]->m_value : nullptr;
}

int MGLOpenGLCustomShader::DeclareUniform(const char16_t* pwszName, uint32_t nType,
                                          uint32_t nCount) {
    if (pwszName == nullptr) {
        return 1;
    }
    // A known name succeeds before type and count are looked at, so declaring it again with
    // another type leaves the first record as it was.
    if (m_uniforms.FindIndex(pwszName) >= 0) {
        return 0;
    }
    if (nType >= s3dShaderTypeCount || nCount == 0 || m_nProgram == 0) {
        return 1;
    }
    // Samplers take slots of the 16-entry unit table; a declaration that
    // would run past it is refused rather than given units past the table.
    if (nType == s3dShaderTexture && nCount > kCustomShaderSamplerSlots - m_nSamplerSlots) {
        return 1;
    }
    const GLint nLocation =
        g_mglgl.glGetUniformLocation(m_nProgram, CustomShaderNarrow(pwszName).c_str());
    mglCheckGLCall("glGetUniformLocation");
    // GL reports -1 for a name that is not an active uniform, which includes one that the source
    // declares but the linked program does not use.
    if (nLocation < 0) {
        return 1;
    }
    auto* pUniform = new Uniform;
    if (!pUniform->value.Allocate(nType, nCount)) {
        delete pUniform;
        return 1;
    }
    pUniform->nLocation = nLocation;
    // Starting as modified makes the first BeginDrawing send the record even if nothing was
    // stored; a sampler thus gets its own unit number instead of GL's initial 0.
    pUniform->bModified = 1;
    if (nType == s3dShaderTexture) {
        // An array of samplers takes consecutive slots. After a texture uniform of 3 elements the
        // next one starts at slot 3, which the unit table maps to unit 6.
        pUniform->nFirstSlot = m_nSamplerSlots;
        m_nSamplerSlots += nCount;
    }
    if (m_uniforms.SetAt(pwszName, pUniform) < 0) {
        return 1;
    }
    m_bPending = 1;
    return 0;
}

int MGLOpenGLCustomShader::FindUniform(const char16_t* pwszName) {
    const int32_t i = pwszName != nullptr ? m_uniforms.FindIndex(pwszName) : -1;
    // The length stands for an unknown or null name. SetUniform refuses it as out of range, so a
    // caller may pass the result on unchecked.
    return i >= 0 ? i : int(m_uniforms.GetLength());
}

int MGLOpenGLCustomShader::SetUniform(int nIndex, uint32_t nType, const void* pValues,
                                      uint32_t nCount) {
    if (nIndex < 0 || uint32_t(nIndex) >= m_uniforms.GetLength() || nType >= s3dShaderTypeCount ||
        pValues == nullptr) {
        return 1;
    }
    Uniform& u = *m_uniforms[uint32_t(nIndex)]->m_value;
    // The type must match the declared one exactly, but a smaller count is accepted.
    if (u.value.GetType() != nType || nCount > u.value.GetCount()) {
        return 1;
    }
    // Sending at once settles this record only. Others may still be waiting, so the flag goes back
    // to its earlier value rather than to 0.
    const uint8_t bPendingBefore = m_bPending;
    if (nType == s3dShaderTexture) {
        // An image is resent every time: its texture may have changed
        // behind the same pointer.
        std::memcpy(u.value.GetData(), pValues, size_t(nCount) * sizeof(void*));
        u.bModified = 1;
        m_bPending = 1;
    } else if (CustomShaderStore(u, pValues, nCount * kS3DShaderValueBytes[nType])) {
        m_bPending = 1;
    }
    MGLOpenGLContext* pContext = GetContext();
    // glUniform calls act on the program in use in the calling thread's context, so in any other
    // case the value waits for BeginDrawing. The test also picks up a record left modified by an
    // earlier call, even when the new value is equal.
    if (u.bModified != 0 && pContext != nullptr && pContext->m_pCurrentProgram == this &&
        pContext->IsCurrent()) {
        if (SendUniform(u)) {
            m_bPending = bPendingBefore;
        }
    }
    return 0;
}

void MGLOpenGLCustomShader::BindSamplerUnit(uint32_t nUnit, MGLImageObject* pImage) {
    // This moves the active unit and does not restore it; SendUniform selects unit 0 again after
    // its last sampler.
    g_mglgl.glActiveTexture(GL_TEXTURE0 + nUnit);
    mglCheckGLCall("glActiveTexture(GL_TEXTUREx)");
    MGLOpenGLContext* pContext = GetContext();
    if (pImage == nullptr || pContext == nullptr) {
        return;
    }
    MGLOpenGLTextureBuffer::GLResource* pResource;
    {
        // An upload of a changed image happens on the unit it is bound to.
        const uint32_t nCommit = pContext->m_nCommitTextureUnit;
        pContext->m_nCommitTextureUnit = nUnit;
        MGLRect rect{};
        pResource = mglGetImageTextureResource(pContext, pImage, &rect);
        pContext->m_nCommitTextureUnit = nCommit;
    }
    if (pResource == nullptr || pResource->m_nTexture == 0) {
        return;
    }
    g_mglgl.glEnable(pResource->m_nTarget);
    mglCheckGLCall("glEnable(GL_TEXTURE_2D)");
    g_mglgl.glBindTexture(pResource->m_nTarget, pResource->m_nTexture);
    mglCheckGLCall("glBindTexture(GL_TEXTURE_2D)");
    // ReleaseVertexState relies on this record to learn which target to unbind on the unit.
    pContext->SetUnitTexture(nUnit, pResource, pResource->m_nTarget);
}

// The program must be the one in use. The whole declared array is sent, not just the elements
// stored last: after one element is set in an array of four, all four go out.
bool MGLOpenGLCustomShader::SendUniform(Uniform& u) {
    const GLint L = u.nLocation;
    const uint32_t nType = u.value.GetType();
    const GLsizei nCount = GLsizei(u.value.GetCount());
    // Both pointers view the same storage; the declared type decides which of them is read.
    const auto* f = static_cast<const float*>(u.value.GetData());
    const auto* n = static_cast<const GLint*>(u.value.GetData());
    switch (nType) {
        case s3dShaderInt:
            if (nCount == 1) {
                g_mglgl.glUniform1i(L, n[0]);
                mglCheckGLCall("glUniform1i");
            } else {
                g_mglgl.glUniform1iv(L, nCount, n);
                mglCheckGLCall("glUniform1iv");
            }
            break;
        case s3dShaderFloat:
            if (nCount == 1) {
                g_mglgl.glUniform1f(L, f[0]);
                mglCheckGLCall("glUniform1f");
            } else {
                g_mglgl.glUniform1fv(L, nCount, f);
                mglCheckGLCall("glUniform1fv");
            }
            break;
        case s3dShaderVec2:
            if (nCount == 1) {
                g_mglgl.glUniform2f(L, f[0], f[1]);
                mglCheckGLCall("glUniform2f");
            } else {
                g_mglgl.glUniform2fv(L, nCount, f);
                mglCheckGLCall("glUniform2fv");
            }
            break;
        case s3dShaderVec3:
            if (nCount == 1) {
                g_mglgl.glUniform3f(L, f[0], f[1], f[2]);
                mglCheckGLCall("glUniform3f");
            } else {
                g_mglgl.glUniform3fv(L, nCount, f);
                mglCheckGLCall("glUniform3fv");
            }
            break;
        case s3dShaderVec4:
            if (nCount == 1) {
                g_mglgl.glUniform4f(L, f[0], f[1], f[2], f[3]);
                mglCheckGLCall("glUniform4f");
            } else {
                g_mglgl.glUniform4fv(L, nCount, f);
                mglCheckGLCall("glUniform4fv");
            }
            break;
        case s3dShaderMat2:
        case s3dShaderMat3:
        case s3dShaderMat4: {
            const uint32_t nSide = nType == s3dShaderMat2 ? 2 : nType == s3dShaderMat3 ? 3 : 4;
            const uint32_t nWords = kCustomShaderElementWords[nType];
            // The scratch buffer is a member so that its storage is reused between sends. Two 3 x
            // 3 matrices need 18 floats here.
            m_transposeWork.resize(size_t(nCount) * nWords);
            for (GLsizei i = 0; i < nCount; ++i) {
                CustomShaderTranspose(f + size_t(i) * nWords,
                                      m_transposeWork.data() + size_t(i) * nWords, nSide);
            }
            if (nType == s3dShaderMat2) {
                // The transpose argument is GL_FALSE because the work buffer already holds
                // columns.
                g_mglgl.glUniformMatrix2fv(L, nCount, GL_FALSE, m_transposeWork.data());
                mglCheckGLCall("glUniformMatrix2fv");
            } else if (nType == s3dShaderMat3) {
                g_mglgl.glUniformMatrix3fv(L, nCount, GL_FALSE, m_transposeWork.data());
                mglCheckGLCall("glUniformMatrix3fv");
            } else {
                g_mglgl.glUniformMatrix4fv(L, nCount, GL_FALSE, m_transposeWork.data());
                mglCheckGLCall("glUniformMatrix4fv");
            }
            break;
        }
        case s3dShaderTexture: {
            auto* const* ppImages = static_cast<MGLImageObject* const*>(u.value.GetData());
            if (nCount == 1) {
                const uint32_t nUnit = SamplerUnit(u.nFirstSlot);
                // A sampler uniform takes the number of a texture unit, not a texture name.
                g_mglgl.glUniform1i(L, GLint(nUnit));
                mglCheckGLCall("glUniform1i");
                BindSamplerUnit(nUnit, ppImages[0]);
            } else {
                // The slot limit checked in DeclareUniform keeps nCount within this array.
                GLint units[kCustomShaderSamplerSlots];
                for (GLsizei i = 0; i < nCount; ++i) {
                    units[i] = GLint(SamplerUnit(u.nFirstSlot + uint32_t(i)));
                    BindSamplerUnit(uint32_t(units[i]), ppImages[i]);
                }
                g_mglgl.glUniform1iv(L, nCount, units);
                mglCheckGLCall("glUniform1iv");
            }
            g_mglgl.glActiveTexture(GL_TEXTURE0);
            mglCheckGLCall("glActiveTexture(GL_TEXTURE0)");
            break;
        }
        default:
            // Returning here skips the clearing below, so the record stays marked as modified.
            return false;
    }
    u.bModified = 0;
    return true;
}

void MGLOpenGLCustomShader::BeginDrawing() {
    if (m_bPending == 0) {
        return;
    }
    for (uint32_t i = 0; i < m_uniforms.GetLength(); ++i) {
        Uniform& u = *m_uniforms[i]->m_value;
        if (u.bModified != 0) {
            SendUniform(u);
        }
    }
    m_bPending = 0;
}

int MGLOpenGLCustomShader::LoadProgramBinary(S3DShaderBinary* pBinary,
                                             MGLShaderBuildListener* pListener) {
    const int nResult = MGLOpenGLDefaultShader::LoadProgramBinary(pBinary, pListener);
    // Only a loaded program can answer the location queries that declarations make, so a failed
    // load announces nothing.
    if (nResult == 0) {
        OnProgramReady();
    }
    return nResult;
}

void MGLOpenGLCustomShader::ResetVertexState() {
    MGLOpenGLDefaultShader::ResetVertexState();
    BeginDrawing();
}

void MGLOpenGLCustomShader::ReleaseVertexState() {
    MGLOpenGLDefaultShader::ReleaseVertexState();
    // Without samplers the active texture unit is left untouched.
    if (m_nSamplerSlots == 0) {
        return;
    }
    MGLOpenGLContext* pContext = GetContext();
    for (uint32_t k = 0; k < m_nSamplerSlots; ++k) {
        const uint32_t nUnit = SamplerUnit(k);
        g_mglgl.glActiveTexture(GL_TEXTURE0 + nUnit);
        mglCheckGLCall("glActiveTexture(GL_TEXTUREx)");
        uint32_t nTarget = 0;
        // The target comes from the context's record, since a unit may hold a texture of a target
        // other than GL_TEXTURE_2D. Units with no recorded texture are skipped.
        if (pContext != nullptr && pContext->GetUnitTextureTarget(nUnit, &nTarget)) {
            g_mglgl.glBindTexture(nTarget, 0);
            mglCheckGLCall("glBindTexture(GL_TEXTURE_2D)");
            pContext->SetUnitTexture(nUnit, nullptr, GL_TEXTURE_2D);
        }
    }
    g_mglgl.glActiveTexture(GL_TEXTURE0);
    mglCheckGLCall("glActiveTexture(GL_TEXTURE0)");
}

// ---- mixed ground ------------------------------------------------------------------

MGLOpenGLMixedGroundShader::MGLOpenGLMixedGroundShader(S3DRenderDevice* pDevice)
    : MGLOpenGLCustomShader(pDevice) {}

void MGLOpenGLMixedGroundShader::OnProgramReady() {
    DeclareUniform(u"u_samplerMix", s3dShaderTexture, 1);
    DeclareUniform(u"u_samplerGround", s3dShaderTexture, 1);
    DeclareUniform(u"u_vMixDensity", s3dShaderVec2, 1);
    // The indices are looked up only after all three declarations, so they refer to the finished
    // table. A name the program lacks yields the table's length, and its setter then returns 1.
    m_nMixIndex = FindUniform(u"u_samplerMix");
    m_nGroundIndex = FindUniform(u"u_samplerGround");
    m_nDensityIndex = FindUniform(u"u_vMixDensity");
}

int MGLOpenGLMixedGroundShader::SetGroundTexture(MGLImageObject* pImage) {
    // SetUniform copies the pointer, not the image, so the image must still exist when the uniform
    // is sent. Until OnProgramReady has run the index is -1 and the call returns 1.
    return SetUniform(m_nGroundIndex, s3dShaderTexture, &pImage, 1);
}

int MGLOpenGLMixedGroundShader::SetMixTexture(MGLImageObject* pImage) {
    return SetUniform(m_nMixIndex, s3dShaderTexture, &pImage, 1);
}

int MGLOpenGLMixedGroundShader::SetMixDensity(float x, float y) {
    const float v[2] = {x, y};
    // The pair travels as one vec2; storing the same density again does not mark it as modified.
    return SetUniform(m_nDensityIndex, s3dShaderVec2, v, 1);
}

void mglInitMixedGroundDefinition(MGL_CUSTOM_SHADER_DEFINITION* pDefinition) {
    std::memset(pDefinition, 0, sizeof *pDefinition);
    MGLOpenGLDefaultShader::FillDefaultFeatureSwitches(pDefinition->nWord);
    // The bit is added to the default feature word, so this must follow the call that fills it in.
    pDefinition->nWord[3] |= kShaderFeatureTexture3D;
    pDefinition->nWord[0] = 1;
    // 0 is the per-vertex kind, which mglCustomShaderSwitches turns into the Gouraud program.
    pDefinition->nWord[1] = 0;
    pDefinition->nWord[2] = 2;
    pDefinition->nWord[4] = 4;
    pDefinition->nWord[5] = 0;
    // An empty first line keeps the default vertex main; the block named below takes the place of
    // the fragment main.
    pDefinition->first = SHADER_SOURCE_LINE{nullptr, nullptr, 0};
    pDefinition->second = mglShaderBlockLine(CustomShaderBlock::kMixedGround);
}

// ---- sources ------------------------------------------------------------------------

MGL_SHADER_SWITCHES mglCustomShaderSwitches(const MGL_CUSTOM_SHADER_DEFINITION& def,
                                            uint32_t nOption) {
    MGL_SHADER_SWITCHES sw;
    switch (def.nWord[1]) {
        case kCustomShaderKindUnlit:
            sw.nProgram = kDefaultProgramUnlit;
            break;
        case kCustomShaderKindPerPixel:
            sw.nProgram = kDefaultProgramPhong;
            break;
        default:
            // Takes the per-vertex kind and every value that is not listed above.
            sw.nProgram = kDefaultProgramGouraud;
            break;
    }
    sw.nFeatures = def.nWord[3];
    // Limits above the supported range are cut down rather than refused: a request for 40 bones
    // becomes 16, and 12 lights become 8.
    sw.nMaxBone = std::min(def.nWord[5], 16u);
    sw.nMaxLight = std::min(def.nWord[6], 8u);
    sw.nShadowMaps = std::min(def.nWord[7], 2u);
    // The low four bits can hold up to 15, so an option word of 0x1F first gives 15 and then 6.
    sw.nRenderTargets = std::min(nOption & kCustomShaderOptionTargets, 6u);
    return sw;
}

MGLCustomShaderSources::MGLCustomShaderSources(const MGL_CUSTOM_SHADER_DEFINITION& def,
                                               uint32_t nOption, uint32_t nMaxInputs)
    : m_switches(mglCustomShaderSwitches(def, nOption)) {
    // A limit of 0 means unknown and leaves the switches unfitted. The last argument is false
    // because custom shaders have no geometry stage.
    if (nMaxInputs != 0) {
        m_switches = mglFitShaderSwitches(m_switches, nMaxInputs, false);
    }
    auto empty = [](const SHADER_SOURCE_LINE& line) {
        // A line that names a packed block counts as filled whatever its text is.
        return line.pBlock == nullptr && (line.pszText == nullptr || line.pszText[0] == 0);
    };
    for (uint32_t nStage : {kShaderStageVertex, kShaderStageFragment}) {
        m_preamble[nStage] = mglMakeShaderPreamble(m_switches, nStage);
        // The line points into the string held in m_preamble, so that string must stay unchanged
        // for as long as the lines are used.
        m_lines[nStage].push_back(SHADER_SOURCE_LINE{m_preamble[nStage].c_str(), nullptr, 0});
    }
    const bool bVertexMain = !empty(def.first);
    // The default main is left out when the definition brings its own, because a stage with two
    // definitions of main does not compile.
    mglAppendDefaultShaderBlocks(m_switches, kShaderStageVertex, !bVertexMain,
                                 m_lines[kShaderStageVertex]);
    if (bVertexMain) {
        m_lines[kShaderStageVertex].push_back(def.first);
    }
    const bool bFragmentMain = !empty(def.second);
    mglAppendDefaultShaderBlocks(m_switches, kShaderStageFragment, !bFragmentMain,
                                 m_lines[kShaderStageFragment]);
    if (bFragmentMain) {
        // The library goes ahead of the definition's main because GLSL needs functions declared
        // before they are called. With the default main it is not added at all.
        m_lines[kShaderStageFragment].push_back(mglShaderBlockLine(CustomShaderBlock::kLibrary));
        m_lines[kShaderStageFragment].push_back(def.second);
    }
}

std::string MGLCustomShaderSources::Text(uint32_t nStage) const {
    return mglJoinShaderSource(m_lines[nStage].data(), Count(nStage));
}

// ---- the context's custom-shader operations -----------------------------------------

int MGLOpenGLContext::MakeCustomShader(S3DCustomShader* pShader, const void* pDefinition,
                                       uint32_t nOption) {
    if (pShader == nullptr || pDefinition == nullptr) {
        return 1;
    }
    const auto& def = *static_cast<const MGL_CUSTOM_SHADER_DEFINITION*>(pDefinition);
    // The program must fit the driver's vertex inputs.
    GLint nMaxInputs = 0;
    g_mglgl.glGetIntegerv(GL_MAX_VERTEX_ATTRIBS, &nMaxInputs);
    mglCheckGLCall("glGetIntegerv(GL_MAX_VERTEX_ATTRIBS)");
    // If the query leaves 0 or gives a negative number, 0 is passed and no fitting takes place.
    MGLCustomShaderSources sources(def, nOption, uint32_t(std::max(nMaxInputs, 0)));
    auto* pDefault = static_cast<MGLOpenGLDefaultShader*>(
        pShader->DynamicCast(&MGLOpenGLDefaultShader::m_RuntimeClass));
    // The build parameters are taken from the fitted switches, so they agree with the sources
    // about to be built. A shader of another class skips this step.
    if (pDefault != nullptr) {
        const MGL_SHADER_SWITCHES& sw = sources.Switches();
        pDefault->SetBuildParameters(sw.nMaxLight, sw.nMaxBone, sw.nShadowMaps, sw.bMorphing,
                                     sw.bInstancing, sw.bVertexTexture);
    }
    const int nResult = pShader->BuildProgram(
        sources.Lines(kShaderStageVertex), sources.Count(kShaderStageVertex), nullptr, 0,
        sources.Lines(kShaderStageFragment), sources.Count(kShaderStageFragment), nullptr);
    // A failed build returns its code before any name is resolved or any uniform declared.
    if (nResult != 0) {
        return nResult;
    }
    if (pDefault != nullptr) {
        pDefault->ResolveNames();
    }
    if (auto* pCustom = static_cast<MGLOpenGLCustomShader*>(
            pShader->DynamicCast(&MGLOpenGLCustomShader::m_RuntimeClass))) {
        // Comes after ResolveNames, and is called here because a build from sources does not pass
        // through LoadProgramBinary, which makes this call for loaded programs.
        pCustom->OnProgramReady();
    }
    return 0;
}

int MGLOpenGLContext::LoadCustomShader(S3DCustomShader* pShader, S3DShaderBinary* pBinary,
                                       uint32_t /*nOption*/) {
    // No OnProgramReady call is needed here, since the custom shader's own LoadProgramBinary makes
    // it.
    return pShader != nullptr ? pShader->LoadProgramBinary(pBinary, nullptr) : 1;
}

int MGLOpenGLContext::StoreCustomShader(S3DShaderBinary* pBinary, S3DCustomShader* pShader) {
    return pShader != nullptr ? pShader->StoreProgramBinary(pBinary) : 1;
}

}  // namespace MirelGL
