// The GTK backend linked into the program (qgx_platform_gtk_linked): the
// dialog service takes it in place of the module.
#include "platform/ui/dialog_gtk_module.h"

extern "C" Platform::DialogBackend* qgxPlatformGtkLinkedOpen() {
    return Platform::OpenGtkDialogBackend().release();
}
