// The camera controllers: the wiggle's rows, entries and rotation (beside
// glm), the offset, the passive relation, and a composition with all of
// them played through the scene renderer into a recording context.
#include "common/composer/kinds/s3d_camera_controllers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/composer/s3d_composer_composition.h"
#include "common/graphics/s3d/s3d_recording_context.h"
#include "common/sprite/mglx_object.h"
#include "s3d_camera_test_support.h"

namespace {

using namespace MirelGL;
using camera_test::G;
using camera_test::Near;
using SSystem::SObjectArray;
using SSystem::SString;

constexpr double kControllerPi = 3.14159265358979323846;

// A null pointer gives an empty string. Each UTF-16 unit outside ASCII becomes '?', so ASCII keys
// and names compare unchanged.
std::string ControllerText(const char16_t* p) {
    std::string s;
    for (; p != nullptr && *p != 0; ++p) {
        s.push_back(*p < 0x80 ? static_cast<char>(*p) : '?');
    }
    return s;
}

// Counts the redraw requests that a controller sends through the context given to its Update.
class RedrawCountingUpdate : public S3DScene::UpdateContext {
public:
    void OnTimersAdvanced() override { ++m_nRedraws; }
    int m_nRedraws = 0;
};

// The signed angle (degrees) by which the default view direction (0, 0, 1)
// was turned about the default up vector (0, -1, 0).
double WiggleHorizontalAngle(const S3DDynamicCamera& camera) {
    // Meant for a camera that started from ResetCameraToDefault. The y of the cross product equals
    // d.x, so the result is atan2(-d.x, d.z): a turn by +2 degrees leaves d at about (-0.035, 0,
    // 0.999) and reads back as 2.
    const S3DVector d = camera.GetCurrentTarget() - camera.GetCurrentPosition();
    const S3DVector c = S3DVector(0, 0, 1).Cross(d);
    return std::atan2(-c.y, d.z) * 180.0 / kControllerPi;
}

void ResetCameraToDefault(S3DDynamicCamera& camera) {
    // ApplyToCamera changes the current vectors in place, so a second apply would start from the
    // turned camera. Tests that measure several applies on one camera reset it in between.
    camera.SetCurrent(S3DVector(0, 0, 0), S3DVector(0, 0, 1), S3DVector(0, -1, 0));
}

// ================================================================ kinds

TEST(CameraControllers, RegisteredAndKindsOfCameraController) {
    // Pairs the name an object is created by with the type key and the number of properties it
    // must then report.
    const struct {
        const char16_t* name;
        const char* key;
        int32_t rows;
    } kinds[] = {
        {u"MirelGL::S3DCameraWiggleController", "camera_wiggle", 4},
        {u"MirelGL::S3DCameraOffsetController", "camera_offset", 0},
        {u"MirelGL::S3DCameraRelationController", "camera_passive_relation", 1},
    };
    for (const auto& k : kinds) {
        std::unique_ptr<VSLObject> p(MGLObject::CreateObject(k.name));
        ASSERT_NE(p, nullptr) << ControllerText(k.name);
        EXPECT_TRUE(p->IsKindOf(&S3DDynamicCamera::CameraController::m_RuntimeClass));
        EXPECT_TRUE(p->IsKindOf(&S3DSceneComposer::Controller::m_RuntimeClass));
        EXPECT_TRUE(p->IsKindOf(&S3DSceneComposer::Parameter::m_RuntimeClass));
        auto* pController = vslDynamicCast<S3DDynamicCamera::CameraController>(p.get());
        ASSERT_NE(pController, nullptr);
        EXPECT_EQ(ControllerText(pController->GetTypeKey()), k.key);
        EXPECT_EQ(pController->GetPropertyCount(), k.rows);
    }
    EXPECT_EQ(MGLObject::CreateObject(u"MirelGL::S3DDynamicCamera::CameraController"), nullptr)
        << "the abstract base is not registered";
}

// ================================================================ wiggle

TEST(CameraWiggle, RowsAndValues) {
    S3DCameraWiggleController w;
    const struct {
        const char* key;
        double max;
        double initial;
    } rows[] = {{"amplitude_x", 10, 0},
                {"frequency_x", 100, 10},
                {"amplitude_y", 10, 0},
                {"frequency_y", 100, 10}};
    for (int32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(ControllerText(w.GetPropertyKey(i)), rows[i].key);
        EXPECT_EQ(w.GetPropertyType(i), S3DSceneComposer::typeReal);
        EXPECT_EQ(w.GetPropertyFlags(i), 0x40u);
        // Both limits start at -1, so a GetPropertyRange that returned true without writing them
        // would fail the checks below.
        double lo = -1;
        double hi = -1;
        EXPECT_TRUE(w.GetPropertyRange(i, lo, hi));
        EXPECT_EQ(lo, 0.0);
        EXPECT_EQ(hi, rows[i].max);
        EXPECT_EQ(w.GetReal(i), rows[i].initial);
        w.SetReal(i, 250.0 + i);
        EXPECT_EQ(w.GetReal(i), 250.0 + i) << "stored as given, outside the range too";
    }
    // Row 4 is one past the last: the write is dropped, and reads outside 0 to 3 give 0.
    w.SetReal(4, 7.0);
    EXPECT_EQ(w.GetReal(4), 0.0);
    EXPECT_EQ(w.GetReal(-1), 0.0);
}

TEST(CameraWiggle, DefaultsLeaveTheCameraAndTurnByAmplitude) {
    S3DDynamicCamera camera;
    S3DCameraWiggleController w;
    // The up vector is not of unit length. With a tolerance of 0 the checks below therefore also
    // show that a zero angle does not normalise it.
    camera.SetCurrent(S3DVector(1, 2, 3), S3DVector(4, 5, 6), S3DVector(0, -1, 0.5));
    w.ApplyToCamera(nullptr, &camera);
    EXPECT_TRUE(Near(camera.GetCurrentTarget(), S3DVector(4, 5, 6), 0));
    EXPECT_TRUE(Near(camera.GetCurrentTop(), S3DVector(0, -1, 0.5), 0));

    // The angle is the amplitude times the cosine of the phase. The phase is 0 until the first
    // Update, so the full 2 degrees apply at once.
    w.SetReal(S3DCameraWiggleController::propAmplitudeX, 2.0);
    ResetCameraToDefault(camera);
    w.ApplyToCamera(nullptr, &camera);
    EXPECT_NEAR(WiggleHorizontalAngle(camera), 2.0, 1e-9);
    const glm::dvec3 expected =
        glm::dmat3(glm::rotate(glm::dmat4(1.0), glm::radians(2.0), glm::dvec3(0, -1, 0))) *
        glm::dvec3(0, 0, 1);
    EXPECT_TRUE(Near(camera.GetCurrentTarget(), expected, 1e-12));
    EXPECT_TRUE(Near(camera.GetCurrentTop(), S3DVector(0, -1, 0), 1e-12));

    // 25 ms at 10 Hz: phase pi / 2, angle 0, the camera is left
    w.Update(nullptr, nullptr, 25);
    // 0.025 s * 10 Hz * 2 pi is pi / 2, whose computed cosine is about 6e-17 and not quite 0. The
    // tolerance of 0 below thus needs tiny angles to be left out and not applied.
    EXPECT_NEAR(w.GetPhase().x, kControllerPi / 2, 1e-12);
    ResetCameraToDefault(camera);
    w.ApplyToCamera(nullptr, &camera);
    EXPECT_TRUE(Near(camera.GetCurrentTarget(), S3DVector(0, 0, 1), 0));
}

TEST(CameraWiggle, FrameStepEntryAlternates) {
    S3DDynamicCamera camera;
    S3DCameraWiggleController w;
    // The first number is the horizontal amplitude in degrees, the last the duration in seconds.
    // At 1e6 s the fade takes away far less than the 1e-3 degrees allowed below.
    ASSERT_EQ(w.AddWiggle(S3DCameraWiggleController::wiggleFrameStep, 3.0f, 0.0f, 1.0f, 0.0f, 1e6),
              0);
    // The sign flips with each ApplyToCamera and not with time: no Update runs between the two
    // applies, and 0 ms is among the steps. The sign of the first angle is left open; the second
    // must be its opposite.
    for (uint32_t ms : {16u, 5u, 40u, 0u}) {
        w.Update(nullptr, nullptr, ms);  // the frame rate does not matter
        ResetCameraToDefault(camera);
        w.ApplyToCamera(nullptr, &camera);
        const double first = WiggleHorizontalAngle(camera);
        ResetCameraToDefault(camera);
        w.ApplyToCamera(nullptr, &camera);
        const double second = WiggleHorizontalAngle(camera);
        EXPECT_NEAR(std::fabs(first), 3.0, 1e-3) << ms;
        EXPECT_NEAR(first, -second, 1e-3) << ms;
    }
}

TEST(CameraWiggle, EntryFadesAndExpiresWithARedraw) {
    S3DDynamicCamera camera;
    S3DCameraWiggleController w;
    RedrawCountingUpdate update;
    // With zero frequencies the phase stays at 0 and its cosine at 1, so the angle shows the fade
    // alone: 4 * (1 - 0.5 / 1.0) = 2 degrees after 500 ms.
    ASSERT_EQ(w.AddWiggle(0, 4.0f, 0.0f, 0.0f, 0.0f, 1.0), 0);
    w.Update(&update, nullptr, 500);
    EXPECT_EQ(update.m_nRedraws, 1);
    ASSERT_EQ(w.GetWiggleCount(), 1u);
    ResetCameraToDefault(camera);
    w.ApplyToCamera(nullptr, &camera);
    EXPECT_NEAR(WiggleHorizontalAngle(camera), 2.0, 1e-6) << "half the amplitude at half the time";
    // 0.5 + 0.5 is exactly 1.0 in binary, so the entry meets its duration here without depending
    // on rounding.
    w.Update(&update, nullptr, 500);
    EXPECT_EQ(w.GetWiggleCount(), 0u) << "removed when elapsed reaches the duration";
    EXPECT_EQ(update.m_nRedraws, 2) << "the expiring update still asks for a redraw";
    w.Update(&update, nullptr, 500);
    EXPECT_EQ(update.m_nRedraws, 2) << "no entries, no redraw";
}

TEST(CameraWiggle, EntriesKeepTheirOrderWhenOthersExpire) {
    S3DCameraWiggleController w;
    // After 300 ms the first and third entries have run out. The other two must close up in their
    // old order, since random terms are drawn in entry order; moving the last entry into the gap
    // would leave 6.0 before 5.0.
    for (double duration : {0.1, 5.0, 0.2, 6.0}) {
        ASSERT_EQ(w.AddWiggle(0, 1.0f, 1.0f, 1.0f, 1.0f, duration), 0);
    }
    w.Update(nullptr, nullptr, 300);
    ASSERT_EQ(w.GetWiggleCount(), 2u);
    EXPECT_EQ(w.GetWiggle(0)->m_rDuration, 5.0);
    EXPECT_EQ(w.GetWiggle(1)->m_rDuration, 6.0);
    // 0.3 s at 1 Hz is 0.3 of a turn. The phase goes on advancing for the entries that stay while
    // others are removed.
    EXPECT_FLOAT_EQ(w.GetWiggle(0)->m_rPhaseX, static_cast<float>(0.3 * 2 * kControllerPi));
}

TEST(CameraWiggle, AddWiggleRefusesDurationsWithoutAFade) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The fade is a share of the duration, so it needs a finite length above zero. NaN makes
    // ordered comparisons false, so a plain test for duration <= 0 would let it through, while
    // -0.0 compares equal to 0. Very short durations such as 1e-9 are accepted.
    const struct {
        double duration;
        int result;
    } cases[] = {{0.0, 1},  {-1.0, 1}, {-0.0, 1}, {inf, 1},
                 {-inf, 1}, {nan, 1},  {1e-9, 0}, {3.0, 0}};
    for (const auto& c : cases) {
        S3DCameraWiggleController w;
        EXPECT_EQ(w.AddWiggle(0, 5.0f, 5.0f, 1.0f, 1.0f, c.duration), c.result) << c.duration;
        EXPECT_EQ(w.GetWiggleCount(), c.result == 0 ? 1u : 0u);
        S3DDynamicCamera camera;
        // Applied after a refusal too: the refused entry must not reach the camera, and an
        // accepted one must give finite vectors even before the first Update.
        w.ApplyToCamera(nullptr, &camera);
        for (const S3DVector& v : {camera.GetCurrentTarget(), camera.GetCurrentTop()}) {
            EXPECT_TRUE(std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z));
        }
    }
}

TEST(CameraWiggle, RandomTermsDrawHorizontalFirstInEntryOrder) {
    S3DCameraWiggleController w;
    // With both flags set this entry draws twice, and the next entry once, so one apply moves the
    // random word on by three steps.
    ASSERT_EQ(w.AddWiggle(S3DCameraWiggleController::wiggleRandomHorizontal |
                              S3DCameraWiggleController::wiggleRandomVertical,
                          2.0f, 0.0f, 0.0f, 0.0f, 1e6),
              0);
    ASSERT_EQ(
        w.AddWiggle(S3DCameraWiggleController::wiggleRandomHorizontal, 3.0f, 0.0f, 0.0f, 0.0f, 1e6),
        0);
    w.SetRandomState(12345u);
    S3DDynamicCamera camera;
    w.ApplyToCamera(nullptr, &camera);
    uint32_t x = 12345u;
    // The lambda steps x by reference, so after three calls x is the word the controller must
    // hold. Reading it as signed and dividing by 2^31 gives a factor between -1 and 1 for the
    // amplitude.
    auto draw = [&x]() {
        x = x * 251u + 9685387u;
        return static_cast<float>(static_cast<double>(static_cast<int32_t>(x)) / 2147483648.0);
    };
    const float h1 = draw() * 2.0f;
    draw();  // the first entry's vertical term (amplitude 0)
    const float h2 = draw() * 3.0f;
    // Comparing the whole word catches a missing or extra draw even where the term is multiplied
    // by an amplitude of 0.
    EXPECT_EQ(w.GetRandomState(), x);
    EXPECT_NEAR(WiggleHorizontalAngle(camera), static_cast<double>(0.0f + h1 + h2), 1e-5);
}

TEST(CameraWiggle, RotationMatchesGlmOverRandomCameras) {
    std::mt19937 rng(2129);
    std::uniform_real_distribution<double> a(-10.0, 10.0);
    for (int k = 0; k < 300; ++k) {
        const auto c = camera_test::MakeRandomCamera(rng);
        S3DCameraWiggleController w;
        const double h = a(rng);
        const double v = a(rng);
        // The phase is 0, so the amplitudes are the angles themselves. Negative values lie outside
        // the listed range but are stored as given and turn the camera the other way.
        w.SetReal(S3DCameraWiggleController::propAmplitudeX, h);
        w.SetReal(S3DCameraWiggleController::propAmplitudeY, v);
        S3DDynamicCamera camera;
        camera.SetCurrent(camera_test::S(c.eye), camera_test::S(c.target), camera_test::S(c.up));
        w.ApplyToCamera(nullptr, &camera);
        const glm::dvec3 d = c.target - c.eye;
        // The right-hand matrix acts first: the horizontal turn about up, then the vertical turn
        // about an axis built from the unturned d and up. Swapping them gives another camera once
        // both angles are non-zero. glm::rotate normalises its axis, so the lengths of d and up do
        // not affect the angles.
        const glm::dmat4 rv = glm::rotate(glm::dmat4(1.0), glm::radians(v), glm::cross(d, c.up));
        const glm::dmat4 rh = glm::rotate(glm::dmat4(1.0), glm::radians(h), c.up);
        const glm::dmat3 r(rv * rh);
        EXPECT_TRUE(Near(camera.GetCurrentPosition(), c.eye, 0)) << k;
        EXPECT_TRUE(Near(camera.GetCurrentTarget(), c.eye + r * d, 1e-9)) << k;
        EXPECT_TRUE(Near(camera.GetCurrentTop(), r * c.up, 1e-9)) << k;
    }
}

// ================================================================ offset

TEST(CameraOffset, PlainAndLevelled) {
    const double s = std::sqrt(0.5);
    // Option 0 moves along the view direction, option 1 along its horizontal part. Looking down by
    // 45 degrees, an offset of (0, 0, 1) ends at (0, 0.707, 0.707) or at (0, 0, 1). The target
    // moves by the same amount, so the view direction stays; for a level view both options agree.
    const struct {
        S3DVector target;
        S3DVector top;
        uint32_t options;
        S3DVector position;
        S3DVector newTarget;
    } cases[] = {
        {{0, 0, 1}, {0, -1, 0}, 0, {0, 0, 1}, {0, 0, 2}},
        {{0, 0, 1}, {0, -1, 0}, 1, {0, 0, 1}, {0, 0, 2}},
        // pitched down by 45 degrees (+y is down)
        {{0, 1, 1}, {0, -s, s}, 0, {0, s, s}, {0, 1 + s, 1 + s}},
        {{0, 1, 1}, {0, -s, s}, 1, {0, 0, 1}, {0, 1, 2}},
    };
    for (const auto& c : cases) {
        S3DDynamicCamera camera;
        camera.SetCameraTarget(c.target);
        camera.SetCameraTop(c.top);
        auto* pOffset = new S3DCameraOffsetController();
        pOffset->SetOffset(S3DMatrix(), S3DVector(0, 0, 1));
        pOffset->SetOptions(c.options);
        EXPECT_EQ(pOffset->GetOptions(), c.options);
        camera.AddController(pOffset);
        camera.Prepare(nullptr);
        EXPECT_TRUE(Near(camera.GetCurrentPosition(), c.position, 1e-12)) << c.options;
        EXPECT_TRUE(Near(camera.GetCurrentTarget(), c.newTarget, 1e-12)) << c.options;
    }
}

// ================================================================ passive relation

TEST(CameraRelation, PathResolvedOnlyWhenSet) {
    S3DSceneComposer::Composition composition;
    auto* pCamera = new S3DDynamicCamera();
    auto* pSpace = new S3DCameraRelativeSpace();
    ASSERT_TRUE(composition.AddItem(&composition, pCamera, u"cam"));
    ASSERT_TRUE(composition.AddItem(&composition, pSpace, u"rel"));

    auto* pRelation = new S3DCameraRelationController();
    EXPECT_EQ(ControllerText(pRelation->GetPropertyKey(0)), "rel_camera_space");
    EXPECT_EQ(pRelation->GetPropertyType(0), S3DSceneComposer::typeString);
    EXPECT_EQ(pRelation->GetPropertyFlags(0), 0x04u);
    SObjectArray<SString> none;
    EXPECT_TRUE(pRelation->ListChoices(0, none)) << "true without an owner";
    EXPECT_EQ(none.GetLength(), 0u);
    EXPECT_FALSE(pRelation->ListChoices(1, none));

    pRelation->SetString(0, u"rel");
    EXPECT_EQ(pRelation->GetSpace(), nullptr) << "no owner yet";
    EXPECT_EQ(ControllerText(pRelation->GetString(0)), "rel");
    pCamera->AddController(pRelation);
    EXPECT_EQ(pRelation->GetSpace(), nullptr) << "joining does not resolve the path";
    EXPECT_EQ(pRelation->LinkReferences(&composition, pCamera, 0x3), 0);
    EXPECT_EQ(pRelation->GetSpace(), nullptr) << "nor does a link";
    // The text is the same as before, yet the path must be looked up again, so the setter must not
    // return early when nothing has changed.
    pRelation->SetString(0, u"rel");
    EXPECT_EQ(pRelation->GetSpace(), pSpace);
    SObjectArray<SString> choices;
    EXPECT_TRUE(pRelation->ListChoices(0, choices));
    // The composition holds two items, but the camera is left out of the choices.
    ASSERT_EQ(choices.GetLength(), 1u);
    EXPECT_EQ(ControllerText(choices.GetAt(0)->GetText()), "rel");
    // This path leads to a camera, not to a relative space. The text is kept, while the space
    // found earlier must be let go and not stay in use.
    pRelation->SetString(0, u"cam");
    EXPECT_EQ(pRelation->GetSpace(), nullptr) << "another kind";
    EXPECT_EQ(ControllerText(pRelation->GetString(0)), "cam");
}

TEST(CameraRelation, SpaceFollowsTheControllersBeforeIt) {
    S3DSceneComposer::Composition composition;
    auto* pCamera = new S3DDynamicCamera();
    auto* pSpace = new S3DCameraRelativeSpace();
    ASSERT_TRUE(composition.AddItem(&composition, pCamera, u"cam"));
    ASSERT_TRUE(composition.AddItem(&composition, pSpace, u"rel"));
    // Row 30 takes the name of the camera to follow, and vector row 0 the position relative to it.
    pSpace->SetString(30, u"cam");
    pSpace->SetBoolean(31, true);
    pSpace->SetVector(0, S3DVector(0, 0, 10));
    auto* pFirst = new S3DCameraOffsetController();
    pFirst->SetOffset(S3DMatrix(), S3DVector(0, 0, 1));
    auto* pRelation = new S3DCameraRelationController();
    auto* pLast = new S3DCameraOffsetController();
    pLast->SetOffset(S3DMatrix(), S3DVector(0, 0, 100));
    pCamera->AddController(pFirst);
    pCamera->AddController(pRelation);
    pCamera->AddController(pLast);
    // The path is set after the controller has joined the camera, because a path set without an
    // owner finds no space.
    pRelation->SetString(0, u"rel");
    // The controllers run in the order they were added. The first offset puts the camera at z 1,
    // the relation then places the space at 1 + 10 = 11, and the last offset takes the camera on
    // to 101 without moving the space.
    pCamera->Prepare(nullptr);
    EXPECT_TRUE(Near(pSpace->m_position, S3DVector(0, 0, 11), 1e-12))
        << "the space sees the first offset, not the last";
    EXPECT_TRUE(Near(pCamera->GetCurrentPosition(), S3DVector(0, 0, 101), 1e-12));
}

// ================================================================ a composition played

// The numbers of a logged SetCamera line (nine matrix elements, three of
// the translation).
std::vector<double> LoggedCameraNumbers(const std::string& line) {
    // Filled with zeros first, because sscanf leaves the targets it cannot match untouched; a
    // shortened line then reads as zeros.
    std::vector<double> v(12, 0.0);
    std::sscanf(line.c_str(), "SetCamera %lg %lg %lg %lg %lg %lg %lg %lg %lg / %lg %lg %lg", &v[0],
                &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11]);
    return v;
}

TEST(CameraComposition, PlayedFramesMatchAReferenceCamera) {
    S3DScene scene;
    auto* pComposition = new S3DSceneComposer::Composition();
    auto* pCamera = new S3DDynamicCamera();
    auto* pSpace = new S3DCameraRelativeSpace();
    auto* pModel = new S3DSceneComposer::ModelSerializer();
    ASSERT_TRUE(pComposition->AddItem(pComposition, pCamera, u"cam"));
    ASSERT_TRUE(pComposition->AddItem(pComposition, pSpace, u"hud"));
    // The model is a child of the relative space and gets no position of its own, so the test can
    // expect it exactly where the space is.
    ASSERT_TRUE(pComposition->AddItem(pSpace, pModel, u"marker"));
    pCamera->SetCameraPosition(S3DVector(0, -2, -10));
    pCamera->SetCameraTarget(S3DVector(0, 0, 0));
    pCamera->SetCameraTop(S3DVector(0, -1, 0));
    auto* pWiggle = new S3DCameraWiggleController();
    pWiggle->SetReal(S3DCameraWiggleController::propAmplitudeX, 1.5);
    pWiggle->SetReal(S3DCameraWiggleController::propFrequencyX, 0.5);
    pWiggle->SetReal(S3DCameraWiggleController::propAmplitudeY, 0.75);
    pWiggle->SetReal(S3DCameraWiggleController::propFrequencyY, 1.25);
    auto* pOffset = new S3DCameraOffsetController();
    S3DMatrix roll;
    roll.SetAxisRotation(std::sin(0.1), std::cos(0.1), S3DVector(0, 0, 1));
    pOffset->SetOffset(roll, S3DVector(0.5, 0, 1));
    pOffset->SetOptions(1);
    pCamera->AddController(pWiggle);
    pCamera->AddController(pOffset);
    pCamera->AddController(new S3DCameraRelationController());
    pCamera->GetController(2)->SetString(0, u"hud");
    pSpace->SetString(S3DCameraRelativeSpace::propReferenceCamera, u"cam");
    pSpace->SetBoolean(S3DCameraRelativeSpace::propModifiedCameraSpace, true);
    pSpace->SetVector(0, S3DVector(0, 0, 10));
    scene.GetRootSpace()->AddSpace(pComposition);
    scene.m_camera = pCamera;

    S3DTest::RecordingContext context;
    // Position, target and up as set on pCamera above. The reference starts from them afresh in
    // each frame, so the two places must be changed together.
    glm::dvec3 base[3] = {{0, -2, -10}, {0, 0, 0}, {0, -1, 0}};
    double phaseX = 0.0;
    double phaseY = 0.0;
    for (int frame = 0; frame < 120; ++frame) {
        pComposition->ApplyAt(frame, frame == 0 ? 2 : 0);
        pComposition->Update(nullptr, 16);
        // The phases advance before the frame is drawn, as Update runs before RenderFrame. In the
        // first frame phaseX is therefore 0.0503 and h is 1.498 degrees, not the full 1.5.
        phaseX += 0.016 * 2 * kControllerPi * 0.5;
        phaseY += 0.016 * 2 * kControllerPi * 1.25;
        // Without clearing, the lines of earlier frames would be counted as well and the check for
        // a single SetCamera would fail from the second frame on.
        context.m_log.clear();
        scene.RenderFrame(&context, false, 0, 0);
        int nCameras = 0;
        std::vector<double> logged;
        for (const std::string& line : context.m_log) {
            if (line.rfind("SetCamera ", 0) == 0) {
                ++nCameras;
                logged = LoggedCameraNumbers(line);
            }
        }
        ASSERT_EQ(nCameras, 1) << frame;

        // the reference: wiggle, then the levelled offset, written with glm
        glm::dvec3 p = base[0];
        glm::dvec3 t = base[1];
        glm::dvec3 u = base[2];
        const double h = std::cos(phaseX) * 1.5;
        const double v = std::cos(phaseY) * 0.75;
        // When both angles are this small the camera is left alone, as it is in the controller
        // near a zero of the cosine. If either is larger, both turns are applied.
        if (std::fabs(h) > 0.001 || std::fabs(v) > 0.001) {
            const glm::dvec3 d = t - p;
            const glm::dmat3 r(glm::rotate(glm::dmat4(1.0), glm::radians(v), glm::cross(d, u)) *
                               glm::rotate(glm::dmat4(1.0), glm::radians(h), u));
            t = p + r * d;
            u = r * u;
        }
        {
            const glm::dvec3 d = t - p;
            // Dropping y leaves the horizontal part of the view, and level becomes the rotation
            // that takes d onto it. In the base pose d is (0, 2, 10), a pitch of about 11.3
            // degrees.
            const glm::dvec3 hd(d.x, 0.0, d.z);
            const glm::dvec3 axis = glm::cross(d, hd);
            glm::dmat3 level(1.0);
            // For a view that is already level the cross product vanishes, and normalising it
            // would give NaN; level then stays the identity.
            if (glm::length(axis) > 1e-8) {
                level = glm::dmat3(glm::rotate(
                    glm::dmat4(1.0), std::acos(glm::dot(glm::normalize(d), glm::normalize(hd))),
                    glm::normalize(axis)));
            }
            // n takes camera axes to world axes, so wrapping the roll in n and its inverse turns
            // about the camera's actual axes. The shift goes through nl, the levelled frame,
            // instead: option 1 affects where the camera moves but not how it rolls.
            const glm::dmat3 n = glm::inverse(camera_test::GlmView(p, t, u));
            const glm::dmat3 turn = n * G(roll) * glm::inverse(n);
            const glm::dmat3 nl =
                glm::inverse(camera_test::GlmView(glm::dvec3(0.0), level * d, level * u));
            const glm::dvec3 p2 = p + nl * glm::dvec3(0.5, 0, 1);
            t = p2 + turn * d;
            u = turn * u;
            p = p2;
        }
        const glm::dmat3 view = camera_test::GlmView(p, t, u);
        // The logged translation is the position expressed in view axes, without the minus sign
        // that the last column of a usual view matrix has.
        const glm::dvec3 translation = view * p;
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                // glm indexes by column first, so view[c][r] is row r, column c, while the log
                // lists the matrix row by row.
                EXPECT_NEAR(logged[static_cast<size_t>(3 * r + c)], view[c][r], 2e-5)
                    << frame << " " << r << "," << c;
            }
            EXPECT_NEAR(logged[static_cast<size_t>(9 + r)], translation[r], 2e-5) << frame;
        }
        // the space followed the camera as the offset left it
        const glm::dvec3 expected = p + glm::inverse(view) * glm::dvec3(0, 0, 10);
        EXPECT_TRUE(Near(pSpace->m_position, expected, 1e-9)) << frame;
        S3DMatrix m;
        S3DVector position;
        pModel->GetTransform(m, position);
        EXPECT_TRUE(Near(position, expected, 1e-9)) << frame;
    }
    // The scene is a local object and outlasts the composition, so its root space must let go of
    // the composition before the delete.
    scene.GetRootSpace()->RemoveAllSpaces();
    delete pComposition;
}

TEST(CameraComposition, DocumentRoundTrip) {
    S3DSceneComposer::Composition composition;
    auto* pCamera = new S3DDynamicCamera();
    auto* pSpace = new S3DCameraRelativeSpace();
    ASSERT_TRUE(composition.AddItem(&composition, pCamera, u"cam"));
    ASSERT_TRUE(composition.AddItem(&composition, pSpace, u"hud"));
    pCamera->SetCameraTarget(S3DVector(1, 2, 3));
    auto* pWiggle = new S3DCameraWiggleController();
    pWiggle->SetReal(S3DCameraWiggleController::propAmplitudeY, 2.5);
    pCamera->AddController(pWiggle);
    // An offset controller with nothing set still has to be written: it holds index 1, and the
    // loaded camera must return the three controllers in this same order.
    pCamera->AddController(new S3DCameraOffsetController());
    pCamera->AddController(new S3DCameraRelationController());
    pCamera->GetController(2)->SetString(0, u"hud");
    pSpace->SetString(30, u"cam");
    pSpace->SetVector(0, S3DVector(0, 0, 7));

    SSystem::SXMLDocument written;
    ASSERT_EQ(composition.WriteDocument(written), 0);
    S3DCompositionLoader loader;
    std::unique_ptr<S3DSceneComposer::Composition> q(loader.Load(written));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(loader.GetErrorCount(), 0u);
    // Both items are looked up in the loaded composition, so the pointer checks below compare
    // objects of the copy with each other and not with the originals.
    auto* pCamera2 = vslDynamicCast<S3DDynamicCamera>(q->FindItem(u"cam"));
    auto* pSpace2 = vslDynamicCast<S3DCameraRelativeSpace>(q->FindItem(u"hud"));
    ASSERT_NE(pCamera2, nullptr);
    ASSERT_NE(pSpace2, nullptr);
    EXPECT_TRUE(Near(pCamera2->GetCameraTarget(), S3DVector(1, 2, 3), 1e-9));
    EXPECT_EQ(pSpace2->GetCamera(), pCamera2) << "linked with flag 0x2";
    EXPECT_TRUE(Near(pSpace2->GetRelativePosition(), S3DVector(0, 0, 7), 1e-9));
    ASSERT_EQ(pCamera2->GetControllerCount(), 3);
    auto* pWiggle2 = vslDynamicCast<S3DCameraWiggleController>(pCamera2->GetController(0));
    ASSERT_NE(pWiggle2, nullptr);
    EXPECT_EQ(pWiggle2->GetReal(S3DCameraWiggleController::propAmplitudeY), 2.5);
    EXPECT_NE(vslDynamicCast<S3DCameraOffsetController>(pCamera2->GetController(1)), nullptr);
    auto* pRelation2 = vslDynamicCast<S3DCameraRelationController>(pCamera2->GetController(2));
    ASSERT_NE(pRelation2, nullptr);
    EXPECT_EQ(ControllerText(pRelation2->GetString(0)), "hud");
    // the path is resolved only when it is set with an owner in a composition
    pRelation2->SetString(0, pRelation2->GetString(0));
    EXPECT_EQ(pRelation2->GetSpace(), pSpace2);
}

}  // namespace
