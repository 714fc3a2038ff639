// The 2D value structures of the graphics classes: "Point", "Size", "Rect",
// "RGBColor", "Vector2D" and "Affine". Each is a structure class: a value is
// a structured pointer onto a little-endian record in a byte buffer, and an
// array of values is a run of records in one buffer. The records are the
// engine's own layouts, read straight out of the buffer by the image, paint
// and composition classes:
//
//   Point, Size   8 bytes   x, y / w, h (int)
//   Rect         16 bytes   x, y, w, h (int; a corner and a size)
//   RGBColor      4 bytes   blue, green, red, alpha (byte): the word 0xAARRGGBB
//   Vector2D      8 bytes   x, y (float)
//   Affine       24 bytes   a11, a21, a12, a22, a13, a23 (float, column by
//                           column; a new value is the identity)
//
//   RGBColor c = new RGBColor(200, 0, 0, 255);
//   c.mul(128);                          // every channel halved
//   Affine af;                           // the identity
//   af.setRotation(Math.PI / 2);
//   Vector2D v = af.transformVector(new Vector2D(1, 0));
//
// The helpers below read and write these values for the other classes of
// the library: operands read by member name accept any object with the
// members, typed pointers are read from their bytes.
#pragma once

#include <cstdint>

#include "common/image/mgl_geometry.h"
#include "common/script/od_class.h"
#include "common/script/od_structure.h"
#include "platform/core/qgx_export.h"

namespace Ondrel {

class ODContext;
class ODObject;

// A structure class of this library: a structure class with its members
// (and for Affine its identity record) and its methods from a table.
#define OD_DECLARE_2D_VALUE_CLASS(NAME)                       \
    class QGX_EXPORT NAME : public ODStructuredPointerClass { \
        VSL_DECLARE_DYNAMIC(NAME)                             \
    public:                                                   \
        explicit NAME(ODClass* pClassOfClass);                \
        ~NAME() override;                                     \
        void DefineMembers(ODContext* pContext) override;     \
    };

OD_DECLARE_2D_VALUE_CLASS(ODPointClass)
OD_DECLARE_2D_VALUE_CLASS(ODSizeClass)
OD_DECLARE_2D_VALUE_CLASS(ODRectClass)
OD_DECLARE_2D_VALUE_CLASS(ODRGBColorClass)
OD_DECLARE_2D_VALUE_CLASS(ODVector2DClass)
OD_DECLARE_2D_VALUE_CLASS(ODAffineClass)

#undef OD_DECLARE_2D_VALUE_CLASS

// The structure constructor's first steps, shared by every structure class
// of the library: `this` must be a structured pointer of a structure class
// (otherwise the class's this text, or "構造体情報がありません", is raised);
// it is then re-pointed at a new buffer of one default record of its class
// (the old buffer loses one count). Returns the pointer and its record's
// bytes (the record size in *pnSize), or null after raising.
QGX_EXPORT ODStructuredPointer* odConstructStructure(ODContext* pContext, ODObject* pThis,
                                                     const char16_t* pwszThisText,
                                                     uint8_t** ppRecord, int64_t* pnSize);

// A member's integer or number by name: the member looked up and converted;
// 0 when it is missing or does not convert (an error the lookup raised is
// taken back when none was pending before).
QGX_EXPORT int64_t odMemberInteger(ODContext* pContext, ODObject* pObject,
                                   const char16_t* pwszName);
QGX_EXPORT double odMemberNumber(ODContext* pContext, ODObject* pObject, const char16_t* pwszName);
// True when the member holds an object (not missing, not null); the object
// then in *ppValue with one count for the caller.
QGX_EXPORT bool odMemberObject(ODContext* pContext, ODObject* pObject, const char16_t* pwszName,
                               ODObject** ppValue);

// A Vector2D operand: a typed pointer's two floats (a pointer without data
// or with fewer than 8 bytes reads as (0, 0)), any other object's members x
// and y.
QGX_EXPORT MirelGL::MGLVector2D odReadVector2D(ODContext* pContext, ODObject* pValue);
// Writes a vector the same way (a short typed pointer is not written).
QGX_EXPORT void odWriteVector2D(ODContext* pContext, ODObject* pValue,
                                const MirelGL::MGLVector2D& v);
// An Affine operand by member name (a missing member reads as 0).
QGX_EXPORT MirelGL::MGLAffine odReadAffine(ODContext* pContext, ODObject* pValue);
// Writes the six members by name, a11, a21, a12, a22, a13, a23.
QGX_EXPORT void odWriteAffine(ODContext* pContext, ODObject* pValue, const MirelGL::MGLAffine& a);
// A rectangle by the members x, y, w, h.
QGX_EXPORT MirelGL::MGLRect odReadRectMembers(ODContext* pContext, ODObject* pValue);
// A rectangle argument read from its bytes: the value dereferenced must be
// a typed pointer whose window holds 16 bytes with data; its record is
// copied into *pRect and pRect returned, else null (no rectangle).
QGX_EXPORT const MirelGL::MGLRect* odRectFromBytes(ODObject* pValue, MirelGL::MGLRect* pRect);
// The bytes of a typed-pointer value when its window holds at least nBytes
// (64-bit count) and it has data; else null.
QGX_EXPORT uint8_t* odTypedPointerBytes(ODObject* pValue, uint64_t nBytes);

}  // namespace Ondrel
