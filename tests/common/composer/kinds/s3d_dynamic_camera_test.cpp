// The camera-relative space and the dynamic camera: rows, camera lookup by
// path, the transform that follows the camera (beside the same steps written
// with glm), the pre-render step and the camera offset.
#include "common/composer/kinds/s3d_dynamic_camera.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/composer/kinds/s3d_camera_controllers.h"
#include "common/composer/kinds/s3d_camera_rotation.h"
#include "common/sprite/mglx_object.h"
#include "s3d_camera_test_support.h"

namespace {

using namespace MirelGL;
using camera_test::G;
using camera_test::Near;
using SSystem::SObjectArray;
using SSystem::SString;

// A null pointer reads as "" here, just like an empty string, so a test that must tell the two
// apart compares the pointer itself. Characters from 0x80 up become '?', which keeps the result
// plain ASCII for failure messages.
std::string CameraText(const char16_t* p) {
    std::string s;
    for (; p != nullptr && *p != 0; ++p) {
        s.push_back(*p < 0x80 ? static_cast<char>(*p) : '?');
    }
    return s;
}

// A relative space that counts SetCamera calls.
class SetCameraCountingSpace : public S3DCameraRelativeSpace {
public:
    // Counts before forwarding, so a call that hands over a null camera is counted too. The base
    // class still does the real work, which lets the tests check its results beside the number of
    // calls.
    void SetCamera(S3DScene::Camera* pCamera, const char16_t* pwszPath, bool bModified) override {
        ++m_nSetCamera;
        S3DCameraRelativeSpace::SetCamera(pCamera, pwszPath, bModified);
    }
    int m_nSetCamera = 0;
};

// A controller that moves the current target by a fixed step.
class TargetShiftController : public S3DDynamicCamera::CameraController {
public:
    explicit TargetShiftController(S3DVector shift) : CameraController(u"shift"), m_shift(shift) {}
    // Only the target moves, and it starts from the current values, so the shift adds to whatever
    // earlier controllers left. The target is read back after SetCurrent, so m_seenTarget holds
    // the result at this controller's place in the chain.
    void ApplyToCamera(S3DScene* pPass, S3DDynamicCamera* pCamera) override {
        m_pPass = pPass;
        pCamera->SetCurrent(pCamera->GetCurrentPosition(), pCamera->GetCurrentTarget() + m_shift,
                            pCamera->GetCurrentTop());
        m_seenTarget = pCamera->GetCurrentTarget();
    }
    S3DVector m_shift;
    S3DVector m_seenTarget;
    S3DScene* m_pPass = nullptr;
};

// A composition with a dynamic camera "cam", a plain camera "plain" and a
// relative space "rel".
struct RelativeCameraScene {
    S3DSceneComposer::Composition composition;
    // These raw pointers have no delete in the fixture: once added, the items belong to the
    // composition and go away with it. The pointers are valid only as long as the scene object
    // lives.
    S3DDynamicCamera* pCamera = new S3DDynamicCamera();
    S3DSceneComposer::CameraSerializer* pPlain = new S3DSceneComposer::CameraSerializer();
    SetCameraCountingSpace* pSpace = new SetCameraCountingSpace();
    RelativeCameraScene() {
        // The ids given here are the paths by which the tests look the items up, so "cam", "plain"
        // and "rel" have to stay in step with the strings used below.
        EXPECT_TRUE(composition.AddItem(&composition, pCamera, u"cam"));
        EXPECT_TRUE(composition.AddItem(&composition, pPlain, u"plain"));
        EXPECT_TRUE(composition.AddItem(&composition, pSpace, u"rel"));
    }
};

// ================================================================ relative space

TEST(CameraRelativeSpace, RowsFlagsAndRegistration) {
    std::unique_ptr<VSLObject> pObject(MGLObject::CreateObject(u"MirelGL::S3DCameraRelativeSpace"));
    ASSERT_NE(pObject, nullptr);
    auto* p = vslDynamicCast<S3DCameraRelativeSpace>(pObject.get());
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(pObject->IsKindOf(&S3DSceneComposer::SpaceSerializer::m_RuntimeClass));
    EXPECT_EQ(CameraText(p->GetTypeKey()), "rel_camera_space");
    EXPECT_NE(p->m_spaceFlags & s3dSpaceGlobalSpace, 0u) << "the global-space flag";
    EXPECT_TRUE(p->GetBoolean(S3DSceneComposer::CommonSerializer::propGlobalSpace));
    // The count fixes the two own rows at 30 and 31, the last ones, which is why later tests can
    // address them by number.
    ASSERT_EQ(p->GetPropertyCount(), 32);
    const struct {
        int32_t index;
        const char* key;
        int32_t type;
        uint32_t flags;
    } rows[] = {{30, "reference_camera", 9, 0x04}, {31, "modified_camera_space", 8, 0x01}};
    for (const auto& r : rows) {
        EXPECT_EQ(CameraText(p->GetPropertyKey(r.index)), r.key);
        EXPECT_EQ(p->GetPropertyType(r.index), r.type);
        EXPECT_EQ(p->GetPropertyFlags(r.index), r.flags);
        // The key has to lead back to its own index, so a key that also occurred in an inherited
        // row would show up here.
        EXPECT_EQ(p->FindProperty(SString(r.key).GetText()), r.index);
    }
    for (int32_t i = 0; i < 32; ++i) {
        EXPECT_EQ(p->IsPropertyAvailable(i), i != 12 && i != 13) << i;
    }
    EXPECT_EQ(CameraText(p->GetString(30)), "");
    // Compared as a pointer because CameraText would turn null into "" and hide the difference
    // from row 30 above.
    EXPECT_EQ(p->GetString(5), nullptr);
    EXPECT_EQ(CameraText(p->GetString(21)), "default") << "served as by a space";
}

// The relative position (0, 0, 5) means five units along the view direction. With the camera at
// the origin and its target at (1, 0, 0) that is (5, 0, 0). The target (0, 0, -3) gives (0, 0,
// -5), not (0, 0, -15): the distance to the target does not scale the result.
TEST(CameraRelativeSpace, FollowsTheCamerasBaseView) {
    const struct {
        S3DVector target;
        S3DVector expected;
    } cases[] = {
        {{0, 0, 1}, {0, 0, 5}},
        {{1, 0, 0}, {5, 0, 0}},
        {{0, 0, -3}, {0, 0, -5}},
    };
    for (const auto& c : cases) {
        RelativeCameraScene s;
        s.pSpace->SetString(S3DCameraRelativeSpace::propReferenceCamera, u"cam");
        ASSERT_EQ(s.pSpace->GetCamera(), s.pCamera);
        s.pSpace->SetVector(S3DSceneComposer::CommonSerializer::propPosition, S3DVector(0, 0, 5));
        EXPECT_TRUE(Near(s.pSpace->GetVector(0), S3DVector(0, 0, 5), 0))
            << "position reads the relative value";
        // The target changes after the camera was chosen, so Update has to read the camera afresh
        // and cannot rely on values taken when the path was set.
        s.pCamera->SetVector(S3DSceneComposer::CameraSerializer::propCameraTarget, c.target);
        s.pSpace->Update(nullptr, 16);
        EXPECT_TRUE(Near(s.pSpace->m_position, c.expected, 1e-12));
        // Holds for the first case only: looking along +z with the default top is the view whose
        // matrix is the identity.
        if (c.target.z == 1) {
            EXPECT_TRUE(s.pSpace->m_matrix.IsIdentity());
        }
    }
}

TEST(CameraRelativeSpace, SamePathDoesNothingAndANewPathClearsModified) {
    RelativeCameraScene s;
    s.pSpace->SetString(30, u"cam");
    EXPECT_EQ(s.pSpace->m_nSetCamera, 1);
    // Set to true first so that the two outcomes can be told apart: the same path keeps the flag,
    // a different path clears it.
    s.pSpace->SetBoolean(31, true);
    s.pSpace->SetString(30, u"cam");
    EXPECT_EQ(s.pSpace->m_nSetCamera, 1) << "the same path calls no SetCamera";
    EXPECT_TRUE(s.pSpace->GetBoolean(31));
    s.pSpace->SetString(30, u"plain");
    EXPECT_EQ(s.pSpace->m_nSetCamera, 2);
    EXPECT_FALSE(s.pSpace->GetBoolean(31));
    EXPECT_EQ(s.pSpace->GetCamera(), s.pPlain);
    // a path of no camera (or of another kind) leaves null, the text kept
    for (const char16_t* pwsz : {u"missing", u"rel"}) {
        // "missing" names no item at all, while "rel" names an existing item, the space itself,
        // which is not a camera. Both end with a null camera.
        s.pSpace->SetString(30, pwsz);
        EXPECT_EQ(s.pSpace->GetCamera(), nullptr);
        EXPECT_EQ(CameraText(s.pSpace->GetString(30)), CameraText(pwsz));
    }
    // setting the stored text again from its own buffer
    s.pSpace->SetString(30, u"cam");
    // The argument points into the text the setter may replace, so the setter has to compare or
    // copy it before changing anything.
    s.pSpace->SetString(30, s.pSpace->GetString(30));
    EXPECT_EQ(s.pSpace->GetCamera(), s.pCamera);
}

TEST(CameraRelativeSpace, ListsCamerasAndLinksWithFlag2) {
    RelativeCameraScene s;
    SObjectArray<SString> choices;
    EXPECT_TRUE(s.pSpace->ListChoices(30, choices));
    std::vector<std::string> names;
    for (uint32_t i = 0; i < choices.GetLength(); ++i) {
        names.push_back(CameraText(choices.GetAt(i)->GetText()));
    }
    // Sorted because the order in which the cameras are listed is not part of what is checked. The
    // space "rel" must be absent, and both kinds of camera must be present.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"cam", "plain"}));

    S3DCameraRelativeSpace alone;
    SObjectArray<SString> none;
    EXPECT_TRUE(alone.ListChoices(30, none)) << "true without a composition";
    EXPECT_EQ(none.GetLength(), 0u);
    alone.SetString(30, u"cam");
    EXPECT_EQ(alone.GetCamera(), nullptr);
    EXPECT_EQ(alone.LinkReferences(nullptr, 0x1), 0) << "without 0x2: the space's result";

    // a path set before the camera existed is resolved by the link
    S3DSceneComposer::Composition composition;
    auto* pSpace = new SetCameraCountingSpace();
    ASSERT_TRUE(composition.AddItem(&composition, pSpace, u"rel"));
    // At this point the composition holds no item "later", so the text is stored and the camera
    // stays null. Adding the camera afterwards does not resolve it; only the link below does.
    pSpace->SetString(30, u"later");
    EXPECT_EQ(pSpace->GetCamera(), nullptr);
    auto* pCamera = new S3DDynamicCamera();
    ASSERT_TRUE(composition.AddItem(&composition, pCamera, u"later"));
    // Set before linking so that the clearing can be seen: a link with 0x1 alone leaves the camera
    // unresolved, and the one with 0x2 both finds it and resets this flag.
    pSpace->SetBoolean(31, true);
    EXPECT_EQ(pSpace->LinkReferences(&composition, 0x1), 0);
    EXPECT_EQ(pSpace->GetCamera(), nullptr);
    EXPECT_EQ(pSpace->LinkReferences(&composition, 0x2), 2) << "2 when the space's result is 0";
    EXPECT_EQ(pSpace->GetCamera(), pCamera);
    EXPECT_FALSE(pSpace->GetBoolean(31)) << "linking clears modified_camera_space";
}

TEST(CameraRelativeSpace, ModifiedFollowsTheCurrentValues) {
    RelativeCameraScene s;
    auto* pShift = new TargetShiftController(S3DVector(1, 0, -1));
    s.pCamera->AddController(pShift);
    s.pSpace->SetString(30, u"cam");
    s.pSpace->SetVector(0, S3DVector(0, 0, 5));
    // Prepare has to run first, since it carries the base values through the controllers into the
    // current ones: (0, 0, 1) + (1, 0, -1) = (1, 0, 0). Without it the two modes below would give
    // the same position.
    s.pCamera->Prepare(nullptr);
    // current target (1, 0, 0): the view looks along +x
    s.pSpace->UpdateFromCamera();
    EXPECT_TRUE(Near(s.pSpace->m_position, S3DVector(0, 0, 5), 1e-12)) << "base values";
    s.pSpace->SetBoolean(31, true);
    s.pSpace->UpdateFromCamera();
    EXPECT_TRUE(Near(s.pSpace->m_position, S3DVector(5, 0, 0), 1e-12)) << "current values";
}

TEST(CameraRelativeSpace, DestroyedCameraLeavesTheLastTransform) {
    auto* pSpace = new S3DCameraRelativeSpace();
    S3DSceneComposer::Composition composition;
    ASSERT_TRUE(composition.AddItem(&composition, pSpace, u"rel"));
    {
        // The second composition exists only to end before the space does. Leaving this block
        // destroys it together with its camera while the space lives on in the first composition.
        S3DSceneComposer::Composition other;
        auto* pCamera = new S3DDynamicCamera();
        ASSERT_TRUE(other.AddItem(&other, pCamera, u"cam"));
        // The camera is handed over directly, not by SetString, because it lives in a different
        // composition from the space.
        pSpace->SetCamera(pCamera, u"cam", false);
        pCamera->SetCameraPosition(S3DVector(1, 2, 3));
        // The space has no relative position of its own, so it lands on the eye at (1, 2, 3). That
        // is the value that must survive the camera.
        pSpace->UpdateFromCamera();
    }
    EXPECT_EQ(pSpace->GetCamera(), nullptr);
    // With the camera gone, Update must neither touch the old pointer nor fall back to the origin.
    pSpace->Update(nullptr, 16);
    EXPECT_TRUE(Near(pSpace->m_position, S3DVector(1, 2, 3), 1e-12));
}

TEST(CameraRelativeSpace, TransformMatchesGlmOverRandomCameras) {
    // A fixed seed makes a failure repeatable, and the k printed with each check tells which round
    // it was.
    std::mt19937 rng(129);
    std::uniform_real_distribution<double> d(-5.0, 5.0);
    for (int k = 0; k < 200; ++k) {
        const auto c = camera_test::MakeRandomCamera(rng);
        S3DDynamicCamera camera;
        camera.SetCameraPosition(camera_test::S(c.eye));
        camera.SetCameraTarget(camera_test::S(c.target));
        camera.SetCameraTop(camera_test::S(c.up));
        // Declared after the camera so that it is destroyed first and does not outlive the camera
        // it refers to.
        S3DCameraRelativeSpace space;
        space.SetCamera(&camera, u"x", false);
        const glm::dvec3 rel(d(rng), d(rng), d(rng));
        S3DMatrix turn;
        turn.SetAxisRotation(std::sin(d(rng)), std::cos(d(rng)), S3DVector(d(rng), d(rng), 1));
        space.SetLocalPosition(camera_test::S(rel));
        space.SetLocalMatrix(turn);
        space.UpdateFromCamera();
        // The inverse of the view rotation takes camera axes to world axes. The local position is
        // therefore turned by n and added to the eye, while the local matrix is multiplied by n
        // from the left.
        const glm::dmat3 n = glm::inverse(camera_test::GlmView(c.eye, c.target, c.up));
        EXPECT_TRUE(Near(space.m_position, c.eye + n * rel, 1e-9)) << k;
        EXPECT_TRUE(Near(space.m_matrix, n * G(turn), 1e-9)) << k;
    }
}

TEST(CameraRelativeSpace, DegenerateCameraGivesFiniteValues) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // One target has a single infinite component and the other is NaN throughout. Neither gives a
    // direction that can be normalized.
    for (const S3DVector& target : {S3DVector(inf, 0, 1), S3DVector(nan, nan, nan)}) {
        for (bool bModified : {false, true}) {
            S3DDynamicCamera camera;
            camera.SetCameraPosition(S3DVector(1, 2, 3));
            camera.SetCameraTarget(target);
            S3DCameraRelativeSpace space;
            // Prepare is not called here, so the modified case also relies on SetCameraPosition
            // having reached the current position.
            space.SetCamera(&camera, u"x", bModified);
            space.SetLocalPosition(S3DVector(0, 0, 5));
            space.UpdateFromCamera();
            // With no usable view the turn falls back to the identity, and the relative position
            // is added unturned: (1, 2, 3) + (0, 0, 5) = (1, 2, 8). The zero tolerance works
            // because these sums are exact.
            EXPECT_TRUE(space.m_matrix.IsIdentity());
            EXPECT_TRUE(Near(space.m_position, S3DVector(1, 2, 8), 0));
        }
    }
    // the offset of such a camera keeps a finite eye
    S3DDynamicCamera camera;
    camera.SetCurrent(S3DVector(1, 2, 3), S3DVector(nan, 0, 0), S3DVector(0, -1, 0));
    // The level mode needs a direction as well and falls back in the same way, so the step (0, 0,
    // 1) is added along the world axes: z goes from 3 to 4.
    camera.ApplyCameraOffset(S3DMatrix(), S3DVector(0, 0, 1), false, true);
    EXPECT_TRUE(Near(camera.GetCurrentPosition(), S3DVector(1, 2, 4), 0));
}

// ================================================================ dynamic camera

TEST(DynamicCamera, KeyFlagsAndBaseValues) {
    std::unique_ptr<VSLObject> pObject(MGLObject::CreateObject(u"MirelGL::S3DDynamicCamera"));
    ASSERT_NE(pObject, nullptr);
    auto* p = vslDynamicCast<S3DDynamicCamera>(pObject.get());
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(pObject->IsKindOf(&S3DSceneComposer::CameraSerializer::m_RuntimeClass));
    EXPECT_TRUE(pObject->IsKindOf(&S3DScene::Camera::m_RuntimeClass));
    EXPECT_EQ(CameraText(p->GetTypeKey()), "dynamic_camera");
    // Masked and compared with both bits, because a plain non-zero test would pass with only one
    // of them set.
    EXPECT_EQ(p->m_flags & (s3dItemUpdate | s3dItemPrepare), s3dItemUpdate | s3dItemPrepare);
    // Compared with a plain camera instead of a number, so the check says that the dynamic kind
    // adds no rows and stays right if the base gains some.
    EXPECT_EQ(p->GetPropertyCount(), S3DSceneComposer::CameraSerializer().GetPropertyCount());
    EXPECT_TRUE(Near(p->GetCameraPosition(), S3DVector(0, 0, 0), 0));
    EXPECT_TRUE(Near(p->GetCameraTarget(), S3DVector(0, 0, 1), 0));
    EXPECT_TRUE(Near(p->GetCameraTop(), S3DVector(0, -1, 0), 0));
}

TEST(DynamicCamera, PrepareRebuildsFromBaseAndRunsControllersInOrder) {
    S3DDynamicCamera camera;
    camera.SetVector(0, S3DVector(1, 2, 3));
    camera.SetVector(S3DSceneComposer::CameraSerializer::propCameraTarget, S3DVector(1, 2, 4));
    // without controllers: exactly the base values
    camera.SetCurrent(S3DVector(9, 9, 9), S3DVector(8, 8, 8), S3DVector(1, 0, 0));
    camera.Prepare(nullptr);
    EXPECT_TRUE(Near(camera.GetCurrentPosition(), S3DVector(1, 2, 3), 0));
    EXPECT_TRUE(Near(camera.GetCurrentTarget(), S3DVector(1, 2, 4), 0));
    EXPECT_TRUE(Near(camera.GetCurrentTop(), S3DVector(0, -1, 0), 0));

    auto* pFirst = new TargetShiftController(S3DVector(1, 0, 0));
    auto* pSecond = new TargetShiftController(S3DVector(0, 1, 0));
    camera.AddController(pFirst);
    // Placed between the two shifts to show that a controller without effect passes the values on
    // unchanged to the next one.
    camera.AddController(new S3DCameraWiggleController());  // defaults: no change
    camera.AddController(pSecond);
    S3DScene scene;
    camera.Prepare(&scene);
    EXPECT_EQ(pFirst->m_pPass, &scene) << "the render pass is passed on";
    // The chain runs (1, 2, 4) + (1, 0, 0) = (2, 2, 4), then + (0, 1, 0) = (2, 3, 4). In the
    // opposite order the first controller would have seen (2, 3, 4).
    EXPECT_TRUE(Near(pFirst->m_seenTarget, S3DVector(2, 2, 4), 0));
    EXPECT_TRUE(Near(pSecond->m_seenTarget, S3DVector(2, 3, 4), 0)) << "sees the first's result";
    EXPECT_TRUE(Near(camera.GetCameraTarget(), S3DVector(1, 2, 4), 0)) << "getter: the base";
    EXPECT_TRUE(Near(camera.GetVector(S3DSceneComposer::CameraSerializer::propCameraTarget),
                     S3DVector(1, 2, 4), 0));
    // Each Prepare starts over from the base. Had it gone on from the last current target, the
    // result would be (3, 4, 4).
    camera.Prepare(&scene);
    EXPECT_TRUE(Near(camera.GetCurrentTarget(), S3DVector(2, 3, 4), 0)) << "not accumulated";
}

TEST(DynamicCamera, RendersFromItsCurrentValues) {
    S3DScene scene;
    auto* pCamera = new S3DDynamicCamera();
    scene.GetRootSpace()->AddItem(pCamera);
    scene.m_camera = pCamera;
    pCamera->SetCameraPosition(S3DVector(0, 0, -5));
    pCamera->AddController(new TargetShiftController(S3DVector(3, 0, 5)));
    // This has to come before SetCamera, as it is the step that runs the camera's controllers. The
    // base target (0, 0, 1) shifted by (3, 0, 5) then arrives in the scene as (3, 0, 6), while the
    // eye stays at its base.
    scene.PrepareSpace(scene.GetRootSpace(), true);
    scene.SetCamera(pCamera);
    EXPECT_TRUE(Near(scene.m_targetWorld, S3DVector(3, 0, 6), 1e-12));
    EXPECT_TRUE(Near(scene.m_eyeWorld, S3DVector(0, 0, -5), 1e-12));
    // Nothing else in this test frees the camera, so it is taken out of the space before being
    // deleted by hand.
    scene.GetRootSpace()->RemoveAllItems();
    delete pCamera;
}

TEST(DynamicCamera, OffsetIdentityIsANoOpAndLevelLooksDown) {
    S3DDynamicCamera camera;
    camera.SetCurrent(S3DVector(1, 2, 3), S3DVector(4, -1, 7), S3DVector(0.3, -1, 0.2));
    // The result passes through the view and back even when nothing is to change, hence a small
    // tolerance instead of zero.
    camera.ApplyCameraOffset(S3DMatrix(), S3DVector(), false, false);
    EXPECT_TRUE(Near(camera.GetCurrentPosition(), S3DVector(1, 2, 3), 1e-12));
    EXPECT_TRUE(Near(camera.GetCurrentTarget(), S3DVector(4, -1, 7), 1e-12));
    EXPECT_TRUE(Near(camera.GetCurrentTop(), S3DVector(0.3, -1, 0.2), 1e-12));

    // looking straight down (+y is down): the level frame is the camera's
    for (bool bLevelAll : {false, true}) {
        // The direction (0, 5, 0) has no horizontal part to turn toward, so no levelling turn
        // exists. The step (0, 0, 2) then runs along the view, which moves the eye to y = 2 and
        // the target from 5 to 7.
        camera.SetCurrent(S3DVector(0, 0, 0), S3DVector(0, 5, 0), S3DVector(0, 0, 1));
        camera.ApplyCameraOffset(S3DMatrix(), S3DVector(0, 0, 2), bLevelAll, true);
        EXPECT_TRUE(Near(camera.GetCurrentPosition(), S3DVector(0, 2, 0), 1e-12));
        EXPECT_TRUE(Near(camera.GetCurrentTarget(), S3DVector(0, 7, 0), 1e-12));
    }
}

// ApplyCameraOffset's steps written with glm.
void GlmCameraOffset(glm::dvec3& p, glm::dvec3& t, glm::dvec3& u, const glm::dmat3& r,
                     const glm::dvec3& v, bool bLevelAll, bool bLevel) {
    const glm::dmat3 m = camera_test::GlmView(p, t, u);
    const glm::dmat3 n = glm::inverse(m);
    // The turn r is given in camera axes, so it is wrapped: world to camera by m, then r, then
    // back by n.
    glm::dmat3 turn = n * r * m;
    glm::dmat3 frame = n;
    if (bLevelAll || bLevel) {
        const glm::dvec3 d = t - p;
        // The view direction with its height removed. The turn from d to h levels the view and
        // keeps its heading.
        const glm::dvec3 h(d.x, 0.0, d.z);
        const glm::dvec3 axis = glm::cross(d, h);
        glm::dmat3 level(1.0);
        // The axis vanishes when the view is already level and also when it is vertical, where h
        // is zero. Skipping both keeps the normalize calls away from zero vectors and leaves level
        // as the identity.
        if (glm::length(axis) > 1e-8) {
            // For d = (0, 1, 1), h is (0, 0, 1) and the axis (1, 0, 0). The angle is acos(0.707) =
            // 45 degrees, and turning d by it gives (0, 0, 1.414), which is level.
            const double angle = std::acos(glm::dot(glm::normalize(d), glm::normalize(h)));
            level = glm::dmat3(glm::rotate(glm::dmat4(1.0), angle, glm::normalize(axis)));
        }
        // The eye is put at the origin because only the rotation of the levelled view is wanted.
        const glm::dmat3 ml = camera_test::GlmView(glm::dvec3(0.0), level * d, level * u);
        const glm::dmat3 nl = glm::inverse(ml);
        frame = nl;
        // bLevel alone levels just the movement. bLevelAll also applies the turn in the level
        // frame, so it overrides the one computed above.
        if (bLevelAll) {
            turn = nl * r * ml;
        }
    }
    const glm::dvec3 p2 = p + frame * v;
    // The target keeps its distance: its offset from the old eye is turned and attached to the new
    // one. That is why p is assigned last; doing it earlier would lose the old eye this line
    // needs.
    t = p2 + turn * (t - p);
    u = turn * u;
    p = p2;
}

TEST(DynamicCamera, OffsetMatchesGlmOverRandomCameras) {
    std::mt19937 rng(1290);
    std::uniform_real_distribution<double> d(-3.0, 3.0);
    for (int k = 0; k < 300; ++k) {
        const auto c = camera_test::MakeRandomCamera(rng);
        // The rounds cycle through three modes: k = 0 uses neither flag, k = 1 only bLevel, k = 2
        // both.
        const bool bLevelAll = (k % 3) == 2;
        const bool bLevel = (k % 3) != 0;
        S3DMatrix r;
        r.SetAxisRotation(std::sin(d(rng)), std::cos(d(rng)), S3DVector(d(rng), d(rng), d(rng)));
        const glm::dvec3 v(d(rng), d(rng), d(rng));
        S3DDynamicCamera camera;
        camera.SetCurrent(camera_test::S(c.eye), camera_test::S(c.target), camera_test::S(c.up));
        camera.ApplyCameraOffset(r, camera_test::S(v), bLevelAll, bLevel);
        glm::dvec3 p = c.eye;
        glm::dvec3 t = c.target;
        glm::dvec3 u = c.up;
        GlmCameraOffset(p, t, u, G(r), v, bLevelAll, bLevel);
        EXPECT_TRUE(Near(camera.GetCurrentPosition(), p, 1e-8)) << k;
        EXPECT_TRUE(Near(camera.GetCurrentTarget(), t, 1e-8)) << k;
        EXPECT_TRUE(Near(camera.GetCurrentTop(), u, 1e-8)) << k;
    }
}

// The per-frame rotations written inline give S3DMatrix's own results bit
// for bit: random axes (zero, vertical and tiny ones among them), angles and
// matrices.
TEST(DynamicCamera, InlineRotationsMatchTheMatrixMethodsBitForBit) {
    std::mt19937_64 rng(1290);
    std::uniform_real_distribution<double> uniform(-3.0, 3.0);
    std::uniform_int_distribution<int> pick(0, 5);
    // Half of the draws are ordinary values. The rest split evenly between 0.0, -0.0 and 1e-11, so
    // that zero and nearly zero axes turn up often enough to reach the special branches.
    auto component = [&] {
        switch (pick(rng)) {
            case 0:
                return 0.0;
            case 1:
                return -0.0;
            case 2:
                return 1e-11;
            default:
                return uniform(rng);
        }
    };
    auto same = [](const S3DMatrix& a, const S3DMatrix& b) {
        // Comparing bytes tells -0.0 from 0.0, which == would treat as equal, and accepts NaNs
        // with the same bits, which == would reject.
        return std::memcmp(a.m, b.m, sizeof(a.m)) == 0;
    };
    for (int n = 0; n < 5000; ++n) {
        const S3DVector axis(component(), component(), component());
        const S3DVector other(component(), component(), component());
        const double angle = uniform(rng);
        S3DMatrix expected;
        expected.SetAxisRotation(std::sin(angle), std::cos(angle), axis);
        S3DMatrix actual;
        CameraAxisRotation(actual, std::sin(angle), std::cos(angle), axis);
        ASSERT_TRUE(same(actual, expected)) << n;
        expected.SetRotationBetween(axis, other);
        CameraRotationBetween(actual, axis, other);
        ASSERT_TRUE(same(actual, expected)) << n;
        S3DMatrix m;
        // Filled from the same mix, so matrices without an inverse can occur. The two versions
        // have to agree on those as well.
        for (auto& row : m.m) {
            for (double& e : row) {
                e = component();
            }
        }
        m.GetInverse(expected);
        CameraInverse(m, actual);
        ASSERT_TRUE(same(actual, expected)) << n;
    }
}

}  // namespace
