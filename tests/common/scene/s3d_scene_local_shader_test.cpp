/*
 * Checks the table of named parameters a local shader carries for a custom shader. Parameters are
 * set by name, looked up, copied to another shader and finally handed to a rendering context,
 * whose log shows what arrived and in what order. The table is kept sorted by name, and both the
 * removal of leading elements and the hand-over follow that order.
 */
#include "common/scene/s3d_scene_local_shader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/graphics/s3d/s3d_recording_context.h"
#include "s3d_scene_test_support.h"

using namespace MirelGL;
using namespace scene_test;

TEST(S3DSceneLocalShader, ClassRecord) {
    S3DScene::LocalShader shader;
    EXPECT_STREQ(shader.GetClassName(), "S3DScene::LocalShader");
    EXPECT_TRUE(shader.IsKindOf(&S3DScene::LocalShader::m_RuntimeClass));
    EXPECT_TRUE(shader.IsKindOf(&VSLObject::m_RuntimeClass));
    EXPECT_FALSE(shader.IsKindOf(&SSystem::SObject::m_RuntimeClass));
    EXPECT_EQ(shader.GetCustomShader(), nullptr);
    // The getter returns the very pointer that was set. The custom shader is a local object, so
    // the pointer is cleared again before it goes out of scope.
    NullShader custom;
    shader.SetCustomShader(&custom);
    EXPECT_EQ(shader.GetCustomShader(), &custom);
    shader.SetCustomShader(nullptr);
    EXPECT_EQ(shader.GetCustomShader(), nullptr);
}

// A name identifies one element, so setting it again replaces type and data together. Names are
// matched in full and by exact case: a lookup for the beginning of a stored name finds nothing.
TEST(S3DSceneLocalShader, SetAndFind) {
    S3DScene::LocalShader shader;
    const float rFirst = 1.0f;
    const float arSecond[2] = {2.0f, 3.0f};
    shader.SetParameter(u"u_value", 1, &rFirst, 1);
    shader.SetParameter(u"u_value", 2, arSecond, 1);  // twice: one element
    ASSERT_EQ(shader.GetParameters().GetLength(), 1u);
    const S3DShaderParameter* p = shader.FindParameter(u"u_value");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->GetType(), 2u);
    EXPECT_EQ(static_cast<const float*>(p->GetData())[1], 3.0f);
    // names that differ in case are two parameters
    shader.SetParameter(u"U_VALUE", 1, &rFirst, 1);
    EXPECT_EQ(shader.GetParameters().GetLength(), 2u);
    EXPECT_EQ(shader.FindParameter(u"U_VALUE")->GetType(), 1u);
    EXPECT_EQ(shader.FindParameter(u"u_value")->GetType(), 2u);
    // unknown names
    EXPECT_EQ(shader.FindParameter(u"u_valu"), nullptr);
    EXPECT_EQ(shader.FindParameter(u"nothing"), nullptr);
}

// A refused call must neither alter an existing parameter nor leave an empty one under a new name.
// Types 9 and 0xFFFFFFFF are rejected as types. Type 7 takes 64 bytes an element, so 0x04000000
// elements come to 2^32 bytes, which wraps to 0 in 32 bits. The source is a single integer, so the
// refusal has to come before any data is read.
TEST(S3DSceneLocalShader, RefusedValuesChangeNothing) {
    S3DScene::LocalShader shader;
    const int32_t n = 5;
    shader.SetParameter(u"u_n", 0, &n, 1);
    const struct {
        uint32_t nType;
        uint32_t nCount;
    } cases[] = {{9, 1}, {0xFFFFFFFF, 1}, {7, 0x04000000}, {6, 0x7FFFFFFF}};
    for (const auto& c : cases) {
        shader.SetParameter(u"u_n", c.nType, &n, c.nCount);
        shader.SetParameter(u"u_new", c.nType, &n, c.nCount);
        const S3DShaderParameter* p = shader.FindParameter(u"u_n");
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->GetType(), 0u) << c.nType;
        EXPECT_EQ(p->GetCount(), 1u) << c.nType;
        EXPECT_EQ(*static_cast<const int32_t*>(p->GetData()), 5);
        EXPECT_EQ(shader.FindParameter(u"u_new"), nullptr);
    }
}

TEST(S3DSceneLocalShader, CopyIsIndependent) {
    S3DScene::LocalShader source;
    float arValues[32];
    for (int i = 0; i < 32; ++i) {
        arValues[i] = static_cast<float>(i + 1);
    }
    source.SetParameter(u"b", 7, arValues, 2);  // 128 bytes: on the heap
    source.SetParameter(u"a", 1, arValues, 1);
    S3DScene::LocalShader copy;
    copy.SetParameter(u"old", 1, arValues, 1);
    // Assignment replaces the whole table, so "old" disappears. The elements are duplicated, not
    // shared, which is why the changes made to the copy below must not reach the source.
    copy.GetParameters() = source.GetParameters();  // (the table's deep copy)
    ASSERT_EQ(copy.GetParameters().GetLength(), 2u);
    EXPECT_EQ(copy.FindParameter(u"old"), nullptr);
    S3DShaderParameter* pCopied = copy.FindParameter(u"b");
    ASSERT_NE(pCopied, nullptr);
    EXPECT_NE(pCopied, source.FindParameter(u"b"));
    EXPECT_EQ(pCopied->GetCount(), 2u);
    const float rChanged = -1.0f;
    copy.SetParameter(u"b", 1, &rChanged, 1);
    copy.SetParameter(u"a", 1, &rChanged, 1);
    EXPECT_EQ(source.FindParameter(u"b")->GetType(), 7u);
    // Index 31 is the last float of the two 16-float elements, so this covers the full length of
    // the heap data.
    EXPECT_EQ(static_cast<const float*>(source.FindParameter(u"b")->GetData())[31], 32.0f);
    EXPECT_EQ(*static_cast<const float*>(source.FindParameter(u"a")->GetData()), 1.0f);
    // removing the leading elements
    copy.GetParameters().RemoveLeading(1);
    // "b" was set first, but the table is sorted, so the leading element removed is "a".
    ASSERT_EQ(copy.GetParameters().GetLength(), 1u);
    EXPECT_NE(copy.FindParameter(u"b"), nullptr);
    // Asking for more than the one element left empties the table.
    copy.GetParameters().RemoveLeading(5);
    EXPECT_EQ(copy.GetParameters().GetLength(), 0u);
}

TEST(S3DSceneLocalShader, HandOverInNameOrder) {
    S3DScene::LocalShader shader;
    // The values are paired with names out of order, so the log shows both that the names are
    // sorted and that each value stayed with its name. Sorting goes by character code, which puts
    // "B" (0x42) before "a" (0x61).
    const uint32_t anValues[] = {3, 1, 2, 4};
    shader.SetParameter(u"c", 0, &anValues[0], 1);
    shader.SetParameter(u"a", 0, &anValues[1], 1);
    shader.SetParameter(u"b", 0, &anValues[2], 1);
    shader.SetParameter(u"B", 0, &anValues[3], 1);
    S3DTest::RecordingContext rc;
    rc.m_bLogState = true;
    shader.ApplyParameters(&rc);
    EXPECT_EQ(rc.m_log,
              (std::vector<std::string>{
                  "SetShaderParameter B 0 1 00000004", "SetShaderParameter a 0 1 00000001",
                  "SetShaderParameter b 0 1 00000002", "SetShaderParameter c 0 1 00000003"}));
}
