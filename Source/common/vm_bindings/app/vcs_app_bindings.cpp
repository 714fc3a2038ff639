/*
 * Holds the fixed tables of this library's natives and object constructors and enters them into
 * the VM's built-in tables on request. Registration runs in a set order: the system bindings' rows
 * first, then the natives, then the constructors. The first step that fails ends the sequence. The
 * outcome is kept for the life of the process, so later calls only report it. The three getters
 * work without registration and hand out the tables themselves, not copies.
 */
#include "common/vm_bindings/app/vcs_app_bindings.h"

#include <iterator>
#include <mutex>

#include "common/vm_bindings/app/vcs_mirel2vm_object.h"
#include "common/vm_bindings/app/vcs_ui_device_natives.h"
#include "common/vm_bindings/system/vcs_system_bindings.h"

namespace {

// Sorted by UTF-16 code units; each native row declares the slots its
// native reads.
const VCSMirel2::NATIVE_ENTRY g_appNatives[] = {
    {u"MirelGL_UI_Clipboard_GetPlaneText", &vcs_nakedcall_MirelGL_UI_Clipboard_GetPlaneText, 1},
    {u"MirelGL_UI_Clipboard_HasPlaneText", &vcs_nakedcall_MirelGL_UI_Clipboard_HasPlaneText, 0},
    {u"MirelGL_UI_Clipboard_SetPlaneText", &vcs_nakedcall_MirelGL_UI_Clipboard_SetPlaneText, 1},
    {u"MirelGL_UI_JoyStick_BeginCapture", &vcs_nakedcall_MirelGL_UI_JoyStick_BeginCapture, 3},
    {u"MirelGL_UI_JoyStick_PollJoyStick", &vcs_nakedcall_MirelGL_UI_JoyStick_PollJoyStick, 3},
    {u"MirelGL_UI_JoyStick_ReleaseCapture", &vcs_nakedcall_MirelGL_UI_JoyStick_ReleaseCapture, 2},
    {u"MirelGL_UI_Vibrator_IsInstalled", &vcs_nakedcall_MirelGL_UI_Vibrator_IsInstalled, 1},
    {u"MirelGL_UI_Vibrator_SetPattern", &vcs_nakedcall_MirelGL_UI_Vibrator_SetPattern, 5},
    {u"MirelGL_UI_Vibrator_Start", &vcs_nakedcall_MirelGL_UI_Vibrator_Start, 1},
    {u"MirelGL_UI_Vibrator_Stop", &vcs_nakedcall_MirelGL_UI_Vibrator_Stop, 1},
    {u"SSystem_Mirel2VM_GetExitCode", &vcs_nakedcall_SSystem_Mirel2VM_GetExitCode, 3},
    {u"SSystem_Mirel2VM_OpenVM", &vcs_nakedcall_SSystem_Mirel2VM_OpenVM, 4},
    {u"SSystem_Mirel2VM_ReleaseVM", &vcs_nakedcall_SSystem_Mirel2VM_ReleaseVM, 1},
};

const VCSMirel2::CONSTRUCTOR_ENTRY g_appConstructors[] = {
    {u"MirelGL_UI_JoyStick", &vcs_new_object_MirelGL_UI_JoyStick},
    {u"MirelGL_UI_Vibrator", &vcs_new_object_MirelGL_UI_Vibrator},
    {u"SSystem_Mirel2VM", &vcs_new_object_SSystem_Mirel2VM},
};

// The natives that have no row: programs find them through the export
// table. Referenced here so that the static library keeps them.
const VCSMirel2::NativeFunction g_appExportOnly[] = {
    &vcs_nakedcall_MirelGL_UI_JoyStick_WaitReadyCapture,
};

// The flag and the result belong together: the result is written only inside the call_once body,
// and a caller reads it only after call_once has returned, so it needs no lock of its own.
std::once_flag g_appOnce;
bool g_bAppRegistered = false;

}  // namespace

// The count is optional: a null pCount is skipped and the table is returned all the same.
const VCSMirel2::NATIVE_ENTRY* vcsGetAppBindingNatives(uint32_t* pCount) {
    if (pCount != nullptr) {
        *pCount = uint32_t(std::size(g_appNatives));
    }
    return g_appNatives;
}

const VCSMirel2::CONSTRUCTOR_ENTRY* vcsGetAppBindingConstructors(uint32_t* pCount) {
    if (pCount != nullptr) {
        *pCount = uint32_t(std::size(g_appConstructors));
    }
    return g_appConstructors;
}

const VCSMirel2::NativeFunction* vcsGetAppExportOnlyNatives(uint32_t* pCount) {
    if (pCount != nullptr) {
        *pCount = uint32_t(std::size(g_appExportOnly));
    }
    return g_appExportOnly;
}

// Callers on several threads may arrive together: one runs the body, the others wait in call_once
// until it has ended and then read the same result.
bool vcsRegisterAppBindings() {
    std::call_once(g_appOnce, [] {
        // The && chain stops at the first false, so no constructors are entered when the natives
        // were refused. A false result stays, as the body is not run again.
        g_bAppRegistered = vcsRegisterSystemBindings() &&
                           VCSMirel2::NativeBinding::RegisterNatives(
                               g_appNatives, uint32_t(std::size(g_appNatives))) &&
                           VCSMirel2::NativeBinding::RegisterConstructors(
                               g_appConstructors, uint32_t(std::size(g_appConstructors)));
    });
    return g_bAppRegistered;
}
