// The interpolating sequencers: per-frame tables, baking with eased
// segments and spline runs (beside GSL's natural cubic spline), slerp
// (beside Eigen), the "sequence" text, and tables too large to build.
#include "common/composer/s3d_composer_interpolators.h"

#include <gsl/gsl_errno.h>
#include <gsl/gsl_spline.h>
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "s3d_composer_test_support.h"

using namespace MirelGL;
using composer_test::Narrow;
using composer_test::ReadXml;
using composer_test::RootElement;
using composer_test::XmllintAccepts;
using Composer = S3DSceneComposer;
using KeyFrame = S3DSceneComposer::KeyFrame;

namespace {

KeyFrame InterpKey(int32_t nFrame, uint32_t nFlags = 0, float rSpeed = 1.0f) {
    KeyFrame k;
    k.m_nFrame = nFrame;
    k.m_nFlags = nFlags;
    k.m_rInSpeed = rSpeed;
    k.m_rOutSpeed = rSpeed;
    return k;
}

S3DSceneComposer::VectorSequencer* InterpVectorKeys(
    S3DSceneComposer::VectorSequencer& s, std::initializer_list<std::pair<int32_t, double>> keys,
    uint32_t nCornerIndex = UINT32_MAX) {
    uint32_t i = 0;
    for (const auto& [frame, x] : keys) {
        s.InsertKey(static_cast<int32_t>(i), InterpKey(frame, i == nCornerIndex ? 1u : 0u));
        s.SetVector(static_cast<int32_t>(i), {x, 2 * x, -x});
        ++i;
    }
    return &s;
}

S3DQuaternion InterpUnitQuaternion(std::mt19937& rng) {
    std::normal_distribution<double> n;
    S3DQuaternion q(n(rng), n(rng), n(rng), n(rng));
    const double l = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
    return {q.w / l, q.x / l, q.y / l, q.z / l};
}

}  // namespace

TEST(ComposerInterpolators, FewerThanTwoKeysGiveTheDefault) {
    S3DSceneComposer::VectorSequencer s;
    s.SetVector(-1, {1, 2, 3});
    s.InsertKey(0, InterpKey(10));
    s.SetVector(0, {9, 9, 9});
    for (double t : {-100.0, 0.0, 10.0, 10.5, 1e9, double(NAN), 1e300, -1e300}) {
        const S3DVector v = s.VectorAt(t);
        EXPECT_EQ(v.x, 1.0) << t;
        EXPECT_EQ(v.z, 3.0) << t;
    }
    EXPECT_FALSE(s.GetTable().m_bValid);
    s.InsertKey(1, InterpKey(14));
    s.VectorAt(0);
    EXPECT_TRUE(s.GetTable().m_bValid);
    EXPECT_EQ(s.GetTable().m_nFirstFrame, 10);
    EXPECT_EQ(s.GetTable().m_entries.GetLength(), 5u);
    // key edits clear the table; the default and SetKey leave it
    s.SetVector(-1, {0, 0, 0});
    EXPECT_TRUE(s.GetTable().m_bValid);
    s.SetKey(1, InterpKey(15));
    EXPECT_TRUE(s.GetTable().m_bValid);
    s.SetVector(1, {1, 1, 1});
    EXPECT_FALSE(s.GetTable().m_bValid);
}

TEST(ComposerInterpolators, TableBlends) {
    S3DSceneComposer::VectorSequencer s;
    ASSERT_EQ(s.AllocateTable(0, 11), 0);
    for (int32_t f = 0; f <= 10; ++f) {
        EXPECT_EQ(s.SetTableVector(f, {f * 10.0, 0, 0}), 0);
    }
    EXPECT_EQ(s.SetTableVector(11, {}), 1);
    EXPECT_EQ(s.SetTableVector(-1, {}), 1);
    const struct {
        double time;
        double x;
    } cases[] = {{2.25, 22.5}, {-4, 0},      {50, 100},   {10, 100},      {9.5, 95},
                 {NAN, 0},     {1e300, 100}, {-1e300, 0}, {INFINITY, 100}};
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(s.VectorAt(c.time).x, c.x) << c.time;
    }
    S3DSceneComposer::ScalarSequencer r;
    ASSERT_EQ(r.AllocateTable(-3, 2), 0);
    r.SetTableReal(-3, 1.0);
    r.SetTableReal(-2, 3.0);
    EXPECT_DOUBLE_EQ(r.RealAt(-2.75), 1.5);

    // the matrix table: the nearest frame, ties to even
    S3DSceneComposer::MatrixSequencer m;
    ASSERT_EQ(m.AllocateTable(0, 6), 0);
    for (int32_t f = 0; f < 6; ++f) {
        S3DMatrix e;
        e.m[0][0] = f;
        m.SetTableMatrix(f, e);
    }
    const struct {
        double time;
        double entry;
    } nearest[] = {{2.5, 2}, {3.5, 4}, {2.49, 2}, {-7, 0}, {99, 5}, {NAN, 0}};
    for (const auto& c : nearest) {
        EXPECT_EQ(m.MatrixAt(c.time).m[0][0], c.entry) << c.time;
    }
    // a table entry not yet set is all zero
    EXPECT_EQ(m.AllocateTable(0, 8), 0);
    EXPECT_EQ(m.MatrixAt(7).m[1][1], 0.0);
}

TEST(ComposerInterpolators, MatrixKeysWithoutTable) {
    S3DSceneComposer::MatrixSequencer m;
    S3DMatrix a;
    S3DMatrix b;
    b.m[0][0] = 3.0;
    b.m[2][1] = -4.0;
    m.InsertKey(0, InterpKey(0));
    m.InsertKey(1, InterpKey(10));
    m.SetMatrix(0, a);
    m.SetMatrix(1, b);
    const S3DMatrix mid = m.MatrixAt(5.2);  // frame 5: halfway
    EXPECT_DOUBLE_EQ(mid.m[0][0], 2.0);
    EXPECT_DOUBLE_EQ(mid.m[2][1], -2.0);
    EXPECT_EQ(m.MatrixAt(10).m[0][0], 3.0);
    EXPECT_EQ(m.MatrixAt(-3).m[0][0], 1.0);
    EXPECT_FALSE(m.GetTable().m_bValid);  // never bakes on its own
    m.Bake();
    EXPECT_TRUE(m.GetTable().m_bValid);
    EXPECT_DOUBLE_EQ(m.MatrixAt(5).m[0][0], 2.0);
}

TEST(ComposerInterpolators, BuildSplineExample) {
    const double y[] = {0, 10, 0};
    const double t[] = {0, 10, 20};
    SSystem::SArray<Composer::SplineSegment> spline;
    Composer::BuildSpline(spline, y, t, 3);
    ASSERT_EQ(spline.GetLength(), 3u);
    EXPECT_DOUBLE_EQ(spline[1].b * 2, -0.3);  // M[1]
    EXPECT_DOUBLE_EQ(Composer::EvaluateSpline(spline, 0, 5), 6.875);
    EXPECT_EQ(Composer::EvaluateSpline(spline, 7, 5), 0.0);  // past the end: last d
    EXPECT_EQ(Composer::EvaluateSpline(spline, -1, 5), 0.0);
    Composer::BuildSpline(spline, y, t, 2);
    ASSERT_EQ(spline.GetLength(), 1u);
    EXPECT_DOUBLE_EQ(spline[0].c, 1.0);
    Composer::BuildSpline(spline, y + 1, t, 1);
    ASSERT_EQ(spline.GetLength(), 1u);
    EXPECT_EQ(spline[0].c, 0.0);
    EXPECT_EQ(spline[0].d, 10.0);
    Composer::BuildSpline(spline, y, t, 0);
    EXPECT_EQ(spline.GetLength(), 0u);
    EXPECT_EQ(Composer::EvaluateSpline(spline, 0, 1), 0.0);
}

TEST(ComposerInterpolators, BuildSplineAgainstGsl) {
    gsl_set_error_handler_off();
    std::mt19937 rng(31);
    std::uniform_real_distribution<double> step(0.5, 20.0);
    std::uniform_real_distribution<double> value(-100.0, 100.0);
    for (int k = 0; k < 40; ++k) {
        const uint32_t n = 3 + rng() % 60;
        std::vector<double> t(n);
        std::vector<double> y(n);
        double at = value(rng);
        for (uint32_t i = 0; i < n; ++i) {
            t[i] = at;
            y[i] = value(rng);
            at += step(rng);
        }
        SSystem::SArray<Composer::SplineSegment> spline;
        Composer::BuildSpline(spline, y.data(), t.data(), n);
        gsl_spline* reference = gsl_spline_alloc(gsl_interp_cspline, n);
        gsl_interp_accel* accel = gsl_interp_accel_alloc();
        gsl_spline_init(reference, t.data(), y.data(), n);
        for (uint32_t j = 0; j + 1 < n; ++j) {
            for (double u : {0.0, 0.3, 0.77}) {
                const double x = t[j] + u * (t[j + 1] - t[j]);
                EXPECT_NEAR(Composer::EvaluateSpline(spline, j, x),
                            gsl_spline_eval(reference, x, accel), 1e-9);
            }
        }
        gsl_interp_accel_free(accel);
        gsl_spline_free(reference);
    }
}

TEST(ComposerInterpolators, SplineRuns) {
    S3DSceneComposer::VectorSequencer s;
    s.SetMode(Composer::modeSpline);
    InterpVectorKeys(s, {{0, 0}, {10, 10}, {20, 0}});
    EXPECT_DOUBLE_EQ(s.VectorAt(5).x, 6.875);
    EXPECT_DOUBLE_EQ(s.VectorAt(5).y, 13.75);
    EXPECT_DOUBLE_EQ(s.VectorAt(10).x, 10.0);
    EXPECT_DOUBLE_EQ(s.VectorAt(15).x, 6.875);
    // a corner key ends a run: two straight runs
    S3DSceneComposer::VectorSequencer corner;
    corner.SetMode(Composer::modeSpline);
    InterpVectorKeys(corner, {{0, 0}, {10, 10}, {20, 0}}, 1);
    EXPECT_DOUBLE_EQ(corner.VectorAt(5).x, 5.0);
    EXPECT_DOUBLE_EQ(corner.VectorAt(15).x, 5.0);
    // in mode 2 the same keys blend straight as well
    S3DSceneComposer::VectorSequencer eased;
    InterpVectorKeys(eased, {{0, 0}, {10, 10}, {20, 0}});
    EXPECT_DOUBLE_EQ(eased.VectorAt(5).x, 5.0);
    // keys sharing a frame break the run; the later key of the frame goes on
    S3DSceneComposer::ScalarSequencer r;
    r.SetMode(Composer::modeSpline);
    const std::pair<int32_t, double> keys[] = {{0, 0}, {10, 10}, {10, 20}, {20, 30}, {30, 0}};
    for (int32_t i = 0; i < 5; ++i) {
        r.InsertKey(i, InterpKey(keys[i].first));
        r.SetReal(i, keys[i].second);
    }
    EXPECT_DOUBLE_EQ(r.RealAt(5), 5.0);    // the run of keys 0 and 1: straight
    EXPECT_DOUBLE_EQ(r.RealAt(10), 10.0);  // the first pair that holds a frame fills it
    // keys 2, 3, 4: spline through 20, 30, 0 at 10, 20, 30
    const double y[] = {20, 30, 0};
    const double t[] = {10, 20, 30};
    SSystem::SArray<Composer::SplineSegment> spline;
    Composer::BuildSpline(spline, y, t, 3);
    EXPECT_DOUBLE_EQ(r.RealAt(14), Composer::EvaluateSpline(spline, 0, 14));
    EXPECT_DOUBLE_EQ(r.RealAt(27), Composer::EvaluateSpline(spline, 1, 27));
}

TEST(ComposerInterpolators, RotationKeysOfOppositeSign) {
    std::mt19937 rng(41);
    const S3DQuaternion q = InterpUnitQuaternion(rng);
    const S3DQuaternion minus(-q.w, -q.x, -q.y, -q.z);
    S3DSceneComposer::RotationSequencer s;
    s.InsertKey(0, InterpKey(0));
    s.InsertKey(1, InterpKey(8));
    s.SetQuaternion(0, q);
    s.SetQuaternion(1, minus);
    s.Bake();
    ASSERT_TRUE(s.GetTable().m_bValid);
    ASSERT_EQ(s.GetTable().m_entries.GetLength(), 9u);
    for (const S3DQuaternion& e : s.GetTable().m_entries) {
        EXPECT_EQ(e.w, q.w);
        EXPECT_EQ(e.x, q.x);
        EXPECT_EQ(e.z, q.z);
    }
    // the table blend of neighbours does not align signs: q and -q at
    // neighbouring frames blend to zero, left as computed
    S3DSceneComposer::RotationSequencer t;
    ASSERT_EQ(t.AllocateTable(0, 2), 0);
    S3DMatrix m;
    q.GetMatrix(m);
    t.SetTableMatrix(0, m);
    t.SetTableMatrix(1, m);
    const S3DMatrix at = t.MatrixAt(0.5);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            EXPECT_NEAR(at.m[i][j], m.m[i][j], 1e-12);
        }
    }
}

// The rotation sequencer's slerp beside Eigen's, up to the sign.
TEST(ComposerInterpolators, SlerpAgainstEigen) {
    std::mt19937 rng(43);
    std::uniform_real_distribution<double> any(0.0, 1.0);
    for (int k = 0; k < 500; ++k) {
        const S3DQuaternion a = InterpUnitQuaternion(rng);
        const S3DQuaternion b = InterpUnitQuaternion(rng);
        const double s = any(rng);
        const S3DQuaternion q = S3DSceneComposer::RotationSequencer::Slerp(a, b, s);
        const Eigen::Quaterniond e =
            Eigen::Quaterniond(a.w, a.x, a.y, a.z).slerp(s, Eigen::Quaterniond(b.w, b.x, b.y, b.z));
        const double sign = q.w * e.w() + q.x * e.x() + q.y * e.y() + q.z * e.z() < 0 ? -1 : 1;
        EXPECT_NEAR(q.w, sign * e.w(), 1e-12);
        EXPECT_NEAR(q.x, sign * e.x(), 1e-12);
        EXPECT_NEAR(q.y, sign * e.y(), 1e-12);
        EXPECT_NEAR(q.z, sign * e.z(), 1e-12);
        // the sign goes with the first quaternion: near s = 0 a negative
        // dot product gives -a (the same rotation)
        if (a.w * b.w + a.x * b.x + a.y * b.y + a.z * b.z < 0 && s < 0.01) {
            EXPECT_LT(q.w * a.w + q.x * a.x + q.y * a.y + q.z * a.z, 0.0);
        }
    }
}

TEST(ComposerInterpolators, ReadSequence) {
    const char* text = "<sequence duration=\"3\" first_frame=\"5\">1 2 3 /\r\n  4 5 6 /</sequence>";
    auto doc = ReadXml(text);
    SSystem::SXMLDocument* pSequence = RootElement(*doc);
    ASSERT_NE(pSequence, nullptr);
    // without a table: the third entry is zero
    S3DSceneComposer::VectorSequencer fresh;
    EXPECT_EQ(fresh.ReadSequence(*pSequence, Composer::typeDirection), 0);
    ASSERT_TRUE(fresh.GetTable().m_bValid);
    ASSERT_EQ(fresh.GetTable().m_entries.GetLength(), 3u);
    EXPECT_EQ(fresh.GetTable().m_nFirstFrame, 5);
    EXPECT_EQ(fresh.GetTable().m_entries[1].y, 5.0);
    EXPECT_EQ(fresh.GetTable().m_entries[2].x, 0.0);
    // with a table: the third entry keeps its value
    S3DSceneComposer::VectorSequencer kept;
    ASSERT_EQ(kept.AllocateTable(0, 4), 0);
    kept.SetTableVector(2, {7, 7, 7});
    kept.ReadSequence(*pSequence, Composer::typeDirection);
    ASSERT_EQ(kept.GetTable().m_entries.GetLength(), 3u);
    EXPECT_EQ(kept.GetTable().m_entries[2].x, 7.0);
    EXPECT_EQ(kept.GetTable().m_entries[0].z, 3.0);
    // an entry that does not parse keeps its value
    auto bad = ReadXml("<sequence duration=\"2\">1 x 3 /9 9 9/</sequence>");
    kept.ReadSequence(*RootElement(*bad), Composer::typeDirection);
    EXPECT_EQ(kept.GetTable().m_entries[0].z, 3.0);
    EXPECT_EQ(kept.GetTable().m_entries[1].x, 9.0);
    // durations that give no table: 0, negative, beyond the limit
    // (4611686018427387904 times any entry size wraps 64 bits to a small
    // number: the limit is checked by division)
    for (const char* d :
         {"0", "-5", "2000000000", "x", "4611686018427387904", "9223372036854775807"}) {
        S3DSceneComposer::ScalarSequencer r;
        ASSERT_EQ(r.AllocateTable(0, 2), 0);
        auto none = ReadXml(std::string("<sequence duration=\"") + d + "\">1/2/</sequence>");
        r.ReadSequence(*RootElement(*none), Composer::typeReal);
        EXPECT_FALSE(r.GetTable().m_bValid) << d;
    }
    // rotations are read as matrices
    auto rotation = ReadXml("<sequence duration=\"1\">0 -1 0 1 0 0 0 0 1 /\r\n</sequence>");
    S3DSceneComposer::RotationSequencer rot;
    rot.ReadSequence(*RootElement(*rotation), Composer::typeRotation);
    ASSERT_TRUE(rot.GetTable().m_bValid);
    EXPECT_NEAR(rot.GetTable().m_entries[0].w, std::sqrt(0.5), 1e-15);
    EXPECT_NEAR(rot.GetTable().m_entries[0].z, std::sqrt(0.5), 1e-15);
}

// WriteXML then ReadXML reproduces keys, flags, speeds, default and table
// for each class; the written XML is well formed.
TEST(ComposerInterpolators, XmlRoundTrips) {
    std::mt19937 rng(47);
    for (int32_t type : {0, 1, 4, 6}) {
        std::unique_ptr<S3DSceneComposer::Sequencer> s(
            S3DSceneComposer::Sequencer::CreateSequencer(type));
        std::unique_ptr<S3DSceneComposer::Sequencer> back(
            S3DSceneComposer::Sequencer::CreateSequencer(type));
        ASSERT_NE(s, nullptr);
        const int32_t frames[] = {-3, 0, 4, 9};
        for (int32_t i = 0; i < 4; ++i) {
            s->InsertKey(i, InterpKey(frames[i], i == 2 ? 1u : 0u, 0.5f * i));
            S3DMatrix m;
            InterpUnitQuaternion(rng).GetMatrix(m);
            // values "%f" writes exactly
            for (double* p = m.Data(); p != m.Data() + 9; ++p) {
                *p = std::round(*p * 64) / 64;
            }
            s->SetMatrix(i, m);
            s->SetVector(i, {i * 0.5, -i * 1.25, 3.0});
            s->SetReal(i, i * 0.75);
        }
        s->SetReal(-1, 4.5);
        s->SetVector(-1, {1, 2, 3});
        s->Bake();
        SSystem::SXMLDocument element;
        element.SetNodeType(SSystem::SXMLDocument::nodeElement);
        element.SetTag(u"sequencer");
        s->WriteXML(element, type);
        EXPECT_TRUE(XmllintAccepts(element)) << type;
        back->ReadXML(element, type);
        ASSERT_EQ(back->GetKeyCount(), 4) << type;
        for (int32_t i = -1; i < 4; ++i) {
            if (i >= 0) {
                KeyFrame a;
                KeyFrame b;
                s->GetKey(i, a);
                back->GetKey(i, b);
                EXPECT_EQ(a.m_nFrame, b.m_nFrame);
                EXPECT_EQ(a.m_nFlags, b.m_nFlags);
                EXPECT_EQ(a.m_rInSpeed, b.m_rInSpeed);
            }
            // (the number reader adds fraction digits times a falling scale:
            // the last place may differ)
            EXPECT_NEAR(s->GetReal(i), back->GetReal(i), 1e-14);
            EXPECT_NEAR(s->GetVector(i).y, back->GetVector(i).y, 1e-14);
            if (type == 0) {
                EXPECT_NEAR(s->GetMatrix(i).m[1][2], back->GetMatrix(i).m[1][2], 1e-14);
            }
        }
        // the table came back: the same values at every frame
        // (rotations come back from matrices with w positive: whole frames
        // give the same rotation, blends between neighbours of opposite
        // sign do not)
        for (double t = -4; t <= 10; t += type == 4 ? 1.0 : 0.5) {
            if (type == 0 || type == 4) {
                const S3DMatrix a = s->MatrixAt(t);
                const S3DMatrix b = back->MatrixAt(t);
                for (int e = 0; e < 9; ++e) {
                    EXPECT_NEAR(a.Data()[e], b.Data()[e], 1e-5) << type << " " << t;
                }
            } else if (type == 1) {
                EXPECT_NEAR(s->VectorAt(t).x, back->VectorAt(t).x, 1e-6) << t;
            } else {
                EXPECT_NEAR(s->RealAt(t), back->RealAt(t), 1e-9) << t;
            }
        }
    }
}

// A keyed range whose table would pass 256 MiB is not built: vector and
// scalar sequencers then evaluate the keys, on the same curve.
TEST(ComposerInterpolators, TablesBeyondTheLimitAreNotBuilt) {
    const int32_t nFar = 1 << 30;
    S3DSceneComposer::ScalarSequencer r;
    r.InsertKey(0, InterpKey(0, 0, 0.0f));
    r.InsertKey(1, InterpKey(nFar, 0, 0.0f));
    r.SetReal(0, 0.0);
    r.SetReal(1, 1.0);
    for (double t : {0.0, nFar * 0.2, nFar * 0.5, nFar * 0.9 + 0.5, double(nFar), 3e9, -1.0}) {
        const double x = std::clamp(std::floor(t), 0.0, double(nFar)) / nFar;
        const double x1 = std::clamp(std::floor(t) + 1, 0.0, double(nFar)) / nFar;
        const double u = t - std::floor(t);
        const double expected =
            (1 - u) * (3 * x * x - 2 * x * x * x) + u * (3 * x1 * x1 - 2 * x1 * x1 * x1);
        EXPECT_NEAR(r.RealAt(t), expected, 1e-12) << t;
    }
    EXPECT_FALSE(r.GetTable().m_bValid);
    EXPECT_EQ(r.GetTable().m_entries.GetLength(), 0u);

    S3DSceneComposer::VectorSequencer v;
    v.SetMode(Composer::modeSpline);
    const double scale = nFar / 20.0;
    const std::pair<int32_t, double> keys[] = {{0, 0}, {nFar / 2, 10}, {nFar, 0}};
    for (int32_t i = 0; i < 3; ++i) {
        v.InsertKey(i, InterpKey(keys[i].first));
        v.SetVector(i, {keys[i].second, 0, 0});
    }
    // the same spline as keys 0 / 10 / 20 with values 0 / 10 / 0, scaled
    EXPECT_NEAR(v.VectorAt(5 * scale).x, 6.875, 1e-9);
    EXPECT_NEAR(v.VectorAt(15 * scale).x, 6.875, 1e-9);
    EXPECT_FALSE(v.GetTable().m_bValid);
    // tables of tools are refused beyond the limit as well
    S3DSceneComposer::MatrixSequencer m;
    EXPECT_EQ(m.AllocateTable(0, INT32_MAX), 1);
    EXPECT_FALSE(m.GetTable().m_bValid);
}

// A keyed range longer than the bake limit is not baked (the keys give the
// same entries), so that a short element never turns into a table of
// millions of frames, nor into the text written for it again.
TEST(ComposerInterpolators, LongKeyedRangesAreNotBakedNorWritten) {
    const int32_t nLimit = static_cast<int32_t>(Composer::kMaxBakedFrames);
    for (int32_t type : {Composer::typeMatrix, Composer::typePosition, Composer::typeRotation,
                         Composer::typeReal}) {
        for (const int32_t nLast : {nLimit - 1, nLimit, 492030}) {
            std::unique_ptr<Composer::Sequencer> s(Composer::Sequencer::CreateSequencer(type));
            ASSERT_NE(s, nullptr);
            s->InsertKey(0, InterpKey(0));
            s->InsertKey(1, InterpKey(nLast));
            s->SetReal(1, 2.0);
            s->SetVector(1, {2, 0, 0});
            S3DMatrix m;
            m.m[0][0] = 2.0;
            s->SetMatrix(1, m);
            s->Bake();
            SSystem::SXMLDocument out;
            out.SetNodeType(SSystem::SXMLDocument::nodeElement);
            out.SetTag(u"sequencer");
            s->WriteXML(out, type);
            SSystem::SString text;
            out.ToString(text);
            const bool bBaked = nLast < nLimit;
            // a baked table writes one line a frame; none, a few lines
            EXPECT_EQ(text.GetLength() > uint32_t(nLimit), bBaked) << type << " " << nLast;
            if (type == Composer::typeReal) {
                // baked or not: the eased curve of the two keys
                EXPECT_NEAR(s->RealAt(nLast / 2.0), 1.0, 1e-9) << nLast;
                EXPECT_EQ(s->RealAt(nLast + 10.0), 2.0);
            }
        }
    }
}

// A "sequence" element holds at most kMaxBakedFrames entries, or one per
// unit of its text when that is more.
TEST(ComposerInterpolators, SequenceDurationsAreBoundedByTheirText) {
    const int64_t nLimit = Composer::kMaxBakedFrames;
    struct Case {
        int64_t nDuration;
        int64_t nEntries;  // "1/" each
        bool bValid;
    } cases[] = {
        {nLimit, 1, true},
        {nLimit + 1, 1, false},
        {3 * nLimit, 3 * nLimit / 2, true},  // as many units as entries
        {3 * nLimit, 3 * nLimit / 2 - 1, false},
        {256 << 20, 2, false},
    };
    for (const Case& c : cases) {
        std::string text = "<sequence duration=\"" + std::to_string(c.nDuration) + "\">";
        for (int64_t i = 0; i < c.nEntries; ++i) {
            text += "1/";
        }
        text += "</sequence>";
        auto doc = ReadXml(text);
        Composer::ScalarSequencer r;
        EXPECT_EQ(r.ReadSequence(*RootElement(*doc), Composer::typeReal), 0);
        EXPECT_EQ(r.GetTable().m_bValid, c.bValid) << c.nDuration << " " << c.nEntries;
        if (c.bValid) {
            EXPECT_EQ(r.GetTable().m_entries.GetLength(), uint32_t(c.nDuration));
        }
    }
}
