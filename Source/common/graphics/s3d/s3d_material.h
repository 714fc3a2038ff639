// Materials: the surface attribute record with its flag tables and XML form,
// the material with a face and a back side of five texture slots each, the
// renderer caches attached to a material, the texture-library interface that
// names textures in material XML, and the six stock materials.
//
// A texture slot holds a plain image pointer: the material neither owns nor
// counts it, so whoever sets a texture keeps the image alive while the
// material uses it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/base/vsl_object.h"
#include "common/system/s_object.h"
#include "common/system/s_string.h"
#include "common/system/s_xml_document.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class MGLImageObject;
class S3DMaterial;

// Surface flags (S3DSurfaceAttribute::nFlags).
enum : uint64_t {
    s3dSurfaceNoShading = 0,
    s3dSurfaceGouraudShading = 0x2,
    s3dSurfacePhongShading = 0x4,
    s3dSurfaceToonShading = 0x8,
    s3dSurfaceRayShadowing = 0x10,
    s3dSurfaceRayReflecting = 0x20,
    s3dSurfaceRayRefracting = 0x40,
    s3dSurfaceTextureTiling = 0x100,
    s3dSurfaceTextureTriming = 0x200,
    s3dSurfaceTextureSmoothing = 0x400,
    s3dSurfaceTextureMapping = 0x1000,
    s3dSurfaceEnvironmentMapping = 0x2000,
    s3dSurfaceGlobalEnvironmentMapping = 0x4000,
    s3dSurfaceNormalTexture = 0x8000,
    s3dSurfaceSingleSide = 0x10000,
    s3dSurfaceNoZBuffer = 0x20000,
    s3dSurfaceNoWriteZBuffer = 0x40000,
    s3dSurfaceOffsetBorder = 0x80000,
    s3dSurfaceHintOfFullAlpha = 0x100000,
    s3dSurfaceHintOfAlpha = 0x200000,
    s3dSurfaceHintOfHalfAlpha = 0x300000,
    s3dSurfaceAlphaHintMask = 0x300000,
    s3dSurfaceLuminousTexture = 0x400000,
    s3dSurfaceAlphaTexture = 0x800000,
    s3dSurfaceNoShadowObject = 0x1000000,
    s3dSurfaceNoDropShadow = 0x2000000,
    s3dSurfaceNoReflectObject = 0x4000000,
    s3dSurfaceGlobalReflectObject = 0x8000000,
    s3dSurfaceNoFogEffect = 0x10000000,
    s3dSurfaceVertexAlpha = 0x20000000,
    s3dSurfaceHeightTexture = 0x40000000,
    s3dSurfaceHintNoZSoft = 0x200000000,
    s3dSurfaceSurfaceOffset = 0x400000000,
    s3dSurfaceBlendAdd = 0x800000000,
    s3dSurfaceEmisiveTarget = 0x1000000000,
    s3dSurfaceNoOffsetBorder = 0x2000000000,
    s3dSurfaceRefractEnvMapping = 0x4000000000,
    s3dSurfaceSpecularMapping = 0x8000000000,
    s3dSurfaceNormalizedUV = 0x10000000000,
    s3dSurfaceAppExtension1 = 0x1000000000000,
    s3dSurfaceAppExtension2 = 0x2000000000000,
    s3dSurfaceAppExtension3 = 0x4000000000000,
    s3dSurfaceAppExtension4 = 0x8000000000000,
};

// Extended flags (S3DSurfaceAttribute::nExFlags): each switches on a group
// of the optional fields.
enum : uint32_t {
    s3dSurfaceExVarietyShade = 0x1,
    s3dSurfaceExSpecularColor = 0x2,
    s3dSurfaceExBorderParam = 0x4,
    s3dSurfaceExBackLight = 0x10,
    s3dSurfaceExRimLight = 0x20,
};

// Texture types (the low byte of a texture slot's flags).
enum : uint32_t {
    s3dTextureDiffusion = 0,
    s3dTextureSub = 1,
    s3dTextureNormal = 2,
    s3dTextureLuminous = 3,
    s3dTextureEnvironment = 4,
    s3dTextureAlpha = 5,
    s3dTextureHeight = 6,
    s3dTextureSpecular = 7,
    s3dTextureTypeMask = 0xFF,
};

// The names of the flag sets and texture types in XML, in lookup and write
// order; each table ends with a null name.
QGX_EXPORT extern const SSystem::NamedValue g_s3dSurfaceFlagNames[];
QGX_EXPORT extern const SSystem::NamedValue g_s3dSurfaceExFlagNames[];
QGX_EXPORT extern const SSystem::NamedValue g_s3dTextureTypeNames[];

// How a surface is shaded: 30 words, copied as a whole (scripts and VM
// programs exchange it as a 120-byte block). Strengths marked 1/256 are
// fixed point with 256 as full strength; colours are 0xRRGGBB.
struct QGX_EXPORT S3DSurfaceAttribute {
    uint64_t nFlags = 0;                   // "flags"
    uint32_t rgbColorMul = 0xFFFFFF;       // "color_mul"
    uint32_t rgbColorAdd = 0;              // "color_add"
    uint32_t rgbShadeMul = 0;              // "shade_mul"
    uint32_t rgbShadeAdd = 0;              // "shade_add"
    int32_t nAmbient = 0;                  // "ambient", 1/256
    int32_t nDiffusion = 0;                // "diffusion", 1/256
    int32_t nSpecular = 0;                 // "specular", 1/256
    int32_t nSpecularSize = 0;             // "specular_size"
    int32_t nTransparency = 0;             // "transparency", 1/256: 256 invisible
    int32_t nDeepness = 0;                 // "deepness", 1/256
    int32_t nDeepnessPow = 256;            // "deepness_pow", 1/256
    uint32_t nReflection = 0;              // "reflection", 1/256
    float rRefraction = 0.0f;              // "refraction"
    uint32_t nEmission = 0;                // "emission", 1/256
    uint32_t nExFlags = 0;                 // "ex_flags"
    float rShadeThreshold = 0.0f;          // "shade_threshold"
    float rToonShadeThreshold = 0.5f;      // "toon_shade_threshold"
    float rToonShadeBrightness = 0.5f;     // "toon_shade_brightness"
    uint32_t rgbSpecularColor = 0xFFFFFF;  // "specular_color"
    uint32_t rgbBorderColor = 0;           // "border_color"
    float rBorderThicknessA = 1.0f;        // "border_thickness_a"
    float rBorderThicknessB = 0.0f;        // "border_thickness_b"
    float rBackLight = 0.0f;               // "back_light"
    uint32_t rgbBackLightMul = 0xFFFFFF;   // "back_light_mul"
    uint32_t rgbBackLightAdd = 0;          // "back_light_add"
    float rRimLight = 0.0f;                // "rim_light"
    float rRimLightDeepness = 0.1f;        // "rim_light_deepness"
    uint32_t rgbRimColor = 0xFFFFFF;       // "rim_color"

    // Reads every field from the element's attributes; a missing attribute,
    // or one that does not parse or does not fit the field, gives the field's
    // default. Returns 0.
    int ReadXML(SSystem::SXMLDocument* pElement);
    // Writes every field as an attribute, replacing those of the same name.
    // Returns 0.
    int WriteXML(SSystem::SXMLDocument* pElement) const;

    bool operator==(const S3DSurfaceAttribute& other) const;
};
static_assert(sizeof(S3DSurfaceAttribute) == 120, "surface attribute is 30 words");
static_assert(alignof(S3DSurfaceAttribute) == 8);
static_assert(offsetof(S3DSurfaceAttribute, nExFlags) == 64 &&
              offsetof(S3DSurfaceAttribute, rgbRimColor) == 116);

// The names under which material XML finds textures: implemented by the
// texture library of a model or a material library.
class QGX_EXPORT S3DTextureLibraryReferencer {
public:
    virtual ~S3DTextureLibraryReferencer() = default;
    // The texture registered under the id (own table, then, unless
    // bLocalOnly, parent and linked libraries); null when none.
    virtual MGLImageObject* FindTexture(const char16_t* pwszId, bool bLocalOnly) = 0;
    // The texture's position over the own, parent and linked tables; -1.
    virtual int32_t IndexOfTexture(MGLImageObject* pTexture) = 0;
    virtual uint32_t GetTextureCount() = 0;
    // The id of the texture at the position, or null.
    virtual const char16_t* GetTextureName(int32_t nIndex) = 0;
    virtual MGLImageObject* GetTexture(int32_t nIndex) = 0;
};

// A renderer's private cache of one material, attached to the material and
// owned by it. Every setter of the material marks it modified; the renderer
// refreshes it when it finds the mark.
class QGX_EXPORT S3DMaterialBuffer : public VSLObject {
    VSL_DECLARE_DYNAMIC(S3DMaterialBuffer)
public:
    explicit S3DMaterialBuffer(uint32_t nKind) : m_nKind(nKind) {}
    ~S3DMaterialBuffer() override = default;
    S3DMaterialBuffer(const S3DMaterialBuffer&) = delete;
    S3DMaterialBuffer& operator=(const S3DMaterialBuffer&) = delete;

    // Brings the cache up to date with the material.
    virtual void RefreshBuffer(S3DMaterial* pMaterial) = 0;

    S3DMaterialBuffer* m_pNext = nullptr;
    // Whose cache it is (1: the software renderer's attribute cache).
    uint32_t m_nKind;
    bool m_bModified = true;
};

class QGX_EXPORT S3DMaterial : public SSystem::SObject {
    VSL_DECLARE_DYNAMIC(S3DMaterial)
public:
    static constexpr uint32_t kTextureSlots = 5;
    static constexpr uint32_t kDefaultMaterials = 6;

    // One side of the surface: its attribute and five texture slots.
    struct Side {
        S3DSurfaceAttribute attribute;
        MGLImageObject* pTexture[kTextureSlots] = {};
        SSystem::SString strTextureId[kTextureSlots];
        // Low byte: the texture type; the upper 24 bits are the caller's.
        uint32_t nTextureFlags[kTextureSlots] = {};
        float rApplication[kTextureSlots] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
        float rParameter[kTextureSlots] = {};
    };

    S3DMaterial() = default;
    explicit S3DMaterial(const S3DSurfaceAttribute& attribute);
    // Deletes the attached buffers, then the ids.
    ~S3DMaterial() override;
    S3DMaterial(const S3DMaterial&) = delete;
    S3DMaterial& operator=(const S3DMaterial&) = delete;

    void SetSurfaceAttribute(const S3DSurfaceAttribute& attribute);
    void SetBackSurfaceAttribute(const S3DSurfaceAttribute& attribute);
    void GetSurfaceAttribute(S3DSurfaceAttribute* pAttribute) const;
    void GetBackSurfaceAttribute(S3DSurfaceAttribute* pAttribute) const;
    void EnableBackSurfaceAttribute(bool bEnable);
    bool IsEnabledBackSurfaceAttribute() const { return m_bBackEnabled; }
    // Fills one slot; a null id stores an empty one. An index of 5 or more
    // changes nothing.
    void SetTexture(uint32_t nIndex, MGLImageObject* pTexture, uint32_t nFlags, float rApplication,
                    float rParameter, const char16_t* pwszId);
    void SetBackTexture(uint32_t nIndex, MGLImageObject* pTexture, uint32_t nFlags,
                        float rApplication, float rParameter, const char16_t* pwszId);
    // Null, or 0, for an index of 5 or more.
    MGLImageObject* GetTexture(uint32_t nIndex) const;
    MGLImageObject* GetBackTexture(uint32_t nIndex) const;
    float GetTextureApplication(uint32_t nIndex) const;
    float GetBackTextureApplication(uint32_t nIndex) const;
    float GetTextureParameter(uint32_t nIndex) const;
    float GetBackTextureParameter(uint32_t nIndex) const;
    // The first slot holding a texture of the type; -1 when none.
    int32_t FindTextureSlot(uint32_t nType) const;
    int32_t FindBackTextureSlot(uint32_t nType) const;
    // The depth of a sub texture; marks no buffer.
    void SetSubTextureZ(float rDepth) { m_rSubTextureZ = rDepth; }
    float GetSubTextureZ() const { return m_rSubTextureZ; }

    // The body of a "material" element: 0, or 1 (with a debug message) when
    // a required element is missing; what was read before stays.
    int ReadXML(SSystem::SXMLDocument* pElement, S3DTextureLibraryReferencer* pReferencer);
    // Returns 0.
    int WriteXML(SSystem::SXMLDocument* pElement, S3DTextureLibraryReferencer* pReferencer) const;

    // The attached buffer of the kind, or null.
    S3DMaterialBuffer* FindMaterialBuffer(uint32_t nKind) const;
    // Links a buffer in at the head; the material owns it from now on.
    void AttachMaterialBuffer(S3DMaterialBuffer* pBuffer);
    // Sets the modified mark of every attached buffer.
    void MarkBuffersModified();

    // The six stock materials (white, black and lit, single-sided then
    // double-sided), alive from before the program's main code until its
    // end.
    static S3DMaterial* const* m_defaultMaterials();

    Side m_face;
    float m_rSubTextureZ = 1024.0f;
    bool m_bBackEnabled = false;
    Side m_back;
    S3DMaterialBuffer* m_pBuffers = nullptr;

private:
    static void SetSlot(Side& side, uint32_t nIndex, MGLImageObject* pTexture, uint32_t nFlags,
                        float rApplication, float rParameter, const char16_t* pwszId);
    static void ReadTextures(Side& side, SSystem::SXMLDocument* pParent,
                             S3DTextureLibraryReferencer* pReferencer);
    static void WriteSide(const Side& side, SSystem::SXMLDocument* pParent,
                          S3DTextureLibraryReferencer* pReferencer);
};

}  // namespace MirelGL
