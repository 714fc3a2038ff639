// A recording double of the vertex buffer's variant and skinning calls,
// and a model buffer that can be given it as its inner buffer. Each call is
// logged as a line of text with the values that matter, then forwarded to
// a real render buffer.
#pragma once

#include <string>
#include <vector>

#include "common/graphics/s3d/s3d_render_buffer.h"
#include "common/graphics/s3d/s3d_vertex_buffer.h"
#include "common/scene/model/s3d_model_buffer.h"

namespace model_test {

using namespace MirelGL;

// What one SetBoneMatrix call passed, copied out of the caller's arrays. There are three offsets
// for each matrix, so those of bone k begin at 3 * k.
struct RecordedBoneMatrices {
    uint32_t mesh = 0;
    std::vector<S3DFloatMatrix> matrices;
    std::vector<float> offsets;
};

// Each override takes its record before it forwards the call and returns the base class's result
// unchanged, so a call that the base turns down is recorded as well. Pointer arguments are copied
// at once, because the caller's arrays may not outlive the call.
class RecordingVertexBuffer : public S3DVertexBuffer {
public:
    // Lines in the order of the calls. Strips and indexed primitive lists add no line here, just
    // their runs. Clearing this list leaves the other records as they are.
    std::vector<std::string> calls;
    std::vector<RecordedBoneMatrices> boneMatrices;
    // Indexed by call, then array (a bone or a layer), then vertex.
    std::vector<std::vector<std::vector<float>>> weightMaps;      // per call: arrays
    std::vector<std::vector<std::vector<uint32_t>>> indexArrays;  // per call: arrays
    std::vector<std::vector<uint32_t>> passedIndices;             // per add/update
    // The weight calls do not say how long their arrays are, so the test sets this before binding.
    // With 0 nothing is copied, and a number above the real count would read past the arrays.
    uint32_t nVertices = 0;  // vertex count of the weight arrays to copy
    // The position and normal runs each add was handed: where they lay and
    // what they held.
    struct PassedRun {
        // Kept to compare addresses with. The memory may be changed or gone after the call, so the
        // contents are to be read from values.
        const S3DFloatVector4* p = nullptr;
        std::vector<S3DFloatVector4> values;
    };
    std::vector<PassedRun> passedPositions;
    std::vector<PassedRun> passedNormals;

    // A null run is recorded too, as a null pointer with no values. Both lists thus grow by one
    // with each add, and the same index in each belongs to the same call.
    void RecordRuns(const S3DFloatVector4* p, const S3DFloatVector4* n, uint32_t v) {
        passedPositions.push_back({p, p != nullptr ? std::vector<S3DFloatVector4>(p, p + v)
                                                   : std::vector<S3DFloatVector4>()});
        passedNormals.push_back({n, n != nullptr ? std::vector<S3DFloatVector4>(n, n + v)
                                                 : std::vector<S3DFloatVector4>()});
    }
    int AddIndexedTriangleList(S3DMaterial* m, uint32_t f, uint32_t t, uint32_t v,
                               const S3DFloatVector4* p, const S3DFloatVector4* n, const float* uv,
                               const S3DColorTransform* c, const uint32_t* i) override {
        calls.push_back("AddIndexedTriangleList");
        // Three indices to a triangle: 2 triangles copy 6. A call without indices leaves an empty
        // entry, which keeps the list in step with the calls.
        passedIndices.emplace_back(i != nullptr ? std::vector<uint32_t>(i, i + 3 * t)
                                                : std::vector<uint32_t>());
        RecordRuns(p, n, v);
        return S3DVertexBuffer::AddIndexedTriangleList(m, f, t, v, p, n, uv, c, i);
    }
    int AddTriangleStrip(S3DMaterial* m, uint32_t f, uint32_t t, const S3DFloatVector4* p,
                         const S3DFloatVector4* n, const float* uv,
                         const S3DColorTransform* c) override {
        // A strip of t triangles has t + 2 vertices, as each triangle after the first adds one: 4
        // triangles take 6.
        RecordRuns(p, n, t + 2);
        return S3DVertexBuffer::AddTriangleStrip(m, f, t, p, n, uv, c);
    }
    int AddIndexedPrimitiveList(S3DMaterial* m, uint32_t f, uint32_t k, uint32_t ni, uint32_t v,
                                const S3DFloatVector4* p, const S3DFloatVector4* n, const float* uv,
                                const S3DColorTransform* c, const uint32_t* i) override {
        RecordRuns(p, n, v);
        return S3DVertexBuffer::AddIndexedPrimitiveList(m, f, k, ni, v, p, n, uv, c, i);
    }
    int UpdateIndexedTriangleList(uint32_t mesh, uint32_t f, uint32_t t, uint32_t v,
                                  const S3DFloatVector4* p, const S3DFloatVector4* n,
                                  const float* uv, const S3DColorTransform* c,
                                  const uint32_t* i) override {
        calls.push_back("UpdateIndexedTriangleList " + std::to_string(mesh));
        // Updates share this list with the adds, in call order, but their position and normal runs
        // are not recorded.
        passedIndices.emplace_back(i != nullptr ? std::vector<uint32_t>(i, i + 3 * t)
                                                : std::vector<uint32_t>());
        return S3DVertexBuffer::UpdateIndexedTriangleList(mesh, f, t, v, p, n, uv, c, i);
    }
    int SetBoneWeightMap(uint32_t mesh, uint32_t n, const float* const* pp) override {
        calls.push_back("SetBoneWeightMap " + std::to_string(mesh) + " " + std::to_string(n));
        std::vector<std::vector<float>> arrays;
        // The caller passes n pointers, each to an array of its own. Copying them one by one keeps
        // the arrays apart in the record.
        for (uint32_t k = 0; k < n; ++k) {
            arrays.emplace_back(pp[k], pp[k] + nVertices);
        }
        weightMaps.push_back(arrays);
        return S3DVertexBuffer::SetBoneWeightMap(mesh, n, pp);
    }
    int SetBoneWeightArrays(uint32_t mesh, uint32_t bones, uint32_t n,
                            const uint32_t* const* pp) override {
        // Mesh, bone count and number of arrays, in this order: "SetBoneWeightArrays 0 17 3"
        // stands for mesh 0 with 17 bones in 3 layers.
        calls.push_back("SetBoneWeightArrays " + std::to_string(mesh) + " " +
                        std::to_string(bones) + " " + std::to_string(n));
        std::vector<std::vector<uint32_t>> arrays;
        for (uint32_t k = 0; k < n; ++k) {
            arrays.emplace_back(pp[k], pp[k] + nVertices);
        }
        indexArrays.push_back(arrays);
        return S3DVertexBuffer::SetBoneWeightArrays(mesh, bones, n, pp);
    }
    int SetBoneMatrix(uint32_t mesh, uint32_t n, const S3DFloatMatrix* m, const float* o) override {
        calls.push_back("SetBoneMatrix " + std::to_string(mesh) + " " + std::to_string(n));
        // Matrices and offsets are copied from separate arrays, n of the one and 3 * n of the
        // other.
        boneMatrices.push_back(
            {mesh, std::vector<S3DFloatMatrix>(m, m + n), std::vector<float>(o, o + 3 * n)});
        return S3DVertexBuffer::SetBoneMatrix(mesh, n, m, o);
    }
    int AllocateMorphing(uint32_t mesh, uint32_t n) override {
        calls.push_back("AllocateMorphing " + std::to_string(mesh) + " " + std::to_string(n));
        return S3DVertexBuffer::AllocateMorphing(mesh, n);
    }
    int SetMorphingTargetMesh(uint32_t mesh, uint32_t t, uint32_t v, const S3DFloatVector4* p,
                              const S3DFloatVector4* n, const float* uv,
                              const S3DColorTransform* c) override {
        // The line shows mesh, target and vertex count. The vertex data itself goes on to the base
        // class and leaves no copy.
        calls.push_back("SetMorphingTargetMesh " + std::to_string(mesh) + " " + std::to_string(t) +
                        " " + std::to_string(v));
        return S3DVertexBuffer::SetMorphingTargetMesh(mesh, t, v, p, n, uv, c);
    }
    int SetMorphingTargetWeight(uint32_t mesh, uint32_t t, uint32_t v, const float* w) override {
        calls.push_back("SetMorphingTargetWeight " + std::to_string(mesh) + " " +
                        std::to_string(t) + " " + std::to_string(v));
        return S3DVertexBuffer::SetMorphingTargetWeight(mesh, t, v, w);
    }
    int SetMorphingApplication(uint32_t mesh, const uint32_t* t, const float* w,
                               uint32_t n) override {
        // Pairs follow as target:weight. The target is printed signed, so 0xFFFFFFFF reads as -1,
        // and a weight has six decimals: 0.4 gives "0.400000". With no pairs the line ends after
        // the mesh number.
        std::string s = "SetMorphingApplication " + std::to_string(mesh);
        for (uint32_t k = 0; k < n; ++k) {
            s += " " + std::to_string(static_cast<int32_t>(t[k])) + ":" + std::to_string(w[k]);
        }
        calls.push_back(s);
        return S3DVertexBuffer::SetMorphingApplication(mesh, t, w, n);
    }
    int EnableToRenderMesh(uint32_t first, int32_t end, bool b) override {
        // The range is logged as first and end, with the flag as 1 or 0, so hiding mesh 0 alone
        // reads "EnableToRenderMesh 0 1 0".
        calls.push_back("EnableToRenderMesh " + std::to_string(first) + " " + std::to_string(end) +
                        " " + std::to_string(b ? 1 : 0));
        return S3DVertexBuffer::EnableToRenderMesh(first, end, b);
    }
    int SetMeshMaterial(uint32_t mesh, S3DMaterial* m) override {
        calls.push_back("SetMeshMaterial " + std::to_string(mesh));
        return S3DVertexBuffer::SetMeshMaterial(mesh, m);
    }
};

// A model buffer whose inner buffer is a recording double (owned by it).
class RecordingModel : public S3DModelBuffer {
public:
    // The recorder goes in before the model is used, so even the first mesh added passes through
    // it. The true argument hands the ownership over, which is why this class has no destructor.
    RecordingModel() {
        m_pRecorder = new RecordingVertexBuffer();
        ReplaceInnerBuffer(m_pRecorder, true);
    }
    RecordingVertexBuffer& Recorder() { return *m_pRecorder; }

private:
    // Not owned: it stays usable as long as the model keeps this inner buffer.
    RecordingVertexBuffer* m_pRecorder;
};

}  // namespace model_test
