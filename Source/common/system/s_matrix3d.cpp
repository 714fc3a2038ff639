#include "common/system/s_matrix3d.h"

#include <cmath>
#include <cstring>

namespace SSystem {

namespace {

// m = m x r.
void MultiplyRight(double* m, const double* r) {
    double out[9];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            out[3 * i + j] = m[3 * i] * r[j] + m[3 * i + 1] * r[3 + j] + m[3 * i + 2] * r[6 + j];
        }
    }
    std::memcpy(m, out, sizeof(out));
}

}  // namespace

void SMatrixRotateTowardWithin(double* m, const double* d, double rMinLength) {
    const double h = std::sqrt(d[0] * d[0] + d[2] * d[2]);
    const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    if (len > rMinLength) {
        // Elevation: y' = c y - s z, z' = s y + c z.
        const double s = d[1] / len;
        const double c = h / len;
        const double r[9] = {1, 0, 0, 0, c, -s, 0, s, c};
        MultiplyRight(m, r);
    }
    if (h > rMinLength) {
        // Azimuth: x' = c x - s z, z' = s x + c z.
        const double s = d[0] / h;
        const double c = d[2] / h;
        const double r[9] = {c, 0, -s, 0, 1, 0, s, 0, c};
        MultiplyRight(m, r);
    }
}

void SMatrixRotateToward(double* m, const double* d) {
    SMatrixRotateTowardWithin(m, d, 1e-32);
}

}  // namespace SSystem
