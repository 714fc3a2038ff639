// S3DVertexBuffer: the vertex buffer that engine objects hold and derive
// from. It forwards every operation to an inner buffer that stores the
// geometry (a device-neutral S3DRenderBuffer, or the OpenGL back end's vertex
// buffer), so the owner can swap the storage without changing its type, and
// keeps its own list of attached objects.
//
// NewBuffer(3) makes the OpenGL vertex buffer through a factory that the
// OpenGL back end registers with SetOpenGLBufferFactory at its set-up; until
// one is registered, type 3 gives null, as when the buffer cannot be made.
#pragma once

#include <cstdint>

#include "common/graphics/s3d/s3d_render_interfaces.h"
#include "common/system/s_array.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

// Is an S3DVertexBufferInterface and also holds one, so a wrapper can stand wherever a plain
// buffer is expected. A virtual method added to the interface with a default body needs an
// override here too; without it the call would run the default on the wrapper and never reach the
// inner buffer.
class QGX_EXPORT S3DVertexBuffer : public S3DVertexBufferInterface {
    // Needs one matching VSL_IMPLEMENT_DYNAMIC in a source file, in the way MGLAbstractWindow
    // gives its name and base class.
    VSL_DECLARE_DYNAMIC(S3DVertexBuffer)
public:
    // Buffer types of NewBuffer.
    enum : uint32_t {
        // The one value that NewBuffer treats apart. A wrong number such as 2 or 4 is not refused;
        // it yields device-neutral storage instead.
        bufferTypeOpenGL = 3,
    };
    using OpenGLBufferFactory = S3DVertexBufferInterface* (*)();

    // Owns a new S3DRenderBuffer.
    S3DVertexBuffer();
    // Owns the given inner buffer (a new S3DRenderBuffer when it is null).
    explicit S3DVertexBuffer(S3DVertexBufferInterface* pInner);
    // Deletes the inner buffer, then the attached objects.
    ~S3DVertexBuffer() override;
    // Copying is barred because two wrappers would hold the same inner buffer and both would
    // delete it. Assignment would also lose the buffer that the target held before.
    S3DVertexBuffer(const S3DVertexBuffer&) = delete;
    S3DVertexBuffer& operator=(const S3DVertexBuffer&) = delete;

    // An inner buffer of the type: 3 the OpenGL vertex buffer (null while no
    // factory is registered), any other type an S3DRenderBuffer; null when
    // it cannot be made. Owned by the caller.
    static S3DVertexBufferInterface* NewBuffer(uint32_t nType);
    // Registers (null: removes) the maker of type 3; returns the previous one.
    static OpenGLBufferFactory SetOpenGLBufferFactory(OpenGLBufferFactory pfnFactory);

    // The pointer is borrowed. It goes stale when ReplaceInnerBuffer deletes an owned buffer, so
    // ask again after a swap instead of keeping it.
    S3DVertexBufferInterface* GetInnerBuffer() const { return m_pInner; }

    // From here on the overrides act on whichever inner buffer is current, and the state they set
    // lives there, not in the wrapper.
    void SetShadingFlag(uint64_t nFlag) override;
    uint64_t GetShadingFlag() override;
    // The shader travels as its base SObject, so a user of GetCustomShader has to cast it back to
    // the type that it set.
    int SetCustomShader(SSystem::SObject* pShader) override;
    SSystem::SObject* GetCustomShader() override;
    int AddMatrixTransformation(const double* pMatrix, const double* pOffset,
                                const S3DColorTransform* pColor, uint32_t nTransparency) override;
    int SetMatrixTransformation(const double* pMatrix, const double* pOffset,
                                const S3DColorTransform* pColor, uint32_t nTransparency) override;
    int GetMatrixTransformation(double* pMatrix, double* pOffset, S3DColorTransform* pColor,
                                uint32_t* pTransparency) override;
    // The saved transformations belong to the inner buffer, so a push and its pop must not have a
    // change of the inner buffer between them.
    int PushTransformation() override;
    int PopTransformation() override;
    int ResetTransformation() override;
    // pValues is untyped: nType and nCount alone say how to read it, and the compiler cannot catch
    // a mismatch with the array that is passed.
    int SetShaderParameter(const char16_t* pszName, uint32_t nType, const void* pValues,
                           uint32_t nCount) override;
    int ClearShaderParameters() override;
    void SetOffsetBorderColor(uint32_t rgbColor) override;
    void SetOffsetBorderCoefficient(float r1, float r2) override;
    // Like the shader values, the record is untyped, so nSize must be the byte size of the
    // structure that really stands behind pRecord.
    int SetOptionalFeature(uint32_t nFeature, uint32_t nArgument, const void* pRecord,
                           size_t nSize) override;
    int GetOptionalFeature(uint32_t nFeature, uint32_t nArgument, void* pRecord,
                           size_t nSize) override;
    // Counts triangles, not indices. Two triangles that share an edge are 4 vertices and 6
    // indices, passed as nTriangles 2 and nVertices 4.
    int AddIndexedTriangleList(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags,
                               uint32_t nTriangles, uint32_t nVertices,
                               const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals,
                               const float* pTexCoords, const S3DColorTransform* pColors,
                               const uint32_t* pIndices) override;
    // No vertex count is passed because a strip fixes it: each triangle after the first adds one
    // vertex, so 4 triangles read 4 + 2 = 6 vertices from the arrays.
    int AddTriangleStrip(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags, uint32_t nTriangles,
                         const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals,
                         const float* pTexCoords, const S3DColorTransform* pColors) override;
    // Here the count is in indices, since the number per primitive depends on nKind. Two separate
    // triangles are 6 here but 2 in AddIndexedTriangleList.
    int AddIndexedPrimitiveList(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags, uint32_t nKind,
                                uint32_t nIndices, uint32_t nVertices,
                                const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals,
                                const float* pTexCoords, const S3DColorTransform* pColors,
                                const uint32_t* pIndices) override;
    // pBuffer has the interface type, so another wrapper may be given as well as a plain storage
    // buffer.
    int AddVertexBuffer(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags,
                        S3DVertexBufferInterface* pBuffer, uint32_t nFirstMesh, int32_t nMeshes,
                        uint32_t nInstances, const float* pInstanceMatrices,
                        const S3DColorTransform* pInstanceColors) override;
    int Flush() override;
    // The object joins the wrapper's own list and is deleted with the wrapper. The caller must
    // therefore hand over a heap object and not delete it afterwards.
    void AttachObject(SSystem::SObject* pObject) override;
    int SetBoneMatrix(uint32_t nMesh, uint32_t nBones, const S3DFloatMatrix* pMatrices,
                      const float* pOffsets) override;
    uint32_t GetBoneMatrix(uint32_t nMesh, uint32_t nMax, S3DFloatMatrix* pMatrices,
                           float* pOffsets) override;
    int SetMorphingApplication(uint32_t nMesh, const uint32_t* pTargets, const float* pWeights,
                               uint32_t nCount) override;
    int GetMorphingApplication(uint32_t nMesh, uint32_t* pTarget, float* pWeight,
                               uint32_t nPosition) override;
    int EnableToRenderMesh(uint32_t nFirst, int32_t nEnd, bool bEnable) override;
    bool IsEnabledToRenderMesh(uint32_t nMesh) override;
    int SetMeshMaterial(uint32_t nMesh, S3DMaterial* pMaterial) override;
    S3DMaterial* GetMeshMaterial(uint32_t nMesh) override;
    // In spite of the name this pair carries a plain 32-bit value, not a pointer, so no ownership
    // passes through it.
    uint32_t GetUserObject() override;
    void SetUserObject(uint32_t nOptions) override;
    S3DMaterial* GetDefaultMaterial() override;
    void SetDefaultMaterial(S3DMaterial* pMaterial) override;
    // pArrays is written here and only read by CommitPrimitiveBuffer and ReleasePrimitiveBuffer,
    // so the same record goes through the whole sequence. Keep the same inner buffer meanwhile, or
    // the arrays would be handed to a buffer that did not provide them.
    int AllocatePrimitiveBuffer(S3DPrimitiveArraySet* pArrays, uint32_t nKind, uint32_t nIndices,
                                uint32_t nVertices) override;
    int CommitPrimitiveBuffer(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags, uint32_t nKind,
                              const S3DPrimitiveArraySet* pArrays, uint32_t nIndices,
                              uint32_t nVertices) override;
    int ReleasePrimitiveBuffer(const S3DPrimitiveArraySet* pArrays) override;
    // Mesh numbers count within the current inner buffer, so a number kept from before a swap does
    // not name the same mesh afterwards.
    uint32_t GetMeshCount() override;
    int GetMeshInfoAt(S3DMeshInfo* pInfo, uint32_t nMesh, uint32_t nCopyVertices) override;
    // Takes no material, unlike the Add methods; the material of an existing mesh is changed
    // through SetMeshMaterial.
    int UpdateIndexedTriangleList(uint32_t nMesh, uint32_t nReserved, uint32_t nTriangles,
                                  uint32_t nVertices, const S3DFloatVector4* pPositions,
                                  const S3DFloatVector4* pNormals, const float* pTexCoords,
                                  const S3DColorTransform* pColors,
                                  const uint32_t* pIndices) override;
    int UpdateTriangleStrip(uint32_t nMesh, uint32_t nReserved, uint32_t nTriangles,
                            const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals,
                            const float* pTexCoords, const S3DColorTransform* pColors) override;
    int UpdateIndexedPrimitiveList(uint32_t nMesh, uint32_t nReserved, uint32_t nIndices,
                                   uint32_t nVertices, const S3DFloatVector4* pPositions,
                                   const S3DFloatVector4* pNormals, const float* pTexCoords,
                                   const S3DColorTransform* pColors,
                                   const uint32_t* pIndices) override;
    int UpdateSubIndexedTriangleList(uint32_t nMesh, uint32_t nSubList, uint32_t nReserved,
                                     uint32_t nTriangles, const uint32_t* pIndices) override;
    int SetSubMeshDensity(uint32_t nMesh, float rDensity, const void* pDensityData) override;
    // pWeightArrays is an array of array pointers. Both levels are const, so neither the pointers
    // nor the weights are written through it.
    int SetBoneWeightMap(uint32_t nMesh, uint32_t nArrays,
                         const float* const* pWeightArrays) override;
    int SetBoneWeightArrays(uint32_t nMesh, uint32_t nBones, uint32_t nArrays,
                            const uint32_t* const* pArrays) override;
    int AllocateMorphing(uint32_t nMesh, uint32_t nTargets) override;
    int SetMorphingTargetMesh(uint32_t nMesh, uint32_t nTarget, uint32_t nVertices,
                              const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals,
                              const float* pTexCoords, const S3DColorTransform* pColors) override;
    int SetMorphingTargetWeight(uint32_t nMesh, uint32_t nTarget, uint32_t nValues,
                                const float* pValues) override;
    S3DVertexVariantBuffer* CreateVariantBuffer() override;
    int ApplyVariantBuffer(S3DVertexVariantBuffer* pVariant, uint32_t nFirst,
                           int32_t nEnd) override;
    S3DRenderVariantBuffer* CreateRenderVariantBuffer() override;
    int RenderBufferTo(S3DRenderBufferInterface* pTarget, uint64_t nMaterialMask, uint32_t nFirst,
                       int32_t nEnd, uint32_t nInstances, const float* pInstanceMatrices,
                       const S3DColorTransform* pInstanceColors) override;
    bool IsInView(S3DRenderContextInterface* pContext, float rScale, float rMargin) override;
    void ClearBuffer() override;
    uint32_t SetBufferUnitSize(uint32_t nBytes) override;
    double GetCircumscribedSphere(float* pCenter) override;
    bool GetBoundingBox(float* pMin, float* pMax) override;
    uint32_t GetTotalPrimitiveCount() override;
    uint32_t GetTotalVertexCount() override;
    int SetInstanceOption(uint32_t nValue) override;
    bool GetInstanceOption() override;
    uint32_t GetInstanceCount() override;
    uint32_t GetInstances(uint32_t* pNumbers, float* pMatrices, S3DColorTransform* pColors,
                          uint32_t nFirst, uint32_t nCount) override;
    int ClearInstances() override;
    // The color is a reference and so cannot be left out, while the calls that take pointers to
    // instance colors can at least be passed null.
    int AddInstance(uint32_t nNumber, const float* pMatrix,
                    const S3DColorTransform& color) override;
    // Virtual, so it can be asked through the bare interface; GetInnerBuffer needs a pointer of
    // the wrapper's own type.
    S3DVertexBufferInterface* GetRenderBuffer() override;

protected:
    // Over an inner buffer that it owns or not.
    S3DVertexBuffer(S3DVertexBufferInterface* pInner, bool bOwnsInner);
    // Replaces the inner buffer (the old one deleted when owned); null
    // gives a new owned S3DRenderBuffer, as construction does.
    void ReplaceInnerBuffer(S3DVertexBufferInterface* pInner, bool bOwnsInner);

private:
    // Not null after construction or replacement, since a null argument is exchanged for a new
    // S3DRenderBuffer. The forwarding methods rely on this.
    S3DVertexBufferInterface* m_pInner;
    // Decides whether the destructor and ReplaceInnerBuffer delete m_pInner, so the two members
    // must change together. When false, the real owner has to keep the buffer alive for as long as
    // it is set here. A null argument ends up owned whatever flag came with it, as nobody else
    // could delete the new buffer.
    bool m_bOwnsInner = true;
    // Deleted after the inner buffer, so that storage which still refers to these objects can do
    // so while it is being destroyed.
    SSystem::SPointerArray<SSystem::SObject> m_attached;
};

}  // namespace MirelGL
