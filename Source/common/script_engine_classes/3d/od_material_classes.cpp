// TextureLibrary, SurfaceAttribute, Material and MaterialLibrary.
#include "common/script_engine_classes/3d/od_material_classes.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/base/vsl_object.h"
#include "common/graphics/s3d/s3d_material.h"
#include "common/image/mgl_image_object.h"
#include "common/scene/model/s3d_model_library.h"
#include "common/script/od_array.h"
#include "common/script/od_context.h"
#include "common/script/od_native_object.h"
#include "common/script/od_object.h"
#include "common/script_classes/od_class_binding.h"
#include "common/script_engine_classes/graphics/od_2d_value_classes.h"
#include "common/system/s_string.h"

// Lets scripts build and edit the engine's texture libraries, materials and material libraries,
// and pass surface attributes as raw structure bytes. A script call enters through one of the
// method tables, whose functions recover the native object through the class's CheckThis, read
// their arguments by index and wrap the result as a script object; a failed check yields null.
// Constructors attach a native object that the script object owns, while lookups wrap a pointer
// that a library or material still holds. Material slots hold plain image pointers, so a buffer
// attached to the material keeps the script's Image objects alive beside them. DefineMembers
// installs the tables, and for surface attributes declares the fields that must match the native
// record.
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODTextureLibraryClass, "Ondrel::ODTextureLibraryClass",
                      Ondrel::ODClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODSurfaceAttributeClass, "Ondrel::ODSurfaceAttributeClass",
                      Ondrel::ODStructuredPointerClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODMaterialClass, "Ondrel::ODMaterialClass", Ondrel::ODClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODMaterialLibraryClass, "Ondrel::ODMaterialLibraryClass",
                      Ondrel::ODClass)

namespace Ondrel {

using MirelGL::MGLImageObject;
using MirelGL::S3DMaterial;
using MirelGL::S3DMaterialLibrary;
using MirelGL::S3DSurfaceAttribute;
using MirelGL::S3DTextureLibrary;
using SSystem::SString;

namespace {

// The one size used both to check the script's buffer and to copy the record, so the bytes checked
// and the bytes copied cannot differ.
constexpr uint64_t kMaterialAttributeSize = sizeof(S3DSurfaceAttribute);
// Says that the valid length of the SurfaceAttribute argument is too short. The getters and the
// setters throw it when the argument gives no pointer to a full record.
constexpr const char16_t* kMaterialAttributeShort =
    u"SurfaceAttribute 引数の有効長が不足しています";

// The Image objects a material's slots show, owned by the material as one
// of its attached buffers: deleted with the material, whoever owns it (a
// script, a library or a model), releasing the objects last.
class MaterialImageKeeper : public MirelGL::S3DMaterialBuffer {
public:
    // The tag under which the material finds its keeper again. Of casts by this tag alone, so no
    // other buffer class may use the same value.
    static constexpr uint32_t kKind = 0x4F444B50;  // 'ODKP'

    MaterialImageKeeper() : S3DMaterialBuffer(kKind) {}
    // Gives back the one reference held for each filled slot, on both sides.
    ~MaterialImageKeeper() override {
        for (auto& side : m_apKept) {
            for (ODObject*& pKept : side) {
                // The slot is emptied before the release, so anything the release sets off finds
                // null here and not an object that may be going away.
                ODObject* p = pKept;
                pKept = nullptr;
                ODObject::Release(p);
            }
        }
    }
    // A copy would hold the same pointers without references of its own, and both destructors
    // would then release them.
    MaterialImageKeeper(const MaterialImageKeeper&) = delete;
    MaterialImageKeeper& operator=(const MaterialImageKeeper&) = delete;

    // The keeper holds nothing computed from the material, so there is nothing to rebuild and
    // clearing the flag is the whole refresh.
    void RefreshBuffer(S3DMaterial*) override { m_bModified = false; }

    // Keeps pObject (null: nothing) for the slot, releasing the one kept
    // before.
    void Keep(bool bBack, uint32_t nSlot, ODObject* pObject) {
        // The new object is counted before the old one is released, because they may be the same:
        // keeping an object again whose only count is this one goes 1, 2, 1 and never touches 0.
        // The slot index is not checked here; callers pass one that MaterialSlotIndex accepted.
        ODObject::AddRef(pObject);
        ODObject* pOld = m_apKept[bBack ? 1 : 0][nSlot];
        m_apKept[bBack ? 1 : 0][nSlot] = pObject;
        ODObject::Release(pOld);
    }

    // Counts filled slots, not distinct objects: one Image shown in face slot 0 and back slot 1
    // counts as 2.
    uint32_t CountKept() const {
        uint32_t n = 0;
        for (const auto& side : m_apKept) {
            for (ODObject* p : side) {
                n += p != nullptr ? 1 : 0;
            }
        }
        return n;
    }

    // Finds the material's keeper, or attaches a new one when bCreate is set; otherwise the result
    // may be null. MaterialSetTexture asks for creation only when it has an image to keep, so
    // clearing a slot does not allocate a keeper.
    static MaterialImageKeeper* Of(S3DMaterial* pMaterial, bool bCreate) {
        auto* pKeeper = static_cast<MaterialImageKeeper*>(pMaterial->FindMaterialBuffer(kKind));
        if (pKeeper == nullptr && bCreate) {
            pKeeper = new MaterialImageKeeper;
            pMaterial->AttachMaterialBuffer(pKeeper);
        }
        return pKeeper;
    }

private:
    // The first index is 0 for the face and 1 for the back, the second is the texture slot. Each
    // non-null entry stands for one reference taken in Keep.
    ODObject* m_apKept[2][S3DMaterial::kTextureSlots] = {};
};

// Fetches argument i as text, starting from an empty string. No error is raised at this level, so
// callers use the result as the id without a further test.
SString MaterialArgText(ODObject** ppArgs, int32_t nArgCount, int32_t i) {
    SString strText;
    odArgString(ppArgs, nArgCount, i, strText);
    return strText;
}

// A slot index tested as unsigned: negative indexes are out of range.
bool MaterialSlotIndex(ODObject** ppArgs, int32_t nArgCount, int32_t i, uint32_t& nSlot) {
    const int64_t n = odArgInteger(ppArgs, nArgCount, i, 0);
    // The test is made on all 64 bits before narrowing. An index of -1 becomes 0xFFFFFFFFFFFFFFFF
    // and fails, and 0x100000000 fails too, although its low 32 bits would read as slot 0. On
    // failure nSlot is left as the caller set it.
    if (static_cast<uint64_t>(n) >= S3DMaterial::kTextureSlots) {
        return false;
    }
    nSlot = static_cast<uint32_t>(n);
    return true;
}

// --- TextureLibrary ---

ODObject* TextureLibraryConstruct(ODContext* pContext, void*, ODObject* pThis, ODObject**,
                                  int32_t) {
    // With an unsuitable this the native library is never created, so there is nothing to clean up
    // on that path.
    if (ODNativeObject* pObject = odCheckConstructorThis(pContext, pThis, u"TextureLibrary")) {
        odAttachOwned(pObject, new S3DTextureLibrary);
    }
    return nullptr;
}

ODObject* TextureLibraryGetTextureAs(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                     int32_t nArgCount) {
    S3DTextureLibrary* pLibrary = ODTextureLibraryClass::CheckThis(pContext, pThis);
    if (pLibrary == nullptr) {
        return nullptr;
    }
    const SString strId = MaterialArgText(ppArgs, nArgCount, 0);
    MGLImageObject* pImage = pLibrary->FindTexture(strId.GetText(), false);
    // The library goes on holding the image it found; the script gets a new Image object around
    // the same pointer, or null when the id is unknown.
    return pImage != nullptr ? odNewNativeObject(pContext, u"Image", pImage, false) : nullptr;
}

ODObject* TextureLibraryAddTextureAs(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                     int32_t nArgCount) {
    S3DTextureLibrary* pLibrary = ODTextureLibraryClass::CheckThis(pContext, pThis);
    if (pLibrary == nullptr) {
        return nullptr;
    }
    const SString strId = MaterialArgText(ppArgs, nArgCount, 0);
    // A missing argument or one that carries no image ends in a false result and not in a script
    // error.
    auto* pImage = odGetNative<MGLImageObject>(odArgument(ppArgs, nArgCount, 1));
    if (pImage == nullptr) {
        return odNewBoolean(pContext, false);
    }
    // The library owns a view of the whole image; the script keeps its own.
    MGLImageObject* pView = pImage->NewReference(nullptr, -1, 0);
    if (pView == nullptr) {
        return odNewBoolean(pContext, false);
    }
    // AddTexture signals success with 0, so the comparison turns its code into the boolean the
    // script expects.
    return odNewBoolean(pContext, pLibrary->AddTexture(strId.GetText(), pView) == 0);
}

ODObject* TextureLibraryRemoveTextureAs(ODContext* pContext, void*, ODObject* pThis,
                                        ODObject** ppArgs, int32_t nArgCount) {
    S3DTextureLibrary* pLibrary = ODTextureLibraryClass::CheckThis(pContext, pThis);
    if (pLibrary == nullptr) {
        return nullptr;
    }
    const SString strId = MaterialArgText(ppArgs, nArgCount, 0);
    // FindIndex gives a negative value for an unknown id, which must be ruled out before the cast
    // to unsigned. The method answers true either way, so the result does not tell whether an
    // entry was there.
    const int32_t i = pLibrary->m_textures.FindIndex(strId.GetText());
    if (i >= 0) {
        pLibrary->m_textures.RemoveAt(static_cast<uint32_t>(i));
    }
    return odNewBoolean(pContext, true);
}

ODObject* TextureLibraryRemoveAllTexture(ODContext* pContext, void*, ODObject* pThis, ODObject**,
                                         int32_t) {
    S3DTextureLibrary* pLibrary = ODTextureLibraryClass::CheckThis(pContext, pThis);
    if (pLibrary == nullptr) {
        return nullptr;
    }
    pLibrary->RemoveAllTextures();
    return odNewBoolean(pContext, true);
}

// --- Material ---

ODObject* MaterialConstruct(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    if (ODNativeObject* pObject = odCheckConstructorThis(pContext, pThis, u"Material")) {
        // A material made by a script starts out owned by its script object.
        // MaterialLibraryAddMaterialAs can later move that ownership to a library.
        odAttachOwned(pObject, new S3DMaterial);
    }
    return nullptr;
}

// getSurfaceAttribute (Back false) and getBackSurfaceAttribute.
template <bool Back>
ODObject* MaterialGetAttribute(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                               int32_t nArgCount) {
    S3DMaterial* pMaterial = ODMaterialClass::CheckThis(pContext, pThis);
    if (pMaterial == nullptr) {
        return nullptr;
    }
    // The argument is the output: the script passes a SurfaceAttribute and the material's record
    // is written over it. Room for the whole record is required up front, so a short buffer is
    // never partly filled.
    uint8_t* p = odTypedPointerBytes(odArgument(ppArgs, nArgCount, 0), kMaterialAttributeSize);
    if (p == nullptr) {
        pContext->ThrowError(kMaterialAttributeShort);
        return nullptr;
    }
    // A byte copy makes no demand on the alignment of the script's buffer, which a structure
    // assignment through a cast pointer would.
    std::memcpy(p, Back ? &pMaterial->m_back.attribute : &pMaterial->m_face.attribute,
                kMaterialAttributeSize);
    return nullptr;
}

// The counterpart of MaterialGetAttribute: reads a whole record from the script's buffer and
// passes it to the material's setter for the chosen side. The argument is only read, and a short
// one leaves the material unchanged.
template <bool Back>
ODObject* MaterialSetAttribute(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                               int32_t nArgCount) {
    S3DMaterial* pMaterial = ODMaterialClass::CheckThis(pContext, pThis);
    if (pMaterial == nullptr) {
        return nullptr;
    }
    const uint8_t* p =
        odTypedPointerBytes(odArgument(ppArgs, nArgCount, 0), kMaterialAttributeSize);
    if (p == nullptr) {
        pContext->ThrowError(kMaterialAttributeShort);
        return nullptr;
    }
    // The bytes go into a local record first, so the setter receives a properly aligned
    // S3DSurfaceAttribute whatever the address of the script's buffer.
    S3DSurfaceAttribute attribute;
    std::memcpy(&attribute, p, kMaterialAttributeSize);
    if (Back) {
        pMaterial->SetBackSurfaceAttribute(attribute);
    } else {
        pMaterial->SetSurfaceAttribute(attribute);
    }
    return nullptr;
}

// A failed check gives null and not a false Boolean, so a bad this is not mistaken for a disabled
// back side.
ODObject* MaterialIsEnabledBack(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    S3DMaterial* pMaterial = ODMaterialClass::CheckThis(pContext, pThis);
    return pMaterial != nullptr ? odNewBoolean(pContext, pMaterial->IsEnabledBackSurfaceAttribute())
                                : nullptr;
}

ODObject* MaterialEnableBack(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                             int32_t nArgCount) {
    if (S3DMaterial* pMaterial = ODMaterialClass::CheckThis(pContext, pThis)) {
        // Marks the attached buffers modified.
        pMaterial->EnableBackSurfaceAttribute(odArgBoolean(ppArgs, nArgCount, 0, false));
    }
    return nullptr;
}

template <bool Back>
ODObject* MaterialGetTexture(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                             int32_t nArgCount) {
    S3DMaterial* pMaterial = ODMaterialClass::CheckThis(pContext, pThis);
    if (pMaterial == nullptr) {
        return nullptr;
    }
    uint32_t nSlot = 0;
    // An index out of range gives null without an error, the same answer as an empty slot.
    if (!MaterialSlotIndex(ppArgs, nArgCount, 0, nSlot)) {
        return nullptr;
    }
    // The pointer is read straight from the slot and wrapped anew, so the script gets a different
    // Image object from the one it passed to setTexture, showing the same native image.
    MGLImageObject* pImage = (Back ? pMaterial->m_back : pMaterial->m_face).pTexture[nSlot];
    return pImage != nullptr ? odNewNativeObject(pContext, u"Image", pImage, false) : nullptr;
}

// The slot's flags word (Type false) or its low byte (Type true).
template <bool Back, bool Type>
ODObject* MaterialGetTextureFlags(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                  int32_t nArgCount) {
    S3DMaterial* pMaterial = ODMaterialClass::CheckThis(pContext, pThis);
    if (pMaterial == nullptr) {
        return nullptr;
    }
    uint32_t nSlot = 0;
    uint32_t nFlags = 0;
    // For an index out of range nFlags keeps its 0, which is also the value of textureDiffusion; a
    // script that needs to tell the two apart has to check its index.
    if (MaterialSlotIndex(ppArgs, nArgCount, 0, nSlot)) {
        nFlags = (Back ? pMaterial->m_back : pMaterial->m_face).nTextureFlags[nSlot];
    }
    // With a flags word of 0x103, getTextureFlags returns 259 and getTextureType returns 3, the
    // value of textureLuminous.
    return odNewInteger(pContext, Type ? (nFlags & MirelGL::s3dTextureTypeMask) : nFlags);
}

// The slot's application factor (Parameter false) or parameter.
template <bool Back, bool Parameter>
ODObject* MaterialGetTextureNumber(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                   int32_t nArgCount) {
    S3DMaterial* pMaterial = ODMaterialClass::CheckThis(pContext, pThis);
    if (pMaterial == nullptr) {
        return nullptr;
    }
    uint32_t nSlot = 0;
    float rValue = 0.0f;
    // An index out of range leaves the result at 0 for the factor and the parameter alike, with no
    // error.
    if (MaterialSlotIndex(ppArgs, nArgCount, 0, nSlot)) {
        const S3DMaterial::Side& side = Back ? pMaterial->m_back : pMaterial->m_face;
        rValue = Parameter ? side.rParameter[nSlot] : side.rApplication[nSlot];
    }
    return odNewNumber(pContext, rValue);
}

template <bool Back>
ODObject* MaterialFindTextureType(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                  int32_t nArgCount) {
    S3DMaterial* pMaterial = ODMaterialClass::CheckThis(pContext, pThis);
    if (pMaterial == nullptr) {
        return nullptr;
    }
    // The type is cut to its low 32 bits before the search. The engine's answer is passed on
    // unchanged, including the one it gives when no slot has that type.
    const auto nType = static_cast<uint32_t>(odArgInteger(ppArgs, nArgCount, 0, 0));
    return odNewInteger(
        pContext, Back ? pMaterial->FindBackTextureSlot(nType) : pMaterial->FindTextureSlot(nType));
}

// Puts an image into one slot of the chosen side, with its flags, factor and parameter. A null or
// missing image is passed on as null, which empties the slot.
template <bool Back>
ODObject* MaterialSetTexture(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                             int32_t nArgCount) {
    S3DMaterial* pMaterial = ODMaterialClass::CheckThis(pContext, pThis);
    if (pMaterial == nullptr) {
        return nullptr;
    }
    ODObject* pImageObject = odArgument(ppArgs, nArgCount, 0);
    auto* pImage = odGetNative<MGLImageObject>(pImageObject);
    // An object that carries no image is treated like null, so the keeper does not hold on to
    // something the slot will never show.
    if (pImage == nullptr) {
        pImageObject = nullptr;
    }
    // The defaults here repeat those written in OD_MATERIAL_SET_TEXTURE_ARGS: parameter 0.0,
    // factor 1.0, diffusion type and slot 0. Change both places together.
    const double rParameter = odArgNumber(ppArgs, nArgCount, 4, 0.0);
    const double rApply = odArgNumber(ppArgs, nArgCount, 3, 1.0);
    const int64_t nFlags = odArgInteger(ppArgs, nArgCount, 2, MirelGL::s3dTextureDiffusion);
    uint32_t nSlot = 0;
    // The slot is checked before the keeper or the material is touched, so a bad index leaves both
    // unchanged.
    if (!MaterialSlotIndex(ppArgs, nArgCount, 1, nSlot)) {
        return nullptr;
    }
    // The image object stays alive while the slot shows its image (the slot
    // itself holds a plain pointer); the one kept for the slot before is let
    // go once the slot no longer shows it.
    if (MaterialImageKeeper* pKeeper =
            MaterialImageKeeper::Of(pMaterial, pImageObject != nullptr)) {
        pKeeper->Keep(Back, nSlot, pImageObject);
    }
    // SetTexture marks every attached buffer modified: the renderers drop
    // their converted copy of the slot when they next refresh.
    if (Back) {
        pMaterial->SetBackTexture(nSlot, pImage, static_cast<uint32_t>(nFlags),
                                  static_cast<float>(rApply), static_cast<float>(rParameter),
                                  nullptr);
    } else {
        pMaterial->SetTexture(nSlot, pImage, static_cast<uint32_t>(nFlags),
                              static_cast<float>(rApply), static_cast<float>(rParameter), nullptr);
    }
    return nullptr;
}

// --- MaterialLibrary ---

ODObject* MaterialLibraryConstruct(ODContext* pContext, void*, ODObject* pThis, ODObject**,
                                   int32_t) {
    if (ODNativeObject* pObject = odCheckConstructorThis(pContext, pThis, u"MaterialLibrary")) {
        odAttachOwned(pObject, new S3DMaterialLibrary);
    }
    return nullptr;
}

ODObject* MaterialLibraryGetMaterialAs(ODContext* pContext, void*, ODObject* pThis,
                                       ODObject** ppArgs, int32_t nArgCount) {
    S3DMaterialLibrary* pLibrary = ODMaterialLibraryClass::CheckThis(pContext, pThis);
    if (pLibrary == nullptr) {
        return nullptr;
    }
    const SString strId = MaterialArgText(ppArgs, nArgCount, 0);
    // As with textures, the library keeps the material it found and the script object only refers
    // to it; an unknown id gives null.
    S3DMaterial* pMaterial = pLibrary->FindMaterial(strId.GetText());
    return pMaterial != nullptr ? odNewNativeObject(pContext, u"Material", pMaterial, false)
                                : nullptr;
}

// Adds a material in one of two ways, depending on who owns it. If the script's object owns it,
// ownership moves to the library; if not, the library only records a reference. Adding one new
// Material to two libraries shows both: the first call takes it over and leaves the script object
// borrowing, so the second call finds no owner there and adds a reference.
ODObject* MaterialLibraryAddMaterialAs(ODContext* pContext, void*, ODObject* pThis,
                                       ODObject** ppArgs, int32_t nArgCount) {
    S3DMaterialLibrary* pLibrary = ODMaterialLibraryClass::CheckThis(pContext, pThis);
    if (pLibrary == nullptr) {
        return nullptr;
    }
    const SString strId = MaterialArgText(ppArgs, nArgCount, 0);
    // The script object itself is needed besides its native pointer, because ownership is detached
    // from that object below.
    auto* pObject = vslDynamicCast<ODNativeObject>(odArgument(ppArgs, nArgCount, 1));
    S3DMaterial* pMaterial = pObject != nullptr ? odGetNative<S3DMaterial>(pObject) : nullptr;
    if (pMaterial == nullptr) {
        return odNewBoolean(pContext, false);
    }
    bool bOwned = false;
    {
        // The target is read under the global lock, and the inner block ends the lock before the
        // detach and the library calls, which therefore run without it.
        SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        // An owning object reaches its material through an SSmartObject, so finding one as the
        // target is the sign of ownership.
        bOwned = vslDynamicCast<SSystem::SSmartObject>(pObject->m_native.GetTarget()) != nullptr;
    }
    // Starts as a failure code, so a detach that yields no S3DMaterial makes the method answer
    // false.
    int nResult = 1;
    if (bOwned) {
        // The library takes the material over; the script's object borrows it
        // from now on (and is detached when the entry is removed).
        pMaterial = vslDynamicCastOrDelete<S3DMaterial>(pObject->DetachOwnedNativeObject());
        pObject->m_native.SetTarget(pMaterial);
        // The cast after the detach can come back null; the script object then has a null target
        // and nothing is added to the library.
        if (pMaterial != nullptr) {
            nResult = pLibrary->AddMaterial(strId.GetText(), pMaterial);
        }
    } else {
        // The material belongs to something else, such as another library, so this library must
        // not become a second owner.
        nResult = pLibrary->AddMaterialReference(strId.GetText(), pMaterial);
    }
    return odNewBoolean(pContext, nResult == 0);
}

ODObject* MaterialLibraryRemoveMaterialAs(ODContext* pContext, void*, ODObject* pThis,
                                          ODObject** ppArgs, int32_t nArgCount) {
    S3DMaterialLibrary* pLibrary = ODMaterialLibraryClass::CheckThis(pContext, pThis);
    if (pLibrary == nullptr) {
        return nullptr;
    }
    const SString strId = MaterialArgText(ppArgs, nArgCount, 0);
    // An unknown id is not an error: nothing is removed and the answer is still true, as in
    // TextureLibraryRemoveTextureAs.
    const int32_t i = pLibrary->m_materials.FindIndex(strId.GetText());
    if (i >= 0) {
        pLibrary->m_materials.RemoveAt(static_cast<uint32_t>(i));
    }
    return odNewBoolean(pContext, true);
}

ODObject* MaterialLibraryRemoveAllMaterial(ODContext* pContext, void*, ODObject* pThis, ODObject**,
                                           int32_t) {
    S3DMaterialLibrary* pLibrary = ODMaterialLibraryClass::CheckThis(pContext, pThis);
    if (pLibrary == nullptr) {
        return nullptr;
    }
    pLibrary->RemoveAllMaterials();
    return odNewBoolean(pContext, true);
}

// --- tables ---

constexpr ODNativeMethodEntry kTextureLibraryMethods[] = {
    {u"<init>", nullptr, u"", &TextureLibraryConstruct, kODMethodPlain},
    {u"getTextureAs", u"Image", u"String id", &TextureLibraryGetTextureAs, kODMethodConst},
    {u"addTextureAs", u"boolean", u"String id, Image texture", &TextureLibraryAddTextureAs,
     kODMethodPlain},
    {u"removeTextureAs", u"boolean", u"String id", &TextureLibraryRemoveTextureAs, kODMethodPlain},
    {u"removeAllTexture", u"boolean", u"", &TextureLibraryRemoveAllTexture, kODMethodPlain},
};

// The values are plain literals, not tied to the engine's constants. MaterialSetTexture falls back
// on s3dTextureDiffusion and getTextureType masks with s3dTextureTypeMask, so a change to either
// in the engine must be repeated here. textureDiffusion must also keep its name, since the
// setters' default argument refers to it.
constexpr ODIntegerConstantEntry kMaterialConstants[] = {
    {u"textureMain", 0},        {u"textureSub", 1},    {u"textureDiffusion", 0},
    {u"textureNormal", 2},      {u"textureHeight", 6}, {u"textureLuminous", 3},
    {u"textureEnvironment", 4}, {u"textureAlpha", 5},  {u"textureTypeMask", 255},
    {u"textureMaxCount", 5},
};

// One parameter list for setTexture and setBackTexture, so that the two signatures cannot drift
// apart.
#define OD_MATERIAL_SET_TEXTURE_ARGS                                                               \
    u"Image image, int iTexture = 0, int nFlags = Material.textureDiffusion, float nApply = 1.0, " \
    u"float nParam1 = 0.0"

// Face and back methods share one template each. The first template argument picks the side (true
// for the back); the second, where there is one, picks the type over the full flags, or the
// parameter over the application factor. A swapped pair still compiles, so check both arguments
// when adding a row.
constexpr ODNativeMethodEntry kMaterialMethods[] = {
    {u"<init>", nullptr, u"", &MaterialConstruct, kODMethodPlain},
    {u"getSurfaceAttribute", nullptr, u"SurfaceAttribute attr", &MaterialGetAttribute<false>,
     kODMethodConst},
    {u"getBackSurfaceAttribute", nullptr, u"SurfaceAttribute attr", &MaterialGetAttribute<true>,
     kODMethodConst},
    {u"isEnabledBackSurfaceAttribute", u"boolean", u"", &MaterialIsEnabledBack, kODMethodConst},
    {u"setSurfaceAttribute", nullptr, u"SurfaceAttribute attr", &MaterialSetAttribute<false>,
     kODMethodPlain},
    {u"setBackSurfaceAttribute", nullptr, u"SurfaceAttribute attr", &MaterialSetAttribute<true>,
     kODMethodPlain},
    {u"enableBackSurfaceAttribute", nullptr, u"boolean flagBack", &MaterialEnableBack,
     kODMethodPlain},
    {u"getTexture", u"Image", u"int iTexture = 0", &MaterialGetTexture<false>, kODMethodConst},
    {u"getBackTexture", u"Image", u"int iTexture = 0", &MaterialGetTexture<true>, kODMethodConst},
    {u"getTextureFlags", u"int", u"int iTexture = 0", &MaterialGetTextureFlags<false, false>,
     kODMethodConst},
    {u"getTextureType", u"int", u"int iTexture = 0", &MaterialGetTextureFlags<false, true>,
     kODMethodConst},
    {u"getBackTextureFlags", u"int", u"int iTexture = 0", &MaterialGetTextureFlags<true, false>,
     kODMethodConst},
    {u"getBackTextureType", u"int", u"int iTexture = 0", &MaterialGetTextureFlags<true, true>,
     kODMethodConst},
    {u"getTextureApplication", u"float", u"int iTexture = 0",
     &MaterialGetTextureNumber<false, false>, kODMethodConst},
    {u"getBackTextureApplication", u"float", u"int iTexture = 0",
     &MaterialGetTextureNumber<true, false>, kODMethodConst},
    {u"getTextureParameter", u"float", u"int iTexture = 0", &MaterialGetTextureNumber<false, true>,
     kODMethodConst},
    {u"getBackTextureParameter", u"float", u"int iTexture = 0",
     &MaterialGetTextureNumber<true, true>, kODMethodConst},
    {u"findTextureTypeOf", u"int", u"int type", &MaterialFindTextureType<false>, kODMethodConst},
    {u"findBackTextureTypeOf", u"int", u"int type", &MaterialFindTextureType<true>, kODMethodConst},
    {u"setTexture", nullptr, OD_MATERIAL_SET_TEXTURE_ARGS, &MaterialSetTexture<false>,
     kODMethodPlain},
    {u"setBackTexture", nullptr, OD_MATERIAL_SET_TEXTURE_ARGS, &MaterialSetTexture<true>,
     kODMethodPlain},
};

#undef OD_MATERIAL_SET_TEXTURE_ARGS

// addMaterialAs can change its Material argument as well as the library: an object that owned its
// material only borrows it afterwards.
constexpr ODNativeMethodEntry kMaterialLibraryMethods[] = {
    {u"<init>", nullptr, u"", &MaterialLibraryConstruct, kODMethodPlain},
    {u"getMaterialAs", u"Material", u"String id", &MaterialLibraryGetMaterialAs, kODMethodConst},
    {u"addMaterialAs", u"boolean", u"String id, Material material", &MaterialLibraryAddMaterialAs,
     kODMethodPlain},
    {u"removeMaterialAs", u"boolean", u"String id", &MaterialLibraryRemoveMaterialAs,
     kODMethodPlain},
    {u"removeAllMaterial", u"boolean", u"", &MaterialLibraryRemoveAllMaterial, kODMethodPlain},
};

// The SurfaceAttribute members in layout order; colorShade starts from the
// Array (0, 0) instead of Color3D's neutral record.
struct MaterialAttributeMember {
    // Both strings are literals; the class is looked up by its name when the members are defined,
    // not when this table is built.
    const char16_t* pwszName;
    const char16_t* pwszClass;
};
// The script structure gets its fields from these rows in this order, and whole records are copied
// between it and S3DSurfaceAttribute as bytes. Moving, adding or retyping a row without the same
// change in the native structure would make fields read each other's bytes.
constexpr MaterialAttributeMember kMaterialAttributeMembers[] = {
    {u"flagsShading", u"long"}, {u"colorBase", u"Color3D"},  {u"colorShade", u"Color3D"},
    {u"nAmbient", u"int"},      {u"nDiffusion", u"int"},     {u"nSpecular", u"int"},
    {u"nSpecularSize", u"int"}, {u"nTransparency", u"int"},  {u"nDeepness", u"int"},
    {u"nReflection", u"int"},   {u"fpRefraction", u"float"}, {u"nEmission", u"int"},
};

// An Array of two zero Integers (one count for the caller), or null.
ODObject* MaterialZeroPair(ODContext* pContext) {
    ODArray* pArray = pContext->NewArray(kODArrayDefaultMaxLength, nullptr);
    if (pArray == nullptr) {
        return nullptr;
    }
    for (uint32_t i = 0; i < 2; ++i) {
        // If an Integer cannot be made its item is left out and the loop goes on, so the array may
        // hold fewer than two items.
        if (ODObject* pZero = pContext->NewInteger(0, 7)) {
            pArray->InsertItem(pContext, i, pZero);
        }
    }
    return pArray;
}

}  // namespace

// --- classes ---

ODTextureLibraryClass::ODTextureLibraryClass(ODClass* pClassOfClass)
    : ODClass(pClassOfClass, u"TextureLibrary") {}
ODTextureLibraryClass::~ODTextureLibraryClass() = default;
// The prototype is set before the members are declared; the other native-backed classes here
// follow the same order.
void ODTextureLibraryClass::DefineMembers(ODContext* pContext) {
    odSetNativePrototype(this, pContext);
    ODClassDeclaration declaration;
    declaration.methods = kTextureLibraryMethods;
    odDeclareClassMembers(this, pContext, declaration);
}
// Gives the native library behind pThis, or null if there is none to use. The method functions
// then return null at once and raise nothing further themselves.
S3DTextureLibrary* ODTextureLibraryClass::CheckThis(ODContext* pContext, ODObject* pThis) {
    return odCheckThis<S3DTextureLibrary>(pContext, pThis, u"TextureLibrary");
}

ODSurfaceAttributeClass::ODSurfaceAttributeClass(ODClass* pClassOfClass)
    : ODStructuredPointerClass(pClassOfClass, u"SurfaceAttribute") {}
ODSurfaceAttributeClass::~ODSurfaceAttributeClass() = default;
void ODSurfaceAttributeClass::DefineMembers(ODContext* pContext) {
    // The members of the base class are defined first, and the record's own fields are added after
    // them.
    ODStructuredPointerClass::DefineMembers(pContext);
    for (const MaterialAttributeMember& member : kMaterialAttributeMembers) {
        ODClass* pMemberClass = pContext->FindClass(member.pwszClass);
        // A member whose class is not found is skipped without an error, which leaves the record
        // without that field. The classes named in the table, Color3D among them, must therefore
        // be registered before this runs.
        if (pMemberClass == nullptr) {
            continue;
        }
        // The view compares the text; comparing the two pointers would depend on whether equal
        // literals share storage.
        const bool bShade = std::u16string_view(member.pwszName) == u"colorShade";
        // Only colorShade gets an explicit start value, a multiplier and an addend of 0. The other
        // members pass null and so give no start value of their own.
        ODObject* pInitial = bShade ? MaterialZeroPair(pContext) : nullptr;
        AddMember(pContext, member.pwszName, pMemberClass, 0, 0, pInitial, nullptr);
    }
}

ODMaterialClass::ODMaterialClass(ODClass* pClassOfClass) : ODClass(pClassOfClass, u"Material") {}
ODMaterialClass::~ODMaterialClass() = default;
void ODMaterialClass::DefineMembers(ODContext* pContext) {
    odSetNativePrototype(this, pContext);
    ODClassDeclaration constants;
    constants.integers = kMaterialConstants;
    odDeclareClassMembers(this, pContext, constants);
    // The setters' defaults name the constants declared above.
    ODClassDeclaration methods;
    methods.methods = kMaterialMethods;
    odDeclareClassMembers(this, pContext, methods);
}
S3DMaterial* ODMaterialClass::CheckThis(ODContext* pContext, ODObject* pThis) {
    return odCheckThis<S3DMaterial>(pContext, pThis, u"Material");
}

ODMaterialLibraryClass::ODMaterialLibraryClass(ODClass* pClassOfClass)
    : ODClass(pClassOfClass, u"MaterialLibrary") {}
ODMaterialLibraryClass::~ODMaterialLibraryClass() = default;
void ODMaterialLibraryClass::DefineMembers(ODContext* pContext) {
    odSetNativePrototype(this, pContext);
    ODClassDeclaration declaration;
    declaration.methods = kMaterialLibraryMethods;
    odDeclareClassMembers(this, pContext, declaration);
}
S3DMaterialLibrary* ODMaterialLibraryClass::CheckThis(ODContext* pContext, ODObject* pThis) {
    return odCheckThis<S3DMaterialLibrary>(pContext, pThis, u"MaterialLibrary");
}

// Reports how many slots of the material hold a kept Image object. The keeper is looked up without
// creating one, so asking does not change the material; a null material, or one that was never
// given an image by a script, gives 0.
uint32_t odCountMaterialKeptImages(S3DMaterial* pMaterial) {
    MaterialImageKeeper* pKeeper =
        pMaterial != nullptr ? MaterialImageKeeper::Of(pMaterial, false) : nullptr;
    return pKeeper != nullptr ? pKeeper->CountKept() : 0;
}

}  // namespace Ondrel
