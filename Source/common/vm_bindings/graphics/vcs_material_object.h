// Materials and vertex buffers as VM objects. Both wrappers are the engine
// object by inheritance. A material keeps the VM images of its texture
// slots: when one is released the slot forgets it and the renderers'
// caches of the material are marked for a rebuild. A vertex buffer keeps
// the materials and source buffers its meshes use: when one is released
// first, the meshes forget it (ForgetObjects of the inner buffer).
#pragma once

#include <cstdint>

#include "common/graphics/s3d/s3d_material.h"
#include "common/graphics/s3d/s3d_vertex_buffer.h"
#include "common/vm_bindings/graphics/vcs_graphics_args.h"
#include "common/vm_bindings/vcs_native_frame.h"
#include "platform/core/qgx_export.h"

namespace VCSMirel2 {

class QGX_EXPORT MaterialObject : public Object, public MirelGL::S3DMaterial {
    VSL_DECLARE_DYNAMIC(MaterialObject)
public:
    MaterialObject();
    ~MaterialObject() override;

    const char16_t* GetVMClassName() const override { return u"MirelGL::Material"; }
    void DetachFromVM(VirtualMachine* pVM, Context* pContext) override;

    // Fills a texture slot of a face (bBack: the back face) and keeps the VM
    // object of the image (null when the image is none or no VM object).
    void SetKeptTexture(bool bBack, uint32_t nIndex, MirelGL::MGLImageObject* pImage,
                        Object* pImageObject, uint32_t nKind, float rApplication, float rParameter);

private:
    struct SlotKeep;
    static void OnTextureReleased(KeptObject* pKeeper, Object* pKept, void* pUser);
    SlotKeep* m_pKeeps[2][kTextureSlots] = {};
};

class QGX_EXPORT VertexBufferObject : public Object, public MirelGL::S3DVertexBuffer {
    VSL_DECLARE_DYNAMIC(VertexBufferObject)
public:
    // Over a new device-neutral buffer.
    VertexBufferObject() : m_geometryKeeps(&OnGeometryGone, this) {}
    // Over an inner buffer that it owns.
    explicit VertexBufferObject(MirelGL::S3DVertexBufferInterface* pInner)
        : MirelGL::S3DVertexBuffer(pInner), m_geometryKeeps(&OnGeometryGone, this) {}

    const char16_t* GetVMClassName() const override { return u"MirelGL::VertexBuffer"; }
    // Tells the keepers of this buffer (buffers that refer to it, contexts
    // that draw it) before the VM deletes it.
    void DetachFromVM(VirtualMachine* pVM, Context* pContext) override;

    // The materials and source buffers that the meshes use.
    GeometryKeeps& GetGeometryKeeps() { return m_geometryKeeps; }

private:
    static void OnGeometryGone(void* pOwner, Object* pGone);
    GeometryKeeps m_geometryKeeps;
};

}  // namespace VCSMirel2

#define VCS_MATERIAL_NATIVE(Name)                                                             \
    QGX_EXPORT_C const char16_t* vcs_nakedcall_MirelGL_Material_##Name(VCSMirel2::Context* c, \
                                                                       uint64_t* a)
VCS_MATERIAL_NATIVE(GetSurfaceAttribute);
VCS_MATERIAL_NATIVE(GetBackSurfaceAttribute);
VCS_MATERIAL_NATIVE(IsEnabledBackSurfaceAttribute);
VCS_MATERIAL_NATIVE(SetSurfaceAttribute);
VCS_MATERIAL_NATIVE(SetBackSurfaceAttribute);
VCS_MATERIAL_NATIVE(EnableBackSurfaceAttribute);
VCS_MATERIAL_NATIVE(GetTexture);
VCS_MATERIAL_NATIVE(GetBackTexture);
VCS_MATERIAL_NATIVE(SetTexture);
VCS_MATERIAL_NATIVE(SetBackTexture);
VCS_MATERIAL_NATIVE(SetSubTextureZ);
#undef VCS_MATERIAL_NATIVE
QGX_EXPORT_C VCSMirel2::Object* vcs_new_object_MirelGL_Material(VCSMirel2::Context* c,
                                                                uint32_t nClassIndex);

#define VCS_VERTEX_BUFFER_NATIVE(Name)                                                            \
    QGX_EXPORT_C const char16_t* vcs_nakedcall_MirelGL_VertexBuffer_##Name(VCSMirel2::Context* c, \
                                                                           uint64_t* a)
VCS_VERTEX_BUFFER_NATIVE(NewBuffer);
VCS_VERTEX_BUFFER_NATIVE(AddMatrixTransformation);
VCS_VERTEX_BUFFER_NATIVE(SetMatrixTransformation);
VCS_VERTEX_BUFFER_NATIVE(GetMatrixTransformation);
VCS_VERTEX_BUFFER_NATIVE(PushTransformation);
VCS_VERTEX_BUFFER_NATIVE(PopTransformation);
VCS_VERTEX_BUFFER_NATIVE(ResetTransformation);
VCS_VERTEX_BUFFER_NATIVE(AddIndexedTriangleList);
VCS_VERTEX_BUFFER_NATIVE(AddTriangleStrip);
VCS_VERTEX_BUFFER_NATIVE(AddIndexedPrimitiveList);
VCS_VERTEX_BUFFER_NATIVE(AddVertexBuffer);
VCS_VERTEX_BUFFER_NATIVE(Flush);
VCS_VERTEX_BUFFER_NATIVE(GetMeshCount);
VCS_VERTEX_BUFFER_NATIVE(GetMeshInfoAt);
VCS_VERTEX_BUFFER_NATIVE(UpdateIndexedTriangleList);
VCS_VERTEX_BUFFER_NATIVE(UpdateTriangleStrip);
VCS_VERTEX_BUFFER_NATIVE(UpdateIndexedPrimitiveList);
VCS_VERTEX_BUFFER_NATIVE(UpdateSubIndexedTriangleList);
VCS_VERTEX_BUFFER_NATIVE(SetSubMeshDensity);
VCS_VERTEX_BUFFER_NATIVE(SetBoneWeightMap);
VCS_VERTEX_BUFFER_NATIVE(SetBoneMatrix);
VCS_VERTEX_BUFFER_NATIVE(AllocateMorphing);
VCS_VERTEX_BUFFER_NATIVE(SetMorphingTargetMesh);
VCS_VERTEX_BUFFER_NATIVE(SetMorphingTargetWeight);
VCS_VERTEX_BUFFER_NATIVE(SetMorphingApplication);
VCS_VERTEX_BUFFER_NATIVE(GetMorphingApplication);
VCS_VERTEX_BUFFER_NATIVE(EnableToRenderMesh);
VCS_VERTEX_BUFFER_NATIVE(IsEnabledToRenderMesh);
VCS_VERTEX_BUFFER_NATIVE(RenderBufferTo);
VCS_VERTEX_BUFFER_NATIVE(ClearBuffer);
VCS_VERTEX_BUFFER_NATIVE(SetBufferUnitSize);
VCS_VERTEX_BUFFER_NATIVE(GetCircumscribedSphere);
#undef VCS_VERTEX_BUFFER_NATIVE
QGX_EXPORT_C VCSMirel2::Object* vcs_new_object_MirelGL_VertexBuffer(VCSMirel2::Context* c,
                                                                    uint32_t nClassIndex);
