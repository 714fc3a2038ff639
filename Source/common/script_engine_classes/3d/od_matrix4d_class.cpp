// The Matrix4D structure: sixteen floats row by row, with the operations of
// S3DFloatMatrix4 on the same record.
#include <cstdint>
#include <cstring>

#include "common/base/vsl_object.h"
#include "common/graphics/s3d/s3d_geometry.h"
#include "common/script/od_context.h"
#include "common/script/od_object.h"
#include "common/script_classes/od_class_binding.h"
#include "common/script_engine_classes/3d/od_3d_structure_support.h"
#include "common/script_engine_classes/3d/od_3d_value_classes.h"
#include "common/script_engine_classes/graphics/od_2d_value_classes.h"

// Gives scripts a 4x4 float matrix whose value is a plain 64-byte record, with constructors,
// comparison, part access and arithmetic as native functions bound through one method table. A
// method checks `this` first, then loads the record into an S3DFloatMatrix4 or works on its floats
// directly. Methods that change the matrix write the result back to the same record and return
// `this`, so a script can chain calls. The constructors write into a fresh record from
// Matrix4DNewRecord instead. Translation sits in the last column, floats 3, 7 and 11, and vectors
// are multiplied as columns on the right.
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODMatrix4DClass, "Ondrel::ODMatrix4DClass",
                      Ondrel::ODStructuredPointerClass)

namespace Ondrel {

namespace {

// Byte sizes that operands are checked against: sixteen floats for a Matrix4D, nine for a
// Matrix3D, three for a Vector3D and four for a Vector3D4. They have to stay in step with the
// engine types that are copied to and from the records.
constexpr uint64_t kMatrix4DSize = 64;
constexpr uint64_t kMatrix4DMatrix3Size = 36;
constexpr uint64_t kMatrix4DVectorSize = 12;
constexpr uint64_t kMatrix4DVector4Size = 16;
constexpr const char16_t* kMatrix4DThisText =
    u"Matrix4D 構築関数の this が Structure ではありません";
constexpr const char16_t* kMatrix4DArgumentText = u"Matrix4D 構造体情報の引数が不正です";

// Gives the record of `this`, or null when the check fails. The methods then return nullptr at
// once, before they look at their arguments.
uint8_t* Matrix4DThis(ODContext* pContext, ODObject* pThis) {
    return od3DCheckThis(pContext, pThis, u"Matrix4D", kMatrix4DSize);
}

// Copies with memcpy rather than casting the pointer, so the record needs no particular alignment.
// The caller gets a matrix of its own that later writes to the record do not change.
S3DFloatMatrix4 Matrix4DLoad(const uint8_t* p) {
    S3DFloatMatrix4 m;
    std::memcpy(m.m, p, sizeof(m.m));
    return m;
}

// The counterpart of Matrix4DLoad. It writes all sixteen floats, so a method that changes only a
// part has to load the old matrix first to keep the rest.
void Matrix4DStore(uint8_t* p, const S3DFloatMatrix4& m) {
    std::memcpy(p, m.m, sizeof(m.m));
}

// Steps 1 and 2 of the constructors from operands: `this` a structured
// pointer with structure information; re-pointed only once the operands are
// usable.
bool Matrix4DConstructorThis(ODContext* pContext, ODObject* pThis) {
    // This only looks and changes nothing. The constructor can therefore check its operands while
    // `this` still points at its old data, and a rejected operand leaves `this` as it was.
    ODObject* pTarget = pThis != nullptr ? pThis->Dereference() : nullptr;
    auto* pPointer = pTarget != nullptr ? vslDynamicCast<ODStructuredPointer>(pTarget) : nullptr;
    if (pPointer == nullptr) {
        odThrowThisText(pContext, kMatrix4DThisText);
        return false;
    }
    if (pPointer->GetStructure() == nullptr) {
        pContext->ThrowError(ODStructuredPointerClass::kNoStructure);
        return false;
    }
    return true;
}

// Step 3: a new zero record for `this`.
uint8_t* Matrix4DNewRecord(ODContext* pContext, ODObject* pThis) {
    uint8_t* pRecord = nullptr;
    int64_t nSize = 0;
    // A record below 64 bytes is refused as well, because the callers write sixteen floats without
    // a size check of their own. On null they simply return.
    if (odConstructStructure(pContext, pThis, kMatrix4DThisText, &pRecord, &nSize) == nullptr ||
        nSize < static_cast<int64_t>(kMatrix4DSize)) {
        return nullptr;
    }
    return pRecord;
}

// Argument i becomes float i, so the arguments run along the rows: m23 is argument 6 and lands in
// row 1, column 2. An argument that is not passed counts as 0, and each double is narrowed to
// float.
ODObject* Matrix4DConstruct(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                            int32_t nArgCount) {
    if (uint8_t* p = Matrix4DNewRecord(pContext, pThis)) {
        for (int32_t i = 0; i < 16; ++i) {
            od3DStore(p, i, static_cast<float>(odArgNumber(ppArgs, nArgCount, i, 0.0)));
        }
    }
    return nullptr;
}

// Builds a transform from a 3x3 part and a translation vector. Both operands have to be usable
// before `this` gets its new record; if either is not, an error is thrown.
ODObject* Matrix4DConstructAffine(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                  int32_t nArgCount) {
    if (!Matrix4DConstructorThis(pContext, pThis)) {
        return nullptr;
    }
    const uint8_t* pMatrix = od3DOperand(ppArgs, nArgCount, 0, kMatrix4DMatrix3Size);
    const uint8_t* pVector = od3DOperand(ppArgs, nArgCount, 1, kMatrix4DVectorSize);
    if (pMatrix == nullptr || pVector == nullptr) {
        pContext->ThrowError(kMatrix4DArgumentText);
        return nullptr;
    }
    // Copied before the record is made: an operand may view `this`.
    const auto m3 = od3DRead<S3DFloatMatrix3>(pMatrix);
    const auto v = od3DRead<S3DFloatVector>(pVector);
    if (uint8_t* p = Matrix4DNewRecord(pContext, pThis)) {
        // The loops and the three assignments fill rows 0 to 2 only. Row 3 keeps what the default
        // constructor of S3DFloatMatrix4 puts there, so this function depends on that constructor.
        S3DFloatMatrix4 m;
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                m.m[r][c] = m3.m[r][c];
            }
        }
        m.m[0][3] = v.x;
        m.m[1][3] = v.y;
        m.m[2][3] = v.z;
        Matrix4DStore(p, m);
    }
    return nullptr;
}

// Takes one Vector3D4 for each row. Unlike the constructors from a Matrix3D or a single vector, it
// makes the record first and checks the operands one at a time while filling it.
ODObject* Matrix4DConstructRows(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                int32_t nArgCount) {
    uint8_t* p = Matrix4DNewRecord(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    for (int32_t i = 0; i < 4; ++i) {
        const uint8_t* v = od3DOperand(ppArgs, nArgCount, i, kMatrix4DVector4Size);
        if (v == nullptr) {
            // The rows filled so far stay; the rest are 0.
            pContext->ThrowError(kMatrix4DArgumentText);
            return nullptr;
        }
        // Row i starts at byte 16 * i, so v2 goes to bytes 32 to 47. If v2 is unusable, the loop
        // has already filled bytes 0 to 31 when the error is thrown.
        std::memmove(p + 16 * i, v, 16);
    }
    return nullptr;
}

// Puts x, y, z and w of one Vector3D4 on the diagonal, at floats 0, 5, 10 and 15.
ODObject* Matrix4DConstructDiagonal(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                    int32_t nArgCount) {
    if (!Matrix4DConstructorThis(pContext, pThis)) {
        return nullptr;
    }
    const uint8_t* v = od3DOperand(ppArgs, nArgCount, 0, kMatrix4DVector4Size);
    if (v == nullptr) {
        pContext->ThrowError(kMatrix4DArgumentText);
        return nullptr;
    }
    // The matrix is completed before the new record is made, since that step re-points `this` and
    // the vector may lie in its old data. Elements off the diagonal keep their default-constructed
    // values.
    S3DFloatMatrix4 m;
    for (int i = 0; i < 4; ++i) {
        m.m[i][i] = od3DLoad(v, i);
    }
    if (uint8_t* p = Matrix4DNewRecord(pContext, pThis)) {
        Matrix4DStore(p, m);
    }
    return nullptr;
}

ODObject* Matrix4DEquals(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                         int32_t nArgCount) {
    const uint8_t* p = Matrix4DThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    // An unusable operand is not an error here: q is then null and the answer is false. The null
    // test has to come first, because Matrix4DLoad reads through q.
    const uint8_t* q = od3DOperand(ppArgs, nArgCount, 0, kMatrix4DSize);
    return odNewBoolean(pContext, q != nullptr && Matrix4DLoad(p).Equals(Matrix4DLoad(q)));
}

// The new Matrix4D is made from the 64 bytes of this record. Only a failed check of `this` gives
// nullptr.
ODObject* Matrix4DClone(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    const uint8_t* p = Matrix4DThis(pContext, pThis);
    return p != nullptr ? od3DNewValue(pContext, u"Matrix4D", p, kMatrix4DSize) : nullptr;
}

ODObject* Matrix4DCopy(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                       int32_t nArgCount) {
    uint8_t* p = Matrix4DThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    const uint8_t* q = od3DOperand(ppArgs, nArgCount, 0, kMatrix4DSize);
    if (q == nullptr) {
        pContext->ThrowError(u"Matrix4D.copy 関数の引数が不正です");
        return nullptr;
    }
    // memmove rather than memcpy, because the operand can be this same record or overlap it, as in
    // m.copy(m).
    std::memmove(p, q, kMatrix4DSize);
    return od3DReturnThis(pThis);
}

// The 3x3 part into the operand (returned with a new count) when it is
// usable, else into a new Matrix3D.
ODObject* Matrix4DGetMatrix3D(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                              int32_t nArgCount) {
    const uint8_t* p = Matrix4DThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    const S3DFloatMatrix4 m = Matrix4DLoad(p);
    S3DFloatMatrix3 m3;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            m3.m[r][c] = m.m[r][c];
        }
    }
    // A missing or too small operand is no error, which is what makes the parameter optional. The
    // 3x3 part was already copied to m3, so writing to an operand that overlaps this matrix cannot
    // spoil the values.
    if (uint8_t* q = od3DOperand(ppArgs, nArgCount, 0, kMatrix4DMatrix3Size)) {
        od3DWrite(q, m3);
        return od3DReturnThis(odArgument(ppArgs, nArgCount, 0));
    }
    return od3DNewValue(pContext, u"Matrix3D", &m3, sizeof(m3));
}

// Replaces the upper left 3x3 part only. The translation column and row 3 survive because the
// whole old matrix is loaded, changed in nine places and stored again.
ODObject* Matrix4DSetMatrix3D(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                              int32_t nArgCount) {
    uint8_t* p = Matrix4DThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    const uint8_t* q = od3DOperand(ppArgs, nArgCount, 0, kMatrix4DMatrix3Size);
    if (q == nullptr) {
        pContext->ThrowError(u"Matrix4D.setMatrix3D 関数の引数が不正です");
        return nullptr;
    }
    const auto m3 = od3DRead<S3DFloatMatrix3>(q);
    S3DFloatMatrix4 m = Matrix4DLoad(p);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            m.m[r][c] = m3.m[r][c];
        }
    }
    Matrix4DStore(p, m);
    return od3DReturnThis(pThis);
}

// Reads the last column of rows 0 to 2. Like getMatrix3D, it fills a usable operand and returns
// that, and otherwise makes a new Vector3D.
ODObject* Matrix4DGetTranslation(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                 int32_t nArgCount) {
    const uint8_t* p = Matrix4DThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    const S3DFloatMatrix4 m = Matrix4DLoad(p);
    const S3DFloatVector v(m.m[0][3], m.m[1][3], m.m[2][3]);
    if (uint8_t* q = od3DOperand(ppArgs, nArgCount, 0, kMatrix4DVectorSize)) {
        od3DWrite(q, v);
        return od3DReturnThis(odArgument(ppArgs, nArgCount, 0));
    }
    return od3DNewValue(pContext, u"Vector3D", &v, sizeof(v));
}

ODObject* Matrix4DSetTranslation(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                 int32_t nArgCount) {
    uint8_t* p = Matrix4DThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    const uint8_t* q = od3DOperand(ppArgs, nArgCount, 0, kMatrix4DVectorSize);
    if (q == nullptr) {
        pContext->ThrowError(u"Matrix4D.setTranslation 関数の引数が不正です");
        return nullptr;
    }
    // Copied before the first store because the vector may view this matrix. If it covered floats
    // 1 to 3, its z would be float 3, which the store of v.x overwrites.
    const auto v = od3DRead<S3DFloatVector>(q);
    // In a record of four floats per row, the last column of rows 0, 1 and 2 is at 3, 7 and 11.
    // The other thirteen floats are not touched.
    od3DStore(p, 3, v.x);
    od3DStore(p, 7, v.y);
    od3DStore(p, 11, v.z);
    return od3DReturnThis(pThis);
}

// One body serves add (Sign 1) and sub (Sign -1); Sign also picks the error text that names the
// method.
template <int Sign>
ODObject* Matrix4DAddSub(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                         int32_t nArgCount) {
    uint8_t* p = Matrix4DThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    const uint8_t* q = od3DOperand(ppArgs, nArgCount, 0, kMatrix4DSize);
    if (q == nullptr) {
        pContext->ThrowError(Sign > 0 ? u"Matrix4D.add 関数の引数が不正です"
                                      : u"Matrix4D.sub 関数の引数が不正です");
        return nullptr;
    }
    // Both matrices are copies, so an operand that is this record works too: m.add(m) doubles each
    // element.
    const S3DFloatMatrix4 other = Matrix4DLoad(q);
    S3DFloatMatrix4 m = Matrix4DLoad(p);
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            m.m[r][c] = Sign > 0 ? m.m[r][c] + other.m[r][c] : m.m[r][c] - other.m[r][c];
        }
    }
    Matrix4DStore(p, m);
    return od3DReturnThis(pThis);
}

ODObject* Matrix4DMulMatrix(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                            int32_t nArgCount) {
    uint8_t* p = Matrix4DThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    const uint8_t* q = od3DOperand(ppArgs, nArgCount, 0, kMatrix4DSize);
    if (q == nullptr) {
        pContext->ThrowError(u"Matrix4D.mul 関数の引数が不正です");
        return nullptr;
    }
    // The operand is copied first, so an operand that is this record gives
    // this x this.
    const S3DFloatMatrix4 other = Matrix4DLoad(q);
    S3DFloatMatrix4 m = Matrix4DLoad(p);
    m.Multiply(other);
    Matrix4DStore(p, m);
    return od3DReturnThis(pThis);
}

// Multiplies the matrix by a column vector and returns a new Vector3D4, leaving `this` alone. It
// shares its error text with the matrix overload of mul.
ODObject* Matrix4DMulVector(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                            int32_t nArgCount) {
    const uint8_t* p = Matrix4DThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    const uint8_t* v = od3DOperand(ppArgs, nArgCount, 0, kMatrix4DVector4Size);
    if (v == nullptr) {
        pContext->ThrowError(u"Matrix4D.mul 関数の引数が不正です");
        return nullptr;
    }
    const S3DFloatMatrix4 m = Matrix4DLoad(p);
    const float x = od3DLoad(v, 0);
    const float y = od3DLoad(v, 1);
    const float z = od3DLoad(v, 2);
    const float w = od3DLoad(v, 3);
    float result[4];
    // Each result is a row times (x, y, z, w), so w scales the translation: with w = 0 it drops
    // out, with w = 1 it is added once. Row 3 is not used, as the fourth component is set to 1.
    for (int r = 0; r < 3; ++r) {
        result[r] = m.m[r][0] * x + m.m[r][1] * y + m.m[r][2] * z + m.m[r][3] * w;
    }
    result[3] = 1.0f;
    return od3DNewValue(pContext, u"Vector3D4", result, sizeof(result));
}

ODObject* Matrix4DMulScalar(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                            int32_t nArgCount) {
    uint8_t* p = Matrix4DThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    // A missing factor counts as 0 and would clear the matrix. The factor is applied to all
    // sixteen floats, translation and row 3 included.
    const auto s = static_cast<float>(odArgNumber(ppArgs, nArgCount, 0, 0.0));
    for (int i = 0; i < 16; ++i) {
        od3DStore(p, i, od3DLoad(p, i) * s);
    }
    return od3DReturnThis(pThis);
}

ODObject* Matrix4DScale(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                        int32_t nArgCount) {
    uint8_t* p = Matrix4DThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    const float s[3] = {static_cast<float>(odArgNumber(ppArgs, nArgCount, 0, 0.0)),
                        static_cast<float>(odArgNumber(ppArgs, nArgCount, 1, 0.0)),
                        static_cast<float>(odArgNumber(ppArgs, nArgCount, 2, 0.0))};
    S3DFloatMatrix4 m = Matrix4DLoad(p);
    // Each row has its first three elements scaled, which equals multiplying on the right by a
    // diagonal matrix (x, y, z, 1). scale(2, 1, 1) doubles floats 0, 4, 8 and 12 and leaves the
    // translation column alone.
    for (auto& row : m.m) {
        for (int c = 0; c < 3; ++c) {
            row[c] *= s[c];
        }
    }
    Matrix4DStore(p, m);
    return od3DReturnThis(pThis);
}

ODObject* Matrix4DTranslate(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                            int32_t nArgCount) {
    uint8_t* p = Matrix4DThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    const double x = odArgNumber(ppArgs, nArgCount, 0, 0.0);
    const double y = odArgNumber(ppArgs, nArgCount, 1, 0.0);
    const double z = odArgNumber(ppArgs, nArgCount, 2, 0.0);
    S3DFloatMatrix4 m = Matrix4DLoad(p);
    // This multiplies on the right by a translation, so the offset goes through the existing
    // matrix first. If row 0 is (2, 0, 0, 5), translate(3, 0, 0) adds 2 * 3 and makes its last
    // element 11. Row 3 takes part too; as (0, 0, 0, 1) it stays unchanged.
    for (auto& row : m.m) {
        // The products are summed in double and rounded to float once, just before the addition.
        const double rSum = static_cast<double>(row[0]) * x + static_cast<double>(row[1]) * y +
                            static_cast<double>(row[2]) * z;
        row[3] += static_cast<float>(rSum);
    }
    Matrix4DStore(p, m);
    return od3DReturnThis(pThis);
}

ODObject* Matrix4DTranspose(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    uint8_t* p = Matrix4DThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    // A second matrix is needed because transposing swaps elements across the diagonal. The record
    // is written only when t is complete.
    S3DFloatMatrix4 t;
    t.SetTranspose(Matrix4DLoad(p));
    Matrix4DStore(p, t);
    return od3DReturnThis(pThis);
}

ODObject* Matrix4DInverse(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    uint8_t* p = Matrix4DThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    // The inverse is computed from a copy into a separate matrix, so no element of the record
    // changes while it is still needed as input.
    S3DFloatMatrix4 inverse;
    inverse.SetInverse(Matrix4DLoad(p));
    Matrix4DStore(p, inverse);
    return od3DReturnThis(pThis);
}

ODObject* Matrix4DDeterminant(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    const uint8_t* p = Matrix4DThis(pContext, pThis);
    return p != nullptr ? odNewNumber(pContext, Matrix4DLoad(p).Determinant()) : nullptr;
}

// The script sees the record as one member m of sixteen floats, which together make up the 64
// bytes of kMatrix4DSize.
constexpr ODStructureMemberEntry kMatrix4DMembers[] = {{u"m", u"float", 0, 16}};

// The parameter texts tell overloads apart: four constructors and three forms of mul share a name.
// Entries marked kODMethodConst are the ones whose function does not write to `this`. A handler
// reads its arguments by position, so the order in a text has to match the indexes used in its
// function.
constexpr ODNativeMethodEntry kMatrix4DMethods[] = {
    {u"<init>", nullptr,
     u"double m11, double m12, double m13, double m14,double m21, double m22, double m23, "
     u"double m24,double m31, double m32, double m33, double m34,double m41, double m42, "
     u"double m43, double m44,",
     &Matrix4DConstruct, kODMethodPlain},
    {u"<init>", nullptr, u"Matrix3D m, Vector3D v", &Matrix4DConstructAffine, kODMethodPlain},
    {u"<init>", nullptr, u"Vector3D4 v0, Vector3D4 v1, Vector3D4 v2, Vector3D4 v3",
     &Matrix4DConstructRows, kODMethodPlain},
    {u"<init>", nullptr, u"Vector3D4 v", &Matrix4DConstructDiagonal, kODMethodPlain},
    {u"equals", u"boolean", u"Matrix4D m", &Matrix4DEquals, kODMethodConst},
    {u"clone", u"Matrix4D", u"", &Matrix4DClone, kODMethodConst},
    {u"copy", u"Matrix4D", u"Matrix4D m", &Matrix4DCopy, kODMethodPlain},
    {u"getMatrix3D", u"Matrix3D", u"Matrix3D m = null", &Matrix4DGetMatrix3D, kODMethodConst},
    {u"setMatrix3D", u"Matrix4D", u"Matrix3D m", &Matrix4DSetMatrix3D, kODMethodPlain},
    {u"getTranslation", u"Vector3D", u"Vector3D v = null", &Matrix4DGetTranslation, kODMethodConst},
    {u"setTranslation", u"Matrix4D", u"Vector3D v", &Matrix4DSetTranslation, kODMethodPlain},
    {u"add", u"Matrix4D", u"Matrix4D m", &Matrix4DAddSub<1>, kODMethodPlain},
    {u"sub", u"Matrix4D", u"Matrix4D m", &Matrix4DAddSub<-1>, kODMethodPlain},
    {u"mul", u"Matrix4D", u"Matrix4D m", &Matrix4DMulMatrix, kODMethodPlain},
    {u"mul", u"Vector3D4", u"Vector3D4 v", &Matrix4DMulVector, kODMethodConst},
    {u"mul", u"Matrix4D", u"double s", &Matrix4DMulScalar, kODMethodPlain},
    {u"scale", u"Matrix4D", u"double x, double y, double z", &Matrix4DScale, kODMethodPlain},
    {u"translate", u"Matrix4D", u"double x, double y, double z", &Matrix4DTranslate,
     kODMethodPlain},
    {u"transpose", u"Matrix4D", u"", &Matrix4DTranspose, kODMethodPlain},
    {u"inverse", u"Matrix4D", u"", &Matrix4DInverse, kODMethodPlain},
    {u"determinant", u"double", u"", &Matrix4DDeterminant, kODMethodConst},
};

}  // namespace

ODMatrix4DClass::ODMatrix4DClass(ODClass* pClassOfClass)
    : ODStructuredPointerClass(pClassOfClass, u"Matrix4D") {}
ODMatrix4DClass::~ODMatrix4DClass() = default;
// The base class defines its members first, then the member m and the method table are declared on
// top of them.
void ODMatrix4DClass::DefineMembers(ODContext* pContext) {
    ODStructuredPointerClass::DefineMembers(pContext);
    od3DDeclare(this, pContext, kMatrix4DMembers, kMatrix4DMethods);
}

}  // namespace Ondrel
