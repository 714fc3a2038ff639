// The saved bodies of the scene classes, over arbitrary bytes, under a saving
// mapper whose names denote objects of the right and of the wrong classes
// (the space being read and the space above it among them). The first byte
// picks one of the registered scene classes, the next eight the objects of
// the names "n0" to "n7"; the rest is the body. A body that loads is saved,
// loaded into a fresh object and saved again: the two saves must be the
// same bytes. A space that loads is updated and drawn on every layer, then
// runs a while with a timer of its own that ends (and that it releases); a
// timer that loads is handed to a space that owns it and runs until its
// timers end, beside timers that end after a few steps and release an
// item, a space inside (with the copy read again, which animates that
// item) and themselves while the space runs; an item that loads
// (a light, camera, model or billboard item among them) is drawn in a frame of a scene
// of its own, runs a while in it (with a timer of the scene that ends) and
// is drawn again, and a model item also builds and renders its collision.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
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

// The pool's timer, which no space owns: it ends once two seconds of
// advances have passed (whichever spaces advanced it), and stays ended.
class SceneFuzzTimer : public S3DScene::Timer {
public:
    SceneFuzzTimer() { m_autoDelete = false; }
    bool Advance(S3DScene::UpdateContext*, S3DScene::Space*, uint32_t nElapsedMs) override {
        m_nElapsed += nElapsedMs;
        return m_nElapsed >= 2000;
    }
    bool Finish(S3DScene::UpdateContext*, S3DScene::Space*) override { return false; }

private:
    uint64_t m_nElapsed = 0;
};

// A timer owned by the space that runs it: it ends at its last advance (or
// when finished), doing what it was given to do once, at its end.
class SceneFuzzEndingTimer : public S3DScene::Timer {
public:
    SceneFuzzEndingTimer(uint32_t nAdvances, std::function<void()> onEnd)
        : m_nLeft(nAdvances), m_onEnd(std::move(onEnd)) {}
    bool Advance(S3DScene::UpdateContext*, S3DScene::Space*, uint32_t) override {
        if (m_nLeft > 1) {
            --m_nLeft;
            return false;
        }
        End();
        return true;
    }
    bool Finish(S3DScene::UpdateContext*, S3DScene::Space*) override {
        End();
        return true;
    }

private:
    void End() {
        if (m_onEnd) {
            std::function<void()> onEnd = std::move(m_onEnd);
            m_onEnd = nullptr;
            onEnd();
        }
    }
    uint32_t m_nLeft;
    std::function<void()> m_onEnd;
};

// Counts the updates whose spaces ran timers.
class SceneFuzzUpdateContext : public S3DScene::UpdateContext {
public:
    void OnTimersAdvanced() override { ++m_nAdvanced; }
    uint64_t m_nAdvanced = 0;
};

// The elapsed times of a run: frames, longer pauses and the longest step.
constexpr uint32_t kSceneFuzzSteps[] = {0u,    16u,    16u, 33u,         250u,
                                        1000u, 65536u, 16u, 0xFFFFFFFFu, 16u};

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

// The loaded timer (and its copy read again, when there is one) under
// spaces that own them: the timer on the run's space, the copy on a space
// inside it, animating an item of that space. Three timers of the run end
// after a few advances each (counts from the bits): one releases the item,
// one the inner space (and with it the timers it still owns), one attaches
// another timer to the inner space while that space runs its timers. The
// run goes on through long steps until the timers have ended, then every
// timer left is finished; the spaces release what they still own.
void SceneFuzzRunTimers(S3DScene::Timer* pTimer, S3DScene::Timer* pCopy, uint32_t nBits) {
    SceneFuzzUpdateContext context;
    auto* pRun = new S3DScene::Space();
    S3DScene::Space* pInner = new S3DScene::Space();
    S3DScene::Item* pItem = new S3DScene::Item();
    pRun->AddSpace(pInner);
    pInner->AddItem(pItem);
    pTimer->m_autoDelete = true;
    pRun->AttachTimer(pTimer);
    if (pCopy != nullptr) {
        pCopy->m_autoDelete = true;
        if (auto* pAnimation = vslDynamicCast<S3DScene::Animation>(pCopy)) {
            pAnimation->SetTargetItem(pItem);
        }
        pInner->AttachTimer(pCopy);
    }
    auto releaseItem = [&pInner, &pItem] {
        if (pItem != nullptr) {
            if (pInner != nullptr) {
                pInner->RemoveAllItems();
            }
            delete pItem;
            pItem = nullptr;
        }
    };
    auto releaseInner = [&pRun, &pInner] {
        if (pInner != nullptr) {
            pRun->RemoveAllSpaces();
            delete pInner;
            pInner = nullptr;
        }
    };
    auto attachMore = [&pInner, nBits] {
        if (pInner != nullptr) {
            pInner->AttachTimer(new SceneFuzzEndingTimer((nBits >> 12 & 3) + 1, nullptr));
        }
    };
    pRun->AttachTimer(new SceneFuzzEndingTimer((nBits & 7) + 1, releaseItem));
    pRun->AttachTimer(new SceneFuzzEndingTimer((nBits >> 3 & 7) + 1, releaseInner));
    if (pInner != nullptr) {
        pInner->AttachTimer(new SceneFuzzEndingTimer((nBits >> 6 & 7) + 1, attachMore));
    }
    for (uint32_t nMs : kSceneFuzzSteps) {
        pRun->Update(&context, nMs);
    }
    pRun->FinishTimers(&context);
    if (pInner != nullptr) {
        pInner->FinishTimers(&context);
    }
    releaseItem();
    releaseInner();
    delete pRun;
}

// A loaded space runs a while with a timer of its own that ends after a
// few advances, then finishes its timers.
void SceneFuzzRunSpace(S3DScene::Space* pSpace, uint32_t nBits) {
    SceneFuzzUpdateContext context;
    pSpace->AttachTimer(new SceneFuzzEndingTimer((nBits & 7) + 1, nullptr));
    for (uint32_t nMs : kSceneFuzzSteps) {
        pSpace->Update(&context, nMs);
    }
    pSpace->FinishTimers(&context);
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
    // the counts of the runs' timers, from the names' bytes
    const uint32_t nBits = data[1] | uint32_t(data[2]) << 8;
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
            SceneFuzzRunSpace(pSpace, nBits);
        }
        if (auto* pTimer = vslDynamicCast<S3DScene::Timer>(static_cast<VSLObject*>(pFirst))) {
            // the spaces of the run own the timers from now on
            SceneFuzzRunTimers(
                pTimer, vslDynamicCast<S3DScene::Timer>(static_cast<VSLObject*>(pSecond)), nBits);
            pFirst = nullptr;
            pSecond = nullptr;
        }
        if (auto* pItem = vslDynamicCast<S3DScene::Item>(static_cast<VSLObject*>(pFirst))) {
            S3DTest::RecordingContext context;
            S3DScene scene;
            scene.GetRootSpace()->AddItem(pItem);
            auto* pCamera = vslDynamicCast<S3DScene::Camera>(static_cast<VSLObject*>(pItem));
            scene.m_camera = pCamera;
            scene.RenderFrame(&context, true, 0, 0);
            // the item's own time (its animators, a sound's position) runs
            // on, with a timer of the root space that ends among the steps
            SceneFuzzRunSpace(scene.GetRootSpace(), nBits >> 3);
            context.Clear();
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
