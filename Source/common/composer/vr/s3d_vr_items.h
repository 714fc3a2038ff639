// The VR items of the composer: a head set and two hand controllers
// brought into a scene from the record a host's VR layer fills
// (S3DVRDeviceState). They call no VR runtime.
// - S3DCameraHMDPosition ("camera_hmd_position"): a dynamic camera's
//   controller that moves the camera with the head pose, sets the head-set
//   projection and stores the two eye transforms on the camera under the
//   device's address.
// - S3DVRControllerModelSerializer ("vr_controller_model"): a model item
//   that shows a controller (its own model, or the one the device supplies)
//   while the controller is tracked and active.
// - S3DVRHandController ("vr_hand_controller"): drives its item from a
//   controller's pose, points at sprites with a ray and turns the buttons
//   into sprite mouse events and virtual-input events.
// - S3DVRItemSetSpace: a camera-relative space holding two controller
//   models, each with its hand controller, tied to a dynamic camera.
// The host sets the device pointers, the indices, the input device, the
// panels and the panel camera; none of these classes sets them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/composer/kinds/s3d_camera_controllers.h"
#include "common/composer/kinds/s3d_dynamic_camera.h"
#include "common/composer/s3d_composer_scene_items.h"
#include "common/composer/vr/s3d_scene_sprite.h"
#include "common/composer/vr/s3d_vr_device_state.h"
#include "common/image/mgl_image.h"
#include "common/sprite/mglx_sprite.h"
#include "common/sprite/mglx_virtual_input.h"
#include "common/system/s_object.h"
#include "common/system/s_synchronism.h"

namespace MirelGL {

class QGX_EXPORT S3DCameraHMDPosition : public S3DDynamicCamera::CameraController {
    VSL_DECLARE_DYNAMIC(S3DCameraHMDPosition)
public:
    // The projection record handed to the renderer for the head set.
    static const float kProjectionRecord[7];

    S3DCameraHMDPosition();
    ~S3DCameraHMDPosition() override;

    // Nothing without a device or camera. Copies the head and eye poses
    // and projections under the device lock; offsets the camera by the head
    // rotation times the calibration and the head position minus the
    // calibration's (level-all flag: m_relative bit 0); sets the renderer's
    // projection on the device's render context; stores the eye pair on the
    // camera under the device's address; completes the projection.
    void ApplyToCamera(S3DScene* pRenderPass, S3DDynamicCamera* pCamera) override;

    S3DVRDeviceState* m_device = nullptr;  // not owned
    uint8_t m_relative = 1;
    S3DVRPose m_headPose;
    float m_offsetMatrix[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
    float m_offsetPosition[3] = {0, 0, 0};
};

class QGX_EXPORT S3DVRControllerModelSerializer : public S3DSceneComposer::ModelSerializer {
    VSL_DECLARE_DYNAMIC(S3DVRControllerModelSerializer)
public:
    S3DVRControllerModelSerializer();
    ~S3DVRControllerModelSerializer() override;

    // The controllers, then visibility: the tracked device must have the
    // rotation and position bits and the controller must be active; a
    // render model of kind 1 from the device replaces m_deviceModel and
    // hides the item unless its flags have bit 0. Then the controllers
    // again.
    void Update(S3DScene::UpdateContext* pContext, uint32_t nElapsedMs) override;
    // While visible: the item's own buffer through the model item, else the
    // device's model scaled by the device's scale. The listener's OnRender
    // always.
    void Render(S3DScene* pRenderer, S3DRenderContextInterface* pContext, uint32_t a,
                uint32_t b) override;

    S3DVRDeviceState* m_device = nullptr;  // not owned
    uint32_t m_trackedIndex = 0;
    uint32_t m_controllerIndex = 0;
    bool m_modelVisible = false;
    S3DVertexBufferInterface* m_deviceModel = nullptr;  // not owned
};

class QGX_EXPORT S3DVRHandController : public S3DSceneComposer::Controller {
    VSL_DECLARE_DYNAMIC(S3DVRHandController)
public:
    static constexpr uint32_t kMaxInputEvents = 64;

    // A panel: its sprite (not owned), origin and axes in the panel
    // camera's space.
    using Panel = S3DSpritePanel;

    S3DVRHandController();
    // Frees the panels, the cursor, its image, the lock and the events.
    ~S3DVRHandController() override;

    // Nothing without a device. Reads the button mask and the pose under
    // the device lock, sets the item's rotation (pose bit 0) and position
    // (bit 1), points and clicks when pointing is on, then presses or
    // releases the input events of the buttons that changed.
    void Update(S3DScene::UpdateContext* pContext, S3DSceneComposer::ItemSerializer* pItem,
                uint32_t nElapsedMs) override;

    // 0 and entry n copied into event (under the event lock); 1 when n > 63
    // or there is no entry n.
    int GetInputEvent(uint32_t n, MGLVirtualInput::InputEvent& event);
    // The host's: sets entry n (the list grows to n + 1). 1 when n > 63.
    int SetInputEvent(uint32_t n, const MGLVirtualInput::InputEvent& event);
    // The host's: removes entry n (an entry that is not there: 1).
    int RemoveInputEvent(uint32_t n);
    uint32_t GetInputEventCount();

    // The host's panels (copied).
    void AddPanel(const Panel& panel);
    void RemoveAllPanels();

    MGLSprite* GetCursor() { return &m_cursor; }
    MGLImage* GetCursorImage() { return &m_cursorImage; }
    MGLSprite* GetHoverSprite() const { return m_hoverSprite.Get(); }

    MGLVirtualInput* m_input = nullptr;    // not owned
    S3DVRDeviceState* m_device = nullptr;  // not owned
    uint32_t m_trackedIndex = 0;
    uint32_t m_controllerIndex = 0;
    uint64_t m_buttons = 0;
    bool m_pointerEnabled = false;
    uint16_t m_pointerId = 1;
    uint32_t m_clickButton = 4;
    uint32_t m_subClickButton = 5;
    float m_pointDirection[3] = {0.0f, 0.0f, 1.0f};
    S3DScene::Camera* m_panelCamera = nullptr;  // not owned

private:
    // The pick and the click buttons.
    void Point(S3DScene::UpdateContext* pContext, S3DSceneComposer::ItemSerializer* pItem,
               uint64_t nPrevious);

    std::vector<std::unique_ptr<MGLVirtualInput::InputEvent>> m_inputEvents;
    SSystem::SCriticalSection m_eventLock;
    // The image before the cursor: the cursor shows it and goes first.
    MGLImage m_cursorImage;
    MGLSprite m_cursor;
    // Not owned: a reference that empties when the sprite goes, so that a
    // panel sprite the host deletes is not called afterwards.
    SSystem::SSmartReference<MGLSprite> m_hoverSprite;
    std::vector<Panel> m_panels;
};

class QGX_EXPORT S3DVRItemSetSpace : public S3DCameraRelativeSpace {
    VSL_DECLARE_DYNAMIC(S3DVRItemSetSpace)
public:
    // The two controller models, each with a hand controller in its list,
    // are the space's items.
    S3DVRItemSetSpace();
    // Takes the models out of the item list before they go.
    ~S3DVRItemSetSpace() override;

    // The relative space's SetCamera; then the relation controller given
    // before is taken from its camera and deleted; then, for a dynamic
    // camera, a new relation controller pointed at this space is added to
    // the camera and kept.
    void SetCamera(S3DScene::Camera* pCamera, const char16_t* pwszPath, bool bModified) override;

    S3DVRControllerModelSerializer* GetModel(uint32_t i) { return i < 2 ? &m_models[i] : nullptr; }
    S3DVRHandController* GetHand(uint32_t i) const { return i < 2 ? m_hands[i] : nullptr; }
    S3DCameraRelationController* GetRelation() const { return m_relation.Get(); }

    S3DVRControllerModelSerializer m_models[2];

private:
    SSystem::SSmartReference<S3DCameraRelationController> m_relation;
    S3DVRHandController* m_hands[2] = {nullptr, nullptr};
};

}  // namespace MirelGL
