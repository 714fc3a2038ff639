// The render buffer driven by random calls: adds, strips, references,
// updates, sub-index lists, pool allocations with commits and releases,
// transformations and render state, mesh reads, flushes and clears, morph
// and bone data, variant buffers, and drawing into a second buffer, with
// random counts and indices (some past the vertices, some beyond every cap).
// It must end without a fault or a sanitizer report, and every mesh it keeps
// must hold indices below its vertex count.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/graphics/s3d/s3d_render_buffer.h"
#include "fuzz_byte_input.h"

using namespace MirelGL;

namespace {

// Turns the input bytes into a sequence of calls on two render buffers, b and other, which can be
// drawn into one another. Each step takes an operation number, a material choice and flags, and
// the chosen branch then draws its own counts, indices and arrays through the helpers of this
// class. State carries over between steps: meshes, transformations, morph data and up to two pool
// allocations left open. Counts too large to back with memory still reach many of the calls, but
// with null arrays. When the steps end, the meshes left in both buffers are checked for indices
// out of range.
class Input : public fuzz_support::ByteInput {
public:
    using ByteInput::ByteInput;
    // Mostly small counts; now and then one beyond the caps in every role
    // (48 bytes a vertex, 4 an index, 64 an instance).
    uint32_t Count() {
        // 240 of the 256 values give a count of 0 to 63, the next ten one of up to 1199, and 250
        // to 255 pick each entry of the list once (250 % 6 is 4, 255 % 6 is 3). The large ones
        // make 32-bit byte sizes wrap: 0x15555556 vertices of 48 bytes come to 32, 0x2AAAAAAB to
        // 16, and 0x10000001 instances of 64 bytes to 64.
        const uint8_t k = Take<uint8_t>();
        if (k < 240) {
            return Take<uint8_t>() % 64;
        }
        if (k < 250) {
            return Take<uint16_t>() % 1200;
        }
        const uint32_t big[] = {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu,
                                0x15555556u, 0x2AAAAAABu, 0x10000001u};
        return big[k % 6];
    }
    std::vector<S3DFloatVector4> Vectors(uint32_t n) {
        std::vector<S3DFloatVector4> v(n);
        for (auto& x : v) {
            // Components run from -64 to 63.5 in half steps, so equal points and flat triangles
            // turn up often.
            x = {Take<int8_t>() * 0.5f, Take<int8_t>() * 0.5f, Take<int8_t>() * 0.5f, 0.0f};
        }
        return v;
    }
    std::vector<uint32_t> Indices(uint32_t n, uint32_t nVertices) {
        std::vector<uint32_t> v(n);
        for (auto& x : v) {
            const uint8_t r = Take<uint8_t>();
            // With 10 vertices, 37 gives the valid index 7, while 255 gives 10 or more, past the
            // end. With no vertices the remainder would divide by zero, so the byte itself is used
            // and is out of range whatever it is.
            x = r == 255 ? nVertices + Take<uint8_t>() : (nVertices ? r % nVertices : r);
        }
        return v;
    }
};

// Outside its list of huge values Count() gives at most 1199, so this bound separates counts that
// get real arrays from those that would exhaust memory if vectors of that size were made.
constexpr uint32_t kSmall = 1200;

// Entries with a negative kind or without an index array have nothing to compare and are skipped.
// A mesh without vertices must hold no indices at all, since even index 0 fails the test.
void Check(S3DRenderBuffer& b) {
    for (uint32_t i = 0; i < b.GetMeshCount(); ++i) {
        const S3DRenderMesh* p = b.GetMesh(i);
        if (p->nKind < 0 || p->pIndices == nullptr) {
            continue;
        }
        for (uint32_t k = 0; k < p->nIndices; ++k) {
            if (p->pIndices[k] >= p->nVertices) {
                std::abort();
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    Input in(pData, nSize);
    S3DRenderBuffer b;
    S3DRenderBuffer other;
    // The material, the shader and the second buffer live outside the loop, so a pointer given to
    // a buffer in one step is still valid in the steps after it.
    S3DMaterial material;
    SSystem::SObject shader;
    // Pool allocations left open across steps. Slots below nHanded are in use; the one at nHanded
    // is the next to fill.
    S3DPrimitiveArraySet handed[2];
    uint32_t nHanded = 0;
    for (int step = 0; step < 200 && !in.Empty(); ++step) {
        const uint8_t op = in.Take<uint8_t>() % 16;
        S3DMaterial* pMaterial = in.Take<uint8_t>() % 2 ? &material : nullptr;
        // Keeps bits 0, 8, 9 and 10 only: 0xFFFF becomes 0x701.
        const uint32_t nFlags = in.Take<uint16_t>() & 0x701;
        switch (op) {
            case 0:
            case 1: {
                const uint32_t nKind = in.Take<uint8_t>() % 7;
                const uint32_t nVertices = in.Count();
                const uint32_t nIndices = in.Count();
                const bool bSmall = nVertices <= kSmall && nIndices <= kSmall;
                auto pos = in.Vectors(bSmall ? nVertices : 0);
                auto idx = in.Indices(bSmall ? nIndices : 0, nVertices);
                std::vector<float> uv(bSmall ? 2 * nVertices : 0, 0.25f);
                std::vector<S3DColorTransform> col(bSmall ? nVertices : 0);
                // Each bit decides whether one optional array is passed, so 0x11 gives positions
                // and indices only. Positions and normals share one vector. An absent index array
                // still goes with the full index count.
                const uint8_t arrays = in.Take<uint8_t>();
                (op == 0 ? b : other)
                    .AddIndexedPrimitiveList(
                        pMaterial, nFlags, nKind, nIndices, nVertices,
                        bSmall && (arrays & 1) ? pos.data() : nullptr,
                        bSmall && (arrays & 2) ? pos.data() : nullptr,
                        bSmall && (arrays & 4) ? uv.data() : nullptr,
                        bSmall && (arrays & 8) ? col.data() : nullptr,
                        bSmall && (arrays & 16) && nIndices ? idx.data() : nullptr);
                break;
            }
            case 2: {
                const uint32_t nTriangles = in.Count();
                // A strip of n triangles needs n + 2 vertices, so even a count of 0 gets two.
                auto pos = in.Vectors(nTriangles <= kSmall ? nTriangles + 2 : 0);
                b.AddTriangleStrip(pMaterial, nFlags, nTriangles,
                                   nTriangles <= kSmall ? pos.data() : nullptr, nullptr, nullptr,
                                   nullptr);
                break;
            }
            case 3: {
                const uint32_t nInstances = in.Count();
                std::vector<float> matrices(nInstances <= kSmall ? 16 * nInstances : 0, 1.0f);
                // The source may be b itself, which makes the buffer refer to its own meshes. A
                // huge count is passed as 0 instances here, because the matrix array is then
                // empty.
                b.AddVertexBuffer(pMaterial, nFlags, in.Take<uint8_t>() % 2 ? &other : &b,
                                  in.Take<uint8_t>() % 8, in.Take<int8_t>(),
                                  nInstances <= kSmall ? nInstances : 0, matrices.data(), nullptr);
                break;
            }
            case 4: {
                const uint32_t nMesh = in.Take<uint8_t>() % 8;
                const uint32_t nVertices = in.Count();
                const uint32_t nIndices = in.Count();
                const bool bSmall = nVertices <= kSmall && nIndices <= kSmall;
                auto pos = in.Vectors(bSmall ? nVertices : 0);
                auto idx = in.Indices(bSmall ? nIndices : 0, nVertices);
                const uint8_t arrays = in.Take<uint8_t>();
                b.UpdateIndexedPrimitiveList(
                    nMesh, 0, nIndices, nVertices, bSmall && (arrays & 1) ? pos.data() : nullptr,
                    bSmall && (arrays & 2) ? pos.data() : nullptr, nullptr, nullptr,
                    bSmall && (arrays & 16) ? idx.data() : nullptr);
                break;
            }
            case 5: {
                const uint32_t nTriangles = in.Count();
                const S3DRenderMesh* p = b.GetMesh(in.Take<uint8_t>() % 8);
                // The indices are made to fit the mesh looked up above, but the update below draws
                // its mesh number anew, so they can lie past the vertices of the mesh they are
                // given to. When the lookup finds nothing, the number 99 is used.
                auto idx = in.Indices(nTriangles <= kSmall ? 3 * nTriangles : 0,
                                      p != nullptr ? p->nVertices : 4);
                b.UpdateSubIndexedTriangleList(p != nullptr ? in.Take<uint8_t>() % 8 : 99,
                                               in.Take<uint8_t>() % 5, 0,
                                               nTriangles <= kSmall ? nTriangles : 0, idx.data());
                break;
            }
            case 6: {
                if (nHanded < 2) {
                    const uint32_t nKind = in.Take<uint8_t>() % 6;
                    const uint32_t nVertices = in.Count();
                    const uint32_t nIndices = in.Count();
                    S3DPrimitiveArraySet& set = handed[nHanded];
                    if (b.AllocatePrimitiveBuffer(&set, nKind, nIndices, nVertices) == 0 &&
                        nVertices <= kSmall && nIndices <= kSmall) {
                        auto pos = in.Vectors(nVertices);
                        // An empty vector may return a null data pointer, which memcpy must not be
                        // given even for zero bytes; the index copy below is guarded for the same
                        // reason.
                        if (nVertices != 0) {
                            std::memcpy(set.pPositions, pos.data(), nVertices * 16);
                            std::memset(set.pNormals, 0, nVertices * 16);
                            std::memset(set.pTexCoords, 0, nVertices * 8);
                            std::memset(static_cast<void*>(set.pColors), 0, nVertices * 8);
                        }
                        auto idx = in.Indices(nIndices, nVertices);
                        if (nIndices != 0) {
                            std::memcpy(set.pIndices, idx.data(), nIndices * 4);
                        }
                        // Commit (possibly with smaller counts), release, or
                        // keep it for a later step.
                        const uint8_t what = in.Take<uint8_t>() % 4;
                        if (what == 0) {
                            b.CommitPrimitiveBuffer(pMaterial, nFlags & ~0x400u, nKind, &set,
                                                    nIndices, nVertices);
                        } else if (what == 1) {
                            // Rounds the index count down to whole groups of three, so 10
                            // allocated indices are committed as 9.
                            b.CommitPrimitiveBuffer(nullptr, 0, nKind, &set,
                                                    nIndices - nIndices % 3, nVertices);
                        } else if (what == 2) {
                            b.ReleasePrimitiveBuffer(&set);
                        } else {
                            // Only this outcome moves on to the next slot; after a commit or a
                            // release the same slot is filled again by the next allocation.
                            ++nHanded;
                        }
                    }
                } else {
                    // Reached once both slots are kept, so neither set is passed uninitialised.
                    b.ReleasePrimitiveBuffer(&handed[0]);
                    b.ReleasePrimitiveBuffer(&handed[1]);
                    nHanded = 0;
                }
                break;
            }
            case 7: {
                // Only the x scale varies, from -8 to 7.9375: a byte of 0 flattens the mesh and a
                // negative one mirrors it.
                const double m[9] = {in.Take<int8_t>() / 16.0, 0, 0, 0, 1, 0, 0, 0, 1};
                const double o[3] = {in.Take<int8_t>() * 1.0, 0, in.Take<int8_t>() * 1.0};
                const uint8_t k = in.Take<uint8_t>() % 6;
                if (k == 0) {
                    b.SetMatrixTransformation(m, o, nullptr, in.Take<uint16_t>());
                } else if (k == 1) {
                    b.AddMatrixTransformation(m, o, nullptr, in.Take<uint16_t>());
                } else if (k == 2) {
                    b.PushTransformation();
                } else if (k == 3) {
                    // Nothing pairs this with a push, so it can come first or more often than
                    // pushes did.
                    b.PopTransformation();
                } else if (k == 4) {
                    b.ResetTransformation();
                } else {
                    const float values[16] = {};
                    // With just two names, later calls often set a parameter that exists already,
                    // perhaps with another type number.
                    b.SetShaderParameter(in.Take<uint8_t>() % 2 ? u"a" : u"b",
                                         in.Take<uint8_t>() % 10, values, in.Take<uint8_t>() % 2);
                }
                break;
            }
            case 8:
                b.SetShadingFlag(in.Take<uint8_t>());
                b.SetCustomShader(in.Take<uint8_t>() % 3 == 0 ? &shader : nullptr);
                break;
            case 9: {
                S3DMeshInfo probe;
                const uint32_t nMesh = in.Take<uint8_t>() % 8;
                // The first call asks for no vertices and serves to learn the index counts, from
                // which the arrays for the second call are sized. nAsk is drawn apart from the
                // mesh's vertex count, so the vertex arrays may be shorter or longer than the
                // mesh.
                if (b.GetMeshInfoAt(&probe, nMesh, 0) == 0) {
                    const uint32_t nAsk = in.Count() % (kSmall + 1);
                    std::vector<S3DFloatVector4> pos(nAsk), nrm(nAsk);
                    std::vector<float> uv(2 * nAsk);
                    std::vector<S3DColorTransform> col(nAsk);
                    std::vector<uint32_t> idx(probe.nIndices);
                    std::vector<uint32_t> sub[4];
                    S3DMeshInfo info;
                    for (int i = 0; i < 4; ++i) {
                        // The extra element keeps data() from being null when a list is empty.
                        sub[i].resize(probe.nSubIndices[i] + 1);
                        info.pSubIndices[i] = sub[i].data();
                    }
                    info.pPositions = pos.data();
                    info.pNormals = nrm.data();
                    info.pTexCoords = uv.data();
                    info.pColors = col.data();
                    info.pIndices = idx.empty() ? nullptr : idx.data();
                    b.GetMeshInfoAt(&info, nMesh, nAsk);
                }
                break;
            }
            case 10:
                b.EnableSortOnFlush(in.Take<uint8_t>() % 2 != 0);
                b.Flush();
                break;
            case 11:
                b.ClearBuffer();
                // Sets kept from before the clear are not released afterwards; their slots are
                // simply filled anew.
                nHanded = 0;
                break;
            case 12:
                b.SetUserObject(in.Take<uint8_t>() % 2);
                b.SetDefaultMaterial(pMaterial);
                break;
            case 13: {
                // Morphing, skinning and variant buffers.
                const uint32_t nMesh = in.Take<uint8_t>() % 8;
                const S3DRenderMesh* p = b.GetMesh(nMesh);
                // Stays 0 for an absent mesh or a negative kind, and the per-vertex arrays below
                // are then empty.
                const uint32_t n = p != nullptr && p->nKind >= 0 ? p->nVertices : 0;
                const uint8_t k = in.Take<uint8_t>() % 7;
                if (k == 0) {
                    b.AllocateMorphing(nMesh, in.Count());
                } else if (k == 1) {
                    auto pos = in.Vectors(n);
                    // The remainder by n + 1 keeps this number within the n vectors of pos and
                    // avoids a division by zero when n is 0.
                    b.SetMorphingTargetMesh(nMesh, in.Take<uint8_t>() % 4, in.Count() % (n + 1),
                                            pos.data(), nullptr, nullptr, nullptr);
                } else if (k == 2) {
                    uint32_t targets[6];
                    float weights[6];
                    for (int i = 0; i < 6; ++i) {
                        // The remainder keeps the sign, so -3 % 5 is -3 and is stored as
                        // 0xFFFFFFFD. Targets are thus 0 to 4 or close to the top of the range.
                        targets[i] = in.Take<int8_t>() % 5;
                        weights[i] = in.Take<int8_t>() / 64.0f;
                    }
                    b.SetMorphingApplication(nMesh, targets, weights, in.Take<uint8_t>() % 7);
                    std::vector<float> pvw(n, 1.0f);
                    b.SetMorphingTargetWeight(nMesh, in.Take<uint8_t>() % 4, n, pvw.data());
                } else if (k == 3) {
                    const uint32_t nSlots = 1 + in.Take<uint8_t>() % 4;
                    std::vector<float> w(n * nSlots, 0.5f);
                    std::vector<uint32_t> idx(n * nSlots);
                    for (auto& x : idx) {
                        // Values reach 7, beyond the 1 to 6 passed as the second argument of
                        // SetBoneWeightArrays.
                        x = in.Take<uint8_t>() % 8;
                    }
                    std::vector<const float*> wa(nSlots);
                    std::vector<const uint32_t*> ia(nSlots);
                    for (uint32_t sl = 0; sl < nSlots; ++sl) {
                        // Slots lie one after another, n entries each: with 10 vertices slot 2
                        // starts at entry 20.
                        wa[sl] = w.data() + sl * n;
                        ia[sl] = idx.data() + sl * n;
                    }
                    if (in.Take<uint8_t>() % 2) {
                        b.SetBoneWeightArrays(nMesh, 1 + in.Take<uint8_t>() % 6, nSlots, ia.data());
                    }
                    b.SetBoneWeightMap(nMesh, nSlots, wa.data());
                } else if (k == 4) {
                    // Called with null outputs just for the bone count. One matrix more is made
                    // than that, because the call below may pass nBones + 1.
                    const uint32_t nBones = b.GetBoneMatrix(nMesh, 0, nullptr, nullptr);
                    std::vector<S3DFloatMatrix> bones(nBones + 1);
                    for (auto& m : bones) {
                        m = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};
                    }
                    b.SetBoneMatrix(nMesh, nBones + in.Take<uint8_t>() % 2, bones.data(), nullptr);
                } else if (k == 5) {
                    b.ApplyMorphing(b.GetMesh(nMesh));
                } else {
                    S3DVertexVariantBuffer* v = b.CreateVariantBuffer();
                    if (v != nullptr) {
                        const uint32_t t0 = 0;
                        const float w = 0.5f;
                        v->SetMorphingApplication(nMesh, &t0, &w, 1);
                        v->EnableToRenderMesh(0, in.Take<int8_t>(), true);
                        b.ApplyVariantBuffer(v, in.Take<uint8_t>() % 4, in.Take<int8_t>());
                        other.ApplyVariantBuffer(v, 0, -1);
                        // The variant buffer belongs to this step and goes away here, so neither
                        // buffer may use it in later steps.
                        delete v;
                    }
                }
                break;
            }
            case 14: {
                float lo[3], hi[3];
                b.GetBoundingBox(lo, hi);
                b.GetTotalPrimitiveCount();
                b.GetTotalVertexCount();
                // Two matrices of 16 floats, enough for the count of 0 to 2 given to
                // RenderBufferTo. They differ only in the last element, 1 in the first and 0 in
                // the second.
                const float matrices[32] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1,
                                            1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0};
                const uint64_t nMask = in.Take<uint8_t>() % 2 ? s3dSurfaceNoShadowObject : 0;
                if (in.Take<uint8_t>() % 2) {
                    b.RenderBufferTo(&other, nMask, in.Take<uint8_t>() % 8, in.Take<int8_t>(),
                                     in.Take<uint8_t>() % 3, matrices, nullptr);
                } else {
                    // Both buffer arguments are the same object here.
                    b.RenderMeshRunsTo(&other, &other, nMask, in.Take<uint8_t>() % 8,
                                       in.Take<int8_t>(), 0, nullptr, nullptr);
                }
                b.BuildInstanceMatrices(in.Take<uint8_t>() % 8, in.Take<uint8_t>(), nullptr);
                break;
            }
            default:
                // This can empty a buffer that b was given as a source in case 3.
                other.ClearBuffer();
                break;
        }
    }
    // Runs once at the end, so meshes dropped by an earlier clear are not examined.
    Check(b);
    Check(other);
    return 0;
}
