// The four interfaces that carry all 3D drawing, and the records that cross
// them.
//
// - S3DRenderBufferInterface: a geometry sink with a transformation stack and
//   render state, taking primitive lists, strips and whole vertex buffers.
// - S3DVertexVariantBuffer: per-mesh variant data of a vertex buffer.
// - S3DVertexBufferInterface: a stored vertex buffer (primary base the sink,
//   second base the variant data).
// - S3DRenderContextInterface: a render context (primary base the 2D paint
//   context, second base the sink) with the 3D scene parameters.
//
// The operations keep their order; every implementer answers them in it.
// Results: 0 success, 1 failure (also: nothing to do, index out of range),
// 3 bad parameter (missing or wrongly sized record), -1 unsupported.
// Matrices are nine doubles row by row, offsets and positions three doubles;
// a transformed point is matrix x point + offset, and the camera maps a world
// point w to matrix x w - position (view space looks along +z). Transparency
// runs from 0 (opaque) to 256 (invisible).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/image/paint/mgl_paint_context_interface.h"
#include "common/graphics/s3d/s3d_color_transform.h"
#include "common/graphics/s3d/s3d_geometry.h"
#include "common/system/s_object.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class MGLImageObject;
class S3DMaterial;
class S3DRenderVariantBuffer;
class S3DVertexBufferInterface;
struct S3DMeshInfo;

// Result codes of the family.
enum : int {
    s3dResultOk = 0,
    s3dResultFailed = 1,
    s3dResultBadParameter = 3,
    s3dResultUnsupported = -1,
};

// Light kinds (the first byte of a light entry).
enum : uint8_t {
    s3dLightEmpty = 0,
    s3dLightAmbient = 1,
    s3dLightDirectional = 2,
    s3dLightPoint = 4,
    s3dLightSpot = 6,
    s3dLightFog = 8,
    s3dLightAmbientMultiplier = 9,
};

// One light (64 bytes). The default entry is zero but for the attenuation
// exponent 1.0.
struct S3DLightEntry {
    uint8_t nKind = 0;
    uint8_t nReserved[3] = {};
    uint32_t rgbColor = 0;        // blue byte first in memory
    float rStrength = 0.0f;       // directional: colour scale; point, spot:
                                  // attenuation scale; fog: reciprocal used
    float rAttenuation = 1.0f;    // point and spot exponent
    float vPosition[3] = {};      // byte 16
    uint32_t nReserved1 = 0;      // byte 28
    float vDirection[3] = {};     // byte 32, normalised by the consumer
    uint32_t nReserved2 = 0;      // byte 44
    float rConeCosine = 0.0f;     // byte 48, spot
    float rConeFadeWidth = 0.0f;  // byte 52, spot
    uint32_t nIndex = 0;          // byte 56: position in the array it came from
    uint32_t nReserved3 = 0;      // byte 60
};
static_assert(sizeof(S3DLightEntry) == 64, "light entry is 64 bytes");
static_assert(offsetof(S3DLightEntry, vPosition) == 16 &&
              offsetof(S3DLightEntry, vDirection) == 32 &&
              offsetof(S3DLightEntry, rConeCosine) == 48 && offsetof(S3DLightEntry, nIndex) == 56);

// Projection screen (12 bytes): distance 0 selects parallel projection. It
// travels with the zoom and the horizontal divisor (doubles, default 1.0).
struct S3DProjectionScreen {
    float xCenter = 320.0f;
    float yCenter = 240.0f;
    float rDistance = 512.0f;
};
static_assert(sizeof(S3DProjectionScreen) == 12);

// Ray-tracing parameter (20 bytes); carried, interpreted by the back ends.
struct S3DRayTracingParameter {
    uint32_t nParam0 = 0;
    float rParam1 = 1000.0f;
    float rParam2 = 10000.0f;
    uint32_t nParam3 = 3;
    uint32_t nParam4 = 1;
};
static_assert(sizeof(S3DRayTracingParameter) == 20, "ray-tracing parameter is 20 bytes");

// The shadow parameter record: 30 words (position at 0-2, direction at 4-6,
// second position at 8-10, axes at 12-14 and 16-18, values at 20 and 21).
constexpr uint32_t kS3DShadowParameterWords = 30;

// A shadow map kept by a render context.
struct S3DShadowMapEntry {
    uint32_t nKey = 0;  // the light's index by convention
    MGLImageObject* pImage = nullptr;
    MGLImageObject* pSecondImage = nullptr;
    uint32_t nParameter[kS3DShadowParameterWords] = {};
};

// Optional features of SetOptionalFeature and GetOptionalFeature.
enum : uint32_t {
    s3dFeatureSwitch = 0,          // 4 bytes (or 1 when reading)
    s3dFeatureEnvironmentMap = 1,  // S3DEnvironmentMap
    s3dFeatureOffsetBorder = 2,    // S3DOffsetBorder
    s3dFeatureCulling = 3,         // the argument word
    s3dFeatureDepthTest = 4,       // the argument word
    s3dFeatureRenderState = 5,     // S3DRenderState
};

// Flags bit that addresses the second environment map.
constexpr uint32_t kS3DSecondEnvironmentMap = 0x100;

// Environment map (optional feature 1); holds a pointer, so its size is the
// native one.
struct S3DEnvironmentMap {
    MGLImageObject* pImage = nullptr;
    uint32_t nFlags = 0;
    S3DFloatMatrix matrix = {};
};

// Offset border (optional feature 2, 12 bytes).
struct S3DOffsetBorder {
    uint32_t rgbColor = 0;
    float rCoefficient1 = 0.0f;
    float rCoefficient2 = 1.0f;
};
static_assert(sizeof(S3DOffsetBorder) == 12);

// Validity bits of the render-state block.
enum : uint32_t {
    s3dStateShadingFlag = 1,
    s3dStateCustomShader = 2,
    s3dStateOffsetBorder = 4,
    s3dStateCulling = 8,
    s3dStateDepthTest = 16,
    s3dStateAll = 31,
};

// Render-state block (optional feature 5); holds a pointer, so its size is
// the native one and the size checks use sizeof.
struct S3DRenderState {
    uint32_t nMask = s3dStateAll;
    uint32_t nZero = 0;
    uint64_t nShadingFlag = 0x402;
    SSystem::SObject* pCustomShader = nullptr;
    uint32_t rgbBorderColor = 0;
    float rBorderCoefficient1 = 0.0f;
    float rBorderCoefficient2 = 1.0f;
    uint32_t nCulling = 0;
    uint32_t nDepthTest = 0;
};

// Rendering capacity (128 bytes, zero-filled by the implementation first).
struct S3DRenderingCapacity {
    uint64_t nFlags = 0;
    uint32_t nWord[30] = {};
};
static_assert(sizeof(S3DRenderingCapacity) == 128, "capacity record is 128 bytes");

// Arrays handed out by AllocatePrimitiveBuffer.
struct S3DPrimitiveArraySet {
    S3DFloatVector4* pPositions = nullptr;
    S3DFloatVector4* pNormals = nullptr;
    float* pTexCoords = nullptr;
    S3DColorTransform* pColors = nullptr;
    uint32_t* pIndices = nullptr;
};

// Sizes of the shader parameter value types 0 to 8.
inline constexpr uint32_t kS3DShaderParameterSize[9] = {4, 4, 8, 12, 16, 16, 36, 64, 4};

struct S3DRenderStateRecord;

// One mesh of an instanced draw: the arguments of AddIndexedPrimitiveList,
// the render state record it is drawn with (null: the standard shading),
// and whether it is drawn (a mesh left out by the draw's material mask
// still sends its state).
struct S3DPrimitiveListEntry {
    S3DMaterial* pMaterial = nullptr;
    uint32_t nPrimitiveFlags = 0;
    uint32_t nKind = 0;
    uint32_t nIndices = 0;
    uint32_t nVertices = 0;
    const S3DFloatVector4* pPositions = nullptr;
    const S3DFloatVector4* pNormals = nullptr;
    const float* pTexCoords = nullptr;
    const S3DColorTransform* pColors = nullptr;
    const uint32_t* pIndices = nullptr;
    const S3DRenderStateRecord* pState = nullptr;
    bool bDrawn = true;
};

// A geometry sink.
class QGX_EXPORT S3DRenderBufferInterface : public SSystem::SObject {
    VSL_DECLARE_DYNAMIC(S3DRenderBufferInterface)
public:
    S3DRenderBufferInterface() = default;
    ~S3DRenderBufferInterface() override = default;

    virtual void SetShadingFlag(uint64_t nFlag) = 0;
    virtual uint64_t GetShadingFlag() = 0;
    // pShader null: the standard shading.
    virtual int SetCustomShader(SSystem::SObject* pShader) = 0;
    virtual SSystem::SObject* GetCustomShader() = 0;
    // Composes the given transformation with the current one (see
    // s3dComposeTransformation).
    virtual int AddMatrixTransformation(const double* pMatrix, const double* pOffset,
                                        const S3DColorTransform* pColor,
                                        uint32_t nTransparency) = 0;
    // Replaces the current transformation (transparency capped at 256; a null
    // colour transform keeps the current one).
    virtual int SetMatrixTransformation(const double* pMatrix, const double* pOffset,
                                        const S3DColorTransform* pColor,
                                        uint32_t nTransparency) = 0;
    // Identity, zero offset, (0xFFFFFF, 0) and 0 with an empty stack.
    virtual int GetMatrixTransformation(double* pMatrix, double* pOffset, S3DColorTransform* pColor,
                                        uint32_t* pTransparency) = 0;
    virtual int PushTransformation() = 0;
    // 1 when the stack is empty.
    virtual int PopTransformation() = 0;
    virtual int ResetTransformation() = 0;
    // The bytes taken are nCount x the size of nType (types 0 to 8); 1 when
    // the sink keeps no shader parameters.
    virtual int SetShaderParameter(const char16_t* pszName, uint32_t nType, const void* pValues,
                                   uint32_t nCount) = 0;
    virtual int ClearShaderParameters() = 0;
    virtual void SetOffsetBorderColor(uint32_t rgbColor) = 0;
    virtual void SetOffsetBorderCoefficient(float r1, float r2) = 0;
    // 0; 3 for a wrong size; -1 (contexts) or 1 (buffers) for a feature not kept.
    virtual int SetOptionalFeature(uint32_t nFeature, uint32_t nArgument, const void* pRecord,
                                   size_t nSize) = 0;
    virtual int GetOptionalFeature(uint32_t nFeature, uint32_t nArgument, void* pRecord,
                                   size_t nSize) = 0;
    virtual int AddIndexedTriangleList(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags,
                                       uint32_t nTriangles, uint32_t nVertices,
                                       const S3DFloatVector4* pPositions,
                                       const S3DFloatVector4* pNormals, const float* pTexCoords,
                                       const S3DColorTransform* pColors,
                                       const uint32_t* pIndices) = 0;
    virtual int AddTriangleStrip(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags,
                                 uint32_t nTriangles, const S3DFloatVector4* pPositions,
                                 const S3DFloatVector4* pNormals, const float* pTexCoords,
                                 const S3DColorTransform* pColors) = 0;
    virtual int AddIndexedPrimitiveList(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags,
                                        uint32_t nKind, uint32_t nIndices, uint32_t nVertices,
                                        const S3DFloatVector4* pPositions,
                                        const S3DFloatVector4* pNormals, const float* pTexCoords,
                                        const S3DColorTransform* pColors,
                                        const uint32_t* pIndices) = 0;
    // nMeshes negative: all meshes from nFirstMesh on.
    virtual int AddVertexBuffer(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags,
                                S3DVertexBufferInterface* pBuffer, uint32_t nFirstMesh,
                                int32_t nMeshes, uint32_t nInstances,
                                const float* pInstanceMatrices,
                                const S3DColorTransform* pInstanceColors) = 0;
    virtual int Flush() = 0;
    // Takes ownership; the object is deleted when the sink clears or dies.
    virtual void AttachObject(SSystem::SObject* pObject) = 0;
    // Primitive lists drawn once per instance in one call (a render buffer's
    // instanced draw of plain meshes). The instance matrices are 16 floats
    // row by row (translation in the fourth column), colours optional.
    // Sinks that keep the default get the render buffer's own expansion: for
    // every instance whose w (element 15) is finite and not zero,
    // PushTransformation, AddMatrixTransformation (the 3 x 3 part and the
    // translation divided by w, the instance's colour, 255 minus its alpha
    // as transparency, none without colours), the sink's render state read,
    // PushTransformation, then entry by entry the state when it differs
    // from the previous entry's (none: SetCustomShader(null); otherwise
    // SetOptionalFeature of the block unless it equals the last one sent or
    // read, ClearShaderParameters and the parameters) and the list when it
    // is drawn, then PopTransformation twice. The last non-zero result of
    // the calls; 3 without matrices.
    virtual int AddInstancedPrimitiveLists(const S3DPrimitiveListEntry* pLists, uint32_t nLists,
                                           uint32_t nInstances, const float* pInstanceMatrices,
                                           const S3DColorTransform* pInstanceColors);
};

// Per-mesh variant data of a vertex buffer.
class QGX_EXPORT S3DVertexVariantBuffer : public SSystem::SObject {
    VSL_DECLARE_DYNAMIC(S3DVertexVariantBuffer)
public:
    S3DVertexVariantBuffer() = default;
    ~S3DVertexVariantBuffer() override = default;

    virtual int SetBoneMatrix(uint32_t nMesh, uint32_t nBones, const S3DFloatMatrix* pMatrices,
                              const float* pOffsets) = 0;
    // nMax 0 asks for the count only.
    virtual uint32_t GetBoneMatrix(uint32_t nMesh, uint32_t nMax, S3DFloatMatrix* pMatrices,
                                   float* pOffsets) = 0;
    virtual int SetMorphingApplication(uint32_t nMesh, const uint32_t* pTargets,
                                       const float* pWeights, uint32_t nCount) = 0;
    virtual int GetMorphingApplication(uint32_t nMesh, uint32_t* pTarget, float* pWeight,
                                       uint32_t nPosition) = 0;
    // nEnd negative: to the last mesh.
    virtual int EnableToRenderMesh(uint32_t nFirst, int32_t nEnd, bool bEnable) = 0;
    virtual bool IsEnabledToRenderMesh(uint32_t nMesh) = 0;
    virtual int SetMeshMaterial(uint32_t nMesh, S3DMaterial* pMaterial) = 0;
    virtual S3DMaterial* GetMeshMaterial(uint32_t nMesh) = 0;
};

class S3DRenderContextInterface;

// A stored vertex buffer.
class QGX_EXPORT S3DVertexBufferInterface : public S3DRenderBufferInterface,
                                            public S3DVertexVariantBuffer {
    VSL_DECLARE_DYNAMIC(S3DVertexBufferInterface)
public:
    S3DVertexBufferInterface() = default;
    ~S3DVertexBufferInterface() override = default;

    virtual uint32_t GetUserObject() = 0;
    virtual void SetUserObject(uint32_t nOptions) = 0;
    virtual S3DMaterial* GetDefaultMaterial() = 0;
    virtual void SetDefaultMaterial(S3DMaterial* pMaterial) = 0;
    virtual int AllocatePrimitiveBuffer(S3DPrimitiveArraySet* pArrays, uint32_t nKind,
                                        uint32_t nIndices, uint32_t nVertices) = 0;
    virtual int CommitPrimitiveBuffer(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags,
                                      uint32_t nKind, const S3DPrimitiveArraySet* pArrays,
                                      uint32_t nIndices, uint32_t nVertices) = 0;
    virtual int ReleasePrimitiveBuffer(const S3DPrimitiveArraySet* pArrays) = 0;
    virtual uint32_t GetMeshCount() = 0;
    virtual int GetMeshInfoAt(S3DMeshInfo* pInfo, uint32_t nMesh, uint32_t nCopyVertices) = 0;
    virtual int UpdateIndexedTriangleList(uint32_t nMesh, uint32_t nReserved, uint32_t nTriangles,
                                          uint32_t nVertices, const S3DFloatVector4* pPositions,
                                          const S3DFloatVector4* pNormals, const float* pTexCoords,
                                          const S3DColorTransform* pColors,
                                          const uint32_t* pIndices) = 0;
    virtual int UpdateTriangleStrip(uint32_t nMesh, uint32_t nReserved, uint32_t nTriangles,
                                    const S3DFloatVector4* pPositions,
                                    const S3DFloatVector4* pNormals, const float* pTexCoords,
                                    const S3DColorTransform* pColors) = 0;
    virtual int UpdateIndexedPrimitiveList(uint32_t nMesh, uint32_t nReserved, uint32_t nIndices,
                                           uint32_t nVertices, const S3DFloatVector4* pPositions,
                                           const S3DFloatVector4* pNormals, const float* pTexCoords,
                                           const S3DColorTransform* pColors,
                                           const uint32_t* pIndices) = 0;
    virtual int UpdateSubIndexedTriangleList(uint32_t nMesh, uint32_t nSubList, uint32_t nReserved,
                                             uint32_t nTriangles, const uint32_t* pIndices) = 0;
    virtual int SetSubMeshDensity(uint32_t nMesh, float rDensity, const void* pDensityData) = 0;
    virtual int SetBoneWeightMap(uint32_t nMesh, uint32_t nArrays,
                                 const float* const* pWeightArrays) = 0;
    virtual int SetBoneWeightArrays(uint32_t nMesh, uint32_t nBones, uint32_t nArrays,
                                    const uint32_t* const* pArrays) = 0;
    virtual int AllocateMorphing(uint32_t nMesh, uint32_t nTargets) = 0;
    virtual int SetMorphingTargetMesh(uint32_t nMesh, uint32_t nTarget, uint32_t nVertices,
                                      const S3DFloatVector4* pPositions,
                                      const S3DFloatVector4* pNormals, const float* pTexCoords,
                                      const S3DColorTransform* pColors) = 0;
    virtual int SetMorphingTargetWeight(uint32_t nMesh, uint32_t nTarget, uint32_t nValues,
                                        const float* pValues) = 0;
    // Owned by the caller.
    virtual S3DVertexVariantBuffer* CreateVariantBuffer() = 0;
    virtual int ApplyVariantBuffer(S3DVertexVariantBuffer* pVariant, uint32_t nFirst,
                                   int32_t nEnd) = 0;
    virtual S3DRenderVariantBuffer* CreateRenderVariantBuffer() = 0;
    // Meshes whose material flags meet nMaterialMask are skipped; nEnd below
    // nFirst: to the last mesh. 3 without a target.
    virtual int RenderBufferTo(S3DRenderBufferInterface* pTarget, uint64_t nMaterialMask,
                               uint32_t nFirst, int32_t nEnd, uint32_t nInstances,
                               const float* pInstanceMatrices,
                               const S3DColorTransform* pInstanceColors) = 0;
    virtual bool IsInView(S3DRenderContextInterface* pContext, float rScale, float rMargin) = 0;
    virtual void ClearBuffer() = 0;
    virtual uint32_t SetBufferUnitSize(uint32_t nBytes) = 0;
    virtual double GetCircumscribedSphere(float* pCenter) = 0;
    virtual bool GetBoundingBox(float* pMin, float* pMax) = 0;
    virtual uint32_t GetTotalPrimitiveCount() = 0;
    virtual uint32_t GetTotalVertexCount() = 0;
    virtual int SetInstanceOption(uint32_t nValue) = 0;
    virtual bool GetInstanceOption() = 0;
    virtual uint32_t GetInstanceCount() = 0;
    virtual uint32_t GetInstances(uint32_t* pNumbers, float* pMatrices, S3DColorTransform* pColors,
                                  uint32_t nFirst, uint32_t nCount) = 0;
    virtual int ClearInstances() = 0;
    virtual int AddInstance(uint32_t nNumber, const float* pMatrix,
                            const S3DColorTransform& color) = 0;
    virtual S3DVertexBufferInterface* GetRenderBuffer() = 0;
};

// A render context: a 2D paint context and a geometry sink with the scene
// parameters. On every render context the sink's PushTransformation,
// PopTransformation, ResetTransformation and Flush are the paint context's,
// so 2D and 3D share one stack.
class QGX_EXPORT S3DRenderContextInterface : public MGLPaintContextInterface,
                                             public S3DRenderBufferInterface {
    VSL_DECLARE_DYNAMIC(S3DRenderContextInterface)
public:
    S3DRenderContextInterface() = default;
    ~S3DRenderContextInterface() override = default;

    // The shared operations, once for both bases.
    int PushTransformation() override = 0;
    int PopTransformation() override = 0;
    int ResetTransformation() override = 0;
    int Flush() override = 0;

    virtual int SetTargetImageArray(MGLImageObject* const* pImages, uint32_t nCount) = 0;
    virtual MGLImageObject* const* GetTargetImageArray(uint32_t* pCount) = 0;
    virtual int SetProjectionScreen(const S3DProjectionScreen& screen, double rZoom,
                                    double rDivisor) = 0;
    virtual int GetProjectionScreen(S3DProjectionScreen* pScreen, double* pZoom,
                                    double* pDivisor) = 0;
    // 4x4 floats row by row; true.
    virtual bool GetPerspectiveMatrix(float* pMatrix) = 0;
    // nView 0 or 1, above 1 both.
    virtual void SetPerspectiveMatrix(uint32_t nView, const float* pMatrix, bool bEnable) = 0;
    virtual void EnablePerspectiveMatrix(bool bEnable) = 0;
    virtual void SetCamera(const double* pMatrix, const double* pPosition) = 0;
    virtual void GetCamera(double* pMatrix, double* pPosition) = 0;
    // False only when the sphere (in the current model space) lies wholly
    // outside the view.
    virtual bool IsSphereInView(const double* pCenter, double rRadius) = 0;
    // True when the point projects; false behind the eye or beyond the limit.
    virtual bool ProjectPoint(double* pScreen, const double* pPoint, double rLimit) = 0;
    virtual void SetParallax(double rSeparation, double rConvergence, double rCenterShift) = 0;
    virtual double GetParallax() = 0;
    virtual void SetZClipRange(double rNear, double rFar) = 0;
    virtual void SetLightEntries(const S3DLightEntry* pEntries, uint32_t nCount) = 0;
    // A null image removes every entry with the key.
    virtual int SetShadowMap(uint32_t nKey, MGLImageObject* pImage, const uint32_t* pParameter,
                             MGLImageObject* pSecondImage) = 0;
    virtual void SetFog(uint32_t rgbColor, double rStart, double rEnd) = 0;
    virtual void EnableFog(bool bEnable) = 0;
    virtual void SetRayTracingParameter(const S3DRayTracingParameter& param) = 0;
    virtual void SetEnvironmentMappingImage(MGLImageObject* pImage, uint32_t nFlags) = 0;
    virtual void SetEnvironmentMappingMatrix(const S3DFloatMatrix& matrix) = 0;
    virtual void GetRenderingCapacity(S3DRenderingCapacity* pCapacity) = 0;
    virtual int32_t CurrentParallaxView() = 0;
    virtual int SelectParallaxView(int32_t nView) = 0;
    virtual int SetRenderingBufferSize(uint32_t nVertices) = 0;
    virtual int Begin3DRenderer(uint64_t nFlags) = 0;
    virtual int End3DRenderer(uint64_t nFlags) = 0;
    virtual SSystem::SObject* GetRenderDevice(uint32_t nFlags, uint32_t nReserved) = 0;
    virtual int SetRenderDevice(SSystem::SObject* pDevice, uint32_t nReserved1,
                                uint32_t nReserved2) = 0;

protected:
    // The shared algorithms over the context's own state, read through
    // GetViewPort, GetProjectionScreen, GetCamera and GetMatrixTransformation.
    bool SphereInViewOfState(const double* pCenter, double rRadius);
    bool ProjectPointOfState(double* pScreen, const double* pPoint, double rLimit);
    // The view state as those operations read it.
    struct S3DViewState ViewStateOfContext();
};

// The current transformation (M, T, C, t) composed with a given one (M', T',
// C', t'): M x M', T + M x T', C' applied before C, transparencies combined
// (t' of 257 or more counts as 256).
QGX_EXPORT void s3dComposeTransformation(double* pMatrix, double* pOffset,
                                         S3DColorTransform* pColor, uint32_t* pTransparency,
                                         const double* pGivenMatrix, const double* pGivenOffset,
                                         const S3DColorTransform* pGivenColor,
                                         uint32_t nGivenTransparency);

// The view state the visibility and projection algorithms read.
struct S3DViewState {
    MGLRect viewport = {0, 0, 0, 0};
    S3DProjectionScreen screen;
    double rZoom = 1.0;
    double rDivisor = 1.0;
    double camera[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    double cameraPosition[3] = {0, 0, 0};
    double model[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    double modelOffset[3] = {0, 0, 0};
};

// The sphere visibility test prepared for one view state: the centre goes to
// view space as (C x M) c + (C x T - P); each of the five planes through the
// eye (behind the eye, top, bottom, left, right; parallel projection: the
// projected box against the viewport) rejects a sphere whose centre lies
// further out than the radius, the distance measured in model space (through
// the inverse of C x M). When C x M cannot be inverted every sphere is kept.
//
// The planes depend on the viewport and projection alone: a culler prepared
// with an earlier one of the same viewport and projection takes its planes
// over. The model-space lengths (and the inverse they need) are computed on
// the first sphere whose centre lies outside a plane.
class QGX_EXPORT S3DSphereCuller {
public:
    explicit S3DSphereCuller(const S3DViewState& state);
    S3DSphereCuller(const S3DViewState& state, const S3DSphereCuller& previous);
    // The state the test was prepared for, field by field.
    const S3DViewState& GetState() const { return m_state; }
    static bool SameState(const S3DViewState& a, const S3DViewState& b);
    bool IsInView(const double* pCenter, double rRadius) const {
        const double* m = m_matrix;
        const double* c = pCenter;
        const double v[3] = {m[0] * c[0] + m[1] * c[1] + m[2] * c[2] + m_offset[0],
                             m[3] * c[0] + m[4] * c[1] + m[5] * c[2] + m_offset[1],
                             m[6] * c[0] + m[7] * c[1] + m[8] * c[2] + m_offset[2]};
        if (m_bParallel) {
            const double px = v[0] * m_screen[2] + m_screen[0];
            const double py = v[1] * m_screen[3] + m_screen[1];
            const double rx = rRadius * m_screen[2];
            const double ry = rRadius * m_screen[3];
            return !(px + rx < m_box[0] || px - rx > m_box[2] || py + ry < m_box[1] ||
                     py - ry > m_box[3]);
        }
        if (!m_bInvertible) {
            return true;  // no model-space distance: keep the sphere
        }
        for (int p = 0; p < 5; ++p) {
            const double* n = m_plane[p];
            const double k = n[0] * v[0] + n[1] * v[1] + n[2] * v[2];
            // The normal scaled by k, taken back to model space, is longer
            // than the radius.
            if (k > 0.0) {
                if (!m_bScales) {
                    ComputeScales();
                }
                if (k * m_scale[p] > rRadius) {
                    return false;
                }
            }
        }
        return true;
    }

private:
    void PrepareModel();
    void PreparePlanes();
    // m_scale through the inverse of C x M (const: a sphere test asks for
    // it the first time a plane needs it).
    void ComputeScales() const;
    static bool SameProjection(const S3DViewState& a, const S3DViewState& b);

    S3DViewState m_state;
    double m_matrix[9];  // C x M
    double m_offset[3];  // C x T - P
    double m_plane[5][3];
    mutable double m_scale[5];  // model-space length of each unit normal
    mutable bool m_bScales = false;
    bool m_bParallel;
    bool m_bInvertible;
    double m_box[4];     // parallel: viewport left, top, right, bottom
    double m_screen[4];  // parallel: cx, cy, zoom / divisor, zoom
};

// False only when the sphere lies wholly outside the view; true as well when
// camera x model cannot be inverted.
QGX_EXPORT bool s3dIsSphereInView(const S3DViewState& state, const double* pCenter, double rRadius);
// The screen point of a model-space point; false behind the eye (view z 0 or
// less) or beyond the limit in perspective.
QGX_EXPORT bool s3dProjectPoint(const S3DViewState& state, double* pScreen, const double* pPoint,
                                double rLimit);
// The perspective matrix computed from the viewport, the projection screen
// and the z clip range (4x4 floats row by row). A zero viewport width or
// height or 2 far - near = 0 gives zero rows instead of infinities.
QGX_EXPORT void s3dComputePerspectiveMatrix(float* pMatrix, const MGLRect& viewport,
                                            const S3DProjectionScreen& screen, double rNear,
                                            double rFar);

// The vertex buffer operations that follow from the interface's others, for
// the classes that implement it: the circumscribed sphere grown by the scale
// and margin tested against the context's view (false without a context),
// and the primitive and vertex counts summed over the meshes.
QGX_EXPORT bool s3dIsVertexBufferInView(S3DVertexBufferInterface* pBuffer,
                                        S3DRenderContextInterface* pContext, float rScale,
                                        float rMargin);
QGX_EXPORT uint32_t s3dTotalPrimitiveCount(S3DVertexBufferInterface* pBuffer);
QGX_EXPORT uint32_t s3dTotalVertexCount(S3DVertexBufferInterface* pBuffer);

}  // namespace MirelGL
