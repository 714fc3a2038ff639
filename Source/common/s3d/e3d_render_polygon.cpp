/*
 * Collects the primitives of a 3D frame into lists and draws them in horizontal pieces of the
 * target, shared between the calling thread and workers that each own a render engine. Attach
 * creates the engine, heaps and threads on first use. AddPrimitive then prepares records on the
 * frame heap and files the pointers, SortPrimitives orders them, Draw hands pieces to the workers
 * by thread message and waits for their events, and ResetFrame empties lists and heap for the next
 * frame. Workers read the lists without a lock, so these must not change until Draw returns.
 */
#include "common/s3d/e3d_render_polygon.h"

#include <algorithm>
#include <cstring>

#include "common/kernels/vsl_processor.h"
#include "platform/core/cpu.h"
#include "platform/thread/message_queue.h"
#include "platform/thread/thread.h"

namespace MirelGL {

namespace {

// The renderer's private heap flags (a block heap of its own).
constexpr uint32_t kPolygonListHeapFlags = 2;

// Holds the lock for the life of the object, or does nothing when bTake is false, so one scope
// serves both cases. Copying is deleted because a second object would leave the lock twice.
class PolygonLockGuard {
public:
    PolygonLockGuard(Platform::CriticalSection& lock, bool bTake)
        : m_pLock(bTake ? &lock : nullptr) {
        if (m_pLock != nullptr) {
            m_pLock->Enter();
        }
    }
    ~PolygonLockGuard() {
        if (m_pLock != nullptr) {
            m_pLock->Leave();
        }
    }
    PolygonLockGuard(const PolygonLockGuard&) = delete;
    PolygonLockGuard& operator=(const PolygonLockGuard&) = delete;

private:
    Platform::CriticalSection* m_pLock;
};

void PolygonWait(Platform::Handle h) {
    if (h != nullptr) {
        Platform::WaitForSingleObject(h, Platform::kInfinite);
    }
}

}  // namespace

E3DRenderPolygon::E3DRenderPolygon() = default;

E3DRenderPolygon::~E3DRenderPolygon() {
    Release();
}

// The count includes the calling thread, which acts as thread 0, so mode 2 starts one worker.
// Modes other than 1 and 2 use the processor count: 8 gives 8, and 0 is raised to 1.
uint32_t E3DRenderPolygon::ThreadCountForMode(uint32_t nMode, uint32_t nProcessors) {
    if (nMode == 1) {
        return 1;
    }
    if (nMode == 2) {
        return 2;
    }
    return std::max<uint32_t>(nProcessors, 1);
}

uint32_t E3DRenderPolygon::SlabCount(int32_t nWidth, int32_t nHeight, uint32_t nThreads) {
    if (nWidth <= 0 || nHeight <= 0) {
        return 0;
    }
    // A slab gets roughly 4096 pixels or more, so small targets are not split needlessly. At 640 x
    // 480 this is 4096 / 640 = 6 lines and 480 / 6 = 80 slabs, then cut to the thread count; at
    // 640 x 10 it is one slab. Widths above 4096 would give 0 lines and a division by zero below,
    // hence the minimum of 1.
    const int32_t nLines = std::max<int32_t>(4096 / nWidth, 1);
    const uint32_t nSlabs = std::max<uint32_t>(uint32_t(nHeight / nLines), 1);
    return std::min(nSlabs, std::max<uint32_t>(nThreads, 1));
}

int E3DRenderPolygon::Attach(VSLImageInfo* pTarget, const VSLIntRect* pClip, VSLImageInfo* pZ,
                             const VSLViewRecord* pProjection, uint32_t nStackHeapSize,
                             uint32_t nListCapacity, uint32_t nThreadMode) {
    // Heap size, list capacity and thread mode take effect only when the engine is created here.
    // Later calls change just the target, clip, Z image and projection, until Release drops the
    // engine.
    if (m_pEngine == nullptr) {
        m_pEngine = vslCreateRenderEngine();
        if (m_pEngine == nullptr) {
            return 1;
        }
        FreeHeaps();
        const uint64_t nHeapBytes = std::min<uint64_t>(nStackHeapSize, kMaxStackHeapBytes);
        // Must be set before StartThreads, which gives each worker a stack heap of this size.
        m_nStackHeapSize = uint32_t(std::max<uint64_t>(nHeapBytes, 4096));
        m_hListHeap = vslHeapCreate(0x10000, 0x10000, kPolygonListHeapFlags, nullptr);
        m_hFrameHeap = vslStackHeapCreate(m_nStackHeapSize, m_nStackHeapSize, 0);
        const uint32_t nCapacity = uint32_t(std::min<uint64_t>(nListCapacity, kMaxListEntries));
        for (auto& set : m_lists) {
            for (PrimitiveList& list : set) {
                list.nCount = 0;
                list.nCapacity = 0;
                list.ppEntries = nullptr;
                if (m_hListHeap != nullptr && nCapacity != 0) {
                    list.ppEntries = static_cast<VSLPreparedPrimitive**>(vslHeapAllocate(
                        m_hListHeap, size_t(nCapacity) * sizeof(VSLPreparedPrimitive*), 0));
                    // A failed allocation is not an error here: the list stays at capacity 0 and
                    // Append allocates when the first entry arrives.
                    if (list.ppEntries != nullptr) {
                        list.nCapacity = nCapacity;
                    }
                }
            }
        }
        StartThreads(nThreadMode);
    }
    m_pTarget = pTarget;
    m_pZ = pZ;
    if (pClip != nullptr) {
        m_clip = *pClip;
    } else if (pTarget != nullptr) {
        // Clip edges are inclusive: a 640 x 480 target ends at right 639 and bottom 479.
        m_clip = {0, 0, pTarget->m_nWidth - 1, pTarget->m_nHeight - 1};
    } else {
        return 3;
    }
    if (pProjection == nullptr) {
        return 3;
    }
    return m_pEngine->ops.pfnAttachTarget(m_pEngine, pTarget, &m_clip, pZ, pProjection);
}

void E3DRenderPolygon::FreeHeaps() {
    // The list arrays lie in the list heap, so the records are cleared along with it and no
    // pointer outlives the memory.
    for (auto& set : m_lists) {
        for (PrimitiveList& list : set) {
            list = PrimitiveList();
        }
    }
    if (m_hListHeap != nullptr) {
        vslHeapDestroy(m_hListHeap);
        m_hListHeap = nullptr;
    }
    if (m_hFrameHeap != nullptr) {
        vslStackHeapDestroy(m_hFrameHeap);
        m_hFrameHeap = nullptr;
    }
}

// Workers are stopped before the heaps go, because they read the lists and the primitives stored
// there. Pointers are cleared once freed, so the destructor can run this again after an explicit
// call and find nothing left to free.
void E3DRenderPolygon::Release() {
    if (m_bBegun) {
        End();
    }
    StopThreads();
    m_nThreadMode = 1;
    FreeHeaps();
    if (m_pEngine != nullptr) {
        m_pEngine->ops.pfnDestroy(m_pEngine);
        m_pEngine = nullptr;
    }
    delete[] m_pLights;
    m_pLights = nullptr;
    m_nLightCapacity = 0;
    m_nLights = 0;
}

void E3DRenderPolygon::StartThreads(uint32_t nMode) {
    m_nProcessors = uint32_t(std::max(Platform::LogicalProcessorCount(), 1));
    StopThreads();
    m_nThreadMode = nMode;
    const uint32_t nCount = ThreadCountForMode(nMode, m_nProcessors);
    m_pThreads = new (std::nothrow) RenderThread[nCount];
    if (m_pThreads == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < nCount; ++i) {
        RenderThread& t = m_pThreads[i];
        t.pOwner = this;
        t.nIndex = i;
        t.pEngine = vslCreateRenderEngine();
        t.hDone = Platform::CreateEvent(true, false);
        t.hPass = Platform::CreateEvent(true, false);
        // Record 0 stands for the calling thread: it has an engine and events, but no thread and
        // no stack heap.
        if (i == 0) {
            m_nThreads = 1;
            continue;
        }
        t.hStackHeap = vslStackHeapCreate(m_nStackHeapSize, m_nStackHeapSize, 0);
        // A failure ends the loop but keeps the workers already started; m_nThreads counts only
        // usable ones, so Draw carries on with fewer.
        if (t.pEngine == nullptr || t.hDone == nullptr || t.hPass == nullptr) {
            break;
        }
        t.hThread = Platform::CreateThread(ThreadBody, &t, &t.nThreadId);
        if (t.hThread == nullptr) {
            break;
        }
        // The thread signals once when its queue is ready.
        PolygonWait(t.hDone);
        m_nThreads = i + 1;
    }
    // Records past the last started thread are cleaned up with the others.
    m_nThreadsAllocated = nCount;
}

void E3DRenderPolygon::StopThreads() {
    if (m_pThreads == nullptr) {
        m_nThreads = 0;
        return;
    }
    // Walks the allocated records rather than m_nThreads, since a start that broke off can leave
    // an engine or event in a record without a thread. The wait for the thread comes before its
    // heap, engine and events are destroyed, because it may still be drawing with them.
    for (uint32_t i = m_nThreadsAllocated; i-- > 0;) {
        RenderThread& t = m_pThreads[i];
        if (t.hThread != nullptr) {
            Platform::PostThreadMessage(t.nThreadId, Platform::kMessageQuit, 0, 0);
            PolygonWait(t.hThread);
            Platform::CloseHandle(t.hThread);
        }
        if (t.hStackHeap != nullptr) {
            vslStackHeapDestroy(t.hStackHeap);
        }
        if (t.pEngine != nullptr) {
            t.pEngine->ops.pfnDestroy(t.pEngine);
        }
        if (t.hDone != nullptr) {
            Platform::CloseHandle(t.hDone);
        }
        if (t.hPass != nullptr) {
            Platform::CloseHandle(t.hPass);
        }
    }
    delete[] m_pThreads;
    m_pThreads = nullptr;
    m_nThreads = 0;
    m_nThreadsAllocated = 0;
}

uint32_t E3DRenderPolygon::ThreadBody(void* pArgument) {
    auto* t = static_cast<RenderThread*>(pArgument);
    E3DRenderPolygon* self = t->pOwner;
    vslInitializeTaskFPU();
    // A message posted to a thread that has no queue yet is lost, so the queue must exist before
    // hDone lets StartThreads go on.
    Platform::EnsureMessageQueue();
    Platform::SetEvent(t->hDone);
    Platform::ThreadMessage msg;
    while (Platform::GetMessage(&msg, nullptr, 0, 0) > 0 && msg.message != Platform::kMessageQuit) {
        switch (msg.message) {
            case kMessageDrawSlab:
                self->DrawList(t->pEngine, t->nIndex);
                Platform::SetEvent(t->hPass);
                self->FinishList(t->pEngine, t->nIndex);
                // Set last: Draw returns on this event, and its caller may then reset the frame
                // that the worker was reading.
                Platform::SetEvent(t->hDone);
                break;
            case kMessageDrawBands:
                // Claiming until nothing is left lets a worker with cheap bands take on more of
                // them, which fixed slabs cannot do.
                while (self->ClaimBand(t)) {
                    self->DrawList(t->pEngine, t->nIndex);
                }
                Platform::SetEvent(t->hPass);
                Platform::SetEvent(t->hDone);
                break;
            case kMessageFinishBands:
                while (self->ClaimBand(t)) {
                    self->FinishList(t->pEngine, t->nIndex);
                }
                Platform::SetEvent(t->hDone);
                break;
            default:
                // Shared rendering and jobs run on the calling thread; a stray
                // request is answered so that no waiter hangs.
                Platform::SetEvent(t->hPass);
                Platform::SetEvent(t->hDone);
                break;
        }
    }
    Platform::EndMessageQueue();
    return 0;
}

void E3DRenderPolygon::Post(RenderThread* pThread, uint32_t nMessage, uintptr_t wParam,
                            intptr_t lParam) {
    Platform::PostThreadMessage(pThread->nThreadId, nMessage, wParam, lParam);
}

void E3DRenderPolygon::SetBufferIndex(uint32_t nIndex) {
    if (m_bBegun) {
        End();
    }
    // Only the lowest bit counts: 2 selects buffer 0 and 3 selects buffer 1.
    m_nBufferIndex = nIndex & 1;
}

int E3DRenderPolygon::Begin(bool bUseJobThreads, uint32_t nFrameFlags) {
    // A second Begin before End is ignored and the first call's frame flags stay in force.
    if (m_bBegun) {
        return 0;
    }
    m_nFrameFlags = nFrameFlags;
    m_nEngaged = 0;
    // Jobs are run by the calling thread as they are queued.
    m_bJobs = false;
    static_cast<void>(bUseJobThreads);
    m_bBegun = true;
    return 0;
}

int E3DRenderPolygon::End() {
    if (!m_bBegun) {
        return 0;
    }
    m_nEngaged = 0;
    m_bBegun = false;
    m_bJobs = false;
    m_nFrameFlags = 0;
    return 0;
}

bool E3DRenderPolygon::Append(uint32_t nKind, VSLPreparedPrimitive* pPrimitive) {
    // No lock is taken while m_bJobs is false, so calls must then come from one thread at a time.
    PolygonLockGuard guard(m_lock, m_bJobs);
    PrimitiveList& list = m_lists[m_nBufferIndex][nKind];
    // An empty list grows to 16, then 16 + 8 + 16 = 40, then 40 + 20 + 16 = 76. If growth fails,
    // the list's pointer, count and capacity stay unchanged and the new entry is not added.
    if (list.nCount == list.nCapacity) {
        // Grow by half plus 16, in 64 bits and under the cap.
        const uint64_t nGrown = uint64_t(list.nCapacity) + uint64_t(list.nCapacity) / 2 + 16;
        if (m_hListHeap == nullptr || nGrown > kMaxListEntries) {
            return false;
        }
        void* p =
            list.ppEntries == nullptr
                ? vslHeapAllocate(m_hListHeap, size_t(nGrown) * sizeof(void*), 0)
                : vslHeapReallocate(m_hListHeap, list.ppEntries, size_t(nGrown) * sizeof(void*), 0);
        if (p == nullptr) {
            return false;
        }
        list.ppEntries = static_cast<VSLPreparedPrimitive**>(p);
        list.nCapacity = uint32_t(nGrown);
    }
    list.ppEntries[list.nCount++] = pPrimitive;
    return true;
}

// Both conditions are needed: a nonzero first parameter and at least one of the three ray flags
// set on the engine.
bool E3DRenderPolygon::RayTracingOn() const {
    return m_pEngine != nullptr && m_rayTraceParameter[0] != 0 &&
           (m_pEngine->ops.pfnGetRenderFlags(m_pEngine) &
            (VSL_RENDER_RAY_SHADOWING | VSL_RENDER_RAY_REFLECTING | VSL_RENDER_RAY_REFRACTING)) !=
               0;
}

// The result is 0 on every path, including those where the primitive is dropped.
int E3DRenderPolygon::AddPrimitive(const void* pRecord, const uint32_t* pColorPair,
                                   uint32_t nTransparency, uint32_t nReserved, const void* pExtra) {
    static_cast<void>(nReserved);
    if (m_pEngine == nullptr || m_hFrameHeap == nullptr || pRecord == nullptr) {
        return 0;
    }
    VSLRenderEngine* e = m_pEngine;
    const bool bTrace = RayTracingOn();
    uint32_t nClass = 0;
    VSLPreparedPrimitive* p =
        bTrace ? e->ops.pfnPrepareRayTracePrimitive(e, m_hFrameHeap, pRecord, &nClass)
               : e->ops.pfnPreparePrimitive(e, m_hFrameHeap, pRecord);
    if (p == nullptr) {
        return 0;
    }
    // The extra data holds 8 bytes per vertex, so a triangle copies 24. An array is allocated only
    // if the primitive came without one, and being on the frame heap it lasts until ResetFrame.
    if (pExtra != nullptr && p->nVertexCount != 0) {
        const size_t nBytes = size_t(p->nVertexCount) * 8;
        if (p->pColors == nullptr) {
            p->pColors = static_cast<VSLVertexColor*>(vslStackHeapAllocate(m_hFrameHeap, nBytes));
        }
        if (p->pColors == nullptr) {
            return 0;
        }
        std::memcpy(p->pColors, pExtra, nBytes);
    }
    // The trace lists take the pointer as prepared, before shading can replace it. Each class bit
    // excludes the primitive from one group: class 0 enters A and one of B or C, 2 only B or C, 4
    // only A, and 6 none.
    if (bTrace) {
        if ((nClass & 2) == 0) {
            Append(kTraceListA, p);
        }
        if ((nClass & 4) == 0) {
            Append((p->nFlags & 0x8000000) != 0 ? kTraceListC : kTraceListB, p);
        }
    }
    // A null result here, or a nonzero one from the color effect, keeps the primitive out of the
    // draw list, but trace entries made above remain.
    p = e->ops.pfnShadePrimitive(e, m_hFrameHeap, p);
    if (p == nullptr) {
        return 0;
    }
    if (e->ops.pfnApplyColorEffect(e, p, pColorPair, nTransparency) != 0) {
        return 0;
    }
    Append(kDrawList, p);
    return 0;
}

int E3DRenderPolygon::SortPrimitives() {
    if (m_bBegun) {
        End();
    }
    if (m_pEngine == nullptr) {
        return 0;
    }
    VSLRenderEngine* e = m_pEngine;
    // The view point is the origin looking along +z: the identity.
    static const float kPolygonViewMatrix[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    static const float kPolygonViewOffset[3] = {0, 0, 0};
    e->ops.pfnSetModelTransform(e, kPolygonViewMatrix, kPolygonViewOffset, nullptr);
    PrimitiveList* lists = m_lists[m_nBufferIndex];
    const int nResult = e->ops.pfnSortPrimitives(e, lists[kDrawList].ppEntries,
                                                 lists[kDrawList].nCount, m_nSortMode);
    // Only the parameter is tested, not the ray flags, so a frame without trace primitives passes
    // three empty lists.
    if (m_rayTraceParameter[0] != 0) {
        e->ops.pfnBuildRayTraceScene(e, m_hFrameHeap, lists[kTraceListA].nCount,
                                     lists[kTraceListA].ppEntries, lists[kTraceListB].nCount,
                                     lists[kTraceListB].ppEntries, lists[kTraceListC].nCount,
                                     lists[kTraceListC].ppEntries);
    }
    return nResult;
}

// Every engine walks the whole list in the same order; the rectangle given to pfnCloneState is
// what assigns it a part of the target. Entries whose set-up returns nonzero are skipped.
void E3DRenderPolygon::DrawList(VSLRenderEngine* e, uint32_t nThread) {
    static_cast<void>(nThread);
    const PrimitiveList& list = m_lists[m_nBufferIndex][kDrawList];
    for (uint32_t i = 0; i < list.nCount; ++i) {
        const VSLPreparedPrimitive* p = list.ppEntries[i];
        if (p != nullptr && e->ops.pfnSetUpPrimitiveDraw(e, p) == 0) {
            e->ops.pfnRunPrimitiveDraw(e);
        }
    }
}

void E3DRenderPolygon::FinishList(VSLRenderEngine*, uint32_t) {}

bool E3DRenderPolygon::ClaimBand(RenderThread* pThread) {
    VSLIntRect band;
    {
        // The lock makes reading and advancing m_nNextLine one step, so no two threads get the
        // same lines.
        PolygonLockGuard guard(m_lock, true);
        if (m_nNextLine > m_bandClip.bottom) {
            return false;
        }
        band = {m_bandClip.left, m_nNextLine, m_bandClip.right,
                std::min(m_nNextLine + m_nBandHeight - 1, m_bandClip.bottom)};
        m_nNextLine = band.bottom + 1;
        ++m_nLastPieces;
    }
    // Done outside the lock so that threads can clone at the same time; the source engine must
    // therefore stay unchanged while bands are being drawn.
    pThread->pEngine->ops.pfnCloneState(pThread->pEngine, m_pBandSource, &band);
    return true;
}

int E3DRenderPolygon::Draw(VSLRenderEngine* pSource, bool bShare, int32_t nBandHeight) {
    VSLRenderEngine* src = pSource != nullptr ? pSource : m_pEngine;
    m_nLastPieces = 0;
    if (src == nullptr) {
        return 1;
    }
    if (m_nThreads <= 1 || bShare) {
        // One thread, and shared (ray-traced) rendering, draw on the calling
        // thread through the source engine.
        if (bShare) {
            src->ops.pfnSetTraceRegion(src, nullptr);
            src->ops.pfnTraceRegion(src, nullptr);
        } else {
            DrawList(src, 0);
        }
        m_nLastPieces = 1;
        return 0;
    }
    VSLTargetRecord target{};
    src->engine2D.ops.pfnGetTarget(&src->engine2D, &target);
    const int32_t w = target.right - target.left + 1;
    const int32_t h = target.bottom - target.top + 1;
    if (w <= 0 || h <= 0) {
        return 1;
    }
    const uint32_t nSlabs = SlabCount(w, h, m_nThreads);
    m_pThreads[0].nThreadId = 0;
    // Bands are used only when they are lower than a slab: 480 lines in 8 slabs are 60 each, so a
    // band height of 32 selects bands and 64 keeps slabs.
    if (nBandHeight > 0 && h / int32_t(nSlabs) > nBandHeight) {
        // All band state is written before the first post, because a worker may start claiming as
        // soon as its message arrives.
        m_pBandSource = src;
        m_bandClip = {target.left, target.top, target.right, target.bottom};
        m_nBandHeight = nBandHeight;
        m_nNextLine = target.top;
        m_nEngaged = m_nThreads;
        for (uint32_t i = 0; i < m_nThreads; ++i) {
            Platform::ResetEvent(m_pThreads[i].hPass);
        }
        for (uint32_t i = 1; i < m_nThreads; ++i) {
            // Reset before posting; otherwise the wait below could return on the signal of an
            // earlier draw, or the worker's new signal could be wiped out.
            Platform::ResetEvent(m_pThreads[i].hDone);
            Post(&m_pThreads[i], kMessageDrawBands, 0, 0);
        }
        // The calling thread claims bands too, using record 0's engine, and then waits for the
        // others.
        while (ClaimBand(&m_pThreads[0])) {
            DrawList(m_pThreads[0].pEngine, 0);
        }
        Platform::SetEvent(m_pThreads[0].hPass);
        for (uint32_t i = 1; i < m_nThreads; ++i) {
            PolygonWait(m_pThreads[i].hDone);
        }
        m_nEngaged = 0;
        return 0;
    }
    m_nEngaged = nSlabs;
    for (uint32_t i = 0; i < nSlabs; ++i) {
        Platform::ResetEvent(m_pThreads[i].hPass);
    }
    for (uint32_t i = 0; i < nSlabs; ++i) {
        // Each slab starts where the one before it ended, so rounding leaves no gap or overlap:
        // 100 lines in 3 slabs give 0-32, 33-65 and 66-99. The product is formed in 64 bits to
        // avoid overflow.
        const int32_t y0 = target.top + int32_t(int64_t(i) * h / nSlabs);
        const int32_t y1 = target.top + int32_t(int64_t(i + 1) * h / nSlabs) - 1;
        const VSLIntRect slab = {target.left, y0, target.right, y1};
        RenderThread& t = m_pThreads[i];
        // The worker's engine is set up here, before its message is posted, so the worker never
        // draws with the previous state.
        t.pEngine->ops.pfnCloneState(t.pEngine, src, &slab);
        Platform::ResetEvent(t.hDone);
        if (i != 0) {
            Post(&t, kMessageDrawSlab, i, 0);
        }
    }
    m_nLastPieces = nSlabs;
    DrawList(m_pThreads[0].pEngine, 0);
    Platform::SetEvent(m_pThreads[0].hPass);
    FinishList(m_pThreads[0].pEngine, 0);
    for (uint32_t i = 1; i < nSlabs; ++i) {
        PolygonWait(m_pThreads[i].hDone);
    }
    m_nEngaged = 0;
    return 0;
}

int E3DRenderPolygon::ResetFrame() {
    PrimitiveList* lists = m_lists[m_nBufferIndex];
    // The trace scene was built from primitives on the frame heap, so it is replaced by an empty
    // one before that heap is freed.
    if (m_pEngine != nullptr &&
        (lists[kTraceListA].nCount | lists[kTraceListB].nCount | lists[kTraceListC].nCount) != 0) {
        m_pEngine->ops.pfnBuildRayTraceScene(m_pEngine, m_hFrameHeap, 0, nullptr, 0, nullptr, 0,
                                             nullptr);
    }
    if (m_hFrameHeap != nullptr) {
        vslStackHeapFree(m_hFrameHeap);
    }
    for (uint32_t k = 0; k < 4; ++k) {
        // Only the count is cleared; the arrays keep their capacity for the next frame.
        lists[k].nCount = 0;
    }
    for (uint32_t i = 0; i < m_nThreads; ++i) {
        // Null for record 0, which has no stack heap.
        if (m_pThreads[i].hStackHeap != nullptr) {
            vslStackHeapFree(m_pThreads[i].hStackHeap);
        }
    }
    return 0;
}

// The array only grows, and old entries need no copying because the full set is replaced. If
// allocation fails, the previous lights stay in effect. With a count of 0 pLights is not read.
void E3DRenderPolygon::SetLights(uint32_t nCount, const VSLLightEntry* pLights) {
    if (nCount > m_nLightCapacity) {
        auto* p = new (std::nothrow) VSLLightEntry[nCount];
        if (p == nullptr) {
            return;
        }
        delete[] m_pLights;
        m_pLights = p;
        m_nLightCapacity = nCount;
    }
    // The view point is the identity, so the records are already in view
    // space.
    if (nCount != 0) {
        std::memcpy(m_pLights, pLights, size_t(nCount) * sizeof(VSLLightEntry));
    }
    m_nLights = nCount;
    if (m_pEngine != nullptr) {
        m_pEngine->ops.pfnSetLights(m_pEngine, 0, nCount, m_pLights);
    }
}

}  // namespace MirelGL
