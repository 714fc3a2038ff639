// The fixed-function rendering context.
#include "common/graphics/opengl/mgl_opengl_rendering_context.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "common/image/mgl_image_object.h"
#include "common/graphics/opengl/mgl_opengl_context.h"
#include "common/graphics/opengl/mgl_opengl_view_state.h"

namespace MirelGL {

// Draws meshes through OpenGL's fixed pipeline, with lights, fog and materials set as OpenGL state
// instead of in programs. A caller sets the colour transform, lights and fog first; Draw then sets
// the surface, fills the client arrays and draws. On a textured surface, add colours need a
// second, additive pass over the same geometry. The current material, attribute, image and texture
// are cached to avoid repeated calls. Raster changes are also recorded in the context, which the
// program path shares, and Reset forgets both.
VSL_IMPLEMENT_DYNAMIC(MGLOpenGLRenderingContext, "MGLOpenGLRenderingContext", VSLObject)

namespace {

// The surface of a draw without material: no shading, both sides, depth
// test and writes, no texture.
const S3DSurfaceAttribute kFixedFunctionNoMaterial{};

// Callers pass shifts of 16, 8 and 0 for red, green and blue, mostly as 16 - 8 * k. For 0x804020 a
// shift of 8 gives 64 / 255, about 0.251.
inline float FixedChannel(uint32_t rgb, int nShift) {
    return float((rgb >> nShift) & 0xFF) / 255.0f;
}

// The GL_SPOT_CUTOFF of a cone cosine: acos in degrees. OpenGL takes only 0
// to 90 degrees (or 180 for no cone): a cone wider than a half space lights
// everything (180), and a cosine beyond 1 is a cone of 0 degrees.
float FixedSpotCutoff(float rCosine) {
    // Written as a negated comparison so that a cosine that is not a number also ends here, as no
    // cone.
    if (!(rCosine >= 0.0f)) {
        return 180.0f;
    }
    const float rDegrees = std::acos(std::min(rCosine, 1.0f)) * (180.0f / 3.14159265358979f);
    // Keeps rounding near a cosine of 0 from passing 90, which OpenGL would reject. A cosine of
    // 0.5 gives 60 degrees.
    return std::min(rDegrees, 90.0f);
}

void FixedLightScalar(GLenum nLight, GLenum nName, float rValue, const char* pszLabel) {
    g_mglgl.glLightfv(nLight, nName, &rValue);
    mglCheckGLCall(pszLabel);
}

void FixedLightColor(GLenum nLight, GLenum nName, const float* pColor, const char* pszLabel) {
    g_mglgl.glLightfv(nLight, nName, pColor);
    mglCheckGLCall(pszLabel);
}

void FixedMaterial(GLenum nName, const float* pValue, const char* pszLabel) {
    g_mglgl.glMaterialfv(GL_FRONT_AND_BACK, nName, pValue);
    mglCheckGLCall(pszLabel);
}

}  // namespace

// Filters belong to the texture object bound at the time, not to the draw, so the texture has to
// be bound first. They stay with that texture until they are set again.
void mglSetTextureFilter(GLint nFilter) {
    g_mglgl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, nFilter);
    mglCheckGLCall("glTexParameteri(GL_TEXTURE_2D,GL_TEXTURE_MIN_FILTER)");
    g_mglgl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, nFilter);
    mglCheckGLCall("glTexParameteri(GL_TEXTURE_2D,GL_TEXTURE_MAG_FILTER)");
}

void mglSetTextureWrap(GLint nWrap) {
    g_mglgl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, nWrap);
    mglCheckGLCall("glTexParameteri(GL_TEXTURE_2D,GL_TEXTURE_WRAP_S)");
    g_mglgl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, nWrap);
    mglCheckGLCall("glTexParameteri(GL_TEXTURE_2D,GL_TEXTURE_WRAP_T)");
}

// Any value without a case of its own, not just a point list, is drawn as points.
GLenum mglFixedFunctionPrimitiveMode(uint32_t nPrimitive) {
    switch (nPrimitive) {
        case S3D_PRIMITIVE_LINE_LIST:
            return GL_LINES;
        case S3D_PRIMITIVE_LINE_STRIP:
            return GL_LINE_STRIP;
        case S3D_PRIMITIVE_TRIANGLE_LIST:
            return GL_TRIANGLES;
        case S3D_PRIMITIVE_TRIANGLE_STRIP:
            return GL_TRIANGLE_STRIP;
        default:
            return GL_POINTS;
    }
}

MGLOpenGLRenderingContext::MGLOpenGLRenderingContext() = default;

MGLOpenGLRenderingContext::~MGLOpenGLRenderingContext() {
    delete[] m_pWorkTexCoords;
    delete[] m_pWorkAddColors;
    delete[] m_pWorkVertexColors;
}

// Gives a work array with room for nEntries entries of nFloats floats. The capacity counts
// entries, so each array has to be used with the same nFloats every time. Growing does not keep
// the old contents; callers refill the array for each draw.
float* MGLOpenGLRenderingContext::GrowWork(float*& pArray, uint32_t& nCapacity, uint32_t nEntries,
                                           uint32_t nFloats) {
    if (nEntries > nCapacity) {
        // Rounds up to a multiple of kWorkStep, so slightly larger meshes do not reallocate each
        // time. The 64-bit sum cannot wrap for large counts.
        const uint64_t nNew = (uint64_t(nEntries) + kWorkStep - 1) / kWorkStep * kWorkStep;
        // The new array is allocated before the old one is freed, so a failed allocation leaves
        // the member valid.
        float* pNew = new float[size_t(nNew) * nFloats];
        delete[] pArray;
        pArray = pNew;
        nCapacity = uint32_t(nNew);
    }
    return pArray;
}

// ---- colour transform, lights, fog -------------------------------------------------------

void MGLOpenGLRenderingContext::SetColorTransform(const S3DColorTransform* pPair,
                                                  uint32_t nTransparency) {
    // Starts from the neutral transform, so a null pair, or a half of it that changes nothing,
    // leaves no values of an earlier draw behind.
    m_bMultiplyActive = 0;
    m_bAddActive = 0;
    for (int k = 0; k < 3; ++k) {
        m_rgbMultiply[k] = 1.0f;
        m_rgbAdd[k] = 0.0f;
    }
    if (pPair != nullptr) {
        // A multiply colour of white and an add colour of black change
        // nothing.
        if ((pPair->m_rgbMul & 0xFFFFFF) != 0xFFFFFF) {
            m_bMultiplyActive = 1;
            for (int k = 0; k < 3; ++k) {
                m_rgbMultiply[k] = FixedChannel(pPair->m_rgbMul, 16 - 8 * k);
            }
        }
        if ((pPair->m_rgbAdd & 0xFFFFFF) != 0) {
            m_bAddActive = 1;
            for (int k = 0; k < 3; ++k) {
                m_rgbAdd[k] = FixedChannel(pPair->m_rgbAdd, 16 - 8 * k);
            }
        }
    }
    // 0 is fully opaque and 256 fully transparent: 64 gives 0.75. The test has to come before the
    // subtraction, which would wrap for unsigned values above 256.
    m_rTransparencyFactor = nTransparency <= 256 ? float(256 - nTransparency) / 256.0f : 0.0f;
    m_rAlpha = m_rTransparencyFactor;
}

void MGLOpenGLRenderingContext::SetLights(const S3DLightEntry* pEntries, uint32_t nCount) {
    // With lighting switched off for this context, no light slot is touched and surfaces show
    // their plain colours.
    if (m_bLighting == 0) {
        g_mglgl.glDisable(GL_LIGHTING);
        mglCheckGLCall("glDisable(GL_LIGHTING)");
        m_bLightingEnabled = 0;
        return;
    }
    static const float kBlack[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    uint32_t rgbAmbient = 0;
    uint32_t nUsed = 0;
    float multiplier[3] = {1.0f, 1.0f, 1.0f};
    // OpenGL guarantees eight lights, and nUsed counts the slots taken. Ambient entries and
    // ambient multipliers are gathered on the way and take no slot.
    for (uint32_t i = 0; pEntries != nullptr && i < nCount && nUsed < 8; ++i) {
        const S3DLightEntry& e = pEntries[i];
        if (e.nKind == s3dLightAmbient) {
            rgbAmbient = mglAddColorSaturated(rgbAmbient, e.rgbColor);
            continue;
        }
        if (e.nKind == s3dLightAmbientMultiplier) {
            for (int k = 0; k < 3; ++k) {
                multiplier[k] *= FixedChannel(e.rgbColor, 16 - 8 * k);
            }
            continue;
        }
        // An entry of another kind is skipped and does not use up a slot.
        if (e.nKind != s3dLightDirectional && e.nKind != s3dLightPoint && e.nKind != s3dLightSpot) {
            continue;
        }
        // Slots follow the order of the entries that need one, not their place in the list:
        // ambient, point, directional puts the point light in slot 0 and the directional one in
        // slot 1.
        const GLenum nLight = GL_LIGHT0 + nUsed;
        g_mglgl.glEnable(nLight);
        mglCheckGLCall("glEnable(GL_LIGHT0+x)");
        // The brightness scales a directional light's colour, as the
        // programs and the processor-side shader scale it (an attenuation
        // of the brightness would dim a brighter light).
        const float rColorScale =
            e.nKind == s3dLightDirectional && std::isfinite(e.rStrength) && e.rStrength > 0.0f
                ? e.rStrength
            : e.nKind == s3dLightDirectional ? 0.0f
                                             : 1.0f;
        // The factor may push a channel above 1: strength 2 turns a channel of 128 into about
        // 1.004. A directional light whose strength is not positive or not finite becomes black
        // but still takes its slot.
        const float color[4] = {FixedChannel(e.rgbColor, 16) * rColorScale,
                                FixedChannel(e.rgbColor, 8) * rColorScale,
                                FixedChannel(e.rgbColor, 0) * rColorScale, 1.0f};
        FixedLightColor(nLight, GL_AMBIENT, color, "glLightfv(GL_AMBIENT)");
        FixedLightColor(nLight, GL_DIFFUSE, color, "glLightfv(GL_DIFFUSE)");
        FixedLightColor(nLight, GL_SPECULAR, color, "glLightfv(GL_SPECULAR)");
        if (e.nKind == s3dLightDirectional) {
            // A fourth component of 0 marks a direction, which OpenGL takes as pointing towards
            // the light, so the light's own direction is negated. OpenGL transforms positions by
            // the model-view matrix of the moment, so that matrix has to be set before this call.
            const float position[4] = {-e.vDirection[0], -e.vDirection[1], -e.vDirection[2], 0.0f};
            FixedLightColor(nLight, GL_POSITION, position, "glLightfv(GL_POSITION)");
            FixedLightScalar(nLight, GL_CONSTANT_ATTENUATION, 1.0f,
                             "glLightfv(GL_CONSTANT_ATTENUATION)");
            FixedLightScalar(nLight, GL_LINEAR_ATTENUATION, 0.0f,
                             "glLightfv(GL_LINEAR_ATTENUATION)");
            FixedLightScalar(nLight, GL_QUADRATIC_ATTENUATION, 0.0f,
                             "glLightfv(GL_QUADRATIC_ATTENUATION)");
            // A cone a spot light left in this slot would cut the
            // directional light.
            FixedLightScalar(nLight, GL_SPOT_CUTOFF, 180.0f, "glLightfv(GL_SPOT_CUTOFF)");
        } else {
            const float position[4] = {e.vPosition[0], e.vPosition[1], e.vPosition[2], 1.0f};
            FixedLightColor(nLight, GL_POSITION, position, "glLightfv(GL_POSITION)");
            if (e.nKind == s3dLightSpot) {
                // OpenGL reads three values for GL_SPOT_DIRECTION; the fourth just fills the
                // array.
                const float direction[4] = {e.vDirection[0], e.vDirection[1], e.vDirection[2],
                                            1.0f};
                FixedLightColor(nLight, GL_SPOT_DIRECTION, direction,
                                "glLightfv(GL_SPOT_DIRECTION)");
                FixedLightScalar(nLight, GL_SPOT_CUTOFF, FixedSpotCutoff(e.rConeCosine),
                                 "glLightfv(GL_SPOT_CUTOFF)");
            } else {
                // Removes the cone that a spot light may have left in this slot in an earlier
                // list.
                FixedLightScalar(nLight, GL_SPOT_CUTOFF, 180.0f, "glLightfv(GL_SPOT_CUTOFF)");
            }
            // The brightness over the distance to the power of the
            // attenuation exponent, as the programs light it: 1 / (d^p /
            // brightness) with the exponent to the nearest of OpenGL's
            // constant, linear and quadratic terms.
            float terms[3] = {0.0f, 0.0f, 0.0f};
            const float rPower = std::isfinite(e.rAttenuation) ? e.rAttenuation : 1.0f;
            // The exponent picks one term and the others stay 0. Exponent 2 and strength 4 give a
            // quadratic term of 0.25, so at distance 2 the light is scaled by 1 / (0.25 * 4) = 1,
            // the same as 4 / 2^2.
            const int nTerm = rPower < 0.5f ? 0 : rPower < 1.5f ? 1 : 2;
            // A strength that is not positive or not finite gets a huge divisor, which leaves the
            // light practically dark without dividing by 0.
            terms[nTerm] = std::isfinite(e.rStrength) && e.rStrength > 0.0f
                               ? 1.0f / e.rStrength
                               : std::numeric_limits<float>::max();
            // All three terms are sent, zeros included, since the slot keeps those of the light it
            // held before.
            FixedLightScalar(nLight, GL_LINEAR_ATTENUATION, terms[1],
                             "glLightfv(GL_LINEAR_ATTENUATION)");
            FixedLightScalar(nLight, GL_CONSTANT_ATTENUATION, terms[0],
                             "glLightfv(GL_LINEAR_ATTENUATION)");
            FixedLightScalar(nLight, GL_QUADRATIC_ATTENUATION, terms[2],
                             "glLightfv(GL_QUADRATIC_ATTENUATION)");
        }
        ++nUsed;
    }
    // This light adds nothing by itself, because the material's ambient reflectance is 0 and its
    // other colours are black. It makes nUsed nonzero, so that a list of ambient entries alone
    // still turns lighting on and the material's emission shows. With all eight slots taken,
    // lighting is on anyway.
    if (rgbAmbient != 0 && nUsed < 8) {
        const GLenum nLight = GL_LIGHT0 + nUsed;
        const float ambient[4] = {FixedChannel(rgbAmbient, 16), FixedChannel(rgbAmbient, 8),
                                  FixedChannel(rgbAmbient, 0), 1.0f};
        static const float kOrigin[4] = {0.0f, 0.0f, 0.0f, 1.0f};
        FixedLightColor(nLight, GL_AMBIENT, ambient, "glLightfv(GL_AMBIENT)");
        FixedLightColor(nLight, GL_DIFFUSE, kBlack, "glLightfv(GL_DIFFUSE)");
        FixedLightColor(nLight, GL_SPECULAR, kBlack, "glLightfv(GL_SPECULAR)");
        FixedLightColor(nLight, GL_POSITION, kOrigin, "glLightfv(GL_POSITION)");
        FixedLightScalar(nLight, GL_CONSTANT_ATTENUATION, 1.0f,
                         "glLightfv(GL_CONSTANT_ATTENUATION)");
        FixedLightScalar(nLight, GL_LINEAR_ATTENUATION, 0.0f, "glLightfv(GL_LINEAR_ATTENUATION)");
        FixedLightScalar(nLight, GL_QUADRATIC_ATTENUATION, 0.0f,
                         "glLightfv(GL_QUADRATIC_ATTENUATION)");
        // The spot factor scales the ambient term too.
        FixedLightScalar(nLight, GL_SPOT_CUTOFF, 180.0f, "glLightfv(GL_SPOT_CUTOFF)");
        g_mglgl.glEnable(nLight);
        mglCheckGLCall("glEnable(GL_LIGHT0+x)");
        ++nUsed;
    }
    // Slots beyond this list may still be enabled from a longer one, and their lights would go on
    // shining.
    for (uint32_t x = nUsed; x < 8; ++x) {
        g_mglgl.glDisable(GL_LIGHT0 + x);
        mglCheckGLCall("glDisable(GL_LIGHT0+x)");
    }
    if (nUsed != 0) {
        g_mglgl.glEnable(GL_LIGHTING);
        mglCheckGLCall("glEnable(GL_LIGHTING)");
    } else {
        g_mglgl.glDisable(GL_LIGHTING);
        mglCheckGLCall("glDisable(GL_LIGHTING)");
    }
    // Tells whether GL_LIGHTING is really on, whereas m_bLighting tells whether it is wanted.
    // DrawAdditivePass relies on it to switch lighting off and back on.
    m_bLightingEnabled = nUsed != 0 ? 1 : 0;
    // OpenGL multiplies a light's ambient colour by the material's ambient
    // reflectance, which stays 0 (the lights' own ambient colours would
    // otherwise light every surface, attenuated, from every side): the
    // sum of the ambient entries joins the material's emission instead,
    // as the programs add it to their own ambient factor. A changed sum
    // sets the material again.
    float ambient[3];
    for (int k = 0; k < 3; ++k) {
        ambient[k] = FixedChannel(rgbAmbient, 16 - 8 * k);
    }
    if (std::memcmp(ambient, m_ambientLight, sizeof ambient) != 0 ||
        std::memcmp(multiplier, m_ambientMultiplier, sizeof multiplier) != 0) {
        std::memcpy(m_ambientLight, ambient, sizeof ambient);
        std::memcpy(m_ambientMultiplier, multiplier, sizeof multiplier);
        // Makes the next SetMaterial for a material miss its cache and work out the emission
        // again. A draw without material may still match, which does no harm because its emission
        // does not depend on the ambient light. Lights therefore have to be set before the draw
        // they are meant for.
        m_pCurrentMaterial = nullptr;
    }
}

// Sets the parameters of linear fog but does not switch GL_FOG on. With start 10 and end 20, a
// fragment at distance 15 is half fog. The two distances should differ, as OpenGL divides by their
// difference.
void MGLOpenGLRenderingContext::SetFog(uint32_t rgbColor, float rStart, float rEnd) {
    g_mglgl.glFogi(GL_FOG_MODE, GL_LINEAR);
    mglCheckGLCall("glFogx(GL_FOG_MODE,GL_LINEAR)");
    g_mglgl.glHint(GL_FOG_HINT, GL_DONT_CARE);
    mglCheckGLCall("glHint(GL_FOG_HINT,GL_DONT_CARE)");
    const float color[4] = {FixedChannel(rgbColor, 16), FixedChannel(rgbColor, 8),
                            FixedChannel(rgbColor, 0), 1.0f};
    g_mglgl.glFogfv(GL_FOG_COLOR, color);
    mglCheckGLCall("glFogfv(GL_FOG_COLOR)");
    // Kept so that DrawAdditivePass can restore the fog colour after replacing it with black.
    m_rgbFog = rgbColor & 0xFFFFFF;
    g_mglgl.glFogf(GL_FOG_DENSITY, 1.0f);
    mglCheckGLCall("glFogf(GL_FOG_DENSITY)");
    g_mglgl.glFogf(GL_FOG_START, rStart);
    mglCheckGLCall("glFogf(GL_FOG_START)");
    g_mglgl.glFogf(GL_FOG_END, rEnd);
    mglCheckGLCall("glFogf(GL_FOG_END)");
}

// ---- textures and materials --------------------------------------------------------------

MGLOpenGLTextureBuffer::GLResource* MGLOpenGLRenderingContext::BindTexture(MGLImageObject* pImage) {
    // No image means an untextured surface. Both blend flags go to 0, so ApplyMaterialBlend
    // chooses premultiplied blending.
    if (pImage == nullptr) {
        g_mglgl.glDisable(GL_TEXTURE_2D);
        mglCheckGLCall("glDisable(GL_TEXTURE_2D)");
        m_pCurrentImage = nullptr;
        m_pCurrentTexture = nullptr;
        m_nBoundTextureName = 0;
        m_bAlphaBlending = 0;
        m_bOpaqueTexture = 0;
        return nullptr;
    }
    // The image is looked up even when it is the cached one: the look-up
    // uploads what changed in it since the last draw, without any state
    // change when the texture is the same.
    MGLOpenGLContext* pContext = MGLOpenGLContext::GetCurrentContext();
    MGLRect rect{};
    MGLOpenGLTextureBuffer::GLResource* pResource = nullptr;
    if (pContext != nullptr) {
        // A changed image is uploaded on unit 0, where it is drawn.
        const uint32_t nCommit = pContext->m_nCommitTextureUnit;
        pContext->m_nCommitTextureUnit = 0;
        pResource = mglGetImageTextureResource(pContext, pImage, &rect);
        pContext->m_nCommitTextureUnit = nCommit;
    }
    // Only a two-dimensional texture serves as the surface's texture.
    if (pResource != nullptr &&
        (pResource->m_nTexture == 0 || pResource->m_nTarget != GL_TEXTURE_2D)) {
        pResource = nullptr;
    }
    if (pResource != nullptr) {
        // Images that share a texture (views of one picture) differ in
        // their place in it.
        const float w = float(std::max(pResource->m_infoStorage.width, 1));
        // The lower bound of 1 keeps a storage without a size from dividing by 0.
        const float h = float(std::max(pResource->m_infoStorage.height, 1));
        // Takes coordinates in texels of the image to the 0 to 1 range of the whole texture. In a
        // 512 by 256 storage with the image at (128, 64), texel (64, 64) becomes (0.375, 0.5). It
        // is set even if the texture stays the same, since another image may lie elsewhere in it.
        m_texTransform[0] = 1.0f / w;
        m_texTransform[1] = 0.0f;
        m_texTransform[2] = 0.0f;
        m_texTransform[3] = 1.0f / h;
        m_texTransform[4] = float(rect.x) / w;
        m_texTransform[5] = float(rect.y) / h;
        m_pCurrentImage = pImage;
        // All three have to agree: the same resource, the same texture name in it, as the name may
        // have changed, and the context's record that unit 0 still holds it, since the program
        // path binds textures too.
        if (pResource == m_pCurrentTexture && pResource->m_nTexture == m_nBoundTextureName &&
            pContext->m_unitTextures[0].pResource == pResource) {
            return pResource;
        }
        g_mglgl.glEnable(GL_TEXTURE_2D);
        mglCheckGLCall("glEnable(GL_TEXTURE_2D)");
        g_mglgl.glBindTexture(GL_TEXTURE_2D, pResource->m_nTexture);
        mglCheckGLCall("glBindTexture(GL_TEXTURE_2D)");
        pContext->SetUnitTexture(0, pResource, GL_TEXTURE_2D);
        m_nBoundTextureName = pResource->m_nTexture;
        const uint32_t nFormat = pResource->m_infoStorage.format;
        // The format decides the blending: colours not multiplied by their alpha need the straight
        // alpha blend, and a format without alpha counts as opaque.
        m_bAlphaBlending = (nFormat & formatFlagNoProductOfAlpha) != 0 ? 1 : 0;
        m_bOpaqueTexture = (nFormat & formatFlagAlpha) == 0 ? 1 : 0;
    } else if (pImage != m_pCurrentImage || m_pCurrentTexture != nullptr) {
        g_mglgl.glDisable(GL_TEXTURE_2D);
        mglCheckGLCall("glDisable(GL_TEXTURE_2D)");
        m_bAlphaBlending = 0;
        m_bOpaqueTexture = 0;
        m_pCurrentImage = pImage;
    }
    // Null here for an image without a usable texture. The drawing code tests this member, not the
    // image, to see whether the surface is textured.
    m_pCurrentTexture = pResource;
    return pResource;
}

// Picks the blend from the flags BindTexture set, so it has to run after it. Straight alpha is
// tested first, then opaque; what is left, including untextured surfaces, counts as premultiplied.
// DrawAdditivePass calls it as well to undo its own blend.
void MGLOpenGLRenderingContext::ApplyMaterialBlend(MGLOpenGLContext* pContext) {
    uint8_t nMode;
    if (m_bAlphaBlending != 0) {
        g_mglgl.glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        mglCheckGLCall("glBlendFunc(GL_SRC_ALPHA,GL_ONE_MINUS_SRC_ALPHA)");
        nMode = blendModeAlpha;
    } else if (m_bOpaqueTexture != 0) {
        g_mglgl.glBlendFunc(GL_ONE, GL_ZERO);
        mglCheckGLCall("glBlendFunc(GL_ONE,GL_ZERO)");
        nMode = blendModeReplace;
    } else {
        g_mglgl.glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
        mglCheckGLCall("glBlendFunc(GL_ONE,GL_ONE_MINUS_SRC_ALPHA)");
        nMode = blendModePremultiplied;
    }
    if (pContext != nullptr) {
        // The program path reads this record, so it has to follow each change of the blend
        // function.
        pContext->m_nBlendMode = nMode;
    }
}

// Folds a multiply and an add colour into one premultiplied colour, so that blending gives add +
// target * multiply. Multiply white with add black gives 0 throughout and leaves the target as it
// is; multiply black with add 0xFF0000 gives opaque red.
void MGLOpenGLRenderingContext::ConvertPair(uint32_t rgbMul, uint32_t rgbAdd, float* pOut) const {
    for (int k = 0; k < 3; ++k) {
        pOut[k] = FixedChannel(rgbAdd, 16 - 8 * k) * m_rAlpha;
    }
    const float rSum = float(((rgbMul >> 16) & 0xFF) + ((rgbMul >> 8) & 0xFF) + (rgbMul & 0xFF));
    // There is one alpha for three channels, so the mean of the multiply colour stands for all of
    // them. 0x808080 sums to 384, which gives an alpha of about 0.498 at full opacity.
    pOut[3] = (1.0f - rSum / 765.0f) * m_rAlpha;
}

// Makes OpenGL match one side of a material, 0 for the front and 1 for the back. Side 0 always
// succeeds, even without a material. Side 1 returns s3dResultBadParameter before any OpenGL call
// when there is no separate back surface, and Draw uses that to stop after the front.
int MGLOpenGLRenderingContext::SetMaterial(MGLOpenGLContext* pContext, S3DMaterial* pMaterial,
                                           uint32_t nSide) {
    const S3DSurfaceAttribute* pAttribute = &kFixedFunctionNoMaterial;
    MGLImageObject* pImage = nullptr;
    if (pMaterial != nullptr) {
        if (nSide == 0) {
            pAttribute = &pMaterial->m_face.attribute;
            const int32_t nSlot = pMaterial->FindTextureSlot(s3dTextureDiffusion);
            pImage = nSlot >= 0 ? pMaterial->m_face.pTexture[nSlot] : nullptr;
        } else {
            // A back surface counts only when the front is single-sided. Otherwise the front
            // surface already draws both sides, and a second pass would draw the back faces twice.
            if (!pMaterial->m_bBackEnabled ||
                (pMaterial->m_face.attribute.nFlags & s3dSurfaceSingleSide) == 0) {
                return s3dResultBadParameter;
            }
            pAttribute = &pMaterial->m_back.attribute;
            const int32_t nSlot = pMaterial->FindBackTextureSlot(s3dTextureDiffusion);
            pImage = nSlot >= 0 ? pMaterial->m_back.pTexture[nSlot] : nullptr;
        }
    } else if (nSide != 0) {
        return s3dResultBadParameter;
    }
    const uint64_t nFlags = pAttribute->nFlags;
    // An image whose surface does not ask for texture mapping is ignored, both for drawing and in
    // the cache comparison.
    if ((nFlags & s3dSurfaceTextureMapping) == 0) {
        pImage = nullptr;
    }
    // The cached surface: nothing changes, unless the material was changed
    // since (its attribute or texture), which the cache compares too. The
    // texture's changed pixels are still uploaded.
    if (pMaterial == m_pCurrentMaterial && nSide == m_nCurrentSide &&
        m_pCurrentAttribute == pAttribute && pImage == m_pAttributeImage &&
        std::memcmp(&m_attributeCopy, pAttribute, sizeof(S3DSurfaceAttribute)) == 0) {
        MGLOpenGLTextureBuffer::GLResource* pBefore = m_pCurrentTexture;
        const GLuint nBefore = m_nBoundTextureName;
        // The same image may come back with another texture. The full set-up then has to run,
        // because filter and wrap belong to the texture and the blend depends on its format.
        if (pImage == nullptr ||
            (BindTexture(pImage) == pBefore && m_nBoundTextureName == nBefore)) {
            return 0;
        }
    }
    m_pCurrentMaterial = pMaterial;
    m_nCurrentSide = uint8_t(nSide);
    m_pCurrentAttribute = pAttribute;
    // The contents are kept besides the pointer, so that an attribute edited in place is noticed
    // at the next draw.
    std::memcpy(&m_attributeCopy, pAttribute, sizeof(S3DSurfaceAttribute));
    m_pAttributeImage = pImage;

    MGLOpenGLTextureBuffer::GLResource* pTexture = BindTexture(pImage);
    if (pTexture != nullptr) {
        // Smoothing needs the surface's flag, this context's permission and a texture that allows
        // linear filtering; if one of them is missing, the nearest texel is used.
        const bool bSmooth = (nFlags & s3dSurfaceTextureSmoothing) != 0 &&
                             m_bSmoothingAllowed != 0 && pTexture->m_nLinearAllowed != 0;
        mglSetTextureFilter(bSmooth ? GL_LINEAR : GL_NEAREST);
        mglSetTextureWrap((nFlags & s3dSurfaceTextureTiling) != 0 ? GL_REPEAT : GL_CLAMP_TO_EDGE);
    }

    // Blend.
    g_mglgl.glEnable(GL_BLEND);
    mglCheckGLCall("glEnable(GL_BLEND)");
    if (pContext != nullptr) {
        pContext->m_bBlendEnabled = true;
    }
    // Has to come after BindTexture, which sets the flags it reads.
    ApplyMaterialBlend(pContext);

    // Faces. The default program's remembered culling no longer holds.
    if ((nFlags & s3dSurfaceSingleSide) != 0 || nSide == 1) {
        g_mglgl.glEnable(GL_CULL_FACE);
        mglCheckGLCall("glEnable(GL_CULL_FACE)");
        // The front pass hides back faces and the back pass hides front faces, so with two
        // surfaces each triangle is drawn once, in the pass for the side it shows.
        if (nSide == 0) {
            g_mglgl.glCullFace(GL_BACK);
            mglCheckGLCall("glCullFace(GL_BACK)");
        } else {
            g_mglgl.glCullFace(GL_FRONT);
            mglCheckGLCall("glCullFace(GL_FRONT)");
        }
        if (pContext != nullptr) {
            pContext->m_bCullBack = nSide == 0 ? 1 : 0;
            pContext->m_bCullDisabled = 0;
        }
    } else {
        g_mglgl.glDisable(GL_CULL_FACE);
        mglCheckGLCall("glDisable(GL_CULL_FACE)");
        if (pContext != nullptr) {
            pContext->m_bCullDisabled = 1;
        }
    }
    if (pContext != nullptr) {
        pContext->m_nCullMode = 0;
    }

    // Depth.
    uint32_t nDepthMode;
    if ((nFlags & s3dSurfaceNoZBuffer) != 0) {
        g_mglgl.glDisable(GL_DEPTH_TEST);
        mglCheckGLCall("glDisable(GL_DEPTH_TEST)");
        g_mglgl.glDepthMask(GL_FALSE);
        mglCheckGLCall("glDepthMask(GL_FALSE)");
        nDepthMode = uint32_t(s3dSurfaceNoZBuffer);
    } else {
        g_mglgl.glEnable(GL_DEPTH_TEST);
        mglCheckGLCall("glEnable(GL_DEPTH_TEST)");
        // Equal depths have to pass, because the additive pass draws the same geometry again at
        // the depths the first pass has just written.
        g_mglgl.glDepthFunc(GL_LEQUAL);
        mglCheckGLCall("glDepthFunc(GL_LEQUAL)");
        if ((nFlags & s3dSurfaceNoWriteZBuffer) != 0) {
            g_mglgl.glDepthMask(GL_FALSE);
            mglCheckGLCall("glDepthMask(GL_FALSE)");
            nDepthMode = uint32_t(s3dSurfaceNoWriteZBuffer);
        } else {
            g_mglgl.glDepthMask(GL_TRUE);
            mglCheckGLCall("glDepthMask(GL_TRUE)");
            nDepthMode = 0;
        }
    }
    if (pContext != nullptr) {
        pContext->m_nDepthMode = nDepthMode;
    }

    // Transparency: from the colour transform's factor for every material,
    // so that one material's transparency never stays for the next.
    m_rAlpha = m_rTransparencyFactor;
    const int32_t t = pAttribute->nTransparency;
    // The material's own transparency counts only with a texture or with lighting on. A value of
    // 64 with a transform factor of 0.5 gives 192 * 0.5 / 256 = 0.375, and 256 or more gives 0.
    if (t > 0 && (pTexture != nullptr || m_bLighting != 0)) {
        m_rAlpha = t < 256 ? float(256 - t) * m_rTransparencyFactor / 256.0f : 0.0f;
    }

    if (m_bLighting == 0) {
        // White for now; PrepareArrays sets the colour or the colour array that is really drawn.
        g_mglgl.glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
        mglCheckGLCall("glColor4f");
        return 0;
    }
    // With none of the low eight flags set the surface is not shaded: full emission and no
    // reflection make it white whatever the lights are, and a texture then shows its own colours.
    if ((nFlags & 0xFF) == 0) {
        static const float kNone[4] = {0.0f, 0.0f, 0.0f, 1.0f};
        static const float kFull[4] = {1.0f, 1.0f, 1.0f, 1.0f};
        FixedMaterial(GL_AMBIENT, kNone, "glMaterialfv(GL_AMBIENT)");
        FixedMaterial(GL_DIFFUSE, kNone, "glMaterialfv(GL_DIFFUSE)");
        FixedMaterial(GL_SPECULAR, kNone, "glMaterialfv(GL_SPECULAR)");
        FixedMaterial(GL_EMISSION, kFull, "glMaterialfv(GL_EMISSION)");
        return 0;
    }
    float a[4], b[4];
    // Here a is the colour in full light and b the colour in shade. With a texture only the
    // multiply colours count, since the texture supplies the rest and the add colour comes in its
    // own pass.
    if (pTexture != nullptr) {
        for (int k = 0; k < 3; ++k) {
            a[k] = FixedChannel(pAttribute->rgbColorMul, 16 - 8 * k);
            b[k] = FixedChannel(pAttribute->rgbShadeMul, 16 - 8 * k);
        }
        a[3] = b[3] = 1.0f;
    } else {
        // ConvertPair scales by m_rAlpha, so the transparency above has to be settled before this.
        ConvertPair(pAttribute->rgbColorMul, pAttribute->rgbColorAdd, a);
        ConvertPair(pAttribute->rgbShadeMul, pAttribute->rgbShadeAdd, b);
    }
    const float rDiffusion = float(pAttribute->nDiffusion) / 256.0f;
    const float rSpecular = float(pAttribute->nSpecular) / 256.0f;
    const float rAmbient = float(pAttribute->nAmbient) / 256.0f;
    float diffuse[4], specular[4], emission[4];
    for (int k = 0; k < 3; ++k) {
        const float d = a[k] - b[k];
        diffuse[k] = d * rDiffusion;
        specular[k] = d * rSpecular;
        // The shade colour is always present and light adds the difference up to the full colour.
        // With a = 1, b = 0.2, diffusion 256 and no ambient light, an unlit surface shows 0.2 and
        // one in full diffuse light 0.2 + 0.8 = 1.
        emission[k] = d * (rAmbient + m_ambientLight[k]) * m_ambientMultiplier[k] + b[k];
    }
    // OpenGL takes the alpha of a lit vertex from the diffuse colour alone; the other two carry
    // the same value for uniformity.
    diffuse[3] = specular[3] = emission[3] = a[3];
    static const float kNoAmbient[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    FixedMaterial(GL_AMBIENT, kNoAmbient, "glMaterialfv(GL_AMBIENT)");
    FixedMaterial(GL_DIFFUSE, diffuse, "glMaterialfv(GL_DIFFUSE)");
    FixedMaterial(GL_SPECULAR, specular, "glMaterialfv(GL_SPECULAR)");
    // OpenGL takes exponents from 0 to 128 only.
    const float rShininess = std::clamp(float(pAttribute->nSpecularSize) * 0.5f, 0.0f, 128.0f);
    FixedMaterial(GL_SHININESS, &rShininess, "glMaterialfv(GL_SHININESS)");
    FixedMaterial(GL_EMISSION, emission, "glMaterialfv(GL_EMISSION)");
    g_mglgl.glShadeModel(GL_SMOOTH);
    mglCheckGLCall("glShadeModel(GL_SMOOTH)");
    return 0;
}

// ---- drawing ------------------------------------------------------------------------------

bool MGLOpenGLRenderingContext::PrepareArrays(uint32_t nVertexCount, const float* pTexCoords,
                                              const S3DColorTransform* pColors) {
    // Fills the arrays or constant colours for the surface SetMaterial has just set, and returns
    // true when an additive pass has to follow. It has to run again for each side, because the
    // texture, its transform and the transparency may differ.
    const bool bTexture = m_pCurrentTexture != nullptr;
    if (pTexCoords != nullptr && bTexture) {
        float* pWork = GrowWork(m_pWorkTexCoords, m_nWorkTexCoords, nVertexCount, 2);
        const float* t = m_texTransform;
        for (uint32_t i = 0; i < nVertexCount; ++i) {
            const float u = pTexCoords[2 * i], v = pTexCoords[2 * i + 1];
            pWork[2 * i] = t[0] * u + t[2] * v + t[4];
            pWork[2 * i + 1] = t[1] * u + t[3] * v + t[5];
        }
        g_mglgl.glEnableClientState(GL_TEXTURE_COORD_ARRAY);
        mglCheckGLCall("glEnableClientState(GL_TEXTURE_COORD_ARRAY)");
        // OpenGL keeps only the address and reads the array while drawing, so the work array must
        // not be grown or freed before the draw is done.
        g_mglgl.glTexCoordPointer(2, GL_FLOAT, 0, pWork);
        mglCheckGLCall("glTexCoordPointer");
    } else {
        // Switched off explicitly, as the array of an earlier side may still be enabled and no
        // longer fits this surface.
        g_mglgl.glDisableClientState(GL_TEXTURE_COORD_ARRAY);
        mglCheckGLCall("glDisableClientState(GL_TEXTURE_COORD_ARRAY)");
    }

    const bool bTransform = m_bMultiplyActive != 0 || m_bAddActive != 0;
    const float rAlpha = m_rAlpha;
    bool bAdditive = false;
    if (pColors != nullptr) {
        float* pColor = GrowWork(m_pWorkVertexColors, m_nWorkVertexColors, nVertexCount, 4);
        // A textured surface needs texture * multiply + add, which one colour per vertex cannot
        // express. The multiply part goes with the texture in the first pass, the add part into
        // its own array for the second.
        if (bTexture) {
            float* pAdd = GrowWork(m_pWorkAddColors, m_nWorkAddColors, nVertexCount, 4);
            // An add colour in the transform reaches each vertex, so the second pass is then
            // needed even if the vertices' own add colours are black.
            bAdditive = m_bAddActive != 0;
            for (uint32_t i = 0; i < nVertexCount; ++i) {
                const uint32_t rgbMul = pColors[i].m_rgbMul, rgbAdd = pColors[i].m_rgbAdd;
                for (int k = 0; k < 3; ++k) {
                    float m = FixedChannel(rgbMul, 16 - 8 * k) * rAlpha;
                    if (m_bMultiplyActive != 0) {
                        m *= m_rgbMultiply[k];
                    }
                    pColor[4 * i + k] = m;
                    float c = FixedChannel(rgbAdd, 16 - 8 * k) * rAlpha;
                    if (bTransform) {
                        // The transform applies to the finished colour, so it scales the vertex's
                        // add colour before adding its own. An add of 0.4 with multiply 0.5 and
                        // transform add 0.1 gives 0.3.
                        c = c * m_rgbMultiply[k] + m_rgbAdd[k];
                    }
                    pAdd[4 * i + k] = c;
                }
                pColor[4 * i + 3] = rAlpha;
                pAdd[4 * i + 3] = 1.0f;
                // If no add colour differs from black, the second pass would change nothing and is
                // left out.
                bAdditive = bAdditive || (rgbAdd & 0xFFFFFF) != 0;
            }
        } else {
            for (uint32_t i = 0; i < nVertexCount; ++i) {
                // Without a texture both colours fit into one premultiplied colour, so bAdditive
                // stays false and no second pass follows.
                ConvertPair(pColors[i].m_rgbMul, pColors[i].m_rgbAdd, pColor + 4 * i);
            }
        }
        g_mglgl.glEnableClientState(GL_COLOR_ARRAY);
        mglCheckGLCall("glEnableClientState(GL_COLOR_ARRAY)");
        g_mglgl.glColorPointer(4, GL_FLOAT, 0, pColor);
        mglCheckGLCall("glColorPointer(GL_FLOAT)");
        return bAdditive;
    }

    g_mglgl.glDisableClientState(GL_COLOR_ARRAY);
    mglCheckGLCall("glDisableClientState(GL_COLOR_ARRAY)");
    const S3DSurfaceAttribute* pAttribute =
        m_pCurrentAttribute != nullptr ? m_pCurrentAttribute : &kFixedFunctionNoMaterial;
    // Premultiplied white, which shows a texture unchanged apart from the transparency. It stays
    // in use when the attribute has no flags at all.
    float color[4] = {rAlpha, rAlpha, rAlpha, rAlpha};
    uint32_t rgbAdd = 0;
    if (pAttribute->nFlags != 0) {
        if (bTexture) {
            // The textured form of the attribute's pair, as for vertex
            // colours.
            rgbAdd = pAttribute->rgbColorAdd;
            for (int k = 0; k < 3; ++k) {
                color[k] = FixedChannel(pAttribute->rgbColorMul, 16 - 8 * k) * rAlpha;
                if (m_bMultiplyActive != 0) {
                    color[k] *= m_rgbMultiply[k];
                }
            }
            color[3] = rAlpha;
        } else {
            ConvertPair(pAttribute->rgbColorMul, pAttribute->rgbColorAdd, color);
        }
    }
    if (bTexture) {
        // The add colour then comes in an additive pass of one colour.
        for (int k = 0; k < 3; ++k) {
            float c = FixedChannel(rgbAdd, 16 - 8 * k) * rAlpha;
            if (bTransform) {
                c = c * m_rgbMultiply[k] + m_rgbAdd[k];
            }
            m_constantAdd[k] = c;
        }
        m_constantAdd[3] = 1.0f;
        // With a texture, the constant add colour needs a second pass under the same condition as
        // the vertex colours do.
        bAdditive = m_bAddActive != 0 || (rgbAdd & 0xFFFFFF) != 0;
    }
    // Set for each draw, because OpenGL leaves the current colour undefined after drawing with a
    // colour array.
    g_mglgl.glColor4f(color[0], color[1], color[2], color[3]);
    mglCheckGLCall("glColor4f");
    return bAdditive;
}

// Without indices the vertices are drawn in their stored order and nIndexCount is not used.
// Indices are 32 bits wide and read from processor memory, so no element buffer may be bound.
void MGLOpenGLRenderingContext::DrawPass(GLenum nMode, uint32_t nIndexCount, uint32_t nVertexCount,
                                         const uint32_t* pIndices, const char* pszIndexedLabel) {
    if (pIndices != nullptr) {
        g_mglgl.glDrawElements(nMode, GLsizei(nIndexCount), GL_UNSIGNED_INT, pIndices);
        mglCheckGLCall(pszIndexedLabel);
    } else {
        g_mglgl.glDrawArrays(nMode, 0, GLsizei(nVertexCount));
        mglCheckGLCall("glDrawArrays()");
    }
}

// Draws the same geometry once more and adds the add colours to the target. It changes the colour
// source, blend, texture, lighting and fog colour and puts them back afterwards, since the cached
// material is still taken to be in force. Its colours come from the last PrepareArrays.
void MGLOpenGLRenderingContext::DrawAdditivePass(MGLOpenGLContext* pContext, GLenum nMode,
                                                 uint32_t nIndexCount, uint32_t nVertexCount,
                                                 const uint32_t* pIndices, bool bColorArray) {
    if (bColorArray) {
        g_mglgl.glColorPointer(4, GL_FLOAT, 0, m_pWorkAddColors);
        mglCheckGLCall("glColorPointer(GL_FLOAT)");
    } else {
        g_mglgl.glColor4f(m_constantAdd[0], m_constantAdd[1], m_constantAdd[2], m_constantAdd[3]);
        mglCheckGLCall("glColor4f");
    }
    g_mglgl.glBlendFunc(GL_ONE, GL_ONE);
    mglCheckGLCall("glBlendFunc(GL_ONE,GL_ONE)");
    // The add colour is meant to be added as it is; with the texture on it would be multiplied by
    // the texels.
    g_mglgl.glDisable(GL_TEXTURE_2D);
    mglCheckGLCall("glDisable(GL_TEXTURE_2D)");
    if (pContext != nullptr) {
        pContext->m_nBlendMode = blendModeAdditive;
    }
    // The add colours are not lit: with lighting on, OpenGL would add the
    // lit surface colour a second time instead.
    if (m_bLightingEnabled != 0) {
        g_mglgl.glDisable(GL_LIGHTING);
        mglCheckGLCall("glDisable(GL_LIGHTING)");
    }
    // Fog blends the added colour towards black: the fog colour itself came
    // with the first pass and must not be added twice.
    static const float kNoFog[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    // A black fog already adds nothing, so its colour needs neither replacing nor restoring.
    if (m_rgbFog != 0) {
        g_mglgl.glFogfv(GL_FOG_COLOR, kNoFog);
        mglCheckGLCall("glFogfv(GL_FOG_COLOR)");
    }
    DrawPass(nMode, nIndexCount, nVertexCount, pIndices, "glDrawElements(GL_TRIANGLES)");
    if (m_rgbFog != 0) {
        const float fog[4] = {FixedChannel(m_rgbFog, 16), FixedChannel(m_rgbFog, 8),
                              FixedChannel(m_rgbFog, 0), 1.0f};
        g_mglgl.glFogfv(GL_FOG_COLOR, fog);
        mglCheckGLCall("glFogfv(GL_FOG_COLOR)");
    }
    if (m_bLightingEnabled != 0) {
        g_mglgl.glEnable(GL_LIGHTING);
        mglCheckGLCall("glEnable(GL_LIGHTING)");
    }
    // The blend comes back from the flags BindTexture left, which also corrects the context's
    // record.
    ApplyMaterialBlend(pContext);
    if (m_pCurrentTexture != nullptr) {
        g_mglgl.glEnable(GL_TEXTURE_2D);
        mglCheckGLCall("glEnable(GL_TEXTURE_2D)");
    }
    if (bColorArray) {
        // The colour pointer goes back to the first pass's colours, so it does not stay on the add
        // colours.
        g_mglgl.glColorPointer(4, GL_FLOAT, 0, m_pWorkVertexColors);
        mglCheckGLCall("glColorPointer(GL_FLOAT)");
    }
}

int MGLOpenGLRenderingContext::Draw(S3DMaterial* pMaterial, uint32_t nPrimitive,
                                    uint32_t nIndexCount, uint32_t nVertexCount,
                                    const S3DFloatVector4* pPositions,
                                    const S3DFloatVector4* pNormals, const float* pTexCoords,
                                    const S3DColorTransform* pColors, const uint32_t* pIndices) {
    // Nothing to read the vertices from: OpenGL would read address 0.
    if (pPositions == nullptr || nVertexCount == 0) {
        return 0;
    }
    MGLOpenGLContext* pContext = MGLOpenGLContext::GetCurrentContext();
    // The arrays are read from processor memory: a vertex buffer left bound
    // by the programs' path would turn the addresses into offsets into it.
    if (pContext != nullptr && pContext->m_pBoundVertexResource != nullptr &&
        g_mglgl.glBindBuffer != nullptr) {
        g_mglgl.glBindBuffer(GL_ARRAY_BUFFER, 0);
        mglCheckGLCall("glBindBuffer(GL_ARRAY_BUFFER,0)");
        g_mglgl.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
        mglCheckGLCall("glBindBuffer(GL_ELEMENT_ARRAY_BUFFER,0)");
        // Clearing the records makes the program path bind its buffers again; it would otherwise
        // think they are still bound.
        pContext->m_pBoundVertexResource = nullptr;
        pContext->m_nBoundMesh = -1;
    }
    // The front side cannot fail, so the result is not checked.
    SetMaterial(pContext, pMaterial, 0);
    const GLenum nMode = mglFixedFunctionPrimitiveMode(nPrimitive);

    g_mglgl.glEnableClientState(GL_VERTEX_ARRAY);
    mglCheckGLCall("glEnableClientState(GL_VERTEX_ARRAY)");
    // Three floats are read from each four-float vector; the stride steps over the fourth.
    g_mglgl.glVertexPointer(3, GL_FLOAT, sizeof(S3DFloatVector4), pPositions);
    mglCheckGLCall("glVertexPointer");
    if (pNormals != nullptr) {
        // The model-view matrix may scale normals, and lighting needs unit length, so OpenGL
        // normalises them after the transform.
        g_mglgl.glEnable(GL_NORMALIZE);
        mglCheckGLCall("glEnable(GL_NORMALIZE)");
        g_mglgl.glEnableClientState(GL_NORMAL_ARRAY);
        mglCheckGLCall("glEnableClientState(GL_NORMAL_ARRAY)");
        g_mglgl.glNormalPointer(GL_FLOAT, sizeof(S3DFloatVector4), pNormals);
        mglCheckGLCall("glNormalPointer");
    } else {
        g_mglgl.glDisableClientState(GL_NORMAL_ARRAY);
        mglCheckGLCall("glDisableClientState(GL_NORMAL_ARRAY)");
    }

    for (uint32_t nSide = 0; nSide < 2; ++nSide) {
        // The second surface may bind another texture: its arrays are
        // filled for its own state.
        if (nSide == 1 && SetMaterial(pContext, pMaterial, 1) != 0) {
            break;
        }
        // Runs after SetMaterial, since it reads the texture, its transform and the transparency
        // that call set.
        const bool bAdditive = PrepareArrays(nVertexCount, pTexCoords, pColors);
        DrawPass(nMode, nIndexCount, nVertexCount, pIndices, "glDrawElements()");
        if (bAdditive) {
            DrawAdditivePass(pContext, nMode, nIndexCount, nVertexCount, pIndices,
                             pColors != nullptr);
        }
    }

    // The arrays point into the caller's memory and the work arrays. Left enabled, a later draw
    // could read them after they are freed or moved.
    g_mglgl.glDisable(GL_NORMALIZE);
    mglCheckGLCall("glDisable(GL_NORMALIZE)");
    g_mglgl.glDisableClientState(GL_VERTEX_ARRAY);
    mglCheckGLCall("glDisableClientState(GL_VERTEX_ARRAY)");
    g_mglgl.glDisableClientState(GL_TEXTURE_COORD_ARRAY);
    mglCheckGLCall("glDisableClientState(GL_TEXTURE_COORD_ARRAY)");
    g_mglgl.glDisableClientState(GL_NORMAL_ARRAY);
    mglCheckGLCall("glDisableClientState(GL_NORMAL_ARRAY)");
    g_mglgl.glDisableClientState(GL_COLOR_ARRAY);
    mglCheckGLCall("glDisableClientState(GL_COLOR_ARRAY)");
    return 0;
}

// Switches off the fixed-function state and forgets the cached surface, so the next draw sets
// everything again.
void MGLOpenGLRenderingContext::Reset() {
    g_mglgl.glDisable(GL_LIGHTING);
    mglCheckGLCall("glDisable(GL_LIGHTING)");
    g_mglgl.glDisable(GL_FOG);
    mglCheckGLCall("glDisable(GL_FOG)");
    MGLOpenGLContext* pContext = MGLOpenGLContext::GetCurrentContext();
    // A texture can be unbound only through its own target, so the target recorded for unit 0 is
    // used, with GL_TEXTURE_2D when none is known.
    uint32_t nTarget = GL_TEXTURE_2D;
    if (pContext == nullptr || !pContext->GetUnitTextureTarget(0, &nTarget)) {
        nTarget = GL_TEXTURE_2D;
    }
    g_mglgl.glBindTexture(GLenum(nTarget), 0);
    mglCheckGLCall("glBindTexture(GL_TEXTURE_2D,0)");
    g_mglgl.glDisable(GL_TEXTURE_2D);
    mglCheckGLCall("glDisable(GL_TEXTURE_2D)");
    g_mglgl.glDisable(GL_DEPTH_TEST);
    mglCheckGLCall("glDisable(GL_DEPTH_TEST)");
    if (pContext != nullptr) {
        pContext->SetUnitTexture(0, nullptr, GL_TEXTURE_2D);
        // The raster state is no longer what anyone remembers (0: unknown
        // to the default program).
        pContext->m_nBlendMode = 0;
        pContext->m_nDepthMode = 0;
        pContext->m_nCullMode = 0;
    }
    m_pCurrentMaterial = nullptr;
    m_nCurrentSide = 0;
    m_bAlphaBlending = 0;
    m_bOpaqueTexture = 0;
    // Clearing the material alone would not be enough: a draw without material also has a null
    // material and would match. The null attribute pointer makes it miss the cache as well.
    m_pCurrentAttribute = nullptr;
    m_pCurrentImage = nullptr;
    m_pCurrentTexture = nullptr;
    m_nBoundTextureName = 0;
    m_pAttributeImage = nullptr;
    // Matches the glDisable(GL_LIGHTING) above; otherwise an additive pass would switch lighting
    // back on.
    m_bLightingEnabled = 0;
}

}  // namespace MirelGL
