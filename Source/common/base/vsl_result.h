// Result codes of the base library, their message texts, the unhandled-
// exception reporter and the debug trace hook.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/base/vsl_file.h"
#include "platform/fault/fault_handler.h"
#include "platform/core/qgx_export.h"

// A result code. Small values have fixed texts; a value of 0x10000 or more
// (compared unsigned) is the address of a message text of the library.
using VSLRESULT = intptr_t;

enum : intptr_t {
    VSL_RESULT_SUCCESS = 0,
    VSL_RESULT_FAILED = 1,
    VSL_RESULT_ABORTED = 2,
    VSL_RESULT_INVALID_PARAMETER = 3,
    VSL_RESULT_TIMEOUT = 4,
    VSL_RESULT_PENDING = 5,
    VSL_RESULT_STILL_RUNNING = 6,
    VSL_RESULT_UNSUPPORTED = -1,
};

// Defines a message text that a result code may carry, at namespace scope in
// a source file:
//     VSL_RESULT_TEXT(kBadEntry, "...");
//     return reinterpret_cast<VSLRESULT>(kBadEntry);
// Texts defined this way are the ones vslGetResultText recognises.
#define VSL_RESULT_TEXT(name, text) \
    __attribute__((used, section("qgx_result_texts"))) const char name[] = text

extern "C" {

// The text of a result code: the fixed texts of 0 to 6 and -1; the code
// itself when it is the address of one of the library's message texts; the
// unknown-code text for everything else.
QGX_EXPORT const char* vslGetResultText(VSLRESULT nResult);

// The library's debug trace hook: takes a format text and one argument and
// writes nothing.
QGX_EXPORT void vslTrace(const char* pszFormat, ...);

}  // extern "C"

// The top-level exception filter that library set-up installs. It runs on
// the platform's reporter thread (never inside a signal handler) while the
// faulting thread waits, and answers with a Platform::kException* value.
QGX_EXPORT int vslReportUnhandledException(Platform::ExceptionPointers* pInfo);

// Writes to an open file the hex dump lines of the bytes from pBase + nStart
// up to pBase + nEnd, 16 per line; the line at offset 0 carries the label. Unreadable bytes are
// written as "??" (and "?" in the character column); nothing faults.
QGX_EXPORT void vslWriteMemoryDump(VSLFileObject* pFile, const void* pBase, const char* pszLabel,
                                   intptr_t nStart, intptr_t nEnd);

// The name the reporter shows for an exception code.
QGX_EXPORT const char* vslGetExceptionName(uint32_t nCode);
