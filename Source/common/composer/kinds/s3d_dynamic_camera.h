// Cameras that controllers move, and spaces that follow a camera.
//
// S3DCameraRelativeSpace ("rel_camera_space") is a composer space whose
// transform is recomputed from a referenced camera, so that its children
// stay fixed in the camera's view. S3DDynamicCamera ("dynamic_camera") keeps
// base values of its eye, target and up vector and, before every render
// pass, rebuilds its current values from them and lets its camera
// controllers change them in list order. S3DDynamicCamera::CameraController
// is the base of those controllers.
#pragma once

#include <cstdint>

#include "common/composer/s3d_composer_composition.h"
#include "common/composer/s3d_composer_controller.h"
#include "common/composer/s3d_composer_scene_items.h"
#include "common/system/s_object.h"
#include "common/system/s_string.h"

namespace MirelGL {

class QGX_EXPORT S3DCameraRelativeSpace : public S3DSceneComposer::SpaceSerializer {
    VSL_DECLARE_DYNAMIC(S3DCameraRelativeSpace)
public:
    enum : int32_t { propReferenceCamera = 30, propModifiedCameraSpace = 31 };
    // The node of rows 30 and 31, next node the space node.
    static const PropertyTable kRelativeSpaceTable;

    // Global-space flag on, no camera, identity and zero relative transform.
    S3DCameraRelativeSpace();
    // Frees the path and releases the camera reference.
    ~S3DCameraRelativeSpace() override;

    // --- the relative transform (the space's own accessors) ---
    S3DMatrix& GetLocalMatrix(S3DMatrix& out) override;
    void SetLocalMatrix(const S3DMatrix& matrix) override;
    S3DVector& GetLocalPosition(S3DVector& out) override;
    void SetLocalPosition(const S3DVector& position) override;

    // UpdateFromCamera, then the space serializer's update.
    void Update(S3DScene::UpdateContext* pContext, uint32_t nElapsedMs) override;

    // Points the reference at the camera (null allowed) under the global
    // reference lock; then stores the path and the modified flag.
    virtual void SetCamera(S3DScene::Camera* pCamera, const char16_t* pwszPath, bool bModified);
    // The space's own transform from the camera: the camera's orientation
    // times the relative orientation, and its eye plus the relative
    // position in world axes. Nothing without a camera.
    virtual void UpdateFromCamera();

    // --- rows ---
    // 0: the relative position (the value "position" edits and saves).
    S3DVector GetVector(int32_t nIndex) override;
    bool GetBoolean(int32_t nIndex) override;
    void SetBoolean(int32_t nIndex, bool bValue) override;
    // 30: the path; 21 and 22 as a space; null otherwise.
    const char16_t* GetString(int32_t nIndex) override;
    // 30: a new path looks the camera up in the composition; the same path
    // does nothing.
    void SetString(int32_t nIndex, const char16_t* pwszText) override;
    // 30: the paths of the composition's cameras (true also without one).
    bool ListChoices(int32_t nIndex, SSystem::SObjectArray<SSystem::SString>& choices) override;
    // False for 12 (global_space) and 13 (camera_shift).
    bool IsPropertyAvailable(int32_t nIndex) override;
    // The space's result; with flag 0x2 and a path the camera is looked up
    // again and the result is 2 when it was 0.
    int LinkReferences(S3DSceneComposer::Composition* pComposition, uint32_t nFlags) override;

    S3DScene::Camera* GetCamera() const;
    const SSystem::SString& GetCameraPath() const { return m_strCameraPath; }
    const S3DMatrix& GetRelativeOrientation() const { return m_relativeOrientation; }
    const S3DVector& GetRelativePosition() const { return m_relativePosition; }
    bool IsModified() const { return m_bModified; }

private:
    S3DScene::Camera* LookUpCamera(const char16_t* pwszPath);

    SSystem::SSyncReference m_camera;
    SSystem::SString m_strCameraPath;
    S3DMatrix m_relativeOrientation;
    S3DVector m_relativePosition;
    bool m_bModified = false;
};

class QGX_EXPORT S3DDynamicCamera : public S3DSceneComposer::CameraSerializer {
    VSL_DECLARE_DYNAMIC(S3DDynamicCamera)
public:
    class CameraController;

    // Base eye (0, 0, 0), target (0, 0, 1), up (0, -1, 0); item flags 0x4
    // and 0x8.
    S3DDynamicCamera();
    ~S3DDynamicCamera() override;

    // The base values.
    S3DVector& GetCameraPosition() override;
    S3DVector& GetCameraTarget() override;
    S3DVector& GetCameraTop() override;
    // Stored as base and as current value.
    void SetCameraPosition(const S3DVector& position) override;
    void SetCameraTarget(const S3DVector& target) override;
    void SetCameraTop(const S3DVector& top) override;

    // The pre-render step: the base values become the current ones, then
    // each camera controller's ApplyToCamera in list order.
    void Prepare(S3DScene* pRenderer) override;

    // Moves the current eye, target and up by an offset given in the
    // camera's axes (or, with a level flag, in the axes of the camera
    // turned to look horizontally): the rotation turns the view (with
    // bLevelAll in the level axes), the translation moves the eye.
    void ApplyCameraOffset(const S3DMatrix& rotation, const S3DVector& translation, bool bLevelAll,
                           bool bLevelTranslation);

    // The current values, as the render pass reads them.
    const S3DVector& GetCurrentPosition() const { return m_info.m_position; }
    const S3DVector& GetCurrentTarget() const { return m_target; }
    const S3DVector& GetCurrentTop() const { return m_top; }
    void SetCurrent(const S3DVector& position, const S3DVector& target, const S3DVector& top) {
        m_info.m_position = position;
        m_target = target;
        m_top = top;
    }

private:
    S3DVector m_basePosition = S3DVector(0.0, 0.0, 0.0);
    S3DVector m_baseTarget = S3DVector(0.0, 0.0, 1.0);
    S3DVector m_baseTop = S3DVector(0.0, -1.0, 0.0);
};

// What acts on a dynamic camera in its pre-render step. Abstract; not
// registered.
class QGX_EXPORT S3DDynamicCamera::CameraController : public S3DSceneComposer::Controller {
    VSL_DECLARE_DYNAMIC(S3DDynamicCamera::CameraController)
public:
    explicit CameraController(const char16_t* pwszTypeKey) : Controller(pwszTypeKey) {}
    ~CameraController() override;

    // Changes the camera's current eye, target and up. The render pass is
    // the renderer whose pre-pass runs, passed on unchanged.
    virtual void ApplyToCamera(S3DScene* pRenderPass, S3DDynamicCamera* pCamera) = 0;
};

}  // namespace MirelGL
