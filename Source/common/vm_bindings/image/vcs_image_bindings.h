// Set-up of the image bindings: the natives and constructors of the VM
// image, the paint context, the pixel functions and the font, entered into
// the VM's built-in tables. It registers the system bindings too. A program
// that paints VM images without windows links this library and no window,
// GL or sound library.
#pragma once

#include <cstdint>

#include "common/vm/vcs_native_binding.h"
#include "platform/core/qgx_export.h"

// Registers the rows (and the system bindings' rows); true when they are
// all in the tables. More calls do nothing.
QGX_EXPORT bool vcsRegisterImageBindings();

// The rows this library registers (names without prefix, sorted).
QGX_EXPORT const VCSMirel2::NATIVE_ENTRY* vcsGetImageBindingNatives(uint32_t* pCount);
QGX_EXPORT const VCSMirel2::CONSTRUCTOR_ENTRY* vcsGetImageBindingConstructors(uint32_t* pCount);
