// The context's operations for the source parser: definitions in the
// innermost scope, the report of a pending exception positioned in its
// script, calls with an argument container, and the seams that the
// evaluator fills.
#include <gtest/gtest.h>

#include "common/script/od_class.h"
#include "common/script/od_code_stream.h"
#include "common/script/od_context.h"
#include "common/script/od_number.h"
#include "common/script/od_script.h"
#include "common/system/s_parser_error.h"
#include "script_test_support.h"

namespace {

using namespace Ondrel;
using ScriptTest::PendingMessage;
using ScriptTest::Utf8;

// With no machine behind the context, "int" names no class. The failed type parse leaves the
// cursor at 0, so a caller can read the same token again as something other than a type.
TEST(ODContextParse, AContextWithoutClassesReadsNoType) {
    ODContext context;
    ODScript script;
    script.ParseText(&context, u"int x", nullptr);
    ODCodeStream stream(&script);
    EXPECT_EQ(context.ParseType(stream), nullptr);
    EXPECT_EQ(stream.GetPosition(), 0);
    EXPECT_EQ(context.LookupName(u"x"), nullptr);
    EXPECT_EQ(context.GetException(), nullptr);
}

TEST(ODContextParse, DefineVariableNeedsAScope) {
    ODContext context;
    context.DefineVariable(u"x", context.NewInteger(1, ODInteger::widthS64));
    EXPECT_EQ(PendingMessage(context), "名前空間が存在しない為、変数を作成できません");
    // The error has to be cleared before the second half, because a pending first error would be
    // kept and the empty message expected there could not appear.
    context.ClearException();

    auto* pScope = new ODNamespace(nullptr, 0, nullptr, nullptr);
    // The entry goes straight into the scope array rather than through PushScope, so
    // DefineVariable has exactly one namespace to write to.
    context.m_scopes.AddElement(ODContext::ScopeEntry{nullptr, 1, pScope, nullptr, 0});
    context.DefineVariable(u"x", context.NewInteger(7, ODInteger::widthS64));
    EXPECT_EQ(PendingMessage(context), "");
    ScriptTest::Held value(context, pScope->GetMember(&context, u"x"));
    int64_t n = 0;
    ASSERT_NE(value.Get(), nullptr);
    EXPECT_TRUE(value.Get()->GetInteger(n));
    EXPECT_EQ(n, 7);
}

TEST(ODContextParse, ReportExceptionPlacesTheErrorInItsScript) {
    ODContext context;
    ODScript script;
    script.m_strFileName.AssignText(u"main.od");
    script.ParseText(&context, u"a\nbb (c)", nullptr);
    // The text has three top-level tokens, a, bb and the group (c), so index 2 is the group. It
    // serves as the current group, from which the report finds the script and its file name.
    auto* pGroup = static_cast<ODParenthesis*>(script.GetAt(2));
    ASSERT_NE(pGroup, nullptr);
    context.m_currentGroup = pGroup;
    context.m_currentPosition = 3;
    context.ThrowError(u"boom");
    SSystem::SParserErrorLogger logger;
    context.ReportException(&logger);
    EXPECT_EQ(context.GetException(), nullptr);
    ASSERT_EQ(logger.GetErrorCount(), 1u);
    const SSystem::SParserErrorLogger::Message* pMessage = logger.GetError(0);
    EXPECT_EQ(Utf8(pMessage->m_strMessage), "boom");
    EXPECT_EQ(Utf8(pMessage->m_strFileName), "main.od");
    EXPECT_EQ(pMessage->m_nLine, 2u);
    EXPECT_EQ(pMessage->m_nColumn, 2u);
    // The script is declared after the context and so is destroyed first; without this reset the
    // context would be left pointing at a freed group.
    context.m_currentGroup = nullptr;

    // Nothing pending: nothing reported.
    context.ReportException(&logger);
    // The first report cleared the exception, so the logger still holds just that one error.
    EXPECT_EQ(logger.GetErrorCount(), 1u);
}

}  // namespace
