// The value-kind table, the key flag names and the saturating conversion.
#include "common/composer/s3d_scene_composer.h"

#include <cmath>

namespace MirelGL {

namespace {

// GetValueKind indexes this table by type code, so each row must sit at the position of its code.
// The sizes count bytes: typeVector16 takes 16 doubles of 8 bytes, hence 128.
const S3DSceneComposer::ValueKind kComposerValueKinds[S3DSceneComposer::typeCount] = {
    {S3DSceneComposer::typeMatrix, u"typeMatrix", 72, "MatrixSequencer", 2},
    {S3DSceneComposer::typePosition, u"typePosition", 24, "VectorSequencer", 3},
    {S3DSceneComposer::typeDirection, u"typeDirection", 24, "VectorSequencer", 2},
    {S3DSceneComposer::typeScale, u"typeScale", 24, "VectorSequencer", 2},
    {S3DSceneComposer::typeRotation, u"typeRotation", 72, "RotationSequencer", 2},
    {S3DSceneComposer::typeColor, u"typeColor", 24, "VectorSequencer", 2},
    {S3DSceneComposer::typeReal, u"typeReal", 8, "ScalarSequencer", 2},
    {S3DSceneComposer::typeInteger, u"typeInteger", 4, "IntegerSequencer", 1},
    {S3DSceneComposer::typeBoolean, u"typeBoolean", 1, "BooleanSequencer", 1},
    {S3DSceneComposer::typeString, u"typeString", S3DSceneComposer::kBinaryText, "CommandSequencer",
     1},
    {S3DSceneComposer::typeCommand, u"typeCommand", S3DSceneComposer::kBinaryText,
     "CommandSequencer", 0},
    // the record holds native pointers: its size is the record's own
    {S3DSceneComposer::typePose, u"typePose",
     static_cast<int32_t>(sizeof(S3DSceneComposer::PoseValue)), "PoseSequencer", 2},
    {S3DSceneComposer::typeData, u"typeData", S3DSceneComposer::kBinaryNone, nullptr, -1},
    {S3DSceneComposer::typeVector16, u"typeVector16", 128, "VectorXSequencer", 2},
    {S3DSceneComposer::typeVector4, u"typeVector4", 32, "VectorXSequencer", 2},
    {S3DSceneComposer::typeVector2, u"typeVector2", 16, "VectorXSequencer", 2},
};

// The array carries no count, so the null name must stay last.
const SSystem::NamedValue kComposerKeyFlagNames[] = {
    {u"corner", S3DSceneComposer::keyCorner},
    {nullptr, 0},
};

}  // namespace

const S3DSceneComposer::ValueKind* S3DSceneComposer::GetValueKind(int32_t nType) {
    if (nType < 0 || nType >= typeCount) {
        return nullptr;
    }
    return &kComposerValueKinds[nType];
}

const SSystem::NamedValue* S3DSceneComposer::GetKeyFlagNames() {
    return kComposerKeyFlagNames;
}

int32_t S3DSceneComposer::SaturateToInt32(double r) {
    // NaN fails both range comparisons below and would reach the cast, where the conversion is
    // undefined.
    if (std::isnan(r)) {
        return 0;
    }
    if (r >= 2147483647.0) {
        return INT32_MAX;
    }
    if (r <= -2147483648.0) {
        return INT32_MIN;
    }
    // Only values strictly inside the range arrive here, so the cast is defined: -2.7 gives -2.
    return static_cast<int32_t>(r);
}

}  // namespace MirelGL

namespace MirelGL {

float S3DSceneComposer::NarrowToFloat(double r) {
    constexpr double kFloatMax = 3.4028234663852886e38;
    // The inner limit lies halfway between the largest float and 2^128, the next step a float
    // would take. Values below it round back to the largest float; from it on they become
    // infinite. NaN fails both range tests and passes through the final cast.
    if (r > kFloatMax) {
        // values that round to the largest float stay finite
        return r < 3.4028235677973366e38 ? 3.4028234663852886e38f : INFINITY;
    }
    if (r < -kFloatMax) {
        return r > -3.4028235677973366e38 ? -3.4028234663852886e38f : -INFINITY;
    }
    return static_cast<float>(r);
}

// Neighbouring knots must differ, because every slope is divided by their distance.
void S3DSceneComposer::BuildSpline(SSystem::SArray<SplineSegment>& spline, const double* y,
                                   const double* t, uint32_t n) {
    spline.SetCount(0);
    if (n == 0 || y == nullptr || t == nullptr) {
        return;
    }
    if (n <= 2) {
        spline.SetCount(1);
        if (spline.GetLength() != 1) {
            return;
        }
        // The points (0, 10) and (4, 18) give c = 2, d = 10, t0 = 0, so segment 0 yields 14 at t =
        // 2.
        spline[0] = {0.0, 0.0, n == 2 ? (y[1] - y[0]) / (t[1] - t[0]) : 0.0, y[0], t[0]};
        return;
    }
    // Second derivatives M[0] = M[n - 1] = 0 and M[1 .. n - 2] from the
    // tridiagonal system, eliminated downwards and solved back upwards.
    SSystem::SArray<double> work;
    work.SetCount(3 * n);
    spline.SetCount(n);
    // If either array did not reach its length, the spline is left empty and evaluates to 0.
    if (work.GetLength() != 3 * n || spline.GetLength() != n) {
        spline.SetCount(0);
        return;
    }
    double* m = work.GetData();  // n second derivatives
    double* c = m + n;           // modified upper diagonal
    double* r = c + n;           // modified right-hand side
    m[0] = 0.0;
    m[n - 1] = 0.0;
    const uint32_t nRows = n - 2;
    for (uint32_t row = 0; row < nRows; ++row) {
        const uint32_t k = row + 1;
        const double hl = t[k] - t[k - 1];
        const double hr = t[k + 1] - t[k];
        const double diag = 2.0 * (hl + hr);
        // For knots 0, 1, 2 and values 0, 1, 0, diag is 4 and rhs is -12, so M[1] = -3.
        const double rhs = 6.0 * ((y[k + 1] - y[k]) / hr - (y[k] - y[k - 1]) / hl);
        const double upper = row + 1 < nRows ? hr : 0.0;
        if (row == 0) {
            c[row] = upper / diag;
            r[row] = rhs / diag;
        } else {
            // With ascending knots each c stays below one half, so the denominator remains
            // positive and no row exchange is needed.
            const double denominator = diag - hl * c[row - 1];
            c[row] = upper / denominator;
            r[row] = (rhs - hl * r[row - 1]) / denominator;
        }
    }
    for (uint32_t row = nRows; row-- > 0;) {
        double v = r[row];
        if (row + 1 < nRows) {
            // Row r solves M[r + 1], so m[row + 2] is the unknown found in the previous pass.
            v -= c[row] * m[row + 2];
        }
        m[row + 1] = v;
    }
    for (uint32_t k = 0; k + 1 < n; ++k) {
        const double h = t[k + 1] - t[k];
        // In the same example segment 0 becomes a = -0.5, b = 0, c = 1.5, d = 0, which reaches 1
        // at t = 1.
        spline[k] = {(m[k + 1] - m[k]) / (6.0 * h), m[k] / 2.0,
                     (y[k + 1] - y[k]) / h - (2.0 * m[k] + m[k + 1]) * h / 6.0, y[k], t[k]};
    }
    spline[n - 1] = {0.0, 0.0, 0.0, y[n - 1], t[n - 1]};
}

double S3DSceneComposer::EvaluateSpline(const SSystem::SArray<SplineSegment>& spline, int64_t j,
                                        double t) {
    const uint32_t n = spline.GetLength();
    if (n == 0) {
        return 0.0;
    }
    // A negative j also gives the last segment's d, not the first value. Comparing in 64 bits
    // keeps a large j from wrapping into a valid index.
    if (j < 0 || j >= static_cast<int64_t>(n)) {
        return spline[n - 1].d;
    }
    const SplineSegment& s = spline[static_cast<uint32_t>(j)];
    // The caller picks the segment; t is not checked against its knots, so a t outside them
    // extends the cubic.
    const double v = t - s.t0;
    return ((s.a * v + s.b) * v + s.c) * v + s.d;
}

}  // namespace MirelGL
