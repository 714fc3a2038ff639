// S3DCollider: the interface every collision query goes through. A collider
// answers, in its own coordinate space, whether a sphere touches it, where a
// resting sphere touches it and where a sphere moving along a segment first
// touches it. The answer goes into an S3DCollisionContact that the caller
// prepares (s3d_collision.h).
#pragma once

#include "common/system/s_object.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

struct S3DCollisionContact;

class QGX_EXPORT S3DCollider : public SSystem::SObject {
    VSL_DECLARE_DYNAMIC(S3DCollider)
public:
    S3DCollider() = default;
    ~S3DCollider() override = default;

    // The sphere enclosing everything; false when the collider is empty.
    virtual bool GetBoundingSphere(double* pCentre, double* pRadius) = 0;
    // True when something overlaps the sphere; names the first shape found.
    virtual bool IsSphereColliding(const double* pCentre, float rRadius,
                                   S3DCollisionContact* pContact) = 0;
    // The first contact of a resting sphere.
    virtual bool FindSphereContact(const double* pCentre, float rRadius,
                                   S3DCollisionContact* pContact) = 0;
    // The nearest contact of a sphere moving from pStart towards pEnd,
    // closer than the contact's m_distance.
    virtual bool FindSweptSphereContact(const double* pStart, const double* pEnd, float rRadius,
                                        S3DCollisionContact* pContact) = 0;
};

}  // namespace MirelGL
