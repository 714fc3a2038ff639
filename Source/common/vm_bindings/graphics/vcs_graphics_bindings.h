// Set-up of the graphics binding library: the window, material,
// vertex-buffer and render-context natives and constructors, entered into
// the VM's built-in tables, and the window resolver of the VM's message box
// ("SSystem::MessageBox" shows its box for the window of the call's
// handle). A program calls it once; more calls do nothing.
#pragma once

#include <cstdint>

#include "common/vm/vcs_native_binding.h"
#include "platform/core/qgx_export.h"

// Registers the rows (and the system bindings' rows); true when they are in
// the tables.
QGX_EXPORT bool vcsRegisterGraphicsBindings();

// The rows this library registers (names without prefix, sorted), and the
// natives it exports without a row.
QGX_EXPORT const VCSMirel2::NATIVE_ENTRY* vcsGetGraphicsBindingNatives(uint32_t* pCount);
QGX_EXPORT const VCSMirel2::CONSTRUCTOR_ENTRY* vcsGetGraphicsBindingConstructors(uint32_t* pCount);
QGX_EXPORT const VCSMirel2::NativeFunction* vcsGetGraphicsExportOnlyNatives(uint32_t* pCount);
// The constructors it exports without a row (the class of the render-context
// objects that windows hand out, met in saved states).
QGX_EXPORT const VCSMirel2::ObjectConstructor* vcsGetGraphicsExportOnlyConstructors(
    uint32_t* pCount);
