// Set-up of the media binding library: the sound player, sound recorder,
// audio player, audio decoder and media player natives and constructors,
// entered into the VM's built-in tables. A program calls it once; more calls
// do nothing.
#pragma once

#include <cstdint>

#include "common/vm/vcs_native_binding.h"
#include "platform/core/qgx_export.h"

// Registers the rows (and the system bindings' rows); true when they are in
// the tables.
QGX_EXPORT bool vcsRegisterMediaBindings();

// The rows this library registers (names without prefix, sorted).
QGX_EXPORT const VCSMirel2::NATIVE_ENTRY* vcsGetMediaBindingNatives(uint32_t* pCount);
QGX_EXPORT const VCSMirel2::CONSTRUCTOR_ENTRY* vcsGetMediaBindingConstructors(uint32_t* pCount);
