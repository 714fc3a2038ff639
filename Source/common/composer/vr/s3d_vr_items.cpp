// The head-set camera controller, the controller model, the hand
// controller and the item set space.
#include "common/composer/vr/s3d_vr_items.h"

#include <cstring>

#include "common/graphics/s3d/s3d_render_interfaces.h"
#include "common/sprite/mglx_object.h"

namespace MirelGL {

// Carries the state of a VR device record into the scene once per update. The camera controller
// copies the head and eye poses to a camera, the model serializer decides whether a hand's model
// is shown and draws it, and the hand controller moves its item, casts a pointer ray at panels and
// turns button changes into input events. The item set space joins two models with their hand
// controllers. Device data is copied under the device lock and used after its release, and button
// edges come from comparing the new mask with the one of the previous update.
VSL_IMPLEMENT_DYNAMIC(S3DCameraHMDPosition, "MirelGL::S3DCameraHMDPosition",
                      S3DDynamicCamera::CameraController)
VSL_IMPLEMENT_DYNAMIC(S3DVRControllerModelSerializer, "MirelGL::S3DVRControllerModelSerializer",
                      S3DSceneComposer::ModelSerializer)
VSL_IMPLEMENT_DYNAMIC(S3DVRHandController, "MirelGL::S3DVRHandController",
                      S3DSceneComposer::Controller)
VSL_IMPLEMENT_DYNAMIC(S3DVRItemSetSpace, "MirelGL::S3DVRItemSetSpace", S3DCameraRelativeSpace)

namespace {

VSLObject* NewVRControllerModelObject() {
    return static_cast<MGLObject*>(new S3DVRControllerModelSerializer());
}
// The casts name one base path, Space and then MGLObject, so the pointer is adjusted to the right
// base subobject before it becomes a VSLObject.
VSLObject* NewVRItemSetSpaceObject() {
    return static_cast<MGLObject*>(static_cast<S3DScene::Space*>(new S3DVRItemSetSpace()));
}

// Returns a value only so that the initializer of a global constant can call it, which registers
// the kinds during static initialization.
bool RegisterVRKinds() {
    MGLRegisterObjectClass<S3DCameraHMDPosition>();
    MGLRegisterObjectClass<S3DVRHandController>();
    S3DVRControllerModelSerializer::m_RuntimeClass.m_pfnCreateObject =
        MGLObject::RegisterNewObjectFunc(
            S3DVRControllerModelSerializer::m_RuntimeClass.m_pszClassName,
            &NewVRControllerModelObject);
    S3DVRItemSetSpace::m_RuntimeClass.m_pfnCreateObject = MGLObject::RegisterNewObjectFunc(
        S3DVRItemSetSpace::m_RuntimeClass.m_pszClassName, &NewVRItemSetSpaceObject);
    return true;
}

// The 3x3 part of a pose matrix, widened.
S3DMatrix VRPoseMatrix(const float (&m)[3][4]) {
    S3DMatrix r;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            r.m[i][j] = static_cast<double>(m[i][j]);
        }
    }
    return r;
}

S3DVector VRPosePosition(const float (&p)[3]) {
    return {static_cast<double>(p[0]), static_cast<double>(p[1]), static_cast<double>(p[2])};
}

// Copies the bits and does not convert the value: 1.0f becomes 0x3F800000, not 1. memcpy does this
// without breaking the aliasing rules.
uint32_t VRFloatWord(float r) {
    uint32_t n = 0;
    std::memcpy(&n, &r, sizeof n);
    return n;
}

// The global sprite-tree lock for a scope.
class VRSpriteTreeLock {
public:
    // The destructor releases the mutex only when this wait succeeded, so a failed wait never
    // leads to an unmatched release.
    VRSpriteTreeLock() { m_bLocked = SSystem::g_mutexGlobal->Wait(-1) == 0; }
    ~VRSpriteTreeLock() {
        if (m_bLocked) {
            SSystem::g_mutexGlobal->Release();
        }
    }
    VRSpriteTreeLock(const VRSpriteTreeLock&) = delete;
    VRSpriteTreeLock& operator=(const VRSpriteTreeLock&) = delete;

private:
    bool m_bLocked = false;
};

}  // namespace

const bool g_bVRKindsRegistered = RegisterVRKinds();

// ================================================================ head set

const float S3DCameraHMDPosition::kProjectionRecord[7] = {320.0f, 240.0f, 1000.0f, 1.0f,
                                                          1.0f,   10.0f,  10000.0f};

S3DCameraHMDPosition::S3DCameraHMDPosition() : CameraController(u"camera_hmd_position") {}

S3DCameraHMDPosition::~S3DCameraHMDPosition() = default;

// Works in a fixed order: copy the device data, offset the camera, set the projection, store the
// eye records, complete the projection. Without a device or a camera nothing changes; without a
// render pass the camera is still updated and only the two projection calls are left out.
void S3DCameraHMDPosition::ApplyToCamera(S3DScene* pRenderPass, S3DDynamicCamera* pCamera) {
    S3DVRDeviceState* pDevice = m_device;
    if (pDevice == nullptr || pCamera == nullptr) {
        return;
    }
    S3DVRPose eyes[2];
    float projections[2][6];
    {
        // Head, eyes and projections are copied under one lock, so they belong to the same host
        // update. The scope ends before the camera and renderer calls, which therefore do not keep
        // the host waiting.
        S3DVRDeviceLock lock(pDevice);
        m_headPose = pDevice->m_headPose;
        eyes[0] = pDevice->m_eyePoses[0];
        eyes[1] = pDevice->m_eyePoses[1];
        std::memcpy(projections, pDevice->m_eyeProjections, sizeof projections);
    }
    // The offset rotation is the right-hand factor, so it acts before the head rotation. The
    // offset position is subtracted without being rotated: a head at (0, 1.7, 0) with an offset of
    // (0, 0.2, 0) gives (0, 1.5, 0).
    const S3DMatrix rotation = VRPoseMatrix(m_headPose.m_matrix) * VRPoseMatrix(m_offsetMatrix);
    const S3DVector position =
        VRPosePosition(m_headPose.m_position) - VRPosePosition(m_offsetPosition);
    pCamera->ApplyCameraOffset(rotation, position, (m_relative & 1) != 0, false);

    // SetProjection gets a local copy, so the shared constant stays as it is. The eye differences
    // below are taken from this same copy after the call.
    float record[7];
    std::memcpy(record, kProjectionRecord, sizeof record);
    if (pRenderPass != nullptr) {
        pRenderPass->SetProjection(record, pDevice->m_pRenderContext);
    }
    S3DScene::SpaceInfo pair[2];
    for (int e = 0; e < 2; ++e) {
        pair[e].m_matrix = VRPoseMatrix(eyes[e].m_matrix);
        pair[e].m_position = VRPosePosition(eyes[e].m_position);
        // The four words carry the bits of float differences, whatever the field names say. With
        // 330 for the eye and 320 in the record, the difference 10.0f is stored as 0x41200000, so
        // a reader must take the bits back as a float.
        pair[e].m_shadingOverride = VRFloatWord(projections[e][0] - record[0]);
        pair[e].m_transparency = VRFloatWord(projections[e][1] - record[1]);
        pair[e].m_colorMul = VRFloatWord(projections[e][2] - record[2]);
        pair[e].m_colorAdd = VRFloatWord(projections[e][3] - record[4]);
    }
    pCamera->StoreControllerTransform(pDevice, pair);
    if (pRenderPass != nullptr) {
        pRenderPass->CompleteProjection(pDevice->m_pRenderContext);
    }
}

// ================================================================ controller model

S3DVRControllerModelSerializer::S3DVRControllerModelSerializer() {
    m_pwszTypeKey = u"vr_controller_model";
    m_flags |= s3dItemUpdate;
}

S3DVRControllerModelSerializer::~S3DVRControllerModelSerializer() = default;

void S3DVRControllerModelSerializer::Update(S3DScene::UpdateContext* pContext,
                                            uint32_t nElapsedMs) {
    UpdateControllers(pContext, nElapsedMs);
    // Visibility is worked out afresh in each update, so a lost device, pose or controller hides
    // the model without further code.
    m_modelVisible = false;
    if (S3DVRDeviceState* pDevice = m_device) {
        bool bTracked = false;
        bool bActive = false;
        {
            S3DVRDeviceLock lock(pDevice);
            const S3DVRPose* pPose = pDevice->GetTrackedPose(m_trackedIndex);
            const S3DVRControllerState* pState = pDevice->GetController(m_controllerIndex);
            // Both the rotation and the position bit must be set. Flags of 0x1, a rotation alone,
            // count as not tracked.
            bTracked = pPose != nullptr && (pPose->m_flags & 0x3) == 0x3;
            bActive = pState != nullptr &&
                      (pState->m_flags & S3DVRControllerState::controllerActive) != 0;
        }
        if (bTracked && bActive) {
            m_modelVisible = true;
            S3DVRRenderModel model;
            // The hook is called after the lock scope above has ended. If it fails or answers
            // another kind, the model stays visible and m_deviceModel keeps the buffer from an
            // earlier answer.
            if (pDevice->GetRenderModel(&model, m_controllerIndex) == 0 && model.m_kind == 1) {
                m_deviceModel = model.m_pModel;
                if ((model.m_flags & 1) == 0) {
                    m_modelVisible = false;
                }
            }
        }
    }
    UpdateControllers(pContext, nElapsedMs);
}

void S3DVRControllerModelSerializer::Render(S3DScene* pRenderer,
                                            S3DRenderContextInterface* pContext, uint32_t a,
                                            uint32_t b) {
    if (m_modelVisible) {
        // The item's own vertex buffer takes precedence; the device's model is drawn only when
        // there is none.
        if (m_pVertexBuffer != nullptr) {
            ModelItem::Render(pRenderer, pContext, a, b);
            return;
        }
        if (m_deviceModel != nullptr && pContext != nullptr &&
            m_deviceModel->IsInView(pContext, 0.5f, 1.0f)) {
            RenderState state;
            PrepareRenderState(pContext, state);
            pContext->PushTransformation();
            // The host's scale goes on the diagonal, so a scale of 2 doubles the model along all
            // three axes about its own origin. The scale is read at drawing time, so a change
            // shows in the next frame drawn.
            const double s = m_device != nullptr ? m_device->m_modelScale : 1.0;
            const double matrix[9] = {s, 0.0, 0.0, 0.0, s, 0.0, 0.0, 0.0, s};
            const double offset[3] = {0.0, 0.0, 0.0};
            pContext->AddMatrixTransformation(matrix, offset, nullptr, 0);
            // b fills the upper 32 bits and a the lower ones: a = 0x10 and b = 0x1 give
            // 0x100000010 before the forced flags are added. b must be widened before the shift,
            // because shifting a 32-bit value by 32 is undefined.
            const uint64_t flags = ((uint64_t(b) << 32) | a) | m_forcedShadingFlags;
            m_deviceModel->RenderBufferTo(static_cast<S3DRenderBufferInterface*>(pContext), flags,
                                          0, -1, 0, nullptr, nullptr);
            pContext->PopTransformation();
            pContext->PopTransformation();
        }
    }
    // Also reached when the model is hidden or out of view, so the listener does not depend on the
    // device model being drawn.
    if (m_listener != nullptr) {
        m_listener->OnRender(pRenderer, pContext, a, b);
    }
}

// ================================================================ hand controller

S3DVRHandController::S3DVRHandController() : Controller(u"vr_hand_controller") {
    m_cursor.ModifyUIFlags(0x10, 0x41);
    // The value is -2147483647 as a signed number, one above the smallest 32-bit integer.
    m_cursor.ChangePriority(static_cast<int32_t>(0x80000001u));
    m_cursor.SetImage(&m_cursorImage);
}

S3DVRHandController::~S3DVRHandController() {
    {
        SSystem::SCriticalSectionLock lock(*SSystem::g_csmutexGlobal);
        m_hoverSprite.Detach();
    }
    m_panels.clear();
    SSystem::SCriticalSectionLock lock(m_eventLock);
    m_inputEvents.clear();
}

int S3DVRHandController::GetInputEvent(uint32_t n, MGLVirtualInput::InputEvent& event) {
    if (n >= kMaxInputEvents) {
        return 1;
    }
    SSystem::SCriticalSectionLock lock(m_eventLock);
    if (n >= m_inputEvents.size() || m_inputEvents[n] == nullptr) {
        return 1;
    }
    // The caller gets a copy, so it can use the event after the lock is released, even if the slot
    // is replaced meanwhile.
    event = *m_inputEvents[n];
    return 0;
}

int S3DVRHandController::SetInputEvent(uint32_t n, const MGLVirtualInput::InputEvent& event) {
    if (n >= kMaxInputEvents) {
        return 1;
    }
    // The event is allocated before the lock is taken, which keeps the locked part short.
    auto p = std::make_unique<MGLVirtualInput::InputEvent>(event);
    SSystem::SCriticalSectionLock lock(m_eventLock);
    if (m_inputEvents.size() <= n) {
        // The slots in between become null: setting entry 5 in an empty list leaves six slots, of
        // which 0 to 4 are empty and read as missing.
        m_inputEvents.resize(n + 1);
    }
    m_inputEvents[n] = std::move(p);
    return 0;
}

int S3DVRHandController::RemoveInputEvent(uint32_t n) {
    SSystem::SCriticalSectionLock lock(m_eventLock);
    if (n >= m_inputEvents.size() || m_inputEvents[n] == nullptr) {
        return 1;
    }
    // The slot is emptied but not erased, because the index is also the button number and erasing
    // would shift the later entries to other buttons. The count therefore does not shrink.
    m_inputEvents[n].reset();
    return 0;
}

uint32_t S3DVRHandController::GetInputEventCount() {
    SSystem::SCriticalSectionLock lock(m_eventLock);
    return static_cast<uint32_t>(m_inputEvents.size());
}

void S3DVRHandController::AddPanel(const Panel& panel) {
    // Point reads the list under the same lock, so panels cannot change in the middle of a pick.
    VRSpriteTreeLock lock;
    m_panels.push_back(panel);
}

void S3DVRHandController::RemoveAllPanels() {
    VRSpriteTreeLock lock;
    m_panels.clear();
}

void S3DVRHandController::Update(S3DScene::UpdateContext* pContext,
                                 S3DSceneComposer::ItemSerializer* pItem, uint32_t) {
    S3DVRDeviceState* pDevice = m_device;
    if (pDevice == nullptr) {
        return;
    }
    // The old mask must be saved before m_buttons is overwritten; both the pointer clicks and the
    // event loop find changes from the two.
    const uint64_t nPrevious = m_buttons;
    S3DVRPose pose;
    {
        S3DVRDeviceLock lock(pDevice);
        // an index the record does not hold: no buttons and no pose
        const S3DVRControllerState* pState = pDevice->GetController(m_controllerIndex);
        m_buttons = pState != nullptr ? pState->m_buttons : 0;
        // Without a tracked record the local pose keeps its zero flags, so the item is not moved.
        // Rotation and position are checked separately below, and a missing one leaves the item's
        // last value in place.
        if (const S3DVRPose* pPose = pDevice->GetTrackedPose(m_trackedIndex)) {
            pose = *pPose;
        }
    }
    auto* pCommon = vslDynamicCast<S3DSceneComposer::CommonSerializer>(pItem);
    if (pCommon == nullptr) {
        return;
    }
    if ((pose.m_flags & S3DVRPose::poseRotationValid) != 0) {
        pCommon->SetMatrix(S3DSceneComposer::CommonSerializer::propRotation,
                           VRPoseMatrix(pose.m_matrix));
    }
    if ((pose.m_flags & S3DVRPose::posePositionValid) != 0) {
        pCommon->SetVector(S3DSceneComposer::CommonSerializer::propPosition,
                           VRPosePosition(pose.m_position));
    }
    // The pose is handed to the item first, because Point builds its ray from the item's
    // transform.
    if (m_pointerEnabled) {
        Point(pContext, pItem, nPrevious);
    }
    const uint32_t nEntries = GetInputEventCount();
    for (uint32_t n = 0; n < nEntries; ++n) {
        const uint64_t bit = uint64_t{1} << n;
        // The exclusive or leaves only changed buttons. Going from 0101 to 0110 gives 0011: button
        // 0 was released and button 1 pressed, while button 2 is held and sends nothing.
        if (((m_buttons ^ nPrevious) & bit) == 0) {
            continue;
        }
        MGLVirtualInput::InputEvent event;
        if (GetInputEvent(n, event) != 0 || m_input == nullptr) {
            continue;
        }
        if ((m_buttons & bit) != 0) {
            m_input->PressInputEvent(event);
        } else {
            m_input->ReleaseInputEvent(event);
        }
    }
}

void S3DVRHandController::Point(S3DScene::UpdateContext* pContext,
                                S3DSceneComposer::ItemSerializer* pItem, uint64_t nPrevious) {
    S3DMatrix m;
    S3DVector o;
    pItem->GetTransform(m, o);
    // Only the matrix is applied, since a direction has no position. Its length does not matter,
    // because the pick normalises it.
    const S3DVector d =
        m * S3DVector(m_pointDirection[0], m_pointDirection[1], m_pointDirection[2]);

    // Scene panels are picked only when the update context is itself a scene sprite; otherwise
    // just this controller's own panels can be hit.
    auto* pSceneSprite = dynamic_cast<S3DSceneSprite*>(pContext);
    S3DSpritePick hit;
    bool bHit = false;
    if (pSceneSprite != nullptr) {
        hit.m_pSprite = pSceneSprite->PickSprite(d, o, &hit.m_point, &hit.m_distance);
        bHit = hit.m_pSprite != nullptr;
    }
    {
        VRSpriteTreeLock lock;
        if (!m_panels.empty()) {
            S3DScene* pRenderer =
                pSceneSprite != nullptr ? pSceneSprite->m_pScene : pItem->GetSceneContext();
            // The camera set for the panels comes first, then the renderer's current camera, then
            // its default one.
            S3DScene::Camera* pCamera = m_panelCamera;
            if (pCamera == nullptr && pRenderer != nullptr) {
                pCamera = pRenderer->m_currentCamera != nullptr ? pRenderer->m_currentCamera
                                                                : pRenderer->m_camera;
            }
            // the ray in the panels' camera space; without any camera the
            // panels are taken in world space
            S3DVector cd = d;
            S3DVector co = o;
            if (pCamera != nullptr) {
                S3DMatrix view;
                S3DVector translation;
                S3DScene::Camera::ComputeViewMatrix(view, translation, pCamera);
                cd = view * d;
                // The translation is subtracted after the rotation, so it is a camera space
                // vector. The direction is only rotated. Distances compare with the scene hit as
                // long as the view matrix preserves lengths.
                co = view * o - translation;
            }
            S3DSpritePick panelHit;
            // Takes the panel's own sprite instead of a child, with no distance limit. The strict
            // comparison keeps the scene hit on a tie, for example when both lie at 2.0.
            if (s3dPickPanels(m_panels.data(), static_cast<uint32_t>(m_panels.size()), cd, co,
                              false, -1.0, panelHit) &&
                (!bHit || panelHit.m_distance < hit.m_distance)) {
                hit = panelHit;
                bHit = true;
            }
        }
    }
    MGLSprite* pHit = bHit ? hit.m_pSprite : nullptr;
    const uint64_t nPointer = m_pointerId;
    MGLSprite* pHover = m_hoverSprite.Get();
    // Runs only when the target changes. The old sprite is told of the leave and loses the cursor
    // before the new one gets it, so the cursor never hangs under both. Afterwards pHover equals
    // pHit, so the clicks below use a point that belongs to their sprite.
    if (pHit != pHover) {
        if (pHover != nullptr) {
            pHover->OnMouseLeave(nPointer);
            pHover->RemoveChild(&m_cursor);
        }
        if (pHit != nullptr) {
            pHit->AddChild(&m_cursor);
        }
        m_hoverSprite.SetObject(pHit);
        pHover = pHit;
    }
    if (pHit != nullptr) {
        m_cursor.SetPosition(hit.m_point.x, hit.m_point.y);
        pHit->OnMouseMove(hit.m_point.x, hit.m_point.y, nPointer);
    }
    const struct {
        uint32_t nButton;
        uint64_t nIndex;
        int64_t nType;
    } clicks[2] = {{m_clickButton, 0, MGLVirtualInput::mouseLeft},
                   {m_subClickButton, 1, MGLVirtualInput::mouseRight}};
    for (const auto& click : clicks) {
        // A button number of 64 or more switches this click off, and the shift below would be
        // undefined for it.
        if (click.nButton >= 64) {
            continue;
        }
        const uint64_t bit = uint64_t{1} << click.nButton;
        if (((m_buttons ^ nPrevious) & bit) == 0) {
            continue;
        }
        const bool bPress = (m_buttons & bit) != 0;
        // The click index sits above the low 16 bits: the second click with pointer id 3 gives
        // 0x10003.
        const uint64_t nFlags = (click.nIndex << 16) | nPointer;
        bool bTaken = false;
        if (pHover != nullptr) {
            bTaken = bPress ? pHover->OnButtonDown(hit.m_point.x, hit.m_point.y, nFlags)
                            : pHover->OnButtonUp(hit.m_point.x, hit.m_point.y, nFlags);
        }
        // A click that no sprite takes, or that points at nothing, goes to the virtual input as a
        // mouse button event.
        if (!bTaken && m_input != nullptr) {
            MGLVirtualInput::InputEvent event;
            event.nDeviceType = MGLVirtualInput::deviceMouse;
            event.nKeyCode = click.nType;
            if (bPress) {
                m_input->PressInputEvent(event);
            } else {
                m_input->ReleaseInputEvent(event);
            }
        }
    }
}

// ================================================================ item set space

S3DVRItemSetSpace::S3DVRItemSetSpace() {
    for (int i = 0; i < 2; ++i) {
        auto* pHand = new S3DVRHandController();
        m_models[i].AddController(pHand);
        m_hands[i] = pHand;
        AddItem(&m_models[i]);
    }
}

S3DVRItemSetSpace::~S3DVRItemSetSpace() {
    // The items are members of this object, and members are destroyed before the base class.
    // Emptying the list here keeps the base from still referring to them when its destructor runs.
    RemoveAllItems();
}

void S3DVRItemSetSpace::SetCamera(S3DScene::Camera* pCamera, const char16_t* pwszPath,
                                  bool bModified) {
    S3DCameraRelativeSpace::SetCamera(pCamera, pwszPath, bModified);
    if (S3DCameraRelationController* pOld = m_relation.Get()) {
        SSystem::SCriticalSectionLock lock(*SSystem::g_csmutexGlobal);
        // The link is cleared before the controller is deleted. One that has an owner is deleted
        // through the owner's list, so no stale entry stays there; one without an owner is deleted
        // directly.
        m_relation.Detach();
        if (S3DSceneComposer::ItemSerializer* pHolder = pOld->GetOwner()) {
            pHolder->DeleteController(pHolder->IndexOfController(pOld));
        } else {
            delete pOld;
        }
    }
    if (auto* pDynamic = vslDynamicCast<S3DDynamicCamera>(pCamera)) {
        auto* pRelation = new S3DCameraRelationController();
        // The space is set before the controller joins the camera, so the camera never holds a
        // relation without its space. For a camera that is not an S3DDynamicCamera no relation is
        // made.
        pRelation->SetSpace(this);
        pDynamic->AddController(pRelation);
        m_relation.SetObject(pRelation);
    }
}

}  // namespace MirelGL
