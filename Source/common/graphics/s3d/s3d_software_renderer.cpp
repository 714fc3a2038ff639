#include "common/graphics/s3d/s3d_software_renderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "common/image/mgl_image_convert.h"
#include "common/image/mgl_image_object.h"
#include "common/graphics/s3d/s3d_geometry.h"
#include "common/graphics/s3d/s3d_material.h"
#include "common/system/s_system_info.h"
#include "common/system/s_thread.h"

VSL_IMPLEMENT_DYNAMIC(MirelGL::S3DSoftwareRenderer, "MirelGL::S3DSoftwareRenderer",
                      MirelGL::S3DRenderParameterContext)

namespace MirelGL {

namespace {

// The largest arena block and the largest array a command may ask for.
constexpr uint64_t kSoftwareRendererMaxBlock = uint64_t{64} << 20;
constexpr uint64_t kSoftwareRendererMaxArray = uint64_t{1} << 31;
// The deepest chain of vertex buffers referring to vertex buffers.
constexpr uint32_t kSoftwareRendererMaxBufferDepth = 16;
// Vertices per chunk of an enqueued command's vertex work, and the fewest
// vertices for which stock threads help with it.
constexpr uint32_t kSoftwareRendererVertexChunk = 4096;
constexpr uint32_t kSoftwareRendererParallelVertices = 4 * kSoftwareRendererVertexChunk;

// Vertex work split into chunks that the calling thread and helping stock
// threads claim one at a time; every vertex's result is that of a loop
// over all of them. The caller waits for every chunk to be done, not for
// helpers that start late and find none left: each helper holds the record
// until it returns.
struct SoftwareRendererVertexWork {
    std::function<void(uint32_t, uint32_t)> work;
    uint32_t nCount = 0;
    uint32_t nChunks = 0;
    std::atomic<uint32_t> nNext{0};
    std::atomic<uint32_t> nDone{0};
    SSystem::SSignalEvent eventDone;

    void Run() {
        for (;;) {
            const uint32_t i =
                nNext.fetch_add(kSoftwareRendererVertexChunk, std::memory_order_acq_rel);
            if (i >= nCount) {
                return;
            }
            work(i, std::min(nCount, i + kSoftwareRendererVertexChunk));
            if (nDone.fetch_add(1, std::memory_order_acq_rel) + 1 == nChunks) {
                eventDone.SetSignal();
            }
        }
    }
    static void HelperEntry(void* pArgument) {
        auto* pHold = static_cast<std::shared_ptr<SoftwareRendererVertexWork>*>(pArgument);
        (*pHold)->Run();
        delete pHold;
    }
};

// Runs work over [0, nCount) on the calling thread, with up to nThreads - 1
// stock threads helping when the count is large and the pool has room.
void SoftwareRendererForVertices(uint32_t nCount, uint32_t nThreads,
                                 const std::function<void(uint32_t, uint32_t)>& work) {
    if (nCount < kSoftwareRendererParallelVertices || nThreads < 2) {
        work(0, nCount);
        return;
    }
    const auto pWork = std::make_shared<SoftwareRendererVertexWork>();
    SoftwareRendererVertexWork& w = *pWork;
    w.work = work;
    w.nCount = nCount;
    w.nChunks = (nCount + kSoftwareRendererVertexChunk - 1) / kSoftwareRendererVertexChunk;
    w.eventDone.Create(false);
    const int32_t nLimit = static_cast<int32_t>(SSystem::g_cpuLogicalCount) - 1;
    const uint32_t nWanted = std::min(nThreads - 1, w.nChunks - 1);
    for (uint32_t i = 0; i < nWanted; ++i) {
        if (SSystem::SThread::m_countRunningStockThread >= nLimit) {
            break;
        }
        auto* pHold = new std::shared_ptr<SoftwareRendererVertexWork>(pWork);
        if (SSystem::SThread::BeginStockThread(&SoftwareRendererVertexWork::HelperEntry, pHold) ==
            nullptr) {
            delete pHold;
            break;
        }
    }
    w.Run();
    while (w.nDone.load(std::memory_order_acquire) < w.nChunks) {
        w.eventDone.Wait(1);
    }
}

// Puts shaded pairs under a paint colour effect: the colour a pixel shows is
// multiplied by the effect's multiply colour and raised by its add colour
// (each 0xRRGGBB, saturated). An untextured pixel shows the add colour with
// an alpha from the multiply colour, which stays; a textured pixel shows
// texel x multiply + add, so both are multiplied.
void SoftwareApplyPaintEffect(S3DShaderColorPair* pPairs, uint32_t nCount,
                              const S3DColorTransform& effect, bool bTextured) {
    for (uint32_t i = 0; i < nCount; ++i) {
        S3DShaderColorPair& pair = pPairs[i];
        uint32_t mul = pair.rgbMul & 0xFF000000u;
        uint32_t add = pair.rgbAdd & 0xFF000000u;
        for (int shift = 0; shift < 24; shift += 8) {
            const uint32_t em = ((effect.m_rgbMul >> shift) & 0xFF) + 1;
            const uint32_t ea = (effect.m_rgbAdd >> shift) & 0xFF;
            uint32_t m = (pair.rgbMul >> shift) & 0xFF;
            if (bTextured) {
                m = m * em >> 8;
            }
            const uint32_t a =
                std::min<uint32_t>((((pair.rgbAdd >> shift) & 0xFF) * em >> 8) + ea, 255);
            mul |= m << shift;
            add |= a << shift;
        }
        pair.rgbMul = mul;
        pair.rgbAdd = add;
    }
}

}  // namespace

struct S3DSoftwareRenderer::DrawCommand {
    DrawCommand* pNext;
    uint32_t nTriangles;
    uint32_t nVertices;
    S3DMaterial* pMaterial;
    int32_t nOpacity;
    S3DFloatVector4* pPositions;
    S3DFloatVector4* pNormals;
    float* pTexCoords;
    S3DShaderColorPair* pPairs;
    uint32_t* pIndices;
};

struct S3DSoftwareRenderer::WorkerRecord {
    // The lines of the triangles this record's thread set up in the batch
    // of generation nPoolGeneration, and the band bits of the set-up chunk
    // in hand.
    S3DRasterPool pool;
    uint32_t nPoolGeneration = 0;
    uint16_t nIndex = 0;
    std::vector<uint64_t> bandMasks;
    std::vector<uint32_t> hits;
    std::vector<const uint32_t*> pools;
    std::atomic<bool> bRunning{false};
    SSystem::SSignalEvent eventDone;
    S3DSoftwareRenderer* pOwner = nullptr;
};

S3DSoftwareRenderer::S3DSoftwareRenderer() {
    m_eventWork.Create(false);
    m_eventIdle.Create(false);
}

S3DSoftwareRenderer::~S3DSoftwareRenderer() {
    UnlockTexture();
    StopWorkers();
    ArenaReset();
    ReleaseTextureCopy();
}

// --- arena -----------------------------------------------------------------

void* S3DSoftwareRenderer::ArenaAllocate(uint64_t nBytes) {
    if (nBytes > kSoftwareRendererMaxArray) {
        return nullptr;
    }
    return m_arena.Allocate(static_cast<size_t>(nBytes));
}

void S3DSoftwareRenderer::ArenaReset() {
    m_arena.Reset();
}

// --- paint context -----------------------------------------------------------

MGLImageObject* S3DSoftwareRenderer::GetTargetImage() {
    return S3DRenderParameterContext::GetTargetImage();
}

MGLImageObject* S3DSoftwareRenderer::GetTargetZBuffer() {
    return S3DRenderParameterContext::GetTargetZBuffer();
}

int S3DSoftwareRenderer::GetViewPort(MGLRect* pViewPort) {
    return S3DRenderParameterContext::GetViewPort(pViewPort);
}

int S3DSoftwareRenderer::AttachTargetImage(MGLImageObject* pTarget, MGLImageObject* pZBuffer,
                                           const MGLRect* pViewPort) {
    UnlockTexture();
    StopWorkers();
    int nResult = S3DRenderParameterContext::AttachTargetImage(pTarget, pZBuffer, pViewPort);
    if (nResult != 0) {
        return nResult;
    }
    nResult = MGLPaintBuffer::AttachTargetImage(pTarget, pZBuffer, pViewPort);
    if (nResult != 0) {
        return nResult;
    }
    uint32_t nWorkers = m_nWorkerLimit != 0 ? m_nWorkerLimit : SSystem::g_cpuLogicalCount;
    nWorkers = std::max<uint32_t>(nWorkers, 1);
    while (m_workers.size() > nWorkers) {
        m_workers.pop_back();
    }
    while (m_workers.size() < nWorkers) {
        auto p = std::make_unique<WorkerRecord>();
        p->eventDone.Create(true);
        p->pOwner = this;
        p->nIndex = static_cast<uint16_t>(m_workers.size());
        m_workers.push_back(std::move(p));
    }
    // Commands queued before the first target are drawn now.
    Dispatch();
    return 0;
}

int S3DSoftwareRenderer::DetachTargetImage() {
    UnlockTexture();
    // Nothing may draw into a target that is going away.
    Dispatch();
    StopWorkers();
    S3DRenderParameterContext::DetachTargetImage();
    return MGLPaintBuffer::DetachTargetImage();
}

int S3DSoftwareRenderer::AddTransformation(const MGLAffine& a, uint32_t nTransparency) {
    MGLPaintBuffer::AddTransformation(a, nTransparency);
    return S3DRenderParameterContext::AddTransformation(a, nTransparency);
}

int S3DSoftwareRenderer::SetTransformation(const MGLAffine& a, uint32_t nTransparency) {
    MGLPaintBuffer::SetTransformation(a, nTransparency);
    return S3DRenderParameterContext::SetTransformation(a, nTransparency);
}

int S3DSoftwareRenderer::CurrentAffine(MGLAffine* pAffine) {
    return MGLPaintBuffer::CurrentAffine(pAffine);
}

uint32_t S3DSoftwareRenderer::CurrentTransparency() {
    return S3DRenderParameterContext::m_pTop != nullptr
               ? S3DRenderParameterContext::m_pTop->nTransparency
               : 0;
}

int S3DSoftwareRenderer::PushTransformation() {
    MGLPaintBuffer::PushTransformation();
    return S3DRenderParameterContext::PushTransformation();
}

int S3DSoftwareRenderer::PopTransformation() {
    MGLPaintBuffer::PopTransformation();
    return S3DRenderParameterContext::PopTransformation();
}

int S3DSoftwareRenderer::ResetTransformation() {
    MGLPaintBuffer::ResetTransformation();
    return S3DRenderParameterContext::ResetTransformation();
}

void S3DSoftwareRenderer::SetPaintFlags(uint64_t nFlags) {
    MGLPaintBuffer::SetPaintFlags(nFlags);
    S3DRenderParameterContext::SetPaintFlags(nFlags);
}

uint64_t S3DSoftwareRenderer::GetPaintFlags() {
    return MGLPaintBuffer::GetPaintFlags();
}

int S3DSoftwareRenderer::FillClearTarget(uint32_t argbColor, uint64_t nClearFlags) {
    UnlockTexture();
    return MGLPaintBuffer::FillClearTarget(argbColor, nClearFlags);
}

int S3DSoftwareRenderer::FillRectangle(int32_t x, int32_t y, int32_t nWidth, int32_t nHeight,
                                       uint32_t argbColor, double z, uint32_t nFlags) {
    UnlockTexture();
    const MGLVector2D corners[4] = {
        {static_cast<float>(x), static_cast<float>(y)},
        {static_cast<float>(int64_t{x} + nWidth), static_cast<float>(y)},
        {static_cast<float>(int64_t{x} + nWidth), static_cast<float>(int64_t{y} + nHeight)},
        {static_cast<float>(x), static_cast<float>(int64_t{y} + nHeight)}};
    return MGLPaintBuffer::FillPolygon(corners, 4, argbColor, z, nFlags);
}

int S3DSoftwareRenderer::FillPolygon(const MGLVector2D* pVertices, uint32_t nCount,
                                     uint32_t argbColor, double z, uint32_t nFlags) {
    UnlockTexture();
    return MGLPaintBuffer::FillPolygon(pVertices, nCount, argbColor, z, nFlags);
}

int S3DSoftwareRenderer::DrawImage(const MGLPaintParam& param, MGLImageObject* pSource,
                                   const MGLRect* pClip) {
    UnlockTexture();
    return MGLPaintBuffer::DrawImage(param, pSource, pClip);
}

int S3DSoftwareRenderer::DrawMesh(const MGLVector2D* pDstMesh, const MGLVector2D* pSrcMesh,
                                  uint32_t widthMesh, uint32_t heightMesh,
                                  const MGLPaintParam& param, MGLImageObject* pSource,
                                  const MGLRect* pClip) {
    UnlockTexture();
    return MGLPaintBuffer::DrawMesh(pDstMesh, pSrcMesh, widthMesh, heightMesh, param, pSource,
                                    pClip);
}

int S3DSoftwareRenderer::Flush() {
    UnlockTexture();
    return MGLPaintBuffer::Flush();
}

int S3DSoftwareRenderer::Finish() {
    MGLPaintBuffer::Flush();
    // Whatever is still queued (no target yet, or another thread drawing)
    // is drawn here rather than waited for without end.
    Dispatch();
    for (;;) {
        m_csQueue.Lock();
        if (m_nRunningWorkers.load(std::memory_order_acquire) == 0) {
            if (m_pQueueHead == nullptr && m_pCurrent == nullptr) {
                ArenaReset();
                m_eventWork.ResetSignal();
            }
            m_csQueue.Unlock();
            break;
        }
        m_eventIdle.ResetSignal();
        m_csQueue.Unlock();
        m_eventIdle.Wait(1);
    }
    UnlockTexture();
    return 0;
}

// --- render context ----------------------------------------------------------

void S3DSoftwareRenderer::SetCamera(const double* pMatrix, const double* pPosition) {
    S3DRenderParameterContext::SetCamera(pMatrix, pPosition);
    if (m_b3DBegun) {
        RebuildLights();
    }
}

void S3DSoftwareRenderer::SetLightEntries(const S3DLightEntry* pEntries, uint32_t nCount) {
    S3DRenderParameterContext::SetLightEntries(pEntries, nCount);
    if (m_b3DBegun) {
        RebuildLights();
    }
}

void S3DSoftwareRenderer::SetFog(uint32_t rgbColor, double rStart, double rEnd) {
    S3DRenderParameterContext::SetFog(rgbColor, rStart, rEnd);
    m_shader.SetFogRange(rgbColor, rStart, rEnd);
}

void S3DSoftwareRenderer::EnableFog(bool bEnable) {
    S3DRenderParameterContext::EnableFog(bEnable);
    m_shader.m_bFog = bEnable ? 1 : 0;
}

void S3DSoftwareRenderer::GetRenderingCapacity(S3DRenderingCapacity* pCapacity) {
    if (pCapacity == nullptr) {
        return;
    }
    std::memset(static_cast<void*>(pCapacity), 0, sizeof(*pCapacity));
    static const uint32_t kWords[10] = {0, 0, 259, 0, 1, 65536, 256, 256, 256, 15};
    std::memcpy(static_cast<void*>(pCapacity), kWords, sizeof(kWords));
}

int S3DSoftwareRenderer::SetRenderingBufferSize(uint32_t nVertices) {
    uint64_t n = (uint64_t{56} * nVertices + 15) & ~uint64_t{15};
    n = std::clamp<uint64_t>(n, 256, kSoftwareRendererMaxBlock);
    m_arena.SetBlockSize(static_cast<uint32_t>(n));
    return 0;
}

int S3DSoftwareRenderer::Begin3DRenderer(uint64_t) {
    m_b3DBegun = true;
    RebuildLights();
    return 0;
}

int S3DSoftwareRenderer::End3DRenderer(uint64_t) {
    m_b3DBegun = false;
    return 0;
}

SSystem::SObject* S3DSoftwareRenderer::GetRenderDevice(uint32_t, uint32_t) {
    return nullptr;
}

void S3DSoftwareRenderer::RebuildLights() {
    m_arrayViewLights.SetCount(0);
    const double* m = m_camera;
    auto rotate = [m](float* v) {
        const double x = v[0], y = v[1], z = v[2];
        for (int i = 0; i < 3; ++i) {
            v[i] = static_cast<float>(m[3 * i] * x + m[3 * i + 1] * y + m[3 * i + 2] * z);
        }
    };
    const SSystem::SArray<S3DLightEntry>* lists[3] = {&m_arrayDirectional, &m_arrayPoint,
                                                      &m_arrayFogLight};
    for (int k = 0; k < 3; ++k) {
        for (const S3DLightEntry& src : *lists[k]) {
            S3DLightEntry e = src;
            rotate(e.vDirection);
            if (k != 0) {
                // As the geometry: rotated, then moved by the negated offset.
                rotate(e.vPosition);
                for (int i = 0; i < 3; ++i) {
                    e.vPosition[i] -= static_cast<float>(m_cameraPosition[i]);
                }
            }
            m_arrayViewLights.AddElement(e);
        }
    }
    // The ambient lights are kept as one colour beside the lists; without
    // it here the shader's ambient sum would stay 0 and every lit surface
    // would lack the ambient light that OpenGL gives it.
    if ((m_rgbAmbient & 0xFFFFFF) != 0) {
        m_arrayViewLights.AddElement(AmbientLightEntry());
    }
    m_shader.SetLights(m_arrayViewLights.GetData(), m_arrayViewLights.GetLength());
}

// --- enqueueing --------------------------------------------------------------

int S3DSoftwareRenderer::AddIndexedTriangleList(
    S3DMaterial* pMaterial, uint32_t, uint32_t nTriangles, uint32_t nVertices,
    const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals, const float* pTexCoords,
    const S3DColorTransform* pColors, const uint32_t* pIndices) {
    if (pMaterial == nullptr) {
        pMaterial = S3DMaterial::m_defaultMaterials()[5];
    }
    if (pMaterial == nullptr || pPositions == nullptr || pIndices == nullptr) {
        return s3dResultBadParameter;
    }
    if (nTriangles == 0 || nVertices == 0) {
        return s3dResultFailed;  // nothing to draw
    }
    const S3DSurfaceAttribute& attr = pMaterial->m_face.attribute;
    // The colour effect of the paint state (an item's colour transform)
    // reaches the pixels through the pairs, as the OpenGL renderer applies
    // it to its output colour.
    S3DColorTransform effect;
    const bool bEffect = GetPaintColorEffect(&effect);
    const bool bTextured = (attr.nFlags & s3dSurfaceTextureMapping) != 0;
    // An untextured "blend_add" surface is added onto the target as OpenGL
    // adds it: its pixels get alpha 0 (a white multiply colour), for which
    // the premultiplied blend is the saturated sum.
    const bool bAdditive = !bTextured && (attr.nFlags & s3dSurfaceBlendAdd) != 0;
    const bool bPairs = pColors != nullptr || (attr.nFlags & 0xFFFFFFFFu) != 0 ||
                        (attr.rgbColorMul & 0xFFFFFF) != 0xFFFFFF ||
                        (attr.rgbColorAdd & 0xFFFFFF) != 0 || bEffect || bAdditive;
    const uint64_t n16 = uint64_t{16} * nVertices;
    const uint64_t n8 = uint64_t{8} * nVertices;
    const uint64_t n12 = uint64_t{12} * nTriangles;
    if (n16 > kSoftwareRendererMaxArray || n12 > kSoftwareRendererMaxArray) {
        return s3dResultFailed;
    }
    // An index past the vertices would read outside the caller's arrays.
    for (uint64_t i = 0; i < uint64_t{3} * nTriangles; ++i) {
        if (pIndices[i] >= nVertices) {
            return s3dResultBadParameter;
        }
    }
    int32_t t = static_cast<int32_t>(CurrentTransparency());
    const int32_t nOpacity = t <= 0 ? 256 : (t > 256 ? 0 : 256 - t);

    m_csQueue.Lock();
    auto* pCommand = static_cast<DrawCommand*>(ArenaAllocate(sizeof(DrawCommand)));
    auto* pPos = static_cast<S3DFloatVector4*>(ArenaAllocate(n16));
    auto* pNorm = static_cast<S3DFloatVector4*>(ArenaAllocate(n16));
    auto* pTex = pTexCoords != nullptr ? static_cast<float*>(ArenaAllocate(n8)) : nullptr;
    auto* pPair = bPairs ? static_cast<S3DShaderColorPair*>(ArenaAllocate(n8)) : nullptr;
    auto* pIdx = static_cast<uint32_t*>(ArenaAllocate(n12));
    m_csQueue.Unlock();
    if (pCommand == nullptr || pPos == nullptr || pNorm == nullptr ||
        (pTexCoords != nullptr && pTex == nullptr) || (bPairs && pPair == nullptr) ||
        pIdx == nullptr) {
        return s3dResultFailed;
    }

    double m[9];
    double o[3];
    GetModelViewTransform(m, o);
    // Large commands are transformed, copied and shaded in chunks with the
    // help of stock threads; each vertex is worked on alone, so the result
    // is that of one loop. With given normals a chunk is shaded as soon as
    // it is transformed; computed normals need every position first.
    const auto nThreads = static_cast<uint32_t>(m_workers.size());
    const auto shade = [&](uint32_t nBegin, uint32_t nEnd) {
        if (pColors != nullptr) {
            std::memcpy(static_cast<void*>(pPair + nBegin), pColors + nBegin,
                        sizeof(S3DShaderColorPair) * (nEnd - nBegin));
        }
        m_shader.ShadeVertices(pPair + nBegin, attr, pNorm + nBegin, pPos + nBegin,
                               pColors != nullptr ? pPair + nBegin : nullptr, nEnd - nBegin);
        if (bEffect) {
            SoftwareApplyPaintEffect(pPair + nBegin, nEnd - nBegin, effect, bTextured);
        }
        if (bAdditive) {
            for (uint32_t i = nBegin; i < nEnd; ++i) {
                pPair[i].rgbMul |= 0xFFFFFF;
            }
        }
    };
    SoftwareRendererForVertices(nVertices, nThreads, [&](uint32_t nBegin, uint32_t nEnd) {
        for (uint32_t i = nBegin; i < nEnd; ++i) {
            const double x = pPositions[i].x, y = pPositions[i].y, z = pPositions[i].z;
            pPos[i] = {static_cast<float>(m[0] * x + m[1] * y + m[2] * z + o[0]),
                       static_cast<float>(m[3] * x + m[4] * y + m[5] * z + o[1]),
                       static_cast<float>(m[6] * x + m[7] * y + m[8] * z + o[2]), 0.0f};
        }
        if (pTex != nullptr) {
            std::memcpy(pTex + 2 * uint64_t{nBegin}, pTexCoords + 2 * uint64_t{nBegin},
                        8 * uint64_t{nEnd - nBegin});
        }
        if (pNormals != nullptr) {
            for (uint32_t i = nBegin; i < nEnd; ++i) {
                const double x = pNormals[i].x, y = pNormals[i].y, z = pNormals[i].z;
                pNorm[i] = {static_cast<float>(m[0] * x + m[1] * y + m[2] * z),
                            static_cast<float>(m[3] * x + m[4] * y + m[5] * z),
                            static_cast<float>(m[6] * x + m[7] * y + m[8] * z), 0.0f};
            }
            if (pPair != nullptr) {
                shade(nBegin, nEnd);
            }
        }
    });
    if (pNormals == nullptr) {
        S3DNormalWork work;
        if (work.Compute(S3D_PRIMITIVE_TRIANGLE_LIST, nTriangles, nVertices,
                         reinterpret_cast<const float*>(pPos), pIndices) &&
            work.m_arrayNormal.GetLength() >= nVertices) {
            std::memcpy(static_cast<void*>(pNorm), work.m_arrayNormal.GetData(), n16);
        } else {
            std::memset(static_cast<void*>(pNorm), 0, n16);
        }
        if (pPair != nullptr) {
            SoftwareRendererForVertices(nVertices, nThreads, shade);
        }
    }
    std::memcpy(pIdx, pIndices, n12);

    *pCommand = {nullptr, nTriangles, nVertices, pMaterial, nOpacity,
                 pPos,    pNorm,      pTex,      pPair,     pIdx};
    m_csQueue.Lock();
    if (m_pQueueTail != nullptr) {
        m_pQueueTail->pNext = pCommand;
    } else {
        m_pQueueHead = pCommand;
    }
    m_pQueueTail = pCommand;
    ++m_nQueued;
    m_csQueue.Unlock();
    Dispatch();
    return s3dResultOk;
}

int S3DSoftwareRenderer::AddTriangleStrip(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags,
                                          uint32_t nTriangles, const S3DFloatVector4* pPositions,
                                          const S3DFloatVector4* pNormals, const float* pTexCoords,
                                          const S3DColorTransform* pColors) {
    SSystem::SArray<uint32_t> indices;
    if (nTriangles == 0 || nTriangles > 0x55555555u - 2 ||
        !MakeStripTriangleIndices(indices, nTriangles)) {
        return 1;
    }
    return AddIndexedTriangleList(pMaterial, nPrimitiveFlags, nTriangles, nTriangles + 2,
                                  pPositions, pNormals, pTexCoords, pColors, indices.GetData());
}

int S3DSoftwareRenderer::AddIndexedPrimitiveList(
    S3DMaterial* pMaterial, uint32_t nPrimitiveFlags, uint32_t nKind, uint32_t nIndices,
    uint32_t nVertices, const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals,
    const float* pTexCoords, const S3DColorTransform* pColors, const uint32_t* pIndices) {
    if (nKind != S3D_PRIMITIVE_TRIANGLE_LIST) {
        return s3dResultFailed;
    }
    return AddIndexedTriangleList(pMaterial, nPrimitiveFlags, nIndices / 3, nVertices, pPositions,
                                  pNormals, pTexCoords, pColors, pIndices);
}

int S3DSoftwareRenderer::AddVertexBuffer(S3DMaterial*, uint32_t, S3DVertexBufferInterface* pBuffer,
                                         uint32_t nFirstMesh, int32_t nEndMesh, uint32_t nInstances,
                                         const float* pInstanceMatrices,
                                         const S3DColorTransform* pInstanceColors) {
    if (pBuffer == nullptr) {
        return 3;
    }
    // The buffer's meshes come back as primitive lists (and its references
    // as further vertex buffers, to a bounded depth: a buffer that refers to
    // itself ends there).
    thread_local uint32_t nSoftwareBufferDepth = 0;
    if (nSoftwareBufferDepth >= kSoftwareRendererMaxBufferDepth) {
        return 1;
    }
    ++nSoftwareBufferDepth;
    const int nResult = pBuffer->RenderBufferTo(this, 0, nFirstMesh, nEndMesh, nInstances,
                                                pInstanceMatrices, pInstanceColors);
    --nSoftwareBufferDepth;
    return nResult;
}

// --- dispatcher --------------------------------------------------------------

S3DRasterTarget S3DSoftwareRenderer::RasterTarget() const {
    MGLImageBufferInfo info{};
    MGLImageBufferInfo depthInfo{};
    uint8_t* pDepth = nullptr;
    S3DRasterTarget t;
    t.pPixels = GetAttachedPixels(&info, &pDepth, &depthInfo);
    t.nPitch = info.pitchLine;
    if (pDepth != nullptr && depthInfo.pitchPixel == 4) {
        t.pDepth = pDepth;
        t.nDepthPitch = depthInfo.pitchLine;
    }
    const MGLRect& v = S3DRenderParameterContext::m_rectViewPort;
    t.clip = {v.x, v.y, v.x + v.width - 1, v.y + v.height - 1};
    if (t.pPixels == nullptr || info.pitchPixel != 4) {
        t.pPixels = nullptr;
        t.clip = {0, 0, -1, -1};
    }
    return t;
}

void S3DSoftwareRenderer::UnlockTexture() {
    SSystem::SCriticalSectionLock lock(m_csQueue);
    if (m_pLockedTexture != nullptr && m_pCurrent == nullptr) {
        m_pLockedTexture->UnlockBuffer(lockRead);
        m_pLockedTexture = nullptr;
        ReleaseTextureCopy();
    }
}

void S3DSoftwareRenderer::ReleaseTextureCopy() {
    m_texture = S3DRasterTexture();
    if (m_pTextureCopy != nullptr) {
        mglReleaseImageBuffer(m_pTextureCopy);
        m_pTextureCopy = nullptr;
    }
}

// The texels of a locked texture as the pipelines read them: 32-bit pixels
// are read where they are; any other format (fewer bits, a palette, grey,
// 24-bit rows) is converted once into a 32-bit copy of the same colour
// order kind and alpha, kept while the texture stays locked. A texture the
// converter cannot read leaves no texels, and its commands are dropped.
void S3DSoftwareRenderer::DescribeTexture(MGLImageObject* pImage, const uint8_t* pPixels,
                                          const MGLImageBufferInfo& info) {
    ReleaseTextureCopy();
    if (info.width <= 0 || info.height <= 0) {
        return;
    }
    if (info.pitchPixel == 4 && info.depth == 32) {
        m_texture = {pPixels, info.pitchLine, info.width, info.height, info.format};
        return;
    }
    MGLImageBuffer source;
    mglInitEmptyImageBuffer(&source);
    mglInitImageBufferFromInfo(&source, &info);
    source.pImage = const_cast<uint8_t*>(pPixels);
    uint32_t palette[256] = {};
    if ((info.format & formatFlagPalette) != 0) {
        pImage->GetPaletteTable(palette, 256);
        source.pPalette = palette;
    }
    MGLImageBufferInfo target;
    mglInitImageBufferInfo(&target);
    target.format = formatRGB | (info.format & (formatFlagAlpha | formatFlagNoProductOfAlpha));
    target.depth = 32;
    target.width = info.width;
    target.height = info.height;
    MGLImageBuffer* pCopy = mglCreateImageBuffer(&target, 0);
    if (pCopy == nullptr || pCopy->pImage == nullptr || pCopy->pitchPixel != 4 ||
        mglConvertImageBuffer(pCopy, &source, 0, 0, nullptr) != 0) {
        mglReleaseImageBuffer(pCopy);
        return;
    }
    m_pTextureCopy = pCopy;
    m_texture = {pCopy->pImage, pCopy->pitchLine, pCopy->width, pCopy->height, pCopy->format};
}

// Under the queue lock: takes the next drawable command, chooses its
// pipeline and fills both slots. False when the queue is empty.
bool S3DSoftwareRenderer::TakeCommand() {
    while (m_pCurrent == nullptr && m_pQueueHead != nullptr) {
        DrawCommand* pCommand = m_pQueueHead;
        m_pQueueHead = pCommand->pNext;
        if (m_pQueueHead == nullptr) {
            m_pQueueTail = nullptr;
        }
        --m_nQueued;
        const S3DMaterial::Side& face = pCommand->pMaterial->m_face;
        const uint64_t nFlags = face.attribute.nFlags;
        const S3DRasterTexture* pTexture = nullptr;
        if ((nFlags & s3dSurfaceTextureMapping) != 0) {
            MGLImageObject* pImage = nullptr;
            for (uint32_t i = 0; i < S3DMaterial::kTextureSlots; ++i) {
                if ((face.nTextureFlags[i] & s3dTextureTypeMask) == s3dTextureDiffusion &&
                    face.pTexture[i] != nullptr) {
                    pImage = face.pTexture[i];
                    break;
                }
            }
            if (pImage != m_pLockedTexture) {
                if (m_pLockedTexture != nullptr) {
                    m_pLockedTexture->UnlockBuffer(lockRead);
                    m_pLockedTexture = nullptr;
                    ReleaseTextureCopy();
                }
                if (pImage != nullptr) {
                    MGLImageBufferInfo info{};
                    auto* p =
                        static_cast<const uint8_t*>(pImage->LockBuffer(&info, lockRead, nullptr));
                    if (p != nullptr) {
                        m_pLockedTexture = pImage;
                        DescribeTexture(pImage, p, info);
                    }
                }
            }
            if (m_texture.pPixels != nullptr) {
                pTexture = &m_texture;
            }
        }
        const S3DRasterTarget target = RasterTarget();
        if (target.pPixels == nullptr ||
            !s3dChooseRasterPipeline(&m_pipeline, nFlags, pCommand->nOpacity,
                                     pCommand->pTexCoords != nullptr, pCommand->pPairs != nullptr,
                                     pTexture, target.pDepth != nullptr)) {
            continue;  // dropped
        }
        m_nCommandFlags = nFlags;
        m_pCurrent = pCommand;
        m_nCursor = 0;
        ++m_nDrawnCommands;
        PrepareBatch();
    }
    return m_pCurrent != nullptr;
}

bool S3DSoftwareRenderer::SetUpTriangle(WorkerRecord& worker, S3DRasterTriangle& triangle,
                                        uint32_t nTriangle) {
    const DrawCommand& c = *m_pCurrent;
    S3DRasterVertex v[3];
    for (int k = 0; k < 3; ++k) {
        const uint32_t idx = c.pIndices[3 * uint64_t{nTriangle} + k];
        if (idx >= c.nVertices) {
            triangle.yFirst = 0;
            triangle.yLast = -1;
            return false;
        }
        const S3DFloatVector4& p = c.pPositions[idx];
        v[k].x = p.x;
        v[k].y = p.y;
        v[k].z = p.z;
        v[k].s = c.pTexCoords != nullptr ? c.pTexCoords[2 * uint64_t{idx}] : 0.0f;
        v[k].t = c.pTexCoords != nullptr ? c.pTexCoords[2 * uint64_t{idx} + 1] : 0.0f;
        v[k].pair[0] = c.pPairs != nullptr ? c.pPairs[idx].rgbMul : 0xFFFFFFu;
        v[k].pair[1] = c.pPairs != nullptr ? c.pPairs[idx].rgbAdd : 0u;
    }
    if (!s3dSetUpRasterRows(&triangle, &worker.pool, m_pipeline, m_nCommandFlags, v,
                            m_batchProjection, m_batchClip)) {
        return false;
    }
    triangle.nPool = worker.nIndex;
    return true;
}

// Under the queue lock, while no thread works on a batch: the current
// command's next triangles become the batch, with a new generation, and the
// target's rows are cut into bands (about eight per drawing thread, at least
// 8 rows each).
void S3DSoftwareRenderer::PrepareBatch() {
    // The triangles grow with the largest batch so far (every one is set
    // up again before it is drawn, so what they held is not kept).
    const uint32_t nNeeded = std::min(m_nBatchLimit, m_pCurrent->nTriangles - m_nCursor);
    if (nNeeded > m_nBatchCapacity) {
        uint32_t nCapacity = std::max<uint32_t>(m_nBatchCapacity, 256);
        while (nCapacity < nNeeded) {
            nCapacity *= 2;
        }
        nCapacity = std::max(std::min(nCapacity, kBatchTriangles), nNeeded);
        // Left uninitialised: each is written by its set-up.
        m_pBatchTriangles.reset(new S3DRasterTriangle[nCapacity]);
        m_nBatchCapacity = nCapacity;
    }
    const MGLRect& view = S3DRenderParameterContext::m_rectViewPort;
    m_batchProjection.cx = static_cast<float>(view.x) + m_screen.xCenter;
    m_batchProjection.cy = static_cast<float>(view.y) + m_screen.yCenter;
    m_batchProjection.rFocal = static_cast<float>(m_screen.rDistance * m_rZoom);
    m_batchProjection.rNear = static_cast<float>(m_rNear);
    const S3DRasterTarget target = RasterTarget();
    m_batchClip = target.clip;
    m_spanContext.pipeline = m_pipeline;
    m_spanContext.target = target;
    m_spanContext.cx = m_batchProjection.cx;
    m_spanContext.cy = m_batchProjection.cy;
    m_spanContext.rFocal = m_batchProjection.rFocal;
    m_pfnSpan = s3dRasterSpanFunction(m_pipeline, target);
    const int32_t nRows = std::max(0, m_batchClip.y1 - m_batchClip.y0 + 1);
    const auto nThreads = static_cast<int32_t>(std::max<size_t>(m_workers.size(), 1));
    m_nBandHeight = std::max(8, nRows / (8 * nThreads));
    m_nBandCount = static_cast<uint32_t>(std::max(1, (nRows + m_nBandHeight - 1) / m_nBandHeight));
    m_nBatchWords = (nNeeded + 63) / 64;
    const size_t nBits = size_t{m_nBandCount} * m_nBatchWords;
    if (m_bandBits.size() < nBits) {
        m_bandBits.resize(nBits);
    }

    m_nBatchFirst = m_nCursor;
    m_nBatchCount = nNeeded;
    m_nCursor += m_nBatchCount;
    ++m_nBatchGeneration;
    const uint64_t nClaim = uint64_t{m_nBatchGeneration} << 32;
    m_nSetUpDone.store(nClaim, std::memory_order_relaxed);
    m_nBandDone.store(0, std::memory_order_relaxed);
    m_nSetUpClaim.store(nClaim, std::memory_order_release);
    m_nBandClaim.store(nClaim, std::memory_order_release);
}

// Under the queue lock, by the thread that drew the batch's last band: the
// next batch of the command, or the command is done.
void S3DSoftwareRenderer::FinishBatch() {
    if (m_nCursor < m_pCurrent->nTriangles) {
        PrepareBatch();
    } else {
        m_pCurrent = nullptr;
    }
}

// Outside the queue lock: sets up and draws what is left to claim of batch
// nGeneration. True when this thread drew the batch's last band.
//
// Only what was claimed with the batch's generation is touched: the batch
// cannot change before every claimed set-up and band is done, so the
// members read after a claim belong to this batch. The size and band count
// are read under the lock by the caller.
bool S3DSoftwareRenderer::RunBatch(WorkerRecord& worker, uint32_t nGeneration, uint32_t nCount,
                                   uint32_t nBands, const S3DRasterTarget& target) {
    const uint64_t nTag = uint64_t{nGeneration} << 32;
    const uint32_t nWords = (nCount + 63) / 64;
    // Set-up, a word of triangles a claim: their lines go to this record's
    // pool, and their bits to every band's word of the chunk.
    for (;;) {
        uint64_t c = m_nSetUpClaim.load(std::memory_order_acquire);
        if ((c & ~uint64_t{0xFFFFFFFFu}) != nTag || static_cast<uint32_t>(c) >= nCount) {
            break;
        }
        const auto i = static_cast<uint32_t>(c);
        const uint32_t n = std::min(nCount, i + kBatchSetUpChunk);
        if (!m_nSetUpClaim.compare_exchange_weak(c, nTag | n, std::memory_order_acq_rel)) {
            continue;
        }
        if (worker.nPoolGeneration != nGeneration) {
            worker.pool.Clear();
            worker.nPoolGeneration = nGeneration;
        }
        worker.bandMasks.assign(nBands, 0);
        uint64_t* pMasks = worker.bandMasks.data();
        for (uint32_t k = i; k < n; ++k) {
            S3DRasterTriangle& tri = m_pBatchTriangles[k];
            if (SetUpTriangle(worker, tri, m_nBatchFirst + k)) {
                const auto b0 =
                    static_cast<uint32_t>((tri.yFirst - m_batchClip.y0) / m_nBandHeight);
                const auto b1 = static_cast<uint32_t>((tri.yLast - m_batchClip.y0) / m_nBandHeight);
                for (uint32_t b = b0; b <= b1 && b < nBands; ++b) {
                    pMasks[b] |= uint64_t{1} << (k - i);
                }
            }
        }
        uint64_t* pBits = m_bandBits.data() + i / 64;
        for (uint32_t b = 0; b < nBands; ++b) {
            pBits[size_t{b} * nWords] = pMasks[b];
        }
        if (m_nSetUpDone.fetch_add(n - i, std::memory_order_acq_rel) + (n - i) == (nTag | nCount)) {
            m_nSetUpDone.notify_all();
        }
    }
    // Drawing starts once the whole batch is set up.
    for (uint32_t nSpin = 0;; ++nSpin) {
        const uint64_t nDone = m_nSetUpDone.load(std::memory_order_acquire);
        if (nDone == (nTag | nCount)) {
            break;
        }
        if ((nDone & ~uint64_t{0xFFFFFFFFu}) != nTag) {
            return false;
        }
        if (nSpin < kSpinBeforeSleep) {
            __builtin_ia32_pause();
        } else {
            m_nSetUpDone.wait(nDone, std::memory_order_acquire);
        }
    }
    const bool bWorker = &worker != m_workers[0].get();
    std::vector<const uint32_t*>& pools = worker.pools;
    pools.resize(m_workers.size());
    for (size_t t = 0; t < m_workers.size(); ++t) {
        pools[t] = m_workers[t]->pool.Data();
    }
    const S3DRasterTriangle* pTriangles = m_pBatchTriangles.get();
    for (;;) {
        uint64_t c = m_nBandClaim.load(std::memory_order_acquire);
        if ((c & ~uint64_t{0xFFFFFFFFu}) != nTag || static_cast<uint32_t>(c) >= nBands) {
            return false;
        }
        if (!m_nBandClaim.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel)) {
            continue;
        }
        const auto nBand = static_cast<uint32_t>(c & 0xFFFFFFFFu);
        const int32_t y0 = m_batchClip.y0 + static_cast<int32_t>(nBand) * m_nBandHeight;
        const int32_t y1 = std::min(m_batchClip.y1, y0 + m_nBandHeight - 1);
        // The batch's triangles in the band, from its bit map.
        std::vector<uint32_t>& hits = worker.hits;
        hits.clear();
        const uint64_t* pBits = m_bandBits.data() + size_t{nBand} * nWords;
        for (uint32_t w = 0; w < nWords; ++w) {
            for (uint64_t m = pBits[w]; m != 0; m &= m - 1) {
                hits.push_back(w * 64 + static_cast<uint32_t>(__builtin_ctzll(m)));
            }
        }
        // Then each triangle's lines in the band, drawn in triangle order,
        // with what later triangles need fetched ahead in three steps: the
        // triangle, then its lines, then the target and depth rows of its
        // lines. The triangles of a band lie far apart in memory and on the
        // target, and each would otherwise wait for its own memory.
        const size_t nHits = hits.size();
        size_t nLines = 0;
        const S3DRasterSpanFunction pfnSpan = m_pfnSpan;
        for (size_t j = 0; j < nHits; ++j) {
            if (j + 3 * kBandPrefetch < nHits) {
                __builtin_prefetch(&pTriangles[hits[j + 3 * kBandPrefetch]]);
            }
            if (j + 2 * kBandPrefetch < nHits) {
                const S3DRasterTriangle& ahead = pTriangles[hits[j + 2 * kBandPrefetch]];
                __builtin_prefetch(pools[ahead.nPool] + ahead.nOffset);
            }
            if (j + kBandPrefetch < nHits) {
                const S3DRasterTriangle& ahead = pTriangles[hits[j + kBandPrefetch]];
                const uint32_t* pPool = pools[ahead.nPool];
                const int32_t yEnd = std::min(ahead.yLast, y1);
                S3DRasterLine line;
                for (int32_t y = std::max(ahead.yFirst, y0); y <= yEnd; ++y) {
                    if (s3dRasterRowLine(ahead, pPool, y, &line)) {
                        const ptrdiff_t x0 = line.xLeft, x1 = line.xLeft + line.nCount - 1;
                        const uint8_t* pRow =
                            target.pPixels + static_cast<ptrdiff_t>(y) * target.nPitch;
                        __builtin_prefetch(pRow + 4 * x0, 1);
                        __builtin_prefetch(pRow + 4 * x1, 1);
                        if (target.pDepth != nullptr) {
                            const uint8_t* pZ =
                                target.pDepth + static_cast<ptrdiff_t>(y) * target.nDepthPitch;
                            __builtin_prefetch(pZ + 4 * x0, 1);
                            __builtin_prefetch(pZ + 4 * x1, 1);
                        }
                    }
                }
            }
            const S3DRasterTriangle& tri = pTriangles[hits[j]];
            const uint32_t* pPool = pools[tri.nPool];
            const int32_t yEnd = std::min(tri.yLast, y1);
            S3DRasterLine line;
            for (int32_t y = std::max(tri.yFirst, y0); y <= yEnd; ++y) {
                if (s3dRasterRowLine(tri, pPool, y, &line)) {
                    pfnSpan(m_spanContext, tri.plane, line);
                    ++nLines;
                }
            }
        }
        if (bWorker && nLines != 0) {
            m_nWorkerLines.fetch_add(nLines, std::memory_order_relaxed);
        }
        if (m_nBandDone.fetch_add(1, std::memory_order_acq_rel) + 1 == nBands) {
            return true;
        }
    }
}

// Record 0 serves one enqueuing thread at a time: while one dispatches, the
// others leave their commands to it. The flag is cleared under the queue
// lock and the queue looked at again, so no command is left behind.
void S3DSoftwareRenderer::Dispatch() {
    if (m_workers.empty()) {
        return;
    }
    for (;;) {
        if (m_bDispatching.exchange(true, std::memory_order_acq_rel)) {
            return;
        }
        m_csQueue.Lock();
        DrawLoop(*m_workers[0]);
        m_bDispatching.store(false, std::memory_order_release);
        const bool bMore = m_pQueueHead != nullptr;
        m_csQueue.Unlock();
        if (!bMore) {
            return;
        }
    }
}

void S3DSoftwareRenderer::StartWorkers() {
    const int32_t nLimit = static_cast<int32_t>(SSystem::g_cpuLogicalCount) - 1;
    for (size_t i = 1; i < m_workers.size(); ++i) {
        if (SSystem::SThread::m_countRunningStockThread >= nLimit) {
            break;
        }
        WorkerRecord& w = *m_workers[i];
        if (w.bRunning.load(std::memory_order_acquire)) {
            continue;
        }
        w.bRunning.store(true, std::memory_order_release);
        w.eventDone.ResetSignal();
        m_nRunningWorkers.fetch_add(1, std::memory_order_acq_rel);
        if (SSystem::SThread::BeginStockThread(&S3DSoftwareRenderer::WorkerEntry, &w) == nullptr) {
            m_nRunningWorkers.fetch_sub(1, std::memory_order_acq_rel);
            w.bRunning.store(false, std::memory_order_release);
            w.eventDone.SetSignal();
        }
    }
}

// Under the queue lock; returns with it held once nothing is left to draw.
void S3DSoftwareRenderer::DrawLoop(WorkerRecord& worker) {
    const S3DRasterTarget target = RasterTarget();
    const bool bRecordZero = &worker == m_workers[0].get();
    bool bStarted = false;
    for (;;) {
        if (m_pCurrent == nullptr) {
            if (!TakeCommand()) {
                m_eventWork.ResetSignal();
                return;
            }
        }
        if (!bStarted && bRecordZero) {
            m_eventWork.SetSignal();
            StartWorkers();
            bStarted = true;
        }
        const uint32_t nGeneration = m_nBatchGeneration;
        const uint32_t nCount = m_nBatchCount;
        const uint32_t nBands = m_nBandCount;
        const uint32_t nEnds = m_nBatchEnds.load(std::memory_order_relaxed);
        m_csQueue.Unlock();
        const bool bLast = RunBatch(worker, nGeneration, nCount, nBands, target);
        if (!bLast) {
            // Other threads still draw the batch's last bands: wait for the
            // batch to end.
            for (uint32_t nSpin = 0; m_nBatchEnds.load(std::memory_order_acquire) == nEnds;
                 ++nSpin) {
                if (nSpin < kSpinBeforeSleep) {
                    __builtin_ia32_pause();
                } else {
                    m_nBatchEnds.wait(nEnds, std::memory_order_acquire);
                }
            }
        }
        m_csQueue.Lock();
        if (bLast) {
            FinishBatch();
            m_nBatchEnds.fetch_add(1, std::memory_order_release);
            m_nBatchEnds.notify_all();
        }
        if (m_bStop.load(std::memory_order_acquire) && !bRecordZero) {
            return;
        }
    }
}

void S3DSoftwareRenderer::WorkerEntry(void* pArgument) {
    auto* pWorker = static_cast<WorkerRecord*>(pArgument);
    pWorker->pOwner->WorkerLoop(*pWorker);
}

void S3DSoftwareRenderer::WorkerLoop(WorkerRecord& worker) {
    while (!m_bStop.load(std::memory_order_acquire)) {
        m_csQueue.Lock();
        if (m_pCurrent != nullptr) {
            DrawLoop(worker);
            m_csQueue.Unlock();
            continue;
        }
        m_csQueue.Unlock();
        if (m_eventWork.Wait(1) != SSystem::SWAIT_SIGNALED) {
            break;
        }
        // A set event with no current command: wait for the next one.
        m_csQueue.Lock();
        const bool bIdle = m_pCurrent == nullptr;
        m_csQueue.Unlock();
        if (bIdle) {
            std::this_thread::yield();
        }
    }
    m_nRunningWorkers.fetch_sub(1, std::memory_order_acq_rel);
    m_eventIdle.SetSignal();
    worker.bRunning.store(false, std::memory_order_release);
    worker.eventDone.SetSignal();
}

void S3DSoftwareRenderer::StopWorkers() {
    m_csQueue.Lock();
    m_bStop.store(true, std::memory_order_release);
    m_eventWork.SetSignal();
    m_csQueue.Unlock();
    for (size_t i = 1; i < m_workers.size(); ++i) {
        m_workers[i]->eventDone.Wait(-1);
    }
    m_csQueue.Lock();
    m_bStop.store(false, std::memory_order_release);
    m_eventWork.ResetSignal();
    m_csQueue.Unlock();
}

}  // namespace MirelGL
