// The scene composer's hot paths beside libraries doing the same work:
//
// - VectorAt and RealAt of sequencers with 10,000 spline keys (mode 3, the
//   per-frame table baked before timing) at 1,000,000 random times, against
//   GSL's natural cubic spline (gsl_spline_eval with an accelerator) on the
//   same knots: three splines for a vector, one for a real.
// - RotationSequencer::Slerp against glm::slerp, and S3DQuaternion::Blend
//   against a normalised linear mix written with glm (signs aligned as
//   Blend aligns them), over 4,096 quaternion pairs.
// - S3DQuaternion::SetFromMatrix against Eigen's quaternion from a matrix,
//   over 4,096 rotations.
#include <gsl/gsl_errno.h>
#include <gsl/gsl_spline.h>
#include <benchmark/benchmark.h>

#include <Eigen/Geometry>
#include <cmath>
#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>
#include <random>
#include <vector>

#include "common/composer/s3d_composer_interpolators.h"

namespace {

using namespace MirelGL;

// A timed iteration runs through a whole set, 1,000,000 times or 4,096 pairs, and
// SetItemsProcessed multiplies by the same constant to report a rate per evaluation.
constexpr int kComposerKeys = 10000;
constexpr int kComposerTimes = 1000000;
constexpr int kComposerPairs = 4096;

// Keys every 4 frames with random values; the random times over the keyed
// range.
struct ComposerSplineData {
    // Strictly increasing, as gsl_spline_init requires of its x values.
    std::vector<double> knots;
    // Indexed by component first and key second, so that one component is a contiguous array that
    // GSL can take as it is.
    std::vector<double> values[3];
    std::vector<double> times;

    // The fixed seed repeats the same data on each run of a given build. Three values are drawn
    // per knot and the times follow from the same generator, so changing the key count also
    // changes the times.
    ComposerSplineData() {
        std::mt19937 rng(5);
        std::uniform_real_distribution<double> value(-100.0, 100.0);
        for (int i = 0; i < kComposerKeys; ++i) {
            knots.push_back(4.0 * i);
            for (auto& v : values) {
                v.push_back(value(rng));
            }
        }
        // The last knot is 4 * 9999 = 39996 and the distribution leaves out its upper bound, so no
        // time falls outside the keyed range, where gsl_spline_eval would report a domain error.
        std::uniform_real_distribution<double> time(0.0, knots.back());
        for (int i = 0; i < kComposerTimes; ++i) {
            times.push_back(time(rng));
        }
    }
};

// Built on the first call and shared by the four spline benchmarks. They fetch it before their
// loops, so generating the data is not timed.
const ComposerSplineData& ComposerData() {
    static const ComposerSplineData data;
    return data;
}

// The cast to a whole frame loses nothing, because the knots are multiples of 4. Both speeds are
// set to 1 for every key.
S3DSceneComposer::KeyFrame ComposerKey(double frame) {
    S3DSceneComposer::KeyFrame k;
    k.m_nFrame = static_cast<int32_t>(frame);
    k.m_rInSpeed = 1.0f;
    k.m_rOutSpeed = 1.0f;
    return k;
}

void BM_ComposerVectorAt(benchmark::State& state) {
    const ComposerSplineData& d = ComposerData();
    S3DSceneComposer::VectorSequencer s;
    s.SetMode(S3DSceneComposer::modeSpline);
    for (int i = 0; i < kComposerKeys; ++i) {
        // The key has to exist before its value can be set, as SetVector addresses it by the index
        // just inserted.
        s.InsertKey(i, ComposerKey(d.knots[i]));
        s.SetVector(i, {d.values[0][i], d.values[1][i], d.values[2][i]});
    }
    s.VectorAt(0.0);  // bakes the table
    for (auto _ : state) {
        double sum = 0.0;
        for (double t : d.times) {
            const S3DVector v = s.VectorAt(t);
            // All three components enter the sum, so none of them can be dropped as unused work.
            sum += v.x + v.y + v.z;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kComposerTimes);
}
BENCHMARK(BM_ComposerVectorAt)->Unit(benchmark::kMillisecond);

void BM_GslVectorSplineEval(benchmark::State& state) {
    // GSL's default handler aborts the program on an error. Turning it off applies to the whole
    // process and stays in force after this benchmark ends.
    gsl_set_error_handler_off();
    const ComposerSplineData& d = ComposerData();
    gsl_spline* splines[3];
    gsl_interp_accel* accel[3];
    for (int c = 0; c < 3; ++c) {
        // One spline is needed per component, since a gsl_spline interpolates a single value. The
        // size given here must equal the count passed to gsl_spline_init.
        splines[c] = gsl_spline_alloc(gsl_interp_cspline, kComposerKeys);
        gsl_spline_init(splines[c], d.knots.data(), d.values[c].data(), kComposerKeys);
        // The accelerator remembers the last interval found. With times in random order that
        // interval rarely fits the next lookup, so a binary search usually follows.
        accel[c] = gsl_interp_accel_alloc();
    }
    for (auto _ : state) {
        double sum = 0.0;
        for (double t : d.times) {
            sum += gsl_spline_eval(splines[0], t, accel[0]) +
                   gsl_spline_eval(splines[1], t, accel[1]) +
                   gsl_spline_eval(splines[2], t, accel[2]);
        }
        benchmark::DoNotOptimize(sum);
    }
    // Accelerators and splines are separate allocations, and freeing one does not free the other.
    for (int c = 0; c < 3; ++c) {
        gsl_interp_accel_free(accel[c]);
        gsl_spline_free(splines[c]);
    }
    state.SetItemsProcessed(state.iterations() * kComposerTimes);
}
BENCHMARK(BM_GslVectorSplineEval)->Unit(benchmark::kMillisecond);

// Uses component 0 of the shared data, the same values BM_GslRealSplineEval interpolates, so the
// two differ in the evaluator alone.
void BM_ComposerRealAt(benchmark::State& state) {
    const ComposerSplineData& d = ComposerData();
    S3DSceneComposer::ScalarSequencer s;
    s.SetMode(S3DSceneComposer::modeSpline);
    for (int i = 0; i < kComposerKeys; ++i) {
        s.InsertKey(i, ComposerKey(d.knots[i]));
        s.SetReal(i, d.values[0][i]);
    }
    // The untimed first evaluation has the same purpose as the one in BM_ComposerVectorAt: the
    // table is ready when the loop starts.
    s.RealAt(0.0);
    for (auto _ : state) {
        double sum = 0.0;
        for (double t : d.times) {
            sum += s.RealAt(t);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kComposerTimes);
}
BENCHMARK(BM_ComposerRealAt)->Unit(benchmark::kMillisecond);

void BM_GslRealSplineEval(benchmark::State& state) {
    gsl_set_error_handler_off();
    const ComposerSplineData& d = ComposerData();
    // Natural cubic spline, with a second derivative of zero at both end knots.
    gsl_spline* spline = gsl_spline_alloc(gsl_interp_cspline, kComposerKeys);
    gsl_spline_init(spline, d.knots.data(), d.values[0].data(), kComposerKeys);
    gsl_interp_accel* accel = gsl_interp_accel_alloc();
    for (auto _ : state) {
        double sum = 0.0;
        for (double t : d.times) {
            sum += gsl_spline_eval(spline, t, accel);
        }
        benchmark::DoNotOptimize(sum);
    }
    gsl_interp_accel_free(accel);
    gsl_spline_free(spline);
    state.SetItemsProcessed(state.iterations() * kComposerTimes);
}
BENCHMARK(BM_GslRealSplineEval)->Unit(benchmark::kMillisecond);

// Parallel arrays: a[i], b[i] and t[i] form one blend, while matrices[i] and eigenMatrices[i] hold
// one rotation in two types. The matrices are independent of the blend pairs.
struct ComposerQuaternionData {
    std::vector<S3DQuaternion> a;
    std::vector<S3DQuaternion> b;
    std::vector<double> t;
    std::vector<S3DMatrix> matrices;
    std::vector<Eigen::Matrix3d> eigenMatrices;

    ComposerQuaternionData() {
        std::mt19937 rng(7);
        std::normal_distribution<double> n;
        std::uniform_real_distribution<double> u(0.0, 1.0);
        // Four independent normal draws scaled to unit length give rotations spread evenly over
        // all orientations, which normalising uniform draws would not. The constructor takes w
        // first.
        auto unit = [&] {
            S3DQuaternion q(n(rng), n(rng), n(rng), n(rng));
            const double l = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
            return S3DQuaternion(q.w / l, q.x / l, q.y / l, q.z / l);
        };
        for (int i = 0; i < kComposerPairs; ++i) {
            a.push_back(unit());
            b.push_back(unit());
            t.push_back(u(rng));
            S3DMatrix m;
            unit().GetMatrix(m);
            matrices.push_back(m);
            Eigen::Matrix3d e;
            for (int r = 0; r < 3; ++r) {
                for (int c = 0; c < 3; ++c) {
                    // Copied by row and column index, because Eigen stores matrices by column
                    // unless told otherwise and a raw memory copy would transpose the rotation.
                    e(r, c) = m.m[r][c];
                }
            }
            eigenMatrices.push_back(e);
        }
    }
};

// Created once on first use, so every quaternion benchmark reads identical inputs whichever of
// them is selected to run.
const ComposerQuaternionData& ComposerQuaternions() {
    static const ComposerQuaternionData data;
    return data;
}

// The dquat constructor takes w first in glm's default configuration, matching the order used
// here, whatever the order of the members in memory.
glm::dquat ComposerGlm(const S3DQuaternion& q) {
    return glm::dquat(q.w, q.x, q.y, q.z);
}

// Adding w and x to the sum keeps the result in use without adding much arithmetic; the other
// quaternion loops do the same, so that cost is equal on both sides.
void BM_ComposerSlerp(benchmark::State& state) {
    const ComposerQuaternionData& d = ComposerQuaternions();
    for (auto _ : state) {
        double sum = 0.0;
        for (int i = 0; i < kComposerPairs; ++i) {
            const S3DQuaternion q =
                S3DSceneComposer::RotationSequencer::Slerp(d.a[i], d.b[i], d.t[i]);
            sum += q.w + q.x;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kComposerPairs);
}
BENCHMARK(BM_ComposerSlerp);

void BM_GlmSlerp(benchmark::State& state) {
    const ComposerQuaternionData& d = ComposerQuaternions();
    std::vector<glm::dquat> a;
    std::vector<glm::dquat> b;
    // Converted ahead of the loop, so the change of type is not charged to glm.
    for (int i = 0; i < kComposerPairs; ++i) {
        a.push_back(ComposerGlm(d.a[i]));
        b.push_back(ComposerGlm(d.b[i]));
    }
    for (auto _ : state) {
        double sum = 0.0;
        for (int i = 0; i < kComposerPairs; ++i) {
            // glm negates one input when the dot product is negative, taking the shorter arc, and
            // falls back to a linear mix when the inputs nearly coincide.
            const glm::dquat q = glm::slerp(a[i], b[i], d.t[i]);
            sum += q.w + q.x;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kComposerPairs);
}
BENCHMARK(BM_GlmSlerp);

void BM_ComposerBlend(benchmark::State& state) {
    const ComposerQuaternionData& d = ComposerQuaternions();
    for (auto _ : state) {
        double sum = 0.0;
        for (int i = 0; i < kComposerPairs; ++i) {
            S3DQuaternion q;
            // Blend writes its result into the first argument and takes the weight before the two
            // quaternions, whereas Slerp takes it last.
            S3DQuaternion::Blend(q, d.t[i], d.a[i], d.b[i]);
            sum += q.w + q.x;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kComposerPairs);
}
BENCHMARK(BM_ComposerBlend);

void BM_GlmNormalizedMix(benchmark::State& state) {
    const ComposerQuaternionData& d = ComposerQuaternions();
    std::vector<glm::dquat> a;
    std::vector<glm::dquat> b;
    for (int i = 0; i < kComposerPairs; ++i) {
        a.push_back(ComposerGlm(d.a[i]));
        b.push_back(ComposerGlm(d.b[i]));
    }
    for (auto _ : state) {
        double sum = 0.0;
        for (int i = 0; i < kComposerPairs; ++i) {
            const double t = d.t[i];
            // q and -q are the same rotation, so a negative dot product is handled by negating a's
            // weight. For t = 0.25 that gives -0.75 instead of 0.75, with b's weight staying at
            // 0.25.
            const double w0 = glm::dot(a[i], b[i]) < 0.0 ? t - 1.0 : 1.0 - t;
            // The mix is generally shorter than unit length. With the signs aligned its squared
            // length cannot fall below 0.5, reached at t = 0.5 with perpendicular inputs, so the
            // normalisation never divides by zero.
            const glm::dquat q = glm::normalize(a[i] * w0 + b[i] * t);
            sum += q.w + q.x;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kComposerPairs);
}
BENCHMARK(BM_GlmNormalizedMix);

void BM_ComposerSetFromMatrix(benchmark::State& state) {
    const ComposerQuaternionData& d = ComposerQuaternions();
    for (auto _ : state) {
        double sum = 0.0;
        for (int i = 0; i < kComposerPairs; ++i) {
            S3DQuaternion q;
            // Reads matrices[i], the counterpart of the eigenMatrices[i] used by the Eigen
            // benchmark below.
            q.SetFromMatrix(d.matrices[i]);
            sum += q.w + q.x;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kComposerPairs);
}
BENCHMARK(BM_ComposerSetFromMatrix);

void BM_EigenQuaternionFromMatrix(benchmark::State& state) {
    const ComposerQuaternionData& d = ComposerQuaternions();
    for (auto _ : state) {
        double sum = 0.0;
        for (int i = 0; i < kComposerPairs; ++i) {
            // Eigen's constructor does the conversion, so building q is the whole of the measured
            // work apart from the sum.
            const Eigen::Quaterniond q(d.eigenMatrices[i]);
            sum += q.w() + q.x();
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kComposerPairs);
}
BENCHMARK(BM_EigenQuaternionFromMatrix);

}  // namespace
