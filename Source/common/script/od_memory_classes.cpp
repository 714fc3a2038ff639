// The class objects of the memory values.

#include "common/script/od_memory_classes.h"

VSL_IMPLEMENT_DYNAMIC(Ondrel::ODArrayBufferClass, "Ondrel::ODArrayBufferClass", Ondrel::ODClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODTypedArrayPointerClass, "Ondrel::ODTypedArrayPointerClass",
                      Ondrel::ODClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODStructuredPointerClass, "Ondrel::ODStructuredPointerClass",
                      Ondrel::ODTypedArrayPointerClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODStructureClass, "Ondrel::ODStructureClass",
                      Ondrel::ODStructuredPointerClass)

namespace Ondrel {

ODArrayBufferClass::ODArrayBufferClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODArrayBufferClass::~ODArrayBufferClass() = default;

ODTypedArrayPointerClass::ODTypedArrayPointerClass(ODClass* pClassOfClass, const char16_t* pwszName,
                                                   int32_t nElementType)
    : ODClass(pClassOfClass, pwszName), m_nElementType(nElementType) {}

ODTypedArrayPointerClass::~ODTypedArrayPointerClass() = default;

ODStructuredPointerClass::ODStructuredPointerClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODTypedArrayPointerClass(pClassOfClass, pwszName, elementStructure) {}

ODStructuredPointerClass::~ODStructuredPointerClass() = default;

ODStructureClass::ODStructureClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODStructuredPointerClass(pClassOfClass, pwszName) {}

ODStructureClass::~ODStructureClass() = default;

}  // namespace Ondrel
