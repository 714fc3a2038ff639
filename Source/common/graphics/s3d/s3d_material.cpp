/*
 * Holds the surface settings and texture slots of a material's front and back sides, and reads and
 * writes them as XML. One table, kFields, drives both directions for the attribute record, so a
 * field's name, offset and form are stated once. Textures are stored as pointers with their ids,
 * and a S3DTextureLibraryReferencer turns ids into textures on reading and textures into names on
 * writing. Attached S3DMaterialBuffer objects form a list owned by the material, and the setters
 * mark them modified. A set of stock materials is built on first use.
 */
#include "common/graphics/s3d/s3d_material.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/core/debug_output.h"

VSL_IMPLEMENT_DYNAMIC(MirelGL::S3DMaterialBuffer, "MirelGL::S3DMaterialBuffer", VSLObject)
VSL_IMPLEMENT_DYNAMIC(MirelGL::S3DMaterial, "MirelGL::S3DMaterial", SSystem::SObject)

namespace MirelGL {

using SSystem::NamedValue;
using SSystem::SString;
using SSystem::SXMLDocument;

// Used for reading and for writing, so a changed name or value affects both. The null name ends
// the table. Values go beyond 32 bits, which is why nFlags is handled apart from the 32-bit
// fields. Names with value 0 set no bit, and hint_of_half_alpha is the bits of the two hints
// before it together: 0x100000 | 0x200000 = 0x300000.
const NamedValue g_s3dSurfaceFlagNames[] = {
    {u"no_shading", 0},
    {u"gouraud_shading", 0x2},
    {u"phong_shading", 0x4},
    {u"toon_shading", 0x8},
    {u"ray_shadowing", 0x10},
    {u"ray_reflecting", 0x20},
    {u"ray_refracting", 0x40},
    {u"texture_tiling", 0x100},
    {u"texture_triming", 0x200},
    {u"texture_smoothing", 0x400},
    {u"texture_mapping", 0x1000},
    {u"environment_mapping", 0x2000},
    {u"global_environment_mapping", 0x4000},
    {u"normal_texture", 0x8000},
    {u"luminous_texture", 0x400000},
    {u"alpha_texture", 0x800000},
    {u"height_texture", 0x40000000},
    {u"refract_env_mapping", 0x4000000000},
    {u"specular_mapping", 0x8000000000},
    {u"normalized_uv", 0x10000000000},
    {u"single_side", 0x10000},
    {u"no_zbuffer", 0x20000},
    {u"no_write_zbuffer", 0x40000},
    {u"offset_border", 0x80000},
    {u"surface_offset", 0x400000000},
    {u"hint_of_unknown", 0},
    {u"hint_of_full_alpha", 0x100000},
    {u"hint_of_alpha", 0x200000},
    {u"hint_of_half_alpha", 0x300000},
    {u"hint_no_z_soft", 0x200000000},
    {u"no_shadow_object", 0x1000000},
    {u"no_drop_shadow", 0x2000000},
    {u"no_reflect_object", 0x4000000},
    {u"global_reflect_object", 0x8000000},
    {u"no_fog_effect", 0x10000000},
    {u"vertex_alpha", 0x20000000},
    {u"blend_add", 0x800000000},
    {u"emisive_target", 0x1000000000},
    {u"no_offset_border", 0x2000000000},
    {u"app_extension1", 0x1000000000000},
    {u"app_extension2", 0x2000000000000},
    {u"app_extension3", 0x4000000000000},
    {u"app_extension4", 0x8000000000000},
    {nullptr, 0},
};

// These values fit in 32 bits, so the cast in ReadXML loses none of them.
const NamedValue g_s3dSurfaceExFlagNames[] = {
    {u"variety_shade", 0x1}, {u"specular_color", 0x2}, {u"border_param", 0x4},
    {u"back_light", 0x10},   {u"rim_light", 0x20},     {nullptr, 0},
};

// Two names share the value 0, and the value 1 has no name. FindSlot compares these values with
// the low byte of a slot's flags.
const NamedValue g_s3dTextureTypeNames[] = {
    {u"diffusion", 0}, {u"main", 0},   {u"normal", 2},   {u"luminous", 3}, {u"environment", 4},
    {u"alpha", 5},     {u"height", 6}, {u"specular", 7}, {nullptr, 0},
};

namespace {

// How a field of the attribute record is written in XML.
enum FieldForm : uint8_t {
    formSurfaceFlags,  // 64-bit flag set, surface table
    formExFlags,       // 32-bit flag set, extended table
    formColor,         // hexadecimal
    formSigned,        // decimal, 32-bit signed
    formUnsigned,      // decimal, 32-bit unsigned
    formReal,          // 32-bit float
};

// An offset in place of a pointer lets one table serve any record: Word adds it to the address of
// the record at hand.
struct FieldInfo {
    const char16_t* pwszName;
    uint16_t nOffset;
    FieldForm form;
};

#define S3D_FIELD(name, member, form) \
    { name, static_cast<uint16_t>(offsetof(S3DSurfaceAttribute, member)), form }

// WriteXML sets the attributes in this order. A new member of the record is neither read nor
// written until it has a row here, and its form must match the member's type, because the value is
// handled as raw 32-bit data.
const FieldInfo kFields[] = {
    S3D_FIELD(u"flags", nFlags, formSurfaceFlags),
    S3D_FIELD(u"color_mul", rgbColorMul, formColor),
    S3D_FIELD(u"color_add", rgbColorAdd, formColor),
    S3D_FIELD(u"shade_mul", rgbShadeMul, formColor),
    S3D_FIELD(u"shade_add", rgbShadeAdd, formColor),
    S3D_FIELD(u"ambient", nAmbient, formSigned),
    S3D_FIELD(u"diffusion", nDiffusion, formSigned),
    S3D_FIELD(u"specular", nSpecular, formSigned),
    S3D_FIELD(u"specular_size", nSpecularSize, formSigned),
    S3D_FIELD(u"transparency", nTransparency, formSigned),
    S3D_FIELD(u"deepness", nDeepness, formSigned),
    S3D_FIELD(u"deepness_pow", nDeepnessPow, formSigned),
    S3D_FIELD(u"reflection", nReflection, formUnsigned),
    S3D_FIELD(u"refraction", rRefraction, formReal),
    S3D_FIELD(u"emission", nEmission, formUnsigned),
    S3D_FIELD(u"ex_flags", nExFlags, formExFlags),
    S3D_FIELD(u"shade_threshold", rShadeThreshold, formReal),
    S3D_FIELD(u"toon_shade_threshold", rToonShadeThreshold, formReal),
    S3D_FIELD(u"toon_shade_brightness", rToonShadeBrightness, formReal),
    S3D_FIELD(u"specular_color", rgbSpecularColor, formColor),
    S3D_FIELD(u"border_color", rgbBorderColor, formColor),
    S3D_FIELD(u"border_thickness_a", rBorderThicknessA, formReal),
    S3D_FIELD(u"border_thickness_b", rBorderThicknessB, formReal),
    S3D_FIELD(u"back_light", rBackLight, formReal),
    S3D_FIELD(u"back_light_mul", rgbBackLightMul, formColor),
    S3D_FIELD(u"back_light_add", rgbBackLightAdd, formColor),
    S3D_FIELD(u"rim_light", rRimLight, formReal),
    S3D_FIELD(u"rim_light_deepness", rRimLightDeepness, formReal),
    S3D_FIELD(u"rim_color", rgbRimColor, formColor),
};
#undef S3D_FIELD
// Stops the build when rows are added or dropped without changing this number. It counts the rows
// only and does not notice a new member in the record.
static_assert(sizeof(kFields) / sizeof(kFields[0]) == 29);

// A real attribute as a float: the default when it is missing, does not
// parse or is not a finite float.
float ReadReal(SXMLDocument* pElement, const char16_t* pwszName, float rDefault) {
    const double r = pElement->GetAttributeReal(pwszName, rDefault);
    // The limit is the largest finite float written as a double, so the cast below stays in range.
    // For example 1e39 is a finite double but gives the default, as do infinity and NaN.
    if (!std::isfinite(r) || std::fabs(r) > 3.4028234663852886e38) {
        return rDefault;
    }
    return static_cast<float>(r);
}

// A real with nine significant digits, which a float needs to read back to
// the same value.
void WriteReal(SXMLDocument* pElement, const char16_t* pwszName, float rValue) {
    char text[32];
    // std::to_chars writes no terminator, so one char is held back for it. It ignores the locale,
    // so the decimal separator stays a point. With nine digits 0.1f is written as 0.100000001 and
    // 1.0f as 1.
    const auto result = std::to_chars(text, text + sizeof(text) - 1, static_cast<double>(rValue),
                                      std::chars_format::general, 9);
    *result.ptr = 0;
    char16_t wide[32];
    size_t i = 0;
    // The text is plain ASCII, so widening char by char gives valid UTF-16.
    for (; text[i] != 0; ++i) {
        wide[i] = static_cast<char16_t>(text[i]);
    }
    wide[i] = 0;
    pElement->SetAttribute(pwszName, wide);
}

// Gives access to the four bytes at the field's offset, whatever their type. It fits the 32-bit
// fields only; the 64-bit nFlags is set by name instead.
uint32_t& Word(S3DSurfaceAttribute& a, const FieldInfo& f) {
    return *reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(&a) + f.nOffset);
}

uint32_t Word(const S3DSurfaceAttribute& a, const FieldInfo& f) {
    uint32_t n;
    std::memcpy(&n, reinterpret_cast<const uint8_t*>(&a) + f.nOffset, 4);
    return n;
}

}  // namespace

// ---------------------------------------------------------------------------
// S3DSurfaceAttribute

int S3DSurfaceAttribute::ReadXML(SXMLDocument* pElement) {
    // Starts from a default record, so nothing of the earlier contents survives. A null element
    // leaves the defaults and still counts as success.
    const S3DSurfaceAttribute defaults;
    *this = defaults;
    if (pElement == nullptr) {
        return 0;
    }
    for (const FieldInfo& f : kFields) {
        switch (f.form) {
            case formSurfaceFlags:
                // The two flag sets are read without passing a default, unlike the other forms.
                nFlags = pElement->GetAttributeFlags(f.pwszName, g_s3dSurfaceFlagNames);
                break;
            case formExFlags:
                nExFlags = static_cast<uint32_t>(
                    pElement->GetAttributeFlags(f.pwszName, g_s3dSurfaceExFlagNames));
                break;
            case formColor: {
                const uint64_t n = pElement->GetAttributeHex(f.pwszName, Word(defaults, f));
                // A value wider than 32 bits gives the default instead of being cut: 0x1FFFFFFFF
                // does not become 0xFFFFFFFF.
                Word(*this, f) = n <= 0xFFFFFFFFu ? static_cast<uint32_t>(n) : Word(defaults, f);
                break;
            }
            case formSigned: {
                // The cast to int32_t restores the sign before widening: the stored word
                // 0xFFFFFFFF becomes -1, not 4294967295.
                const int64_t nDefault = static_cast<int32_t>(Word(defaults, f));
                const int64_t n = pElement->GetAttributeInteger(f.pwszName, nDefault);
                // The range is checked in 64 bits, before narrowing. So 2147483648 gives the
                // default instead of wrapping to -2147483648.
                Word(*this, f) =
                    static_cast<uint32_t>(n >= INT32_MIN && n <= INT32_MAX ? n : nDefault);
                break;
            }
            case formUnsigned: {
                // Here the word is widened without a sign, so 4294967295 is accepted and -1 gives
                // the default.
                const int64_t nDefault = Word(defaults, f);
                const int64_t n = pElement->GetAttributeInteger(f.pwszName, nDefault);
                Word(*this, f) = static_cast<uint32_t>(n >= 0 && n <= UINT32_MAX ? n : nDefault);
                break;
            }
            case formReal: {
                float rDefault;
                const uint32_t nDefault = Word(defaults, f);
                // The bits are copied, not converted. The word of 1.0f is 0x3F800000, and a
                // numeric conversion would turn it into 1065353216.
                std::memcpy(&rDefault, &nDefault, 4);
                const float r = ReadReal(pElement, f.pwszName, rDefault);
                std::memcpy(&Word(*this, f), &r, 4);
                break;
            }
        }
    }
    return 0;
}

int S3DSurfaceAttribute::WriteXML(SXMLDocument* pElement) const {
    if (pElement == nullptr) {
        return 0;
    }
    for (const FieldInfo& f : kFields) {
        // For the flags row this holds just four of the eight bytes, so that case uses nFlags
        // itself.
        const uint32_t n = Word(*this, f);
        switch (f.form) {
            case formSurfaceFlags:
                pElement->SetAttributeFlags(f.pwszName, g_s3dSurfaceFlagNames, nFlags);
                break;
            case formExFlags:
                pElement->SetAttributeFlags(f.pwszName, g_s3dSurfaceExFlagNames, nExFlags);
                break;
            case formColor:
                pElement->SetAttributeHex(f.pwszName, n);
                break;
            case formSigned:
                // The cast makes the word 0xFFFFFFFF come out as -1; the unsigned case below
                // writes the same word as 4294967295. ReadXML expects the same split.
                pElement->SetAttributeInteger(f.pwszName, static_cast<int32_t>(n));
                break;
            case formUnsigned:
                pElement->SetAttributeInteger(f.pwszName, n);
                break;
            case formReal: {
                float r;
                std::memcpy(&r, &n, 4);
                WriteReal(pElement, f.pwszName, r);
                break;
            }
        }
    }
    return 0;
}

bool S3DSurfaceAttribute::operator==(const S3DSurfaceAttribute& other) const {
    // Compares bytes, not numbers: 0.0f and -0.0f count as different, and a NaN equals one with
    // the same bits.
    return std::memcmp(this, &other, sizeof(*this)) == 0;
}

// ---------------------------------------------------------------------------
// S3DMaterial

S3DMaterial::S3DMaterial(const S3DSurfaceAttribute& attribute) {
    // Only the front side takes the attribute; the back side keeps its initial values.
    m_face.attribute = attribute;
}

S3DMaterial::~S3DMaterial() {
    // The material owns its buffers, so an attached one must come from new and belong to this
    // material alone. Each is taken off the list before it is deleted, so its destructor sees no
    // link to the rest. The textures are only pointed to and are not deleted here.
    while (m_pBuffers != nullptr) {
        S3DMaterialBuffer* p = m_pBuffers;
        m_pBuffers = p->m_pNext;
        p->m_pNext = nullptr;
        delete p;
    }
    for (SString& s : m_back.strTextureId) {
        s.AssignText(nullptr);
    }
    for (SString& s : m_face.strTextureId) {
        s.AssignText(nullptr);
    }
}

// Raises the flag on the whole list. Nothing here clears it again.
void S3DMaterial::MarkBuffersModified() {
    for (S3DMaterialBuffer* p = m_pBuffers; p != nullptr; p = p->m_pNext) {
        p->m_bModified = true;
    }
}

S3DMaterialBuffer* S3DMaterial::FindMaterialBuffer(uint32_t nKind) const {
    // Returns the first match. AttachMaterialBuffer adds at the front, so of two buffers of one
    // kind the one attached last is found.
    for (S3DMaterialBuffer* p = m_pBuffers; p != nullptr; p = p->m_pNext) {
        if (p->m_nKind == nKind) {
            return p;
        }
    }
    return nullptr;
}

void S3DMaterial::AttachMaterialBuffer(S3DMaterialBuffer* pBuffer) {
    if (pBuffer == nullptr) {
        return;
    }
    // The link is overwritten, so the buffer must not be in a list already. From here on the
    // material deletes it.
    pBuffer->m_pNext = m_pBuffers;
    m_pBuffers = pBuffer;
}

void S3DMaterial::SetSurfaceAttribute(const S3DSurfaceAttribute& attribute) {
    m_face.attribute = attribute;
    MarkBuffersModified();
}

void S3DMaterial::SetBackSurfaceAttribute(const S3DSurfaceAttribute& attribute) {
    // Setting the attribute does not switch the back side on; that takes
    // EnableBackSurfaceAttribute.
    m_back.attribute = attribute;
    MarkBuffersModified();
}

void S3DMaterial::GetSurfaceAttribute(S3DSurfaceAttribute* pAttribute) const {
    if (pAttribute != nullptr) {
        *pAttribute = m_face.attribute;
    }
}

void S3DMaterial::GetBackSurfaceAttribute(S3DSurfaceAttribute* pAttribute) const {
    if (pAttribute != nullptr) {
        *pAttribute = m_back.attribute;
    }
}

void S3DMaterial::EnableBackSurfaceAttribute(bool bEnable) {
    // Switching off keeps the back attribute and textures, but WriteXML then leaves the back side
    // out.
    m_bBackEnabled = bEnable;
    MarkBuffersModified();
}

// Does no range check and marks no buffer, so callers must keep nIndex below kTextureSlots and
// call MarkBuffersModified themselves. Only the texture's pointer is stored.
void S3DMaterial::SetSlot(Side& side, uint32_t nIndex, MGLImageObject* pTexture, uint32_t nFlags,
                          float rApplication, float rParameter, const char16_t* pwszId) {
    side.pTexture[nIndex] = pTexture;
    side.nTextureFlags[nIndex] = nFlags;
    side.rApplication[nIndex] = rApplication;
    side.rParameter[nIndex] = rParameter;
    // A null id is stored as empty text, which WriteSide takes as no id.
    side.strTextureId[nIndex].AssignText(pwszId != nullptr ? pwszId : u"");
}

void S3DMaterial::SetTexture(uint32_t nIndex, MGLImageObject* pTexture, uint32_t nFlags,
                             float rApplication, float rParameter, const char16_t* pwszId) {
    // An index out of range is dropped without a message, and the buffers stay unmarked because
    // nothing changed.
    if (nIndex >= kTextureSlots) {
        return;
    }
    SetSlot(m_face, nIndex, pTexture, nFlags, rApplication, rParameter, pwszId);
    MarkBuffersModified();
}

void S3DMaterial::SetBackTexture(uint32_t nIndex, MGLImageObject* pTexture, uint32_t nFlags,
                                 float rApplication, float rParameter, const char16_t* pwszId) {
    if (nIndex >= kTextureSlots) {
        return;
    }
    SetSlot(m_back, nIndex, pTexture, nFlags, rApplication, rParameter, pwszId);
    MarkBuffersModified();
}

MGLImageObject* S3DMaterial::GetTexture(uint32_t nIndex) const {
    return nIndex < kTextureSlots ? m_face.pTexture[nIndex] : nullptr;
}

MGLImageObject* S3DMaterial::GetBackTexture(uint32_t nIndex) const {
    return nIndex < kTextureSlots ? m_back.pTexture[nIndex] : nullptr;
}

float S3DMaterial::GetTextureApplication(uint32_t nIndex) const {
    // Out of range gives 0, which differs from the 1 that ReadTextures uses when "apply" is
    // missing.
    return nIndex < kTextureSlots ? m_face.rApplication[nIndex] : 0.0f;
}

float S3DMaterial::GetBackTextureApplication(uint32_t nIndex) const {
    return nIndex < kTextureSlots ? m_back.rApplication[nIndex] : 0.0f;
}

float S3DMaterial::GetTextureParameter(uint32_t nIndex) const {
    return nIndex < kTextureSlots ? m_face.rParameter[nIndex] : 0.0f;
}

float S3DMaterial::GetBackTextureParameter(uint32_t nIndex) const {
    return nIndex < kTextureSlots ? m_back.rParameter[nIndex] : 0.0f;
}

namespace {

int32_t FindSlot(const S3DMaterial::Side& side, uint32_t nType) {
    for (uint32_t i = 0; i < S3DMaterial::kTextureSlots; ++i) {
        // The type is the low byte, so flags 0x102 match type 2. A slot that has an id but no
        // texture is passed over, and the lowest matching slot wins.
        if (side.pTexture[i] != nullptr && (side.nTextureFlags[i] & 0xFF) == nType) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

}  // namespace

int32_t S3DMaterial::FindTextureSlot(uint32_t nType) const {
    return FindSlot(m_face, nType);
}

int32_t S3DMaterial::FindBackTextureSlot(uint32_t nType) const {
    return FindSlot(m_back, nType);
}

// ---------------------------------------------------------------------------
// XML

void S3DMaterial::ReadTextures(Side& side, SXMLDocument* pParent,
                               S3DTextureLibraryReferencer* pReferencer) {
    // Counted apart from the children, since only <texture> elements use up a slot. With the
    // children attribute, texture, texture the slots filled are 0 and 1. Textures beyond
    // kTextureSlots are not read.
    uint32_t nSlot = 0;
    const uint32_t nChildren = pParent->GetChildCount();
    for (uint32_t i = 0; i < nChildren && nSlot < kTextureSlots; ++i) {
        SXMLDocument* p = pParent->GetChildAt(i);
        if (p == nullptr || p->GetNodeType() != SXMLDocument::nodeElement ||
            p->GetTag() != u"texture") {
            continue;
        }
        const SString strId = p->GetAttribute(u"id", u"");
        const uint32_t nFlags =
            static_cast<uint32_t>(p->GetAttributeEnum(u"flags", g_s3dTextureTypeNames, 0));
        const float rApplication = ReadReal(p, u"apply", 1.0f);
        const float rParameter = ReadReal(p, u"param1", 0.0f);
        // Without a referencer, or when the search finds nothing, the pointer is null but the slot
        // is still filled. The id stays with it, so WriteSide can write it back.
        MGLImageObject* pTexture =
            pReferencer != nullptr ? pReferencer->FindTexture(strId.GetText(), false) : nullptr;
        SetSlot(side, nSlot, pTexture, nFlags, rApplication, rParameter, strId.GetText());
        ++nSlot;
    }
}

int S3DMaterial::ReadXML(SXMLDocument* pElement, S3DTextureLibraryReferencer* pReferencer) {
    SXMLDocument* pFace = pElement != nullptr ? pElement->GetChildElement(u"face") : nullptr;
    // The front side is required; without <face> or its <attribute> the material is left as it was
    // and 1 is returned.
    if (pFace == nullptr) {
        Platform::DebugOutput("not found <face> tag at <materials><material>.\n");
        return 1;
    }
    SXMLDocument* pAttribute = pFace->GetChildElement(u"attribute");
    if (pAttribute == nullptr) {
        Platform::DebugOutput("not found <attribute> tag at <materials><material><face>.\n");
        return 1;
    }
    S3DSurfaceAttribute attribute;
    attribute.ReadXML(pAttribute);
    SetSurfaceAttribute(attribute);
    ReadTextures(m_face, pFace, pReferencer);
    // SetSurfaceAttribute marked the buffers before the textures were read, and ReadTextures marks
    // nothing itself, so they are marked again.
    MarkBuffersModified();

    SXMLDocument* pBack = pElement->GetChildElement(u"back");
    // The back side is optional, so its absence is success.
    if (pBack == nullptr) {
        return 0;
    }
    pAttribute = pBack->GetChildElement(u"attribute");
    // By now the front side has been replaced and stays so, even though the result is 1.
    if (pAttribute == nullptr) {
        Platform::DebugOutput("not found <attribute> tag at <materials><material><back>.\n");
        return 1;
    }
    // The record is reused without clearing, as ReadXML resets it to the defaults first and no
    // front value carries over.
    attribute.ReadXML(pAttribute);
    SetBackSurfaceAttribute(attribute);
    EnableBackSurfaceAttribute(true);
    ReadTextures(m_back, pBack, pReferencer);
    MarkBuffersModified();
    return 0;
}

void S3DMaterial::WriteSide(const Side& side, SXMLDocument* pParent,
                            S3DTextureLibraryReferencer* pReferencer) {
    side.attribute.WriteXML(pParent->GetOrCreateElement(u"attribute"));
    for (uint32_t i = 0; i < kTextureSlots; ++i) {
        // A slot is written if it has a texture or an id, so an id whose texture was not found
        // survives a read and a write. Slot numbers are not written: slots 0 and 2 alone are read
        // back as 0 and 1.
        if (side.pTexture[i] == nullptr && side.strTextureId[i].IsEmpty()) {
            continue;
        }
        auto* pTexture = new SXMLDocument;
        pTexture->SetNodeType(SXMLDocument::nodeElement);
        pTexture->SetTag(u"texture");
        const char16_t* pwszId = nullptr;
        // The library's name for the texture comes before the stored id. The id is used when there
        // is no referencer or no texture, or when the library does not know the texture or gives
        // no name.
        if (pReferencer != nullptr && side.pTexture[i] != nullptr) {
            const int32_t nIndex = pReferencer->IndexOfTexture(side.pTexture[i]);
            if (nIndex >= 0) {
                pwszId = pReferencer->GetTextureName(nIndex);
            }
        }
        pTexture->SetAttribute(u"id", pwszId != nullptr ? pwszId : side.strTextureId[i].GetText());
        const char16_t* pwszType =
            SSystem::vslLookupEnumName(g_s3dTextureTypeNames, side.nTextureFlags[i]);
        // A value without a name in the table leaves the attribute out.
        if (pwszType != nullptr) {
            pTexture->SetAttribute(u"flags", pwszType);
        }
        WriteReal(pTexture, u"apply", side.rApplication[i]);
        WriteReal(pTexture, u"param1", side.rParameter[i]);
        pParent->AppendChild(pTexture);
    }
}

int S3DMaterial::WriteXML(SXMLDocument* pElement, S3DTextureLibraryReferencer* pReferencer) const {
    if (pElement == nullptr) {
        return 0;
    }
    WriteSide(m_face, pElement->GetOrCreateElement(u"face"), pReferencer);
    // The back side is written only while enabled, which matches ReadXML, where a <back> element
    // with an attribute enables it.
    if (m_bBackEnabled) {
        WriteSide(m_back, pElement->GetOrCreateElement(u"back"), pReferencer);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Stock materials

namespace {

// The pointers lead into the storage of the same object, so it must not be copied or moved; the
// function's static keeps it in place.
struct StockMaterials {
    S3DMaterial* pMaterial[S3DMaterial::kDefaultMaterials];
    S3DMaterial storage[S3DMaterial::kDefaultMaterials];

    StockMaterials() {
        // The first three rows combine gouraud_shading and single_side (0x2 | 0x10000 = 0x10002).
        // The last three repeat their colours in the same order without single_side.
        static const struct {
            uint64_t nFlags;
            uint32_t rgbMul, rgbAdd;
        } kStock[] = {
            {0x10002, 0, 0xFFFFFF}, {0x10002, 0, 0}, {0x10002, 0xFFFFFF, 0},
            {0x2, 0, 0xFFFFFF},     {0x2, 0, 0},     {0x2, 0xFFFFFF, 0},
        };
        // The loop indexes kStock, so kDefaultMaterials must not exceed its six rows.
        for (uint32_t i = 0; i < S3DMaterial::kDefaultMaterials; ++i) {
            // Members not set below keep the record's defaults.
            S3DSurfaceAttribute a;
            a.nFlags = kStock[i].nFlags;
            a.rgbColorMul = kStock[i].rgbMul;
            a.rgbColorAdd = kStock[i].rgbAdd;
            a.nDiffusion = 256;
            storage[i].SetSurfaceAttribute(a);
            pMaterial[i] = &storage[i];
        }
    }
};

// Built while the library's statics are set up, before the program's main
// code; the array's elements are destroyed in reverse order at exit.
[[maybe_unused]] S3DMaterial* const* const g_pStockMaterials = S3DMaterial::m_defaultMaterials();

}  // namespace

S3DMaterial* const* S3DMaterial::m_defaultMaterials() {
    // Built by the first call, whoever makes it, so static initialisers in other sources get a
    // complete set whatever their order. The array stays with the library, and callers must not
    // delete its materials.
    static StockMaterials stock;
    return stock.pMaterial;
}

}  // namespace MirelGL
