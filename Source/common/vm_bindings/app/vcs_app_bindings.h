// Set-up of the top binding library: the child machine's natives and
// constructor and the user-interface devices' (clipboard, vibrator,
// joystick), entered into the VM's built-in tables. It links the
// environment VM (and through it the graphics and media layers); a program
// that starts child machines calls the set-up once (more calls do nothing).
#pragma once

#include <cstdint>

#include "common/vm/vcs_native_binding.h"
#include "platform/core/qgx_export.h"

// Registers the rows (and the system bindings' rows the child needs); true
// when they are in the tables.
QGX_EXPORT bool vcsRegisterAppBindings();

// The rows this library registers (names without prefix, sorted), and the
// natives it exports without a row.
QGX_EXPORT const VCSMirel2::NATIVE_ENTRY* vcsGetAppBindingNatives(uint32_t* pCount);
QGX_EXPORT const VCSMirel2::CONSTRUCTOR_ENTRY* vcsGetAppBindingConstructors(uint32_t* pCount);
QGX_EXPORT const VCSMirel2::NativeFunction* vcsGetAppExportOnlyNatives(uint32_t* pCount);
