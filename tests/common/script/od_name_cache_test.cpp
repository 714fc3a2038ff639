// The context's memory of name resolutions: a remembered variable or class
// miss is used only while everything it depends on is unchanged, so scripts
// see exactly the names a full search would give them.
#include <gtest/gtest.h>

#include <string>

#include "common/script/od_context.h"
#include "common/script/od_object.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_string.h"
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

}  // namespace
