/*
 * Checks the scene's timed animations from the clock to the saved bytes. Advance turns elapsed
 * time, loops, mode and segment durations into a curve parameter, and the kind's point list turns
 * that into a position, matrix, colour or transparency in a SpaceInfo block, either a set target
 * or that of the space passed in. Timing and targets are pinned down with a recording probe, the
 * kinds with small curves worked out by hand and with random curves against an independent
 * evaluation. The last tests save bodies to memory files and load them back, with named targets
 * and with data that stops early.
 */
#include "common/scene/s3d_scene_animation.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "common/scene/s3d_scene_classes.h"
#include "common/scene/s3d_scene_item.h"
#include "common/system/s_test_memory_file.h"
#include "s3d_scene_test_support.h"

namespace s3d_scene_animation_test {

using namespace MirelGL;
using scene_test::MapperScope;
using scene_test::TableMapper;

// An animation that records the parameters and targets it is given.
class ProbeAnimation : public S3DScene::Animation {
public:
    // Parallel to m_targets: entry i of both lists comes from the same Apply call.
    std::vector<double> m_params;
    std::vector<S3DScene::SpaceInfo*> m_targets;
    // Advance and Finish both end up here with the parameter they worked out. The target is stored
    // but not dereferenced, which is what lets the tests advance with a null space.
    void Apply(S3DScene::UpdateContext*, S3DScene::SpaceInfo* pTarget, double t) override {
        m_params.push_back(t);
        m_targets.push_back(pTarget);
    }
};

// ------------------------------------------------------------ timing

TEST(S3DSceneAnimation, AdvanceTable) {
    struct Step {
        // Time added by this step, not the time since the start: the steps of a case run on one
        // animation and build on each other.
        uint32_t nElapsed;
        double rParam;
        bool bFinished;
    };
    struct Case {
        const char* pszName;
        uint32_t nDuration;
        // Number of runs still to play. 0xFFFFFFFF does not run out, and 0 finishes on the next
        // step with the end value.
        uint32_t nLoops;
        // In mode 1 the parameter rises to 1 over the first half of the duration and falls back to
        // 0 over the second: 250 of 1000 gives 0.5, 500 gives 1.0, 750 gives 0.5 again. The end
        // value is therefore 0.0, where mode 0 ends on 1.0.
        uint32_t nMode;
        // Each segment takes an equal share of the parameter, however long it lasts. With {300,
        // 700}, time 150 is half of the first segment, so 0.5 / 2 = 0.25; time 650 is 350 / 700
        // into the second, so (1 + 0.5) / 2 = 0.75.
        std::vector<uint32_t> segments;
        std::vector<Step> steps;
    };
    // A run that ends with more to come carries its remainder over: duration 10 with 3 loops and a
    // step of 25 ends two runs and leaves 5, so 0.5, and 10 more end the third. A run boundary
    // reads as the start of the next run, 0.0, unless it was the last run, which gives the end
    // value. For the short segments, 600 - 200 leaves 400 over 1000, so 0.4.
    const Case cases[] = {
        {"once", 1000, 1, 0, {}, {{400, 0.4, false}, {600, 1.0, true}}},
        {"endless", 1000, 0xFFFFFFFFu, 0, {}, {{1000, 0.0, false}, {1500, 0.5, false}}},
        {"endless at once", 1000, 0xFFFFFFFFu, 0, {}, {{2500, 0.5, false}}},
        {"there and back",
         1000,
         1,
         1,
         {},
         {{250, 0.5, false}, {250, 1.0, false}, {250, 0.5, false}, {250, 0.0, true}}},
        {"zero duration", 0, 1, 0, {}, {{0, 1.0, true}}},
        {"zero duration, back", 0, 1, 1, {}, {{5, 0.0, true}}},
        {"no loops left", 1000, 0, 0, {}, {{10, 1.0, true}}},
        {"two loops", 1000, 2, 0, {}, {{1500, 0.5, false}, {400, 0.9, false}, {100, 1.0, true}}},
        // several runs ending in one step (at once, however many)
        {"runs ended at once", 10, 3, 0, {}, {{25, 0.5, false}, {10, 1.0, true}}},
        {"2^32 - 2 runs of 1 ms", 1, 0xFFFFFFFEu, 0, {}, {{0xFFFFFFFFu, 1.0, true}}},
        {"segments",
         1000,
         1,
         0,
         {300, 700},
         {{150, 0.25, false}, {150, 0.5, false}, {350, 0.75, false}}},
        // past the segments' sum the rest of the time counts over the duration
        {"segments short", 1000, 1, 0, {100, 100}, {{600, 0.4, false}}},
    };
    for (const Case& c : cases) {
        ProbeAnimation a;
        a.m_duration = c.nDuration;
        a.m_loops = c.nLoops;
        a.m_mode = c.nMode;
        for (uint32_t g : c.segments) {
            a.m_segmentDurations.AddElement(g);
        }
        for (const Step& s : c.steps) {
            const size_t nBefore = a.m_params.size();
            EXPECT_EQ(a.Advance(nullptr, nullptr, s.nElapsed), s.bFinished) << c.pszName;
            // Exactly one Apply per Advance, even when several runs end inside the step. It must
            // be an ASSERT, because back() on an empty vector is undefined.
            ASSERT_EQ(a.m_params.size(), nBefore + 1) << c.pszName;
            EXPECT_NEAR(a.m_params.back(), s.rParam, 1e-12) << c.pszName;
        }
    }
}

TEST(S3DSceneAnimation, FinishAndTargets) {
    S3DScene::Space space;
    S3DScene::Item item;
    ProbeAnimation a;
    a.m_duration = 1000;
    // With mode 1 the end value is 0.0, which tells Finish apart from a mere Advance: 300 of 1000
    // on the way up would have given 0.6.
    a.m_mode = 1;
    a.Advance(nullptr, &space, 300);
    // Finish applies the end value and leaves time and loops alone.
    EXPECT_TRUE(a.Finish(nullptr, &space));
    EXPECT_EQ(a.m_params.back(), 0.0);
    EXPECT_EQ(a.m_time, 300u);
    EXPECT_EQ(a.m_loops, 1u);
    // The default target is the advancing space's own block; a null space
    // gives none.
    EXPECT_EQ(a.m_targets[0], static_cast<S3DScene::SpaceInfo*>(&space));
    a.Advance(nullptr, nullptr, 1);
    EXPECT_EQ(a.m_targets.back(), nullptr);
    // A set target wins over the space passed to Advance. An item holds its block as the member
    // m_info, while a space is itself a SpaceInfo, hence the two different ways of naming the
    // expected block.
    a.SetTargetItem(&item);
    a.Advance(nullptr, &space, 1);
    EXPECT_EQ(a.m_targets.back(), &item.m_info);
}

// An item that dies while an animation targets its block: the animation
// falls back to the space's block instead of writing into freed memory.
TEST(S3DSceneAnimation, TargetItemDestroyed) {
    S3DScene::Space space;
    S3DScene::MoveBezier move;
    move.m_duration = 100;
    // Four equal points make a constant curve, so the position is (1, 2, 3) at any parameter and
    // the checks do not depend on the timing.
    for (int i = 0; i < 4; ++i) {
        move.m_points.AddElement({1.0, 2.0, 3.0});
    }
    // On the heap so that the item can die before the animation that points at it.
    auto* pItem = new S3DScene::Item();
    move.SetTargetItem(pItem);
    move.Advance(nullptr, &space, 10);
    EXPECT_DOUBLE_EQ(pItem->m_info.m_position.y, 2.0);
    delete pItem;
    // The time is only 20 of 100, so the animation goes on running after it has lost its target.
    EXPECT_FALSE(move.Advance(nullptr, &space, 10));
    EXPECT_DOUBLE_EQ(space.m_position.z, 3.0);
    EXPECT_EQ(move.m_target, nullptr);
}

// A space runs an owned animation to its end and drops it.
TEST(S3DSceneAnimation, InSpaceUpdate) {
    S3DScene::Space space;
    auto* pMove = new S3DScene::MoveBezier();
    pMove->m_duration = 100;
    // Doubling the end points gives an ease-in and ease-out that is symmetric about the middle. At
    // 0.5 the weights are 1/8, 3/8, 3/8, 1/8, so x = (3/8 + 1/8) * 10 = 5.
    const S3DBezierVector p[4] = {{0, 0, 0}, {0, 0, 0}, {10, 0, 0}, {10, 0, 0}};
    for (const auto& v : p) {
        pMove->m_points.AddElement(v);
    }
    // The space owns the animation from here on, so the test does not delete it, and pMove must
    // not be used after the update that ends the run.
    space.AttachTimer(pMove);
    space.Update(nullptr, 50);
    EXPECT_NEAR(space.m_position.x, 5.0, 1e-12);
    EXPECT_EQ(space.m_timers.GetLength(), 1u);
    space.Update(nullptr, 50);
    EXPECT_EQ(space.m_position.x, 10.0);
    EXPECT_EQ(space.m_timers.GetLength(), 0u);
}

// ------------------------------------------------------------ the kinds

TEST(S3DSceneAnimation, RotationMatrix) {
    struct Case {
        S3DBezierQuaternion q;
        double rScale;
    };
    // The quaternion is not normalised on the way to the matrix, so its squared length shows up as
    // a scale: (2, 0, 0, 0) gives 2 * 2 = 4 on the diagonal.
    for (const Case& c : {Case{{1, 0, 0, 0}, 1.0}, Case{{2, 0, 0, 0}, 4.0}}) {
        S3DScene::RotationBezier r;
        for (int i = 0; i < 4; ++i) {
            r.m_points.AddElement(c.q);
        }
        S3DScene::SpaceInfo info;
        r.Apply(nullptr, &info, 0.3);
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                EXPECT_NEAR(info.m_matrix.m[i][j], i == j ? c.rScale : 0.0, 1e-12);
            }
        }
    }
    // too few points: the zero quaternion's matrix
    S3DScene::RotationBezier none;
    S3DScene::SpaceInfo info;
    none.Apply(nullptr, &info, 0.5);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            EXPECT_EQ(info.m_matrix.m[i][j], 0.0);
        }
    }
}

TEST(S3DSceneAnimation, AngleAndZoom) {
    S3DScene::SpaceInfo info;
    S3DScene::AngleBezier angle;
    for (int i = 0; i < 4; ++i) {
        angle.m_points.AddElement({0.0f, 0.0f, 90.0f});
    }
    // the base matrix was never set: zeros
    angle.Apply(nullptr, &info, 0.5);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            EXPECT_EQ(info.m_matrix.m[i][j], 0.0);
        }
    }
    // (0, 0, 90) with an identity base: x onto y
    angle.m_baseMatrix.SetIdentity();
    angle.Apply(nullptr, &info, 0.5);
    const S3DVector x = info.m_matrix * S3DVector(1, 0, 0);
    EXPECT_NEAR(x.x, 0.0, 1e-12);
    EXPECT_NEAR(x.y, 1.0, 1e-12);
    EXPECT_NEAR(x.z, 0.0, 1e-12);
    // (90, 0, 0): the x turn takes y onto -z
    for (auto& p : angle.m_points) {
        p = {90.0f, 0.0f, 0.0f};
    }
    angle.Apply(nullptr, &info, 0.5);
    const S3DVector y = info.m_matrix * S3DVector(0, 1, 0);
    EXPECT_NEAR(y.z, -1.0, 1e-12);

    S3DScene::ZoomBezier zoom;
    for (int i = 0; i < 4; ++i) {
        zoom.m_points.AddElement({2.0f, 3.0f, 4.0f});
    }
    // The last angle matrix left 1 at [0][0], a turn about x, so the zero found below shows that
    // Apply replaces the matrix and does not multiply into it.
    zoom.Apply(nullptr, &info, 0.5);
    EXPECT_EQ(info.m_matrix.m[0][0], 0.0);  // zero base
    zoom.m_baseMatrix.SetIdentity();
    // An off-diagonal element shows the order of the product: the zoom multiplies the rows of the
    // base, so [0][1] becomes 2 * 1 = 2. Scaling the columns would have given 3.
    zoom.m_baseMatrix.m[0][1] = 1.0;
    zoom.Apply(nullptr, &info, 0.5);
    EXPECT_EQ(info.m_matrix.m[0][0], 2.0);
    EXPECT_EQ(info.m_matrix.m[0][1], 2.0);
    EXPECT_EQ(info.m_matrix.m[1][1], 3.0);
    EXPECT_EQ(info.m_matrix.m[2][2], 4.0);
}

TEST(S3DSceneAnimation, MoveWithoutValueKeepsPosition) {
    S3DScene::MoveBezier move;
    S3DScene::SpaceInfo info;
    info.m_position = S3DVector(1, 2, 3);
    // Three points are one short of a cubic segment. The kinds differ in what they do then: a move
    // leaves the target alone, whereas a rotation writes zeros and a transparency takes the
    // parameter itself.
    for (int i = 0; i < 3; ++i) {
        move.m_points.AddElement({9, 9, 9});
    }
    move.Apply(nullptr, &info, 0.5);
    EXPECT_EQ(info.m_position.x, 1.0);
    EXPECT_EQ(info.m_position.z, 3.0);
}

TEST(S3DSceneAnimation, TransparencyTable) {
    struct Case {
        std::vector<double> points;
        double t;
        // The value is rounded to the nearest integer and clamped to 0..256, so full is 256 and
        // not 255. The first case is (3/8 + 1/8) * 256 = 128.
        uint32_t nExpected;
    };
    const Case cases[] = {
        {{0, 0, 256, 256}, 0.5, 128},
        {{0, 0, 256, 256}, 1.0, 256},
        {{-300, -300, -300, -300}, 0.5, 0},
        {{900, 900, 900, 900}, 0.5, 256},
        {{10.4, 10.4, 10.4, 10.4}, 0.2, 10},
        {{10.6, 10.6, 10.6, 10.6}, 0.2, 11},
        // fewer than four points: the parameter itself
        {{}, 1.0, 1},
        {{5, 5, 5}, 0.0, 0},
        {{std::nan(""), 0, 0, 0}, 0.0, 0},
    };
    for (const Case& c : cases) {
        S3DScene::TransparencyBezier tb;
        for (double v : c.points) {
            tb.m_points.AddElement(v);
        }
        S3DScene::SpaceInfo info;
        // A start value that no case expects, so an Apply that wrote nothing would fail.
        info.m_transparency = 77;
        tb.Apply(nullptr, &info, c.t);
        EXPECT_EQ(info.m_transparency, c.nExpected) << c.t;
    }
}

TEST(S3DSceneAnimation, ColorClampKeepsTopByte) {
    S3DScene::ColorBezier color;
    for (int i = 0; i < 4; ++i) {
        // The channels are rounded and clamped to 0..255, then packed with x in bits 16 to 23, y
        // in 8 to 15 and z in 0 to 7: 300 gives FF, -5 gives 00 and 127.6 gives 80. The add points
        // 0.4, 255 and 1.5 give 00, FF and 02.
        color.m_mulPoints.AddElement({300.0f, -5.0f, 127.6f});
        color.m_addPoints.AddElement({0.4f, 255.0f, 1.5f});
    }
    S3DScene::SpaceInfo info;
    info.m_colorMul = 0xAB000000u;
    // The low 24 bits are set as well, so the result shows that the old channels are replaced
    // while the top byte stays.
    info.m_colorAdd = 0xCD123456u;
    color.Apply(nullptr, &info, 0.5);
    EXPECT_EQ(info.m_colorMul, 0xABFF0080u);
    EXPECT_EQ(info.m_colorAdd, 0xCD00FF02u);
    // an add curve without points: zero channels, the top byte still kept
    color.m_addPoints.FreeStorage();
    color.Apply(nullptr, &info, 0.5);
    EXPECT_EQ(info.m_colorAdd, 0xCD000000u);
}

TEST(S3DSceneAnimation, LayeredParam) {
    S3DScene::Space space;
    // Without points the parameter itself is written: 250 / 500 = 0.5. The value goes to the
    // space's m_layeredParam, not to a field that the other kinds write.
    S3DScene::LayeredParamBezier lp;
    lp.m_duration = 500;
    EXPECT_FALSE(lp.Advance(nullptr, &space, 250));
    EXPECT_EQ(space.m_layeredParam, 0.5f);
    EXPECT_TRUE(lp.Advance(nullptr, &space, 250));
    EXPECT_EQ(space.m_layeredParam, 1.0f);
    // with points the curve maps the parameter; Finish takes its end
    S3DScene::LayeredParamBezier curve;
    curve.m_duration = 100;
    for (double v : {0.0, 0.0, 2.0, 2.0}) {
        curve.m_points.AddElement(v);
    }
    EXPECT_FALSE(curve.Advance(nullptr, &space, 50));
    EXPECT_FLOAT_EQ(space.m_layeredParam, 1.0f);
    EXPECT_TRUE(curve.Finish(nullptr, &space));
    EXPECT_FLOAT_EQ(space.m_layeredParam, 2.0f);
    // duration 0 finishes at once with 1.0
    S3DScene::LayeredParamBezier zero;
    // The curve before left 2.0 in the space, so the 1.0 has to come from this call.
    EXPECT_TRUE(zero.Advance(nullptr, &space, 0));
    EXPECT_EQ(space.m_layeredParam, 1.0f);
}

// ------------------------------------------------------------ reference

// de Casteljau over a chain: the segment and local parameter found by a
// plain walk, then three rounds of linear interpolation, in doubles.
template <int N>
std::array<double, N> DeCasteljau(const std::vector<std::array<double, N>>& pts, double t) {
    // A chain of m cubics shares its joints and has 3 * m + 1 points. The integer division drops
    // one or two left-over points at the end. At least four points are needed: with fewer, the
    // indexing below would run past the vector.
    const size_t m = (pts.size() - 1) / 3;
    size_t s = 0;
    // A parameter right on a joint stays in the earlier segment with u = 1, which gives the shared
    // point either way. The bound on s keeps t = 1 in the last segment. With 7 points and t =
    // 0.75, s becomes 1 and u = (0.75 - 0.5) * 2 = 0.5.
    while (s + 1 < m && static_cast<double>(s + 1) / m < t) {
        ++s;
    }
    const double u = (t - static_cast<double>(s) / m) * m;
    std::array<std::array<double, N>, 4> p = {pts[3 * s], pts[3 * s + 1], pts[3 * s + 2],
                                              pts[3 * s + 3]};
    for (int level = 3; level > 0; --level) {
        for (int i = 0; i < level; ++i) {
            for (int k = 0; k < N; ++k) {
                // Working in place is sound because i rises: p[i + 1] still holds the previous
                // level's value when p[i] is overwritten.
                p[i][k] = (1 - u) * p[i][k] + u * p[i + 1][k];
            }
        }
    }
    return p[0];
}

TEST(S3DSceneAnimation, CurvesMatchDeCasteljau) {
    // A fixed seed repeats the same curves on each run, so a failure can be reproduced with the
    // same standard library.
    std::mt19937 rng(113);
    std::uniform_real_distribution<double> value(-50.0, 50.0);
    std::uniform_real_distribution<double> param(0.0, 1.0);
    constexpr double kPi = 3.141592653589793;
    for (int round = 0; round < 200; ++round) {
        // One to five segments, and in every third round one point more than a full chain, which
        // the curves have to ignore. Round 0 has 5 points and is still a single segment.
        const size_t n = 4 + 3 * (round % 5) + (round % 3 == 0 ? 1 : 0);
        // The random range leaves out 1.0, so the very end of the curve is put in by hand every 17
        // rounds.
        const double t = round % 17 == 0 ? 1.0 : param(rng);
        std::vector<std::array<double, 4>> q(n);
        std::vector<std::array<double, 3>> v(n);
        std::vector<std::array<double, 3>> f(n);
        std::vector<std::array<double, 1>> d(n);
        S3DScene::RotationBezier rot;
        S3DScene::MoveBezier move;
        S3DScene::AngleBezier angle;
        S3DScene::ZoomBezier zoom;
        S3DScene::ColorBezier color;
        S3DScene::TransparencyBezier transparency;
        for (size_t i = 0; i < n; ++i) {
            q[i] = {value(rng) / 50, value(rng) / 50, value(rng) / 50, value(rng) / 50};
            v[i] = {value(rng), value(rng), value(rng)};
            const S3DBezierFloat3 fp = {static_cast<float>(value(rng) * 4),
                                        static_cast<float>(value(rng) * 4),
                                        static_cast<float>(value(rng) * 4)};
            // Taken from the floats already rounded, so the reference starts from the same numbers
            // as the float curves and the tolerances cover the evaluation alone.
            f[i] = {fp.x, fp.y, fp.z};
            // Runs from -72 to 328, past both ends of 0..256, so that the clamp comes into play as
            // well as the rounding.
            d[i] = {value(rng) * 4 + 128};
            rot.m_points.AddElement({q[i][0], q[i][1], q[i][2], q[i][3]});
            move.m_points.AddElement({v[i][0], v[i][1], v[i][2]});
            angle.m_points.AddElement(fp);
            zoom.m_points.AddElement(fp);
            color.m_mulPoints.AddElement(fp);
            color.m_addPoints.AddElement(fp);
            transparency.m_points.AddElement(d[i][0]);
        }
        S3DScene::SpaceInfo info;
        // position: double curve
        move.Apply(nullptr, &info, t);
        const auto ev = DeCasteljau<3>(v, t);
        EXPECT_NEAR(info.m_position.x, ev[0], 1e-9);
        EXPECT_NEAR(info.m_position.y, ev[1], 1e-9);
        EXPECT_NEAR(info.m_position.z, ev[2], 1e-9);
        // rotation: the matrix of the quaternion of the curve
        rot.Apply(nullptr, &info, t);
        const auto eq = DeCasteljau<4>(q, t);
        S3DMatrix expected;
        S3DQuaternion(eq[0], eq[1], eq[2], eq[3]).GetMatrix(expected);
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                EXPECT_NEAR(info.m_matrix.m[i][j], expected.m[i][j], 1e-9);
            }
        }
        // zoom (float curve) with an identity base
        const auto ef = DeCasteljau<3>(f, t);
        zoom.m_baseMatrix.SetIdentity();
        zoom.Apply(nullptr, &info, t);
        for (int k = 0; k < 3; ++k) {
            // The tolerance grows with the value, because single precision has a relative error.
            EXPECT_NEAR(info.m_matrix.m[k][k], ef[k], 1e-3 * (1 + std::fabs(ef[k])));
        }
        // angles, against glm's rotations: Rz(az) and Ry(ay) are the usual
        // right-handed turns, the x turn is the usual one by -ax.
        angle.m_baseMatrix.SetIdentity();
        angle.Apply(nullptr, &info, t);
        // Read from right to left, the y turn acts first, then the x turn and last the z turn.
        // Another order would give a different matrix as soon as two angles are nonzero.
        const glm::dmat4 g = glm::rotate(glm::dmat4(1.0), ef[2] * kPi / 180, glm::dvec3(0, 0, 1)) *
                             glm::rotate(glm::dmat4(1.0), -ef[0] * kPi / 180, glm::dvec3(1, 0, 0)) *
                             glm::rotate(glm::dmat4(1.0), ef[1] * kPi / 180, glm::dvec3(0, 1, 0));
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                // glm is column-major: g[column][row]
                EXPECT_NEAR(info.m_matrix.m[i][j], g[j][i], 1e-4);
            }
        }
        // colours and transparency: the curve's value rounded and clamped
        // (a value right at a rounding edge may go either way in single
        // precision)
        auto nearest = [](double x, double rMax) {
            return static_cast<int>(x <= 0 ? 0.0 : x >= rMax ? rMax : std::round(x));
        };
        // Returns 1 as the allowed difference when the fraction lies within 0.001 of one half,
        // else 0. For 12.4996 a float curve may land on 12 or 13; for 12.3 the results have to
        // agree.
        auto edge = [](double x) { return std::fabs(x - std::floor(x) - 0.5) < 1e-3 ? 1 : 0; };
        color.Apply(nullptr, &info, t);
        for (int k = 0; k < 3; ++k) {
            const int nGot = static_cast<int>((info.m_colorMul >> (16 - 8 * k)) & 0xFF);
            EXPECT_LE(std::abs(nGot - nearest(ef[k], 255)), edge(ef[k]));
        }
        // Both lists were given the same points, so this extends the check above to the add
        // colour.
        EXPECT_EQ(info.m_colorMul, info.m_colorAdd);
        transparency.Apply(nullptr, &info, t);
        const auto ed = DeCasteljau<1>(d, t);
        EXPECT_LE(std::abs(static_cast<int>(info.m_transparency) - nearest(ed[0], 256)),
                  edge(ed[0]));
    }
}

// ------------------------------------------------------------ saved bodies

uint32_t WordAt(const std::vector<uint8_t>& b, size_t i) {
    // Copied and not cast, since the offset into a byte vector need not be aligned for a uint32_t.
    // There is no bounds check: the caller must make sure that i + 4 bytes exist.
    uint32_t n;
    std::memcpy(&n, b.data() + i, 4);
    return n;
}

TEST(S3DSceneAnimation, ColorBodyRoundTrip) {
    S3DScene::ColorBezier color;
    // New animations start with true, so false shows that the word really travels through the
    // body.
    color.m_autoDelete = false;
    color.m_duration = 700;
    color.m_time = 20;
    color.m_mode = 1;
    color.m_loops = 3;
    color.m_segmentDurations.AddElement(300);
    color.m_segmentDurations.AddElement(400);
    for (int i = 0; i < 4; ++i) {
        color.m_mulPoints.AddElement({float(i), 1.0f, 2.0f});
    }
    // Seven points against four above, so swapping the two lists in the body would show in the
    // counts and in the offsets.
    for (int i = 0; i < 7; ++i) {
        color.m_addPoints.AddElement({9.0f, float(i), 8.0f});
    }
    s_test::MemoryFile file;
    EXPECT_EQ(color.Save(&file), 0);
    const auto& b = file.m_bytes;
    // Auto-delete, name length, offset word and segment count take 16 bytes, two durations 8, and
    // the four timing words 16. The multiply points then start with their count at 40 and end at
    // 44 + 4 * 12 = 92, where the add count stands; with 7 * 12 bytes of points the body is 180
    // bytes long.
    ASSERT_EQ(b.size(), 4u + 4 + 4 + 4 + 8 + 16 + 4 + 48 + 4 + 84);
    EXPECT_EQ(WordAt(b, 0), 0u);     // auto-delete
    EXPECT_EQ(WordAt(b, 4), 0u);     // no target name
    EXPECT_EQ(WordAt(b, 8), 0u);     // no offset word
    EXPECT_EQ(WordAt(b, 12), 2u);    // segments
    EXPECT_EQ(WordAt(b, 20), 400u);  // the second
    EXPECT_EQ(WordAt(b, 24), 700u);
    EXPECT_EQ(WordAt(b, 36), 3u);  // loops
    EXPECT_EQ(WordAt(b, 40), 4u);  // multiply points first
    EXPECT_EQ(WordAt(b, 92), 7u);  // then the add points
    s_test::MemoryFile in(b);
    S3DScene::ColorBezier back;
    EXPECT_EQ(back.Load(&in), 0);
    // The load has to consume the whole body: a field read too short or too long would shift
    // whatever follows it in a larger file.
    EXPECT_EQ(in.m_nPos, b.size());
    EXPECT_FALSE(back.m_autoDelete);
    EXPECT_EQ(back.m_duration, 700u);
    EXPECT_EQ(back.m_time, 20u);
    EXPECT_EQ(back.m_mode, 1u);
    EXPECT_EQ(back.m_loops, 3u);
    ASSERT_EQ(back.m_segmentDurations.GetLength(), 2u);
    EXPECT_EQ(back.m_segmentDurations[1], 400u);
    ASSERT_EQ(back.m_mulPoints.GetLength(), 4u);
    ASSERT_EQ(back.m_addPoints.GetLength(), 7u);
    EXPECT_EQ(back.m_mulPoints[3].x, 3.0f);
    EXPECT_EQ(back.m_addPoints[6].y, 6.0f);
}

TEST(S3DSceneAnimation, KindTails) {
    // every kind's body, saved and read back, saves the same bytes again
    s3dLinkSceneClasses();
    const char16_t* names[] = {
        u"MirelGL::S3DScene::Animation",   u"MirelGL::S3DScene::RotationBezier",
        u"MirelGL::S3DScene::AngleBezier", u"MirelGL::S3DScene::ZoomBezier",
        u"MirelGL::S3DScene::MoveBezier",  u"MirelGL::S3DScene::TransparencyBezier",
        u"MirelGL::S3DScene::ColorBezier", u"MirelGL::S3DScene::LayeredParamBezier"};
    // Bytes after the common part, in the order of the names. Each list is a 4-byte count and its
    // elements: 32 bytes for a double quaternion, 24 for three doubles, 12 for three floats, 8 for
    // a double. The 72 bytes are the base matrix, nine doubles.
    const size_t tails[] = {0,          4 + 32 * 4, 72 + 4 + 12 * 4,         72 + 4 + 12 * 4,
                            4 + 24 * 4, 4 + 8 * 4,  4 + 12 * 4 + 4 + 12 * 4, 0};
    for (size_t k = 0; k < 8; ++k) {
        VSLObject* pObject = MGLObject::CreateObject(names[k]);
        auto* pTimer = vslDynamicCast<S3DScene::Timer>(pObject);
        ASSERT_NE(pTimer, nullptr);
        EXPECT_TRUE(pTimer->IsKindOf(&MGLObject::m_RuntimeClass));
        EXPECT_TRUE(pTimer->m_autoDelete);
        // The cast gives null for an object of another kind, so the chain fills just the lists
        // that the created object has. The plain animation and the layered parameter go through it
        // unfilled.
        if (auto* r = vslDynamicCast<S3DScene::RotationBezier>(pObject)) {
            for (int i = 0; i < 4; ++i)
                r->m_points.AddElement({1, 2, 3, 4});
        }
        if (auto* a = vslDynamicCast<S3DScene::AngleBezier>(pObject)) {
            for (int i = 0; i < 4; ++i)
                a->m_points.AddElement({1, 2, 3});
            a->m_baseMatrix.m[1][2] = 5;
        }
        if (auto* z = vslDynamicCast<S3DScene::ZoomBezier>(pObject)) {
            for (int i = 0; i < 4; ++i)
                z->m_points.AddElement({1, 2, 3});
        }
        if (auto* m = vslDynamicCast<S3DScene::MoveBezier>(pObject)) {
            for (int i = 0; i < 4; ++i)
                m->m_points.AddElement({1, 2, 3});
        }
        if (auto* t = vslDynamicCast<S3DScene::TransparencyBezier>(pObject)) {
            for (int i = 0; i < 4; ++i)
                t->m_points.AddElement(i);
        }
        if (auto* c = vslDynamicCast<S3DScene::ColorBezier>(pObject)) {
            for (int i = 0; i < 4; ++i)
                c->m_mulPoints.AddElement({1, 2, 3});
            for (int i = 0; i < 4; ++i)
                c->m_addPoints.AddElement({1, 2, 3});
        }
        s_test::MemoryFile file;
        EXPECT_EQ(pTimer->Save(&file), 0);
        // 32 bytes are the common fields with no target name and no segments: four words and four
        // timing words. The layered parameter has a layout of its own, 16 bytes while it has no
        // points.
        const size_t nHead = k == 7 ? 16 : 32;
        EXPECT_EQ(file.m_bytes.size(), nHead + tails[k]) << k;
        auto* pBack = vslDynamicCast<S3DScene::Timer>(MGLObject::CreateObject(names[k]));
        s_test::MemoryFile in(file.m_bytes);
        EXPECT_EQ(pBack->Load(&in), 0);
        s_test::MemoryFile again;
        pBack->Save(&again);
        // Comparing bytes spares a list of fields per kind, but it shows only that what is written
        // survives, not that the loaded members hold the right values.
        EXPECT_EQ(again.m_bytes, file.m_bytes) << k;
        delete pBack;
        delete pTimer;
    }
}

TEST(S3DSceneAnimation, TargetNameThroughMapper) {
    S3DScene::Item item;
    S3DScene::Space space;
    S3DScene::MoveBezier move;
    move.SetTargetItem(&item);
    // a target without a mapper: only the auto-delete word, and 1
    {
        s_test::MemoryFile file;
        EXPECT_EQ(move.Save(&file), 1);
        EXPECT_EQ(file.m_bytes.size(), 4u);
    }
    TableMapper mapper;
    mapper.Name(u"lamp", &item);
    mapper.Name(u"room", static_cast<MGLObject*>(&space));
    std::vector<uint8_t> bytes;
    {
        MapperScope scope(&mapper);
        s_test::MemoryFile file;
        EXPECT_EQ(move.Save(&file), 0);
        bytes = file.m_bytes;
    }
    ASSERT_GE(bytes.size(), 24u);
    EXPECT_EQ(WordAt(bytes, 4), 4u);  // "lamp"
    EXPECT_EQ(bytes[8], 'l');
    // The offset word moves with the name: 4 bytes of auto-delete, 4 of length and 4 characters of
    // 2 bytes put it at 16, where a body without a name has it at 8.
    EXPECT_EQ(WordAt(bytes, 16), 152u);
    {
        MapperScope scope(&mapper);
        S3DScene::MoveBezier back;
        s_test::MemoryFile in(bytes);
        EXPECT_EQ(back.Load(&in), 0);
        // The name leads back to the item, and the target is set to the block inside it, not to
        // the item itself.
        EXPECT_EQ(back.m_target, &item.m_info);
    }
    // a name without a mapper: 1 when it is reached
    {
        S3DScene::MoveBezier back;
        s_test::MemoryFile in(bytes);
        EXPECT_EQ(back.Load(&in), 1);
        EXPECT_EQ(back.m_target, nullptr);
    }
    // a name that denotes a space, not an item: the target stays
    std::vector<uint8_t> spaceBytes = bytes;
    const char16_t room[] = u"room";
    // Both names have four characters, so overwriting 8 bytes leaves the length word and all later
    // offsets valid. The terminator is not copied.
    std::memcpy(spaceBytes.data() + 8, room, 8);
    {
        MapperScope scope(&mapper);
        S3DScene::MoveBezier back;
        s_test::MemoryFile in(spaceBytes);
        EXPECT_EQ(back.Load(&in), 0);
        EXPECT_EQ(back.m_target, nullptr);
    }
    // a target that is no item's block is saved without a name
    {
        MapperScope scope(&mapper);
        S3DScene::MoveBezier other;
        other.SetTarget(&space);
        s_test::MemoryFile file;
        EXPECT_EQ(other.Save(&file), 0);
        EXPECT_EQ(WordAt(file.m_bytes, 4), 0u);
        EXPECT_EQ(WordAt(file.m_bytes, 8), 0u);
    }
}

TEST(S3DSceneAnimation, LayeredParamLoadNeverShrinks) {
    S3DScene::LayeredParamBezier small;
    for (double v : {1.0, 2.0, 3.0, 4.0}) {
        small.m_points.AddElement(v);
    }
    s_test::MemoryFile file;
    small.Save(&file);
    S3DScene::LayeredParamBezier big;
    // Longer than the saved list and filled with a value that it lacks, so the check can tell
    // loaded entries from old ones: the first four are replaced, the last three keep -1, and the
    // length stays at 7.
    for (int i = 0; i < 7; ++i) {
        big.m_points.AddElement(-1.0);
    }
    s_test::MemoryFile in(file.m_bytes);
    EXPECT_EQ(big.Load(&in), 0);
    ASSERT_EQ(big.m_points.GetLength(), 7u);
    EXPECT_EQ(big.m_points[0], 1.0);
    EXPECT_EQ(big.m_points[3], 4.0);
    EXPECT_EQ(big.m_points[4], -1.0);
}

// Counts that promise more than arrives: the arrays hold what arrived (a
// count alone never sizes a buffer), and the fields after stay.
TEST(S3DSceneAnimation, ShortBodies) {
    std::vector<uint8_t> b(16, 0);
    b[0] = 1;
    // segment count 0xFFFFFFFF, then two durations and nothing more
    const uint32_t words[] = {0xFFFFFFFFu, 10, 20};
    // Keeps the auto-delete, name length and offset words, so that the words appended next are
    // read as the segment count and its durations.
    b.resize(12);
    b.insert(b.end(), reinterpret_cast<const uint8_t*>(words),
             reinterpret_cast<const uint8_t*>(words) + sizeof(words));
    S3DScene::MoveBezier move;
    // Values set beforehand, to show that fields the data does not reach keep them. The load still
    // returns 0, so a caller cannot tell a short body from the result.
    move.m_duration = 55;
    move.m_points.AddElement({1, 1, 1});
    s_test::MemoryFile in(b);
    EXPECT_EQ(move.Load(&in), 0);
    ASSERT_EQ(move.m_segmentDurations.GetLength(), 2u);
    EXPECT_EQ(move.m_segmentDurations[1], 20u);
    EXPECT_EQ(move.m_duration, 55u);
    EXPECT_EQ(move.m_points.GetLength(), 1u);
    // a point count of 0xFFFFFFFF with one and a half points behind it
    S3DScene::MoveBezier full;
    s_test::MemoryFile head;
    full.Save(&head);
    std::vector<uint8_t> c = head.m_bytes;
    // The last word of an empty move's body is its point count, 0, which makes room for the huge
    // one.
    c.resize(c.size() - 4);
    const uint32_t nHuge = 0xFFFFFFFFu;
    c.insert(c.end(), reinterpret_cast<const uint8_t*>(&nHuge),
             reinterpret_cast<const uint8_t*>(&nHuge) + 4);
    // A point is three doubles, 24 bytes, so 36 bytes hold one whole point and half of another.
    // The half point is dropped.
    c.resize(c.size() + 36, 0x40);
    S3DScene::MoveBezier partial;
    s_test::MemoryFile in2(c);
    EXPECT_EQ(partial.Load(&in2), 0);
    EXPECT_EQ(partial.m_points.GetLength(), 1u);
}

}  // namespace s3d_scene_animation_test
