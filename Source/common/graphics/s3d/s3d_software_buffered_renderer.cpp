/*
 * Queues 3D geometry and target clears through S3DRenderBufferedContext and later replays them
 * into m_inner, the renderer that draws. Flat painting skips the queue and goes to m_inner at
 * once, so m_bPending records that queued work must be replayed first to keep the drawing order.
 * Most settings are stored twice, in the base classes for this object's own use and in m_inner for
 * drawing. Flush, Finish and DetachTargetImage replay the queue, and the target must still be
 * attached when they do.
 */
#include "common/graphics/s3d/s3d_software_buffered_renderer.h"

VSL_IMPLEMENT_DYNAMIC(MirelGL::S3DSoftwareBufferedRenderer, "MirelGL::S3DSoftwareBufferedRenderer",
                      MirelGL::S3DRenderBufferedContext)

namespace MirelGL {

// The caller gets a new object; no reference to it is kept here.
S3DRenderContextInterface* s3dMakeSoftwareBufferedRenderer() {
    return new S3DSoftwareBufferedRenderer();
}

S3DSoftwareBufferedRenderer::S3DSoftwareBufferedRenderer() = default;

S3DSoftwareBufferedRenderer::~S3DSoftwareBufferedRenderer() = default;

void S3DSoftwareBufferedRenderer::ReplayFrames() {
    // The queue is cleared after the replay, so that the same frames are not drawn again by the
    // next Flush or Finish. With an idle queue nothing is done.
    if (!IsQueueIdle()) {
        RenderFramesTo(&m_inner);
        ClearFrames();
    }
}

void S3DSoftwareBufferedRenderer::PrepareInnerPaint() {
    // A clear or geometry queued earlier has to reach the target before this paint, or it would
    // later be drawn over it. Flush also resets m_bPending, so a run of paints replays once.
    if (m_bPending) {
        Flush();
    }
    MGLAffine affine;
    // A non-zero result means no affine was obtained; a default one takes its place.
    if (S3DRenderParameterContext::CurrentAffine(&affine) != 0) {
        affine = MGLAffine();
    }
    // The current transformation and transparency are handed over right before each immediate
    // paint, since they are held by this object and not by m_inner.
    m_inner.SetTransformation(affine, CurrentTransparency());
}

// ---- paint context ----

int S3DSoftwareBufferedRenderer::AttachTargetImage(MGLImageObject* pTarget,
                                                   MGLImageObject* pZBuffer,
                                                   const MGLRect* pViewPort) {
    // Both levels are given the target, whatever the inner result is; the caller sees the inner
    // one.
    const int nResult = m_inner.AttachTargetImage(pTarget, pZBuffer, pViewPort);
    S3DRenderParameterContext::AttachTargetImage(pTarget, pZBuffer, pViewPort);
    return nResult;
}

int S3DSoftwareBufferedRenderer::DetachTargetImage() {
    // The order matters: queued frames are drawn and m_inner finishes while the target is still
    // attached, and the detaching follows. After this nothing is marked as pending for the next
    // target.
    m_bPending = false;
    ReplayFrames();
    m_inner.Finish();
    S3DRenderParameterContext::DetachTargetImage();
    return m_inner.DetachTargetImage();
}

void S3DSoftwareBufferedRenderer::SetPaintFlags(uint64_t nFlags) {
    // Stored here and in m_inner, because immediate paints are carried out by m_inner with its own
    // flags.
    S3DRenderParameterContext::SetPaintFlags(nFlags);
    m_inner.SetPaintFlags(nFlags);
}

int S3DSoftwareBufferedRenderer::FillClearTarget(uint32_t argbColor, uint64_t nClearFlags) {
    // The clear is queued, not carried out. Without the mark a following FillRectangle would be
    // painted first and then wiped out when the clear is replayed.
    m_bPending = true;
    return S3DRenderBufferedContext::FillClearTarget(argbColor, nClearFlags);
}

int S3DSoftwareBufferedRenderer::FillRectangle(int32_t x, int32_t y, int32_t nWidth,
                                               int32_t nHeight, uint32_t argbColor, double z,
                                               uint32_t nFlags) {
    // The pattern for all flat drawing here: replay what is pending, bring m_inner's
    // transformation up to date, then let it draw and return its result.
    PrepareInnerPaint();
    return m_inner.FillRectangle(x, y, nWidth, nHeight, argbColor, z, nFlags);
}

int S3DSoftwareBufferedRenderer::FillPolygon(const MGLVector2D* pVertices, uint32_t nCount,
                                             uint32_t argbColor, double z, uint32_t nFlags) {
    PrepareInnerPaint();
    return m_inner.FillPolygon(pVertices, nCount, argbColor, z, nFlags);
}

int S3DSoftwareBufferedRenderer::DrawImage(const MGLPaintParam& param, MGLImageObject* pSource,
                                           const MGLRect* pClip) {
    PrepareInnerPaint();
    return m_inner.DrawImage(param, pSource, pClip);
}

int S3DSoftwareBufferedRenderer::DrawMesh(const MGLVector2D* pDstMesh, const MGLVector2D* pSrcMesh,
                                          uint32_t widthMesh, uint32_t heightMesh,
                                          const MGLPaintParam& param, MGLImageObject* pSource,
                                          const MGLRect* pClip) {
    PrepareInnerPaint();
    return m_inner.DrawMesh(pDstMesh, pSrcMesh, widthMesh, heightMesh, param, pSource, pClip);
}

int S3DSoftwareBufferedRenderer::Flush() {
    // The recording, if there is one, is flushed before the replay, so that anything this puts
    // into the queue is drawn by the same call.
    if (m_pRecording != nullptr) {
        m_pRecording->Flush();
    }
    m_bPending = false;
    ReplayFrames();
    return m_inner.Flush();
}

int S3DSoftwareBufferedRenderer::Finish() {
    // Replays what is queued before m_inner finishes, so the finish covers that work too.
    m_bPending = false;
    ReplayFrames();
    return m_inner.Finish();
}

// ---- render context ----

int S3DSoftwareBufferedRenderer::SetProjectionScreen(const S3DProjectionScreen& screen,
                                                     double rZoom, double rDivisor) {
    // The qualified call goes straight to the parameter context's version. m_inner receives the
    // new projection at once rather than at the next replay, and its result is the one returned.
    S3DRenderParameterContext::SetProjectionScreen(screen, rZoom, rDivisor);
    return m_inner.SetProjectionScreen(screen, rZoom, rDivisor);
}

void S3DSoftwareBufferedRenderer::SetCamera(const double* pMatrix, const double* pPosition) {
    // Here the buffered context's version is called, so the queueing level learns of the camera
    // too, before m_inner gets the same matrix and position.
    S3DRenderBufferedContext::SetCamera(pMatrix, pPosition);
    m_inner.SetCamera(pMatrix, pPosition);
}

void S3DSoftwareBufferedRenderer::SetParallax(double rSeparation, double rConvergence,
                                              double rCenterShift) {
    S3DRenderParameterContext::SetParallax(rSeparation, rConvergence, rCenterShift);
    m_inner.SetParallax(rSeparation, rConvergence, rCenterShift);
}

void S3DSoftwareBufferedRenderer::SetZClipRange(double rNear, double rFar) {
    S3DRenderParameterContext::SetZClipRange(rNear, rFar);
    m_inner.SetZClipRange(rNear, rFar);
}

void S3DSoftwareBufferedRenderer::SetLightEntries(const S3DLightEntry* pEntries, uint32_t nCount) {
    // Light entries go to m_inner alone; this method keeps no copy, and a change does not set
    // m_bPending.
    m_inner.SetLightEntries(pEntries, nCount);
}

int S3DSoftwareBufferedRenderer::SetShadowMap(uint32_t nKey, MGLImageObject* pImage,
                                              const uint32_t* pParameter,
                                              MGLImageObject* pSecondImage) {
    return m_inner.SetShadowMap(nKey, pImage, pParameter, pSecondImage);
}

void S3DSoftwareBufferedRenderer::SetFog(uint32_t rgbColor, double rStart, double rEnd) {
    // Fog colour and range are stored at both levels; EnableFog switches the fog separately, also
    // at both.
    S3DRenderParameterContext::SetFog(rgbColor, rStart, rEnd);
    m_inner.SetFog(rgbColor, rStart, rEnd);
}

void S3DSoftwareBufferedRenderer::EnableFog(bool bEnable) {
    S3DRenderParameterContext::EnableFog(bEnable);
    m_inner.EnableFog(bEnable);
}

void S3DSoftwareBufferedRenderer::SetRayTracingParameter(const S3DRayTracingParameter& param) {
    S3DRenderParameterContext::SetRayTracingParameter(param);
    m_inner.SetRayTracingParameter(param);
}

void S3DSoftwareBufferedRenderer::SetEnvironmentMappingImage(MGLImageObject* pImage,
                                                             uint32_t nFlags) {
    S3DRenderParameterContext::SetEnvironmentMappingImage(pImage, nFlags);
    m_inner.SetEnvironmentMappingImage(pImage, nFlags);
}

void S3DSoftwareBufferedRenderer::SetEnvironmentMappingMatrix(const S3DFloatMatrix& matrix) {
    S3DRenderParameterContext::SetEnvironmentMappingMatrix(matrix);
    m_inner.SetEnvironmentMappingMatrix(matrix);
}

void S3DSoftwareBufferedRenderer::GetRenderingCapacity(S3DRenderingCapacity* pCapacity) {
    if (pCapacity == nullptr) {
        return;
    }
    // m_inner fills the record first; the two lowest flag bits are then added to its flags, so a
    // later overwrite by m_inner would lose them.
    m_inner.GetRenderingCapacity(pCapacity);
    pCapacity->nFlags |= 3;
}

int S3DSoftwareBufferedRenderer::SetRenderingBufferSize(uint32_t nVertices) {
    // The size goes to the queueing level and to m_inner, whose result is returned.
    S3DRenderBufferedContext::SetRenderingBufferSize(nVertices);
    return m_inner.SetRenderingBufferSize(nVertices);
}

int S3DSoftwareBufferedRenderer::Begin3DRenderer(uint64_t nFlags) {
    // Forwarded without touching the queue. Neither this nor End3DRenderer replays anything, so
    // geometry added between them waits for a flush, a finish, a detach or a flat paint.
    return m_inner.Begin3DRenderer(nFlags);
}

int S3DSoftwareBufferedRenderer::End3DRenderer(uint64_t nFlags) {
    return m_inner.End3DRenderer(nFlags);
}

SSystem::SObject* S3DSoftwareBufferedRenderer::GetRenderDevice(uint32_t nFlags,
                                                               uint32_t nReserved) {
    // The device is m_inner's own, as this object does no drawing itself.
    return m_inner.GetRenderDevice(nFlags, nReserved);
}

// ---- geometry sink ----

void S3DSoftwareBufferedRenderer::SetShadingFlag(uint64_t nFlag) {
    // Given to the buffered context, which takes in the geometry, and to m_inner, which draws it.
    S3DRenderBufferedContext::SetShadingFlag(nFlag);
    m_inner.SetShadingFlag(nFlag);
}

void S3DSoftwareBufferedRenderer::SetOffsetBorderColor(uint32_t rgbColor) {
    S3DRenderBufferedContext::SetOffsetBorderColor(rgbColor);
    m_inner.SetOffsetBorderColor(rgbColor);
}

void S3DSoftwareBufferedRenderer::SetOffsetBorderCoefficient(float r1, float r2) {
    S3DRenderBufferedContext::SetOffsetBorderCoefficient(r1, r2);
    m_inner.SetOffsetBorderCoefficient(r1, r2);
}

int S3DSoftwareBufferedRenderer::AddIndexedTriangleList(
    S3DMaterial* pMaterial, uint32_t nPrimitiveFlags, uint32_t nTriangles, uint32_t nVertices,
    const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals, const float* pTexCoords,
    const S3DColorTransform* pColors, const uint32_t* pIndices) {
    // Marked before queueing, so that the next flat paint replays this geometry first. The four
    // Add methods share this pattern; their result comes from the queueing, not from drawing.
    m_bPending = true;
    return S3DRenderBufferedContext::AddIndexedTriangleList(pMaterial, nPrimitiveFlags, nTriangles,
                                                            nVertices, pPositions, pNormals,
                                                            pTexCoords, pColors, pIndices);
}

int S3DSoftwareBufferedRenderer::AddTriangleStrip(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags,
                                                  uint32_t nTriangles,
                                                  const S3DFloatVector4* pPositions,
                                                  const S3DFloatVector4* pNormals,
                                                  const float* pTexCoords,
                                                  const S3DColorTransform* pColors) {
    m_bPending = true;
    return S3DRenderBufferedContext::AddTriangleStrip(pMaterial, nPrimitiveFlags, nTriangles,
                                                      pPositions, pNormals, pTexCoords, pColors);
}

int S3DSoftwareBufferedRenderer::AddIndexedPrimitiveList(
    S3DMaterial* pMaterial, uint32_t nPrimitiveFlags, uint32_t nKind, uint32_t nIndices,
    uint32_t nVertices, const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals,
    const float* pTexCoords, const S3DColorTransform* pColors, const uint32_t* pIndices) {
    m_bPending = true;
    return S3DRenderBufferedContext::AddIndexedPrimitiveList(
        pMaterial, nPrimitiveFlags, nKind, nIndices, nVertices, pPositions, pNormals, pTexCoords,
        pColors, pIndices);
}

int S3DSoftwareBufferedRenderer::AddVertexBuffer(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags,
                                                 S3DVertexBufferInterface* pBuffer,
                                                 uint32_t nFirstMesh, int32_t nMeshes,
                                                 uint32_t nInstances,
                                                 const float* pInstanceMatrices,
                                                 const S3DColorTransform* pInstanceColors) {
    // Covers the whole range of meshes and instances with one mark; the buffer goes through the
    // queue like plain geometry.
    m_bPending = true;
    return S3DRenderBufferedContext::AddVertexBuffer(pMaterial, nPrimitiveFlags, pBuffer,
                                                     nFirstMesh, nMeshes, nInstances,
                                                     pInstanceMatrices, pInstanceColors);
}

// ---- vector drawing ----

int S3DSoftwareBufferedRenderer::DrawPoints(const MGLVector2D* pPoints, uint32_t nCount,
                                            uint32_t argbColor, double z, uint32_t nFlags) {
    // Points and thin lines are flat drawing as well and take the immediate path, after any queued
    // geometry.
    PrepareInnerPaint();
    return m_inner.DrawPoints(pPoints, nCount, argbColor, z, nFlags);
}

int S3DSoftwareBufferedRenderer::DrawThinLines(const MGLVector2D* pLines, uint32_t nLines,
                                               uint32_t argbColor, double z, uint32_t nFlags) {
    PrepareInnerPaint();
    return m_inner.DrawThinLines(pLines, nLines, argbColor, z, nFlags);
}

int S3DSoftwareBufferedRenderer::SetSolidFill() {
    // The fill style must be set in m_inner too, since it carries out the immediate paints. The
    // same holds for both gradients below.
    S3DRenderBufferedContext::SetSolidFill();
    return m_inner.SetSolidFill();
}

int S3DSoftwareBufferedRenderer::SetLinearGradient(float x0, float y0, float x1, float y1,
                                                   const uint32_t* pColors, uint32_t nCount) {
    // Both levels get the same colour array and count; the result returned is m_inner's.
    S3DRenderBufferedContext::SetLinearGradient(x0, y0, x1, y1, pColors, nCount);
    return m_inner.SetLinearGradient(x0, y0, x1, y1, pColors, nCount);
}

int S3DSoftwareBufferedRenderer::SetConicGradient(float xCenter, float yCenter, float radStart,
                                                  const uint32_t* pColors, uint32_t nCount) {
    S3DRenderBufferedContext::SetConicGradient(xCenter, yCenter, radStart, pColors, nCount);
    return m_inner.SetConicGradient(xCenter, yCenter, radStart, pColors, nCount);
}

}  // namespace MirelGL
