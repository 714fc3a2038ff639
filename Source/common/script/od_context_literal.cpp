// Type expressions and the literal operands: a type read from the tokens (a
// primitive keyword, a class path, "HashMap<T>", "Function<R, C, A...>",
// each with optional "[]" pairs), array literals, map literals, function
// literals and the operator "new".
//
// Type reading never raises an error of its own except for an array length
// written inside a type: a failed read puts the cursor back, so that the
// statement runner can read the same tokens as an expression instead.

#include <cstdint>

#include "common/script/od_array.h"
#include "common/script/od_class.h"
#include "common/script/od_code.h"
#include "common/script/od_code_stream.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_generic_object.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_parser_error.h"
#include "common/system/s_string.h"

namespace Ondrel {

using SSystem::SString;

namespace {

// The first keyword of the primitive types and its index in the built-in
// class table.
constexpr int32_t kTypeKeywordToClass = 18;

// Precedences at which the literals read their parts: an element or a value
// ends at ",", a map key at ":".
constexpr int32_t kElementPrecedence = 1;
constexpr int32_t kKeyPrecedence = 2;

// The next token past statement markers (which are passed), or null.
ODCode* PeekPastMarkers(ODCodeStream& stream) {
    return stream.PeekToken(0);
}

bool IsOperator(ODCode* pCode, int32_t idOperator) {
    return pCode != nullptr && pCode->IsOperator(idOperator);
}

// Passes the operator when it follows (statement markers passed first).
bool PassOperator(ODCodeStream& stream, int32_t idOperator) {
    if (!IsOperator(PeekPastMarkers(stream), idOperator)) {
        return false;
    }
    stream.NextToken(0);
    return true;
}

// The group of that bracket when it follows (passed), or null.
ODParenthesis* PassGroup(ODCodeStream& stream, int32_t nBracket) {
    ODCode* pCode = PeekPastMarkers(stream);
    if (pCode == nullptr || !pCode->IsParenthesis(nBracket)) {
        return nullptr;
    }
    stream.NextToken(0);
    return static_cast<ODParenthesis*>(pCode);
}

}  // namespace

// ------------------------------------------------------------------ types

ODObject* ODContext::ParseTypeName(ODCodeStream& stream) {
    const int32_t iStart = stream.GetPosition();
    ODCode* pCode = PeekPastMarkers(stream);
    if (pCode == nullptr) {
        stream.SetPosition(iStart);
        return nullptr;
    }
    if (pCode->m_type != ODCode::codeSymbol) {
        if (pCode->m_type == ODCode::codeControl) {
            const int32_t id = static_cast<ODCodeControl*>(pCode)->m_idKeyword;
            if (id >= keywordBoolean && id <= keywordDouble) {
                stream.NextToken(0);
                ODClass* pClass = m_classes[id - kTypeKeywordToClass];
                ODObject::AddRef(pClass);
                return pClass;
            }
        }
        stream.SetPosition(iStart);
        return nullptr;
    }
    stream.NextToken(0);
    m_currentPosition = pCode->m_iSource;
    const SString& strName = static_cast<ODCodeSymbol*>(pCode)->m_strName;
    ODObject* pResult = FindClassCached(strName.GetText());
    if (pResult != nullptr) {
        const int32_t iAfterName = stream.GetPosition();
        if (pResult == m_classes[classHashMap] && PassOperator(stream, operatorLess)) {
            // "HashMap<T>": the map class of the value class.
            ODClass* pValueClass = ParseType(stream);
            if (pValueClass != nullptr && m_vm != nullptr &&
                PassOperator(stream, operatorGreater)) {
                pResult = m_vm->GetHashMapClass(pValueClass);
            } else {
                stream.SetPosition(iAfterName);
            }
        } else if (pResult == m_classes[classFunction] && PassOperator(stream, operatorLess)) {
            // "Function<R, C, A...>": return class (or void), this-class,
            // then the argument classes.
            ODFunctionPrototype prototype;
            ODCode* pReturn = PeekPastMarkers(stream);
            if (pReturn != nullptr && pReturn->IsControl(keywordVoid)) {
                stream.NextToken(0);
            } else {
                prototype.m_pReturnClass = ParseType(stream);
            }
            if (PassOperator(stream, operatorComma)) {
                prototype.m_pClass = ParseType(stream);
                while (PassOperator(stream, operatorComma)) {
                    // Placeholder names by position; only the classes take
                    // part in signatures.
                    SString strNumber;
                    strNumber.SetInteger(prototype.GetArgumentCount());
                    SString strPlaceholder(u"a");
                    strPlaceholder.Append(strNumber);
                    prototype.AddArgument(ParseType(stream), strPlaceholder.GetText());
                }
            }
            if (m_vm != nullptr && PassOperator(stream, operatorGreater)) {
                pResult = m_vm->GetFunctionClass(&prototype);
            } else {
                stream.SetPosition(iAfterName);
            }
        }
        ODObject::AddRef(pResult);
    } else {
        pResult = LookupName(strName.GetText());
        if (pResult == nullptr) {
            stream.SetPosition(iStart);
            return nullptr;
        }
    }
    // A path: "::" or "." and a member name, any number of times.
    for (;;) {
        ODCode* pNext = PeekPastMarkers(stream);
        if (!IsOperator(pNext, operatorScope) && !IsOperator(pNext, operatorMember)) {
            return pResult;
        }
        stream.NextToken(0);
        ODCode* pMemberName = PeekPastMarkers(stream);
        ODObject* pMember = nullptr;
        if (pMemberName != nullptr && pMemberName->m_type == ODCode::codeSymbol) {
            stream.NextToken(0);
            pMember = pResult->GetMember(
                this, static_cast<ODCodeSymbol*>(pMemberName)->m_strName.GetText());
        }
        ReleaseObject(pResult);
        if (pMember == nullptr) {
            stream.SetPosition(iStart);
            return nullptr;
        }
        pResult = pMember;
    }
}

ODClass* ODContext::ParseType(ODCodeStream& stream) {
    const int32_t iStart = stream.GetPosition();
    // A plain name that is no class and resolves, as remembered, to a value
    // that holds no class is no type: the answer of the full reading below,
    // without taking and dropping a reference of the value.
    if (m_pNameCache != nullptr) {
        ODCode* pCode = PeekPastMarkers(stream);
        if (pCode != nullptr && pCode->m_type == ODCode::codeSymbol) {
            const char16_t* pwszName = static_cast<ODCodeSymbol*>(pCode)->m_strName.GetText();
            stream.NextToken(0);
            const int32_t iAfterName = stream.GetPosition();
            ODCode* pNext = PeekPastMarkers(stream);
            stream.SetPosition(iStart);
            if (pwszName != nullptr && !IsOperator(pNext, operatorScope) &&
                !IsOperator(pNext, operatorMember)) {
                m_currentPosition = pCode->m_iSource;
                ODClass* pNamed = FindClassCached(pwszName);
                if (pNamed == nullptr) {
                    ODObject* pValue = LookupRememberedValue(pCode, pwszName);
                    ODObject* pTarget = pValue != nullptr ? pValue->Dereference() : nullptr;
                    if (pValue != nullptr &&
                        (pTarget == nullptr || pTarget->m_idType != ODObject::typeClass)) {
                        return nullptr;
                    }
                } else if (pNamed != m_classes[classHashMap] &&
                           pNamed != m_classes[classFunction] &&
                           pNamed->m_idType == ODObject::typeClass &&
                           pNamed->Dereference() == pNamed) {
                    // A class by a plain name with no type arguments and no
                    // path: what the reading below gives, without reading
                    // the name again.
                    stream.SetPosition(iAfterName);
                    return ParseArrayTypeSuffix(stream, pNamed);
                }
            }
        }
    }
    ODObject* pType = ParseTypeName(stream);
    // A variable holding a class serves as a type.
    ODObject* pTarget = pType != nullptr ? pType->Dereference() : nullptr;
    if (pTarget == nullptr || pTarget->m_idType != ODObject::typeClass) {
        ReleaseObject(pType);
        stream.SetPosition(iStart);
        return nullptr;
    }
    // Classes are owned by the registry or their enclosing class.
    auto* pClass = static_cast<ODClass*>(pTarget);
    ReleaseObject(pType);
    return ParseArrayTypeSuffix(stream, pClass);
}

ODClass* ODContext::ParseArrayTypeSuffix(ODCodeStream& stream, ODClass* pClass) {
    int32_t nDimensions = 0;
    while (ODParenthesis* pGroup = PassGroup(stream, ODParenthesis::bracketSquare)) {
        if (pGroup->GetCount() != 0 && m_exception == nullptr) {
            ThrowError(u"配列型の記述に配列長が含まれています");
        }
        ++nDimensions;
    }
    if (nDimensions == 0) {
        return pClass;
    }
    if (m_vm != nullptr) {
        return m_vm->GetArrayClass(pClass, nDimensions);
    }
    return m_classes[classArray];
}

// --------------------------------------------------------------- literals

ODObject* ODContext::EvaluateArrayLiteral(ODParenthesis* pGroup) {
    ODArray* pArray = NewArray(kODArrayDefaultMaxLength, nullptr);
    if (pArray == nullptr) {
        return nullptr;
    }
    ODCodeStream stream(pGroup);
    ODClass* pCommonClass = nullptr;
    int64_t nIndex = 0;
    while (!stream.IsEnd() && m_exception == nullptr) {
        const int32_t iBefore = stream.GetPosition();
        ODObject* pValue = Evaluate(stream, kElementPrecedence);
        if (m_exception != nullptr) {
            ReleaseObject(pValue);
            break;
        }
        ODClass* pClass = pValue != nullptr ? pValue->m_pClass : nullptr;
        if (nIndex == 0) {
            pCommonClass = pClass;
        } else if (pClass != pCommonClass) {
            pCommonClass = nullptr;
        }
        // The array takes over the value's reference.
        ReleaseObject(pArray->SetElementAt(this, nIndex++, pValue));
        if (m_exception != nullptr) {
            break;
        }
        ODCode* pNext = PeekPastMarkers(stream);
        if (pNext == nullptr) {
            break;
        }
        if (!pNext->IsOperator(operatorComma) || stream.GetPosition() == iBefore) {
            ThrowError(u"配列要素が ',' が区切られていません");
            break;
        }
        stream.NextToken(0);
    }
    if (pCommonClass != nullptr && nIndex != 0) {
        pArray->m_nMaxLength = kODArrayDefaultMaxLength;
        pArray->SetElementClass(pCommonClass);
        pArray->m_pClass = GetArrayClass(pCommonClass);
    }
    return pArray;
}

ODObject* ODContext::EvaluateMapLiteral(ODParenthesis* pGroup) {
    auto* pMap = new ODDynamicObject(m_classes[classHashMap], ODObject::typeDynamicObject);
    ODCodeStream stream(pGroup);
    while (!stream.IsEnd() && m_exception == nullptr) {
        ODCode* pCode = PeekPastMarkers(stream);
        if (pCode == nullptr) {
            break;
        }
        SString strKey;
        if (pCode->m_type == ODCode::codeSymbol) {
            // An identifier is the key's text, never a variable's value.
            stream.NextToken(0);
            strKey = static_cast<ODCodeSymbol*>(pCode)->m_strName;
        } else {
            ODObject* pKey = Evaluate(stream, kKeyPrecedence);
            if (m_exception != nullptr) {
                ReleaseObject(pKey);
                break;
            }
            const bool bText = pKey != nullptr && pKey->ToString(strKey);
            ReleaseObject(pKey);
            if (!bText) {
                ThrowError(u"連想配列キーを評価できません");
                break;
            }
        }
        if (!PassOperator(stream, operatorColon)) {
            ThrowError(u"連想配列キーが ':' で値と区切られていません");
            break;
        }
        ODObject* pValue = Evaluate(stream, kElementPrecedence);
        if (m_exception != nullptr) {
            ReleaseObject(pValue);
            break;
        }
        // The member takes over the value's reference.
        ReleaseObject(pMap->SetMember(this, strKey.GetText(), pValue));
        ODCode* pNext = PeekPastMarkers(stream);
        if (pNext == nullptr) {
            break;
        }
        if (!pNext->IsOperator(operatorComma)) {
            ThrowError(u"連想配列要素が ',' が区切られていません");
            break;
        }
        stream.NextToken(0);
    }
    return pMap;
}

ODObject* ODContext::EvaluateFunctionLiteral(ODCodeStream& stream) {
    ODParenthesis* pArguments = PassGroup(stream, ODParenthesis::bracketParenthesis);
    if (pArguments == nullptr) {
        if (m_exception == nullptr) {
            ThrowError(u"関数に引数がありません");
        }
        return nullptr;
    }
    auto* pPrototype = new ODFunctionPrototype;
    {
        SSystem::SParserErrorLogger logger;
        ODCodeStream argumentStream(pArguments);
        if (pPrototype->ParseArguments(this, argumentStream, &logger) != 0) {
            const SSystem::SParserErrorLogger::Message* pFirst = logger.GetError(0);
            ThrowError(pFirst != nullptr ? pFirst->m_strMessage.GetText()
                                         : u"関数の引数の書式が不正です");
            delete pPrototype;
            return nullptr;
        }
    }
    if (PassOperator(stream, operatorColon)) {
        pPrototype->m_pReturnClass = ParseType(stream);
    }
    if (PassOperator(stream, operatorArrow)) {
        pPrototype->m_pClass = ParseType(stream);
    }
    ODParenthesis* pBody = PassGroup(stream, ODParenthesis::bracketCurly);
    if (pBody == nullptr) {
        ThrowError(u"関数の実装がありません");
        delete pPrototype;
        return nullptr;
    }
    pPrototype->m_pBody = pBody;
    ++m_nBodiesMade;
    pPrototype->SetScope(CaptureScope());
    ODClass* pClass =
        m_vm != nullptr ? m_vm->GetFunctionClass(pPrototype) : m_classes[classFunction];
    auto* pFunction = new ODFunctionObject(pPrototype, pClass);
    ReleaseObject(pFunction->DefineMember(
        this, u"prototype", new ODDynamicObject(nullptr, ODObject::typeDynamicObject)));
    return pFunction;
}

// ------------------------------------------------------------------- new

ODObject* ODContext::EvaluateNew(ODCodeStream& stream) {
    ODObject* pType = ParseTypeName(stream);
    if (pType == nullptr) {
        if (m_exception == nullptr) {
            ThrowError(u"new 演算子の型指定が不正です");
        }
        return nullptr;
    }
    // "[" groups count dimensions; only the first one's content is used.
    ODParenthesis* pFirstGroup = nullptr;
    int32_t nDimensions = 0;
    while (ODParenthesis* pGroup = PassGroup(stream, ODParenthesis::bracketSquare)) {
        if (nDimensions == 0) {
            pFirstGroup = pGroup;
        }
        ++nDimensions;
    }
    ODArray* pArguments = NewArray(kODArrayDefaultMaxLength, nullptr);
    if (ODParenthesis* pGroup = PassGroup(stream, ODParenthesis::bracketParenthesis)) {
        EvaluateArgumentGroup(pArguments, pGroup);
    }
    if (m_exception != nullptr) {
        ReleaseObject(pArguments);
        ReleaseObject(pType);
        return nullptr;
    }

    // A variable's value is the type it names.
    ODObject* pKind = pType->Dereference();
    if (pKind == nullptr) {
        pKind = pType;
    }
    ODObject* pResult = nullptr;
    if (pKind->m_idType != ODObject::typeClass) {
        if (nDimensions > 0) {
            ThrowError(u"new で配列型の指定が不正です");
        } else {
            // The duplicate of the type's "prototype" member, else a new
            // empty object; a function runs as its constructor.
            ODObject* pPrototypeMember = pKind->GetMember(this, u"prototype");
            ODObject* pTemplate =
                pPrototypeMember != nullptr ? pPrototypeMember->Dereference() : nullptr;
            ODObject* pInstance = pTemplate != nullptr
                                      ? pTemplate->Duplicate(this)
                                      : new ODDynamicObject(nullptr, ODObject::typeDynamicObject);
            ReleaseObject(pPrototypeMember);
            if (pKind->m_idType == ODObject::typeFunction && pInstance != nullptr &&
                m_exception == nullptr) {
                ODObject* pReturned =
                    CallFunctionWithArray(pKind, pInstance, pArguments, 0, nullptr);
                if (pReturned != nullptr) {
                    ReleaseObject(pInstance);
                    pInstance = pReturned;
                }
            }
            pResult = pInstance;
        }
    } else if (nDimensions == 0) {
        pResult = static_cast<ODClass*>(pKind)->NewInstance(this, pArguments);
    } else {
        auto* pClass = static_cast<ODClass*>(pKind);
        ODClass* pElementClass = pClass;
        if (nDimensions > 1) {
            pElementClass = m_vm != nullptr ? m_vm->GetArrayClass(pClass, nDimensions - 1)
                                            : m_classes[classArray];
        }
        uint32_t nLength = kODArrayDefaultMaxLength;
        if (pFirstGroup->GetCount() != 0) {
            ODCodeStream lengthStream(pFirstGroup);
            ODObject* pLength = Evaluate(lengthStream, 0);
            int64_t nValue = 0;
            if (m_exception != nullptr) {
                ReleaseObject(pLength);
                ReleaseObject(pArguments);
                ReleaseObject(pType);
                return nullptr;
            }
            if (pLength != nullptr && pLength->GetInteger(nValue)) {
                nLength = static_cast<uint32_t>(nValue);
            }
            ReleaseObject(pLength);
        }
        pResult = NewArray(nLength, pElementClass);
    }
    ReleaseObject(pArguments);
    ReleaseObject(pType);
    return pResult;
}

}  // namespace Ondrel
