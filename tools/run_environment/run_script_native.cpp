// "Ondrel::RunScript": an Ondrel script started from VM code.
#include "run_environment/run_script_native.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/script/od_array.h"
#include "common/script/od_class.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_script.h"
#include "common/script/od_virtual_machine.h"
#include "common/environment/s_environment.h"
#include "common/system/s_parser_error.h"
#include "common/system/s_string.h"
#include "common/vm/vcs_context.h"
#include "common/vm/vcs_native_binding.h"
#include "common/vm/vcs_script_host_vm.h"
#include "common/vm_bindings/vcs_native_frame.h"
#include "support/ondrel_reports.h"

namespace {

// print(values...): the values' texts, one space apart, and a line break.
Ondrel::ODObject* RunScriptPrint(Ondrel::ODContext*, void*, Ondrel::ODObject*,
                                 Ondrel::ODObject** ppArgs, int32_t nArgCount) {
    // Written by length, so a zero byte inside a value's text does not cut the line short. The
    // flush makes each line appear while the script still runs, even when the standard output is a
    // pipe.
    const std::string line = odToolPrintLine(ppArgs, nArgCount);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return nullptr;
}

// print and the String array "arguments" (the argument text split at spaces).
void RunScriptGlobals(Ondrel::ODVirtualMachine& vm, const SSystem::SString& strArgument) {
    using namespace Ondrel;
    // Needs a machine that is already initialised, since the classes Function and String are
    // looked up in it, and must come before LoadScript so that the script finds both globals.
    ODContext* pContext = vm.GetMainContext();
    auto* pPrototype = new ODFunctionPrototype;
    pPrototype->m_flags = ODFunctionPrototype::flagVariadic;
    pPrototype->m_pfnNative = &RunScriptPrint;
    auto* pFunction = new ODFunctionObject(pPrototype, vm.FindClass(u"Function"));
    pFunction->m_strName.AssignText(u"print");
    pContext->ReleaseObject(vm.DefineMember(pContext, u"print", pFunction));

    ODArray* pArguments = pContext->NewArray(kODArrayDefaultMaxLength, vm.FindClass(u"String"));
    const std::u16string text(strArgument.GetText(), strArgument.GetLength());
    int32_t nIndex = 0;
    size_t nStart = 0;
    // Runs of spaces give no empty elements: in "a  b" (two spaces) the words found are "a" at 0,
    // an empty one at 2, which is skipped, and "b" at 3, so the array holds two. After the last
    // word nEnd is the text's length and nStart goes one past it, which ends the loop. An empty
    // text leaves the array empty.
    while (nStart < text.size()) {
        size_t nEnd = text.find(u' ', nStart);
        if (nEnd == std::u16string::npos) {
            nEnd = text.size();
        }
        if (nEnd > nStart) {
            const std::u16string word = text.substr(nStart, nEnd - nStart);
            ODObject* pText = pContext->NewString(SSystem::SString(word.c_str()));
            pContext->ReleaseObject(pArguments->SetElementAt(pContext, nIndex++, pText));
        }
        nStart = nEnd + 1;
    }
    pContext->ReleaseObject(vm.DefineMember(pContext, u"arguments", pArguments));
}

}  // namespace

// A returned text reports a bad pointer, and no result is stored then; nullptr means that the call
// was carried out, and r0 tells how the script fared.
extern "C" const char16_t* vcs_nakedcall_Ondrel_RunScript(VCSMirel2::Context* c, uint64_t* a) {
    SSystem::SString strScript;
    SSystem::SString strArgument;
    if (VCSMirel2::vcsReadInputText(c, a[0], strScript) == VCSMirel2::VM_MAP_FAILED) {
        return u"invalid pointer for pszScript at Ondrel::RunScript";
    }
    // A null argument pointer is allowed and counts as an empty text; the script path has no such
    // exemption.
    if (a[1] != 0 &&
        VCSMirel2::vcsReadInputText(c, a[1], strArgument) == VCSMirel2::VM_MAP_FAILED) {
        return u"invalid pointer for pszArgument at Ondrel::RunScript";
    }
    auto* pHost = dynamic_cast<VCSMirel2::ScriptHostVM*>(c->vm);
    int32_t nStatus = 0;
    {
        Ondrel::ODVirtualMachine vm;
        vm.Initialize(0x7F);
        if (pHost != nullptr) {
            // The script's functions become VM code of this machine; native
            // code only when the application's environment enables it.
            const SSystem::SEnvironment* pEnvironment =
                dynamic_cast<const SSystem::SEnvironment*>(pHost);
            vm.SetMirelVM(pHost);
            vm.SetCompileFunctions(true);
            // A host that is no SEnvironment has no compiler setting to ask, so native code is on
            // for it.
            vm.SetCompileNative(
                pEnvironment == nullptr ||
                const_cast<SSystem::SEnvironment*>(pEnvironment)->IsEnabledMirel2JITCompiler());
        }
        RunScriptGlobals(vm, strArgument);
        Ondrel::ODContext* pContext = vm.GetMainContext();
        Ondrel::ODScript* pScript = vm.LoadScript(pContext, strScript.GetText());
        // The tests stop at the first that holds, so once load errors are printed, the context is
        // not asked for an exception.
        if (odToolPrintLoadErrors(vm) || odToolPrintUncaughtException(pContext) ||
            pScript == nullptr) {
            if (pScript == nullptr && vm.GetErrors().GetLength() == 0) {
                std::fprintf(stderr, "%s: cannot open the script\n",
                             odToolNarrow(strScript).c_str());
            }
            nStatus = 1;
        }
    }
    // The script machine's block has ended, so it is already destroyed here; only the status
    // outlives it.
    VCSMirel2::vcsSetResultInt(c, nStatus);
    return nullptr;
}

bool RegisterRunScriptNative() {
    // The 2 matches the argument slots a[0] and a[1] that the native reads; the count passed below
    // must equal the number of rows.
    static const VCSMirel2::NATIVE_ENTRY kRows[] = {
        {u"Ondrel_RunScript", &vcs_nakedcall_Ondrel_RunScript, 2},
    };
    return VCSMirel2::NativeBinding::RegisterNatives(kRows, 1);
}
