// The compiler's driver: which script functions become VM code, the code
// around a compiled body (prologue, parameters, the implicit return), and
// the module that carries it.
//
// A script machine compiles only when asked (ODVirtualMachine::
// SetCompileFunctions) and when it has a Mirel2 machine to run the code
// (SetMirelVM). Then every function declared afterwards with a body is
// compiled at its declaration, into a module of its own that is built
// (ExecutableModuleMaker::BuildModule), attached to the Mirel2 machine and
// kept by the script machine; the prototype's VM code address becomes
// ((0x01000000 | module index) << 32) | 0. The interpreter's call path then
// runs it on the context's VM thread and looks for a pending script
// exception when it returns.
//
// A function stays interpreted when the compiler refuses it (a construct it
// does not compile), when compiling it raised an error (the interpreter
// reports that error itself when the function runs), when a write of the
// emitter failed, and when it is variadic or takes a pointer parameter or
// a parameter of a declared object class other than var.
//
// Frame of a compiled function (r9 after the prologue):
//   r9 + 24 + 8 i   argument slot i (an object address)
//   r9 + 16         return address
//   r9 + 8          the caller's r10 (the this-object)
//   r9 + 0          the caller's r9
//   r9 - n          the locals' slots, n up to the compiler's frame depth
#pragma once

#include <cstdint>

#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace Ondrel {

class ODCompiler;
class ODContext;
class ODFunctionPrototype;
class ODVirtualMachine;

// What became of one function: whether its VM code leads into native code,
// and for one that stays interpreted, why (the refusal's reason, or the
// first error compiling it raised) and the line of the body where the
// compiler stopped (0 when unknown).
struct ODCompileReport {
    bool m_bNative = false;
    // A speculated version (Integer parameters and result in registers,
    // behind a class test of the arguments) goes before the general one.
    bool m_bSpeculated = false;
    SSystem::SString m_strReason;
    int32_t m_nLine = 0;
};

class QGX_EXPORT ODCompilerDriver {
public:
    enum Result : int32_t {
        resultCompiled = 0,
        resultRefused = 1,     // stays interpreted
        resultUnavailable = 2  // nothing to compile or nowhere to run it
    };

    using Report = ODCompileReport;

    // Compiles the prototype's body into a module of its own, attaches it to
    // the script machine's Mirel2 machine and sets the prototype's VM code
    // address. The context's pending exception and current position are as
    // they were before. The report, when given, says what became of it.
    static int32_t CompilePrototype(ODContext* pContext, ODFunctionPrototype* pPrototype,
                                    uint8_t nOptions = 0, Report* pReport = nullptr);

    // Writes the whole function through the compiler's maker at its current
    // code position: prologue, this slot, parameters, body and the implicit
    // "return;". False when refused (the code written is then incomplete).
    static bool EmitFunction(ODCompiler& compiler, ODFunctionPrototype* pPrototype);
    // The pieces of EmitFunction. EmitPrologue gives the position of the
    // frame size to patch (0 when refused); EmitEpilogue writes the
    // implicit "return;" and the frame size of the compiler's frame depth.
    static uint32_t EmitPrologue(ODCompiler& compiler, ODFunctionPrototype* pPrototype);
    static void EmitEpilogue(ODCompiler& compiler, uint32_t nFramePosition);

    // Byte offset of argument slot i from r9 after the prologue.
    static constexpr int32_t ArgumentOffset(uint32_t i) { return 24 + int32_t(i) * 8; }

    // The offset of the raw entry of the function of the script machine
    // pMachine whose VM code address is nCode (see ODCompiler::
    // SetRawSelfEntry), published when it was compiled for callers in other
    // modules: every parameter an integer taken as its number, the result
    // an object, or with *pRawResult set, the number of an integer the
    // declared class keeps (as the function's own calls of that entry take
    // it: 0 in the exception register, else an object in r0). 0: none.
    static uint32_t RawEntryOffset(const ODVirtualMachine* pMachine, uint64_t nCode,
                                   bool* pRawResult = nullptr);
};

// Called where a script declares a function: compiles it when the script
// machine asks for compiled functions, and tells the machine's compile
// report (ODVirtualMachine::SetCompileReport) what became of it.
QGX_EXPORT void odCompileDeclaredPrototype(ODContext* pContext, ODFunctionPrototype* pPrototype);

}  // namespace Ondrel
