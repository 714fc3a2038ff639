// Turning a 3x3 double rotation (nine doubles, row by row) toward a
// direction: the rotation is multiplied from the right by the elevation turn
// (the direction's y against its horizontal length) and then by the azimuth
// turn in the x-z plane, so that a rotation that started as the identity
// maps the direction onto its view axis (+z).
#pragma once

#include "platform/core/qgx_export.h"

namespace SSystem {

// Steps whose length (the full length for the elevation, the horizontal
// length for the azimuth) is not above 1e-32 are skipped.
QGX_EXPORT void SMatrixRotateToward(double* pMatrix, const double* pDirection);

// The same with another threshold for the skipped steps.
QGX_EXPORT void SMatrixRotateTowardWithin(double* pMatrix, const double* pDirection,
                                          double rMinLength);

}  // namespace SSystem
