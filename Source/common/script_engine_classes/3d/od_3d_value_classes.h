// The 3D value structures of the 3D classes: "Vector3D", "Vector3D4",
// "Color3D", "Quaternion" and "Matrix3D". Each is a structure class: a value
// is a structured pointer onto a little-endian record in a byte buffer, and
// an array of values is a run of records in one buffer, read straight out of
// script memory by the engine records of the same layouts:
//
//   Vector3D    12 bytes  x, y, z (float)                  S3DFloatVector
//   Vector3D4   16 bytes  x, y, z, w (float; base Vector3D) vertex record
//   Color3D      8 bytes  rgbMul, rgbAdd (int 0xRRGGBB; a   S3DColorTransform
//                         new value is 0xFFFFFF, 0)
//   Quaternion  16 bytes  q0, q1, q2, q3 (float; q0 scalar) S3DFloatQuaternion
//   Matrix3D    36 bytes  m: 9 floats row by row (a new     S3DFloatMatrix3
//                         value is all 0, not the identity)
//
//   Quaternion q = new Quaternion(); q.setRodriguesRotaion(new Vector3D(0, 0, 1), 0.5);
//   Matrix3D m = new Matrix3D(q);
//   Vector3D v = m.mul(new Vector3D(1, 0, 0));   // turned by 0.5 rad about z
//
// Every method checks `this` (a structured pointer whose view holds the
// record with data) and its structure operands (typed pointers holding the
// operand's record size with data) before it reads a byte.
#pragma once

#include "common/script/od_class.h"
#include "common/script/od_structure.h"
#include "platform/core/qgx_export.h"

namespace Ondrel {

class ODContext;

#define OD_DECLARE_3D_VALUE_CLASS(NAME)                       \
    class QGX_EXPORT NAME : public ODStructuredPointerClass { \
        VSL_DECLARE_DYNAMIC(NAME)                             \
    public:                                                   \
        explicit NAME(ODClass* pClassOfClass);                \
        ~NAME() override;                                     \
        void DefineMembers(ODContext* pContext) override;     \
    };

OD_DECLARE_3D_VALUE_CLASS(ODVector3DClass)
OD_DECLARE_3D_VALUE_CLASS(ODColor3DClass)
OD_DECLARE_3D_VALUE_CLASS(ODQuaternionClass)
OD_DECLARE_3D_VALUE_CLASS(ODMatrix3DClass)
OD_DECLARE_3D_VALUE_CLASS(ODMatrix4DClass)

#undef OD_DECLARE_3D_VALUE_CLASS

// "Vector3D4": Vector3D with a fourth float w. Its installation makes
// "Vector3D" its base structure (the base's methods, members, size and
// alignment), then adds w and its own methods.
class QGX_EXPORT ODVector3D4Class : public ODStructuredPointerClass {
    VSL_DECLARE_DYNAMIC(ODVector3D4Class)
public:
    explicit ODVector3D4Class(ODClass* pClassOfClass);
    ~ODVector3D4Class() override;
    void Initialize(ODContext* pContext) override;
    void DefineMembers(ODContext* pContext) override;
};

}  // namespace Ondrel
