// Library set-up and tasks: the counted set-up and closing of the library,
// the per-thread task counts, the library version and the image heap.
#pragma once

#include <cstdint>

#include "common/base/vsl_heap.h"
#include "platform/core/qgx_export.h"

// The library's version number.
constexpr uint32_t VSL_LIBRARY_VERSION = 0x310A0;

extern "C" {

QGX_EXPORT uint32_t qgxGetLibraryVersion();

// Sets the library up on the first call (detection, tables, heaps, the
// calling thread as a task, the timer resolution); later calls only count.
// Returns the new count when the library was already set up, else the
// answer of the timer request (0).
QGX_EXPORT intptr_t qgxInitializeLibrary();

// Counts down; the call that reaches zero closes the calling thread's task,
// frees the thread-local slot, the global heap and the image heap. Destroy
// every engine object first: a heap that still holds blocks made since
// set-up is kept, and its blocks are listed on the debug output with a line
// that counts them; a heap holding only what static initialisers made
// before set-up (the class factory's table) is kept silently.
QGX_EXPORT void qgxCloseLibrary();

// -1 before set-up; otherwise the thread's new task count, except that a
// thread's first call returns the exception filter installed before (as an
// address, 0 for none).
QGX_EXPORT intptr_t qgxInitializeTask();

// -1 before set-up; 0 when the thread is no task; the remaining count while
// it is above zero; 1 when the thread's record was freed.
QGX_EXPORT intptr_t qgxCloseTask();

// The image heap (zero-filled blocks), made when there is none.
QGX_EXPORT HVSLHEAP qgxGetImageGlobalHeap();

}  // extern "C"
