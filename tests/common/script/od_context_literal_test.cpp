// Literals, "new" and type expressions: the element class of array
// literals, the keys of map literals, function literals and their classes,
// "new" of classes, functions and arrays, and the reading of types with
// "HashMap<T>", "Function<...>" and "[]" suffixes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/script/od_array.h"
#include "common/script/od_class.h"
#include "common/script/od_code_stream.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_generic_object.h"
#include "common/script/od_number.h"
#include "common/script/od_reference.h"
#include "common/script/od_script.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_parser_error.h"
#include "script_parse_support.h"
#include "scope_test_support.h"
#include "script_test_support.h"

namespace {

using namespace Ondrel;
using ScriptTest::Held;
using ScriptTest::PendingMessage;
using ScriptTest::Text;
using ScriptTest::Utf8;

// The class's full name, or "(none)".
std::string ClassName(ODClass* pClass) {
    // GetFullName is not called on null, so a value without an element class, such as a mixed
    // array, can be compared with the text "(none)" like the others.
    return pClass != nullptr ? Utf8(pClass->GetFullName()) : std::string("(none)");
}

// A machine with the built-in classes, the classes X, A and B, and one
// function frame of local variables in its main context: k (the String
// "zz"), a (the Integer 1), o (an object with x = 2), F (null) and T (the
// class Integer).
class LiteralTest : public ScriptTest::LocalFrameTest {
protected:
    // The framework makes a new fixture for each test, so a test that assigns to F or adds members
    // does not change what the next one starts with.
    LiteralTest() {
        ODContext& c = *m_pContext;
        for (const char16_t* pwszName : {u"X", u"A", u"B"}) {
            auto* pClass = new ODClass(c.GetBuiltinClass(ODContext::classClass), pwszName);
            m_machine.RegisterClass(pClass);
        }
        // Runs after the loop, when X, A and B are all registered, and before the texts that name
        // them.
        m_machine.InitializePendingClasses();

        Define(u"k", c.NewString(SSystem::SString(u"zz")));
        Define(u"a", c.NewInteger(1, ODInteger::widthS64));
        auto* pObject = new ODGenericObject(c.GetBuiltinClass(ODContext::classObject));
        // The member's reference that DefineMember returns is not needed here, so it is given back
        // at once. The object stays alive through pObject, which goes to the variable "o" next.
        c.ReleaseObject(pObject->DefineMember(&c, u"x", c.NewInteger(2, ODInteger::widthS64)));
        Define(u"o", pObject);
        // F starts as null so that a text can assign a function or an array to it and use it later
        // in the same expression.
        Define(u"F", c.NewPointer(nullptr, nullptr));
        ODClass* pInteger = c.GetBuiltinClass(ODContext::classInteger);
        // The other values are new, and the reference they are made with passes to the variable.
        // The class is shared with the machine, so it needs a reference of its own before it is
        // handed over the same way.
        ODObject::AddRef(pInteger);
        Define(u"T", pInteger);
    }
    void Define(const char16_t* pwszName, ODObject* pValue) {
        m_pContext->DefineVariable(pwszName, pValue);
    }

    // The counted value of the text's expression; a pending exception's
    // message goes to m_error (cleared).
    ODObject* Evaluate(const char16_t* pwszText) {
        // The text is parsed anew for each call, but it runs in the fixture's one context, so an
        // assignment to F in one call is still there in the next. The result can be non-null even
        // when an error is pending, and the caller has to release it, usually through Held.
        ODCodeStream stream(Parse(pwszText));
        ODObject* pValue = m_pContext->Evaluate(stream, 0);
        // The message has to be read before ClearException drops it. Clearing then lets the next
        // evaluation start without a pending error.
        m_error = PendingMessage(*m_pContext);
        m_pContext->ClearException();
        return pValue;
    }

    // The value's text, or "error: " and the message.
    std::string EvaluateToText(const char16_t* pwszText) {
        // Evaluate runs here and sets m_error, so the line below must come second. Held releases
        // the value when the function returns, after its text has been taken.
        Held value(*m_pContext, Evaluate(pwszText));
        return m_error.empty() ? Text(value.Get()) : "error: " + m_error;
    }

    // Overwritten by each Evaluate call, with an empty string on success, so a test must check it
    // before evaluating the next text.
    std::string m_error;
};

// ------------------------------------------------------------ array literals

TEST_F(LiteralTest, ArrayLiteralsShareTheirElementsClass) {
    struct Case {
        const char16_t* pwszText;
        uint32_t nLength;
        const char* pszElementClass;
        const char* pszClass;
    };
    // A class survives only while the elements agree: 1, 2, 3 give Integer and so Integer[], while
    // 1 and "a" leave none and the plain Array. Null counts as a disagreement. In [[1], [2, 3]]
    // both elements are Integer[] although their lengths differ, so the whole is Integer[][].
    static constexpr Case kCases[] = {
        {u"[1, 2, 3]", 3, "Integer", "Integer[]"},
        {u"[1, \"a\"]", 2, "(none)", "Array"},
        {u"[\"a\", 1, 2]", 3, "(none)", "Array"},
        {u"[1, 2, \"a\", 3]", 4, "(none)", "Array"},  // once cleared, stays cleared
        {u"[1, null]", 2, "(none)", "Array"},
        {u"[1.5, 2.5]", 2, "Number", "Number[]"},
        {u"[[1], [2, 3]]", 2, "Integer[]", "Integer[][]"},
        {u"[k]", 1, "String", "String[]"},
        {u"[]", 0, "(none)", "Array"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(Utf8(c.pwszText));
        Held value(*m_pContext, Evaluate(c.pwszText));
        ASSERT_EQ(m_error, "");
        // The cast's result is asserted before use, so a value that is not an array ends the test
        // instead of being read through a null pointer.
        auto* pArray = vslDynamicCast<ODArray>(value.Get());
        ASSERT_NE(pArray, nullptr);
        EXPECT_EQ(pArray->GetLength(), c.nLength);
        // A literal's element count does not become its limit: [1, 2, 3] has length 3 but still
        // the default maximum.
        EXPECT_EQ(pArray->GetMaxLengthValue(), kODArrayDefaultMaxLength);
        EXPECT_EQ(ClassName(pArray->GetElementClass()), c.pszElementClass);
        EXPECT_EQ(ClassName(pArray->m_pClass), c.pszClass);
    }
}

TEST_F(LiteralTest, ArrayLiteralsKeepTheirElementsInOrder) {
    // Index 0 is the literal 1, index 1 is 2 + 3 = 5 and index 2 is a variable, so this picks the
    // element that had to be computed.
    EXPECT_EQ(EvaluateToText(u"[1, 2 + 3, a][1]"), "5");
    EXPECT_EQ(EvaluateToText(u"[1, 2, 3][2]"), "3");
    // The element class is the same object the machine gives.
    Held value(*m_pContext, Evaluate(u"[1, 2]"));
    // Compares addresses, not names: a second class that was also called Integer[] would pass a
    // check by name but fail here.
    EXPECT_EQ(value->m_pClass,
              m_machine.GetArrayClass(m_pContext->GetBuiltinClass(ODContext::classInteger), 1));
}

// -------------------------------------------------------------- map literals

TEST_F(LiteralTest, MapLiteralKeys) {
    struct Case {
        const char16_t* pwszText;
        const char* pszKey;
        const char* pszValue;
    };
    // The variable k holds "zz", so {k: 1} and {(k): 1} tell the name from the value. In {a: a +
    // 1} the left a is the text "a", while the right one is read as 1, giving 2.
    static constexpr Case kCases[] = {
        {u"{k: 1}", "k", "1"},          // an identifier is its own text
        {u"{(k): 1}", "zz", "1"},       // a parenthesised key is evaluated
        {u"{\"s t\": 2}", "s t", "2"},  // a String literal is its text
        {u"{(1 + 2): 3}", "3", "3"},    // any value converts to text
        {u"{a: a + 1}", "a", "2"},      // the value is evaluated
        {u"{k: [1, 2]}", "k", "[1,2]"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(Utf8(c.pwszText));
        Held value(*m_pContext, Evaluate(c.pwszText));
        ASSERT_EQ(m_error, "");
        ASSERT_NE(value.Get(), nullptr);
        EXPECT_EQ(value->m_idType, ODObject::typeDynamicObject);
        EXPECT_EQ(value->m_pClass, m_pContext->GetBuiltinClass(ODContext::classHashMap));
        // Asserted, since the next line reads entry 0 and needs it to exist.
        ASSERT_EQ(value->GetElementCount(), 1);
        EXPECT_EQ(Utf8(value->GetElementNameAt(0)), c.pszKey);
        // The temporary string lives until this declaration is complete, so the pointer from
        // GetText is valid during the lookup but must not be kept for later.
        Held member(*m_pContext,
                    value->GetMember(m_pContext, SSystem::SString(c.pszKey).GetText()));
        EXPECT_EQ(Text(member.Get()), c.pszValue);
    }
}

TEST_F(LiteralTest, MapLiteralsHoldEveryEntry) {
    // The third key is evaluated to "zz", so indexing with that string finds 3. The next text
    // reaches an entry by member access instead.
    EXPECT_EQ(EvaluateToText(u"{p: 1, q: 2, (k): 3}[\"zz\"]"), "3");
    EXPECT_EQ(EvaluateToText(u"{p: 1, q: 2}.q"), "2");
    Held empty(*m_pContext, Evaluate(u"{}"));
    ASSERT_EQ(m_error, "");
    EXPECT_EQ(empty->GetElementCount(), 0);
}

// ------------------------------------------------------------------ errors

TEST_F(LiteralTest, MalformedLiteralsRaiseTheirMessages) {
    struct Case {
        const char16_t* pwszText;
        const char* pszMessage;
    };
    // The "function" rows stop one step later each time: no arguments, no body, then a return type
    // but still no body. In "new o[3]" the name exists but holds an object, not a class. An error
    // inside a length or an argument keeps its own message and is not replaced by one about "new".
    static constexpr Case kCases[] = {
        {u"[1; 2]", "配列要素が ',' が区切られていません"},
        // Two operands in a row are the evaluator's own error.
        {u"[1 2]", "数式の書式エラー：項間に演算子がありません"},
        {u"{a 1}", "連想配列キーが ':' で値と区切られていません"},
        {u"{a: 1; b: 2}", "連想配列要素が ',' が区切られていません"},
        {u"function", "関数に引数がありません"},
        {u"function(p)", "関数の実装がありません"},
        {u"function(p) : int", "関数の実装がありません"},
        {u"function(p q) { }", "引数が ',' で区切られていません"},
        {u"new 5", "new 演算子の型指定が不正です"},
        {u"new nosuch", "new 演算子の型指定が不正です"},
        {u"new o[3]", "new で配列型の指定が不正です"},
        {u"new int[nosuch]", "未定義シンボル 'nosuch'"},
        {u"new Object(nosuch)", "未定義シンボル 'nosuch'"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(Utf8(c.pwszText));
        // A failed text may still give a value, so the result is held and released here although
        // only the message is compared.
        Held value(*m_pContext, Evaluate(c.pwszText));
        EXPECT_EQ(m_error, c.pszMessage);
    }
}

TEST_F(LiteralTest, ALiteralEndedByAnErrorIsStillGiven) {
    // The map keeps the entries before the fault.
    Held value(*m_pContext, Evaluate(u"{p: 1, q 2}"));
    EXPECT_EQ(m_error, "連想配列キーが ':' で値と区切られていません");
    ASSERT_NE(value.Get(), nullptr);
    // The entry p is stored before q is read. As q has no ':' after it, it adds nothing, and the
    // count is 1, not 2.
    EXPECT_EQ(value->GetElementCount(), 1);
}

// ------------------------------------------------------------- new: arrays

TEST_F(LiteralTest, NewArraysTakeTheirLengthFromTheFirstGroup) {
    struct Case {
        const char16_t* pwszText;
        uint32_t nMaxLength;
        const char* pszElementClass;
        const char* pszClass;
    };
    // The first group sets the limit and each group adds a dimension: X[2][3][4] has limit 2,
    // elements X[][] and class X[][][]. In int[][4] the first group is empty, so the default
    // applies and 4 is not used. With a = 1, [1 + a] gives 2. A computed 0 is kept as 0 and does
    // not turn into the default.
    static constexpr Case kCases[] = {
        {u"new int[3][]", 3, "int[]", "int[][]"},
        {u"new int[]", kODArrayDefaultMaxLength, "int", "int[]"},
        {u"new int[][4]", kODArrayDefaultMaxLength, "int[]", "int[][]"},
        {u"new String[1 + a]", 2, "String", "String[]"},
        {u"new X[2][3][4]", 2, "X[][]", "X[][][]"},
        {u"new T[5]", 5, "Integer", "Integer[]"},                   // a variable holding a class
        {u"new int[o]", kODArrayDefaultMaxLength, "int", "int[]"},  // no integer
        {u"new int[-1 + 1]", 0, "int", "int[]"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(Utf8(c.pwszText));
        Held value(*m_pContext, Evaluate(c.pwszText));
        ASSERT_EQ(m_error, "");
        auto* pArray = vslDynamicCast<ODArray>(value.Get());
        ASSERT_NE(pArray, nullptr);
        // The number in brackets is a limit, not a size: the new array is empty until elements are
        // assigned.
        EXPECT_EQ(pArray->GetLength(), 0U);
        EXPECT_EQ(pArray->GetMaxLengthValue(), c.nMaxLength);
        EXPECT_EQ(ClassName(pArray->GetElementClass()), c.pszElementClass);
        EXPECT_EQ(ClassName(pArray->m_pClass), c.pszClass);
    }
}

TEST_F(LiteralTest, NewArraysHoldNoMoreThanTheirLength) {
    // The comma operands run from left to right and the last one is the result. With limit 2,
    // indexes 0 and 1 can be written though the array starts empty; index 2 in the next text is
    // out of range.
    EXPECT_EQ(EvaluateToText(u"(F = new int[2], F[0] = 5, F[1] = 6, F[1])"), "6");
    EXPECT_EQ(EvaluateToText(u"(F = new int[2], F[2] = 5)"),
              "error: 配列の指標が範囲を超えています");
}

// ------------------------------------------------------ new: objects, functions

TEST_F(LiteralTest, NewOfAClassGivesAnInstance) {
    Held value(*m_pContext, Evaluate(u"new X()"));
    ASSERT_EQ(m_error, "");
    ASSERT_NE(value.Get(), nullptr);
    EXPECT_EQ(ClassName(value->GetClass()), "X");
    Held bare(*m_pContext, Evaluate(u"new X"));
    ASSERT_EQ(m_error, "");
    ASSERT_NE(bare.Get(), nullptr);
    EXPECT_EQ(ClassName(bare->GetClass()), "X");
    // The "<" after HashMap has to be taken as the start of a type parameter here, not as a
    // comparison.
    Held map(*m_pContext, Evaluate(u"new HashMap<int>()"));
    ASSERT_EQ(m_error, "");
    ASSERT_NE(map.Get(), nullptr);
    EXPECT_EQ(ClassName(map->GetClass()), "HashMap<int>");
}

TEST_F(LiteralTest, AFunctionReturningAnObjectGivesThatObject) {
    Held value(*m_pContext, Evaluate(u"(F = function(p) { return p; }, new F(o))"));
    ASSERT_EQ(m_error, "");
    Held o(*m_pContext, m_pContext->LookupName(u"o"));
    ASSERT_NE(value.Get(), nullptr);
    // Both sides are dereferenced so that the objects themselves are compared, not the references
    // that may wrap them. Equal addresses show that the result is o itself and not a copy or a new
    // instance.
    EXPECT_EQ(value->Dereference(), o->Dereference());
}

// The member w is set on the prototype before "new" runs, so the duplicate already has w = 4 when
// the constructor adds v = 7 to it.
TEST_F(LiteralTest, AFunctionReturningNothingRunsOnTheDuplicatedPrototype) {
    // The constructor sees the new instance as this; the instance is the
    // duplicate of the function's "prototype" member.
    Held value(*m_pContext, Evaluate(u"(F = function(v) { (this.v = v); }, F.prototype.w = 4, "
                                     u"new F(7))"));
    ASSERT_EQ(m_error, "");
    ASSERT_NE(value.Get(), nullptr);
    Held v(*m_pContext, value->GetMember(m_pContext, u"v"));
    Held w(*m_pContext, value->GetMember(m_pContext, u"w"));
    EXPECT_EQ(Text(v.Get()), "7");
    EXPECT_EQ(Text(w.Get()), "4");
    // The prototype itself is untouched.
    EXPECT_EQ(EvaluateToText(u"F.prototype"), "{w:4,}");
}

// ---------------------------------------------------------- function literals

TEST_F(LiteralTest, FunctionLiteralsRunAndCarryTheirSignatureClass) {
    struct Case {
        const char16_t* pwszText;
        const char* pszClass;
    };
    // The parameters of the class are the return class, the class after "->", then the arguments
    // in order. What is left out becomes void for the return and Object for the others:
    // "function(p) -> X" gives void, X, Object.
    static constexpr Case kCases[] = {
        {u"function() { }", "Function<void,Object>"},
        {u"function(p, q) { }", "Function<void,Object,Object,Object>"},
        {u"function(int p, String q) : int { }", "Function<int,Object,int,String>"},
        {u"function(p) -> X { }", "Function<void,X,Object>"},
        {u"function(A p) : B -> X { }", "Function<B,X,A>"},
        {u"function() : int[] { }", "Function<int[],Object>"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(Utf8(c.pwszText));
        Held value(*m_pContext, Evaluate(c.pwszText));
        ASSERT_EQ(m_error, "");
        ASSERT_NE(value.Get(), nullptr);
        EXPECT_EQ(value->m_idType, ODObject::typeFunction);
        EXPECT_EQ(ClassName(value->m_pClass), c.pszClass);
        ODClass* pClass = value->m_pClass;
        ASSERT_NE(pClass, nullptr);
        // The signature's class derives from the built-in Function class, so a function with its
        // own signature still counts as a Function.
        EXPECT_EQ(pClass->m_pBaseClass, m_pContext->GetBuiltinClass(ODContext::classFunction));
        // Every literal has an empty "prototype" object.
        Held prototype(*m_pContext, value->GetMember(m_pContext, u"prototype"));
        ASSERT_NE(prototype.Get(), nullptr);
        EXPECT_EQ(prototype->Dereference()->m_idType, ODObject::typeDynamicObject);
        EXPECT_EQ(prototype->Dereference()->GetElementCount(), 0);
    }
    // The literal is called where it stands, without being stored first: 6 * 7 = 42.
    EXPECT_EQ(EvaluateToText(u"function(p, q) { return p * q; }(6, 7)"), "42");
    // The closure sees the variables of the scope it was made in.
    EXPECT_EQ(EvaluateToText(u"(F = function() { return k; }, F())"), "zz");
}

// The two texts differ in parameter name and body, but share the int argument and int result.
// Neither the name nor the body takes part in choosing the class.
TEST_F(LiteralTest, TheSameSignatureGivesTheSameClass) {
    Held first(*m_pContext, Evaluate(u"function(int p) : int { }"));
    Held second(*m_pContext, Evaluate(u"function(int q) : int { return q; }"));
    ASSERT_NE(first.Get(), nullptr);
    ASSERT_NE(second.Get(), nullptr);
    EXPECT_EQ(first->m_pClass, second->m_pClass);
}

// ------------------------------------------------------------------- types

TEST_F(LiteralTest, TypesAreReadWithTheirParametersAndSuffixes) {
    struct Case {
        const char16_t* pwszText;
        const char* pszClass;     // "(null)": no type
        int32_t nTokensConsumed;  // -1: all of them
    };
    // The position tells how much a caller may go on with. "HashMap<X> p" uses the four tokens
    // HashMap, <, X and >, leaving p. An unclosed "<" gives back all but the first token, and a
    // text that is no type gives back everything. "void" is accepted as a return class inside
    // Function<...> but is no type alone.
    static constexpr Case kCases[] = {
        {u"int", "int", -1},
        {u"Integer[][]", "Integer[][]", -1},
        {u"Function<void, X, A, B>", "Function<void,X,A,B>", -1},
        {u"Function<int, X>", "Function<int,X>", -1},
        {u"Function<int>", "Function<int,Object>", -1},
        {u"Function<void, X, A[], B>[]", "Function<void,X,A[],B>[]", -1},
        {u"HashMap<int>", "HashMap<int>", -1},
        {u"HashMap<String[]>[]", "HashMap<String[]>[]", -1},
        {u"HashMap<X> p", "HashMap<X>", 4},
        // Without ">" the plain class, with the "<" left to the evaluator.
        {u"HashMap<int", "HashMap", 1},
        {u"HashMap < a", "HashMap", 1},
        {u"Function<void, X", "Function", 1},
        {u"T", "Integer", -1},  // a variable whose value is a class
        {u"T[]", "Integer[]", -1},
        {u"o", "(null)", 0},  // a value that is no class
        {u"o.x", "(null)", 0},
        {u"nosuch", "(null)", 0},
        {u"5", "(null)", 0},
        {u"void", "(null)", 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(Utf8(c.pwszText));
        ODScript* pScript = Parse(c.pwszText);
        ODCodeStream stream(pScript);
        ODClass* pClass = m_pContext->ParseType(stream);
        // Checked for the "(null)" rows as well: finding no type is a normal answer, even for an
        // unknown name, and raises nothing.
        EXPECT_EQ(PendingMessage(*m_pContext), "");
        EXPECT_EQ(pClass != nullptr ? Utf8(pClass->GetFullName()) : std::string("(null)"),
                  c.pszClass);
        // A negative count stands for the script's full token count, so rows that use up the whole
        // text need no number of their own.
        const int32_t nExpected =
            c.nTokensConsumed < 0 ? static_cast<int32_t>(pScript->GetCount()) : c.nTokensConsumed;
        EXPECT_EQ(stream.GetPosition(), nExpected);
    }
}

TEST_F(LiteralTest, TheParameterisedClassesAreMadeOnce) {
    ODClass* pInt = m_pContext->GetBuiltinClass(17);
    ODClass* pMap = m_machine.GetHashMapClass(pInt);
    ASSERT_NE(pMap, nullptr);
    EXPECT_EQ(m_machine.GetHashMapClass(pInt), pMap);
    EXPECT_EQ(pMap->m_pBaseClass, m_pContext->GetBuiltinClass(ODContext::classHashMap));
    // The class can also be found by its full name, so the machine registers it and does not just
    // hand it out.
    EXPECT_EQ(m_machine.FindClass(u"HashMap<int>"), pMap);

    // The class name lists the return class, m_pClass and then the arguments in the order they
    // were added. The argument names a and b do not appear in it.
    ODFunctionPrototype prototype;
    prototype.m_pReturnClass = pInt;
    prototype.m_pClass = m_machine.FindClass(u"X");
    prototype.AddArgument(m_pContext->GetBuiltinClass(ODContext::classString), u"a");
    prototype.AddArgument(pInt, u"b");
    ODClass* pFunction = m_machine.GetFunctionClass(&prototype);
    ASSERT_NE(pFunction, nullptr);
    EXPECT_EQ(ClassName(pFunction), "Function<int,X,String,int>");
    EXPECT_EQ(m_machine.GetFunctionClass(&prototype), pFunction);

    // No return class or m_pClass is set and the argument's class is null, which read as void,
    // Object and Object.
    ODFunctionPrototype untyped;
    untyped.AddArgument(nullptr, u"a");
    EXPECT_EQ(ClassName(m_machine.GetFunctionClass(&untyped)), "Function<void,Object,Object>");
}

TEST_F(LiteralTest, ALengthInsideADeclaredTypeRaises) {
    for (const char16_t* pwszText : {u"int[3]", u"String[][a]", u"HashMap<int>[2]"}) {
        SCOPED_TRACE(Utf8(pwszText));
        ODScript* pScript = Parse(pwszText);
        ODCodeStream stream(pScript);
        ODClass* pClass = m_pContext->ParseType(stream);
        // The same brackets are accepted after "new", where a length has a use. The later rows
        // show that the position of the group and the kind of type before it make no difference.
        EXPECT_EQ(PendingMessage(*m_pContext), "配列型の記述に配列長が含まれています");
        // The group still counts as a dimension.
        EXPECT_NE(pClass, nullptr);
        EXPECT_EQ(stream.GetPosition(), static_cast<int32_t>(pScript->GetCount()));
        // Without this, the next text would start with this one's exception still pending.
        m_pContext->ClearException();
    }
}

// ------------------------------------------------------- through EvaluateText

TEST_F(LiteralTest, HostTextsEvaluateLiterals) {
    struct Case {
        const char16_t* pwszText;
        const char* pszExpected;
    };
    // These texts go in without a separate parse. "new int[3][]" prints as "[]" because 3 is the
    // limit and the array holds no elements yet.
    static constexpr Case kCases[] = {
        {u"[1, 2, 3][2]", "3"},
        {u"{p: 1, q: [4, 5]}.q[1]", "5"},
        {u"new int[3][]", "[]"},
        {u"(function(n) { return n + 1; })(41)", "42"},
        {u"new Function<void, X, A, B>() instanceof Function", "true"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(Utf8(c.pwszText));
        // Made anew for each text, so a message from one case cannot be counted against another.
        ScriptTest::CollectingSink sink;
        Held value(*m_pContext, m_pContext->EvaluateText(c.pwszText, nullptr, &sink));
        EXPECT_EQ(sink.m_messages, std::vector<std::string>());
        EXPECT_EQ(Text(value.Get()), c.pszExpected);
    }
    ScriptTest::CollectingSink sink;
    // An error raised during evaluation reaches the host through the sink, as exactly one message
    // with the same wording that the context gives.
    Held value(*m_pContext, m_pContext->EvaluateText(u"new 5", nullptr, &sink));
    EXPECT_EQ(sink.m_messages, std::vector<std::string>{"new 演算子の型指定が不正です"});
}

}  // namespace
