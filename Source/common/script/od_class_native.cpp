// The native binding of bound classes: native methods and static functions
// defined from their return-type and argument texts, and the member
// shortcuts through which native code reads and writes plain numbers and
// texts.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/script/od_class.h"
#include "common/script/od_class_setup_memo.h"
#include "common/script/od_code.h"
#include "common/script/od_code_stream.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_number.h"
#include "common/script/od_reference.h"
#include "common/script/od_script.h"
#include "common/system/s_parser_error.h"
#include "common/system/s_string.h"

namespace Ondrel {

using SSystem::SParserErrorInterface;
using SSystem::SString;

namespace {

constexpr const char16_t* kBadReturnType = u"関数の評価型が不正です";

// Passes reports on to the caller's tracer and counts the errors.
class CountingSink : public SParserErrorInterface {
public:
    explicit CountingSink(SParserErrorInterface* pTarget) : m_pTarget(pTarget) {}
    void ReportError(SSystem::SStringParser* pParser, const char16_t* pwszMessage) override {
        ++m_nErrors;
        if (m_pTarget != nullptr) {
            m_pTarget->ReportError(pParser, pwszMessage);
        }
    }
    void ReportWarning(SSystem::SStringParser* pParser, const char16_t* pwszMessage) override {
        ++m_nWarnings;
        if (m_pTarget != nullptr) {
            m_pTarget->ReportWarning(pParser, pwszMessage);
        }
    }
    int32_t m_nErrors = 0;
    int32_t m_nWarnings = 0;

private:
    SParserErrorInterface* m_pTarget;
};

// While the machine sets up its own classes, a class name alone (an ASCII
// word that is no keyword) is looked up as the argument texts' class names
// are; 0 when the text is not such a word or names no class.
ODClass* FindPlainClassName(ODContext* pContext, const char16_t* pwszText) {
    uint32_t n = 0;
    while ((pwszText[n] >= u'a' && pwszText[n] <= u'z') ||
           (pwszText[n] >= u'A' && pwszText[n] <= u'Z') || pwszText[n] == u'_' ||
           (n != 0 && pwszText[n] >= u'0' && pwszText[n] <= u'9')) {
        ++n;
    }
    if (n == 0 || pwszText[n] != 0 || odFindKeyword(pwszText, n) >= 0) {
        return nullptr;
    }
    static const char16_t* const kWords[] = {u"null", u"true", u"false", u"undefined", u"in"};
    for (const char16_t* pwsz : kWords) {
        if (std::u16string_view(pwsz) == std::u16string_view(pwszText, n)) {
            return nullptr;
        }
    }
    return pContext->FindClass(pwszText);
}

// Reads a return-type text as a type expression: true with the class, or
// false after an error written to the tracer. The text is tokenized with
// the script machine's parse settings and read by the given context.
bool ParseReturnType(ODContext* pContext, SParserErrorInterface* pTracer, const char16_t* pwszText,
                     ODClass*& pClass) {
    pClass = nullptr;
    // While the machine sets up its own classes, a primitive type keyword
    // alone is read without the parser.
    if (pContext->m_bSettingUpClasses) {
        uint32_t n = 0;
        while (pwszText[n] >= u'a' && pwszText[n] <= u'z') {
            ++n;
        }
        const int32_t idKeyword = pwszText[n] == 0 ? odFindKeyword(pwszText, n) : -1;
        if (idKeyword >= keywordBoolean && idKeyword <= keywordDouble) {
            // The primitive type keywords follow the built-in class table
            // from its entry 13 on.
            pClass = pContext->GetBuiltinClass(idKeyword - (keywordBoolean - 13));
            if (pClass != nullptr) {
                return true;
            }
        }
        pClass = FindPlainClassName(pContext, pwszText);
        if (pClass != nullptr) {
            return true;
        }
    }
    ODContext* pParseContext =
        g_pfnODGetParseContext != nullptr ? g_pfnODGetParseContext(pContext) : pContext;
    CountingSink sink(pTracer);
    ODScript script;
    script.ParseText(pParseContext, pwszText, &sink);
    if (sink.m_nErrors != 0) {
        return false;
    }
    // Reading a type moves the context's position into this text; the
    // caller's position comes back afterwards.
    ODParenthesis* pSavedGroup = pContext->m_currentGroup;
    const int32_t nSavedPosition = pContext->m_currentPosition;
    pContext->m_currentGroup = &script;
    ODObject* pPending = pContext->GetException();
    ODCodeStream stream(&script);
    pClass = pContext->ParseType(stream);
    bool bOk = true;
    if (pPending == nullptr && pContext->GetException() != nullptr) {
        // The exception is placed in this text, which goes away with the
        // call: it is reported now.
        pContext->ReportException(pTracer);
        bOk = false;
    } else if (pClass == nullptr || stream.PeekToken(0) != nullptr) {
        ODScript::ReportAt(pTracer, &script, 0, kBadReturnType);
        bOk = false;
    }
    pContext->m_currentGroup = pSavedGroup;
    pContext->m_currentPosition = nSavedPosition;
    if (!bOk) {
        pClass = nullptr;
    }
    return bOk;
}

// A new prototype of the argument text with the return class and callback,
// or null after an error written to the tracer.
ODFunctionPrototype* NewNativePrototype(ODContext* pContext, SParserErrorInterface* pTracer,
                                        const char16_t* pwszArguments, ODClass* pReturnClass,
                                        PFN_OD_NATIVE pfnNative) {
    auto* pPrototype = new ODFunctionPrototype;
    const char16_t* pwszText = pwszArguments != nullptr ? pwszArguments : u"";
    if (pContext->m_bSettingUpClasses) {
        // The machine's own classes: an empty text leaves the new prototype's
        // empty list, and a text read before without a word to the tracer is
        // not read again.
        if (pwszText[0] != 0 && !ODClassSetUpMemo::Recall(pContext, pwszText, pPrototype)) {
            SParserErrorInterface defaultSink;
            CountingSink sink(pTracer != nullptr ? pTracer : &defaultSink);
            const bool bPending = pContext->GetException() != nullptr;
            if (pPrototype->ParseArgumentText(pContext, pwszText, &sink) != 0) {
                delete pPrototype;
                return nullptr;
            }
            if (sink.m_nErrors == 0 && sink.m_nWarnings == 0 && !bPending &&
                pContext->GetException() == nullptr) {
                ODClassSetUpMemo::Remember(pContext, pwszText, *pPrototype);
            }
        }
    } else if (pPrototype->ParseArgumentText(pContext, pwszText, pTracer) != 0) {
        delete pPrototype;
        return nullptr;
    }
    pPrototype->m_pReturnClass = pReturnClass;
    pPrototype->m_pBody = nullptr;
    pPrototype->m_pfnNative = pfnNative;
    pPrototype->m_pUserData = nullptr;
    return pPrototype;
}

// Discards an exception left pending by a shortcut's step: 1 when there
// was one (or the step gave no object), else 0.
int32_t ShortcutResult(ODContext* pContext, bool bFailed) {
    if (pContext->GetException() != nullptr) {
        pContext->ClearException();
        return 1;
    }
    return bFailed ? 1 : 0;
}

// The step of a set shortcut: the returned object is released.
int32_t FinishSet(ODContext* pContext, ODObject* pResult) {
    pContext->ReleaseObject(pResult);
    return ShortcutResult(pContext, false);
}

// The step of a define shortcut: the stored object takes the attributes.
int32_t FinishDefine(ODContext* pContext, ODObject* pStored, uint32_t nAttributes) {
    if (pStored == nullptr) {
        return ShortcutResult(pContext, true);
    }
    pStored->m_attributes = nAttributes;
    pContext->ReleaseObject(pStored);
    return ShortcutResult(pContext, false);
}

ODObject* NewText(ODContext* pContext, const char16_t* pwszText) {
    return pContext->NewString(SString(pwszText != nullptr ? pwszText : u""));
}

}  // namespace

// --- native methods and static functions ---

ODFunctionPrototype* ODClass::DefineNativeMethod(
    ODContext* pContext, SParserErrorInterface* pTracer, const char16_t* pwszName,
    const char16_t* pwszReturnType, const char16_t* pwszArguments, const void*,
    PFN_OD_NATIVE pfnNative, const void*, uint32_t nFlags) {
    if (pContext == nullptr || pwszName == nullptr) {
        return nullptr;
    }
    ODClass* pReturnClass = nullptr;
    if (pwszReturnType != nullptr) {
        pReturnClass = pContext->FindClass(pwszReturnType);
        if (pReturnClass == nullptr &&
            !ParseReturnType(pContext, pTracer, pwszReturnType, pReturnClass)) {
            return nullptr;
        }
    }
    ODFunctionPrototype* pPrototype =
        NewNativePrototype(pContext, pTracer, pwszArguments, pReturnClass, pfnNative);
    if (pPrototype == nullptr) {
        return nullptr;
    }
    pPrototype->m_flags |= nFlags;
    pPrototype->m_pClass = this;
    if (AddMethodOverload(pContext, pwszName, pPrototype, true) < 0) {
        // The prototype was deleted on the way.
        return nullptr;
    }
    return pPrototype;
}

ODFunctionPrototype* ODClass::DefineNativeStaticFunction(ODContext* pContext,
                                                         SParserErrorInterface* pTracer,
                                                         const char16_t* pwszName,
                                                         const char16_t* pwszReturnType,
                                                         const char16_t* pwszArguments, const void*,
                                                         PFN_OD_NATIVE pfnNative, const void*) {
    if (pContext == nullptr || pwszName == nullptr) {
        return nullptr;
    }
    ODClass* pReturnClass = nullptr;
    if (pwszReturnType != nullptr &&
        !ParseReturnType(pContext, pTracer, pwszReturnType, pReturnClass)) {
        return nullptr;
    }
    ODFunctionPrototype* pPrototype =
        NewNativePrototype(pContext, pTracer, pwszArguments, pReturnClass, pfnNative);
    if (pPrototype == nullptr) {
        return nullptr;
    }
    if (AddStaticFunctionOverload(pContext, pwszName, pPrototype) < 0) {
        return nullptr;
    }
    return pPrototype;
}

int32_t ODClass::AddStaticFunctionOverload(ODContext* pContext, const char16_t* pwszName,
                                           ODFunctionPrototype* pPrototype) {
    if (pwszName == nullptr || pPrototype == nullptr) {
        delete pPrototype;
        return -1;
    }
    ODObject* pFound = GetMember(pContext, pwszName);
    ODFunctionObject* pFunction = nullptr;
    if (pFound != nullptr && pFound->m_idType == typeFunction) {
        pFunction = static_cast<ODFunctionObject*>(pFound);
    } else {
        ODObjectRef::ReleaseThrough(pContext, pFound);
        ODClass* pFunctionClass =
            pContext != nullptr ? pContext->GetBuiltinClass(ODContext::classFunction) : nullptr;
        auto* pNew = new ODFunctionObject(pFunctionClass);
        pNew->m_strName.AssignText(pwszName);
        ODObject* pStored = DefineMember(pContext, pwszName, pNew);
        if (pStored == nullptr) {
            // The name is taken by another member: the error is pending and
            // the new function object is gone.
            delete pPrototype;
            return -1;
        }
        pFunction = static_cast<ODFunctionObject*>(pStored);
    }
    int32_t nIndex = pFunction->AddPrototype(pPrototype, true);
    ODObjectRef::ReleaseThrough(pContext, pFunction);
    return nIndex;
}

// --- member shortcuts ---

int64_t ODObject::GetElementInteger(ODContext* pContext, int64_t nIndex) {
    ODObject* pPending = pContext->GetException();
    ODObject* pElement = GetElementAt(pContext, nIndex);
    int64_t nValue = 0;
    if (pElement != nullptr && pElement->Dereference() != nullptr &&
        !pElement->GetInteger(nValue)) {
        nValue = 0;
    }
    pContext->ReleaseObject(pElement);
    if (pPending == nullptr && pContext->GetException() != nullptr) {
        pContext->ClearException();
    }
    return nValue;
}

int64_t ODObject::GetMemberInteger(ODContext* pContext, const char16_t* pwszName,
                                   int64_t nDefault) {
    ODObject* pPending = pContext->GetException();
    ODObject* pMember = GetMember(pContext, pwszName);
    int64_t nValue = nDefault;
    if (pMember != nullptr && pMember->Dereference() != nullptr && !pMember->GetInteger(nValue)) {
        nValue = nDefault;
    }
    pContext->ReleaseObject(pMember);
    if (pPending == nullptr && pContext->GetException() != nullptr) {
        pContext->ClearException();
    }
    return nValue;
}

SString ODObject::GetMemberString(ODContext* pContext, const char16_t* pwszName,
                                  const char16_t* pwszDefault) {
    ODObject* pPending = pContext->GetException();
    ODObject* pMember = GetMember(pContext, pwszName);
    SString strText;
    bool bFound = false;
    if (pMember != nullptr && pMember->Dereference() != nullptr) {
        bFound = pMember->ToString(strText);
    }
    pContext->ReleaseObject(pMember);
    if (pPending == nullptr && pContext->GetException() != nullptr) {
        pContext->ClearException();
    }
    if (!bFound) {
        strText.AssignText(pwszDefault != nullptr ? pwszDefault : u"");
    }
    return strText;
}

int32_t ODObject::SetElementInteger(ODContext* pContext, int64_t nIndex, int64_t nValue) {
    return FinishSet(pContext, SetElementAt(pContext, nIndex,
                                            pContext->NewInteger(nValue, ODInteger::widthS64)));
}

int32_t ODObject::SetElementNumber(ODContext* pContext, int64_t nIndex, double rValue) {
    return FinishSet(pContext, SetElementAt(pContext, nIndex, pContext->NewNumber(rValue)));
}

int32_t ODObject::SetElementString(ODContext* pContext, int64_t nIndex, const char16_t* pwszText) {
    return FinishSet(pContext, SetElementAt(pContext, nIndex, NewText(pContext, pwszText)));
}

int32_t ODObject::SetMemberInteger(ODContext* pContext, const char16_t* pwszName, int64_t nValue) {
    return FinishSet(
        pContext, SetMember(pContext, pwszName, pContext->NewInteger(nValue, ODInteger::widthS64)));
}

int32_t ODObject::SetMemberNumber(ODContext* pContext, const char16_t* pwszName, double rValue) {
    return FinishSet(pContext, SetMember(pContext, pwszName, pContext->NewNumber(rValue)));
}

int32_t ODObject::SetMemberString(ODContext* pContext, const char16_t* pwszName,
                                  const char16_t* pwszText) {
    return FinishSet(pContext, SetMember(pContext, pwszName, NewText(pContext, pwszText)));
}

int32_t ODObject::DefineMemberInteger(ODContext* pContext, const char16_t* pwszName, int64_t nValue,
                                      uint32_t nAttributes) {
    ODObject* pStored =
        DefineMember(pContext, pwszName, pContext->NewInteger(nValue, ODInteger::widthS64));
    return FinishDefine(pContext, pStored, nAttributes);
}

int32_t ODObject::DefineMemberNumber(ODContext* pContext, const char16_t* pwszName,
                                     uint32_t nAttributes, double rValue) {
    ODObject* pStored = DefineMember(pContext, pwszName, pContext->NewNumber(rValue));
    return FinishDefine(pContext, pStored, nAttributes);
}

int32_t ODObject::DefineMemberString(ODContext* pContext, const char16_t* pwszName,
                                     const char16_t* pwszText, uint32_t nAttributes) {
    ODObject* pPointer = pContext->NewPointer(NewText(pContext, pwszText),
                                              pContext->GetBuiltinClass(ODContext::classString));
    ODObject* pStored = DefineMember(pContext, pwszName, pPointer);
    return FinishDefine(pContext, pStored, nAttributes);
}

// --- the set-up memo ---

namespace {

thread_local ODClassSetUpMemo* t_pClassNativeMemo = nullptr;

}  // namespace

// One argument list as the memo keeps it: the classes, the names (one text,
// each name ended by a zero), the defaults (counted) and whether the list
// is variadic. A prototype given the list gets its own names and defaults
// counted once more, as copies of a prototype do.
struct ODClassSetUpMemo::ArgumentList {
    ArgumentList() = default;
    ArgumentList(const ArgumentList&) = delete;
    ArgumentList& operator=(const ArgumentList&) = delete;
    ~ArgumentList() {
        for (ODObject* pDefault : m_defaults) {
            ODObject::Release(pDefault);
        }
    }

    std::vector<ODClass*> m_classes;
    std::u16string m_names;
    std::vector<ODObject*> m_defaults;
    bool m_bVariadic = false;
};

struct ODClassSetUpMemo::Entries {
    // Looked up by the text itself, without a copy of it.
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::u16string_view text) const {
            return std::hash<std::u16string_view>()(text);
        }
    };
    std::unordered_map<std::u16string, ArgumentList, Hash, std::equal_to<>> m_byText;
};

ODClassSetUpMemo::ODClassSetUpMemo(ODContext* pContext)
    : m_pMachine(pContext->GetVirtualMachine()),
      m_pOuter(t_pClassNativeMemo),
      m_pEntries(std::make_unique<Entries>()) {
    t_pClassNativeMemo = this;
}

ODClassSetUpMemo::~ODClassSetUpMemo() {
    t_pClassNativeMemo = m_pOuter;
}

ODClassSetUpMemo* ODClassSetUpMemo::Find(ODContext* pContext) {
    for (ODClassSetUpMemo* pMemo = t_pClassNativeMemo; pMemo != nullptr; pMemo = pMemo->m_pOuter) {
        if (pMemo->m_pMachine == pContext->GetVirtualMachine()) {
            return pMemo;
        }
    }
    return nullptr;
}

bool ODClassSetUpMemo::Recall(ODContext* pContext, const char16_t* pwszText,
                              ODFunctionPrototype* pPrototype) {
    ODClassSetUpMemo* pMemo = Find(pContext);
    if (pMemo == nullptr) {
        return false;
    }
    auto it = pMemo->m_pEntries->m_byText.find(std::u16string_view(pwszText));
    if (it == pMemo->m_pEntries->m_byText.end()) {
        return false;
    }
    const ArgumentList& list = it->second;
    pPrototype->ClearArguments();
    const auto nArguments = static_cast<uint32_t>(list.m_classes.size());
    pPrototype->m_argClasses.Reserve(nArguments);
    pPrototype->m_argNames.Reserve(nArguments);
    const char16_t* pwszName = list.m_names.c_str();
    for (ODClass* pClass : list.m_classes) {
        pPrototype->AddArgument(pClass, pwszName);
        pwszName += std::char_traits<char16_t>::length(pwszName) + 1;
    }
    if (!list.m_defaults.empty()) {
        const auto nDefaults = static_cast<uint32_t>(list.m_defaults.size());
        pPrototype->m_argDefaults.Reserve(nDefaults);
        for (uint32_t i = 0; i < nDefaults; ++i) {
            ODObject* pDefault = list.m_defaults[i];
            ODObject::AddRef(pDefault);
            pPrototype->SetDefault(i, pDefault);
        }
    }
    pPrototype->m_flags = (pPrototype->m_flags & ~ODFunctionPrototype::flagVariadic) |
                          (list.m_bVariadic ? uint32_t{ODFunctionPrototype::flagVariadic} : 0u);
    return true;
}

void ODClassSetUpMemo::Remember(ODContext* pContext, const char16_t* pwszText,
                                const ODFunctionPrototype& prototype) {
    ODClassSetUpMemo* pMemo = Find(pContext);
    if (pMemo == nullptr) {
        return;
    }
    // Only a list whose every type was found: a class name that no class
    // answers yet may name one that a later class set-up defines.
    const uint32_t nArguments = prototype.GetArgumentCount();
    for (uint32_t i = 0; i < nArguments; ++i) {
        if (prototype.m_argClasses.GetAt(i) == nullptr) {
            return;
        }
    }
    auto [it, bNew] = pMemo->m_pEntries->m_byText.try_emplace(std::u16string(pwszText));
    if (!bNew) {
        return;
    }
    ArgumentList& list = it->second;
    list.m_classes.reserve(nArguments);
    for (uint32_t i = 0; i < nArguments; ++i) {
        list.m_classes.push_back(prototype.m_argClasses.GetAt(i));
        const SString* pName = prototype.m_argNames.GetAt(i);
        if (pName != nullptr && pName->GetText() != nullptr) {
            list.m_names.append(pName->GetText());
        }
        list.m_names.push_back(u'\0');
    }
    const uint32_t nDefaults = prototype.m_argDefaults.GetLength();
    list.m_defaults.reserve(nDefaults);
    for (uint32_t i = 0; i < nDefaults; ++i) {
        ODObject* pDefault = prototype.m_argDefaults[i];
        ODObject::AddRef(pDefault);
        list.m_defaults.push_back(pDefault);
    }
    list.m_bVariadic = prototype.IsVariadic();
}

}  // namespace Ondrel
