// The model item: the draw sequence against the recording context (layers,
// mesh runs under a material mask, shading switches, shader and offset
// border), the collision source and its prebuilt buffer, the group word,
// resources and the object record.
#include "common/scene/s3d_scene_model_item.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/graphics/s3d/s3d_material.h"
#include "common/graphics/s3d/s3d_recording_context.h"
#include "common/graphics/s3d/s3d_render_buffer.h"
#include "common/graphics/s3d/s3d_vertex_buffer.h"
#include "common/scene/model/s3d_model_buffer.h"
#include "common/scene/s3d_resource_collector.h"
#include "common/scene/s3d_scene_classes.h"
#include "common/system/s_test_memory_file.h"
#include "s3d_scene_test_support.h"

using namespace MirelGL;
using namespace scene_test;
using S3DTest::RecordingContext;

namespace {

// Meshes described by material flags (0: no material; a mesh in m_broken
// cannot be described); logs RenderBufferTo into the shared log.
class ModelItemTestBuffer : public S3DVertexBuffer {
public:
    // The log is borrowed and has to outlive the buffer. Each flag word becomes one mesh, so the
    // vector's length is the mesh count; a zero word leaves a null material pointer in place,
    // keeping the later indices aligned.
    ModelItemTestBuffer(std::vector<std::string>* pLog, std::vector<uint64_t> materialFlags)
        : m_pLog(pLog) {
        for (uint64_t f : materialFlags) {
            S3DSurfaceAttribute attribute;
            attribute.nFlags = f;
            // Materials live on the heap, so the raw pointers handed out by GetMeshInfoAt stay
            // valid as long as the buffer does.
            m_materials.push_back(f != 0 ? std::make_unique<S3DMaterial>(attribute) : nullptr);
        }
    }
    uint32_t GetMeshCount() override { return static_cast<uint32_t>(m_materials.size()); }
    // Fails with 1 for an index past the end or one listed in m_broken, and then leaves *pInfo as
    // it was. A mesh without a material still succeeds, with a null pMaterial, so the two cases
    // can be told apart.
    int GetMeshInfoAt(S3DMeshInfo* pInfo, uint32_t nMesh, uint32_t) override {
        if (nMesh >= m_materials.size() || m_broken.count(nMesh) != 0) {
            return 1;
        }
        *pInfo = S3DMeshInfo();
        pInfo->pMaterial = m_materials[nMesh].get();
        return 0;
    }
    // Logs before answering, so the call shows up even when the answer is false. std::to_string
    // prints six decimals: 0.5 is logged as "0.500000".
    bool IsInView(S3DRenderContextInterface*, float rScale, float rMargin) override {
        m_pLog->push_back("IsInView " + std::to_string(rScale) + " " + std::to_string(rMargin));
        return m_inView;
    }
    // The range is logged exactly as received, the end as a signed number so that -1 stays
    // readable, and the flags in hexadecimal. The tests compare whole lines, so a change of this
    // format breaks their expected strings.
    int RenderBufferTo(S3DRenderBufferInterface*, uint64_t nFlags, uint32_t nFirst, int32_t nEnd,
                       uint32_t, const float*, const S3DColorTransform*) override {
        char line[96];
        std::snprintf(line, sizeof(line), "RenderBufferTo %u %d %llx", nFirst, nEnd,
                      static_cast<unsigned long long>(nFlags));
        m_pLog->push_back(line);
        return 0;
    }

    // Indices for which GetMeshInfoAt fails; they still count in GetMeshCount.
    std::set<uint32_t> m_broken;
    bool m_inView = true;

private:
    std::vector<std::string>* m_pLog;
    std::vector<std::unique_ptr<S3DMaterial>> m_materials;
};

// A buffer with one triangle, drawn for real.
void ModelItemAddTriangle(S3DVertexBuffer& buffer) {
    const S3DFloatVector4 positions[3] = {{0, 0, 0, 1}, {1, 0, 0, 1}, {0, 1, 0, 1}};
    const uint32_t indices[3] = {0, 1, 2};
    // A fatal assertion leaves only this helper, not the test that called it, so after a failure
    // the caller goes on with an empty buffer.
    ASSERT_EQ(buffer.AddIndexedTriangleList(nullptr, 0, 1, 3, positions, nullptr, nullptr, nullptr,
                                            indices),
              0);
}

// Keeps the address and the first number of each report in call order and drops the last argument.
// Addresses are stored as void*, so a comparison must first cast to the same base the callback
// takes.
class ModelItemCollector : public S3DResourceCollector {
public:
    std::vector<std::pair<void*, intptr_t>> images;
    std::vector<std::pair<void*, intptr_t>> objects;
    void CollectImage(MGLImageObject* p, intptr_t n, intptr_t) override {
        images.emplace_back(p, n);
    }
    void CollectObject(SSystem::SObject* p, intptr_t n, intptr_t) override {
        objects.emplace_back(p, n);
    }
};

}  // namespace

TEST(S3DSceneModelItem, ClassRecordAndDefaults) {
    s3dLinkSceneClasses();
    VSLObject* pObject = MGLObject::CreateObject(u"MirelGL::S3DScene::ModelItem");
    auto* pItem = vslDynamicCast<S3DScene::ModelItem>(pObject);
    ASSERT_NE(pItem, nullptr);
    EXPECT_STREQ(pItem->GetClassName(), "MirelGL::S3DScene::ModelItem");
    EXPECT_TRUE(pItem->IsKindOf(&S3DScene::Item::m_RuntimeClass));
    EXPECT_TRUE(pItem->IsKindOf(&MGLObject::m_RuntimeClass));
    EXPECT_TRUE(pItem->IsKindOf(&S3DScene::LocalShader::m_RuntimeClass));
    // The item has both LocalShader and Item as bases, and their subobjects may sit at different
    // addresses. The cast has to return the address of the base asked for, not simply the item's
    // own.
    EXPECT_EQ(pItem->DynamicCast(&S3DScene::LocalShader::m_RuntimeClass),
              static_cast<void*>(static_cast<S3DScene::LocalShader*>(pItem)));
    EXPECT_EQ(pItem->DynamicCast(&S3DScene::Item::m_RuntimeClass),
              static_cast<void*>(static_cast<S3DScene::Item*>(pItem)));
    EXPECT_EQ(pItem->m_drawLayer, 9);
    EXPECT_EQ(pItem->m_flags, 1u);
    EXPECT_EQ(pItem->m_endMesh, -1);
    EXPECT_EQ(pItem->m_collisionGroups, 3u);
    // default groups 3: bits 21 and 22, beside the draw layer's bit
    EXPECT_EQ(pItem->GetCollisionGroupWord(), (uint64_t(3) << 21) | (1u << 9));
    pItem->m_drawLayerMask = 0xFFFFFFFFu;
    pItem->m_collisionGroups = 0x80000001u;
    // The layer mask is cut to its low 21 bits, which already include bit 9 of the draw layer. The
    // groups start right above: bits 0 and 31 of 0x80000001 land on bits 21 and 52, so the word
    // needs 64 bits.
    EXPECT_EQ(pItem->GetCollisionGroupWord(), 0x1FFFFFu | (uint64_t(0x80000001u) << 21));
    delete static_cast<MGLObject*>(pItem);
}

// Each of the first three cases breaks one condition for drawing: a buffer, a matching layer, a
// buffer in view. The listener's OnRender has to be the last log entry in all four, drawn or not.
TEST(S3DSceneModelItem, NoBufferOrOtherLayerOnlyCallsTheListener) {
    std::vector<std::string> log;
    ModelItemTestBuffer buffer(&log, {1});
    LoggingListener listener(&log, "item");
    S3DScene scene;
    struct Case {
        const char* name;
        bool bBuffer;
        int32_t nRendererLayer;
        bool bInView;
        bool bDraws;
    };
    const Case cases[] = {
        {"no buffer", false, 9, true, false},
        {"extra layer", true, 10, true, false},
        {"out of view", true, 9, false, false},
        {"own layer", true, 9, true, true},
    };
    for (const Case& k : cases) {
        log.clear();
        S3DScene::ModelItem item;
        item.m_listener = &listener;
        item.SetVertexBuffer(&buffer);
        // The buffer is set first and then replaced by the case's value, so the null case checks
        // that bit 0 of m_flags is cleared by the setter.
        item.SetVertexBuffer(k.bBuffer ? &buffer : nullptr);
        EXPECT_EQ(item.m_flags & 1u, k.bBuffer ? 1u : 0u) << k.name;
        buffer.m_inView = k.bInView;
        // Render is called directly, without a walk over the layers, so the current layer is set
        // by hand. The item keeps its default layer 9, which makes 10 the mismatch.
        scene.m_currentLayer = k.nRendererLayer;
        RecordingContext rc;
        item.Render(&scene, &rc, 5, 0);
        // The expected line holds the default range, first mesh 0 and end -1, and the pass flags 5
        // passed to Render.
        const bool bDrew = std::find(log.begin(), log.end(), "RenderBufferTo 0 -1 5") != log.end();
        EXPECT_EQ(bDrew, k.bDraws) << k.name;
        // Fatal, because back() on an empty vector is undefined.
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), "item OnRender 5 0") << k.name;
    }
}

// A run is a half-open range of neighbouring meshes whose flags share a bit with the mask. For
// mask 0x4, meshes 1 and 2 (0x4, 0x6) give "1 3"; mesh 3 has no material and ends the run; mesh 4
// gives "4 5".
TEST(S3DSceneModelItem, MeshRunsUnderAMaterialMask) {
    struct Case {
        const char* name;
        uint64_t mask;
        uint32_t first;
        int32_t end;
        std::set<uint32_t> broken;
        std::vector<std::string> draws;
    };
    // meshes 1, 2 and 4 carry flag 0x4; mesh 3 has no material
    const std::vector<uint64_t> flags = {0x1, 0x4, 0x6, 0, 0x4, 0x10};
    // A zero mask forwards the stored range untouched, even 4 to 2. With a mask, an end of -1 or
    // one below the first mesh stands for the mesh count: first 2 and end 1 still reach mesh 4. A
    // run that is open at the last mesh is closed at the count, as in "5 6".
    const Case cases[] = {
        {"mask 0: one call with the range as stored", 0, 0, -1, {}, {"RenderBufferTo 0 -1 3"}},
        {"mask 0 keeps an odd end", 0, 4, 2, {}, {"RenderBufferTo 4 2 3"}},
        {"runs", 0x4, 0, -1, {}, {"RenderBufferTo 1 3 3", "RenderBufferTo 4 5 3"}},
        {"end at the count", 0x4, 0, 6, {}, {"RenderBufferTo 1 3 3", "RenderBufferTo 4 5 3"}},
        {"end below the first", 0x4, 2, 1, {}, {"RenderBufferTo 2 3 3", "RenderBufferTo 4 5 3"}},
        {"end inside", 0x4, 0, 4, {}, {"RenderBufferTo 1 3 3"}},
        {"first at the count", 0x4, 6, -1, {}, {}},
        {"undescribed mesh ends a run",
         0x4,
         0,
         -1,
         {2},
         {"RenderBufferTo 1 2 3", "RenderBufferTo 4 5 3"}},
        {"run at the end", 0x10, 0, -1, {}, {"RenderBufferTo 5 6 3"}},
        {"nothing kept", 0x100, 0, -1, {}, {}},
    };
    for (const Case& k : cases) {
        std::vector<std::string> log;
        ModelItemTestBuffer buffer(&log, flags);
        buffer.m_broken = k.broken;
        S3DScene::ModelItem item;
        item.SetVertexBuffer(&buffer);
        item.m_materialMask = k.mask;
        item.m_firstMesh = k.first;
        item.m_endMesh = k.end;
        S3DScene scene;
        scene.m_currentLayer = 9;
        RecordingContext rc;
        // Switched on before the draw because the push and pop counts below are read from the
        // context's log.
        rc.m_bLogState = true;
        item.Render(&scene, &rc, 3, 0);
        std::vector<std::string> draws;
        for (const std::string& line : log) {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. It drops the IsInView lines from the comparison.
            if (line.rfind("RenderBufferTo", 0) == 0) {
                draws.push_back(line);
            }
        }
        EXPECT_EQ(draws, k.draws) << k.name;
        // the context is restored however much was drawn
        const auto pushes = std::count(rc.m_log.begin(), rc.m_log.end(), "PushTransformation");
        const auto pops = std::count(rc.m_log.begin(), rc.m_log.end(), "PopTransformation");
        // Exactly one pair is expected per Render, also for two runs and for the cases where the
        // mask keeps no mesh at all.
        EXPECT_EQ(pushes, 1) << k.name;
        EXPECT_EQ(pops, 1) << k.name;
    }
}

// Shows how the two pass words and the item's forced flags are packed into the single 64-bit flag
// word that the buffer receives.
TEST(S3DSceneModelItem, PassWordsAndForcedFlags) {
    std::vector<std::string> log;
    ModelItemTestBuffer buffer(&log, {1});
    S3DScene::ModelItem item;
    item.SetVertexBuffer(&buffer);
    item.m_forcedShadingFlags = 0x100;
    item.m_firstMesh = 0;
    item.m_endMesh = 1;
    S3DScene scene;
    scene.m_currentLayer = 9;
    RecordingContext rc;
    item.Render(&scene, &rc, 0x10, 0x2);
    // Two entries and no more: the view test runs once, and before the draw.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "IsInView 0.500000 1.000000");
    // The first word and the forced flags combine in the low half, 0x10 | 0x100 = 0x110, and the
    // second word goes to the high half, 0x2 << 32. Together that is 0x200000110.
    EXPECT_EQ(log[1], "RenderBufferTo 0 1 200000110");
}

// The low bits of the override are switches and the upper 16 bits veto the switch 16 places below.
// The four flags named here are rewritten from the result, so a switch that is off clears its
// flag, while other flags such as 0x1 or 0x4 pass through.
TEST(S3DSceneModelItem, ShadingSwitches) {
    constexpr uint64_t kToon = 0x8;
    constexpr uint64_t kBorder = 0x80000;
    // The shift is done in 64 bits, since bits 36 and 37 do not fit a 32-bit integer.
    constexpr uint64_t kEmissive = uint64_t(1) << 36;
    constexpr uint64_t kNoBorder = uint64_t(1) << 37;
    struct Case {
        uint32_t override;
        uint64_t before;
        uint64_t after;
    };
    // Switch bits 0, 1, 2 and 4 lead to the flags in the order declared above; bit 3 changes none.
    // In the last row 0xFFFF vetoes all the switches, so the toon flag set before is cleared
    // although its switch bit is 1.
    const Case cases[] = {
        {0x00010001, 0, 0},
        {0x00000001, 0, kToon},
        {0x00000000, kToon | 0x1, 0x1},
        {0x00000002, 0x4, 0x4 | kBorder},
        {0x00000004, kNoBorder, kEmissive},
        {0x00000010, kBorder, kNoBorder},
        {0x00000008, 0x2, 0x2},
        {0x0000001F, 0, kToon | kBorder | kEmissive | kNoBorder},
        {0xFFFF001F, kToon, 0},
    };
    for (const Case& k : cases) {
        S3DScene::ModelItem item;
        item.m_info.m_shadingOverride = k.override;
        RecordingContext rc;
        // The starting flags go in before logging is turned on, so a SetShadingFlag line found
        // later can come only from PrepareRenderState.
        rc.SetShadingFlag(k.before);
        rc.m_bLogState = true;
        S3DScene::ModelItem::RenderState state;
        item.PrepareRenderState(&rc, state);
        EXPECT_EQ(state.m_oldShadingFlags, k.before) << std::hex << k.override;
        EXPECT_EQ(state.m_newShadingFlags, k.after) << std::hex << k.override;
        EXPECT_EQ(rc.GetShadingFlag(), k.after) << std::hex << k.override;
        // the flags are set only when they change
        const bool bSet = std::any_of(rc.m_log.begin(), rc.m_log.end(), [](const std::string& s) {
            return s.rfind("SetShadingFlag", 0) == 0;
        });
        EXPECT_EQ(bSet, k.before != k.after) << std::hex << k.override;
        // PrepareRenderState leaves its transformation pushed, and the caller has to pop it.
        rc.PopTransformation();
    }
}

// Checks the order of the state calls: the push, then the shader, then its parameters.
TEST(S3DSceneModelItem, ShaderParametersAndOffsetBorder) {
    NullShader shader;
    S3DScene::ModelItem item;
    item.SetCustomShader(&shader);
    const uint32_t one = 0x11;
    const uint32_t two = 0x22;
    // Set in reverse alphabetical order on purpose: the log below must list a_param first, so the
    // order follows the names and not the calls.
    item.SetParameter(u"b_param", 1, &two, 1);
    item.SetParameter(u"a_param", 0, &one, 1);
    item.m_offsetBorderEnabled = true;
    item.m_offsetBorderColor = 0x123456;
    item.m_offsetBorderCoefficient[0] = 0.5f;
    item.m_offsetBorderCoefficient[1] = 2.0f;
    RecordingContext rc;
    rc.m_bLogState = true;
    S3DScene::ModelItem::RenderState state;
    item.PrepareRenderState(&rc, state);
    // Fatal, since the next lines index the first four entries. More entries may follow them.
    ASSERT_GE(rc.m_log.size(), 4u);
    EXPECT_EQ(rc.m_log[0], "PushTransformation");
    EXPECT_EQ(rc.m_log[1].rfind("SetCustomShader", 0), 0u);
    // After the name come the second argument of SetParameter, the number of values and each value
    // as eight hexadecimal digits.
    EXPECT_EQ(rc.m_log[2], "SetShaderParameter a_param 0 1 00000011");
    EXPECT_EQ(rc.m_log[3], "SetShaderParameter b_param 1 1 00000022");
    EXPECT_EQ(rc.GetCustomShader(), static_cast<SSystem::SObject*>(&shader));
    rc.PopTransformation();
}

// The kind of the shape left in the target tells the two paths apart: a collider for a prebuilt
// collision, a mesh when the source draws itself.
TEST(S3DSceneModelItem, CollisionSourceAndPrebuiltBuffer) {
    S3DVertexBuffer source;
    ModelItemAddTriangle(source);
    std::vector<std::string> log;
    LoggingListener listener(&log, "item");
    S3DScene scene;
    {
        // prebuilt: one nested collider in the target
        S3DScene::ModelItem item;
        item.m_listener = &listener;
        item.SetCollisionSource(&source, true);
        EXPECT_EQ(item.m_flags & 2u, 2u);
        EXPECT_TRUE(item.m_collisionBuilt);
        ASSERT_EQ(item.m_collision.GetShapes().size(), 1u);
        // The owner tag is the item's address as an integer, so a shape can be traced back to its
        // item.
        EXPECT_EQ(item.m_collision.m_ownerTag, reinterpret_cast<uintptr_t>(&item));
        EXPECT_EQ(item.m_collision.m_groups, item.GetCollisionGroupWord());
        S3DCollision target;
        target.m_groups = 0x1FFFFFu | (uint64_t(0xFF) << 21);
        // Changed after the build, so the check below shows that the groups are read when the
        // shape is rendered and not taken from the build.
        item.m_collisionGroups = 0x5;
        item.RenderCollisionShape(&scene, &target);
        ASSERT_EQ(target.GetShapes().size(), 1u);
        EXPECT_EQ(target.GetShapes()[0]->kind, S3DCollision::shapeCollider);
        // The group part goes from 0xFF to the item's 0x5. The low 21 layer bits stay full,
        // although the item's own word has only bit 9 there.
        EXPECT_EQ(target.m_groups, 0x1FFFFFu | (uint64_t(0x5) << 21));
        // the source draws itself once the build is dropped
        item.SetCollisionSource(nullptr, true);
        EXPECT_EQ(item.m_flags & 2u, 0u);
        S3DCollision none;
        item.RenderCollisionShape(&scene, &none);
        EXPECT_TRUE(none.GetShapes().empty());
    }
    {
        // not built: the source's meshes go into the target
        S3DScene::ModelItem item;
        item.SetCollisionSource(&source, false);
        EXPECT_FALSE(item.m_collisionBuilt);
        EXPECT_TRUE(item.m_collision.GetShapes().empty());
        S3DCollision target;
        item.RenderCollisionShape(&scene, &target);
        ASSERT_EQ(target.GetShapes().size(), 1u);
        EXPECT_EQ(target.GetShapes()[0]->kind, S3DCollision::shapeMesh);
        // BuildCollision without a source only clears the built state
        item.m_collisionBuilt = true;
        item.m_pCollisionSource = nullptr;
        item.BuildCollision();
        EXPECT_FALSE(item.m_collisionBuilt);
    }
    EXPECT_TRUE(log.empty());
}

TEST(S3DSceneModelItem, EnumerateResources) {
    ModelItemCollector collector;
    S3DScene::ModelItem item;
    item.EnumerateResources(&collector, 0);
    EXPECT_TRUE(collector.objects.empty());
    S3DVertexBuffer plain;
    item.SetVertexBuffer(&plain);
    item.EnumerateResources(&collector, 0);
    ASSERT_EQ(collector.objects.size(), 1u);
    // The casts name the path through the bases, because the collector saw an SObject pointer and
    // void* compares plain addresses.
    EXPECT_EQ(collector.objects[0].first, static_cast<void*>(static_cast<SSystem::SObject*>(
                                              static_cast<S3DRenderBufferInterface*>(&plain))));
    EXPECT_EQ(collector.objects[0].second, 0);
    // Emptied between the steps, so the next report is at index 0 again.
    collector.objects.clear();
    S3DModelBuffer model;
    item.SetVertexBuffer(&model);
    item.EnumerateResources(&collector, 0);
    ASSERT_EQ(collector.objects.size(), 1u);
    // For a model buffer the render buffer inside it is reported, not the model buffer itself, and
    // the number is 10 instead of 0.
    EXPECT_EQ(collector.objects[0].first,
              static_cast<void*>(static_cast<SSystem::SObject*>(
                  static_cast<S3DRenderBufferInterface*>(model.GetRenderBuffer()))));
    EXPECT_EQ(collector.objects[0].second, 10);
    EXPECT_TRUE(collector.images.empty());
}

// Buffers are stored as names through the mapper that is in scope, and looked up again by name on
// loading. The same bytes are therefore read under several mapper states below.
TEST(S3DSceneModelItem, SaveAndLoad) {
    S3DVertexBuffer buffer;
    S3DVertexBuffer source;
    S3DScene::Item stranger;
    TableMapper mapper;
    mapper.Name(u"buffer", static_cast<S3DRenderBufferInterface*>(&buffer));
    mapper.Name(u"source", static_cast<S3DRenderBufferInterface*>(&source));
    S3DScene::ModelItem item;
    item.SetVertexBuffer(&buffer);
    item.SetCollisionSource(&source, false);
    item.m_drawLayer = 12;
    s_test::MemoryFile file;
    {
        MapperScope scope(&mapper);
        ASSERT_EQ(item.Save(&file), 0);
    }
    // The base's body takes 120 bytes. Each name adds 4 bytes and its six characters at two bytes
    // each, so the total is 120 + 16 + 16 = 152.
    EXPECT_EQ(file.m_bytes.size(), 120u + (4 + 12) + (4 + 12));
    {
        MapperScope scope(&mapper);
        file.m_nPos = 0;
        S3DScene::ModelItem loaded;
        ASSERT_EQ(loaded.Load(&file), 0);
        EXPECT_EQ(loaded.m_pVertexBuffer, static_cast<S3DVertexBufferInterface*>(&buffer));
        EXPECT_EQ(loaded.m_pCollisionSource, static_cast<S3DVertexBufferInterface*>(&source));
        EXPECT_EQ(loaded.m_drawLayer, 12);
        // Bit 0 for the vertex buffer and bit 1 for the collision source.
        EXPECT_EQ(loaded.m_flags, 3u);
        EXPECT_FALSE(loaded.m_collisionBuilt);
        // a name of another class, or no name known: null
        mapper.m_objects[u"buffer"] = &stranger;
        mapper.m_objects.erase(u"source");
        file.m_nPos = 0;
        S3DScene::ModelItem other;
        ASSERT_EQ(other.Load(&file), 0);
        EXPECT_EQ(other.m_pVertexBuffer, nullptr);
        EXPECT_EQ(other.m_pCollisionSource, nullptr);
        // a cut stream is an error
        s_test::MemoryFile cut;
        // Dropping 3 of the 152 bytes ends the stream inside the characters of the second name,
        // after the base's body and the first name are complete.
        cut.m_bytes.assign(file.m_bytes.begin(), file.m_bytes.end() - 3);
        S3DScene::ModelItem partial;
        EXPECT_NE(partial.Load(&cut), 0);
    }
    // no mapper: 1, after the base's body
    s_test::MemoryFile bare;
    EXPECT_EQ(item.Save(&bare), 1);
    EXPECT_EQ(bare.m_bytes.size(), 120u);
    bare.m_nPos = 0;
    S3DScene::ModelItem unmapped;
    EXPECT_EQ(unmapped.Load(&bare), 1);
    // The base's body was read before the missing mapper was reported, so the draw layer is loaded
    // although Load returned 1.
    EXPECT_EQ(unmapped.m_drawLayer, 12);
}
