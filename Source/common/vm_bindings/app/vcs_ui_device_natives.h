// The user-interface devices of VM programs: the clipboard's plain text
// (static natives), a vibrator that keeps a pattern, and a joystick whose
// capture of a VM window survives saving and loading the VM.
#pragma once

#include <cstdint>

#include "common/sprite/mglx_input_device.h"
#include "common/vm/vcs_context.h"
#include "common/vm/vcs_object.h"
#include "platform/core/qgx_export.h"

namespace VCSMirel2 {

class QGX_EXPORT VibratorObject : public Object, public MirelGL::UI::MGLVibrator {
    VSL_DECLARE_DYNAMIC(VibratorObject)
public:
    // The engine's defaults: no pattern, flag 1, value 0.
    VibratorObject() = default;
    ~VibratorObject() override;

    const char16_t* GetVMClassName() const override { return u"MirelGL::UI::Vibrator"; }
};

class QGX_EXPORT JoyStickObject : public Object, public MirelGL::UI::MGLJoyStick {
    VSL_DECLARE_DYNAMIC(JoyStickObject)
public:
    JoyStickObject() = default;
    ~JoyStickObject() override;

    const char16_t* GetVMClassName() const override { return u"MirelGL::UI::JoyStick"; }

    // Record the window's VM handle (0 when it is no VM object) and the
    // value, or forget the handle, then do the engine's operation. No
    // window pointer is kept: a load finds the window again by handle.
    uint32_t BeginCapture(MirelGL::MGLAbstractWindow* pWindow, uint32_t nDeviceMask) override;
    uint32_t ReleaseCapture(MirelGL::MGLAbstractWindow* pWindow) override;

    uint32_t GetCaptureWindow() const { return m_hCaptureWindow; }
    uint32_t GetCaptureValue() const { return m_nCaptureValue; }

    // The capture window's handle (4 bytes) and the value (4 bytes).
    int SaveState(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context* pContext) override;
    // 1 when either field is short.
    int LoadState(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context* pContext) override;
    // Captures the window of the saved handle again when it is still a
    // window; nothing for handle 0 or a handle that is no window.
    int ResumeAfterLoad(VirtualMachine* pVM, Context* pContext) override;

private:
    uint32_t m_hCaptureWindow = 0;
    uint32_t m_nCaptureValue = 0;
};

}  // namespace VCSMirel2

QGX_EXPORT_C const char16_t* vcs_nakedcall_MirelGL_UI_Clipboard_HasPlaneText(VCSMirel2::Context* c,
                                                                             uint64_t* a);
QGX_EXPORT_C const char16_t* vcs_nakedcall_MirelGL_UI_Clipboard_GetPlaneText(VCSMirel2::Context* c,
                                                                             uint64_t* a);
QGX_EXPORT_C const char16_t* vcs_nakedcall_MirelGL_UI_Clipboard_SetPlaneText(VCSMirel2::Context* c,
                                                                             uint64_t* a);

#define VCS_VIBRATOR_NATIVE(Name)                                                                \
    QGX_EXPORT_C const char16_t* vcs_nakedcall_MirelGL_UI_Vibrator_##Name(VCSMirel2::Context* c, \
                                                                          uint64_t* a)
VCS_VIBRATOR_NATIVE(SetPattern);
VCS_VIBRATOR_NATIVE(Start);
VCS_VIBRATOR_NATIVE(Stop);
VCS_VIBRATOR_NATIVE(IsInstalled);
#undef VCS_VIBRATOR_NATIVE

#define VCS_JOYSTICK_NATIVE(Name)                                                                \
    QGX_EXPORT_C const char16_t* vcs_nakedcall_MirelGL_UI_JoyStick_##Name(VCSMirel2::Context* c, \
                                                                          uint64_t* a)
VCS_JOYSTICK_NATIVE(BeginCapture);
VCS_JOYSTICK_NATIVE(WaitReadyCapture);
VCS_JOYSTICK_NATIVE(ReleaseCapture);
VCS_JOYSTICK_NATIVE(PollJoyStick);
#undef VCS_JOYSTICK_NATIVE

QGX_EXPORT_C VCSMirel2::Object* vcs_new_object_MirelGL_UI_Vibrator(VCSMirel2::Context* c,
                                                                   uint32_t nClassIndex);
QGX_EXPORT_C VCSMirel2::Object* vcs_new_object_MirelGL_UI_JoyStick(VCSMirel2::Context* c,
                                                                   uint32_t nClassIndex);
