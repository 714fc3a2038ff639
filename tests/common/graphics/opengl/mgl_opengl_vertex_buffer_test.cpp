// The OpenGL vertex buffer on llvmpipe: vertex-texture plans, mesh layouts,
// dirty uploads, 16-bit index lists, vertex-array sets and kept resources.
#include "common/graphics/opengl/mgl_opengl_vertex_buffer.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/image/mgl_image_object.h"
#include "common/graphics/opengl/mgl_opengl_api.h"
#include "common/graphics/s3d/s3d_material.h"
#include "common/graphics/s3d/s3d_vertex_buffer.h"
#include "support/opengl_test_context.h"

using namespace MirelGL;

namespace {

// glBufferSubData calls recorded and handed on.
struct BufferUpload {
    // Tells vertex array uploads from index uploads: tests that count index lists keep the entries
    // whose target is GL_ELEMENT_ARRAY_BUFFER.
    GLenum target;
    // Byte offset inside the bound buffer, so it can be compared directly with the offsets of the
    // mesh layouts.
    GLintptr offset;
    GLsizeiptr size;
};
// Static storage, because the replacement for glBufferSubData is a lambda without captures: it has
// to convert to a plain function pointer and so cannot carry a pointer to its recorder.
struct VertexRecord {
    static inline std::vector<BufferUpload> uploads;
    static inline MGLOpenGLEntryPoints real;
};

// Replaces one entry of the global function table for its own lifetime. Two recorders must not
// overlap: the second would take the recording function for the real one, and that function would
// then call itself without end.
class VertexRecorder {
public:
    // The whole table is copied before the entry is replaced, so the destructor can put it back.
    // The entry points must already be loaded here, since the recorded calls are forwarded through
    // this copy.
    VertexRecorder() : m_saved(g_mglgl) {
        VertexRecord::real = g_mglgl;
        // Uploads left over from an earlier recorder would otherwise be counted by the next test.
        VertexRecord::uploads.clear();
        g_mglgl.glBufferSubData = [](GLenum t, GLintptr o, GLsizeiptr s, const void* p) {
            VertexRecord::uploads.push_back({t, o, s});
            VertexRecord::real.glBufferSubData(t, o, s, p);
        };
    }
    // The tests declare the recorder after the buffer, so it is destroyed first and the buffer is
    // released through the restored table.
    ~VertexRecorder() { g_mglgl = m_saved; }
    // A copy would write its saved table back a second time when destroyed, possibly over a table
    // that had changed since.
    VertexRecorder(const VertexRecorder&) = delete;
    VertexRecorder& operator=(const VertexRecorder&) = delete;

private:
    MGLOpenGLEntryPoints m_saved;
};

// Lays n vertices out on a grid 97 columns wide, so neighbouring vertices differ and a misplaced
// one shows. The tests pass the same array as positions and as normals where only sizes and
// offsets matter.
std::vector<S3DFloatVector4> VertexGrid(uint32_t n) {
    std::vector<S3DFloatVector4> v(n);
    for (uint32_t i = 0; i < n; ++i) {
        // Vertex 100, for example, becomes (3, 1, 0.5, 1): 100 % 97 = 3 and 100 / 97 = 1.
        v[i] = {float(i % 97), float(i / 97), 0.5f, 1.0f};
    }
    return v;
}

class VertexBufferTest : public qgx_test::OpenGLContextTest {
protected:
    // Meshes are given the address of this material. As a fixture member it outlives the buffers,
    // which are locals of the test bodies.
    S3DMaterial m_material;
};

}  // namespace

// Checks the plan as pure arithmetic, with no context and no buffer. The expected words are row
// numbers in the texture, apart from its size, the rows per target and the number of instances in
// a batch.
TEST(VertexTexturePlan, RowsAndSizes) {
    struct Case {
        uint32_t n, targets, bones;
        // In order: width, height, first row of the position deltas, first row of a second block
        // of the same size, rows per target, two further block starts, first row of the weight
        // records, first bone row, instances per batch.
        uint32_t words[10];  // [6] to [15]
    };
    // The first case traced: 1000 vertices over 128 columns need 8 rows, so 3 targets take 24 rows
    // and the second block starts at 24 and ends at 48. Two blocks of 8 rows lead to row 64. The
    // 64 rows left hold 64 records each, two texels to a record, which gives 4096 instances.
    const Case cases[] = {
        {1000, 3, 0, {128, 128, 0, 24, 8, 48, 56, 64, 64, 4096}},
        {100, 0, 4, {16, 32, 0, 0, 7, 0, 7, 14, 15, 17}},
        {100, 2, 4, {32, 64, 0, 8, 4, 16, 20, 24, 26, 32}},
        {1, 0, 0, {4, 4, 0, 0, 1, 0, 1, 2, 2, 4}},
    };
    for (const Case& c : cases) {
        uint32_t w[16] = {};
        mglPlanVertexTexture(c.n, c.targets, c.bones, w);
        for (int i = 0; i < 10; ++i) {
            // The message names the case and the word index as used in the layout, so a failure
            // can be matched to the plan without counting.
            EXPECT_EQ(w[6 + i], c.words[i])
                << c.n << "/" << c.targets << "/" << c.bones << " [" << 6 + i << "]";
        }
    }
}

// A null context must give a null resource from both calls, so a caller can test the result
// instead of checking the context first.
TEST(OpenGLVertexBuffer, WithoutContextNothingIsPrepared) {
    MGLOpenGLVertexBuffer buffer;
    EXPECT_EQ(buffer.PrepareResource(nullptr), nullptr);
    EXPECT_EQ(buffer.GetResource(nullptr), nullptr);
}

// The buffer is made through the generic factory, and the cast shows which class came out. The
// fixture's context has to exist by then, because the OpenGL maker is registered along with it.
TEST_F(VertexBufferTest, TheFirstContextRegistersTheMaker) {
    std::unique_ptr<S3DVertexBufferInterface> p(S3DVertexBuffer::NewBuffer(3));
    EXPECT_NE(vslDynamicCast<MGLOpenGLVertexBuffer>(p.get()), nullptr);
}

TEST_F(VertexBufferTest, LayoutAndFirstUpload) {
    const auto v = VertexGrid(40);
    // Two floats per vertex, 80 for 40 vertices, which is where the 8 bytes per vertex for texture
    // coordinates come from.
    const std::vector<float> uv(80, 0.25f);
    const uint32_t indices[6] = {0, 1, 2, 2, 1, 3};
    MGLOpenGLVertexBuffer buffer;
    // Two identical meshes, so that the start of the second one shows the full size of the first.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(buffer.AddIndexedPrimitiveList(&m_material, 0, 4, 6, 40, v.data(), v.data(),
                                                 uv.data(), nullptr, indices),
                  0);
    }
    // Flush alone settles the layouts and needs no context. The offsets can therefore be checked
    // before any GL buffer exists.
    buffer.Flush();
    ASSERT_EQ(buffer.GetLayouts().size(), 2u);
    // positions 16, normals 16, texture coordinates 8, colour pairs 8 (asked
    // for by the buffer when none are given).
    EXPECT_EQ(buffer.GetLayouts()[0].nArrayOffset, 0u);
    // 40 vertices of 16 + 16 + 8 + 8 = 48 bytes put the second mesh at byte 1920, and the arrays
    // end at 3840.
    EXPECT_EQ(buffer.GetLayouts()[1].nArrayOffset, 40u * 48u);
    // Six indices of 4 bytes each fill the first 24 bytes of the element buffer.
    EXPECT_EQ(buffer.GetLayouts()[1].nElementOffset, 24u);
    EXPECT_EQ(buffer.GetArrayEnd(), 2u * 40u * 48u);
    EXPECT_EQ(buffer.GetElementEnd(), 48u);
    // Installed only now, just ahead of the first PrepareResource, so that the whole first upload
    // is recorded.
    VertexRecorder recorder;
    MGLOpenGLVertexBuffer::GLResource* pResource = buffer.PrepareResource(m_pContext.get());
    ASSERT_NE(pResource, nullptr);
    EXPECT_NE(pResource->m_nArrayBuffer, 0u);
    EXPECT_EQ(pResource->m_nArrayBytes, buffer.GetArrayEnd());
    // The context keeps a running total of buffer storage: 3840 bytes of arrays and 48 of indices
    // make 3888.
    EXPECT_EQ(m_pContext->m_nBufferBytes, uint64_t(buffer.GetArrayEnd() + buffer.GetElementEnd()));
    EXPECT_EQ(VertexRecord::uploads.size(), 2u * 5u);  // four arrays and the indices, twice
    VertexRecord::uploads.clear();
    // Preparing again with nothing changed must return the same resource and send nothing. The
    // record is cleared first so that the check sees this second call alone.
    EXPECT_EQ(buffer.PrepareResource(m_pContext.get()), pResource);
    EXPECT_TRUE(VertexRecord::uploads.empty());
    // The resource registers with its context once, however often it is prepared.
    // ClearingKeepsTheResourcesOnRequest sees the count return to 0 on release.
    EXPECT_EQ(m_pContext->GetNotifyCount(), 1u);
}

// New texture coordinates also change the two mapping axes of a normal-mapped mesh, as these are
// derived from the coordinates. Exactly those three arrays must go up, while positions, normals,
// colours and indices stay as they are.
TEST_F(VertexBufferTest, ChangedTextureCoordinatesGoUpAlone) {
    const auto v = VertexGrid(30);
    const std::vector<float> uv(60, 0.5f);
    const std::vector<S3DColorTransform> colors(30);
    const uint32_t indices[3] = {0, 1, 2};
    S3DSurfaceAttribute attribute;
    // This flag is what makes the buffer build tangents for the second mesh. The first mesh uses
    // the plain material, and no upload for it is expected later.
    attribute.nFlags = s3dSurfaceNormalTexture;
    S3DMaterial mapped(attribute);
    MGLOpenGLVertexBuffer buffer;
    ASSERT_EQ(buffer.AddIndexedPrimitiveList(&m_material, 0, 4, 3, 30, v.data(), v.data(),
                                             uv.data(), colors.data(), indices),
              0);
    ASSERT_EQ(buffer.AddIndexedPrimitiveList(&mapped, 0, 4, 3, 30, v.data(), v.data(), uv.data(),
                                             colors.data(), indices),
              0);
    // The first full upload happens before the recorder exists, so only the effect of the update
    // is recorded.
    ASSERT_NE(buffer.PrepareResource(m_pContext.get()), nullptr);
    // Offsets are taken relative to the second mesh, which keeps the expectations independent of
    // how large the first one is.
    const uint32_t n = 30, base = buffer.GetLayouts()[1].nArrayOffset;
    ASSERT_NE(buffer.GetMesh(1)->pTangents, nullptr);
    VertexRecorder recorder;
    // A null pointer leaves that array unchanged and does not mark it for upload. Here only the
    // coordinates are passed.
    ASSERT_EQ(buffer.UpdateIndexedPrimitiveList(1, 0, 3, 30, nullptr, nullptr, uv.data(), nullptr,
                                                nullptr),
              0);
    buffer.PrepareResource(m_pContext.get());
    ASSERT_EQ(VertexRecord::uploads.size(), 3u);
    // Coordinates follow positions and normals, 16 bytes each, so they begin at 32 x 30 = 960
    // bytes into the mesh. The 8-byte colours come next, and the mapping axes begin at 48 x 30 =
    // 1440 and 64 x 30 = 1920.
    EXPECT_EQ(VertexRecord::uploads[0].offset, GLintptr(base + 32 * n));  // coordinates
    EXPECT_EQ(VertexRecord::uploads[0].size, GLsizeiptr(8 * n));
    EXPECT_EQ(VertexRecord::uploads[1].offset, GLintptr(base + 48 * n));  // mapping X
    EXPECT_EQ(VertexRecord::uploads[2].offset, GLintptr(base + 64 * n));  // mapping Y
    EXPECT_EQ(VertexRecord::uploads[2].size, GLsizeiptr(16 * n));
}

TEST_F(VertexBufferTest, SixteenBitIndicesTakeHalfAtTheSameOffsets) {
    // Makes the context act like one without 32-bit element indices. It has to be set before the
    // resource is prepared, since the index type is chosen there.
    m_pContext->m_bElementIndexUint = 0;
    const auto v = VertexGrid(8);
    const uint32_t indices[6] = {0, 1, 2, 5, 6, 7};
    MGLOpenGLVertexBuffer buffer;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(buffer.AddIndexedPrimitiveList(&m_material, 0, 4, 6, 8, v.data(), v.data(),
                                                 nullptr, nullptr, indices),
                  0);
    }
    VertexRecorder recorder;
    MGLOpenGLVertexBuffer::GLResource* pResource = buffer.PrepareResource(m_pContext.get());
    ASSERT_NE(pResource, nullptr);
    EXPECT_EQ(pResource->m_nIndexType, GLenum(GL_UNSIGNED_SHORT));
    // The vertex arrays are recorded as well, so the index uploads are picked out by target before
    // they are counted.
    std::vector<BufferUpload> elements;
    for (const BufferUpload& u : VertexRecord::uploads) {
        if (u.target == GL_ELEMENT_ARRAY_BUFFER) {
            elements.push_back(u);
        }
    }
    ASSERT_EQ(elements.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        // The layout is made without knowing the index type and reserves 4 bytes per index. A
        // 16-bit list keeps that place and fills half of it: 6 indices are 12 bytes at offsets 0,
        // 24 and 48.
        EXPECT_EQ(elements[i].offset, GLintptr(24 * i));
        EXPECT_EQ(elements[i].size, GLsizeiptr(12));
        EXPECT_FALSE(pResource->NeedsClientIndices(i));
    }
}

TEST_F(VertexBufferTest, LargeIndicesAreNeverTruncated) {
    m_pContext->m_bElementIndexUint = 0;
    const uint32_t n = 70000;
    const auto v = VertexGrid(n);
    const uint32_t small[3] = {0, 1, 2};
    // Cut to 16 bits, 65536 would become 0 and 69999 would become 4463, both valid vertices. The
    // drawing would be wrong without any GL error, so such a list must not be uploaded.
    const uint32_t large[3] = {0, 65536, n - 1};
    MGLOpenGLVertexBuffer buffer;
    ASSERT_EQ(buffer.AddIndexedPrimitiveList(&m_material, 0, 4, 3, n, v.data(), v.data(), nullptr,
                                             nullptr, small),
              0);
    ASSERT_EQ(buffer.AddIndexedPrimitiveList(&m_material, 0, 4, 3, n, v.data(), v.data(), nullptr,
                                             nullptr, large),
              0);
    VertexRecorder recorder;
    MGLOpenGLVertexBuffer::GLResource* pResource = buffer.PrepareResource(m_pContext.get());
    ASSERT_NE(pResource, nullptr);
    size_t nElementUploads = 0;
    for (const BufferUpload& u : VertexRecord::uploads) {
        nElementUploads += u.target == GL_ELEMENT_ARRAY_BUFFER ? 1 : 0;
    }
    EXPECT_EQ(nElementUploads, 1u);  // only the list that fits
    EXPECT_FALSE(pResource->NeedsClientIndices(0));
    // The list that does not fit is marked instead of uploaded, and drawing has to take its
    // indices from the mesh's own memory.
    EXPECT_TRUE(pResource->NeedsClientIndices(1));
    // A later list that fits goes up again.
    ASSERT_EQ(
        buffer.UpdateIndexedPrimitiveList(1, 0, 3, n, nullptr, nullptr, nullptr, nullptr, small),
        0);
    // The resource is updated in place, so the pointer obtained earlier can be asked again. The
    // mark must be taken back, not merely set once.
    buffer.PrepareResource(m_pContext.get());
    EXPECT_FALSE(pResource->NeedsClientIndices(1));
}

// Weight arrays given alone cost one entry per bone at every vertex: four still fit the vertex
// texture, six send the mesh to the processor. A bone map of two entries stays on the texture even
// over six bones, because what counts is the entries per vertex.
TEST_F(VertexBufferTest, ManyBonesAreDeformedOnTheProcessor) {
    g_mglglSwitch.bVertexTexture = true;
    const auto v = VertexGrid(20);
    const uint32_t indices[3] = {0, 1, 2};
    std::vector<uint32_t> boneIndex(20, 1);
    const uint32_t* arrays[2] = {boneIndex.data(), boneIndex.data()};
    std::vector<float> weight(20, 0.25f);
    // Six pointers to the same 20 weights. A case uses as many of them as it has weight arrays.
    const float* weights[6] = {weight.data(), weight.data(), weight.data(),
                               weight.data(), weight.data(), weight.data()};
    struct Case {
        uint32_t weightArrays;  // bones given as weight arrays alone
        uint32_t mapBones;      // or as a bone map of two entries over this many bones
        uint8_t processor, texture;
    };
    const Case cases[] = {{6, 0, 1, 0}, {4, 0, 0, 1}, {0, 6, 0, 1}};
    for (const Case& c : cases) {
        MGLOpenGLVertexBuffer buffer;
        ASSERT_EQ(buffer.AddIndexedPrimitiveList(&m_material, 0, 4, 3, 20, v.data(), v.data(),
                                                 nullptr, nullptr, indices),
                  0);
        if (c.weightArrays != 0) {
            // Mind the names: this call takes the weight arrays alone, while SetBoneWeightArrays
            // in the other branch takes the index arrays of the bone map.
            ASSERT_EQ(buffer.SetBoneWeightMap(0, c.weightArrays, weights), 0);
        } else {
            ASSERT_EQ(buffer.SetBoneWeightArrays(0, c.mapBones, 2, arrays), 0);
        }
        buffer.Flush();
        const MESH_GL_LAYOUT& layout = buffer.GetLayouts()[0];
        EXPECT_EQ(layout.bProcessorDeform, c.processor) << c.weightArrays << "/" << c.mapBones;
        EXPECT_EQ(layout.bVertexTexture, c.texture) << c.weightArrays << "/" << c.mapBones;
        // Whether deformed on the processor or through the texture, neither morph nor bone data
        // may take room in the array buffer, so both offset words stay 0.
        EXPECT_EQ(layout.words[4], 0u);
        EXPECT_EQ(layout.words[5], 0u);  // no bone data in the array buffer
        // positions, normals and the colour pairs the buffer adds
        EXPECT_EQ(buffer.GetArrayEnd(), 20u * 40u);
    }
    // Without the switch the weights go into the array buffer.
    g_mglglSwitch.bVertexTexture = false;
    MGLOpenGLVertexBuffer buffer;
    ASSERT_EQ(buffer.AddIndexedPrimitiveList(&m_material, 0, 4, 3, 20, v.data(), v.data(), nullptr,
                                             nullptr, indices),
              0);
    ASSERT_EQ(buffer.SetBoneWeightArrays(0, 6, 2, arrays), 0);
    buffer.Flush();
    // Positions, normals and colour pairs take 16 + 16 + 8 = 40 bytes, so the bone block starts
    // right behind them at byte 800. Two slots of 16 bytes for 20 vertices add 640 bytes, and the
    // arrays end at 1440.
    EXPECT_EQ(buffer.GetLayouts()[0].words[5], 20u * 40u);
    EXPECT_EQ(buffer.GetArrayEnd(), 20u * 40u + 20u * 2u * 16u);
    VertexRecorder recorder;
    ASSERT_NE(buffer.PrepareResource(m_pContext.get()), nullptr);
    size_t nBoneUploads = 0;
    for (const BufferUpload& u : VertexRecord::uploads) {
        // An offset of 800 or more can only be the bone block. The index upload also passes
        // through here, but its single list starts at offset 0 and is not counted.
        nBoneUploads += u.offset >= GLintptr(20 * 40) ? 1 : 0;
    }
    EXPECT_EQ(nBoneUploads, 1u);  // one group of four weight rows for 6 bones' 2 slots
}

TEST_F(VertexBufferTest, FiveProgramsEvictTheLeastRecentlyUsedSet) {
    MGLOpenGLVertexBuffer buffer;
    MGLOpenGLVertexBuffer::GLResource* pResource = buffer.GetResource(m_pContext.get());
    ASSERT_NE(pResource, nullptr);
    // Only the addresses of these ints serve as program keys. Their values are never set or read.
    int programs[5];
    for (int i = 0; i < 4; ++i) {
        GL_VERTEX_ARRAY_RECORD* r = pResource->GetVertexArray(&programs[i], 0, 2);
        ASSERT_NE(r, nullptr);
        // Invented names, 100 to 103, show later whose record was taken over. Clearing bModified
        // here means a 1 seen afterwards was set by the eviction.
        r->nVertexArray = GLuint(100 + i);
        r->bModified = 0;
    }
    // With a count of 0 an index beyond the existing records returns null instead of adding
    // records. The lookup still counts as a use of program 0, so the order from newest to oldest
    // is now 0, 3, 2, 1.
    EXPECT_EQ(pResource->GetVertexArray(&programs[0], 5, 0), nullptr);  // not grown
    // Program 1 is now the least recently used.
    GL_VERTEX_ARRAY_RECORD* r = pResource->GetVertexArray(&programs[4], 0, 2);
    ASSERT_NE(r, nullptr);
    // Name 101 belonged to program 1. Keeping the name saves creating a new vertex array, but its
    // attributes describe the old program, hence the modified mark that forces them to be set
    // again.
    EXPECT_EQ(r->nVertexArray, 101u);  // its name is reused
    EXPECT_EQ(r->bModified, 1);
    ASSERT_EQ(pResource->m_sets.size(), 4u);
    // The sets are kept newest first: program 4, then program 0, which the failed lookup had moved
    // ahead of programs 3 and 2.
    EXPECT_EQ(pResource->m_sets[0].pProgram, &programs[4]);
    EXPECT_EQ(pResource->m_sets[1].pProgram, &programs[0]);
    for (const auto& set : pResource->m_sets) {
        EXPECT_NE(set.pProgram, &programs[1]);
    }
    // Must run before the buffer goes out of scope, or its release would hand the invented names
    // to GL for deletion.
    for (auto& set : pResource->m_sets) {
        for (auto& record : set.records) {
            record.nVertexArray = 0;  // not real names: nothing to delete
        }
    }
}

// Clears the same buffer twice, first with the flag that keeps GL storage for refilling and then
// without it, and follows the context's counters down to zero.
TEST_F(VertexBufferTest, ClearingKeepsTheResourcesOnRequest) {
    const auto v = VertexGrid(10);
    const uint32_t indices[3] = {0, 1, 2};
    MGLOpenGLVertexBuffer buffer;
    ASSERT_EQ(buffer.AddIndexedPrimitiveList(&m_material, 0, 4, 3, 10, v.data(), v.data(), nullptr,
                                             nullptr, indices),
              0);
    MGLOpenGLVertexBuffer::GLResource* pResource = buffer.PrepareResource(m_pContext.get());
    ASSERT_NE(pResource, nullptr);
    // The GL name is remembered because the resource pointer alone would not show that the buffer
    // object inside had been replaced.
    const GLuint nArray = pResource->m_nArrayBuffer;
    buffer.m_nVariantFlags = MGLOpenGLVertexBuffer::kKeepResources;
    buffer.ClearBuffer();
    EXPECT_EQ(buffer.m_pResources, pResource);
    // The layout is emptied even though the GL storage stays, so the next mesh is placed from
    // offset 0 again.
    EXPECT_EQ(buffer.GetArrayEnd(), 0u);
    ASSERT_EQ(buffer.AddIndexedPrimitiveList(&m_material, 0, 4, 3, 10, v.data(), v.data(), nullptr,
                                             nullptr, indices),
              0);
    buffer.Flush();
    // The kept storage still holds the data of the cleared mesh. Everything has to be marked
    // dirty, or the new mesh would be drawn from the old bytes.
    EXPECT_EQ(pResource->m_nDirtyBits, uint32_t(vertexDirtyAll));
    VertexRecorder recorder;
    EXPECT_EQ(buffer.PrepareResource(m_pContext.get()), pResource);
    EXPECT_EQ(pResource->m_nArrayBuffer, nArray);  // same storage, no new allocation
    EXPECT_FALSE(VertexRecord::uploads.empty());
    buffer.m_nVariantFlags = 0;
    buffer.ClearBuffer();
    EXPECT_EQ(buffer.m_pResources, nullptr);
    // Releasing the resource also takes it off the context's list, and its bytes leave the storage
    // total.
    EXPECT_EQ(m_pContext->GetNotifyCount(), 0u);
    EXPECT_EQ(m_pContext->m_nBufferBytes, 0u);
}

// An instance is packed into 14 words, 56 bytes: the first twelve matrix elements divided by the
// last one, then two colour words.
TEST_F(VertexBufferTest, InstancesAreScaledRows) {
    MGLOpenGLVertexBuffer buffer;
    MGLOpenGLVertexBuffer::GLResource* pResource = buffer.GetResource(m_pContext.get());
    float matrices[32] = {};
    for (int i = 0; i < 16; ++i) {
        // Element 15 is 15 in the first matrix and 30 in the second, so a missing division, or one
        // by the wrong matrix, changes the results.
        matrices[i] = float(i);
        matrices[16 + i] = float(2 * i);
    }
    const uint32_t colors[4] = {0xFF102030u, 0x01020304u, 0xFFFFFFFFu, 0u};
    EXPECT_TRUE(pResource->AllocateInstanceBuffer(2));
    // False here is no failure: the same number of instances was already allocated, and the upload
    // that follows works.
    EXPECT_FALSE(pResource->AllocateInstanceBuffer(2));
    pResource->UploadInstances(matrices, colors, 2);
    ASSERT_EQ(pResource->m_instanceWork.size(), 112u);
    const float* p = reinterpret_cast<const float*>(pResource->m_instanceWork.data());
    EXPECT_FLOAT_EQ(p[1], 1.0f / 15.0f);
    // The second instance starts at word 14. Its element 11 is 22 and its divisor 30.
    EXPECT_FLOAT_EQ(p[14 + 11], 22.0f / 30.0f);
    const uint32_t* w = reinterpret_cast<const uint32_t*>(pResource->m_instanceWork.data());
    // The colours are read as integers, since they are stored bit for bit and not as floats.
    EXPECT_EQ(w[12], 0xFF102030u);
    EXPECT_EQ(w[13], 0x01020304u);
    EXPECT_EQ(pResource->m_nInstanceBytes, 112u);
}

TEST_F(VertexBufferTest, MorphTargetsGoIntoTheVertexTexture) {
    g_mglglSwitch.bVertexTexture = true;
    const uint32_t n = 1000;
    const auto v = VertexGrid(n);
    const uint32_t indices[3] = {0, 1, 2};
    MGLOpenGLVertexBuffer buffer;
    ASSERT_EQ(buffer.AddIndexedPrimitiveList(&m_material, 0, 4, 3, n, v.data(), v.data(), nullptr,
                                             nullptr, indices),
              0);
    // Room for three targets is reserved before the layout is made, because their number decides
    // the size of the texture.
    ASSERT_EQ(buffer.AllocateMorphing(0, 3), 0);
    std::vector<S3DFloatVector4> target = v;
    for (S3DFloatVector4& p : target) {
        // Only y is moved. The texture stores the difference from the base mesh, so texels should
        // read 0, 2 instead of absolute positions.
        p.y += 2.0f;
    }
    ASSERT_EQ(buffer.SetMorphingTargetMesh(0, 2, n, target.data(), nullptr, nullptr, nullptr), 0);
    buffer.Flush();
    const MESH_GL_LAYOUT& layout = buffer.GetLayouts()[0];
    ASSERT_EQ(layout.bVertexTexture, 1);
    // The same numbers as the first case of the plan test: here they must arrive in the layout of
    // a real mesh.
    const uint32_t expected[10] = {128, 128, 0, 24, 8, 48, 56, 64, 64, 4096};
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(layout.words[6 + i], expected[i]) << 6 + i;
    }
    EXPECT_EQ(layout.words[4], 0u);  // no morph data in the array buffer
    MGLImageObject* pImage = buffer.GetVertexTexture(0);
    ASSERT_NE(pImage, nullptr);
    EXPECT_EQ(pImage->GetImageWidth(), 128);
    EXPECT_EQ(pImage->GetImageHeight(), 128);
    ASSERT_NE(buffer.PrepareResource(m_pContext.get()), nullptr);
    MGLImageBuffer* pRecord = pImage->GetImageBuffer();
    // Finds a vertex inside a block: the row advances every 128 vertices and each texel has four
    // floats. Vertex 999 of the block at row 16 is on row 23, column 103. Rows are stepped by the
    // image's pitch, which need not equal the width in bytes.
    auto texel = [&](uint32_t row, uint32_t vertex) {
        return reinterpret_cast<const float*>(pRecord->pImage +
                                              int64_t(row + vertex / 128) * pRecord->pitchLine) +
               (vertex % 128) * 4;
    };
    // Target 2's position deltas from row 0 + 2 x 8; vertex 999 on its last row.
    EXPECT_FLOAT_EQ(texel(16, 999)[1], 2.0f);
    EXPECT_FLOAT_EQ(texel(16, 999)[0], 0.0f);
    EXPECT_FLOAT_EQ(texel(16, 5)[1], 2.0f);
}

// Writes per-instance morph weights and bone matrices into the vertex texture and reads them back
// from the image memory, without drawing.
TEST_F(VertexBufferTest, InstanceBlockHoldsWeightRecordsAndBoneRows) {
    g_mglglSwitch.bVertexTexture = true;
    const auto v = VertexGrid(4);
    const uint32_t indices[6] = {0, 1, 2, 2, 1, 3};
    MGLOpenGLVertexBuffer buffer;
    ASSERT_EQ(buffer.AddIndexedPrimitiveList(&m_material, 0, 4, 6, 4, v.data(), v.data(), nullptr,
                                             nullptr, indices),
              0);
    ASSERT_EQ(buffer.AllocateMorphing(0, 3), 0);
    const std::vector<float> weight(4, 0.5f);
    const float* weights[2] = {weight.data(), weight.data()};
    ASSERT_EQ(buffer.SetBoneWeightMap(0, 2, weights), 0);
    buffer.Flush();
    const MESH_GL_LAYOUT& layout = buffer.GetLayouts()[0];
    ASSERT_EQ(layout.bVertexTexture, 1);
    // 4 vertices, 3 targets, 2 bones: width 8 (4 records a row), height 32,
    // records from row 8, bone rows from row 12, 16 instances a batch.
    ASSERT_EQ(layout.words[6], 8u);
    ASSERT_EQ(layout.words[7], 32u);
    ASSERT_EQ(layout.words[13], 8u);
    ASSERT_EQ(layout.words[14], 12u);
    ASSERT_EQ(layout.words[15], 16u);

    // Instance 0: three weights; instance 1: one target and its own bones;
    // instance 2: the buffer's own state (one weight, bones untouched).
    std::unique_ptr<S3DVertexVariantBuffer> v0(buffer.CreateVariantBuffer());
    std::unique_ptr<S3DVertexVariantBuffer> v1(buffer.CreateVariantBuffer());
    const uint32_t targets0[3] = {0, 1, 2};
    // Deliberately out of order. Sorted by strength, the weights become 0.75, 0.5, 0.25 and their
    // targets must move with them to 1, 2, 0.
    const float weights0[3] = {0.25f, 0.75f, 0.5f};
    ASSERT_EQ(v0->SetMorphingApplication(0, targets0, weights0, 3), 0);
    const uint32_t target1 = 2;
    const float weight1 = 1.0f;
    ASSERT_EQ(v1->SetMorphingApplication(0, &target1, &weight1, 1), 0);
    S3DFloatMatrix bones[2];
    float offsets[6];
    for (uint32_t b = 0; b < 2; ++b) {
        for (uint32_t k = 0; k < 3; ++k) {
            for (uint32_t c = 0; c < 4; ++c) {
                // Bone 0 gets 1 to 12 and bone 1 gets 11 to 22. The fourth column is filled too,
                // but translations are passed separately from 100 upwards, so a translation taken
                // from the matrix would be noticed.
                bones[b].m[k][c] = float(10 * b + 4 * k + c + 1);
            }
            offsets[3 * b + k] = float(100 + 3 * b + k);
        }
    }
    ASSERT_EQ(v1->SetBoneMatrix(0, 2, bones, offsets), 0);
    const uint32_t target2 = 1;
    const float weight2 = 0.125f;
    ASSERT_EQ(buffer.SetMorphingApplication(0, &target2, &weight2, 1), 0);
    // A null entry stands for the buffer's own state, set just above through the buffer instead of
    // a variant.
    S3DVertexVariantBuffer* sources[3] = {v0.get(), v1.get(), nullptr};
    ASSERT_TRUE(buffer.WriteInstanceBlock(0, sources, 3));

    MGLImageBuffer* pRecord = buffer.GetVertexTexture(0)->GetImageBuffer();
    auto texel = [&](uint32_t row, uint32_t column) {
        return reinterpret_cast<const float*>(pRecord->pImage + int64_t(row) * pRecord->pitchLine) +
               column * 4;
    };
    // Records: four weights strongest first, then their targets as floats.
    const float records[3][8] = {{0.75f, 0.5f, 0.25f, 0, 1, 2, 0, 0},
                                 {1, 0, 0, 0, 2, 0, 0, 0},
                                 {0.125f, 0, 0, 0, 1, 0, 0, 0}};
    for (uint32_t i = 0; i < 3; ++i) {
        // A record is two texels wide, so with four records to a row all three lie on row 8, at
        // columns 0, 2 and 4.
        const float* q = texel(8, 2 * i);
        for (int c = 0; c < 8; ++c) {
            EXPECT_EQ(q[c], records[i][c]) << "record " << i << " float " << c;
        }
    }
    // Bone rows: per bone three texels, a rotation row and one translation
    // component each.
    for (uint32_t i = 0; i < 3; ++i) {
        for (uint32_t b = 0; b < 2; ++b) {
            for (uint32_t k = 0; k < 3; ++k) {
                // Each instance has one row from row 12 on. Two bones of three texels use six of
                // its eight columns.
                const float* q = texel(12 + i, 3 * b + k);
                for (uint32_t c = 0; c < 3; ++c) {
                    // Instances that set no bones must get identity rotations and zero
                    // translations, or their vertices would collapse or keep another instance's
                    // pose.
                    const float expected = i == 1 ? bones[b].m[k][c] : (c == k ? 1.0f : 0.0f);
                    EXPECT_EQ(q[c], expected) << i << " " << b << " " << k << " " << c;
                }
                EXPECT_EQ(q[3], i == 1 ? offsets[3 * b + k] : 0.0f) << i << " " << b << " " << k;
            }
        }
    }

    // Twenty sources: only a batch of 16 is written. Record 15 ends row 11;
    // a record 16 would overwrite the first bone row, a bone row 16 the
    // first row past the block.
    const float untouched = texel(28, 0)[0];
    std::vector<S3DVertexVariantBuffer*> many(20, v1.get());
    // The call still succeeds when it is given more sources than a batch holds. Drawing the rest
    // is left to further batches.
    ASSERT_TRUE(buffer.WriteInstanceBlock(0, many.data(), 20));
    // Record 15 lies on row 8 + 15 / 4 = 11, at column 2 x 3 = 6. Its first float is the weight 1,
    // and four floats on is target 2.
    EXPECT_EQ(texel(11, 6)[0], 1.0f);
    EXPECT_EQ(texel(11, 6)[4], 2.0f);
    EXPECT_EQ(texel(12, 0)[0], bones[0].m[0][0]);
    EXPECT_EQ(texel(12, 0)[3], offsets[0]);
    // Row 27 belongs to instance 15, and texel 5 holds the third translation component of bone 1.
    EXPECT_EQ(texel(27, 5)[3], offsets[5]);
    EXPECT_EQ(texel(28, 0)[0], untouched);

    // A mesh without a float texture has no block.
    MGLOpenGLVertexBuffer plain;
    ASSERT_EQ(plain.AddIndexedPrimitiveList(&m_material, 0, 4, 6, 4, v.data(), v.data(), nullptr,
                                            nullptr, indices),
              0);
    plain.Flush();
    EXPECT_FALSE(plain.WriteInstanceBlock(0, sources, 1));
    // A mesh index past the end is refused in the same way as a mesh without a texture.
    EXPECT_FALSE(buffer.WriteInstanceBlock(1, sources, 1));
}

TEST_F(VertexBufferTest, EachIndexListKeepsItsOwnPlaceOnSixteenBits) {
    // Updating one list of a mesh says nothing about its others: a main list
    // beyond 16 bits stays on the mesh's arrays while a reduced list that
    // fits goes up again, and the other way round.
    m_pContext->m_bElementIndexUint = 0;
    const uint32_t n = 70000;
    const auto v = VertexGrid(n);
    const uint32_t small[3] = {0, 1, 2};
    const uint32_t large[3] = {0, 65536, n - 1};
    struct Case {
        // One list has an index beyond 16 bits and the other does not. The two cases swap the
        // roles, so neither kind of list can depend on the other's mark.
        const uint32_t* pMain;
        const uint32_t* pLevel;
        bool bMainOut, bLevelOut;
    };
    const Case cases[] = {{large, small, true, false}, {small, large, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bMainOut ? "main list beyond 16 bits" : "reduced list beyond 16 bits");
        MGLOpenGLVertexBuffer buffer;
        ASSERT_EQ(buffer.AddIndexedPrimitiveList(&m_material, 0, 4, 3, n, v.data(), v.data(),
                                                 nullptr, nullptr, c.pMain),
                  0);
        buffer.Flush();
        ASSERT_EQ(buffer.UpdateSubIndexedTriangleList(0, 0, 0, 1, c.pLevel), 0);
        MGLOpenGLVertexBuffer::GLResource* pResource = buffer.PrepareResource(m_pContext.get());
        ASSERT_NE(pResource, nullptr);
        auto expectMarks = [&](const char* pWhen) {
            SCOPED_TRACE(pWhen);
            // The second argument picks the list: 0 is the main one and 1 the first reduced one.
            // Without it the question is whether any list of the mesh needs client indices, which
            // holds in both cases.
            EXPECT_EQ(pResource->NeedsClientIndices(0, 0), c.bMainOut);
            EXPECT_EQ(pResource->NeedsClientIndices(0, 1), c.bLevelOut);
            EXPECT_TRUE(pResource->NeedsClientIndices(0));
        };
        expectMarks("first upload");
        // The reduced list alone goes up again.
        VertexRecorder recorder;
        // Sending the same list again is enough to mark it dirty. The main list's mark must
        // survive this, as nothing about that list is examined again.
        ASSERT_EQ(buffer.UpdateSubIndexedTriangleList(0, 0, 0, 1, c.pLevel), 0);
        buffer.PrepareResource(m_pContext.get());
        expectMarks("reduced list updated");
        // The main list alone goes up again.
        ASSERT_EQ(buffer.UpdateIndexedPrimitiveList(0, 0, 3, n, nullptr, nullptr, nullptr, nullptr,
                                                    c.pMain),
                  0);
        buffer.PrepareResource(m_pContext.get());
        expectMarks("main list updated");
        // Only lists that fit were ever uploaded.
        for (const BufferUpload& u : VertexRecord::uploads) {
            // Three 16-bit indices are 6 bytes. An upload of vertex arrays or of 32-bit indices
            // would have another size and fail here.
            EXPECT_EQ(u.size, GLsizeiptr(6));
        }
    }
}

TEST(OpenGLVertexBuffer, SizesBeyondThirtyTwoBitsAreNeverWrapped) {
    // Meshes within the render buffer's own limits whose arrays or morph
    // blocks would pass the buffers' 32-bit offsets. Only the layout is
    // made (no context), from mesh records given large vertex counts.
    const bool bSavedTexture = g_mglglSwitch.bVertexTexture;
    // With the texture off, morph data goes into the array buffer, and that is where the 32-bit
    // offsets can run out.
    g_mglglSwitch.bVertexTexture = false;
    const auto v = VertexGrid(4);
    const uint32_t indices[3] = {0, 1, 2};
    S3DMaterial material;
    uint32_t nBytesPerVertex = 0;
    {
        // Measures the bytes per vertex on a small mesh instead of fixing them, so the large cases
        // follow the layout if it gains or loses an array.
        MGLOpenGLVertexBuffer probe;
        ASSERT_EQ(probe.AddIndexedPrimitiveList(&material, 0, 4, 3, 4, v.data(), v.data(), nullptr,
                                                nullptr, indices),
                  0);
        probe.Flush();
        nBytesPerVertex = probe.GetArrayEnd() / 4;
    }
    ASSERT_GT(nBytesPerVertex, 0u);
    struct Case {
        uint32_t vertices[2];  // of two meshes
        uint32_t morph;        // targets of the second mesh
        uint8_t ownArrays, processor;
        uint64_t arrayEnd;
    };
    const uint32_t nBig = 1u << 26;  // within the render buffer's per-array limit
    // Calculated in 64 bits. At 40 bytes a vertex one large mesh takes 2684354560 bytes, which
    // fits 32 bits, while two of them, or one morph block of 80 bytes a vertex, take 5368709120
    // and do not.
    const uint64_t nBigBytes = uint64_t(nBig) * nBytesPerVertex;
    const Case cases[] = {
        // The second mesh's morph block (80 bytes a vertex) does not fit: its
        // deformation is done on the processor.
        {{4, nBig}, 1, 0, 1, 4ull * nBytesPerVertex + nBigBytes},
        // Two large meshes: the second one stays on its own arrays.
        {{nBig, nBig}, 0, 1, 0, nBigBytes},
        // Two that fit.
        {{4, 4}, 1, 0, 0, 8ull * nBytesPerVertex + 4 * 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.vertices[0] << " + " << c.vertices[1] << " vertices, "
                                        << c.morph << " targets");
        // The cases make sense only while a single large mesh still fits the offsets, so this is
        // checked first.
        ASSERT_LE(nBigBytes, uint64_t(UINT32_MAX));
        MGLOpenGLVertexBuffer buffer;
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(buffer.AddIndexedPrimitiveList(&material, 0, 4, 3, 4, v.data(), v.data(),
                                                     nullptr, nullptr, indices),
                      0);
        }
        // The counts are what the layout reads; they are put back before
        // anything reads the arrays.
        S3DRenderMesh* pMeshes[2] = {buffer.GetMesh(0), buffer.GetMesh(1)};
        for (int i = 0; i < 2; ++i) {
            // The arrays hold just four vertices. This works because Flush reads the counts and
            // not the vertex data.
            pMeshes[i]->nVertices = c.vertices[i];
        }
        // Set directly on the mesh, since AllocateMorphing would try to allocate the targets for
        // the inflated count.
        pMeshes[1]->nMorphCapacity = c.morph;
        buffer.Flush();
        for (S3DRenderMesh* p : pMeshes) {
            p->nVertices = 4;
        }
        pMeshes[1]->nMorphCapacity = 0;
        ASSERT_EQ(buffer.GetLayouts().size(), 2u);
        const MESH_GL_LAYOUT& second = buffer.GetLayouts()[1];
        EXPECT_EQ(second.bOwnArrays, c.ownArrays);
        EXPECT_EQ(second.bProcessorDeform, c.processor);
        // Compared with a 64-bit expectation, so a sum that had wrapped would not match. What does
        // not fit adds nothing to the end.
        EXPECT_EQ(buffer.GetArrayEnd(), c.arrayEnd);
        if (c.processor != 0 || c.ownArrays != 0) {
            // A mesh that was turned away must not keep an offset to a morph block that was never
            // placed.
            EXPECT_EQ(second.words[4], 0u);
        }
    }
    // Morph targets asked for after the layout are refused when their block
    // would pass the offsets, before anything is allocated.
    MGLOpenGLVertexBuffer buffer;
    ASSERT_EQ(buffer.AddIndexedPrimitiveList(&material, 0, 4, 3, 4, v.data(), v.data(), nullptr,
                                             nullptr, indices),
              0);
    buffer.Flush();
    const uint32_t nEnd = buffer.GetArrayEnd();
    buffer.GetMesh(0)->nVertices = nBig;
    // 1 reports the refusal. The capacity and the array end checked below must be as before, so a
    // refused call leaves the mesh usable.
    EXPECT_EQ(buffer.AllocateMorphing(0, 1), 1);
    buffer.GetMesh(0)->nVertices = 4;
    EXPECT_EQ(buffer.GetMesh(0)->nMorphCapacity, 0u);
    EXPECT_EQ(buffer.GetArrayEnd(), nEnd);
    // A block that fits is placed behind the arrays.
    EXPECT_EQ(buffer.AllocateMorphing(0, 2), 0);
    EXPECT_EQ(buffer.GetLayouts()[0].words[4], nEnd);
    // Two targets for 4 vertices at 80 bytes are 640 bytes, added behind the existing arrays
    // without moving them.
    EXPECT_EQ(buffer.GetArrayEnd(), nEnd + 2 * 4 * 80);
    g_mglglSwitch.bVertexTexture = bSavedTexture;
}
