// The 3D vector and colour structures: Vector3D, Vector3D4 and Color3D,
// and the helpers the 3D structures share.
#include "common/script_engine_classes/3d/od_3d_value_classes.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/vsl_object.h"
#include "common/graphics/s3d/s3d_color_transform.h"
#include "common/graphics/s3d/s3d_geometry.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_object.h"
#include "common/script/od_typed_pointer.h"
#include "common/script_classes/od_class_binding.h"
#include "common/script_engine_classes/3d/od_3d_structure_support.h"
#include "common/script_engine_classes/graphics/od_2d_value_classes.h"

// Implements three script structures whose values are plain byte records: three floats for
// Vector3D, four for Vector3D4 and two 32-bit colour words for Color3D. A native callback gets its
// own record from od3DCheckThis and its operand from od3DOperand, both checked for size. It then
// either changes the record in place and returns `this`, or builds a new value with od3DNewValue.
// DefineMembers of each class runs the base version first and then od3DDeclare, which declares the
// tables and moves the class's own overloads to the front. Vector3D4 needs its base class set in
// Initialize before the base initialisation runs.
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODVector3DClass, "Ondrel::ODVector3DClass",
                      Ondrel::ODStructuredPointerClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODVector3D4Class, "Ondrel::ODVector3D4Class",
                      Ondrel::ODStructuredPointerClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODColor3DClass, "Ondrel::ODColor3DClass",
                      Ondrel::ODStructuredPointerClass)

namespace Ondrel {

// --- shared helpers ---

uint8_t* od3DCheckThis(ODContext* pContext, ODObject* pThis, const char16_t* pwszClass,
                       uint64_t nSize) {
    ODObject* pTarget = pThis != nullptr ? pThis->Dereference() : nullptr;
    auto* pPointer = pTarget != nullptr ? vslDynamicCast<ODStructuredPointer>(pTarget) : nullptr;
    if (pPointer == nullptr) {
        odThrowThisError(pContext, pwszClass);
        return nullptr;
    }
    // The size is checked once here, so callers may read and write nSize bytes from the result
    // without further checks. The pointer leads into the viewed buffer itself, so a store through
    // it changes the script value.
    uint8_t* p = pPointer->GetWindowBytes(0, nSize);
    if (p == nullptr) {
        const std::u16string text =
            std::u16string(pwszClass) + u" の this ポインタが有効ではありません";
        pContext->ThrowError(text.c_str());
    }
    return p;
}

// Raises nothing on a bad operand and leaves that choice to the caller: equals answers false,
// while the copying and arithmetic methods throw an error naming themselves.
uint8_t* od3DOperand(ODObject** ppArgs, int32_t nArgCount, int32_t i, uint64_t nSize) {
    return odTypedPointerBytes(odArgument(ppArgs, nArgCount, i), nSize);
}

ODObject* od3DReturnThis(ODObject* pThis) {
    // The result of a native call is released by its receiver, so handing back `this` without this
    // extra count would take away a count that belongs to someone else.
    ODObject::AddRef(pThis);
    return pThis;
}

ODObject* od3DNewValue(ODContext* pContext, const char16_t* pwszClass, const void* pRecord,
                       size_t nSize) {
    // The class is found by name, so the result has exactly the named class whatever class `this`
    // has. nSize must not exceed the size of pRecord, since that many bytes are read from it.
    ODStructuredPointer* pValue = pContext->NewStructureArray(pwszClass, 1);
    if (pValue == nullptr) {
        return nullptr;
    }
    if (uint8_t* p = pValue->GetWindowBytes(0, nSize)) {
        std::memcpy(p, pRecord, nSize);
    }
    return pValue;
}

void od3DDeclare(ODStructuredPointerClass* pClass, ODContext* pContext,
                 std::span<const ODStructureMemberEntry> members,
                 std::span<const ODNativeMethodEntry> methods) {
    ODClassDeclaration declaration;
    declaration.members = members;
    odDeclareClassMembers(pClass, pContext, declaration);
    ODClassDeclaration declarationMethods;
    declarationMethods.methods = methods;
    odDeclareClassMembers(pClass, pContext, declarationMethods);
    // The class's own overloads are tried before those it inherits: the base
    // structure's "Uint8Pointer ptr" constructor would otherwise take a
    // Vector3D or Quaternion argument as the buffer to view, and Vector3D's
    // "copy" would take Vector3D4's operand.
    for (size_t k = 0; k < methods.size(); ++k) {
        // Handles each method name once, at its first row, and counts in nOwn how many rows share
        // it. In the Color3D table "blend" stands at rows 3 and 4: row 3 gives bFirst true and
        // nOwn 2, while row 4 finds the earlier row and is skipped.
        const std::u16string_view name(methods[k].pwszName);
        bool bFirst = true;
        uint32_t nOwn = 0;
        for (size_t j = 0; j < methods.size(); ++j) {
            if (name == methods[j].pwszName) {
                bFirst = bFirst && j >= k;
                ++nOwn;
            }
        }
        ODFunctionObject* pFunction = bFirst ? pClass->FindMethod(methods[k].pwszName) : nullptr;
        if (pFunction == nullptr) {
            continue;
        }
        auto& prototypes = pFunction->m_prototypes;
        const uint32_t nCount = prototypes.GetLength();
        // Takes the last nOwn prototypes as the class's own, so the declaration above has to
        // append them after the inherited ones. When all the prototypes are its own, there is
        // nothing to move.
        if (nOwn < nCount) {
            std::vector<ODFunctionPrototype*> order;
            // Own overloads go first and the inherited ones follow, each group keeping its order.
            // With nCount 3 and nOwn 1, the list A, B, C becomes C, A, B. The new order is built
            // in a separate vector because writing straight into the list would overwrite entries
            // not yet moved.
            for (uint32_t i = nCount - nOwn; i < nCount; ++i) {
                order.push_back(prototypes[i]);
            }
            for (uint32_t i = 0; i < nCount - nOwn; ++i) {
                order.push_back(prototypes[i]);
            }
            for (uint32_t i = 0; i < nCount; ++i) {
                prototypes[i] = order[i];
            }
            odTouchMethods();
        }
        // Gives back the count that came with FindMethod. The `continue` above may skip this
        // because it is taken only when there is no function.
        ODObject::Release(pFunction);
    }
}

float od3DLength(float x, float y, float z) {
    // For (3, 4, 0) the sum is 25 and the result 5. Because the sum is a float, components beyond
    // about 1.8e19 make it infinite, and components below about 1e-23 make it 0.
    const float fSum = x * x + y * y + z * z;
    return static_cast<float>(std::sqrt(static_cast<double>(fSum)));
}

// --- natives ---

namespace {

// Record sizes in bytes: 3 floats of 4, 4 floats of 4, and 2 words of 4. The checks and copies
// below rely on them, so they must change together with the member tables.
constexpr uint64_t kVector3DSize = 12;
constexpr uint64_t kVector3D4Size = 16;
constexpr uint64_t kColor3DSize = 8;

// Asks for 12 bytes only, so a 16-byte Vector3D4 passes too. The methods it inherits then work on
// x, y and z and leave w untouched.
uint8_t* Vector3DThis(ODContext* pContext, ODObject* pThis) {
    return od3DCheckThis(pContext, pThis, u"Vector3D", kVector3DSize);
}

// Fills nMembers floats from the numeric arguments (0 when missing).
void Vector3DFill(uint8_t* pRecord, int64_t nSize, ODObject** ppArgs, int32_t nArgCount,
                  int32_t nMembers) {
    // The size test keeps each store inside the record. With nSize 12 the float at i = 2 ends at
    // byte 12 and is still written, while a fourth would need 16 bytes.
    for (int32_t i = 0; i < nMembers && (i + 1) * 4 <= nSize; ++i) {
        od3DStore(pRecord, i, static_cast<float>(odArgNumber(ppArgs, nArgCount, i, 0.0)));
    }
}

ODObject* Vector3DConstruct(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                            int32_t nArgCount) {
    uint8_t* pRecord = nullptr;
    int64_t nSize = 0;
    // Supplies the record and its size. When it returns null nothing is written. The callback
    // returns null either way, because the result of construction is `this`.
    if (odConstructStructure(pContext, pThis,
                             u"Vector3D 構築関数の this が Structure ではありません", &pRecord,
                             &nSize) != nullptr) {
        Vector3DFill(pRecord, nSize, ppArgs, nArgCount, 3);
    }
    return nullptr;
}

ODObject* Vector3D4Construct(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                             int32_t nArgCount) {
    uint8_t* pRecord = nullptr;
    int64_t nSize = 0;
    if (odConstructStructure(pContext, pThis,
                             u"Vector3D4 構築関数の this が Structure ではありません", &pRecord,
                             &nSize) != nullptr) {
        // Fills all four floats itself, x, y and z included, so the constructor of Vector3D is not
        // needed for the inherited part.
        Vector3DFill(pRecord, nSize, ppArgs, nArgCount, 4);
    }
    return nullptr;
}

ODObject* Vector3DEquals(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                         int32_t nArgCount) {
    const uint8_t* p = Vector3DThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    // An operand that is missing or too short compares as unequal and raises no error. The floats
    // are compared exactly, without tolerance: 0.0 equals -0.0, and a NaN component makes even a
    // vector compared with itself unequal. On a Vector3D4 the value of w is not looked at.
    const uint8_t* q = od3DOperand(ppArgs, nArgCount, 0, kVector3DSize);
    bool bEqual = q != nullptr;
    for (int i = 0; bEqual && i < 3; ++i) {
        bEqual = od3DLoad(p, i) == od3DLoad(q, i);
    }
    return odNewBoolean(pContext, bEqual);
}

ODObject* Vector3DClone(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    const uint8_t* p = Vector3DThis(pContext, pThis);
    // The copy holds 12 bytes and is a plain Vector3D. Vector3D4 therefore has its own clone,
    // which keeps w.
    return p != nullptr ? od3DNewValue(pContext, u"Vector3D", p, kVector3DSize) : nullptr;
}

ODObject* Vector3DCopy(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                       int32_t nArgCount) {
    uint8_t* p = Vector3DThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    const uint8_t* q = od3DOperand(ppArgs, nArgCount, 0, kVector3DSize);
    if (q == nullptr) {
        pContext->ThrowError(u"Vector3D.copy 関数の引数が不正です");
        return nullptr;
    }
    // memmove, because the operand may be `this` itself or a view that overlaps the same buffer.
    std::memmove(p, q, kVector3DSize);
    return od3DReturnThis(pThis);
}

// add (nSign 1) and sub (nSign -1).
template <int Sign>
ODObject* Vector3DAddSub(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                         int32_t nArgCount) {
    uint8_t* p = Vector3DThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    const uint8_t* q = od3DOperand(ppArgs, nArgCount, 0, kVector3DSize);
    if (q == nullptr) {
        pContext->ThrowError(Sign > 0 ? u"Vector3D.add 関数の引数が不正です"
                                      : u"Vector3D.sub 関数の引数が不正です");
        return nullptr;
    }
    // Reads the whole operand before the first store, since both views may share a buffer. If the
    // operand starts one float before `this`, its second float is the first float of `this` and
    // would already hold the sum when it is read. Adding (1, 2, 3) to itself gives (2, 4, 6).
    const float v[3] = {od3DLoad(q, 0), od3DLoad(q, 1), od3DLoad(q, 2)};
    for (int i = 0; i < 3; ++i) {
        od3DStore(p, i, Sign > 0 ? od3DLoad(p, i) + v[i] : od3DLoad(p, i) - v[i]);
    }
    return od3DReturnThis(pThis);
}

template <bool Divide>
ODObject* Vector3DScale(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                        int32_t nArgCount) {
    uint8_t* p = Vector3DThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    // The factor is narrowed to float once and a missing argument reads as 0. Division by 0 raises
    // no script error and follows float arithmetic: (1, 0, -1) becomes infinity, NaN and minus
    // infinity.
    const auto s = static_cast<float>(odArgNumber(ppArgs, nArgCount, 0, 0.0));
    for (int i = 0; i < 3; ++i) {
        od3DStore(p, i, Divide ? od3DLoad(p, i) / s : od3DLoad(p, i) * s);
    }
    return od3DReturnThis(pThis);
}

ODObject* Vector3DAbsolute(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    const uint8_t* p = Vector3DThis(pContext, pThis);
    return p != nullptr
               ? odNewNumber(pContext, od3DLength(od3DLoad(p, 0), od3DLoad(p, 1), od3DLoad(p, 2)))
               : nullptr;
}

ODObject* Vector3DNormalize(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    uint8_t* p = Vector3DThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    const float fLength = od3DLength(od3DLoad(p, 0), od3DLoad(p, 1), od3DLoad(p, 2));
    // A zero vector is left as it is and returned without an error. A NaN length fails the test as
    // well, so nothing is stored then either.
    if (fLength > 0.0f) {
        // The reciprocal is taken in double and rounded to float once, then used for all three
        // components. For (3, 0, 4) the length is 5, the factor 0.2 and the result about (0.6, 0,
        // 0.8).
        const auto f = static_cast<float>(1.0 / static_cast<double>(fLength));
        for (int i = 0; i < 3; ++i) {
            od3DStore(p, i, od3DLoad(p, i) * f);
        }
    }
    return od3DReturnThis(pThis);
}

ODObject* Vector3DInnerProduct(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                               int32_t nArgCount) {
    const uint8_t* p = Vector3DThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    const uint8_t* q = od3DOperand(ppArgs, nArgCount, 0, kVector3DSize);
    if (q == nullptr) {
        pContext->ThrowError(u"Vector3D.innerProduct 関数の引数が不正です");
        return nullptr;
    }
    // Computed in float, and neither operand is changed. For (1, 2, 3) and (4, 5, 6) the sum is 4
    // + 10 + 18 = 32.
    const float fProduct = od3DLoad(p, 0) * od3DLoad(q, 0) + od3DLoad(p, 1) * od3DLoad(q, 1) +
                           od3DLoad(p, 2) * od3DLoad(q, 2);
    return odNewNumber(pContext, fProduct);
}

ODObject* Vector3DExteriorProduct(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                  int32_t nArgCount) {
    const uint8_t* p = Vector3DThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    const uint8_t* q = od3DOperand(ppArgs, nArgCount, 0, kVector3DSize);
    if (q == nullptr) {
        pContext->ThrowError(u"Vector3D.exteriorProduct 関数の引数が不正です");
        return nullptr;
    }
    // Works on copies and returns a new vector, unlike add and sub, which change `this`. The order
    // of the operands decides the sign: (1, 0, 0) with (0, 1, 0) gives (0, 0, 1), and swapped it
    // gives (0, 0, -1). S3DFloatVector must stay at 12 bytes, the size that was checked for both
    // operands.
    const auto a = od3DRead<S3DFloatVector>(p);
    const auto b = od3DRead<S3DFloatVector>(q);
    const S3DFloatVector c(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
    return od3DNewValue(pContext, u"Vector3D", &c, sizeof(c));
}

// --- Vector3D4 ---

ODObject* Vector3D4Clone(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    const uint8_t* p = od3DCheckThis(pContext, pThis, u"Vector3D4", kVector3D4Size);
    return p != nullptr ? od3DNewValue(pContext, u"Vector3D4", p, kVector3D4Size) : nullptr;
}

ODObject* Vector3D4Copy(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                        int32_t nArgCount) {
    uint8_t* p = od3DCheckThis(pContext, pThis, u"Vector3D4", kVector3D4Size);
    if (p == nullptr) {
        return nullptr;
    }
    // Demands the full 16 bytes, so a view of a 12-byte Vector3D is refused here and w is not
    // filled from beyond its end.
    const uint8_t* q = od3DOperand(ppArgs, nArgCount, 0, kVector3D4Size);
    if (q == nullptr) {
        pContext->ThrowError(u"Vector3D4.copy 関数の引数が不正です");
        return nullptr;
    }
    std::memmove(p, q, kVector3D4Size);
    return od3DReturnThis(pThis);
}

// --- Color3D ---

uint8_t* Color3DThis(ODContext* pContext, ODObject* pThis) {
    return od3DCheckThis(pContext, pThis, u"Color3D", kColor3DSize);
}

// The two words from the arguments, low 24 bits each (0 when missing).
void Color3DFill(uint8_t* pRecord, ODObject** ppArgs, int32_t nArgCount) {
    // The mask drops the top byte: 0xFF112233 is stored as 0x112233, and -1 as 0xFFFFFF. A missing
    // second word becomes 0.
    const S3DColorTransform t{
        static_cast<uint32_t>(odArgInteger(ppArgs, nArgCount, 0, 0)) & 0xFFFFFFu,
        static_cast<uint32_t>(odArgInteger(ppArgs, nArgCount, 1, 0)) & 0xFFFFFFu};
    od3DWrite(pRecord, t);
}

ODObject* Color3DConstruct(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                           int32_t nArgCount) {
    // Color3DFill stores the whole record at once, so the size is tested before the call, where
    // Vector3DFill tests it float by float.
    uint8_t* pRecord = nullptr;
    int64_t nSize = 0;
    if (odConstructStructure(pContext, pThis,
                             u"Color3D 構築関数の this が Structure ではありません", &pRecord,
                             &nSize) != nullptr &&
        nSize >= static_cast<int64_t>(kColor3DSize) && nArgCount > 0) {
        // Without arguments the new record keeps the neutral default, as a
        // value made without the constructor does.
        Color3DFill(pRecord, ppArgs, nArgCount);
    }
    return nullptr;
}

ODObject* Color3DSet(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                     int32_t nArgCount) {
    uint8_t* p = Color3DThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    // Replaces both words. Unlike in the constructor, there is no test of the argument count, so a
    // missing argument is stored as 0.
    Color3DFill(p, ppArgs, nArgCount);
    return od3DReturnThis(pThis);
}

ODObject* Color3DCopy(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                      int32_t nArgCount) {
    uint8_t* p = Color3DThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    const uint8_t* q = od3DOperand(ppArgs, nArgCount, 0, kColor3DSize);
    if (q == nullptr) {
        pContext->ThrowError(u"Color3D.copy 関数の引数が不正です");
        return nullptr;
    }
    std::memmove(p, q, kColor3DSize);
    return od3DReturnThis(pThis);
}

ODObject* Color3DBlend(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                       int32_t nArgCount) {
    const uint8_t* p = Color3DThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    const uint8_t* q = od3DOperand(ppArgs, nArgCount, 0, kColor3DSize);
    if (q == nullptr) {
        pContext->ThrowError(u"Color3D.blend 関数の引数が不正です");
        return nullptr;
    }
    // `this` is the receiver and the argument the second transform, an order to keep when changing
    // this line. Both records are read as copies and the result goes into a new value, so neither
    // operand changes.
    const S3DColorTransform result =
        od3DRead<S3DColorTransform>(p).Concatenated(od3DRead<S3DColorTransform>(q));
    return od3DNewValue(pContext, u"Color3D", &result, sizeof(result));
}

ODObject* Color3DBlendColor(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                            int32_t nArgCount) {
    const uint8_t* p = Color3DThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    // Passes all 32 bits of the colour to Apply, without the 24-bit mask that the stored words
    // get. The result is a script integer, not a Color3D.
    const auto nColor = static_cast<uint32_t>(odArgInteger(ppArgs, nArgCount, 0, 0));
    return odNewInteger(pContext, od3DRead<S3DColorTransform>(p).Apply(nColor));
}

// --- tables ---

constexpr ODStructureMemberEntry kVector3DMembers[] = {
    {u"x", u"float", 0, 0}, {u"y", u"float", 0, 0}, {u"z", u"float", 0, 0}};
// Lists w alone, because x, y and z come from the base structure. Naming them here again would add
// them a second time behind the inherited ones.
constexpr ODStructureMemberEntry kVector3D4Members[] = {{u"w", u"float", 0, 0}};
// The order must match S3DColorTransform, since the callbacks read and write the record as one
// value of that type: the multiplier word first, then the added word.
constexpr ODStructureMemberEntry kColor3DMembers[] = {{u"rgbMul", u"int", 0, 0},
                                                      {u"rgbAdd", u"int", 0, 0}};

// The constructors give every argument the default that a missing argument
// reads as, so that a call with fewer arguments finds the constructor (and
// not the base structure's "int length"); a Color3D made without arguments
// is the neutral transform.
constexpr ODNativeMethodEntry kVector3DMethods[] = {
    {u"<init>", nullptr, u"double x = 0.0, double y = 0.0, double z = 0.0", &Vector3DConstruct,
     kODMethodPlain},
    {u"equals", u"boolean", u"Vector3D v", &Vector3DEquals, kODMethodConst},
    {u"clone", u"Vector3D", u"", &Vector3DClone, kODMethodConst},
    {u"copy", u"Vector3D", u"Vector3D v", &Vector3DCopy, kODMethodPlain},
    {u"add", u"Vector3D", u"Vector3D v", &Vector3DAddSub<1>, kODMethodPlain},
    {u"sub", u"Vector3D", u"Vector3D v", &Vector3DAddSub<-1>, kODMethodPlain},
    {u"mul", u"Vector3D", u"double s", &Vector3DScale<false>, kODMethodPlain},
    {u"div", u"Vector3D", u"double s", &Vector3DScale<true>, kODMethodPlain},
    {u"absolute", u"double", u"", &Vector3DAbsolute, kODMethodConst},
    {u"normalize", u"Vector3D", u"", &Vector3DNormalize, kODMethodPlain},
    {u"innerProduct", u"double", u"Vector3D v", &Vector3DInnerProduct, kODMethodConst},
    {u"exteriorProduct", u"Vector3D", u"Vector3D v", &Vector3DExteriorProduct, kODMethodConst},
};
// Redefines only what has to handle w. The other vector methods are inherited from Vector3D and
// use the first 12 bytes.
constexpr ODNativeMethodEntry kVector3D4Methods[] = {
    {u"<init>", nullptr, u"double x = 0.0, double y = 0.0, double z = 0.0, double w = 0.0",
     &Vector3D4Construct, kODMethodPlain},
    {u"clone", u"Vector3D4", u"", &Vector3D4Clone, kODMethodConst},
    {u"copy", u"Vector3D4", u"Vector3D4 v", &Vector3D4Copy, kODMethodPlain},
};
// The two forms of blend are told apart by their argument: a Color3D gives a combined Color3D, an
// integer gives the transformed colour as an integer.
constexpr ODNativeMethodEntry kColor3DMethods[] = {
    {u"<init>", nullptr, u"int rgbMul = 0xFFFFFF, int rgbAdd = 0", &Color3DConstruct,
     kODMethodPlain},
    {u"set", u"Color3D", u"int rgbMul, int rgbAdd", &Color3DSet, kODMethodPlain},
    {u"copy", u"Color3D", u"Color3D color", &Color3DCopy, kODMethodPlain},
    {u"blend", u"Color3D", u"Color3D color", &Color3DBlend, kODMethodConst},
    {u"blend", u"int", u"int color", &Color3DBlendColor, kODMethodConst},
};

}  // namespace

// The name given here is the one under which od3DNewValue creates results and Vector3D4 looks up
// its base, so these strings must stay the same.
ODVector3DClass::ODVector3DClass(ODClass* pClassOfClass)
    : ODStructuredPointerClass(pClassOfClass, u"Vector3D") {}
ODVector3DClass::~ODVector3DClass() = default;
void ODVector3DClass::DefineMembers(ODContext* pContext) {
    // The base members come first, so that the structure's own overloads stand ahead of the new
    // ones in each list, as the reordering in od3DDeclare expects.
    ODStructuredPointerClass::DefineMembers(pContext);
    od3DDeclare(this, pContext, kVector3DMembers, kVector3DMethods);
}

ODVector3D4Class::ODVector3D4Class(ODClass* pClassOfClass)
    : ODStructuredPointerClass(pClassOfClass, u"Vector3D4") {}
ODVector3D4Class::~ODVector3D4Class() = default;
void ODVector3D4Class::Initialize(ODContext* pContext) {
    // Vector3D is the base structure: its methods, members x, y, z, size and
    // alignment; w follows at offset 12.
    if (m_pBaseClass == nullptr && pContext != nullptr) {
        // Runs only when no base is set yet and a context is there to search. Vector3D must
        // already be known to the context, else no base is set here.
        if (ODClass* pBase = pContext->FindClass(u"Vector3D")) {
            SetBaseClass(pContext, pBase);
        }
    }
    // Comes after the base is set, so that the base initialisation already sees Vector3D as the
    // parent.
    ODStructuredPointerClass::Initialize(pContext);
}
void ODVector3D4Class::DefineMembers(ODContext* pContext) {
    ODStructuredPointerClass::DefineMembers(pContext);
    od3DDeclare(this, pContext, kVector3D4Members, kVector3D4Methods);
}

ODColor3DClass::ODColor3DClass(ODClass* pClassOfClass)
    : ODStructuredPointerClass(pClassOfClass, u"Color3D") {}
ODColor3DClass::~ODColor3DClass() = default;
void ODColor3DClass::DefineMembers(ODContext* pContext) {
    ODStructuredPointerClass::DefineMembers(pContext);
    od3DDeclare(this, pContext, kColor3DMembers, kColor3DMethods);
    // The size is known only after the members are declared, so this test has to follow
    // od3DDeclare. It also makes sure that the image can hold both words.
    if (GetSize() >= static_cast<int64_t>(kColor3DSize)) {
        // The neutral transform is the default record of every new value.
        const S3DColorTransform neutral;
        // The image takes the full record size, with added bytes set to 0, and the neutral
        // transform is then copied over its start.
        m_image.resize(static_cast<size_t>(GetSize()), 0);
        std::memcpy(m_image.data(), &neutral, sizeof(neutral));
    }
}

}  // namespace Ondrel
