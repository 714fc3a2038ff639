// The argument handling that the vertex-buffer and render-context natives
// share: arrays mapped for their whole extent, required records, and the
// geometry operations that both families carry with the same slots. Each
// helper takes the family's error texts of the calling native.
#pragma once

#include <cstdint>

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

// The geometry natives shared by both families, on a resolved sink; slots
// as the vertex-buffer natives of the same names.
const char16_t* vcsGeometryMatrixTransformation(Context* c, const uint64_t* a,
                                                MirelGL::S3DRenderBufferInterface* pSink, bool bAdd,
                                                const GraphicsNativeTexts& texts);
const char16_t* vcsGeometryGetMatrixTransformation(Context* c, const uint64_t* a,
                                                   MirelGL::S3DRenderBufferInterface* pSink,
                                                   const GraphicsNativeTexts& texts);
const char16_t* vcsGeometryAddIndexedTriangleList(Context* c, const uint64_t* a,
                                                  MirelGL::S3DRenderBufferInterface* pSink,
                                                  const GraphicsNativeTexts& texts);
const char16_t* vcsGeometryAddTriangleStrip(Context* c, const uint64_t* a,
                                            MirelGL::S3DRenderBufferInterface* pSink,
                                            const GraphicsNativeTexts& texts);
const char16_t* vcsGeometryAddIndexedPrimitiveList(Context* c, const uint64_t* a,
                                                   MirelGL::S3DRenderBufferInterface* pSink,
                                                   const GraphicsNativeTexts& texts);
// AddVertexBuffer with bInstances: slots 6 to 8 give the instance count and
// arrays; without, no instances.
const char16_t* vcsGeometryAddVertexBuffer(Context* c, const uint64_t* a,
                                           MirelGL::S3DRenderBufferInterface* pSink,
                                           bool bInstances, const GraphicsNativeTexts& texts);

}  // namespace VCSMirel2
