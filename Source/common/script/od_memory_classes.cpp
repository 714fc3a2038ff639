// The class objects of the memory values.

#include "common/script/od_memory_classes.h"

// Defines the runtime type entries, constructors and destructors of the two structure-related
// classes, whose construction passes up a chain: ODStructureClass adds nothing of its own, and
// ODStructuredPointerClass fixes the element type to elementStructure, so a caller cannot pick
// another.
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODStructuredPointerClass, "Ondrel::ODStructuredPointerClass",
                      Ondrel::ODTypedArrayPointerClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODStructureClass, "Ondrel::ODStructureClass",
                      Ondrel::ODStructuredPointerClass)

namespace Ondrel {

ODStructuredPointerClass::ODStructuredPointerClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODTypedArrayPointerClass(pClassOfClass, pwszName, elementStructure) {}

ODStructuredPointerClass::~ODStructuredPointerClass() = default;

ODStructureClass::ODStructureClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODStructuredPointerClass(pClassOfClass, pwszName) {}

ODStructureClass::~ODStructureClass() = default;

}  // namespace Ondrel
