// Reports on the library's debug channel (Platform::DebugOutput) for the
// failures that a script cannot see otherwise: a load of an image, sound,
// movie or model that failed (the call only gives false), and an exception
// that an engine callback caller (a timer, a listener, a button or sound
// listener, a dialog's event methods) discards.
//
//   game.od:12: Image.loadImage: cannot load "coin.png": the file cannot be opened
//   game.od:30: exception in Ball.onTimer, ignored: 数式の解釈中に文末に到達しました
//
// A host that wants these shows the channel (qgx-run-environment -v,
// ondrel_run -v); a host that silences it prints nothing. Each distinct
// report is made once per process: a load by its place in the script and its
// path, an exception by the place it was raised (or, without one, by the
// callback's class and method), so a timer that throws at every tick
// reports once. The first kMaxDistinctReports places are remembered; after
// that nothing more is reported.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/core/qgx_export.h"

namespace Ondrel {

class ODContext;

constexpr size_t kMaxDistinctReports = 1024;

// A failed load by path: where the script called it (when the context runs
// a script), what failed ("Image.loadImage"), the path and the reason: "the
// file cannot be opened" when the path does not open for reading (an empty
// path: "no file named"), else pszUnread, what the loader found wrong with
// a file it could open.
QGX_EXPORT void odReportLoadFailure(ODContext* pContext, const char* pszWhat,
                                    const char16_t* pwszPath, const char* pszUnread);
// A failed load from a stream or file object (no path to name).
QGX_EXPORT void odReportStreamLoadFailure(ODContext* pContext, const char* pszWhat,
                                          const char* pszReason);
// The pending exception of a callback's context, about to be discarded with
// it; the exception stays pending. pwszClass and pwszMethod name the
// callback ("Ball", "onTimer").
QGX_EXPORT void odReportDiscardedException(ODContext* pContext, const char16_t* pwszClass,
                                           const char16_t* pwszMethod);
// Forgets the places reported so far (for tests).
QGX_EXPORT void odForgetDebugReports();

}  // namespace Ondrel
