// The context's memory of name resolutions: a remembered variable or class
// miss is used only while everything it depends on is unchanged, so scripts
// see exactly the names a full search would give them.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "common/script/od_context.h"
#include "common/script/od_name_cache.h"
#include "common/script/od_object.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_string.h"
#include "platform/core/page_memory.h"
#include "script_test_support.h"

namespace {

using namespace Ondrel;
using ScriptTest::PendingMessage;
using ScriptTest::Text;

class NameCacheRun : public ::testing::Test {
protected:
    NameCacheRun() { m_vm.Initialize(0); }
    ~NameCacheRun() override { Context()->ClearException(); }

    ODContext* Context() { return m_vm.GetMainContext(); }
    bool Run(const char16_t* pwszScript, const char16_t* pwszName) {
        return m_vm.RunScript(Context(), pwszScript, pwszName) != nullptr;
    }
    std::string Global(const char16_t* pwszName) {
        ODObject* pValue = m_vm.m_members.Find(pwszName);
        std::string text = Text(pValue);
        Context()->ReleaseObject(pValue);
        return text;
    }

    ODVirtualMachine m_vm;
};

struct CacheCase {
    const char* name;
    const char16_t* script;  // sets the global "result"
    const char* result;
};

const CacheCase kCacheCases[] = {
    // The first x of each pass is the outer one, the second the pass's own.
    {"a_later_local_shadows_in_each_fresh_body",
     u"function run() { long x = 1; long r = 0;\n"
     u"  for (int i = 0; i < 4; i += 1) { r += x; long x = 100; r += x; }\n"
     u"  return r; }\n"
     u"var result = run();\n",
     "404"},
    // The same token under an object scope without the name, then under
    // one that has it.
    {"an_object_scope_with_the_name_hides_it",
     u"class Q { long z = 0; }\n"
     u"class P { long x = 100; }\n"
     u"function run() { long x = 1; long r = 0; var q = new Q(); var o = new P();\n"
     u"  for (int i = 0; i < 4; i += 1) { with (i < 2 ? q : o) { r += x; } }\n"
     u"  return r; }\n"
     u"var result = run();\n",
     "202"},
    // Recursion: the same token in a deeper frame sees that frame's n.
    {"each_frame_sees_its_own_parameter",
     u"function f(n) { if (n < 2) return n; return f(n - 1) + f(n - 2); }\n"
     u"var result = f(15);\n",
     "610"},
    // A loop variable assigned in the body is read back each pass.
    {"assignments_are_seen_through_the_remembered_record",
     u"function run() { long s = 0; for (int i = 0; i < 5; i += 1) { s = s * 2 + i; }\n"
     u"  return s; }\n"
     u"var result = run();\n",
     "26"},
    // A name found in a loop body's scope in one pass and in the function's
    // scope in the next.
    {"a_name_that_moves_between_scopes",
     u"function run() { long y = 7; long r = 0;\n"
     u"  for (int i = 0; i < 4; i += 1) {\n"
     u"    if (i % 2 == 0) { long y = 1; r = r * 10 + y; } else { r = r * 10 + y; } }\n"
     u"  return r; }\n"
     u"var result = run();\n",
     "1717"},
    // "h" and "x" share a bit of the scope entries' defined-name bits: a
    // body that defines h is searched for x, which it does not hold.
    {"names_that_share_a_bit_are_searched",
     u"function run() { long x = 1; long r = 0;\n"
     u"  for (int i = 0; i < 3; i += 1) { long h = 2; r = r * 10 + x + h; }\n"
     u"  return r; }\n"
     u"var result = run();\n",
     "333"},
    // The same pair the other way: the body's own x hides the outer one
    // while h, which shares its bit, is still the outer h.
    {"a_shadowing_name_that_shares_a_bit",
     u"function run() { long h = 1; long x = 7; long r = 0;\n"
     u"  for (int i = 0; i < 3; i += 1) { r = r * 10 + x; long x = 2; r = r * 10 + x + h; }\n"
     u"  return r; }\n"
     u"var result = run();\n",
     "737373"},
    // One token read at two depths of the scope stack in turn: directly in
    // the function and from a loop body, through a nested function call.
    {"one_token_at_changing_depths",
     u"function g(long v) { return v * 2; }\n"
     u"function run() { long r = g(1);\n"
     u"  for (int i = 0; i < 2; i += 1) { for (int j = 0; j < 2; j += 1) { r = r + g(j); } }\n"
     u"  return r + g(10); }\n"
     u"var result = run();\n",
     "26"},
    // A function defined in a loop body (a member added by another way
    // than a variable declaration) hides the outer name from there on.
    {"a_function_defined_in_a_body_hides_an_outer_name",
     u"function run() { var f = 5; var r = \"\";\n"
     u"  for (int i = 0; i < 2; i += 1) { r = r + (f == 5 ? \"n\" : \"f\");\n"
     u"    function f() { return 1; } r = r + (f == 5 ? \"n\" : \"f\"); }\n"
     u"  return r; }\n"
     u"var result = run();\n",
     "nfnf"},
    // A global added after a function first ran is found by its next run.
    {"a_global_added_later_is_found",
     u"function run() { try { return later; } catch (e) { return 0; } }\n"
     u"var first = run();\n"
     u"var later = 4;\n"
     u"var result = first * 10 + run();\n",
     "4"},
    // A global read in a loop body, then hidden there by a later local of
    // the same name, in every fresh body.
    {"a_later_local_in_a_body_hides_a_global",
     u"var g = 5;\n"
     u"function run() { long r = 0;\n"
     u"  for (int i = 0; i < 3; i += 1) { r = r * 10 + g; long g = 1; r = r * 10 + g; }\n"
     u"  return r; }\n"
     u"var result = run();\n",
     "515151"},
    // A global given a new value between two runs of the same reader.
    {"a_global_given_a_new_value_is_read_again",
     u"var k = 1;\n"
     u"function run() { return k; }\n"
     u"var a = run() + 0;\n"
     u"k = 2;\n"
     u"var result = a * 10 + run();\n",
     "12"},
    // Globals defined between two runs move the remembered record's index.
    {"globals_defined_before_it_move_a_remembered_global",
     u"var m = 3;\n"
     u"function run() { return m; }\n"
     u"var r1 = run();\n"
     u"var a1 = 1; var a2 = 2; var b0 = 4;\n"
     u"var result = r1 * 10 + run() + a1 + a2 + b0;\n",
     "40"},
    // A function reached through its global name, replaced by another one.
    {"a_global_function_replaced_between_calls",
     u"function one() { return 1; }\n"
     u"function two() { return 2; }\n"
     u"var f = one;\n"
     u"function run() { return f(); }\n"
     u"var a = run();\n"
     u"f = two;\n"
     u"var result = a * 10 + run();\n",
     "12"},
    // The same global name read from a function and from a method whose
    // object has a member of that name.
    {"a_member_of_this_hides_a_global",
     u"var v = 1;\n"
     u"class C { long v = 9; long get() { return v; } }\n"
     u"function run() { return v; }\n"
     u"C c = new C();\n"
     u"var result = run() * 100 + c.get() * 10 + run();\n",
     "191"},
    // A recursive function reached through its global name at changing
    // depths of the scope stack (from loop bodies of different nesting).
    {"a_recursive_global_at_changing_depths",
     u"function f(n) { if (n < 2) return n; return f(n - 1) + f(n - 2); }\n"
     u"function run() { long r = f(5);\n"
     u"  for (int i = 0; i < 2; i += 1) { r = r + f(i + 3);\n"
     u"    for (int j = 0; j < 2; j += 1) { r = r + f(j + 4); } }\n"
     u"  return r; }\n"
     u"var result = run();\n",
     "26"},
    // One member token read through this of two objects of one class.
    {"this_of_two_objects_of_one_class",
     u"class P { long v = 0; long get() { return v; } }\n"
     u"P a = new P(); P b = new P(); a.v = 3; b.v = 4;\n"
     u"var result = a.get() * 100 + b.get() * 10 + a.get();\n",
     "343"},
    // An inherited method reads its member through objects of two classes
    // whose tables hold it at different places.
    {"this_of_objects_of_two_classes",
     u"class A { long v = 1; long get() { return v; } }\n"
     u"class B extends A { long a0 = 5; long b0 = 6; }\n"
     u"A x = new A(); B y = new B(); y.v = 2;\n"
     u"var result = x.get() * 100 + y.get() * 10 + x.get() + y.a0 * 0;\n",
     "121"},
    // A member read in a loop body of a method, then hidden there by a
    // later local of the same name, in every fresh body.
    {"a_later_local_in_a_method_body_hides_a_member",
     u"class C { long v = 7;\n"
     u"  long get() { long r = 0;\n"
     u"    for (int i = 0; i < 2; i += 1) { r = r * 10 + v; long v = 1; r = r * 10 + v; }\n"
     u"    return r; } }\n"
     u"C c = new C();\n"
     u"var result = c.get();\n",
     "7171"},
    // A method's parameter hides a member of the same name; the member is
    // read by the same method's other token.
    {"a_parameter_hides_a_member",
     u"class D { long v = 5; long get(long v) { return v * 10 + this.v; } long own() { return v; } "
     u"}\n"
     u"D d = new D();\n"
     u"var result = d.get(2) * 10 + d.own();\n",
     "255"},
    // Members of this in the number fast paths: read as the right operand of
    // a condition, assigned as the left one, changed between two loops, and
    // seen changed from outside.
    {"members_read_and_assigned_by_the_number_operators",
     u"class E { long n = 3; long acc = 0;\n"
     u"  long run() { for (int i = 0; i < n; i += 1) { acc += i; } n = 5;\n"
     u"    for (int j = 0; j < n; j++) { acc += 1; } return acc; } }\n"
     u"E e = new E();\n"
     u"var result = e.run() * 10 + e.acc;\n",
     "88"},
    // A member as the left operand of a leading pair, then hidden there by a
    // later local of the same name, in every fresh body.
    {"a_member_in_a_leading_pair_then_hidden_by_a_local",
     u"class C { long n = 7;\n"
     u"  long get() { long r = 0;\n"
     u"    for (int i = 0; i < 2; i += 1) { r = n * 10 + r; long n = 1; r = n * 10 + r; }\n"
     u"    return r; } }\n"
     u"C c = new C();\n"
     u"var result = c.get();\n",
     "160"},
    // A member that holds a class leads a declaration each time round, and
    // one that holds a value leads an expression.
    {"a_member_holding_a_class_is_a_type",
     u"class Q { long v = 4; }\n"
     u"class K { var T; var w = 0;\n"
     u"  long make() { T = Q; long r = 0;\n"
     u"    for (int i = 0; i < 3; i += 1) { T t = new Q(); r += t.v; w; w = r; }\n"
     u"    return r * 100 + w; } }\n"
     u"K k = new K();\n"
     u"var result = k.make();\n",
     "1212"},
    // Steps by ++ and -- as whole statements: in place on remembered
    // Integers (locals, members, a short wrapping at the edge of its
    // width); a var takes the operators' general path.
    {"steps_of_variables_and_members",
     u"class S { int m = 0; short h = 32766;\n"
     u"  String run() { int k = 10; var v = 1;\n"
     u"    for (int i = 0; i < 3; i++) { k--; m++; h++; v++; }\n"
     u"    return \"\" + k + \",\" + m + \",\" + h + \",\" + v; } }\n"
     u"S s = new S();\n"
     u"var result = s.run() + \",\" + s.m;\n",
     "7,3,-32767,4,3"},
    // Element reads at an index that is a remembered Integer (a local, a
    // member of this) and at one held by a var, in loops and in stores.
    {"element_reads_at_remembered_indexes",
     u"class A { int k = 1; int[] v;\n"
     u"  long run() { v = new int[4]; for (int i = 0; i < 4; i++) { v[i] = i * 10; }\n"
     u"    long r = 0; for (int j = 0; j < 4; j++) { r = r * 100 + v[j] + v[k]; }\n"
     u"    var p = 2; return r + v[p]; } }\n"
     u"A a = new A();\n"
     u"var result = a.run();\n",
     "10203060"},
    // The constant names: null, true and false as constants until a
    // variable or a member takes such a name, then that one where it is
    // seen (a local in its function, a member through the method's this,
    // a field of a with scope), and the constants again elsewhere.
    {"constant_names_until_a_table_holds_one",
     u"function f() { return \"\" + true + false + (null == null); }\n"
     u"var a = f();\n"
     u"function g() { long true = 5; return \"\" + true + false; }\n"
     u"var b = g() + f();\n"
     u"class K { long null = 7; long get() { return null; } }\n"
     u"class W { boolean false = true; }\n"
     u"function h() { var w = new W(); with (w) { return \"\" + false + f(); } }\n"
     u"var result = a + \",\" + b + \",\" + new K().get() + \",\" + h();\n",
     "truefalsetrue,5falsetruefalsetrue,7,truetruefalsetrue"},
    // Declarations led by a plain class name, met again in a loop: the
    // class, its array type, and the array length refused in a type.
    {"plain_class_names_declare_again_and_again",
     u"class P { long v = 2; }\n"
     u"function run() { long r = 0;\n"
     u"  for (int i = 0; i < 3; i++) { P p = new P(); P[] a = new P[2]; a[1] = p; r += a[1].v; }\n"
     u"  var e = \"\"; try { String[3] s; } catch (x) { e = \"\" + x; }\n"
     u"  return \"\" + r + e; }\n"
     u"var result = run();\n",
     "6配列型の記述に配列長が含まれています"},
};

class NameCacheTable : public NameCacheRun, public ::testing::WithParamInterface<CacheCase> {};

TEST_P(NameCacheTable, GivesWhatAFullSearchGives) {
    const CacheCase& c = GetParam();
    ASSERT_TRUE(Run(c.script, u"main"));
    EXPECT_EQ(PendingMessage(*Context()), "");
    EXPECT_EQ(Global(u"result"), c.result);
}

INSTANTIATE_TEST_SUITE_P(Scripts, NameCacheTable, ::testing::ValuesIn(kCacheCases),
                         [](const ::testing::TestParamInfo<CacheCase>& info) {
                             return std::string(info.param.name);
                         });

// The number operators give what the number classes' own operators give:
// widths, wrapping, integer and real division, mixed operands, operands
// through pointers, literal right operands, and the errors.
struct NumberCase {
    const char* name;
    const char16_t* script;  // sets the global "result"
    const char* result;
};

const NumberCase kNumberCases[] = {
    {"int_wraps_at_its_width", u"int a = 2147483647; a += 1; var result = a;", "-2147483648"},
    {"byte_wraps_at_its_width", u"byte b = 127; b += 1; var result = b;", "-128"},
    {"long_wraps", u"long m = 9223372036854775807; m += 1; var result = m;",
     "-9223372036854775808"},
    {"compound_operators", u"long m = 3; m *= 4; m -= 20; m += 1; var result = m;", "-7"},
    {"integer_and_real_division",
     u"var result = \"\" + (7 / 2) + \" \" + (7.0 / 2) + \" \" + (7 / 2.0) + \" \" + (-7 / 2);",
     "3 3.5 3.5 -3"},
    {"modulo_keeps_the_sign_of_the_dividend",
     u"var result = \"\" + (7 % 3) + \" \" + (-7 % 3) + \" \" + (7 % -3);", "1 -1 1"},
    {"mixed_operands",
     u"var result = \"\" + (1 + 2.5) + \" \" + (10 - 2.5) + \" \" + (2147483647 * 3);",
     "3.5 7.5 6442450941"},
    {"relations_between_integers_and_reals",
     u"var result = \"\" + (1 < 1.5) + (2 <= 2) + (3 > 2.5) + (2 == 2.0) + (2 != 2) + (2.5 >= 3);",
     "truetruetruetruefalsefalse"},
    {"a_double_keeps_small_integers_and_widens_large_ones",
     u"double d = 3; var a = \"\" + d; d = 2147483648; var b = \"\" + d; d = -2147483648;\n"
     u"var result = a + \" \" + b + \" \" + d;",
     "3 2147483648. -2147483648."},
    {"an_int_takes_an_integral_number",
     u"int q = 10; q = q / 4; double e = 6; q = e; var result = q;", "6"},
    {"operands_through_pointers",
     u"var p = 5; var result = \"\" + (p + 1) + (p < 6) + (p == 5) + (p != 5) + (p * 2.5);",
     "6truetruefalse12.5"},
    {"an_untyped_parameter_is_bound_again_not_changed",
     u"function h(n) { n += 1; return n; } int z = 4; var r = h(z); var result = \"\" + r + z;",
     "54"},
    {"strings_still_concatenate", u"var result = \"\" + (1 + \"a\") + (1.5 + \"b\");", "1a1.5b"},
    {"a_loop_counts", u"int t = 0; for (int i = 0; i < 5; i += 1) t += i * 2; var result = t;",
     "20"},
    // The errors are raised as before.
    {"modulo_by_zero",
     u"var result; try { int a = 7; var r = a % 0; result = 0; } catch (e) { result = \"\" + e; }",
     "零除算エラー"},
    {"division_by_zero",
     u"var result; try { int b = 7; var r = b / 0; result = 0; } catch (e) { result = \"\" + e; }",
     "零除算エラー"},
    {"a_const_integer_refuses_a_compound_assignment",
     u"var result; try { const int c = 3; c += 1; result = 0; } catch (e) { result = \"\" + e; }",
     "const オブジェクトへの代入です"},
    {"a_const_double_refuses_an_assignment",
     u"var result; try { const double d = 3.5; d = 1; result = 0; } catch (e) { result = \"\" + e; "
     u"}",
     "const オブジェクトへの代入です"},
};

class NumberOperatorTable : public NameCacheRun,
                            public ::testing::WithParamInterface<NumberCase> {};

TEST_P(NumberOperatorTable, GivesWhatTheNumberClassesGive) {
    const NumberCase& c = GetParam();
    ASSERT_TRUE(Run(c.script, u"main"));
    EXPECT_EQ(PendingMessage(*Context()), "");
    EXPECT_EQ(Global(u"result"), c.result);
}

INSTANTIATE_TEST_SUITE_P(Scripts, NumberOperatorTable, ::testing::ValuesIn(kNumberCases),
                         [](const ::testing::TestParamInfo<NumberCase>& info) {
                             return std::string(info.param.name);
                         });

// Number operators between local variables and literals read the remembered
// variables in place, and an assignment statement leaves its target without
// taking a reference: the values, the errors, the widths of the targets and
// what a pointer or a String left operand does stay those of the operators
// applied the general way.
const NumberCase kLocalNumberCases[] = {
    {"const_local_compound",
     u"function run() { try { const int c = 3; c += 1; return 0; } catch (e) { return \"\" + e; } }"
     u"\nvar result = run();\n",
     "const オブジェクトへの代入です"},
    {"const_local_double_assign",
     u"function run() { try { const double d = 3.5; double e = 1.0; d = e; return 0; } catch (e) { "
     u"return \"\" + e; } }"
     u"\nvar result = run();\n",
     "const オブジェクトへの代入です"},
    {"division_by_zero_local",
     u"function run() { try { int a = 7; int z = 0; var r = a / z; return 0; } catch (e) { return "
     u"\"\" + e; } }"
     u"\nvar result = run();\n",
     "零除算エラー"},
    {"modulo_by_zero_local",
     u"function run() { try { int a = 7; int z = 0; a %= z; return a; } catch (e) { return \"\" + "
     u"e; } }"
     u"\nvar result = run();\n",
     "零除算エラー"},
    {"literal_assigned",
     u"function run() { try { int x = 1; 5 = x; return \"\" + x; } catch (e) { return \"\" + e; } }"
     u"\nvar result = run();\n",
     "1"},
    {"literal_compound",
     u"function run() { try { int x = 1; 5 += x; return \"\" + x; } catch (e) { return \"\" + e; } "
     u"}"
     u"\nvar result = run();\n",
     "1"},
    {"chained_assignment",
     u"function run() { long a = 0; long b = 0; a = b = 3; return \"\" + a + b; }"
     u"\nvar result = run();\n",
     "33"},
    {"real_into_int",
     u"function run() { try { int q = 0; double e = 6.5; q = e; return \"\" + q; } catch (e) { "
     u"return \"\" + e; } }"
     u"\nvar result = run();\n",
     "6"},
    {"int_into_double",
     u"function run() { double d = 0.5; long n = 3000000000; d = n; return \"\" + d; }"
     u"\nvar result = run();\n",
     "3000000000."},
    {"assignment_value_used",
     u"function run() { long a = 1; long b = (a += 2) * 10; return \"\" + a + \" \" + b; }"
     u"\nvar result = run();\n",
     "3 30"},
    {"postfix_on_the_right",
     u"function run() { int i = 1; int j = 2; int r = j + i++; return \"\" + r + i; }"
     u"\nvar result = run();\n",
     "32"},
    {"postfix_on_the_left",
     u"function run() { int i = 1; int j = 2; int r = i++ + j; return \"\" + r + i; }"
     u"\nvar result = run();\n",
     "32"},
    {"lines_between",
     u"function run() { long a = 4; long b = 5; long r = a\n"
     u"  + b; r += a\n"
     u"  ; return r; }"
     u"\nvar result = run();\n",
     "13"},
    {"no_semicolon_before_brace",
     u"function run() { long s = 0; for (int j = 0; j < 4; j += 1) { s += j } return s; }"
     u"\nvar result = run();\n",
     "6"},
    {"mandelbrot_step",
     u"function run() { double zr = 0.5; double zi = 0.25; double cr = -0.1; double t = zr * zr - "
     u"zi * zi + cr; zi = 2.0 * zr * zi + cr; zr = t; return \"\" + zr + \" \" + zi; }"
     u"\nvar result = run();\n",
     "0.0875 0.15"},
    {"literal_left",
     u"function run() { int y = 3; double x = 2.0 * y / 4 - 1.0; return \"\" + x + (10 - y) + (7 % "
     u"y) + (1 < y); }"
     u"\nvar result = run();\n",
     "0.571true"},
    {"same_variable_twice",
     u"function run() { long x = 7; x += x; long y = x * x; return \"\" + x + \" \" + y; }"
     u"\nvar result = run();\n",
     "14 196"},
    {"width_of_the_target",
     u"function run() { byte b = 120; int k = 10; b += k; short s = 32767; s += 1; return \"\" + b "
     u"+ \" \" + s; }"
     u"\nvar result = run();\n",
     "-126 -32768"},
    {"untyped_parameter_left",
     u"function f(n) { n += 1; return n + n; } function run() { int z = 4; return \"\" + f(z) + z; "
     u"}"
     u"\nvar result = run();\n",
     "104"},
    {"string_left_stays_string",
     u"function run() { String s = \"a\"; int k = 1; s = s + k; s += k; return s; }"
     u"\nvar result = run();\n",
     "a11"},
    {"pointer_assigned",
     u"function run() { var p = 5; int k = 6; p = k; k += 1; return \"\" + p + k; }"
     u"\nvar result = run();\n",
     "77"},
    {"boolean_compare",
     u"function run() { int a = 3; int b = 4; boolean c = a < b; boolean d = a == b; return \"\" + "
     u"c + d + (a != b) + (a >= b); }"
     u"\nvar result = run();\n",
     "truefalsetruefalse"},
    {"shadowed_in_loop",
     u"function run() { long x = 1; long r = 0; for (int i = 0; i < 3; i += 1) { r += x; long x = "
     u"10; r += x; } return r; }"
     u"\nvar result = run();\n",
     "33"},
    {"loop_without_body_braces",
     u"function run() { long s = 0; for (int i = 0; i < 5; i += 1) s += i; int k = 0; while (k < "
     u"3) k += 1; return \"\" + s + k; }"
     u"\nvar result = run();\n",
     "103"},
};

class LocalNumberTable : public NameCacheRun, public ::testing::WithParamInterface<NumberCase> {};

TEST_P(LocalNumberTable, GivesWhatTheGeneralOperatorsGive) {
    const NumberCase& c = GetParam();
    ASSERT_TRUE(Run(c.script, u"main"));
    EXPECT_EQ(PendingMessage(*Context()), "");
    EXPECT_EQ(Global(u"result"), c.result);
}

INSTANTIATE_TEST_SUITE_P(Scripts, LocalNumberTable, ::testing::ValuesIn(kLocalNumberCases),
                         [](const ::testing::TestParamInfo<NumberCase>& info) {
                             return std::string(info.param.name);
                         });

// A local variable's count is the same after a loop of reads and
// assignments as before it: no reference is taken without being given back.
TEST_F(NameCacheRun, ReadsAndAssignmentsLeaveTheVariablesCount) {
    ASSERT_TRUE(
        Run(u"var held;\n"
            u"function run() { long s = 0; held = s;\n"
            u"  for (int j = 0; j < 50; j += 1) { s += j; long t = s * 2 + j; s = t - s - j; }\n"
            u"  return s + 0; }\n",
            u"main"));
    ASSERT_TRUE(Run(u"var result = run();\n", u"call"));
    EXPECT_EQ(PendingMessage(*Context()), "");
    EXPECT_EQ(Global(u"result"), "1225");
    ODObject* pHeld = m_vm.m_members.Find(u"held");
    ASSERT_NE(pHeld, nullptr);
    ODObject* pTarget = pHeld->Dereference();
    ASSERT_NE(pTarget, nullptr);
    // The result is a value of its own: only the global's pointer holds s once
    // the function's scope is gone.
    EXPECT_EQ(Text(pTarget), "1225");
    EXPECT_EQ(pTarget->GetRefCount(), 1);
    Context()->ReleaseObject(pHeld);
}

// A statement that led with a name that was no class is a declaration once
// a class of that name exists.
TEST_F(NameCacheRun, AClassDefinedLaterMakesTheStatementADeclaration) {
    ASSERT_TRUE(
        Run(u"function f() {\n"
            u"  try { Bar b; return \"declared\"; } catch (e) { return \"expression\"; }\n"
            u"}\n"
            u"var first = f();\n",
            u"first"));
    ASSERT_TRUE(Run(u"class Bar { }\nvar second = f();\n", u"second"));
    EXPECT_EQ(Global(u"first"), "expression");
    EXPECT_EQ(Global(u"second"), "declared");
}

// A type name that named a class names the class defined in its place
// after the first one left the global table: the remembered class is
// dropped when the table changes.
TEST_F(NameCacheRun, AClassDefinedInPlaceOfAnotherIsTheTypeOfTheDeclaration) {
    ASSERT_TRUE(
        Run(u"class Foo { long v = 1; }\n"
            u"function f() { long r = 0;\n"
            u"  for (int i = 0; i < 2; i++) { Foo b = new Foo(); r = r * 10 + b.v; }\n"
            u"  return r; }\n"
            u"var first = f();\n",
            u"first"));
    ASSERT_TRUE(Run(u"class Other { long v = 2; }\n", u"other"));
    // The global Foo becomes the class Other (the table takes the count).
    ODObject::Release(m_vm.m_members.Define(Context(), u"Foo", m_vm.m_members.Find(u"Other")));
    ASSERT_TRUE(Run(u"var second = f();\n", u"second"));
    EXPECT_EQ(PendingMessage(*Context()), "");
    EXPECT_EQ(Global(u"first"), "11");
    EXPECT_EQ(Global(u"second"), "22");
}

// A const Integer refuses ++ and -- as a statement, each time round.
TEST_F(NameCacheRun, AConstIntegerRefusesASteppingStatement) {
    ASSERT_TRUE(
        Run(u"function up() { const int c = 1; for (int i = 0; i < 3; i++) { c++; } }\n"
            u"function down() { const int c = 1; long r = c + c; c--; }\n",
            u"main"));
    for (int n = 0; n < 2; ++n) {
        Run(u"up();\n", u"up");
        EXPECT_EQ(PendingMessage(*Context()), "const オブジェクトへのインクリメントです");
        Context()->ClearException();
        Run(u"down();\n", u"down");
        EXPECT_EQ(PendingMessage(*Context()), "const オブジェクトへのデクリメントです");
        Context()->ClearException();
    }
}

// An element read at a remembered index raises what an evaluated index
// raises: out of range, and on a variable that holds nothing.
TEST_F(NameCacheRun, ElementReadsAtRememberedIndexesKeepTheirErrors) {
    ASSERT_TRUE(
        Run(u"function below() { int[] v = new int[2]; long n = 0;\n"
            u"  for (int i = 1; i > -2; i--) { n = v[i]; } }\n"
            u"function empty() { var v = new int[2]; long n = 0;\n"
            u"  for (int i = 0; i < 2; i++) { n = v[i]; v = null; } }\n",
            u"main"));
    for (int n = 0; n < 2; ++n) {
        Run(u"below();\n", u"below");
        EXPECT_EQ(PendingMessage(*Context()), "指標が範囲を超えています");
        Context()->ClearException();
        Run(u"empty();\n", u"empty");
        EXPECT_EQ(PendingMessage(*Context()), "null への要素参照です");
        Context()->ClearException();
    }
}

// A second call's scopes are new: nothing of the first call's is used.
TEST_F(NameCacheRun, ASecondCallResolvesInItsOwnScopes) {
    ASSERT_TRUE(
        Run(u"function run() { long x = 2; long r = 0;\n"
            u"  for (int i = 0; i < 3; i += 1) r += x;\n"
            u"  return r; }\n"
            u"var result = run() + run();\n",
            u"main"));
    EXPECT_EQ(PendingMessage(*Context()), "");
    EXPECT_EQ(Global(u"result"), "12");
}

// A new cache is empty in every entry, whether its memory came from the
// system's pages or, when they were refused, from the heap: all its entries
// are zero bits, which match no key.
TEST(NameCacheMemory, ANewCacheIsEmptyFromPagesOrFromTheHeap) {
    for (int nRefusals : {0, 1}) {
        Platform::SetPageAllocateFailures(nRefusals);
        ODNameCache* pCache = ODNameCache::Create();
        Platform::SetPageAllocateFailures(0);
        ASSERT_NE(pCache, nullptr);
        EXPECT_EQ(pCache->m_bPages, nRefusals == 0);
        const auto* pBytes = reinterpret_cast<const unsigned char*>(pCache);
        const size_t nEnd = offsetof(ODNameCache, m_bPages);
        size_t nNonZero = 0;
        for (size_t i = 0; i < nEnd; ++i) {
            nNonZero += pBytes[i] != 0 ? 1 : 0;
        }
        EXPECT_EQ(nNonZero, 0u) << "refusals " << nRefusals;
        // Entries are kept and read back as in any cache.
        pCache->m_variables[3].m_pKey = pCache;
        pCache->m_classMisses[200].m_nLength = 4;
        EXPECT_EQ(pCache->m_variables[3].m_pKey, pCache);
        EXPECT_EQ(pCache->m_classMisses[200].m_nLength, 4u);
        ODNameCache::Destroy(pCache);
    }
    ODNameCache::Destroy(nullptr);
}

// Contexts made one after another (each with its own new cache) resolve
// classes, globals, variables and members as the full search does.
TEST(NameCacheMemory, EachNewContextResolvesAsTheFullSearch) {
    for (int nRun = 0; nRun < 3; ++nRun) {
        ODVirtualMachine vm;
        vm.Initialize(0);
        ODContext* pContext = vm.GetMainContext();
        ASSERT_NE(vm.RunScript(pContext,
                               u"class P { long x = 5; long Get() { return x + 1; } }\n"
                               u"var g = 10;\n"
                               u"function run() { long v = 2; var p = new P(); long r = 0;\n"
                               u"  for (int i = 0; i < 3; i += 1) r += v + g + p.Get();\n"
                               u"  return r; }\n"
                               u"var result = run();\n",
                               u"main"),
                  nullptr);
        EXPECT_EQ(PendingMessage(*pContext), "");
        ODObject* pValue = vm.m_members.Find(u"result");
        EXPECT_EQ(Text(pValue), "54");
        pContext->ReleaseObject(pValue);
        pContext->ClearException();
    }
}

}  // namespace
