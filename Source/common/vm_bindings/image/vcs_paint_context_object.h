// The VM paint context: a volatile wrapper that owns a software paint buffer
// and answers casts to classes it is not itself with that buffer, so that the
// paint-context natives reach the paint interface through any VM object
// whose cast gives one (the render contexts of the graphics bindings too).
// Attached VM images are kept: releasing one detaches the target first.
//
// Two VM threads may call natives on one paint context, and another may
// release the context or its images meanwhile: the natives run the paint
// buffer under the context's paint lock, hold the context and the VM images
// they were given for the call (ObjectCall), and a released target is
// detached under the same lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/image/paint/mgl_paint_buffer.h"
#include "common/image/paint/mgl_paint_context_interface.h"
#include "common/vm_bindings/image/vcs_object_calls.h"
#include "common/vm_bindings/vcs_native_frame.h"
#include "common/vm_bindings/vcs_paint_target_holder.h"
#include "platform/core/qgx_export.h"

namespace VCSMirel2 {

// The 56-byte record of one DrawImage or DrawMesh call in VM memory.
struct VMPaintParam {
    uint32_t m_nFlags;
    uint32_t m_nReserved0;
    int32_t m_xPaint;
    int32_t m_yPaint;
    uint32_t m_nTransparency;
    float m_zOrder;
    uint32_t m_rgbColorParam;
    uint32_t m_nReserved1;
    uint64_t m_pAffine;    // VM pointer to six floats, or 0
    uint64_t m_pVertices;  // VM pointer to m_nVertices records of 8 bytes, or 0
    uint32_t m_nVertices;
    uint32_t m_nReserved2;
};
static_assert(sizeof(VMPaintParam) == 56, "a VM paint record is 56 bytes");

class QGX_EXPORT PaintContextObject : public VCSVolatileObject {
    VSL_DECLARE_DYNAMIC(PaintContextObject)
public:
    PaintContextObject() : VCSVolatileObject(u"MirelGL::PaintContext") {}
    ~PaintContextObject() override;
};

class QGX_EXPORT PaintContextOwnerObject : public PaintContextObject, public PaintTargetHolder {
public:
    QGX_EXPORT static VSLRuntimeClass m_RuntimeClass;
    const VSLRuntimeClass* GetRuntimeClass() const override;
    const char* GetClassName() const override;
    // Its own classes, the wrapper bases and PaintTargetHolder; any other
    // class is asked of the paint buffer.
    bool IsKindOf(const VSLRuntimeClass* pClass) const override;
    void* DynamicCast(const VSLRuntimeClass* pClass) override;

    PaintContextOwnerObject();
    ~PaintContextOwnerObject() override;

    MirelGL::MGLPaintBuffer* GetPaintBuffer() const { return m_pPaintBuffer; }

    // Keeps the VM images behind an attached target and z buffer (null or
    // engine images: nothing kept); a kept image that goes away detaches
    // the target from the paint buffer (under the paint lock).
    void KeepTargetImages(Object* pTarget, Object* pZBuffer) override;

    // Held by every native for its use of the paint buffer.
    std::mutex& PaintLock() { return m_paintLock; }
    const std::shared_ptr<ObjectCallGate>& CallGate() const { return m_gate; }

    // Waits for the natives still running on the context, lets go of the
    // kept images and detaches the target, then tells its own keepers.
    void DetachFromVM(VirtualMachine* pVM, Context* pContext) override;

private:
    static void OnKeptImageReleased(KeptObject* pKeeper, Object* pKept, void* pUser);

    MirelGL::MGLPaintBuffer* m_pPaintBuffer;
    KeptObject m_keepTarget;
    KeptObject m_keepZBuffer;
    std::mutex m_paintLock;
    std::shared_ptr<ObjectCallGate> m_gate = std::make_shared<ObjectCallGate>();
    // Release callbacks of kept images still running (they wait for the
    // paint lock outside the keepers' lock).
    std::mutex m_callbackLock;
    std::condition_variable m_callbacksDone;
    uint32_t m_nCallbacks = 0;
};

}  // namespace VCSMirel2

#define VCS_PAINT_NATIVE(Name)                                                                    \
    QGX_EXPORT_C const char16_t* vcs_nakedcall_MirelGL_PaintContext_##Name(VCSMirel2::Context* c, \
                                                                           uint64_t* a)
VCS_PAINT_NATIVE(NewContext);
VCS_PAINT_NATIVE(GetTargetImage);
VCS_PAINT_NATIVE(GetTargetZBuffer);
VCS_PAINT_NATIVE(GetViewPort);
VCS_PAINT_NATIVE(AttachTargetImage);
VCS_PAINT_NATIVE(DetachTargetImage);
VCS_PAINT_NATIVE(AddTransformation);
VCS_PAINT_NATIVE(SetTransformation);
VCS_PAINT_NATIVE(CurrentAffine);
VCS_PAINT_NATIVE(CurrentTransparency);
VCS_PAINT_NATIVE(PushTransformation);
VCS_PAINT_NATIVE(PopTransformation);
VCS_PAINT_NATIVE(ResetTransformation);
VCS_PAINT_NATIVE(SetPaintFlags);
VCS_PAINT_NATIVE(GetPaintFlags);
VCS_PAINT_NATIVE(FillClearTarget);
VCS_PAINT_NATIVE(FillRectangle);
VCS_PAINT_NATIVE(FillPolygon);
VCS_PAINT_NATIVE(DrawImage);
VCS_PAINT_NATIVE(DrawMesh);
VCS_PAINT_NATIVE(Flush);
VCS_PAINT_NATIVE(Finish);
#undef VCS_PAINT_NATIVE
QGX_EXPORT_C VCSMirel2::Object* vcs_new_object_MirelGL_PaintContext(VCSMirel2::Context* c,
                                                                    uint32_t nClassIndex);
