// "Runnable" and "Thread": the class objects and the method callbacks over
// the script thread object.
#include "common/script_classes/system/od_thread_classes.h"

#include <cstdint>
#include <string>

#include "common/base/vsl_object.h"
#include "common/script/od_context.h"
#include "common/script/od_thread.h"
#include "common/script/od_virtual_machine.h"
#include "common/script_classes/od_class_binding.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_parser_error.h"
#include "common/system/s_system_info.h"

// Implements the script classes Runnable and Thread as tables of native callbacks over ODThread,
// the object that holds a target and a system thread. Each DefineMembers hands its table to the
// class. The Thread class also replaces its prototype with an ODThread. At call time the Thread
// methods pass `this` through ODThreadClass::CheckThis and then act on the ODThread. The static
// functions take no `this` and work on the calling context instead: its owner, its sleep and its
// call stack.
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODRunnableClass, "Ondrel::ODRunnableClass", Ondrel::ODClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODThreadClass, "Ondrel::ODThreadClass", Ondrel::ODClass)

namespace Ondrel {

namespace {

// Collects what the call stack dump writes.
class ThreadStackText : public SSystem::SOutputStream {
public:
    // Takes the whole block each time and reports the full count, so a writer sees no short write.
    // The bytes are appended with their length, so the text needs no terminator.
    uint32_t Write(const void* pBytes, uint32_t nBytes) override {
        m_text.append(static_cast<const char*>(pBytes), nBytes);
        return nBytes;
    }
    std::string m_text;
};

ODObject* ThreadConstruct(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                          int32_t nArgCount) {
    ODThread* pThread = ODThreadClass::CheckThis(pContext, pThis,
                                                 u"Thread.<init> の this が Thread ではありません");
    if (pThread == nullptr) {
        return nullptr;
    }
    // Only the target is stored here. Nothing runs until start is called.
    pThread->SetTarget(pContext, odArgument(ppArgs, nArgCount, 0));
    return nullptr;
}

ODObject* ThreadStart(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    ODThread* pThread =
        ODThreadClass::CheckThis(pContext, pThis, u"Thread.start の this が Thread ではありません");
    if (pThread != nullptr) {
        // A second start, or one without a context, does nothing.
        pThread->Start();
    }
    return nullptr;
}

ODObject* ThreadRun(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    // The null text makes a wrong `this` a silent no-op here, where start and join raise an error.
    // A thread without a target ends the same way, with nothing run.
    ODThread* pThread = ODThreadClass::CheckThis(pContext, pThis, nullptr);
    ODObject* pTarget = pThread != nullptr ? pThread->GetTarget() : nullptr;
    if (pTarget == nullptr) {
        return nullptr;
    }
    // The target is held for the call: the call may replace it.
    ODObject::AddRef(pTarget);
    // Whatever the target's run returns is not wanted, so its count is given back at once. The
    // release after it pairs with the AddRef above and must stay last, since the call still uses
    // the target.
    pContext->ReleaseObject(pContext->CallMethod(pTarget, u"run", nullptr, 0, 0, nullptr));
    pContext->ReleaseObject(pTarget);
    return nullptr;
}

ODObject* ThreadJoin(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                     int32_t nArgCount) {
    ODThread* pThread =
        ODThreadClass::CheckThis(pContext, pThis, u"Thread.join の this が Thread ではありません");
    if (pThread == nullptr) {
        return nullptr;
    }
    // A missing argument reads as 0, so join() and join(0) both wait without limit, as does a
    // negative value. join(50) passes 50 through unchanged.
    int64_t nMillis = odArgInteger(ppArgs, nArgCount, 0, 0);
    if (nMillis <= 0) {
        nMillis = -1;  // no limit
    }
    pContext->WaitFor(&pThread->GetSystemThread(), nMillis);
    return nullptr;
}

// The returned object carries one count for the caller, taken by TryRetain for a script thread and
// by AddRef for another kind of owner. A context without an owner gives null.
ODObject* ThreadCurrentThread(ODContext* pContext, void*, ODObject*, ODObject**, int32_t) {
    ODObject* pOwner = pContext->m_owner;
    if (pOwner == nullptr) {
        return nullptr;
    }
    // A script thread's own object may be in finalisation (its count 0):
    // it is not brought back.
    if (auto* pThread = vslDynamicCast<ODThread>(pOwner)) {
        return pThread->TryRetain() ? pThread : nullptr;
    }
    ODObject::AddRef(pOwner);
    return pOwner;
}

ODObject* ThreadSleep(ODContext* pContext, void*, ODObject*, ODObject** ppArgs, int32_t nArgCount) {
    pContext->Sleep(odArgInteger(ppArgs, nArgCount, 0, 0));
    return nullptr;
}

// Collects the whole dump first, then prints it line by line with uniform line ends. The text
// "a\r\nb" comes out as "a\n" and "b\n", followed by one blank line that closes the dump.
ODObject* ThreadDumpStack(ODContext* pContext, void*, ODObject*, ODObject**, int32_t) {
    ThreadStackText stack;
    pContext->DumpCallStack(&stack);
    size_t nStart = 0;
    while (nStart < stack.m_text.size()) {
        size_t nEnd = stack.m_text.find('\n', nStart);
        if (nEnd == std::string::npos) {
            // A last line without a line end runs to the end of the text. nStart then becomes size
            // + 1, which ends the loop.
            nEnd = stack.m_text.size();
        }
        std::string line = stack.m_text.substr(nStart, nEnd - nStart);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // The narrow text of the system layer is UTF-8 already.
        line += '\n';
        // The line goes in as an argument and not as the format, so a percent sign in the stack
        // text prints as it is.
        vslDebugPrintf("%s", line.c_str());
        nStart = nEnd + 1;
    }
    vslDebugPrintf("\n");
    return nullptr;
}

constexpr ODNativeMethodEntry kRunnableMethods[] = {
    {u"run", nullptr, u"", nullptr, kODMethodPlain},
};

constexpr ODNativeMethodEntry kThreadMethods[] = {
    {u"<init>", nullptr, u"Runnable target", &ThreadConstruct, kODMethodPlain},
    {u"start", nullptr, u"", &ThreadStart, kODMethodPlain},
    {u"run", nullptr, u"", &ThreadRun, kODMethodPlain},
    {u"join", nullptr, u"", &ThreadJoin, kODMethodPlain},
    {u"join", nullptr, u"long millis", &ThreadJoin, kODMethodPlain},
};

// One row per static function. These are declared one at a time through
// DefineNativeStaticFunction, so they need a row type of their own beside the method table.
struct ThreadStaticEntry {
    const char16_t* pwszName;
    const char16_t* pwszReturnType;
    const char16_t* pwszArguments;
    PFN_OD_NATIVE pfnNative;
};

constexpr ThreadStaticEntry kThreadStatics[] = {
    {u"currentThread", u"Thread", u"", &ThreadCurrentThread},
    {u"sleep", nullptr, u"long millis", &ThreadSleep},
    {u"dumpStack", nullptr, u"", &ThreadDumpStack},
};

}  // namespace

// --- ODRunnableClass ---

ODRunnableClass::ODRunnableClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODRunnableClass::~ODRunnableClass() = default;

void ODRunnableClass::DefineMembers(ODContext* pContext) {
    odDeclareClassMembers(this, pContext, {.methods = kRunnableMethods});
}

// --- ODThreadClass ---

ODThreadClass::ODThreadClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODThreadClass::~ODThreadClass() = default;

// Dereferences before the cast, so a reference to a thread object is accepted as well as the
// object itself. A null `this` and an object of another type fail alike. No count is added here,
// so the caller must not release the result.
ODThread* ODThreadClass::CheckThis(ODContext* pContext, ODObject* pThis, const char16_t* pwszText) {
    ODObject* pTarget = pThis != nullptr ? pThis->Dereference() : nullptr;
    ODThread* pThread = pTarget != nullptr ? vslDynamicCast<ODThread>(pTarget) : nullptr;
    if (pThread == nullptr && pwszText != nullptr) {
        odThrowThisText(pContext, pwszText);
    }
    return pThread;
}

void ODThreadClass::DefineMembers(ODContext* pContext) {
    ODVirtualMachine* pVM = pContext != nullptr ? pContext->GetVirtualMachine() : nullptr;
    ODObject* pOld = m_pPrototype;
    // The new prototype is in place before the old one is released, so m_pPrototype does not point
    // at a released object in between. The old one goes through the context when there is one,
    // else through the plain release.
    m_pPrototype = new ODThread(pVM, nullptr, this);
    if (pOld != nullptr) {
        if (pContext != nullptr) {
            pContext->ReleaseObject(pOld);
        } else {
            ODObject::Release(pOld);
        }
    }
    SSystem::SParserErrorTracer tracer;
    odDeclareClassMembers(this, pContext, {.methods = kThreadMethods}, &tracer);
    for (const ThreadStaticEntry& entry : kThreadStatics) {
        DefineNativeStaticFunction(pContext, &tracer, entry.pwszName, entry.pwszReturnType,
                                   entry.pwszArguments, nullptr, entry.pfnNative, nullptr);
    }
}

}  // namespace Ondrel
