/*
 * Lets VM code paint through the engine's paint interface. Apart from the one that makes a
 * context, a native finds its this from slot a[0], copies what it needs out of VM memory, runs the
 * engine call and writes any result back, returning null or an error text. On a context made here
 * the locks nest in one order: the call gate, the paint lock, then the keepers' lock. A release
 * callback arrives with the keepers' lock already held, so it has to give that up before it takes
 * the paint lock. Releasing the context shuts out new calls first and takes the target apart
 * afterwards.
 */
#include "common/vm_bindings/image/vcs_paint_context_object.h"

#include <bit>
#include <cstring>
#include <vector>

#include "common/image/mgl_image_object.h"
#include "common/vm_bindings/image/vcs_image_object.h"

VSL_IMPLEMENT_DYNAMIC(VCSMirel2::PaintContextObject, "VCSMirel2::PaintContextObject",
                      VCSMirel2::VCSVolatileObject)

using MirelGL::MGLAffine;
using MirelGL::MGLImageObject;
using MirelGL::MGLPaintContextInterface;
using MirelGL::MGLPaintParam;
using MirelGL::MGLRect;
using MirelGL::MGLVector2D;
using VCSMirel2::Context;
using VCSMirel2::PaintContextOwnerObject;
using VCSMirel2::PaintTargetHolder;
using VCSMirel2::vcsCopyFromVM;
using VCSMirel2::vcsCopyToVM;
using VCSMirel2::vcsResolveObject;
using VCSMirel2::vcsSetResultInt;
using VCSMirel2::vcsSetResultU64;
using VCSMirel2::vcsSlotCount;
using VCSMirel2::vcsSlotInt;
using VCSMirel2::VM_MAP_FAILED;
using VCSMirel2::VM_MAP_OK;
using VCSMirel2::VMMemoryScope;
using VCSMirel2::VMPaintParam;

namespace VCSMirel2 {

PaintContextObject::~PaintContextObject() = default;

// Names PaintContextObject as the base and says nothing of the second C++ base, PaintTargetHolder.
// That is why IsKindOf and DynamicCast both test for PaintTargetHolder by hand; a change to one of
// them needs the same change in the other.
VSLRuntimeClass PaintContextOwnerObject::m_RuntimeClass = {
    "VCSMirel2::PaintContextOwnerObject", &PaintContextObject::m_RuntimeClass, nullptr};

const VSLRuntimeClass* PaintContextOwnerObject::GetRuntimeClass() const {
    return &m_RuntimeClass;
}

const char* PaintContextOwnerObject::GetClassName() const {
    return m_RuntimeClass.m_pszClassName;
}

bool PaintContextOwnerObject::IsKindOf(const VSLRuntimeClass* pClass) const {
    if (pClass == &PaintTargetHolder::m_RuntimeClass ||
        VSLRuntime::KindList<PaintContextOwnerObject, PaintContextObject>::IsKindOf(this, pClass)) {
        return true;
    }
    // Can be true for a class this object does not derive from, since the buffer answers for
    // itself. After a true answer the pointer must come from DynamicCast; a static_cast of this
    // would point at the wrong object.
    return m_pPaintBuffer != nullptr && m_pPaintBuffer->IsKindOf(pClass);
}

void* PaintContextOwnerObject::DynamicCast(const VSLRuntimeClass* pClass) {
    if (pClass == &PaintTargetHolder::m_RuntimeClass) {
        // The result travels as void*, so the step to the second base has to be made here, while
        // the type is still known. Returning plain this would give the address of the first base.
        return static_cast<PaintTargetHolder*>(this);
    }
    if (void* p = VSLRuntime::KindList<PaintContextOwnerObject, PaintContextObject>::DynamicCast(
            this, pClass)) {
        return p;
    }
    // The pointer may lead into the paint buffer, which the destructor deletes, so it is good only
    // as long as this wrapper lives.
    return m_pPaintBuffer != nullptr ? m_pPaintBuffer->DynamicCast(pClass) : nullptr;
}

// Both keepers share one callback and pass this as its user pointer. Whichever of the two images
// goes away, the same context is told.
PaintContextOwnerObject::PaintContextOwnerObject()
    : m_pPaintBuffer(new MirelGL::MGLPaintBuffer()),
      m_keepTarget(&OnKeptImageReleased, this),
      m_keepZBuffer(&OnKeptImageReleased, this) {}

PaintContextOwnerObject::~PaintContextOwnerObject() {
    // Members are destroyed in reverse order of declaration, so the locks and the callback count
    // would go before the keepers do. Letting go here, while all members still exist, keeps a
    // callback from meeting a destroyed lock. The buffer is deleted after that because the
    // callback uses it too.
    m_keepTarget.Keep(nullptr);
    m_keepZBuffer.Keep(nullptr);
    delete m_pPaintBuffer;
}

// Sets both keepers on each call, so a caller that changes one image has to pass the other again.
void PaintContextOwnerObject::KeepTargetImages(Object* pTarget, Object* pZBuffer) {
    m_keepTarget.Keep(pTarget);
    m_keepZBuffer.Keep(pZBuffer);
}

void PaintContextOwnerObject::OnKeptImageReleased(KeptObject*, Object*, void* pUser) {
    // Under the keepers' lock: the context has not let go of its keepers
    // yet, so it lives until this callback says it is done.
    auto* pThis = static_cast<PaintContextOwnerObject*>(pUser);
    {
        // Counted while the keepers' lock is still held. Once the gap below opens, DetachFromVM
        // can get past its own letting go, and then only this count keeps it from finishing and
        // the context from being deleted.
        std::lock_guard<std::mutex> lock(pThis->m_callbackLock);
        ++pThis->m_nCallbacks;
    }
    {
        // A native may hold the paint lock and wait for the keepers' lock
        // (image memory): the keepers' lock is left while the paint lock is
        // taken. The image still lives: its lock is given back before it goes.
        KeepersLockGap gap;
        // Declared after the gap and therefore released before it ends: the keepers' lock is taken
        // again with no paint lock in hand.
        std::lock_guard<std::mutex> paint(pThis->m_paintLock);
        if (pThis->m_pPaintBuffer != nullptr) {
            // The whole target is detached even when only the z buffer went away; the callback
            // does not look at which keeper called.
            pThis->m_pPaintBuffer->DetachTargetImage();
        }
    }
    std::lock_guard<std::mutex> lock(pThis->m_callbackLock);
    // The notification is sent with the lock held. The waiter in DetachFromVM cannot see the zero
    // until this lock is released, so the context, and the condition variable with it, still
    // exists during the call.
    if (--pThis->m_nCallbacks == 0) {
        pThis->m_callbacksDone.notify_all();
    }
}

// The order of the steps matters. The gate is closed first because a running AttachTargetImage
// could otherwise keep new images after the keepers were emptied; the callbacks are waited for
// next because they still use the paint lock and the buffer; the base class comes last, when
// nothing else is at work on the context.
void PaintContextOwnerObject::DetachFromVM(VirtualMachine* pVM, Context* pContext) {
    {
        // A call inside may wait for the keepers' lock (it keeps images).
        KeepersLockGap gap;
        // From here on TryEnter fails, so a native that still finds the context in the VM table
        // gets no hold on it and reports an invalid this.
        m_gate->CloseAndWait();
    }
    KeepTargetImages(nullptr, nullptr);
    {
        // Release callbacks that began before the keepers let go end first
        // (they take the keepers' lock again at their end).
        KeepersLockGap gap;
        std::unique_lock<std::mutex> lock(m_callbackLock);
        // With one callback inside its gap the count is 1 and the wait lasts until that callback
        // has detached the target and counted itself out. With none running it ends at once.
        m_callbacksDone.wait(lock, [this] { return m_nCallbacks == 0; });
    }
    {
        // The images are no longer kept: nothing of them stays locked.
        std::lock_guard<std::mutex> paint(m_paintLock);
        // Needed even when no callback ran: an attached engine image that is no VM object is not
        // kept, so nothing else would detach it here.
        if (m_pPaintBuffer != nullptr) {
            m_pPaintBuffer->DetachTargetImage();
        }
    }
    PaintContextObject::DetachFromVM(pVM, pContext);
}

}  // namespace VCSMirel2

// ---------------------------------------------------------------------------
// Constructor and factory

VCSMirel2::Object* vcs_new_object_MirelGL_PaintContext(Context*, uint32_t) {
    // Neither argument is used and the object is not registered here, unlike in NewContext; it is
    // handed to the caller as it is.
    return new PaintContextOwnerObject();
}

namespace {

// `this` of a paint native for the length of the call: a paint context made
// here is held (released meanwhile, it waits for the call) and its paint lock
// taken; any other object whose cast gives the paint interface (a render
// context) is resolved as it is.
class PaintCall {
public:
    // Has three outcomes: a context held and locked, another object resolved without a lock, or
    // null. Callers must test Get() before use.
    PaintCall(Context* c, uint64_t nSlot) : m_owner(c, nSlot) {
        if (m_owner) {
            // The lookup has already given back the VM's lock, so a thread waiting here for a long
            // paint does not stop the VM. It counts as inside the gate while it waits, which keeps
            // the mutex alive.
            m_lock = std::unique_lock<std::mutex>(m_owner->PaintLock());
            // The context does not implement the interface itself; the cast ends at its paint
            // buffer through DynamicCast.
            m_p = vslDynamicCast<MGLPaintContextInterface>(m_owner.Get());
        } else if (!m_owner.Found()) {
            // Reached only when the slot names no context of this kind. One that was found but is
            // being released leaves m_p null instead, so that it is not picked up again by this
            // unheld route.
            m_p = vcsResolveObject<MGLPaintContextInterface>(c, nSlot);
        }
    }
    MGLPaintContextInterface* Get() const { return m_p; }
    PaintContextOwnerObject* Owner() const { return m_owner.Get(); }

private:
    // Must stay declared before m_lock. Destruction runs backwards, so the paint lock is released
    // first and the gate left second; the other way round, a waiting release could delete the
    // wrapper while its mutex is still locked.
    VCSMirel2::ObjectCall<PaintContextOwnerObject> m_owner;
    std::unique_lock<std::mutex> m_lock;
    MGLPaintContextInterface* m_p = nullptr;
};

// What keeps the images attached through the call's this: the paint
// context of these bindings, or another holder (a render context).
PaintTargetHolder* PaintHolder(Context* c, uint64_t nSlot, const PaintCall& call) {
    // A held context is used directly, with no second lookup. For other objects the slot is
    // resolved again, and the result may be null, which callers test for.
    if (PaintContextOwnerObject* pOwner = call.Owner()) {
        return pOwner;
    }
    return vcsResolveObject<PaintTargetHolder>(c, nSlot);
}

// An image argument for the length of the call: a VM image is held (its
// release waits for the call); any other object whose cast gives an image
// is resolved as it is; none when it is no image.
class PaintImageArgument {
public:
    PaintImageArgument(Context* c, uint64_t nSlot) : m_image(c, nSlot) {
        if (m_image) {
            m_p = m_image.Get();
        } else if (!m_image.Found()) {
            // An image that was found but is being released does not come here: it stays null, and
            // the engine is called as if no image had been given.
            m_p = vcsResolveObject<MGLImageObject>(c, nSlot);
        }
    }
    MGLImageObject* Get() const { return m_p; }
    // The VM object that a kept target is: the image when it is one.
    VCSMirel2::Object* AsObject() const {
        // Gives null for an engine image that has no VM object behind it, and the keeper then
        // keeps nothing.
        return m_p != nullptr ? vslDynamicCast<VCSMirel2::Object>(m_p) : nullptr;
    }

private:
    VCSMirel2::ObjectCall<VCSMirel2::VCSImageObject> m_image;
    MGLImageObject* m_p = nullptr;
};

// A 16-byte rectangle read silently.
const MGLRect* PaintNativeRect(Context* c, uint64_t nPointer, MGLRect& rect) {
    // Any status but VM_MAP_OK gives null, so a bad clip pointer is not an error: the paint call
    // goes on without a clip rectangle.
    return vcsCopyFromVM(c, nPointer, &rect, sizeof(rect)) == VM_MAP_OK ? &rect : nullptr;
}

// count x 8 bytes in 64 bits; false for a count whose size no memory holds.
bool PaintNativeGridBytes(uint64_t nColumns, uint64_t nRows, uint64_t& nBytes) {
    // Bounds each factor before the multiplication: the +1 cannot wrap, and the product stays near
    // 2^65 at most, which is why it is formed in 128 bits.
    if (nColumns >= 0x7FFFFFFF || nRows >= 0x7FFFFFFF) {
        return false;
    }
    // A grid has one more point than cells in each direction. For 2 columns and 1 row that is 3 x
    // 2 points of 8 bytes, 48 bytes in all. 65535 x 65535 cells come to 2^35 bytes and are refused
    // below.
    const unsigned __int128 n = (unsigned __int128)(nColumns + 1) * (nRows + 1) * 8;
    if (n > 0xFFFFFFFFull) {
        return false;
    }
    nBytes = uint64_t(n);
    return true;
}

// Points copied from VM memory: true and the copy when the whole extent
// maps (the null pointer: an empty copy).
bool PaintNativePoints(Context* c, uint64_t nPointer, uint64_t nBytes,
                       std::vector<MGLVector2D>& points) {
    points.clear();
    // True here does not mean that there are points. Callers for whom null differs from an empty
    // list must test the pointer themselves, as FillPolygon does.
    if (nPointer == 0) {
        return true;
    }
    VMMemoryScope scope(c);
    void* p = nullptr;
    if (scope.Map(nPointer, nBytes, &p) != VM_MAP_OK) {
        return false;
    }
    // Sized only after the mapping succeeded, so a huge count that does not map costs no
    // allocation. The paint call later reads this copy, not VM memory.
    points.resize(size_t(nBytes / 8));
    if (nBytes != 0) {
        std::memcpy(points.data(), p, size_t(nBytes / 8) * 8);
    }
    return true;
}

// The engine's paint record from a VM record, cleared first. With
// bPointers the affine and the vertices are copied too (a pointer that does
// not map leaves null); DrawMesh copies only the fields up to offset 27.
struct PaintNativeParam {
    // PaintNativeConvert points param.pAffine and param.pVertices at the two members below. The
    // record must therefore stay in place, uncopied, until the engine call has returned.
    MGLPaintParam param{};
    MGLAffine affine;
    std::vector<MGLVector2D> vertices;
};

void PaintNativeConvert(Context* c, const VMPaintParam& vm, bool bPointers, PaintNativeParam& out) {
    // Leaves both pointers null and the vertex count 0, which is what the engine sees wherever a
    // later step is skipped.
    std::memset(&out.param, 0, sizeof(out.param));
    out.param.nFlags = vm.m_nFlags;
    out.param.ptPaint = MirelGL::MGLPoint{vm.m_xPaint, vm.m_yPaint};
    out.param.nTransparency = vm.m_nTransparency;
    out.param.zOrder = vm.m_zOrder;
    out.param.rgbColorParam = vm.m_rgbColorParam;
    if (!bPointers) {
        return;
    }
    if (vcsCopyFromVM(c, vm.m_pAffine, &out.affine, sizeof(MGLAffine)) == VM_MAP_OK) {
        out.param.pAffine = &out.affine;
    }
    // The null test is needed because PaintNativePoints reports success for a null pointer. The
    // count is widened before it is multiplied: 0x20000000 vertices make 0x100000000 bytes, which
    // would wrap to 0 in 32 bits.
    if (vm.m_pVertices != 0 &&
        PaintNativePoints(c, vm.m_pVertices, uint64_t(vm.m_nVertices) * 8, out.vertices)) {
        out.param.pVertices = out.vertices.data();
        out.param.countVertex = vm.m_nVertices;
    }
}

// The object of an image returned to VM code: its reference when it is a
// VM object, else 0.
uint64_t PaintNativeReference(MGLImageObject* pImage) {
    auto* pObject = pImage != nullptr ? vslDynamicCast<VCSMirel2::Object>(pImage) : nullptr;
    return VCSMirel2::vcsObjectReference(pObject);
}

// The frame for natives that need no pointer checks. op runs while call is alive, so a context
// made here is held and locked throughout, and op has to set the result itself if there is one.
template <class Op>
const char16_t* PaintNativeSimple(Context* c, uint64_t* a, const char16_t* pwszThisError, Op op) {
    PaintCall call(c, a[0]);
    MGLPaintContextInterface* p = call.Get();
    if (p == nullptr) {
        return pwszThisError;
    }
    op(p);
    return nullptr;
}

}  // namespace

// Slot a[0] is this and the arguments start at a[1]. A null return means success; otherwise the
// text says what was wrong.
#define PAINT_NATIVE(Name) \
    const char16_t* vcs_nakedcall_MirelGL_PaintContext_##Name(Context* c, uint64_t* a)

PAINT_NATIVE(NewContext) {
    (void)a;
    // Built before the lock: the paint buffer's allocation may take a while.
    auto* pObject = new PaintContextOwnerObject();
    VCSMirel2::vcsRegisterNewObject(c, pObject);
    return nullptr;
}

PAINT_NATIVE(GetTargetImage) {
    return PaintNativeSimple(c, a, u"invalid this pointer at PaintContext::GetTargetImage",
                             [&](MGLPaintContextInterface* p) {
                                 // The reference is made inside the call, under the paint lock for
                                 // a context made here. It is 0 both for no target and for a
                                 // target that is no VM object.
                                 vcsSetResultU64(c, PaintNativeReference(p->GetTargetImage()));
                             });
}

PAINT_NATIVE(GetTargetZBuffer) {
    return PaintNativeSimple(c, a, u"invalid this pointer at PaintContext::GetTargetZBuffer",
                             [&](MGLPaintContextInterface* p) {
                                 vcsSetResultU64(c, PaintNativeReference(p->GetTargetZBuffer()));
                             });
}

PAINT_NATIVE(GetViewPort) {
    PaintCall call(c, a[0]);
    MGLPaintContextInterface* p = call.Get();
    if (p == nullptr) {
        return u"invalid this pointer at PaintContext::GetViewPort";
    }
    // Checked before the engine is asked, so a bad pointer fails early. Null passes: the engine is
    // then called without a rectangle and its return value is still the result.
    if (VCSMirel2::vcsCheckPointer(c, a[1], sizeof(MGLRect)) == VM_MAP_FAILED) {
        return u"invalid pointer for PaintContext::GetViewPort";
    }
    MGLRect rect{};
    const int n = p->GetViewPort(a[1] != 0 ? &rect : nullptr);
    // The earlier check does not replace this one; the copy reports its own failure.
    if (a[1] != 0 && vcsCopyToVM(c, a[1], &rect, sizeof(rect)) == VM_MAP_FAILED) {
        return u"invalid pointer for PaintContext::GetViewPort";
    }
    vcsSetResultInt(c, n);
    return nullptr;
}

PAINT_NATIVE(AttachTargetImage) {
    PaintCall call(c, a[0]);
    MGLPaintContextInterface* p = call.Get();
    if (p == nullptr) {
        return u"invalid this pointer at PaintContext::AttachTargetImage";
    }
    // Both images are held until the native returns, which covers the attach and the keeping that
    // follows it. Without that, an image could be released between the two steps, with no keeper
    // yet to detach it.
    const PaintImageArgument target(c, a[1]);
    const PaintImageArgument zBuffer(c, a[2]);
    MGLImageObject* pTarget = target.Get();
    MGLImageObject* pZBuffer = zBuffer.Get();
    MGLRect rect;
    const MGLRect* pClip = PaintNativeRect(c, a[3], rect);
    const int n = p->AttachTargetImage(pTarget, pZBuffer, pClip);
    // Kept while both are held for the call: a release waits for it, and
    // then finds the keepers.
    if (PaintTargetHolder* pHolder = PaintHolder(c, a[0], call)) {
        // Images are kept only when the engine returned 0. Any other value passes null for both,
        // and the keepers let go of what they had.
        pHolder->KeepTargetImages(n == 0 ? target.AsObject() : nullptr,
                                  n == 0 ? zBuffer.AsObject() : nullptr);
    }
    vcsSetResultInt(c, n);
    return nullptr;
}

PAINT_NATIVE(DetachTargetImage) {
    PaintCall call(c, a[0]);
    MGLPaintContextInterface* p = call.Get();
    if (p == nullptr) {
        return u"invalid this pointer at PaintContext::DetachTargetImage";
    }
    // The engine lets go of the target before the keepers do, so the images are still kept while
    // it detaches them. The keepers are then emptied whatever n is.
    const int n = p->DetachTargetImage();
    if (PaintTargetHolder* pHolder = PaintHolder(c, a[0], call)) {
        pHolder->KeepTargetImages(nullptr, nullptr);
    }
    vcsSetResultInt(c, n);
    return nullptr;
}

namespace {

// Like PaintNativeSimple, but with a matrix read from a[1] and the low 32 bits of a[2] handed to
// op, whose return value becomes the result.
template <class Op>
const char16_t* PaintNativeAffine(Context* c, uint64_t* a, const char16_t* pwszThisError,
                                  const char16_t* pwszPointerError, Op op) {
    PaintCall call(c, a[0]);
    MGLPaintContextInterface* p = call.Get();
    if (p == nullptr) {
        return pwszThisError;
    }
    MGLAffine affine;
    const VCSMirel2::VMMapStatus n = vcsCopyFromVM(c, a[1], &affine, sizeof(affine));
    // Only VM_MAP_FAILED ends the call; with any other status op runs on the matrix as it then
    // stands.
    if (n == VM_MAP_FAILED) {
        return pwszPointerError;
    }
    vcsSetResultInt(c, op(p, affine, uint32_t(a[2])));
    return nullptr;
}

}  // namespace

PAINT_NATIVE(AddTransformation) {
    return PaintNativeAffine(c, a, u"invalid this pointer at PaintContext::AddTransformation",
                             u"invalid pointer for PaintContext::AddTransformation",
                             [](MGLPaintContextInterface* p, const MGLAffine& m, uint32_t t) {
                                 return p->AddTransformation(m, t);
                             });
}

PAINT_NATIVE(SetTransformation) {
    return PaintNativeAffine(c, a, u"invalid this pointer at PaintContext::SetTransformation",
                             u"invalid pointer for PaintContext::SetTransformation",
                             [](MGLPaintContextInterface* p, const MGLAffine& m, uint32_t t) {
                                 return p->SetTransformation(m, t);
                             });
}

PAINT_NATIVE(CurrentAffine) {
    PaintCall call(c, a[0]);
    MGLPaintContextInterface* p = call.Get();
    if (p == nullptr) {
        return u"invalid this pointer at PaintContext::CurrentAffine";
    }
    if (VCSMirel2::vcsCheckPointer(c, a[1], sizeof(MGLAffine)) == VM_MAP_FAILED) {
        return u"invalid pointer for PaintContext::CurrentAffine";
    }
    MGLAffine affine;
    // Follows GetViewPort: null is accepted and passed on, so VM code can ask for the return value
    // alone.
    const int n = p->CurrentAffine(a[1] != 0 ? &affine : nullptr);
    if (a[1] != 0 && vcsCopyToVM(c, a[1], &affine, sizeof(affine)) == VM_MAP_FAILED) {
        return u"invalid pointer for PaintContext::CurrentAffine";
    }
    vcsSetResultInt(c, n);
    return nullptr;
}

PAINT_NATIVE(CurrentTransparency) {
    return PaintNativeSimple(
        c, a, u"invalid this pointer at PaintContext::CurrentTransparency",
        [&](MGLPaintContextInterface* p) { vcsSetResultU64(c, p->CurrentTransparency()); });
}

PAINT_NATIVE(PushTransformation) {
    return PaintNativeSimple(
        c, a, u"invalid this pointer at PaintContext::PushTransformation",
        [&](MGLPaintContextInterface* p) { vcsSetResultInt(c, p->PushTransformation()); });
}

PAINT_NATIVE(PopTransformation) {
    return PaintNativeSimple(
        c, a, u"invalid this pointer at PaintContext::PopTransformation",
        [&](MGLPaintContextInterface* p) { vcsSetResultInt(c, p->PopTransformation()); });
}

PAINT_NATIVE(ResetTransformation) {
    return PaintNativeSimple(
        c, a, u"invalid this pointer at PaintContext::ResetTransformation",
        [&](MGLPaintContextInterface* p) { vcsSetResultInt(c, p->ResetTransformation()); });
}

PAINT_NATIVE(SetPaintFlags) {
    // Passes all 64 bits of the slot and sets no result.
    return PaintNativeSimple(c, a, u"invalid this pointer at PaintContext::SetPaintFlags",
                             [&](MGLPaintContextInterface* p) { p->SetPaintFlags(a[1]); });
}

PAINT_NATIVE(GetPaintFlags) {
    return PaintNativeSimple(
        c, a, u"invalid this pointer at PaintContext::GetPaintFlags",
        [&](MGLPaintContextInterface* p) { vcsSetResultU64(c, p->GetPaintFlags()); });
}

PAINT_NATIVE(FillClearTarget) {
    return PaintNativeSimple(c, a, u"invalid this pointer at PaintContext::FillClearTarget",
                             [&](MGLPaintContextInterface* p) {
                                 vcsSetResultInt(c, p->FillClearTarget(uint32_t(a[1]), a[2]));
                             });
}

PAINT_NATIVE(FillRectangle) {
    return PaintNativeSimple(
        c, a, u"invalid this pointer at PaintContext::FillRectangle",
        [&](MGLPaintContextInterface* p) {
            // The double travels as its bit pattern, so it is reinterpreted and not converted:
            // 0x3FF0000000000000 is 1.0 here, while a numeric conversion would give about 4.6e18.
            vcsSetResultInt(c, p->FillRectangle(vcsSlotInt(a[1]), vcsSlotInt(a[2]),
                                                vcsSlotInt(a[3]), vcsSlotInt(a[4]), uint32_t(a[5]),
                                                std::bit_cast<double>(a[6]), uint32_t(a[7])));
        });
}

PAINT_NATIVE(FillPolygon) {
    PaintCall call(c, a[0]);
    MGLPaintContextInterface* p = call.Get();
    if (p == nullptr) {
        return u"invalid this pointer at PaintContext::FillPolygon";
    }
    const uint64_t nCount = vcsSlotCount(a[2]);
    std::vector<MGLVector2D> points;
    const bool bMapped = PaintNativePoints(c, a[1], nCount * 8, points);
    // An unmapped pointer is an error only when points were asked for. With a count of 0 the
    // engine is still called, with null points, and decides the result.
    if (!bMapped && nCount != 0) {
        return u"invalid pointer for PaintContext::FillPolygon";
    }
    // Tests a[1] again because a null pointer also counts as mapped. The engine then gets null
    // together with the count as given.
    const MGLVector2D* pPoints = bMapped && a[1] != 0 ? points.data() : nullptr;
    vcsSetResultInt(c, p->FillPolygon(pPoints, uint32_t(nCount), uint32_t(a[3]),
                                      std::bit_cast<double>(a[4]), uint32_t(a[5])));
    return nullptr;
}

PAINT_NATIVE(DrawImage) {
    PaintCall call(c, a[0]);
    MGLPaintContextInterface* p = call.Get();
    if (p == nullptr) {
        return u"invalid this pointer at PaintContext::DrawImage";
    }
    VMPaintParam vm{};
    // The record starts out zeroed, so a status that is neither success nor VM_MAP_FAILED does not
    // leave stray values in it.
    if (vcsCopyFromVM(c, a[1], &vm, sizeof(vm)) == VM_MAP_FAILED) {
        return u"invalid pointer for PaintContext::DrawImage";
    }
    PaintNativeParam param;
    // Asks for the affine and the vertices too. One that does not map is left null in the record
    // and does not fail the native.
    PaintNativeConvert(c, vm, true, param);
    const PaintImageArgument image(c, a[2]);
    MGLImageObject* pImage = image.Get();
    MGLRect rect;
    const MGLRect* pClip = PaintNativeRect(c, a[3], rect);
    vcsSetResultInt(c, p->DrawImage(param.param, pImage, pClip));
    return nullptr;
}

PAINT_NATIVE(DrawMesh) {
    PaintCall call(c, a[0]);
    MGLPaintContextInterface* p = call.Get();
    if (p == nullptr) {
        return u"invalid this pointer at PaintContext::DrawMesh";
    }
    const uint64_t nColumns = vcsSlotCount(a[3]);
    const uint64_t nRows = vcsSlotCount(a[4]);
    uint64_t nBytes = 0;
    // A grid that is too large is not reported here: both arrays stay null and the engine is
    // called all the same. For 4 columns and 3 rows each array is 5 x 4 x 8 = 160 bytes, or 20
    // points.
    const bool bGrid = PaintNativeGridBytes(nColumns, nRows, nBytes);
    std::vector<MGLVector2D> positions, coordinates;
    // An array that is null or does not map reaches the engine as null, unlike in FillPolygon,
    // where a pointer that does not map can fail the native.
    const bool bPositions = bGrid && a[1] != 0 && PaintNativePoints(c, a[1], nBytes, positions);
    const bool bCoordinates = bGrid && a[2] != 0 && PaintNativePoints(c, a[2], nBytes, coordinates);
    VMPaintParam vm{};
    if (vcsCopyFromVM(c, a[5], &vm, sizeof(vm)) == VM_MAP_FAILED) {
        return u"invalid pointer for PaintContext::DrawMesh";
    }
    PaintNativeParam param;
    // False leaves the affine and vertex pointers null, whatever the VM record holds in those
    // fields.
    PaintNativeConvert(c, vm, false, param);
    const PaintImageArgument image(c, a[6]);
    MGLImageObject* pImage = image.Get();
    MGLRect rect;
    const MGLRect* pClip = PaintNativeRect(c, a[7], rect);
    vcsSetResultInt(c, p->DrawMesh(bPositions ? positions.data() : nullptr,
                                   bCoordinates ? coordinates.data() : nullptr, uint32_t(nColumns),
                                   uint32_t(nRows), param.param, pImage, pClip));
    return nullptr;
}

PAINT_NATIVE(Flush) {
    // On a context made here the paint lock is held for the whole engine call, so other natives on
    // that context wait until it returns.
    return PaintNativeSimple(c, a, u"invalid this pointer at PaintContext::Flush",
                             [&](MGLPaintContextInterface* p) { vcsSetResultInt(c, p->Flush()); });
}

PAINT_NATIVE(Finish) {
    // Runs inside the gate as well: a release of a context made here, begun meanwhile, waits until
    // this has returned.
    return PaintNativeSimple(c, a, u"invalid this pointer at PaintContext::Finish",
                             [&](MGLPaintContextInterface* p) { vcsSetResultInt(c, p->Finish()); });
}

#undef PAINT_NATIVE
