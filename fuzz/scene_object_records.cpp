// The saved bodies of the scene classes, over arbitrary bytes, under a saving
// mapper whose names denote objects of the right and of the wrong classes
// (the space being read and the space above it among them). The first byte
// picks one of the registered scene classes, the next eight the objects of
// the names "n0" to "n7"; the rest is the body. A body that loads is saved,
// loaded into a fresh object and saved again: the two saves must be the
// same bytes. A space that loads is updated and drawn on every layer; a
// timer that loads is advanced and finished on a space; an item that loads
// (a light, camera, model or billboard item among them) is drawn in a frame of a scene
// of its own, and a model item also builds and renders its collision.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/graphics/opengl/mgl_opengl_shader_program.h"
#include "common/scene/model/s3d_dynamic_model_item.h"
#include "common/scene/model/s3d_model_buffer.h"
#include "common/scene/model/s3d_model_library.h"
#include "common/scene/pose/s3d_model_pose.h"
#include "common/graphics/s3d/s3d_recording_context.h"
#include "common/graphics/s3d/s3d_vertex_buffer.h"
#include "common/scene/s3d_scene_classes.h"
#include "common/scene/s3d_scene_animation.h"
#include "common/scene/s3d_scene_billboard_item.h"
#include "common/scene/s3d_scene_item.h"
#include "common/scene/s3d_scene_light.h"
#include "common/scene/s3d_scene_model_item.h"
#include "common/scene/s3d_scene_space.h"
#include "common/scene/s3d_null_shader.h"
#include "s_test_memory_file.h"

namespace {

using namespace MirelGL;

// A timer that never finishes and is not owned by the space.
class SceneFuzzTimer : public S3DScene::Timer {
public:
    SceneFuzzTimer() { m_autoDelete = false; }
    bool Advance(S3DScene::UpdateContext*, S3DScene::Space*, uint32_t) override { return false; }
    bool Finish(S3DScene::UpdateContext*, S3DScene::Space*) override { return false; }
};

// The objects the names can denote.
struct SceneFuzzPool {
    S3DScene::Space parent;  // the space above the one read
    S3DScene::Space spaceA;
    S3DScene::Space spaceB;
    S3DScene::Item itemA;
    S3DScene::Item itemB;
    SceneFuzzTimer timer;
    scene_test::NullShader shader;
    MGLObject plain;
    S3DVertexBuffer buffer;  // one triangle, for the model item's names

    SceneFuzzPool() {
        const S3DFloatVector4 positions[3] = {{0, 0, 5, 1}, {1, 0, 5, 1}, {0, 1, 5, 1}};
        const uint32_t indices[3] = {0, 1, 2};
        buffer.AddIndexedTriangleList(nullptr, 0, 1, 3, positions, nullptr, nullptr, nullptr,
                                      indices);
    }
};

class SceneFuzzMapper : public MGLObjectSavingMapper {
public:
    SSystem::SObject* m_apNamed[8] = {};
    SSystem::SObject* m_pSelf = nullptr;  // the object being read
    // the choices: the pool's objects, the object being read, none
    SSystem::SObject* Choice(SceneFuzzPool& pool, uint8_t b) {
        switch (b % 10) {
            case 0:
                return static_cast<MGLObject*>(&pool.parent);
            case 1:
                return static_cast<MGLObject*>(&pool.spaceA);
            case 2:
                return static_cast<MGLObject*>(&pool.spaceB);
            case 3:
                return &pool.itemA;
            case 4:
                return &pool.itemB;
            case 5:
                return &pool.timer;
            case 6:
                return &pool.shader;
            case 7:
                return &pool.plain;
            case 8:
                return nullptr;  // the object being read, set per load
            default:
                return static_cast<S3DRenderBufferInterface*>(&pool.buffer);
        }
    }
    SSystem::SString GetObjectName(SSystem::SObject* p) override {
        for (int i = 0; i < 8; ++i) {
            if (m_apNamed[i] != nullptr && m_apNamed[i] == p) {
                return SSystem::SString(std::u16string(u"n" + std::u16string(1, u'0' + i)).c_str());
            }
        }
        return SSystem::SString();
    }
    VSLObject* GetObjectByName(const SSystem::SString& str) override {
        const char16_t* p = str.GetText();
        if (p[0] == u'n' && p[1] >= u'0' && p[1] <= u'7' && p[2] == 0) {
            return m_apNamed[p[1] - u'0'];
        }
        if (str == u"self") {
            return m_pSelf;
        }
        return nullptr;
    }
};

// One object of the picked registered class (made by its creator), placed
// under the pool's parent when it is a space.
MGLObject* SceneFuzzMake(uint8_t nClass, SceneFuzzPool& pool) {
    uint32_t nCount = 0;
    const VSLRuntimeClass* const* ppClasses = s3dLinkSceneClasses(&nCount);
    const VSLRuntimeClass* pClass = ppClasses[nClass % nCount];
    if (pClass->m_pfnCreateObject == nullptr) {
        return nullptr;
    }
    MGLObject* pObject = vslDynamicCastOrDelete<MGLObject>(pClass->m_pfnCreateObject());
    if (auto* pSpace = vslDynamicCast<S3DScene::Space>(static_cast<VSLObject*>(pObject))) {
        pool.parent.AddSpace(pSpace);
    }
    return pObject;
}

std::vector<uint8_t> SceneFuzzSaved(MGLObject* pObject, bool& bSaved) {
    s_test::MemoryFile file;
    bSaved = pObject->Save(&file) == 0;
    return file.m_bytes;
}

}  // namespace

// A first byte of 0xA5: the rest is the saved form of a pose animator
// (with its chain of next animators), read against a library that knows
// the pose "walk"; one that loads is saved, read again and compared, then
// advanced and applied in an item's list until the chain has run out.
void SceneFuzzAnimator(const uint8_t* data, size_t size) {
    S3DModelPoseLibrary library;
    auto* pPose = new S3DModelPose();
    library.AddPose(u"walk", pPose);
    s_test::MemoryFile body(std::vector<uint8_t>(data, data + size));
    auto* pAnimator = new S3DModelPoseAnimator();
    if (pAnimator->Load(&library, &body) != 0) {
        delete pAnimator;
        return;
    }
    s_test::MemoryFile first;
    if (pAnimator->Save(&first) != 0) {
        std::abort();
    }
    first.m_nPos = 0;
    S3DModelPoseAnimator again;
    if (again.Load(&library, &first) != 0 || first.m_nPos != first.m_bytes.size()) {
        std::abort();
    }
    s_test::MemoryFile second;
    again.Save(&second);
    if (second.m_bytes != first.m_bytes) {
        std::abort();
    }
    S3DModelBuffer model;
    S3DDynamicModelItem item;
    item.AddAnimator(pAnimator->Clone());
    item.AddAnimator(pAnimator);
    for (uint32_t nMs : {0u, 16u, 1000u, 0xFFFFFFFFu, 16u}) {
        item.AdvanceAnimators(nullptr, nMs);
        item.ApplyAnimators(&model);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    s3dLinkSceneClasses();
    if (size >= 1 && data[0] == 0xA5) {
        SceneFuzzAnimator(data + 1, size - 1);
        return 0;
    }
    if (size < 9) {
        return 0;
    }
    SceneFuzzPool pool;
    SceneFuzzMapper mapper;
    MGLObjectSavingMapper* pPrevious = MGLObjectSavingMapper::SetCurrent(&mapper);
    const uint8_t nClass = data[0];
    std::vector<size_t> selfNames;
    for (int i = 0; i < 8; ++i) {
        mapper.m_apNamed[i] = mapper.Choice(pool, data[1 + i]);
        if (data[1 + i] % 10 == 8) {
            selfNames.push_back(static_cast<size_t>(i));
        }
    }
    auto name = [&](MGLObject* pSelf) {
        mapper.m_pSelf = pSelf;
        for (size_t i : selfNames) {
            mapper.m_apNamed[i] = pSelf;
        }
    };

    MGLObject* pFirst = SceneFuzzMake(nClass, pool);
    if (pFirst == nullptr) {
        MGLObjectSavingMapper::SetCurrent(pPrevious);
        return 0;
    }
    name(pFirst);
    s_test::MemoryFile body(std::vector<uint8_t>(data + 9, data + size));
    MGLObject* pSecond = nullptr;
    if (pFirst->Load(&body) == 0) {
        if (body.m_nPos > size) {
            std::abort();
        }
        bool bSaved = false;
        const std::vector<uint8_t> first = SceneFuzzSaved(pFirst, bSaved);
        if (bSaved) {
            pSecond = SceneFuzzMake(nClass, pool);
            if (pSecond == nullptr) {
                std::abort();
            }
            name(pSecond);
            s_test::MemoryFile again(first);
            if (pSecond->Load(&again) != 0 || again.m_nPos != first.size()) {
                std::abort();
            }
            bool bSavedAgain = false;
            const std::vector<uint8_t> second = SceneFuzzSaved(pSecond, bSavedAgain);
            if (!bSavedAgain || second != first) {
                std::abort();
            }
        }
        if (auto* pSpace = vslDynamicCast<S3DScene::Space>(static_cast<VSLObject*>(pFirst))) {
            S3DTest::RecordingContext context;
            S3DScene scene;
            pSpace->Update(nullptr, 16);
            for (int32_t nLayer = 0; nLayer < s3dDrawLayerCount; ++nLayer) {
                pSpace->Render(&scene, &context, 0, nLayer, 0, 0);
                pSpace->RenderCollision(&scene, &context, nLayer);
                pSpace->OnLayerPass(&scene, nLayer);
                context.Clear();
            }
            S3DMatrix m;
            S3DVector p;
            pSpace->GetWorldTransform(m, p);
        }
        if (auto* pTimer = vslDynamicCast<S3DScene::Timer>(static_cast<VSLObject*>(pFirst))) {
            for (uint32_t nMs : {0u, 16u, 1000u, 0xFFFFFFFFu}) {
                pTimer->Advance(nullptr, &pool.spaceA, nMs);
            }
            pTimer->Finish(nullptr, &pool.spaceA);
        }
        if (auto* pItem = vslDynamicCast<S3DScene::Item>(static_cast<VSLObject*>(pFirst))) {
            S3DTest::RecordingContext context;
            S3DScene scene;
            scene.GetRootSpace()->AddItem(pItem);
            auto* pCamera = vslDynamicCast<S3DScene::Camera>(static_cast<VSLObject*>(pItem));
            scene.m_camera = pCamera;
            scene.RenderFrame(&context, true, 0, 0);
            if (auto* pModel =
                    vslDynamicCast<S3DScene::ModelItem>(static_cast<VSLObject*>(pItem))) {
                pModel->m_materialMask = 1;
                pModel->Render(&scene, &context, 0, 0);
                pModel->BuildCollision();
                S3DCollision collision;
                pModel->RenderCollisionShape(&scene, &collision);
            }
            if (auto* pBoard =
                    vslDynamicCast<S3DScene::BillboardItem>(static_cast<VSLObject*>(pItem))) {
                pBoard->Render(&scene, &context, 0, 0);
            }
            if (pCamera != nullptr) {
                S3DMatrix m;
                S3DVector t;
                S3DScene::Camera::ComputeViewMatrix(m, t, pCamera);
                S3DScene::Camera::ComputeCurrentViewMatrix(m, t, pCamera);
            }
            scene.GetRootSpace()->RemoveAllItems();
        }
    }
    // The spaces read leave the parent's list before they go; the pool's
    // references to them empty as they are destroyed.
    pool.parent.RemoveAllSpaces();
    delete pSecond;
    delete pFirst;
    MGLObjectSavingMapper::SetCurrent(pPrevious);
    return 0;
}
