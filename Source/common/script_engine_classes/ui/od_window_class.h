// "Window": the script type of anything that is a window. It declares
// nothing; "Dialog" derives from it, WindowSprite implements it, and every
// wndParent argument has its type. A value passed as a Window is resolved to
// the engine window its native object holds; anything else is no window.
#pragma once

#include "common/graphics/window/mgl_abstract_window.h"
#include "common/script/od_class.h"
#include "platform/core/qgx_export.h"

namespace Ondrel {

class ODContext;
class ODObject;

class QGX_EXPORT ODWindowClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODWindowClass)
public:
    explicit ODWindowClass(ODClass* pClassOfClass, const char16_t* pwszName = u"Window");
    ~ODWindowClass() override;
    // An empty native object as prototype; no constants, no methods.
    void DefineMembers(ODContext* pContext) override;

    // The engine window a script value stands for, or null (null, missing,
    // or not holding a window).
    static MirelGL::MGLAbstractWindow* ResolveWindow(ODObject* pValue);
};

}  // namespace Ondrel
