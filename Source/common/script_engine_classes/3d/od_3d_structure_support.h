// Helpers shared by the 3D value structures of this library (not exported):
// the this check, operand views, float access and new values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "common/script/od_class.h"
#include "common/script/od_context.h"
#include "common/script/od_object.h"
#include "common/script/od_structure.h"
#include "common/script_classes/od_class_binding.h"

namespace Ondrel {

// The record behind `this`: `this` must be a structured pointer ("this が
// <class> ではありません" otherwise) whose view holds nSize bytes with data
// ("<class> の this ポインタが有効ではありません" otherwise). Null after
// raising (nothing is raised while an exception is pending).
uint8_t* od3DCheckThis(ODContext* pContext, ODObject* pThis, const char16_t* pwszClass,
                       uint64_t nSize);

// The bytes of argument i when it is a typed pointer whose view holds nSize
// bytes with data; else null.
uint8_t* od3DOperand(ODObject** ppArgs, int32_t nArgCount, int32_t i, uint64_t nSize);

// `this` with one more count, the result of the methods that return it.
ODObject* od3DReturnThis(ODObject* pThis);

// A new one-record value of the class holding nSize bytes of pRecord (one
// count for the caller), or null after an error.
ODObject* od3DNewValue(ODContext* pContext, const char16_t* pwszClass, const void* pRecord,
                       size_t nSize);

// Declares the members, then the methods, of a structure class.
void od3DDeclare(ODStructuredPointerClass* pClass, ODContext* pContext,
                 std::span<const ODStructureMemberEntry> members,
                 std::span<const ODNativeMethodEntry> methods);

// The length of (x, y, z): the sum of squares in float, the root in double,
// rounded to float.
float od3DLength(float x, float y, float z);

inline float od3DLoad(const uint8_t* p, int i) {
    float f;
    std::memcpy(&f, p + 4 * i, sizeof(f));
    return f;
}

inline void od3DStore(uint8_t* p, int i, float f) {
    std::memcpy(p + 4 * i, &f, sizeof(f));
}

template <class T>
T od3DRead(const uint8_t* p) {
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
}

template <class T>
void od3DWrite(uint8_t* p, const T& value) {
    std::memcpy(p, &value, sizeof(T));
}

}  // namespace Ondrel
