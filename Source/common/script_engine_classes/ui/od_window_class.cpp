// "Window".
#include "common/script_engine_classes/ui/od_window_class.h"

#include "common/script_classes/od_class_binding.h"

// Gives scripts a common window type with a native prototype, and turns a script value passed as a
// window into the engine object behind it, so callers need one null test for both cases.
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODWindowClass, "Ondrel::ODWindowClass", Ondrel::ODClass)

namespace Ondrel {

ODWindowClass::ODWindowClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODWindowClass::~ODWindowClass() = default;

void ODWindowClass::DefineMembers(ODContext* pContext) {
    odSetNativePrototype(this, pContext);
}

MirelGL::MGLAbstractWindow* ODWindowClass::ResolveWindow(ODObject* pValue) {
    return pValue != nullptr ? odGetNative<MirelGL::MGLAbstractWindow>(pValue) : nullptr;
}

}  // namespace Ondrel
