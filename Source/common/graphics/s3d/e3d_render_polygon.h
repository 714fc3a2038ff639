// The multi-threaded software polygon renderer behind the standard render
// context. A frame is: AddPrimitive for each primitive command record, then
// SortPrimitives, Draw and ResetFrame. Preparing, projecting, sorting and
// rasterising happen inside software render engines; Draw splits the target
// among the render threads, each owning a private engine, stack heap and
// message queue. Thread 0 is always the calling thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "common/base/vsl_heap.h"
#include "common/base/vsl_object.h"
#include "common/kernels/render/vsl_render_engine.h"
#include "common/kernels/render/vsl_render_light.h"
#include "platform/core/qgx_export.h"
#include "platform/thread/critical_section.h"
#include "platform/thread/waitable.h"

namespace MirelGL {

// A polygon model as the renderer reads it: source and destination vertex
// and normal arrays (16 bytes an entry) and its primitive records, whose
// second word points at a surface record whose first word holds the surface
// flags. The lock guards the destination arrays while a model is
// transformed and its primitives are added.
struct E3DPolygonModel {
    Platform::CriticalSection lock;
    uint32_t nVertices = 0;
    const VSLPoint4* pSourceVertices = nullptr;
    VSLPoint4* pVertices = nullptr;
    uint32_t nNormals = 0;
    const VSLPoint4* pSourceNormals = nullptr;
    VSLPoint4* pNormals = nullptr;
    uint32_t nPrimitives = 0;
    const void* const* ppPrimitives = nullptr;
};

// A node of a tree of models: local and world transforms (rotation rows of
// doubles and floats), its models (not owned) and its children (owned).
class QGX_EXPORT E3DModelJoint : public VSLObject {
public:
    E3DModelJoint() = default;
    ~E3DModelJoint() override;
    E3DModelJoint(const E3DModelJoint&) = delete;
    E3DModelJoint& operator=(const E3DModelJoint&) = delete;

    // A new default joint.
    virtual E3DModelJoint* CreateJoint();
    // World transform = local transform.
    virtual void ResetToLocal();
    // World rotation = parent rotation x local rotation; world position =
    // parent rotation x local position + parent position.
    virtual void ComposeWithParent(const E3DModelJoint* pParent);
    // The model's vertices by the world rotation and position, its normals
    // by the rotation alone.
    virtual void TransformModel(E3DPolygonModel* pModel) const;

    // Takes ownership of the child.
    void AddChild(E3DModelJoint* pChild);
    void AddModel(E3DPolygonModel* pModel) { m_models.push_back(pModel); }
    void UpdateFloatCopies();

    E3DModelJoint* m_pParent = nullptr;
    double m_rotation[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    float m_rotationF[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    double m_position[3] = {0, 0, 0};
    float m_positionF[3] = {0, 0, 0};
    std::vector<E3DPolygonModel*> m_models;
    std::vector<E3DModelJoint*> m_children;
    double m_localRotation[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    double m_localPosition[3] = {0, 0, 0};
};

// The camera joint: looks from the view position along the view direction,
// turned by the roll angle (degrees).
class QGX_EXPORT E3DViewPointJoint : public E3DModelJoint {
public:
    void ResetToLocal() override;

    double m_viewDirection[3] = {0, 0, 1};
    double m_viewPosition[3] = {0, 0, 0};
    double m_targetPoint[3] = {0, 0, 1};
    double m_rRoll = 0.0;
};

class QGX_EXPORT E3DRenderPolygon : public VSLObject {
public:
    // Messages of the render threads.
    enum : uint32_t {
        kMessageDrawSlab = 0x401,      // wParam: thread index
        kMessageDrawBands = 0x402,     // draw bands while one can be claimed
        kMessageFinishBands = 0x403,   // finish bands while one can be claimed
        kMessageSharedRender = 0x404,  // lParam: thread 0's engine
        kMessageJobs = 0x405,          // the job loop
        kMessageRanges = 0x406,        // wParam: generation, lParam: count; claim ranges
    };
    // Items (vertices) a range of work shared with the render threads holds,
    // and the fewest items of work that is shared: a mesh's vertex copies
    // and lighting, or the caller's own (RunInRanges).
    static constexpr uint32_t kRangeItems = 2048;
    static constexpr uint32_t kSharedRangeItems = 8192;
    // List kinds: the draw list and the three ray-tracing lists.
    enum : uint32_t { kDrawList = 0, kTraceListA = 1, kTraceListB = 2, kTraceListC = 3 };
    // The most entries one list may hold; a growth beyond drops the primitive.
    static constexpr uint64_t kMaxListEntries = uint64_t(1) << 26;
    // The largest frame stack heap Attach accepts (bytes).
    static constexpr uint64_t kMaxStackHeapBytes = uint64_t(1) << 30;

    struct RenderThread {
        E3DRenderPolygon* pOwner = nullptr;
        uint32_t nIndex = 0;
        VSLRenderEngine* pEngine = nullptr;
        HVSLSTACKHEAP hStackHeap = nullptr;  // none for thread 0
        Platform::Handle hThread = nullptr;  // none for thread 0
        uint32_t nThreadId = 0;
        Platform::Handle hDone = nullptr;
        Platform::Handle hPass = nullptr;
        bool bLowPriority = false;  // runs at the lowest priority
    };

    E3DRenderPolygon();
    ~E3DRenderPolygon() override;
    E3DRenderPolygon(const E3DRenderPolygon&) = delete;
    E3DRenderPolygon& operator=(const E3DRenderPolygon&) = delete;

    // The first call creates the engine, heaps, lists and plans the render
    // threads (started by the first frame that gives them work); 3
    // without a target and clip or without a projection, else the engine's
    // attach result.
    virtual int Attach(VSLImageInfo* pTarget, const VSLIntRect* pClip, VSLImageInfo* pZ,
                       const VSLViewRecord* pProjection, uint32_t nStackHeapSize,
                       uint32_t nListCapacity, uint32_t nThreadMode);
    // Back to the constructed state.
    virtual void Release();
    // Ends a begun frame, then selects list set 0 or 1.
    virtual void SetBufferIndex(uint32_t nIndex);
    virtual int Begin(bool bUseJobThreads, uint32_t nFrameFlags);
    virtual int End();
    virtual int AddPrimitive(const void* pRecord, const uint32_t* pColorPair,
                             uint32_t nTransparency, uint32_t nReserved, const void* pExtra);
    virtual int SortPrimitives();
    // 0, or 1 without an engine or with an empty clip.
    virtual int Draw(VSLRenderEngine* pSource, bool bShare, int32_t nBandHeight);
    virtual int ResetFrame();
    virtual void DrawList(VSLRenderEngine* pEngine, uint32_t nThread);
    virtual void FinishList(VSLRenderEngine* pEngine, uint32_t nThread);
    // Renders the joint's models (and with bRecurse its children's) under
    // the joint's world transform; between Begin with job threads and End
    // the models are queued as jobs for the render threads.
    virtual int RenderJoint(E3DModelJoint* pJoint, const uint32_t* pColorPair,
                            uint32_t nTransparency, bool bRecurse, uint32_t nHideMask);

    // The camera: position, target point and roll angle (degrees).
    void SetViewPoint(double rRoll, const float* pPosition, const float* pTarget);
    E3DViewPointJoint& GetViewPointJoint() { return m_viewPoint; }
    // Jobs waiting in the queue.
    size_t GetQueuedJobCount();

    // Runs pfnBody over [0, nCount) in disjoint ranges: shared with the idle
    // render threads when the count is large and no jobs run, else at once
    // on the calling thread. The body must give the same result however the
    // items are split.
    void RunInRanges(uint32_t nCount, PFN_VSL_RANGE_BODY pfnBody, void* pContext);

    // Keeps private copies of the light records moved into view space and
    // hands them to the engine. A directional light with a shadow map gets a
    // private copy of its extension, moved likewise; one without loses the
    // shadow-map bit.
    void SetLights(uint32_t nCount, const VSLLightEntry* pLights);
    // The copies of the last SetLights.
    const VSLLightEntry* GetLights(uint32_t* pCount) const {
        *pCount = m_nLights;
        return m_pLights;
    }

    // Render threads of a thread mode on n processors: 1 for mode 1, 2 for
    // mode 2, n (at least 1) for any other.
    static uint32_t ThreadCountForMode(uint32_t nMode, uint32_t nProcessors);
    // Render thread i runs at the lowest priority when it is beyond the
    // processor count; the others keep the default priority.
    static bool IsLowPriorityThread(uint32_t nIndex, uint32_t nProcessors) {
        return nIndex >= std::max<uint32_t>(nProcessors, 1);
    }
    const RenderThread* GetThread(uint32_t nIndex) const {
        return nIndex < m_nThreads ? &m_pThreads[nIndex] : nullptr;
    }
    // Slabs of a w x h clip over nThreads threads: at least 4096 / w lines a
    // slab unit, at least one slab, at most one per thread; 0 for an empty
    // clip.
    static uint32_t SlabCount(int32_t nWidth, int32_t nHeight, uint32_t nThreads);

    VSLRenderEngine* GetEngine() const { return m_pEngine; }
    uint32_t GetThreadCount() const { return m_nThreads; }
    // Render threads running (with the calling thread as thread 0).
    uint32_t GetStartedThreadCount() const { return m_nThreadsStarted; }
    uint32_t GetThreadMode() const { return m_nThreadMode; }
    // The frame stack heap (made on first use); null without an engine.
    HVSLSTACKHEAP GetFrameStackHeap() { return FrameHeap(); }
    // Whether the frame stack heap or the list heap has been made yet.
    bool HasPrimitiveHeaps() const { return m_hFrameHeap != nullptr || m_hListHeap != nullptr; }
    uint32_t GetListCount(uint32_t nKind) const { return m_lists[m_nBufferIndex][nKind].nCount; }
    uint32_t GetBufferIndex() const { return m_nBufferIndex; }
    bool IsBegun() const { return m_bBegun; }
    // The line ranges the last Draw handed out (slabs or bands), inclusive.
    uint32_t GetLastDrawPieces() const { return m_nLastPieces; }
    // The first line of every slab of the last Draw by slabs, then the line
    // after the last slab.
    const std::vector<int32_t>& GetLastSlabLines() const { return m_slabLines; }
    // Slab edges that give every slab about the same share of the rows'
    // weights: pLines[0] = 0, pLines[nSlabs] = nRows, and each slab at least
    // nMinLines lines (nSlabs x nMinLines must not exceed nRows).
    static void SplitRowsByWeight(const uint64_t* pWeights, int32_t nRows, uint32_t nSlabs,
                                  int32_t nMinLines, int32_t* pLines);
    // Weight of a row against one mesh vertex projected into it (the work of
    // a vertex's share of a small polygon against a pixel's).
    static constexpr uint64_t kRowVertexWeight = 24;

    uint32_t m_nSortMode = 3;
    uint32_t m_rayTraceParameter[5] = {};

private:
    struct PrimitiveList {
        uint32_t nCount = 0;
        uint32_t nCapacity = 0;
        VSLPreparedPrimitive** ppEntries = nullptr;
    };

    struct ModelJob {
        float rotation[12];
        float position[3];
        E3DPolygonModel* pModel;
        const uint32_t* pColorPair;  // null or colorPair
        uint32_t nTransparency;
        uint32_t nHideMask;
        uint32_t colorPair[2];
    };

    bool Append(uint32_t nKind, VSLPreparedPrimitive* pPrimitive);
    void AddOn(VSLRenderEngine* e, HVSLSTACKHEAP hHeap, const void* pRecord,
               const uint32_t* pColorPair, uint32_t nTransparency, const void* pExtra,
               bool bColorStep);
    void AddModelPrimitives(VSLRenderEngine* e, HVSLSTACKHEAP hHeap, E3DPolygonModel* pModel,
                            const uint32_t* pColorPair, uint32_t nTransparency, uint32_t nHideMask);
    bool TakeJob(ModelJob* pJob);
    void RunJob(const ModelJob& job, VSLRenderEngine* e, HVSLSTACKHEAP hHeap);
    void JobLoop(RenderThread* pThread);
    bool RayTracingOn() const;
    void StartThreads(uint32_t nMode);
    // Starts the planned threads below nNeeded that are not running yet; on
    // a failure the thread count shrinks to the threads running.
    void EnsureThreads(uint32_t nNeeded);
    void StopThreads();
    void FreeHeaps();
    HVSLSTACKHEAP FrameHeap();
    bool ClaimBand(RenderThread* pThread);
    // The work of each line of the target (m_rowWeights) from where the
    // draw list's mesh vertices project; false when the list holds too few
    // mesh vertices to be worth it.
    bool MeasureRowWork(const VSLRenderEngine* pSource, int32_t nTop, int32_t nWidth,
                        int32_t nHeight);
    static void CountRowsBody(void* pContext, uint32_t nFirst, uint32_t nEnd);
    // Before a draw in several slabs or bands: the screen points of each
    // large mesh of the list made once for every drawing engine (the clone
    // pClone of the source must project as the source does); after it, the
    // meshes lose them again.
    void ProjectMeshesForPieces(const VSLRenderEngine* pSource, const VSLRenderEngine* pClone);
    void ForgetMeshProjections();
    // After ProjectMeshesForPieces, for a draw in nSlabs slabs whose engines
    // are cloned: each projected mesh of triangles gets its row masks (the
    // slabs that draw each polygon), and each slab engine its bit.
    void MaskMeshRowsForSlabs(uint32_t nSlabs);
    static void MaskRowsBody(void* pContext, uint32_t nFirst, uint32_t nEnd);
    static void ProjectMeshBody(void* pContext, uint32_t nFirst, uint32_t nEnd);
    bool SharesRanges(uint32_t nCount) const;
    static void RunRanges(void* pRunner, uint32_t nCount, PFN_VSL_RANGE_BODY pfnBody,
                          void* pContext);
    void RunClaimedRanges(uint32_t nGeneration, uint32_t nCount);
    static uint32_t ThreadBody(void* pArgument);
    void Post(RenderThread* pThread, uint32_t nMessage, uintptr_t wParam, intptr_t lParam);

    VSLRenderEngine* m_pEngine = nullptr;
    HVSLHEAP m_hListHeap = nullptr;
    HVSLSTACKHEAP m_hFrameHeap = nullptr;
    uint32_t m_nListCapacity = 0;  // entries of a list's first allocation
    uint32_t m_nStackHeapSize = 0;
    uint32_t m_nBufferIndex = 0;
    PrimitiveList m_lists[2][4];
    VSLImageInfo* m_pTarget = nullptr;
    VSLImageInfo* m_pZ = nullptr;
    VSLIntRect m_clip = {0, 0, -1, -1};
    uint32_t m_nThreadMode = 1;
    uint32_t m_nThreads = 0;  // planned (and not failed), thread 0 included
    uint32_t m_nThreadsStarted = 0;
    uint32_t m_nProcessors = 1;
    uint32_t m_nEngaged = 0;
    RenderThread* m_pThreads = nullptr;
    uint32_t m_nThreadsAllocated = 0;
    VSLLightEntry* m_pLights = nullptr;
    VSLShadowMapRecord* m_pLightExtensions = nullptr;  // one per light
    uint32_t m_nLightCapacity = 0;
    uint32_t m_nLights = 0;
    bool m_bBegun = false;
    bool m_bJobs = false;
    uint32_t m_nFrameFlags = 0;
    Platform::CriticalSection m_lock;
    // Band state.
    VSLRenderEngine* m_pBandSource = nullptr;
    VSLIntRect m_bandClip = {0, 0, -1, -1};
    int32_t m_nNextLine = 0;
    int32_t m_nBandHeight = 0;
    uint32_t m_nLastPieces = 0;
    std::vector<int32_t> m_slabLines;
    std::vector<uint64_t> m_rowWeights;
    std::vector<VSLPreparedPrimitive*> m_projectedMeshes;
    E3DViewPointJoint m_viewPoint;
    std::deque<ModelJob> m_jobs;
    Platform::Handle m_hJobsAvailable = nullptr;
    Platform::Handle m_hNoMoreJobs = nullptr;
    // The range work shared with the render threads (kMessageRanges): the
    // body, and a cursor holding the work's generation (high word) and its
    // next unclaimed item (low word). A thread that takes its message late
    // finds another generation and leaves; the caller waits for the items
    // done, not for the threads.
    PFN_VSL_RANGE_BODY m_pfnRangeBody = nullptr;
    void* m_pRangeContext = nullptr;
    uint32_t m_nRangeGeneration = 0;
    std::atomic<uint64_t> m_rangeCursor{0};
    std::atomic<uint32_t> m_nRangeItemsDone{0};
    std::mutex m_rangesMutex;
    std::condition_variable m_rangesFinished;
    uint32_t m_nRangesFinished = 0;  // the last generation whose items are all done
};

}  // namespace MirelGL
