// The software render context: a render parameter context and a 2D paint
// buffer at once. 2D painting goes to the paint buffer; every triangle list
// becomes a draw command, transformed into view space and lit at once, and
// rasterised by the calling thread with the help of pooled worker threads.
//
// Batches and bands: the triangles of the current command are set up in
// batches (up to 262,144 triangles at once), by every drawing thread in
// parallel, 64 triangles a claim, each triangle into a 64-byte record of its
// own with its lines in the setting-up thread's pool, and into the bit map
// of every band of target lines it reaches. Once the whole batch is set up,
// each band is claimed by one thread, which draws in it every triangle of
// its bit map in triangle order, each line through one routine chosen for
// the command. The next batch is set up only when every band of the current
// one is drawn. So a pixel is only ever written by one thread at a time, in
// triangle order: pictures are the same bits whatever the number of
// threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/image/paint/mgl_paint_buffer.h"
#include "common/graphics/s3d/s3d_render_parameter_context.h"
#include "common/graphics/s3d/s3d_rendering_shader.h"
#include "common/graphics/s3d/s3d_software_rasterizer.h"
#include "common/system/s_synchronism.h"
#include "common/system/s_stack_buffer.h"

namespace MirelGL {

class QGX_EXPORT S3DSoftwareRenderer : public S3DRenderParameterContext, public MGLPaintBuffer {
    VSL_DECLARE_DYNAMIC(S3DSoftwareRenderer)
public:
    S3DSoftwareRenderer();
    ~S3DSoftwareRenderer() override;
    S3DSoftwareRenderer(const S3DSoftwareRenderer&) = delete;
    S3DSoftwareRenderer& operator=(const S3DSoftwareRenderer&) = delete;

    // Paint context.
    MGLImageObject* GetTargetImage() override;
    MGLImageObject* GetTargetZBuffer() override;
    int GetViewPort(MGLRect* pViewPort) override;
    int AttachTargetImage(MGLImageObject* pTarget, MGLImageObject* pZBuffer,
                          const MGLRect* pViewPort) override;
    int DetachTargetImage() override;
    int AddTransformation(const MGLAffine& a, uint32_t nTransparency) override;
    int SetTransformation(const MGLAffine& a, uint32_t nTransparency) override;
    int CurrentAffine(MGLAffine* pAffine) override;
    uint32_t CurrentTransparency() override;
    int PushTransformation() override;
    int PopTransformation() override;
    int ResetTransformation() override;
    void SetPaintFlags(uint64_t nFlags) override;
    uint64_t GetPaintFlags() override;
    int FillClearTarget(uint32_t argbColor, uint64_t nClearFlags) override;
    int FillRectangle(int32_t x, int32_t y, int32_t nWidth, int32_t nHeight, uint32_t argbColor,
                      double z, uint32_t nFlags) override;
    int FillPolygon(const MGLVector2D* pVertices, uint32_t nCount, uint32_t argbColor, double z,
                    uint32_t nFlags) override;
    int DrawImage(const MGLPaintParam& param, MGLImageObject* pSource,
                  const MGLRect* pClip) override;
    int DrawMesh(const MGLVector2D* pDstMesh, const MGLVector2D* pSrcMesh, uint32_t widthMesh,
                 uint32_t heightMesh, const MGLPaintParam& param, MGLImageObject* pSource,
                 const MGLRect* pClip) override;
    int Flush() override;
    // Draws what is queued, waits for the workers, then frees every command.
    int Finish() override;

    // Render context.
    void SetCamera(const double* pMatrix, const double* pPosition) override;
    void SetLightEntries(const S3DLightEntry* pEntries, uint32_t nCount) override;
    void SetFog(uint32_t rgbColor, double rStart, double rEnd) override;
    void EnableFog(bool bEnable) override;
    void GetRenderingCapacity(S3DRenderingCapacity* pCapacity) override;
    // The arena's block size becomes 56 n rounded up to 16 bytes, at least
    // 256 and at most 64 MiB.
    int SetRenderingBufferSize(uint32_t nVertices) override;
    int Begin3DRenderer(uint64_t nFlags) override;
    int End3DRenderer(uint64_t nFlags) override;
    SSystem::SObject* GetRenderDevice(uint32_t nFlags, uint32_t nReserved) override;

    // Geometry sink. A null material draws with stock material 5. Results:
    // 0 queued (a command whose pipeline cannot be chosen is still dropped
    // when it is drawn), 3 null positions or indices or an index at or above
    // the vertex count, 1 nothing to draw (no triangles or vertices), arrays
    // too large, or (AddIndexedPrimitiveList) a kind other than a triangle
    // list.
    int AddIndexedTriangleList(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags,
                               uint32_t nTriangles, uint32_t nVertices,
                               const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals,
                               const float* pTexCoords, const S3DColorTransform* pColors,
                               const uint32_t* pIndices) override;
    int AddTriangleStrip(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags, uint32_t nTriangles,
                         const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals,
                         const float* pTexCoords, const S3DColorTransform* pColors) override;
    int AddIndexedPrimitiveList(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags, uint32_t nKind,
                                uint32_t nIndices, uint32_t nVertices,
                                const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals,
                                const float* pTexCoords, const S3DColorTransform* pColors,
                                const uint32_t* pIndices) override;
    // Draws the buffer's meshes nFirstMesh up to nMeshes (the end, as a
    // render buffer replays its references; negative: to the last) through
    // RenderBufferTo; 3 without a buffer.
    int AddVertexBuffer(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags,
                        S3DVertexBufferInterface* pBuffer, uint32_t nFirstMesh, int32_t nMeshes,
                        uint32_t nInstances, const float* pInstanceMatrices,
                        const S3DColorTransform* pInstanceColors) override;

    // The number of worker records (the calling thread's included) used
    // from the next attach on: 0 (the default) means one per logical
    // processor.
    void SetWorkerLimit(uint32_t nLimit) { m_nWorkerLimit = nLimit; }
    uint32_t GetRenderingBufferBlock() const { return m_arena.GetBlockSize(); }
    // The most triangles set up in one batch: 1 to 262,144 (the default),
    // taken from the next command on (for tests).
    void SetBatchLimit(uint32_t nLimit) {
        m_nBatchLimit = std::clamp<uint32_t>(nLimit, 1, kBatchTriangles);
    }
    S3DRenderingShader& GetShader() { return m_shader; }
    // Commands and triangles drawn since construction (for tests).
    uint64_t GetDrawnCommandCount() const { return m_nDrawnCommands; }
    // Lines drawn by pooled workers (not by the enqueuing threads) since
    // construction (for tests).
    uint64_t GetWorkerLineCount() const { return m_nWorkerLines.load(std::memory_order_relaxed); }

private:
    struct DrawCommand;
    struct WorkerRecord;
    // Few batches keep the threads from meeting often: a thread that waits
    // for the others at the end of a set-up or of a batch may have to wait
    // for a whole time slice of the machine when they were preempted.
    static constexpr uint32_t kBatchTriangles = 262144;
    // Triangles set up per claim: one word of every band's bit map, so
    // that each word is written by one thread.
    static constexpr uint32_t kBatchSetUpChunk = 64;
    // Pauses a waiting thread spins through before it sleeps.
    static constexpr uint32_t kSpinBeforeSleep = 2000;
    // How many triangles ahead a band's drawing fetches each step.
    static constexpr size_t kBandPrefetch = 4;

    void* ArenaAllocate(uint64_t nBytes);
    void ArenaReset();
    void UnlockTexture();
    void DescribeTexture(MGLImageObject* pImage, const uint8_t* pPixels,
                         const MGLImageBufferInfo& info);
    void ReleaseTextureCopy();
    void StopWorkers();
    void RebuildLights();
    bool TakeCommand();
    void PrepareBatch();
    void FinishBatch();
    bool SetUpTriangle(WorkerRecord& worker, S3DRasterTriangle& triangle, uint32_t nTriangle);
    bool RunBatch(WorkerRecord& worker, uint32_t nGeneration, uint32_t nCount, uint32_t nBands,
                  const S3DRasterTarget& target);
    void Dispatch();
    void DrawLoop(WorkerRecord& worker);
    void StartWorkers();
    static void WorkerEntry(void* pArgument);
    void WorkerLoop(WorkerRecord& worker);
    S3DRasterTarget RasterTarget() const;

    S3DRenderingShader m_shader;
    SSystem::SCriticalSection m_csQueue;
    SSystem::SSignalEvent m_eventWork;
    // The command arena: blocks of the rendering buffer size (larger
    // requests get a block of their own), rewound all at once.
    SSystem::SStackBuffer m_arena{4096};
    SSystem::SArray<S3DLightEntry> m_arrayViewLights;

    DrawCommand* m_pQueueHead = nullptr;
    DrawCommand* m_pQueueTail = nullptr;
    uint32_t m_nQueued = 0;
    DrawCommand* m_pCurrent = nullptr;
    uint32_t m_nCursor = 0;
    // The current batch: its triangles, the command's index of its first
    // triangle, its size and generation (all changed under the queue lock,
    // while no thread works on the batch), the projection and clip of its
    // set-up, its bands, and for each band a bit map of the triangles that
    // have rows in it (one bit a triangle, in triangle order). The lines
    // of each triangle are kept in the pool of the worker record that set
    // it up.
    std::unique_ptr<S3DRasterTriangle[]> m_pBatchTriangles;
    std::vector<uint64_t> m_bandBits;
    uint32_t m_nBatchWords = 0;
    S3DRasterSpanContext m_spanContext;
    S3DRasterSpanFunction m_pfnSpan = nullptr;
    uint32_t m_nBatchLimit = kBatchTriangles;
    uint32_t m_nBatchCapacity = 0;
    uint32_t m_nBatchFirst = 0;
    uint32_t m_nBatchCount = 0;
    uint32_t m_nBatchGeneration = 0;
    S3DRasterProjection m_batchProjection;
    MGLPaintClip m_batchClip = {0, 0, -1, -1};
    int32_t m_nBandHeight = 1;
    uint32_t m_nBandCount = 0;
    // Claims: the generation in the high 32 bits, the next index in the
    // low ones; the count of triangles set up (tagged the same way), the
    // count of bands drawn, and the number of batches ended (raised under
    // the queue lock as each batch ends). Threads that wait for the set-up
    // or for the end of a batch spin a little, then sleep on these words.
    std::atomic<uint64_t> m_nSetUpClaim{0};
    std::atomic<uint64_t> m_nSetUpDone{0};
    std::atomic<uint64_t> m_nBandClaim{0};
    std::atomic<uint32_t> m_nBandDone{0};
    std::atomic<uint32_t> m_nBatchEnds{0};
    S3DRasterPipeline m_pipeline;
    uint64_t m_nCommandFlags = 0;
    MGLImageObject* m_pLockedTexture = nullptr;
    S3DRasterTexture m_texture;
    // The 32-bit copy of a locked texture of another format, or null.
    MGLImageBuffer* m_pTextureCopy = nullptr;

    std::vector<std::unique_ptr<WorkerRecord>> m_workers;
    uint32_t m_nWorkerLimit = 0;
    std::atomic<bool> m_bStop{false};
    // Set while a thread runs the dispatcher with record 0.
    std::atomic<bool> m_bDispatching{false};
    std::atomic<int32_t> m_nRunningWorkers{0};
    SSystem::SSignalEvent m_eventIdle;
    bool m_b3DBegun = false;
    uint64_t m_nDrawnCommands = 0;
    std::atomic<uint64_t> m_nWorkerLines{0};
};

}  // namespace MirelGL
