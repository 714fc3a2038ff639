/*
 * Prepares and shades mesh and other primitives, collects them in lists, sorts them and draws them
 * over one or more threads. A frame runs through Begin, RenderJoint or AddPrimitive, End,
 * SortPrimitives, Draw and ResetFrame; SortPrimitives calls End itself when it is still due.
 * RenderJoint places a model in view space and either passes it to AddOn at once or queues a job
 * that End finishes. The lists point to primitives prepared on stack heaps, so they are good only
 * until ResetFrame. Draw splits the target's rows among cloned engines that walk the same list,
 * and long loops share those threads through an atomic cursor.
 */
#include "common/graphics/s3d/e3d_render_polygon.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/kernels/vsl_processor.h"
#include "common/system/s_matrix3d.h"
#include "platform/core/cpu.h"
#include "platform/thread/message_queue.h"
#include "platform/thread/thread.h"

namespace MirelGL {

namespace {

// The renderer's private heap flags (a block heap of its own).
constexpr uint32_t kPolygonListHeapFlags = 2;

// Takes the lock only when bTake is set. The choice is kept as a null or non-null pointer, so the
// destructor leaves exactly what the constructor entered even if the caller's flag has changed
// since. A copy would leave the lock twice, hence none is allowed.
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

// A null handle counts as already signalled, so an event that could not be made does not block its
// waiter.
void PolygonWait(Platform::Handle h) {
    if (h != nullptr) {
        Platform::WaitForSingleObject(h, Platform::kInfinite);
    }
}

}  // namespace

// ---- joints ----

E3DModelJoint::~E3DModelJoint() {
    // A joint owns its children, and deleting the root deletes the whole tree. The models in
    // m_models are not deleted here.
    for (E3DModelJoint* p : m_children) {
        delete p;
    }
}

E3DModelJoint* E3DModelJoint::CreateJoint() {
    return new E3DModelJoint();
}

// The child now belongs to this joint. It is not taken off an earlier parent, so it must be added
// once only; otherwise two destructors would delete it.
void E3DModelJoint::AddChild(E3DModelJoint* pChild) {
    if (pChild != nullptr) {
        pChild->m_pParent = this;
        m_children.push_back(pChild);
    }
}

// Turns rows of three doubles into rows of four floats: element (1, 2) moves from index 5 to index
// 6, and the fourth of each row is 0. TransformModel, queued jobs and SetLights read these copies,
// so this must follow each change of m_rotation or m_position.
void E3DModelJoint::UpdateFloatCopies() {
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            m_rotationF[4 * r + c] = float(m_rotation[3 * r + c]);
        }
        m_rotationF[4 * r + 3] = 0.0f;
        m_positionF[r] = float(m_position[r]);
    }
}

// Starts the world placement from the local one. Without a following ComposeWithParent this is the
// final placement, as it is for the view point.
void E3DModelJoint::ResetToLocal() {
    std::memcpy(m_rotation, m_localRotation, sizeof(m_rotation));
    std::memcpy(m_position, m_localPosition, sizeof(m_position));
    UpdateFloatCopies();
}

// World rotation is the parent's rotation times the local one; world position is the local
// position turned by the parent and then moved by it. A parent turned 90 degrees about z at (10,
// 0, 0) puts a child at local (1, 0, 0) at (10, 1, 0). It reads the local values, so repeated
// calls do not add up, but the parent must be composed first.
void E3DModelJoint::ComposeWithParent(const E3DModelJoint* pParent) {
    if (pParent == nullptr) {
        return;
    }
    const double* p = pParent->m_rotation;
    double rotation[9], position[3];
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            rotation[3 * r + c] = p[3 * r] * m_localRotation[c] +
                                  p[3 * r + 1] * m_localRotation[3 + c] +
                                  p[3 * r + 2] * m_localRotation[6 + c];
        }
        position[r] = p[3 * r] * m_localPosition[0] + p[3 * r + 1] * m_localPosition[1] +
                      p[3 * r + 2] * m_localPosition[2] + pParent->m_position[r];
    }
    std::memcpy(m_rotation, rotation, sizeof(rotation));
    std::memcpy(m_position, position, sizeof(position));
    UpdateFloatCopies();
}

namespace {

// m is three rows of four floats whose fourth elements are ignored; a null t leaves the
// translation out. Each point is read before it is written, so pOut may be pIn, and w is carried
// over unchanged.
void PolygonTransformPoints(VSLPoint4* pOut, const VSLPoint4* pIn, uint32_t n, const float* m,
                            const float* t) {
    for (uint32_t i = 0; i < n; ++i) {
        const float x = pIn[i].x, y = pIn[i].y, z = pIn[i].z;
        pOut[i].x = m[0] * x + m[1] * y + m[2] * z + (t != nullptr ? t[0] : 0.0f);
        pOut[i].y = m[4] * x + m[5] * y + m[6] * z + (t != nullptr ? t[1] : 0.0f);
        pOut[i].z = m[8] * x + m[9] * y + m[10] * z + (t != nullptr ? t[2] : 0.0f);
        pOut[i].w = pIn[i].w;
    }
}

// Always starts from the source arrays and writes the working ones, so placements do not
// accumulate from frame to frame. Normals are directions and get the rotation without the
// translation.
void PolygonTransformModel(E3DPolygonModel* pModel, const float* pRotation,
                           const float* pPosition) {
    if (pModel->nVertices != 0 && pModel->pSourceVertices != nullptr &&
        pModel->pVertices != nullptr) {
        PolygonTransformPoints(pModel->pVertices, pModel->pSourceVertices, pModel->nVertices,
                               pRotation, pPosition);
    }
    if (pModel->nNormals != 0 && pModel->pSourceNormals != nullptr && pModel->pNormals != nullptr) {
        PolygonTransformPoints(pModel->pNormals, pModel->pSourceNormals, pModel->nNormals,
                               pRotation, nullptr);
    }
}

}  // namespace

// Overwrites the model's working vertices and normals, so the caller holds the model's lock until
// its primitives have been prepared from them.
void E3DModelJoint::TransformModel(E3DPolygonModel* pModel) const {
    if (pModel != nullptr) {
        PolygonTransformModel(pModel, m_rotationF, m_positionF);
    }
}

void E3DViewPointJoint::ResetToLocal() {
    // Identity turned about the view axis by the roll, then toward the view
    // direction.
    const double a = m_rRoll * 0.01745329251993889;
    // The roll is in degrees, since the factor above is pi / 180: a roll of 90 gives c = 0 and s =
    // 1, and the first two rows become (0, -1, 0) and (1, 0, 0).
    const double c = std::cos(a), s = std::sin(a);
    double m[9] = {c, -s, 0, s, c, 0, 0, 0, 1};
    SSystem::SMatrixRotateToward(m, m_viewDirection);
    std::memcpy(m_localRotation, m, sizeof(m));
    for (int r = 0; r < 3; ++r) {
        // The translation is minus the turned view position, so the view position itself lands on
        // the origin. With no rotation and a view position of (0, 0, -5) it is (0, 0, 5).
        m_localPosition[r] = -(m[3 * r] * m_viewPosition[0] + m[3 * r + 1] * m_viewPosition[1] +
                               m[3 * r + 2] * m_viewPosition[2]);
    }
    // The base method copies the new local values to the world ones and their float copies, which
    // root joints and SetLights read.
    E3DModelJoint::ResetToLocal();
}

// ---- renderer ----

E3DRenderPolygon::E3DRenderPolygon() = default;

// Release comes first because it ends an open frame, which still signals m_hNoMoreJobs, and stops
// the threads; only then can nobody use the two events.
E3DRenderPolygon::~E3DRenderPolygon() {
    Release();
    if (m_hJobsAvailable != nullptr) {
        Platform::CloseHandle(m_hJobsAvailable);
    }
    if (m_hNoMoreJobs != nullptr) {
        Platform::CloseHandle(m_hNoMoreJobs);
    }
}

// Must precede RenderJoint and SetLights, which both work with the view point's matrices. The
// direction is the plain difference, taken in double precision, and is not normalized here.
void E3DRenderPolygon::SetViewPoint(double rRoll, const float* pPosition, const float* pTarget) {
    for (int i = 0; i < 3; ++i) {
        m_viewPoint.m_viewPosition[i] = pPosition[i];
        m_viewPoint.m_targetPoint[i] = pTarget[i];
        m_viewPoint.m_viewDirection[i] = double(pTarget[i]) - double(pPosition[i]);
    }
    m_viewPoint.m_rRoll = rRoll;
    m_viewPoint.ResetToLocal();
}

// Modes other than 1 and 2 mean one thread for each processor, and at least one.
uint32_t E3DRenderPolygon::ThreadCountForMode(uint32_t nMode, uint32_t nProcessors) {
    if (nMode == 1) {
        return 1;
    }
    if (nMode == 2) {
        return 2;
    }
    return std::max<uint32_t>(nProcessors, 1);
}

// A slab gets enough rows for about 4096 pixels, so small targets are not split. At 640 x 480 that
// is 6 rows and up to 80 slabs, which 8 threads limit to 8; a 64 x 64 target needs all 64 rows and
// is one slab. An empty target gives 0.
uint32_t E3DRenderPolygon::SlabCount(int32_t nWidth, int32_t nHeight, uint32_t nThreads) {
    if (nWidth <= 0 || nHeight <= 0) {
        return 0;
    }
    const int32_t nLines = std::max<int32_t>(4096 / nWidth, 1);
    const uint32_t nSlabs = std::max<uint32_t>(uint32_t(nHeight / nLines), 1);
    return std::min(nSlabs, std::max<uint32_t>(nThreads, 1));
}

// Only the first call after construction or Release makes the engine and takes the heap size, list
// capacity and thread mode; later calls ignore these three and just change the target, clip, depth
// image and projection. Returns 1 without an engine, 3 when the clip or projection cannot be had,
// else the engine's own result.
int E3DRenderPolygon::Attach(VSLImageInfo* pTarget, const VSLIntRect* pClip, VSLImageInfo* pZ,
                             const VSLViewRecord* pProjection, uint32_t nStackHeapSize,
                             uint32_t nListCapacity, uint32_t nThreadMode) {
    if (m_pEngine == nullptr) {
        m_pEngine = vslCreateRenderEngine();
        if (m_pEngine == nullptr) {
            return 1;
        }
        FreeHeaps();
        // The size is held between 4096 and kMaxStackHeapBytes, so a request of 100 becomes 4096.
        // The same size later serves the frame heap and each thread's stack heap.
        const uint64_t nHeapBytes = std::min<uint64_t>(nStackHeapSize, kMaxStackHeapBytes);
        m_nStackHeapSize = uint32_t(std::max<uint64_t>(nHeapBytes, 4096));
        // The list heap, the lists' entries and the frame stack heap are made
        // when the first primitive needs them (FrameHeap, Append): a renderer
        // that only ever paints in 2D (a sprite's buffer) maps none of them.
        m_nListCapacity = uint32_t(std::min<uint64_t>(nListCapacity, kMaxListEntries));
        StartThreads(nThreadMode);
    }
    m_pTarget = pTarget;
    m_pZ = pZ;
    if (pClip != nullptr) {
        m_clip = *pClip;
    } else if (pTarget != nullptr) {
        // The clip's edges are inclusive, so a target 640 wide ends at column 639.
        m_clip = {0, 0, pTarget->m_nWidth - 1, pTarget->m_nHeight - 1};
    } else {
        return 3;
    }
    if (pProjection == nullptr) {
        return 3;
    }
    return m_pEngine->ops.pfnAttachTarget(m_pEngine, pTarget, &m_clip, pZ, pProjection);
}

// The entries live in the list heap, so the lists are emptied along with it; a capacity left
// standing would make Append write into freed memory.
void E3DRenderPolygon::FreeHeaps() {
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

// Made on first use. Null without an engine or when the heap cannot be made, in which case the
// next call tries again.
HVSLSTACKHEAP E3DRenderPolygon::FrameHeap() {
    if (m_hFrameHeap == nullptr && m_pEngine != nullptr) {
        m_hFrameHeap = vslStackHeapCreate(m_nStackHeapSize, m_nStackHeapSize, 0);
    }
    return m_hFrameHeap;
}

// The order matters: End finishes queued jobs while the engine and heaps exist, and the threads
// stop before the lists they read are freed. Afterwards Attach can set the renderer up anew.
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
    delete[] m_pLightExtensions;
    m_pLights = nullptr;
    m_pLightExtensions = nullptr;
    m_nLightCapacity = 0;
    m_nLights = 0;
}

void E3DRenderPolygon::StartThreads(uint32_t nMode) {
    m_nProcessors = uint32_t(std::max(Platform::LogicalProcessorCount(), 1));
    StopThreads();
    m_nThreadMode = nMode;
    const uint32_t nCount = ThreadCountForMode(nMode, m_nProcessors);
    // When this fails, m_nThreads stays at the 0 that StopThreads left, and Draw works on the
    // calling thread alone.
    m_pThreads = new (std::nothrow) RenderThread[nCount];
    if (m_pThreads == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < nCount; ++i) {
        m_pThreads[i].pOwner = this;
        m_pThreads[i].nIndex = i;
    }
    // Thread 0 is the calling thread. The others are planned now and started
    // by the first frame that hands them work (EnsureThreads): a renderer of
    // a small target (a sprite's buffer, one slab) never starts them.
    RenderThread& t0 = m_pThreads[0];
    // Thread 0 gets an engine and events but no thread handle and no stack heap: the caller uses
    // the frame heap.
    t0.pEngine = vslCreateRenderEngine();
    t0.hDone = Platform::CreateEvent(true, false);
    t0.hPass = Platform::CreateEvent(true, false);
    m_nThreads = nCount;
    m_nThreadsStarted = 1;
    if (t0.pEngine == nullptr || t0.hDone == nullptr || t0.hPass == nullptr) {
        m_nThreads = 1;  // as a failed second thread leaves it
    }
    // Records past the last started thread are cleaned up with the others.
    m_nThreadsAllocated = nCount;
}

// Starts threads in index order up to nNeeded, but not beyond m_nThreads. A failure lowers
// m_nThreads, so callers must read it again afterwards. What the failed record had already made is
// released by StopThreads, which walks all allocated records.
void E3DRenderPolygon::EnsureThreads(uint32_t nNeeded) {
    const uint32_t nEnd = std::min(nNeeded, m_nThreads);
    for (uint32_t i = m_nThreadsStarted; i < nEnd; ++i) {
        RenderThread& t = m_pThreads[i];
        t.pEngine = vslCreateRenderEngine();
        t.hDone = Platform::CreateEvent(true, false);
        t.hPass = Platform::CreateEvent(true, false);
        t.hStackHeap = vslStackHeapCreate(m_nStackHeapSize, m_nStackHeapSize, 0);
        if (t.pEngine != nullptr && t.hDone != nullptr && t.hPass != nullptr) {
            t.hThread = Platform::CreateThread(ThreadBody, &t, &t.nThreadId);
        }
        if (t.hThread == nullptr) {
            // The renderer goes on with the threads it has.
            m_nThreads = i;
            return;
        }
        // The thread signals once when its queue is ready.
        PolygonWait(t.hDone);
        // Counted only after the thread has its message queue; a message posted earlier would have
        // no queue to go to.
        m_nThreadsStarted = i + 1;
    }
}

void E3DRenderPolygon::StopThreads() {
    if (m_pThreads == nullptr) {
        m_nThreads = 0;
        return;
    }
    // Each thread is told to quit and waited for before its heap and engine are destroyed, because
    // it may still be using them. The count runs down from the last record: three records give 2,
    // 1, 0.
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
    m_nThreadsStarted = 0;
    m_nThreadsAllocated = 0;
}

// A thread sleeps in GetMessage and answers through its events: hPass when drawing is over, hDone
// when the whole request is. Work on ranges is the exception, where items are counted. The thread
// owns none of its record, so StopThreads can free it after the join.
uint32_t E3DRenderPolygon::ThreadBody(void* pArgument) {
    auto* t = static_cast<RenderThread*>(pArgument);
    E3DRenderPolygon* self = t->pOwner;
    vslInitializeTaskFPU();
    // Threads beyond the processor count yield to the others.
    if (IsLowPriorityThread(t->nIndex, self->m_nProcessors)) {
        t->bLowPriority = Platform::SetCurrentThreadLowestPriority();
    }
    // The queue has to exist before hDone is set, since EnsureThreads waits for that event and
    // posts only afterwards.
    Platform::EnsureMessageQueue();
    Platform::SetEvent(t->hDone);
    Platform::ThreadMessage msg;
    // GetMessage returns 0 for a quit message and a negative value on failure; both end the
    // thread.
    while (Platform::GetMessage(&msg, nullptr, 0, 0) > 0 && msg.message != Platform::kMessageQuit) {
        switch (msg.message) {
            case kMessageDrawSlab:
                self->DrawList(t->pEngine, t->nIndex);
                Platform::SetEvent(t->hPass);
                self->FinishList(t->pEngine, t->nIndex);
                Platform::SetEvent(t->hDone);
                break;
            // The message names no band: each thread claims bands until none is left, so one that
            // meets light rows simply takes more of them.
            case kMessageDrawBands:
                while (self->ClaimBand(t)) {
                    self->DrawList(t->pEngine, t->nIndex);
                }
                Platform::SetEvent(t->hPass);
                Platform::SetEvent(t->hDone);
                break;
            case kMessageRanges:
                // No event: the caller counts the items done.
                self->RunClaimedRanges(uint32_t(msg.wParam), uint32_t(msg.lParam));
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

// An open frame is ended first, because its queued jobs append to the lists that m_nBufferIndex
// selects and would otherwise land in the other set. Only the lowest bit counts, so 3 selects set
// 1.
void E3DRenderPolygon::SetBufferIndex(uint32_t nIndex) {
    if (m_bBegun) {
        End();
    }
    m_nBufferIndex = nIndex & 1;
}

// Begin inside an open frame does nothing and keeps the first call's flags. m_bJobs decides for
// the rest of the frame whether RenderJoint queues models or prepares them at once.
int E3DRenderPolygon::Begin(bool bUseJobThreads, uint32_t nFrameFlags) {
    if (m_bBegun) {
        return 0;
    }
    m_nFrameFlags = nFrameFlags;
    if (m_hJobsAvailable == nullptr) {
        m_hJobsAvailable = Platform::CreateEvent(true, false);
        m_hNoMoreJobs = Platform::CreateEvent(true, false);
    } else {
        // These are manual-reset events, and the last End left m_hNoMoreJobs set, so a reused pair
        // must be cleared.
        Platform::ResetEvent(m_hJobsAvailable);
        Platform::ResetEvent(m_hNoMoreJobs);
    }
    m_nEngaged = 0;
    m_bJobs = false;
    if (bUseJobThreads && m_pEngine != nullptr && m_hJobsAvailable != nullptr &&
        m_hNoMoreJobs != nullptr) {
        // This may lower m_nThreads, which is why the loop below tests it afresh: the threads it
        // visits are then all running and have an engine.
        EnsureThreads(std::min(m_nThreads, m_nProcessors));
        uint32_t i = 1;
        for (; i < m_nThreads && i < m_nProcessors; ++i) {
            RenderThread& t = m_pThreads[i];
            // A job thread prepares with the renderer's current state.
            t.pEngine->ops.pfnCloneState(t.pEngine, m_pEngine, nullptr);
            // Cleared before the post; a signal left from earlier work would let End pass without
            // waiting for this request.
            Platform::ResetEvent(t.hPass);
            Post(&t, kMessageJobs, 0, 0);
        }
        // With no second thread i is still 1, m_bJobs stays false, and RenderJoint prepares models
        // directly.
        if (i > 1) {
            m_nEngaged = i;
            m_bJobs = true;
        }
    }
    m_bBegun = true;
    return 0;
}

int E3DRenderPolygon::End() {
    if (!m_bBegun) {
        return 0;
    }
    // The calling thread finishes what is still queued.
    ModelJob job;
    // m_bJobs is still true here, so Append keeps taking m_lock and AddOn does not split meshes
    // into ranges while jobs are being finished.
    while (TakeJob(&job)) {
        RunJob(job, m_pEngine, FrameHeap());
    }
    if (m_hNoMoreJobs != nullptr) {
        Platform::SetEvent(m_hNoMoreJobs);
    }
    // Every engaged thread has to answer before the frame closes, so none is still on this request
    // when later steps reuse its engine.
    if (m_bJobs) {
        for (uint32_t i = 1; i < m_nEngaged; ++i) {
            PolygonWait(m_pThreads[i].hPass);
        }
    }
    m_nEngaged = 0;
    m_bBegun = false;
    m_bJobs = false;
    m_nFrameFlags = 0;
    return 0;
}

size_t E3DRenderPolygon::GetQueuedJobCount() {
    PolygonLockGuard guard(m_lock, true);
    return m_jobs.size();
}

bool E3DRenderPolygon::TakeJob(ModelJob* pJob) {
    PolygonLockGuard guard(m_lock, true);
    if (m_jobs.empty()) {
        return false;
    }
    *pJob = m_jobs.front();
    m_jobs.pop_front();
    // The copied pointer still names the colour array of the ModelJob that RenderJoint filled on
    // its stack, which is gone. It is turned to this copy's own array; null stays null and means
    // that no colours were given.
    if (pJob->pColorPair != nullptr) {
        pJob->pColorPair = pJob->colorPair;
    }
    if (m_jobs.empty() && m_hJobsAvailable != nullptr) {
        Platform::ResetEvent(m_hJobsAvailable);
    }
    return true;
}

void E3DRenderPolygon::RunJob(const ModelJob& job, VSLRenderEngine* e, HVSLSTACKHEAP hHeap) {
    E3DPolygonModel* pModel = job.pModel;
    // The lock spans both steps: the same model may hang on several joints, and another placement
    // would overwrite the working vertices before they were prepared.
    pModel->lock.Enter();
    PolygonTransformModel(pModel, job.rotation, job.position);
    AddModelPrimitives(e, hHeap, pModel, job.pColorPair, job.nTransparency, job.nHideMask);
    pModel->lock.Leave();
}

void E3DRenderPolygon::JobLoop(RenderThread* pThread) {
    if (pThread->hStackHeap == nullptr) {
        return;
    }
    const Platform::Handle handles[2] = {m_hNoMoreJobs, m_hJobsAvailable};
    for (;;) {
        const uint32_t n = Platform::WaitForMultipleObjects(2, handles, false, Platform::kInfinite);
        if (n != Platform::kWaitObject0 + 1) {
            return;  // no more jobs (or a failed wait)
        }
        ModelJob job;
        while (TakeJob(&job)) {
            RunJob(job, pThread->pEngine, pThread->hStackHeap);
        }
    }
}

// Places the joint, adds its models and, with bRecurse, goes down to its children. A joint that is
// not the root relies on its parent's placement being current, which the recursion ensures from
// the root on. A null joint is ignored.
int E3DRenderPolygon::RenderJoint(E3DModelJoint* pJoint, const uint32_t* pColorPair,
                                  uint32_t nTransparency, bool bRecurse, uint32_t nHideMask) {
    if (pJoint == nullptr) {
        return 0;
    }
    // The root's parent is the view point, so the whole tree comes out in view space and no
    // separate camera step follows.
    const E3DModelJoint* pParent = pJoint->m_pParent != nullptr ? pJoint->m_pParent : &m_viewPoint;
    pJoint->ResetToLocal();
    pJoint->ComposeWithParent(pParent);
    // The frame's flags add to the caller's: a material that has one of the combined bits is
    // hidden. Children get the combined mask.
    nHideMask |= m_nFrameFlags;
    for (E3DPolygonModel* pModel : pJoint->m_models) {
        if (pModel == nullptr) {
            continue;
        }
        if (m_bJobs) {
            ModelJob job{};
            // The job keeps its own copy of the placement, since the joint may be composed again
            // before the job runs, for example when one tree is drawn twice in a frame.
            std::memcpy(job.rotation, pJoint->m_rotationF, sizeof(job.rotation));
            std::memcpy(job.position, pJoint->m_positionF, sizeof(job.position));
            job.pModel = pModel;
            if (pColorPair != nullptr) {
                job.colorPair[0] = pColorPair[0];
                job.colorPair[1] = pColorPair[1];
                job.pColorPair = job.colorPair;
            }
            job.nTransparency = nTransparency;
            job.nHideMask = nHideMask;
            {
                PolygonLockGuard guard(m_lock, true);
                m_jobs.push_back(job);
            }
            Platform::SetEvent(m_hJobsAvailable);
        } else if (m_pEngine != nullptr && FrameHeap() != nullptr) {
            // Without jobs the same steps as in RunJob are done at once, again with the model
            // locked from the transform to the last prepared primitive.
            pModel->lock.Enter();
            pJoint->TransformModel(pModel);
            AddModelPrimitives(m_pEngine, m_hFrameHeap, pModel, pColorPair, nTransparency,
                               nHideMask);
            pModel->lock.Leave();
        }
    }
    // The children come after this joint's own composition because theirs reads its world rotation
    // and position.
    if (bRecurse) {
        for (E3DModelJoint* pChild : pJoint->m_children) {
            RenderJoint(pChild, pColorPair, nTransparency, true, nHideMask);
        }
    }
    return 0;
}

// Passes over null records and those whose material shares a bit with nHideMask: flags 6 and mask
// 2 hide, flags 4 and mask 2 do not. A record without a material cannot be hidden. The colour step
// is asked for only when there are colours or a transparency to apply.
void E3DRenderPolygon::AddModelPrimitives(VSLRenderEngine* e, HVSLSTACKHEAP hHeap,
                                          E3DPolygonModel* pModel, const uint32_t* pColorPair,
                                          uint32_t nTransparency, uint32_t nHideMask) {
    for (uint32_t i = 0; i < pModel->nPrimitives; ++i) {
        const auto* pRecord = static_cast<const VSLMeshRecord*>(pModel->ppPrimitives[i]);
        if (pRecord == nullptr ||
            (pRecord->pMaterial != nullptr && (pRecord->pMaterial->nFlags & nHideMask) != 0)) {
            continue;
        }
        AddOn(e, hHeap, pRecord, pColorPair, nTransparency, nullptr,
              pColorPair != nullptr || nTransparency != 0);
    }
}

// The lock is needed only while jobs are on; otherwise just the calling thread appends. False
// means that the entry was not added and the list is as it was.
bool E3DRenderPolygon::Append(uint32_t nKind, VSLPreparedPrimitive* pPrimitive) {
    PolygonLockGuard guard(m_lock, m_bJobs);
    PrimitiveList& list = m_lists[m_nBufferIndex][nKind];
    if (list.nCount == list.nCapacity) {
        // The first entries: the capacity given to Attach; then grow by half
        // plus 16, in 64 bits and under the cap.
        uint64_t nGrown = uint64_t(list.nCapacity) + uint64_t(list.nCapacity) / 2 + 16;
        // A list that is full at 100 entries grows to 100 + 50 + 16 = 166. The first block takes
        // the capacity given to Attach, or 16 when that was 0.
        if (list.ppEntries == nullptr && m_nListCapacity != 0) {
            nGrown = m_nListCapacity;
        }
        if (m_hListHeap == nullptr && m_pEngine != nullptr) {
            m_hListHeap = vslHeapCreate(0x10000, 0x10000, kPolygonListHeapFlags, nullptr);
        }
        if (m_hListHeap == nullptr || nGrown > kMaxListEntries) {
            return false;
        }
        void* p =
            list.ppEntries == nullptr
                ? vslHeapAllocate(m_hListHeap, size_t(nGrown) * sizeof(void*), 0)
                : vslHeapReallocate(m_hListHeap, list.ppEntries, size_t(nGrown) * sizeof(void*), 0);
        // The list's pointer and capacity change only once the new block is in hand, so a failure
        // leaves its entries reachable.
        if (p == nullptr) {
            return false;
        }
        list.ppEntries = static_cast<VSLPreparedPrimitive**>(p);
        list.nCapacity = uint32_t(nGrown);
    }
    list.ppEntries[list.nCount++] = pPrimitive;
    return true;
}

// Needs both a non-zero first parameter and at least one of the three ray flags on the engine;
// with either missing AddOn prepares in the ordinary way and fills no trace list.
bool E3DRenderPolygon::RayTracingOn() const {
    return m_pEngine != nullptr && m_rayTraceParameter[0] != 0 &&
           (m_pEngine->ops.pfnGetRenderFlags(m_pEngine) &
            (VSL_RENDER_RAY_SHADOWING | VSL_RENDER_RAY_REFLECTING | VSL_RENDER_RAY_REFRACTING)) !=
               0;
}

// Unlike a model's primitives, a single one always goes through the colour step, even with no
// colours and no transparency. The result is 0 whether or not anything was added.
int E3DRenderPolygon::AddPrimitive(const void* pRecord, const uint32_t* pColorPair,
                                   uint32_t nTransparency, uint32_t nReserved, const void* pExtra) {
    static_cast<void>(nReserved);
    if (m_pEngine != nullptr && pRecord != nullptr && FrameHeap() != nullptr) {
        AddOn(m_pEngine, m_hFrameHeap, pRecord, pColorPair, nTransparency, pExtra, true);
    }
    return 0;
}

// Takes one record through preparing, optional replacement of its colours, the trace lists,
// shading and the colour step to the draw list. A failure on the way drops the primitive silently,
// and what was already appended to a trace list stays there.
void E3DRenderPolygon::AddOn(VSLRenderEngine* e, HVSLSTACKHEAP hHeap, const void* pRecord,
                             const uint32_t* pColorPair, uint32_t nTransparency, const void* pExtra,
                             bool bColorStep) {
    const bool bTrace = RayTracingOn();
    uint32_t nClass = 0;
    // A large mesh's vertices are copied and lit by every render thread when
    // they are idle (no jobs running): the calling engine's state is only
    // read.
    const auto* pMesh = static_cast<const VSLMeshRecord*>(pRecord);
    const bool bShare = e == m_pEngine && (pMesh->nKind & VSL_PRIMITIVE_MESH) != 0 &&
                        SharesRanges(pMesh->nVertexCount);
    // Without ray tracing or extra data nothing comes between preparing and
    // shading: the vertices are copied and lit in one pass.
    const bool bOnePass = bShare && !bTrace && pExtra == nullptr;
    // Ray tracing is tested first because its preparer also supplies nClass. The two middle ways
    // hand RunRanges to the preparer so that the vertices are spread over the threads; the last
    // works on the calling thread only.
    VSLPreparedPrimitive* p =
        bTrace     ? e->ops.pfnPrepareRayTracePrimitive(e, hHeap, pRecord, &nClass)
        : bOnePass ? vslPrepareAndShadeInRanges(e, hHeap, pRecord, RunRanges, this)
        : bShare   ? vslPreparePrimitiveInRanges(e, hHeap, pRecord, RunRanges, this)
                   : e->ops.pfnPreparePrimitive(e, hHeap, pRecord);
    if (p == nullptr) {
        return;
    }
    if (pExtra != nullptr && p->nVertexCount != 0) {
        // Eight bytes for each prepared vertex: 1000 vertices read 8000 bytes from pExtra, which
        // must hold that many. They go in before shading, so that shading sees them.
        const size_t nBytes = size_t(p->nVertexCount) * 8;
        if (p->pColors == nullptr) {
            p->pColors = static_cast<VSLVertexColor*>(vslStackHeapAllocate(hHeap, nBytes));
        }
        if (p->pColors == nullptr) {
            return;
        }
        std::memcpy(p->pColors, pExtra, nBytes);
    }
    if (bTrace) {
        // Each class bit keeps the primitive out of one group: class 0 goes to list A and to B or
        // C, class 2 only to B or C, class 4 only to A, class 6 to none.
        if ((nClass & 2) == 0) {
            Append(kTraceListA, p);
        }
        if ((nClass & 4) == 0) {
            Append((p->nFlags & 0x8000000) != 0 ? kTraceListC : kTraceListB, p);
        }
    }
    if (!bOnePass) {
        p = bShare ? vslShadePrimitiveInRanges(e, hHeap, p, RunRanges, this)
                   : e->ops.pfnShadePrimitive(e, hHeap, p);
        if (p == nullptr) {
            return;
        }
    }
    // A non-zero result keeps the primitive out of the draw list only.
    if (bColorStep && e->ops.pfnApplyColorEffect(e, p, pColorPair, nTransparency) != 0) {
        return;
    }
    Append(kDrawList, p);
}

// Ends an open frame first, so that primitives from queued jobs are in the list before it is
// sorted. Call it after the last primitive and before Draw, which takes the list in the order it
// finds.
int E3DRenderPolygon::SortPrimitives() {
    if (m_bBegun) {
        End();
    }
    if (m_pEngine == nullptr) {
        return 0;
    }
    VSLRenderEngine* e = m_pEngine;
    // The view matrix: the view point's local rotation.
    float view[12];
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            view[4 * r + c] = float(m_viewPoint.m_localRotation[3 * r + c]);
        }
        view[4 * r + 3] = 0.0f;
    }
    static const float kPolygonViewOffset[3] = {0, 0, 0};
    e->ops.pfnSetModelTransform(e, view, kPolygonViewOffset, nullptr);
    PrimitiveList* lists = m_lists[m_nBufferIndex];
    const int nResult = e->ops.pfnSortPrimitives(e, lists[kDrawList].ppEntries,
                                                 lists[kDrawList].nCount, m_nSortMode);
    // The three trace lists go to the engine here. The scene then refers to the frame's
    // primitives, which is why ResetFrame replaces it with an empty one.
    if (m_rayTraceParameter[0] != 0) {
        e->ops.pfnBuildRayTraceScene(e, FrameHeap(), lists[kTraceListA].nCount,
                                     lists[kTraceListA].ppEntries, lists[kTraceListB].nCount,
                                     lists[kTraceListB].ppEntries, lists[kTraceListC].nCount,
                                     lists[kTraceListC].ppEntries);
    }
    return nResult;
}

// Every thread walks the whole list from the start, which keeps the sorted order within its rows;
// its engine's clip limits what it draws. The list is only read, so no lock is needed. A primitive
// whose set-up returns non-zero is passed over.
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

// Hands out the next rows and points the thread's engine at them. With rows 0 to 99 and a band
// height of 32 the claims are 0-31, 32-63, 64-95 and 96-99; the next one returns false. Rows are
// inclusive.
bool E3DRenderPolygon::ClaimBand(RenderThread* pThread) {
    VSLIntRect band;
    {
        PolygonLockGuard guard(m_lock, true);
        if (m_nNextLine > m_bandClip.bottom) {
            return false;
        }
        band = {m_bandClip.left, m_nNextLine, m_bandClip.right,
                std::min(m_nNextLine + m_nBandHeight - 1, m_bandClip.bottom)};
        m_nNextLine = band.bottom + 1;
        ++m_nLastPieces;
    }
    // The clone is made outside the lock because it writes only this thread's engine; the source
    // must stay unchanged until all bands are drawn.
    pThread->pEngine->ops.pfnCloneState(pThread->pEngine, m_pBandSource, &band);
    return true;
}

// The cursor holds the generation in its upper 32 bits and the next free item in the lower. A
// thread that wakes late finds another generation, or no items left, and returns without touching
// the body. The item part stops at nCount, so it cannot carry into the generation.
void E3DRenderPolygon::RunClaimedRanges(uint32_t nGeneration, uint32_t nCount) {
    uint64_t nCursor = m_rangeCursor.load(std::memory_order_acquire);
    for (;;) {
        const uint32_t nFirst = uint32_t(nCursor);
        if (uint32_t(nCursor >> 32) != nGeneration || nFirst >= nCount) {
            return;
        }
        // The remainder is compared, not the sum, so nFirst + kRangeItems cannot overflow near the
        // top of 32 bits. If kRangeItems were 1000, 2500 items would be claimed as 0-1000,
        // 1000-2000 and 2000-2500, with the end exclusive.
        const uint32_t nEnd = nCount - nFirst > kRangeItems ? nFirst + kRangeItems : nCount;
        // A claim succeeds only while its generation's work is unfinished,
        // so the body read after it is that generation's.
        if (!m_rangeCursor.compare_exchange_weak(nCursor, nCursor + (nEnd - nFirst),
                                                 std::memory_order_acq_rel,
                                                 std::memory_order_acquire)) {
            // A failed exchange, spurious ones included, has loaded the present cursor into
            // nCursor, so the tests above are made on it again.
            continue;
        }
        m_pfnRangeBody(m_pRangeContext, nFirst, nEnd);
        // Whoever finishes the last items tells the caller, naming the
        // generation so that a late word is not taken for a later one's.
        if (m_nRangeItemsDone.fetch_add(nEnd - nFirst, std::memory_order_acq_rel) +
                (nEnd - nFirst) ==
            nCount) {
            // Set under the mutex the caller waits with; otherwise the notice could fall between
            // its test and its sleep and be missed.
            std::lock_guard<std::mutex> guard(m_rangesMutex);
            m_nRangesFinished = nGeneration;
            m_rangesFinished.notify_all();
        }
        nCursor = m_rangeCursor.load(std::memory_order_acquire);
    }
}

// Not while jobs are on, not without a second thread, and not for counts so small that waking
// threads would cost more than it saves.
bool E3DRenderPolygon::SharesRanges(uint32_t nCount) const {
    return !m_bJobs && m_nThreads > 1 && nCount >= kSharedRangeItems;
}

// The body runs either once over everything or in many ranges at the same time, so it must give
// the same result for any split and guard what ranges share. When this returns, every item is
// done.
void E3DRenderPolygon::RunInRanges(uint32_t nCount, PFN_VSL_RANGE_BODY pfnBody, void* pContext) {
    if (SharesRanges(nCount)) {
        RunRanges(this, nCount, pfnBody, pContext);
    } else {
        pfnBody(pContext, 0, nCount);
    }
}

// Serves one call at a time: the body, context, cursor and count are single members, so a body
// must not start another run. It is static because preparers receive it as a plain function with
// the renderer as its first argument.
void E3DRenderPolygon::RunRanges(void* pRunner, uint32_t nCount, PFN_VSL_RANGE_BODY pfnBody,
                                 void* pContext) {
    auto* self = static_cast<E3DRenderPolygon*>(pRunner);
    // Rounded up, so a last partial range counts, and summed in 64 bits so that a large nCount
    // does not wrap. No more threads are woken than there are ranges.
    const uint64_t nRanges = (uint64_t(nCount) + kRangeItems - 1) / kRangeItems;
    const uint32_t nHelpers = uint32_t(std::min<uint64_t>(nRanges, self->m_nThreads));
    if (nHelpers > self->m_nThreadsStarted) {
        self->EnsureThreads(nHelpers);
    }
    const uint32_t nThreads = std::min(nHelpers, self->m_nThreadsStarted);
    if (nThreads <= 1) {
        pfnBody(pContext, 0, nCount);
        return;
    }
    // The previous generation is finished (every item done), so no thread
    // reads the body while it changes.
    const uint32_t nGeneration = ++self->m_nRangeGeneration;
    // Plain members are enough here: the release store of the cursor publishes them, and a thread
    // reads them only after it has claimed a range through that cursor.
    self->m_pfnRangeBody = pfnBody;
    self->m_pRangeContext = pContext;
    self->m_nRangeItemsDone.store(0, std::memory_order_relaxed);
    self->m_rangeCursor.store(uint64_t(nGeneration) << 32, std::memory_order_release);
    for (uint32_t i = 1; i < nThreads; ++i) {
        self->Post(&self->m_pThreads[i], kMessageRanges, nGeneration, intptr_t(nCount));
    }
    // The caller claims ranges too, so the work gets done even if no other thread wakes in time.
    self->RunClaimedRanges(nGeneration, nCount);
    // What is left are ranges other threads are running now: the caller
    // sleeps rather than spins, so that they have the processor.
    std::unique_lock<std::mutex> lock(self->m_rangesMutex);
    self->m_rangesFinished.wait(lock, [&] { return self->m_nRangesFinished == nGeneration; });
}

// Draws the current list into the source engine's target and returns when every thread is done: 0,
// or 1 without an engine or with an empty target. With bShare the engine traces the scene instead
// of walking the list. m_nLastPieces tells how many slabs or bands were used.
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
    // The target's edges are inclusive, so columns 0 to 639 are 640 wide.
    const int32_t w = target.right - target.left + 1;
    const int32_t h = target.bottom - target.top + 1;
    if (w <= 0 || h <= 0) {
        return 1;
    }
    uint32_t nSlabs = SlabCount(w, h, m_nThreads);
    // Bands are used only when a slab would be taller than a band: 480 rows in 8 slabs are 60
    // each, so a band height of 32 gives bands and one of 64 gives slabs.
    bool bBands = nBandHeight > 0 && h / int32_t(nSlabs) > nBandHeight;
    // Bands use every thread, slabs one thread each.
    const uint32_t nNeeded = bBands ? m_nThreads : nSlabs;
    if (nNeeded > m_nThreadsStarted) {
        EnsureThreads(nNeeded);
        // Starting threads may have lowered m_nThreads, so the split is worked out again for those
        // that run.
        nSlabs = SlabCount(w, h, m_nThreads);
        bBands = nBandHeight > 0 && h / int32_t(nSlabs) > nBandHeight;
    }
    m_pThreads[0].nThreadId = 0;
    if (bBands) {
        // A trial clone shows whether the band copies project as the source.
        const VSLIntRect firstBand = {target.left, target.top, target.right,
                                      std::min(target.top + nBandHeight - 1, target.bottom)};
        m_pThreads[0].pEngine->ops.pfnCloneState(m_pThreads[0].pEngine, src, &firstBand);
        // Done before the first post, because afterwards all engines read the projected points at
        // the same time.
        ProjectMeshesForPieces(src, m_pThreads[0].pEngine);
        m_pBandSource = src;
        m_bandClip = {target.left, target.top, target.right, target.bottom};
        m_nBandHeight = nBandHeight;
        m_nNextLine = target.top;
        m_nEngaged = m_nThreads;
        for (uint32_t i = 0; i < m_nThreads; ++i) {
            Platform::ResetEvent(m_pThreads[i].hPass);
        }
        for (uint32_t i = 1; i < m_nThreads; ++i) {
            // hDone may still be set from the thread's start or from an earlier Draw; without the
            // reset the wait below would return at once.
            Platform::ResetEvent(m_pThreads[i].hDone);
            Post(&m_pThreads[i], kMessageDrawBands, 0, 0);
        }
        // The calling thread takes bands through record 0 as well, so it helps until none is left
        // and only then waits.
        while (ClaimBand(&m_pThreads[0])) {
            DrawList(m_pThreads[0].pEngine, 0);
        }
        Platform::SetEvent(m_pThreads[0].hPass);
        for (uint32_t i = 1; i < m_nThreads; ++i) {
            PolygonWait(m_pThreads[i].hDone);
        }
        ForgetMeshProjections();
        m_nEngaged = 0;
        return 0;
    }
    m_nEngaged = nSlabs;
    for (uint32_t i = 0; i < nSlabs; ++i) {
        Platform::ResetEvent(m_pThreads[i].hPass);
    }
    // Slabs follow the work when the list holds large meshes: a mesh that is
    // denser in some rows would otherwise keep one thread drawing while the
    // others wait. Any split gives the same bits.
    m_slabLines.resize(nSlabs + 1);
    // The smallest slab height is the one SlabCount used, so the number of slabs is known to fit
    // the rows. Without enough mesh vertices to measure, the rows are split evenly.
    if (nSlabs > 1 && MeasureRowWork(src, target.top, w, h)) {
        SplitRowsByWeight(m_rowWeights.data(), h, nSlabs, std::max<int32_t>(4096 / w, 1),
                          m_slabLines.data());
    } else {
        for (uint32_t i = 0; i <= nSlabs; ++i) {
            // Multiplying before dividing spreads the remainder: 100 rows in 3 slabs give the
            // edges 0, 33, 66 and 100. The product is taken in 64 bits.
            m_slabLines[i] = int32_t(int64_t(i) * h / nSlabs);
        }
    }
    for (uint32_t i = 0; i < nSlabs; ++i) {
        // The edges count from the target's top and each is the first row of its slab, so a slab
        // ends one row before the next edge: edges 0 and 33 with top 10 are rows 10 to 42.
        const int32_t y0 = target.top + m_slabLines[i];
        const int32_t y1 = target.top + m_slabLines[i + 1] - 1;
        const VSLIntRect slab = {target.left, y0, target.right, y1};
        RenderThread& t = m_pThreads[i];
        t.pEngine->ops.pfnCloneState(t.pEngine, src, &slab);
        Platform::ResetEvent(t.hDone);
    }
    // Follows the cloning, since the masks are made from each engine's clip. A single slab draws
    // every polygon itself and gains nothing from either step.
    if (nSlabs > 1) {
        ProjectMeshesForPieces(src, m_pThreads[0].pEngine);
        MaskMeshRowsForSlabs(nSlabs);
    }
    // Posted only when all clones, projections and masks are in place; from here on the threads
    // read them without a lock.
    for (uint32_t i = 1; i < nSlabs; ++i) {
        Post(&m_pThreads[i], kMessageDrawSlab, i, 0);
    }
    m_nLastPieces = nSlabs;
    DrawList(m_pThreads[0].pEngine, 0);
    Platform::SetEvent(m_pThreads[0].hPass);
    FinishList(m_pThreads[0].pEngine, 0);
    for (uint32_t i = 1; i < nSlabs; ++i) {
        PolygonWait(m_pThreads[i].hDone);
    }
    // Only after the last wait, as the other threads read the projections and masks until they
    // signal hDone.
    ForgetMeshProjections();
    m_nEngaged = 0;
    return 0;
}

// Writes nSlabs + 1 edges from 0 to nRows so that the slabs weigh about the same and none has
// fewer than nMinLines rows; nRows must be at least nSlabs * nMinLines. Weights 1, 1, 1, 9 in two
// slabs have the goal 6: three rows sum to 3, the fourth would pass the goal, and the edges are 0,
// 3, 4.
void E3DRenderPolygon::SplitRowsByWeight(const uint64_t* pWeights, int32_t nRows, uint32_t nSlabs,
                                         int32_t nMinLines, int32_t* pLines) {
    uint64_t nTotal = 0;
    for (int32_t r = 0; r < nRows; ++r) {
        nTotal += pWeights[r];
    }
    pLines[0] = 0;
    uint64_t nSum = 0;  // the weights of the rows before nRow
    int32_t nRow = 0;
    for (uint32_t i = 1; i < nSlabs; ++i) {
        // i / nSlabs of the total, without overflow.
        const uint64_t nGoal = nTotal / nSlabs * i + nTotal % nSlabs * i / nSlabs;
        while (nRow < nRows && nSum + pWeights[nRow] <= nGoal) {
            nSum += pWeights[nRow++];
        }
        // The edge nearer the goal: before the row that passes it, or after.
        int32_t nEdge = nRow;
        // With the goal 6 and a sum of 3, a row of weight 5 is taken in, since 3 * 2 > 5, and one
        // of weight 9 is not.
        if (nRow < nRows && (nGoal - nSum) * 2 > pWeights[nRow]) {
            nEdge = nRow + 1;
        }
        // The low bound leaves this slab its fewest rows, and the high bound leaves as many for
        // each slab still to come, however the weights lie.
        const int32_t nLow = pLines[i - 1] + nMinLines;
        const int32_t nHigh = nRows - int32_t(nSlabs - i) * nMinLines;
        pLines[i] = std::max(nLow, std::min(nEdge, nHigh));
        // When the bounds pushed the edge past nRow, the sum catches up, so that the next goal is
        // measured from the right place.
        while (nRow < pLines[i]) {
            nSum += pWeights[nRow++];
        }
    }
    pLines[nSlabs] = nRows;
}

namespace {

// What CountRowsBody needs for one mesh: its positions, the source's projection, the rows of the
// target, and the shared weights with the mutex that guards them.
struct PolygonRowCount {
    const VSLPoint4* pPositions;
    float fNear, fDistance, fCentre;
    int32_t nTop, nHeight;
    uint64_t* pWeights;
    std::mutex* pMutex;
};

}  // namespace

// Projects a range's vertices and adds kRowVertexWeight to the row of each one that falls on the
// target.
void E3DRenderPolygon::CountRowsBody(void* pContext, uint32_t nFirst, uint32_t nEnd) {
    const auto* c = static_cast<const PolygonRowCount*>(pContext);
    // A range's vertices lie on a few rows: counted here, added under the
    // lock row by row.
    std::vector<uint32_t> counts(size_t(c->nHeight), 0);
    int32_t nMin = c->nHeight, nMax = -1;
    for (uint32_t v = nFirst; v < nEnd; ++v) {
        const VSLPoint4& q = c->pPositions[v];
        // Written as a negated comparison so that a depth that is not a number is passed over too,
        // as are vertices before the near plane.
        if (!(q.z >= c->fNear)) {
            continue;
        }
        // The height of a point is y * distance / z + centre, counted from the target's top: y = 2
        // and z = 10 with distance 500, centre 240 and top 0 give row 340.
        const float y = (q.y * c->fDistance) / q.z + c->fCentre - float(c->nTop);
        // Tested before the conversion, because turning a float outside the integer's range into
        // an int is undefined. The limit below guards the index should float(nHeight) have been
        // rounded up.
        if (!(y >= 0.0f && y < float(c->nHeight))) {
            continue;
        }
        const int32_t r = std::min(int32_t(y), c->nHeight - 1);
        ++counts[size_t(r)];
        nMin = std::min(nMin, r);
        nMax = std::max(nMax, r);
    }
    std::lock_guard<std::mutex> guard(*c->pMutex);
    // With no vertex on the target nMin is nHeight and nMax is -1, so the loop does nothing.
    for (int32_t r = nMin; r <= nMax; ++r) {
        c->pWeights[r] += counts[size_t(r)] * kRowVertexWeight;
    }
}

// Fills m_rowWeights for SplitRowsByWeight. False when the meshes have too few vertices to be
// worth measuring; the weights are then not renewed and must not be used.
bool E3DRenderPolygon::MeasureRowWork(const VSLRenderEngine* pSource, int32_t nTop, int32_t nWidth,
                                      int32_t nHeight) {
    const PrimitiveList& list = m_lists[m_nBufferIndex][kDrawList];
    uint64_t nVertices = 0;
    for (uint32_t i = 0; i < list.nCount; ++i) {
        const VSLPreparedPrimitive* p = list.ppEntries[i];
        if (p != nullptr && (p->nKind & VSL_PRIMITIVE_MESH) != 0 && p->pPositions != nullptr) {
            nVertices += p->nVertexCount;
        }
    }
    if (nVertices < kSharedRangeItems) {
        return false;
    }
    // Every row weighs half its pixels (what a covered row costs to fill),
    // and each vertex projected into it adds its polygons' set-up.
    m_rowWeights.assign(size_t(nHeight), uint64_t(nWidth) / 2 + 1);
    // The mutex and each context can live on the stack, because RunInRanges returns only after the
    // last range has finished.
    std::mutex mutex;
    for (uint32_t i = 0; i < list.nCount; ++i) {
        const VSLPreparedPrimitive* p = list.ppEntries[i];
        if (p == nullptr || (p->nKind & VSL_PRIMITIVE_MESH) == 0 || p->pPositions == nullptr ||
            p->nVertexCount == 0) {
            continue;
        }
        PolygonRowCount c{p->pPositions,         pSource->fNear, pSource->projectionDistance,
                          pSource->projectionCy, nTop,           nHeight,
                          m_rowWeights.data(),   &mutex};
        RunInRanges(p->nVertexCount, CountRowsBody, &c);
    }
    return true;
}

namespace {

struct PolygonMeshProjection {
    const VSLRenderEngine* pSource;
    const VSLPreparedPrimitive* pMesh;
    VSLFloatPoint* pPoints;
};

}  // namespace

// Ranges write separate parts of pPoints, so they need no lock.
void E3DRenderPolygon::ProjectMeshBody(void* pContext, uint32_t nFirst, uint32_t nEnd) {
    const auto* c = static_cast<const PolygonMeshProjection*>(pContext);
    vslProjectMeshVertices(c->pSource, c->pMesh, c->pPoints, nFirst, nEnd);
}

// Projects each large mesh once for all pieces, where every drawing engine would otherwise repeat
// it. The points come from the frame heap and remain attached to the primitives until
// ForgetMeshProjections.
void E3DRenderPolygon::ProjectMeshesForPieces(const VSLRenderEngine* pSource,
                                              const VSLRenderEngine* pClone) {
    m_projectedMeshes.clear();
    // The drawing engines project as the source does.
    if (std::memcmp(&pSource->projectionCx, &pClone->projectionCx, 3 * sizeof(float)) != 0 ||
        std::memcmp(&pSource->fNear, &pClone->fNear, sizeof(float)) != 0) {
        // The list is already empty, so nothing is shared and no masks are made. The comparison is
        // bitwise: even a tiny difference in the projection would give points the drawing engines
        // do not agree with.
        return;
    }
    const PrimitiveList& list = m_lists[m_nBufferIndex][kDrawList];
    for (uint32_t i = 0; i < list.nCount; ++i) {
        VSLPreparedPrimitive* p = list.ppEntries[i];
        if (p == nullptr || (p->nKind & VSL_PRIMITIVE_MESH) == 0 || p->pProjected != nullptr ||
            p->nVertexCount < kSharedRangeItems ||
            std::find(m_projectedMeshes.begin(), m_projectedMeshes.end(), p) !=
                m_projectedMeshes.end()) {
            continue;
        }
        auto* pPoints = static_cast<VSLFloatPoint*>(
            vslStackHeapAllocate(FrameHeap(), size_t(p->nVertexCount) * sizeof(VSLFloatPoint)));
        // The empty range 0 to 0 projects nothing and only asks whether the mesh can be handled
        // this way; one that cannot is left to the drawing engines.
        if (pPoints == nullptr || !vslProjectMeshVertices(pSource, p, pPoints, 0, 0)) {
            continue;
        }
        PolygonMeshProjection c{pSource, p, pPoints};
        RunInRanges(p->nVertexCount, ProjectMeshBody, &c);
        // Attached only when every range is done, so no reader meets a half-filled array.
        p->pProjected = pPoints;
        m_projectedMeshes.push_back(p);
    }
}

namespace {

// What MaskRowsBody needs for one mesh. In the result, bit i of pMasks[k] says that polygon k may
// touch slab i, which is why there is room for 32 slabs. bOther is atomic because several ranges
// may set it at once.
struct PolygonRowMasks {
    const uint32_t* pList;  // the first polygon's count word
    const VSLFloatPoint* pPoints;
    uint32_t nVertices;
    uint32_t nSlabs;
    float fAbove[32], fBelow[32];
    uint32_t* pMasks;
    std::atomic<bool> bOther{false};  // a polygon that is not a triangle
};

}  // namespace

void E3DRenderPolygon::MaskRowsBody(void* pContext, uint32_t nFirst, uint32_t nEnd) {
    auto* c = static_cast<PolygonRowMasks*>(pContext);
    // A shift by 32 is undefined for a 32-bit value, so the full mask is written out; four slabs
    // give 0xF.
    const uint32_t nAll = c->nSlabs >= 32 ? ~0u : (1u << c->nSlabs) - 1;
    for (uint32_t k = nFirst; k < nEnd; ++k) {
        // Every fourth word a count of 3 (checked for every polygon) makes
        // the list one of triangles.
        const uint32_t* at = c->pList + 4 * size_t(k);
        // The indices are checked before any point is read through them. Leaving early keeps later
        // masks unset, which does no harm, since bOther makes the caller discard the whole array.
        if (at[0] != 3 || at[1] >= c->nVertices || at[2] >= c->nVertices || at[3] >= c->nVertices) {
            c->bOther.store(true, std::memory_order_relaxed);
            return;
        }
        const float y0 = c->pPoints[at[1]].y, y1 = c->pPoints[at[2]].y, y2 = c->pPoints[at[3]].y;
        // The drawer passes a polygon over when every point lies above its
        // rows or every one below; a point that is not a number keeps it.
        uint32_t m = nAll;
        // A number that is not a number differs from itself, so such a triangle keeps nAll and
        // goes to every slab.
        if (y0 == y0 && y1 == y1 && y2 == y2) {
            const float lo = std::min(std::min(y0, y1), y2);
            const float hi = std::max(std::max(y0, y1), y2);
            // The slabs' rows go down, so those wholly above the points
            // come first and those wholly below last: the polygon's slabs
            // are the run [i0, i1) between them.
            uint32_t i0 = 0;
            // Take slabs of rows 0-99, 100-199 and 200-299, with limits -2 to 101, 98 to 201 and
            // 198 to 301. A triangle from 150 to 250 lies below the first, so i0 is 1, and above
            // none of the rest, so i1 is 3: the mask is binary 110.
            while (i0 < c->nSlabs && lo > c->fBelow[i0]) {
                ++i0;
            }
            uint32_t i1 = i0;
            while (i1 < c->nSlabs && !(hi < c->fAbove[i1])) {
                ++i1;
            }
            m = (i1 - i0 >= 32 ? ~0u : (1u << (i1 - i0)) - 1) << i0;
        }
        c->pMasks[k] = m;
    }
}

// Gives each engine its bit and each projected triangle mesh its masks, so that a thread can pass
// over triangles outside its rows. The engines must have been cloned for their slabs, and
// ProjectMeshesForPieces must have run.
void E3DRenderPolygon::MaskMeshRowsForSlabs(uint32_t nSlabs) {
    for (uint32_t i = 0; i < nSlabs; ++i) {
        m_pThreads[i].pEngine->nRowMaskBit = nSlabs <= 32 ? 1u << i : 0;
    }
    if (nSlabs > 32) {
        return;
    }
    PolygonRowMasks c;
    c.nSlabs = nSlabs;
    for (uint32_t i = 0; i < nSlabs; ++i) {
        // The rows each drawer tests against (its engine's clip).
        const VSLIntRect& clip = m_pThreads[i].pEngine->engine2D.state.clip;
        // The two rows of margin keep triangles close to an edge in both slabs. The sum is taken
        // in 64 bits so that a clip near the integer limits does not overflow.
        c.fAbove[i] = float(int64_t(clip.top) - 2);
        c.fBelow[i] = float(int64_t(clip.bottom) + 2);
        if (i > 0 && !(c.fAbove[i] >= c.fAbove[i - 1] && c.fBelow[i] >= c.fBelow[i - 1])) {
            return;  // not slabs going down: every engine walks every polygon
        }
    }
    for (VSLPreparedPrimitive* p : m_projectedMeshes) {
        const uint32_t* list = p->pPolygonList;
        // The list must be long enough for two leading words and four words for each polygon
        // before MaskRowsBody may read it that way: 100 polygons need 8 + 1600 = 1608 bytes.
        if (list == nullptr || list[1] == 0 || size_t(list[0] & ~3u) < 8 + 16 * size_t(list[1])) {
            continue;
        }
        const uint32_t nCount = list[1];
        auto* pMasks =
            static_cast<uint32_t*>(vslStackHeapAllocate(FrameHeap(), size_t(nCount) * 4));
        if (pMasks == nullptr) {
            continue;
        }
        // Past the two leading words, so that polygon k starts at word 4 * k.
        c.pList = list + 2;
        c.pPoints = p->pProjected;
        c.nVertices = p->nVertexCount;
        c.pMasks = pMasks;
        c.bOther.store(false, std::memory_order_relaxed);
        RunInRanges(nCount, MaskRowsBody, &c);
        // One polygon that is no triangle voids the masks for the mesh, which is then drawn
        // without them; the array stays unused on the frame heap.
        if (!c.bOther.load(std::memory_order_relaxed)) {
            p->pRowMasks = pMasks;
        }
    }
}

// The primitives stay listed after Draw, and a later Draw may use another source or split. Left in
// place, the old points would make ProjectMeshesForPieces pass the mesh over, and the old masks
// would name the wrong slabs.
void E3DRenderPolygon::ForgetMeshProjections() {
    for (VSLPreparedPrimitive* p : m_projectedMeshes) {
        p->pProjected = nullptr;
        p->pRowMasks = nullptr;
    }
    m_projectedMeshes.clear();
}

// Ends the life of the frame's primitives. No thread may be drawing or preparing when it is
// called.
int E3DRenderPolygon::ResetFrame() {
    PrimitiveList* lists = m_lists[m_nBufferIndex];
    // The ray-trace scene is emptied before the heap is reset, because it still refers to
    // primitives that lie there. It is skipped when no trace list was filled.
    if (m_pEngine != nullptr &&
        (lists[kTraceListA].nCount | lists[kTraceListB].nCount | lists[kTraceListC].nCount) != 0) {
        m_pEngine->ops.pfnBuildRayTraceScene(m_pEngine, FrameHeap(), 0, nullptr, 0, nullptr, 0,
                                             nullptr);
    }
    if (m_hFrameHeap != nullptr) {
        vslStackHeapReset(m_hFrameHeap);
    }
    // Only the counts go back to 0; the blocks and capacities stay, so the next frame appends
    // without allocating until it outgrows this one.
    for (uint32_t k = 0; k < 4; ++k) {
        lists[k].nCount = 0;
    }
    for (uint32_t i = 0; i < m_nThreads; ++i) {
        if (m_pThreads[i].hStackHeap != nullptr) {
            vslStackHeapReset(m_pThreads[i].hStackHeap);
        }
    }
    return 0;
}

namespace {

// out = m v (+ t): m rows of four floats.
void PolygonMoveLightVector(float* pOut, const float* m, const float* v, const float* t) {
    // Read out first, because SetLights passes the same array as input and output.
    const float x = v[0], y = v[1], z = v[2];
    for (int r = 0; r < 3; ++r) {
        pOut[r] = m[4 * r] * x + m[4 * r + 1] * y + m[4 * r + 2] * z + (t != nullptr ? t[r] : 0.0f);
    }
}

}  // namespace

// Copies the lights, moves them into view space and hands them to the engine. SetViewPoint must
// come first, and the lights must be set again after the view point has moved, since the copies
// are not updated.
void E3DRenderPolygon::SetLights(uint32_t nCount, const VSLLightEntry* pLights) {
    if (nCount > m_nLightCapacity) {
        auto* p = new (std::nothrow) VSLLightEntry[nCount];
        auto* pExtensions = new (std::nothrow) VSLShadowMapRecord[nCount];
        // Both arrays are made before the old ones are freed, so when memory runs out the renderer
        // goes on with its previous lights.
        if (p == nullptr || pExtensions == nullptr) {
            delete[] p;
            delete[] pExtensions;
            return;
        }
        delete[] m_pLights;
        delete[] m_pLightExtensions;
        m_pLights = p;
        m_pLightExtensions = pExtensions;
        m_nLightCapacity = nCount;
    }
    // Into view space with the view point's world rotation and position.
    const float* m = m_viewPoint.m_rotationF;
    const float* t = m_viewPoint.m_positionF;
    for (uint32_t i = 0; i < nCount; ++i) {
        VSLLightEntry& l = m_pLights[i];
        l = pLights[i];
        const uint32_t nKind = l.nKind & VSL_LIGHT_KIND_MASK;
        // A point light's vector is a place, so it is turned and moved; a directional one is only
        // turned. Lights of other kinds are passed on as they came.
        if (nKind == VSL_LIGHT_POINT) {
            PolygonMoveLightVector(l.vector, m, l.vector, t);
            continue;
        }
        if (nKind != VSL_LIGHT_DIRECTIONAL) {
            continue;
        }
        PolygonMoveLightVector(l.vector, m, l.vector, nullptr);
        // The flag and the pointer are made to agree: a light leaves here with both or with
        // neither, so a reader may rely on either.
        if ((l.nKind & VSL_LIGHT_SHADOW_MAP) == 0 || l.pShadowMap == nullptr) {
            l.nKind &= ~VSL_LIGHT_SHADOW_MAP;
            l.pShadowMap = nullptr;
            continue;
        }
        // The renderer's own copy of the extension: positions moved, the
        // axis and the map's rows rotated.
        VSLShadowMapRecord& x = m_pLightExtensions[i];
        // Working on a copy leaves the caller's record in its own space, so it can be passed again
        // for the next frame without being moved twice. Entry i belongs to light i and lives as
        // long as the light array.
        x = *l.pShadowMap;
        PolygonMoveLightVector(x.position, m, x.position, t);
        PolygonMoveLightVector(x.axis, m, x.axis, nullptr);
        PolygonMoveLightVector(x.reference, m, x.reference, t);
        PolygonMoveLightVector(x.uRow, m, x.uRow, nullptr);
        PolygonMoveLightVector(x.vRow, m, x.vRow, nullptr);
        l.pShadowMap = &x;
    }
    m_nLights = nCount;
    if (m_pEngine != nullptr) {
        m_pEngine->ops.pfnSetLights(m_pEngine, 0, nCount, m_pLights);
    }
}

}  // namespace MirelGL
