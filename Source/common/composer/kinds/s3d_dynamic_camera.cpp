// The camera-relative space and the dynamic camera.
#include "common/composer/kinds/s3d_dynamic_camera.h"

#include "common/composer/kinds/s3d_camera_rotation.h"

#include "common/graphics/s3d/mgl_matrix3d.h"
#include "common/sprite/mglx_object.h"
#include "common/system/s_synchronism.h"

namespace MirelGL {

using SSystem::SObjectArray;
using SSystem::SString;

// Implements a space that follows a camera, and a camera whose view is rebuilt whenever it is
// prepared. The space finds its camera by path in the composition, and each update combines that
// camera's view with a stored relative transform to overwrite the space's own matrix and position.
// The camera holds two sets of eye, target and up: the base set, and a current set that Prepare
// resets from it before the controllers run. ApplyCameraOffset changes the current set alone. Both
// classes replace a view that is not finite with the identity before inverting it.
VSL_IMPLEMENT_DYNAMIC(S3DCameraRelativeSpace, "MirelGL::S3DCameraRelativeSpace",
                      S3DSceneComposer::SpaceSerializer)
VSL_IMPLEMENT_DYNAMIC(S3DDynamicCamera, "MirelGL::S3DDynamicCamera",
                      S3DSceneComposer::CameraSerializer)
VSL_IMPLEMENT_DYNAMIC(S3DDynamicCamera::CameraController,
                      "MirelGL::S3DDynamicCamera::CameraController", S3DSceneComposer::Controller)

namespace {

// The factory's creators: the object as the scene half's engine object.
VSLObject* NewCameraRelativeSpaceObject() {
    // The chain of casts picks one base path explicitly, so the factory receives the address of
    // the scene half and not that of another base.
    return static_cast<MGLObject*>(static_cast<S3DScene::Space*>(new S3DCameraRelativeSpace()));
}
VSLObject* NewDynamicCameraObject() {
    return static_cast<S3DScene::Item*>(new S3DDynamicCamera());
}

// Returns a value only so that a namespace-scope constant can call it during static
// initialization.
bool RegisterDynamicCameraKinds() {
    S3DCameraRelativeSpace::m_RuntimeClass.m_pfnCreateObject = MGLObject::RegisterNewObjectFunc(
        S3DCameraRelativeSpace::m_RuntimeClass.m_pszClassName, &NewCameraRelativeSpaceObject);
    S3DDynamicCamera::m_RuntimeClass.m_pfnCreateObject = MGLObject::RegisterNewObjectFunc(
        S3DDynamicCamera::m_RuntimeClass.m_pszClassName, &NewDynamicCameraObject);
    return true;
}

const S3DSceneComposer::PropertyRow kRelativeSpaceRows[2] = {
    {u"reference_camera", S3DSceneComposer::typeString, 0x04, u"参照カメラ", nullptr, 0.0, 0.0},
    {u"modified_camera_space", S3DSceneComposer::typeBoolean, 0x01, u"補正後カメラ空間", nullptr,
     0.0, 0.0},
};

// The view rotation of eye, target and up, and its inverse.
void DynamicCameraLookAt(S3DMatrix& view, const S3DVector& eye, const S3DVector& target,
                         const S3DVector& up) {
    S3DVector position;
    mglMakeLookAtMatrix(view.Data(), position.Data(), target.Data(), eye.Data(), up.Data());
}

// Whether every element is finite. A look-at matrix of finite vectors is
// always a rotation (its inverse exists); only fields that are not finite
// give one without an inverse, and then an element is not finite.
bool DynamicCameraViewIsFinite(const S3DMatrix& m) {
    // e * 0 is NaN for an infinity or NaN, else 0; the sums pair up so that
    // the terms do not wait on one another
    const auto& e = m.m;
    // One infinite element is enough: its product is NaN, the NaN passes through every sum, and
    // the final comparison with 0 is false. A negative zero still compares equal. This relies on
    // strict floating-point rules, so a compiler option that assumes finite values would break it.
    const double r0 = (e[0][0] * 0.0 + e[0][1] * 0.0) + (e[0][2] * 0.0 + e[1][0] * 0.0);
    const double r1 = (e[1][1] * 0.0 + e[1][2] * 0.0) + (e[2][0] * 0.0 + e[2][1] * 0.0);
    return (r0 + r1) + e[2][2] * 0.0 == 0.0;
}

}  // namespace

const bool g_bDynamicCameraKindsRegistered = RegisterDynamicCameraKinds();

// ================================================================ relative space

const S3DSceneComposer::ItemSerializer::PropertyTable S3DCameraRelativeSpace::kRelativeSpaceTable =
    {&SpaceSerializer::kSpaceTable, 2, kRelativeSpaceRows};

S3DCameraRelativeSpace::S3DCameraRelativeSpace()
    : SpaceSerializer(u"rel_camera_space", &kRelativeSpaceTable) {
    // UpdateFromCamera computes a transform in world axes, so the flag is set here and
    // IsPropertyAvailable hides the row that would change it.
    m_spaceFlags |= s3dSpaceGlobalSpace;
}

S3DCameraRelativeSpace::~S3DCameraRelativeSpace() {
    m_strCameraPath.Resize(0);
    // The same lock guards the reference in SetCamera, so detaching cannot overlap with a change
    // of target.
    SSystem::SCriticalSectionLock lock(*SSystem::g_csmutexGlobal);
    m_camera.Detach();
}

// Gives the relative orientation, not m_matrix, which is a result that UpdateFromCamera
// overwrites.
S3DMatrix& S3DCameraRelativeSpace::GetLocalMatrix(S3DMatrix& out) {
    out = m_relativeOrientation;
    return out;
}

// Shows in the space's own matrix only after the next UpdateFromCamera, and only while there is a
// camera.
void S3DCameraRelativeSpace::SetLocalMatrix(const S3DMatrix& matrix) {
    m_relativeOrientation = matrix;
}

S3DVector& S3DCameraRelativeSpace::GetLocalPosition(S3DVector& out) {
    out = m_relativePosition;
    return out;
}

void S3DCameraRelativeSpace::SetLocalPosition(const S3DVector& position) {
    m_relativePosition = position;
}

void S3DCameraRelativeSpace::Update(S3DScene::UpdateContext* pContext, uint32_t nElapsedMs) {
    // Must precede the base update, which would otherwise work with the transform of the previous
    // camera view.
    UpdateFromCamera();
    SpaceSerializer::Update(pContext, nElapsedMs);
}

S3DScene::Camera* S3DCameraRelativeSpace::GetCamera() const {
    return vslDynamicCast<S3DScene::Camera>(m_camera.GetTarget());
}

void S3DCameraRelativeSpace::SetCamera(S3DScene::Camera* pCamera, const char16_t* pwszPath,
                                       bool bModified) {
    {
        SSystem::SCriticalSectionLock lock(*SSystem::g_csmutexGlobal);
        m_camera.SetTarget(vslDynamicCast<SSystem::SObject>(pCamera));
    }
    // SetString and LinkReferences pass a copied path, because this assignment may replace the
    // buffer that the argument would point into.
    m_strCameraPath.AssignText(pwszPath);
    m_bModified = bModified;
}

void S3DCameraRelativeSpace::UpdateFromCamera() {
    S3DScene::Camera* pCamera = GetCamera();
    // Without a camera the matrix and position keep their last values.
    if (pCamera == nullptr) {
        return;
    }
    S3DMatrix view;
    S3DVector viewPosition;
    if (m_bModified) {
        S3DScene::Camera::ComputeViewMatrix(view, viewPosition, pCamera);
    } else {
        S3DScene::Camera::ComputeCurrentViewMatrix(view, viewPosition, pCamera);
    }
    // a view without an inverse (a camera with fields that are not finite)
    // counts as the identity, so that the space keeps finite values: its
    // orientation is the relative one and its position the eye's
    if (!DynamicCameraViewIsFinite(view)) {
        S3DMatrix frame;
        S3DVector framePosition;
        pCamera->GetFrameTransform(frame, framePosition);
        // For a dynamic camera, m_info.m_position is the eye after its controllers and
        // GetCameraPosition the base eye, so the flag decides which one is followed.
        const S3DVector& eye =
            m_bModified ? pCamera->m_info.m_position : pCamera->GetCameraPosition();
        view.SetIdentity();
        viewPosition = frame * eye + framePosition;
    }
    S3DMatrix inverse;
    CameraInverse(view, inverse);
    // The inverse view leads from camera axes to world axes, so the relative orientation applies
    // first and the camera's second.
    m_matrix = inverse * m_relativeOrientation;
    // viewPosition is the eye expressed in view axes, and the inverse brings it back to the world.
    // With an identity view, an eye at (1, 2, 3) and a relative position of (0, 0, 5), the space
    // lands at (1, 2, 8).
    m_position = inverse * viewPosition + inverse * m_relativePosition;
}

S3DScene::Camera* S3DCameraRelativeSpace::LookUpCamera(const char16_t* pwszPath) {
    S3DSceneComposer::Composition* pComposition = GetComposition();
    if (pComposition == nullptr) {
        return nullptr;
    }
    // Null both for a path that finds nothing and for an item that is not a camera.
    return vslDynamicCast<S3DScene::Camera>(pComposition->FindItem(pwszPath));
}

S3DVector S3DCameraRelativeSpace::GetVector(int32_t nIndex) {
    if (nIndex == propPosition) {
        return m_relativePosition;
    }
    return SpaceSerializer::GetVector(nIndex);
}

bool S3DCameraRelativeSpace::GetBoolean(int32_t nIndex) {
    if (nIndex == propModifiedCameraSpace) {
        return m_bModified;
    }
    return SpaceSerializer::GetBoolean(nIndex);
}

void S3DCameraRelativeSpace::SetBoolean(int32_t nIndex, bool bValue) {
    if (nIndex == propModifiedCameraSpace) {
        m_bModified = bValue;
        return;
    }
    SpaceSerializer::SetBoolean(nIndex, bValue);
}

const char16_t* S3DCameraRelativeSpace::GetString(int32_t nIndex) {
    if (nIndex == propReferenceCamera) {
        return m_strCameraPath.GetText();
    }
    if (nIndex == propLayeredReflectionMap || nIndex == propLayeredRefractionMap) {
        return SpaceSerializer::GetString(nIndex);
    }
    return nullptr;
}

void S3DCameraRelativeSpace::SetString(int32_t nIndex, const char16_t* pwszText) {
    if (nIndex != propReferenceCamera) {
        SpaceSerializer::SetString(nIndex, pwszText);
        return;
    }
    if (m_strCameraPath.CompareText(pwszText) == 0) {
        return;
    }
    // the text may be the stored path's own buffer: copied before it changes
    const SString strPath(pwszText);
    // The path is stored even when the lookup gives null, so LinkReferences can try it again
    // later. A new path also turns the modified flag off, while the early return above leaves it
    // alone.
    SetCamera(LookUpCamera(strPath.GetText()), strPath.GetText(), false);
}

bool S3DCameraRelativeSpace::ListChoices(int32_t nIndex, SObjectArray<SString>& choices) {
    if (nIndex != propReferenceCamera) {
        return SpaceSerializer::ListChoices(nIndex, choices);
    }
    if (S3DSceneComposer::Composition* pComposition = GetComposition()) {
        pComposition->ListItemPaths(choices, &S3DScene::Camera::m_RuntimeClass, nullptr);
    }
    return true;
}

bool S3DCameraRelativeSpace::IsPropertyAvailable(int32_t nIndex) {
    return nIndex != propGlobalSpace && nIndex != propCameraShift;
}

int S3DCameraRelativeSpace::LinkReferences(S3DSceneComposer::Composition* pComposition,
                                           uint32_t nFlags) {
    const int nResult = SpaceSerializer::LinkReferences(pComposition, nFlags);
    if ((nFlags & 0x2) == 0 || m_strCameraPath.IsEmpty()) {
        return nResult;
    }
    const SString strPath(m_strCameraPath);
    SetCamera(LookUpCamera(strPath.GetText()), strPath.GetText(), false);
    // A base result of 0 becomes 2 and another value passes through, whether or not the camera was
    // found.
    return nResult != 0 ? nResult : 2;
}

// ================================================================ dynamic camera

S3DDynamicCamera::S3DDynamicCamera() {
    // Replaces the key left by the base constructor; it has to equal the name the loader
    // registers.
    m_pwszTypeKey = u"dynamic_camera";
    m_flags |= s3dItemUpdate | s3dItemPrepare;
}

S3DDynamicCamera::~S3DDynamicCamera() = default;

// The reference is to the base value: a write through it reaches the current eye only at the next
// Prepare.
S3DVector& S3DDynamicCamera::GetCameraPosition() {
    return m_basePosition;
}

S3DVector& S3DDynamicCamera::GetCameraTarget() {
    return m_baseTarget;
}

S3DVector& S3DDynamicCamera::GetCameraTop() {
    return m_baseTop;
}

// Both copies are written so that code reading the current eye before the next Prepare already
// sees the new one.
void S3DDynamicCamera::SetCameraPosition(const S3DVector& position) {
    m_basePosition = position;
    m_info.m_position = position;
}

void S3DDynamicCamera::SetCameraTarget(const S3DVector& target) {
    m_baseTarget = target;
    m_target = target;
}

void S3DDynamicCamera::SetCameraTop(const S3DVector& top) {
    m_baseTop = top;
    m_top = top;
}

void S3DDynamicCamera::Prepare(S3DScene* pRenderer) {
    // Starting from the base each time keeps offsets from piling up: a controller that moves the
    // eye by 1 leaves it at base plus 1 after two passes, not base plus 2.
    m_info.m_position = m_basePosition;
    m_target = m_baseTarget;
    m_top = m_baseTop;
    // the count is read again on every step: a controller may change the list
    for (int32_t i = 0; i < GetControllerCount(); ++i) {
        // Controllers of other types in the list are skipped; the rest each see what the earlier
        // ones left.
        if (auto* p = vslDynamicCast<CameraController>(GetController(i))) {
            p->ApplyToCamera(pRenderer, this);
        }
    }
}

// Works out a turn and a translation frame, both in world axes, then applies them to the eye,
// target and up read at the start. Successive calls therefore add up within one Prepare.
void S3DDynamicCamera::ApplyCameraOffset(const S3DMatrix& rotation, const S3DVector& translation,
                                         bool bLevelAll, bool bLevelTranslation) {
    const S3DVector p = m_info.m_position;
    const S3DVector t = m_target;
    const S3DVector u = m_top;
    S3DMatrix view;
    DynamicCameraLookAt(view, p, t, u);
    if (!DynamicCameraViewIsFinite(view)) {
        view.SetIdentity();  // fields that are not finite: the offset in world axes
    }
    S3DMatrix inverse;
    CameraInverse(view, inverse);
    // Read from right to left: world to camera axes, the rotation, then back to the world. An
    // identity rotation gives an identity turn.
    S3DMatrix turn = inverse * rotation * view;
    S3DMatrix frame = inverse;
    if (bLevelAll || bLevelTranslation) {
        const S3DVector d = t - p;
        S3DMatrix level;
        // Tilts the view direction to the horizontal without changing its length: d = (0, 3, 4)
        // becomes (0, 0, 5). Looking straight up or down, the horizontal part is zero and the
        // result is the identity, so the axes stay those of the camera.
        CameraRotationBetween(level, d, S3DVector(d.x, 0.0, d.z));
        S3DMatrix levelView;
        // The eye is the origin since only the orientation of this view is used.
        DynamicCameraLookAt(levelView, S3DVector(), level * d, level * u);
        if (!DynamicCameraViewIsFinite(levelView)) {
            levelView.SetIdentity();
        }
        S3DMatrix levelInverse;
        CameraInverse(levelView, levelInverse);
        // Either flag puts the translation in level axes; the rotation follows only with
        // bLevelAll.
        frame = levelInverse;
        if (bLevelAll) {
            turn = levelInverse * rotation * levelView;
        }
    }
    const S3DVector position = p + frame * translation;
    m_info.m_position = position;
    // Uses the old direction t - p from the new eye, so the target travels along and keeps its
    // distance under a pure rotation. With an eye at the origin, a target at (0, 0, 1), no turn
    // and a world shift of (2, 0, 0), the target ends at (2, 0, 1).
    m_target = position + turn * (t - p);
    m_top = turn * u;
}

S3DDynamicCamera::CameraController::~CameraController() = default;

}  // namespace MirelGL
