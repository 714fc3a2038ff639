// The render buffer's large arrays: a buffer filled alike after a clear
// gets the same memory back, and what it holds is the new filling.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/graphics/s3d/s3d_render_buffer.h"

using namespace MirelGL;

namespace {

constexpr uint32_t kLargeVertices = 30000;

// A triangle list of kLargeVertices vertices whose x is the round number.
int LargeFill(S3DRenderBuffer& b, S3DMaterial* pMaterial, float x, S3DPrimitiveArraySet* pSet) {
    if (b.AllocatePrimitiveBuffer(pSet, S3D_PRIMITIVE_TRIANGLE_LIST, kLargeVertices,
                                  kLargeVertices) != 0 ||
        pSet->pPositions == nullptr || pSet->pIndices == nullptr) {
        return 1;
    }
    for (uint32_t i = 0; i < kLargeVertices; ++i) {
        pSet->pPositions[i] = {x, float(i), 0, 0};
        pSet->pNormals[i] = {0, 0, -1, 0};
        pSet->pTexCoords[2 * i] = pSet->pTexCoords[2 * i + 1] = 0;
        pSet->pColors[i] = S3DColorTransform();
        pSet->pIndices[i] = kLargeVertices - 1 - i;
    }
    return b.CommitPrimitiveBuffer(pMaterial, 0, S3D_PRIMITIVE_TRIANGLE_LIST, pSet, kLargeVertices,
                                   kLargeVertices);
}

}  // namespace

TEST(S3DRenderBufferLargeArrays, RefillingAfterAClearReusesTheMemory) {
    S3DRenderBuffer b;
    S3DMaterial mat;
    std::vector<S3DFloatVector4> copied(kLargeVertices);
    std::vector<uint32_t> indices(kLargeVertices);
    S3DPrimitiveArraySet first, set;
    ASSERT_EQ(LargeFill(b, &mat, 1.0f, &first), 0);
    for (float round : {2.0f, 3.0f}) {
        b.ClearBuffer();
        ASSERT_EQ(b.GetMeshCount(), 0u);
        ASSERT_EQ(LargeFill(b, &mat, round, &set), 0) << round;
        EXPECT_EQ(set.pPositions, first.pPositions) << round;
        EXPECT_EQ(set.pIndices, first.pIndices) << round;
        S3DMeshInfo info;
        info.pPositions = copied.data();
        info.pIndices = indices.data();
        ASSERT_EQ(b.GetMeshInfoAt(&info, 0, kLargeVertices), 0);
        EXPECT_EQ(info.nVertices, kLargeVertices);
        EXPECT_EQ(copied[kLargeVertices - 1].x, round);
        EXPECT_EQ(copied[kLargeVertices - 1].y, float(kLargeVertices - 1));
        EXPECT_EQ(indices[0], kLargeVertices - 1);
    }
    // A copied list of the same size takes the kept memory as well, and a
    // second list in the same filling gets memory of its own.
    b.ClearBuffer();
    std::vector<S3DFloatVector4> v(kLargeVertices, S3DFloatVector4{5, 6, 7, 0});
    ASSERT_EQ(b.AddIndexedPrimitiveList(&mat, 0, S3D_PRIMITIVE_TRIANGLE_LIST, 0, kLargeVertices,
                                        v.data(), nullptr, nullptr, nullptr, nullptr),
              0);
    ASSERT_EQ(LargeFill(b, &mat, 4.0f, &set), 0);
    S3DMeshInfo info;
    info.pPositions = copied.data();
    ASSERT_EQ(b.GetMeshInfoAt(&info, 0, kLargeVertices), 0);
    EXPECT_EQ(copied[kLargeVertices / 2].x, 5.0f);
    EXPECT_EQ(copied[kLargeVertices / 2].z, 7.0f);
    info.pPositions = copied.data();
    ASSERT_EQ(b.GetMeshInfoAt(&info, 1, kLargeVertices), 0);
    EXPECT_EQ(copied[kLargeVertices / 2].x, 4.0f);
}
