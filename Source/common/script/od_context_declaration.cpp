// Run-time declarations: variables, functions, constructors, classes and
// structures come into being when their statements run, in the scope that
// is current at that moment. A class body runs like a block with the class
// as its scope: its variables become instance members on the prototype
// object (or static members of the class object), its functions method
// overloads, and a declaration named like the class its constructor.
#include <cstdint>

#include "common/script/od_class.h"
#include "common/script/od_code.h"
#include "common/script/od_code_stream.h"
#include "common/script/compiler/od_compiler_driver.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_generic_object.h"
#include "common/script/od_structure.h"
#include "common/system/s_parser_error.h"
#include "common/system/s_string.h"

namespace Ondrel {

using SSystem::SString;

namespace {

// The bit the "extern" modifier sets in the attribute word.
constexpr uint32_t kAttrExtern = 0x2000;
// What a modifier keyword does to the flags; false for other keywords.
bool ApplyModifier(int32_t idKeyword, uint32_t& nFlags) {
    switch (idKeyword) {
        case keywordPublic:
            // The three access modifiers exclude one another: the mask clears whatever access was
            // set before, so for "public private" the later word counts. The other modifiers only
            // add their bit and can be combined in any order.
            nFlags = (nFlags & ~ODObject::attrAccessMask) | ODObject::attrPublic;
            return true;
        case keywordProtected:
            nFlags = (nFlags & ~ODObject::attrAccessMask) | ODObject::attrProtected;
            return true;
        case keywordPrivate:
            nFlags = (nFlags & ~ODObject::attrAccessMask) | ODObject::attrPrivate;
            return true;
        case keywordStatic:
            nFlags |= ODObject::attrStatic;
            return true;
        case keywordAbstract:
            nFlags |= ODObject::attrAbstract;
            return true;
        case keywordConst:
            nFlags |= ODObject::attrConst;
            return true;
        case keywordNative:
            nFlags |= ODObject::attrNative;
            return true;
        case keywordSynchronized:
            nFlags |= ODObject::attrSynchronized;
            return true;
        case keywordExtern:
            nFlags |= kAttrExtern;
            return true;
        default:
            // For a keyword that is no modifier nFlags stays as it was, so callers can use the
            // call itself as the test, as ExecuteModifiers does to find the end of the modifier
            // list.
            return false;
    }
}

bool IsSymbol(const ODCode* pCode) {
    // Null counts as "no symbol", so the result of PeekToken can be passed in directly even at the
    // end of the text.
    return pCode != nullptr && pCode->m_type == ODCode::codeSymbol;
}

const SString& SymbolName(ODCode* pCode) {
    // The cast is unchecked: callers must have tested the token with IsSymbol. The reference leads
    // into the code node, so a text pointer taken from it is good only as long as that node lives.
    return static_cast<ODCodeSymbol*>(pCode)->m_strName;
}

int32_t KeywordOf(const ODCode* pCode) {
    // The result is -1 for null and for tokens that are no keyword. ExecuteModifiers relies on
    // this: "idNext >= 0" there tells another keyword from the start of a type name.
    return pCode != nullptr && pCode->m_type == ODCode::codeControl
               ? static_cast<const ODCodeControl*>(pCode)->m_idKeyword
               : -1;
}

// Keeps the first error a prototype's argument parser reports.
class FirstErrorSink : public SSystem::SParserErrorInterface {
public:
    void ReportError(SSystem::SStringParser*, const char16_t* pwszMessage) override {
        // A null message is passed over without using up the slot, so a later error with a text
        // can still be the one that is kept.
        if (!m_bHas && pwszMessage != nullptr) {
            m_strFirst.AssignText(pwszMessage);
            m_bHas = true;
        }
    }
    const char16_t* MessageOr(const char16_t* pwszDefault) const {
        // An empty first message also falls back to the default. The returned pointer may lead
        // into m_strFirst, so it has to be used while the sink still exists.
        return m_bHas && m_strFirst.GetLength() != 0 ? m_strFirst.GetText() : pwszDefault;
    }

private:
    SString m_strFirst;
    bool m_bHas = false;
};

// The name followed by a message.
SString Composed(const SString& strName, const char16_t* pwszMessage) {
    SString strText(strName);
    strText.AppendText(pwszMessage);
    // Callers pass GetText() of this temporary straight to ThrowError. The temporary lives until
    // the end of that full expression, so the text is valid during the call, but the pointer must
    // not be kept beyond it.
    return strText;
}

}  // namespace

// --- shared steps ---

namespace {

// A class that lays out a structure: a structured-pointer class.
bool IsStructureClass(ODContext*, ODClass* pClass) {
    // Null is answered with false, which lets ExecuteStruct ask about a name that was found but is
    // no class.
    return pClass != nullptr && vslDynamicCast<ODStructuredPointerClass>(pClass) != nullptr;
}

// The prototype object of a class, made on first need as a generic object
// of the class.
ODObject* EnsurePrototypeObject(ODClass* pClass) {
    if (pClass->m_pPrototype == nullptr) {
        // Later calls return the same object, so the instance variables of one class body gather
        // on one prototype object. The pointer returned is borrowed; m_pPrototype goes on holding
        // it.
        pClass->m_pPrototype = new ODGenericObject(pClass, ODObject::typeGenericObject);
    }
    return pClass->m_pPrototype;
}

// Parses the argument group into a new prototype; null after raising the
// parser's first message (or the default one).
ODFunctionPrototype* ParsePrototype(ODContext* pContext, ODParenthesis* pGroup,
                                    const char16_t* pwszDefault) {
    auto* pPrototype = new ODFunctionPrototype;
    FirstErrorSink sink;
    ODCodeStream arguments(pGroup);
    // Any result other than 0 counts as failure. On success the new prototype belongs to the
    // caller, who passes it on with AddPrototype or deletes it.
    if (pPrototype->ParseArguments(pContext, arguments, &sink) != 0) {
        // The error is raised while the sink is still in scope, since the message may be the
        // sink's own text. A caller that gets null has only to return.
        pContext->ThrowError(sink.MessageOr(pwszDefault));
        delete pPrototype;
        return nullptr;
    }
    return pPrototype;
}

// Moves the synchronized and const flags into the prototype's flags.
uint32_t MoveCallFlags(uint32_t nFlags, ODFunctionPrototype* pPrototype) {
    // These two flags belong to a single overload, not to the function object that all overloads
    // of a name share. flagConst is what CallNativeShortly checks for a const "this", and
    // flagSynchronized makes CallNumbersEntryHere and CallNativeHere decline the call.
    if ((nFlags & ODObject::attrSynchronized) != 0) {
        pPrototype->m_flags |= ODFunctionPrototype::flagSynchronized;
    }
    if ((nFlags & ODObject::attrConst) != 0) {
        pPrototype->m_flags |= ODFunctionPrototype::flagConst;
    }
    // The moved bits are taken out of the result so that they don't also land in the function
    // object's attributes: "static const" comes back as attrStatic alone, with flagConst set on
    // the prototype.
    return nFlags & ~(ODObject::attrSynchronized | ODObject::attrConst);
}

// After a variable of a list: passes the "," and the next variable's name
// (true, pName set), or ends the list at ";" or the end of the text (false;
// anything else raises).
bool PassNextVariableName(ODContext* pContext, ODCodeStream& stream, ODCode*& pName) {
    if (stream.PassOperator(operatorComma) == nullptr) {
        // For "int a = 1, b;" the first call passes "," and yields b, and the second ends the list
        // at ";". In "int a = 1 b" neither operator follows and the text isn't at its end, so the
        // error is raised.
        if (stream.PassOperator(operatorSemicolon) == nullptr && !stream.IsEnd()) {
            pContext->ThrowError(u"変数の初期値と次の変数が ',' で区切られていません");
        }
        return false;
    }
    // The name is only peeked at until it has proved to be a symbol, so after an error the
    // unexpected token is still in the stream.
    pName = stream.PeekToken(0);
    if (!IsSymbol(pName)) {
        pContext->ThrowError(u"変数定義で、',' の後に変数名がありません");
        return false;
    }
    stream.NextToken(0);
    return true;
}

}  // namespace

// --- modifiers and typed declarations ---

void ODContext::ExecuteModifiers(ODCodeStream& stream, int32_t idKeyword, ODClass* pClass) {
    uint32_t nFlags = 0;
    // The keyword that led here has already been taken from the stream, so its effect is entered
    // first and the loop goes on with the words after it.
    ApplyModifier(idKeyword, nFlags);
    ODCode* pCode = nullptr;
    for (;;) {
        pCode = stream.PeekToken(0);
        if (pCode == nullptr) {
            // Modifiers followed by the end of the text declare nothing and raise no error.
            return;
        }
        if (!ApplyModifier(KeywordOf(pCode), nFlags)) {
            break;
        }
        stream.NextToken(0);
    }
    const int32_t idNext = KeywordOf(pCode);
    ODClass* pType = nullptr;
    if (idNext == keywordVar) {
        stream.NextToken(0);
        pType = m_classes[classVar];
    } else if (idNext == keywordVoid) {
        // "void" leaves pType null. ExecuteDeclaration accepts that as the return type of a
        // function and refuses it for a variable.
        stream.NextToken(0);
    } else if (idNext >= keywordBoolean && idNext <= keywordDouble) {
        stream.NextToken(0);
        // The primitive type keywords and their entries in m_classes run in the same order, 18
        // apart. Adding or moving a type in one of the two enumerations needs the same change in
        // the other; ExecuteTypedDeclaration uses the same distance.
        pType = ParseArrayTypeSuffix(stream, m_classes[idNext - 18]);
    } else if (idNext >= 0) {
        // Another statement: it runs by its own handler and the modifiers
        // are dropped.
        ExecuteStatement(stream, pClass);
        return;
    } else {
        pType = ParseType(stream);
        if (pType == nullptr) {
            ThrowError(u"アクセス修飾子が無効です");
            return;
        }
    }
    ExecuteDeclaration(stream, nFlags, pType, declareVariables | declareFunctions, pClass,
                       m_currentComment);
}

void ODContext::ExecuteTypedDeclaration(ODCodeStream& stream, int32_t idKeyword, ODClass* pClass) {
    // nModifier serves only the test. ExecuteModifiers starts again from zero with the same
    // keyword, so its bit isn't lost.
    uint32_t nModifier = 0;
    if (ApplyModifier(idKeyword, nModifier)) {
        // A modifier (such as "extern") handed here by its keyword.
        ExecuteModifiers(stream, idKeyword, pClass);
        return;
    }
    // A keyword that matches neither branch leaves the type null, which permits a function without
    // a result but no variable.
    ODClass* pType = nullptr;
    if (idKeyword == keywordVar) {
        pType = m_classes[classVar];
    } else if (idKeyword >= keywordBoolean && idKeyword <= keywordDouble) {
        pType = ParseArrayTypeSuffix(stream, m_classes[idKeyword - 18]);
    }
    ExecuteDeclaration(stream, 0, pType, declareVariables | declareFunctions, pClass,
                       m_currentComment);
}

// --- declarations ---

void ODContext::ExecuteDeclaration(ODCodeStream& stream, uint32_t nFlags, ODClass* pType,
                                   int32_t nMode, ODClass* pClass, ODCodeComment* pComment) {
    ODCode* pName = stream.PeekToken(0);
    if (!IsSymbol(pName)) {
        // A constructor: the class's own name, an argument group and a body,
        // inside the class's own body.
        ODParenthesis* pGroup = nullptr;
        // Inside class Foo, "Foo(int a) {...}" has had its first word read as a type, so the
        // stream stands at the argument group and pType equals pClass. The null test matters
        // outside a class, where both pointers can be null and would compare equal.
        if (pType != nullptr && pType == pClass && (nMode & declareFunctions) != 0) {
            pGroup = stream.PassParenthesis(ODParenthesis::bracketParenthesis);
        }
        if (pGroup == nullptr) {
            // An error that is already pending, for instance from reading the type, is kept
            // instead of being replaced by this more general one.
            if (m_exception == nullptr) {
                ThrowError(u"定義名が記述されていません");
            }
            return;
        }
        m_currentPosition = pGroup->m_iSource;
        ODFunctionPrototype* pPrototype =
            ParsePrototype(this, pGroup, u"構築関数の引数の書式が不正です");
        if (pPrototype == nullptr) {
            return;
        }
        // The first constructor creates the function object and registers it as "<init>"; further
        // ones become overloads of the same object.
        ODFunctionObject* pConstructor = pClass->m_pConstructor;
        if (pConstructor == nullptr) {
            auto* pNew = new ODFunctionObject(m_classes[classFunction]);
            // This reference keeps pNew valid beyond AddMethod, whether or not the class took it,
            // so that the comparison and the release below can still use the pointer.
            ODObject::AddRef(pNew);
            pClass->AddMethod(this, u"<init>", pNew);
            // The class has accepted the object only if its m_pConstructor now points to it.
            // Otherwise nothing will take over the prototype, and it is deleted here.
            pConstructor = pClass->m_pConstructor == pNew ? pNew : nullptr;
            ReleaseObject(pNew);
            if (pConstructor == nullptr) {
                delete pPrototype;
                return;
            }
        }
        nFlags = MoveCallFlags(nFlags, pPrototype);
        // The attributes sit on the object shared by all constructors, so each declaration
        // overwrites them and the modifiers of the last one apply to every overload.
        pConstructor->m_attributes = nFlags;
        // The scope is captured while the declaration runs, so the prototype is tied to the scopes
        // current here and not to those of a later caller.
        pPrototype->SetScope(CaptureScope());
        pPrototype->m_pClass = pClass;
        pPrototype->m_pComment = pComment;
        pPrototype->m_pBody = stream.PassParenthesis(ODParenthesis::bracketCurly);
        m_nBodiesMade += pPrototype->m_pBody != nullptr ? 1u : 0u;
        if (pPrototype->m_pBody == nullptr) {
            ThrowError(u"関数の実装がありません");
        }
        // The prototype is added even when the body is missing, the error having been raised
        // already. Only compilation is held back then, as there is no code to compile.
        if (pConstructor->AddPrototype(pPrototype, true) >= 0 && pPrototype->m_pBody != nullptr) {
            odCompileDeclaredPrototype(this, pPrototype);
        }
        return;
    }

    // Looking one token ahead tells the two forms apart before anything is consumed: in "int
    // f(...)" a parenthesis follows the name, in "int n = 1" it doesn't. Without declareFunctions
    // in nMode a parenthesis isn't considered, and the name is handled as a variable.
    ODCode* pAfter = stream.PeekToken(1);
    stream.NextToken(0);
    if (pAfter != nullptr && pAfter->IsParenthesis(ODParenthesis::bracketParenthesis) &&
        (nMode & declareFunctions) != 0) {
        // A function or a method.
        auto* pGroup = static_cast<ODParenthesis*>(stream.NextToken(0));
        m_currentPosition = pGroup->m_iSource;
        ODFunctionPrototype* pPrototype =
            ParsePrototype(this, pGroup, u"関数の引数の書式が不正です");
        if (pPrototype == nullptr) {
            return;
        }
        nFlags = MoveCallFlags(nFlags, pPrototype);
        pPrototype->m_pReturnClass = pType;
        pPrototype->SetScope(CaptureScope());
        pPrototype->m_pClass = pClass;
        pPrototype->m_pComment = pComment;
        // An abstract or native function may go without a body.
        pPrototype->m_pBody = stream.PassParenthesis(ODParenthesis::bracketCurly);
        m_nBodiesMade += pPrototype->m_pBody != nullptr ? 1u : 0u;
        // "abstract void f();" passes this test, while a plain "void f();" raises. The code below
        // still runs after the error, so the name gets defined and the prototype is handed to its
        // function object.
        if (pPrototype->m_pBody == nullptr &&
            (nFlags & (ODObject::attrAbstract | ODObject::attrNative)) == 0) {
            ThrowError(u"関数の実装がありません");
        }
        // This takes the ";" that ends a declaration without a body, as well as an optional one
        // after the closing brace.
        stream.PassOperator(operatorSemicolon);

        const char16_t* pwszName = SymbolName(pName).GetText();
        bool bAdded = false;
        if (pClass != nullptr && (nFlags & ODObject::attrStatic) != 0) {
            // A static function: a member of the class object itself (not
            // one of a base class, which the declaration must not change).
            ODObject* pMember = pClass->m_members.Find(pwszName);
            if (pMember != nullptr) {
                // The type test looks at the object the member stands for, not at the member entry
                // itself. An existing function gets one more overload; a member of another kind
                // means a name clash.
                ODObject* pTarget = pMember->Dereference();
                if (pTarget != nullptr && pTarget->m_idType == ODObject::typeFunction) {
                    if (static_cast<ODFunctionObject*>(pTarget)->AddPrototype(pPrototype, true) >=
                        0) {
                        odCompileDeclaredPrototype(this, pPrototype);
                    }
                } else {
                    ThrowError(u"関数名が重複しています");
                    delete pPrototype;
                }
                // The reference obtained from Find is given back on both paths. The return skips
                // the shared compile step below, which is why an accepted overload was compiled
                // above.
                ReleaseObject(pMember);
                return;
            }
            auto* pFunction = new ODFunctionObject(m_classes[classFunction]);
            pFunction->m_strName.AssignText(pwszName);
            pFunction->m_pOwnerClass = pClass;
            // This attrConst marks the function object held under the name. It is unrelated to a
            // "const" written on the method, which MoveCallFlags has already moved to the
            // prototype.
            pFunction->m_attributes = nFlags | ODObject::attrConst;
            // The overload is added before the function is defined under its name, so the name
            // doesn't appear with an empty function behind it.
            bAdded = pFunction->AddPrototype(pPrototype, true) >= 0;
            ReleaseObject(pClass->DefineMember(this, pwszName, pFunction));
        } else if (pClass != nullptr) {
            ODFunctionObject* pFunction = pClass->FindMethod(pwszName);
            if (pFunction == nullptr) {
                pFunction = new ODFunctionObject(m_classes[classFunction]);
                // The attributes are set only when the method is first created. Later overloads of
                // the name leave them alone, unlike constructors, where the last declaration
                // decides.
                pFunction->m_attributes = nFlags | ODObject::attrConst;
                // This gives a new function the same extra reference that one returned by
                // FindMethod carries, so the single release below fits both cases.
                ODObject::AddRef(pFunction);
                pClass->AddMethod(this, pwszName, pFunction);
            }
            bAdded = pFunction->AddPrototype(pPrototype, true) >= 0;
            ReleaseObject(pFunction);
        } else {
            auto* pFunction = new ODFunctionObject(m_classes[classFunction]);
            pFunction->m_strName.AssignText(pwszName);
            pFunction->m_attributes = nFlags | ODObject::attrConst;
            bAdded = pFunction->AddPrototype(pPrototype, true) >= 0;
            DefineVariable(pwszName, pFunction);
        }
        // Compiled to VM code when the machine asks for it.
        if (bAdded) {
            odCompileDeclaredPrototype(this, pPrototype);
        }
        return;
    }

    // Variables.
    if (pType == nullptr || (nMode & declareVariables) == 0) {
        if (m_exception == nullptr) {
            ThrowError(u"void 変数は定義できません");
        }
        return;
    }
    // A static member of a structure is one of the structure's class object.
    const bool bStructure =
        pClass != nullptr && (nFlags & ODObject::attrStatic) == 0 && IsStructureClass(this, pClass);
    // At the start of each pass pName is the name being declared and the stream stands right
    // behind it. PassNextVariableName restores this state for the next name or ends the list.
    while (m_exception == nullptr) {
        const char16_t* pwszName = SymbolName(pName).GetText();
        // The declaration's annotation goes with each name it declares, so
        // that the variable (and its structure member entry) carries it.
        if (pComment != nullptr && pName->GetComment() == nullptr) {
            pName->SetComment(pComment);
        }
        if (bStructure) {
            // A structure member: an element count in a "[" group, or an
            // initial value after "=", laid out by the structure class.
            int64_t nCount = 0;
            // nCount stays 0 for a member without a "[" group: "int a" passes 0 and "int a[4]"
            // passes 4. The length and the initial value exclude each other, so at most one of the
            // two is filled in.
            ODObject* pInitial = nullptr;
            if (ODParenthesis* pLength = stream.PassParenthesis(ODParenthesis::bracketSquare)) {
                ODCodeStream lengthStream(pLength);
                // Empty brackets give no value at all and so end in the invalid length error
                // below, as does a value that can't be read as an integer.
                ODObject* pLengthValue = lengthStream.IsEnd() ? nullptr : Evaluate(lengthStream, 0);
                if (m_exception != nullptr) {
                    ReleaseObject(pLengthValue);
                    return;
                }
                // The number is read out before the value is released, and only the plain integer
                // is used afterwards.
                const bool bInteger = pLengthValue != nullptr && pLengthValue->GetInteger(nCount);
                ReleaseObject(pLengthValue);
                if (!bInteger) {
                    ThrowError(u"構造体メンバの配列長が不正です");
                    return;
                }
                // Both checks look at the token right behind the length group, so "a[2][3]" and
                // "a[2] = x" are refused before the member reaches the layout.
                if (stream.PeekToken(0) != nullptr &&
                    stream.PeekToken(0)->IsParenthesis(ODParenthesis::bracketSquare)) {
                    ThrowError(u"構造体メンバに多次元配列は使用できません");
                    return;
                }
                if (stream.PeekToken(0) != nullptr &&
                    stream.PeekToken(0)->IsOperator(operatorAssign)) {
                    ThrowError(u"構造体メンバの初期値が記述されています");
                    return;
                }
            } else if (stream.PassOperator(operatorAssign) != nullptr) {
                // The evaluation has to leave the "," in the stream, because PassNextVariableName
                // looks for it next to go on with the list.
                pInitial = Evaluate(stream, 1);
                if (m_exception != nullptr) {
                    ReleaseObject(pInitial);
                    return;
                }
            }
            // The member takes over the initial value's reference.
            static_cast<ODStructuredPointerClass*>(pClass)->AddMember(this, pwszName, pType, nFlags,
                                                                      nCount, pInitial, pName);
            if (m_exception != nullptr) {
                return;
            }
            if (!PassNextVariableName(this, stream, pName)) {
                return;
            }
            continue;
        }

        // The variable starts out as a default object of its declared type and later receives the
        // initial value through Assign. The evaluated object itself doesn't become the variable.
        ODObject* pValue = pType->NewDefaultValue(this);
        if (pValue == nullptr) {
            if (m_exception == nullptr) {
                ThrowError(u"void 変数は定義できません");
            }
            return;
        }
        pValue->m_attributes = nFlags;
        pValue->m_pDeclaration = pName;
        // One reference for the initial assignment; the scope takes the other.
        ODObject::AddRef(pValue);
        // The variable is defined before its initial value is evaluated, so its name already
        // exists in its scope or class while that expression runs.
        if (pClass == nullptr) {
            DefineVariable(pwszName, pValue);
            // Outside a class "static" is an error. The pending exception then keeps the initial
            // value from being evaluated and ends the list.
            if ((nFlags & ODObject::attrStatic) != 0) {
                ThrowError(u"static は不正な修飾です");
            }
        } else if ((nFlags & ODObject::attrStatic) != 0) {
            ReleaseObject(pClass->DefineMember(this, pwszName, pValue));
        } else {
            // Instance variables go on the prototype object, static ones on the class object
            // above. In both cases DefineMember returns a reference that is given back at once.
            ReleaseObject(EnsurePrototypeObject(pClass)->DefineMember(this, pwszName, pValue));
        }
        if (m_exception == nullptr && stream.PassOperator(operatorAssign) != nullptr) {
            ODObject* pInitial = Evaluate(stream, 1);
            // Evaluation can fail, and nothing is assigned then, but what it returned is still
            // released below.
            if (m_exception == nullptr) {
                ReleaseObject(pValue->Assign(this, pInitial));
            }
            ReleaseObject(pInitial);
        }
        // This drops the reference taken for the assignment. It has to come after Assign, and it
        // is also reached when the definition or the evaluation failed.
        ReleaseObject(pValue);
        if (m_exception != nullptr) {
            return;
        }
        if (!PassNextVariableName(this, stream, pName)) {
            return;
        }
    }
}

// --- the function statement ---

void ODContext::ExecuteFunction(ODCodeStream& stream, int32_t, ODClass* pClass) {
    ODClass* pReturnClass = nullptr;
    ODCode* pSecond = stream.PeekToken(1);
    // Three headings are possible. In "function f(...)" the group is the second token, so f is the
    // name and the result type is var; "function void f(...)" leaves the type null; "function int
    // f(...)" has its type read by ParseType.
    if (pSecond != nullptr && pSecond->IsParenthesis(ODParenthesis::bracketParenthesis)) {
        pReturnClass = m_classes[classVar];
    } else if (KeywordOf(stream.PeekToken(0)) == keywordVoid) {
        stream.NextToken(0);
    } else {
        pReturnClass = ParseType(stream);
        if (pReturnClass == nullptr) {
            ThrowError(u"関数の評価型が不正です");
            return;
        }
    }
    ODCode* pName = stream.PeekToken(0);
    if (!IsSymbol(pName)) {
        // If reading the heading has already raised an error, that one stands.
        if (m_exception == nullptr) {
            ThrowError(u"関数名がありません");
        }
        return;
    }
    stream.NextToken(0);
    ODParenthesis* pGroup = stream.PassParenthesis(ODParenthesis::bracketParenthesis);
    if (pGroup == nullptr) {
        ThrowError(u"関数名がありません");
        return;
    }
    m_currentPosition = pGroup->m_iSource;
    ODFunctionPrototype* pPrototype = ParsePrototype(this, pGroup, u"関数の引数の書式が不正です");
    if (pPrototype == nullptr) {
        return;
    }
    pPrototype->m_pReturnClass = pReturnClass;
    pPrototype->SetScope(CaptureScope());
    pPrototype->m_pBody = stream.PassParenthesis(ODParenthesis::bracketCurly);
    m_nBodiesMade += pPrototype->m_pBody != nullptr ? 1u : 0u;
    // This form has no modifiers that could excuse a missing body, so each function declared here
    // needs one.
    if (pPrototype->m_pBody == nullptr) {
        ThrowError(u"関数の実装がありません");
    }
    stream.PassOperator(operatorSemicolon);

    const char16_t* pwszName = SymbolName(pName).GetText();
    if (pClass != nullptr) {
        ODFunctionObject* pFunction = pClass->FindMethod(pwszName);
        if (pFunction == nullptr) {
            pFunction = new ODFunctionObject(m_classes[classFunction]);
            // A method created by the function statement gets a "prototype" member of its own,
            // which the typed form in ExecuteDeclaration doesn't add. If the method exists
            // already, only the overload is added.
            ReleaseObject(pFunction->DefineMember(this, u"prototype",
                                                  new ODDynamicObject(m_classes[classObject])));
            // The added reference matches the one that comes with FindMethod's result, so the
            // release below is right for a new and for an existing method.
            ODObject::AddRef(pFunction);
            pClass->AddMethod(this, pwszName, pFunction);
        }
        const bool bAdded = pFunction->AddPrototype(pPrototype, true) >= 0;
        ReleaseObject(pFunction);
        if (bAdded) {
            odCompileDeclaredPrototype(this, pPrototype);
        }
        return;
    }
    auto* pFunction = new ODFunctionObject(m_classes[classFunction]);
    pFunction->m_strName.AssignText(pwszName);
    const bool bAdded = pFunction->AddPrototype(pPrototype, true) >= 0;
    // DefineVariable takes one reference; this second one keeps the function valid for the
    // "prototype" member that follows and for a definition that fails. It is given back once both
    // steps are done.
    ODObject::AddRef(pFunction);
    DefineVariable(pwszName, pFunction);
    if (m_exception == nullptr) {
        ReleaseObject(pFunction->DefineMember(this, u"prototype",
                                              new ODDynamicObject(m_classes[classObject])));
    }
    ReleaseObject(pFunction);
    if (bAdded) {
        odCompileDeclaredPrototype(this, pPrototype);
    }
}

// --- classes ---

void ODContext::ExecuteClass(ODCodeStream& stream, int32_t, ODClass* pOuterClass) {
    // 1. The name, or "native" and the name.
    bool bNative = false;
    ODCode* pName = stream.PeekToken(0);
    // "native" is taken as a modifier only if a name follows. Otherwise it stays in the stream and
    // the check below reports the missing class name.
    if (KeywordOf(pName) == keywordNative && IsSymbol(stream.PeekToken(1))) {
        stream.NextToken(0);
        bNative = true;
        pName = stream.PeekToken(0);
    }
    if (!IsSymbol(pName)) {
        ThrowError(u"クラス名が指定されていません");
        return;
    }
    stream.NextToken(0);
    m_currentPosition = pName->m_iSource;
    // This is a copy, since the path loop below replaces it with each nested name and the error
    // messages should show the name reached last.
    SString strName(SymbolName(pName));

    // 2. A class of that name in the scopes, else by the class lookup.
    ODClass* pClass = nullptr;
    if (ODObject* pFound = LookupName(strName.GetText())) {
        if (pFound->m_idType != ODObject::typeClass) {
            ReleaseObject(pFound);
            ThrowError(Composed(strName, u" はクラスではありません").GetText());
            return;
        }
        // Classes are owned by their scope or registry; the result is
        // borrowed like FindClass's.
        pClass = static_cast<ODClass*>(pFound);
        ReleaseObject(pFound);
    } else if (m_exception != nullptr) {
        return;
    } else {
        pClass = FindClass(strName.GetText());
    }

    if (pClass == nullptr) {
        // 3. A new class object in the innermost scope.
        auto* pNew = new ODClass(m_classes[classClass], strName.GetText());
        pNew->m_pOuterClass = pOuterClass;
        pNew->m_flagNative = bNative ? 1 : 0;
        // This reference keeps the new class valid through DefineVariable, so that on failure it
        // can still be released here.
        ODObject::AddRef(pNew);
        DefineVariable(strName.GetText(), pNew);
        if (m_exception != nullptr) {
            ReleaseObject(pNew);
            return;
        }
        pClass = pNew;
        // The scope keeps the class alive from now on.
        ReleaseObject(pNew);
    } else {
        // 4. An existing class: a path to a nested class while undefined, a
        // repeated forward declaration once defined.
        bool bPath = false;
        // For "class A.B.C;" with A declared but not defined, the loop starts at A, finds or
        // creates B in it, then C in B. Classes created on the way are undefined themselves, so
        // the loop can descend into them. It stops at a defined class or when no member or scope
        // operator follows.
        while (pClass->m_flagInitialized == 0) {
            ODCode* pNext = stream.PeekToken(0);
            if (pNext == nullptr ||
                (!pNext->IsOperator(operatorMember) && !pNext->IsOperator(operatorScope))) {
                break;
            }
            stream.NextToken(0);
            ODCode* pMemberName = stream.PeekToken(0);
            if (!IsSymbol(pMemberName)) {
                ThrowError(u"クラス名が指定されていません");
                return;
            }
            stream.NextToken(0);
            bPath = true;
            strName = SymbolName(pMemberName);
            ODObject* pMember = pClass->GetMember(this, strName.GetText());
            if (pMember == nullptr) {
                if (m_exception != nullptr) {
                    return;
                }
                auto* pNew = new ODClass(m_classes[classClass], strName.GetText());
                ODObject* pStored = pClass->DefineMember(this, strName.GetText(), pNew);
                if (pStored == nullptr) {
                    return;
                }
                // Owned by the enclosing class from now on.
                ReleaseObject(pStored);
                pClass = pNew;
                continue;
            }
            // The type is read before the reference is given back. Beyond that point the enclosing
            // class is what keeps the nested class alive.
            const bool bIsClass = pMember->m_idType == ODObject::typeClass;
            ReleaseObject(pMember);
            if (!bIsClass) {
                ThrowError(Composed(strName, u" はクラス名ではありません").GetText());
                return;
            }
            pClass = static_cast<ODClass*>(pMember);
        }
        // A path only declares the nested class, so ";" must follow; "class A.B { ... }" raises
        // here and doesn't reach the definition below.
        if (bPath) {
            if (stream.PassOperator(operatorSemicolon) == nullptr) {
                ThrowError(u"クラス宣言の文末に ';' がありません");
            }
            return;
        }
        // For a defined class "class A;" is a harmless repetition, while anything else counts as a
        // second definition. A class that was only declared passes on to step 5, and its
        // definition fills the same object that earlier code may already refer to.
        if (pClass->m_flagInitialized != 0) {
            if (stream.PassOperator(operatorSemicolon) == nullptr) {
                ThrowError(Composed(strName, u" クラスが二重定義されています").GetText());
            }
            return;
        }
    }

    // 5. The definition: a forward declaration ends at ";".
    if (stream.PassOperator(operatorSemicolon) != nullptr) {
        return;
    }
    // Without "extends" the object class is the base.
    ODClass* pBase = m_classes[classObject];
    if (KeywordOf(stream.PeekToken(0)) == keywordExtends) {
        stream.NextToken(0);
        pBase = ParseType(stream);
        if (pBase == nullptr) {
            ThrowError(u"派生元クラスの指定が不正です");
            return;
        }
        if (IsStructureClass(this, pBase)) {
            ThrowError(u"クラスが構造体から派生しています");
            return;
        }
    }
    // Setting the base is skipped if the class already has it.
    if (pBase != nullptr && pBase != pClass->m_pBaseClass) {
        pClass->SetBaseClass(this, pBase);
        if (m_exception != nullptr) {
            return;
        }
    }
    if (KeywordOf(stream.PeekToken(0)) == keywordImplements) {
        stream.NextToken(0);
        // At least one interface must follow "implements", and each further "," demands another.
        do {
            ODClass* pInterface = ParseType(stream);
            if (pInterface == nullptr) {
                ThrowError(u"実装インターフェースの指定が不正です");
                return;
            }
            if (IsStructureClass(this, pInterface)) {
                ThrowError(u"クラスが構造体から派生しています");
                return;
            }
            pClass->AddInterface(this, pInterface);
            if (m_exception != nullptr) {
                return;
            }
        } while (stream.PassOperator(operatorComma) != nullptr);
    }
    // The base and the interfaces are settled before the class is initialized, and this comes
    // before the body adds its first member. Keep this order.
    pClass->Initialize(this);
    if (m_exception != nullptr) {
        return;
    }
    // The prototype object is created here even if the body declares no instance variable.
    EnsurePrototypeObject(pClass);
    ODParenthesis* pBody = stream.PassParenthesis(ODParenthesis::bracketCurly);
    if (pBody == nullptr) {
        ThrowError(u"クラス実装がありません");
        return;
    }
    ODObject::AddRef(pClass);
    // The body runs with the class both as its scope and as the pClass argument, which is how
    // ExecuteDeclaration knows where members belong. No return lies between PushScope and
    // PopScope, so the scope is also removed when a statement in the body raises.
    PushScope(nullptr, pClass, 2, 0, nullptr);
    ODCodeStream body(pBody);
    ExecuteStatements(body, pClass);
    PopScope();
    // The definition is completed once the body has run and its scope is gone, when the members it
    // declared are in place.
    pClass->CompleteDefinition(this);
    stream.PassOperator(operatorSemicolon);
}

// --- structures ---

void ODContext::ExecuteStruct(ODCodeStream& stream, int32_t, ODClass* pClass) {
    ODCode* pName = stream.PeekToken(0);
    if (!IsSymbol(pName)) {
        if (m_exception == nullptr) {
            ThrowError(u"構造体名が指定されていません");
        }
        return;
    }
    stream.NextToken(0);
    m_currentPosition = pName->m_iSource;
    const SString strName(SymbolName(pName));
    ODClass* pFoundClass = nullptr;
    if (ODObject* pFound = LookupName(strName.GetText())) {
        pFoundClass =
            pFound->m_idType == ODObject::typeClass ? static_cast<ODClass*>(pFound) : nullptr;
        // The check comes before the release, while the object is certainly valid. A name that is
        // no class has left pFoundClass null, which counts as no structure.
        const bool bStructure = IsStructureClass(this, pFoundClass);
        ReleaseObject(pFound);
        if (!bStructure) {
            ThrowError(Composed(strName, u" は構造体ではありません").GetText());
            return;
        }
    } else if (m_exception != nullptr) {
        return;
    } else if ((pFoundClass = FindClass(strName.GetText())) != nullptr &&
               !IsStructureClass(this, pFoundClass)) {
        ThrowError(Composed(strName, u" は構造体ではありません").GetText());
        return;
    }
    // The cast holds because both lookups above let only structure classes through; null remains
    // null and means that a new structure is to be made.
    auto* pStructure = static_cast<ODStructuredPointerClass*>(pFoundClass);
    if (pStructure == nullptr) {
        // A new structure, defined in the innermost scope.
        pStructure = new ODStructuredPointerClass(m_classes[classClass], strName.GetText());
        pStructure->m_pOuterClass = pClass;
        DefineVariable(strName.GetText(), pStructure);
        if (m_exception != nullptr) {
            return;
        }
    } else if (pStructure->m_flagInitialized != 0) {
        if (stream.PassOperator(operatorSemicolon) == nullptr) {
            ThrowError(Composed(strName, u" 構造体が二重定義されています").GetText());
        }
        return;
    }
    // A forward declaration ends at ";".
    if (stream.PassOperator(operatorSemicolon) != nullptr) {
        return;
    }
    if (KeywordOf(stream.PeekToken(0)) == keywordExtends) {
        stream.NextToken(0);
        bool bFirst = true;
        do {
            ODClass* pBase = ParseType(stream);
            if (pBase == nullptr || !IsStructureClass(this, pBase)) {
                ThrowError(u"派生元構造体が不正です");
                return;
            }
            auto* pBaseStructure = static_cast<ODStructuredPointerClass*>(pBase);
            // In "extends A, B" structure A is set as the base class and B is added by
            // AddBaseStructure. The first name thus has a different role from the rest, and the
            // order of the list matters.
            if (bFirst) {
                pStructure->SetBaseClass(this, pBaseStructure);
            } else {
                pStructure->AddBaseStructure(this, pBaseStructure);
            }
            if (m_exception != nullptr) {
                return;
            }
            bFirst = false;
        } while (stream.PassOperator(operatorComma) != nullptr);
    }
    if (m_exception != nullptr) {
        return;
    }
    // As with classes, the bases must be known before the structure is initialized, and both steps
    // precede the members of the body.
    pStructure->Initialize(this);
    if (m_exception != nullptr) {
        return;
    }
    ODParenthesis* pBody = stream.PassParenthesis(ODParenthesis::bracketCurly);
    if (pBody == nullptr) {
        ThrowError(u"構造体実装がありません");
        return;
    }
    ODObject::AddRef(pStructure);
    PushScope(nullptr, pStructure, 2, 0, nullptr);
    ODCodeStream body(pBody);
    // The statements are the same as in a class body. ExecuteDeclaration recognizes the structure
    // class by its type and sends non-static variables to AddMember instead of to a prototype
    // object.
    ExecuteStatements(body, pStructure);
    PopScope();
    // This follows the whole body, since the structure's members are added one by one while its
    // statements run.
    pStructure->CompleteDefinition(this);
    stream.PassOperator(operatorSemicolon);
}

}  // namespace Ondrel
