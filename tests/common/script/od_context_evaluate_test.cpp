// Expression evaluation: precedence and grouping, assignment, short-circuit
// operators, increments, element and member access, casts, the literal
// names, the errors of malformed expressions, skipping, and the bound on
// nesting.
#include <gtest/gtest.h>

#include <string>

#include "common/script/od_array.h"
#include "common/script/od_class.h"
#include "common/script/od_code.h"
#include "common/script/od_code_stream.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_nesting.h"
#include "common/script/od_generic_object.h"
#include "common/script/od_number.h"
#include "common/script/od_script.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_parser_error.h"
#include "script_test_support.h"

namespace {

using namespace Ondrel;
using ScriptTest::Held;
using ScriptTest::PendingMessage;
using ScriptTest::Text;

// Counts its calls and gives 1.
ODObject* CountCall(ODContext* pContext, void* pUserData, ODObject*, ODObject**, int32_t) {
    ++*static_cast<int*>(pUserData);
    return pContext->NewInteger(1, ODInteger::widthS64);
}

// A machine with the built-in classes whose main context has one function
// frame of local variables: n, p, q (Integers), o (an object with the
// members x = 2 and the protected hidden = 5), a (an array of at most 3
// elements holding 10, 20, 30), s (a String) and f (a native function that
// counts its calls).
class EvaluateTest : public ::testing::Test {
protected:
    EvaluateTest() {
        m_machine.Initialize(0);
        m_pContext = m_machine.GetMainContext();
        ODContext& c = *m_pContext;
        c.PushScope(nullptr, c.NewLocalScope(), 0, 1, nullptr);
        Define(u"n", c.NewInteger(5, ODInteger::widthS64));
        Define(u"p", c.NewInteger(0, ODInteger::widthS64));
        Define(u"q", c.NewInteger(0, ODInteger::widthS64));
        Define(u"s", c.NewString(SSystem::SString(u"text")));

        auto* pObject = new ODGenericObject(c.GetBuiltinClass(ODContext::classObject));
        c.ReleaseObject(pObject->DefineMember(&c, u"x", c.NewInteger(2, ODInteger::widthS64)));
        ODObject* pHidden = c.NewInteger(5, ODInteger::widthS64);
        pHidden->m_attributes |= ODObject::attrProtected;
        c.ReleaseObject(pObject->DefineMember(&c, u"hidden", pHidden));
        Define(u"o", pObject);

        ODArray* pArray = c.NewArray(3, nullptr);
        for (int64_t n = 0; n < 3; ++n) {
            ODObject* pElement = c.NewInteger((n + 1) * 10, ODInteger::widthS64);
            c.ReleaseObject(pArray->SetElementAt(&c, n, pElement));
        }
        Define(u"a", pArray);

        auto* pPrototype = new ODFunctionPrototype;
        pPrototype->m_flags = ODFunctionPrototype::flagVariadic;
        pPrototype->m_pfnNative = &CountCall;
        pPrototype->m_pUserData = &m_nCalls;
        Define(u"f", new ODFunctionObject(pPrototype, c.GetBuiltinClass(ODContext::classFunction)));
    }
    ~EvaluateTest() override {
        m_pContext->ClearException();
        m_pContext->PopScope();
    }

    void Define(const char16_t* pwszName, ODObject* pValue) {
        m_pContext->DefineVariable(pwszName, pValue);
    }

    // The value's text, or "error: " and the pending message (cleared). The
    // text is parsed by the machine's parse context, as scripts are.
    std::string Evaluate(const char16_t* pwszText) {
        ODScript script;
        SSystem::SParserErrorInterface sink;
        script.ParseText(m_machine.GetParseContext(), pwszText, &sink);
        ODCodeStream stream(&script);
        Held value(*m_pContext, m_pContext->Evaluate(stream, 0));
        if (m_pContext->GetException() != nullptr) {
            std::string message = "error: " + PendingMessage(*m_pContext);
            m_pContext->ClearException();
            return message;
        }
        return Text(value.Get());
    }

    ODVirtualMachine m_machine;
    ODContext* m_pContext = nullptr;
    int m_nCalls = 0;
};

struct Case {
    const char16_t* pwszText;
    const char* pszExpected;
};

TEST_F(EvaluateTest, OperatorsFollowThePrecedenceLadder) {
    static constexpr Case kCases[] = {
        {u"1 + 2 * 3", "7"},
        {u"(1 + 2) * 3", "9"},
        {u"10 - 4 - 3", "3"},  // subtraction groups to the left
        {u"100 / 10 / 5", "2"},
        {u"7 % 4 + 1", "4"},
        {u"6 & 3 | 1 ^ 1", "2"},  // ((6 & 3) | 1) ^ 1
        {u"1 << 2 & 3", "4"},     // 1 << (2 & 3)
        {u"1 + 2 == 3", "true"},
        {u"(1 < 2) == (2 < 1)", "false"},
        {u"1 < 2 == 2", "false"},  // comparisons group to the left
        {u"-2 * -3", "6"},
        {u"-(2 + 3)", "-5"},
        {u"~0", "-1"},
        {u"!0", "true"},
        {u"!1 == false", "true"},
        {u"1, 2, 3", "3"},
        {u"true ? 1 : 2", "1"},
        {u"false ? 1 : 2", "2"},
        // The second branch is read at the conditional's own precedence, so
        // a conditional after it takes the first one's result as condition.
        {u"true ? 0 : false ? 2 : 3", "3"},
        {u"n + 1 > 5 && n < 6", "true"},
        {u"null === null", "true"},
        {u"o === o", "true"},
        {u"o !== a", "true"},
        {u"n instanceof Integer", "true"},
        {u"s instanceof Integer", "false"},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(Evaluate(c.pwszText), c.pszExpected) << ScriptTest::Utf8(c.pwszText);
    }
}

TEST_F(EvaluateTest, AssignmentsAndIncrements) {
    // A chained assignment sets both variables (right-associative).
    EXPECT_EQ(Evaluate(u"p = q = 3"), "3");
    EXPECT_EQ(Evaluate(u"p"), "3");
    EXPECT_EQ(Evaluate(u"q"), "3");
    EXPECT_EQ(Evaluate(u"p += q * 2"), "9");
    EXPECT_EQ(Evaluate(u"p"), "9");
    // Postfix gives the old value, prefix the new one; both change it.
    EXPECT_EQ(Evaluate(u"n++"), "5");
    EXPECT_EQ(Evaluate(u"n"), "6");
    EXPECT_EQ(Evaluate(u"++n"), "7");
    EXPECT_EQ(Evaluate(u"n"), "7");
    EXPECT_EQ(Evaluate(u"n--"), "7");
    EXPECT_EQ(Evaluate(u"--n"), "5");
    EXPECT_EQ(Evaluate(u"n++ + n"), "11");
}

TEST_F(EvaluateTest, ConstValuesRefuseAssignmentAndIncrements) {
    ODObject* pConst = m_pContext->NewInteger(1, ODInteger::widthS64);
    pConst->m_attributes |= ODObject::attrConst;
    Define(u"k", pConst);
    EXPECT_EQ(Evaluate(u"k = 2"), "error: const オブジェクトへの代入です");
    EXPECT_EQ(Evaluate(u"k += 2"), "error: const オブジェクトへの代入です");
    EXPECT_EQ(Evaluate(u"k++"), "error: const オブジェクトへのインクリメントです");
    EXPECT_EQ(Evaluate(u"--k"), "error: const オブジェクトへのデクリメントです");
    EXPECT_EQ(Evaluate(u"k + 1"), "2");
}

TEST_F(EvaluateTest, ShortCircuitOperatorsSkipTheirRightSide) {
    EXPECT_EQ(Evaluate(u"false && f()"), "false");
    EXPECT_EQ(Evaluate(u"true || f()"), "true");
    EXPECT_EQ(Evaluate(u"0 && f(1, 2) + f()[3] || false"), "false");
    EXPECT_EQ(Evaluate(u"true ? 1 : f()"), "1");
    EXPECT_EQ(Evaluate(u"false ? f() : 2"), "2");
    EXPECT_EQ(m_nCalls, 0);
    EXPECT_EQ(Evaluate(u"true && f()"), "true");
    EXPECT_EQ(Evaluate(u"false || f()"), "true");
    EXPECT_EQ(Evaluate(u"f() + f(1, 2, 3)"), "2");
    EXPECT_EQ(m_nCalls, 4);
}

TEST_F(EvaluateTest, ElementAccessChecksTheRange) {
    EXPECT_EQ(Evaluate(u"a[0] + a[2]"), "40");
    EXPECT_EQ(Evaluate(u"a[1] = 7"), "7");
    EXPECT_EQ(Evaluate(u"a[1]"), "7");
    // The maximum length itself passes the evaluator; the array decides.
    EXPECT_NE(Evaluate(u"a[3]"), "error: 指標が範囲を超えています");
    EXPECT_EQ(Evaluate(u"a[4]"), "error: 指標が範囲を超えています");
    EXPECT_EQ(Evaluate(u"a[-1]"), "error: 指標が範囲を超えています");
    EXPECT_EQ(Evaluate(u"a[2147483648]"), "error: 指標が範囲を超えています");
    // A String index reads the member of that name.
    EXPECT_EQ(Evaluate(u"o[\"x\"] * 3"), "6");
    // An index without a text form.
    Define(u"bare", new ODObject(nullptr, ODObject::typeOther));
    EXPECT_EQ(Evaluate(u"a[bare]"), "error: 要素の参照で指標型が不正です");
}

// An element step that finds nothing (a name an array does not hold)
// leaves no place to store into: every assignment to it raises, after its
// right side has run, instead of storing into a stand-in and succeeding.
TEST_F(EvaluateTest, AssignmentToAnElementThatIsNotThereRaises) {
    static const Case kCases[] = {
        {u"a[\"y\"] = 2", "error: null への代入です"},
        {u"a[\"y\"] += 2", "error: null への代入です"},
        {u"a[\"y\"] <<= n", "error: null への代入です"},
        {u"a[\"y\"] = a[\"z\"] = 3", "error: null への代入です"},
        {u"a[\"y\"] = undefinedName", "error: 未定義シンボル 'undefinedName'"},
        // Other operators and a found element are as they were.
        {u"a[1] = 8", "8"},
        {u"o[\"x\"] = 4", "4"},
        {u"o[\"x\"]", "4"},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(Evaluate(c.pwszText), c.pszExpected) << ScriptTest::Utf8(c.pwszText);
    }
    // The right side runs first.
    EXPECT_EQ(Evaluate(u"a[\"y\"] = f()"), "error: null への代入です");
    EXPECT_EQ(m_nCalls, 1);
}

// A name that holds nothing has no elements, read or stored (a store once
// went into a temporary and reported success); a missing index is named
// before the missing array.
TEST_F(EvaluateTest, ElementOfNothingIsAnError) {
    Define(u"z", m_pContext->NewPointer(nullptr, nullptr));
    EXPECT_EQ(Evaluate(u"z[0] = 5"), "error: null への要素参照です");
    EXPECT_EQ(Evaluate(u"z[0] * 2"), "error: null への要素参照です");
    EXPECT_EQ(Evaluate(u"z[\"k\"]"), "error: null への要素参照です");
    EXPECT_EQ(Evaluate(u"z[z]"), "error: 要素の参照で指標が null です");
    EXPECT_EQ(Evaluate(u"z"), "null");
}

TEST_F(EvaluateTest, MemberAccess) {
    EXPECT_EQ(Evaluate(u"o.x + 1"), "3");
    EXPECT_EQ(Evaluate(u"o.x = 4"), "4");
    EXPECT_EQ(Evaluate(u"o.x"), "4");
    EXPECT_EQ(Evaluate(u"o.missing"), "error: missing メンバが見つかりません");
    EXPECT_EQ(Evaluate(u"o."), "error: 数式の書式エラー：メンバが指定されていません");
    // A protected member outside the class's code.
    EXPECT_EQ(Evaluate(u"o.hidden"), "error: hidden は保護されたメンバです");
    EXPECT_EQ(Evaluate(u"o[\"hidden\"]"), "error: hidden は保護されたメンバです");
}

TEST_F(EvaluateTest, TypesAndCasts) {
    EXPECT_EQ(Evaluate(u"int"), Text(m_pContext->GetBuiltinClass(17)));
    EXPECT_EQ(Evaluate(u"(int)7 + 1"), "8");
    EXPECT_EQ(Evaluate(u"(Integer)o"), "error: Object から Integer へキャストできません");
}

TEST_F(EvaluateTest, NamesAndLiterals) {
    EXPECT_EQ(Evaluate(u"s"), "text");
    EXPECT_EQ(Evaluate(u"null"), "null");
    EXPECT_EQ(Evaluate(u"true && !false"), "true");
    EXPECT_EQ(Evaluate(u"undefined === undefined"), "true");
    EXPECT_EQ(Evaluate(u"nothing"), "error: 未定義シンボル 'nothing'");
    EXPECT_EQ(Evaluate(u"this"), "error: this は存在しません");
    EXPECT_EQ(Evaluate(u"super.x"), "error: this は存在しません");
}

TEST_F(EvaluateTest, MalformedExpressions) {
    static constexpr Case kCases[] = {
        {u"n s", "error: 数式の書式エラー：項間に演算子がありません"},
        {u"", "error: 数式の解釈中に文末に到達しました"},
        {u"1 +", "error: 数式の解釈中に文末に到達しました"},
        {u"* 2", "error: * 演算子には左辺が必要です"},
        {u"1 ? 2", "error: 数式の書式エラー：? に対応する : が見つかりません"},
        {u"1 ~ 2", "error: 数式の書式エラー：二項演算子の用法が不正です"},
        {u"1 : 2", "error: : は定義されない二項演算子です"},
        {u"if", "error: 数式中に不正な予約語が含まれています"},
        {u"n {}", "error: 数式の書式エラー：{} 括弧が不正です"},
        {u"n()", "error: 関数ではないオブジェクトの関数の呼び出しです"},
        {u"null()", "error: null を関数として呼び出そうとしています"},
        // The value type raises its own error first.
        {u"s - 1", "error: 未定義の - 演算子です"},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(Evaluate(c.pwszText), c.pszExpected) << ScriptTest::Utf8(c.pwszText);
    }
}

// Gives "<count>:" and the texts of its arguments, and counts its calls.
ODObject* JoinArguments(ODContext* pContext, void* pUserData, ODObject*, ODObject** ppArgs,
                        int32_t nArgCount) {
    ++*static_cast<int*>(pUserData);
    std::string text = std::to_string(nArgCount) + ":";
    for (int32_t i = 0; i < nArgCount; ++i) {
        text += Text(ppArgs[i]);
    }
    return pContext->NewString(SSystem::SString(text.c_str()));
}

// A call's arguments, evaluated left to right, reach the function in order
// whether they fit the call's own frame (8) or go on past it; an error in
// any of them, or a malformed list, calls nothing.
TEST_F(EvaluateTest, CallArgumentsInAndPastTheCallsFrame) {
    ODContext& c = *m_pContext;
    int nJoined = 0;
    auto* pPrototype = new ODFunctionPrototype;
    pPrototype->m_flags = ODFunctionPrototype::flagVariadic;
    pPrototype->m_pfnNative = &JoinArguments;
    pPrototype->m_pUserData = &nJoined;
    Define(u"g", new ODFunctionObject(pPrototype, c.GetBuiltinClass(ODContext::classFunction)));
    struct CallCase {
        const char16_t* pwszText;
        const char* pszExpected;
        int nCalls;  // calls of g it makes
    };
    static constexpr CallCase kCases[] = {
        {u"g()", "0:", 1},
        {u"g(1)", "1:1", 1},
        {u"g(1,)", "1:1", 1},
        {u"g(1, 2, 3, 4, 5, 6, 7, 8)", "8:12345678", 1},
        {u"g(1, 2, 3, 4, 5, 6, 7, 8, 9)", "9:123456789", 1},
        {u"g(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12)", "12:123456789101112", 1},
        {u"g(n, n + 1, p = 7, p, \"s\" + n, (q = 2) * q, q)", "7:5677s542", 1},
        {u"g(1, 2, 3, 4, 5, 6, 7, 8, 9, g(1, 2, 3, 4, 5, 6, 7, 8, 9, 10))",
         "10:12345678910:12345678910", 2},
        {u"g(1 -> 2)", "error: 引数の書式が不正です", 0},
        {u"g(1, 2, 3, 4, 5, 6, 7, 8, 9 -> 10)", "error: 引数の書式が不正です", 0},
        {u"g(1, 2, 3, 4, 5, 6, 7, 8, 9 10)", "error: 数式の書式エラー：項間に演算子がありません",
         0},
        {u"g(1, zz, 3)", "error: 未定義シンボル 'zz'", 0},
        {u"g(1, 2, 3, 4, 5, 6, 7, 8, 9, zz)", "error: 未定義シンボル 'zz'", 0},
        {u"g(1, 2, 3, 4, 5, 6, 7, 8, g(zz))", "error: 未定義シンボル 'zz'", 0},
    };
    for (const CallCase& k : kCases) {
        nJoined = 0;
        EXPECT_EQ(Evaluate(k.pwszText), k.pszExpected) << ScriptTest::Utf8(k.pwszText);
        EXPECT_EQ(nJoined, k.nCalls) << ScriptTest::Utf8(k.pwszText);
    }
}

TEST_F(EvaluateTest, SkipExpressionStopsWhereEvaluateStops) {
    static constexpr const char16_t* kTexts[] = {
        u"1 + 2 * 3 , 4", u"a[1] = f(2) ? o.x : -n++ , 4",   u"! ~ - n , 4",
        u"(n) (1) , 4",   u"function (x) { return x; } , 4", u"this.x , 4",
    };
    for (const char16_t* pwszText : kTexts) {
        ODScript script;
        SSystem::SParserErrorInterface sink;
        script.ParseText(m_machine.GetParseContext(), pwszText, &sink);
        ODCodeStream stream(&script);
        m_pContext->SkipExpression(stream, 1);
        ODCode* pNext = stream.PeekToken(0);
        ASSERT_NE(pNext, nullptr) << ScriptTest::Utf8(pwszText);
        EXPECT_TRUE(pNext->IsOperator(operatorComma)) << ScriptTest::Utf8(pwszText);
    }
    EXPECT_EQ(m_nCalls, 0);
}

TEST_F(EvaluateTest, DeepNestingEndsWithAnException) {
#if defined(__SANITIZE_THREAD__)
    // The chains nest far past the frames ThreadSanitizer can record for one
    // stack before the stack margin is reached.
    GTEST_SKIP() << "too deep for ThreadSanitizer's stack records";
#endif
    // Operators in a row are one token unless spaced.
    static constexpr struct {
        const char16_t* pwszHead;
        const char16_t* pwszLink;
    } kChains[] = {
        {u"", u"- "}, {u"", u"! "}, {u"", u"p = "}, {u"false && ", u"- "}, {u"true ? 1 : ", u"~ "}};
    for (const auto& chain : kChains) {
        std::u16string text = chain.pwszHead;
        for (int n = 0; n < 100000; ++n) {
            text += chain.pwszLink;
        }
        text += u"1";
        EXPECT_EQ(Evaluate(text.c_str()), "error: 数式の入れ子が深すぎます")
            << ScriptTest::Utf8(chain.pwszHead) << ScriptTest::Utf8(chain.pwszLink);
    }
    // The context goes on working.
    EXPECT_EQ(Evaluate(u"1 + 2"), "3");
}

TEST_F(EvaluateTest, SkippedBranchesPassOverCasts) {
    // A branch not taken (of ? :, && or ||) is skipped; a cast in it takes
    // its operand with it, as when it is evaluated.
    static constexpr Case kCases[] = {
        {u"true ? 1 : (long) 2", "1"},
        {u"false ? 1 : (long) 2", "2"},
        {u"(true ? (long) 1 : (long) 2) ^ 3", "2"},
        {u"(false ? (int) 1.5 : (long) 2) * 2", "4"},
        {u"true ? 1 : (int) - 2", "1"},
        {u"false && (boolean) 1", "false"},
        {u"true || (int) 2.5 > 1", "true"},
        {u"true ? 5 : (long) 2 + 3", "5"},
        // A group followed by a group is a call or a cast either way.
        {u"true ? 1 : (long) (2)", "1"},
        // Casts in a row, and a cast of an operand with a prefix operator.
        {u"true ? 1 : (long) (char) 1e-5", "1"},
        {u"(true ? 1 : (long) (char) (short) 7) + 1", "2"},
        {u"true ? 1 : (long) ~ 5", "1"},
        {u"true ? 1 : (boolean) ! 5", "1"},
        {u"false ? 1 : (long) ~ 5", "-6"},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(Evaluate(c.pwszText), c.pszExpected) << ScriptTest::Utf8(c.pwszText);
    }
}

TEST_F(EvaluateTest, NestingStopsAtOneDepthInEveryBuild) {
    // A chain of n prefix operators nests n + 1 levels: the limit is a count,
    // so the last chain that runs and the first that stops are the same in
    // every build, whatever its frames take of the stack.
    auto chain = [](int nLinks) {
        std::u16string text;
        for (int n = 0; n < nLinks; ++n) {
            text += u"- ";
        }
        return text + u"1";
    };
    EXPECT_EQ(Evaluate(chain(Ondrel::kODMaxExpressionDepth - 1).c_str()), "-1");
    EXPECT_EQ(Evaluate(chain(Ondrel::kODMaxExpressionDepth).c_str()),
              "error: 数式の入れ子が深すぎます");
}

TEST_F(EvaluateTest, ParenthesesTooDeepForTheParserGiveTheNestingError) {
    // The parser keeps groups only so deep and drops what opens deeper; the
    // innermost kept group then raises the nesting error rather than an
    // expression cut short.
    for (const int nDepth : {Ondrel::kODMaxGroupDepth + 1, 100000}) {
        std::u16string text(size_t(nDepth), u'(');
        text += u"1";
        text += std::u16string(size_t(nDepth), u')');
        EXPECT_EQ(Evaluate(text.c_str()), "error: 括弧の入れ子が深すぎます") << nDepth;
    }
    std::u16string text(size_t(Ondrel::kODMaxGroupDepth - 1), u'(');
    text += u"1";
    text += std::u16string(size_t(Ondrel::kODMaxGroupDepth - 1), u')');
    EXPECT_EQ(Evaluate(text.c_str()), "1");
    // An empty group not at the limit is an expression cut short.
    EXPECT_EQ(Evaluate(u"(())"), "error: 数式の解釈中に文末に到達しました");
}

}  // namespace

namespace {

using namespace Ondrel;
using ScriptTest::Text;

class EvaluateClassTest : public EvaluateTest {
protected:
    EvaluateClassTest() {
        ODContext& c = *m_pContext;
        m_pPoint = new ODClass(c.GetBuiltinClass(ODContext::classClass), u"Point");
        m_machine.RegisterClass(m_pPoint);
        m_machine.InitializePendingClasses();
        c.ReleaseObject(
            m_pPoint->DefineMember(&c, u"origin", c.NewInteger(3, ODInteger::widthS64)));
    }

    ODClass* m_pPoint = nullptr;  // held by the machine
};

TEST_F(EvaluateClassTest, ClassesAsValues) {
    EXPECT_EQ(Evaluate(u"Point::origin + Point.origin"), "6");
    EXPECT_EQ(Evaluate(u"Point::nothing"), "error: nothing メンバが見つかりません");
    // "::" on a value that is no class searches the value's own members.
    EXPECT_EQ(Evaluate(u"o::x"), "2");
    // A class with an empty "[" group is the class of its arrays.
    EXPECT_EQ(Evaluate(u"Point[]"), Text(m_machine.GetArrayClass(m_pPoint, 1)));
    // A class called makes an instance.
    EXPECT_EQ(Evaluate(u"Point() instanceof Point"), "true");
    EXPECT_EQ(Evaluate(u"a instanceof 1"), "error: instanceof の右辺が型指定ではありません");
}

TEST_F(EvaluateClassTest, ProtectedMembersInsideTheirObject) {
    ODObject* pObject = m_pContext->LookupName(u"o");
    ASSERT_NE(pObject, nullptr);
    // The object as this-object (the scope entry takes the reference).
    m_pContext->PushScope(pObject, m_pContext->NewLocalScope(), 0, 0, nullptr);
    EXPECT_EQ(Evaluate(u"this.hidden + o.hidden"), "10");
    m_pContext->PopScope();
    EXPECT_EQ(Evaluate(u"o.hidden"), "error: hidden は保護されたメンバです");
}

}  // namespace
