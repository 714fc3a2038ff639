/*
 * Gives VM programs access to S3DMaterial. The native entry points resolve the handle in a[0],
 * pass a face flag to helpers shared by front and back, and return null on success or an error
 * text. A texture set on a MaterialObject goes through SetKeptTexture, which notes the slot's
 * settings in a side record, keeps the image's VM object and then fills the engine slot. When the
 * keeper reports a release, OnTextureReleased refills the slot from that record with no image.
 * Calling the engine's setters directly bypasses this and leaves record and keeper at their former
 * values.
 */
#include "common/vm_bindings/graphics/vcs_material_object.h"

#include <cstring>
#include <new>

#include "common/image/mgl_image_object.h"

VSL_IMPLEMENT_DYNAMIC(VCSMirel2::MaterialObject, "VCSMirel2::MaterialObject", VCSMirel2::Object,
                      MirelGL::S3DMaterial)

using MirelGL::MGLImageObject;
using MirelGL::S3DMaterial;

namespace VCSMirel2 {

// What a texture slot holds besides its image, to fill the slot again
// without the image when the image's VM object goes.
struct MaterialObject::SlotKeep {
    // Plain back pointer, not owned; it stays valid because the owner's destructor deletes the
    // record.
    MaterialObject* pOwner;
    // Face and index are fixed at construction and tell the release callback which engine slot to
    // empty.
    bool bBack;
    uint32_t nIndex;
    // The settings last given to SetKeptTexture; until then 0, 1.0 and 0.0 from the constructor.
    uint32_t nKind;
    float rApplication;
    float rParameter;
    // Owned by the record's owner and deleted just before the record.
    KeptObject* pKeeper;
};

MaterialObject::MaterialObject() {
    for (uint32_t nFace = 0; nFace < 2; ++nFace) {
        for (uint32_t i = 0; i < kTextureSlots; ++i) {
            // The record comes first, with a null keeper, because the keeper needs its address as
            // the callback's user pointer. Each face and index pair gets its own record, so a
            // callback needs no search.
            auto* pKeep = new SlotKeep{this, nFace == 1, i, 0, 1.0f, 0.0f, nullptr};
            pKeep->pKeeper = new KeptObject(&OnTextureReleased, pKeep);
            m_pKeeps[nFace][i] = pKeep;
        }
    }
}

MaterialObject::~MaterialObject() {
    // Held over the whole teardown, so that a SetKeptTexture on another thread cannot be halfway
    // through a record while it is deleted.
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    for (auto& face : m_pKeeps) {
        for (SlotKeep*& pKeep : face) {
            // The keeper goes before its record, since it was given the record's address for its
            // callback. The S3DMaterial base is still alive here, as base destructors run later.
            delete pKeep->pKeeper;
            delete pKeep;
            pKeep = nullptr;
        }
    }
}

void MaterialObject::OnTextureReleased(KeptObject*, Object*, void* pUser) {
    auto* pKeep = static_cast<SlotKeep*>(pUser);
    // Through the engine base the slot is refilled without going back into SetKeptTexture, so the
    // keeper is not touched from within its own callback.
    S3DMaterial* pMaterial = pKeep->pOwner;
    if (pKeep->bBack) {
        pMaterial->SetBackTexture(pKeep->nIndex, nullptr, pKeep->nKind, pKeep->rApplication,
                                  pKeep->rParameter, nullptr);
    } else {
        pMaterial->SetTexture(pKeep->nIndex, nullptr, pKeep->nKind, pKeep->rApplication,
                              pKeep->rParameter, nullptr);
    }
}

void MaterialObject::SetKeptTexture(bool bBack, uint32_t nIndex, MGLImageObject* pImage,
                                    Object* pImageObject, uint32_t nKind, float rApplication,
                                    float rParameter) {
    // An index past the last slot is ignored before it can reach the record array.
    if (nIndex >= kTextureSlots) {
        return;
    }
    // One lock spans record, keeper and engine slot, so the three change as a unit for other code
    // that takes it.
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    SlotKeep* pKeep = m_pKeeps[bBack ? 1 : 0][nIndex];
    // Stored before the object is kept, so that a release of the new image finds the new settings
    // to refill the slot with.
    pKeep->nKind = nKind;
    pKeep->rApplication = rApplication;
    pKeep->rParameter = rParameter;
    pKeep->pKeeper->Keep(pImageObject);
    if (bBack) {
        SetBackTexture(nIndex, pImage, nKind, rApplication, rParameter, nullptr);
    } else {
        S3DMaterial::SetTexture(nIndex, pImage, nKind, rApplication, rParameter, nullptr);
    }
}

void MaterialObject::DetachFromVM(VirtualMachine* pVM, Context* pContext) {
    // Keepers are told first, while this object is still attached and can be used by their
    // callbacks.
    KeptObject::NotifyKeepers(this);
    Object::DetachFromVM(pVM, pContext);
}

}  // namespace VCSMirel2

using namespace VCSMirel2;

namespace {

// Reinterprets the slot's 64 bits as a double; no number is converted. The slot 0x3FF0000000000000
// gives 1.0, where a cast would give about 4.6e18. Using memcpy avoids breaking the aliasing
// rules.
double MaterialReal(uint64_t nSlot) {
    double r;
    std::memcpy(&r, &nSlot, 8);
    return r;
}

const char16_t* MaterialGetAttribute(Context* c, const uint64_t* a, bool bBack,
                                     const char16_t* pwszThis, const char16_t* pwszPointer) {
    HeldObject heldThis(c, a[0]);
    auto* pMaterial = heldThis.As<S3DMaterial>();
    if (pMaterial == nullptr) {
        return pwszThis;
    }
    // The whole target range is checked before the material is read, so a bad pointer ends in its
    // own error text.
    if (vcsCheckPointer(c, a[1], sizeof(MirelGL::S3DSurfaceAttribute)) != VM_MAP_OK) {
        return pwszPointer;
    }
    MirelGL::S3DSurfaceAttribute attribute;
    if (bBack) {
        pMaterial->GetBackSurfaceAttribute(&attribute);
    } else {
        pMaterial->GetSurfaceAttribute(&attribute);
    }
    vcsCopyToVM(c, a[1], &attribute, sizeof(attribute));
    return nullptr;
}

const char16_t* MaterialSetAttribute(Context* c, const uint64_t* a, bool bBack,
                                     const char16_t* pwszThis, const char16_t* pwszPointer) {
    HeldObject heldThis(c, a[0]);
    auto* pMaterial = heldThis.As<S3DMaterial>();
    if (pMaterial == nullptr) {
        return pwszThis;
    }
    MirelGL::S3DSurfaceAttribute attribute;
    // Copied into a local first, so a failed copy leaves the material unchanged.
    if (vcsCopyFromVM(c, a[1], &attribute, sizeof(attribute)) != VM_MAP_OK) {
        return pwszPointer;
    }
    if (bBack) {
        pMaterial->SetBackSurfaceAttribute(attribute);
    } else {
        pMaterial->SetSurfaceAttribute(attribute);
    }
    return nullptr;
}

const char16_t* MaterialGetTexture(Context* c, const uint64_t* a, bool bBack,
                                   const char16_t* pwszThis) {
    HeldObject heldThis(c, a[0]);
    auto* pMaterial = heldThis.As<S3DMaterial>();
    if (pMaterial == nullptr) {
        return pwszThis;
    }
    const uint32_t nIndex = uint32_t(a[1]);
    // Stays 0 when the slot is empty or its image is not a VM object.
    uint64_t nReference = 0;
    {
        // The slot's image is looked at under the VM's lock, where a release
        // (which clears the slot first) cannot run.
        VirtualMachine* pVM = c->vm;
        pVM->Lock();
        MGLImageObject* pImage =
            bBack ? pMaterial->GetBackTexture(nIndex) : pMaterial->GetTexture(nIndex);
        if (auto* pObject = vslDynamicCast<Object>(pImage)) {
            // The reference is made before the unlock, while the object found in the slot cannot
            // yet be released.
            nReference = vcsObjectReference(pObject);
        }
        pVM->Unlock();
    }
    vcsSetResultU64(c, nReference);
    return nullptr;
}

const char16_t* MaterialSetTexture(Context* c, const uint64_t* a, bool bBack,
                                   const char16_t* pwszThis) {
    HeldObject heldThis(c, a[0]);
    // A MaterialObject can keep the image; any other S3DMaterial is accepted too, but its slot is
    // filled without a keeper.
    auto* pMaterial = heldThis.As<MaterialObject>();
    auto* pEngine =
        pMaterial != nullptr ? static_cast<S3DMaterial*>(pMaterial) : heldThis.As<S3DMaterial>();
    if (pEngine == nullptr) {
        return pwszThis;
    }
    // The image is held until the material keeps it.
    HeldObject heldImage(c, a[1]);
    auto* pImage = heldImage.As<MGLImageObject>();
    const uint32_t nIndex = uint32_t(a[2]);
    // Not an error for the program: an index of -1 arrives as 0xFFFFFFFF, and the call returns
    // success with nothing changed.
    if (nIndex >= S3DMaterial::kTextureSlots) {
        return nullptr;
    }
    const uint32_t nKind = uint32_t(a[3]);
    const auto rApplication = float(MaterialReal(a[4]));
    const auto rParameter = float(MaterialReal(a[5]));
    if (pMaterial != nullptr) {
        // A handle to something other than an image gives a null pImage; its object is then not
        // kept either, and the slot is set with no image.
        Object* pImageObject = pImage != nullptr ? heldImage.Get() : nullptr;
        pMaterial->SetKeptTexture(bBack, nIndex, pImage, pImageObject, nKind, rApplication,
                                  rParameter);
    } else if (bBack) {
        pEngine->SetBackTexture(nIndex, pImage, nKind, rApplication, rParameter, nullptr);
    } else {
        pEngine->SetTexture(nIndex, pImage, nKind, rApplication, rParameter, nullptr);
    }
    return nullptr;
}

}  // namespace

// Ignores the context and class index; the new object passes to the caller.
Object* vcs_new_object_MirelGL_Material(Context*, uint32_t) {
    return new MaterialObject();
}

// The error texts are string literals, so the returned pointer stays valid after the call.
const char16_t* vcs_nakedcall_MirelGL_Material_GetSurfaceAttribute(Context* c, uint64_t* a) {
    return MaterialGetAttribute(c, a, false,
                                u"invalid this pointer at Material::GetSurfaceAttribute",
                                u"invalid pointer for Material::GetSurfaceAttribute");
}

const char16_t* vcs_nakedcall_MirelGL_Material_GetBackSurfaceAttribute(Context* c, uint64_t* a) {
    return MaterialGetAttribute(c, a, true,
                                u"invalid this pointer at Material::GetBackSurfaceAttribute",
                                u"invalid pointer for Material::GetBackSurfaceAttribute");
}

const char16_t* vcs_nakedcall_MirelGL_Material_IsEnabledBackSurfaceAttribute(Context* c,
                                                                             uint64_t* a) {
    HeldObject heldThis(c, a[0]);
    auto* pMaterial = heldThis.As<S3DMaterial>();
    if (pMaterial == nullptr) {
        return u"invalid this pointer at Material::IsEnabledBackSurfaceAttribute";
    }
    vcsSetResultBool(c, pMaterial->IsEnabledBackSurfaceAttribute());
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_Material_SetSurfaceAttribute(Context* c, uint64_t* a) {
    return MaterialSetAttribute(c, a, false,
                                u"invalid this pointer at Material::SetSurfaceAttribute",
                                u"invalid pointer for Material::SetSurfaceAttribute");
}

const char16_t* vcs_nakedcall_MirelGL_Material_SetBackSurfaceAttribute(Context* c, uint64_t* a) {
    return MaterialSetAttribute(c, a, true,
                                u"invalid this pointer at Material::SetBackSurfaceAttribute",
                                u"invalid pointer for Material::SetBackSurfaceAttribute");
}

const char16_t* vcs_nakedcall_MirelGL_Material_EnableBackSurfaceAttribute(Context* c, uint64_t* a) {
    HeldObject heldThis(c, a[0]);
    auto* pMaterial = heldThis.As<S3DMaterial>();
    if (pMaterial == nullptr) {
        return u"invalid this pointer at Material::EnableBackSurfaceAttribute";
    }
    pMaterial->EnableBackSurfaceAttribute(vcsSlotBool(a[1]));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_Material_GetTexture(Context* c, uint64_t* a) {
    return MaterialGetTexture(c, a, false, u"invalid this pointer at Material::GetTexture");
}

const char16_t* vcs_nakedcall_MirelGL_Material_GetBackTexture(Context* c, uint64_t* a) {
    return MaterialGetTexture(c, a, true, u"invalid this pointer at Material::GetBackTexture");
}

const char16_t* vcs_nakedcall_MirelGL_Material_SetTexture(Context* c, uint64_t* a) {
    return MaterialSetTexture(c, a, false, u"invalid this pointer at Material::SetTexture");
}

const char16_t* vcs_nakedcall_MirelGL_Material_SetBackTexture(Context* c, uint64_t* a) {
    return MaterialSetTexture(c, a, true, u"invalid this pointer at Material::SetBackTexture");
}

const char16_t* vcs_nakedcall_MirelGL_Material_SetSubTextureZ(Context* c, uint64_t* a) {
    HeldObject heldThis(c, a[0]);
    auto* pMaterial = heldThis.As<S3DMaterial>();
    if (pMaterial == nullptr) {
        return u"invalid this pointer at Material::SetSubTextureZ";
    }
    // This argument is read as an integer and then converted, unlike the double bits
    // MaterialSetTexture takes: a slot holding 3 gives 3.0f. Beyond 2^24 a float cannot hold every
    // integer, so 16777217 becomes 16777216.
    pMaterial->SetSubTextureZ(float(vcsSlotInt(a[1])));
    return nullptr;
}
