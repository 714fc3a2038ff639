// The native through which an application's main module starts its Ondrel
// script: "Ondrel::RunScript" (script path, argument text). The script runs
// in a script machine of its own whose compiled functions become VM code of
// the calling machine (and native code when that machine's environment
// enables the compiler); its load errors and an uncaught exception go to the
// standard error. r0: 0 when the script ran, 1 when it could not be loaded
// or ended with an uncaught exception.
#pragma once

// Enters the native into the VM's built-in table; true when it is there.
bool RegisterRunScriptNative();
