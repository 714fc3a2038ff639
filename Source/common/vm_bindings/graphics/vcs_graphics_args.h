// The argument handling that the vertex-buffer and render-context natives
// share: arrays mapped for their whole extent, required records, and the
// geometry operations that both families carry with the same slots. Each
// helper takes the family's error texts of the calling native.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "common/graphics/s3d/s3d_render_interfaces.h"
#include "common/vm_bindings/vcs_native_frame.h"

namespace VCSMirel2 {

// The error texts of one native.
struct GraphicsNativeTexts {
    const char16_t* pwszThis;     // "invalid this pointer at Family::Method"
    const char16_t* pwszPointer;  // "invalid pointer for Family::Method"
    const char16_t* pwszObject;   // "invalid object pointer at Family::Method"
};

// Maps VM arrays for their whole extent (count x element size, in 64 bits)
// inside one memory scope. A null pointer maps to null; a non-null one that
// does not hold the extent marks the mapper failed and maps to null. An
// array that does not sit on its element's 4-byte boundary is handed to the
// engine as an aligned copy (written back at the end for output arrays).
class GraphicsArrayMapper {
public:
    explicit GraphicsArrayMapper(Context* c) : m_scope(c) {}
    ~GraphicsArrayMapper();
    GraphicsArrayMapper(const GraphicsArrayMapper&) = delete;
    GraphicsArrayMapper& operator=(const GraphicsArrayMapper&) = delete;

    template <class T>
    T* Map(uint64_t nPointer, uint64_t nCount, uint64_t nElementSize, bool bOut = false) {
        return static_cast<T*>(MapBytes(nPointer, nCount * nElementSize, bOut, true));
    }
    // A record that must be there: null or failing marks the mapper failed.
    template <class T>
    T* Require(uint64_t nPointer, uint64_t nBytes, bool bOut = false) {
        void* p = MapBytes(nPointer, nBytes, bOut, true);
        if (p == nullptr) {
            m_bFailed = true;
        }
        return static_cast<T*>(p);
    }
    // A record that may be left out: a null or failing pointer maps to null
    // and marks nothing.
    template <class T>
    T* Optional(uint64_t nPointer, uint64_t nBytes, bool bOut = false) {
        return static_cast<T*>(MapBytes(nPointer, nBytes, bOut, false));
    }
    // Maps without marking a failure: null when the pointer is null or the
    // extent does not fit.
    template <class T>
    T* TryMap(uint64_t nPointer, uint64_t nBytes, bool bOut) {
        return static_cast<T*>(MapBytes(nPointer, nBytes, bOut, false));
    }
    bool Failed() const { return m_bFailed; }
    bool IsAdmitted() const { return m_scope.IsAdmitted(); }

private:
    void* MapBytes(uint64_t nPointer, uint64_t nBytes, bool bOut, bool bMarkFailure);
    struct Copy {
        void* pHost;
        uint64_t* pBlock;
        uint64_t nBytes;
        bool bOut;
    };
    VMMemoryScope m_scope;
    bool m_bFailed = false;
    Copy m_copies[12] = {};
    uint32_t m_nCopies = 0;
};

// Sizes of the VM records of the geometry operations.
inline constexpr uint64_t kVcsVertexSize = 16;
inline constexpr uint64_t kVcsTexCoordSize = 8;
inline constexpr uint64_t kVcsColorSize = 8;
inline constexpr uint64_t kVcsIndexSize = 4;
inline constexpr uint64_t kVcsMatrixSize = 72;
inline constexpr uint64_t kVcsOffsetSize = 24;
inline constexpr uint64_t kVcsInstanceMatrixSize = 64;

// The VM objects (materials, vertex buffers) whose engine objects a holder's
// geometry points at: each kept once, through a KeptObject of its own, until
// it goes, the holder lets go of all (Clear, destruction), or the holder is
// itself released. When a kept object goes first, the holder's callback runs
// with it (under SSystem::g_csmutexGlobal, before the object is deleted), so
// that the holder stops using it. The list and the keepers change under
// SSystem::g_csmutexGlobal.
class GeometryKeeps {
public:
    using GoneCallback = void (*)(void* pOwner, Object* pGone);
    GeometryKeeps(GoneCallback pfnGone, void* pOwner) : m_pfnGone(pfnGone), m_pOwner(pOwner) {}
    ~GeometryKeeps() { Clear(); }
    GeometryKeeps(const GeometryKeeps&) = delete;
    GeometryKeeps& operator=(const GeometryKeeps&) = delete;

    // Keeps an object (null, or one already kept: nothing).
    void Keep(Object* pObject);
    // Keeps a vertex buffer and, through every buffer it keeps, all that its
    // geometry points at: what a holder keeps that draws the buffer.
    void KeepWithItsKeeps(Object* pBuffer);
    // Lets go of every kept object.
    void Clear();
    // The kept objects (tests).
    size_t GetCount() const;

private:
    static void OnReleased(KeptObject* pKeeper, Object* pKept, void* pUser);
    // Keeps an object; the lock is held.
    void KeepLocked(Object* pObject);

    GoneCallback m_pfnGone;
    void* m_pOwner;
    std::map<Object*, KeptObject*> m_keeps;
};

// The vertex buffer that a VM object is (its engine object), or null.
MirelGL::S3DVertexBufferInterface* vcsVertexBufferOf(Object* pObject);

// The geometry natives shared by both families, on a resolved sink; slots
// as the vertex-buffer natives of the same names. The materials and source
// buffers of the adds are kept by pKeeps (null: by nothing).
const char16_t* vcsGeometryMatrixTransformation(Context* c, const uint64_t* a,
                                                MirelGL::S3DRenderBufferInterface* pSink, bool bAdd,
                                                const GraphicsNativeTexts& texts);
const char16_t* vcsGeometryGetMatrixTransformation(Context* c, const uint64_t* a,
                                                   MirelGL::S3DRenderBufferInterface* pSink,
                                                   const GraphicsNativeTexts& texts);
const char16_t* vcsGeometryAddIndexedTriangleList(Context* c, const uint64_t* a,
                                                  MirelGL::S3DRenderBufferInterface* pSink,
                                                  GeometryKeeps* pKeeps,
                                                  const GraphicsNativeTexts& texts);
const char16_t* vcsGeometryAddTriangleStrip(Context* c, const uint64_t* a,
                                            MirelGL::S3DRenderBufferInterface* pSink,
                                            GeometryKeeps* pKeeps,
                                            const GraphicsNativeTexts& texts);
const char16_t* vcsGeometryAddIndexedPrimitiveList(Context* c, const uint64_t* a,
                                                   MirelGL::S3DRenderBufferInterface* pSink,
                                                   GeometryKeeps* pKeeps,
                                                   const GraphicsNativeTexts& texts);
// AddVertexBuffer with bInstances: slots 6 to 8 give the instance count and
// arrays; without, no instances. A source that is the sink, or whose
// references lead back to the sink, would make drawing recurse without end:
// the add is refused with s3dResultBadParameter in r0.
const char16_t* vcsGeometryAddVertexBuffer(Context* c, const uint64_t* a,
                                           MirelGL::S3DRenderBufferInterface* pSink,
                                           bool bInstances, GeometryKeeps* pKeeps,
                                           const GraphicsNativeTexts& texts);

}  // namespace VCSMirel2
