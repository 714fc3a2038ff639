// The auxiliary records of a model.
#include "common/scene/model/s3d_model_records.h"

namespace MirelGL {

// Copies a marker member by member, the arrays in the loops of the body. A field added to the
// class must be added here too, or copies silently get its default.
S3DModelMarker::S3DModelMarker(const S3DModelMarker& other)
    : m_kind(other.m_kind),
      m_shape(other.m_shape),
      m_colliderIndex(other.m_colliderIndex),
      m_radius(other.m_radius),
      m_refBone(other.m_refBone),
      m_element(other.m_element) {
    for (int i = 0; i < 4; ++i) {
        m_rotation[i] = other.m_rotation[i];
    }
    for (int i = 0; i < 3; ++i) {
        m_position[i] = other.m_position[i];
        m_direction[i] = other.m_direction[i];
        m_scale[i] = other.m_scale[i];
    }
}

}  // namespace MirelGL
