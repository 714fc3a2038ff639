// The VR items: the device record's layout and lock, the kinds and their
// keys, the head-set controller's camera offset, projection and eye pair,
// the controller model's visibility and drawing (recording context), the
// hand controller's pose, pointing, clicks and input events, the pick over
// panels (beside glm's ray-plane intersection) and the item set space.
#include "common/composer/vr/s3d_vr_items.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtx/intersect.hpp>

#include "common/composer/s3d_composer_composition.h"
#include "common/graphics/s3d/s3d_recording_context.h"
#include "common/graphics/s3d/s3d_vertex_buffer.h"
#include "common/sprite/mglx_object.h"

namespace {

using namespace MirelGL;
using S3DTest::RecordingContext;

// A sprite hit on [0, w) x [0, h) of its local space, recording the mouse
// operations it gets.
class VRTestSprite : public MGLSprite {
public:
    VRTestSprite(double w = 100.0, double h = 100.0) : m_w(w), m_h(h) {}
    bool IsHit(double x, double y) override { return x >= 0 && y >= 0 && x < m_w && y < m_h; }
    bool OnMouseMove(double x, double y, uint64_t nFlags) override {
        m_log.push_back(S3DTest::Format("move %g %g %llx", x, y, (unsigned long long)nFlags));
        return true;
    }
    void OnMouseLeave(uint64_t nFlags) override {
        m_log.push_back(S3DTest::Format("leave %llx", (unsigned long long)nFlags));
    }
    bool OnButtonDown(double, double, uint64_t nFlags) override {
        m_log.push_back(S3DTest::Format("down %llx", (unsigned long long)nFlags));
        return m_bTakes;
    }
    bool OnButtonUp(double, double, uint64_t nFlags) override {
        m_log.push_back(S3DTest::Format("up %llx", (unsigned long long)nFlags));
        return m_bTakes;
    }
    std::vector<std::string> m_log;
    bool m_bTakes = true;

private:
    double m_w;
    double m_h;
};

// A device buffer that logs its visibility test and its drawing.
class VRTestBuffer : public S3DVertexBuffer {
public:
    explicit VRTestBuffer(std::vector<std::string>* pLog) : m_pLog(pLog) {}
    bool IsInView(S3DRenderContextInterface*, float rScale, float rMargin) override {
        m_pLog->push_back(S3DTest::Format("IsInView %g %g", rScale, rMargin));
        return m_bInView;
    }
    int RenderBufferTo(S3DRenderBufferInterface*, uint64_t nFlags, uint32_t nFirst, int32_t nEnd,
                       uint32_t, const float*, const S3DColorTransform*) override {
        m_pLog->push_back(
            S3DTest::Format("RenderBufferTo %u %d %llx", nFirst, nEnd, (unsigned long long)nFlags));
        return 0;
    }
    bool m_bInView = true;

private:
    std::vector<std::string>* m_pLog;
};

// The host's render-model hook: answers from the record's host data.
int VRTestRenderModel(S3DVRDeviceState* pDevice, S3DVRRenderModel* pModel, uint32_t) {
    const auto* pAnswer = static_cast<const S3DVRRenderModel*>(pDevice->m_pHostData);
    if (pAnswer == nullptr) {
        return 1;
    }
    *pModel = *pAnswer;
    return 0;
}

void VRSetPose(S3DVRPose& pose, uint32_t nFlags, const S3DMatrix& m, const S3DVector& p) {
    pose.m_flags = nFlags;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            pose.m_matrix[i][j] = static_cast<float>(m.m[i][j]);
        }
    }
    pose.m_position[0] = static_cast<float>(p.x);
    pose.m_position[1] = static_cast<float>(p.y);
    pose.m_position[2] = static_cast<float>(p.z);
}

S3DMatrix VRQuarterTurnAboutY() {
    S3DMatrix m;
    m.m[0][0] = 0;
    m.m[0][2] = 1;
    m.m[2][0] = -1;
    m.m[2][2] = 0;
    return m;
}

float VRWordFloat(uint32_t n) {
    float r;
    std::memcpy(&r, &n, sizeof r);
    return r;
}

bool VRLogContains(const std::vector<std::string>& log, const std::string& line) {
    for (const auto& s : log) {
        if (s == line) {
            return true;
        }
    }
    return false;
}

}  // namespace

// ================================================================ record

TEST(VRDeviceState, FreshRecordLockAndIndices) {
    auto device = std::make_unique<S3DVRDeviceState>();
    EXPECT_EQ(device->m_modelScale, 1.0);
    EXPECT_EQ(device->m_headPose.m_flags, 0u);
    EXPECT_EQ(device->m_headPose.m_matrix[1][1], 1.0f);
    EXPECT_EQ(device->m_headPose.m_matrix[0][3], 0.0f);
    ASSERT_NE(device->GetLock(), nullptr);
    // the slot at 156 holds the lock's address
    SSystem::SCriticalSection* pSlot = nullptr;
    std::memcpy(&pSlot, reinterpret_cast<const uint8_t*>(device.get()) + 156, sizeof pSlot);
    EXPECT_EQ(pSlot, device->GetLock());
    device->Lock();
    device->Lock();
    uint32_t nDepth = 0;
    std::memcpy(&nDepth, reinterpret_cast<const uint8_t*>(device.get()) + 180, sizeof nDepth);
    EXPECT_EQ(nDepth, 2u);
    device->Unlock();
    device->Unlock();
    EXPECT_EQ(device->GetLockDepth(), 0u);
    // the records between the offsets: 0 and 1 only
    EXPECT_EQ(reinterpret_cast<uint8_t*>(device->GetTrackedPose(1)) -
                  reinterpret_cast<uint8_t*>(device.get()),
              376 + 64);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(device->GetController(1)) -
                  reinterpret_cast<uint8_t*>(device.get()),
              504 + 88);
    EXPECT_EQ(device->GetTrackedPose(2), nullptr);
    EXPECT_EQ(device->GetController(0xFFFFFFFFu), nullptr);
    // GetRenderModel: through the hook only, for controllers 0 and 1
    S3DVRRenderModel model;
    EXPECT_EQ(device->GetRenderModel(&model, 0), 1);
    S3DVRRenderModel answer{1, 1, nullptr};
    device->m_pfnGetRenderModel = &VRTestRenderModel;
    device->m_pHostData = &answer;
    EXPECT_EQ(device->GetRenderModel(&model, 1), 0);
    EXPECT_EQ(model.m_kind, 1);
    EXPECT_EQ(device->GetRenderModel(&model, 2), 1);
    EXPECT_EQ(device->GetRenderModel(nullptr, 0), 1);
}

// ================================================================ kinds

TEST(VRItems, RegisteredKindsAndKeys) {
    const struct {
        const char16_t* name;
        const VSLRuntimeClass* kinds[4];
    } classes[] = {
        {u"MirelGL::S3DCameraHMDPosition",
         {&S3DDynamicCamera::CameraController::m_RuntimeClass,
          &S3DSceneComposer::Controller::m_RuntimeClass,
          &S3DSceneComposer::ParameterProperty::m_RuntimeClass, &SSystem::SObject::m_RuntimeClass}},
        {u"MirelGL::S3DVRHandController",
         {&S3DSceneComposer::Controller::m_RuntimeClass,
          &S3DSceneComposer::Parameter::m_RuntimeClass, &SSystem::SObject::m_RuntimeClass,
          &VSLObject::m_RuntimeClass}},
        {u"MirelGL::S3DVRControllerModelSerializer",
         {&S3DSceneComposer::ModelSerializer::m_RuntimeClass, &S3DScene::ModelItem::m_RuntimeClass,
          &S3DScene::Item::m_RuntimeClass, &S3DSceneComposer::CommonSerializer::m_RuntimeClass}},
        {u"MirelGL::S3DVRItemSetSpace",
         {&S3DCameraRelativeSpace::m_RuntimeClass,
          &S3DSceneComposer::SpaceSerializer::m_RuntimeClass, &S3DScene::Space::m_RuntimeClass,
          &S3DSceneComposer::ItemSerializer::m_RuntimeClass}},
    };
    for (const auto& c : classes) {
        VSLObject* p = MGLObject::CreateObject(c.name);
        ASSERT_NE(p, nullptr);
        for (const VSLRuntimeClass* k : c.kinds) {
            EXPECT_TRUE(p->IsKindOf(k)) << k->m_pszClassName;
            EXPECT_NE(p->DynamicCast(k), nullptr) << k->m_pszClassName;
        }
        delete p;
    }
    // the composer's keys
    S3DCompositionLoader loader;
    std::unique_ptr<S3DSceneComposer::Controller> pHmd(
        loader.CreateController(u"camera_hmd_position"));
    EXPECT_NE(vslDynamicCast<S3DCameraHMDPosition>(pHmd.get()), nullptr);
    std::unique_ptr<S3DSceneComposer::Controller> pHand(
        loader.CreateController(u"vr_hand_controller"));
    EXPECT_NE(vslDynamicCast<S3DVRHandController>(pHand.get()), nullptr);
    S3DSceneComposer::ItemSerializer* pModel = loader.CreateItem(u"vr_controller_model");
    auto* pSerializer = vslDynamicCast<S3DVRControllerModelSerializer>(pModel);
    ASSERT_NE(pSerializer, nullptr);
    EXPECT_EQ(std::u16string(pSerializer->GetTypeKey()), u"vr_controller_model");
    EXPECT_NE(pSerializer->m_flags & s3dItemUpdate, 0u);
    delete static_cast<MGLObject*>(pSerializer);
}

// ================================================================ no device

TEST(VRItems, WithoutADeviceNothingHappens) {
    // head set: the camera keeps its current values and stores no pair
    S3DDynamicCamera camera;
    S3DScene scene;
    S3DCameraHMDPosition hmd;
    camera.SetCurrent(S3DVector(1, 2, 3), S3DVector(1, 2, 4), S3DVector(0, -1, 0));
    hmd.ApplyToCamera(&scene, &camera);
    EXPECT_EQ(camera.GetCurrentPosition().x, 1.0);
    EXPECT_EQ(camera.GetControllerTransformCount(), 0u);
    // controller model: never visible, draws nothing but the listener call
    S3DVRControllerModelSerializer model;
    model.Update(nullptr, 16);
    EXPECT_FALSE(model.m_modelVisible);
    RecordingContext rc;
    rc.m_bLogState = true;
    model.Render(nullptr, &rc, 0, 0);
    EXPECT_TRUE(rc.m_log.empty());
    // hand controller: the item keeps its place, the mask stays 0
    auto* pHand = new S3DVRHandController();
    model.AddController(pHand);
    model.SetVector(S3DSceneComposer::CommonSerializer::propPosition, S3DVector(5, 6, 7));
    pHand->Update(nullptr, &model, 16);
    EXPECT_EQ(model.GetVector(S3DSceneComposer::CommonSerializer::propPosition).x, 5.0);
    EXPECT_EQ(pHand->m_buttons, 0u);
    // the set space: both models hidden after an update
    S3DVRItemSetSpace space;
    space.Update(nullptr, 16);
    EXPECT_FALSE(space.m_models[0].m_modelVisible);
    EXPECT_FALSE(space.m_models[1].m_modelVisible);
}

// ================================================================ head set

TEST(VRHeadSet, CameraProjectionAndEyePair) {
    S3DVRDeviceState device;
    RecordingContext rc;
    device.m_pRenderContext = &rc;
    // the head turned a quarter about y and moved; the calibration takes
    // (1, 0, 0) off the position
    VRSetPose(device.m_headPose, 3, VRQuarterTurnAboutY(), S3DVector(2, 0.5, 0));
    VRSetPose(device.m_eyePoses[0], 3, S3DMatrix(), S3DVector(-0.03, 0, 0));
    VRSetPose(device.m_eyePoses[1], 3, S3DMatrix(), S3DVector(0.03, 0, 0));
    const float eye0[6] = {330.0f, 250.0f, 1010.0f, 1.5f, 7.0f, 7.0f};
    const float eye1[6] = {310.0f, 230.0f, 990.0f, 0.5f, 7.0f, 7.0f};
    std::memcpy(device.m_eyeProjections[0], eye0, sizeof eye0);
    std::memcpy(device.m_eyeProjections[1], eye1, sizeof eye1);

    S3DScene scene;
    S3DDynamicCamera camera;
    auto* pHmd = new S3DCameraHMDPosition();
    pHmd->m_device = &device;
    pHmd->m_relative = 0;
    pHmd->m_offsetPosition[0] = 1.0f;
    camera.AddController(pHmd);
    camera.Prepare(&scene);

    // the default camera's axes are the world's: the eye moves by (1, 0.5, 0)
    // and the view direction (0, 0, 1) turns with the head to (1, 0, 0)
    EXPECT_NEAR(camera.GetCurrentPosition().x, 1.0, 1e-6);
    EXPECT_NEAR(camera.GetCurrentPosition().y, 0.5, 1e-6);
    const S3DVector d = camera.GetCurrentTarget() - camera.GetCurrentPosition();
    EXPECT_NEAR(d.x, 1.0, 1e-6);
    EXPECT_NEAR(d.z, 0.0, 1e-6);
    // the same as the offset operation with the level flag off
    S3DDynamicCamera twin;
    twin.ApplyCameraOffset(VRQuarterTurnAboutY(), S3DVector(1, 0.5, 0), false, false);
    EXPECT_NEAR(twin.GetCurrentTarget().x, camera.GetCurrentTarget().x, 1e-12);
    EXPECT_EQ(pHmd->m_headPose.m_position[0], 2.0f);

    // the projection record on the device's context, then the completion
    EXPECT_TRUE(VRLogContains(rc.m_log, "SetZClipRange 10 10000")) << rc.m_log.size();
    bool bScreen = false;
    for (const auto& s : rc.m_log) {
        bScreen = bScreen || s.rfind("SetProjectionScreen 320 240 1000", 0) == 0;
    }
    EXPECT_TRUE(bScreen);

    // the pair under the device's address: eye poses, and the projections
    // minus the record's first, second, third and fifth values
    const S3DScene::SpaceInfo* pPair = camera.FindControllerTransform(&device);
    ASSERT_NE(pPair, nullptr);
    EXPECT_NEAR(pPair[0].m_position.x, -0.03, 1e-7);
    EXPECT_NEAR(pPair[1].m_position.x, 0.03, 1e-7);
    const float expected[2][4] = {{10.0f, 10.0f, 10.0f, 0.5f}, {-10.0f, -10.0f, -10.0f, -0.5f}};
    for (int e = 0; e < 2; ++e) {
        EXPECT_EQ(VRWordFloat(pPair[e].m_shadingOverride), expected[e][0]);
        EXPECT_EQ(VRWordFloat(pPair[e].m_transparency), expected[e][1]);
        EXPECT_EQ(VRWordFloat(pPair[e].m_colorMul), expected[e][2]);
        EXPECT_EQ(VRWordFloat(pPair[e].m_colorAdd), expected[e][3]);
    }
    // without a renderer the camera still follows and the pair is stored
    S3DDynamicCamera other;
    pHmd->ApplyToCamera(nullptr, &other);
    EXPECT_NE(other.FindControllerTransform(&device), nullptr);
}

// ================================================================ controller model

TEST(VRControllerModel, VisibilityByPoseBitsActivityAndRenderModel) {
    std::vector<std::string> log;
    VRTestBuffer deviceModel(&log);
    const struct {
        uint32_t poseFlags;
        uint32_t controllerFlags;
        uint32_t trackedIndex;
        uint32_t controllerIndex;
        bool hook;
        S3DVRRenderModel answer;
        bool visible;
        bool deviceModelSet;
    } cases[] = {
        {0x1, 1, 0, 0, false, {}, false, false},  // rotation alone
        {0x2, 1, 0, 0, false, {}, false, false},  // position alone
        {0x3, 0, 0, 0, false, {}, false, false},  // not active
        {0x3, 1, 0, 0, false, {}, true, false},   // no render model
        {0x3, 1, 0, 0, true, {1, 1, &deviceModel}, true, true},
        {0x3, 1, 0, 0, true, {1, 0, &deviceModel}, false, true},  // kind 1 but no model bit
        {0x3, 1, 0, 0, true, {2, 1, &deviceModel}, true, false},  // another kind
        // indices the record does not hold: tracked 2 would be read from
        // controller 0's bytes (flags 3), controller 2 from the padding
        {0x3, 3, 2, 0, false, {}, false, false},
        {0x3, 1, 0, 2, false, {}, false, false},
        {0x3, 1, 0xFFFFFFFFu, 0, false, {}, false, false},
    };
    for (const auto& c : cases) {
        S3DVRDeviceState device;
        device.m_trackedPoses[0].m_flags = c.poseFlags;
        device.m_controllers[0].m_flags = c.controllerFlags;
        if (c.hook) {
            device.m_pfnGetRenderModel = &VRTestRenderModel;
            device.m_pHostData = const_cast<S3DVRRenderModel*>(&c.answer);
        }
        S3DVRControllerModelSerializer model;
        model.m_device = &device;
        model.m_trackedIndex = c.trackedIndex;
        model.m_controllerIndex = c.controllerIndex;
        model.Update(nullptr, 16);
        EXPECT_EQ(model.m_modelVisible, c.visible)
            << c.poseFlags << " " << c.controllerFlags << " " << c.trackedIndex;
        EXPECT_EQ(model.m_deviceModel != nullptr, c.deviceModelSet);
    }
}

TEST(VRControllerModel, RenderDrawsTheDeviceModelScaled) {
    std::vector<std::string> log;
    VRTestBuffer deviceModel(&log);
    S3DVRDeviceState device;
    device.m_modelScale = 2.5;
    device.m_trackedPoses[1].m_flags = 3;
    device.m_controllers[1].m_flags = 1;
    S3DVRRenderModel answer{1, 1, &deviceModel};
    device.m_pfnGetRenderModel = &VRTestRenderModel;
    device.m_pHostData = &answer;
    S3DVRControllerModelSerializer model;
    model.m_device = &device;
    model.m_trackedIndex = 1;
    model.m_controllerIndex = 1;
    model.m_forcedShadingFlags = 0x100;
    model.Update(nullptr, 16);
    ASSERT_TRUE(model.m_modelVisible);

    RecordingContext rc;
    rc.m_bLogState = true;
    model.Render(nullptr, &rc, 0x2, 0x1);
    std::vector<std::string> all = log;
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], "IsInView 0.5 1");
    EXPECT_EQ(all[1], "RenderBufferTo 0 -1 100000102");
    int nPush = 0;
    int nPop = 0;
    bool bScale = false;
    for (const auto& s : rc.m_log) {
        nPush += s == "PushTransformation";
        nPop += s == "PopTransformation";
        bScale =
            bScale || s.rfind("AddMatrixTransformation 2.5 0 0 0 2.5 0 0 0 2.5 / 0 0 0", 0) == 0;
    }
    EXPECT_EQ(nPush, 2);
    EXPECT_EQ(nPop, 2);
    EXPECT_TRUE(bScale);

    // out of view: nothing drawn
    log.clear();
    rc.m_log.clear();
    deviceModel.m_bInView = false;
    model.Render(nullptr, &rc, 0, 0);
    EXPECT_EQ(log.size(), 1u);
    EXPECT_TRUE(rc.m_log.empty());
}

// ================================================================ hand controller

TEST(VRHandController, RotationBitAloneSetsRotationOnly) {
    S3DVRDeviceState device;
    VRSetPose(device.m_trackedPoses[0], 0x1, VRQuarterTurnAboutY(), S3DVector(9, 9, 9));
    device.m_controllers[0].m_flags = 1;
    S3DVRControllerModelSerializer model;
    model.m_device = &device;
    auto* pHand = new S3DVRHandController();
    pHand->m_device = &device;
    model.AddController(pHand);
    model.Update(nullptr, 16);
    EXPECT_FALSE(model.m_modelVisible);
    const S3DMatrix r = model.GetMatrix(S3DSceneComposer::CommonSerializer::propRotation);
    EXPECT_NEAR(r.m[0][2], 1.0, 1e-7);
    EXPECT_NEAR(r.m[2][0], -1.0, 1e-7);
    EXPECT_EQ(model.GetVector(S3DSceneComposer::CommonSerializer::propPosition).x, 0.0);
    // both bits: the position too
    device.m_trackedPoses[0].m_flags = 0x3;
    model.Update(nullptr, 16);
    EXPECT_EQ(model.GetVector(S3DSceneComposer::CommonSerializer::propPosition).x, 9.0);
    EXPECT_TRUE(model.m_modelVisible);
    // a tracked index the record does not hold: no pose
    pHand->m_trackedIndex = 2;
    device.m_trackedPoses[0].m_position[0] = 4.0f;
    model.Update(nullptr, 16);
    EXPECT_EQ(model.GetVector(S3DSceneComposer::CommonSerializer::propPosition).x, 9.0);
}

TEST(VRHandController, InputEventEntries) {
    S3DVRHandController hand;
    MGLVirtualInput::InputEvent event;
    EXPECT_EQ(hand.GetInputEvent(64, event), 1);
    EXPECT_EQ(hand.GetInputEvent(0, event), 1);
    MGLVirtualInput::InputEvent key;
    key.nDeviceType = MGLVirtualInput::deviceKeyboard;
    key.nKeyCode = 65;
    EXPECT_EQ(hand.SetInputEvent(64, key), 1);
    EXPECT_EQ(hand.SetInputEvent(63, key), 0);
    EXPECT_EQ(hand.GetInputEventCount(), 64u);
    EXPECT_EQ(hand.GetInputEvent(63, event), 0);
    EXPECT_EQ(event.nKeyCode, 65);
    EXPECT_EQ(hand.GetInputEvent(62, event), 1);
    EXPECT_EQ(hand.RemoveInputEvent(63), 0);
    EXPECT_EQ(hand.GetInputEvent(63, event), 1);
    // the cursor: flag 0x10 cleared, 0x41 set, priority 0x80000001
    EXPECT_EQ(hand.GetCursor()->GetUIFlags() & 0x51, 0x41u);
    EXPECT_EQ(hand.GetCursor()->GetPriority(), static_cast<int32_t>(0x80000001u));
}

namespace {

// A hand controller on an item at the origin pointing along +z, with a
// device whose controller 0 has the given mask.
struct VRPointingRig {
    S3DVRDeviceState device;
    MGLVirtualInput input;
    S3DSceneComposer::ModelSerializer item;
    S3DVRHandController* pHand = new S3DVRHandController();
    VRPointingRig() {
        pHand->m_device = &device;
        pHand->m_input = &input;
        pHand->m_pointerEnabled = true;
        item.AddController(pHand);
    }
    void Frame(uint64_t nMask) {
        device.m_controllers[0].m_buttons = nMask;
        pHand->Update(nullptr, &item, 16);
    }
};

// A panel facing the ray at depth z: one unit per local unit, the origin
// at (-50, -50, z), so the ray from the origin along +z meets local (50, 50).
S3DSpritePanel VRFacingPanel(MGLSprite* pSprite, double z) {
    return {pSprite, S3DVector(-50, -50, z), S3DVector(1, 0, 0), S3DVector(0, 1, 0)};
}

}  // namespace

TEST(VRHandController, SecondClickButtonThenTheGeneralPass) {
    VRPointingRig rig;
    VRTestSprite sprite;
    rig.pHand->AddPanel(VRFacingPanel(&sprite, 3.0));
    // entry 5: a joystick button, whose counter shows presses and releases
    MGLVirtualInput::InputEvent entry5;
    entry5.nDeviceType = MGLVirtualInput::deviceJoyStick;
    entry5.nKeyCode = 7;
    rig.pHand->SetInputEvent(5, entry5);

    rig.Frame(0x10);  // button 4 pressed: the sprite takes the first click
    EXPECT_EQ(rig.pHand->GetHoverSprite(), &sprite);
    ASSERT_GE(sprite.m_log.size(), 2u);
    EXPECT_EQ(sprite.m_log[0], "move 50 50 1");
    EXPECT_EQ(sprite.m_log[1], "down 1");
    EXPECT_EQ(sprite.GetChildCount(), 1u) << "the cursor";
    EXPECT_EQ(rig.input.GetInputQueueLength(), 0u);

    sprite.m_log.clear();
    rig.Frame(0x30);  // button 5 joins: second click, then entry 5 pressed
    ASSERT_EQ(sprite.m_log.size(), 2u) << "button 4, unchanged, sends nothing";
    EXPECT_EQ(sprite.m_log[1], "down 10001");
    ASSERT_EQ(rig.input.GetInputQueueLength(), 1u);
    MGLVirtualInput::InputEvent queued;
    ASSERT_EQ(rig.input.GetInputEvent(queued), 0);
    EXPECT_EQ(queued.nDeviceType, MGLVirtualInput::deviceJoyStick);
    EXPECT_EQ(queued.nKeyCode, 7);
    EXPECT_NE(rig.input.GetCounter(7, 0) & MGLVirtualInput::kPushingBit, 0u);

    // a sprite that does not take the click: the pointer event of the
    // button's type goes to the input device
    sprite.m_bTakes = false;
    sprite.m_log.clear();
    rig.Frame(0x20);
    EXPECT_EQ(sprite.m_log[1], "up 1");
    rig.Frame(0x30);
    ASSERT_EQ(rig.input.GetInputEvent(queued), 0);
    EXPECT_EQ(queued.nDeviceType, MGLVirtualInput::deviceMouse);
    EXPECT_EQ(queued.nKeyCode, MGLVirtualInput::mouseLeft);
    sprite.m_log.clear();
    rig.Frame(0x10);  // button 5 released: up, then entry 5 released
    EXPECT_EQ(sprite.m_log[1], "up 10001");
    EXPECT_EQ(rig.input.GetCounter(7, 0) & MGLVirtualInput::kPushingBit, 0u);
    EXPECT_EQ(rig.input.GetInputQueueLength(), 0u);

    // the ray leaves the panel: leave with the pointer id, cursor taken off
    rig.pHand->RemoveAllPanels();
    sprite.m_log.clear();
    rig.Frame(0x00);
    EXPECT_EQ(sprite.m_log, (std::vector<std::string>{"leave 1"}));
    EXPECT_EQ(rig.pHand->GetHoverSprite(), nullptr);
    EXPECT_EQ(sprite.GetChildCount(), 0u);
}

TEST(VRHandController, NearerPanelAndSceneSpriteWin) {
    VRPointingRig rig;
    VRTestSprite far;
    VRTestSprite nearer;
    rig.pHand->AddPanel(VRFacingPanel(&far, 2.0));
    rig.pHand->AddPanel(VRFacingPanel(&nearer, 1.0));
    rig.Frame(0);
    EXPECT_EQ(rig.pHand->GetHoverSprite(), &nearer);
    // in the other order too
    VRPointingRig rig2;
    rig2.pHand->AddPanel(VRFacingPanel(&nearer, 1.0));
    rig2.pHand->AddPanel(VRFacingPanel(&far, 2.0));
    rig2.Frame(0);
    EXPECT_EQ(rig2.pHand->GetHoverSprite(), &nearer);

    // a scene sprite whose panel lies at 0.5 wins over both
    S3DSceneSprite scene;
    VRTestSprite front;
    S3DMatrix m;  // columns u = x, v = y
    scene.AddPanel(&front, m, S3DVector(-50, -50, 0.5));
    rig.device.m_controllers[0].m_buttons = 0;
    rig.pHand->Update(&scene, &rig.item, 16);
    EXPECT_EQ(rig.pHand->GetHoverSprite(), &front);
    ASSERT_FALSE(nearer.m_log.empty());
    EXPECT_EQ(nearer.m_log.back(), "leave 1");
    EXPECT_TRUE(far.m_log.empty()) << "never hovered";
    // the scene sprite farther than a panel: the panel wins
    S3DSceneSprite behind;
    behind.AddPanel(&front, m, S3DVector(-50, -50, 5.0));
    rig.pHand->Update(&behind, &rig.item, 16);
    EXPECT_EQ(rig.pHand->GetHoverSprite(), &nearer);
}

TEST(VRHandController, PanelsInTheCameraSpace) {
    // the camera looks along +x: a panel straight ahead of it is at camera
    // z = 4 when the ray runs along world +x from the eye
    VRPointingRig rig;
    S3DScene::Camera camera;
    camera.m_info.m_position = S3DVector(0, 0, 0);
    camera.m_target = S3DVector(1, 0, 0);
    rig.pHand->m_panelCamera = &camera;
    rig.pHand->m_pointDirection[0] = 1.0f;
    rig.pHand->m_pointDirection[2] = 0.0f;
    VRTestSprite sprite;
    rig.pHand->AddPanel(VRFacingPanel(&sprite, 4.0));
    rig.Frame(0);
    EXPECT_EQ(rig.pHand->GetHoverSprite(), &sprite);
    // without the camera the panel lies along world z: missed
    rig.pHand->m_panelCamera = nullptr;
    rig.Frame(0);
    EXPECT_EQ(rig.pHand->GetHoverSprite(), nullptr);
}

// ================================================================ pick

TEST(VRPick, TableOfRays) {
    VRTestSprite a;
    VRTestSprite b;
    VRTestSprite small(10, 10);
    const struct {
        const char* what;
        std::vector<S3DSpritePanel> panels;
        S3DVector direction;
        double limit;
        MGLSprite* expected;
        double t;
    } cases[] = {
        {"nearest of two", {VRFacingPanel(&a, 2), VRFacingPanel(&b, 1)}, {0, 0, 1}, -1, &b, 1},
        {"a later panel at the same distance",
         {VRFacingPanel(&a, 2), VRFacingPanel(&b, 2)},
         {0, 0, 1},
         -1,
         &b,
         2},
        {"parallel",
         {{&a, S3DVector(-50, -50, 2), S3DVector(1, 0, 0), S3DVector(0, 0, 1)}},
         {1, 0, 0},
         -1,
         nullptr,
         0},
        {"almost parallel",
         {{&a, S3DVector(-50, 0, -50), S3DVector(1, 0, 0), S3DVector(0, 0, 1)}},
         {0, 1e-9, 1},
         -1,
         nullptr,
         0},
        {"behind", {VRFacingPanel(&a, -1)}, {0, 0, 1}, -1, nullptr, 0},
        {"direction not normalised", {VRFacingPanel(&a, 3)}, {0, 0, 10}, -1, &a, 3},
        {"zero direction", {VRFacingPanel(&a, 3)}, {0, 0, 0}, -1, nullptr, 0},
        {"beyond the limit", {VRFacingPanel(&a, 3)}, {0, 0, 1}, 2.5, nullptr, 0},
        {"the hit test decides",
         {VRFacingPanel(&small, 1), VRFacingPanel(&a, 2)},
         {0, 0, 1},
         -1,
         &a,
         2},
        {"no sprite",
         {{nullptr, S3DVector(-50, -50, 1), S3DVector(1, 0, 0), S3DVector(0, 1, 0)}},
         {0, 0, 1},
         -1,
         nullptr,
         0},
    };
    for (const auto& c : cases) {
        S3DSpritePick pick;
        const bool bHit = s3dPickPanels(c.panels.data(), static_cast<uint32_t>(c.panels.size()),
                                        c.direction, S3DVector(0, 0, 0), false, c.limit, pick);
        EXPECT_EQ(bHit, c.expected != nullptr) << c.what;
        if (bHit) {
            EXPECT_EQ(pick.m_pSprite, c.expected) << c.what;
            EXPECT_NEAR(pick.m_distance, c.t, 1e-12) << c.what;
        }
    }
}

TEST(VRPick, MatchesGlmRayPlaneOverRandomPanels) {
    std::mt19937 rng(114);
    std::uniform_real_distribution<double> d(-5.0, 5.0);
    int nHits = 0;
    for (int k = 0; k < 300; ++k) {
        VRTestSprite sprite(1e9, 1e9);
        const S3DVector origin(d(rng), d(rng), d(rng));
        const S3DVector u(d(rng), d(rng), d(rng));
        const S3DVector v(d(rng), d(rng), d(rng));
        const S3DVector rayOrigin(d(rng), d(rng), d(rng));
        const S3DVector direction(d(rng), d(rng), d(rng));
        const S3DSpritePanel panel{&sprite, origin, u, v};
        S3DSpritePick pick;
        const bool bHit = s3dPickPanels(&panel, 1, direction, rayOrigin, false, -1.0, pick);

        const glm::dvec3 go(rayOrigin.x, rayOrigin.y, rayOrigin.z);
        const glm::dvec3 gd = glm::normalize(glm::dvec3(direction.x, direction.y, direction.z));
        const glm::dvec3 gp(origin.x, origin.y, origin.z);
        const glm::dvec3 gu(u.x, u.y, u.z);
        const glm::dvec3 gv(v.x, v.y, v.z);
        glm::dvec3 n = glm::normalize(glm::cross(gu, gv));
        double t = 0.0;
        // glm answers only for a plane facing against the ray
        if (glm::dot(gd, n) > 0.0) {
            n = -n;
        }
        const bool bGlm = glm::intersectRayPlane(go, gd, gp, n, t) && t >= 0.0;
        // points on the panel's negative side are not hit by the sprite
        if (!bGlm) {
            EXPECT_FALSE(bHit) << k;
            continue;
        }
        const glm::dvec3 r = go + gd * t - gp;
        // the (u, v) coordinates through the 2x2 system of glm
        const glm::dmat2 gram(glm::dot(gu, gu), glm::dot(gu, gv), glm::dot(gu, gv),
                              glm::dot(gv, gv));
        const glm::dvec2 ab = glm::inverse(gram) * glm::dvec2(glm::dot(r, gu), glm::dot(r, gv));
        const bool bInside = ab.x >= 0 && ab.y >= 0;
        EXPECT_EQ(bHit, bInside) << k;
        if (bHit && bInside) {
            ++nHits;
            EXPECT_NEAR(pick.m_distance, t, 1e-7 * (1 + t)) << k;
            EXPECT_NEAR(pick.m_point.x, ab.x, 1e-6 * (1 + std::fabs(ab.x))) << k;
            EXPECT_NEAR(pick.m_point.y, ab.y, 1e-6 * (1 + std::fabs(ab.y))) << k;
        }
    }
    EXPECT_GT(nHits, 20);
}

// ================================================================ item set space

TEST(VRItemSetSpace, ModelsHandsAndTheRelationController) {
    auto* pSpace = new S3DVRItemSetSpace();
    for (uint32_t i = 0; i < 2; ++i) {
        S3DVRControllerModelSerializer* pModel = pSpace->GetModel(i);
        EXPECT_EQ(pModel->GetOwnerSpace(), static_cast<S3DScene::Space*>(pSpace));
        EXPECT_EQ(pModel->GetFrameParentSpace(), static_cast<S3DScene::Space*>(pSpace));
        ASSERT_EQ(pModel->GetControllerCount(), 1);
        EXPECT_EQ(pModel->GetController(0), pSpace->GetHand(i));
    }
    EXPECT_EQ(pSpace->GetRelation(), nullptr);

    S3DDynamicCamera first;
    S3DDynamicCamera second;
    S3DScene::Camera plain;
    pSpace->SetCamera(&first, u"a", false);
    EXPECT_EQ(pSpace->GetCamera(), &first);
    ASSERT_EQ(first.GetControllerCount(), 1);
    auto* pRelation = vslDynamicCast<S3DCameraRelationController>(first.GetController(0));
    ASSERT_NE(pRelation, nullptr);
    EXPECT_EQ(pRelation->GetSpace(), static_cast<S3DCameraRelativeSpace*>(pSpace));
    EXPECT_EQ(pSpace->GetRelation(), pRelation);
    EXPECT_EQ(std::u16string(pRelation->GetString(0)), u"");

    // another dynamic camera: the first loses its controller
    pSpace->SetCamera(&second, u"b", false);
    EXPECT_EQ(first.GetControllerCount(), 0);
    EXPECT_EQ(second.GetControllerCount(), 1);
    // a plain camera: no relation controller
    pSpace->SetCamera(&plain, u"c", false);
    EXPECT_EQ(second.GetControllerCount(), 0);
    EXPECT_EQ(pSpace->GetRelation(), nullptr);
    pSpace->SetCamera(&second, u"b", false);
    // the space goes first: the camera's controller is left without space
    delete static_cast<MGLObject*>(static_cast<S3DScene::Space*>(pSpace));
    ASSERT_EQ(second.GetControllerCount(), 1);
    auto* pLeft = vslDynamicCast<S3DCameraRelationController>(second.GetController(0));
    ASSERT_NE(pLeft, nullptr);
    EXPECT_EQ(pLeft->GetSpace(), nullptr);
    pLeft->ApplyToCamera(nullptr, &second);
}

TEST(VRItemSetSpace, CameraGoneBeforeTheSpace) {
    S3DVRItemSetSpace space;
    auto* pCamera = new S3DDynamicCamera();
    space.SetCamera(pCamera, u"a", false);
    ASSERT_NE(space.GetRelation(), nullptr);
    delete static_cast<MGLObject*>(static_cast<S3DScene::Item*>(pCamera));
    EXPECT_EQ(space.GetRelation(), nullptr) << "the reference empties with the controller";
    S3DDynamicCamera other;
    space.SetCamera(&other, u"b", false);
    EXPECT_EQ(other.GetControllerCount(), 1);
}

TEST(VRItems, DocumentRoundTrip) {
    S3DSceneComposer::Composition composition;
    auto* pCamera = new S3DDynamicCamera();
    auto* pModel = new S3DVRControllerModelSerializer();
    ASSERT_TRUE(composition.AddItem(&composition, pCamera, u"cam"));
    ASSERT_TRUE(composition.AddItem(&composition, pModel, u"hand"));
    pCamera->AddController(new S3DCameraHMDPosition());
    pModel->AddController(new S3DVRHandController());
    SSystem::SXMLDocument written;
    ASSERT_EQ(composition.WriteDocument(written), 0);
    S3DCompositionLoader loader;
    std::unique_ptr<S3DSceneComposer::Composition> q(loader.Load(written));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(loader.GetErrorCount(), 0u);
    auto* pCamera2 = vslDynamicCast<S3DDynamicCamera>(q->FindItem(u"cam"));
    auto* pModel2 = vslDynamicCast<S3DVRControllerModelSerializer>(q->FindItem(u"hand"));
    ASSERT_NE(pCamera2, nullptr);
    ASSERT_NE(pModel2, nullptr);
    ASSERT_EQ(pCamera2->GetControllerCount(), 1);
    EXPECT_NE(vslDynamicCast<S3DCameraHMDPosition>(pCamera2->GetController(0)), nullptr);
    ASSERT_EQ(pModel2->GetControllerCount(), 1);
    EXPECT_NE(vslDynamicCast<S3DVRHandController>(pModel2->GetController(0)), nullptr);
}

TEST(VRPick, SceneSpriteTakesTheChildThePanelWalkThePanel) {
    VRTestSprite panel;
    VRTestSprite child(20, 20);
    child.SetPosition(40, 40);
    panel.AddChild(&child);
    S3DSceneSprite scene;
    scene.AddPanel(&panel, S3DMatrix(), S3DVector(-50, -50, 2));
    MGLRealPoint local = {0, 0};
    double t = 0;
    EXPECT_EQ(scene.PickSprite(S3DVector(0, 0, 1), S3DVector(0, 0, 0), &local, &t), &child);
    EXPECT_DOUBLE_EQ(t, 2.0);
    EXPECT_DOUBLE_EQ(local.x, 10.0) << "the child's own point";
    EXPECT_DOUBLE_EQ(local.y, 10.0);
    // the hand controller's walk: the panel's sprite, with its point
    const S3DSpritePanel walk = VRFacingPanel(&panel, 2.0);
    S3DSpritePick pick;
    ASSERT_TRUE(s3dPickPanels(&walk, 1, S3DVector(0, 0, 1), S3DVector(0, 0, 0), false, -1, pick));
    EXPECT_EQ(pick.m_pSprite, &panel);
    EXPECT_DOUBLE_EQ(pick.m_point.x, 50.0);
    // nothing within 1e99 for the scene sprite's pick; a ray away misses
    EXPECT_EQ(scene.PickSprite(S3DVector(0, 0, -1), S3DVector(0, 0, 0), nullptr, nullptr), nullptr);
    panel.RemoveChild(&child);
}

TEST(VRHandController, HoveredSpriteDeletedByTheHost) {
    VRPointingRig rig;
    auto pSprite = std::make_unique<VRTestSprite>();
    rig.pHand->AddPanel(VRFacingPanel(pSprite.get(), 1.0));
    rig.Frame(0x10);
    ASSERT_EQ(rig.pHand->GetHoverSprite(), pSprite.get());
    // the host takes the panel away and deletes its sprite
    rig.pHand->RemoveAllPanels();
    pSprite.reset();
    rig.Frame(0x00);  // the release goes to the input device alone
    EXPECT_EQ(rig.pHand->GetHoverSprite(), nullptr);
}
