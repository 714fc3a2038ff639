// The window natives of VM programs (MirelGL::Window).
#pragma once

#include <cstdint>

#include "common/vm/vcs_context.h"
#include "common/vm/vcs_object.h"
#include "platform/core/qgx_export.h"

#define VCS_WINDOW_NATIVE(Name)                                                             \
    QGX_EXPORT_C const char16_t* vcs_nakedcall_MirelGL_Window_##Name(VCSMirel2::Context* c, \
                                                                     uint64_t* a)
VCS_WINDOW_NATIVE(CreateDisplay);
VCS_WINDOW_NATIVE(CloseDisplay);
VCS_WINDOW_NATIVE(GetOptionalFlags);
VCS_WINDOW_NATIVE(SetOptionalFlags);
VCS_WINDOW_NATIVE(ChangeCooperationLevel);
VCS_WINDOW_NATIVE(GetCooperationLevel);
VCS_WINDOW_NATIVE(ChangeDisplaySize);
VCS_WINDOW_NATIVE(GetDisplaySize);
VCS_WINDOW_NATIVE(EnableChangePhysicalMode);
VCS_WINDOW_NATIVE(EnableZBuffer);
VCS_WINDOW_NATIVE(SetStereoDisplayMode);
VCS_WINDOW_NATIVE(IsSupportedStereoDisplayMode);
VCS_WINDOW_NATIVE(InitWindowPosition);
VCS_WINDOW_NATIVE(GetNormalWindowPosition);
VCS_WINDOW_NATIVE(GetInternalDisplayPosition);
VCS_WINDOW_NATIVE(SetExteriorBackgroundFrame);
VCS_WINDOW_NATIVE(CreateWindow);
VCS_WINDOW_NATIVE(CloseWindow);
VCS_WINDOW_NATIVE(SetWindowLayout);
VCS_WINDOW_NATIVE(ScreenPositionFromClient);
VCS_WINDOW_NATIVE(ClientPositionFromScreen);
VCS_WINDOW_NATIVE(PostUpdate);
VCS_WINDOW_NATIVE(UpdateWindow);
VCS_WINDOW_NATIVE(ProcessUserInput);
VCS_WINDOW_NATIVE(PostRenderingThread);
VCS_WINDOW_NATIVE(PostUIThread);
VCS_WINDOW_NATIVE(IsWindowActive);
VCS_WINDOW_NATIVE(SetWindowCaption);
VCS_WINDOW_NATIVE(ShowCursor);
VCS_WINDOW_NATIVE(IsShowCursor);
VCS_WINDOW_NATIVE(SetCursor);
VCS_WINDOW_NATIVE(MoveCursorPosition);
VCS_WINDOW_NATIVE(GetCursorPosition);
VCS_WINDOW_NATIVE(GetMonitorFrequency);
VCS_WINDOW_NATIVE(AttachMenu);
VCS_WINDOW_NATIVE(SetPaintInterface);
VCS_WINDOW_NATIVE(SetDirectPaintInterface);
VCS_WINDOW_NATIVE(SetTimerInterface);
VCS_WINDOW_NATIVE(SetMouseInterface);
VCS_WINDOW_NATIVE(SetDirectMouseInterface);
VCS_WINDOW_NATIVE(CaptureMouse);
VCS_WINDOW_NATIVE(ReleaseMouse);
VCS_WINDOW_NATIVE(SetKeyInterface);
VCS_WINDOW_NATIVE(SetCharInputInterface);
VCS_WINDOW_NATIVE(SetCommandInterface);
VCS_WINDOW_NATIVE(GetRenderContext);
VCS_WINDOW_NATIVE(ReleaseRenderContext);
#undef VCS_WINDOW_NATIVE
QGX_EXPORT_C VCSMirel2::Object* vcs_new_object_MirelGL_Window(VCSMirel2::Context* c,
                                                              uint32_t nClassIndex);
// The class of the render-context objects GetRenderContext hands out, made
// when a saved state holds one: it comes back without a context (its
// natives fail the this check until VM code asks the window again). It has
// no row; the VM finds it through the program's export table.
QGX_EXPORT_C VCSMirel2::Object* vcs_new_object_MirelGL_Window_RenderContext(VCSMirel2::Context* c,
                                                                            uint32_t nClassIndex);
