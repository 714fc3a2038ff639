// A stand-in parse context for the source parser's tests and fuzz targets,
// until the evaluator exists: it evaluates integers, strings, defined names,
// parentheses, unary minus and "!", "+", "-", "*", comparisons, "&&" and
// "||"; reads the primitive type keywords and a few class names as types;
// keeps #define names in one definition namespace; and calls native
// prototypes of function objects. Built-in classes are plain class objects.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/script/od_array.h"
#include "common/script/od_class.h"
#include "common/script/od_code_stream.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_number.h"
#include "common/script/od_script.h"
#include "common/system/s_parser_error.h"
#include "common/system/s_string.h"

namespace ScriptTest {

// EvaluateSource turns text into tokens and calls Evaluate; EvaluateAt then climbs through the
// binary operators, taking operands from EvaluateTerm and results from Apply. Values returned
// along this path carry one reference that the receiver must release. Null means that there is no
// value, with or without an error pending in the context.
class StubParseContext : public Ondrel::ODContext {
public:
    // The global class services and the cast function are copied before the first class object is
    // created, since creating the classes replaces them. Only one such context should change these
    // globals at a time, or the copies are put back in the wrong order.
    StubParseContext()
        : m_savedServices(Ondrel::g_odClassServices), m_pfnSavedCast(Ondrel::g_pfnODCastInstance) {
        using Ondrel::ODClass;
        static constexpr struct {
            int32_t nIndex;
            const char16_t* pwszName;
        } kClasses[] = {
            {classObject, u"Object"},   {classClass, u"Class"},     {classFunction, u"Function"},
            {classBoolean, u"Boolean"}, {classInteger, u"Integer"}, {classNumber, u"Number"},
            {classString, u"String"},   {classArray, u"Array"},     {classException, u"Exception"}};
        // All nine class objects exist before any of them is initialized, so an initialization can
        // refer to any other entry. Object goes first, and the second loop skips it so that it is
        // not initialized twice.
        for (const auto& entry : kClasses) {
            m_classes[entry.nIndex] = new ODClass(nullptr, entry.pwszName);
        }
        m_classes[classObject]->Initialize(this);
        for (const auto& entry : kClasses) {
            if (entry.nIndex != classObject) {
                m_classes[entry.nIndex]->Initialize(this);
            }
        }
        // The namespace starts with one reference, and the scope stack takes it over in the next
        // statement. The member is only a shortcut to it and is not released separately.
        m_pDefinitions = new Ondrel::ODNamespace(nullptr, 0, nullptr, nullptr);
        m_scopes.AddElement(ScopeEntry{nullptr, 1, m_pDefinitions, nullptr, 0});
    }
    // Values go before the classes they may point to: first the pending exception, then the
    // scopes, then the pooled objects, and the class objects last. The globals are restored at the
    // very end, because the steps before may still use them.
    ~StubParseContext() override {
        ClearException();
        // The entry is copied and the stack shortened before the release, so code that runs during
        // the release no longer finds the scope on the stack.
        while (m_scopes.GetLength() != 0) {
            ScopeEntry entry = m_scopes[m_scopes.GetLength() - 1];
            m_scopes.SetCount(m_scopes.GetLength() - 1);
            Ondrel::ODObject::Release(entry.m_pScope);
        }
        for (Pool& pool : m_pools) {
            while (!pool.IsEmpty()) {
                // This has to be the plain static Release. Releasing through the context can put
                // an object back into its pool, and the loop would then never find the pool empty.
                Ondrel::ODObject::Release(pool.Pop());
            }
        }
        // Classes refer to each other (bases); cut the links, then delete.
        for (Ondrel::ODClass*& pClass : m_classes) {
            // The class array can have slots that the constructor did not fill, and a member call
            // on those would crash. The release loop below needs no such test, because Release
            // accepts null.
            if (pClass != nullptr) {
                pClass->BreakReferences();
            }
        }
        for (Ondrel::ODClass*& pClass : m_classes) {
            Ondrel::ODObject::Release(pClass);
            // The array belongs to the base class, whose destructor runs after this one and must
            // not find pointers to deleted classes.
            pClass = nullptr;
        }
        // The class services the class objects installed go back to what
        // they were, for the tests that use stand-in class pointers.
        Ondrel::g_odClassServices = m_savedServices;
        Ondrel::g_pfnODCastInstance = m_pfnSavedCast;
    }

    // The pointer is borrowed from the scope stack: no reference is added, and it is valid only as
    // long as this context.
    Ondrel::ODNamespace* GetDefinitions() const { return m_pDefinitions; }

    // --- parse operations ---
    Ondrel::ODObject* EvaluateSource(SSystem::SStringParser* pParser,
                                     SSystem::SParserErrorInterface* pTracer) override {
        if (pParser == nullptr) {
            return nullptr;
        }
        // The text is taken from the parser's current index, so whatever was read before is not
        // evaluated again. Nothing in this method moves the parser itself.
        SSystem::SString strText = pParser->GetTextPart(pParser->GetIndex());
        Ondrel::ODScript script;
        SSystem::SParserErrorInterface silent;
        script.ParseText(this, strText.GetText(), pTracer != nullptr ? pTracer : &silent);
        // The stream reads tokens owned by the local script, so the script must outlive it. The
        // value can outlive both, because a literal is duplicated when it is evaluated.
        Ondrel::ODCodeStream stream(&script);
        Ondrel::ODObject* pValue = Evaluate(stream, 0);
        // The error is passed on only if there is a tracer. Without one it stays pending in the
        // context, where the caller can tell it from a text that merely had no value.
        if (pTracer != nullptr && GetException() != nullptr) {
            ReportException(pTracer);
        }
        return pValue;
    }

    // The limit is exclusive: an operator is taken only if its precedence is above it. A limit of
    // 0 therefore admits all known operators with a positive precedence.
    Ondrel::ODObject* Evaluate(Ondrel::ODCodeStream& stream, int32_t nMinPrecedence) override {
        return EvaluateAt(stream, nMinPrecedence, 0);
    }

    Ondrel::ODClass* ParseType(Ondrel::ODCodeStream& stream) override {
        using namespace Ondrel;
        // The token is only looked at until it has proved to be a type. On null the stream still
        // stands where it was, so the caller can try to read the same token as something else.
        ODCode* pCode = stream.PeekToken(0);
        ODClass* pClass = nullptr;
        if (pCode == nullptr) {
            return nullptr;
        }
        if (pCode->m_type == ODCode::codeControl) {
            switch (static_cast<ODCodeControl*>(pCode)->m_idKeyword) {
                case keywordInt:
                case keywordLong:
                case keywordShort:
                case keywordByte:
                case keywordChar:
                    pClass = m_classes[classInteger];
                    break;
                case keywordFloat:
                case keywordDouble:
                    pClass = m_classes[classNumber];
                    break;
                case keywordBoolean:
                    pClass = m_classes[classBoolean];
                    break;
                default:
                    break;
            }
        } else if (pCode->m_type == ODCode::codeSymbol) {
            const SSystem::SString& strName = static_cast<ODCodeSymbol*>(pCode)->m_strName;
            // Names are compared with the class objects themselves, so a newly added built-in
            // class is recognized here without further changes. The class returned is borrowed
            // from the array, with no reference added.
            for (ODClass* pCandidate : m_classes) {
                if (pCandidate != nullptr && pCandidate->GetName().Compare(strName) == 0) {
                    pClass = pCandidate;
                }
            }
        }
        if (pClass == nullptr) {
            return nullptr;
        }
        stream.NextToken(0);
        // "[]" suffixes are read and ignored.
        for (;;) {
            // Only an empty square group counts as a suffix. For int[][] both groups are consumed
            // and the Integer class is returned, while the group in int[3] has one token and stays
            // in the stream for the caller.
            ODCode* pNext = stream.PeekToken(0);
            if (pNext == nullptr || !pNext->IsParenthesis(ODParenthesis::bracketSquare) ||
                static_cast<ODParenthesis*>(pNext)->GetCount() != 0) {
                break;
            }
            stream.NextToken(0);
        }
        return pClass;
    }

    Ondrel::ODObject* LookupName(const char16_t* pwszName) override {
        // Goes from the innermost scope outwards, so an inner name hides an outer one. The index
        // is tested before it is lowered: with two scopes it visits 1 and 0, and with none the
        // loop ends at once without wrapping around.
        for (uint32_t i = m_scopes.GetLength(); i-- > 0;) {
            Ondrel::ODObject* pScope = m_scopes[i].m_pScope;
            Ondrel::ODObject* pValue =
                pScope != nullptr ? pScope->GetMember(this, pwszName) : nullptr;
            if (pValue != nullptr) {
                return pValue;
            }
        }
        return nullptr;
    }

    // Calls the first accepting prototype's native callback.
    Ondrel::ODObject* CallFunction(Ondrel::ODObject* pFunction, Ondrel::ODObject* pThis,
                                   Ondrel::ODObject** ppArgs, int32_t nArgCount, int32_t,
                                   bool* pMatched) override {
        auto* pObject = vslDynamicCast<Ondrel::ODFunctionObject>(pFunction);
        Ondrel::ODFunctionPrototype* pPrototype =
            pObject != nullptr ? pObject->FindPrototype(ppArgs, nArgCount) : nullptr;
        // The flag separates two kinds of null result: false means that no prototype took the
        // arguments, true that one did but has no native callback or its callback returned null.
        if (pMatched != nullptr) {
            *pMatched = pPrototype != nullptr;
        }
        if (pPrototype == nullptr || pPrototype->m_pfnNative == nullptr) {
            return nullptr;
        }
        return pPrototype->m_pfnNative(this, pPrototype->m_pUserData, pThis, ppArgs, nArgCount);
    }

private:
    // Precedence climbing over the operators the stand-in knows; the
    // nesting of terms is capped like the evaluator's.
    Ondrel::ODObject* EvaluateAt(Ondrel::ODCodeStream& stream, int32_t nMinPrecedence,
                                 int32_t nDepth) {
        using namespace Ondrel;
        // The depth grows with each right operand, group and prefix operator, so deeply nested
        // input ends in an error before the stack runs out. A chain such as 1 + 2 + 3 is handled
        // by the loop below and stays at the same depth.
        if (nDepth > 200) {
            ThrowError(u"式が複雑すぎます");
            return nullptr;
        }
        ODObject* pLeft = EvaluateTerm(stream, nDepth);
        while (pLeft != nullptr && GetException() == nullptr) {
            // The operator is only peeked at. If this level refuses it, it must remain in the
            // stream, because an outer call with a lower limit may be the one to take it.
            ODCode* pCode = stream.PeekToken(0);
            if (pCode == nullptr || pCode->m_type != ODCode::codeOperator) {
                break;
            }
            int32_t id = static_cast<ODCodeOperator*>(pCode)->m_idOperator;
            int32_t nPrecedence = g_odOperatorProperties[id].m_binaryPrecedence;
            // Refusing an equal precedence makes operators group to the left. In 8 - 3 - 2 the
            // right side of the first minus stops at the second one and yields 3; the left side
            // becomes 5, and the loop then takes the second minus to reach 3.
            if ((g_odOperatorProperties[id].m_flags & operatorFlagBinary) == 0 ||
                nPrecedence <= nMinPrecedence || !IsKnownBinary(id)) {
                break;
            }
            stream.NextToken(0);
            ODObject* pRight = EvaluateAt(stream, nPrecedence, nDepth + 1);
            // The failed call has already released its own values, so the left operand is the only
            // reference still open here.
            if (pRight == nullptr) {
                ReleaseObject(pLeft);
                return nullptr;
            }
            // Apply only borrows its operands, so both are released after it, whether or not it
            // produced a result. A null result ends the loop.
            ODObject* pResult = Apply(id, pLeft, pRight);
            ReleaseObject(pLeft);
            ReleaseObject(pRight);
            pLeft = pResult;
        }
        // An operator can raise an error and still leave a value behind. It is dropped here, so a
        // caller never receives a value together with a pending error; a null left side is fine
        // for ReleaseObject.
        if (GetException() != nullptr) {
            ReleaseObject(pLeft);
            return nullptr;
        }
        return pLeft;
    }

    // This list and the switch in Apply must name the same operators. One listed only here would
    // be consumed and then give null without an error; one missing here ends the expression and
    // stays in the stream.
    static bool IsKnownBinary(int32_t id) {
        using namespace Ondrel;
        switch (id) {
            case operatorAdd:
            case operatorSubtract:
            case operatorMultiply:
            case operatorEqual:
            case operatorNotEqual:
            case operatorLess:
            case operatorLessOrEqual:
            case operatorGreater:
            case operatorGreaterOrEqual:
            case operatorLogicalAnd:
            case operatorLogicalOr:
                return true;
            default:
                return false;
        }
    }

    // The left operand's own method decides what the operator means, and an operand type that
    // lacks it raises its error there. The caller keeps both operand references and gets a new one
    // for the result.
    Ondrel::ODObject* Apply(int32_t id, Ondrel::ODObject* pLeft, Ondrel::ODObject* pRight) {
        using namespace Ondrel;
        switch (id) {
            case operatorAdd:
                return pLeft->Add(this, pRight);
            case operatorSubtract:
                return pLeft->Subtract(this, pRight);
            case operatorMultiply:
                return pLeft->Multiply(this, pRight);
            case operatorEqual:
                return pLeft->IsEqual(this, pRight);
            case operatorNotEqual:
                return pLeft->IsNotEqual(this, pRight);
            case operatorLess:
                return pLeft->IsLess(this, pRight);
            case operatorLessOrEqual:
                return pLeft->IsLessOrEqual(this, pRight);
            case operatorGreater:
                return pLeft->IsGreater(this, pRight);
            case operatorGreaterOrEqual:
                return pLeft->IsGreaterOrEqual(this, pRight);
            // Both sides have been evaluated by now, so there is no short circuit: in false && x
            // an undefined x still raises its error. The result is a Boolean, not one of the
            // operands.
            case operatorLogicalAnd:
                return NewBoolean(pLeft->IsTrue() && pRight->IsTrue());
            case operatorLogicalOr:
                return NewBoolean(pLeft->IsTrue() || pRight->IsTrue());
            default:
                return nullptr;
        }
    }

    Ondrel::ODObject* EvaluateTerm(Ondrel::ODCodeStream& stream, int32_t nDepth) {
        using namespace Ondrel;
        ODCode* pCode = stream.NextToken(0);
        // Markers carry no value, and several may follow each other, so they are skipped until a
        // real token or the end of the stream.
        while (pCode != nullptr && pCode->IsStatementMarker()) {
            pCode = stream.NextToken(0);
        }
        if (pCode == nullptr) {
            return nullptr;  // an empty text has no value
        }
        switch (pCode->m_type) {
            case ODCode::codeLiteral:
                // The token keeps its own value and the caller gets a separate reference to
                // release, so the same tokens can be evaluated again.
                return static_cast<ODCodeLiteral*>(pCode)->m_pValue->Duplicate(this);
            case ODCode::codeSymbol: {
                const SSystem::SString& strName = static_cast<ODCodeSymbol*>(pCode)->m_strName;
                // Defined names are searched first, so a definition called true or false wins over
                // the built-in meaning. Only a name that is found nowhere and is neither word
                // raises the error, and null is then returned with it.
                ODObject* pValue = LookupName(strName.GetText());
                if (pValue == nullptr) {
                    if (strName.CompareText(u"true") == 0 || strName.CompareText(u"false") == 0) {
                        return NewBoolean(strName.CompareText(u"true") == 0);
                    }
                    SSystem::SString strMessage(u"未定義シンボル '");
                    strMessage.Append(strName);
                    strMessage.AppendChar(u'\'');
                    ThrowError(strMessage.GetText());
                }
                return pValue;
            }
            case ODCode::codeParenthesis: {
                auto* pGroup = static_cast<ODParenthesis*>(pCode);
                // The group gets its own stream and starts again at limit 0, so operators outside
                // cannot reach into it. The kind of bracket is not checked, and an empty group
                // gives null like an empty text.
                ODCodeStream inner(pGroup);
                return EvaluateAt(inner, 0, nDepth + 1);
            }
            case ODCode::codeOperator: {
                int32_t id = static_cast<ODCodeOperator*>(pCode)->m_idOperator;
                if (id == operatorSubtract || id == operatorLogicalNot) {
                    // Only binary operators with a precedence above 14 become part of the operand.
                    // Those at or below it stay in the stream, and the caller's loop applies them
                    // to the result of the prefix operator.
                    ODObject* pValue = EvaluateAt(stream, 14, nDepth + 1);
                    if (pValue == nullptr) {
                        return nullptr;
                    }
                    // The cast gives both branches the same pointer type, which the conditional
                    // operator needs. The operand is released only afterwards, since both branches
                    // still read it.
                    ODObject* pResult = id == operatorSubtract
                                            ? pValue->UnaryMinus(this)
                                            : static_cast<ODObject*>(NewBoolean(!pValue->IsTrue()));
                    ReleaseObject(pValue);
                    return pResult;
                }
                break;
            }
            default:
                break;
        }
        ThrowError(u"式が不正です");
        return nullptr;
    }

    Ondrel::ODNamespace* m_pDefinitions = nullptr;  // held by the scope stack
    Ondrel::ODClassServices m_savedServices;
    Ondrel::PFN_OD_CAST_INSTANCE m_pfnSavedCast;
};

// Collects every reported error message as UTF-8 text.
class CollectingSink : public SSystem::SParserErrorInterface {
public:
    // Each report adds one entry to both lists, so a message and its position share an index. A
    // report without a parser is stored with position 0, which keeps the lists equally long.
    void ReportError(SSystem::SStringParser* pParser, const char16_t* pwszMessage) override {
        SSystem::SString str(pwszMessage);
        SSystem::SArray<uint8_t> bytes;
        const uint8_t* p = str.ToAnsi(bytes);
        // The converted text may lie in the local buffer, so it is copied into a string before the
        // buffer goes away. A failed conversion is kept as an empty message and still counts as a
        // report.
        m_messages.emplace_back(p != nullptr ? reinterpret_cast<const char*>(p) : "");
        m_positions.push_back(pParser != nullptr ? pParser->GetIndex() : 0);
    }
    std::vector<std::string> m_messages;
    std::vector<uint32_t> m_positions;
};

// The tokens of a group as text, separated by blanks: a symbol as its
// name, a keyword as "kw:" and its text, an operator as "op:" and its text,
// a statement marker as "$", a literal as "lit:" and its value's text (a
// String's in double quotes), a group as its brackets around its tokens and
// an imported script as "{script name: ...}".
inline std::string TokenText(Ondrel::ODParenthesis* pGroup) {
    using namespace Ondrel;
    // Only the tokens inside the group are written, not its own brackets, which the recursive
    // call's caller adds. The tokens of a + (1) become: a op:+ (lit:1).
    std::string text;
    auto utf8 = [](const SSystem::SString& str) {
        SSystem::SArray<uint8_t> bytes;
        const uint8_t* p = str.ToAnsi(bytes);
        return p != nullptr ? std::string(reinterpret_cast<const char*>(p)) : std::string();
    };
    for (uint32_t i = 0; i < pGroup->GetCount(); ++i) {
        ODCode* pCode = pGroup->GetAt(i);
        if (!text.empty()) {
            text += ' ';
        }
        switch (pCode->m_type) {
            case ODCode::codeSymbol:
                text += utf8(static_cast<ODCodeSymbol*>(pCode)->m_strName);
                break;
            case ODCode::codeControl: {
                int32_t id = static_cast<ODCodeControl*>(pCode)->m_idKeyword;
                // The marker is stored as a keyword token, so it has to be singled out before the
                // keyword text is looked up.
                text += id == keywordStatementMarker
                            ? std::string("$")
                            : "kw:" + utf8(SSystem::SString(odKeywordText(id)));
                break;
            }
            case ODCode::codeOperator:
                text += "op:" + utf8(SSystem::SString(odOperatorText(
                                    static_cast<ODCodeOperator*>(pCode)->m_idOperator)));
                break;
            case ODCode::codeLiteral: {
                ODObject* pValue = static_cast<ODCodeLiteral*>(pCode)->m_pValue;
                SSystem::SString str;
                pValue->ToString(str);
                // The quotes keep a String apart from a number with the same text: the String 1 is
                // written as lit:"1" and the number as lit:1.
                text += pValue->IsString() ? "lit:\"" + utf8(str) + "\"" : "lit:" + utf8(str);
                break;
            }
            case ODCode::codeParenthesis: {
                auto* pChild = static_cast<ODParenthesis*>(pCode);
                // A script is itself a kind of group, so this test must come before the bracket
                // tables; otherwise its file name would be lost and it would look like an ordinary
                // group.
                if (auto* pScript = vslDynamicCast<ODScript>(pChild)) {
                    text +=
                        "{script " + utf8(pScript->m_strFileName) + ": " + TokenText(pChild) + "}";
                    break;
                }
                static const char* kOpen[] = {"(", "[", "{"};
                static const char* kClose[] = {")", "]", "}"};
                // The bracket kind is used directly as an index, so both tables must follow the
                // order of its values, and only 0 to 2 are valid.
                int32_t b = pChild->m_bracket;
                std::string inner = TokenText(pChild);
                text += std::string(kOpen[b]) + inner + kClose[b];
                break;
            }
            default:
                // A token of an unknown type leaves a visible mark, so a comparison with the
                // expected text fails instead of passing over it.
                text += "?";
                break;
        }
    }
    return text;
}

}  // namespace ScriptTest
