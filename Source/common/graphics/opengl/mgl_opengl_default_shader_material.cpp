// The default program's material binding: material uniforms, culling,
// depth, blending, and the textures of a material on their units.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/image/mgl_image_object.h"
#include "common/graphics/opengl/mgl_opengl_context.h"
#include "common/graphics/opengl/mgl_opengl_default_shader.h"

namespace MirelGL {

namespace {

// Scale, base and sampler uniforms of each kind (environment and refraction
// choose their sampler by target).
struct MaterialKindUniforms {
    uint32_t nSampler, nScale, nBase;
};
// BindTextureKind and SetKindOff index this table directly with nKind, so the rows must stay in
// the order of the shaderTexture kind values. Environment and refraction share one scale and one
// base uniform.
const MaterialKindUniforms kMaterialKindUniforms[shaderTextureKinds] = {
    {uni_u_samplerMaterialTexture, uni_u_vMaterialTextureScale, uni_u_vMaterialTextureBase},
    {uni_u_samplerEnvironmentMapping, uni_u_vEnvMapingTextureScale, uni_u_vEnvMapingTextureBase},
    {uni_u_samplerEnvironmentMapping, uni_u_vEnvMapingTextureScale, uni_u_vEnvMapingTextureBase},
    {uni_u_samplerLuminousTexture, uni_u_vLuminousTextureScale, uni_u_vLuminousTextureBase},
    {uni_u_samplerAlphaMapping, uni_u_vAlphaMapingTextureScale, uni_u_vAlphaMapingTextureBase},
    {uni_u_samplerNormalTexture, uni_u_vNormalTextureScale, uni_u_vNormalTextureBase},
    {uni_u_samplerHeightTexture, uni_u_vHeightTextureScale, uni_u_vHeightTextureBase},
    {uni_u_samplerSpecularTexture, uni_u_vSpecularTextureScale, uni_u_vSpecularTextureBase},
    {uni_u_samplerVertex, uni_u_vVertexTextureScale, uni_u_vVertexTextureScale},
};

// The slot of a texture type on a side, or -1.
int32_t MaterialSlotOf(const S3DMaterial::Side& side, uint32_t nType) {
    // The first slot that matches wins when a type occurs twice. Only the bits under
    // s3dTextureTypeMask are compared, so other flags in the same word do not hide a slot, and a
    // slot with a type but no image counts as empty.
    for (uint32_t i = 0; i < S3DMaterial::kTextureSlots; ++i) {
        if (side.pTexture[i] != nullptr && (side.nTextureFlags[i] & s3dTextureTypeMask) == nType) {
            return int32_t(i);
        }
    }
    return -1;
}

// Tells BindMaterial whether a side still holds what was last sent, even if it was edited in place
// at the same address. Images are compared by pointer, so new pixels in the same image are no
// difference here. A NaN in the application or parameter arrays compares unequal and forces a full
// bind.
bool MaterialSideEqual(const MGLOpenGLDefaultShader::CachedSide& a, const S3DMaterial::Side& b) {
    if (!(a.attribute == b.attribute)) {
        return false;
    }
    for (uint32_t i = 0; i < S3DMaterial::kTextureSlots; ++i) {
        if (a.pTexture[i] != b.pTexture[i] || a.nTextureFlags[i] != b.nTextureFlags[i] ||
            a.rApplication[i] != b.rApplication[i] || a.rParameter[i] != b.rParameter[i]) {
            return false;
        }
    }
    return true;
}

// Takes the snapshot that MaterialSideEqual later compares against. The two must cover the same
// fields: one that is compared but not copied would make the cache miss, and one that is in
// neither would let an edit go unnoticed.
void MaterialSideCopy(MGLOpenGLDefaultShader::CachedSide& a, const S3DMaterial::Side& b) {
    a.attribute = b.attribute;
    for (uint32_t i = 0; i < S3DMaterial::kTextureSlots; ++i) {
        a.pTexture[i] = b.pTexture[i];
        a.nTextureFlags[i] = b.nTextureFlags[i];
        a.rApplication[i] = b.rApplication[i];
        a.rParameter[i] = b.rParameter[i];
    }
}

}  // namespace

// ---- raster state ---------------------------------------------------------------------

void MGLOpenGLDefaultShader::ApplyFaces(bool bBackSide, uint64_t nFlags) {
    // Face mode 0 lets the material decide: the back pass culls front faces whatever the flags
    // say, and the front pass culls back faces only for single-sided surfaces. The other modes
    // override both the pass and the material.
    uint8_t nCull;  // 1 both sides, 2 cull back, 3 cull front
    switch (m_nFaceMode) {
        case 0:
            nCull = bBackSide ? 3 : (nFlags & s3dSurfaceSingleSide) != 0 ? 2 : 1;
            break;
        case 3:
            nCull = 1;
            break;
        case 1:
            nCull = 2;
            break;
        default:
            nCull = 3;
            break;
    }
    // This must come before the early return below. The uniform and the context's cull mode are
    // tracked separately, so the context may already have the right mode while the uniform still
    // holds another value.
    CachedBool(uni_u_bMaterialDoubleSide, nCull == 1);
    MGLOpenGLContext* pContext = GetContext();
    if (pContext != nullptr && pContext->m_nCullMode == nCull) {
        return;
    }
    if (nCull == 1) {
        g_mglgl.glDisable(GL_CULL_FACE);
        mglCheckGLCall("glDisable(GL_CULL_FACE)");
    } else {
        // A recorded mode of 2 or 3 means culling is already enabled, so going from one to the
        // other needs only a new glCullFace. Without a context nothing is known and the enable is
        // issued each time.
        if (pContext == nullptr || pContext->m_nCullMode <= 1) {
            g_mglgl.glEnable(GL_CULL_FACE);
            mglCheckGLCall("glEnable(GL_CULL_FACE)");
        }
        g_mglgl.glCullFace(nCull == 2 ? GL_BACK : GL_FRONT);
        mglCheckGLCall("glCullFace");
    }
    if (pContext != nullptr) {
        pContext->m_nCullMode = nCull;
    }
}

// Turns the depth mode into one of four states and touches OpenGL only when the context records a
// different one. In mode 0 the material decides: no Z buffer wins over no writing, and
// m_bProtectDepth suppresses writes even if the material would allow them.
void MGLOpenGLDefaultShader::ApplyDepth(uint64_t nFlags) {
    uint32_t nDepth;  // 1 off, 2 LEQUAL and writes, 3 LEQUAL only, 4 GREATER only
    switch (m_nDepthMode) {
        case 0:
            nDepth = (nFlags & s3dSurfaceNoZBuffer) != 0                             ? 1
                     : ((nFlags & s3dSurfaceNoWriteZBuffer) != 0 || m_bProtectDepth) ? 3
                                                                                     : 2;
            break;
        case 1:
            nDepth = 2;
            break;
        case 2:
            nDepth = 3;
            break;
        case 3:
            nDepth = 4;
            break;
        default:
            nDepth = 1;
            break;
    }
    MGLOpenGLContext* pContext = GetContext();
    if (pContext != nullptr && pContext->m_nDepthMode == nDepth) {
        return;
    }
    if (nDepth == 1) {
        g_mglgl.glDisable(GL_DEPTH_TEST);
        mglCheckGLCall("glDisable(GL_DEPTH_TEST)");
        g_mglgl.glDepthMask(GL_FALSE);
        mglCheckGLCall("glDepthMask(GL_FALSE)");
    } else {
        // The test, function and mask are set together because the previous state may be any of
        // the other three. Coming from state 1, for example, both the test and the writes were
        // off.
        g_mglgl.glEnable(GL_DEPTH_TEST);
        mglCheckGLCall("glEnable(GL_DEPTH_TEST)");
        g_mglgl.glDepthFunc(nDepth == 4 ? GL_GREATER : GL_LEQUAL);
        mglCheckGLCall("glDepthFunc");
        g_mglgl.glDepthMask(nDepth == 2 ? GL_TRUE : GL_FALSE);
        mglCheckGLCall("glDepthMask");
    }
    if (pContext != nullptr) {
        pContext->m_nDepthMode = nDepth;
    }
}

// Blending stays enabled and only the factors change: mode 1 replaces the target (ONE, ZERO), mode
// 2 lays over it (ONE, ONE_MINUS_SRC_ALPHA), mode 3 adds (ONE, ONE). The source factor is ONE in
// each, so mode 2 needs colours already multiplied by their alpha.
void MGLOpenGLDefaultShader::ApplyBlend(uint32_t nMode) {
    MGLOpenGLContext* pContext = GetContext();
    if (pContext != nullptr && pContext->m_nBlendMode == nMode) {
        return;
    }
    g_mglgl.glBlendFunc(GL_ONE, nMode == 3   ? GL_ONE
                                : nMode == 2 ? GL_ONE_MINUS_SRC_ALPHA
                                             : GL_ZERO);
    mglCheckGLCall("glBlendFunc");
    if (pContext != nullptr) {
        pContext->m_nBlendMode = uint8_t(nMode);
    }
}

// ---- textures -----------------------------------------------------------------------------

void MGLOpenGLDefaultShader::ApplyTextureFilter(bool bSmooth, bool bMipmapped, bool bTiling,
                                                GLenum nTarget) {
    // The parameters go to the texture bound to nTarget on the active unit, so the caller must
    // activate and bind first. Mipmaps are used only for a smoothed texture that has them: a
    // mipmap filter on a texture without its levels leaves it incomplete in OpenGL.
    const GLint nMin = !bSmooth ? GL_NEAREST : bMipmapped ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR;
    const GLint nMag = bSmooth ? GL_LINEAR : GL_NEAREST;
    const GLint nWrap = bTiling ? GL_REPEAT : GL_CLAMP_TO_EDGE;
    g_mglgl.glTexParameteri(nTarget, GL_TEXTURE_MIN_FILTER, nMin);
    g_mglgl.glTexParameteri(nTarget, GL_TEXTURE_MAG_FILTER, nMag);
    g_mglgl.glTexParameteri(nTarget, GL_TEXTURE_WRAP_S, nWrap);
    g_mglgl.glTexParameteri(nTarget, GL_TEXTURE_WRAP_T, nWrap);
    mglCheckGLCall("glTexParameteri");
}

// Takes a kind's texture off its unit and clears the record, then frees nUnit if it holds a
// texture of another target. Unit 0 is the active unit again on return, as the other methods here
// expect.
void MGLOpenGLDefaultShader::UnbindTextureRecord(TextureBinding& b, uint32_t nUnit) {
    MGLOpenGLContext* pContext = GetContext();
    bool bActivated = false;
    // Only a unit at or above nUnit is cleared. BindMaterialTextures hands out units in sequence,
    // so a lower one may already carry the texture of a kind bound earlier in the same pass.
    if (b.nUnit >= 0 && uint32_t(b.nUnit) >= nUnit) {
        g_mglgl.glActiveTexture(GL_TEXTURE0 + GLenum(b.nUnit));
        mglCheckGLCall("glActiveTexture(GL_TEXTUREx)");
        g_mglgl.glBindTexture(b.nTarget, 0);
        mglCheckGLCall("glBindTexture(0)");
        if (pContext != nullptr) {
            pContext->SetUnitTexture(uint32_t(b.nUnit), nullptr, 0);
        }
        // Remembers whether the active unit was moved away from 0. If the record sat on unit 0, no
        // call is needed to go back.
        bActivated = b.nUnit != 0;
        b.nUnit = -1;
        b.nTexture = 0;
    }
    uint32_t nOther = 0;
    if (pContext != nullptr && pContext->GetUnitTextureTarget(nUnit, &nOther) &&
        nOther != b.nTarget) {
        g_mglgl.glActiveTexture(GL_TEXTURE0 + nUnit);
        mglCheckGLCall("glActiveTexture(GL_TEXTUREx)");
        g_mglgl.glBindTexture(nOther, 0);
        mglCheckGLCall("glBindTexture(0)");
        pContext->SetUnitTexture(nUnit, nullptr, 0);
        bActivated = bActivated || nUnit != 0;
    }
    if (bActivated) {
        g_mglgl.glActiveTexture(GL_TEXTURE0);
        mglCheckGLCall("glActiveTexture(GL_TEXTURE0)");
    }
    // With no image and a unit of -1, the next BindTextureKind that finds this kind off takes its
    // short path and only sets uniforms. A base of -1 marks the base as not sent.
    b.pImage = nullptr;
    b.baseSent[0] = b.baseSent[1] = -1.0f;
}

// Gives the unit where an idle cube sampler points: 15 with 16 units, and 1 when there is no
// context or only one unit. It does not return 0, because idle 2D samplers point there.
int32_t MGLOpenGLDefaultShader::GetCubeParkingUnit() const {
    const MGLOpenGLContext* pContext = GetContext();
    return pContext != nullptr && pContext->m_nTextureUnitCount > 1
               ? pContext->m_nTextureUnitCount - 1
               : 1;
}

// Changes uniforms only; a texture that was bound must already have been taken off, which
// BindTextureKind does before it calls this. The cached setters make repeated calls for an idle
// kind cheap.
void MGLOpenGLDefaultShader::SetKindOff(uint32_t nKind) {
    // A sampler of a kind that is off points at unit 0 (2D) or at the last
    // unit (cube), never at a unit where a sampler of the other type reads:
    // OpenGL refuses to draw with two sampler types on one unit.
    if (nKind != shaderTextureVertex && nKind != shaderTextureEnvironment &&
        nKind != shaderTextureRefraction) {
        CachedInt(kMaterialKindUniforms[nKind].nSampler, 0);
    }
    // Environment and refraction share the cube and the 2D sampler, so a kind going off may move a
    // sampler only if the other kind is not reading through it. With refraction on a cube map, for
    // example, switching the environment off resets the 2D sampler and leaves the cube sampler
    // alone.
    if (nKind == shaderTextureEnvironment || nKind == shaderTextureRefraction) {
        const TextureBinding& other =
            m_textures[nKind == shaderTextureEnvironment ? shaderTextureRefraction
                                                         : shaderTextureEnvironment];
        if (other.nUnit < 0 || other.nTarget != GL_TEXTURE_CUBE_MAP) {
            CachedInt(uni_u_samplerEnvironmentCube, GetCubeParkingUnit());
        }
        if (other.nUnit < 0 || other.nTarget == GL_TEXTURE_CUBE_MAP) {
            CachedInt(uni_u_samplerEnvironmentMapping, 0);
        }
        if (nKind == shaderTextureRefraction) {
            CachedInt(uni_u_samplerViewportMapping, 0);
        }
    }
    switch (nKind) {
        case shaderTextureMaterial:
            CachedBool(uni_u_bMaterialTexture, false);
            break;
        case shaderTextureEnvironment:
            CachedInt(uni_u_typeEnvironmentMapping, 0);
            break;
        case shaderTextureRefraction:
            CachedInt(uni_u_typeEnvironmentRefraction, 0);
            break;
        case shaderTextureLuminous:
            CachedStrength(uni_u_fpLuminousTexture, 0.0f);
            break;
        case shaderTextureAlpha:
            CachedBool(uni_u_bMaterialAlphaTexture, false);
            CachedFloat(uni_u_fpAlphaCoefficient, 1.0f);
            CachedFloat(uni_u_fpAlphaBase, 0.0f);
            break;
        case shaderTextureNormal:
            CachedStrength(uni_u_fpNormalTexture, 0.0f);
            break;
        case shaderTextureHeight:
            CachedFloat(uni_u_fpBumpHeight, 0.0f);
            break;
        case shaderTextureSpecular:
            CachedBool(uni_u_bMaterialSpecularTexture, false);
            break;
        default:
            break;
    }
}

// Called after BindTextureKind has returned a texture, with the factors of the material slot.
// Environment and refraction are absent because BindMaterialTextures sets their type uniforms
// itself.
void MGLOpenGLDefaultShader::SetKindOn(uint32_t nKind, float rApply, float rParameter) {
    switch (nKind) {
        case shaderTextureMaterial:
            CachedBool(uni_u_bMaterialTexture, true);
            break;
        case shaderTextureLuminous:
            CachedStrength(uni_u_fpLuminousTexture, rApply);
            break;
        case shaderTextureAlpha:
            CachedBool(uni_u_bMaterialAlphaTexture, true);
            CachedFloat(uni_u_fpAlphaCoefficient, rApply);
            CachedFloat(uni_u_fpAlphaBase, rParameter);
            break;
        case shaderTextureNormal:
            CachedStrength(uni_u_fpNormalTexture, rApply);
            break;
        case shaderTextureHeight:
            // Both slot factors are folded into one height: an application of 0.5 and a parameter
            // of 4 give 2. SetKindOff writes 0 here.
            CachedFloat(uni_u_fpBumpHeight, rApply * rParameter);
            break;
        case shaderTextureSpecular:
            CachedBool(uni_u_bMaterialSpecularTexture, true);
            break;
        default:
            break;
    }
}

// Puts an image on a unit for one kind and returns its texture name, or 0 after switching the kind
// off. The caller switches the kind on with SetKindOn or its own uniforms. OpenGL calls are made
// only for what differs from the kind's record and the context's unit table. xExtra and yExtra
// shift the origin within the image, in pixels.
GLuint MGLOpenGLDefaultShader::BindTextureKind(uint32_t nKind, uint32_t nUnit,
                                               MGLImageObject* pImage, bool bOn, uint64_t nFlags,
                                               int32_t xExtra, int32_t yExtra) {
    TextureBinding& b = m_textures[nKind];
    MGLOpenGLContext* pContext = GetContext();
    // Without a context the unit count is 0, so no texture is looked up and the method leaves
    // through the off path. Past that path pContext is therefore not null. A unit beyond the
    // context's count also turns the kind off instead of failing.
    const int32_t nUnits = pContext != nullptr ? pContext->m_nTextureUnitCount : 0;
    MGLOpenGLTextureBuffer::GLResource* pTexture = nullptr;
    MGLRect rect{};
    if (bOn && pImage != nullptr && int32_t(nUnit) < nUnits) {
        // The upload of a changed image happens on the unit it is bound to.
        const uint32_t nCommit = pContext->m_nCommitTextureUnit;
        pContext->m_nCommitTextureUnit = nUnit;
        pTexture = mglGetImageTextureResource(pContext, pImage, &rect);
        pContext->m_nCommitTextureUnit = nCommit;
        // A resource without a texture name cannot be bound, so it is treated like a missing
        // image.
        if (pTexture != nullptr && pTexture->m_nTexture == 0) {
            pTexture = nullptr;
        }
    }
    if (pTexture == nullptr) {
        // The usual case of a kind that was off and stays off: nothing is bound, so no unbinding
        // is needed and only the uniforms are confirmed.
        if (b.nUnit < 0 && b.pImage == nullptr) {
            SetKindOff(nKind);
            return 0;
        }
        UnbindTextureRecord(b, nUnit);
        SetKindOff(nKind);
        return 0;
    }
    if (b.nUnit >= 0 && uint32_t(b.nUnit) != nUnit) {
        UnbindTextureRecord(b, 0);
    }
    const GLenum nTarget = pTexture->m_nTarget;
    uint32_t nOther = 0;
    const bool bOtherTarget = pContext->GetUnitTextureTarget(nUnit, &nOther) && nOther != nTarget;
    // The kind's own record is not enough, because something else may have replaced the texture on
    // this unit since. The context's table for the unit must name the same resource too, or the
    // texture is bound again.
    const bool bNew = b.nUnit != int32_t(nUnit) || b.nTexture != pTexture->m_nTexture ||
                      b.pImage != pImage || bOtherTarget ||
                      pContext->m_unitTextures[nUnit].pResource != pTexture;
    // Coordinates are relative to the stored texture, which can be larger than the image, whose
    // place in it is rect. The lower bound of 1 keeps the divisions below defined for an empty
    // size.
    const float tw = float(std::max(pTexture->m_infoStorage.width, 1));
    const float th = float(std::max(pTexture->m_infoStorage.height, 1));
    bool bActive = false;
    // Selects the unit at most once, and only if a bind or a filter change needs it. Unit 0 needs
    // no call since it is the active one between operations.
    auto activate = [&]() {
        if (!bActive && nUnit != 0) {
            g_mglgl.glActiveTexture(GL_TEXTURE0 + nUnit);
            mglCheckGLCall("glActiveTexture(GL_TEXTUREx)");
        }
        bActive = true;
    };
    const bool bCube = nTarget == GL_TEXTURE_CUBE_MAP;
    const bool bNormalizedUV = (nFlags & s3dSurfaceNormalizedUV) != 0;
    if (bNew) {
        activate();
        // The old texture sits on another target of the same unit and would stay there beside the
        // new one, as OpenGL keeps a binding per target.
        if (bOtherTarget) {
            g_mglgl.glBindTexture(nOther, 0);
            mglCheckGLCall("glBindTexture(0)");
        }
        g_mglgl.glBindTexture(nTarget, pTexture->m_nTexture);
        mglCheckGLCall("glBindTexture");
        pContext->SetUnitTexture(nUnit, pTexture, nTarget);
        b.nUnit = int32_t(nUnit);
        b.nTarget = nTarget;
        b.pImage = pImage;
        b.nTexture = pTexture->m_nTexture;
        b.baseSent[0] = b.baseSent[1] = -1.0f;
        // No key built below has this value, so a new binding is sure to have its filters set.
        b.nFilterKey = ~0u;
        // Sampler and scale.
        uint32_t nSampler = kMaterialKindUniforms[nKind].nSampler;
        if ((nKind == shaderTextureEnvironment || nKind == shaderTextureRefraction) && bCube) {
            nSampler = uni_u_samplerEnvironmentCube;
        } else if (nKind == shaderTextureRefraction && m_nRefractionType == 4) {
            nSampler = uni_u_samplerViewportMapping;
        }
        CachedInt(nSampler, int32_t(nUnit));
        if (nKind == shaderTextureEnvironment || nKind == shaderTextureRefraction) {
            if (!bCube) {
                // The scale is the share of the stored texture that the image covers: an image 96
                // wide in a texture 128 wide gives 0.75. A cube map is looked up by direction and
                // needs none.
                CachedVec2(uni_u_vEnvMapingTextureScale, float(rect.width) / tw,
                           float(rect.height) / th);
            }
        } else if (nKind != shaderTextureVertex) {
            // Turns pixel coordinates into texture coordinates: with a width of 256 the scale is
            // 1/256, so pixel 64 lands at 0.25. Coordinates flagged as normalized get a factor of
            // 1.
            CachedVec2(kMaterialKindUniforms[nKind].nScale, bNormalizedUV ? 1.0f : 1.0f / tw,
                       bNormalizedUV ? 1.0f : 1.0f / th);
        }
    }
    // Base.
    if (nKind != shaderTextureVertex && !bCube) {
        // The origin of the image inside its texture: rect.x = 32 and xExtra = 16 in a width of
        // 256 give 0.1875. It is checked outside the block for new bindings because the offset can
        // change while the texture stays, as when BindImage draws another part of an image.
        const float bx = float(rect.x + xExtra) / tw, by = float(rect.y + yExtra) / th;
        if (b.baseSent[0] != bx || b.baseSent[1] != by) {
            Uniform2f(kMaterialKindUniforms[nKind].nBase, bx, by);
            b.baseSent[0] = bx;
            b.baseSent[1] = by;
        }
    }
    // Filters.
    const bool bTextureSmooth = pTexture->m_nLinearAllowed != 0;
    // The key packs the wanted sampling into bits: 1 smooth, 2 mipmapped, 4 tiling, so a smoothed,
    // mipmapped, tiled texture gives 7. The high bits keep the kinds with rules of their own
    // apart. Environment keys never carry bit 4 and so clamp at the edges.
    uint32_t nKey;
    if (nKind == shaderTextureRefraction) {
        nKey = 0x100 | ((m_bAllowSmoothing && bTextureSmooth) ? 1 : 0);
    } else if (nKind == shaderTextureEnvironment) {
        nKey = 0x200 | ((m_bAllowSmoothing && bTextureSmooth) ? 1 : 0) |
               (pTexture->m_bMipmapped != 0 ? 2 : 0);
    } else if (nKind == shaderTextureVertex) {
        // Bit 1 is left out, so a vertex texture is read with GL_NEAREST and its texels are not
        // mixed with their neighbours.
        nKey = 0x400;
    } else {
        const bool bSmooth =
            m_bAllowSmoothing && bTextureSmooth && (nFlags & s3dSurfaceTextureSmoothing) != 0;
        nKey = (bSmooth ? 1 : 0) | (pTexture->m_bMipmapped != 0 ? 2 : 0) |
               ((nFlags & s3dSurfaceTextureTiling) != 0 ? 4 : 0);
    }
    if (nKey != b.nFilterKey) {
        activate();
        if (nKind == shaderTextureRefraction || nKind == shaderTextureVertex) {
            const GLint nFilter = (nKey & 1) != 0 ? GL_LINEAR : GL_NEAREST;
            g_mglgl.glTexParameteri(nTarget, GL_TEXTURE_MIN_FILTER, nFilter);
            g_mglgl.glTexParameteri(nTarget, GL_TEXTURE_MAG_FILTER, nFilter);
            g_mglgl.glTexParameteri(nTarget, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
            g_mglgl.glTexParameteri(nTarget, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
            mglCheckGLCall("glTexParameteri");
        } else {
            ApplyTextureFilter((nKey & 1) != 0, (nKey & 2) != 0, (nKey & 4) != 0, nTarget);
        }
        b.nFilterKey = nKey;
    }
    // The rest of the code assumes unit 0 is active, so the selection is undone here, and only if
    // it was made.
    if (bActive && nUnit != 0) {
        g_mglgl.glActiveTexture(GL_TEXTURE0);
        mglCheckGLCall("glActiveTexture(GL_TEXTURE0)");
    }
    // BindMaterialTextures and BindImage read this right after binding to choose between opaque
    // and alpha blending.
    b.bAlpha = (pTexture->m_infoStorage.format & formatFlagAlpha) != 0;
    return pTexture->m_nTexture;
}

// ---- the environment ------------------------------------------------------------------------

void MGLOpenGLDefaultShader::SetGlobalEnvironment(MGLImageObject* pImage, uint32_t nTypeFlags,
                                                  const float* pMatrix) {
    m_pEnvironmentImage = pImage;
    // The low byte is stored plus 1 so that 0 can mean no environment: type byte 0 becomes 1, byte
    // 2 becomes 3.
    m_nEnvironmentType = pImage != nullptr ? (nTypeFlags & 0xFF) + 1 : 0;
    if (pMatrix != nullptr) {
        // D M D with D = diag(1, -1, 1); rows of a 3x4 matrix.
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                // The product negates the entries with exactly one index equal to 1 and keeps the
                // centre. For r = 1 and c = 2, element 5 takes the negated pMatrix[6]. The fourth
                // column of the source is dropped.
                const float sign = ((r == 1) != (c == 1)) ? -1.0f : 1.0f;
                m_matEnvironment[r * 3 + c] = sign * pMatrix[r * 4 + c];
            }
        }
    }
    // A null matrix keeps the former one, which is then sent again. The material cache is dropped
    // as well, because the same material would otherwise return early from BindMaterial and keep
    // the old environment.
    m_bEnvironmentMatrixSent = false;
    m_bMaterialCached = false;
}

// Only stores the values; they reach the shader at the next BindMaterial, which dropping the cache
// forces to run in full. The ratio is multiplied there by the refraction of the surface.
void MGLOpenGLDefaultShader::SetRefraction(MGLImageObject* pImage, uint32_t nTypeFlags,
                                           float rRatio) {
    m_pRefractionImage = pImage;
    m_nRefractionType = pImage != nullptr ? (nTypeFlags & 0xFF) + 1 : 0;
    m_rRefractionRatio = rRatio;
    m_bMaterialCached = false;
}

// ---- materials ------------------------------------------------------------------------------

uint32_t MGLOpenGLDefaultShader::BindMaterialTextures(const S3DMaterial::Side* pSide,
                                                      uint64_t nFlags,
                                                      const S3DSurfaceAttribute& surface) {
    // Binds the textures of one side and returns the next free unit. The material texture has its
    // fixed unit; the others follow in a set order and take a unit only if they really bind, so
    // kinds that are off leave no gap.
    MGLOpenGLContext* pContext = GetContext();
    const uint32_t nUnits = pContext != nullptr ? uint32_t(pContext->m_nTextureUnitCount) : 0;
    // Counting starts behind the reserved units, and one further on when a vertex texture is in
    // use, so that material textures do not displace it.
    uint32_t nNext = GetReservedTextureUnitCount() + (m_bVertexTexture ? 1 : 0);
    auto slot = [&](uint32_t nType, MGLImageObject** ppImage, float* pApply, float* pParameter) {
        const int32_t i = MaterialSlotOf(*pSide, nType);
        *ppImage = i >= 0 ? pSide->pTexture[i] : nullptr;
        *pApply = i >= 0 ? pSide->rApplication[i] : 0.0f;
        *pParameter = i >= 0 ? pSide->rParameter[i] : 0.0f;
        return i >= 0;
    };
    MGLImageObject* pImage = nullptr;
    float rApply = 0.0f, rParameter = 0.0f;

    // Material texture on unit 0, with its blending.
    slot(s3dTextureDiffusion, &pImage, &rApply, &rParameter);
    const GLuint nMaterial =
        BindTextureKind(shaderTextureMaterial, kDefaultShaderMaterialUnit, pImage,
                        (nFlags & s3dSurfaceTextureMapping) != 0, nFlags, 0, 0);
    if (nMaterial != 0) {
        SetKindOn(shaderTextureMaterial, 1.0f, 0.0f);
    }
    // Mode 1, plain replacement, is chosen only if a material texture is bound, its format has no
    // alpha, and the effect transparency is 0. Additive blending goes before both other modes.
    const bool bAlpha =
        nMaterial == 0 || m_nEffectTransparency != 0 || m_textures[shaderTextureMaterial].bAlpha;
    ApplyBlend((nFlags & s3dSurfaceBlendAdd) != 0 ? 3 : bAlpha ? 2 : 1);

    auto next = [&]() { return mglDefaultShaderSequenceUnit(nNext); };
    // Environment.
    {
        MGLImageObject* pEnv = nullptr;
        uint32_t nType = 0;
        // The global environment takes precedence over the material's own map. If the flag is set
        // but no global image exists, the kind goes off and the material's map is not tried. The
        // material's own map counts as type 1.
        if ((nFlags & s3dSurfaceGlobalEnvironmentMapping) != 0) {
            pEnv = m_pEnvironmentImage;
            nType = m_nEnvironmentType;
        } else if ((nFlags & s3dSurfaceEnvironmentMapping) != 0 &&
                   slot(s3dTextureEnvironment, &pImage, &rApply, &rParameter)) {
            pEnv = pImage;
            nType = 1;
        }
        const GLuint n = BindTextureKind(shaderTextureEnvironment, next(), pEnv,
                                         pEnv != nullptr && nType != 0, nFlags, 0, 0);
        if (n != 0) {
            const bool bCube = m_textures[shaderTextureEnvironment].nTarget == GL_TEXTURE_CUBE_MAP;
            CachedInt(uni_u_typeEnvironmentMapping, bCube ? 3 : int32_t(nType));
            if (!m_bEnvironmentMatrixSent) {
                const float* e = m_matEnvironment;
                // The matrix is stored by rows, while glUniformMatrix3fv with GL_FALSE reads
                // columns, so it is transposed here: the first column is elements 0, 3 and 6. It
                // is sent once and again only after SetGlobalEnvironment.
                const float columns[9] = {e[0], e[3], e[6], e[1], e[4], e[7], e[2], e[5], e[8]};
                g_mglgl.glUniformMatrix3fv(m_nUniform[uni_u_mat3EnvironmentMapping], 1, GL_FALSE,
                                           columns);
                mglCheckGLCall("glUniformMatrix3fv(u_mat3EnvironmentMapping)");
                m_bEnvironmentMatrixSent = true;
            }
            ++nNext;
        }
    }
    // Refraction.
    {
        // The image comes from SetRefraction, not from the material; the material only allows it
        // through its flag and scales the ratio.
        const bool bOn = m_pRefractionImage != nullptr && m_nRefractionType != 0 &&
                         (nFlags & s3dSurfaceRefractEnvMapping) != 0;
        const GLuint n =
            BindTextureKind(shaderTextureRefraction, next(), m_pRefractionImage, bOn, nFlags, 0, 0);
        if (n != 0) {
            CachedInt(uni_u_typeEnvironmentRefraction, int32_t(m_nRefractionType));
            CachedFloat(uni_u_fpRefractionRatio, surface.rRefraction * m_rRefractionRatio);
            ++nNext;
        }
    }
    // Luminous, alpha, normal, height, specular.
    struct Plan {
        uint32_t nKind, nType;
        uint64_t nFlag;
    };
    // The order of the rows decides the order of the units. A kind needs both a slot with an image
    // and its surface flag; with luminous and normal on and alpha off, normal takes the unit right
    // after luminous.
    static const Plan plans[] = {
        {shaderTextureLuminous, s3dTextureLuminous, s3dSurfaceLuminousTexture},
        {shaderTextureAlpha, s3dTextureAlpha, s3dSurfaceAlphaTexture},
        {shaderTextureNormal, s3dTextureNormal, s3dSurfaceNormalTexture},
        {shaderTextureHeight, s3dTextureHeight, s3dSurfaceHeightTexture},
        {shaderTextureSpecular, s3dTextureSpecular, s3dSurfaceSpecularMapping},
    };
    for (const Plan& plan : plans) {
        const bool bSlot = slot(plan.nType, &pImage, &rApply, &rParameter);
        const GLuint n = BindTextureKind(plan.nKind, next(), pImage,
                                         bSlot && (nFlags & plan.nFlag) != 0, nFlags, 0, 0);
        if (n != 0) {
            SetKindOn(plan.nKind, rApply, rParameter);
            ++nNext;
        }
    }
    (void)nUnits;
    const uint32_t nFree = next();
    if (pContext != nullptr) {
        pContext->m_nUnitsInUse = nFree;
        // Uploads outside BindTextureKind then go to the first unit the material left free. The
        // limit keeps the number valid: with 8 units and nFree at 9 it is 7, and with no units it
        // is 0.
        pContext->m_nCommitTextureUnit = std::min(nFree, uint32_t(std::max(nUnits, 1u) - 1));
    }
    return nFree;
}

// Sends a material to the program and returns the next free texture unit, or 0 for no material.
// The material's flags are changed for this call as (flags & ~clear) | add, with each mask split
// into two 32-bit halves, so a bit in both masks ends up set.
uint32_t MGLOpenGLDefaultShader::BindMaterial(S3DMaterial* pMaterial, bool bBackSide,
                                              uint32_t nClearLow, uint32_t nClearHigh,
                                              uint32_t nAddLow, uint32_t nAddHigh) {
    MGLOpenGLContext* pContext = GetContext();
    if (pMaterial == nullptr) {
        // Skips the work only if the last bind was also without a material. BindImage clears
        // m_bMaterialCached so that its texture does not survive this test.
        if (m_bMaterialCached && m_pCachedSurface == nullptr &&
            m_nCachedFlags == kNoMaterialFlags) {
            return 0;
        }
        // The loop stops before the vertex kind, whose texture does not belong to the material.
        // The unit passed is the lowest one that may be cleared: 0 for the material texture, 2 for
        // the others.
        for (uint32_t k = 0; k < shaderTextureVertex; ++k) {
            BindTextureKind(k, k == shaderTextureMaterial ? 0u : 2u, nullptr, false, 0, 0, 0);
        }
        if (pContext != nullptr) {
            pContext->m_nUnitsInUse = 0;
            pContext->m_nCommitTextureUnit = 0;
        }
        m_pCachedSurface = nullptr;
        m_nCachedFlags = kNoMaterialFlags;
        m_bMaterialCached = true;
        return 0;
    }
    // A back pass without separate back attributes uses those of the front. ApplyFaces still gets
    // bBackSide, so the culling follows the pass and not the chosen side.
    const bool bBack = bBackSide && pMaterial->m_bBackEnabled;
    const S3DMaterial::Side& side = bBack ? pMaterial->m_back : pMaterial->m_face;
    const S3DSurfaceAttribute& surface = side.attribute;
    const uint64_t nClear = uint64_t(nClearLow) | uint64_t(nClearHigh) << 32;
    const uint64_t nAdd = uint64_t(nAddLow) | uint64_t(nAddHigh) << 32;
    const uint64_t nFlags = (surface.nFlags & ~nClear) | nAdd;
    // The pass (front or back) decides the culling, and a change of the
    // effect's transparency between 0 and the rest decides the blending.
    const uint32_t nHint = (m_nEffectTransparency != 0 ? 1 : 0) | (bBackSide ? 2 : 0);
    // The address of the surface is not enough, since a material can be edited in place, so the
    // contents are compared with the snapshot too. The hint separates the front and back pass of a
    // material that uses one side for both.
    if (m_bMaterialCached && m_pCachedSurface == &surface && m_nCachedFlags == nFlags &&
        m_nBlendTransparencyHint == nHint && MaterialSideEqual(m_cachedSide, side)) {
        return pContext != nullptr ? pContext->m_nUnitsInUse : 0;
    }
    m_pCachedSurface = &surface;
    m_nCachedFlags = nFlags;
    m_nBlendTransparencyHint = nHint;
    MaterialSideCopy(m_cachedSide, side);
    m_bMaterialCached = true;
    if (pContext != nullptr) {
        ++pContext->m_statistics.nMaterialChanges;
    }

    // Switches.
    CachedBool(uni_u_bMaterialShading, (nFlags & 0xFF) != 0);
    CachedBool(uni_u_bMaterialToon, m_bForceToon || (nFlags & s3dSurfaceToonShading) != 0);
    CachedBool(uni_u_bMaterialTriming, (nFlags & s3dSurfaceTextureTriming) != 0);
    CachedBool(uni_u_bMaterialNoFogEffect, (nFlags & s3dSurfaceNoFogEffect) != 0);
    CachedBool(uni_u_bMaterialVertexAlpha, (nFlags & s3dSurfaceVertexAlpha) != 0);
    // Blending is switched on once per context and stays on; opaque materials get the factors ONE
    // and ZERO from ApplyBlend.
    if (pContext == nullptr || !pContext->m_bBlendEnabled) {
        g_mglgl.glEnable(GL_BLEND);
        mglCheckGLCall("glEnable(GL_BLEND)");
        if (pContext != nullptr) {
            pContext->m_bBlendEnabled = true;
        }
    }
    ApplyFaces(bBackSide, nFlags);
    ApplyDepth(nFlags);

    // Colours.
    auto difference = [&](uint32_t nUniform, uint32_t a, uint32_t b) {
        a &= 0xFFFFFF;
        b &= 0xFFFFFF;
        if (Changed(nUniform, uint64_t(a) | uint64_t(b) << 32)) {
            float r[3];
            for (int k = 0; k < 3; ++k) {
                const int shift = 16 - 8 * k;
                r[k] = float(int32_t((a >> shift) & 0xFF) - int32_t((b >> shift) & 0xFF)) / 255.0f;
            }
            Uniform3f(nUniform, r[0], r[1], r[2]);
        }
    };
    difference(uni_u_vMaterialMulColor, surface.rgbColorMul, surface.rgbShadeMul);
    difference(uni_u_vMaterialAddColor, surface.rgbColorAdd, surface.rgbShadeAdd);
    CachedColor(uni_u_vMaterialMulShade, surface.rgbShadeMul);
    CachedColor(uni_u_vMaterialAddShade, surface.rgbShadeAdd);
    CachedColor(uni_u_vMaterialSpecularColor, (surface.nExFlags & s3dSurfaceExSpecularColor) != 0
                                                  ? surface.rgbSpecularColor
                                                  : 0xFFFFFF);

    // Factors.
    CachedFloat(uni_u_fMaterialAmbient,
                float(surface.nAmbient + int32_t(surface.nEmission)) / 256.0f);
    CachedFloat(uni_u_fMaterialDiffusion, float(surface.nDiffusion) / 256.0f);
    CachedFloat(uni_u_fMaterialSpecular, float(surface.nSpecular) / 256.0f);
    // A larger highlight size gives a smaller exponent: 64 gives 4, 1 gives 256. Sizes of 0 or
    // less count as 1, which avoids a division by zero.
    CachedFloat(uni_u_fMaterialSpecularPow, 256.0f / float(std::max(1, surface.nSpecularSize)));
    CachedFloat(uni_u_fMaterialAlpha, 1.0f - float(surface.nTransparency) / 256.0f);
    CachedFloat(uni_u_fMaterialDeepness, float(surface.nDeepness) / 256.0f);
    CachedFloat(uni_u_fMaterialDeepnessPow, float(surface.nDeepnessPow) / 256.0f);
    CachedFloat(uni_u_fMaterialReflection, float(surface.nReflection) / 256.0f);
    CachedFloat(uni_u_fMaterialEmission, m_bFullEmission || (nFlags & s3dSurfaceEmisiveTarget) != 0
                                             ? 1.0f
                                             : float(surface.nEmission) / 256.0f);

    // Shading curve.
    float t = 0.0f, rToonThreshold = 0.5f, rToonBrightness = 0.5f;
    if ((surface.nExFlags & s3dSurfaceExVarietyShade) != 0) {
        t = surface.rShadeThreshold;
        rToonThreshold = surface.rToonShadeThreshold;
        rToonBrightness = surface.rToonShadeBrightness;
    }
    // The pair is the slope and offset of a line that is 0 at the threshold t and 1 at 1: t = 0.2
    // gives 1.25 and 0.25. A threshold of 1 or more would divide by zero or turn the slope
    // negative, and NaN fails the comparison as well, so those get fixed values.
    if (t < 1.0f) {
        CachedVec2(uni_u_cosShadeCoefficient, 1.0f / (1.0f - t), t / (1.0f - t));
    } else {
        CachedVec2(uni_u_cosShadeCoefficient, 1.0f, 1.0f);
    }
    CachedFloat(uni_u_fpToonShadeThreshold, rToonThreshold);
    CachedFloat(uni_u_fpToonShadeBrightness, rToonBrightness);

    // Back light.
    if ((surface.nExFlags & s3dSurfaceExBackLight) != 0) {
        // The strength becomes an integer from 0 to 256: 0.5 gives 128, 1.5 ends at 256, and
        // negative values at 0. Values that are not finite give 0, and the inner clamp bounds the
        // number before lround, whose result is unspecified when it does not fit.
        const int32_t r =
            std::isfinite(surface.rBackLight)
                ? std::clamp(
                      int32_t(std::lround(std::clamp(surface.rBackLight, -1.0f, 2.0f) * 256.0f)), 0,
                      256)
                : 0;
        auto scale = [&](uint32_t rgb) {
            uint32_t out = 0;
            for (int shift = 0; shift < 24; shift += 8) {
                // Each channel is scaled by itself: 0xFF with 128 gives 0x7F, and with 256 it is
                // unchanged. As r is at most 256, the result stays within 8 bits and does not
                // spill into the next channel.
                out |= ((((rgb >> shift) & 0xFF) * uint32_t(r)) >> 8) << shift;
            }
            return out;
        };
        CachedColor(uni_u_vMaterialBackLightMul, scale(surface.rgbBackLightMul));
        CachedColor(uni_u_vMaterialBackLightAdd, scale(surface.rgbBackLightAdd));
    } else {
        CachedColor(uni_u_vMaterialBackLightMul, 0);
        CachedColor(uni_u_vMaterialBackLightAdd, 0);
    }

    // Rim light.
    if ((surface.nExFlags & s3dSurfaceExRimLight) != 0) {
        CachedFloat(uni_u_fMaterialRimLight, surface.rRimLight);
        CachedFloat(uni_u_fMaterialRimDeepness, surface.rRimLightDeepness);
        CachedColor(uni_u_vMaterialRimColor, surface.rgbRimColor);
    } else {
        // The uniforms keep their values between materials, so a material without rim light must
        // write its own or it would inherit those of the previous one.
        CachedFloat(uni_u_fMaterialRimLight, 0.0f);
        CachedFloat(uni_u_fMaterialRimDeepness, 0.1f);
        CachedColor(uni_u_vMaterialRimColor, 0xFFFFFF);
    }

    // Shadow maps.
    const bool bNoShadow = (nFlags & s3dSurfaceNoDropShadow) != 0;
    // A surface that takes no drop shadow gets -1 in place of both slot numbers.
    CachedInt(uni_u_iEnableShadowmap, bNoShadow ? -1 : m_nShadowSlot[0]);
    CachedInt(uni_u_iEnableShadowmap2, bNoShadow ? -1 : m_nShadowSlot[1]);

    return BindMaterialTextures(&side, nFlags, surface);
}

// Binds an image for 2D drawing and returns its texture name, or 0. The source position becomes
// the base offset, and without the normalized flag the coordinates count in pixels. Only the
// material kind and the blending are changed here; the other kinds keep their state.
GLuint MGLOpenGLDefaultShader::BindImage(MGLImageObject* pImage, int32_t xSource, int32_t ySource,
                                         bool bSmooth, bool bTiling) {
    // A 2D image: the material texture with no material. The cache no
    // longer describes what is bound, "no material" included: the next
    // BindMaterial(null) must take the image's texture off again.
    m_bMaterialCached = false;
    uint64_t nFlags = s3dSurfaceTextureMapping;
    nFlags |= bSmooth ? uint64_t(s3dSurfaceTextureSmoothing) : uint64_t(0);
    nFlags |= bTiling ? uint64_t(s3dSurfaceTextureTiling) : uint64_t(0);
    const GLuint n = BindTextureKind(shaderTextureMaterial, kDefaultShaderMaterialUnit, pImage,
                                     pImage != nullptr, nFlags, xSource, ySource);
    if (n != 0) {
        SetKindOn(shaderTextureMaterial, 1.0f, 0.0f);
    }
    // The same choice as in BindMaterialTextures, without the additive mode: an image whose format
    // has no alpha replaces the target unless the effect itself is transparent.
    const bool bAlpha =
        n == 0 || m_nEffectTransparency != 0 || m_textures[shaderTextureMaterial].bAlpha;
    ApplyBlend(bAlpha ? 2 : 1);
    return n;
}

}  // namespace MirelGL
