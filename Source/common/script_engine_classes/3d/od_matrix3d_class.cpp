// The Matrix3D structure: nine floats row by row, with the operations of
// S3DFloatMatrix3 on the same record.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "common/base/vsl_object.h"
#include "common/graphics/s3d/s3d_geometry.h"
#include "common/scene/s3d_math.h"
#include "common/script/od_context.h"
#include "common/script/od_object.h"
#include "common/script_classes/od_class_binding.h"
#include "common/script_engine_classes/3d/od_3d_structure_support.h"
#include "common/script_engine_classes/3d/od_3d_value_classes.h"
#include "common/script_engine_classes/graphics/od_2d_value_classes.h"

// Gives scripts a Matrix3D value: nine floats stored in a structure record, with constructors,
// arithmetic and rotations that work directly on that record. A script call arrives through the
// method table near the end, which pairs a name and signature with one of the functions below.
// Such a function first resolves `this` to its record, then its operands, and raises an error
// before writing if a required operand is unusable; the constructor from three vectors differs, as
// it fills the record column by column. Arithmetic is usually done on by-value copies that are
// written back at the end, so operands may share memory with `this`. Methods that change the
// matrix mostly return `this` for chaining, while results of another kind come back as new values.
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODMatrix3DClass, "Ondrel::ODMatrix3DClass",
                      Ondrel::ODStructuredPointerClass)

namespace Ondrel {

namespace {

// Nine 4-byte floats. This is the least size asked of `this` and of Matrix3D operands, because
// whole records are read and written at this length.
constexpr uint64_t kMatrix3DSize = 36;
constexpr uint64_t kMatrix3DVectorSize = 12;
constexpr uint64_t kMatrix3DQuaternionSize = 16;
// The stride transformVectors uses for its length check. It is wider than the 12 bytes of a
// Vector3D: ten elements need 160 bytes in each buffer, not 120.
constexpr uint64_t kMatrix3DVertexSize = 16;
constexpr const char16_t* kMatrix3DThisText =
    u"Matrix3D 構築関数の this が Structure ではありません";
// Shared by the constructors that take vectors or a quaternion. The methods raise their own texts,
// which name the method that failed.
constexpr const char16_t* kMatrix3DArgumentText = u"Matrix3D 構造体情報の引数が不正です";

// Callers treat null as the end of the call: they return at once and raise nothing themselves, so
// operands are not looked at when `this` is unusable.
uint8_t* Matrix3DThis(ODContext* pContext, ODObject* pThis) {
    return od3DCheckThis(pContext, pThis, u"Matrix3D", kMatrix3DSize);
}

// Returns a copy, not a view of the script's memory. The in-place operations rely on this: writing
// the record afterwards cannot change a matrix that was already loaded.
S3DFloatMatrix3 Matrix3DLoad(const uint8_t* p) {
    return od3DRead<S3DFloatMatrix3>(p);
}

S3DFloatVector Matrix3DVector(const uint8_t* p) {
    return od3DRead<S3DFloatVector>(p);
}

// The constructors from operands check `this` and its class before the
// operand (steps 1 and 2), and re-point it only once the operand is usable.
bool Matrix3DConstructorThis(ODContext* pContext, ODObject* pThis) {
    // `this` may be null or a reference to another object, so it is dereferenced before the cast;
    // a null at either step ends in the same error as a wrong type.
    ODObject* pTarget = pThis != nullptr ? pThis->Dereference() : nullptr;
    auto* pPointer = pTarget != nullptr ? vslDynamicCast<ODStructuredPointer>(pTarget) : nullptr;
    if (pPointer == nullptr) {
        odThrowThisText(pContext, kMatrix3DThisText);
        return false;
    }
    // The object has the right kind but no structure attached, which is reported with a different
    // text from a wrong `this`.
    if (pPointer->GetStructure() == nullptr) {
        pContext->ThrowError(ODStructuredPointerClass::kNoStructure);
        return false;
    }
    return true;
}

// Gives a constructor the record to fill, or null when there is none to write to. It is the step
// that re-points `this`, so constructors that must leave `this` alone on a bad operand call it
// last.
uint8_t* Matrix3DNewRecord(ODContext* pContext, ODObject* pThis) {
    uint8_t* pRecord = nullptr;
    int64_t nSize = 0;
    // The size is compared as well as the pointer, since the constructors store floats 0 to 8
    // without further checks and a shorter record would be overrun.
    if (odConstructStructure(pContext, pThis, kMatrix3DThisText, &pRecord, &nSize) == nullptr ||
        nSize < static_cast<int64_t>(kMatrix3DSize)) {
        return nullptr;
    }
    return pRecord;
}

// Fills the floats in argument order, row by row. Missing arguments count as 0.0, so a call
// without arguments gives the zero matrix, not the identity.
ODObject* Matrix3DConstruct(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                            int32_t nArgCount) {
    if (uint8_t* p = Matrix3DNewRecord(pContext, pThis)) {
        for (int32_t i = 0; i < 9; ++i) {
            od3DStore(p, i, static_cast<float>(odArgNumber(ppArgs, nArgCount, i, 0.0)));
        }
    }
    return nullptr;
}

// Puts each vector in a column although storage runs by rows. With v0 = (1, 2, 3) the loop at i =
// 0 stores 1, 2 and 3 in floats 0, 3 and 6. Here the record is taken before the operands are
// checked, unlike in the two constructors that follow.
ODObject* Matrix3DConstructColumns(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                   int32_t nArgCount) {
    uint8_t* p = Matrix3DNewRecord(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    for (int32_t i = 0; i < 3; ++i) {
        const uint8_t* v = od3DOperand(ppArgs, nArgCount, i, kMatrix3DVectorSize);
        if (v == nullptr) {
            // The columns filled so far stay; the rest are 0.
            pContext->ThrowError(kMatrix3DArgumentText);
            return nullptr;
        }
        // The whole vector is copied before the three stores, so a store cannot alter a component
        // that is still to be read.
        const S3DFloatVector column = Matrix3DVector(v);
        od3DStore(p, i, column.x);
        od3DStore(p, 3 + i, column.y);
        od3DStore(p, 6 + i, column.z);
    }
    return nullptr;
}

ODObject* Matrix3DConstructDiagonal(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                    int32_t nArgCount) {
    if (!Matrix3DConstructorThis(pContext, pThis)) {
        return nullptr;
    }
    const uint8_t* v = od3DOperand(ppArgs, nArgCount, 0, kMatrix3DVectorSize);
    if (v == nullptr) {
        pContext->ThrowError(kMatrix3DArgumentText);
        return nullptr;
    }
    // Copied out before the record is created, so the operand's memory is no longer needed once
    // `this` is re-pointed. A diagonal of (2, 3, 4) gives the floats 2, 0, 0, 0, 3, 0, 0, 0, 4.
    const S3DFloatVector diagonal = Matrix3DVector(v);
    if (uint8_t* p = Matrix3DNewRecord(pContext, pThis)) {
        const S3DFloatMatrix3 m{
            {{diagonal.x, 0.0f, 0.0f}, {0.0f, diagonal.y, 0.0f}, {0.0f, 0.0f, diagonal.z}}};
        od3DWrite(p, m);
    }
    return nullptr;
}

// Lets the quaternion build a larger engine matrix and keeps only its upper left 3 x 3 part. The
// conversion is finished before `this` is re-pointed, in the same order as the diagonal
// constructor.
ODObject* Matrix3DConstructQuaternion(ODContext* pContext, void*, ODObject* pThis,
                                      ODObject** ppArgs, int32_t nArgCount) {
    if (!Matrix3DConstructorThis(pContext, pThis)) {
        return nullptr;
    }
    const uint8_t* q = od3DOperand(ppArgs, nArgCount, 0, kMatrix3DQuaternionSize);
    if (q == nullptr) {
        pContext->ThrowError(kMatrix3DArgumentText);
        return nullptr;
    }
    S3DFloatMatrix rotation;
    // Cleared first so that no element is left indeterminate, whatever part of the matrix
    // GetMatrix fills.
    std::memset(&rotation, 0, sizeof(rotation));
    od3DRead<MirelGL::S3DFloatQuaternion>(q).GetMatrix(rotation);
    if (uint8_t* p = Matrix3DNewRecord(pContext, pThis)) {
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                // Row and column become one index into the nine floats: r = 1, c = 2 is float 5.
                od3DStore(p, 3 * r + c, rotation.m[r][c]);
            }
        }
    }
    return nullptr;
}

ODObject* Matrix3DEquals(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                         int32_t nArgCount) {
    const uint8_t* p = Matrix3DThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    const uint8_t* q = od3DOperand(ppArgs, nArgCount, 0, kMatrix3DSize);
    // An unusable operand compares as false and raises no error here, unlike in copy, add or mul.
    // The null test has to come first because it keeps the load from reading through a null
    // pointer.
    return odNewBoolean(pContext, q != nullptr && Matrix3DLoad(p).Equals(Matrix3DLoad(q)));
}

ODObject* Matrix3DClone(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    const uint8_t* p = Matrix3DThis(pContext, pThis);
    return p != nullptr ? od3DNewValue(pContext, u"Matrix3D", p, kMatrix3DSize) : nullptr;
}

ODObject* Matrix3DCopy(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                       int32_t nArgCount) {
    uint8_t* p = Matrix3DThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    const uint8_t* q = od3DOperand(ppArgs, nArgCount, 0, kMatrix3DSize);
    if (q == nullptr) {
        pContext->ThrowError(u"Matrix3D.copy 関数の引数が不正です");
        return nullptr;
    }
    // The operand can be this very record or overlap it, which memmove allows and memcpy does not.
    std::memmove(p, q, kMatrix3DSize);
    return od3DReturnThis(pThis);
}

// One body for add (Sign 1) and sub (Sign -1); the sign also selects the error text, so the two
// names must stay paired with these values in the method table.
template <int Sign>
ODObject* Matrix3DAddSub(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                         int32_t nArgCount) {
    uint8_t* p = Matrix3DThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    const uint8_t* q = od3DOperand(ppArgs, nArgCount, 0, kMatrix3DSize);
    if (q == nullptr) {
        pContext->ThrowError(Sign > 0 ? u"Matrix3D.add 関数の引数が不正です"
                                      : u"Matrix3D.sub 関数の引数が不正です");
        return nullptr;
    }
    // Both matrices are copied before anything is written, so m.add(m) doubles every element
    // instead of mixing old and new values.
    const S3DFloatMatrix3 other = Matrix3DLoad(q);
    S3DFloatMatrix3 m = Matrix3DLoad(p);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            m.m[r][c] = Sign > 0 ? m.m[r][c] + other.m[r][c] : m.m[r][c] - other.m[r][c];
        }
    }
    od3DWrite(p, m);
    return od3DReturnThis(pThis);
}

ODObject* Matrix3DMulMatrix(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                            int32_t nArgCount) {
    uint8_t* p = Matrix3DThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    const uint8_t* q = od3DOperand(ppArgs, nArgCount, 0, kMatrix3DSize);
    if (q == nullptr) {
        pContext->ThrowError(u"Matrix3D.mul 関数の引数が不正です");
        return nullptr;
    }
    // The operand is copied first, so an operand that is this record gives
    // this x this.
    const S3DFloatMatrix3 other = Matrix3DLoad(q);
    S3DFloatMatrix3 m = Matrix3DLoad(p);
    // The record's own matrix is the first factor and the argument the second; swapping them would
    // change the result, since matrix products do not commute.
    m.Multiplied(m, other);
    od3DWrite(p, m);
    return od3DReturnThis(pThis);
}

// The second overload of mul. It leaves the record as it is and returns the transformed vector as
// a new Vector3D, so a chained call continues on the vector and not on the matrix.
ODObject* Matrix3DMulVector(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                            int32_t nArgCount) {
    const uint8_t* p = Matrix3DThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    const uint8_t* v = od3DOperand(ppArgs, nArgCount, 0, kMatrix3DVectorSize);
    if (v == nullptr) {
        pContext->ThrowError(u"Matrix3D.mul 関数の引数が不正です");
        return nullptr;
    }
    const S3DFloatVector r = Matrix3DLoad(p).Transform(Matrix3DVector(v));
    return od3DNewValue(pContext, u"Vector3D", &r, sizeof(r));
}

ODObject* Matrix3DDiv(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                      int32_t nArgCount) {
    uint8_t* p = Matrix3DThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    // The divisor is narrowed to float once, before the loop, so all nine elements are divided by
    // the same rounded value.
    const auto s = static_cast<float>(odArgNumber(ppArgs, nArgCount, 0, 0.0));
    for (int i = 0; i < 9; ++i) {
        od3DStore(p, i, od3DLoad(p, i) / s);
    }
    return od3DReturnThis(pThis);
}

ODObject* Matrix3DTranspose(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    uint8_t* p = Matrix3DThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    const S3DFloatMatrix3 m = Matrix3DLoad(p);
    // A separate target is needed: transposing in place this way would overwrite float 1 with
    // float 3 before float 1 had been moved, and both would end up equal.
    S3DFloatMatrix3 t;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            t.m[r][c] = m.m[c][r];
        }
    }
    od3DWrite(p, t);
    return od3DReturnThis(pThis);
}

// The inverse is computed into its own matrix from a copy of the record and then replaces the
// record, so the original values are gone unless the script cloned them first.
ODObject* Matrix3DInverse(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    uint8_t* p = Matrix3DThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    S3DFloatMatrix3 inverse;
    Matrix3DLoad(p).GetInverse(inverse);
    od3DWrite(p, inverse);
    return od3DReturnThis(pThis);
}

ODObject* Matrix3DDeterminant(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    const uint8_t* p = Matrix3DThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    // Binding the reference to a member of the returned temporary keeps the whole temporary alive
    // to the end of the function. That holds only while Matrix3DLoad returns by value.
    const auto& m = Matrix3DLoad(p).m;
    // Expansion along the first row, with the minus sign of the middle term folded into the order
    // of its products. For a diagonal of 2, 3, 4 only the m[0][0] term remains: (3 * 4 - 0) * 2 =
    // 24.
    const float fDet = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) * m[0][1] +
                       (m[1][1] * m[2][2] - m[2][1] * m[1][2]) * m[0][0] +
                       (m[2][1] * m[1][0] - m[1][1] * m[2][0]) * m[0][2];
    return odNewNumber(pContext, fDet);
}

ODObject* Matrix3DMagnifyByVector(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                  int32_t nArgCount) {
    uint8_t* p = Matrix3DThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    const uint8_t* v = od3DOperand(ppArgs, nArgCount, 0, kMatrix3DVectorSize);
    if (v == nullptr) {
        pContext->ThrowError(u"Matrix3D.magnifyByVector 関数の引数が不正です");
        return nullptr;
    }
    const S3DFloatVector s = Matrix3DVector(v);
    S3DFloatMatrix3 m = Matrix3DLoad(p);
    // Scales columns, not rows, which equals multiplying on the right by a diagonal matrix of s.
    // With s = (2, 3, 4) a row (1, 1, 1) becomes (2, 3, 4). The row must be taken by reference, or
    // the products would be lost.
    for (auto& row : m.m) {
        row[0] *= s.x;
        row[1] *= s.y;
        row[2] *= s.z;
    }
    od3DWrite(p, m);
    return od3DReturnThis(pThis);
}

ODObject* Matrix3DMagnifyOnVectorOf(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                    int32_t nArgCount) {
    uint8_t* p = Matrix3DThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    const uint8_t* v = od3DOperand(ppArgs, nArgCount, 0, kMatrix3DVectorSize);
    if (v == nullptr) {
        pContext->ThrowError(u"Matrix3D.magnifyOnVectorOf 関数の引数が不正です");
        return nullptr;
    }
    S3DFloatMatrix3 m = Matrix3DLoad(p);
    // The argument order differs between the two sides: the script passes the vector first and the
    // factor second, the engine call takes the factor first. A missing factor is read as 0.
    m.SetMagnificationOnVector(static_cast<float>(odArgNumber(ppArgs, nArgCount, 1, 0.0)),
                               Matrix3DVector(v));
    od3DWrite(p, m);
    return od3DReturnThis(pThis);
}

// rotateOnX (0), rotateOnY (1) and rotateOnZ (2).
template <int Axis>
ODObject* Matrix3DRotateOn(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                           int32_t nArgCount) {
    uint8_t* p = Matrix3DThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    // The arguments are a sine and a cosine, not an angle: a quarter turn is passed as 1, 0.
    // Leaving out the cosine means 0, not 1, so a call without arguments is not a turn by zero.
    const double s = odArgNumber(ppArgs, nArgCount, 0, 0.0);
    const double c = odArgNumber(ppArgs, nArgCount, 1, 0.0);
    S3DFloatMatrix3 m = Matrix3DLoad(p);
    if (Axis == 0) {
        m.RotateOnX(s, c);
    } else if (Axis == 1) {
        m.RotateOnY(s, c);
    } else {
        m.RotateOnZ(s, c);
    }
    od3DWrite(p, m);
    return od3DReturnThis(pThis);
}

ODObject* Matrix3DRotateOnVectorOf(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                   int32_t nArgCount) {
    uint8_t* p = Matrix3DThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    const uint8_t* v = od3DOperand(ppArgs, nArgCount, 0, kMatrix3DVectorSize);
    if (v == nullptr) {
        pContext->ThrowError(u"Matrix3D.rotateOnVectorOf 関数の引数が不正です");
        return nullptr;
    }
    // Starts from a fresh matrix and never loads the record, so the rotation replaces what was
    // there. This differs from rotateOnX, rotateOnY and rotateOnZ, which start from the current
    // matrix.
    S3DFloatMatrix3 m;
    m.SetRotationOnVector(static_cast<float>(odArgNumber(ppArgs, nArgCount, 1, 0.0)),
                          static_cast<float>(odArgNumber(ppArgs, nArgCount, 2, 0.0)),
                          Matrix3DVector(v));
    od3DWrite(p, m);
    return od3DReturnThis(pThis);
}

// Builds the rotation from two vectors into a fresh matrix; as in rotateOnVectorOf, the previous
// content of the record does not take part.
ODObject* Matrix3DVectorRotationOf(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                   int32_t nArgCount) {
    uint8_t* p = Matrix3DThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    const uint8_t* v0 = od3DOperand(ppArgs, nArgCount, 0, kMatrix3DVectorSize);
    const uint8_t* v1 = od3DOperand(ppArgs, nArgCount, 1, kMatrix3DVectorSize);
    // Both operands are resolved before this single test, so one bad vector leaves the record
    // untouched.
    if (v0 == nullptr || v1 == nullptr) {
        pContext->ThrowError(u"Matrix3D.vectorRotationOf 関数の引数が不正です");
        return nullptr;
    }
    S3DFloatMatrix3 m;
    m.SetVectorRotation(Matrix3DVector(v0), Matrix3DVector(v1));
    od3DWrite(p, m);
    return od3DReturnThis(pThis);
}

// rotateByAngleOn (turns v onto z) and rotateForAngle (turns z onto v).
template <bool ForAngle>
ODObject* Matrix3DRotateAngle(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                              int32_t nArgCount) {
    uint8_t* p = Matrix3DThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    const uint8_t* v = od3DOperand(ppArgs, nArgCount, 0, kMatrix3DVectorSize);
    if (v == nullptr) {
        pContext->ThrowError(ForAngle ? u"Matrix3D.rotateForAngle 関数の引数が不正です"
                                      : u"Matrix3D.rotateByAngleOn 関数の引数が不正です");
        return nullptr;
    }
    // The current matrix is loaded because both calls start from it, unlike vectorRotationOf,
    // which discards it.
    S3DFloatMatrix3 m = Matrix3DLoad(p);
    if (ForAngle) {
        m.RotateForAngle(Matrix3DVector(v));
    } else {
        m.RotateByAngleOn(Matrix3DVector(v));
    }
    od3DWrite(p, m);
    return od3DReturnThis(pThis);
}

// Produces two results: the camera matrix, which overwrites this record, and a vector that
// SetCameraAngle fills in and that is returned as a new Vector3D. It therefore cannot be chained
// like the other setters.
ODObject* Matrix3DCameraAngleOf(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                int32_t nArgCount) {
    uint8_t* p = Matrix3DThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    const uint8_t* pTarget = od3DOperand(ppArgs, nArgCount, 0, kMatrix3DVectorSize);
    const uint8_t* pView = od3DOperand(ppArgs, nArgCount, 1, kMatrix3DVectorSize);
    const uint8_t* pTop = od3DOperand(ppArgs, nArgCount, 2, kMatrix3DVectorSize);
    if (pTarget == nullptr || pView == nullptr || pTop == nullptr) {
        pContext->ThrowError(u"Matrix3D.cameraAngleOf 関数の引数が不正です");
        return nullptr;
    }
    S3DFloatMatrix3 m;
    S3DFloatVector out;
    // The output vector comes first, followed by target, view and top in the order the script
    // gives them.
    m.SetCameraAngle(out, Matrix3DVector(pTarget), Matrix3DVector(pView), Matrix3DVector(pTop));
    od3DWrite(p, m);
    return od3DNewValue(pContext, u"Vector3D", &out, sizeof(out));
}

ODObject* Matrix3DTransformVectors(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                   int32_t nArgCount) {
    const uint8_t* p = Matrix3DThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    // The byte count in 64 bits from the unsigned count: no product wraps
    // past the length check.
    const auto nCount = static_cast<uint32_t>(odArgInteger(ppArgs, nArgCount, 2, 0));
    // A negative count is caught through its size: -1 becomes 4294967295 and asks for 68719476720
    // bytes, which the operands would have to provide. In 32 bits the product would wrap to a
    // small number.
    const uint64_t nBytes = kMatrix3DVertexSize * uint64_t{nCount};
    uint8_t* pDst = od3DOperand(ppArgs, nArgCount, 0, nBytes);
    const uint8_t* pSrc = od3DOperand(ppArgs, nArgCount, 1, nBytes);
    // Both buffers are checked for the full length before the first element is transformed, so a
    // failed call leaves the destination unchanged.
    if (pDst == nullptr || pSrc == nullptr) {
        pContext->ThrowError(u"Matrix3D.transformVectors 関数の引数が不正です");
        return nullptr;
    }
    S3DFloatVector offset;
    // The offset is the one optional operand: null raises no error and leaves the
    // default-constructed vector in use.
    if (const uint8_t* pOffset = od3DOperand(ppArgs, nArgCount, 3, kMatrix3DVectorSize)) {
        offset = Matrix3DVector(pOffset);
    }
    // The matrix is passed on as a copy, so a destination that overlaps this record cannot change
    // the matrix while elements are being transformed.
    Matrix3DLoad(p).TransformVertices(pDst, pSrc, nCount, offset);
    return nullptr;
}

// Shows the whole record to scripts as one float array m of nine elements at offset 0, in the row
// order used above: row 1, column 2 is m[5]. Count and offset must agree with kMatrix3DSize.
constexpr ODStructureMemberEntry kMatrix3DMembers[] = {{u"m", u"float", 0, 9}};

// Entries that share a name are overloads told apart by their parameter lists, as with the
// constructors and mul. The functions read arguments by position, so the order and defaults in
// these texts must match the indexes and fallbacks in the code. The const flag is on methods that
// only read the record; a null return type marks entries that return nothing.
constexpr ODNativeMethodEntry kMatrix3DMethods[] = {
    {u"<init>", nullptr,
     u"double m11 = 0.0, double m12 = 0.0, double m13 = 0.0, double m21 = 0.0, "
     u"double m22 = 0.0, double m23 = 0.0, double m31 = 0.0, double m32 = 0.0, "
     u"double m33 = 0.0",
     &Matrix3DConstruct, kODMethodPlain},
    {u"<init>", nullptr, u"Vector3D v0, Vector3D v1, Vector3D v2", &Matrix3DConstructColumns,
     kODMethodPlain},
    {u"<init>", nullptr, u"Vector3D v0", &Matrix3DConstructDiagonal, kODMethodPlain},
    {u"<init>", nullptr, u"Quaternion q", &Matrix3DConstructQuaternion, kODMethodPlain},
    {u"equals", u"boolean", u"Matrix3D m", &Matrix3DEquals, kODMethodConst},
    {u"clone", u"Matrix3D", u"", &Matrix3DClone, kODMethodConst},
    {u"copy", u"Matrix3D", u"Matrix3D m", &Matrix3DCopy, kODMethodPlain},
    {u"add", u"Matrix3D", u"Matrix3D m", &Matrix3DAddSub<1>, kODMethodPlain},
    {u"sub", u"Matrix3D", u"Matrix3D m", &Matrix3DAddSub<-1>, kODMethodPlain},
    {u"mul", u"Matrix3D", u"Matrix3D m", &Matrix3DMulMatrix, kODMethodPlain},
    {u"mul", u"Vector3D", u"Vector3D v", &Matrix3DMulVector, kODMethodConst},
    {u"div", u"Matrix3D", u"double s", &Matrix3DDiv, kODMethodPlain},
    {u"transpose", u"Matrix3D", u"", &Matrix3DTranspose, kODMethodPlain},
    {u"inverse", u"Matrix3D", u"", &Matrix3DInverse, kODMethodPlain},
    {u"determinant", u"double", u"", &Matrix3DDeterminant, kODMethodConst},
    {u"magnifyByVector", u"Matrix3D", u"Vector3D v", &Matrix3DMagnifyByVector, kODMethodPlain},
    {u"magnifyOnVectorOf", u"Matrix3D", u"Vector3D v, double s", &Matrix3DMagnifyOnVectorOf,
     kODMethodPlain},
    {u"rotateOnX", u"Matrix3D", u"double sin, double cos", &Matrix3DRotateOn<0>, kODMethodPlain},
    {u"rotateOnY", u"Matrix3D", u"double sin, double cos", &Matrix3DRotateOn<1>, kODMethodPlain},
    {u"rotateOnZ", u"Matrix3D", u"double sin, double cos", &Matrix3DRotateOn<2>, kODMethodPlain},
    {u"rotateOnVectorOf", u"Matrix3D", u"Vector3D v, double sin, double cos",
     &Matrix3DRotateOnVectorOf, kODMethodPlain},
    {u"vectorRotationOf", u"Matrix3D", u"Vector3D v0, Vector3D v1", &Matrix3DVectorRotationOf,
     kODMethodPlain},
    {u"rotateByAngleOn", u"Matrix3D", u"Vector3D v", &Matrix3DRotateAngle<false>, kODMethodPlain},
    {u"rotateForAngle", u"Matrix3D", u"Vector3D v", &Matrix3DRotateAngle<true>, kODMethodPlain},
    {u"cameraAngleOf", u"Vector3D", u"Vector3D vTarget, Vector3D vView, Vector3D vTop",
     &Matrix3DCameraAngleOf, kODMethodPlain},
    {u"transformVectors", nullptr,
     u"Vector3D vDst, Vector3D vSrc, int count, Vector3D vOffset = null", &Matrix3DTransformVectors,
     kODMethodPlain},
};

}  // namespace

// The name given to the base is the same text that Matrix3DThis and Matrix3DClone use for this
// class, so a rename has to cover all of them.
ODMatrix3DClass::ODMatrix3DClass(ODClass* pClassOfClass)
    : ODStructuredPointerClass(pClassOfClass, u"Matrix3D") {}
ODMatrix3DClass::~ODMatrix3DClass() = default;
// Adds the base structure's members first, then hands both tables to od3DDeclare; a function that
// is missing from the method table is not declared to scripts here.
void ODMatrix3DClass::DefineMembers(ODContext* pContext) {
    ODStructuredPointerClass::DefineMembers(pContext);
    od3DDeclare(this, pContext, kMatrix3DMembers, kMatrix3DMethods);
}

}  // namespace Ondrel
