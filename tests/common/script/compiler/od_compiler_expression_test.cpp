// The compiler's expressions, operand conversions, assignment and casts:
// the code of each construct as the exact bytes written after a set of
// locals, its messages, and compiled functions run on a Mirel2 VM
// environment against the interpreter.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "common/script/od_code_stream.h"
#include "common/script/compiler/od_compiler.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/compiler/od_module_maker.h"
#include "common/script/od_script.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_byte_buffer.h"
#include "common/vm/vcs_script_host_vm.h"
#include "compiler_test_support.h"
#include "common/script/scope_test_support.h"
#include "common/script/script_parse_support.h"
#include "common/script/script_test_support.h"

namespace {

using Ondrel::ODCodeStream;
using Ondrel::ODCompiler;

using ScriptTest::Bytes;
using ScriptTest::Code;
using ScriptTest::Hex;

// Compiles definitions, then one expression statement on the same
// compiler; the bytes of the statement are what is checked.
class ExpressionTest : public ScriptTest::CompilerMachineTest {
protected:
    void Compile(const char16_t* pwszText) {
        Ondrel::ODScript* pScript = Parse(pwszText);
        m_pCompiler->SetGroup(pScript);
        ODCodeStream stream(pScript);
        m_pCompiler->CompileStatements(stream);
    }
    // The code of the statement after the definitions; "" after an error
    // (the first message is kept in m_strMessage).
    std::string Statement(const char16_t* pwszDefinitions, const char16_t* pwszStatement) {
        NewCompiler();
        m_pCompiler->OpenScope();
        Compile(pwszDefinitions);
        const uint32_t nStart = m_pMaker->GetCodePosition();
        Compile(pwszStatement);
        m_strMessage = FirstMessage();
        return Hex(CodeFrom(nStart));
    }
    // The number of a native in this compilation's name pool.
    int32_t Native(const char16_t* pwszName) { return int32_t(m_pMaker->AddNativeName(pwszName)); }
    // The calls of a native in the code, with those of the form that also
    // releases its operands' counts (an operator's "_release" native).
    int Calls(const std::string& strCode, const char16_t* pwszNative) {
        std::u16string name(pwszNative);
        std::vector<std::u16string> names{name};
        for (const char16_t* pwszFused :
             {u"__nod_operator_add", u"__nod_operator_add_own", u"__nod_operator_add_target",
              u"__nod_operator_move", u"__nod_cast_object"}) {
            if (name == pwszFused) {
                names.push_back(name + u"_release");
            }
        }
        if (name == u"__nod_operator_move") {
            names.push_back(u"__nod_operator_move_discard");
        }
        if (name == u"__nod_operator_add_target") {
            // The forms whose result the local keeps without a cast.
            names.push_back(u"__nod_operator_add_target_keep");
            names.push_back(u"__nod_operator_add_target_keep_release");
        }
        int nCalls = 0;
        for (const std::u16string& n : names) {
            const std::string strCall = Code().call(Native(n.c_str())).hex();
            for (size_t i = strCode.find(strCall); i != std::string::npos;
                 i = strCode.find(strCall, i + 1)) {
                ++nCalls;
            }
        }
        return nCalls;
    }
    static uint64_t Address(const void* p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); }

    std::string m_strMessage;
};

// The locals are cached as they are defined: the first in r7, the next
// in r6. Each expression loads its operands into r16 and up.
TEST_F(ExpressionTest, EmittedCode) {
    struct Case {
        const char16_t* pwszLocals;
        const char16_t* pwszStatement;
        std::string strCode;
    } const cases[] = {
        // Two constants fold at compile time: no code.
        {u"int i;", u"1 + 2;", ""},
        // int + double: the int converted with 0x93, added with 0xB0.
        {u"int i; double d;", u"i + d;", "90 10 06 90 11 07 93 11 11 B0 11 10"},
        // byte + int: 0xA0.
        {u"byte b; int i;", u"b + i;", "90 10 06 90 11 07 A0 11 10"},
        // Comparisons: 0xC9 for doubles, 0xC1 and 0xC0 for integers, the
        // relations above the base.
        {u"double d; double e;", u"d == e;", "90 10 06 90 11 07 C9 11 10"},
        {u"int i; int j;", u"i == j;", "90 10 06 90 11 07 C1 11 10"},
        {u"int i; int j;", u"i != j;", "90 10 06 90 11 07 C0 11 10"},
        {u"int i; int j;", u"i < j;", "90 10 06 90 11 07 C2 11 10"},
        {u"int i; double d;", u"i >= d;", "90 10 06 90 11 07 93 11 11 CD 11 10"},
        // A shift by a constant below 64 is the VM's shift; by 64 or more
        // (of the count's low 8 bits) it gives 0 or, shifting right
        // arithmetically, the sign; a count only known when the code runs
        // is cut and tested there.
        {u"long n;", u"n << 3;", "98 10 F0 03 00 00 00 90 11 07 AA 11 10"},
        {u"long n;", u"n << 64;", "98 10 F0 40 00 00 00 90 11 07 90 11 F0"},
        {u"long n;", u"n >> 300;", "98 10 F0 2C 01 00 00 90 11 07 A9 11 10"},
        {u"long n;", u"n >> 100;", "98 10 F0 64 00 00 00 90 11 07 98 12 F0 3F 00 00 00 A9 11 12"},
        {u"long n; long k;", u"n >>> k;",
         "90 10 06 90 11 07 90 12 10 A5 12 F5 98 13 F0 3F 00 00 00 90 00 12 C4 00 13 A8 11 12 97 "
         "11 F0 00"},
        // A pointer plus the constant 0 moves nothing: no code.
        {u"Int32Pointer p;", u"p + 0;", ""},
        // A pointer kept in its cache register gets a register of its own
        // before a right side is compiled.
        {u"Int32Pointer p; Int32Pointer q;", u"p + 0 == q;", "90 10 07 90 11 06 C1 10 11"},
        // Logical and: the right side is jumped over when the left is false
        // (the cache settled on both sides, so that j, no longer cached, is
        // loaded straight into its temporary). Each path leaves the position
        // of the last token it read in r17 (98: 2 at the operator, 5 at j's
        // end), for an error that follows.
        {u"int i; int j;", u"i && j;",
         "90 10 07 C0 10 F0 8A 01 06 F0 FF FF FF 8A 01 07 F8 FF FF FF 98 11 F0 02 00 00 00 "
         "D2 10 14 00 00 00 88 01 12 F0 FF FF FF C0 12 F0 90 10 12 98 11 F0 05 00 00 00"},
        // An int branch and a real branch: 0x93 where the int arrives; each
        // branch leaves its position in r17.
        {u"int i;", u"i ? 1 : 2.5;",
         "90 10 07 C0 10 F0 8A 01 07 F8 FF FF FF D2 10 12 00 00 00 90 13 F1 90 10 13 98 11 F0 05 "
         "00 00 00 D0 19 00 00 00 9B 13 00 00 00 00 00 00 04 40 90 10 13 98 11 F0 0B 00 00 00 D0 "
         "03 00 00 00 93 10 10"},
        // Unary operators on numbers.
        // An integer's negation and complement keep its width (the negated
        // least int is itself; a complemented char stays a char).
        {u"int i;", u"-i;", "90 10 07 9C 10 AB 10 10"},
        {u"long n;", u"-n;", "90 10 07 9C 10"},
        {u"char c;", u"~c;", "90 10 07 9D 10 A5 10 F4"},
        {u"double d;", u"-d;", "90 10 07 9E 10"},
        // ~ of a real: its low 32 bits (sign-extended) complemented.
        {u"double d;", u"~d;", "90 10 07 92 10 10 AB 10 10 9D 10"},
        {u"int i;", u"!i;", "90 10 07 C1 10 F0"},
        {u"double d;", u"!d;", "90 10 07 C9 10 F0"},
        {u"int i;", u"++i;", "90 10 07 A0 10 F1 AB 10 10 90 07 10"},
        {u"long n;", u"--n;", "90 10 07 A1 10 F1 90 07 10"},
        // Postfix: the old value is kept in a copy.
        {u"long n;", u"n++;", "90 10 07 90 11 07 A0 11 F1 90 07 11"},
        // Compound assignment to a number.
        {u"long n; long m;", u"n += m;", "90 10 06 90 11 07 A0 11 10 90 07 11"},
        {u"double d; int i;", u"d *= i;", "90 10 06 93 10 10 90 11 07 B2 11 10 90 07 11"},
        // Casts of a double local: to int 0x92 then 0xAB; to byte 0x92
        // then 0xAD; to char 0x92 then 0xA5 r 0xF4; to long 0x92 alone.
        {u"double d;", u"(int)d;", "90 10 07 92 10 10 AB 10 10"},
        {u"double d;", u"(byte)d;", "90 10 07 92 10 10 AD 10 10"},
        {u"double d;", u"(char)d;", "90 10 07 92 10 10 A5 10 F4"},
        {u"double d;", u"(long)d;", "90 10 07 92 10 10"},
        {u"int i;", u"(short)i;", "90 10 07 AC 10 10"},
        {u"byte b;", u"(short)b;", "90 10 07"},
        // A real cast of a real local is its value.
        {u"double d;", u"(double)d;", "90 10 07"},
        // To boolean: 0xC0 r 0xF0 for an int, 0xC8 r 0xF0 for a double.
        {u"int i;", u"(boolean)i;", "90 10 07 C0 10 F0"},
        {u"double d;", u"(boolean)d;", "90 10 07 C8 10 F0"},
        // A constant cast folds.
        {u"int i;", u"(int)2.0;", ""},
        // Initialisers convert: 0x92 into an int (and the value is kept as
        // the int's width holds it); an integer no 32-bit Number holds
        // into a double with 0x93.
        {u"int i;", u"double d = 4294967296;", "9B 10 00 00 00 00 01 00 00 00 93 00 10 90 06 00"},
        {u"double d;", u"int i = d;", "90 10 07 92 00 10 AB 00 00 90 06 00"},
        {u"long n;", u"int i = n;", "90 10 07 AB 00 10 90 06 00"},
        {u"short s;", u"int i = s;", "90 10 07 90 06 10"},
        // Null into a pointer local: the old reference released, 0 stored.
        {u"Int32Pointer p;", u"p = null;",
         "88 00 00 F8 FF FF FF 90 10 00 C1 10 F0 D3 10 21 00 00 00 8A 00 07 E0 FF FF FF 8A 00 F0 "
         "F8 FF FF FF DC 00 D6 00 00 00 00 9A 08 00 00 00 88 00 07 E0 FF FF FF 90 07 F0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Statement(c.pwszLocals, c.pwszStatement), c.strCode)
            << ScriptTest::Utf8(c.pwszStatement);
        EXPECT_EQ(m_strMessage, "") << ScriptTest::Utf8(c.pwszStatement);
        EXPECT_FALSE(m_pCompiler->IsRefused()) << ScriptTest::Utf8(c.pwszStatement);
    }
    // A compound subtraction of a register count: 0x96 n n 2, then (after
    // the test that the pointer stays in its window) 0xA1.
    const std::string strCode = Statement(u"Int32Pointer p; int i;", u"p -= i;");
    EXPECT_EQ(strCode.substr(0, 29), "90 10 06 96 10 10 02 90 11 07");
    EXPECT_EQ(strCode.substr(strCode.size() - 17), "A1 11 10 90 07 11");
    EXPECT_EQ(m_strMessage, "");
}

// The class and kind an expression leaves, and its pending displacement.
TEST_F(ExpressionTest, ResultTypes) {
    struct Case {
        const char16_t* pwszLocals;
        const char16_t* pwszExpression;
        int32_t nBuiltin;  // the context's built-in class of the result
        int32_t nKind;
    } const cases[] = {
        {u"int i; double d;", u"i + d", 20, 8},  // double
        // An integer operation's result is 64-bit wide whatever its
        // operands' widths.
        {u"byte b; int i;", u"b + i", 18, 6},  // long
        {u"byte b; short s;", u"b * s", 18, 6},
        {u"int i; int j;", u"i * j", 18, 6},
        {u"int i; int j;", u"i << j", 18, 6},
        {u"char c; char e;", u"c - e", 18, 6},
        {u"int i; int j;", u"i & j", 18, 6},
        {u"int i; int j;", u"i % j", 18, 6},
        {u"short s; short t;", u"s >> t", 18, 6},
        // Negation keeps a variable's width, not an operation's.
        {u"char c;", u"-c", 16, 3},
        {u"char c; char e;", u"-(c | e)", 18, 6},
        {u"byte b; short s;", u"b | s", 18, 6},
        {u"int i; double d;", u"i % d", 18, 6},  // long
        {u"int i; int j;", u"i < j", 13, 0},     // boolean
        {u"double d;", u"(char)d", 16, 3},
        // The conditional's agreement: a real branch makes the result
        // real; integers widen, an unsigned kind to the signed one above.
        {u"int i;", u"i ? 1 : 2.5", -1, 8},
        {u"byte b; int i;", u"i ? b : 2", -1, 6},
        {u"byte b; char c;", u"b ? b : c", -1, 4},
    };
    for (const Case& c : cases) {
        NewCompiler();
        m_pCompiler->OpenScope();
        Compile(c.pwszLocals);
        ODCompiler::Operand operand(m_pCompiler.get());
        ODCodeStream stream(Parse(c.pwszExpression));
        ASSERT_TRUE(m_pCompiler->CompileExpression(operand, stream, 0))
            << ScriptTest::Utf8(c.pwszExpression);
        if (c.nBuiltin >= 0) {
            EXPECT_EQ(operand.m_pClass, m_pContext->GetBuiltinClass(c.nBuiltin))
                << ScriptTest::Utf8(c.pwszExpression);
        }
        EXPECT_EQ(operand.m_nKind, c.nKind) << ScriptTest::Utf8(c.pwszExpression);
        m_pCompiler->ReleaseOperand(operand);
    }
    // An Int32Pointer minus 2: a displacement of -8 bytes (after the test
    // that the pointer stays in its window).
    NewCompiler();
    m_pCompiler->OpenScope();
    Compile(u"Int32Pointer p;");
    ODCompiler::Operand operand(m_pCompiler.get());
    ODCodeStream stream(Parse(u"p - 2"));
    ASSERT_TRUE(m_pCompiler->CompileExpression(operand, stream, 0));
    EXPECT_EQ(operand.m_nDisplacement, -8);
    EXPECT_TRUE(operand.IsPointer());
    m_pCompiler->ReleaseOperand(operand);
}

// How many times the statement's code calls a native.
TEST_F(ExpressionTest, ObjectsGoThroughTheNatives) {
    struct Case {
        const char16_t* pwszLocals;
        const char16_t* pwszStatement;
        const char16_t* pwszNative;
        int nCalls;
    } const cases[] = {
        // Assigning one object local to another: the old value released,
        // the new one stored and counted.
        {u"Object o; Object q;", u"o = q;", u"__nod_release_ref", 1},
        {u"Object o; Object q;", u"o = q;", u"__nod_add_ref", 1},
        // One String per use of a string constant.
        {u"Object o;", u"o = \"a\"; o = \"a\";", u"__nod_new_String", 2},
        // The old value of a postfix step on an object is a clone.
        {u"Object o;", u"o++;", u"__nod_clone_object", 1},
        {u"Object o;", u"o++;", u"__nod_operator_increment", 1},
        {u"Object o; Object q;", u"o + q;", u"__nod_operator_add", 1},
        {u"Object o; Object q;", u"o >= q;", u"__nod_operator_grater_equal", 1},
        {u"Object o; Object q;", u"o -= q;", u"__nod_operator_sub", 1},
        {u"Object o;", u"-o;", u"__nod_operator_negate", 1},
        {u"Object o;", u"!o;", u"__nod_operator_logical_not", 1},
        {u"Object o;", u"o && o;", u"__nod_operator_boolean", 2},
        {u"int i; Object o;", u"o = i + 1;", u"__nod_new_integer", 1},
        {u"double d; Object o;", u"o = d + 1;", u"__nod_new_real_number", 1},
        {u"Object o;", u"o instanceof Object;", u"__nod_operator_instance_of", 1},
        {u"Object o;", u"(int)o;", u"__nod_cast_object", 1},
        // A pointer moved by a count is tested against its window; a move
        // by 0 is no move.
        {u"Int32Pointer p; Int32Pointer q;", u"q = p - 2;", u"__nod_pointer_move", 1},
        {u"Int32Pointer p; Int32Pointer q;", u"q = p + 0;", u"__nod_pointer_move", 0},
        {u"Int32Pointer p; int n;", u"p += n;", u"__nod_pointer_move", 1},
        {u"Int32Pointer p; Int32Pointer q; int n;", u"q = p + n - 1;", u"__nod_pointer_move", 2},
        // A + whose left side is the previous operator's result of the same
        // expression appends in place; a local, a group, an assignment, a
        // member, an element or a call on the left does not.
        {u"String s; int i;", u"s = s + \"ab\" + i % 10;", u"__nod_operator_add_own", 1},
        {u"String s; int i;", u"s = s + \"ab\" + i % 10;", u"__nod_operator_add", 1},
        {u"Object o; Object q;", u"o + q + o + q;", u"__nod_operator_add_own", 2},
        {u"Object o; Object q;", u"o - q + o;", u"__nod_operator_add_own", 1},
        {u"Object o; Object q;", u"o + q;", u"__nod_operator_add_own", 0},
        {u"Object o; Object q;", u"(o + q) + o;", u"__nod_operator_add_own", 0},
        {u"Object o; Object q;", u"(o = q) + o + q;", u"__nod_operator_add_own", 1},
        {u"Object o; Object q;", u"o = o + q;", u"__nod_operator_add_own", 0},
        {u"Object o; Object q;", u"o += q + o;", u"__nod_operator_add_own", 0},
        {u"String o; String q;", u"o + q.length() + o;", u"__nod_operator_add_own", 1},
        {u"Object o; Object q;", u"(o + q)[0] + o;", u"__nod_operator_add_own", 0},
        {u"Object o; Object q;", u"o * q + o;", u"__nod_operator_add_own", 1},
        {u"Object o; Object q;", u"o + q - o;", u"__nod_operator_add_own", 0},
        // s = s + t on a String local appends to the local's own String; a
        // + that is not the last step, another left side or target, or a
        // local of another class does not.
        {u"String s; String t;", u"s = s + t;", u"__nod_operator_add_target", 1},
        {u"String s;", u"s = s + \"ab\";", u"__nod_operator_add_target", 1},
        {u"String s; int i;", u"s = s + i;", u"__nod_operator_add_target", 1},
        {u"String s; int i;", u"s = s + \"ab\" + i % 10;", u"__nod_operator_add_target", 0},
        {u"String s; String t;", u"s = t + s;", u"__nod_operator_add_target", 0},
        {u"String s; String t;", u"t = s + t;", u"__nod_operator_add_target", 0},
        {u"String s; String t;", u"s = (s + t);", u"__nod_operator_add_target", 0},
        {u"String s; String t;", u"s = s + t + t;", u"__nod_operator_add_target", 0},
        {u"String s; String t;", u"t = (s = s + t) + t;", u"__nod_operator_add_target", 1},
        {u"Object o; Object q;", u"o = o + q;", u"__nod_operator_add_target", 0},
        {u"var v; String t;", u"v = v + t;", u"__nod_operator_add_target", 0},
        // The forms whose result the local keeps as it is when it was
        // appended to in place; a right side that holds a count of its own
        // (a literal's String, an element, a number made an object) is
        // released by the same native.
        {u"String s; String t;", u"s = s + t;", u"__nod_operator_add_target_keep", 1},
        {u"String s; String t;", u"s = s + t;", u"__nod_operator_add_target_keep_release", 0},
        {u"String s;", u"s = s + \"ab\";", u"__nod_operator_add_target_keep_release", 1},
        {u"String s; String[] w;", u"s = s + w[0];", u"__nod_operator_add_target_keep_release", 1},
        {u"String s; int i;", u"s = s + i;", u"__nod_operator_add_target_keep_release", 1},
        {u"String s; int i;", u"s = s + i;", u"__nod_operator_add_target_release", 0},
        // Counts released right after an operator or a cast go with its
        // native: the elements read for a +, the element assigned and the
        // sum moved into it, the element cast for a String local.
        {u"String[] w; String t;", u"t = w[0] + w[1];", u"__nod_operator_add_release", 1},
        {u"String[] w;", u"w[2] = w[0] + w[1];", u"__nod_operator_add_release", 1},
        // An assignment statement's value is released by its native too;
        // an assignment whose value is read keeps it.
        {u"String[] w;", u"w[2] = w[0] + w[1];", u"__nod_operator_move_discard", 1},
        {u"String[] w; Object o;", u"o = w[2] = w[0];", u"__nod_operator_move_discard", 0},
        {u"String[] w; Object o;", u"o = w[2] = w[0];", u"__nod_operator_move_release", 1},
        {u"String[] w; Object o;", u"w[2] = w[0] + w[1], o = w[1];", u"__nod_operator_move_discard",
         0},
        {u"String[] w;", u"(String)w[0];", u"__nod_cast_object_release", 1},
        // A String local assigned a cast value: the local's old value is
        // released by the cast's native too; an element of a String[]
        // alone is read by that native as well.
        {u"String[] w; String t;", u"t = (w[0]);", u"__nod_cast_object_assign", 1},
        {u"String[] w; String t;", u"t = w[0];", u"__nod_cast_element_assign", 1},
        {u"String[] w; String t;", u"t = w[0];", u"__nod_cast_object_assign", 0},
        {u"String[] w; String t;", u"t = w[0];", u"__nod_get_element_at", 0},
        {u"String s; String t;", u"s = s + t;", u"__nod_cast_object_assign", 1},
        {u"Object o; Object q;", u"o = q;", u"__nod_cast_object_assign", 0},
        // Operands read from locals hold no count: the plain natives.
        {u"String s; String t;", u"s + t;", u"__nod_operator_add_release", 0},
        {u"Object o; Object q;", u"o = q;", u"__nod_cast_object_release", 0},
        // A local assigned an operator's or a cast's result takes its
        // count (no add_ref, no release of the value after; a String
        // local's value is cast for s, which counts it); a local's value
        // given to an Object local is counted again.
        {u"String s; String t;", u"s = s + t;", u"__nod_add_ref", 0},
        {u"Object o; Object q;", u"o = o + q;", u"__nod_add_ref", 0},
        {u"Object o; Object q;", u"o = q;", u"__nod_add_ref", 1},
        {u"String s; String t;", u"s = t;", u"__nod_add_ref", 0},
    };
    for (const Case& c : cases) {
        const std::string strCode = Statement(c.pwszLocals, c.pwszStatement);
        EXPECT_EQ(m_strMessage, "") << ScriptTest::Utf8(c.pwszStatement);
        EXPECT_FALSE(m_pCompiler->IsRefused()) << ScriptTest::Utf8(c.pwszStatement);
        EXPECT_EQ(Calls(strCode, c.pwszNative), c.nCalls)
            << ScriptTest::Utf8(c.pwszStatement) << " " << ScriptTest::Utf8(c.pwszNative);
    }
}

// A statement storing the sum of two elements into an element, its arrays
// locals and its indexes integer computations that cannot fail, tries
// element_sum_store first; the ordinary calls follow it for when it did not
// store. Anything else (a read value, an index that may fail, call or
// change something, another operator or operand) has no try.
TEST_F(ExpressionTest, ElementSumStoreIsTriedFirst) {
    struct Case {
        const char16_t* pwszLocals;
        const char16_t* pwszStatement;
        const char16_t* pwszNative;
        int nCalls;
    };
    static const Case cases[] = {
        {u"String[] w; int i;", u"w[3] = w[i % 3] + w[(i + 1) % 3];", u"__nod_element_sum_store",
         1},
        {u"String[] w; int i;", u"w[3] = w[i % 3] + w[(i + 1) % 3];", u"__nod_get_element_at", 3},
        {u"String[] w; int i;", u"w[3] = w[i % 3] + w[(i + 1) % 3];",
         u"__nod_operator_move_discard", 1},
        {u"String[] w; String[] v; long k; byte b;", u"v[k >> 1] = w[(k * b) / 2] + v[b & 3];",
         u"__nod_element_sum_store", 1},
        {u"Object[] o; Object[] v;", u"o[0] = v[1] + o[2];", u"__nod_element_sum_store", 1},
        {u"String[] w; Object o;", u"o = w[2] = w[0] + w[1];", u"__nod_element_sum_store", 0},
        {u"String[] w;", u"w[2] = w[0] + w[1], w[1] = w[0];", u"__nod_element_sum_store", 0},
        {u"String[] w;", u"w[2] = w[0] + w[1] + w[1];", u"__nod_element_sum_store", 0},
        {u"String[] w;", u"w[2] = w[0] - w[1];", u"__nod_element_sum_store", 0},
        {u"String[] w; String s;", u"w[2] = s + w[1];", u"__nod_element_sum_store", 0},
        {u"String[] w; int i;", u"w[3] = w[i % i] + w[0];", u"__nod_element_sum_store", 0},
        {u"String[] w; int i;", u"w[3] = w[i / 0] + w[0];", u"__nod_element_sum_store", 0},
        {u"String[] w; int i;", u"w[i++] = w[0] + w[1];", u"__nod_element_sum_store", 0},
        {u"String[] w; int[] k;", u"w[k[0]] = w[0] + w[1];", u"__nod_element_sum_store", 0},
        {u"String[] w; char c;", u"w[c] = w[0] + w[1];", u"__nod_element_sum_store", 0},
        {u"String[] w; double d;", u"w[1] = w[d] + w[1];", u"__nod_element_sum_store", 0},
        {u"String[] w; var i;", u"w[1] = w[0] + w[i];", u"__nod_element_sum_store", 0},
        {u"String[] w; int i;", u"w[1] = w[0] + w[-i];", u"__nod_element_sum_store", 0},
        {u"var w;", u"w[1] = w[0] + w[1];", u"__nod_element_sum_store", 0},
    };
    for (const Case& c : cases) {
        const std::string strCode = Statement(c.pwszLocals, c.pwszStatement);
        EXPECT_EQ(m_strMessage, "") << ScriptTest::Utf8(c.pwszStatement);
        EXPECT_FALSE(m_pCompiler->IsRefused()) << ScriptTest::Utf8(c.pwszStatement);
        EXPECT_EQ(Calls(strCode, c.pwszNative), c.nCalls)
            << ScriptTest::Utf8(c.pwszStatement) << " " << ScriptTest::Utf8(c.pwszNative);
    }
}

// An integer literal on the right of +, - or an ordering of an object goes
// to the operator's literal native with its value (no Integer made and
// released around the call); other operators, real literals and a + after a
// + of the same expression keep the general natives. A condition's own
// object is tested and released in one native.
TEST_F(ExpressionTest, IntegerLiteralsGoWithTheirOperator) {
    struct Case {
        const char16_t* pwszLocals;
        const char16_t* pwszStatement;
        const char16_t* pwszNative;
        int nCalls;
    } const cases[] = {
        {u"Object o;", u"o - 1;", u"__nod_operator_sub_integer", 1},
        {u"Object o;", u"o - 1;", u"__nod_operator_sub", 0},
        {u"Object o;", u"o - 1;", u"__nod_new_integer", 0},
        {u"Object o;", u"o + 5000000000;", u"__nod_operator_add_integer", 1},
        {u"Object o;", u"o < 2;", u"__nod_operator_less_than_integer", 1},
        {u"Object o;", u"o <= 2;", u"__nod_operator_less_equal_integer", 1},
        {u"Object o;", u"o > 2;", u"__nod_operator_grater_than_integer", 1},
        {u"Object o;", u"o >= 2;", u"__nod_operator_grater_equal_integer", 1},
        {u"Object o;", u"o * 2;", u"__nod_operator_mul", 1},
        {u"Object o;", u"o * 2;", u"__nod_new_integer", 1},
        {u"Object o;", u"o == 2;", u"__nod_new_integer", 1},
        {u"Object o;", u"o - 1.5;", u"__nod_operator_sub", 1},
        {u"Object o; Object q;", u"o - q;", u"__nod_operator_sub", 1},
        {u"Object o;", u"o + 1 + 2;", u"__nod_operator_add_integer", 1},
        {u"Object o;", u"o + 1 + 2;", u"__nod_operator_add_own", 1},
        {u"Object o;", u"o - 1 - 2;", u"__nod_operator_sub_integer", 2},
        {u"Object o;", u"if (o < 2) o = null;", u"__nod_operator_boolean_release", 1},
        {u"Object o;", u"if (o < 2) o = null;", u"__nod_operator_boolean", 0},
        {u"Object o;", u"if (o) o = null;", u"__nod_operator_boolean", 1},
        {u"Object o;", u"if (o) o = null;", u"__nod_operator_boolean_release", 0},
        // == and != of a value that is no local: one native gives the truth.
        {u"Object o;", u"if (o.toString() != null) o = null;", u"__nod_operator_not_equal_truth",
         1},
        {u"Object o;", u"if (o.toString() != null) o = null;", u"__nod_operator_not_equal", 0},
        {u"Object o;", u"if (o.toString() != null) o = null;", u"__nod_operator_boolean_release",
         0},
        {u"Object o;", u"o = (o.toString() == o);", u"__nod_operator_equal_truth", 1},
    };
    for (const Case& c : cases) {
        const std::string strCode = Statement(c.pwszLocals, c.pwszStatement);
        EXPECT_EQ(m_strMessage, "") << ScriptTest::Utf8(c.pwszStatement);
        EXPECT_FALSE(m_pCompiler->IsRefused()) << ScriptTest::Utf8(c.pwszStatement);
        EXPECT_EQ(Calls(strCode, c.pwszNative), c.nCalls)
            << ScriptTest::Utf8(c.pwszStatement) << " " << ScriptTest::Utf8(c.pwszNative);
    }
}

// A typed local given to an Object or var local as it is (its bare read)
// asks for the local to be boxed: the compilation is refused with its
// definition named. Compiled again with it boxed, the local's own object is
// stored, not a new Integer. A cast or an operator gives a new value and
// leaves the local in registers.
TEST_F(ExpressionTest, TypedLocalGivenToAnObjectLocalIsBoxed) {
    const char16_t* const pwszLocals = u"int i; Object o; var v;";
    for (const char16_t* pwszStatement : {u"o = i;", u"v = (i);", u"v = o ? i : i;"}) {
        Statement(pwszLocals, pwszStatement);
        EXPECT_TRUE(m_pCompiler->IsRefused()) << ScriptTest::Utf8(pwszStatement);
        const std::vector<int32_t> requests = m_pCompiler->GetBoxRequests();
        ASSERT_EQ(requests.size(), 1u) << ScriptTest::Utf8(pwszStatement);

        NewCompiler();
        m_pCompiler->SetBoxedDeclarations(requests);
        m_pCompiler->OpenScope();
        Compile(pwszLocals);
        const uint32_t nStart = m_pMaker->GetCodePosition();
        Compile(pwszStatement);
        EXPECT_EQ(FirstMessage(), "") << ScriptTest::Utf8(pwszStatement);
        EXPECT_FALSE(m_pCompiler->IsRefused()) << ScriptTest::Utf8(pwszStatement);
        const std::string strCode = Hex(CodeFrom(nStart));
        EXPECT_EQ(strCode.find(Code().call(Native(u"__nod_new_integer")).hex()), std::string::npos)
            << ScriptTest::Utf8(pwszStatement);
    }
    for (const char16_t* pwszStatement : {u"o = i + 1;", u"v = (int) i;", u"v = -i;", u"i = 3;"}) {
        Statement(pwszLocals, pwszStatement);
        EXPECT_FALSE(m_pCompiler->IsRefused()) << ScriptTest::Utf8(pwszStatement);
        EXPECT_TRUE(m_pCompiler->GetBoxRequests().empty()) << ScriptTest::Utf8(pwszStatement);
    }
}

TEST_F(ExpressionTest, Messages) {
    struct Case {
        const char16_t* pwszLocals;
        const char16_t* pwszStatement;
        const char* pszMessage;
    } const cases[] = {
        {u"int i;", u"i +", "数式の解釈中に文末に到達しました"},
        {u"int i;", u"* i;", "* 演算子には左辺が必要です"},
        {u"int i;", u"i + for;", "数式中に不正な予約語が含まれています"},
        {u"int i; int j;", u"i j;", "数式の書式エラー：項間に演算子がありません"},
        {u"int i;", u"i {};", "数式の書式エラー：{} 括弧が不正です"},
        {u"const int c = 1;", u"c = 2;", "const オブジェクトへの代入です"},
        {u"const int c = 1;", u"c++;", "const オブジェクトへのインクリメントです"},
        {u"int i;", u"(i + 1)++;", "左辺式ではないオブジェクトのインクリメントです"},
        {u"int i;", u"(i + 1) = 2;", "左辺式ではない数値の代入です"},
        {u"Int32Pointer p;", u"p + 1.5;", "整数ではないポインタ加算です"},
        {u"Int32Pointer p;", u"p * 2;", "不正なポインタへの演算です"},
        {u"Int32Pointer p;", u"-p;", "ポインタエラー：- は定義されない単項演算子です"},
        {u"Int32Pointer p;", u"(p + 1) += 2;", "左辺式ではないポインタへの代入です"},
        {u"int i;", u"i ? 1 ;", "数式の書式エラー：? に対応する : が見つかりません"},
        {u"int i;", u"i ? \"s\" : 1;", "? : 演算子で各項の評価型が一致しません"},
        {u"int i; Object o;", u"i + o * \"s\" - \"t\" ;", ""},
        {u"Int32Pointer p; Float64Pointer q;", u"p = q;",
         "Float64Pointer を Int32Pointer へ変換できません"},
        {u"int i; Int32Pointer p;", u"p = i;", "ポインタへの不正な代入です"},
        {u"int i;", u"(Int32Pointer)1.5;", "Number から Int32Pointer へキャストできません"},
    };
    for (const Case& c : cases) {
        Statement(c.pwszLocals, c.pwszStatement);
        EXPECT_EQ(m_strMessage, c.pszMessage) << ScriptTest::Utf8(c.pwszStatement);
    }
    // A value that makes a double local's Number integral (an integer, a
    // step, an integer operation's result, a value only the running code
    // knows) names the local for boxing and refuses this compilation.
    struct Boxing {
        const char16_t* pwszLocals;
        const char16_t* pwszStatement;
    } const boxing[] = {
        {u"int i;", u"double d = 1;"},    {u"int i;", u"double d = i;"},
        {u"double d;", u"d++;"},          {u"double d;", u"--d;"},
        {u"double d;", u"d %= 3;"},       {u"double d; int i;", u"d = i > 2;"},
        {u"double d; var v;", u"d = v;"}, {u"double d;", u"d = (double) 1;"},
    };
    for (const Boxing& c : boxing) {
        Statement(c.pwszLocals, c.pwszStatement);
        EXPECT_EQ(m_strMessage, "") << ScriptTest::Utf8(c.pwszStatement);
        EXPECT_TRUE(m_pCompiler->IsRefused()) << ScriptTest::Utf8(c.pwszStatement);
        EXPECT_EQ(m_pCompiler->GetBoxRequests().size(), 1u) << ScriptTest::Utf8(c.pwszStatement);
    }
    // A real value, or an integer no 32-bit Number holds, leaves it real.
    for (const char16_t* pwszStatement :
         {u"double d = 1.0;", u"double d = 4294967296;", u"double d; d = d * 2;"}) {
        Statement(u"int i;", pwszStatement);
        EXPECT_FALSE(m_pCompiler->IsRefused()) << ScriptTest::Utf8(pwszStatement);
        EXPECT_TRUE(m_pCompiler->GetBoxRequests().empty()) << ScriptTest::Utf8(pwszStatement);
    }
    // instanceof of something that is no class refuses the function too.
    Statement(u"Object o; int i;", u"o instanceof i;");
    EXPECT_EQ(m_strMessage, "instanceof の右辺が型指定ではありません");
    EXPECT_TRUE(m_pCompiler->IsRefused());
}

// A structure nested at offset 16 of another: its pointer is the outer
// one plus 16, added only when the pointer is not null.
TEST_F(ExpressionTest, NestedStructurePointers) {
    ASSERT_EQ(
        Run(u"struct A { double x; double y; } struct C { long c; } struct D extends A, C { }"),
        "");
    const std::string strAssign = Statement(u"D p; C q;", u"q = p;");
    EXPECT_EQ(m_strMessage, "");
    EXPECT_NE(strAssign.find("90 11 10 98 12 10 10 00 00 00 C0 11 F0 97 10 12 11 90 06 10"),
              std::string::npos)
        << strAssign;
    // A cast: the same shape, through r0.
    auto* pC = static_cast<Ondrel::ODClass*>(Defined(u"C"));
    ASSERT_NE(pC, nullptr);
    NewCompiler();
    m_pCompiler->OpenScope();
    Compile(u"D p;");
    const uint32_t nStart = m_pMaker->GetCodePosition();
    ODCompiler::Operand operand(m_pCompiler.get());
    ODCodeStream stream(Parse(u"p"));
    ASSERT_TRUE(m_pCompiler->CompileExpression(operand, stream, 0));
    ASSERT_TRUE(m_pCompiler->CompileCast(operand, pC, true));
    EXPECT_EQ(operand.m_pClass, pC);
    auto& file = m_pMaker->GetCodeFile();
    EXPECT_EQ(Hex(Bytes(file.GetBuffer() + nStart, file.GetBuffer() + file.GetLength())),
              "90 10 07 90 00 10 98 10 10 10 00 00 00 C0 00 F0 A5 10 00");
    m_pCompiler->ReleaseOperand(operand);
    // The other way only by an explicit cast.
    Statement(u"D p; C q;", u"p = q;");
    EXPECT_EQ(m_strMessage, "C を D へ変換できません");
}

// Deep nesting is left to the interpreter instead of using up the stack;
// constant folding obeys the interpreter's size limits.
TEST_F(ExpressionTest, NestingAndFoldingLimits) {
    for (int nDepth : {150, 400, 20000}) {
        std::u16string text;
        for (int i = 0; i < nDepth; ++i) {
            text += u"- ";
        }
        text += u"i;";
        Statement(u"int i;", text.c_str());
        EXPECT_EQ(m_pCompiler->IsRefused(), nDepth > 200) << nDepth;
        EXPECT_EQ(m_strMessage, "") << nDepth;
    }
    EXPECT_EQ(Statement(u"int i;", u"\"ab\" * 2147483647;"), "");
    EXPECT_NE(m_strMessage, "");
}

// Functions compiled to VM code and run on a Mirel2 VM environment give
// the interpreter's result, error and error line.
class ExpressionRunTest : public ScriptTest::CompiledMachineTest {
protected:
    // f's result text, and the error with its line; whether f was compiled.
    std::string RunOnce(const char16_t* pwszScript, bool bCompile, bool* pbCompiled) {
        Restart();
        if (bCompile) {
            CompileFunctions(true);
        }
        std::string strError = Run(pwszScript);
        if (!strError.empty()) {
            return "definition: " + strError;
        }
        *pbCompiled = IsCompiled(Prototype(u"f"));
        std::string strOutcome;
        for (int i = 0; i < 2; ++i) {
            strError = Run(i == 0 ? u"var r = f();" : u"r = f();");
            if (!strError.empty()) {
                const int32_t nLine = ErrorLine();
                m_pContext->ClearException();
                strOutcome = " | " + strError + " @ " + std::to_string(nLine);
                break;
            }
        }
        m_pVM->SetCompileFunctions(false);
        return ScriptTest::Text(Defined(u"r")) + strOutcome;
    }
};

TEST_P(ExpressionRunTest, CompiledAgreesWithTheInterpreter) {
    const char16_t* const scripts[] = {
        u"function f() { int a = 7; int b = 3; return a * b - a / b + a % b; }",
        u"function f() { long a = 1; a <<= 40; return (a >> 38) | 1; }",
        u"function f() { int a = -8; return (a >>> 60) + (a >> 1) + (a ^ 5) + (a & 12) + ~a; }",
        u"function f() { double x = 1.5; double y = 2; return x * y + x / 4 - 1; }",
        u"function f() { int i = 3; double d = 0.25; return i + d; }",
        u"function f() { int i = 5; int j = 9; return i < j && j <= 9 || i > 100; }",
        u"function f() { int i = 0; return i != 0 && 10 / i > 1; }",
        u"function f() { double d = 2.5; return d >= 2.5 ? 1 : 2; }",
        u"function f() { int i = 4; i += 3; i *= 2; i -= 1; i /= 2; i %= 4; return i; }",
        u"function f() { double d = 3; d += 1; d *= 2.5; d /= 4; return d; }",
        u"function f() { int i = 4; int j = i++ + ++i; return j * 10 + i--; }",
        u"function f() { byte b = 127; b++; return b; }",
        u"function f() { int n = 3000000000; return n; }",
        u"function f() { double d = 2.7; return (int)d + (byte)300 + (char)-1; }",
        u"function f() { int i = 2; return (boolean)i; }",
        u"function f() { int i = 3; double d = i; return d / 2; }",
        u"function f() { int i = 0; return !i; }",
        u"function f() { int i = 7; int z = 0; return i / z; }",
        u"function f() { int i = 7; int z = 0;\n i %= z; return i; }",
        u"function f() { String s = \"ab\"; return s + \"cd\" + 1; }",
        u"function f() { var s = \"ab\"; s += \"x\"; return s; }",
        u"function f() { var a = 5; var b = 2; return a * b + a / b; }",
        u"function f() { var a = 5; return 1 + a; }",
        u"function f() { var a = 5; a++; ++a; return a; }",
        u"function f() { var a = \"s\"; return -a; }",
        u"function f() { var o = null; return o == null; }",
        u"function f() { int i = 1; return (i, 2); }",
        u"function f() { var s = \"x\"; return s instanceof String; }",
        u"function f() { long s = 1; var v = 4; s += v; s <<= v; return s; }",
        u"function f() { double d = 1; var v = 4; d /= v; return d; }",
        u"function f() { long s = 1; var v = \"x\"; s += v; return s; }",
        u"function f() { var a = 5; return (int)a + (double)a; }",
        u"function f() { var a = 2.5; int i = a; return i; }",
        u"function f() { Object o = \"s\"; Object p = o; o = null; return p; }",
        u"function f() { var a = \"x\"; var b = \"y\"; int i = 0; return i ? a : b; }",
        u"function f() { int i = 3; return i > 2 ? i : 7; }",
        u"function f() { long n = 5; return n++ + n; }",
        u"function f() { Object a = 5; Object b = a; a += 1; return b * 100 + a; }",
        u"function f() { var a = 1; var b = 2; return a < b ? a == 1 : a != b; }",
        u"function f() { boolean b = 3 > 2; int i = b; return b && !i; }",
        u"function f() { int i = 2; boolean b = i > 1; long n = b; return n; }",
    };
    for (const char16_t* pwszScript : scripts) {
        bool bInterpreted = false;
        bool bCompiled = false;
        const std::string strInterpreted = RunOnce(pwszScript, false, &bInterpreted);
        const std::string strCompiled = RunOnce(pwszScript, true, &bCompiled);
        EXPECT_TRUE(bCompiled) << ScriptTest::Utf8(pwszScript);
        EXPECT_EQ(strCompiled, strInterpreted) << ScriptTest::Utf8(pwszScript);
    }
}

QGX_COMPILED_ON_VM_AND_NATIVE(ExpressionRunTest);

}  // namespace
