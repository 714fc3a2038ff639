// Render contexts as VM objects. RenderContextObject holds a render context
// it does not own (a window's, handed out by the window natives);
// RenderContextOwnerObject owns the context it holds (made by the
// constructors and NewContext). Casting either wrapper to
// S3DRenderContextInterface gives the held context, and a wrapper whose
// context was taken away casts to null, so its natives fail their `this`
// check.
//
// A wrapper keeps the VM objects its context uses beyond a call: the images
// attached as target and depth image by the paint natives (the context lets
// its target go when one goes first), shadow and environment maps, and the
// materials and vertex buffers its geometry natives and RenderBufferTo hand
// it (the context finishes, drawing what it still holds, before one goes).
// Everything kept is let go when the wrapper's context changes or the
// wrapper is released.
#pragma once

#include <cstdint>
#include <map>

#include "common/graphics/s3d/s3d_render_interfaces.h"
#include "common/vm_bindings/graphics/vcs_graphics_args.h"
#include "common/vm_bindings/vcs_native_frame.h"
#include "common/vm_bindings/vcs_paint_target_holder.h"
#include "platform/core/qgx_export.h"

namespace VCSMirel2 {

class QGX_EXPORT RenderContextObject : public VCSVolatileObject, public PaintTargetHolder {
    VSL_DECLARE_DYNAMIC(RenderContextObject)
public:
    explicit RenderContextObject(const char16_t* pwszVMClassName,
                                 MirelGL::S3DRenderContextInterface* pContext = nullptr);
    ~RenderContextObject() override;

    MirelGL::S3DRenderContextInterface* GetContext() const { return m_pContext; }
    // Points the wrapper at another context (null: none); the images the
    // wrapper kept for the old context are let go.
    void SetContext(MirelGL::S3DRenderContextInterface* pContext);

    // Keeps the VM image objects that the context uses as shadow maps (by
    // key) and environment maps (0 first, 1 second): when one is released
    // the context forgets it first.
    void KeepShadowMap(uint32_t nKey, Object* pImage, Object* pSecondImage);
    void KeepEnvironmentMap(uint32_t nWhich, Object* pImage);

    // Keeps the VM images attached as target and depth image (the paint
    // natives' AttachTargetImage and DetachTargetImage): when one goes
    // while the context still draws into it, the context's target is
    // detached first.
    void KeepTargetImages(Object* pTarget, Object* pZBuffer) override;
    // The materials and vertex buffers the context was handed.
    GeometryKeeps& GetGeometryKeeps() { return m_geometryKeeps; }

    void DetachFromVM(VirtualMachine* pVM, Context* pContext) override;

protected:
    struct ShadowKeep;
    void ForgetImages();
    static void OnShadowImageReleased(KeptObject* pKeeper, Object* pKept, void* pUser);
    static void OnEnvironmentImageReleased(KeptObject* pKeeper, Object* pKept, void* pUser);
    static void OnTargetImageReleased(KeptObject* pKeeper, Object* pKept, void* pUser);
    static void OnGeometryGone(void* pOwner, Object* pGone);

    MirelGL::S3DRenderContextInterface* m_pContext;
    std::map<uint32_t, ShadowKeep*> m_shadowKeeps;
    KeptObject* m_pEnvironmentKeeps[2] = {};
    // The target image and the depth image.
    KeptObject* m_pTargetKeeps[2] = {};
    GeometryKeeps m_geometryKeeps;
};

class QGX_EXPORT RenderContextOwnerObject : public RenderContextObject {
    VSL_DECLARE_DYNAMIC(RenderContextOwnerObject)
public:
    RenderContextOwnerObject(const char16_t* pwszVMClassName,
                             MirelGL::S3DRenderContextInterface* pContext)
        : RenderContextObject(pwszVMClassName, pContext) {}
    // Deletes the held context.
    ~RenderContextOwnerObject() override;
};

}  // namespace VCSMirel2

#define VCS_RENDER_CONTEXT_NATIVE(Name)                                                            \
    QGX_EXPORT_C const char16_t* vcs_nakedcall_MirelGL_RenderContext_##Name(VCSMirel2::Context* c, \
                                                                            uint64_t* a)
VCS_RENDER_CONTEXT_NATIVE(NewContext);
VCS_RENDER_CONTEXT_NATIVE(AddMatrixTransformation);
VCS_RENDER_CONTEXT_NATIVE(SetMatrixTransformation);
VCS_RENDER_CONTEXT_NATIVE(GetMatrixTransformation);
VCS_RENDER_CONTEXT_NATIVE(SetProjectionScreen);
VCS_RENDER_CONTEXT_NATIVE(GetProjectionScreen);
VCS_RENDER_CONTEXT_NATIVE(GetPerspectiveMatrix);
VCS_RENDER_CONTEXT_NATIVE(SetPerspectiveMatrix);
VCS_RENDER_CONTEXT_NATIVE(EnablePerspectiveMatrix);
VCS_RENDER_CONTEXT_NATIVE(SetCamera);
VCS_RENDER_CONTEXT_NATIVE(GetCamera);
VCS_RENDER_CONTEXT_NATIVE(SetParallax);
VCS_RENDER_CONTEXT_NATIVE(GetParallax);
VCS_RENDER_CONTEXT_NATIVE(SetZClipRange);
VCS_RENDER_CONTEXT_NATIVE(SetLightEntries);
VCS_RENDER_CONTEXT_NATIVE(SetShadowMap);
VCS_RENDER_CONTEXT_NATIVE(SetFog);
VCS_RENDER_CONTEXT_NATIVE(EnableFog);
VCS_RENDER_CONTEXT_NATIVE(SetShadingFlag);
VCS_RENDER_CONTEXT_NATIVE(GetShadingFlag);
VCS_RENDER_CONTEXT_NATIVE(SetRayTracingParameter);
VCS_RENDER_CONTEXT_NATIVE(SetEnvironmentMappingImage);
VCS_RENDER_CONTEXT_NATIVE(SetEnvironmentMappingMatrix);
VCS_RENDER_CONTEXT_NATIVE(SetOffsetBorderColor);
VCS_RENDER_CONTEXT_NATIVE(SetOffsetBorderCoefficient);
VCS_RENDER_CONTEXT_NATIVE(SetOptionalFeature);
VCS_RENDER_CONTEXT_NATIVE(GetRenderingCapacity);
VCS_RENDER_CONTEXT_NATIVE(CurrentParallaxView);
VCS_RENDER_CONTEXT_NATIVE(SelectParallaxView);
VCS_RENDER_CONTEXT_NATIVE(SetRenderingBufferSize);
VCS_RENDER_CONTEXT_NATIVE(Begin3DRenderer);
VCS_RENDER_CONTEXT_NATIVE(End3DRenderer);
VCS_RENDER_CONTEXT_NATIVE(AddIndexedTriangleList);
VCS_RENDER_CONTEXT_NATIVE(AddTriangleStrip);
VCS_RENDER_CONTEXT_NATIVE(AddIndexedPrimitiveList);
VCS_RENDER_CONTEXT_NATIVE(AddVertexBuffer);
#undef VCS_RENDER_CONTEXT_NATIVE
QGX_EXPORT_C VCSMirel2::Object* vcs_new_object_MirelGL_RenderContext(VCSMirel2::Context* c,
                                                                     uint32_t nClassIndex);
QGX_EXPORT_C VCSMirel2::Object* vcs_new_object_MirelGL_HybridRenderContext(VCSMirel2::Context* c,
                                                                           uint32_t nClassIndex);
