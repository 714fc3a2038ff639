// The class objects of the memory values: "ArrayBuffer", the nine typed
// pointer classes ("Uint8Pointer" ... "Float64Pointer"), the structured
// pointer classes and "Structure", the default base of every structure.
// The script machine makes them with its built-in classes; the buffers,
// pointers and structure layouts they describe bring their operations.
#pragma once

#include <cstdint>

#include "common/script/od_class.h"
#include "platform/core/qgx_export.h"

namespace Ondrel {

// "ArrayBuffer".
class QGX_EXPORT ODArrayBufferClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODArrayBufferClass)
public:
    ODArrayBufferClass(ODClass* pClassOfClass, const char16_t* pwszName);
    ~ODArrayBufferClass() override;
};

// A pointer class over one element type.
class QGX_EXPORT ODTypedArrayPointerClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODTypedArrayPointerClass)
public:
    // Element types, in the order of the classes "Uint8Pointer" ...
    // "Float64Pointer"; 9 is a structure.
    enum ElementType : int32_t {
        elementUint8 = 0,
        elementInt8 = 1,
        elementUint16 = 2,
        elementInt16 = 3,
        elementUint32 = 4,
        elementInt32 = 5,
        elementInt64 = 6,
        elementFloat32 = 7,
        elementFloat64 = 8,
        elementStructure = 9,
    };

    ODTypedArrayPointerClass(ODClass* pClassOfClass, const char16_t* pwszName,
                             int32_t nElementType);
    ~ODTypedArrayPointerClass() override;

    int32_t GetElementType() const { return m_nElementType; }

    int32_t m_nElementType;
};

// A structure class: a pointer class whose elements are structures.
class QGX_EXPORT ODStructuredPointerClass : public ODTypedArrayPointerClass {
    VSL_DECLARE_DYNAMIC(ODStructuredPointerClass)
public:
    ODStructuredPointerClass(ODClass* pClassOfClass, const char16_t* pwszName);
    ~ODStructuredPointerClass() override;
};

// "Structure".
class QGX_EXPORT ODStructureClass : public ODStructuredPointerClass {
    VSL_DECLARE_DYNAMIC(ODStructureClass)
public:
    ODStructureClass(ODClass* pClassOfClass, const char16_t* pwszName);
    ~ODStructureClass() override;
};

}  // namespace Ondrel
