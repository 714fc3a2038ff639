// Runs arbitrary text as a whole script three times: in a machine that
// compiles every function it declares to VM code run on a Mirel2 machine's
// interpreter, in one that also compiles that VM code to native code, and
// in a machine that interprets everything. The compiler may refuse any
// function (which then runs its tokens), but nothing may fault the host,
// and when the runs end within the budget they must agree: the same
// pending exception text and the same value of the global "result".
//
// Another thread requests an abort of each run after a short budget; a run
// that was aborted is not compared.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "common/script/od_context.h"
#include "script_abort_timer.h"
#include "common/script/od_object.h"
#include "common/script/library/od_system_classes.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_array.h"
#include "common/system/s_string.h"
#include "common/system/s_string_parser.h"
#include "common/vm/vcs_script_host_vm.h"
#include "platform/core/debug_output.h"

namespace {

constexpr auto kBudget = std::chrono::milliseconds(40);

struct Outcome {
    bool bAborted = false;
    std::u16string strException;
    std::u16string strResult;
};

std::u16string TextOf(Ondrel::ODObject* pObject) {
    SSystem::SString strText;
    if (pObject == nullptr) {
        return u"<none>";
    }
    if (!pObject->ToString(strText)) {
        return u"<no text>";
    }
    return strText.GetText() != nullptr ? std::u16string(strText.GetText()) : std::u16string();
}

Outcome Run(const std::u16string& text, VCSMirel2::ScriptHostVM* pEnvironment, bool bNative) {
    Outcome outcome;
    Ondrel::ODVirtualMachine vm;
    vm.Initialize(0x01);
    if (pEnvironment != nullptr) {
        vm.SetMirelVM(pEnvironment);
        vm.SetCompileFunctions(true);
        vm.SetCompileNative(bNative);
    }
    Ondrel::ODContext* pContext = vm.GetMainContext();
    {
        QgxFuzz::ScriptAbortTimer timer(pContext, kBudget);
        vm.RunScript(pContext, text.c_str(), u"main.od");
        timer.Stop();
        outcome.bAborted =
            timer.Fired() || pContext->GetControl() == Ondrel::ODContext::controlAbort;
    }
    if (Ondrel::ODObject* pException = pContext->GetException()) {
        outcome.strException = TextOf(pException);
    }
    pContext->ClearException();
    if (!outcome.bAborted) {
        Ondrel::ODObject* pResult = vm.GetMember(pContext, u"result");
        outcome.strResult = TextOf(pResult != nullptr ? pResult->Dereference() : nullptr);
        pContext->ReleaseObject(pResult);
        pContext->ClearException();
    }
    return outcome;
}

std::string Utf8(const std::u16string& text) {
    SSystem::SArray<uint8_t> bytes;
    const uint8_t* p = SSystem::SString(text.c_str()).ToAnsi(bytes);
    return p != nullptr ? std::string(reinterpret_cast<const char*>(p)) : std::string();
}

// Compiled code reads and writes typed pointers through the VM's address
// translation: an access past the pointer's window (or through a null
// structure pointer) stops with the VM's memory fault (its text, or the
// out-of-range text compiled code reports faults as), or a nested window of
// a record at the window's end with the short-pointer text, where the
// interpreter raises the text of the case. That difference is known and named; any
// other must not occur.
bool IsKnownWindowDifference(const std::u16string& strCompiled,
                             const std::u16string& strInterpreted) {
    const bool bVMFault = strCompiled == u"メモリ読み込み例外が発生しました" ||
                          strCompiled == u"メモリ書き出し例外が発生しました" ||
                          strCompiled == u"指標が範囲を超えています" ||
                          strCompiled == u"不正な構造体ポインタのメンバ参照です";
    const bool bOutOfRange = strInterpreted == u"指標が範囲外です" ||
                             strInterpreted == u"指標が範囲を超えています" ||
                             strInterpreted == u"不正な構造体ポインタのメンバ参照です";
    return bVMFault && bOutOfRange;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Platform::SetDebugOutputSink(&Platform::DebugOutputSilent, nullptr);
    Ondrel::odRegisterSystemClasses();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize < 1 || nSize > 1 << 12) {
        return 0;
    }
    SSystem::SStringParser decoder;
    decoder.LoadBytes(pData, static_cast<uint32_t>(nSize), -1);
    std::u16string text(decoder.GetTextBuffer(), decoder.GetTextLength());

    const Outcome interpreted = Run(text, nullptr, false);
    for (const bool bNative : {false, true}) {
        Outcome compiled;
        {
            // The Mirel2 machine outlives the script machine, which detaches
            // its modules from it when it goes.
            VCSMirel2::ScriptHostVM environment;
            compiled = Run(text, &environment, bNative);
            environment.Shutdown();
        }
        if (compiled.bAborted || interpreted.bAborted) {
            continue;
        }
        if (IsKnownWindowDifference(compiled.strException, interpreted.strException)) {
            continue;
        }
        if (compiled.strException != interpreted.strException ||
            compiled.strResult != interpreted.strResult) {
            std::fprintf(stderr,
                         "compiled (%s) and interpreted runs differ\n"
                         "  exception: compiled \"%s\", interpreted \"%s\"\n"
                         "  result: compiled \"%s\", interpreted \"%s\"\n",
                         bNative ? "native code" : "VM code", Utf8(compiled.strException).c_str(),
                         Utf8(interpreted.strException).c_str(), Utf8(compiled.strResult).c_str(),
                         Utf8(interpreted.strResult).c_str());
            std::abort();
        }
    }
    return 0;
}
