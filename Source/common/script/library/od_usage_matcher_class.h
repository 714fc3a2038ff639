// "UsageMatcher": scripts match command texts against a usage pattern (the
// system layer's SUsageMatcher) and take out the captured parameters.
//
//   UsageMatcher m = new UsageMatcher("set (%t) = (%s)");
//   String[] a = new String[2];
//   if (m.parse("set x = 1 2", a) == null) { ... a[0] is "x", a[1] "1 2" }
//
// `parse` returns null on a match and the mismatch message otherwise.
// `parseNext` and `find` work on the cursor of a "StringParser" object; the
// StringParser class makes its text cursor reachable through
// odSetStringParserAccess.
#pragma once

#include <cstdint>

#include "common/script/od_class.h"
#include "common/script/od_object.h"
#include "common/system/s_string.h"
#include "common/system/s_usage_matcher.h"
#include "platform/core/qgx_export.h"

namespace SSystem {
class SStringParser;
}

namespace Ondrel {

class ODContext;
class ODVirtualMachine;

// One compiled usage with the text it was compiled from. Type id 15.
class QGX_EXPORT ODUsageMatcher : public ODObject {
    VSL_DECLARE_DYNAMIC(ODUsageMatcher)
public:
    // No pattern and an empty usage text.
    explicit ODUsageMatcher(ODClass* pClass);
    ~ODUsageMatcher() override;

    const char16_t* GetTypeName() override;
    // The last usage text that compiled without error.
    bool ToString(SSystem::SString& strText) override;
    // usage "<text>" (UTF-8).
    void Dump(SSystem::SOutputStream* pStream, int32_t nDepth, const char16_t* pwszIndent) override;
    void Reset(ODContext* pContext) override;
    // A matcher of the same class compiled from the same usage text.
    ODObject* Duplicate(ODContext* pContext) override;
    // Compiles the right operand's text; a compile error is raised. This
    // matcher with one more reference.
    ODObject* Assign(ODContext* pContext, ODObject* pRight) override;

    // Compiles the usage (the old pattern is dropped first); the text is kept
    // when it compiled. False after an error reported to the sink.
    bool SetUsage(const SSystem::SString& strUsage, SSystem::SParserErrorInterface* pSink);

    SSystem::SUsageMatcher m_matcher;
    SSystem::SString m_strUsage;
};

// "UsageMatcher": the constants utWildCardToken (4), utWildCardUsage (5),
// utWildCardExpression (6) and the natives "<init>", setUsage, parse,
// parseNext and find.
class QGX_EXPORT ODUsageMatcherClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODUsageMatcherClass)
public:
    ODUsageMatcherClass(ODClass* pClassOfClass, const char16_t* pwszName = u"UsageMatcher");
    ~ODUsageMatcherClass() override;
    void DefineMembers(ODContext* pContext) override;
};

// The text cursor behind a "StringParser" script object (borrowed), or null
// when the object is not one. The StringParser class installs it; without
// one every object reads as no parser.
using PFN_OD_STRING_PARSER_ACCESS = SSystem::SStringParser* (*)(ODContext*, ODObject*);
// Installs the access procedure; returns the previous one.
QGX_EXPORT PFN_OD_STRING_PARSER_ACCESS odSetStringParserAccess(PFN_OD_STRING_PARSER_ACCESS pfn);
// The parser behind the (dereferenced) object, or null.
QGX_EXPORT SSystem::SStringParser* odGetStringParser(ODContext* pContext, ODObject* pObject);

// Adds "UsageMatcher" to the machine (part of the string-parsing group).
QGX_EXPORT void odAddUsageMatcherClasses(ODVirtualMachine* pVM, ODClass* pClassClass);
// Installs the string-parsing group (flag 0x02: StringParser and
// UsageMatcher, odAddStringParsingClasses) for every machine initialised
// after; returns the previous procedure.
QGX_EXPORT void (*odRegisterUsageMatcherClasses())(ODVirtualMachine*, ODClass*);

}  // namespace Ondrel
