// "UsageMatcher": a compiled usage pattern for scripts.
#include "common/script/library/od_usage_matcher_class.h"

#include <atomic>
#include <cstdint>

#include "common/base/vsl_object.h"
#include "common/script/od_arg_list.h"
#include "common/script/od_context.h"
#include "common/script/od_number.h"
#include "common/script/library/od_string_parser_class.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_array.h"
#include "common/system/s_parser_error.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_string.h"
#include "common/system/s_string_parser.h"

// Lets scripts compile a usage pattern and match text against it, either a plain string or the
// cursor of a script's string parser. The natives resolve their this-object to an ODUsageMatcher,
// read their arguments through SArgList and work on the compiled pattern in m_matcher, while
// m_strUsage keeps the text of the last good compile. parse and parseNext share MatchAt, which
// turns a match into null and a mismatch into a message string. Script parsers are reached through
// one process-wide procedure, so parseNext and find see no parser until odSetStringParserAccess
// has installed it.
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODUsageMatcher, "Ondrel::ODUsageMatcher", Ondrel::ODObject)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODUsageMatcherClass, "Ondrel::ODUsageMatcherClass", Ondrel::ODClass)

namespace Ondrel {

using SSystem::SString;
using SArgList = ODContext::SArgList;

namespace {

constexpr uint32_t kMatcherConstAttribute = 0x400;
constexpr const char16_t* kMatcherNullPointerClass = u"NullPointerException";

// Shared by the whole process, not held per machine. It is atomic so that one thread can install a
// procedure while another looks up a parser.
std::atomic<PFN_OD_STRING_PARSER_ACCESS> g_pfnStringParserAccess{nullptr};

// The first logged error message, or the empty text.
SString FirstError(const SSystem::SParserErrorLogger& logger) {
    // GetError(0) can give null, so a failure that logged nothing yields an empty text here
    // instead of a null access.
    const SSystem::SParserErrorLogger::Message* pMessage = logger.GetError(0);
    return pMessage != nullptr ? pMessage->m_strMessage : SString();
}

}  // namespace

// --- ODUsageMatcher ---

ODUsageMatcher::ODUsageMatcher(ODClass* pClass) : ODObject(pClass, typeOther) {}

ODUsageMatcher::~ODUsageMatcher() {
    m_strUsage = SString();
    m_matcher.Clear();
}

const char16_t* ODUsageMatcher::GetTypeName() {
    return u"UsageMatcher";
}

bool ODUsageMatcher::ToString(SString& strText) {
    strText = m_strUsage;
    return true;
}

void ODUsageMatcher::Dump(SSystem::SOutputStream* pStream, int32_t, const char16_t*) {
    if (pStream == nullptr) {
        return;
    }
    // The 7 counts the units of the opening text, the quote included; the length has to change
    // with the literal.
    pStream->WriteText(u"usage \"", 7, 1);
    pStream->WriteText(m_strUsage.GetText(), m_strUsage.GetLength(), 1);
    pStream->WriteText(u"\"", 1, 1);
}

void ODUsageMatcher::Reset(ODContext*) {
    // Pattern and text go together: a text left behind would still be reported by ToString and
    // compiled again by Duplicate.
    m_matcher.Clear();
    m_strUsage = SString();
    ResetFields();
}

bool ODUsageMatcher::SetUsage(const SString& strUsage, SSystem::SParserErrorInterface* pSink) {
    // A result other than 0 is a compile error. The text is replaced after this check, so when
    // "set (%t)" compiled and the next usage fails, m_strUsage still reads "set (%t)".
    if (m_matcher.SetUsage(strUsage.GetText(), pSink) != 0) {
        return false;
    }
    m_strUsage = strUsage;
    return true;
}

// The copy gets its pattern by compiling the kept text again, so the two matchers share no
// compiled state. With an empty text the copy stays as constructed.
ODObject* ODUsageMatcher::Duplicate(ODContext*) {
    auto* pCopy = new ODUsageMatcher(m_pClass);
    if (!m_strUsage.IsEmpty()) {
        // Errors here reach nobody: the text compiled once already.
        SSystem::SParserErrorInterface sink;
        pCopy->SetUsage(m_strUsage, &sink);
    }
    return pCopy;
}

ODObject* ODUsageMatcher::Assign(ODContext* pContext, ODObject* pRight) {
    SString strUsage;
    // The right operand is read before this matcher is touched, so an operand without a text
    // leaves the old pattern in place.
    if (pRight == nullptr || !pRight->ToString(strUsage)) {
        pContext->ThrowError(u"文字列へ変換できません");
        return nullptr;
    }
    SSystem::SParserErrorLogger logger;
    // A compile error is raised as an exception, yet the method still returns this matcher with
    // its extra reference, which the caller has to release as after a success.
    if (!SetUsage(strUsage, &logger)) {
        pContext->ThrowError(FirstError(logger).GetText());
    }
    ODObject::AddRef(this);
    return this;
}

// --- the StringParser access ---

PFN_OD_STRING_PARSER_ACCESS odSetStringParserAccess(PFN_OD_STRING_PARSER_ACCESS pfn) {
    // The exchange hands back the old procedure in one step, so a caller can put it back later
    // without losing an installation made in between.
    return g_pfnStringParserAccess.exchange(pfn, std::memory_order_acq_rel);
}

SSystem::SStringParser* odGetStringParser(ODContext* pContext, ODObject* pObject) {
    if (pObject == nullptr) {
        return nullptr;
    }
    // Scripts pass references, so the procedure is given the object behind the reference and never
    // a null one.
    ODObject* pTarget = pObject->Dereference();
    PFN_OD_STRING_PARSER_ACCESS pfn = g_pfnStringParserAccess.load(std::memory_order_acquire);
    return pTarget != nullptr && pfn != nullptr ? pfn(pContext, pTarget) : nullptr;
}

// --- natives ---

namespace {

// The matcher behind this, or null after raising the this-check message
// (unless an exception is already pending).
ODUsageMatcher* ThisMatcher(ODContext* pContext, ODObject* pThis, const char16_t* pwszName) {
    // The natives call this first and return at once on null, because the error has then been
    // raised or was already pending.
    ODUsageMatcher* pMatcher =
        pThis != nullptr ? vslDynamicCast<ODUsageMatcher>(pThis->Dereference()) : nullptr;
    if (pMatcher == nullptr && pContext->GetException() == nullptr) {
        SString strMessage;
        // A null name stands for the constructor, whose message has no method part. For "parse"
        // the message starts with "UsageMatcher.parse".
        if (pwszName == nullptr) {
            strMessage = u"UsageMatcher 構築関数の this が UsageMatcher ではありません";
        } else {
            strMessage = u"UsageMatcher.";
            strMessage += pwszName;
            strMessage += u" 関数の this が UsageMatcher ではありません";
        }
        pContext->ThrowError(strMessage.GetText());
    }
    return pMatcher;
}

// Stores the captured parameters into the array object: a String for each
// present parameter, null for an absent one.
void StoreParameters(ODContext* pContext, ODObject* pArray,
                     const SSystem::SObjectArray<SString>& parameters) {
    // The index in the parameter list is also the index in the array: for "set (%t) = (%s)" and
    // "set x = 1 2", element 0 gets "x" and element 1 gets "1 2".
    for (uint32_t i = 0; i < parameters.GetLength(); ++i) {
        const SString* pText = parameters.GetAt(i);
        if (pText != nullptr) {
            pArray->SetElementString(pContext, i, pText->GetText());
        } else {
            // SetElementAt returns a counted object, which has to be released here even though
            // null is being stored.
            pContext->ReleaseObject(pArray->SetElementAt(pContext, i, nullptr));
        }
    }
}

// The array argument's target when it is an object, else null.
ODObject* ParameterArray(const SArgList& args, int32_t nIndex) {
    // An omitted or null array argument ends up as null here, which MatchAt takes as a request to
    // match without storing anything.
    ODObject* pArgument = args.GetAt(nIndex);
    ODObject* pTarget = pArgument != nullptr ? pArgument->Dereference() : nullptr;
    return pTarget != nullptr && pTarget->IsObject() ? pTarget : nullptr;
}

// Matches at the parser's cursor: null on a match (parameters stored when
// there is an array), else a new String with the first message.
ODObject* MatchAt(ODContext* pContext, ODUsageMatcher* pMatcher, SSystem::SStringParser& parser,
                  ODObject* pArray, bool* pbMatched) {
    SSystem::SObjectArray<SString> parameters;
    SSystem::SParserErrorLogger logger;
    *pbMatched = pMatcher->m_matcher.Match(parser, &parameters, &logger) == 0;
    // A mismatch returns before anything is stored, so the script's array keeps its former
    // contents.
    if (!*pbMatched) {
        return pContext->NewString(FirstError(logger));
    }
    if (pArray != nullptr) {
        StoreParameters(pContext, pArray, parameters);
    }
    // Null is also what a failed call returns, so parseNext relies on pbMatched and not on the
    // result to tell that the text matched.
    return nullptr;
}

ODObject* MatcherConstruct(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                           int32_t nArgCount) {
    ODUsageMatcher* pMatcher = ThisMatcher(pContext, pThis, nullptr);
    if (pMatcher == nullptr) {
        return nullptr;
    }
    SArgList args(ppArgs, nArgCount);
    SString strUsage;
    args.GetString(strUsage, 0, nullptr);
    // The constructor reports a compile error to the tracer and raises nothing, unlike setUsage,
    // which logs the error and throws its first message.
    SSystem::SParserErrorTracer tracer;
    pMatcher->SetUsage(strUsage, &tracer);
    return nullptr;
}

ODObject* MatcherSetUsage(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                          int32_t nArgCount) {
    ODUsageMatcher* pMatcher = ThisMatcher(pContext, pThis, u"setUsage");
    if (pMatcher == nullptr) {
        return nullptr;
    }
    SArgList args(ppArgs, nArgCount);
    SString strUsage;
    args.GetString(strUsage, 0, nullptr);
    SSystem::SParserErrorLogger logger;
    if (!pMatcher->SetUsage(strUsage, &logger)) {
        pContext->ThrowError(FirstError(logger).GetText());
    }
    return nullptr;
}

ODObject* MatcherParse(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                       int32_t nArgCount) {
    ODUsageMatcher* pMatcher = ThisMatcher(pContext, pThis, u"parse");
    if (pMatcher == nullptr) {
        return nullptr;
    }
    SArgList args(ppArgs, nArgCount);
    SString strText;
    args.GetString(strText, 0, nullptr);
    // The parser lives for this call alone, so each parse starts at the beginning of the text.
    // parseNext works on the script's own parser instead.
    SSystem::SStringParser parser(strText);
    bool bMatched = false;
    return MatchAt(pContext, pMatcher, parser, ParameterArray(args, 1), &bMatched);
}

ODObject* MatcherParseNext(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                           int32_t nArgCount) {
    ODUsageMatcher* pMatcher = ThisMatcher(pContext, pThis, u"parseNext");
    if (pMatcher == nullptr) {
        return nullptr;
    }
    SArgList args(ppArgs, nArgCount);
    SSystem::SStringParser* pParser = odGetStringParser(pContext, args.GetAt(0));
    if (pParser == nullptr) {
        pContext->ThrowError(u"UsageMatcher.parseNext 関数の引数が null です",
                             kMatcherNullPointerClass);
        return nullptr;
    }
    ODObject* pArray = ParameterArray(args, 1);
    bool bMatched = false;
    ODObject* pResult = MatchAt(pContext, pMatcher, *pParser, pArray, &bMatched);
    // The match runs before this test. A mismatch therefore returns its message even without an
    // array, while a match with nowhere to put its parameters raises the exception.
    if (bMatched && pArray == nullptr) {
        pContext->ThrowError(u"UsageMatcher.parseNext 関数の引数が null です",
                             kMatcherNullPointerClass);
    }
    return pResult;
}

ODObject* MatcherFind(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                      int32_t nArgCount) {
    ODUsageMatcher* pMatcher = ThisMatcher(pContext, pThis, u"find");
    if (pMatcher == nullptr) {
        return nullptr;
    }
    SArgList args(ppArgs, nArgCount);
    SSystem::SStringParser* pParser = odGetStringParser(pContext, args.GetAt(0));
    if (pParser == nullptr) {
        pContext->ThrowError(u"UsageMatcher.find 関数の引数が null です", kMatcherNullPointerClass);
        return nullptr;
    }
    // The fallback repeats the default written in the signature of find in DefineMembers; the two
    // have to stay the same.
    const int32_t nKind = args.GetInteger(1, SSystem::SUsageMatcher::utWildCardToken);
    int64_t nFound = -1;
    // Without a compiled pattern there is nothing to search for, and the answer stays -1.
    if (pMatcher->m_matcher.GetRoot() != nullptr) {
        // The search moves the script's parser, so its index is saved and put back: find reports a
        // position without consuming text.
        const uint32_t nStart = pParser->GetIndex();
        nFound = pMatcher->m_matcher.Find(*pParser, nKind);
        pParser->SeekIndex(nStart);
    }
    return pContext->NewInteger(nFound, ODInteger::widthS64);
}

}  // namespace

// --- ODUsageMatcherClass ---

ODUsageMatcherClass::ODUsageMatcherClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODUsageMatcherClass::~ODUsageMatcherClass() = default;

void ODUsageMatcherClass::DefineMembers(ODContext* pContext) {
    ODClass::DefineMembers(pContext);
    auto* pPrototype = new ODUsageMatcher(this);
    // The base class or an earlier call may have left a prototype; its reference is given up
    // before the pointer is overwritten.
    if (m_pPrototype != nullptr) {
        pContext->ReleaseObject(m_pPrototype);
    }
    m_pPrototype = pPrototype;
    DefineMemberInteger(pContext, u"utWildCardToken", SSystem::SUsageMatcher::utWildCardToken,
                        kMatcherConstAttribute);
    DefineMemberInteger(pContext, u"utWildCardUsage", SSystem::SUsageMatcher::utWildCardUsage,
                        kMatcherConstAttribute);
    DefineMemberInteger(pContext, u"utWildCardExpression",
                        SSystem::SUsageMatcher::utWildCardExpression, kMatcherConstAttribute);
    SSystem::SParserErrorTracer tracer;
    DefineNativeMethod(pContext, &tracer, u"<init>", nullptr, u"String usage", nullptr,
                       MatcherConstruct, nullptr, 0);
    DefineNativeMethod(pContext, &tracer, u"setUsage", nullptr, u"String usage", nullptr,
                       MatcherSetUsage, nullptr, 0);
    DefineNativeMethod(pContext, &tracer, u"parse", u"String",
                       u"String text, String[] aParams = null", nullptr, MatcherParse, nullptr,
                       0x20);
    DefineNativeMethod(pContext, &tracer, u"parseNext", u"String",
                       u"StringParser parser, String[] aParams = null", nullptr, MatcherParseNext,
                       nullptr, 0x20);
    // The default value names the constant utWildCardToken, which is defined further up in this
    // method.
    DefineNativeMethod(pContext, &tracer, u"find", u"int",
                       u"StringParser parser, int typeWildCard = UsageMatcher.utWildCardToken",
                       nullptr, MatcherFind, nullptr, 0x20);
}

// --- the group ---

void odAddUsageMatcherClasses(ODVirtualMachine* pVM, ODClass* pClassClass) {
    pVM->RegisterDeferredClass(new ODUsageMatcherClass(pClassClass));
}

void (*odRegisterUsageMatcherClasses())(ODVirtualMachine*, ODClass*) {
    // The group has one procedure: it adds StringParser too.
    return odRegisterStringParsingClasses();
}

}  // namespace Ondrel
