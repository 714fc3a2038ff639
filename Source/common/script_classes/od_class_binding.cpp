// The binding scheme of the script class library: declaration tables, the
// owned and borrowed wraps, this checks, argument errors, result builders and
// class-group chaining.
#include "common/script_classes/od_class_binding.h"

#include <atomic>
#include <array>
#include <mutex>
#include <utility>
#include <vector>

#include "common/base/vsl_object.h"
#include "common/script/od_number.h"
#include "common/script/od_structure.h"
#include "common/system/s_parser_error.h"
#include "common/system/s_synchronism.h"

namespace Ondrel {

using SSystem::SString;

namespace {

// Read by odAttachOwned and written by odSimulateHolderAllocationFailure. Relaxed ordering is
// enough because no other data is published through this flag.
std::atomic<bool> g_bBindingHolderFails{false};

// One group's chain: the procedure that was installed before the first chain
// and the chained ones.
struct BindingGroupChain {
    // Stays null when the group had no procedure installed before the chain; RunBindingChain then
    // goes straight to the chained ones.
    ODVirtualMachine::PFN_OD_CLASS_GROUP pfnBefore = nullptr;
    // Set once the group's runner has been registered and not cleared again, not even when the
    // last chained procedure is taken out. The runner then stays in place and simply calls
    // pfnBefore.
    bool bInstalled = false;
    std::vector<ODVirtualMachine::PFN_OD_CLASS_GROUP> chained;
};

// One mutex guards the chains of all groups. As a function-local static it is built on first use,
// so a library may chain from another source file's static initialisation without depending on the
// initialisation order.
std::mutex& BindingChainLock() {
    static std::mutex lock;
    return lock;
}

// The group indexes the array unchecked, so callers must have it in the range 0 to
// kClassGroupCount - 1, and must hold BindingChainLock while they use the returned reference.
BindingGroupChain& BindingChainOf(ODVirtualMachine::ClassGroup group) {
    static BindingGroupChain chains[ODVirtualMachine::kClassGroupCount];
    return chains[group];
}

// Runs one group's chain: a copy taken under the lock, run without it.
void RunBindingChain(ODVirtualMachine::ClassGroup group, ODVirtualMachine* pVM,
                     ODClass* pClassClass) {
    ODVirtualMachine::PFN_OD_CLASS_GROUP pfnBefore = nullptr;
    std::vector<ODVirtualMachine::PFN_OD_CLASS_GROUP> chained;
    {
        // The mutex is not recursive. Running the procedures after it is released lets one of them
        // call odChainClassGroup or odUnchainClassGroup without deadlock; such a change takes
        // effect from the next run, since this run works on its copy.
        std::lock_guard<std::mutex> lock(BindingChainLock());
        pfnBefore = BindingChainOf(group).pfnBefore;
        chained = BindingChainOf(group).chained;
    }
    if (pfnBefore != nullptr) {
        pfnBefore(pVM, pClassClass);
    }
    for (ODVirtualMachine::PFN_OD_CLASS_GROUP pfn : chained) {
        pfn(pVM, pClassClass);
    }
}

// The procedure type takes no group argument, so the group is built into the function as a
// template parameter. Each group thereby gets its own runner to register.
template <int N>
void RunBindingGroup(ODVirtualMachine* pVM, ODClass* pClassClass) {
    RunBindingChain(static_cast<ODVirtualMachine::ClassGroup>(N), pVM, pClassClass);
}

// Expands the sequence into a table whose index is the group number: for a count of 3 it holds the
// runners of groups 0, 1 and 2 in that order. odChainClassGroup relies on this when it indexes the
// table by group.
template <int... N>
constexpr auto MakeBindingRunners(std::integer_sequence<int, N...>) {
    return std::array<ODVirtualMachine::PFN_OD_CLASS_GROUP, sizeof...(N)>{&RunBindingGroup<N>...};
}

constexpr auto kBindingRunners =
    MakeBindingRunners(std::make_integer_sequence<int, ODVirtualMachine::kClassGroupCount>());

// "<class>.<method> の引数が" followed by the tail.
SString BindingArgumentHead(const char16_t* pwszClass, const char16_t* pwszMethod) {
    SString strText(pwszClass != nullptr ? pwszClass : u"");
    strText += u".";
    strText += pwszMethod != nullptr ? pwszMethod : u"";
    // The text ends in a space because the callers append the expected class or "null です" directly
    // after it.
    strText += u" の引数が ";
    return strText;
}

}  // namespace

// --- declaration ---

uint32_t odDeclareClassMembers(ODClass* pClass, ODContext* pContext,
                               const ODClassDeclaration& declaration,
                               SSystem::SParserErrorInterface* pSink) {
    if (pClass == nullptr || pContext == nullptr) {
        return 0;
    }
    // Lives until the function returns, since pErrors may point at it throughout the declaration.
    SSystem::SParserErrorTracer tracer;
    SSystem::SParserErrorInterface* pErrors = pSink != nullptr ? pSink : &tracer;

    // Nested classes first: the rest of the declaration may name them.
    ODClass* pClassClass = pClass->m_pClass;
    for (const ODNestedClassEntry& nested : declaration.nested) {
        if (nested.pfnNew == nullptr) {
            continue;
        }
        ODClass* pNested = nested.pfnNew(pClassClass, nested.pwszName);
        // An entry without a factory, or whose factory gives null, is skipped without a report to
        // the sink.
        if (pNested == nullptr) {
            continue;
        }
        // The outer link is set first, so it is in place while Initialize and CompleteDefinition
        // run. DefineMember comes last, so the outer class receives the nested class only once
        // both steps have run.
        pNested->m_pOuterClass = pClass;
        pNested->Initialize(pContext);
        pNested->CompleteDefinition(pContext);
        // The member takes over the new class's reference; the returned
        // reference to the member is released.
        pContext->ReleaseObject(pClass->DefineMember(pContext, nested.pwszName, pNested));
    }

    for (const ODIntegerConstantEntry& constant : declaration.integers) {
        pClass->DefineMemberInteger(pContext, constant.pwszName, constant.nValue,
                                    kODConstantAttribute);
    }
    for (const ODStringConstantEntry& constant : declaration.strings) {
        pClass->DefineMemberString(pContext, constant.pwszName, constant.pwszValue,
                                   kODConstantAttribute);
    }

    // On a class that is no structure the member table is passed over without an error.
    if (auto* pStructure = vslDynamicCast<ODStructuredPointerClass>(pClass)) {
        for (const ODStructureMemberEntry& member : declaration.members) {
            ODClass* pMemberClass = pContext->FindClass(member.pwszClass);
            // An unknown member class costs only this member: the error goes to the sink and the
            // following members are still added.
            if (pMemberClass == nullptr) {
                SString strText(member.pwszClass != nullptr ? member.pwszClass : u"");
                strText += u" クラスは未定義です";
                pErrors->ReportError(nullptr, strText.GetText());
                continue;
            }
            pStructure->AddMember(pContext, member.pwszName, pMemberClass, member.nAttributes,
                                  member.nCount, nullptr, nullptr);
            // A failure of AddMember is picked up as the context's pending exception. It is turned
            // into a sink report and cleared, so that it is not taken for a failure of the next
            // member and does not suppress later errors, as the first error in a context wins. The
            // text is fetched before the clear, after which pError is not used.
            if (ODObject* pError = pContext->GetException()) {
                SString strText;
                pError->ToString(strText);
                pErrors->ReportError(nullptr, strText.GetText());
                pContext->ClearException();
            }
        }
    }

    // Counts methods only, not constants, members or nested classes: a table of three methods of
    // which one is rejected gives 2.
    uint32_t nDeclared = 0;
    for (const ODNativeMethodEntry& method : declaration.methods) {
        if (pClass->DefineNativeMethod(pContext, pErrors, method.pwszName, method.pwszReturnType,
                                       method.pwszArguments != nullptr ? method.pwszArguments : u"",
                                       nullptr, method.pfnNative, nullptr,
                                       method.nFlags) != nullptr) {
            ++nDeclared;
        }
    }
    return nDeclared;
}

namespace {

// Applies mark to each overload of each entry's method whose callback is the
// entry's; gives how many were marked.
template <class ENTRY, class MARK>
uint32_t MarkEntryPrototypes(ODClass* pClass, std::span<const ENTRY> entries, MARK&& mark) {
    if (pClass == nullptr) {
        return 0;
    }
    uint32_t nSet = 0;
    for (const ENTRY& entry : entries) {
        // The methods must already be declared, so this runs after odDeclareClassMembers; a name
        // that is not found is skipped silently. The result is not released here, so it is treated
        // as borrowed.
        ODFunctionObject* pMethod =
            entry.pwszName != nullptr ? pClass->PeekMethod(entry.pwszName) : nullptr;
        // A row with a null callback is refused because it would otherwise match overloads whose
        // own callback is null.
        if (pMethod == nullptr || entry.pfnNative == nullptr) {
            continue;
        }
        for (uint32_t i = 0; i < pMethod->GetPrototypeCount(); ++i) {
            ODFunctionPrototype* pPrototype = pMethod->GetPrototype(i);
            // Comparing the callback, not just the name, singles out overloads. If a method has
            // two overloads with callbacks A and B, a row with A marks the first and adds 1; a
            // caller can compare the total with its table to notice a row that matched nothing.
            if (pPrototype != nullptr && pPrototype->m_pfnNative == entry.pfnNative) {
                mark(pPrototype, entry);
                ++nSet;
            }
        }
    }
    return nSet;
}

}  // namespace

// Only the callback is matched against the prototype; nothing checks that pfnNumbers gives the
// same results as pfnNative, so the two must be kept in step.
uint32_t odSetNumbersEntries(ODClass* pClass, std::span<const ODNumbersEntry> entries) {
    return MarkEntryPrototypes(pClass, entries,
                               [](ODFunctionPrototype* pPrototype, const ODNumbersEntry& entry) {
                                   pPrototype->SetNumbersEntry(entry.pfnNumbers);
                               });
}

// The mark is a promise about the callback's behaviour that is not verified here. Changing a
// listed callback so that it keeps or returns a String means removing its row.
uint32_t odSetBorrowedStrings(ODClass* pClass, std::span<const ODBorrowedStringsEntry> entries) {
    return MarkEntryPrototypes(pClass, entries,
                               [](ODFunctionPrototype* pPrototype, const ODBorrowedStringsEntry&) {
                                   pPrototype->SetBorrowsStrings(true);
                               });
}

// As with borrowed strings, the promise is taken on trust: a listed callback that starts to run
// script code must lose its row.
uint32_t odSetKeptCalls(ODClass* pClass, std::span<const ODKeptCallEntry> entries) {
    return MarkEntryPrototypes(pClass, entries,
                               [](ODFunctionPrototype* pPrototype, const ODKeptCallEntry&) {
                                   pPrototype->SetKeepsCaller(true);
                               });
}

void odSetNativePrototype(ODClass* pClass, ODContext* pContext) {
    if (pClass == nullptr) {
        return;
    }
    // Made without a target, so a method called on the prototype itself fails its this check.
    auto* pPrototype = new ODNativeObject(nullptr, pClass);
    ODObject* pOld = pClass->m_pPrototype;
    // The new prototype is stored before the old one is released, so anything that runs during the
    // release finds a valid object on the class.
    pClass->m_pPrototype = pPrototype;
    if (pOld != nullptr) {
        if (pContext != nullptr) {
            pContext->ReleaseObject(pOld);
        } else {
            ODObject::Release(pOld);
        }
    }
}

// --- targets ---

SSystem::SObject* odUnwrapNative(ODObject* pValue) {
    ODObject* pTarget = pValue != nullptr ? pValue->Dereference() : nullptr;
    auto* pNative = pTarget != nullptr ? vslDynamicCast<ODNativeObject>(pTarget) : nullptr;
    return pNative != nullptr ? pNative->GetNativeObject() : nullptr;
}

namespace {

// The engine object of the native object's reference, of any kind (a
// holder's object as it is).
VSLObject* UnwrapEngineHeld(ODNativeObject* pNative) {
    // The target is read once into a local, so the null test and the cast work on the same pointer
    // even when odUnwrapEngine calls this without the lock.
    SSystem::SObject* pHeld = pNative->m_native.GetTarget();
    if (pHeld == nullptr) {
        return nullptr;
    }
    if (auto* pHolder = vslDynamicCast<SSystem::SSmartObject>(pHeld)) {
        return pHolder->GetObject();
    }
    return pHeld;
}

}  // namespace

VSLObject* odUnwrapEngine(ODObject* pValue) {
    ODObject* pTarget = pValue != nullptr ? pValue->Dereference() : nullptr;
    auto* pNative = pTarget != nullptr ? vslDynamicCast<ODNativeObject>(pTarget) : nullptr;
    if (pNative == nullptr) {
        return nullptr;
    }
    // Without the global lock, as ODNativeObject::GetNativeObject: the
    // caller uses the object right after. Empty is answered under the lock
    // (a change from one target to another passes through empty inside it).
    if (VSLObject* pEngine = UnwrapEngineHeld(pNative)) {
        return pEngine;
    }
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    return UnwrapEngineHeld(pNative);
}

// Takes over pEngine on every path: it ends up in the holder or is deleted. After a false result
// the caller must not use or delete it.
bool odAttachOwned(ODNativeObject* pObject, VSLObject* pEngine) {
    if (pObject == nullptr) {
        delete pEngine;
        return false;
    }
    SSystem::SSmartObject* pHolder = nullptr;
    if (!g_bBindingHolderFails.load(std::memory_order_relaxed)) {
        // The library's heap gives null when it has no room.
        pHolder = new SSystem::SSmartObject(pEngine);
    }
    if (pHolder == nullptr) {
        // Nothing owns the engine object now; the object stays empty, so
        // every method fails its this check.
        pObject->m_native.SetTarget(nullptr);
        // The reference is emptied even if it had an earlier target, so a failed attach does not
        // leave the object working on its previous engine object.
        delete pEngine;
        return false;
    }
    pObject->m_native.SetTarget(pHolder);
    return true;
}

// Passing null empties the reference. No ownership is taken, so the engine object must be owned
// elsewhere.
void odAttachBorrowed(ODNativeObject* pObject, SSystem::SObject* pEngine) {
    if (pObject != nullptr) {
        pObject->m_native.SetTarget(pEngine);
    }
}

ODObject* odNewNativeObject(ODContext* pContext, const char16_t* pwszClass, VSLObject* pEngine,
                            bool bOwned) {
    // A null context counts as an unknown class, so an owned engine object is deleted in that case
    // too.
    ODClass* pClass = pContext != nullptr ? pContext->FindClass(pwszClass) : nullptr;
    if (pClass == nullptr) {
        if (bOwned) {
            delete pEngine;
        }
        return nullptr;
    }
    auto* pObject = new ODNativeObject(nullptr, pClass);
    if (bOwned) {
        // The result is not passed on: when the holder cannot be made, the caller still gets an
        // object, but an empty one whose methods fail their this check. A null result means only
        // that the class was not found.
        odAttachOwned(pObject, pEngine);
    } else {
        // The reference can borrow only an SObject. An engine object of another kind casts to null
        // here and leaves the new object empty.
        odAttachBorrowed(pObject, vslDynamicCast<SSystem::SObject>(pEngine));
    }
    return pObject;
}

// --- this checks and argument errors ---

void odThrowThisText(ODContext* pContext, const char16_t* pwszText) {
    if (pContext != nullptr && pContext->GetException() == nullptr) {
        pContext->ThrowError(pwszText);
    }
}

void odThrowThisError(ODContext* pContext, const char16_t* pwszClass) {
    // Tested before the text is built, so no string is put together for an error that would be
    // dropped.
    if (pContext == nullptr || pContext->GetException() != nullptr) {
        return;
    }
    SString strText(u"this が ");
    strText += pwszClass != nullptr ? pwszClass : u"";
    strText += u" ではありません";
    pContext->ThrowError(strText.GetText());
}

// Asks only for the native object, not for a target: before the constructor has attached its
// engine object the target is still empty, and odCheckThis would reject it.
ODNativeObject* odCheckConstructorThis(ODContext* pContext, ODObject* pThis,
                                       const char16_t* pwszClass) {
    ODObject* pTarget = pThis != nullptr ? pThis->Dereference() : nullptr;
    auto* pObject = pTarget != nullptr ? vslDynamicCast<ODNativeObject>(pTarget) : nullptr;
    if (pObject == nullptr && pContext != nullptr && pContext->GetException() == nullptr) {
        const char16_t* pwszName = pwszClass != nullptr ? pwszClass : u"";
        SString strText(pwszName);
        strText += u".<init> の this が ";
        strText += pwszName;
        strText += u" ではありません";
        pContext->ThrowError(strText.GetText());
    }
    return pObject;
}

// For class "Thing", method "Frob" and expected "String" the text is "Thing.Frob の引数が String
// ではありません".
void odThrowArgumentClassError(ODContext* pContext, const char16_t* pwszClass,
                               const char16_t* pwszMethod, const char16_t* pwszExpected) {
    if (pContext == nullptr || pContext->GetException() != nullptr) {
        return;
    }
    SString strText = BindingArgumentHead(pwszClass, pwszMethod);
    strText += pwszExpected != nullptr ? pwszExpected : u"";
    strText += u" ではありません";
    pContext->ThrowError(strText.GetText());
}

void odThrowArgumentNullError(ODContext* pContext, const char16_t* pwszClass,
                              const char16_t* pwszMethod) {
    if (pContext == nullptr || pContext->GetException() != nullptr) {
        return;
    }
    SString strText = BindingArgumentHead(pwszClass, pwszMethod);
    strText += u"null です";
    pContext->ThrowError(strText.GetText());
}

// --- arguments ---

ODObject* odArgument(ODObject** ppArgs, int32_t nArgCount, int32_t i) {
    // The bounds are tested before the entry is read. With a count of 2, index 1 is read and index
    // 2 gives null, the same answer as for a null entry.
    if (ppArgs == nullptr || i < 0 || i >= nArgCount || ppArgs[i] == nullptr) {
        return nullptr;
    }
    return ppArgs[i]->Dereference();
}

int64_t odArgInteger(ODObject** ppArgs, int32_t nArgCount, int32_t i, int64_t nDefault) {
    ODObject* pArg = odArgument(ppArgs, nArgCount, i);
    int64_t nValue = 0;
    // nValue is used only if the conversion succeeds. An argument that is really 0 therefore gives
    // 0, not the default.
    return pArg != nullptr && pArg->GetInteger(nValue) ? nValue : nDefault;
}

double odArgNumber(ODObject** ppArgs, int32_t nArgCount, int32_t i, double rDefault) {
    ODObject* pArg = odArgument(ppArgs, nArgCount, i);
    double rValue = 0.0;
    return pArg != nullptr && pArg->GetDouble(rValue) ? rValue : rDefault;
}

// Unlike the integer and number readers, this one has no failed conversion: the default applies
// only to a missing argument, and a present one is judged by IsTrue.
bool odArgBoolean(ODObject** ppArgs, int32_t nArgCount, int32_t i, bool bDefault) {
    ODObject* pArg = odArgument(ppArgs, nArgCount, i);
    return pArg != nullptr ? pArg->IsTrue() : bDefault;
}

// There is no default parameter. A missing argument gives false and leaves strText untouched, so a
// caller can preload its default there.
bool odArgString(ODObject** ppArgs, int32_t nArgCount, int32_t i, SString& strText) {
    ODObject* pArg = odArgument(ppArgs, nArgCount, i);
    return pArg != nullptr && pArg->ToString(strText);
}

// --- results ---

ODObject* odNewBoolean(ODContext* pContext, bool bValue) {
    // The result builders use the context without a null test, unlike the error helpers above, so
    // it must be valid.
    return pContext->NewBoolean(bValue);
}

ODObject* odNewInteger(ODContext* pContext, int64_t nValue) {
    return pContext->NewInteger(nValue, ODInteger::widthS64);
}

ODObject* odNewNumber(ODContext* pContext, double rValue) {
    return pContext->NewNumber(rValue);
}

ODObject* odNewString(ODContext* pContext, const SString& strText) {
    return pContext->NewString(strText);
}

ODObject* odNewStructure(ODContext* pContext, const char16_t* pwszClass,
                         std::span<const ODResultMember> members) {
    ODObject* pObject = pContext->NewObject(pwszClass);
    if (pObject == nullptr) {
        return nullptr;
    }
    for (const ODResultMember& member : members) {
        // Integers travel as a double, so they are exact only up to 2^53: 9007199254740993 arrives
        // as 9007199254740992. The cast drops any fraction (2.9 becomes 2), and the value must lie
        // within the int64_t range.
        if (member.bInteger) {
            pObject->SetMemberInteger(pContext, member.pwszName,
                                      static_cast<int64_t>(member.rValue));
        } else {
            pObject->SetMemberNumber(pContext, member.pwszName, member.rValue);
        }
    }
    return pObject;
}

// --- class groups ---

void odChainClassGroup(ODVirtualMachine::ClassGroup group,
                       ODVirtualMachine::PFN_OD_CLASS_GROUP pfnAdd) {
    // Must come before the lookups below, as the group indexes both the chains and the runner
    // table. A bad group or a null procedure is ignored silently.
    if (group < 0 || group >= ODVirtualMachine::kClassGroupCount || pfnAdd == nullptr) {
        return;
    }
    // Held across the registration as well, so that two libraries chaining at once cannot both see
    // the runner as not installed.
    std::lock_guard<std::mutex> lock(BindingChainLock());
    BindingGroupChain& chain = BindingChainOf(group);
    for (ODVirtualMachine::PFN_OD_CLASS_GROUP pfn : chain.chained) {
        if (pfn == pfnAdd) {
            return;
        }
    }
    chain.chained.push_back(pfnAdd);
    ODVirtualMachine::PFN_OD_CLASS_GROUP pfnRunner = kBindingRunners[group];
    // Example: with R in place, chaining P registers the runner and saves R as pfnBefore; chaining
    // Q then finds the runner and only appends, giving R, P, Q. If a host has since installed H,
    // the next new procedure puts the runner back with H as pfnBefore, and R runs only if H calls
    // it.
    if (!chain.bInstalled || ODVirtualMachine::GetClassGroup(group) != pfnRunner) {
        // The procedure in place (the runtime's own, or one a host installed
        // since) runs before the chain.
        ODVirtualMachine::PFN_OD_CLASS_GROUP pfnBefore =
            ODVirtualMachine::RegisterClassGroup(group, pfnRunner);
        // Saving the runner as its own predecessor would make RunBindingChain call itself without
        // end.
        if (pfnBefore != pfnRunner) {
            chain.pfnBefore = pfnBefore;
        }
        chain.bInstalled = true;
    }
}

// Only the list entry goes; the runner stays registered and pfnBefore is kept. A procedure that is
// not in the chain is ignored.
void odUnchainClassGroup(ODVirtualMachine::ClassGroup group,
                         ODVirtualMachine::PFN_OD_CLASS_GROUP pfnAdd) {
    if (group < 0 || group >= ODVirtualMachine::kClassGroupCount) {
        return;
    }
    std::lock_guard<std::mutex> lock(BindingChainLock());
    auto& chained = BindingChainOf(group).chained;
    for (auto it = chained.begin(); it != chained.end(); ++it) {
        if (*it == pfnAdd) {
            // Chaining refuses duplicates, so there is at most one match. Returning at once also
            // avoids using the iterator that erase has invalidated.
            chained.erase(it);
            return;
        }
    }
}

// The setting applies to the whole process and lasts until it is called again with false, so a
// test has to reset it.
void odSimulateHolderAllocationFailure(bool bFail) {
    g_bBindingHolderFails.store(bFail, std::memory_order_relaxed);
}

}  // namespace Ondrel
