// The members of the class "String": the constants, the registered
// prototypes, the natives called from script expressions, and the byte
// steps behind the encoders, compared with iconv and coreutils base64.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/script/od_arg_list.h"
#include "common/script/od_array.h"
#include "common/script/od_array_buffer.h"
#include "common/script/od_class.h"
#include "common/script/od_code_stream.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_generic_object.h"
#include "common/script/od_number.h"
#include "common/script/od_script.h"
#include "common/script/od_string.h"
#include "common/script/library/od_string_class_members.h"
#include "common/script/od_typed_pointer.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_parser_error.h"
#include "common/system/s_string.h"
#include "common/system/s_text_encoding.h"
#include "common/script/script_test_support.h"

using namespace Ondrel;
using ScriptTest::Held;
using ScriptTest::PendingMessage;
using ScriptTest::Text;
using SSystem::SArray;
using SSystem::SString;

namespace {

// A machine with the String members, and a scope holding s ("abc") and a
// map m for mappingFilter.
class StringMembersTest : public ::testing::Test {
protected:
    // Initialize has to come before the main context is fetched. The scope is pushed next because
    // DefineVariable needs one to put the variables in; it takes over the reference of each new
    // object.
    StringMembersTest() {
        m_machine.Initialize(0);
        m_pContext = m_machine.GetMainContext();
        ODContext& c = *m_pContext;
        c.PushScope(nullptr, c.NewLocalScope(), 0, 1, nullptr);
        c.DefineVariable(u"s", c.NewString(SString(u"abc")));
        c.DefineVariable(u"n", c.NewInteger(42, ODInteger::widthS64));
        // A text with control units, which script literals cannot write.
        c.DefineVariable(u"c", c.NewString(SString(u"a\tb\x01\"")));
    }
    ~StringMembersTest() override {
        // The body runs before the machine member is destroyed, so the exception and the scope are
        // given back while their context still exists.
        m_pContext->ClearException();
        m_pContext->PopScope();
    }

    // The value's text, or "error: " and the pending message (cleared).
    std::string Evaluate(const char16_t* pwszText) {
        // The script is a local here, so it has to outlive both the stream reading it and the
        // value. Being declared first, it is destroyed last.
        ODScript script;
        SSystem::SParserErrorInterface sink;
        script.ParseText(m_machine.GetParseContext(), pwszText, &sink);
        ODCodeStream stream(&script);
        Held value(*m_pContext, m_pContext->Evaluate(stream, 0));
        // A pending exception wins over any value. It is cleared here, since a later case would
        // otherwise find it and report the wrong message.
        if (m_pContext->GetException() != nullptr) {
            std::string message = "error: " + PendingMessage(*m_pContext);
            m_pContext->ClearException();
            return message;
        }
        return Text(value.Get());
    }

    // The class name of the exception the expression raises.
    std::string RaisedClass(const char16_t* pwszText) {
        ODScript script;
        SSystem::SParserErrorInterface sink;
        script.ParseText(m_machine.GetParseContext(), pwszText, &sink);
        ODCodeStream stream(&script);
        Held value(*m_pContext, m_pContext->Evaluate(stream, 0));
        // The pointer is not counted, so the class name is copied out before ClearException lets
        // the exception go. An expression that raises nothing gives an empty name, which differs
        // from every class the tests expect.
        ODObject* pException = m_pContext->GetException();
        std::string name = pException != nullptr && pException->GetClass() != nullptr
                               ? ScriptTest::Utf8(pException->GetClass()->m_strClassName)
                               : std::string();
        m_pContext->ClearException();
        return name;
    }

    struct Case {
        const char16_t* pwszExpression;
        const char* pszExpected;
    };
    // Uses EXPECT, so one wrong case does not hide those after it; the expression is printed
    // because all cases fail at the same line.
    void RunCases(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            EXPECT_EQ(Evaluate(c.pwszExpression), c.pszExpected)
                << ScriptTest::Utf8(c.pwszExpression);
        }
    }

    ODVirtualMachine m_machine;
    ODContext* m_pContext = nullptr;
};

using StringMembersCases = StringMembersTest;

// TEST_F takes the suite name from the word it is given, so the alias makes a second suite over
// the same fixture. The tests under it are mainly tables of expressions and expected texts.
TEST_F(StringMembersCases, Constants) {
    RunCases({
        {u"String.encodingUnknown", "-1"},
        {u"String.encodingShiftJIS", "0"},
        {u"String.encodingUTF8", "1"},
        {u"String.encodingISO2022JP", "2"},
        {u"String.encodingEUCJP", "3"},
        {u"String.encodingUTF16", "4"},
    });
    // Const: they cannot be assigned.
    EXPECT_NE(Evaluate(u"String.encodingUTF8 = 5").rfind("error: ", 0), std::string::npos);
    // The refused assignment must also have left the old value in place.
    EXPECT_EQ(Evaluate(u"String.encodingUTF8"), "1");
}

TEST_F(StringMembersCases, SearchAccessAndComparison) {
    // A start below zero or past the end finds nothing, even for "a" at index 0 with start -1, and
    // so does an empty needle. compareTo gives the difference of the first unequal units, here 98
    // - 12354 = -12256 for b against あ. If one text is a prefix of the other it gives the
    // difference in length, 1 for "abc" against "ab".
    RunCases({
        {u"s.length()", "3"},
        {u"\"\".length()", "0"},
        {u"s.indexOf(\"c\", 5)", "-1"},
        {u"s.indexOf(\"a\", -1)", "-1"},
        {u"s.indexOf(\"c\")", "2"},
        {u"s.indexOf(\"c\", 3)", "-1"},
        {u"\"abcabc\".indexOf(\"bc\", 2)", "4"},
        {u"s.indexOf(\"\")", "-1"},
        {u"s.indexOf(\"abcd\")", "-1"},
        {u"s.charAt(2)", "c"},
        {u"s.charAt(3)", "error: 指標が範囲を超えています"},
        {u"s.charCodeAt(-1)", "error: 指標が範囲を超えています"},
        {u"s.charCodeAt(1)", "98"},
        {u"s.compareTo(\"abd\")", "-1"},
        {u"s.compareTo(\"ab\")", "1"},
        {u"s.compareTo(\"abc\")", "0"},
        {u"s.compareTo(\"aあ\")", "-12256"},
        {u"\"ABC\".compareToIgnoreCase(\"abc\")", "0"},
        {u"\"abC\".compareToIgnoreCase(\"ABD\")", "-1"},
    });
    EXPECT_EQ(RaisedClass(u"s.charAt(3)"), "IndexOutOfBoundsException");
}

TEST_F(StringMembersCases, NewTexts) {
    // substring raises only when the start lies after the end, as in (3, 1). A start below zero
    // becomes 0, an end past the text becomes its length, and an end of -1 also means the end of
    // the text. replace goes left to right without overlap, so "aaa" becomes "b" plus the
    // remaining "a". The case mappings leave é and あ alone. A %s without an argument prints
    // "(null)".
    RunCases({
        {u"\"hello\".substring(3, 1)", "error: 指標が範囲外です"},
        {u"\"hello\".substring(-2, 99)", "hello"},
        {u"\"hello\".substring(5)", ""},
        {u"\"hello\".substring(1)", "ello"},
        {u"\"hello\".substring(1, 3)", "el"},
        {u"\"hello\".substring(1, -1)", "ello"},
        {u"\"aaa\".replace(\"aa\", \"b\")", "ba"},
        {u"\"a.b.c\".replace(\".\", \"::\")", "a::b::c"},
        {u"\"abab\".replace(\"ab\", \"\")", ""},
        {u"\"AbC\".toLowerCase()", "abc"},
        {u"\"aéあz\".toUpperCase()", "AéあZ"},
        {u"\" \\t a b \\n\".trim()", "a b"},
        {u"\"   \".trim()", ""},
        {u"String.format(\"%d%%\", 5)", "5%"},
        {u"String.format(\"%s-%04X-%c\", \"x\", 255, 65)", "x-00FF-A"},
        {u"String.format(\"%5.1f|%3d|\", 2.5, 7)", "  2.5|  7|"},
        {u"String.format(\"%s\")", "(null)"},
    });
    EXPECT_EQ(RaisedClass(u"\"hello\".substring(3, 1)"), "IndexOutOfBoundsException");
}

// indexOf against std::u16string::find on texts of many lengths, so that
// matches fall in every lane of the eight-unit scan and in the tail.
TEST_F(StringMembersTest, IndexOfMatchesStdFind) {
    ODClass* pClass = m_pContext->GetBuiltinClass(ODContext::classString);
    Held indexOf(*m_pContext, pClass->m_methods.Find(u"indexOf"));
    ASSERT_NE(indexOf.Get(), nullptr);
    // The needles run from one unit to nine, the last being longer than the eight units scanned at
    // once.
    const std::u16string needles[] = {u"x", u"xy", u"xyx", u"abxyz", u"yyyyyyyyy"};
    for (size_t nLength = 0; nLength < 40; ++nLength) {
        std::u16string text;
        for (size_t i = 0; i < nLength; ++i) {
            // 7 leaves 3 when divided by 4, so each step goes one back through "xyab": length 4
            // gives "xbay". x therefore returns every four units, at a place that shifts with the
            // length. The longer needles share their first unit with the text but differ in the
            // second, so they test candidates that must be rejected.
            text += static_cast<char16_t>(u"xyab"[(i * 7 + nLength) % 4]);
        }
        Held textObject(*m_pContext, m_pContext->NewString(SString(text.c_str())));
        for (const std::u16string& needle : needles) {
            // The bound includes nLength, so for lengths divisible by three the search also starts
            // exactly at the end of the text.
            for (size_t nFirst = 0; nFirst <= nLength; nFirst += 3) {
                Held needleObject(*m_pContext, m_pContext->NewString(SString(needle.c_str())));
                Held first(*m_pContext, m_pContext->NewInteger(static_cast<int64_t>(nFirst),
                                                               ODInteger::widthS64));
                ODObject* args[] = {needleObject.Get(), first.Get()};
                Held result(*m_pContext, m_pContext->CallFunction(indexOf.Get(), textObject.Get(),
                                                                  args, 2, 0, nullptr));
                // -2 is not a possible answer of indexOf, so a value that was never written cannot
                // pass for a result.
                int64_t nFound = -2;
                ASSERT_NE(result.Get(), nullptr);
                ASSERT_TRUE(result->GetInteger(nFound));
                // A start at or past the end is a miss by rule, so std::u16string::find is not
                // asked about it.
                const size_t nExpected =
                    nFirst < nLength ? text.find(needle, nFirst) : std::u16string::npos;
                EXPECT_EQ(nFound,
                          nExpected == std::u16string::npos ? -1 : static_cast<int64_t>(nExpected))
                    << nLength << " " << nFirst;
            }
        }
    }
}

TEST_F(StringMembersTest, ReplaceWithoutMatchGivesTheSameObject) {
    Held text(*m_pContext, m_pContext->NewString(SString(u"abc")));
    // Held as a bare pointer over the whole loop and released by hand after it.
    ODObject* pReplace =
        m_pContext->GetBuiltinClass(ODContext::classString)->m_methods.Find(u"replace");
    ASSERT_NE(pReplace, nullptr);
    // "x" does not occur in "abc". The empty old text counts as no match as well, instead of
    // matching between the units.
    for (const char16_t* pwszOld : {u"x", u""}) {
        Held oldText(*m_pContext, m_pContext->NewString(SString(pwszOld)));
        Held newText(*m_pContext, m_pContext->NewString(SString(u"y")));
        ODObject* args[] = {oldText.Get(), newText.Get()};
        bool bMatched = false;
        Held arguments(*m_pContext, m_pContext->NewArray(2, nullptr));
        for (int i = 0; i < 2; ++i) {
            ODObject::AddRef(args[i]);  // the array takes this one over
            // SetElementAt hands back an object that the caller has to release.
            m_pContext->ReleaseObject(arguments->SetElementAt(m_pContext, i, args[i]));
        }
        // bMatched tells whether an overload accepted the arguments. Without that check, a call
        // that never ran could not be told from a wrong result.
        Held result(*m_pContext, m_pContext->CallFunctionWithArray(pReplace, text.Get(),
                                                                   arguments.Get(), 0, &bMatched));
        EXPECT_TRUE(bMatched);
        // Compares the pointers, not the text: an equal copy would fail.
        EXPECT_EQ(result.Get(), text.Get()) << ScriptTest::Utf8(pwszOld);
    }
    m_pContext->ReleaseObject(pReplace);
    // A match gives a new object.
    EXPECT_EQ(Evaluate(u"s.replace(\"b\", \"B\")"), "aBc");
    // replace worked on a new object, so the variable it was called on still has its old text.
    EXPECT_EQ(Evaluate(u"s"), "abc");
}

TEST_F(StringMembersCases, ToCharArrayAndConstructors) {
    // An element of the array is the unit's number, 98 for b. The constructor's two numbers are a
    // start and a count. Start 3 with count 0 is still allowed, as it touches nothing past the
    // three units, but 2 + 2 = 4 is too many. Negative values raise here, unlike the count of the
    // pointer constructor tested further down.
    RunCases({
        {u"s.toCharArray()[1]", "98"},
        {u"new String(\"xy\")", "xy"},
        {u"new String(s.toCharArray())", "abc"},
        {u"new String(s.toCharArray(), 1, 2)", "bc"},
        {u"new String(s.toCharArray(), 3, 0)", ""},
        {u"new String(s.toCharArray(), 2, 2)", "error: 指標が範囲を超えています"},
        {u"new String(s.toCharArray(), -1, 1)", "error: 指標が範囲を超えています"},
        {u"new String(s.toCharArray(), 0, -1)", "error: 指標が範囲を超えています"},
    });
}

TEST_F(StringMembersCases, MappingFilter) {
    Held map(
        *m_pContext,
        m_pContext->GetBuiltinClass(ODContext::classHashMap)->NewInstance(m_pContext, nullptr));
    // DefineVariable takes over one reference and the Held releases one at the end, so a second
    // one is needed.
    ODObject::AddRef(map.Get());
    m_pContext->DefineVariable(u"m", map.Get());
    Evaluate(u"m[\"ab\"] = \"X\"");
    Evaluate(u"m[\"c\"] = \"Y\"");
    Evaluate(u"m[\"\"] = \"E\"");  // an empty key is skipped
    Evaluate(u"m[\"z\"] = 5");     // not a String: skipped
    // "abcabd" is read as ab, c, ab, d: the first three are replaced by X, Y and X, and d, which
    // has no key, is copied. "zz" stays because the value for z is a number. Without a map the
    // text comes back unchanged.
    RunCases({
        {u"\"abcabd\".mappingFilter(m)", "XYXd"},
        {u"\"zz\".mappingFilter(m)", "zz"},
        {u"s.mappingFilter(null)", "abc"},
    });
}

TEST_F(StringMembersCases, FilePathParts) {
    // The extension is sought only after the last separator, so "dir.x\\file" has none, and for
    // ".profile" the whole name is extension and the title is empty. The directory part keeps its
    // trailing separator. '/' separates even when the argument is left at its default. A colon
    // after a separator is no drive. offsetFilePath adds a separator only where one is missing,
    // keeps just the drive when the offset begins with a separator, and gives way to an offset
    // that has its own drive.
    RunCases({
        {u"\"C:\\\\dir\\\\file.tar.gz\".getFileExtensionPart()", "gz"},
        {u"\"C:\\\\dir\\\\file.tar.gz\".getFileTitlePart()", "file.tar"},
        {u"\"C:\\\\dir\\\\file.tar.gz\".getFileNamePart()", "file.tar.gz"},
        {u"\"C:\\\\dir\\\\file.tar.gz\".getFileDirectoryPart()", "C:\\dir\\"},
        {u"\"C:\\\\dir\\\\file.tar.gz\".getFileDrivePart()", "C:"},
        {u"\"C:\\\\dir.x\\\\file\".getFileExtensionPart()", ""},
        {u"\".profile\".getFileTitlePart()", ""},
        {u"\"a/b/c.txt\".getFileNamePart()", "c.txt"},
        {u"\"a|b|c.txt\".getFileNamePart('|')", "c.txt"},
        {u"\"name\".getFileDirectoryPart()", ""},
        {u"\"dir/x:y\".getFileDrivePart()", ""},
        {u"\"dir\".offsetFilePath(\"a\")", "dir\\a"},
        {u"\"dir\\\\\".offsetFilePath(\"a\")", "dir\\a"},
        {u"\"dir\".offsetFilePath(\"a\", '/')", "dir/a"},
        {u"\"C:\\\\dir\".offsetFilePath(\"\\\\x\")", "C:\\x"},
        {u"\"C:\\\\dir\".offsetFilePath(\"D:y\")", "D:y"},
        {u"\"C:\\\\dir\".offsetFilePath(\"\")", "C:\\dir"},
        {u"\"\".offsetFilePath(\"a\")", "a"},
    });
}

TEST_F(StringMembersCases, EncodingNames) {
    // Names are matched without regard to case. An unknown name gives -1, the value of
    // encodingUnknown, and a number outside the table gives an empty name; neither raises.
    RunCases({
        {u"String.getEncodingType(\"UTF-8\")", "1"},
        {u"String.getEncodingType(\"utf-8\")", "1"},
        {u"String.getEncodingType(\"Shift_JIS\")", "0"},
        {u"String.getEncodingType(\"latin1\")", "-1"},
        {u"String.getEncodingName(3)", "euc-jp"},

        {u"String.getEncodingName(5)", ""},
        {u"String.getEncodingName(-1)", ""},
        // Without a pointer argument nothing is read.
        {u"String.analyzeEncoding(null)", "-1"},
        {u"String.encodeBase64(null)", ""},
        {u"String.encodeHex(null)", ""},
        {u"String.decode(1, null)", ""},
    });
}

TEST_F(StringMembersCases, EscapesAndCSV) {
    // Two layers of backslashes are removed before the member sees its text: the C++ literal's and
    // the script literal's. It gets a\tb\x41\101\q, where \x41 and \101 both mean A and the
    // unknown \q keeps its backslash. encodeCSVString adds quotes only where the text needs them.
    // decodeCSVString turns a doubled quote into one and leaves the outer quotes and a single
    // inner one alone.
    RunCases({
        {u"\"a\\\\tb\\\\x41\\\\101\\\\q\".decodeCLangString()", "a\tbAA\\q"},
        {u"c.encodeCLangString()", "a\\tb\\x01\""},
        {u"\"a,b\".encodeCSVString()", "\"a,b\""},
        {u"\"say \\\"hi\\\"\".encodeCSVString()", "\"say \"\"hi\"\"\""},
        {u"s.encodeCSVString()", "abc"},
        {u"\"\\\"a\\\"\\\"b\\\"\".decodeCSVString()", "\"a\"b\""},
        {u"\"x\\\"y\".decodeCSVString()", "x\"y"},
    });
}

// --- natives called directly ---

ODObject* CallNative(ODContext* pContext, ODObject* pThis, const char16_t* pwszName,
                     std::vector<ODObject*> args) {
    // Calls the function pointer of the prototype itself, past the overload matching and the
    // filling in of defaults that a script call goes through. That is the way to reach the
    // native's own check of this and its own handling of absent arguments. The caller owns the
    // result; null can mean that the name was not found, that the native raised, or that it
    // returned nothing.
    ODClass* pClass = pContext->GetBuiltinClass(ODContext::classString);
    ODObject* pFunction = pClass->m_methods.Find(pwszName);
    if (pFunction == nullptr) {
        return nullptr;
    }
    auto* pObject = vslDynamicCast<ODFunctionObject>(pFunction);
    ODObject* pResult = nullptr;
    if (pObject != nullptr && pObject->GetPrototypeCount() > 0) {
        // Takes the first overload only, so a name with several is tested by the one defined
        // first.
        ODFunctionPrototype* pPrototype = pObject->GetPrototype(0);
        pResult = pPrototype->m_pfnNative(pContext, pPrototype->m_pUserData, pThis, args.data(),
                                          static_cast<int32_t>(args.size()));
    }
    pContext->ReleaseObject(pFunction);
    return pResult;
}

// The same for a static function.
ODObject* CallStatic(ODContext* pContext, const char16_t* pwszName, std::vector<ODObject*> args) {
    ODClass* pClass = pContext->GetBuiltinClass(ODContext::classString);
    // A static is found as a member of the class object, not in the method table that CallNative
    // searches.
    ODObject* pFunction = pClass->GetMember(pContext, pwszName);
    auto* pObject = vslDynamicCast<ODFunctionObject>(pFunction);
    ODObject* pResult = nullptr;
    if (pObject != nullptr && pObject->GetPrototypeCount() > 0) {
        ODFunctionPrototype* pPrototype = pObject->GetPrototype(0);
        pResult = pPrototype->m_pfnNative(pContext, pPrototype->m_pUserData, nullptr, args.data(),
                                          static_cast<int32_t>(args.size()));
    }
    pContext->ReleaseObject(pFunction);
    return pResult;
}

TEST_F(StringMembersTest, ThisCheckMessages) {
    Held number(*m_pContext, m_pContext->NewInteger(7, ODInteger::widthS64));
    struct ThisCase {
        const char16_t* pwszName;
        const char* pszMessage;
    };
    // Each message names the member that was called, so one case alone would not show that the
    // name is passed through correctly.
    const ThisCase cases[] = {
        {u"length", "String.length 関数の this が String ではありません"},
        {u"decodeHex", "String.decodeHex 関数の this が String ではありません"},
        {u"encodeCSVString", "String.encodeCSVString 関数の this が String ではありません"},
    };
    for (const ThisCase& c : cases) {
        Held result(*m_pContext, CallNative(m_pContext, number.Get(), c.pwszName, {}));
        EXPECT_EQ(result.Get(), nullptr);
        EXPECT_EQ(PendingMessage(*m_pContext), c.pszMessage);
        m_pContext->ClearException();
    }
    // The natives' own defaults: charAt without an index reads unit 0, and
    // format without any argument raises.
    Held text(*m_pContext, m_pContext->NewString(SString(u"abc")));
    Held first(*m_pContext, CallNative(m_pContext, text.Get(), u"charAt", {}));
    EXPECT_EQ(Text(first.Get()), "a");
    ODClass* pClass = m_pContext->GetBuiltinClass(ODContext::classString);
    Held format(*m_pContext, pClass->GetMember(m_pContext, u"format"));
    auto* pFormat = vslDynamicCast<ODFunctionObject>(format.Get());
    ASSERT_NE(pFormat, nullptr);
    ODFunctionPrototype* pPrototype = pFormat->GetPrototype(0);
    // With a count of zero the argument array is not read, so a null one will do.
    EXPECT_EQ(pPrototype->m_pfnNative(m_pContext, pPrototype->m_pUserData, nullptr, nullptr, 0),
              nullptr);
    EXPECT_EQ(PendingMessage(*m_pContext), "String.format 関数の引数が少なすぎます");
    m_pContext->ClearException();

    // The case mappings and trim take any value with a text form.
    Held nameDefault(*m_pContext, CallStatic(m_pContext, u"getEncodingName", {}));
    EXPECT_EQ(Text(nameDefault.Get()), "shift_jis");
    // Unlike length, toUpperCase accepts the number 7 and works on its text. A missing this, tried
    // with trim below, has no text and raises.
    Held upper(*m_pContext, CallNative(m_pContext, number.Get(), u"toUpperCase", {}));
    EXPECT_EQ(Text(upper.Get()), "7");
    Held none(*m_pContext, CallNative(m_pContext, nullptr, u"trim", {}));
    EXPECT_EQ(PendingMessage(*m_pContext), "String.trim 関数の this が String ではありません");
    m_pContext->ClearException();
    // A pending exception is kept.
    m_pContext->ThrowError(u"first");
    // length would raise its own message for this number, as the loop above shows. The exception
    // already pending must not be replaced by it.
    Held again(*m_pContext, CallNative(m_pContext, number.Get(), u"length", {}));
    EXPECT_EQ(PendingMessage(*m_pContext), "first");
    m_pContext->ClearException();
}

// "<return> (<arguments>) <flags>" of each overload.
std::vector<std::string> Overloads(ODObject* pValue) {
    // Turns each prototype into one line, so that a whole overload set can be compared with a
    // literal. A value that is not a function gives no lines, which the tests by name further down
    // report as a missing member.
    std::vector<std::string> lines;
    auto* pFunction = vslDynamicCast<ODFunctionObject>(pValue);
    if (pFunction == nullptr) {
        return lines;
    }
    for (uint32_t i = 0; i < pFunction->GetPrototypeCount(); ++i) {
        ODFunctionPrototype* p = pFunction->GetPrototype(i);
        SString strArguments;
        p->GetArgumentText(strArguments);
        // "-" stands for no return class. The flags are written as their plain number, so a flag
        // gained or lost shows as a changed line.
        lines.push_back((p->m_pReturnClass != nullptr
                             ? ScriptTest::Utf8(p->m_pReturnClass->GetFullName())
                             : "-") +
                        " (" + ScriptTest::Utf8(strArguments) + ") " + std::to_string(p->m_flags));
    }
    return lines;
}

TEST_F(StringMembersTest, PrototypesAsRegistered) {
    ODClass* pClass = m_pContext->GetBuiltinClass(ODContext::classString);
    // Instance methods are read from the method table and statics through GetMember on the class,
    // the same two ways that CallNative and CallStatic use.
    auto Method = [&](const char16_t* pwszName) {
        Held method(*m_pContext, pClass->m_methods.Find(pwszName));
        return Overloads(method.Get());
    };
    auto Static = [&](const char16_t* pwszName) {
        Held function(*m_pContext, pClass->GetMember(m_pContext, pwszName));
        return Overloads(function.Get());
    };
    using Lines = std::vector<std::string>;
    // Defaults are part of the registered text. That of sep is printed as the unit's number: 92 is
    // the backslash.
    EXPECT_EQ(Method(u"getFileNamePart"), Lines{"String (char sep = 92) 32"});
    EXPECT_EQ(Method(u"offsetFilePath"), Lines{"String (String sOffsetPath, char sep = 92) 32"});
    EXPECT_EQ(Method(u"indexOf"), Lines{"int (String str, int first = 0) 32"});
    EXPECT_EQ(Method(u"setString"), Lines{"- (String str) 0"});
    EXPECT_EQ(Method(u"substring").size(), 2u);
    EXPECT_EQ(Static(u"format"), Lines{"String (String fmt, ...) 1"});
    // The default of -1 is the length for which the bytes end at the first zero byte or at the end
    // of the window.
    EXPECT_EQ(Static(u"decode"),
              Lines{"String (int encoding, Uint8Pointer ptrSrc, int nLength = -1) 0"});
    // 34 member methods and statics by name, plus the five constructors.
    const char16_t* const kMethods[] = {u"setString",
                                        u"length",
                                        u"indexOf",
                                        u"charAt",
                                        u"charCodeAt",
                                        u"compareTo",
                                        u"compareToIgnoreCase",
                                        u"replace",
                                        u"substring",
                                        u"toCharArray",
                                        u"toUpperCase",
                                        u"toLowerCase",
                                        u"trim",
                                        u"mappingFilter",
                                        u"getFileNamePart",
                                        u"getFileExtensionPart",
                                        u"getFileDirectoryPart",
                                        u"getFileTitlePart",
                                        u"getFileDrivePart",
                                        u"offsetFilePath",
                                        u"encodeTo",
                                        u"decodeBase64",
                                        u"decodeHex",
                                        u"decodeCLangString",
                                        u"encodeCLangString",
                                        u"decodeCSVString",
                                        u"encodeCSVString"};
    const char16_t* const kStatics[] = {u"format",          u"getEncodingName", u"getEncodingType",
                                        u"analyzeEncoding", u"decode",          u"encodeBase64",
                                        u"encodeHex"};
    for (const char16_t* pwszName : kMethods) {
        EXPECT_FALSE(Method(pwszName).empty()) << ScriptTest::Utf8(pwszName);
    }
    for (const char16_t* pwszName : kStatics) {
        EXPECT_FALSE(Static(pwszName).empty()) << ScriptTest::Utf8(pwszName);
    }
    // Overloads is given this pointer next, so the test stops here when the constructor is
    // missing.
    ASSERT_NE(pClass->m_pConstructor, nullptr);
    EXPECT_EQ(Overloads(pClass->m_pConstructor).size(), 5u);
}

// --- byte steps ---

TEST_F(StringMembersTest, ByteWindowRule) {
    // The zero at index 2 is what tells the two ways of counting apart.
    const uint8_t bytes[10] = {'a', 'b', 0, 'd', 'e', 'f', 'g', 'h', 'i', 'j'};
    // Starts at a value that none of the calls should produce, so a count left unwritten shows up.
    uint32_t nCount = 99;
    EXPECT_TRUE(odStringByteWindow(m_pContext, bytes, 10, -1, &nCount));
    EXPECT_EQ(nCount, 2u);
    // From index 3 on there is no zero byte, so the count ends at the window's edge: 10 - 3 = 7.
    EXPECT_TRUE(odStringByteWindow(m_pContext, bytes + 3, 7, -1, &nCount));
    EXPECT_EQ(nCount, 7u);
    // A length that is given is taken as it is, so the zero byte is counted along with the rest.
    EXPECT_TRUE(odStringByteWindow(m_pContext, bytes, 10, 10, &nCount));
    EXPECT_EQ(nCount, 10u);
    // A refused length also sets the count to 0, so a caller that goes on has nothing to read.
    EXPECT_FALSE(odStringByteWindow(m_pContext, bytes, 10, 100, &nCount));
    EXPECT_EQ(nCount, 0u);
    EXPECT_EQ(PendingMessage(*m_pContext), "引数がバッファ長を超えています");
    ASSERT_NE(m_pContext->GetException(), nullptr);
    EXPECT_EQ(ScriptTest::Utf8(m_pContext->GetException()->GetClass()->m_strClassName),
              "IndexOutOfBoundsException");
    m_pContext->ClearException();
}

std::vector<uint8_t> ArrayBytes(const SArray<uint8_t>& bytes) {
    // Copies into a std::vector, which has an equality operator and which gtest can print when a
    // comparison fails.
    return std::vector<uint8_t>(bytes.GetData(), bytes.GetData() + bytes.GetLength());
}

// The output of a shell command fed with the bytes (a scratch file in the
// test's temporary directory), or nothing when the tool is missing.
std::vector<uint8_t> RunTool(const std::string& command, const std::vector<uint8_t>& input) {
    // The address of the input vector goes into the file name, which keeps it apart from that of
    // any other input alive at the same time. The file is removed again before the function
    // returns.
    std::string path = ::testing::TempDir() + "od_string_members_" +
                       std::to_string(reinterpret_cast<uintptr_t>(&input)) + ".bin";
    if (FILE* pFile = std::fopen(path.c_str(), "wb")) {
        // data() of an empty vector may be null, so nothing is written then and the tool reads an
        // empty file.
        if (!input.empty()) {
            std::fwrite(input.data(), 1, input.size(), pFile);
        }
        std::fclose(pFile);
    }
    std::vector<uint8_t> output;
    // Error output is dropped, so a command that cannot run shows up simply as no bytes. The path
    // is in single quotes to pass through the shell unchanged.
    if (FILE* pPipe = popen((command + " < '" + path + "' 2>/dev/null").c_str(), "r")) {
        uint8_t buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), pPipe)) > 0) {
            output.insert(output.end(), buffer, buffer + n);
        }
        pclose(pPipe);
    }
    std::remove(path.c_str());
    return output;
}

std::vector<uint8_t> Utf8Bytes(const SString& str) {
    SArray<uint8_t> bytes;
    SSystem::vslEncodeText(bytes, SSystem::encodingUTF8, str.GetText(),
                           static_cast<int>(str.GetLength()));
    return ArrayBytes(bytes);
}

TEST_F(StringMembersTest, EncodeToMatchesIconv) {
    SArray<uint8_t> bytes;
    // UTF-16 output begins with the mark FF FE, followed by each unit with its low byte first: x
    // is 78 00.
    odStringEncodeBytes(bytes, SString(u"x"), SSystem::encodingUTF16);
    EXPECT_EQ(ArrayBytes(bytes), (std::vector<uint8_t>{0xFF, 0xFE, 0x78, 0x00}));
    // The array is replaced, not added to: the four bytes from before are gone. The encoding -1
    // gives the plain byte and no mark.
    odStringEncodeBytes(bytes, SString(u"x"), -1);
    EXPECT_EQ(ArrayBytes(bytes), (std::vector<uint8_t>{0x78}));

    // Mixes hiragana, kanji, ASCII and half-width katakana, so that encodings with characters of
    // different width or with shift sequences have to switch between them within one text.
    const SString text(u"かな漢字 and ASCII ｶﾅ");
    const std::vector<uint8_t> utf8 = Utf8Bytes(text);
    struct IconvCase {
        int32_t nEncoding;
        const char* pszTarget;
    };
    const IconvCase cases[] = {
        {SSystem::encodingShiftJIS, "SHIFT_JIS"},
        {SSystem::encodingEUCJP, "EUC-JP"},
        {SSystem::encodingISO2022JP, "ISO-2022-JP"},
        {SSystem::encodingUTF8, "UTF-8"},
    };
    for (const IconvCase& c : cases) {
        std::vector<uint8_t> expected =
            RunTool(std::string("iconv -f UTF-8 -t ") + c.pszTarget, utf8);
        if (expected.empty()) {
            continue;  // iconv does not know the target here
        }
        odStringEncodeBytes(bytes, text, c.nEncoding);
        if (c.nEncoding == SSystem::encodingISO2022JP) {
            // Half-width katakana have no ISO-2022-JP code: compare the
            // part before them.
            odStringEncodeBytes(bytes, SString(u"かな漢字 and ASCII"), c.nEncoding);
            // Both sides are made again from the shorter text; changing only one of them would
            // compare different inputs.
            expected =
                RunTool("iconv -f UTF-8 -t ISO-2022-JP", Utf8Bytes(SString(u"かな漢字 and ASCII")));
        }
        EXPECT_EQ(ArrayBytes(bytes), expected) << c.pszTarget;
        // The same bytes go through the detector, which has to name the encoding that just
        // produced them. For ISO-2022-JP these are the bytes of the shorter text.
        EXPECT_EQ(
            odStringAnalyzeEncoding(bytes.GetData(), bytes.GetLength()),
            c.nEncoding == SSystem::encodingShiftJIS ? SSystem::encodingShiftJIS : c.nEncoding)
            << c.pszTarget;
    }
}

TEST_F(StringMembersTest, AnalyzeEncodingMarks) {
    const uint8_t bom8[] = {0xEF, 0xBB, 0xBF, 'a'};
    const uint8_t bom16[] = {0xFF, 0xFE, 'a', 0};
    // The results are the script constants: 1 is String.encodingUTF8 and 4 is
    // String.encodingUTF16.
    EXPECT_EQ(odStringAnalyzeEncoding(bom8, 4), 1);
    EXPECT_EQ(odStringAnalyzeEncoding(bom16, 4), 4);
    EXPECT_EQ(odStringAnalyzeEncoding(nullptr, 0), -1);
    // The length decides, not the pointer: with zero bytes to look at, the mark in the array must
    // not be seen.
    EXPECT_EQ(odStringAnalyzeEncoding(bom8, 0), -1);
}

TEST_F(StringMembersTest, Base64MatchesCoreutils) {
    std::vector<uint8_t> data;
    // 37 is odd, so the first 256 values run through every byte value once before the sequence
    // repeats.
    for (int i = 0; i < 300; ++i) {
        data.push_back(static_cast<uint8_t>(i * 37 + 11));
    }
    // Lengths 1, 2 and 3 cover the three endings of base64: two padding signs, one, and none.
    // Length 0 must give an empty text.
    for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{100}, data.size()}) {
        std::vector<uint8_t> part(data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
        SString encoded;
        SSystem::vslEncodeBase64(encoded, part.data(), static_cast<uint32_t>(n));
        // -w0 turns off line wrapping, because vslEncodeBase64 writes a single line.
        std::vector<uint8_t> expected = RunTool("base64 -w0", part);
        std::string ours = ScriptTest::Utf8(encoded);
        EXPECT_EQ(ours, std::string(expected.begin(), expected.end())) << n;
        // And back through the member's decoder, with line breaks and
        // spaces in the text as coreutils writes them.
        std::vector<uint8_t> wrapped = RunTool("base64 -w 16", part);
        // The tool's output has no terminating zero, so its length is passed along.
        SString wrappedText(reinterpret_cast<const char*>(wrapped.data()),
                            static_cast<int>(wrapped.size()));
        SArray<uint8_t> decoded;
        odStringDecodeBase64(decoded, wrappedText);
        EXPECT_EQ(ArrayBytes(decoded), part) << n;
    }
}

TEST_F(StringMembersTest, DecodersStopSafelyOnBadInput) {
    SArray<uint8_t> bytes;
    // QUJD decodes to ABC. Decoding ends at the '*', so the valid group after it is not read.
    odStringDecodeBase64(bytes, SString(u"QUJD*RUY="));
    EXPECT_EQ(ArrayBytes(bytes), (std::vector<uint8_t>{'A', 'B', 'C'}));
    // A padding sign at the very start ends the text with nothing decoded, whatever follows it.
    odStringDecodeBase64(bytes, SString(u"=\u3042"));
    EXPECT_TRUE(ArrayBytes(bytes).empty());
    // Digits are taken in pairs: 0a and Ff give 0A and FF, a unit that is no hex digit counts as 0
    // so zz gives 00, and the last 1 has no partner and is dropped.
    odStringDecodeHex(bytes, SString(u"0aFfzz1"));
    EXPECT_EQ(ArrayBytes(bytes), (std::vector<uint8_t>{0x0A, 0xFF, 0x00}));
    odStringDecodeHex(bytes, SString(u"\u30421"));
    EXPECT_EQ(ArrayBytes(bytes), (std::vector<uint8_t>{0x01}));
    // Escapes at the very end of the text.
    SString text;
    for (const char16_t* pwsz : {u"\\", u"\\x", u"\\0", u"\\xFFFFFFFFFF"}) {
        SSystem::vslUnescapeText(text, pwsz);
        // Only the bound is checked, not the exact result: even the escape with ten digits must
        // come down to two units at most.
        EXPECT_LE(text.GetLength(), 2u) << ScriptTest::Utf8(pwsz);
    }
}

// The bytes of a Uint8Pointer result: its whole window.
std::vector<uint8_t> PointerBytes(ODObject* pValue) {
    auto* pPointer = vslDynamicCast<ODTypedArrayPointer>(pValue);
    if (pPointer == nullptr) {
        return {};
    }
    // Reads from the pointer's present position to the end of its window. An empty result can also
    // mean that the value was no typed pointer, so the caller checks the type name separately.
    const uint64_t nLength = pPointer->GetUsableLength();
    const uint8_t* pData = pPointer->GetWindowBytes(0, nLength);
    return pData != nullptr ? std::vector<uint8_t>(pData, pData + nLength) : std::vector<uint8_t>{};
}

TEST_F(StringMembersTest, BytesResultsAreUint8Pointers) {
    struct Case {
        const char16_t* pwszExpression;
        std::vector<uint8_t> bytes;
    };
    // An empty text still gives a pointer, one without bytes, and not null.
    const Case kCases[] = {
        {u"\"x\".encodeTo(4)", {0xFF, 0xFE, 0x78, 0x00}},
        {u"\"ab\".encodeTo(1)", {'a', 'b'}},
        {u"\"\".encodeTo(1)", {}},
        {u"\"QUJD\".decodeBase64()", {'A', 'B', 'C'}},
        {u"\"0aFf\".decodeHex()", {0x0A, 0xFF}},
        {u"\"\".decodeHex()", {}},
    };
    for (const Case& c : kCases) {
        // Evaluate would give only the value's text, so the steps are repeated here to keep hold
        // of the object.
        ODScript script;
        SSystem::SParserErrorInterface sink;
        script.ParseText(m_machine.GetParseContext(), c.pwszExpression, &sink);
        ODCodeStream stream(&script);
        Held value(*m_pContext, m_pContext->Evaluate(stream, 0));
        ASSERT_EQ(m_pContext->GetException(), nullptr) << PendingMessage(*m_pContext);
        // The expression may yield a reference, so the pointer object itself is reached through
        // Dereference before its type is asked for.
        ODObject* pValue = value.Get() != nullptr ? value.Get()->Dereference() : nullptr;
        ASSERT_NE(pValue, nullptr) << ScriptTest::Utf8(c.pwszExpression);
        EXPECT_EQ(ScriptTest::Utf8(pValue->GetTypeName()), "Uint8Pointer");
        EXPECT_EQ(PointerBytes(pValue), c.bytes) << ScriptTest::Utf8(c.pwszExpression);
    }
}

TEST_F(StringMembersCases, BytesRoundTripThroughPointers) {
    // "xy" in UTF-16 is FF FE 78 00 79 00, and decode needs the length 6 because counting would
    // stop at the first zero byte, after three. A length of 0 is taken literally and gives an
    // empty text. Adding 1 to a pointer moves it by one byte, so "abc" loses its first.
    RunCases({
        {u"String.decode(1, \"h\u00E9llo\".encodeTo(1))", "h\u00E9llo"},
        {u"String.decode(4, \"xy\".encodeTo(4), 6)", "xy"},
        {u"String.decode(2, \"\u3042\".encodeTo(2))", "\u3042"},
        {u"String.encodeHex(\"abc\".encodeTo(1))", "616263"},
        {u"String.encodeHex(\"abc\".encodeTo(1), 2)", "6162"},
        {u"String.encodeBase64(\"QUJD\".decodeBase64())", "QUJD"},
        {u"String.encodeBase64(\"ABCD\".encodeTo(1), 0)", ""},
        {u"String.analyzeEncoding(\"x\".encodeTo(4), 4)", "4"},
        {u"String.analyzeEncoding(\"EFBBBF41\".decodeHex())", "1"},
        // A zero byte ends the bytes when no length is given.
        {u"String.encodeHex(\"00410042\".decodeHex())", ""},
        {u"String.encodeHex(\"41004200\".decodeHex())", "41"},
        {u"String.encodeHex(\"41004200\".decodeHex(), 4)", "41004200"},
        // ArrayBytes of a script pointer, and a window moved inside its buffer.
        {u"String.encodeHex(new Uint8Pointer(3), 3)", "000000"},
        {u"String.encodeHex(\"abc\".encodeTo(1) + 1)", "6263"},
    });
}

TEST_F(StringMembersTest, ByteArgumentsPastTheWindowRaise) {
    // Each length exceeds its window: 100 and 11 against 10, then 4 against 3. In the last case
    // the pointer was moved by one, so 2 bytes are left and 3 are too many, although the buffer
    // itself holds 3.
    for (const char16_t* pwszExpression : {
             u"String.analyzeEncoding(new Uint8Pointer(10), 100)",
             u"String.decode(1, new Uint8Pointer(10), 11)",
             u"String.encodeBase64(\"abc\".encodeTo(1), 4)",
             u"String.encodeHex(\"abc\".encodeTo(1) + 1, 3)",
         }) {
        EXPECT_EQ(Evaluate(pwszExpression), "error: 引数がバッファ長を超えています")
            << ScriptTest::Utf8(pwszExpression);
        EXPECT_EQ(RaisedClass(pwszExpression), "IndexOutOfBoundsException");
    }
}

TEST_F(StringMembersTest, ConstructsFromUint16Pointers) {
    // w holds the units h i 0 x.
    ODArrayBuffer* pBuffer = m_pContext->NewArrayBuffer(8);
    ASSERT_NE(pBuffer, nullptr);
    // Four units of two bytes fill the eight bytes of the buffer. The zero at index 2 separates
    // counted reading from reading up to the zero unit, and x behind it shows when a count went
    // past it.
    const char16_t units[4] = {u'h', u'i', 0, u'x'};
    std::memcpy(pBuffer->GetData(), units, sizeof(units));
    m_pContext->DefineVariable(
        u"w", m_pContext->NewTypedPointer(pBuffer, ODTypedArrayPointerClass::elementUint16, 0, -1));
    // With the count 4 the zero unit is copied like any other, hence the length 4. w + 3 has no
    // zero unit after it, so the end of the window ends the text.
    const struct {
        const char16_t* pwszExpression;
        std::string text;
    } kCases[] = {
        {u"new String(w)", "hi"},
        {u"new String(w, 4).length()", "4"},
        {u"new String(w, 1)", "h"},
        {u"new String(w, 0)", ""},
        // A count past the window or below zero reads up to the zero unit.
        {u"new String(w, 5)", "hi"},
        {u"new String(w, -1)", "hi"},
        {u"new String(w + 3)", "x"},
        {u"new String(new Uint16Pointer(0))", ""},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(Evaluate(c.pwszExpression), c.text) << ScriptTest::Utf8(c.pwszExpression);
    }
}

}  // namespace
