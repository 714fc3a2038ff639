// Drives the StringParser class with random operations on random text. The
// input is split at the first zero byte: the bytes before it are operations
// (pairs of a native choice and an argument byte), the bytes after it the
// text (UTF-8). The parser first owns the text, and one operation attaches a
// String holding it and others change that String's text afterwards (to a
// shorter, longer or empty text), so the natives run over a text that moved
// under the cursor. After every operation the cursor and the mark must lie
// within the text; copies, assignment and the usage matcher's parseNext
// and find run on the same parser.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/script/od_array.h"
#include "common/script/od_class.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_number.h"
#include "common/script/od_string.h"
#include "common/script/library/od_string_parser_class.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_string.h"
#include "common/system/s_string_parser.h"

namespace {

using namespace Ondrel;

ODVirtualMachine* Machine() {
    static ODVirtualMachine* s_pMachine = [] {
        odRegisterStringParsingClasses();
        auto* pMachine = new ODVirtualMachine;
        pMachine->Initialize(0x02);
        return pMachine;
    }();
    return s_pMachine;
}

// How a native's arguments are made from the argument byte b.
enum Shape : uint8_t {
    shapeNone,       // ()
    shapeInt,        // (b as a signed byte, or a far index)
    shapeText,       // (a piece of the text)
    shapeChar,       // (a unit: b, or a quote or bracket)
    shapeCharFlags,  // (unit, flags)
    shapeOut,        // (out array)
    shapeIntOut,     // (int, out array)
    shapeTextFlags,  // (text, flags, out array)
    shapeCharFlagsOut,
    shapeList,     // (array, count, flags, separator)
    shapeHexList,  // (array, count, separator)
    shapeCsv,      // (array)
};

struct Operation {
    const char16_t* pwszName;
    Shape shape;
};

constexpr Operation kOperations[] = {
    {u"seekIndex", shapeInt},
    {u"seekString", shapeText},
    {u"markIndex", shapeNone},
    {u"seekToMark", shapeNone},
    {u"releaseMark", shapeNone},
    {u"subString", shapeInt},
    {u"subStringFromMark", shapeNone},
    {u"subStringFrom", shapeInt},
    {u"getLineNumberOf", shapeIntOut},
    {u"currentCharacter", shapeNone},
    {u"offsetAt", shapeInt},
    {u"passSpace", shapeNone},
    {u"seekToNextLine", shapeNone},
    {u"passString", shapeNone},
    {u"passEnclosedString", shapeCharFlags},
    {u"passToken", shapeNone},
    {u"passExpressionTerm", shapeInt},
    {u"passExpression", shapeText},
    {u"getCharacter", shapeNone},
    {u"getLine", shapeOut},
    {u"getString", shapeNone},
    {u"getEnclosedString", shapeCharFlagsOut},
    {u"getToken", shapeOut},
    {u"getStringTerm", shapeInt},
    {u"getExpressionTerm", shapeInt},
    {u"getExpression", shapeTextFlags},
    {u"hasToComeChar", shapeText},
    {u"hasToComeString", shapeText},
    {u"hasToComeNoCaseString", shapeText},
    {u"hasToComeToken", shapeText},
    {u"isNextNumber", shapeInt},
    {u"nextInteger", shapeInt},
    {u"nextRealNumber", shapeInt},
    {u"parseIntegerArray", shapeList},
    {u"parseHexIntegerArray", shapeHexList},
    {u"parseNumberArray", shapeList},
    {u"parseCommaSeparatedValues", shapeCsv},
};
constexpr uint32_t kOperationCount = sizeof(kOperations) / sizeof(kOperations[0]);

// Choices past the natives: attach, change the String, copy, assign,
// match, release.
constexpr uint32_t kChoiceCount = kOperationCount + 6;

// Calls the first overload of the method on the parser.
void CallMethod(ODContext* pContext, ODClass* pClass, ODObject* pThis, const char16_t* pwszName,
                ODObject** ppArgs, int32_t nArgs) {
    ODObject* pMember = pClass->m_methods.Find(pwszName);
    auto* pFunction = vslDynamicCast<ODFunctionObject>(pMember);
    if (pFunction != nullptr) {
        ODFunctionPrototype* pPrototype = pFunction->GetPrototype(0);
        if (pPrototype != nullptr && pPrototype->m_pfnNative != nullptr) {
            pContext->ReleaseObject(
                pPrototype->m_pfnNative(pContext, pPrototype->m_pUserData, pThis, ppArgs, nArgs));
        }
    }
    ODObject::Release(pMember);
    pContext->ClearException();
}

// A piece of the text chosen by the byte (up to 7 units).
SSystem::SString Piece(const SSystem::SString& strText, uint8_t b) {
    const uint32_t n = strText.GetLength();
    if (n == 0) {
        return SSystem::SString(u",");
    }
    const uint32_t nStart = (b * 7u) % n;
    uint32_t nCount = (b & 7u) + 1;
    if (nCount > n - nStart) {
        nCount = n - nStart;
    }
    return SSystem::SString(strText.GetText() + nStart, static_cast<int>(nCount));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize > 1 << 12) {
        return 0;
    }
    ODVirtualMachine* pMachine = Machine();
    ODContext* pContext = pMachine->GetMainContext();
    ODClass* pClass = pMachine->FindClass(u"StringParser");
    ODClass* pMatcherClass = pMachine->FindClass(u"UsageMatcher");
    if (pClass == nullptr || pMatcherClass == nullptr) {
        return 0;
    }
    const char* pBytes = reinterpret_cast<const char*>(pData);
    const void* pZero = std::memchr(pBytes, 0, nSize);
    const size_t nOps = pZero != nullptr ? static_cast<const char*>(pZero) - pBytes : nSize;
    SSystem::SString strText;
    if (nOps < nSize) {
        strText = SSystem::SString(pBytes + nOps + 1, static_cast<int>(nSize - nOps - 1));
    }

    auto* pParser = new ODStringParser(pClass);
    pParser->SetText(pContext, strText);
    auto* pString = static_cast<ODString*>(pContext->NewString(strText));
    ODObject* pCopy = nullptr;
    for (size_t i = 0; i < nOps; i += 2) {
        const uint32_t nChoice = static_cast<uint8_t>(pBytes[i]) % kChoiceCount;
        const uint8_t b = i + 1 < nOps ? static_cast<uint8_t>(pBytes[i + 1]) : 0;
        const int64_t nInt =
            (b & 0x80) != 0 && (b & 0x40) != 0 ? 0x7FFFFFFF : static_cast<int8_t>(b);
        if (nChoice < kOperationCount) {
            const Operation& op = kOperations[nChoice];
            ODObject* args[4] = {};
            int32_t nArgs = 0;
            ODArray* pArray = pContext->NewArray(64, nullptr);
            const uint32_t nFlags = b & 0x1F;
            static const char16_t kUnits[] = {u'"', u'\'', u')', u']', u'}', u',', u'\n', 0};
            const char16_t wch = (b & 0x80) != 0 ? kUnits[b % 8] : static_cast<char16_t>(b);
            switch (op.shape) {
                case shapeNone:
                    break;
                case shapeInt:
                    args[nArgs++] = pContext->NewInteger(nInt, ODInteger::widthS64);
                    break;
                case shapeText:
                    args[nArgs++] = pContext->NewString(Piece(strText, b));
                    break;
                case shapeChar:
                    args[nArgs++] = pContext->NewInteger(wch, ODInteger::widthS64);
                    break;
                case shapeCharFlags:
                case shapeCharFlagsOut:
                    args[nArgs++] = pContext->NewInteger(wch, ODInteger::widthS64);
                    args[nArgs++] = pContext->NewInteger(nFlags, ODInteger::widthS64);
                    if (op.shape == shapeCharFlagsOut) {
                        ODObject::AddRef(pArray);
                        args[nArgs++] = pArray;
                    }
                    break;
                case shapeOut:
                    ODObject::AddRef(pArray);
                    args[nArgs++] = pArray;
                    break;
                case shapeIntOut:
                    args[nArgs++] = pContext->NewInteger(nInt, ODInteger::widthS64);
                    ODObject::AddRef(pArray);
                    args[nArgs++] = pArray;
                    break;
                case shapeTextFlags:
                    args[nArgs++] = pContext->NewString(Piece(strText, b));
                    args[nArgs++] = pContext->NewInteger(nFlags, ODInteger::widthS64);
                    ODObject::AddRef(pArray);
                    args[nArgs++] = pArray;
                    break;
                case shapeList:
                case shapeHexList:
                    ODObject::AddRef(pArray);
                    args[nArgs++] = pArray;
                    args[nArgs++] = pContext->NewInteger(nInt, ODInteger::widthS64);
                    if (op.shape == shapeList) {
                        args[nArgs++] = pContext->NewInteger(nFlags, ODInteger::widthS64);
                    }
                    if ((b & 1) != 0) {
                        args[nArgs++] = pContext->NewString(SSystem::SString(u",;"));
                    }
                    break;
                case shapeCsv:
                    ODObject::AddRef(pArray);
                    args[nArgs++] = pArray;
                    break;
            }
            CallMethod(pContext, pClass, pParser, op.pwszName, args, nArgs);
            for (int32_t k = 0; k < nArgs; ++k) {
                pContext->ReleaseObject(args[k]);
            }
            pContext->ReleaseObject(pArray);
        } else {
            switch (nChoice - kOperationCount) {
                case 0: {  // read the String in place
                    ODObject* args[1] = {pString};
                    CallMethod(pContext, pClass, pParser, u"attachString", args, 1);
                    break;
                }
                case 1: {  // the String changes: a piece, the text twice, or nothing
                    SSystem::SString strNew = Piece(strText, b);
                    if ((b & 3) == 1) {
                        strNew = strText;
                        strNew.Append(strText);
                    } else if ((b & 3) == 2) {
                        strNew = SSystem::SString();
                    }
                    pString->SetValue(strNew);
                    break;
                }
                case 2: {  // copies: duplicate and construct from the parser
                    pContext->ReleaseObject(pCopy);
                    pCopy = pParser->Duplicate(pContext);
                    auto* pOther = new ODStringParser(pClass);
                    ODObject* args[1] = {pParser};
                    ODFunctionPrototype* pFrom = pClass->m_pConstructor != nullptr
                                                     ? pClass->m_pConstructor->GetPrototype(1)
                                                     : nullptr;
                    if (pFrom != nullptr) {
                        pContext->ReleaseObject(
                            pFrom->m_pfnNative(pContext, pFrom->m_pUserData, pOther, args, 1));
                    }
                    pContext->ClearException();
                    SSystem::SString strA;
                    SSystem::SString strB;
                    pParser->ToString(strA);
                    pOther->ToString(strB);
                    if (strA.Compare(strB) != 0 || !pOther->Equals(pParser)) {
                        __builtin_trap();  // a copy holds the same text
                    }
                    pContext->ReleaseObject(pOther);
                    break;
                }
                case 3: {  // assignment of the String or of a number
                    ODObject* pRight = (b & 1) != 0
                                           ? static_cast<ODObject*>(pString)
                                           : pContext->NewInteger(nInt, ODInteger::widthS64);
                    if ((b & 1) == 0) {
                        pContext->ReleaseObject(pParser->Assign(pContext, pRight));
                        pContext->ReleaseObject(pRight);
                    } else {
                        pContext->ReleaseObject(pParser->Assign(pContext, pRight));
                    }
                    pContext->ClearException();
                    break;
                }
                case 4: {  // the usage matcher on the parser
                    ODObject* pMatcher = pContext->NewObject(u"UsageMatcher");
                    if (pMatcher != nullptr) {
                        ODObject* pUsage = pContext->NewString(Piece(strText, b));
                        ODObject* args0[1] = {pUsage};
                        CallMethod(pContext, pMatcherClass, pMatcher, u"setUsage", args0, 1);
                        ODArray* pParams = pContext->NewArray(8, nullptr);
                        ODObject* args1[2] = {pParser, pParams};
                        const uint32_t nBefore = pParser->GetParser().GetIndex();
                        CallMethod(pContext, pMatcherClass, pMatcher, u"find", args1, 1);
                        if (pParser->GetParser().GetIndex() != nBefore) {
                            __builtin_trap();  // find keeps the cursor
                        }
                        CallMethod(pContext, pMatcherClass, pMatcher, u"parseNext", args1, 2);
                        pContext->ReleaseObject(pParams);
                        pContext->ReleaseObject(pUsage);
                        pContext->ReleaseObject(pMatcher);
                    }
                    break;
                }
                case 5:
                    CallMethod(pContext, pClass, pParser, u"releaseString", nullptr, 0);
                    break;
            }
        }
        SSystem::SStringParser& parser = pParser->GetParser();
        if (parser.GetIndex() > parser.GetTextLength() ||
            parser.GetMark() > parser.GetTextLength()) {
            __builtin_trap();  // the cursor and the mark stay within the text
        }
    }
    pContext->ReleaseObject(pCopy);
    pContext->ReleaseObject(pParser);
    pContext->ReleaseObject(pString);
    pContext->ClearException();
    return 0;
}
