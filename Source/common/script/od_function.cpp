#include "common/script/od_function.h"

#include <mutex>
#include <string_view>

#include "common/script/compiler/od_runtime_support.h"
#include "common/script/od_class.h"
#include "common/script/od_code.h"
#include "common/script/od_code_stream.h"
#include "common/script/od_context.h"
#include "common/script/od_number.h"
#include "common/script/od_script.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_parser_error.h"

VSL_IMPLEMENT_DYNAMIC(Ondrel::ODFunctionPrototype, "Ondrel::ODFunctionPrototype", VSLObject)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODFunctionObject, "Ondrel::ODFunctionObject", Ondrel::ODDynamicObject)

namespace Ondrel {

using SSystem::SString;

ODContext* (*g_pfnODGetParseContext)(ODContext* pContext) = nullptr;
std::atomic<uint64_t> g_odMethodStamp{1};

// ------------------------------------------------------- ODFunctionPrototype

ODFunctionPrototype::ODFunctionPrototype(const ODFunctionPrototype& other)
    : VSLObject(),
      m_flags(other.m_flags),
      m_reserved(other.m_reserved),
      m_pReturnClass(other.m_pReturnClass),
      m_pScope(other.m_pScope),
      m_pBody(other.m_pBody),
      m_vmCode(other.m_vmCode),
      m_pfnNative(other.m_pfnNative),
      m_pUserData(other.m_pUserData),
      m_pFunction(other.m_pFunction),
      m_pClass(other.m_pClass),
      m_pComment(other.m_pComment),
      m_pfnNumbers(other.m_pfnNumbers),
      m_pfnNumbersOf(other.m_pfnNumbersOf),
      m_pfnBorrowsStringsOf(other.m_pfnBorrowsStringsOf),
      m_pfnKeepsCallerOf(other.m_pfnKeepsCallerOf) {
    ODObject::AddRef(m_pScope);
    m_argClasses.Assign(other.m_argClasses);
    for (SString* pName : other.m_argNames) {
        m_argNames.Add(new SString(*pName));
    }
    m_argDefaults.Assign(other.m_argDefaults);
    for (ODObject* pDefault : m_argDefaults) {
        ODObject::AddRef(pDefault);
    }
    if (m_vmCode != kNoVMCode) {
        // The copy runs the same code: it goes when the other's would.
        odNoteCodeShared(&other, this);
    }
}

ODFunctionPrototype::~ODFunctionPrototype() {
    odForgetPrototypeCalls(this);
    ClearArguments();
    ODObject::Release(m_pScope);
}

void ODFunctionPrototype::ReleaseDefaults() {
    for (ODObject* pDefault : m_argDefaults) {
        ODObject::Release(pDefault);
    }
    m_argDefaults.FreeStorage();
}

void ODFunctionPrototype::ClearArguments() {
    ReleaseDefaults();
    for (SString* pName : m_argNames) {
        delete pName;
    }
    m_argNames.FreeStorage();
    m_argClasses.FreeStorage();
}

void ODFunctionPrototype::SetScope(ODNamespace* pScope) {
    ODNamespace* pOld = m_pScope;
    m_pScope = pScope;
    ODObject::Release(pOld);
}

void ODFunctionPrototype::AddArgument(ODClass* pClass, const char16_t* pwszName) {
    m_argClasses.Add(pClass);
    m_argNames.Add(new SString(pwszName != nullptr ? pwszName : u""));
}

void ODFunctionPrototype::SetDefault(uint32_t i, ODObject* pValue) {
    if (m_argDefaults.GetLength() <= i) {
        m_argDefaults.SetCount(i + 1);
        if (m_argDefaults.GetLength() <= i) {
            ODObject::Release(pValue);
            return;
        }
    }
    ODObject* pOld = m_argDefaults[i];
    m_argDefaults[i] = pValue;
    ODObject::Release(pOld);
}

int32_t ODFunctionPrototype::ParseArguments(ODContext* pContext, ODCodeStream& stream,
                                            SSystem::SParserErrorInterface* pSink) {
    ClearArguments();
    auto report = [&](ODCode* pAt, const char16_t* pwszMessage) {
        ODScript::ReportAt(pSink, stream.m_pGroup, pAt != nullptr ? pAt->m_iSource : -1,
                           pwszMessage);
        return 1;
    };
    ODCode* pCode = stream.PeekToken(0);
    if (pCode != nullptr && pCode->IsControl(keywordVoid)) {
        stream.NextToken(0);
        ODCode* pAfter = stream.PeekToken(0);
        if (pAfter != nullptr) {
            return report(pAfter, u"void 指定の書式が不正です");
        }
        return 0;
    }
    for (uint32_t i = 0;; ++i) {
        pCode = stream.PeekToken(0);
        if (pCode == nullptr) {
            return 0;
        }
        if (pCode->m_type == ODCode::codeSymbol &&
            static_cast<ODCodeSymbol*>(pCode)->m_strName.CompareText(u"...") == 0) {
            stream.NextToken(0);
            ODCode* pAfter = stream.PeekToken(0);
            if (pAfter != nullptr) {
                return report(pAfter, u"引数が ... で終わっていません");
            }
            m_flags |= flagVariadic;
            return 0;
        }
        ODClass* pClass = pContext != nullptr ? pContext->ParseType(stream) : nullptr;
        pCode = stream.PeekToken(0);
        if (pCode == nullptr || pCode->m_type != ODCode::codeSymbol) {
            return report(pCode, u"引数名が指定されていません");
        }
        stream.NextToken(0);
        SString strName(static_cast<ODCodeSymbol*>(pCode)->m_strName);
        if (stream.PassOperator(operatorAssign) != nullptr) {
            ODObject* pValue = pContext != nullptr ? pContext->Evaluate(stream, 1) : nullptr;
            if (pContext != nullptr && pContext->GetException() != nullptr) {
                pContext->ReportException(pSink);
            }
            SetDefault(i, pValue);
        }
        ODCode* pNext = stream.PeekToken(0);
        if (pNext != nullptr && stream.PassOperator(operatorComma) == nullptr) {
            AddArgument(pClass, strName.GetText());
            return report(pNext, u"引数が ',' で区切られていません");
        }
        AddArgument(pClass, strName.GetText());
    }
}

namespace {

bool FunctionIsWordStart(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_';
}
bool FunctionIsWordUnit(char16_t c) {
    return FunctionIsWordStart(c) || (c >= u'0' && c <= u'9');
}

// Reads an ASCII word at p (blanks before it skipped); its length, 0 when
// none.
uint32_t FunctionReadWord(const char16_t*& p) {
    while (*p == u' ' || *p == u'\t') {
        ++p;
    }
    if (!FunctionIsWordStart(*p)) {
        return 0;
    }
    uint32_t n = 1;
    while (FunctionIsWordUnit(p[n])) {
        ++n;
    }
    return n;
}

// A word of a text as a terminated text of its own: in place for a word of
// up to 63 units (no allocation), else in the string.
class FunctionWord {
public:
    FunctionWord(const char16_t* p, uint32_t n) {
        if (n < kUnits) {
            for (uint32_t i = 0; i < n; ++i) {
                m_units[i] = p[i];
            }
            m_units[n] = 0;
            m_pText = m_units;
        } else {
            m_strLong.AssignText(p, static_cast<int>(n));
            m_pText = m_strLong.GetText();
        }
    }
    const char16_t* GetText() const { return m_pText; }

private:
    static constexpr uint32_t kUnits = 64;
    char16_t m_units[kUnits];
    SSystem::SString m_strLong;
    const char16_t* m_pText;
};

// Words the token reader gives another meaning than a plain name.
bool FunctionIsSpecialWord(const char16_t* p, uint32_t n) {
    if (odFindKeyword(p, n) >= 0) {
        return true;
    }
    static const char16_t* const kWords[] = {u"null", u"true", u"false", u"undefined", u"in"};
    for (const char16_t* pwsz : kWords) {
        uint32_t i = 0;
        while (i < n && pwsz[i] == p[i]) {
            ++i;
        }
        if (i == n && pwsz[n] == 0) {
            return true;
        }
    }
    return false;
}

enum FunctionDefaultKind : uint8_t {
    functionDefaultNone,
    functionDefaultInteger,
    functionDefaultNull,
    functionDefaultBoolean,
    functionDefaultMember
};

// A default value read the short way.
struct FunctionPlainDefault {
    FunctionDefaultKind kind = functionDefaultNone;
    bool bNegative = false;
    int64_t nValue = 0;
    ODClass* pClass = nullptr;  // functionDefaultMember: the class and its member's name
    const char16_t* pMember = nullptr;
    uint32_t nMember = 0;
};

// True when the evaluator reads the name as the name of no variable: no
// variable of the context answers it.
bool FunctionNameIsNoVariable(ODContext* pContext, const char16_t* pwszName) {
    ODObject* pNamed = pContext->LookupName(pwszName);
    const bool bVariable = pNamed != nullptr || pContext->GetException() != nullptr;
    pContext->ReleaseObject(pNamed);
    return !bVariable;
}

// Reads a plain default value after "=" (blanks before it skipped): a
// decimal number of up to nine digits without a leading zero (or 0 alone)
// or a character literal, with or without a minus; null, true or false
// while no variable or class takes that name;
// or "Class.member", a class that no variable's name hides and a public
// member of it that no method of the class of classes takes. p is left
// after it; false when it is something else, and then nothing was changed.
bool FunctionReadPlainDefaultValue(ODContext* pContext, const char16_t*& p,
                                   FunctionPlainDefault& value) {
    while (*p == u' ' || *p == u'\t') {
        ++p;
    }
    auto ends = [](const char16_t* pAfter) {
        return *pAfter == 0 || *pAfter == u' ' || *pAfter == u'\t' || *pAfter == u',';
    };
    const char16_t* pWord = p;
    const uint32_t nWord = FunctionReadWord(pWord);
    ODVirtualMachine* pVM = pContext->GetVirtualMachine();
    if (nWord != 0) {
        if (FunctionIsSpecialWord(pWord, nWord)) {
            // null, true or false.
            static const char16_t* const kConstants[] = {u"null", u"true", u"false"};
            const std::u16string_view word(pWord, nWord);
            uint32_t iConstant = 0;
            while (iConstant < 3 && word != kConstants[iConstant]) {
                ++iConstant;
            }
            if (iConstant == 3 || !ends(pWord + nWord)) {
                return false;
            }
            // The evaluator reads these as names: a variable or class of
            // that name would come first.
            const char16_t* pwszConstant = kConstants[iConstant];
            if (!FunctionNameIsNoVariable(pContext, pwszConstant) ||
                (pVM != nullptr && pVM->FindClass(pwszConstant) != nullptr)) {
                return false;
            }
            p = pWord + nWord;
            value.kind = iConstant == 0 ? functionDefaultNull : functionDefaultBoolean;
            value.nValue = iConstant == 1 ? 1 : 0;
            return true;
        }
        // "Class.member", as the evaluator reads a name and a member of it.
        const char16_t* pMember = pWord + nWord;
        if (pVM == nullptr || *pMember != u'.' || pMember[1] == u' ' || pMember[1] == u'\t') {
            return false;
        }
        ++pMember;
        const uint32_t nMember = FunctionReadWord(pMember);
        if (nMember == 0 || FunctionIsSpecialWord(pMember, nMember) || !ends(pMember + nMember)) {
            return false;
        }
        const FunctionWord strClass(pWord, nWord);
        const FunctionWord strMember(pMember, nMember);
        if (!FunctionNameIsNoVariable(pContext, strClass.GetText())) {
            return false;
        }
        ODClass* pClass = pVM->FindClass(strClass.GetText());
        if (pClass == nullptr) {
            return false;
        }
        ODObject* pMethod = ODObject::FindClassMethod(pClass->GetClass(), strMember.GetText());
        if (pMethod != nullptr) {
            pContext->ReleaseObject(pMethod);
            return false;
        }
        ODObject* pFound = pClass->GetMember(pContext, strMember.GetText());
        const bool bPublic =
            pFound != nullptr && pFound->GetAccess() == 0 && pContext->GetException() == nullptr;
        pContext->ReleaseObject(pFound);
        if (!bPublic) {
            return false;
        }
        p = pMember + nMember;
        value.kind = functionDefaultMember;
        value.pClass = pClass;
        value.pMember = pMember;
        value.nMember = nMember;
        return true;
    }
    const char16_t* q = p;
    const bool bNegative = *q == u'-';
    if (bNegative) {
        ++q;
        while (*q == u' ' || *q == u'\t') {
            ++q;
        }
    }
    if (*q == u'\'') {
        // A character literal: its units, escapes decoded, one after the
        // other in a number, as the token reader makes it.
        uint32_t i = 1;
        while (q[i] != 0 && q[i] != u'\'') {
            if (q[i] == u'\\' && q[i + 1] == 0) {
                return false;
            }
            i += q[i] == u'\\' ? 2 : 1;
        }
        if (q[i] != u'\'' || !ends(q + i + 1)) {
            return false;
        }
        SSystem::SString strUnits;
        odDecodeEscapes(q + 1, i - 1, strUnits);
        uint64_t nUnits = 0;
        for (uint32_t k = 0; k < strUnits.GetLength(); ++k) {
            nUnits = (nUnits << 16) | strUnits.GetBuffer()[k];
        }
        p = q + i + 1;
        value.kind = functionDefaultInteger;
        value.bNegative = bNegative;
        value.nValue = static_cast<int64_t>(nUnits);
        return true;
    }
    uint32_t nDigits = 0;
    int64_t nValue = 0;
    while (nDigits <= 9 && q[nDigits] >= u'0' && q[nDigits] <= u'9') {
        nValue = nValue * 10 + (q[nDigits] - u'0');
        ++nDigits;
    }
    if (nDigits == 0 || nDigits > 9 || (nDigits > 1 && q[0] == u'0') || !ends(q + nDigits)) {
        return false;
    }
    p = q + nDigits;
    value.kind = functionDefaultInteger;
    value.bNegative = bNegative;
    value.nValue = nValue;
    return true;
}

// FunctionReadPlainDefaultValue leaving no exception behind: a look-up that
// raised one declines the short way, and the parser then meets it again.
// Declines as well while an exception is pending.
bool FunctionReadPlainDefault(ODContext* pContext, const char16_t*& p,
                              FunctionPlainDefault& value) {
    // The evaluator reports an exception already pending where a default
    // is read: the parser's way.
    if (pContext->GetException() != nullptr) {
        return false;
    }
    const char16_t* q = p;
    FunctionPlainDefault read;
    const bool bRead = FunctionReadPlainDefaultValue(pContext, q, read);
    if (pContext->GetException() != nullptr) {
        pContext->ClearException();
        return false;
    }
    if (!bRead) {
        return false;
    }
    p = q;
    value = read;
    return true;
}

}  // namespace

bool ODFunctionPrototype::ParsePlainArgumentText(ODContext* pContext, const char16_t* pwszText) {
    // First a dry run: every item is "Type name" with a primitive type
    // keyword or a class name, each optionally followed by "[]" pairs (an
    // array type) and by "= VALUE" where VALUE is a decimal number of up to
    // nine digits or a character literal, with or without a minus, null,
    // true, false, or a public member of a
    // class ("Class.member"); or "..." last. Anything else is read by the
    // parser.
    struct Item {
        ODClass* pClass;
        const char16_t* pName;
        uint32_t nName;
        int32_t nDimensions;
        FunctionPlainDefault value;
    };
    Item items[16];
    uint32_t nItems = 0;
    bool bVariadic = false;
    const char16_t* p = pwszText;
    for (;;) {
        while (*p == u' ' || *p == u'\t') {
            ++p;
        }
        if (*p == 0 && nItems == 0) {
            break;
        }
        if (p[0] == u'.' && p[1] == u'.' && p[2] == u'.') {
            p += 3;
            while (*p == u' ' || *p == u'\t') {
                ++p;
            }
            if (*p != 0) {
                return false;
            }
            bVariadic = true;
            break;
        }
        const char16_t* pType = p;
        const uint32_t nType = FunctionReadWord(pType);
        if (nType == 0 || nItems == 16) {
            return false;
        }
        ODClass* pClass = nullptr;
        const int32_t idKeyword = odFindKeyword(pType, nType);
        if (idKeyword >= keywordBoolean && idKeyword <= keywordDouble) {
            // The primitive type keywords follow the built-in class table
            // from its entry 13 on.
            pClass = pContext->GetBuiltinClass(idKeyword - (keywordBoolean - 13));
            if (pClass == nullptr) {
                return false;
            }
        } else {
            if (idKeyword >= 0 || FunctionIsSpecialWord(pType, nType)) {
                return false;
            }
            pClass = pContext->FindClass(FunctionWord(pType, nType).GetText());
            if (pClass == nullptr) {
                return false;
            }
        }
        p = pType + nType;
        int32_t nDimensions = 0;
        while (p[0] == u'[' && p[1] == u']') {
            p += 2;
            ++nDimensions;
        }
        if (*p != u' ' && *p != u'\t') {
            return false;
        }
        const char16_t* pName = p;
        const uint32_t nName = FunctionReadWord(pName);
        if (nName == 0 || FunctionIsSpecialWord(pName, nName)) {
            return false;
        }
        Item item{pClass, pName, nName, nDimensions, FunctionPlainDefault{}};
        p = pName + nName;
        while (*p == u' ' || *p == u'\t') {
            ++p;
        }
        if (*p == u'=' && p[1] != u'=') {
            if (!FunctionReadPlainDefault(pContext, ++p, item.value)) {
                return false;
            }
            while (*p == u' ' || *p == u'\t') {
                ++p;
            }
        }
        items[nItems++] = item;
        if (*p == 0) {
            break;
        }
        if (*p != u',') {
            return false;
        }
        ++p;
    }
    ClearArguments();
    for (uint32_t i = 0; i < nItems; ++i) {
        const Item& item = items[i];
        ODClass* pClass = item.pClass;
        if (item.nDimensions != 0) {
            // As the parser's array suffix names the type.
            ODVirtualMachine* pVM = pContext->GetVirtualMachine();
            pClass = pVM != nullptr ? pVM->GetArrayClass(pClass, item.nDimensions)
                                    : pContext->GetBuiltinClass(ODContext::classArray);
        }
        const FunctionPlainDefault& value = item.value;
        if (value.kind == functionDefaultInteger) {
            // What the evaluator makes of the literal: a copy of the
            // literal's value, negated by the minus operator.
            ODObject* pLiteral = pContext->NewInteger(value.nValue, ODInteger::widthS64);
            ODObject* pValue = pLiteral != nullptr ? pLiteral->Clone(pContext) : nullptr;
            pContext->ReleaseObject(pLiteral);
            if (value.bNegative) {
                pValue = pContext->ApplyUnaryOperator(pValue, operatorSubtract);
            }
            SetDefault(i, pValue);
        } else if (value.kind == functionDefaultNull) {
            SetDefault(i, pContext->NewPointer(nullptr, nullptr));
        } else if (value.kind == functionDefaultBoolean) {
            SetDefault(i, pContext->NewBoolean(value.nValue != 0));
        } else if (value.kind == functionDefaultMember) {
            // The member itself, as the evaluator's member access gives it.
            SetDefault(i, value.pClass->GetMember(
                              pContext, FunctionWord(value.pMember, value.nMember).GetText()));
        }
        AddArgument(pClass, FunctionWord(item.pName, item.nName).GetText());
    }
    if (bVariadic) {
        m_flags |= flagVariadic;
    }
    return true;
}

int32_t ODFunctionPrototype::ParseArgumentText(ODContext* pContext, const char16_t* pwszText,
                                               SSystem::SParserErrorInterface* pSink) {
    if (pwszText == nullptr) {
        ClearArguments();
        return 0;
    }
    // The machine's own classes, while it sets them up, declare their
    // natives with plain texts, read here without the parser.
    if (pContext != nullptr && pContext->m_bSettingUpClasses &&
        ParsePlainArgumentText(pContext, pwszText)) {
        return 0;
    }
    ODContext* pParseContext =
        g_pfnODGetParseContext != nullptr ? g_pfnODGetParseContext(pContext) : pContext;
    SSystem::SParserErrorInterface defaultSink;
    if (pSink == nullptr) {
        pSink = &defaultSink;
    }
    ODScript script;
    script.ParseText(pParseContext, pwszText, pSink);
    ODCodeStream stream(&script);
    return ParseArguments(pContext, stream, pSink);
}

bool ODFunctionPrototype::IsSameSignature(const ODFunctionPrototype& other) const {
    uint32_t n = GetArgumentCount();
    if (n != other.GetArgumentCount() || IsVariadic() != other.IsVariadic()) {
        return false;
    }
    for (uint32_t i = 0; i < n; ++i) {
        if (m_argClasses.GetAt(i) != other.m_argClasses.GetAt(i)) {
            return false;
        }
    }
    return true;
}

bool ODFunctionPrototype::AcceptsArguments(ODObject** ppArgs, int32_t nArgCount) const {
    uint32_t n = GetArgumentCount();
    uint32_t nGiven = nArgCount > 0 ? static_cast<uint32_t>(nArgCount) : 0;
    if (nGiven > n && !IsVariadic()) {
        return false;
    }
    for (uint32_t i = nGiven; i < n; ++i) {
        if (GetDefault(i) == nullptr) {
            return false;
        }
    }
    uint32_t nChecked = nGiven < n ? nGiven : n;
    for (uint32_t i = 0; i < nChecked; ++i) {
        ODClass* pClass = m_argClasses.GetAt(i);
        if (pClass != nullptr && !pClass->IsInstance(ppArgs[i], ODClass::castImplicit)) {
            return false;
        }
    }
    return true;
}

void ODFunctionPrototype::GetArgumentText(SString& strText) const {
    uint32_t n = GetArgumentCount();
    for (uint32_t i = 0; i < n; ++i) {
        if (i != 0) {
            strText.AppendText(u", ");
        }
        ODClass* pClass = m_argClasses.GetAt(i);
        if (pClass != nullptr) {
            strText.Append(pClass->GetFullName());
            strText.AppendChar(u' ');
        }
        strText.Append(*m_argNames[i]);
        ODObject* pDefault = GetDefault(i);
        SString strValue;
        if (pDefault != nullptr && pDefault->ToString(strValue)) {
            strText.AppendText(u" = ");
            if (pDefault->IsString()) {
                strText.AppendChar(u'"');
                strText.Append(strValue);
                strText.AppendChar(u'"');
            } else {
                strText.Append(strValue);
            }
        }
    }
    if (IsVariadic()) {
        strText.AppendText(n != 0 ? u", ..." : u"...");
    }
}

// ---------------------------------------------------------- ODFunctionObject

ODFunctionObject::ODFunctionObject(ODClass* pClass) : ODDynamicObject(pClass, typeFunction) {}

ODFunctionObject::ODFunctionObject(ODFunctionPrototype* pPrototype, ODClass* pClass)
    : ODDynamicObject(pClass, typeFunction) {
    if (pPrototype != nullptr) {
        pPrototype->m_pFunction = this;
        m_prototypes.Add(pPrototype);
        m_pPrototype = pPrototype;
    }
}

ODFunctionObject::ODFunctionObject(ODContext* pContext, ODFunctionObject& source)
    : ODDynamicObject(pContext, source),
      m_strName(source.m_strName),
      m_pOwnerClass(source.m_pOwnerClass) {
    for (ODFunctionPrototype* pSource : source.m_prototypes) {
        auto* pCopy = new ODFunctionPrototype(*pSource);
        pCopy->m_pFunction = this;
        m_prototypes.Add(pCopy);
    }
    m_pPrototype = m_prototypes.GetAt(0);
}

ODFunctionObject::~ODFunctionObject() {
    DeletePrototypes();
    EarlierState* pState = m_pEarlierStates;
    m_pEarlierStates = nullptr;
    while (pState != nullptr) {
        EarlierState* pNext = pState->m_pNext;
        ODObject::Release(pState->m_pCopy);
        delete pState;
        pState = pNext;
    }
}

// --- sharing with derived classes ---

namespace {

// Guards the earlier states of every function object.
std::mutex g_earlierStatesLock;

}  // namespace

uint32_t ODFunctionObject::NoteShared() {
    // A copy of a member would be a clone of its own, which a change of the
    // member's value (through a reference) would not reach: such an object
    // is cloned at once. So is an object of a derived kind, whose Clone may
    // be its own.
    if (GetRuntimeClass() != &ODFunctionObject::m_RuntimeClass || m_members.GetCountLocked() != 0) {
        return 0;
    }
    m_bSharedSinceChange.store(true, std::memory_order_release);
    return m_nChanges.load(std::memory_order_acquire) + 1;
}

ODFunctionObject* ODFunctionObject::NewCopyAt(uint32_t nMark) {
    ODFunctionObject* pSource = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_earlierStatesLock);
        if (nMark == m_nChanges.load(std::memory_order_acquire) + 1) {
            pSource = this;
        } else {
            for (EarlierState* p = m_pEarlierStates; p != nullptr; p = p->m_pNext) {
                if (p->m_nChanges + 1 == nMark) {
                    pSource = p->m_pCopy;
                    break;
                }
            }
        }
        ODObject::AddRef(pSource);
    }
    if (pSource == nullptr) {
        return nullptr;
    }
    // Shared objects have no members: the copy needs no context.
    auto* pCopy = new ODFunctionObject(nullptr, *pSource);
    ODObject::Release(pSource);
    return pCopy;
}

void ODFunctionObject::PrepareChange() {
    if (m_bSharedSinceChange.exchange(false, std::memory_order_acq_rel)) {
        // Records stand for the present state: it is kept in a copy.
        auto* pCopy = new ODFunctionObject(nullptr, *this);
        pCopy->m_pOwnerClass = nullptr;
        std::lock_guard<std::mutex> lock(g_earlierStatesLock);
        m_pEarlierStates =
            new EarlierState{m_nChanges.load(std::memory_order_relaxed), pCopy, m_pEarlierStates};
        m_nChanges.fetch_add(1, std::memory_order_acq_rel);
        return;
    }
    m_nChanges.fetch_add(1, std::memory_order_acq_rel);
}

ODObject* ODFunctionObject::SetMember(ODContext* pContext, const char16_t* pwszName,
                                      ODObject* pValue) {
    PrepareChange();
    return ODDynamicObject::SetMember(pContext, pwszName, pValue);
}

ODObject* ODFunctionObject::DefineMember(ODContext* pContext, const char16_t* pwszName,
                                         ODObject* pValue) {
    PrepareChange();
    return ODDynamicObject::DefineMember(pContext, pwszName, pValue);
}

ODObject* ODFunctionObject::RemoveMember(ODContext* pContext, const char16_t* pwszName) {
    PrepareChange();
    return ODDynamicObject::RemoveMember(pContext, pwszName);
}

int32_t ODFunctionObject::CopyFrom(ODContext* pContext, ODObject* pSource) {
    PrepareChange();
    return ODDynamicObject::CopyFrom(pContext, pSource);
}

int32_t ODFunctionObject::ReadBinary(ODContext* pContext, SSystem::SInputStream* pStream) {
    PrepareChange();
    return ODDynamicObject::ReadBinary(pContext, pStream);
}

int32_t ODFunctionObject::ReadXML(ODContext* pContext, SSystem::SXMLDocument* pElement) {
    PrepareChange();
    return ODDynamicObject::ReadXML(pContext, pElement);
}

void ODFunctionObject::DeletePrototypes() {
    if (m_pOwnerClass != nullptr && m_prototypes.GetLength() != 0) {
        // A method's overloads go: lookups that found them are stale.
        odTouchMethods();
    }
    for (ODFunctionPrototype* pPrototype : m_prototypes) {
        // One that compiled code holds stays for it.
        if (!odRetirePrototype(pPrototype)) {
            delete pPrototype;
        }
    }
    m_prototypes.FreeStorage();
    m_pPrototype = nullptr;
}

const char16_t* ODFunctionObject::GetTypeName() {
    return u"Function";
}

void ODFunctionObject::Reset(ODContext* pContext) {
    PrepareChange();
    ODDynamicObject::Reset(pContext);
    DeletePrototypes();
}

ODObject* ODFunctionObject::Clone(ODContext* pContext) {
    return new ODFunctionObject(pContext, *this);
}

ODObject* ODFunctionObject::Duplicate(ODContext* pContext) {
    return new ODFunctionObject(pContext, *this);
}

int32_t ODFunctionObject::IndexOfPrototype(const ODFunctionPrototype* pPrototype) const {
    if (pPrototype == nullptr) {
        return -1;
    }
    for (uint32_t i = 0; i < m_prototypes.GetLength(); ++i) {
        if (m_prototypes[i]->IsSameSignature(*pPrototype)) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

int32_t ODFunctionObject::AddPrototype(ODFunctionPrototype* pPrototype, bool bReplace) {
    if (pPrototype == nullptr) {
        return -1;
    }
    PrepareChange();
    pPrototype->m_pFunction = this;
    if (m_pOwnerClass != nullptr) {
        // A method's overloads change.
        odTouchMethods();
    }
    int32_t nIndex = IndexOfPrototype(pPrototype);
    if (nIndex < 0) {
        nIndex = static_cast<int32_t>(m_prototypes.Add(pPrototype));
        if (m_prototypes.GetAt(static_cast<uint32_t>(nIndex)) != pPrototype) {
            delete pPrototype;  // no memory for the entry
            return -1;
        }
    } else if (bReplace) {
        ODFunctionPrototype* pOld = m_prototypes[static_cast<uint32_t>(nIndex)];
        if (pOld == m_pPrototype) {
            m_pPrototype = nullptr;
        }
        // One that compiled code holds stays for it.
        if (!odRetirePrototype(pOld)) {
            delete pOld;
        }
        m_prototypes[static_cast<uint32_t>(nIndex)] = pPrototype;
    } else {
        delete pPrototype;
        pPrototype = nullptr;
    }
    if (m_pPrototype == nullptr) {
        m_pPrototype = pPrototype != nullptr ? pPrototype : m_prototypes.GetAt(0);
    }
    if (m_pOwnerClass != nullptr && pPrototype != nullptr) {
        // Compiled callers that hold this method's number may have to go.
        odNoteMethodChanged(m_pOwnerClass, m_strName.GetText());
    }
    return nIndex;
}

ODFunctionPrototype* ODFunctionObject::FindPrototype(ODObject** ppArgs, int32_t nArgCount) const {
    for (ODFunctionPrototype* pPrototype : m_prototypes) {
        if (pPrototype->AcceptsArguments(ppArgs, nArgCount)) {
            return pPrototype;
        }
    }
    return nullptr;
}

void ODFunctionObject::ReleasePrototypeScopes() {
    bool bScoped = false;
    for (ODFunctionPrototype* pPrototype : m_prototypes) {
        bScoped = bScoped || pPrototype->m_pScope != nullptr;
    }
    if (!bScoped) {
        return;
    }
    PrepareChange();
    for (ODFunctionPrototype* pPrototype : m_prototypes) {
        pPrototype->SetScope(nullptr);
    }
}

// --- the empty native ---

ODObject* odEmptyNative(ODContext*, void*, ODObject*, ODObject**, int32_t) {
    return nullptr;
}

bool odIsEmptyNativeMethod(ODObject* pFunction) {
    auto* pObject = pFunction != nullptr ? vslDynamicCast<ODFunctionObject>(pFunction) : nullptr;
    if (pObject == nullptr || pObject->GetPrototypeCount() == 0) {
        return false;
    }
    for (uint32_t i = 0; i < pObject->GetPrototypeCount(); ++i) {
        const ODFunctionPrototype* pPrototype = pObject->GetPrototype(i);
        if (pPrototype == nullptr || pPrototype->m_pfnNative != &odEmptyNative) {
            return false;
        }
    }
    return true;
}

}  // namespace Ondrel
