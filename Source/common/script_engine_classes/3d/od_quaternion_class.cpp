// The Quaternion structure: four floats q0 (scalar), q1, q2, q3, with the
// arithmetic of S3DFloatQuaternion on the same record.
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

VSL_IMPLEMENT_DYNAMIC(Ondrel::ODQuaternionClass, "Ondrel::ODQuaternionClass",
                      Ondrel::ODStructuredPointerClass)

namespace Ondrel {

using MirelGL::S3DFloatQuaternion;

namespace {

constexpr uint64_t kQuaternionSize = 16;
constexpr uint64_t kQuaternionMatrixSize = 36;
constexpr uint64_t kQuaternionVectorSize = 12;

static_assert(sizeof(S3DFloatQuaternion) == kQuaternionSize);

uint8_t* QuaternionThis(ODContext* pContext, ODObject* pThis) {
    return od3DCheckThis(pContext, pThis, u"Quaternion", kQuaternionSize);
}

S3DFloatQuaternion QuaternionLoad(const uint8_t* p) {
    return od3DRead<S3DFloatQuaternion>(p);
}

// The nine floats of a Matrix3D record in a zeroed S3DFloatMatrix.
S3DFloatMatrix QuaternionMatrixFrom(const uint8_t* p) {
    S3DFloatMatrix matrix;
    std::memset(&matrix, 0, sizeof(matrix));
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            matrix.m[r][c] = od3DLoad(p, 3 * r + c);
        }
    }
    return matrix;
}

ODObject* QuaternionConstruct(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                              int32_t nArgCount) {
    uint8_t* pRecord = nullptr;
    int64_t nSize = 0;
    if (odConstructStructure(pContext, pThis,
                             u"Quaternion 構築関数の this が Structure ではありません", &pRecord,
                             &nSize) != nullptr &&
        nSize >= static_cast<int64_t>(kQuaternionSize)) {
        for (int32_t i = 0; i < 4; ++i) {
            od3DStore(pRecord, i, static_cast<float>(odArgNumber(ppArgs, nArgCount, i, 0.0)));
        }
    }
    return nullptr;
}

// The constructors from a Quaternion or a Matrix3D: `this` and its class
// are checked, then the operand, and only then is `this` re-pointed.
bool QuaternionConstructorThis(ODContext* pContext, ODObject* pThis) {
    ODObject* pTarget = pThis != nullptr ? pThis->Dereference() : nullptr;
    auto* pPointer = pTarget != nullptr ? vslDynamicCast<ODStructuredPointer>(pTarget) : nullptr;
    if (pPointer == nullptr) {
        odThrowThisText(pContext, u"Quaternion 構築関数の this が Structure ではありません");
        return false;
    }
    if (pPointer->GetStructure() == nullptr) {
        pContext->ThrowError(ODStructuredPointerClass::kNoStructure);
        return false;
    }
    return true;
}

ODObject* QuaternionConstructCopy(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                  int32_t nArgCount) {
    if (!QuaternionConstructorThis(pContext, pThis)) {
        return nullptr;
    }
    const uint8_t* q = od3DOperand(ppArgs, nArgCount, 0, kQuaternionSize);
    if (q == nullptr) {
        pContext->ThrowError(u"Quaternion 構築関数の引数が null です");
        return nullptr;
    }
    // The operand's bytes are taken before `this` lets its buffer go.
    const S3DFloatQuaternion source = QuaternionLoad(q);
    uint8_t* pRecord = nullptr;
    int64_t nSize = 0;
    if (odConstructStructure(pContext, pThis, u"", &pRecord, &nSize) != nullptr &&
        nSize >= static_cast<int64_t>(kQuaternionSize)) {
        od3DWrite(pRecord, source);
    }
    return nullptr;
}

ODObject* QuaternionConstructMatrix(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                    int32_t nArgCount) {
    if (!QuaternionConstructorThis(pContext, pThis)) {
        return nullptr;
    }
    const uint8_t* m = od3DOperand(ppArgs, nArgCount, 0, kQuaternionMatrixSize);
    if (m == nullptr) {
        pContext->ThrowError(u"Quaternion 構築関数の引数が null です");
        return nullptr;
    }
    const S3DFloatMatrix matrix = QuaternionMatrixFrom(m);
    uint8_t* pRecord = nullptr;
    int64_t nSize = 0;
    if (odConstructStructure(pContext, pThis, u"", &pRecord, &nSize) != nullptr &&
        nSize >= static_cast<int64_t>(kQuaternionSize)) {
        S3DFloatQuaternion q;
        q.SetFromMatrix(matrix);
        od3DWrite(pRecord, q);
    }
    return nullptr;
}

ODObject* QuaternionEquals(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                           int32_t nArgCount) {
    const uint8_t* p = QuaternionThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    const uint8_t* q = od3DOperand(ppArgs, nArgCount, 0, kQuaternionSize);
    return odNewBoolean(pContext, q != nullptr && QuaternionLoad(p).Equals(QuaternionLoad(q)));
}

ODObject* QuaternionClone(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    const uint8_t* p = QuaternionThis(pContext, pThis);
    return p != nullptr ? od3DNewValue(pContext, u"Quaternion", p, kQuaternionSize) : nullptr;
}

ODObject* QuaternionCopy(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                         int32_t nArgCount) {
    uint8_t* p = QuaternionThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    const uint8_t* q = od3DOperand(ppArgs, nArgCount, 0, kQuaternionSize);
    if (q == nullptr) {
        pContext->ThrowError(u"Quaternion.copy 関数の引数が不正です");
        return nullptr;
    }
    std::memmove(p, q, kQuaternionSize);
    return od3DReturnThis(pThis);
}

template <int Sign>
ODObject* QuaternionAddSub(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                           int32_t nArgCount) {
    uint8_t* p = QuaternionThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    const uint8_t* q = od3DOperand(ppArgs, nArgCount, 0, kQuaternionSize);
    if (q == nullptr) {
        pContext->ThrowError(Sign > 0 ? u"Quaternion.add 関数の引数が不正です"
                                      : u"Quaternion.sub 関数の引数が不正です");
        return nullptr;
    }
    const float v[4] = {od3DLoad(q, 0), od3DLoad(q, 1), od3DLoad(q, 2), od3DLoad(q, 3)};
    for (int i = 0; i < 4; ++i) {
        od3DStore(p, i, Sign > 0 ? od3DLoad(p, i) + v[i] : od3DLoad(p, i) - v[i]);
    }
    return od3DReturnThis(pThis);
}

ODObject* QuaternionMul(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                        int32_t nArgCount) {
    uint8_t* p = QuaternionThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    const uint8_t* q = od3DOperand(ppArgs, nArgCount, 0, kQuaternionSize);
    if (q == nullptr) {
        pContext->ThrowError(u"Quaternion.mul 関数の引数が不正です");
        return nullptr;
    }
    S3DFloatQuaternion a = QuaternionLoad(p);
    a.Multiply(QuaternionLoad(q));
    od3DWrite(p, a);
    return od3DReturnThis(pThis);
}

// mul by a number (the factor s) and div (the factor 1 / s in float).
template <bool Divide>
ODObject* QuaternionScale(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                          int32_t nArgCount) {
    uint8_t* p = QuaternionThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    const auto s = static_cast<float>(odArgNumber(ppArgs, nArgCount, 0, 0.0));
    const float f = Divide ? 1.0f / s : s;
    for (int i = 0; i < 4; ++i) {
        od3DStore(p, i, od3DLoad(p, i) * f);
    }
    return od3DReturnThis(pThis);
}

float QuaternionNormOf(const uint8_t* p) {
    const float a = od3DLoad(p, 0), b = od3DLoad(p, 1), c = od3DLoad(p, 2), d = od3DLoad(p, 3);
    const float fSum = a * a + b * b + c * c + d * d;
    return static_cast<float>(std::sqrt(static_cast<double>(fSum)));
}

ODObject* QuaternionNorm(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    const uint8_t* p = QuaternionThis(pContext, pThis);
    return p != nullptr ? odNewNumber(pContext, QuaternionNormOf(p)) : nullptr;
}

ODObject* QuaternionNormalize(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    uint8_t* p = QuaternionThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    const float n = QuaternionNormOf(p);
    if (static_cast<double>(n) >= 1e-10) {
        const auto f = static_cast<float>(1.0 / static_cast<double>(n));
        for (int i = 0; i < 4; ++i) {
            od3DStore(p, i, od3DLoad(p, i) * f);
        }
    }
    return od3DReturnThis(pThis);
}

ODObject* QuaternionInnerProduct(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                 int32_t nArgCount) {
    const uint8_t* p = QuaternionThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    const uint8_t* q = od3DOperand(ppArgs, nArgCount, 0, kQuaternionSize);
    if (q == nullptr) {
        pContext->ThrowError(u"Quaternion.innerProduct 関数の引数が不正です");
        return nullptr;
    }
    const float fProduct = od3DLoad(p, 0) * od3DLoad(q, 0) + od3DLoad(p, 1) * od3DLoad(q, 1) +
                           od3DLoad(p, 2) * od3DLoad(q, 2) + od3DLoad(p, 3) * od3DLoad(q, 3);
    return odNewNumber(pContext, fProduct);
}

ODObject* QuaternionInverse(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    uint8_t* p = QuaternionThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    S3DFloatQuaternion inverse;
    QuaternionLoad(p).GetInverse(inverse);
    od3DWrite(p, inverse);
    return od3DReturnThis(pThis);
}

ODObject* QuaternionToMatrix(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                             int32_t nArgCount) {
    const uint8_t* p = QuaternionThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    uint8_t* m = od3DOperand(ppArgs, nArgCount, 0, kQuaternionMatrixSize);
    if (m == nullptr) {
        pContext->ThrowError(u"Quaternion.toMatrix 関数の引数が不正です");
        return nullptr;
    }
    S3DFloatMatrix matrix;
    std::memset(&matrix, 0, sizeof(matrix));
    QuaternionLoad(p).GetMatrix(matrix);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            od3DStore(m, 3 * r + c, matrix.m[r][c]);
        }
    }
    return od3DReturnThis(odArgument(ppArgs, nArgCount, 0));
}

ODObject* QuaternionFromMatrix(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                               int32_t nArgCount) {
    uint8_t* p = QuaternionThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    const uint8_t* m = od3DOperand(ppArgs, nArgCount, 0, kQuaternionMatrixSize);
    if (m == nullptr) {
        pContext->ThrowError(u"Quaternion.fromMatrix 関数の引数が不正です");
        return nullptr;
    }
    S3DFloatQuaternion q;
    q.SetFromMatrix(QuaternionMatrixFrom(m));
    od3DWrite(p, q);
    return od3DReturnThis(pThis);
}

ODObject* QuaternionGetRotation(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                int32_t nArgCount) {
    const uint8_t* p = QuaternionThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    uint8_t* v = od3DOperand(ppArgs, nArgCount, 0, kQuaternionVectorSize);
    if (v == nullptr) {
        pContext->ThrowError(u"Quaternion.getRodriguesRotaion 関数の引数が不正です");
        return nullptr;
    }
    S3DFloatVector axis;
    const double rAngle = QuaternionLoad(p).GetRotation(axis);
    od3DWrite(v, axis);
    return odNewNumber(pContext, rAngle);
}

ODObject* QuaternionSetRotation(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                int32_t nArgCount) {
    uint8_t* p = QuaternionThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    const uint8_t* v = od3DOperand(ppArgs, nArgCount, 0, kQuaternionVectorSize);
    if (v == nullptr) {
        pContext->ThrowError(u"Quaternion.setRodriguesRotaion 関数の引数が不正です");
        return nullptr;
    }
    const double h =
        static_cast<double>(static_cast<float>(odArgNumber(ppArgs, nArgCount, 1, 0.0))) * 0.5;
    const double c = std::cos(h);
    const auto s = static_cast<float>(std::sin(h));
    S3DFloatVector axis = od3DRead<S3DFloatVector>(v);
    const float fLength = od3DLength(axis.x, axis.y, axis.z);
    if (fLength > 0.0f) {
        const auto f = static_cast<float>(1.0 / static_cast<double>(fLength));
        axis = S3DFloatVector(axis.x * f, axis.y * f, axis.z * f);
    }
    od3DWrite(p, S3DFloatQuaternion(static_cast<float>(c), axis.x * s, axis.y * s, axis.z * s));
    return od3DReturnThis(pThis);
}

// lerp and slerp: both operands are checked before `this` changes.
template <bool Spherical>
ODObject* QuaternionInterpolate(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                int32_t nArgCount) {
    uint8_t* p = QuaternionThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    const uint8_t* q0 = od3DOperand(ppArgs, nArgCount, 0, kQuaternionSize);
    const uint8_t* q1 = od3DOperand(ppArgs, nArgCount, 1, kQuaternionSize);
    if (q0 == nullptr || q1 == nullptr) {
        pContext->ThrowError(Spherical ? u"Quaternion.slerp 関数の引数が不正です"
                                       : u"Quaternion.lerp 関数の引数が不正です");
        return nullptr;
    }
    const auto t = static_cast<float>(odArgNumber(ppArgs, nArgCount, 2, 0.0));
    S3DFloatQuaternion q;
    if (Spherical) {
        q.SetSlerp(t, QuaternionLoad(q0), QuaternionLoad(q1));
    } else {
        q.SetLerp(t, QuaternionLoad(q0), QuaternionLoad(q1));
    }
    od3DWrite(p, q);
    return od3DReturnThis(pThis);
}

constexpr ODStructureMemberEntry kQuaternionMembers[] = {{u"q0", u"float", 0, 0},
                                                         {u"q1", u"float", 0, 0},
                                                         {u"q2", u"float", 0, 0},
                                                         {u"q3", u"float", 0, 0}};

constexpr ODNativeMethodEntry kQuaternionMethods[] = {
    {u"<init>", nullptr, u"double q0 = 0.0, double q1 = 0.0, double a2 = 0.0, double q3 = 0.0",
     &QuaternionConstruct, kODMethodPlain},
    {u"<init>", nullptr, u"Quaternion q", &QuaternionConstructCopy, kODMethodPlain},
    {u"<init>", nullptr, u"Matrix3D mat3", &QuaternionConstructMatrix, kODMethodPlain},
    {u"equals", u"boolean", u"Quaternion q", &QuaternionEquals, kODMethodConst},
    {u"clone", u"Quaternion", u"", &QuaternionClone, kODMethodConst},
    {u"copy", u"Quaternion", u"Quaternion q", &QuaternionCopy, kODMethodPlain},
    {u"add", u"Quaternion", u"Quaternion q", &QuaternionAddSub<1>, kODMethodPlain},
    {u"sub", u"Quaternion", u"Quaternion q", &QuaternionAddSub<-1>, kODMethodPlain},
    {u"mul", u"Quaternion", u"Quaternion q", &QuaternionMul, kODMethodPlain},
    {u"mul", u"Quaternion", u"double s", &QuaternionScale<false>, kODMethodPlain},
    {u"div", u"Quaternion", u"double s", &QuaternionScale<true>, kODMethodPlain},
    {u"norm", u"double", u"", &QuaternionNorm, kODMethodConst},
    {u"normalize", u"Quaternion", u"", &QuaternionNormalize, kODMethodPlain},
    {u"innerProduct", u"double", u"Quaternion q", &QuaternionInnerProduct, kODMethodConst},
    {u"inverse", u"Quaternion", u"", &QuaternionInverse, kODMethodConst},
    {u"toMatrix", u"Matrix3D", u"Matrix3D mat3", &QuaternionToMatrix, kODMethodConst},
    {u"fromMatrix", u"Quaternion", u"Matrix3D mat3", &QuaternionFromMatrix, kODMethodPlain},
    {u"getRodriguesRotaion", u"double", u"Vector3D v", &QuaternionGetRotation, kODMethodConst},
    {u"setRodriguesRotaion", u"Quaternion", u"Vector3D v, double rad", &QuaternionSetRotation,
     kODMethodPlain},
    {u"lerp", u"Quaternion", u"Quaternion q0, Quaternion q1, double t",
     &QuaternionInterpolate<false>, kODMethodPlain},
    {u"slerp", u"Quaternion", u"Quaternion q0, Quaternion q1, double t",
     &QuaternionInterpolate<true>, kODMethodPlain},
};

}  // namespace

ODQuaternionClass::ODQuaternionClass(ODClass* pClassOfClass)
    : ODStructuredPointerClass(pClassOfClass, u"Quaternion") {}
ODQuaternionClass::~ODQuaternionClass() = default;
void ODQuaternionClass::DefineMembers(ODContext* pContext) {
    ODStructuredPointerClass::DefineMembers(pContext);
    od3DDeclare(this, pContext, kQuaternionMembers, kQuaternionMethods);
}

}  // namespace Ondrel
