/*
 * Implements the geometry side of the VM bindings: arrays in VM memory are mapped for the engine,
 * objects that recorded geometry refers to are tracked, and natives fill, edit and draw vertex
 * buffers. The vcsGeometry functions write to a sink interface, so render contexts and vertex
 * buffers share them. A typical add resolves the material, registers it with the sink's
 * GeometryKeeps, maps the arrays, tests the mapper once and calls the sink. When a kept object
 * goes, the registry drops its entry and then calls its owner, which finishes with the object or
 * strips references to it. The registries are guarded by SSystem::g_csmutexGlobal.
 */
#include <algorithm>
#include <cstring>
#include <new>
#include <set>
#include <vector>

#include "common/graphics/s3d/s3d_render_buffer.h"
#include "common/vm_bindings/graphics/vcs_graphics_args.h"
#include "common/vm_bindings/graphics/vcs_material_object.h"
#include "common/vm_bindings/graphics/vcs_render_context_object.h"

// Both the VM object and the engine's vertex buffer are listed as bases, so the natives can cast a
// slot straight to the engine interface.
VSL_IMPLEMENT_DYNAMIC(VCSMirel2::VertexBufferObject, "VCSMirel2::VertexBufferObject",
                      VCSMirel2::Object, MirelGL::S3DVertexBuffer)

using MirelGL::S3DMaterial;
using MirelGL::S3DRenderBufferInterface;
using MirelGL::S3DVertexBufferInterface;

namespace VCSMirel2 {

// Gives the engine a host pointer for a range of VM memory. Failures are collected in m_bFailed,
// so a caller can map several arrays and test once; bMarkFailure is false for optional arrays,
// whose failure shows just as a null result.
void* GraphicsArrayMapper::MapBytes(uint64_t nPointer, uint64_t nBytes, bool bOut,
                                    bool bMarkFailure) {
    void* p = nullptr;
    const VMMapStatus status = m_scope.Map(nPointer, nBytes, &p);
    // Only VM_MAP_FAILED counts as a failure. Another status with p still null falls through and
    // returns null unmarked, which callers read as an array that was not given.
    if (status == VM_MAP_FAILED) {
        if (bMarkFailure) {
            m_bFailed = true;
        }
        return nullptr;
    }
    // The low three bits are the distance from an 8-byte boundary: an address ending in 0x08 is
    // used directly, while one ending in 0x0C leaves 4 and needs a copy.
    if (p == nullptr || (reinterpret_cast<uintptr_t>(p) & 7) == 0) {
        return p;
    }
    // Not on an 8-byte boundary: the engine gets an aligned copy.
    if (m_nCopies == std::size(m_copies)) {
        m_bFailed = true;
        return nullptr;
    }
    // Allocating 64-bit words gives the alignment. The byte count is rounded up and one word
    // added: 12 bytes give 2 + 1 = 3 words, and 0 bytes still give one.
    auto* pBlock = new uint64_t[size_t((nBytes + 7) / 8) + 1];
    if (pBlock == nullptr) {
        m_bFailed = true;
        return nullptr;
    }
    // Output arrays are filled as well, so bytes that the engine does not write return to VM
    // memory unchanged when the copy is written back.
    std::memcpy(pBlock, p, size_t(nBytes));
    m_copies[m_nCopies++] = Copy{p, pBlock, nBytes, bOut};
    return pBlock;
}

// Output copies reach VM memory here and not earlier, so a native must not expect to see them
// there while its mapper is alive. The body runs before the member m_scope is destroyed, so the
// host addresses are still mapped.
GraphicsArrayMapper::~GraphicsArrayMapper() {
    for (uint32_t i = 0; i < m_nCopies; ++i) {
        if (m_copies[i].bOut) {
            std::memcpy(m_copies[i].pHost, m_copies[i].pBlock, size_t(m_copies[i].nBytes));
        }
        delete[] m_copies[i].pBlock;
    }
}

// ---------------------------------------------------------------------------
// Kept geometry

void GeometryKeeps::Keep(Object* pObject) {
    // Null is accepted and ignored, so callers can pass on the result of a slot lookup unchecked.
    if (pObject == nullptr) {
        return;
    }
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    KeepLocked(pObject);
}

// The caller must hold the global lock. An object gets one keeper however often it is handed in;
// the registry does not count uses, so one release or one Clear ends the keep.
void GeometryKeeps::KeepLocked(Object* pObject) {
    if (m_keeps.count(pObject) != 0) {
        return;
    }
    auto* pKeeper = new KeptObject(&OnReleased, this);
    pKeeper->Keep(pObject);
    m_keeps[pObject] = pKeeper;
}

// Keeps a buffer together with what it keeps, at any depth. If A keeps material M and buffer B,
// and B keeps material N, then keeping A registers A, M, B and N, so the owner hears directly when
// one of the four goes.
void GeometryKeeps::KeepWithItsKeeps(Object* pBuffer) {
    if (pBuffer == nullptr) {
        return;
    }
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    // Buffers refer to each other without cycles; the set still makes each
    // buffer's keeps walked once.
    std::set<Object*> seen;
    // A work list replaces recursion, so a long chain of buffers does not use up the stack.
    std::vector<Object*> pending{pBuffer};
    while (!pending.empty()) {
        Object* p = pending.back();
        pending.pop_back();
        if (!seen.insert(p).second) {
            continue;
        }
        KeepLocked(p);
        // Materials have no keeps of their own and end the walk. The owner's registry is this very
        // one, so walking it would add nothing new.
        if (auto* pVb = vslDynamicCast<VertexBufferObject>(p); pVb != nullptr && pVb != m_pOwner) {
            for (const auto& entry : pVb->GetGeometryKeeps().m_keeps) {
                pending.push_back(entry.first);
            }
        }
    }
}

// Deletes the keepers without calling m_pfnGone: the owner itself has decided that it no longer
// needs the objects.
void GeometryKeeps::Clear() {
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    for (auto& entry : m_keeps) {
        delete entry.second;
    }
    m_keeps.clear();
}

size_t GeometryKeeps::GetCount() const {
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    return m_keeps.size();
}

void GeometryKeeps::OnReleased(KeptObject* pKeeper, Object* pKept, void* pUser) {
    // Under SSystem::g_csmutexGlobal (KeptObject::NotifyKeepers), which has
    // already emptied the keeper.
    auto* pThis = static_cast<GeometryKeeps*>(pUser);
    auto it = pThis->m_keeps.find(pKept);
    // The entry is erased only if it still belongs to this keeper, so an entry made for the same
    // address by another keeper would survive.
    if (it != pThis->m_keeps.end() && it->second == pKeeper) {
        pThis->m_keeps.erase(it);
    }
    // Entry and keeper are gone before the owner is called, and nothing here is touched
    // afterwards. That order matters because RenderContextObject::OnGeometryGone opens the lock
    // during its call, and other threads may then change the registry.
    delete pKeeper;
    pThis->m_pfnGone(pThis->m_pOwner, pKept);
}

S3DVertexBufferInterface* vcsVertexBufferOf(Object* pObject) {
    // An object that is not a vertex buffer, such as a material, gives null, and OnGeometryGone
    // relies on that.
    return vslDynamicCast<S3DVertexBufferInterface>(pObject);
}

// The keepers are told first, while this buffer still keeps its own materials and sources, so a
// context can finish drawing it. Clearing the registry before that would let those objects go
// unannounced.
void VertexBufferObject::DetachFromVM(VirtualMachine* pVM, Context* pContext) {
    KeptObject::NotifyKeepers(this);
    m_geometryKeeps.Clear();
    Object::DetachFromVM(pVM, pContext);
}

// Unlike a render context, a buffer draws nothing here: it removes the references to the vanished
// object from its meshes.
void VertexBufferObject::OnGeometryGone(void* pOwner, Object* pGone) {
    auto* pThis = static_cast<VertexBufferObject*>(pOwner);
    auto* pInner = vslDynamicCast<MirelGL::S3DRenderBuffer>(pThis->GetRenderBuffer());
    if (pInner == nullptr) {
        return;
    }
    // A source buffer is referred to by its own inner buffer (the vertex
    // buffer's add hands that on).
    S3DVertexBufferInterface* pSource = vcsVertexBufferOf(pGone);
    // The object that went is a material or a buffer, so normally one of the two arguments is null
    // and ForgetObjects deals with the other.
    pInner->ForgetObjects(vslDynamicCast<S3DMaterial>(pGone),
                          pSource != nullptr ? pSource->GetRenderBuffer() : nullptr);
}

namespace {

// The render buffer that holds a vertex buffer's meshes, or null.
MirelGL::S3DRenderBuffer* GeometryStoreOf(S3DVertexBufferInterface* p) {
    // Null passes through, as does a buffer whose inner buffer is of another class; the walks
    // below skip such results.
    return p != nullptr ? vslDynamicCast<MirelGL::S3DRenderBuffer>(p->GetRenderBuffer()) : nullptr;
}

// Whether drawing pSource would reach pSink: pSource is pSink, or one of the
// buffers its reference meshes lead to (at any depth) is. Walked with a
// list and a set, so that neither a long chain nor a cycle already there
// makes the walk recurse or loop.
bool GeometryReaches(S3DVertexBufferInterface* pSource, S3DRenderBufferInterface* pSink) {
    // Catches a buffer added to itself before any meshes are looked at.
    if (static_cast<S3DRenderBufferInterface*>(pSource) == pSink) {
        return true;
    }
    // From here on the inner render buffers are compared, because reference meshes lead to those
    // and not to the VM objects. If A already refers to B, adding A to B walks from A's store to
    // B's store and answers true.
    MirelGL::S3DRenderBuffer* pSinkStore =
        GeometryStoreOf(vslDynamicCast<S3DVertexBufferInterface>(pSink));
    if (pSinkStore == nullptr) {
        // A render context is drawn into, never referred to.
        return false;
    }
    std::set<const MirelGL::S3DRenderBuffer*> seen;
    std::vector<MirelGL::S3DRenderBuffer*> pending{GeometryStoreOf(pSource)};
    while (!pending.empty()) {
        MirelGL::S3DRenderBuffer* pStore = pending.back();
        pending.pop_back();
        // Drops both null stores and stores seen before; the second test is what ends the walk on
        // a cycle.
        if (pStore == nullptr || !seen.insert(pStore).second) {
            continue;
        }
        if (pStore == pSinkStore) {
            return true;
        }
        const uint32_t nCount = pStore->GetMeshCount();
        for (uint32_t i = 0; i < nCount; ++i) {
            const MirelGL::S3DRenderMesh* pMesh = pStore->GetMesh(i);
            // A negative kind marks a mesh that refers to another buffer; meshes with their own
            // triangles lead nowhere.
            if (pMesh != nullptr && pMesh->nKind < 0 && pMesh->pReference != nullptr) {
                pending.push_back(GeometryStoreOf(pMesh->pReference));
            }
        }
    }
    return false;
}

// Whether a reference to pSource would start a chain of references longer
// than a drawing follows: the buffers pSource reaches are walked level by
// level (each level's buffers once), for at most that many levels.
bool GeometryTooDeep(S3DVertexBufferInterface* pSource) {
    // The walk goes level by level because a depth is wanted, not just reachability. If pSource
    // refers to B and B to C, the levels are {pSource}, {B} and {C}; under a limit of 2 the third
    // level is not empty and the answer is true.
    std::set<MirelGL::S3DRenderBuffer*> level;
    if (MirelGL::S3DRenderBuffer* pStore = GeometryStoreOf(pSource)) {
        level.insert(pStore);
    }
    // The reference itself is the first link.
    for (uint32_t nDepth = 1; !level.empty(); ++nDepth) {
        // This test also ends the walk on a cycle, where the next level would never become empty.
        if (nDepth > MirelGL::S3DRenderBuffer::kMaxReferenceDepth) {
            return true;
        }
        std::set<MirelGL::S3DRenderBuffer*> next;
        for (MirelGL::S3DRenderBuffer* pStore : level) {
            const uint32_t nCount = pStore->GetMeshCount();
            for (uint32_t i = 0; i < nCount; ++i) {
                const MirelGL::S3DRenderMesh* pMesh = pStore->GetMesh(i);
                if (pMesh != nullptr && pMesh->nKind < 0 && pMesh->pReference != nullptr) {
                    if (MirelGL::S3DRenderBuffer* pNext = GeometryStoreOf(pMesh->pReference)) {
                        // The set merges buffers reached along several paths, so shared sources do
                        // not multiply the work from level to level.
                        next.insert(pNext);
                    }
                }
            }
        }
        level.swap(next);
    }
    return false;
}

// The VM object of a resolved slot, kept by pKeeps.
void GeometryKeepSlot(Context* c, uint64_t nSlot, GeometryKeeps* pKeeps) {
    // A null registry means that `this` has no wrapper to keep things for, and nothing is
    // recorded.
    if (pKeeps != nullptr) {
        pKeeps->Keep(vcsResolveObject<Object>(c, nSlot));
    }
}

// The five vertex arrays of a geometry call, mapped for their counts.
struct GeometryArrays {
    // A field left null stands for an array that was not given; the engine call receives it as
    // null.
    const S3DFloatVector4* pPositions = nullptr;
    const S3DFloatVector4* pNormals = nullptr;
    const float* pTexCoords = nullptr;
    const S3DColorTransform* pColors = nullptr;
    const uint32_t* pIndices = nullptr;
};

// Reads four consecutive slots in fixed order: positions, normals, texture coordinates, colours.
// Indices are left to the caller, whose slot and count differ. A failure stays in the mapper, so
// callers test Failed() after their last mapping.
void MapVertexArrays(GraphicsArrayMapper& mapper, const uint64_t* pSlots, uint64_t nVertices,
                     GeometryArrays& arrays) {
    arrays.pPositions = mapper.Map<const S3DFloatVector4>(pSlots[0], nVertices, kVcsVertexSize);
    arrays.pNormals = mapper.Map<const S3DFloatVector4>(pSlots[1], nVertices, kVcsVertexSize);
    arrays.pTexCoords = mapper.Map<const float>(pSlots[2], nVertices, kVcsTexCoordSize);
    arrays.pColors = mapper.Map<const S3DColorTransform>(pSlots[3], nVertices, kVcsColorSize);
}

}  // namespace

const char16_t* vcsGeometryMatrixTransformation(Context* c, const uint64_t* a,
                                                S3DRenderBufferInterface* pSink, bool bAdd,
                                                const GraphicsNativeTexts& texts) {
    double matrix[9];
    double offset[3];
    // Matrix and offset are both required and are read before the sink is called, so an error
    // leaves its transformation unchanged.
    if (vcsCopyFromVM(c, a[1], matrix, sizeof(matrix)) != VM_MAP_OK ||
        vcsCopyFromVM(c, a[2], offset, sizeof(offset)) != VM_MAP_OK) {
        return texts.pwszPointer;
    }
    S3DColorTransform color;
    // The colour record is optional: whatever keeps it from being read turns into a null argument,
    // not an error.
    const bool bColor = vcsCopyFromVM(c, a[3], &color, sizeof(color)) == VM_MAP_OK;
    const uint32_t nTransparency = uint32_t(a[4]);
    const int n = bAdd ? pSink->AddMatrixTransformation(matrix, offset, bColor ? &color : nullptr,
                                                        nTransparency)
                       : pSink->SetMatrixTransformation(matrix, offset, bColor ? &color : nullptr,
                                                        nTransparency);
    vcsSetResultInt(c, n);
    return nullptr;
}

const char16_t* vcsGeometryGetMatrixTransformation(Context* c, const uint64_t* a,
                                                   S3DRenderBufferInterface* pSink,
                                                   const GraphicsNativeTexts& texts) {
    // The two required outputs are checked before the sink is asked; the optional ones are tested
    // one by one after it.
    if (vcsCheckPointer(c, a[1], kVcsMatrixSize) != VM_MAP_OK ||
        vcsCheckPointer(c, a[2], kVcsOffsetSize) != VM_MAP_OK) {
        return texts.pwszPointer;
    }
    double matrix[9] = {};
    double offset[3] = {};
    S3DColorTransform color;
    uint32_t nTransparency = 0;
    // The locals have defined values beforehand and are copied out whatever n is, so the caller
    // has to look at n to tell whether they mean anything.
    const int n = pSink->GetMatrixTransformation(matrix, offset, &color, &nTransparency);
    vcsCopyToVM(c, a[1], matrix, sizeof(matrix));
    vcsCopyToVM(c, a[2], offset, sizeof(offset));
    // The optional records are written where they map.
    if (vcsCheckPointer(c, a[3], sizeof(color)) == VM_MAP_OK) {
        vcsCopyToVM(c, a[3], &color, sizeof(color));
    }
    if (vcsCheckPointer(c, a[4], 4) == VM_MAP_OK) {
        vcsCopyToVM(c, a[4], &nTransparency, 4);
    }
    vcsSetResultInt(c, n);
    return nullptr;
}

const char16_t* vcsGeometryAddIndexedTriangleList(Context* c, const uint64_t* a,
                                                  S3DRenderBufferInterface* pSink,
                                                  GeometryKeeps* pKeeps,
                                                  const GraphicsNativeTexts& texts) {
    // Slot 1 is the material, slots 3 and 4 the counts, slots 5 to 8 the vertex arrays and slot 9
    // the indices. The native fails with an error text for a bad object or pointer; the engine's
    // own verdict is the integer result.
    auto* pMaterial = vcsResolveObject<S3DMaterial>(c, a[1]);
    if (pMaterial == nullptr) {
        return texts.pwszObject;
    }
    // The material is kept before the sink can record a mesh that uses it. If a mapping fails
    // afterwards, the keep remains until the registry is cleared or the material goes.
    GeometryKeepSlot(c, a[1], pKeeps);
    const uint64_t nTriangles = vcsSlotCount(a[3]);
    const uint64_t nVertices = vcsSlotCount(a[4]);
    GraphicsArrayMapper mapper(c);
    GeometryArrays arrays;
    MapVertexArrays(mapper, a + 5, nVertices, arrays);
    // Three indices make a triangle, so 2 triangles need 6 entries. The product is formed in 64
    // bits, before the counts are narrowed for the sink.
    arrays.pIndices = mapper.Map<const uint32_t>(a[9], nTriangles * 3, kVcsIndexSize);
    if (mapper.Failed()) {
        return texts.pwszPointer;
    }
    vcsSetResultInt(
        c, pSink->AddIndexedTriangleList(pMaterial, uint32_t(a[2]), uint32_t(nTriangles),
                                         uint32_t(nVertices), arrays.pPositions, arrays.pNormals,
                                         arrays.pTexCoords, arrays.pColors, arrays.pIndices));
    return nullptr;
}

const char16_t* vcsGeometryAddTriangleStrip(Context* c, const uint64_t* a,
                                            S3DRenderBufferInterface* pSink, GeometryKeeps* pKeeps,
                                            const GraphicsNativeTexts& texts) {
    auto* pMaterial = vcsResolveObject<S3DMaterial>(c, a[1]);
    if (pMaterial == nullptr) {
        return texts.pwszObject;
    }
    GeometryKeepSlot(c, a[1], pKeeps);
    const uint64_t nTriangles = vcsSlotCount(a[3]);
    GraphicsArrayMapper mapper(c);
    GeometryArrays arrays;
    // In a strip each triangle after the first adds one vertex, so n triangles use n + 2 vertices:
    // 4 triangles need 6 entries in each array. There is no index array.
    MapVertexArrays(mapper, a + 4, nTriangles + 2, arrays);
    if (mapper.Failed()) {
        return texts.pwszPointer;
    }
    vcsSetResultInt(c, pSink->AddTriangleStrip(pMaterial, uint32_t(a[2]), uint32_t(nTriangles),
                                               arrays.pPositions, arrays.pNormals,
                                               arrays.pTexCoords, arrays.pColors));
    return nullptr;
}

const char16_t* vcsGeometryAddIndexedPrimitiveList(Context* c, const uint64_t* a,
                                                   S3DRenderBufferInterface* pSink,
                                                   GeometryKeeps* pKeeps,
                                                   const GraphicsNativeTexts& texts) {
    auto* pMaterial = vcsResolveObject<S3DMaterial>(c, a[1]);
    if (pMaterial == nullptr) {
        return texts.pwszObject;
    }
    GeometryKeepSlot(c, a[1], pKeeps);
    // The count in slot 4 is in indices, not primitives, so it is mapped as it stands and not
    // multiplied by three.
    const uint64_t nIndices = vcsSlotCount(a[4]);
    const uint64_t nVertices = vcsSlotCount(a[5]);
    GraphicsArrayMapper mapper(c);
    GeometryArrays arrays;
    MapVertexArrays(mapper, a + 6, nVertices, arrays);
    // The extra argument in slot 3 moves the arrays along by one compared with the triangle list:
    // vertices start at slot 6 and the indices are in slot 10.
    arrays.pIndices = mapper.Map<const uint32_t>(a[10], nIndices, kVcsIndexSize);
    if (mapper.Failed()) {
        return texts.pwszPointer;
    }
    vcsSetResultInt(c, pSink->AddIndexedPrimitiveList(
                           pMaterial, uint32_t(a[2]), uint32_t(a[3]), uint32_t(nIndices),
                           uint32_t(nVertices), arrays.pPositions, arrays.pNormals,
                           arrays.pTexCoords, arrays.pColors, arrays.pIndices));
    return nullptr;
}

const char16_t* vcsGeometryAddVertexBuffer(Context* c, const uint64_t* a,
                                           S3DRenderBufferInterface* pSink, bool bInstances,
                                           GeometryKeeps* pKeeps,
                                           const GraphicsNativeTexts& texts) {
    // The material and the source are held for the call: the walks below
    // read the source's meshes.
    HeldObject material(c, a[1]);
    HeldObject source(c, a[3]);
    auto* pMaterial = material.As<S3DMaterial>();
    auto* pSource = source.As<S3DVertexBufferInterface>();
    // Both objects are required, and neither has been registered yet, so this exit leaves the
    // registry unchanged.
    if (pMaterial == nullptr || pSource == nullptr) {
        return texts.pwszObject;
    }
    // A buffer added to itself, or to a buffer that it already reaches,
    // would be drawn inside its own drawing without end; a chain of
    // references longer than a drawing follows is refused the same way.
    if (GeometryReaches(pSource, pSink) || GeometryTooDeep(pSource)) {
        // The refusal is an ordinary result code that the calling code can test, not an error
        // text, and it comes before anything is kept or mapped.
        vcsSetResultInt(c, MirelGL::s3dResultBadParameter);
        return nullptr;
    }
    // Without instances the slots from 6 on do not belong to the call and are not read; the sink
    // then gets a count of 0 and null arrays.
    const uint64_t nInstances = bInstances ? vcsSlotCount(a[6]) : 0;
    GraphicsArrayMapper mapper(c);
    const float* pMatrices = nullptr;
    const S3DColorTransform* pColors = nullptr;
    if (bInstances) {
        pMatrices = mapper.Map<const float>(a[7], nInstances, kVcsInstanceMatrixSize);
        pColors = mapper.Map<const S3DColorTransform>(a[8], nInstances, kVcsColorSize);
        if (mapper.Failed()) {
            return texts.pwszPointer;
        }
    }
    // Keeping starts after the last exit with an error, and still before the sink records its
    // reference to the source.
    if (pKeeps != nullptr) {
        pKeeps->Keep(material.Get());
        // What the source draws is drawn through the sink too.
        pKeeps->KeepWithItsKeeps(source.Get());
    }
    // Slot 5 is read as a signed integer, while the ids around it are unsigned.
    vcsSetResultInt(
        c, pSink->AddVertexBuffer(pMaterial, uint32_t(a[2]), pSource, uint32_t(a[4]),
                                  vcsSlotInt(a[5]), uint32_t(nInstances), pMatrices, pColors));
    return nullptr;
}

}  // namespace VCSMirel2

using namespace VCSMirel2;

namespace {

// Takes the slot's 64 bits as a double without converting them, so 0x4000000000000000 reads as
// 2.0.
double VbReal(uint64_t nSlot) {
    double r;
    std::memcpy(&r, &nSlot, 8);
    return r;
}

}  // namespace

// The texts name the VertexBuffer class, and the shared geometry functions receive them as an
// argument, so an error names the native that was called and not the shared function.
#define VB_TEXTS(Name)                                                                         \
    static const GraphicsNativeTexts texts = {u"invalid this pointer at VertexBuffer::" #Name, \
                                              u"invalid pointer for VertexBuffer::" #Name,     \
                                              u"invalid object pointer at VertexBuffer::" #Name};
// The buffer of `this`, held for the call (a release waits for it).
#define VB_BEGIN(Name)                                   \
    VB_TEXTS(Name)                                       \
    HeldObject heldThis(c, a[0]);                        \
    auto* pVb = heldThis.As<S3DVertexBufferInterface>(); \
    if (pVb == nullptr) {                                \
        return texts.pwszThis;                           \
    }

namespace {

// What the buffer of a native's `this` keeps, or null.
GeometryKeeps* VbKeeps(Context* c, const uint64_t* a) {
    // The registry belongs to the VM object, so the slot is resolved to that class and not to the
    // engine interface used for the call itself.
    auto* p = vcsResolveObject<VertexBufferObject>(c, a[0]);
    return p != nullptr ? &p->GetGeometryKeeps() : nullptr;
}

}  // namespace

Object* vcs_new_object_MirelGL_VertexBuffer(Context*, uint32_t) {
    return new VertexBufferObject();
}

// A static native: slot 0 is the argument of NewBuffer, not an object. Both failure exits store 0
// as the result.
const char16_t* vcs_nakedcall_MirelGL_VertexBuffer_NewBuffer(Context* c, uint64_t* a) {
    S3DVertexBufferInterface* pInner = MirelGL::S3DVertexBuffer::NewBuffer(uint32_t(a[0]));
    if (pInner == nullptr) {
        vcsSetResultU64(c, 0);
        return nullptr;
    }
    // From here on the inner buffer is left to the object; the delete below covers just the case
    // where no object exists to take it.
    auto* p = new VertexBufferObject(pInner);
    if (p == nullptr) {
        delete pInner;
        vcsSetResultU64(c, 0);
        return nullptr;
    }
    WorldLock world;
    vcsRegisterNewObject(c, p);
    return nullptr;
}

// The transformation natives differ from those of the render context in their error texts and in
// their sink, which here is the buffer.
const char16_t* vcs_nakedcall_MirelGL_VertexBuffer_AddMatrixTransformation(Context* c,
                                                                           uint64_t* a) {
    VB_BEGIN(AddMatrixTransformation)
    return vcsGeometryMatrixTransformation(c, a, pVb, true, texts);
}

const char16_t* vcs_nakedcall_MirelGL_VertexBuffer_SetMatrixTransformation(Context* c,
                                                                           uint64_t* a) {
    VB_BEGIN(SetMatrixTransformation)
    return vcsGeometryMatrixTransformation(c, a, pVb, false, texts);
}

const char16_t* vcs_nakedcall_MirelGL_VertexBuffer_GetMatrixTransformation(Context* c,
                                                                           uint64_t* a) {
    VB_BEGIN(GetMatrixTransformation)
    return vcsGeometryGetMatrixTransformation(c, a, pVb, texts);
}

const char16_t* vcs_nakedcall_MirelGL_VertexBuffer_PushTransformation(Context* c, uint64_t* a) {
    VB_BEGIN(PushTransformation)
    vcsSetResultInt(c, pVb->PushTransformation());
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_VertexBuffer_PopTransformation(Context* c, uint64_t* a) {
    VB_BEGIN(PopTransformation)
    vcsSetResultInt(c, pVb->PopTransformation());
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_VertexBuffer_ResetTransformation(Context* c, uint64_t* a) {
    VB_BEGIN(ResetTransformation)
    vcsSetResultInt(c, pVb->ResetTransformation());
    return nullptr;
}

// A material added here is kept by this buffer's registry. If the buffer is later drawn or added
// elsewhere, KeepWithItsKeeps carries that keep over to the other owner.
const char16_t* vcs_nakedcall_MirelGL_VertexBuffer_AddIndexedTriangleList(Context* c, uint64_t* a) {
    VB_BEGIN(AddIndexedTriangleList)
    return vcsGeometryAddIndexedTriangleList(c, a, pVb, VbKeeps(c, a), texts);
}

const char16_t* vcs_nakedcall_MirelGL_VertexBuffer_AddTriangleStrip(Context* c, uint64_t* a) {
    VB_BEGIN(AddTriangleStrip)
    return vcsGeometryAddTriangleStrip(c, a, pVb, VbKeeps(c, a), texts);
}

const char16_t* vcs_nakedcall_MirelGL_VertexBuffer_AddIndexedPrimitiveList(Context* c,
                                                                           uint64_t* a) {
    VB_BEGIN(AddIndexedPrimitiveList)
    return vcsGeometryAddIndexedPrimitiveList(c, a, pVb, VbKeeps(c, a), texts);
}

// The false flag makes the shared function ignore instance slots, which this native does not have.
const char16_t* vcs_nakedcall_MirelGL_VertexBuffer_AddVertexBuffer(Context* c, uint64_t* a) {
    VB_BEGIN(AddVertexBuffer)
    return vcsGeometryAddVertexBuffer(c, a, pVb, false, VbKeeps(c, a), texts);
}

const char16_t* vcs_nakedcall_MirelGL_VertexBuffer_Flush(Context* c, uint64_t* a) {
    VB_BEGIN(Flush)
    vcsSetResultInt(c, pVb->Flush());
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_VertexBuffer_GetMeshCount(Context* c, uint64_t* a) {
    VB_BEGIN(GetMeshCount)
    vcsSetResultU64(c, pVb->GetMeshCount());
    return nullptr;
}

// Works in two passes: the first call asks for the counts alone, so that the arrays can be sized,
// and the second fills them. The VM record is 144 bytes long and is read and written at fixed
// offsets, not through the engine's structure.
const char16_t* vcs_nakedcall_MirelGL_VertexBuffer_GetMeshInfoAt(Context* c, uint64_t* a) {
    VB_BEGIN(GetMeshInfoAt)
    const uint32_t nMesh = uint32_t(a[2]);
    const uint32_t nCapacity = uint32_t(a[3]);
    GraphicsArrayMapper mapper(c);
    auto* pRecord = mapper.Require<uint8_t>(a[1], 144, true);
    if (mapper.Failed()) {
        return texts.pwszPointer;
    }
    // The mesh's counts first, with no arrays.
    MirelGL::S3DMeshInfo counts;
    int n = pVb->GetMeshInfoAt(&counts, nMesh, 0);
    // A mesh that cannot be described ends the call with the engine's code, and the record is left
    // as it was.
    if (n != 0) {
        vcsSetResultInt(c, n);
        return nullptr;
    }
    uint64_t pointers[9];
    // The nine VM pointers fill bytes 48 to 119 of the record. The caller sets them before the
    // call to say where each array should go.
    std::memcpy(pointers, pRecord + 48, sizeof(pointers));
    // The vertex arrays are limited by the caller's capacity: a mesh of 100 vertices with a
    // capacity of 64 gives 64, so 1024 bytes of positions and 512 of texture coordinates.
    const uint64_t nCopy = std::min(counts.nVertices, nCapacity);
    // The order matches the pointers in the record. Index arrays take the mesh's full counts,
    // since the capacity applies to vertices alone.
    const uint64_t elements[9] = {nCopy * 16,
                                  nCopy * 16,
                                  nCopy * 8,
                                  nCopy * 8,
                                  uint64_t(counts.nIndices) * 4,
                                  uint64_t(counts.nSubIndices[0]) * 4,
                                  uint64_t(counts.nSubIndices[1]) * 4,
                                  uint64_t(counts.nSubIndices[2]) * 4,
                                  uint64_t(counts.nSubIndices[3]) * 4};
    void* hosts[9];
    for (int i = 0; i < 9; ++i) {
        // An array that does not hold what the engine writes is left out.
        hosts[i] = mapper.TryMap<void>(pointers[i], elements[i], true);
    }
    MirelGL::S3DMeshInfo info;
    // The engine receives host addresses through its own structure; the record keeps the VM
    // pointers, so no host address is written into VM memory.
    info.pPositions = static_cast<S3DFloatVector4*>(hosts[0]);
    info.pNormals = static_cast<S3DFloatVector4*>(hosts[1]);
    info.pTexCoords = static_cast<float*>(hosts[2]);
    info.pColors = static_cast<S3DColorTransform*>(hosts[3]);
    info.pIndices = static_cast<uint32_t*>(hosts[4]);
    for (int i = 0; i < 4; ++i) {
        info.pSubIndices[i] = static_cast<uint32_t*>(hosts[5 + i]);
    }
    n = pVb->GetMeshInfoAt(&info, nMesh, nCapacity);
    if (n == 0) {
        // The pointers are read again after the call, so that an array the engine set to null is
        // reported as missing, just like one that did not map.
        const void* outs[9] = {info.pPositions,     info.pNormals,       info.pTexCoords,
                               info.pColors,        info.pIndices,       info.pSubIndices[0],
                               info.pSubIndices[1], info.pSubIndices[2], info.pSubIndices[3]};
        const uint64_t nZero = 0;
        // The kind is widened with its sign, because reference meshes have negative kinds: -1
        // fills all 64 bits and still reads as -1 on the VM side.
        const uint64_t nKind = uint64_t(int64_t(int32_t(info.nKind)));
        // The fields are written one by one at their offsets. Bytes 24 to 27 and 140 to 143 are
        // not touched and keep the caller's contents.
        std::memcpy(pRecord, &nZero, 8);
        std::memcpy(pRecord + 8, &nKind, 8);
        std::memcpy(pRecord + 16, &info.nPrimitives, 4);
        std::memcpy(pRecord + 20, &info.nVertices, 4);
        std::memcpy(pRecord + 28, info.center, 12);
        std::memcpy(pRecord + 40, &info.rRadius, 4);
        for (int i = 0; i < 9; ++i) {
            // Only missing arrays are changed, to 0; the others keep the VM pointer that the
            // caller supplied.
            if (outs[i] == nullptr) {
                std::memcpy(pRecord + 48 + 8 * i, &nZero, 8);
            }
        }
        // Four 32-bit counts fill bytes 120 to 135, and the density follows at 136.
        std::memcpy(pRecord + 120, info.nSubIndices, 16);
        std::memcpy(pRecord + 136, &info.rDensity, 4);
    }
    vcsSetResultInt(c, n);
    return nullptr;
}

// Replaces the data of an existing mesh. No material or buffer is passed in, so the registry is
// not involved; the array slots are those of AddIndexedTriangleList.
const char16_t* vcs_nakedcall_MirelGL_VertexBuffer_UpdateIndexedTriangleList(Context* c,
                                                                             uint64_t* a) {
    VB_BEGIN(UpdateIndexedTriangleList)
    const uint64_t nTriangles = vcsSlotCount(a[3]);
    const uint64_t nVertices = vcsSlotCount(a[4]);
    GraphicsArrayMapper mapper(c);
    GeometryArrays arrays;
    MapVertexArrays(mapper, a + 5, nVertices, arrays);
    // The index count again follows from the triangles: 10 triangles read 30 indices.
    arrays.pIndices = mapper.Map<const uint32_t>(a[9], nTriangles * 3, kVcsIndexSize);
    if (mapper.Failed()) {
        return texts.pwszPointer;
    }
    vcsSetResultInt(
        c, pVb->UpdateIndexedTriangleList(uint32_t(a[1]), uint32_t(a[2]), uint32_t(nTriangles),
                                          uint32_t(nVertices), arrays.pPositions, arrays.pNormals,
                                          arrays.pTexCoords, arrays.pColors, arrays.pIndices));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_VertexBuffer_UpdateTriangleStrip(Context* c, uint64_t* a) {
    VB_BEGIN(UpdateTriangleStrip)
    const uint64_t nTriangles = vcsSlotCount(a[3]);
    GraphicsArrayMapper mapper(c);
    GeometryArrays arrays;
    // The same n + 2 rule as for adding a strip; with 0 triangles, two vertices would still be
    // mapped.
    MapVertexArrays(mapper, a + 4, nTriangles + 2, arrays);
    if (mapper.Failed()) {
        return texts.pwszPointer;
    }
    vcsSetResultInt(c, pVb->UpdateTriangleStrip(
                           uint32_t(a[1]), uint32_t(a[2]), uint32_t(nTriangles), arrays.pPositions,
                           arrays.pNormals, arrays.pTexCoords, arrays.pColors));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_VertexBuffer_UpdateIndexedPrimitiveList(Context* c,
                                                                              uint64_t* a) {
    VB_BEGIN(UpdateIndexedPrimitiveList)
    const uint64_t nIndices = vcsSlotCount(a[3]);
    const uint64_t nVertices = vcsSlotCount(a[4]);
    GraphicsArrayMapper mapper(c);
    GeometryArrays arrays;
    MapVertexArrays(mapper, a + 5, nVertices, arrays);
    arrays.pIndices = mapper.Map<const uint32_t>(a[9], nIndices, kVcsIndexSize);
    if (mapper.Failed()) {
        return texts.pwszPointer;
    }
    vcsSetResultInt(
        c, pVb->UpdateIndexedPrimitiveList(uint32_t(a[1]), uint32_t(a[2]), uint32_t(nIndices),
                                           uint32_t(nVertices), arrays.pPositions, arrays.pNormals,
                                           arrays.pTexCoords, arrays.pColors, arrays.pIndices));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_VertexBuffer_UpdateSubIndexedTriangleList(Context* c,
                                                                                uint64_t* a) {
    VB_BEGIN(UpdateSubIndexedTriangleList)
    const uint64_t nTriangles = vcsSlotCount(a[4]);
    GraphicsArrayMapper mapper(c);
    // The indices are in slot 9, although no vertex arrays are passed; slots 5 to 8 are not read.
    const auto* pIndices = mapper.Map<const uint32_t>(a[9], nTriangles * 3, kVcsIndexSize);
    if (mapper.Failed()) {
        return texts.pwszPointer;
    }
    vcsSetResultInt(
        c, pVb->UpdateSubIndexedTriangleList(uint32_t(a[1]), uint32_t(a[2]), uint32_t(a[3]),
                                             uint32_t(nTriangles), pIndices));
    return nullptr;
}

// The density comes as a double and is narrowed to float. The selector is widened with its sign to
// pointer size, so 0xFFFFFFFF becomes a word with all bits set and not a large positive number.
const char16_t* vcs_nakedcall_MirelGL_VertexBuffer_SetSubMeshDensity(Context* c, uint64_t* a) {
    VB_BEGIN(SetSubMeshDensity)
    const uint32_t nSelector = uint32_t(a[3]);
    // The selector travels as the engine's density word.
    vcsSetResultInt(c, pVb->SetSubMeshDensity(
                           uint32_t(a[1]), float(VbReal(a[2])),
                           reinterpret_cast<const void*>(uintptr_t(int64_t(int32_t(nSelector))))));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_VertexBuffer_SetBoneWeightMap(Context* c, uint64_t* a) {
    VB_BEGIN(SetBoneWeightMap)
    const uint32_t nMesh = uint32_t(a[1]);
    const uint64_t nMaps = vcsSlotCount(a[2]);
    MirelGL::S3DMeshInfo counts;
    // The mesh is looked up first because its vertex count gives the size of each map. A null
    // table or an unknown mesh ends with result 1, not with an error text.
    if (a[3] == 0 || pVb->GetMeshInfoAt(&counts, nMesh, 0) != 0) {
        vcsSetResultInt(c, 1);
        return nullptr;
    }
    GraphicsArrayMapper mapper(c);
    // The table holds VM pointers of 8 bytes each, which have to be mapped one by one before the
    // engine can use them.
    const auto* pPointers = mapper.Map<const uint64_t>(a[3], nMaps, 8);
    if (pPointers == nullptr) {
        vcsSetResultInt(c, 1);
        return nullptr;
    }
    // The engine needs a table of host pointers, so a second one is built beside the VM's. A map
    // that does not map stays null and does not end the call.
    std::vector<const float*> maps(size_t(nMaps), nullptr);
    for (uint64_t i = 0; i < nMaps; ++i) {
        uint64_t nPointer;
        std::memcpy(&nPointer, pPointers + i, 8);
        // Each map holds one float for each of the mesh's vertices.
        maps[size_t(i)] =
            mapper.TryMap<const float>(nPointer, uint64_t(counts.nVertices) * 4, false);
    }
    vcsSetResultInt(c, pVb->SetBoneWeightMap(nMesh, uint32_t(nMaps), maps.data()));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_VertexBuffer_SetBoneMatrix(Context* c, uint64_t* a) {
    VB_BEGIN(SetBoneMatrix)
    const uint64_t nBones = vcsSlotCount(a[2]);
    GraphicsArrayMapper mapper(c);
    // A bone takes 48 bytes of matrix and 12 bytes of offset, so 2 bones read 96 and 24 bytes.
    // Both arrays share the one failure test.
    const auto* pMatrices = mapper.Map<const S3DFloatMatrix>(a[3], nBones, 48);
    const auto* pOffsets = mapper.Map<const float>(a[4], nBones, 12);
    if (mapper.Failed()) {
        return texts.pwszPointer;
    }
    vcsSetResultInt(c, pVb->SetBoneMatrix(uint32_t(a[1]), uint32_t(nBones), pMatrices, pOffsets));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_VertexBuffer_AllocateMorphing(Context* c, uint64_t* a) {
    VB_BEGIN(AllocateMorphing)
    vcsSetResultInt(c, pVb->AllocateMorphing(uint32_t(a[1]), uint32_t(a[2])));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_VertexBuffer_SetMorphingTargetMesh(Context* c, uint64_t* a) {
    VB_BEGIN(SetMorphingTargetMesh)
    const uint64_t nVertices = vcsSlotCount(a[3]);
    GraphicsArrayMapper mapper(c);
    GeometryArrays arrays;
    // Maps the four arrays for exactly nVertices entries; a morphing target brings no indices.
    MapVertexArrays(mapper, a + 4, nVertices, arrays);
    if (mapper.Failed()) {
        return texts.pwszPointer;
    }
    vcsSetResultInt(c, pVb->SetMorphingTargetMesh(
                           uint32_t(a[1]), uint32_t(a[2]), uint32_t(nVertices), arrays.pPositions,
                           arrays.pNormals, arrays.pTexCoords, arrays.pColors));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_VertexBuffer_SetMorphingTargetWeight(Context* c,
                                                                           uint64_t* a) {
    VB_BEGIN(SetMorphingTargetWeight)
    const uint64_t nValues = vcsSlotCount(a[3]);
    GraphicsArrayMapper mapper(c);
    // The values are floats of 4 bytes each, counted by slot 3.
    const auto* pValues = mapper.Map<const float>(a[4], nValues, 4);
    if (mapper.Failed()) {
        return texts.pwszPointer;
    }
    vcsSetResultInt(c, pVb->SetMorphingTargetWeight(uint32_t(a[1]), uint32_t(a[2]),
                                                    uint32_t(nValues), pValues));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_VertexBuffer_SetMorphingApplication(Context* c, uint64_t* a) {
    VB_BEGIN(SetMorphingApplication)
    const uint64_t nCount = vcsSlotCount(a[4]);
    GraphicsArrayMapper mapper(c);
    const auto* pTargets = mapper.Map<const uint32_t>(a[2], nCount, 4);
    const auto* pWeights = mapper.Map<const float>(a[3], nCount, 4);
    if (mapper.Failed()) {
        return texts.pwszPointer;
    }
    // The engine gets its own copy of the target list, while the weights are passed straight from
    // the mapping.
    std::vector<uint32_t> targets;
    if (nCount != 0 && pTargets != nullptr) {
        targets.assign(pTargets, pTargets + nCount);
    }
    // An empty vector's data() need not be null, so null is passed explicitly when there are no
    // targets.
    vcsSetResultInt(
        c, pVb->SetMorphingApplication(uint32_t(a[1]), targets.empty() ? nullptr : targets.data(),
                                       pWeights, uint32_t(nCount)));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_VertexBuffer_GetMorphingApplication(Context* c, uint64_t* a) {
    VB_BEGIN(GetMorphingApplication)
    uint32_t nTarget = 0;
    float rWeight = 0.0f;
    // The engine fills two locals, and slots 2 and 3 are not checked until it has succeeded.
    const int n = static_cast<MirelGL::S3DVertexVariantBuffer*>(pVb)->GetMorphingApplication(
        uint32_t(a[1]), &nTarget, &rWeight, uint32_t(a[4]));
    vcsSetResultInt(c, n);
    // The two words are written only when the engine set them.
    if (n == 0) {
        // The two outputs are independent: a caller that wants just the weight can pass a pointer
        // for the target that does not map.
        if (vcsCheckPointer(c, a[2], 4) == VM_MAP_OK) {
            vcsCopyToVM(c, a[2], &nTarget, 4);
        }
        if (vcsCheckPointer(c, a[3], 4) == VM_MAP_OK) {
            vcsCopyToVM(c, a[3], &rWeight, 4);
        }
    }
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_VertexBuffer_EnableToRenderMesh(Context* c, uint64_t* a) {
    VB_BEGIN(EnableToRenderMesh)
    vcsSetResultInt(c, static_cast<MirelGL::S3DVertexVariantBuffer*>(pVb)->EnableToRenderMesh(
                           uint32_t(a[1]), vcsSlotInt(a[2]), vcsSlotBool(a[3])));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_VertexBuffer_IsEnabledToRenderMesh(Context* c, uint64_t* a) {
    VB_BEGIN(IsEnabledToRenderMesh)
    vcsSetResultBool(c, static_cast<MirelGL::S3DVertexVariantBuffer*>(pVb)->IsEnabledToRenderMesh(
                            uint32_t(a[1])));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_VertexBuffer_RenderBufferTo(Context* c, uint64_t* a) {
    VB_BEGIN(RenderBufferTo)
    auto* pTarget = vcsResolveObject<MirelGL::S3DRenderContextInterface>(c, a[1]);
    if (pTarget == nullptr) {
        return texts.pwszObject;
    }
    const uint64_t nInstances = vcsSlotCount(a[5]);
    GraphicsArrayMapper mapper(c);
    const auto* pMatrices = mapper.Map<const float>(a[6], nInstances, kVcsInstanceMatrixSize);
    const auto* pColors = mapper.Map<const S3DColorTransform>(a[7], nInstances, kVcsColorSize);
    if (mapper.Failed()) {
        return texts.pwszPointer;
    }
    // The context keeps the buffer and what it draws until it has drawn it.
    if (auto* pHolder = vcsResolveObject<RenderContextObject>(c, a[1])) {
        // Slot 1 is resolved a second time, as the wrapper, to reach its registry. The keep is
        // made before drawing, so a release right after this call already makes the context finish
        // first. It covers the buffer's materials and sources too.
        pHolder->GetGeometryKeeps().KeepWithItsKeeps(vcsResolveObject<Object>(c, a[0]));
    }
    vcsSetResultInt(c, pVb->RenderBufferTo(static_cast<S3DRenderBufferInterface*>(pTarget), a[2],
                                           uint32_t(a[3]), vcsSlotInt(a[4]), uint32_t(nInstances),
                                           pMatrices, pColors));
    return nullptr;
}

// Empties the engine buffer first and the registry second. In the other order a material could be
// released unannounced while a mesh still pointed to it.
const char16_t* vcs_nakedcall_MirelGL_VertexBuffer_ClearBuffer(Context* c, uint64_t* a) {
    VB_BEGIN(ClearBuffer)
    pVb->ClearBuffer();
    // No mesh uses what the buffer kept any longer.
    if (GeometryKeeps* pKeeps = VbKeeps(c, a)) {
        pKeeps->Clear();
    }
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_VertexBuffer_SetBufferUnitSize(Context* c, uint64_t* a) {
    VB_BEGIN(SetBufferUnitSize)
    pVb->SetBufferUnitSize(uint32_t(a[1]));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_VertexBuffer_GetCircumscribedSphere(Context* c, uint64_t* a) {
    VB_BEGIN(GetCircumscribedSphere)
    if (vcsCheckPointer(c, a[1], 12) != VM_MAP_OK) {
        return texts.pwszPointer;
    }
    float center[3] = {};
    const double r = pVb->GetCircumscribedSphere(center);
    vcsCopyToVM(c, a[1], center, sizeof(center));
    // The radius is returned as the bits of the double in the result slot, the form that VbReal
    // reads from an argument slot.
    uint64_t n;
    std::memcpy(&n, &r, 8);
    vcsSetResultU64(c, n);
    return nullptr;
}

#undef VB_BEGIN
#undef VB_TEXTS
