// A dynamic camera's pre-render step with three controllers (a wiggle with
// its steady oscillation and two fading entries, a levelled offset, and a
// passive relation re-placing a camera-relative space), beside the same
// work written with glm: the wiggle's two axis rotations, the offset's
// look-at frames and inverses, and the space's transform from the view.
#include <benchmark/benchmark.h>

#include <cmath>

#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "common/composer/kinds/s3d_camera_controllers.h"
#include "common/composer/kinds/s3d_dynamic_camera.h"
#include "common/composer/s3d_composer_composition.h"

namespace {

using namespace MirelGL;

// Sets up one camera, one space and three controllers before the loop, so the timed part is a
// single Prepare call per iteration. The scene and its numbers are repeated by hand in
// BM_GlmDynamicCameraPrepare; a value changed here has to be changed there too, or the two timings
// stop describing the same work.
void BM_ComposerDynamicCameraPrepare(benchmark::State& state) {
    S3DSceneComposer::Composition composition;
    auto* pCamera = new S3DDynamicCamera();
    auto* pSpace = new S3DCameraRelativeSpace();
    composition.AddItem(&composition, pCamera, u"cam");
    composition.AddItem(&composition, pSpace, u"hud");
    pCamera->SetCameraPosition(S3DVector(0, -2, -10));
    pCamera->SetCameraTarget(S3DVector(0, 0, 0));
    auto* pWiggle = new S3DCameraWiggleController();
    pWiggle->SetReal(S3DCameraWiggleController::propAmplitudeX, 1.5);
    pWiggle->SetReal(S3DCameraWiggleController::propAmplitudeY, 0.75);
    // The second and third arguments of the two calls, 2 and 1 then 1 and 2, reappear in the glm
    // side's amplitudes array as {2, 1, 1, 2}.
    pWiggle->AddWiggle(0, 2.0f, 1.0f, 3.0f, 4.0f, 1e9);
    pWiggle->AddWiggle(0, 1.0f, 2.0f, 5.0f, 6.0f, 1e9);
    // Called once, ahead of the loop, so the wiggle is not advanced between timed iterations.
    pWiggle->Update(nullptr, nullptr, 16);
    auto* pOffset = new S3DCameraOffsetController();
    S3DMatrix roll;
    roll.SetAxisRotation(std::sin(0.1), std::cos(0.1), S3DVector(0, 0, 1));
    pOffset->SetOffset(roll, S3DVector(0.5, 0, 1));
    pOffset->SetOptions(1);
    pCamera->AddController(pWiggle);
    pCamera->AddController(pOffset);
    pCamera->AddController(new S3DCameraRelationController());
    // Index 2 is the relation controller because it was added third; its string is the id under
    // which the space was registered above.
    pCamera->GetController(2)->SetString(0, u"hud");
    pSpace->SetString(S3DCameraRelativeSpace::propReferenceCamera, u"cam");
    pSpace->SetBoolean(S3DCameraRelativeSpace::propModifiedCameraSpace, true);
    pSpace->SetVector(0, S3DVector(0, 0, 10));
    for (auto _ : state) {
        pCamera->Prepare(nullptr);
        benchmark::DoNotOptimize(pSpace->m_position);
    }
}
BENCHMARK(BM_ComposerDynamicCameraPrepare);

// lookAt yields axes with y up and z pointing backwards; the flip negates the second and third
// rows, so y points down and z points forward. Converting to dmat3 drops the translation, which is
// why the callers handle positions themselves. The up vector must not be parallel to the line of
// sight.
glm::dmat3 BenchGlmView(const glm::dvec3& eye, const glm::dvec3& target, const glm::dvec3& up) {
    const glm::dmat3 flip(glm::dvec3(1, 0, 0), glm::dvec3(0, -1, 0), glm::dvec3(0, 0, -1));
    return flip * glm::dmat3(glm::lookAt(eye, target, up));
}

void BM_GlmDynamicCameraPrepare(benchmark::State& state) {
    const glm::dvec3 baseEye(0, -2, -10);
    const glm::dvec3 baseTarget(0, 0, 0);
    const glm::dvec3 baseUp(0, -1, 0);
    const glm::dmat3 roll(glm::rotate(glm::dmat4(1.0), 0.1, glm::dvec3(0, 0, 1)));
    // Not const, and passed to DoNotOptimize at the end of each iteration, so the compiler cannot
    // compute the cosines once and reuse them. Entry k uses element 2k for the horizontal angle
    // and 2k + 1 for the vertical one.
    float phases[4] = {0.3f, 0.4f, 0.5f, 0.6f};
    const float amplitudes[4] = {2.0f, 1.0f, 1.0f, 2.0f};
    glm::dvec3 space;
    for (auto _ : state) {
        glm::dvec3 p = baseEye;
        glm::dvec3 t = baseTarget;
        glm::dvec3 u = baseUp;
        // wiggle: the entries' terms, then two axis rotations
        float sx = 0.0f;
        float sy = 0.0f;
        for (int k = 0; k < 2; ++k) {
            sx += std::cos(phases[2 * k]) * amplitudes[2 * k];
            sy += std::cos(phases[2 * k + 1]) * amplitudes[2 * k + 1];
        }
        // Both angles are in degrees until glm::radians converts them. With these phases sx is
        // about 2.79 and sy about 2.57, giving h of about 4.29 and v of about 3.32.
        const double h = std::cos(0.05) * 1.5 + sx;
        const double v = std::cos(0.1) * 0.75 + sy;
        glm::dvec3 d = t - p;
        // The right-hand factor acts first: the turn about the up vector, then the one about the
        // sideways axis. Both axes come from the directions before the wiggle.
        const glm::dmat3 r(glm::rotate(glm::dmat4(1.0), glm::radians(v), glm::cross(d, u)) *
                           glm::rotate(glm::dmat4(1.0), glm::radians(h), u));
        t = p + r * d;
        u = r * u;
        // levelled offset
        d = t - p;
        const glm::dmat3 m = BenchGlmView(p, t, u);
        const glm::dmat3 n = glm::inverse(m);
        // Goes into view axes, rolls there and comes back, so the roll is about the line of sight
        // and not about the world's z axis.
        const glm::dmat3 turn = n * roll * m;
        const glm::dvec3 hd(d.x, 0.0, d.z);
        const glm::dvec3 axis = glm::cross(d, hd);
        glm::dmat3 level(1.0);
        // The cross product vanishes when the direction is already level, and also when it is
        // vertical and hd is zero. Keeping the identity then avoids normalising a zero vector.
        if (glm::length(axis) > 1e-8) {
            level = glm::dmat3(glm::rotate(
                glm::dmat4(1.0), std::acos(glm::dot(glm::normalize(d), glm::normalize(hd))),
                glm::normalize(axis)));
        }
        // The offset is carried to world space through the levelled frame, so the camera's pitch
        // does not tilt it.
        const glm::dmat3 nl = glm::inverse(BenchGlmView(glm::dvec3(0.0), level * d, level * u));
        const glm::dvec3 p2 = p + nl * glm::dvec3(0.5, 0, 1);
        t = p2 + turn * d;
        u = turn * u;
        p = p2;
        // the space from the view
        const glm::dmat3 view = BenchGlmView(p, t, u);
        const glm::dmat3 inverse = glm::inverse(view);
        // The first term gives p back, apart from rounding, so the space ends up ten units
        // straight ahead of the eye.
        space = inverse * (view * p) + inverse * glm::dvec3(0, 0, 10);
        benchmark::DoNotOptimize(space);
        benchmark::DoNotOptimize(phases);
    }
}
BENCHMARK(BM_GlmDynamicCameraPrepare);

}  // namespace
