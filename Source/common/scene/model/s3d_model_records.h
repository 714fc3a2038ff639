// The parameter and auxiliary records that a model buffer owns: the bone
// physics material (one per bone and per palette entry), the cloth
// parameters, the palette entry, markers and cloth entries. They are
// declared here with their fields and defaults; their readers, writers and
// the marker colliders come with the model files and the physics.
#pragma once

#include <cstdint>

#include "common/system/s_string.h"
#include "common/system/s_xml_document.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

// Spring and collision parameters of a simulated bone. Files carry it as 88
// bytes in this order (ten little-endian doubles, then the two words),
// written field by field.
struct QGX_EXPORT S3DBonePhysicsMaterial {
    static constexpr uint32_t kFileSize = 88;

    double m_attenuation = 0.995;
    double m_shrinkable = 0.9;
    double m_elasticity = 0.9;
    double m_minStretch = 0.95;
    double m_maxStretch = 1.05;
    double m_hardness = 0.1;
    double m_effect = 0.5;
    double m_limitedAngle = 120.0;
    double m_collisionRadius = 0.0;
    double m_frictionalResistance = 0.001;
    uint32_t m_exFlags1 = 0;
    uint32_t m_exFlags2 = 0;

    // The ten reals and the two hexadecimal flag words of an XML element;
    // an attribute that is missing or does not parse keeps the value.
    void Read(SSystem::SXMLDocument* pElement);
    void Write(SSystem::SXMLDocument* pElement) const;
};
static_assert(sizeof(S3DBonePhysicsMaterial) == S3DBonePhysicsMaterial::kFileSize,
              "the bone physics material is 88 bytes");

// The parameters a cloth entry names (ten floats; friction comes before the
// radius here).
struct QGX_EXPORT S3DClothPhysicsParameter {
    float m_attenuation = 0.9f;
    float m_shrinkable = 0.1f;
    float m_elasticity = 0.3f;
    float m_minStretch = 0.5f;
    float m_maxStretch = 1.2f;
    float m_hardness = 0.5f;
    float m_effect = 0.5f;
    float m_frictionalResistance = 0.9f;
    float m_collisionRadius = 0.001f;
    float m_framePerSec = 60.0f;

    // The ten values as real attributes of the element, in the record's
    // order; a missing or malformed attribute keeps the current value.
    int Read(SSystem::SXMLDocument* pElement);
    int Write(SSystem::SXMLDocument* pElement) const;
};
static_assert(sizeof(S3DClothPhysicsParameter) == 40, "ten floats");

// An entry of a model's physics-material palette: a name and a material.
struct QGX_EXPORT S3DPhysMaterialEntry {
    SSystem::SString m_name;
    S3DBonePhysicsMaterial m_material;
};

// A named shape (sphere or box) attached to a bone. It keeps the element
// it was read from, so attributes it does not know survive a round trip.
class QGX_EXPORT S3DModelMarker {
public:
    enum : int32_t {
        kindPosition = 0,
        kindBoneCollider = 1,
        kindCollision = 2,
        kindCollider = 3,
        kindEffector = 4,
    };
    enum : int32_t {
        shapeSphere = 0,
        shapeCube = 1,
    };

    S3DModelMarker() = default;
    S3DModelMarker(const S3DModelMarker& other);
    S3DModelMarker& operator=(const S3DModelMarker&) = delete;
    ~S3DModelMarker() = default;

    // Keeps a deep copy of the element and takes the fields its tag and
    // attributes give; what is missing or malformed keeps its value. 0.
    int Read(const SSystem::SXMLDocument& element);
    // Writes the fields back into the kept element; other attributes and
    // children stay.
    void Write();

    int32_t m_kind = kindPosition;
    int32_t m_shape = shapeSphere;
    int32_t m_colliderIndex = -1;
    float m_rotation[4] = {1.0f, 0.0f, 0.0f, 0.0f};  // w, x, y, z
    float m_position[3] = {0.0f, 0.0f, 0.0f};
    float m_direction[3] = {0.0f, 0.0f, 1.0f};
    float m_scale[3] = {1.0f, 1.0f, 1.0f};
    float m_radius = 1.0f;
    SSystem::SString m_refBone;
    SSystem::SXMLDocument m_element;
};

// The parameters with which a cloth would be generated from bones.
class QGX_EXPORT S3DModelClothEntry {
public:
    S3DModelClothEntry() = default;
    S3DModelClothEntry(const S3DModelClothEntry&) = default;
    S3DModelClothEntry& operator=(const S3DModelClothEntry&) = default;
    ~S3DModelClothEntry() = default;

    // "control_type", the "material" child and the "bone_gen_param" child.
    // 0.
    int Read(SSystem::SXMLDocument* pElement);
    int Write(SSystem::SXMLDocument* pElement) const;

    int32_t m_controlType = 0;  // 0 "bone"
    S3DClothPhysicsParameter m_cloth;
    SSystem::SString m_bonePhysMaterial;
    int32_t m_weftPerThread = 2;
    int32_t m_meshMaxDiv = 2;
    float m_weftReach = 10.0f;
    float m_meshUnit = 5.0f;
};

}  // namespace MirelGL
