/*
 * Wraps render contexts as VM objects and implements the natives that VM code calls on them. Apart
 * from NewContext, a native resolves slot 0 to the wrapped context, takes its arguments from the
 * 64-bit slots or from VM memory, calls the context and stores a result; it returns null on
 * success or an error text. Objects that the context goes on using after a call are tracked by
 * keepers on the wrapper, and a static callback makes the context let go when one is released.
 * Keepers and callbacks work under SSystem::g_csmutexGlobal, and keeps are dropped before the
 * context pointer changes or the context is deleted.
 */
#include "common/vm_bindings/graphics/vcs_render_context_object.h"

#include <cstring>
#include <new>

#include "common/graphics/s3d/mgl_standard_render_context.h"
#include "common/graphics/s3d/s3d_hybrid_render_context.h"
#include "common/graphics/s3d/s3d_render_context.h"
#include "common/image/mgl_image_object.h"
#include "common/vm_bindings/graphics/vcs_graphics_args.h"

// The runtime chain has one parent link, VCSVolatileObject. The second base, PaintTargetHolder, is
// not in it, which is why IsKindOf and DynamicCast below test for that class by hand.
VSLRuntimeClass VCSMirel2::RenderContextObject::m_RuntimeClass = {
    "VCSMirel2::RenderContextObject", &VCSMirel2::VCSVolatileObject::m_RuntimeClass, nullptr};
VSLRuntimeClass VCSMirel2::RenderContextOwnerObject::m_RuntimeClass = {
    "VCSMirel2::RenderContextOwnerObject", &VCSMirel2::RenderContextObject::m_RuntimeClass,
    nullptr};

using MirelGL::MGLImageObject;
using MirelGL::S3DRenderContextInterface;

namespace VCSMirel2 {

// The two images a shadow-map key keeps, and where they came from.
struct RenderContextObject::ShadowKeep {
    // A keeper callback receives one user pointer, so the owner and the key travel in this record;
    // OnShadowImageReleased needs both to clear the right entry.
    RenderContextObject* pOwner;
    uint32_t nKey;
    // Index 0 is the first image and index 1 the second. Both keepers exist as long as the record
    // does, even if no second image was ever given.
    KeptObject* pImages[2];
};

// The geometry registry gets this wrapper as its owner pointer, and OnGeometryGone casts it back
// to RenderContextObject.
RenderContextObject::RenderContextObject(const char16_t* pwszVMClassName,
                                         S3DRenderContextInterface* pContext)
    : VCSVolatileObject(pwszVMClassName),
      m_pContext(pContext),
      m_geometryKeeps(&OnGeometryGone, this) {}

// Drops the keeps but does not delete the context, which this class does not own. For an owner
// object the derived destructor has already emptied the keeps, so this second pass finds nothing.
RenderContextObject::~RenderContextObject() {
    ForgetImages();
}

// Drops the keepers without telling the context, so callers use it when the context is being
// replaced or the wrapper is going away. Slots are nulled and maps cleared, so it may run several
// times.
void RenderContextObject::ForgetImages() {
    // Releases are announced under this same lock, so a callback cannot run on a keeper that is
    // half torn down. GeometryKeeps::Clear takes the lock again on this thread, so it has to be
    // re-entrant.
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    for (KeptObject*& p : m_pTargetKeeps) {
        delete p;
        p = nullptr;
    }
    m_geometryKeeps.Clear();
    for (auto& entry : m_shadowKeeps) {
        // The two keepers go before the record, because they carry the record as their user
        // pointer.
        delete entry.second->pImages[0];
        delete entry.second->pImages[1];
        delete entry.second;
    }
    m_shadowKeeps.clear();
    for (KeptObject*& p : m_pEnvironmentKeeps) {
        delete p;
        p = nullptr;
    }
}

// Setting the context already held is a no-op and leaves its keeps in place. Otherwise the keeps
// go first, while m_pContext still names the old context; deleting that context is left to the
// caller, as the owner's destructor does.
void RenderContextObject::SetContext(S3DRenderContextInterface* pContext) {
    if (pContext != m_pContext) {
        ForgetImages();
    }
    m_pContext = pContext;
}

// Both images of a key share this callback and record, so the loss of either one clears the whole
// key. With images A and B kept for key 3, releasing B calls SetShadowMap(3, nullptr, nullptr,
// nullptr). The record stays in the map and is reused by the next KeepShadowMap for that key.
void RenderContextObject::OnShadowImageReleased(KeptObject*, Object*, void* pUser) {
    auto* pKeep = static_cast<ShadowKeep*>(pUser);
    if (pKeep->pOwner->m_pContext != nullptr) {
        pKeep->pOwner->m_pContext->SetShadowMap(pKeep->nKey, nullptr, nullptr, nullptr);
    }
}

// The user pointer is the wrapper and does not say which map went, so both slots are scanned for a
// keeper that has lost its target.
void RenderContextObject::OnEnvironmentImageReleased(KeptObject*, Object*, void* pUser) {
    auto* pOwner = static_cast<RenderContextObject*>(pUser);
    for (uint32_t i = 0; i < 2; ++i) {
        // A keeper is already emptied when its callback runs, so a null target marks the released
        // image. A slot last set to a null image can match too, and then its map is simply cleared
        // again.
        if (pOwner->m_pEnvironmentKeeps[i] != nullptr &&
            pOwner->m_pEnvironmentKeeps[i]->GetTarget() == nullptr && pOwner->m_pContext) {
            // The slot number is turned back into the flag that SetEnvironmentMappingImage native
            // decodes: slot 1 gives kS3DSecondEnvironmentMap, slot 0 gives 0.
            pOwner->m_pContext->SetEnvironmentMappingImage(
                nullptr, i == 1 ? MirelGL::kS3DSecondEnvironmentMap : 0);
        }
    }
}

void RenderContextObject::OnTargetImageReleased(KeptObject*, Object* pKept, void* pUser) {
    auto* pThis = static_cast<RenderContextObject*>(pUser);
    S3DRenderContextInterface* pContext = pThis->m_pContext;
    // The context compares engine images, not VM objects, so the kept object is cast before it is
    // matched against the target and depth image.
    auto* pImage = vslDynamicCast<MGLImageObject>(pKept);
    // The image still lives: the context lets it go (drawing what it holds
    // first) unless it no longer uses it.
    if (pContext == nullptr || pImage == nullptr ||
        (pContext->GetTargetImage() != pImage && pContext->GetTargetZBuffer() != pImage)) {
        return;
    }
    // Detaching may wait for the context's own threads: not under the lock
    // that the keepers are told under.
    KeepersLockGap gap;
    // The whole target is detached even if the released object was just the depth image. The
    // context pointer was read before the lock was opened.
    pContext->DetachTargetImage();
}

// Follows the context's current attachment: slot 0 holds the target and slot 1 the depth image,
// and each call replaces both. Passing two nulls, as for a detach, removes both keepers.
void RenderContextObject::KeepTargetImages(Object* pTarget, Object* pZBuffer) {
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    Object* images[2] = {pTarget, pZBuffer};
    for (uint32_t i = 0; i < 2; ++i) {
        // A null image deletes its keeper, so later releases of the earlier image no longer reach
        // this wrapper.
        if (images[i] == nullptr) {
            delete m_pTargetKeeps[i];
            m_pTargetKeeps[i] = nullptr;
            continue;
        }
        if (m_pTargetKeeps[i] == nullptr) {
            m_pTargetKeeps[i] = new KeptObject(&OnTargetImageReleased, this);
        }
        // An existing keeper is pointed at the new image instead of being rebuilt, so there is at
        // most one keeper per slot.
        m_pTargetKeeps[i]->Keep(images[i]);
    }
}

// Called by GeometryKeeps::OnReleased after it has erased the entry. It does not look at which
// object went: Finish covers whatever the context still holds.
void RenderContextObject::OnGeometryGone(void* pOwner, Object*) {
    auto* pThis = static_cast<RenderContextObject*>(pOwner);
    S3DRenderContextInterface* pContext = pThis->m_pContext;
    if (pContext == nullptr) {
        return;
    }
    // What the context recorded or has still to draw may use the object:
    // it is drawn now, while the object is still there.
    KeepersLockGap gap;
    pContext->Finish();
}

// Two null images remove the key's record. If one image is null, the image kept earlier in that
// position stays: with A and B kept for key 2, a call with C and null leaves C and B kept.
void RenderContextObject::KeepShadowMap(uint32_t nKey, Object* pImage, Object* pSecondImage) {
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    auto it = m_shadowKeeps.find(nKey);
    if (pImage == nullptr && pSecondImage == nullptr) {
        if (it != m_shadowKeeps.end()) {
            // As in ForgetImages, the keepers are deleted before the record they point to, and the
            // map entry is erased last.
            delete it->second->pImages[0];
            delete it->second->pImages[1];
            delete it->second;
            m_shadowKeeps.erase(it);
        }
        return;
    }
    ShadowKeep* pKeep;
    if (it == m_shadowKeeps.end()) {
        // The record is created before its keepers because its address is their user pointer. It
        // lives on the heap, so that address holds while the map changes.
        pKeep = new ShadowKeep{this, nKey, {nullptr, nullptr}};
        pKeep->pImages[0] = new KeptObject(&OnShadowImageReleased, pKeep);
        pKeep->pImages[1] = new KeptObject(&OnShadowImageReleased, pKeep);
        m_shadowKeeps[nKey] = pKeep;
    } else {
        pKeep = it->second;
    }
    // A key may hold several entries: the images of the last one are kept
    // beside those already kept only while they are the same.
    if (pImage != nullptr) {
        pKeep->pImages[0]->Keep(pImage);
    }
    if (pSecondImage != nullptr) {
        pKeep->pImages[1]->Keep(pSecondImage);
    }
}

// The lowest bit of nWhich picks the slot, which keeps the index within the two-element array: 0
// gives slot 0, 1 gives slot 1, and 3 would give slot 1 as well.
void RenderContextObject::KeepEnvironmentMap(uint32_t nWhich, Object* pImage) {
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    KeptObject*& p = m_pEnvironmentKeeps[nWhich & 1];
    if (p == nullptr) {
        p = new KeptObject(&OnEnvironmentImageReleased, this);
    }
    // A null image is passed to the keeper too; unlike KeepTargetImages, this does not delete the
    // keeper.
    p->Keep(pImage);
}

// The keeps are dropped at detach and not left for the destructor, so a wrapper that has left the
// VM no longer reacts to releases. The context pointer itself is left as it is.
void RenderContextObject::DetachFromVM(VirtualMachine* pVM, Context* pContext) {
    VCSVolatileObject::DetachFromVM(pVM, pContext);
    ForgetImages();
}

const VSLRuntimeClass* RenderContextObject::GetRuntimeClass() const {
    return &m_RuntimeClass;
}

const char* RenderContextObject::GetClassName() const {
    return m_RuntimeClass.m_pszClassName;
}

const VSLRuntimeClass* RenderContextOwnerObject::GetRuntimeClass() const {
    return &m_RuntimeClass;
}

const char* RenderContextOwnerObject::GetClassName() const {
    return m_RuntimeClass.m_pszClassName;
}

// Answers for the wrapper first and then for the held context, so one VM object passes as both.
// DynamicCast has to accept the same classes in the same order.
bool RenderContextObject::IsKindOf(const VSLRuntimeClass* pClass) const {
    if (pClass == &PaintTargetHolder::m_RuntimeClass ||
        VSLRuntime::KindList<RenderContextObject, VCSVolatileObject>::IsKindOf(this, pClass)) {
        return true;
    }
    // If the context were this very object, forwarding would call this method again without end,
    // so that case stops here.
    return m_pContext != nullptr && static_cast<const void*>(m_pContext) != this &&
           m_pContext->IsKindOf(pClass);
}

void* RenderContextObject::DynamicCast(const VSLRuntimeClass* pClass) {
    if (pClass == &PaintTargetHolder::m_RuntimeClass) {
        // PaintTargetHolder is the second base and can lie at another address than the object, so
        // the pointer is adjusted by a typed cast before it becomes void*.
        return static_cast<PaintTargetHolder*>(this);
    }
    if (void* p = VSLRuntime::KindList<RenderContextObject, VCSVolatileObject>::DynamicCast(
            this, pClass)) {
        return p;
    }
    // Without a context, a request for a context interface ends in null; the natives turn that
    // into their `this` error.
    if (m_pContext == nullptr || static_cast<void*>(m_pContext) == this) {
        return nullptr;
    }
    // The result points into the held context, not into the wrapper. This is how RC_BEGIN gets an
    // S3DRenderContextInterface from slot 0.
    return m_pContext->DynamicCast(pClass);
}

// The pointer is saved because SetContext(nullptr) clears the member. That call also drops the
// keeps, so no release callback can reach the context while it is being deleted. A null context
// makes the delete a no-op.
RenderContextOwnerObject::~RenderContextOwnerObject() {
    S3DRenderContextInterface* p = m_pContext;
    SetContext(nullptr);
    delete p;
}

bool RenderContextOwnerObject::IsKindOf(const VSLRuntimeClass* pClass) const {
    return pClass == &m_RuntimeClass || RenderContextObject::IsKindOf(pClass);
}

void* RenderContextOwnerObject::DynamicCast(const VSLRuntimeClass* pClass) {
    // The owner class is not in the base's list, so it is matched here before the request goes on
    // to the base and from there to the context.
    if (pClass == &m_RuntimeClass) {
        return this;
    }
    return RenderContextObject::DynamicCast(pClass);
}

}  // namespace VCSMirel2

using namespace VCSMirel2;

namespace {

// What the wrapper of a native's `this` keeps, or null.
GeometryKeeps* RcKeeps(Context* c, const uint64_t* a) {
    // Asks for the wrapper class, not the context interface, since the registry belongs to the
    // wrapper. With a null result the shared geometry functions skip keeping.
    auto* p = vcsResolveObject<RenderContextObject>(c, a[0]);
    return p != nullptr ? &p->GetGeometryKeeps() : nullptr;
}

// A slot carries a real as its raw 64 bits, so the bits are copied and not converted:
// 0x3FF0000000000000 becomes 1.0, where a numeric cast would give a huge number.
double RcReal(uint64_t nSlot) {
    double r;
    std::memcpy(&r, &nSlot, 8);
    return r;
}

// The reverse of RcReal: the bits of the double go into the integer result slot, so 1.0 is stored
// as 0x3FF0000000000000.
void RcSetResultReal(Context* c, double r) {
    uint64_t n;
    std::memcpy(&n, &r, 8);
    vcsSetResultU64(c, n);
}

}  // namespace

// Builds the three error texts of one native, for a bad `this`, a bad memory pointer and a bad
// object. The name is pasted in as text, and the static storage lets a native return the pointer
// after it has ended.
#define RC_TEXTS(Name)                                                                          \
    static const GraphicsNativeTexts texts = {u"invalid this pointer at RenderContext::" #Name, \
                                              u"invalid pointer for RenderContext::" #Name,     \
                                              u"invalid object pointer at RenderContext::" #Name};
// The context of `this`, held for the call (a release waits for it).
#define RC_BEGIN(Name)                                                         \
    RC_TEXTS(Name)                                                             \
    HeldObject heldThis(c, a[0]);                                              \
    S3DRenderContextInterface* pRc = heldThis.As<S3DRenderContextInterface>(); \
    if (pRc == nullptr) {                                                      \
        return texts.pwszThis;                                                 \
    }

// The wrapper takes the new context over and deletes it in its destructor. The object is handed
// back to the caller, not registered here as NewContext does.
Object* vcs_new_object_MirelGL_RenderContext(Context*, uint32_t) {
    auto* pContext = new MirelGL::MGLStandardRenderContext();
    auto* p = new RenderContextOwnerObject(u"MirelGL::RenderContext", pContext);
    if (p == nullptr) {
        delete pContext;
    }
    return p;
}

Object* vcs_new_object_MirelGL_HybridRenderContext(Context*, uint32_t) {
    auto* pContext = new MirelGL::S3DHybridRenderContext();
    auto* p = new RenderContextOwnerObject(u"MirelGL::HybridRenderContext", pContext);
    if (p == nullptr) {
        delete pContext;
    }
    return p;
}

// There is no `this`: slot 0 is the argument for CreateRenderContext. The result is delivered by
// registering the new wrapper, or as 0 if there is none.
const char16_t* vcs_nakedcall_MirelGL_RenderContext_NewContext(Context* c, uint64_t* a) {
    auto* p = new RenderContextOwnerObject(u"MirelGL::RenderContext", nullptr);
    if (p == nullptr) {
        vcsSetResultU64(c, 0);
        return nullptr;
    }
    // The wrapper exists before the context, so the context has an owner from the moment it is
    // made. If null comes back, the wrapper is still registered and its natives report an invalid
    // `this`.
    p->SetContext(MirelGL::CreateRenderContext(uint32_t(a[0])));
    WorldLock world;
    // Registration happens with the WorldLock held; the context was created before that lock was
    // taken.
    vcsRegisterNewObject(c, p);
    return nullptr;
}

// The matrix natives share their argument handling with VertexBuffer; the flag true means that the
// matrix is added to the current one, false in SetMatrixTransformation that it replaces it.
const char16_t* vcs_nakedcall_MirelGL_RenderContext_AddMatrixTransformation(Context* c,
                                                                            uint64_t* a) {
    RC_BEGIN(AddMatrixTransformation)
    return vcsGeometryMatrixTransformation(c, a, pRc, true, texts);
}

const char16_t* vcs_nakedcall_MirelGL_RenderContext_SetMatrixTransformation(Context* c,
                                                                            uint64_t* a) {
    RC_BEGIN(SetMatrixTransformation)
    return vcsGeometryMatrixTransformation(c, a, pRc, false, texts);
}

const char16_t* vcs_nakedcall_MirelGL_RenderContext_GetMatrixTransformation(Context* c,
                                                                            uint64_t* a) {
    RC_BEGIN(GetMatrixTransformation)
    return vcsGeometryGetMatrixTransformation(c, a, pRc, texts);
}

const char16_t* vcs_nakedcall_MirelGL_RenderContext_SetProjectionScreen(Context* c, uint64_t* a) {
    RC_BEGIN(SetProjectionScreen)
    MirelGL::S3DProjectionScreen screen;
    // The record is copied to a local, so the context reads host memory. Slots 2 and 3 carry their
    // reals directly and need no mapping.
    if (vcsCopyFromVM(c, a[1], &screen, sizeof(screen)) != VM_MAP_OK) {
        return texts.pwszPointer;
    }
    vcsSetResultInt(c, pRc->SetProjectionScreen(screen, RcReal(a[2]), RcReal(a[3])));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_RenderContext_GetProjectionScreen(Context* c, uint64_t* a) {
    RC_BEGIN(GetProjectionScreen)
    if (vcsCheckPointer(c, a[1], 12) != VM_MAP_OK || vcsCheckPointer(c, a[2], 8) == VM_MAP_FAILED ||
        vcsCheckPointer(c, a[3], 8) == VM_MAP_FAILED) {
        return texts.pwszPointer;
    }
    MirelGL::S3DProjectionScreen screen;
    double rZoom = 0;
    double rDivisor = 0;
    // Results are gathered in locals and copied to VM memory after the call. The pointers were
    // checked before it, the record strictly and the two reals just for VM_MAP_FAILED.
    const int n = pRc->GetProjectionScreen(&screen, &rZoom, &rDivisor);
    vcsCopyToVM(c, a[1], &screen, sizeof(screen));
    vcsCopyToVM(c, a[2], &rZoom, 8);
    vcsCopyToVM(c, a[3], &rDivisor, 8);
    vcsSetResultInt(c, n);
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_RenderContext_GetPerspectiveMatrix(Context* c, uint64_t* a) {
    RC_BEGIN(GetPerspectiveMatrix)
    if (vcsCheckPointer(c, a[1], 64) != VM_MAP_OK) {
        return texts.pwszPointer;
    }
    float matrix[16] = {};
    // The matrix was filled with zeros, so if the context leaves it alone, VM memory gets zeros
    // and not stack contents. It is copied back whatever the boolean says.
    const bool b = pRc->GetPerspectiveMatrix(matrix);
    vcsCopyToVM(c, a[1], matrix, sizeof(matrix));
    vcsSetResultBool(c, b);
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_RenderContext_SetPerspectiveMatrix(Context* c, uint64_t* a) {
    RC_BEGIN(SetPerspectiveMatrix)
    float matrix[16];
    if (vcsCopyFromVM(c, a[2], matrix, sizeof(matrix)) != VM_MAP_OK) {
        return texts.pwszPointer;
    }
    pRc->SetPerspectiveMatrix(uint32_t(a[1]), matrix, vcsSlotBool(a[3]));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_RenderContext_EnablePerspectiveMatrix(Context* c,
                                                                            uint64_t* a) {
    RC_BEGIN(EnablePerspectiveMatrix)
    pRc->EnablePerspectiveMatrix(vcsSlotBool(a[1]));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_RenderContext_SetCamera(Context* c, uint64_t* a) {
    RC_BEGIN(SetCamera)
    double matrix[9];
    double position[3];
    // Nine doubles and three doubles are read before the context is touched, so a bad second
    // pointer leaves the camera unchanged.
    if (vcsCopyFromVM(c, a[1], matrix, sizeof(matrix)) != VM_MAP_OK ||
        vcsCopyFromVM(c, a[2], position, sizeof(position)) != VM_MAP_OK) {
        return texts.pwszPointer;
    }
    pRc->SetCamera(matrix, position);
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_RenderContext_GetCamera(Context* c, uint64_t* a) {
    RC_BEGIN(GetCamera)
    if (vcsCheckPointer(c, a[1], 72) != VM_MAP_OK || vcsCheckPointer(c, a[2], 24) != VM_MAP_OK) {
        return texts.pwszPointer;
    }
    double matrix[9] = {};
    double position[3] = {};
    pRc->GetCamera(matrix, position);
    vcsCopyToVM(c, a[1], matrix, sizeof(matrix));
    vcsCopyToVM(c, a[2], position, sizeof(position));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_RenderContext_SetParallax(Context* c, uint64_t* a) {
    RC_BEGIN(SetParallax)
    pRc->SetParallax(RcReal(a[1]), RcReal(a[2]), RcReal(a[3]));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_RenderContext_GetParallax(Context* c, uint64_t* a) {
    RC_BEGIN(GetParallax)
    RcSetResultReal(c, pRc->GetParallax());
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_RenderContext_SetZClipRange(Context* c, uint64_t* a) {
    RC_BEGIN(SetZClipRange)
    pRc->SetZClipRange(RcReal(a[1]), RcReal(a[2]));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_RenderContext_SetLightEntries(Context* c, uint64_t* a) {
    RC_BEGIN(SetLightEntries)
    const uint64_t nCount = vcsSlotCount(a[2]);
    GraphicsArrayMapper mapper(c);
    const auto* pEntries = mapper.Map<const MirelGL::S3DLightEntry>(a[1], nCount, 64);
    // A failed mapping with a zero count slot is accepted and treated as no entries, so a caller
    // may pass a meaningless pointer together with 0.
    if (mapper.Failed()) {
        // Only a count that is not zero makes an unmapped pointer an error.
        if (a[2] != 0) {
            return texts.pwszPointer;
        }
        pEntries = nullptr;
    }
    // Pointer and count are kept consistent: a null pointer forces the count to 0, and a zero
    // count forces the pointer to null. Three lights behind a pointer that maps to null therefore
    // become (nullptr, 0).
    pRc->SetLightEntries(nCount != 0 ? pEntries : nullptr,
                         pEntries != nullptr ? uint32_t(nCount) : 0);
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_RenderContext_SetShadowMap(Context* c, uint64_t* a) {
    RC_BEGIN(SetShadowMap)
    auto* pImage = vcsResolveObject<MGLImageObject>(c, a[2]);
    auto* pSecond = vcsResolveObject<MGLImageObject>(c, a[4]);
    uint32_t parameter[MirelGL::kS3DShadowParameterWords] = {};
    // The parameter block is needed only with a first image; removing a shadow map works with a
    // bad pointer in slot 3. The read comes before the keeps change, so a failure leaves wrapper
    // and context as they were.
    if (pImage != nullptr && vcsCopyFromVM(c, a[3], parameter, sizeof(parameter)) != VM_MAP_OK) {
        return texts.pwszPointer;
    }
    // The VM images stay kept while the context uses them.
    auto* pHolder = vcsResolveObject<RenderContextObject>(c, a[0]);
    // Keeper and context are given the same view: without a first image the second is dropped too,
    // and KeepShadowMap receives two nulls and removes the key.
    if (pHolder != nullptr) {
        pHolder->KeepShadowMap(
            uint32_t(a[1]), pImage != nullptr ? vcsResolveObject<Object>(c, a[2]) : nullptr,
            pImage != nullptr && pSecond != nullptr ? vcsResolveObject<Object>(c, a[4]) : nullptr);
    }
    pRc->SetShadowMap(uint32_t(a[1]), pImage, pImage != nullptr ? parameter : nullptr,
                      pImage != nullptr ? pSecond : nullptr);
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_RenderContext_SetFog(Context* c, uint64_t* a) {
    RC_BEGIN(SetFog)
    pRc->SetFog(uint32_t(a[1]), RcReal(a[2]), RcReal(a[3]));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_RenderContext_EnableFog(Context* c, uint64_t* a) {
    RC_BEGIN(EnableFog)
    pRc->EnableFog(vcsSlotBool(a[1]));
    return nullptr;
}

// The flag slot is passed on with its full 64 bits, unlike the ids and counts that other natives
// narrow to 32.
const char16_t* vcs_nakedcall_MirelGL_RenderContext_SetShadingFlag(Context* c, uint64_t* a) {
    RC_BEGIN(SetShadingFlag)
    static_cast<MirelGL::S3DRenderBufferInterface*>(pRc)->SetShadingFlag(a[1]);
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_RenderContext_GetShadingFlag(Context* c, uint64_t* a) {
    RC_BEGIN(GetShadingFlag)
    vcsSetResultU64(c, static_cast<MirelGL::S3DRenderBufferInterface*>(pRc)->GetShadingFlag());
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_RenderContext_SetRayTracingParameter(Context* c,
                                                                           uint64_t* a) {
    RC_BEGIN(SetRayTracingParameter)
    MirelGL::S3DRayTracingParameter param;
    if (vcsCopyFromVM(c, a[1], &param, sizeof(param)) != VM_MAP_OK) {
        return texts.pwszPointer;
    }
    pRc->SetRayTracingParameter(param);
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_RenderContext_SetEnvironmentMappingImage(Context* c,
                                                                               uint64_t* a) {
    RC_BEGIN(SetEnvironmentMappingImage)
    auto* pImage = vcsResolveObject<MGLImageObject>(c, a[1]);
    const uint32_t nFlags = uint32_t(a[2]);
    // The slot chosen here has to match the flag that OnEnvironmentImageReleased passes back, or
    // the release of one map would clear the other.
    if (auto* pHolder = vcsResolveObject<RenderContextObject>(c, a[0])) {
        pHolder->KeepEnvironmentMap(
            (nFlags & MirelGL::kS3DSecondEnvironmentMap) != 0 ? 1 : 0,
            pImage != nullptr ? vcsResolveObject<Object>(c, a[1]) : nullptr);
    }
    pRc->SetEnvironmentMappingImage(pImage, nFlags);
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_RenderContext_SetEnvironmentMappingMatrix(Context* c,
                                                                                uint64_t* a) {
    RC_BEGIN(SetEnvironmentMappingMatrix)
    S3DFloatMatrix matrix;
    if (vcsCopyFromVM(c, a[1], &matrix, sizeof(matrix)) != VM_MAP_OK) {
        return texts.pwszPointer;
    }
    pRc->SetEnvironmentMappingMatrix(matrix);
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_RenderContext_SetOffsetBorderColor(Context* c, uint64_t* a) {
    RC_BEGIN(SetOffsetBorderColor)
    static_cast<MirelGL::S3DRenderBufferInterface*>(pRc)->SetOffsetBorderColor(uint32_t(a[1]));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_RenderContext_SetOffsetBorderCoefficient(Context* c,
                                                                               uint64_t* a) {
    RC_BEGIN(SetOffsetBorderCoefficient)
    static_cast<MirelGL::S3DRenderBufferInterface*>(pRc)->SetOffsetBorderCoefficient(
        float(RcReal(a[1])), float(RcReal(a[2])));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_RenderContext_SetOptionalFeature(Context* c, uint64_t* a) {
    RC_BEGIN(SetOptionalFeature)
    const uint64_t nSize = vcsSlotCount(a[4]);
    // Records of the features that hold pointers are not taken from VM
    // memory: only a record of the plain-data features passes.
    const uint32_t nFeature = uint32_t(a[1]);
    // This test precedes the mapping, so the record of a refused feature is not read. The refusal
    // is an integer result; a record that cannot be mapped gives an error text instead.
    if (nFeature == MirelGL::s3dFeatureEnvironmentMap ||
        nFeature == MirelGL::s3dFeatureRenderState) {
        vcsSetResultInt(c, MirelGL::s3dResultBadParameter);
        return nullptr;
    }
    GraphicsArrayMapper mapper(c);
    // The element size is 1, so slot 4 counts bytes and the record may have any length that maps.
    const void* pRecord = mapper.Map<const void>(a[3], nSize, 1);
    if (mapper.Failed()) {
        return texts.pwszPointer;
    }
    vcsSetResultInt(c, static_cast<MirelGL::S3DRenderBufferInterface*>(pRc)->SetOptionalFeature(
                           nFeature, uint32_t(a[2]), pRecord, size_t(nSize)));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_RenderContext_GetRenderingCapacity(Context* c, uint64_t* a) {
    RC_BEGIN(GetRenderingCapacity)
    if (vcsCheckPointer(c, a[1], 128) != VM_MAP_OK) {
        return texts.pwszPointer;
    }
    // The check above covers 128 bytes while sizeof(capacity) bytes are copied back, so the
    // structure must not outgrow 128 without the check growing too.
    MirelGL::S3DRenderingCapacity capacity;
    pRc->GetRenderingCapacity(&capacity);
    vcsCopyToVM(c, a[1], &capacity, sizeof(capacity));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_RenderContext_CurrentParallaxView(Context* c, uint64_t* a) {
    RC_BEGIN(CurrentParallaxView)
    vcsSetResultInt(c, pRc->CurrentParallaxView());
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_RenderContext_SelectParallaxView(Context* c, uint64_t* a) {
    RC_BEGIN(SelectParallaxView)
    vcsSetResultInt(c, pRc->SelectParallaxView(vcsSlotInt(a[1])));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_RenderContext_SetRenderingBufferSize(Context* c,
                                                                           uint64_t* a) {
    RC_BEGIN(SetRenderingBufferSize)
    vcsSetResultInt(c, pRc->SetRenderingBufferSize(uint32_t(a[1])));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_RenderContext_Begin3DRenderer(Context* c, uint64_t* a) {
    RC_BEGIN(Begin3DRenderer)
    vcsSetResultInt(c, pRc->Begin3DRenderer(a[1]));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_RenderContext_End3DRenderer(Context* c, uint64_t* a) {
    RC_BEGIN(End3DRenderer)
    vcsSetResultInt(c, pRc->End3DRenderer(a[1]));
    return nullptr;
}

// The geometry natives pass the context as the sink and the wrapper's registry as the keeper of
// materials, so the shared functions need not know which kind of sink they fill.
const char16_t* vcs_nakedcall_MirelGL_RenderContext_AddIndexedTriangleList(Context* c,
                                                                           uint64_t* a) {
    RC_BEGIN(AddIndexedTriangleList)
    return vcsGeometryAddIndexedTriangleList(c, a, pRc, RcKeeps(c, a), texts);
}

const char16_t* vcs_nakedcall_MirelGL_RenderContext_AddTriangleStrip(Context* c, uint64_t* a) {
    RC_BEGIN(AddTriangleStrip)
    return vcsGeometryAddTriangleStrip(c, a, pRc, RcKeeps(c, a), texts);
}

const char16_t* vcs_nakedcall_MirelGL_RenderContext_AddIndexedPrimitiveList(Context* c,
                                                                            uint64_t* a) {
    RC_BEGIN(AddIndexedPrimitiveList)
    return vcsGeometryAddIndexedPrimitiveList(c, a, pRc, RcKeeps(c, a), texts);
}

// The flag true says that slots 6 to 8 carry an instance count, matrices and colours; the
// VertexBuffer native of the same name passes false.
const char16_t* vcs_nakedcall_MirelGL_RenderContext_AddVertexBuffer(Context* c, uint64_t* a) {
    RC_BEGIN(AddVertexBuffer)
    return vcsGeometryAddVertexBuffer(c, a, pRc, true, RcKeeps(c, a), texts);
}

#undef RC_BEGIN
#undef RC_TEXTS
