// The OpenGL vertex buffer: mesh layouts in the array and element buffers,
// dirty tracking per context, uploads, vertex-array sets and instances.
#include "common/graphics/opengl/mgl_opengl_vertex_buffer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/image/mgl_image.h"
#include "common/image/mgl_image_object.h"
#include "common/graphics/opengl/mgl_opengl_context.h"
#include "common/graphics/opengl/mgl_opengl_texture_buffer.h"
#include "common/graphics/opengl/mgl_opengl_vertex_variant_buffer.h"
#include "common/system/s_synchronism.h"

namespace MirelGL {

// Keeps the meshes of a render buffer mirrored in OpenGL buffers, with one GLResource per context.
// Flush gives each new mesh a layout: offsets in the array and element buffers and, where vertex
// textures are used, a float image for morph and bone data. The update calls let the base class
// change the mesh first, then MarkDirty widens the pending span of each resource. PrepareResource
// takes that span, grows the buffers and has UploadMesh send the marked arrays. The resource list
// and its dirty marks are guarded by g_csmutexGlobal, and GL names are deleted through a posted
// destroyer.
VSL_IMPLEMENT_DYNAMIC(MGLOpenGLVertexBuffer, "MGLOpenGLVertexBuffer", S3DRenderBuffer)

namespace {

using SSystem::g_csmutexGlobal;
using SSystem::SCriticalSectionLock;

// Upper bound for m_sets in one GLResource. A fifth program takes over the set that was used
// longest ago, see GetVertexArraySet.
constexpr uint32_t kVertexArraySets = 4;
// Bytes per vertex and morph target: positions 16, normals 16, texture coordinates 8, colours 8,
// tangents 16 and bitangents 16. UploadMesh relies on this order with the offsets 0, 16, 32, 40,
// 48 and 64.
constexpr uint32_t kVertexMorphBlockBytes = 80;

// Rounds up to a power of two: 77 gives 128, 64 stays 64, and 0 gives 1. The second loop condition
// stops at the top bit, as one more shift would turn p into 0 and the loop would not end.
uint32_t VertexPowerOf2(uint32_t n) {
    uint32_t p = 1;
    while (p < n && p < 0x80000000u) {
        p <<= 1;
    }
    return p;
}

// Whether a laid-out mesh takes morph ([4]) or bone ([5]) data into the
// array buffer that it has no place for yet.
bool VertexTakesArrayData(const MESH_GL_LAYOUT& layout, uint32_t nWord) {
    // An offset of 0 in words[4] or words[5] means that no room has been given yet. Meshes that
    // use a vertex texture, are deformed on the processor or are kept out of the buffers do not
    // take such room at all.
    return layout.words[nWord] == 0 && layout.bVertexTexture == 0 && layout.bProcessorDeform == 0 &&
           layout.bOwnArrays == 0;
}

// Whether nBytes more fit behind nEnd in a buffer addressed by 32-bit
// offsets.
bool VertexFitsBuffer(uint32_t nEnd, uint64_t nBytes) {
    // The sum is made in 64 bits because it would wrap in 32: an end of 4294967000 plus 400 bytes
    // gives 4294967400, which is over the limit, while a 32-bit sum would give 104 and seem to
    // fit.
    return uint64_t(nEnd) + nBytes <= UINT32_MAX;
}

// Writes into whatever buffer is bound to GL_ARRAY_BUFFER at the moment, so the caller has to bind
// first: PrepareResource does it for the mesh arrays, AllocateInstanceBuffer for the instances.
// Missing or empty data is passed over without a GL call.
void VertexBufferSubData(uint64_t nOffset, uint64_t nBytes, const void* pData) {
    if (nBytes == 0 || pData == nullptr) {
        return;
    }
    g_mglgl.glBufferSubData(GL_ARRAY_BUFFER, GLintptr(nOffset), GLsizeiptr(nBytes), pData);
    mglCheckGLCall("glBufferSubData(GL_ARRAY_BUFFER)");
}

}  // namespace

// Plans one mesh's float texture from top to bottom: position differences per target from row
// w[8], normal differences from w[9], w[10] rows per array, bone weights from w[11], bone indices
// from w[12], morph weight records from w[13] and bone matrices from w[14]. w[6] and w[7] are
// width and height, and w[15] is how many instances fit. Everything above w[13] belongs to the
// mesh, everything from there down to the instances of a draw.
void mglPlanVertexTexture(uint32_t n, uint32_t nTargets, uint32_t nBones, uint32_t* w) {
    // Positions and normals of each target plus weights and indices of the bones make 2 * n *
    // (nTargets + 1) texels, so the root gives a roughly square texture. With 100 vertices and 1
    // target that is 20, rounded up to 32 below.
    uint32_t width = uint32_t(std::sqrt(2.0 * double(n) * double(nTargets + 1)));
    // An instance keeps its bone matrices in a single row at three texels a bone, so the row must
    // be that long. The clamp to 2048 comes later and wins, which is why WriteBoneRows limits the
    // bone count again.
    width = std::max(width, 3 * nBones);
    width = std::clamp(VertexPowerOf2(width), 4u, 2048u);
    w[6] = width;
    // Each array starts on a new row: 100 vertices at width 32 take 4 rows, the last one partly
    // filled. For 1 target this puts w[9] at 4, w[11] at 8, w[12] at 12 and w[13] at 16.
    const uint32_t r = (n + width - 1) / width;
    w[8] = 0;
    w[9] = nTargets * r;
    w[10] = r;
    w[11] = 2 * nTargets * r;
    w[12] = w[11] + r;
    w[13] = w[12] + r;
    // A morph weight record takes two texels, four weights and four target numbers, so a row holds
    // half as many records as it has texels.
    const uint32_t half = width / 2;
    if (nBones != 0) {
        // The 17 stands for one row of morph weight records and at least 16 rows of bone matrices,
        // one row per instance. Rounding the height up to a power of two usually adds more.
        w[7] = VertexPowerOf2(w[13] + 17);
        const uint32_t a = w[7] - (w[13] + 1);
        if (nTargets != 0 && half < a) {
            // Gives k more rows to the weight records when one row has fewer records than there
            // are bone rows. For w[13] = 16, half = 16 and height 64, a is 47 and k = 31 / 17 = 1:
            // the records fill rows 16 and 17, the bones start at row 18, and min(46, 32) = 32
            // instances fit.
            const uint32_t k = (a - half) / (half + 1);
            w[14] = w[13] + 1 + k;
            w[15] = std::min(a - k, half * (k + 1));
        } else {
            w[14] = w[13] + 1;
            w[15] = a;
        }
    } else {
        // Without bones each row from w[13] down holds weight records. 1000 vertices with 2
        // targets give width 128, w[13] = 48 and height 64, so 16 rows of 64 records serve 1024
        // instances.
        w[7] = VertexPowerOf2(w[13] + 1);
        w[14] = w[13];
        w[15] = (w[7] - w[13]) * half;
    }
}

// ---------------------------------------------------------------------------
// Resources

MGLOpenGLVertexBuffer::GLResource::GLResource(MGLOpenGLVertexBuffer* pOwner,
                                              MGLOpenGLContext* pContext)
    : m_pOwner(pOwner), m_context(pContext) {}

// Runs on any thread, so it makes no GL call itself: the names move to a BufferDestroyer, which is
// posted to the context. The byte count is taken off the context here at once, not when the names
// are really deleted.
MGLOpenGLVertexBuffer::GLResource::~GLResource() {
    MGLOpenGLContext* pContext = m_context.Get();
    Unlink();
    bool bAny = m_nArrayBuffer != 0 || m_nElementBuffer != 0 || m_nInstanceBuffer != 0;
    // Made before it is known whether there is anything to delete, since its list collects the
    // vertex-array names. If no name turns up, it is deleted again below without being posted.
    auto* pDestroyer = new BufferDestroyer();
    for (const VertexArraySet& set : m_sets) {
        for (const GL_VERTEX_ARRAY_RECORD& r : set.records) {
            if (r.nVertexArray != 0) {
                pDestroyer->m_vertexArrays.push_back(r.nVertexArray);
                bAny = true;
            }
        }
    }
    if (bAny) {
        pDestroyer->m_context.SetObject(pContext);
        // Kept as an address to compare with the context's bound resource. The object behind it is
        // gone by the time a queued destroyer runs, so Run must not read through it.
        pDestroyer->m_pResource = this;
        pDestroyer->m_buffers[0] = m_nArrayBuffer;
        pDestroyer->m_buffers[1] = m_nElementBuffer;
        pDestroyer->m_buffers[2] = m_nInstanceBuffer;
        if (pContext != nullptr) {
            const uint64_t nBytes = uint64_t(m_nArrayBytes) + m_nElementBytes + m_nInstanceBytes;
            // The min keeps the unsigned count from wrapping below zero when it is smaller than
            // this resource's share.
            pContext->m_nBufferBytes -= std::min(pContext->m_nBufferBytes, nBytes);
        }
        mglPostGLDestroyer(pContext, pDestroyer);
    } else {
        delete pDestroyer;
    }
    m_nArrayBuffer = m_nElementBuffer = m_nInstanceBuffer = 0;
    m_context.Detach();
}

void MGLOpenGLVertexBuffer::GLResource::OnDeviceLost(S3DRenderDevice* /*pDevice*/) {
    // Deletes this object, so nothing of it may be used after the call.
    m_pOwner->RemoveResource(this);
}

uint32_t MGLOpenGLVertexBuffer::BufferDestroyer::Run() {
    MGLOpenGLContext* pContext = m_context.Get();
    // If the context still records these buffers as bound, they are unbound and the record is
    // cleared before the names go. Otherwise a later resource that got the same names or address
    // could be taken for the one already bound.
    if (pContext != nullptr && pContext->m_pBoundVertexResource == m_pResource) {
        g_mglgl.glBindBuffer(GL_ARRAY_BUFFER, 0);
        mglCheckGLCall("glBindBuffer(GL_ARRAY_BUFFER,0)");
        g_mglgl.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
        mglCheckGLCall("glBindBuffer(GL_ELEMENT_ARRAY_BUFFER,0)");
        pContext->m_pBoundVertexResource = nullptr;
        pContext->m_nBoundVertexState = 0;
    }
    for (GLuint& nName : m_buffers) {
        if (nName != 0) {
            g_mglgl.glDeleteBuffers(1, &nName);
            mglCheckGLCall("glDeleteBuffers(1)");
        }
    }
    // The vertex-array entry point can be missing in a driver, so it is tested before the call.
    if (!m_vertexArrays.empty() && g_mglgl.glDeleteVertexArrays != nullptr) {
        g_mglgl.glDeleteVertexArrays(GLsizei(m_vertexArrays.size()), m_vertexArrays.data());
        mglCheckGLCall("glDeleteVertexArrays()");
    }
    return 0;
}

void MGLOpenGLVertexBuffer::BufferDestroyer::OnEnd() {
    // The destroyer has no other owner once it is posted, so it must come from new and nothing may
    // touch it after its end.
    delete this;
}

// Makes sure both buffers have at least the given sizes; they grow and do not shrink. The result
// is true when storage was asked for anew, and since glBufferData throws the old contents away,
// PrepareResource then uploads every mesh again. Both targets are left unbound, so the caller
// binds them again before it uploads.
bool MGLOpenGLVertexBuffer::GLResource::AllocateBuffers(uint32_t nArrayBytes,
                                                        uint32_t nElementBytes) {
    MGLOpenGLContext* pContext = m_context.Get();
    if (m_nArrayBuffer == 0 && m_nElementBuffer == 0) {
        GLuint names[2] = {};
        g_mglgl.glGenBuffers(2, names);
        mglCheckGLCall("glGenBuffers(2)");
        m_nArrayBuffer = names[0];
        m_nElementBuffer = names[1];
    }
    g_mglgl.glBindBuffer(GL_ARRAY_BUFFER, m_nArrayBuffer);
    g_mglgl.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, m_nElementBuffer);
    bool bAllocated = false;
    if (m_nArrayBytes < nArrayBytes) {
        g_mglgl.glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(nArrayBytes), nullptr, GL_STREAM_DRAW);
        if (mglCheckGLCall("glBufferData(GL_ARRAY_BUFFER)") && pContext != nullptr) {
            // Just the growth is added: a buffer going from 1000 to 1600 bytes adds 600. When GL
            // reports an error the old size stands, so a later call asks for the storage again.
            pContext->m_nBufferBytes += nArrayBytes - m_nArrayBytes;
            m_nArrayBytes = nArrayBytes;
        } else if (pContext == nullptr) {
            m_nArrayBytes = nArrayBytes;
        }
        bAllocated = true;
    }
    if (m_nElementBytes < nElementBytes) {
        g_mglgl.glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(nElementBytes), nullptr,
                             GL_STREAM_DRAW);
        if (mglCheckGLCall("glBufferData(GL_ELEMENT_ARRAY_BUFFER)") && pContext != nullptr) {
            pContext->m_nBufferBytes += nElementBytes - m_nElementBytes;
            m_nElementBytes = nElementBytes;
        }
        bAllocated = true;
    }
    if (pContext != nullptr) {
        pContext->m_nBufferPeak = std::max(pContext->m_nBufferPeak, pContext->m_nBufferBytes);
    }
    g_mglgl.glBindBuffer(GL_ARRAY_BUFFER, 0);
    g_mglgl.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    return bAllocated;
}

// Writes a list into the bound element buffer in the context's index type and tells whether it
// fits that type. An empty or missing list counts as fitting. The layout reserves 4 bytes an index
// for both types, so offsets are the same in all contexts and a 16-bit list fills half of its
// place.
bool MGLOpenGLVertexBuffer::GLResource::UploadIndices(uint32_t nOffset, const uint32_t* pIndices,
                                                      uint32_t nCount) {
    if (pIndices == nullptr || nCount == 0) {
        return true;
    }
    if (m_nIndexType == GL_UNSIGNED_INT) {
        g_mglgl.glBufferSubData(GL_ELEMENT_ARRAY_BUFFER, GLintptr(nOffset),
                                GLsizeiptr(uint64_t(nCount) * 4), pIndices);
        mglCheckGLCall("glBufferSubData(GL_ELEMENT_ARRAY_BUFFER)");
        return true;
    }
    // All indices are narrowed into the work array before the upload, so a list with one index
    // above 65535 is refused as a whole and the buffer keeps what it had.
    m_indexWork.resize(nCount);
    for (uint32_t i = 0; i < nCount; ++i) {
        if (pIndices[i] > 0xFFFFu) {
            return false;  // would be truncated: drawn from the mesh's arrays instead
        }
        m_indexWork[i] = uint16_t(pIndices[i]);
    }
    g_mglgl.glBufferSubData(GL_ELEMENT_ARRAY_BUFFER, GLintptr(nOffset),
                            GLsizeiptr(uint64_t(nCount) * 2), m_indexWork.data());
    mglCheckGLCall("glBufferSubData(GL_ELEMENT_ARRAY_BUFFER)");
    return true;
}

// Turns separate float arrays, one per row, into four-component vectors, as a vertex attribute
// takes them. Rows 0 to 3 make the first block, rows 4 to 7 the second, and so on. With 6 rows and
// 100 vertices, the second block starts 1600 bytes after the first, and its third and fourth
// components are 0.
void MGLOpenGLVertexBuffer::GLResource::UploadVec4Columns(uint32_t nOffset,
                                                          const float* const* ppRows,
                                                          uint32_t nLength, uint32_t nRows) {
    m_vec4Work.resize(size_t(nLength) * 4);
    for (uint32_t g = 0; g < nRows; g += 4) {
        for (uint32_t v = 0; v < nLength; ++v) {
            for (uint32_t c = 0; c < 4; ++c) {
                const uint32_t row = g + c;
                // The row number is tested before ppRows is read, as the last group can reach past
                // the end of the table. A missing row gives zeros too.
                m_vec4Work[size_t(v) * 4 + c] =
                    row < nRows && ppRows[row] != nullptr ? ppRows[row][v] : 0.0f;
            }
        }
        VertexBufferSubData(nOffset, uint64_t(nLength) * 16, m_vec4Work.data());
        nOffset += nLength * 16;
    }
}

// Leaves the instance buffer bound to GL_ARRAY_BUFFER on both ways out, which UploadInstances
// needs for its write. True means that new storage was asked for and the old instances are lost.
bool MGLOpenGLVertexBuffer::GLResource::AllocateInstanceBuffer(uint32_t nCount) {
    MGLOpenGLContext* pContext = m_context.Get();
    if (m_nInstanceBuffer == 0) {
        g_mglgl.glGenBuffers(1, &m_nInstanceBuffer);
        mglCheckGLCall("glGenBuffers(1)");
    }
    g_mglgl.glBindBuffer(GL_ARRAY_BUFFER, m_nInstanceBuffer);
    mglCheckGLCall("glBindBuffer(GL_ARRAY_BUFFER)");
    const uint64_t nBytes = uint64_t(kInstanceRecordBytes) * nCount;
    if (m_nInstanceBytes >= nBytes) {
        return false;
    }
    g_mglgl.glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(nBytes), nullptr, GL_STREAM_DRAW);
    if (mglCheckGLCall("glBufferData(GL_ARRAY_BUFFER)")) {
        if (pContext != nullptr) {
            pContext->m_nBufferBytes += nBytes - m_nInstanceBytes;
            pContext->m_nBufferPeak = std::max(pContext->m_nBufferPeak, pContext->m_nBufferBytes);
        }
        m_nInstanceBytes = uint32_t(nBytes);
    }
    // After new storage, each vertex-array record of every program is marked so that its
    // attributes are set up again.
    for (VertexArraySet& set : m_sets) {
        for (GL_VERTEX_ARRAY_RECORD& r : set.records) {
            r.bModified = 1;
        }
    }
    return true;
}

// Packs each instance into a record of 48 bytes of matrix and 8 bytes of colour, then uploads them
// all in one call. The mesh's array buffer is no longer bound afterwards.
void MGLOpenGLVertexBuffer::GLResource::UploadInstances(const float* pMatrices,
                                                        const uint32_t* pColorWords,
                                                        uint32_t nCount) {
    AllocateInstanceBuffer(nCount);
    m_instanceWork.resize(size_t(nCount) * kInstanceRecordBytes);
    for (uint32_t i = 0; i < nCount; ++i) {
        const float* m = pMatrices + size_t(i) * 16;
        // Dividing by the last element brings it to 1, so that the first twelve floats can stand
        // without the last four. With m[15] = 2 all twelve are halved; a zero there leaves them as
        // they are instead of dividing by it.
        const float rScale = m[15] != 0.0f ? 1.0f / m[15] : 1.0f;
        float rows[12];
        for (int k = 0; k < 12; ++k) {
            rows[k] = m[k] * rScale;
        }
        uint8_t* p = m_instanceWork.data() + size_t(i) * kInstanceRecordBytes;
        std::memcpy(p, rows, 48);
        // Two colour words belong to each instance. Without colours the first has all bits set and
        // the second none.
        const uint32_t colors[2] = {pColorWords != nullptr ? pColorWords[2 * i] : 0xFFFFFFFFu,
                                    pColorWords != nullptr ? pColorWords[2 * i + 1] : 0u};
        std::memcpy(p + 48, colors, 8);
    }
    VertexBufferSubData(0, m_instanceWork.size(), m_instanceWork.data());
}

// Finds the program's set and moves it to the front, so the order of m_sets is the order of last
// use. The sets move inside the vector, so a pointer from an earlier call may show another
// program's set after this one.
MGLOpenGLVertexBuffer::VertexArraySet* MGLOpenGLVertexBuffer::GLResource::GetVertexArraySet(
    const void* pProgram) {
    for (size_t i = 0; i < m_sets.size(); ++i) {
        if (m_sets[i].pProgram == pProgram) {
            // Moves entry i to the front and the ones before it back by one: asking for C in A, B,
            // C, D gives C, A, B, D.
            std::rotate(m_sets.begin(), m_sets.begin() + i, m_sets.begin() + i + 1);
            return &m_sets[0];
        }
    }
    if (m_sets.size() < kVertexArraySets) {
        VertexArraySet set;
        set.pProgram = pProgram;
        m_sets.insert(m_sets.begin(), std::move(set));
        return &m_sets[0];
    }
    // The least recently used set goes to the new program; its vertex-array
    // names are kept and every record is set up again.
    std::rotate(m_sets.begin(), m_sets.end() - 1, m_sets.end());
    m_sets[0].pProgram = pProgram;
    for (GL_VERTEX_ARRAY_RECORD& r : m_sets[0].records) {
        r.bModified = 1;
    }
    return &m_sets[0];
}

// Looks up a mesh's record in the program's set and grows the set to nGrow records if the mesh
// lies beyond it. With nGrow = 0 it just looks, and the result is null for a mesh without a
// record. Growing can move the records, so earlier pointers into this set are then no longer
// valid.
GL_VERTEX_ARRAY_RECORD* MGLOpenGLVertexBuffer::GLResource::GetVertexArray(const void* pProgram,
                                                                          uint32_t nMesh,
                                                                          uint32_t nGrow) {
    VertexArraySet* pSet = GetVertexArraySet(pProgram);
    if (nMesh >= pSet->records.size() && nGrow > pSet->records.size()) {
        pSet->records.resize(nGrow);
    }
    return nMesh < pSet->records.size() ? &pSet->records[nMesh] : nullptr;
}

// ---------------------------------------------------------------------------
// The buffer

MGLOpenGLVertexBuffer::MGLOpenGLVertexBuffer() = default;

// The list is taken off under the lock, and the resources are deleted after it is released, so
// that unlinking from contexts and posting destroyers happen outside the global lock.
MGLOpenGLVertexBuffer::~MGLOpenGLVertexBuffer() {
    GLResource* p = nullptr;
    {
        SCriticalSectionLock lock(g_csmutexGlobal);
        p = m_pResources;
        m_pResources = nullptr;
    }
    while (p != nullptr) {
        GLResource* pNext = p->m_pNextResource;
        delete p;
        p = pNext;
    }
    for (MGLImageObject* pImage : m_vertexTextures) {
        delete pImage;
    }
}

S3DVertexBufferInterface* MGLOpenGLVertexBuffer::NewOpenGLBuffer() {
    return new MGLOpenGLVertexBuffer();
}

// Adds what the vertex stage needs to the caller's flags before the base class takes the mesh:
// normals are computed when none are given, colours are kept when none are given, and tangents are
// computed when a normal texture is used. The back face counts just while it is enabled.
int MGLOpenGLVertexBuffer::AddIndexedPrimitiveList(
    S3DMaterial* pMaterial, uint32_t nPrimitiveFlags, uint32_t nKind, uint32_t nIndices,
    uint32_t nVertices, const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals,
    const float* pTexCoords, const S3DColorTransform* pColors, const uint32_t* pIndices) {
    if (pNormals == nullptr) {
        nPrimitiveFlags |= flagComputeNormals;
    }
    if (pColors == nullptr) {
        nPrimitiveFlags |= flagKeepColors;
    }
    if (pMaterial != nullptr &&
        ((pMaterial->m_face.attribute.nFlags & s3dSurfaceNormalTexture) != 0 ||
         (pMaterial->m_bBackEnabled &&
          (pMaterial->m_back.attribute.nFlags & s3dSurfaceNormalTexture) != 0))) {
        nPrimitiveFlags |= flagComputeTangents;
    }
    return S3DRenderBuffer::AddIndexedPrimitiveList(pMaterial, nPrimitiveFlags, nKind, nIndices,
                                                    nVertices, pPositions, pNormals, pTexCoords,
                                                    pColors, pIndices);
}

// Gives a mesh its places in both buffers and decides where it is deformed: by vertex texture, by
// data in the array buffer or on the processor. Each way out adds exactly one entry to m_layouts
// and one to m_vertexTextures, so both stay indexed by mesh number. No GL call is made here; the
// storage follows in AllocateBuffers.
void MGLOpenGLVertexBuffer::LayOutMesh(uint32_t nMesh) {
    S3DRenderMesh* p = GetMesh(nMesh);
    MESH_GL_LAYOUT layout;
    layout.pMesh = p;
    m_vertexTextures.push_back(nullptr);
    const uint32_t n = p->nVertices;
    const bool bMorph = p->nMorphCapacity != 0;
    const bool bBones = p->nBones != 0;
    // Sizes in 64 bits: a mesh within the render buffer's own limits can
    // still pass the 32-bit offsets of the two buffers.
    uint64_t nArrays = 0;
    // The order and sizes here must match the walk in UploadMesh, which adds up the same arrays to
    // find each offset. 100 vertices with positions, normals and texture coordinates take 1600 +
    // 1600 + 800 = 4000 bytes.
    nArrays += p->pPositions != nullptr ? 16 * uint64_t(n) : 0;
    nArrays += p->pNormals != nullptr ? 16 * uint64_t(n) : 0;
    nArrays += p->pTexCoords != nullptr ? 8 * uint64_t(n) : 0;
    nArrays += p->pColors != nullptr ? 8 * uint64_t(n) : 0;
    nArrays += p->pTangents != nullptr ? 16 * uint64_t(n) : 0;
    nArrays += p->pBitangents != nullptr ? 16 * uint64_t(n) : 0;
    uint64_t nElements = p->pIndices != nullptr ? 4 * uint64_t(p->nIndices) : 0;
    for (uint32_t k = 0; k < 4; ++k) {
        // A sub-list that shares the main index array needs no room of its own, and its word stays
        // 0.
        if (p->pSubIndices[k] != nullptr && p->pSubIndices[k] != p->pIndices) {
            nElements += 4 * uint64_t(p->nSubIndices[k]);
        }
    }
    if (!VertexFitsBuffer(m_nArrayEnd, nArrays) || !VertexFitsBuffer(m_nElementEnd, nElements)) {
        // The mesh does not fit, so it gets no room and the ends do not move, which leaves the
        // remaining space to smaller meshes. UploadMesh skips it, and any morphing or bones are
        // worked out on the processor.
        layout.bOwnArrays = 1;
        layout.bProcessorDeform = (bMorph || bBones) ? 1 : 0;
        layout.nArrayOffset = m_nArrayEnd;
        layout.nElementOffset = m_nElementEnd;
        m_layouts.push_back(layout);
        return;
    }
    if (g_mglglSwitch.bVertexTexture && (bMorph || bBones)) {
        // The texture has one texel of weights and one of indices per vertex, so a vertex can have
        // at most four bones. 40 bones with index arrays in 4 slots qualify; 40 bones without
        // index arrays do not and go to the processor.
        const bool bTexture = p->nBones < 5 || (p->ppBoneIndices != nullptr && p->nBoneSlots < 5);
        layout.bVertexTexture = bTexture ? 1 : 0;
        layout.bProcessorDeform = bTexture ? 0 : 1;
        if (bTexture) {
            mglPlanVertexTexture(n, p->nMorphCapacity, p->nBones, layout.words);
            auto* pImage = new MGLImage();
            if (pImage->CreateImage(int32_t(layout.words[6]), int32_t(layout.words[7]),
                                    formatFloatColor | formatFlagAlpha, 128, 0, 1, 0) != 0 ||
                pImage->GetImageBuffer() == nullptr) {
                delete pImage;
                // The layout keeps its vertex texture mark even without an image. The entry then
                // stays null, and the functions that write the texture test for that.
                pImage = nullptr;
            }
            m_vertexTextures.back() = pImage;
        }
    }
    layout.nArrayOffset = m_nArrayEnd;
    layout.nElementOffset = m_nElementEnd;
    m_nArrayEnd += uint32_t(nArrays);
    if (p->pIndices != nullptr) {
        m_nElementEnd += 4 * p->nIndices;
    }
    for (uint32_t k = 0; k < 4; ++k) {
        if (p->pSubIndices[k] != nullptr && p->pSubIndices[k] != p->pIndices) {
            layout.words[k] = m_nElementEnd;
            m_nElementEnd += 4 * p->nSubIndices[k];
        }
    }
    if (layout.bVertexTexture == 0 && layout.bProcessorDeform == 0) {
        const uint64_t nMorphBytes =
            bMorph ? uint64_t(n) * p->nMorphCapacity * kVertexMorphBlockBytes : 0;
        // Weights go up in vectors of four: 6 bones need 2 vectors of 16 bytes, so 100 vertices
        // take 3200 bytes.
        const uint64_t nBoneBytes = bBones ? uint64_t(n) * ((uint64_t(p->nBones) + 3) / 4) * 16 : 0;
        if (!VertexFitsBuffer(m_nArrayEnd, nMorphBytes + nBoneBytes)) {
            // No room for the vertex stage's data: deformed on the processor.
            layout.bProcessorDeform = 1;
        } else {
            if (bMorph) {
                layout.words[4] = m_nArrayEnd;
                m_nArrayEnd += uint32_t(nMorphBytes);
            }
            if (bBones) {
                layout.words[5] = m_nArrayEnd;
                m_nArrayEnd += uint32_t(nBoneBytes);
            }
        }
    }
    m_layouts.push_back(layout);
}

// Meshes are laid out once, in the order of their numbers, so the size of m_layouts is also the
// number of the first mesh still to be done. A call without new meshes marks nothing and costs no
// upload.
int MGLOpenGLVertexBuffer::Flush() {
    const int nResult = S3DRenderBuffer::Flush();
    const uint32_t nOld = uint32_t(m_layouts.size());
    const uint32_t nCount = GetMeshCount();
    for (uint32_t i = nOld; i < nCount; ++i) {
        LayOutMesh(i);
    }
    if (nOld < nCount) {
        MarkDirty(nOld, nCount, vertexDirtyAll);
    }
    return nResult;
}

// The arrays that were passed decide the dirty bits, so an update of the positions alone does not
// send the other arrays again. If the base class refuses the update, nothing is marked.
int MGLOpenGLVertexBuffer::UpdateIndexedPrimitiveList(
    uint32_t nMesh, uint32_t nReserved, uint32_t nIndices, uint32_t nVertices,
    const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals, const float* pTexCoords,
    const S3DColorTransform* pColors, const uint32_t* pIndices) {
    const int nResult = S3DRenderBuffer::UpdateIndexedPrimitiveList(
        nMesh, nReserved, nIndices, nVertices, pPositions, pNormals, pTexCoords, pColors, pIndices);
    uint32_t nBits = 0;
    nBits |= pPositions != nullptr ? vertexDirtyPositions : 0;
    nBits |= pNormals != nullptr ? vertexDirtyNormals : 0;
    nBits |= pTexCoords != nullptr ? vertexDirtyTexCoords : 0;
    nBits |= pColors != nullptr ? vertexDirtyColors : 0;
    nBits |= pIndices != nullptr ? vertexDirtyIndices : 0;
    if (nResult == 0 && nBits != 0) {
        MarkDirty(nMesh, nMesh + 1, nBits);
    }
    return nResult;
}

// The room is checked before the base class changes the mesh, so a refusal leaves both the mesh
// and the layout as they were. Places are counted in 12 bytes a triangle, three indices of 4
// bytes.
int MGLOpenGLVertexBuffer::UpdateSubIndexedTriangleList(uint32_t nMesh, uint32_t nSubList,
                                                        uint32_t nReserved, uint32_t nTriangles,
                                                        const uint32_t* pIndices) {
    if (nMesh < m_layouts.size() && nSubList < 4 && m_layouts[nMesh].words[nSubList] == 0 &&
        m_layouts[nMesh].bOwnArrays == 0 &&
        !VertexFitsBuffer(m_nElementEnd, 12 * uint64_t(nTriangles))) {
        return 1;  // the list would pass the element buffer's 32-bit offsets
    }
    const int nResult = S3DRenderBuffer::UpdateSubIndexedTriangleList(nMesh, nSubList, nReserved,
                                                                      nTriangles, pIndices);
    if (nResult == 0 && nMesh < m_layouts.size()) {
        MESH_GL_LAYOUT& layout = m_layouts[nMesh];
        // A sub-list without a place, also one that shared the main indices until now, gets one at
        // the end of the element buffer. The larger end makes AllocateBuffers grow the storage at
        // the next PrepareResource.
        if (layout.words[nSubList] == 0 && layout.bOwnArrays == 0) {
            layout.words[nSubList] = m_nElementEnd;
            m_nElementEnd += 12 * nTriangles;
        }
        MarkDirty(nMesh, nMesh + 1, vertexDirtySubIndices);
    }
    return nResult;
}

// Works like the sub-index update: room is checked first, then the base class takes the weights,
// and then the place is handed out. Meshes with a vertex texture need no place in the array
// buffer; for them the dirty bit leads to WriteVertexTexture.
int MGLOpenGLVertexBuffer::SetBoneWeightMap(uint32_t nMesh, uint32_t nArrays,
                                            const float* const* pWeightArrays) {
    const uint64_t nBoneBytes =
        nMesh < m_layouts.size()
            ? (uint64_t(nArrays) + 3) / 4 * m_layouts[nMesh].pMesh->nVertices * 16
            : 0;
    if (nMesh < m_layouts.size() && VertexTakesArrayData(m_layouts[nMesh], 5) &&
        !VertexFitsBuffer(m_nArrayEnd, nBoneBytes)) {
        return 1;  // the weights would pass the array buffer's 32-bit offsets
    }
    const int nResult = S3DRenderBuffer::SetBoneWeightMap(nMesh, nArrays, pWeightArrays);
    if (nResult == 0 && nMesh < m_layouts.size()) {
        MESH_GL_LAYOUT& layout = m_layouts[nMesh];
        if (VertexTakesArrayData(layout, 5)) {
            layout.words[5] = m_nArrayEnd;
            m_nArrayEnd += uint32_t(nBoneBytes);
        }
        MarkDirty(nMesh, nMesh + 1, vertexDirtyBones);
    }
    return nResult;
}

// Reserves 80 bytes per vertex and target at the end of the array buffer, so 2 targets of 100
// vertices take 16000. The size is worked out before the base call and used after it, so that the
// amount checked is the amount taken.
int MGLOpenGLVertexBuffer::AllocateMorphing(uint32_t nMesh, uint32_t nTargets) {
    const uint64_t nMorphBytes =
        nMesh < m_layouts.size()
            ? uint64_t(nTargets) * m_layouts[nMesh].pMesh->nVertices * kVertexMorphBlockBytes
            : 0;
    if (nMesh < m_layouts.size() && nTargets != 0 && VertexTakesArrayData(m_layouts[nMesh], 4) &&
        m_layouts[nMesh].pMesh->nMorphCapacity == 0 &&
        !VertexFitsBuffer(m_nArrayEnd, nMorphBytes)) {
        return 1;  // the targets would pass the array buffer's 32-bit offsets
    }
    const int nResult = S3DRenderBuffer::AllocateMorphing(nMesh, nTargets);
    if (nResult == 0 && nMesh < m_layouts.size() && nTargets != 0) {
        MESH_GL_LAYOUT& layout = m_layouts[nMesh];
        if (VertexTakesArrayData(layout, 4)) {
            layout.words[4] = m_nArrayEnd;
            m_nArrayEnd += uint32_t(nMorphBytes);
        }
        MarkDirty(nMesh, nMesh + 1, 0xF0);
    }
    return nResult;
}

// Each array given sets its own morph bit, and UploadMesh or WriteVertexTexture then sends just
// those parts.
int MGLOpenGLVertexBuffer::SetMorphingTargetMesh(
    uint32_t nMesh, uint32_t nTarget, uint32_t nVertices, const S3DFloatVector4* pPositions,
    const S3DFloatVector4* pNormals, const float* pTexCoords, const S3DColorTransform* pColors) {
    const int nResult = S3DRenderBuffer::SetMorphingTargetMesh(
        nMesh, nTarget, nVertices, pPositions, pNormals, pTexCoords, pColors);
    uint32_t nBits = 0;
    nBits |= pPositions != nullptr ? vertexDirtyMorphPositions : 0;
    nBits |= pNormals != nullptr ? vertexDirtyMorphNormals : 0;
    nBits |= pTexCoords != nullptr ? vertexDirtyMorphTexCoords : 0;
    nBits |= pColors != nullptr ? vertexDirtyMorphColors : 0;
    if (nResult == 0 && nBits != 0) {
        MarkDirty(nMesh, nMesh + 1, nBits);
    }
    return nResult;
}

// Drops all layouts and starts both buffers at offset 0 again. With kKeepResources set, the GL
// buffers stay alive and the next meshes reuse their storage as far as it reaches.
void MGLOpenGLVertexBuffer::ClearBuffer() {
    if ((m_nVariantFlags & kKeepResources) == 0) {
        GLResource* p = nullptr;
        {
            SCriticalSectionLock lock(g_csmutexGlobal);
            p = m_pResources;
            m_pResources = nullptr;
        }
        while (p != nullptr) {
            GLResource* pNext = p->m_pNextResource;
            delete p;
            p = pNext;
        }
    }
    // The layouts point at the base class's meshes, so they go before the base class clears those.
    m_layouts.clear();
    for (MGLImageObject* pImage : m_vertexTextures) {
        delete pImage;
    }
    m_vertexTextures.clear();
    m_nArrayEnd = 0;
    m_nElementEnd = 0;
    S3DRenderBuffer::ClearBuffer();
}

S3DRenderVariantBuffer* MGLOpenGLVertexBuffer::CreateRenderVariantBuffer() {
    return new MGLOpenGLVertexVariantBuffer(this);
}

namespace {
// Head of this thread's chain of running scopes. As each thread has its own, a draw on one thread
// does not change how the same buffer behaves on another.
thread_local const MGLOpenGLVertexBuffer::RunScope* t_pVertexBufferRuns = nullptr;
}  // namespace

// Pushes the buffer on the thread's chain, and the destructor sets the head back to the outer
// scope. Scopes must therefore end in the reverse order of their making, as local variables do.
MGLOpenGLVertexBuffer::RunScope::RunScope(const void* pBuffer)
    : m_pBuffer(pBuffer), m_pOuter(t_pVertexBufferRuns) {
    t_pVertexBufferRuns = this;
}

MGLOpenGLVertexBuffer::RunScope::~RunScope() {
    t_pVertexBufferRuns = m_pOuter;
}

bool MGLOpenGLVertexBuffer::RunScope::IsHandingOn(const void* pBuffer) {
    for (const RunScope* p = t_pVertexBufferRuns; p != nullptr; p = p->m_pOuter) {
        if (p->m_pBuffer == pBuffer) {
            return true;
        }
    }
    return false;
}

// The outermost call for this buffer hands its meshes on in runs. If that leads back here for the
// same buffer on the same thread, the scope is found and the base class does the work, which ends
// the recursion.
int MGLOpenGLVertexBuffer::RenderBufferTo(S3DRenderBufferInterface* pTarget, uint64_t nMaterialMask,
                                          uint32_t nFirst, int32_t nEnd, uint32_t nInstances,
                                          const float* pInstanceMatrices,
                                          const S3DColorTransform* pInstanceColors) {
    if (RunScope::IsHandingOn(this)) {
        return S3DRenderBuffer::RenderBufferTo(pTarget, nMaterialMask, nFirst, nEnd, nInstances,
                                               pInstanceMatrices, pInstanceColors);
    }
    RunScope scope(this);
    return RenderMeshRunsTo(pTarget, nullptr, nMaterialMask, nFirst, nEnd, nInstances,
                            pInstanceMatrices, pInstanceColors);
}

// Each resource has one span and one set of bits, not a list of changes. Marking positions of mesh
// 2 and then colours of mesh 7 gives the span 2 to 8 with both bits, so meshes 3 to 6 are sent
// again as well. That costs time but loses no change. The end is exclusive.
void MGLOpenGLVertexBuffer::MarkDirty(uint32_t nFirst, uint32_t nEnd, uint32_t nBits) {
    SCriticalSectionLock lock(g_csmutexGlobal);
    for (GLResource* p = m_pResources; p != nullptr; p = p->m_pNextResource) {
        if (p->m_nDirtyBits == 0) {
            p->m_nDirtyBits = nBits;
            p->m_nDirtyFirst = nFirst;
            p->m_nDirtyEnd = nEnd;
        } else {
            p->m_nDirtyBits |= nBits;
            p->m_nDirtyFirst = std::min(p->m_nDirtyFirst, nFirst);
            p->m_nDirtyEnd = std::max(p->m_nDirtyEnd, nEnd);
        }
    }
}

// Searching and adding happen under one lock, so two threads cannot both add a resource for the
// same context. A new one starts with everything dirty, since changes made before it existed were
// not recorded for it.
MGLOpenGLVertexBuffer::GLResource* MGLOpenGLVertexBuffer::GetResource(MGLOpenGLContext* pContext) {
    if (pContext == nullptr) {
        return nullptr;
    }
    SCriticalSectionLock lock(g_csmutexGlobal);
    GLResource** pp = &m_pResources;
    for (; *pp != nullptr; pp = &(*pp)->m_pNextResource) {
        if ((*pp)->GetContext() == pContext) {
            return *pp;
        }
    }
    auto* p = new GLResource(this, pContext);
    p->m_nDirtyBits = vertexDirtyAll;
    p->m_nDirtyFirst = 0;
    p->m_nDirtyEnd = GetMeshCount();
    // Set once per context, from whether it can draw with 32-bit indices. UploadIndices depends on
    // it and refuses lists too large for 16 bits.
    p->m_nIndexType =
        pContext->m_bElementIndexUint != 0 ? GLenum(GL_UNSIGNED_INT) : GLenum(GL_UNSIGNED_SHORT);
    *pp = p;
    // Registers the resource with the context, through which OnDeviceLost reaches it.
    pContext->AddNotify(p);
    return p;
}

// Unlinks under the lock and deletes after it, for the same reason as in the destructor of the
// buffer.
void MGLOpenGLVertexBuffer::RemoveResource(GLResource* pResource) {
    {
        SCriticalSectionLock lock(g_csmutexGlobal);
        for (GLResource** pp = &m_pResources; *pp != nullptr; pp = &(*pp)->m_pNextResource) {
            if (*pp == pResource) {
                *pp = pResource->m_pNextResource;
                break;
            }
        }
    }
    delete pResource;
}

// Brings the context's buffers up to date and returns its resource, or null without a context. The
// context must be current on the calling thread, as GL calls follow. When nothing was dirty it
// returns early and leaves the bindings alone, so the caller cannot count on the buffers being
// bound.
MGLOpenGLVertexBuffer::GLResource* MGLOpenGLVertexBuffer::PrepareResource(
    MGLOpenGLContext* pContext) {
    if (pContext == nullptr) {
        return nullptr;
    }
    // Must come first: it lays out new meshes and moves the buffer ends, and both the dirty span
    // and the sizes below depend on that.
    Flush();
    uint32_t nBits = 0, nFirst = 0, nEnd = 0;
    GLResource* pResource = nullptr;
    {
        SCriticalSectionLock lock(g_csmutexGlobal);
        // GetResource takes the same lock again, so g_csmutexGlobal has to let its holder in a
        // second time.
        pResource = GetResource(pContext);
        nBits = pResource->m_nDirtyBits;
        nFirst = pResource->m_nDirtyFirst;
        // A new resource's span ends at the mesh count, so it is cut to the meshes that have a
        // layout.
        nEnd = std::min(pResource->m_nDirtyEnd, uint32_t(m_layouts.size()));
        // Read and cleared in one locked step before the upload: a change marked while the upload
        // runs sets the bits anew and goes up at the next call instead of being wiped out.
        pResource->m_nDirtyBits = 0;
    }
    if (nBits == 0) {
        return pResource;
    }
    if (pResource->AllocateBuffers(m_nArrayEnd, m_nElementEnd)) {
        // New storage holds nothing: every array of every mesh goes up.
        nFirst = 0;
        nEnd = uint32_t(m_layouts.size());
        nBits = vertexDirtyAll;
    }
    g_mglgl.glBindBuffer(GL_ARRAY_BUFFER, pResource->m_nArrayBuffer);
    mglCheckGLCall("glBindBuffer(GL_ARRAY_BUFFER)");
    g_mglgl.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, pResource->m_nElementBuffer);
    mglCheckGLCall("glBindBuffer(GL_ELEMENT_ARRAY_BUFFER)");
    if (pResource->m_clientIndices.size() < m_layouts.size()) {
        // UploadMesh indexes this array without a test, so it needs an entry per mesh before the
        // loop starts. New entries are 0, meaning that all lists come from the element buffer.
        pResource->m_clientIndices.resize(m_layouts.size(), 0);
    }
    for (uint32_t i = nFirst; i < nEnd; ++i) {
        UploadMesh(pResource, i, nBits);
        for (VertexArraySet& set : pResource->m_sets) {
            if (i < set.records.size()) {
                set.records[i].bModified = 1;
            }
        }
    }
    // The buffers stay bound for the draw that follows; the context's record
    // says so, and a mesh's attributes are set again.
    pContext->m_pBoundVertexResource = pResource;
    // No mesh has this number, so the next draw cannot take the attributes set earlier as still
    // valid.
    pContext->m_nBoundMesh = -1;
    const uint32_t nOwnArrays =
        vertexDirtyPositions | vertexDirtyNormals | vertexDirtyTexCoords | vertexDirtyColors;
    // A mark in m_deformed is cleared just when positions, normals, texture coordinates and
    // colours have all gone up together, since a partial upload leaves the other arrays in the
    // buffer as they were. The remembered inputs below are dropped after any upload.
    for (uint32_t i = nFirst;
         (nBits & nOwnArrays) == nOwnArrays && i < nEnd && i < pResource->m_deformed.size(); ++i) {
        pResource->m_deformed[i] = 0;
    }
    for (uint32_t i = nFirst; i < nEnd && i < pResource->m_deformedInputs.size(); ++i) {
        pResource->m_deformedInputs[i].clear();
    }
    return pResource;
}

// Fills the rows above words[13], the part of the texture that belongs to the mesh. The image is
// owned by the buffer and not by one context, so each context's upload writes the same values into
// it again.
void MGLOpenGLVertexBuffer::WriteVertexTexture(uint32_t nMesh, uint32_t b) {
    const MESH_GL_LAYOUT& layout = m_layouts[nMesh];
    const S3DRenderMesh* p = layout.pMesh;
    MGLImageObject* pImage = nMesh < m_vertexTextures.size() ? m_vertexTextures[nMesh] : nullptr;
    const bool bMorph =
        (b & (vertexDirtyMorphPositions | vertexDirtyMorphNormals)) != 0 && p->nMorphCapacity != 0;
    const bool bBones =
        (b & vertexDirtyBones) != 0 && p->nBones != 0 && p->ppBoneWeights != nullptr;
    if (pImage == nullptr || (!bMorph && !bBones) || layout.words[13] == 0) {
        return;
    }
    const uint32_t w = layout.words[6], n = p->nVertices;
    MGLImageBufferInfo info;
    // The lock covers just the mesh's own rows; the instance rows below are left to
    // WriteInstanceBlock.
    const MGLRect rows{0, 0, int32_t(w), int32_t(layout.words[13])};
    auto* pBase = static_cast<uint8_t*>(pImage->LockBuffer(&info, lockWrite, &rows));
    if (pBase == nullptr) {
        return;
    }
    // Vertex v of an array that starts at a row: texel v counted row by row.
    auto texel = [&](uint32_t nFirstRow, uint32_t v) {
        // At width 128, vertex 300 lies 2 rows below the first row at texel 44, which is 176
        // floats into that row.
        return reinterpret_cast<float*>(pBase + int64_t(nFirstRow + v / w) * info.pitchLine) +
               size_t(v % w) * 4;
    };
    for (uint32_t t = 0; bMorph && t < p->nMorphCapacity; ++t) {
        for (uint32_t v = 0; v < n; ++v) {
            // Weights given per vertex are multiplied into the stored differences, since the
            // weight records have one weight per target. Without them the factor is 1.
            const float k = p->bPerVertexWeights && p->pTargetWeights != nullptr
                                ? p->pTargetWeights[size_t(t) * n + v]
                                : 1.0f;
            if ((b & vertexDirtyMorphPositions) != 0 && p->pTargetPositions != nullptr) {
                const S3DFloatVector4& target = p->pTargetPositions[size_t(t) * n + v];
                float* q = texel(layout.words[8] + t * layout.words[10], v);
                // The texture holds the difference to the mesh's position, not the target itself,
                // so several weighted targets can be added onto one position.
                q[0] = (target.x - p->pPositions[v].x) * k;
                q[1] = (target.y - p->pPositions[v].y) * k;
                q[2] = (target.z - p->pPositions[v].z) * k;
                q[3] = 0.0f;
            }
            if ((b & vertexDirtyMorphNormals) != 0 && p->pTargetNormals != nullptr &&
                p->pNormals != nullptr) {
                const S3DFloatVector4& target = p->pTargetNormals[size_t(t) * n + v];
                float* q = texel(layout.words[9] + t * layout.words[10], v);
                q[0] = (target.x - p->pNormals[v].x) * k;
                q[1] = (target.y - p->pNormals[v].y) * k;
                q[2] = (target.z - p->pNormals[v].z) * k;
                q[3] = 0.0f;
            }
        }
    }
    if (bBones) {
        const uint32_t nSlots = std::min(p->nBoneSlots, 4u);
        for (uint32_t v = 0; v < n; ++v) {
            float* pWeights = texel(layout.words[11], v);
            float* pIndices = texel(layout.words[12], v);
            for (uint32_t i = 0; i < 4; ++i) {
                // Unused slots get weight 0. Without index arrays slot i means bone i, which is
                // enough because LayOutMesh gives such a mesh a texture only with fewer than five
                // bones.
                pWeights[i] = i < nSlots ? p->ppBoneWeights[i][v] : 0.0f;
                pIndices[i] = i < nSlots && p->ppBoneIndices != nullptr
                                  ? float(p->ppBoneIndices[i][v])
                                  : float(i);
            }
        }
    }
    pImage->UnlockBuffer(lockWrite);
}

// Picks the four largest of the source's applied morph weights, in falling order, by insertion
// while reading. The weights 0.2, 0.9, 0.5, 0.1, 0.3 end as 0.9, 0.5, 0.3, 0.2. Reading stops at
// the first index for which the source reports no more. Places left over get weight 0 and target
// 0.
void MGLOpenGLVertexBuffer::GetStrongestMorphWeights(S3DVertexVariantBuffer* pSource,
                                                     uint32_t nMesh, float* pWeights,
                                                     float* pTargets) {
    int32_t targets[4] = {};
    float weights[4] = {};
    uint32_t nKept = 0;
    uint32_t nTarget = 0;
    float rWeight = 0.0f;
    for (uint32_t i = 0;
         pSource != nullptr && pSource->GetMorphingApplication(nMesh, &nTarget, &rWeight, i) == 0;
         ++i) {
        const auto t = int32_t(nTarget);
        // A target number of 2147483648 or more turns negative here and is left out.
        if (t < 0) {
            continue;
        }
        // Places taken so far keep their order; a negative weight still
        // takes a free place.
        uint32_t k = nKept;
        // The strict comparison places a weight behind equal ones, so targets that came first keep
        // their place when there is no room for all.
        while (k > 0 && rWeight > weights[k - 1]) {
            --k;
        }
        if (k == 4) {
            continue;
        }
        // Makes room at k. Starting at 3 when all places are taken drops the smallest weight
        // instead of writing past the array.
        for (uint32_t j = std::min(nKept, 3u); j > k; --j) {
            weights[j] = weights[j - 1];
            targets[j] = targets[j - 1];
        }
        weights[k] = rWeight;
        targets[k] = t;
        nKept = std::min(nKept + 1, 4u);
    }
    for (uint32_t k = 0; k < 4; ++k) {
        pWeights[k] = k < nKept ? weights[k] : 0.0f;
        pTargets[k] = k < nKept ? float(targets[k]) : 0.0f;
    }
}

// Writes what changes with the instances of a draw, their morph weights and bone matrices, into
// the rows from words[13] to the bottom. False means that nothing was written: no such mesh, no
// image, no instance rows, or a lock that failed. More than words[15] instances are cut off by the
// two functions it calls.
bool MGLOpenGLVertexBuffer::WriteInstanceBlock(uint32_t nMesh,
                                               S3DVertexVariantBuffer* const* ppSources,
                                               uint32_t nCount) {
    if (nMesh >= m_layouts.size()) {
        return false;
    }
    const MESH_GL_LAYOUT& layout = m_layouts[nMesh];
    MGLImageObject* pImage = nMesh < m_vertexTextures.size() ? m_vertexTextures[nMesh] : nullptr;
    const uint32_t w = layout.words[6], h = layout.words[7];
    if (pImage == nullptr || layout.pMesh == nullptr || w == 0 || layout.words[13] >= h) {
        return false;
    }
    const uint32_t nFirstRow = layout.words[13];
    MGLImageBufferInfo info;
    const MGLRect rect{0, int32_t(nFirstRow), int32_t(w), int32_t(h - nFirstRow)};
    auto* pBase = static_cast<uint8_t*>(pImage->LockBuffer(&info, lockWrite, &rect));
    if (pBase == nullptr) {
        return false;
    }
    const VertexTextureRows rows{pBase, info.pitchLine, nFirstRow, h};
    WriteMorphWeightRecords(nMesh, rows, ppSources, nCount);
    WriteBoneRows(nMesh, rows, ppSources, nCount);
    pImage->UnlockBuffer(lockWrite);
    return true;
}

// Each instance gets one record of eight floats, four weights followed by the four target numbers.
// With 16 records in a row, instance 20 goes to the second record row at texel 8.
void MGLOpenGLVertexBuffer::WriteMorphWeightRecords(uint32_t nMesh, const VertexTextureRows& rows,
                                                    S3DVertexVariantBuffer* const* ppSources,
                                                    uint32_t nCount) {
    if (nMesh >= m_layouts.size()) {
        return;
    }
    const MESH_GL_LAYOUT& layout = m_layouts[nMesh];
    const S3DRenderMesh* p = layout.pMesh;
    const uint32_t half = layout.words[6] / 2;
    if (p == nullptr || p->nMorphCapacity == 0 || half == 0) {
        return;
    }
    nCount = std::min(nCount, layout.words[15]);
    for (uint32_t i = 0; i < nCount; ++i) {
        const uint32_t nRow = layout.words[13] + i / half;
        if (nRow < rows.nFirstRow || nRow >= rows.nEndRow) {
            break;
        }
        // A missing source, or a missing list of sources, falls back to the buffer's own morph
        // state.
        S3DVertexVariantBuffer* pSource =
            ppSources != nullptr && ppSources[i] != nullptr ? ppSources[i] : this;
        float* q = rows.Texel(nRow, (i % half) * 2);
        GetStrongestMorphWeights(pSource, nMesh, q, q + 4);
    }
}

// Each instance gets one row and each bone three texels in it, one per matrix row with the offset
// as fourth value. Matrix row 1 of bone 5 is therefore at texel 16. The work vectors are made once
// and refilled for each instance.
void MGLOpenGLVertexBuffer::WriteBoneRows(uint32_t nMesh, const VertexTextureRows& rows,
                                          S3DVertexVariantBuffer* const* ppSources,
                                          uint32_t nCount) {
    if (nMesh >= m_layouts.size()) {
        return;
    }
    const MESH_GL_LAYOUT& layout = m_layouts[nMesh];
    const S3DRenderMesh* p = layout.pMesh;
    // Three texels a bone: no more bones than a row holds.
    const uint32_t nBones = p != nullptr ? std::min(p->nBones, layout.words[6] / 3) : 0;
    if (nBones == 0) {
        return;
    }
    nCount = std::min(nCount, layout.words[15]);
    std::vector<S3DFloatMatrix> matrices(nBones);
    std::vector<float> offsets(size_t(nBones) * 3);
    for (uint32_t i = 0; i < nCount; ++i) {
        const uint32_t nRow = layout.words[14] + i;
        if (nRow < rows.nFirstRow || nRow >= rows.nEndRow) {
            break;
        }
        S3DVertexVariantBuffer* pSource =
            ppSources != nullptr && ppSources[i] != nullptr ? ppSources[i] : this;
        // The source tells how many bones it filled in. Entries from there on can still hold the
        // previous instance's matrices, so the loop below does not read them.
        const uint32_t n = pSource->GetBoneMatrix(nMesh, nBones, matrices.data(), offsets.data());
        for (uint32_t b = 0; b < nBones; ++b) {
            for (uint32_t k = 0; k < 3; ++k) {
                float* q = rows.Texel(nRow, 3 * b + k);
                if (b < n) {
                    q[0] = matrices[b].m[k][0];
                    q[1] = matrices[b].m[k][1];
                    q[2] = matrices[b].m[k][2];
                    q[3] = offsets[3 * b + k];
                } else {
                    // A bone the source lacks stays where it is.
                    q[0] = k == 0 ? 1.0f : 0.0f;
                    q[1] = k == 1 ? 1.0f : 0.0f;
                    q[2] = k == 2 ? 1.0f : 0.0f;
                    q[3] = 0.0f;
                }
            }
        }
    }
}

// Null for a mesh without a vertex texture, for one whose image could not be made, and for a
// number out of range. The buffer keeps ownership of the image.
MGLImageObject* MGLOpenGLVertexBuffer::GetVertexTexture(uint32_t nMesh) const {
    return nMesh < m_vertexTextures.size() ? m_vertexTextures[nMesh] : nullptr;
}

// Sends the marked parts of one mesh. It expects the resource's array and element buffers to be
// bound and m_clientIndices to have an entry for the mesh, both of which PrepareResource sees to.
void MGLOpenGLVertexBuffer::UploadMesh(GLResource* pResource, uint32_t nMesh, uint32_t b) {
    const MESH_GL_LAYOUT& layout = m_layouts[nMesh];
    const S3DRenderMesh* p = layout.pMesh;
    if (p == nullptr || p->nKind < 0 || layout.bOwnArrays != 0) {
        return;
    }
    const uint32_t n = p->nVertices;
    uint32_t nOffset = layout.nArrayOffset;
    auto array = [&](const void* pData, uint32_t nBytesPerVertex, bool bWanted) {
        if (pData == nullptr) {
            return;
        }
        if (bWanted) {
            VertexBufferSubData(nOffset, uint64_t(n) * nBytesPerVertex, pData);
        }
        // The offset moves on for each array the mesh has, whether or not it is sent. With 100
        // vertices, dirty texture coordinates alone still go 3200 bytes behind the start, after
        // positions and normals. The mesh must therefore have the same arrays as when it was laid
        // out.
        nOffset += n * nBytesPerVertex;
    };
    array(p->pPositions, 16, (b & vertexDirtyPositions) != 0);
    array(p->pNormals, 16, (b & vertexDirtyNormals) != 0);
    array(p->pTexCoords, 8, (b & vertexDirtyTexCoords) != 0);
    array(p->pColors, 8, (b & vertexDirtyColors) != 0);
    // Tangents and bitangents have no bit of their own and go up with the positions or the texture
    // coordinates.
    const bool bMapping = (b & (vertexDirtyPositions | vertexDirtyTexCoords)) != 0;
    array(p->pTangents, 16, bMapping);
    array(p->pBitangents, 16, bMapping);
    if (layout.bVertexTexture != 0) {
        WriteVertexTexture(nMesh, b);
    } else if (layout.bProcessorDeform == 0) {
        if (layout.words[4] != 0) {
            const bool bMorphMapping =
                (b & (vertexDirtyMorphPositions | vertexDirtyMorphTexCoords)) != 0;
            for (uint32_t t = 0; t < p->nMorphCapacity; ++t) {
                // Targets follow one another, and inside a target the arrays lie one after the
                // other, not vertex by vertex. With 100 vertices, target 1 starts 8000 bytes in
                // and its normals 1600 bytes further.
                const uint64_t base =
                    layout.words[4] + uint64_t(t) * kVertexMorphBlockBytes * uint64_t(n);
                const size_t at = size_t(t) * n;
                auto block = [&](const void* pData, uint32_t nAt, uint32_t nBytes, bool bWanted) {
                    if (pData != nullptr && bWanted) {
                        VertexBufferSubData(base + uint64_t(nAt) * n, uint64_t(n) * nBytes, pData);
                    }
                };
                block(p->pTargetPositions != nullptr ? p->pTargetPositions + at : nullptr, 0, 16,
                      (b & vertexDirtyMorphPositions) != 0);
                block(p->pTargetNormals != nullptr ? p->pTargetNormals + at : nullptr, 16, 16,
                      (b & vertexDirtyMorphNormals) != 0);
                // Texture coordinates are two floats per vertex, so the source index is doubled.
                block(p->pTargetTexCoords != nullptr ? p->pTargetTexCoords + 2 * at : nullptr, 32,
                      8, (b & vertexDirtyMorphTexCoords) != 0);
                block(p->pTargetColors != nullptr ? p->pTargetColors + at : nullptr, 40, 8,
                      (b & vertexDirtyMorphColors) != 0);
                block(p->pTargetTangents != nullptr ? p->pTargetTangents + at : nullptr, 48, 16,
                      bMorphMapping);
                block(p->pTargetBitangents != nullptr ? p->pTargetBitangents + at : nullptr, 64, 16,
                      bMorphMapping);
            }
        }
        if (layout.words[5] != 0 && (b & vertexDirtyBones) != 0 && p->ppBoneWeights != nullptr) {
            // The row count is limited to whole groups of four for the mesh's bones, as that is
            // the room reserved for them.
            pResource->UploadVec4Columns(layout.words[5], p->ppBoneWeights, n,
                                         std::min(p->nBoneSlots, (p->nBones + 3) / 4 * 4));
        }
    }
    // Each list keeps its own mark: a list uploaded now says nothing about
    // the lists that were not.
    uint8_t& nClient = pResource->m_clientIndices[nMesh];
    // Bit 0 stands for the main list and bits 1 to 4 for the sub-lists. A set bit means that the
    // list did not fit the context's index type and is drawn from the mesh's own memory.
    auto mark = [&](uint32_t nList, bool bFits) {
        const auto nBit = uint8_t(1u << nList);
        nClient = bFits ? uint8_t(nClient & ~nBit) : uint8_t(nClient | nBit);
    };
    if ((b & vertexDirtyIndices) != 0) {
        mark(0, pResource->UploadIndices(layout.nElementOffset, p->pIndices, p->nIndices));
    }
    if ((b & vertexDirtySubIndices) != 0) {
        for (uint32_t k = 0; k < 4; ++k) {
            // A sub-list without a place has nothing to upload, so its bit is cleared. If it
            // shares the main indices, bit 0 already tells whether those fit.
            mark(k + 1, layout.words[k] == 0 ||
                            pResource->UploadIndices(layout.words[k], p->pSubIndices[k],
                                                     p->nSubIndices[k]));
        }
    }
}

}  // namespace MirelGL
