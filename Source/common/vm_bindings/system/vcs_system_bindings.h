// Set-up of the system bindings: the natives and object constructors of the
// synchronisation objects and of the file, memory-reference file and HTTP
// file wrappers, entered into the VM's built-in tables. The VM never links
// this library; a program that runs VM code with these classes calls the
// set-up function once before (more calls do nothing).
#pragma once

#include <cstdint>

#include "common/vm/vcs_native_binding.h"
#include "platform/core/qgx_export.h"

// Registers the rows; true when they are in the tables.
QGX_EXPORT bool vcsRegisterSystemBindings();

// The rows this library registers (names without prefix, sorted).
QGX_EXPORT const VCSMirel2::NATIVE_ENTRY* vcsGetSystemBindingNatives(uint32_t* pCount);
QGX_EXPORT const VCSMirel2::CONSTRUCTOR_ENTRY* vcsGetSystemBindingConstructors(uint32_t* pCount);
