// The motion of a model's frame in the world, as the bone physics step sees
// it: the current and previous model-to-world transforms, an acceleration
// of the frame and the velocity of the medium the bone tips relax toward.
#pragma once

#include "common/scene/s3d_math.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

struct QGX_EXPORT S3DModelMotion {
    S3DMatrix matrix;
    S3DVector position;
    S3DMatrix prevMatrix;
    S3DVector prevPosition;
    S3DVector acceleration;    // per second squared
    S3DVector mediumVelocity;  // per second
};

}  // namespace MirelGL
